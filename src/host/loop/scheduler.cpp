// Waits: a fiber parks on the child's epoll set with a deadline and yields;
// code on no fiber (unit tests, start-up) waits in poll instead.  Deadlines
// of waits and of idle connections share one binary heap.
#include "scheduler.h"
#include "host.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

host_timer **heap;
int heap_count, heap_capacity;
int sched_ep = -1; // the child's epoll set while its scheduler runs

// A socket a module keeps (ap_keep_socket): in the epoll set for good,
// edge-triggered, from its first wait until ap_close_socket.  An edge that
// comes while nobody waits is remembered, so the next wait does not miss it.
struct kept_socket {
    host_fiber *waiter;       /**< the fiber parked on it; null when none */
    unsigned char kept;       /**< flag: ap_keep_socket named it */
    unsigned char registered; /**< flag: in the epoll set */
    unsigned char readable;   /**< flag: an edge for reading came unawaited */
    unsigned char writable;   /**< flag: the same for writing */
    unsigned char ended;      /**< flag: the peer closed (or the socket failed); it stays so */
};
kept_socket *kept; // indexed by descriptor
int kept_capacity;

void place(host_timer *t, int slot) {
    heap[slot] = t;
    t->slot = slot;
}

void sift_up(int slot) {
    host_timer *t = heap[slot];
    while (slot > 0) {
        int parent = (slot - 1) / 2;
        if (heap[parent]->due_ms <= t->due_ms) break;
        place(heap[parent], slot);
        slot = parent;
    }
    place(t, slot);
}

void sift_down(int slot) {
    host_timer *t = heap[slot];
    for (;;) {
        int child = 2 * slot + 1;
        if (child >= heap_count) break;
        if (child + 1 < heap_count && heap[child + 1]->due_ms < heap[child]->due_ms) child++;
        if (heap[child]->due_ms >= t->due_ms) break;
        place(heap[child], slot);
        slot = child;
    }
    place(t, slot);
}

void grow_heap(void) {
    int capacity = heap_capacity ? heap_capacity * 2 : 256;
    host_timer **bigger = static_cast<host_timer **>(realloc(heap, sizeof(host_timer *) * capacity));
    if (!bigger) abort(); // a deadline that can't be kept would hang its request
    heap = bigger;
    heap_capacity = capacity;
}

// Waits on no fiber: poll, restarted after stray signals with the time left.
int poll_wait(int fd, int events, long timeout_ms) {
    long until = timeout_ms >= 0 ? host_now_ms() + timeout_ms : -1;
    for (;;) {
        struct pollfd p = {fd, static_cast<short>(events), 0};
        int ms = -1;
        if (until >= 0) {
            long left = until - host_now_ms();
            ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        int n = poll(&p, 1, ms);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Arms a one-shot registration of fd for the fiber: one epoll_ctl per wait,
// and none of the descriptor's later events reach a fiber that moved on.
int arm_once(int fd, int events, host_fiber *f) {
    struct epoll_event ev = {};
    ev.events = (events & POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag_fiber(f);
    if (epoll_ctl(sched_ep, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (errno != ENOENT) return -1;
    return epoll_ctl(sched_ep, EPOLL_CTL_ADD, fd, &ev);
}

kept_socket *kept_record(int fd, int grow) {
    if (fd < 0) return nullptr;
    if (fd >= kept_capacity) {
        if (!grow) return nullptr;
        int capacity = kept_capacity ? kept_capacity : 64;
        while (capacity <= fd) capacity *= 2;
        kept_socket *bigger = static_cast<kept_socket *>(realloc(kept, sizeof(kept_socket) * capacity));
        if (!bigger) return nullptr;
        for (int i = kept_capacity; i < capacity; i++) bigger[i] = {};
        kept = bigger;
        kept_capacity = capacity;
    }
    return &kept[fd];
}

// Puts a kept socket in the epoll set for reading and writing at once: the
// one epoll_ctl of its life.  Its present state comes as the first edge.
int register_kept(int fd, kept_socket *k) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = tag_socket(fd);
    if (epoll_ctl(sched_ep, EPOLL_CTL_ADD, fd, &ev) < 0 &&
        (errno != EEXIST || epoll_ctl(sched_ep, EPOLL_CTL_MOD, fd, &ev) < 0))
        return -1;
    k->registered = 1;
    return 0;
}

// A wait on a kept socket: at once when an edge came unawaited (the
// caller's next call finds out whether it still holds), else parked.
int wait_kept(int fd, kept_socket *k, int events, host_fiber *f) {
    if (!k->registered && register_kept(fd, k) < 0) return -1;
    // The peer's end came as an edge, maybe with the last bytes, which a
    // short read then took: no further edge comes, and a read must find it.
    if ((events & POLLIN) && k->ended) return 1;
    int came = 0;
    if ((events & POLLIN) && k->readable) came = 1, k->readable = 0;
    if ((events & POLLOUT) && k->writable) came = 1, k->writable = 0;
    if (came) return 1;
    k->waiter = f;
    return 0;
}

// An edge on a kept socket: wakes the fiber waiting for it, or is
// remembered for the next wait.
void socket_event(int fd, uint32_t events) {
    kept_socket *k = kept_record(fd, 0);
    if (!k || !k->registered) return;
    int in = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    int out = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) k->ended = 1;
    host_fiber *f = k->waiter;
    if (f && sched_ready(f, TAG_SOCKET, events)) {
        k->waiter = nullptr;
        int asked = fiber_wait_state(f)->events;
        if (asked & POLLOUT) out = 0;
        if (asked & POLLIN || !(asked & POLLOUT)) in = 0;
    }
    if (in) k->readable = 1;
    if (out) k->writable = 1;
}

} // namespace

void timer_init(host_timer *t, int kind, void *owner) {
    t->due_ms = 0;
    t->deadline_ms = 0;
    t->armed = 0;
    t->slot = -1;
    t->kind = kind;
    t->owner = owner;
}

void timer_set(host_timer *t, long due_ms) {
    t->deadline_ms = due_ms;
    t->armed = 1;
    if (t->slot >= 0) {
        long was = t->due_ms;
        t->due_ms = due_ms;
        if (due_ms < was)
            sift_up(t->slot);
        else
            sift_down(t->slot);
        return;
    }
    if (heap_count == heap_capacity) grow_heap();
    t->due_ms = due_ms;
    place(t, heap_count++);
    sift_up(t->slot);
}

void timer_arm(host_timer *t, long due_ms) {
    if (t->slot >= 0 && t->due_ms <= due_ms) {
        t->deadline_ms = due_ms;
        t->armed = 1;
        return;
    }
    timer_set(t, due_ms);
}

void timer_disarm(host_timer *t) {
    t->armed = 0;
}

void timer_cancel(host_timer *t) {
    t->armed = 0;
    int slot = t->slot;
    if (slot < 0) return;
    t->slot = -1;
    host_timer *last = heap[--heap_count];
    if (slot == heap_count) return;
    place(last, slot);
    if (slot > 0 && heap[(slot - 1) / 2]->due_ms > last->due_ms)
        sift_up(slot);
    else
        sift_down(slot);
}

long timer_next_due(void) {
    return heap_count ? heap[0]->due_ms : 0;
}

host_timer *timer_pop_due(long now_ms) {
    while (heap_count && heap[0]->due_ms <= now_ms) {
        host_timer *t = heap[0];
        if (t->armed && t->deadline_ms > now_ms) {
            timer_set(t, t->deadline_ms); // armed again meanwhile, for later
            continue;
        }
        int fired = t->armed;
        timer_cancel(t);
        if (fired) return t;
    }
    return nullptr;
}

void sched_attach(int ep) {
    sched_ep = ep;
}
void sched_detach(void) {
    sched_ep = -1;
}

// Parks the running fiber until fd is ready for events (POLLIN or POLLOUT)
// or timeout_ms (-1: none) passes.  1 ready, 0 timed out, -1 failed.
int host_wait(int fd, int events, long timeout_ms) {
    host_fiber *f = fiber_current();
    if (!f || sched_ep < 0) return poll_wait(fd, events, timeout_ms);
    host_wait_state *w = fiber_wait_state(f);
    w->on_client = fd == w->client_fd;
    kept_socket *k = w->on_client ? nullptr : kept_record(fd, 0);
    if (k && k->kept) {
        int ready = wait_kept(fd, k, events, f);
        if (ready != 0) return ready;
    } else if (!w->on_client && arm_once(fd, events, f) < 0) {
        return -1;
    }
    w->fd = fd;
    w->events = events;
    w->waiting = 1;
    w->result = -1;
    if (timeout_ms >= 0) timer_arm(fiber_timer(f), host_now_ms() + timeout_ms);
    fiber_yield();
    return w->result;
}

namespace {

// Both descriptors at once in poll, for code on no fiber.
int poll_two(int fd, int fd_events, int client_fd, int client_events, long timeout_ms) {
    struct pollfd p[2] = {{fd, static_cast<short>(fd_events), 0},
                          {client_fd, static_cast<short>(client_events), 0}};
    int n = poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
    if (n <= 0) return n < 0 && errno != EINTR ? -1 : 0;
    return (p[0].revents ? WAIT_FD : 0) | (p[1].revents ? WAIT_CLIENT : 0);
}

} // namespace

// The client's entry is the connection's own, registered for good; fd is
// armed as a wait on it alone would be.  Whichever answers wakes the
// fiber; what the other had armed is withdrawn before the wait returns,
// so that no later event of it reaches a fiber that moved on.
int host_wait_two(int fd, int fd_events, int client_fd, int client_events, long timeout_ms) {
    host_fiber *f = fiber_current();
    if (!f || sched_ep < 0) return poll_two(fd, fd_events, client_fd, client_events, timeout_ms);
    host_wait_state *w = fiber_wait_state(f);
    if (client_fd != w->client_fd) return -1; // only the served connection is registered for good
    // Its hang-up is an edge that came once, maybe while the fiber ran.
    if (client_events && w->client_broke) return WAIT_CLIENT;
    // A tunnel may last as long as its bytes flow: a child that stops or
    // restarts ends it rather than wait for its end.
    if ((client_events & (POLLIN | POLLOUT)) && (g_stop || g_restart)) return -1;
    kept_socket *k = kept_record(fd, 0);
    int kept_wait = k && k->kept && fd_events;
    if (kept_wait) {
        int ready = wait_kept(fd, k, fd_events, f);
        if (ready < 0) return -1;
        if (ready > 0) return WAIT_FD;
    } else if (fd_events && arm_once(fd, fd_events, f) < 0) {
        return -1;
    }
    w->fd = fd_events ? fd : -1;
    w->events = fd_events;
    w->on_client = 0;
    w->also_client = client_events;
    w->ready = 0;
    w->waiting = 1;
    w->result = -1;
    if (timeout_ms >= 0) timer_arm(fiber_timer(f), host_now_ms() + timeout_ms);
    fiber_yield();
    k = kept_record(fd, 0); // the table may have grown meanwhile
    if (kept_wait && k && k->waiter == f) k->waiter = nullptr;
    if (!kept_wait && fd_events && !(w->ready & WAIT_FD)) epoll_ctl(sched_ep, EPOLL_CTL_DEL, fd, nullptr);
    w->also_client = 0;
    int ready = w->ready;
    w->ready = 0;
    return w->result <= 0 ? w->result : ready;
}

// A pause on no descriptor: the fiber's timer alone wakes it, or a wake.
int host_sleep(long ms) {
    host_fiber *f = fiber_current();
    if (!f || sched_ep < 0) {
        poll(nullptr, 0, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        return 0;
    }
    host_wait_state *w = fiber_wait_state(f);
    w->fd = -1;
    w->on_client = 0;
    w->events = 0;
    w->waiting = 1;
    w->result = -1;
    timer_arm(fiber_timer(f), host_now_ms() + ms);
    fiber_yield();
    return w->result;
}

// A deadline passed: the fiber runs on with 0, its one-shot registration
// withdrawn so that a late event finds nobody.
void sched_time_out(host_fiber *f) {
    host_wait_state *w = fiber_wait_state(f);
    if (!w->waiting) return;
    kept_socket *k = w->on_client ? nullptr : kept_record(w->fd, 0);
    if (k && k->waiter == f)
        k->waiter = nullptr;
    else if (!w->on_client && w->fd >= 0)
        epoll_ctl(sched_ep, EPOLL_CTL_DEL, w->fd, nullptr);
    sched_wake(f, 0);
}

int sched_event(host_tag t, uint32_t events) {
    if (t.kind == TAG_FIBER)
        sched_ready(t.fiber, TAG_FIBER, events);
    else if (t.kind == TAG_SOCKET)
        socket_event(t.fd, events);
    else
        return 0;
    return 1;
}

// Forgets what was known of fd: it is closed, or a new socket has its
// number.  The kernel takes a closed descriptor out of the epoll set itself.
void host_forget_socket(int fd) {
    kept_socket *k = kept_record(fd, 0);
    if (k) *k = {};
}

extern "C" int ap_wait_socket(int socket, int for_write, long timeout_ms) {
    return host_wait(socket, for_write ? POLLOUT : POLLIN, timeout_ms);
}

extern "C" int ap_wait_two(int socket, int socket_events, int client, int client_events, long timeout_ms) {
    return host_wait_two(socket, socket_events, client, client_events, timeout_ms);
}

extern "C" int ap_keep_socket(int socket) {
    kept_socket *k = kept_record(socket, 1);
    if (!k) return -1;
    *k = {};
    k->kept = 1;
    return 0;
}

extern "C" int ap_close_socket(int socket) {
    host_forget_socket(socket);
    return close(socket);
}
