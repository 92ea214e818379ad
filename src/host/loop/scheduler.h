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
    int fd;        /**< descriptor waited on; -1 none */
    int events;    /**< POLLIN or POLLOUT */
    int waiting;   /**< flag: parked; cleared when woken */
    int result;    /**< 1 ready, 0 deadline passed, -1 failed */
    int on_client; /**< flag: fd is the connection's own, registered for good */
    int client_fd; /**< the served connection's socket; -1 none */
} host_wait_state;

host_wait_state *fiber_wait_state(host_fiber *f);
host_timer *fiber_timer(host_fiber *f);
/* Tags a fiber for the epoll set's data and back; client connections are
 * stored untagged, listeners with bit 0. */
void *fiber_tag(host_fiber *f);
host_fiber *tagged_fiber(void *p);

/* Parks the running fiber until fd is ready for events (POLLIN or POLLOUT)
 * or timeout_ms (-1: none) passes; on no fiber, polls.  1 ready, 0 timed
 * out, -1 failed. */
int host_wait(int fd, int events, long timeout_ms);

/* The scheduler's side of a wait. */
/* The descriptor of a kept socket's epoll entry; -1 for other entries. */
int tagged_socket(void *p);
/* An epoll event on a kept socket. */
void sched_socket_event(int fd, uint32_t events);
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
