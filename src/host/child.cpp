// A child's loop: idle keep-alive connections wait in one epoll set with the
// listeners, and the child serves whichever connection has a request ready,
// one request at a time, so under load it goes from request to request
// without sleeping.
#include "host.h"

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct child_state {
    pool *pchild;                 /**< the child's pool; connection pools hang below */
    int ep;                       /**< the epoll set */
    int listening;                /**< flag: listeners are in the set */
    int accepted;                 /**< connections accepted so far */
    int nconns;                   /**< connections open */
    int starved;                  /**< flag: accept ran out of descriptors; cleared when one closes */
    host_conn *conns;             /**< all open connections */
    host_conn *ready_head, *ready_tail; /**< connections with a request waiting */
    long earliest_ms;             /**< no idle deadline falls before this; 0 none */
};

const int max_events = 64;

// Listener entries carry their record's address with the low bit set.
void *listener_tag(host_listener *l) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(l) | 1); }

host_listener *tagged_listener(void *p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v & 1 ? reinterpret_cast<host_listener *>(v & ~static_cast<uintptr_t>(1)) : nullptr;
}

void run_child_hooks(pool *pchild, int init) {
    for (int i = 0; i < g_host.nmodules; i++) {
        module *m = g_host.modules[i];
        void (*fn)(server_rec *, pool *) = init ? m->child_init : m->child_exit;
        if (fn) fn(g_host.main_server, pchild);
    }
}

int may_accept(const child_state *st) {
    if (st->nconns >= HOST_CHILD_CONNS || (st->starved && st->nconns > 0)) return 0;
    return g_host.max_requests_per_child <= 0 || st->accepted < g_host.max_requests_per_child;
}

// Puts the listeners in the set or takes them out.  Each wakes one waiting
// child only, so a new connection does not stir every idle child.
void set_listening(child_state *st, int on) {
    if (st->listening == on) return;
    for (host_listener *l = g_listeners; l; l = l->next) {
        if (!on) {
            epoll_ctl(st->ep, EPOLL_CTL_DEL, l->fd, nullptr);
            continue;
        }
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = listener_tag(l);
        if (epoll_ctl(st->ep, EPOLL_CTL_ADD, l->fd, &ev) < 0 && errno == EINVAL) {
            ev.events = EPOLLIN;  // older kernels: accept is non-blocking anyway
            epoll_ctl(st->ep, EPOLL_CTL_ADD, l->fd, &ev);
        }
    }
    st->listening = on;
}

void note_deadline(child_state *st, long ms) {
    if (st->earliest_ms == 0 || ms < st->earliest_ms) st->earliest_ms = ms;
}

void park(child_state *st, host_conn *hc, int seconds) {
    hc->deadline_ms = host_now_ms() + 1000L * (seconds > 0 ? seconds : 1);
    note_deadline(st, hc->deadline_ms);
}

void enqueue(child_state *st, host_conn *hc) {
    if (hc->queued) return;
    hc->queued = 1;
    hc->next_ready = nullptr;
    if (st->ready_tail) st->ready_tail->next_ready = hc;
    else st->ready_head = hc;
    st->ready_tail = hc;
}

// Takes the first connection off the ready queue; null when it is empty.
host_conn *pop_ready(child_state *st) {
    host_conn *hc = st->ready_head;
    if (!hc) return nullptr;
    st->ready_head = hc->next_ready;
    if (!st->ready_head) st->ready_tail = nullptr;
    hc->queued = 0;
    return hc;
}

void destroy_conn(child_state *st, host_conn *hc) {
    epoll_ctl(st->ep, EPOLL_CTL_DEL, hc->fd, nullptr);
    if (hc->prev) hc->prev->next = hc->next;
    else st->conns = hc->next;
    if (hc->next) hc->next->prev = hc->prev;
    st->nconns--;
    st->starved = 0;
    ap_destroy_pool(hc->ptrans);  // closes the socket
}

// Ends a connection that is not queued.  With linger (the client may still
// be sending), the write side shuts now and the socket stays in the set for
// up to two seconds, reading what the client still sends so that it does
// not reset the response; the other connections go on meanwhile.
void close_conn(child_state *st, host_conn *hc, int linger) {
    if (!linger || hc->c->aborted || shutdown(hc->fd, SHUT_WR) < 0) {
        destroy_conn(st, hc);
        return;
    }
    hc->lingering = 1;
    hc->deadline_ms = host_now_ms() + 2000;
    note_deadline(st, hc->deadline_ms);
}

// Reads and drops what a lingering connection received; ends it at the
// client's close, on failure, or after a bounded number of reads.
void drain_lingering(child_state *st, host_conn *hc) {
    char junk[4096];
    while (hc->linger_reads++ < 64) {
        long got = recv(hc->fd, junk, sizeof junk, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    destroy_conn(st, hc);
}

// Takes one connection off l if one is waiting (another child may have
// taken it: EAGAIN is no error) and parks it for its first request.
void accept_one(child_state *st, host_listener *l) {
    if (!may_accept(st)) return;
    struct sockaddr_in remote = {};
    socklen_t len = sizeof remote;
    int fd = accept4(l->fd, reinterpret_cast<struct sockaddr *>(&remote), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) st->starved = 1;  // else the listener stays ready: a busy loop
        return;
    }
    pool *ptrans = ap_make_sub_pool(st->pchild);
    ap_note_cleanups_for_socket(ptrans, fd);
    host_conn *hc = static_cast<host_conn *>(ap_pcalloc(ptrans, sizeof(host_conn)));
    hc->ptrans = ptrans;
    hc->preq = ap_make_sub_pool(ptrans);
    hc->fd = fd;
    hc->c = host_new_connection(ptrans, g_host.main_server, buff_create(ptrans), fd, &remote);
    host_start_connection(hc->c);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = hc;
    epoll_ctl(st->ep, EPOLL_CTL_ADD, fd, &ev);
    hc->next = st->conns;
    if (st->conns) st->conns->prev = hc;
    st->conns = hc;
    st->nconns++;
    st->accepted++;
    park(st, hc, hc->c->server->timeout);
    // A listener wakes the first idle child registered; registering again
    // moves this child to the end, so new connections spread over the
    // children instead of piling up on one.
    if (!g_host.single) {
        set_listening(st, 0);
        set_listening(st, may_accept(st));
    }
}

// Waits up to timeout_ms (-1: no limit) for listeners and connections and
// queues what is ready.  Signals end the wait early; callers loop.
void poll_events(child_state *st, int timeout_ms, const sigset_t *mask) {
    struct epoll_event ev[max_events];
    int n = epoll_pwait(st->ep, ev, max_events, timeout_ms, mask);
    for (int i = 0; i < n; i++) {
        host_listener *l = tagged_listener(ev[i].data.ptr);
        host_conn *hc = static_cast<host_conn *>(ev[i].data.ptr);
        if (l) accept_one(st, l);
        else if (hc->lingering) drain_lingering(st, hc);
        else enqueue(st, hc);
    }
}

// Milliseconds until the earliest idle deadline, -1 when none.
int idle_wait_ms(const child_state *st) {
    if (!st->earliest_ms) return -1;
    long left = st->earliest_ms - host_now_ms();
    return left <= 0 ? 0 : left > 3600000 ? 3600000 : static_cast<int>(left);
}

// Once the earliest deadline has passed: closes idle connections past
// theirs, and lets the head reader answer a head that stalled (its reads
// now end at once), then finds the next earliest deadline.
void sweep_expired(child_state *st) {
    long now = host_now_ms();
    if (!st->earliest_ms || now < st->earliest_ms) return;
    st->earliest_ms = 0;
    for (host_conn *hc = st->conns, *next; hc; hc = next) {
        next = hc->next;
        if (hc->queued) continue;
        if (hc->deadline_ms > now) {
            note_deadline(st, hc->deadline_ms);
        } else if (hc->lingering) {
            destroy_conn(st, hc);
        } else if (hc->c->client->in_pos < hc->c->client->in_end) {
            shutdown(hc->fd, SHUT_RD);
            enqueue(st, hc);
        } else {
            close_conn(st, hc, 0);
        }
    }
}

// One request on hc; the connection then waits again, is queued behind the
// others when its next request is already buffered, or is closed.
void serve_conn(child_state *st, host_conn *hc) {
    conn_rec *c = hc->c;
    if (!buff_head_ready(c->client)) {  // a slow head waits among the others
        park(st, hc, c->server->timeout);
        return;
    }
    g_current_conn = c;
    int next = host_serve_request(c, hc->preq);
    g_current_conn = nullptr;
    if (next != HOST_NEXT_REQUEST) {
        close_conn(st, hc, next == HOST_NEXT_LINGER);
        return;
    }
    park(st, hc, c->server->keep_alive_timeout);
    if (c->client->in_pos < c->client->in_end) enqueue(st, hc);
}

// Serves one request on each connection queued now; those queued meanwhile
// wait for the next round, so pipelining does not starve the others.  A
// stop or restart ends the round.
void serve_round(child_state *st) {
    host_conn *last = st->ready_tail;
    while (st->ready_head && !g_stop && !g_restart) {
        host_conn *hc = pop_ready(st);
        serve_conn(st, hc);
        if (hc == last) break;
    }
}

// Ends idle connections: all of them, or (keep_new) those that already
// served a request and are not lingering.
void close_idle(child_state *st, int keep_new) {
    for (host_conn *hc = st->conns, *next; hc; hc = next) {
        next = hc->next;
        if (!keep_new) destroy_conn(st, hc);
        else if (hc->c->keepalives > 0 && !hc->lingering) close_conn(st, hc, 0);
    }
}

// At stop or restart: idle keep-alive connections close, while one that
// has not sent its first request yet gets a few seconds to do so.
void finish_connections(child_state *st) {
    set_listening(st, 0);
    for (host_conn *hc = st->ready_head; hc; hc = hc->next_ready) hc->queued = 0;
    st->ready_head = st->ready_tail = nullptr;
    close_idle(st, 1);
    long until = host_now_ms() + 5000;
    for (int i = 0; st->conns && i < 1000; i++) {
        long left = until - host_now_ms();
        if (left <= 0) break;
        int wait = idle_wait_ms(st);
        if (wait < 0 || wait > left) wait = static_cast<int>(left);
        poll_events(st, st->ready_head ? 0 : wait, nullptr);
        while (host_conn *hc = pop_ready(st))
            serve_conn(st, hc);  // closes it: a stop allows no further request
        sweep_expired(st);
    }
    close_idle(st, 0);
}

}  // namespace

// One child's life: child_init, connections until stop, restart or the
// connection limit, child_exit.  The exit status (0).
int host_child_main(void) {
    pool *pchild = ap_make_sub_pool(g_host.pconf);
    run_child_hooks(pchild, 1);
    child_state st = {};
    st.pchild = pchild;
    st.ep = epoll_create1(EPOLL_CLOEXEC);
    if (st.ep < 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server, "epoll_create1: child cannot wait for connections");
        g_stop = 1;
    }
    while (!g_stop && !g_restart) {
        set_listening(&st, may_accept(&st));
        if (!st.listening && st.nconns == 0) break;  // connection limit reached and all served
        // With requests still queued (pipelined) only look for more.
        poll_events(&st, st.ready_head ? 0 : idle_wait_ms(&st), host_open_mask());
        serve_round(&st);
        sweep_expired(&st);
    }
    if (st.ep >= 0) {
        finish_connections(&st);
        close(st.ep);
    }
    run_child_hooks(pchild, 0);
    ap_destroy_pool(pchild);
    return 0;
}
