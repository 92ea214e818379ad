// A child's loop: one scheduler over one epoll set.  Idle keep-alive
// connections wait in the set with the listeners; a connection whose
// request head is buffered gets a fiber that serves the request, and the
// fiber parks in the same set wherever it would block (client reads and
// writes, the module's runner sockets).  So a slow servlet holds up only
// its own request, and under load the child goes from ready fiber to ready
// fiber without sleeping.
#include "host.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct child_state {
    pool *pchild;                       /**< the child's pool; connection pools hang below */
    int ep;                             /**< the epoll set */
    int listening;                      /**< flag: listeners are in the set */
    int accepted;                       /**< connections accepted so far */
    int nconns;                         /**< connections open */
    int active;                         /**< fibers serving a request now */
    int starved;                        /**< flag: accept ran out of descriptors; cleared when one closes */
    host_conn *conns;                   /**< all open connections */
    host_conn *ready_head, *ready_tail; /**< connections with a request waiting */
};

const int max_events = 64;

// Request pools of finished requests, cleared, for the next ones: a
// connection holds none while it is idle.
pool *spare_pools[HOST_SPARES_KEPT];
int spare_pool_count;
host_spare_watch spare_pool_watch;
pool *pools_parent;

pool *take_request_pool(void) {
    if (spare_pool_count == 0) return ap_make_sub_pool(pools_parent);
    spare_watch_taken(&spare_pool_watch, --spare_pool_count);
    return spare_pools[spare_pool_count];
}

void give_request_pool(pool *p) {
    if (spare_pool_count < HOST_SPARES_KEPT)
        spare_pools[spare_pool_count++] = p;
    else
        ap_destroy_pool(p);
}

void destroy_spare_pools(int n) {
    for (; n > 0 && spare_pool_count > 0; n--) ap_destroy_pool(spare_pools[--spare_pool_count]);
}

// Gives back what a burst of requests left unused since the last trim.
void trim_spares(void) {
    long now = host_now_ms();
    destroy_spare_pools(spare_watch_surplus(&spare_pool_watch, spare_pool_count, now));
    fiber_pool_trim(now);
    buff_trim_spares(now);
}

void run_child_hooks(pool *pchild, int init) {
    for (int i = 0; i < g_host.nmodules; i++) {
        module *m = g_host.modules[i];
        void (*fn)(server_rec *, pool *) = init ? m->child_init : m->child_exit;
        if (fn) fn(g_host.main_server, pchild);
    }
}

int may_accept(const child_state *st) {
    if (st->nconns >= host_child_conns() || (st->starved && st->nconns > 0)) return 0;
    return g_host.max_requests_per_child <= 0 || st->accepted < g_host.max_requests_per_child;
}

// Puts the listeners in the set or takes them out.  A new connection wakes
// every child that listens; balancing keeps those to the least loaded.
void set_listening(child_state *st, int on) {
    if (st->listening == on) return;
    for (host_listener *l = g_listeners; l; l = l->next) {
        if (!on) {
            epoll_ctl(st->ep, EPOLL_CTL_DEL, l->fd, nullptr);
            continue;
        }
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = tag_listener(l);
        epoll_ctl(st->ep, EPOLL_CTL_ADD, l->fd, &ev);
    }
    st->listening = on;
}

// Listens while the child may accept and holds no more connections than
// the other children, give or take a little.  A child that stops, for
// whatever reason, wakes the others: one of them may have stepped back in
// its favour, and the least loaded one must take over at once.
void update_listening(child_state *st) {
    int open = may_accept(st);
    balance_publish(st->nconns, open);
    int was = st->listening;
    set_listening(st, open && (g_host.single || balance_fair(st->nconns)));
    if (was && !st->listening) balance_nudge();
}

void park(host_conn *hc, int seconds) {
    timer_arm(&hc->timer, host_now_ms() + 1000L * (seconds > 0 ? seconds : 1));
}

void enqueue(child_state *st, host_conn *hc) {
    if (hc->queued) return;
    hc->queued = 1;
    hc->next_ready = nullptr;
    if (st->ready_tail)
        st->ready_tail->next_ready = hc;
    else
        st->ready_head = hc;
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

// Only for a connection no fiber serves and no queue holds.
void destroy_conn(child_state *st, host_conn *hc) {
    epoll_ctl(st->ep, EPOLL_CTL_DEL, hc->fd, nullptr);
    timer_cancel(&hc->timer);
    if (hc->prev)
        hc->prev->next_conn = hc->next_conn;
    else
        st->conns = hc->next_conn;
    if (hc->next_conn) hc->next_conn->prev = hc->prev;
    st->nconns--;
    st->starved = 0;
    buff_take_back(hc->c->client, 1);
    ap_destroy_pool(hc->ptrans); // closes the socket
}

void drain_lingering(child_state *st, host_conn *hc);

// A lingering connection ends two seconds after the client last sent
// something, or thirty seconds after it began, whichever comes first: a
// client still sending a large body gets its answer, however slow its
// sends, and a client that never stops costs at most that long.
const long linger_quiet_ms = 2000;
const long linger_most_ms = 30000;

void linger_until_quiet(host_conn *hc) {
    long quiet = host_now_ms() + linger_quiet_ms;
    timer_arm(&hc->timer, quiet < hc->linger_ends ? quiet : hc->linger_ends);
}

// Ends a connection that is not queued.  With linger (the client may still
// be sending), the write side shuts now and the socket stays in the set,
// reading what the client still sends so that it does not reset the
// response; the other connections go on meanwhile.
void close_conn(child_state *st, host_conn *hc, int linger) {
    if (!linger || hc->c->aborted || shutdown(hc->fd, SHUT_WR) < 0) {
        destroy_conn(st, hc);
        return;
    }
    buff_take_back(hc->c->client, 1);
    hc->lingering = 1;
    hc->linger_ends = host_now_ms() + linger_most_ms;
    linger_until_quiet(hc);
    // The client may have closed already: its edge was taken while the
    // request ran, and no further event would come.
    drain_lingering(st, hc);
}

// Reads and drops what a lingering connection received; ends it at the
// client's close or on failure.  A round reads a bounded amount, so a fast
// sender can't hold up the others: the rest waits in the ready queue for
// the next round, since no further edge may come for it.
void drain_lingering(child_state *st, host_conn *hc) {
    if (hc->queued) return; // its round reads
    if (host_now_ms() >= hc->linger_ends) {
        destroy_conn(st, hc);
        return;
    }
    char junk[16384];
    for (int reads = 0; reads < 64; reads++) {
        long got = recv(hc->fd, junk, sizeof junk, MSG_DONTWAIT);
        if (got > 0) {
            linger_until_quiet(hc);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        destroy_conn(st, hc);
        return;
    }
    enqueue(st, hc);
}

// Takes one connection off l if one is waiting (another child may have
// taken it: EAGAIN is no error) and parks it for its first request.
void accept_one(child_state *st, host_listener *l) {
    if (!may_accept(st)) return;
    struct sockaddr_in remote = {};
    socklen_t len = sizeof remote;
    int fd = accept4(l->fd, reinterpret_cast<struct sockaddr *>(&remote), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) st->starved = 1; // else the listener stays ready: a busy loop
        return;
    }
    pool *ptrans = ap_make_sub_pool(st->pchild);
    ap_note_cleanups_for_socket(ptrans, fd);
    host_conn *hc = static_cast<host_conn *>(ap_pcalloc(ptrans, sizeof(host_conn)));
    hc->ptrans = ptrans;
    hc->fd = fd;
    timer_init(&hc->timer, TIMER_CONN, hc);
    hc->c = host_new_connection(ptrans, g_host.main_server, buff_create(ptrans, 0), fd, &remote);
    host_start_connection(hc->c);
    // Registered once, edge-triggered: the same entry wakes an idle
    // connection's next request and a fiber waiting on the client.
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = tag_conn(hc);
    epoll_ctl(st->ep, EPOLL_CTL_ADD, fd, &ev);
    hc->next_conn = st->conns;
    if (st->conns) st->conns->prev = hc;
    st->conns = hc;
    st->nconns++;
    st->accepted++;
    park(hc, hc->c->server->timeout);
    balance_publish(st->nconns, may_accept(st));
}

// An event on a client connection: wakes the fiber waiting on it, or
// queues an idle connection whose client sent something.
void client_event(child_state *st, host_conn *hc, uint32_t events) {
    // The edge that carries a client's end may be the one that carried its
    // request: no other comes, so it is remembered here.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hc->peer_closed = 1;
    if (hc->lingering) {
        drain_lingering(st, hc);
        return;
    }
    uint32_t incoming = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
    if (!hc->fiber) {
        if (events & incoming) enqueue(st, hc);
        return;
    }
    // One edge may carry both directions: a fiber woken to write must not
    // swallow the next request that came with it.
    host_wait_state *w = fiber_wait_state(hc->fiber);
    if (events & (EPOLLERR | EPOLLHUP)) w->client_broke = 1;
    int for_write = ((w->also_client ? w->also_client : w->events) & POLLOUT) != 0;
    int woken = (w->on_client || w->also_client) && sched_ready(hc->fiber, TAG_CONN, events);
    // A client that closed its side sends no further edge: its end must be
    // read once the request is done, even when this edge woke a read.
    int closed = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if ((events & incoming) && (closed || !(woken && !for_write)))
        hc->readable = 1; // read once the request is done
}

// A deadline passed: an idle connection closes, a lingering one ends, and a
// head that stalled is answered (its reads now end at once).
void conn_expired(child_state *st, host_conn *hc) {
    if (hc->fiber) return;
    if (hc->lingering) {
        if (hc->queued)
            hc->linger_ends = 0; // its round ends it: a queued one can't go now
        else
            destroy_conn(st, hc);
        return;
    }
    if (hc->queued) return;
    BUFF *b = hc->c->client;
    if (b->in && b->in_pos < b->in_end) {
        shutdown(hc->fd, SHUT_RD);
        enqueue(st, hc);
    } else {
        close_conn(st, hc, 0);
    }
}

void expire_timers(child_state *st) {
    long now = host_now_ms();
    while (host_timer *t = timer_pop_due(now)) {
        if (t->kind == TIMER_FIBER)
            sched_time_out(static_cast<host_fiber *>(t->owner));
        else
            conn_expired(st, static_cast<host_conn *>(t->owner));
    }
}

// Waits for events, at most until the earliest deadline and not at all
// when work is queued, and hands out what is ready.  Signals let through by
// mask end the wait early; callers loop.
void wait_events(child_state *st, const sigset_t *mask, long until_ms) {
    int timeout = -1;
    long due = timer_next_due();
    if (until_ms && (!due || until_ms < due)) due = until_ms;
    if (st->ready_head) {
        timeout = 0;
    } else if (due) {
        long left = due - host_now_ms();
        timeout = left <= 0 ? 0 : left > 3600000 ? 3600000 : static_cast<int>(left);
    }
    struct epoll_event ev[max_events];
    int n = epoll_pwait(st->ep, ev, max_events, timeout, mask);
    for (int i = 0; i < n; i++) {
        host_tag t = tag_decode(ev[i].data.u64);
        if (t.kind == TAG_LISTENER)
            accept_one(st, t.listener);
        else if (t.kind == TAG_CONN)
            client_event(st, t.conn, ev[i].events);
        else if (t.kind != TAG_BOARD) // the board's events only wake the child to look again
            sched_event(t, ev[i].events);
    }
    expire_timers(st);
}

// A fiber's job: one request on its connection.
void serve_job(void *arg) {
    host_conn *hc = static_cast<host_conn *>(arg);
    pool *p = take_request_pool();
    hc->next = host_serve_request(hc->c, p);
    give_request_pool(p);
}

// The request on hc has ended: the connection waits for the next one (at
// once queued when it is already here), or closes.
void request_ended(child_state *st, host_conn *hc) {
    fiber_release(hc->fiber);
    hc->fiber = nullptr;
    st->active--;
    if (hc->next != HOST_NEXT_REQUEST) {
        close_conn(st, hc, hc->next == HOST_NEXT_LINGER);
        return;
    }
    BUFF *b = hc->c->client;
    int buffered = b->in && b->in_pos < b->in_end;
    if (hc->peer_closed && !buffered) {
        close_conn(st, hc, 0); // its answer is out, and nothing more can come
        return;
    }
    park(hc, hc->c->server->keep_alive_timeout);
    int more = hc->readable || buffered;
    hc->readable = 0;
    buff_take_back(b, 0);
    if (more) enqueue(st, hc);
}

// Starts serving hc's next request on a fiber, once its head is buffered;
// a slow head waits among the others.
void start_request(child_state *st, host_conn *hc) {
    if (hc->lingering) {
        drain_lingering(st, hc);
        return;
    }
    BUFF *b = hc->c->client;
    buff_lend(b);
    if (!buff_head_ready(b)) {
        if (b->in_pos < b->in_end) park(hc, hc->c->server->timeout); // the head has begun
        buff_take_back(b, 0);
        return;
    }
    host_fiber *f = fiber_take();
    if (!f) {
        ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server,
                     "cannot map a fiber stack: connection closed");
        destroy_conn(st, hc);
        return;
    }
    timer_disarm(&hc->timer);
    hc->fiber = f;
    fiber_wait_state(f)->client_fd = hc->fd;
    st->active++;
    if (fiber_run(f, serve_job, hc)) request_ended(st, hc);
}

// Runs every fiber woken since the last round until it waits again.
void run_woken(child_state *st) {
    while (host_fiber *f = sched_next_runnable()) {
        if (fiber_resume(f) && !background_ended(f))
            request_ended(st, static_cast<host_conn *>(fiber_arg(f)));
    }
}

// Starts a request on each connection queued now; those queued meanwhile
// wait for the next round, so pipelining does not starve the others.
void serve_round(child_state *st) {
    host_conn *last = st->ready_tail;
    while (st->ready_head) {
        host_conn *hc = pop_ready(st);
        start_request(st, hc);
        if (hc == last) break;
    }
}

// Ends idle connections: all of them, or (keep_new) those that already
// served a request and are not lingering.  Connections in service stay.
void close_idle(child_state *st, int keep_new) {
    for (host_conn *hc = st->conns, *next; hc; hc = next) {
        next = hc->next_conn;
        if (hc->fiber || hc->queued) continue;
        if (!keep_new)
            destroy_conn(st, hc);
        else if (hc->c->keepalives > 0 && !hc->lingering)
            close_conn(st, hc, 0);
    }
}

// At stop or restart: every request in flight runs to its end (each of its
// waits is bounded by Timeout), as does the background job (its pause ends
// now, its waits are bounded too); idle keep-alive connections close, and
// one that has not sent its first request yet gets a few seconds to do so.
void finish_connections(child_state *st) {
    background_halt();
    run_woken(st); // woken outside the event wait, the job must run before the next one blocks
    set_listening(st, 0);
    balance_publish(st->nconns, 0);
    balance_nudge();
    for (host_conn *hc = st->ready_head; hc; hc = hc->next_ready) hc->queued = 0;
    st->ready_head = st->ready_tail = nullptr;
    close_idle(st, 1);
    // Tunnels parked on their two sockets end now; requests run to their end.
    for (host_conn *hc = st->conns; hc; hc = hc->next_conn) {
        host_wait_state *w = hc->fiber ? fiber_wait_state(hc->fiber) : nullptr;
        if (w && w->waiting && (w->also_client & (POLLIN | POLLOUT))) sched_time_out(hc->fiber);
    }
    long until = host_now_ms() + 5000;
    while (st->active > 0 || background_running() || (st->conns && host_now_ms() < until)) {
        wait_events(st, nullptr, st->active > 0 || background_running() ? 0 : until);
        run_woken(st);
        serve_round(st); // each closes after its request: a stop allows no further one
    }
    for (host_conn *hc = st->ready_head; hc; hc = hc->next_ready) hc->queued = 0;
    st->ready_head = st->ready_tail = nullptr;
    close_idle(st, 0);
}

} // namespace

// One child's life: child_init, connections until stop, restart or the
// connection limit, child_exit.  The exit status (0).
int host_child_main(void) {
    pool *pchild = ap_make_sub_pool(g_host.pconf);
    pools_parent = pchild;
    run_child_hooks(pchild, 1);
    child_state st = {};
    st.pchild = pchild;
    st.ep = epoll_create1(EPOLL_CLOEXEC);
    if (st.ep < 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server,
                     "epoll_create1: child cannot wait for connections");
        g_stop = 1;
    }
    sched_attach(st.ep);
    if (st.ep >= 0 && balance_fd() >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = tag_board();
        epoll_ctl(st.ep, EPOLL_CTL_ADD, balance_fd(), &ev);
    }
    if (st.ep >= 0) background_launch();
    while (st.ep >= 0 && !g_stop && !g_restart) {
        update_listening(&st);
        if (!may_accept(&st) && st.nconns == 0) break; // connection limit reached and all served
        wait_events(&st, host_open_mask(), 0);
        run_woken(&st);
        serve_round(&st);
        trim_spares();
    }
    if (st.ep >= 0) {
        finish_connections(&st);
        close(st.ep);
    }
    sched_detach();
    run_child_hooks(pchild, 0);
    destroy_spare_pools(spare_pool_count);
    spare_pool_watch.low = 0;
    pools_parent = nullptr;
    ap_destroy_pool(pchild);
    fiber_pool_drain();
    buff_drop_spares();
    return 0;
}
