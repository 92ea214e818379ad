/*
 * scheduler.h: a child's scheduler: fibers, the timers of their waits and of
 * idle connections, and the epoll set they all wait in.  Private to the host.
 *
 * Every request runs on a fiber of its own.  Where it would block it parks
 * the fiber on the epoll set with a deadline and switches back to the
 * scheduler, so the requests of one child interleave only at those waits.
 */
#ifndef TESSIL_SCHEDULER_H
#define TESSIL_SCHEDULER_H

#include <stddef.h>
#include <stdint.h>

/* A deadline in the child's timer heap.  Most deadlines are set again and
 * again, later each time (every request of a keep-alive connection, every
 * wait of a fiber), and hardly ever pass; so arming and disarming leave
 * the heap alone where they can, and an entry that comes due with a later
 * deadline, or none, is queued again or dropped then. */
typedef struct host_timer {
    long due_ms;      /**< monotonic ms of the heap entry; valid while queued */
    long deadline_ms; /**< the deadline itself, when armed; never before due_ms while queued */
    int armed;        /**< flag: the deadline holds */
    int slot;         /**< index in the heap; -1 when not queued */
    int kind;         /**< host_timer_kind */
    void *owner;      /**< the host_conn or host_fiber it belongs to */
} host_timer;

enum host_timer_kind {
    TIMER_CONN,
    TIMER_FIBER
};

void timer_init(host_timer *t, int kind, void *owner);
/* Arms t for due_ms with its heap entry moved there at once. */
void timer_set(host_timer *t, long due_ms);
/* Arms t for due_ms; an entry already queued for no later stays. */
void timer_arm(host_timer *t, long due_ms);
/* The deadline no longer holds; the entry goes when it comes up. */
void timer_disarm(host_timer *t);
/* Takes t off the heap: before its owner is freed. */
void timer_cancel(host_timer *t);
/* The earliest heap entry, 0 when none is queued. */
long timer_next_due(void);
/* Takes the earliest armed timer whose deadline passed by now off the
 * heap; null when there is none. */
host_timer *timer_pop_due(long now_ms);

typedef struct host_fiber host_fiber;

/* A fiber for job(arg), from the child's pool of stacks; null when no
 * stack can be mapped. */
host_fiber *fiber_take(void);
/* Gives a fiber whose job has ended back to the pool. */
void fiber_release(host_fiber *f);
/* Starts job(arg) on f, or resumes f where it waited; returns when the job
 * waits or ends.  1 when it ended, 0 when it waits. */
int fiber_run(host_fiber *f, void (*job)(void *), void *arg);
int fiber_resume(host_fiber *f);
/* The argument of f's current job. */
void *fiber_arg(host_fiber *f);
/* The fiber running now, or null on the scheduler's own stack. */
host_fiber *fiber_current(void);
/* Switches from the running fiber back to the scheduler. */
void fiber_yield(void);
/* Unmaps every pooled stack (child exit). */
void fiber_pool_drain(void);
/* Unmaps the pooled stacks that no request took for a trim period. */
void fiber_pool_trim(long now_ms);

/* What a waiting fiber waits for.  The scheduler fills in the result. */
typedef struct host_wait_state {
    int fd;           /**< descriptor waited on; -1 none */
    int events;       /**< POLLIN or POLLOUT */
    int waiting;      /**< flag: parked; cleared when woken */
    int result;       /**< 1 ready, 0 deadline passed, -1 failed */
    int on_client;    /**< flag: fd is the connection's own, registered for good */
    int client_fd;    /**< the served connection's socket; -1 none */
    int also_client;  /**< POLLIN/POLLOUT awaited on the client besides fd (a tunnel); 0 none */
    int ready;        /**< after a wait on two: WAIT_FD and WAIT_CLIENT, whichever came */
    int client_broke; /**< flag: the client's connection was reset or failed (it stays so) */
} host_wait_state;

/* Which of the two descriptors of host_wait_two came. */
enum {
    WAIT_FD = 1,
    WAIT_CLIENT = 2
};

host_wait_state *fiber_wait_state(host_fiber *f);
host_timer *fiber_timer(host_fiber *f);

/* The data word of each entry in a child's epoll set says what the entry
 * stands for.  Records are at least 8-byte aligned, so the kind rides in
 * the two low bits of their address; a kept socket's descriptor sits above
 * those bits; the balance board's entry is the word 0, which no record
 * has.  These functions alone write and read the words. */
enum host_tag_kind {
    TAG_CONN,     /**< a client connection: its host_conn */
    TAG_LISTENER, /**< a listening socket: its host_listener */
    TAG_FIBER,    /**< a one-shot wait: the fiber parked on it */
    TAG_SOCKET,   /**< a kept socket: its descriptor */
    TAG_BOARD     /**< the balance board's event descriptor */
};

struct host_conn;
struct host_listener;

typedef struct host_tag {
    int kind; /**< host_tag_kind; the member of that kind holds */
    struct host_conn *conn;
    struct host_listener *listener;
    host_fiber *fiber;
    int fd;
} host_tag;

inline uint64_t tag_with_kind(const void *record, int kind) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)) | static_cast<uint64_t>(kind);
}
inline uint64_t tag_conn(struct host_conn *hc) {
    return tag_with_kind(hc, TAG_CONN);
}
inline uint64_t tag_listener(struct host_listener *l) {
    return tag_with_kind(l, TAG_LISTENER);
}
inline uint64_t tag_fiber(host_fiber *f) {
    return tag_with_kind(f, TAG_FIBER);
}
inline uint64_t tag_socket(int fd) {
    return static_cast<uint64_t>(fd) << 2 | TAG_SOCKET;
}
inline uint64_t tag_board(void) {
    return 0;
}
inline host_tag tag_decode(uint64_t word) {
    host_tag t = {};
    t.kind = word == 0 ? TAG_BOARD : static_cast<int>(word & 3);
    void *record = reinterpret_cast<void *>(static_cast<uintptr_t>(word & ~static_cast<uint64_t>(3)));
    if (t.kind == TAG_CONN)
        t.conn = static_cast<struct host_conn *>(record);
    else if (t.kind == TAG_LISTENER)
        t.listener = static_cast<struct host_listener *>(record);
    else if (t.kind == TAG_FIBER)
        t.fiber = static_cast<host_fiber *>(record);
    else if (t.kind == TAG_SOCKET)
        t.fd = static_cast<int>(word >> 2);
    return t;
}

/* Parks the running fiber until fd is ready for events (POLLIN or POLLOUT)
 * or timeout_ms (-1: none) passes; on no fiber, polls.  1 ready, 0 timed
 * out, -1 failed. */
int host_wait(int fd, int events, long timeout_ms);

/* Parks the running fiber until the served connection's client is ready
 * for client_events or fd (a socket the module keeps, or any other) for
 * fd_events (each POLLIN, POLLOUT or both; 0: not waited on; POLLHUP
 * alone: only for the client's connection to break), or timeout_ms
 * passes; on no fiber, polls both.  WAIT_FD and WAIT_CLIENT for what
 * came, 0 timed out, -1 failed. */
int host_wait_two(int fd, int fd_events, int client_fd, int client_events, long timeout_ms);

/* Parks the running fiber for ms (on no fiber, sleeps): 0 when the time
 * passed, 1 when sched_wake ended the pause early. */
int host_sleep(long ms);

/* The child's background job (ap_start_background): started on a fiber of
 * its own once the loop runs, halted when the child begins to stop.
 * background_launch: 1 when a job now runs.  background_halt: ends its
 * pause; the job ends at its next step.  background_ended(f): 1 when f is
 * the job's fiber (its job returned: the fiber goes back to the pool).
 * background_running: 1 while its fiber lives. */
int background_launch(void);
void background_halt(void);
int background_ended(host_fiber *f);
int background_running(void);

/* The scheduler's side of a wait. */
/* An epoll event on one of the scheduler's own entries (TAG_FIBER,
 * TAG_SOCKET): wakes the fiber it answers, or is remembered for the next
 * wait on a kept socket.  0 for an entry of another kind. */
int sched_event(host_tag t, uint32_t events);
/* The one way an epoll event wakes a parked fiber: f runs on with 1 when it
 * waits and the events answer its wait, which any event on its one-shot
 * entry (kind TAG_FIBER) does, and else one in the direction it waits in;
 * a hang-up or an error answers both.  1 when f was woken. */
int sched_ready(host_fiber *f, int kind, uint32_t events);
/* fd was closed: a later socket of that number starts afresh. */
void host_forget_socket(int fd);
void sched_attach(int ep);
void sched_detach(void);
/* A waiting fiber's deadline passed: it runs on with 0. */
void sched_time_out(host_fiber *f);
/* Queues a woken fiber to run; result as host_wait_state.result. */
void sched_wake(host_fiber *f, int result);
/* The next fiber to run, or null. */
host_fiber *sched_next_runnable(void);

#endif
