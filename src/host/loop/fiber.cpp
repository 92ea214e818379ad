// Fibers: stacks from a pool, each with a guard page, and Boost.Context's
// fcontext switch, which costs a few instructions and no system call.  The
// address sanitizer is told about every switch so it checks the fibers'
// stacks instead of taking them for corruption.
#include "host.h"
#include "scheduler.h"

#include <boost/context/detail/fcontext.hpp>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#ifdef HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace fctx = boost::context::detail;

// The deepest request path (a forwarded error page inside a forwarded
// request: two runner streams of 16 KiB plus header buffers of 16 KiB, and
// formatted output) uses well under 128 KiB; only touched pages cost memory.
#ifdef HOST_ASAN
#define FIBER_STACK_SIZE (1024 * 1024) // redzones make frames several times larger
#else
#define FIBER_STACK_SIZE (256 * 1024)
#endif

struct host_fiber {
    fctx::fcontext_t ctx; /**< where the fiber resumes; null before its first start */
    char *map;            /**< the mapping: guard page, then the stack */
    size_t map_size;
    void (*job)(void *); /**< what the fiber runs next; null when idle */
    void *arg;
    int ended;            /**< flag: the job returned */
    host_wait_state wait; /**< its current wait, filled by the scheduler */
    host_timer timer;     /**< the wait's deadline */
    host_fiber *next;     /**< pool or run queue link */
    void *fake_stack;     /**< the sanitizer's, kept across switches */
};

namespace {

fctx::fcontext_t scheduler_ctx; // the scheduler, while a fiber runs
host_fiber *running;
host_fiber *pool_head;
int pool_count;
host_spare_watch pool_watch;
const void *scheduler_stack_bottom; // for the sanitizer
size_t scheduler_stack_size;

inline void before_switch(void **save, const void *bottom, size_t size) {
#ifdef HOST_ASAN
    __sanitizer_start_switch_fiber(save, bottom, size);
#else
    (void)save, (void)bottom, (void)size;
#endif
}

inline void after_switch(void *save, const void **old_bottom, size_t *old_size) {
#ifdef HOST_ASAN
    __sanitizer_finish_switch_fiber(save, old_bottom, old_size);
#else
    (void)save, (void)old_bottom, (void)old_size;
#endif
}

char *stack_bottom(host_fiber *f) {
    return f->map + getpagesize();
}
size_t stack_size(host_fiber *f) {
    return f->map_size - static_cast<size_t>(getpagesize());
}

// Back to the scheduler; returns when the scheduler resumes this fiber.
void leave(host_fiber *f) {
    before_switch(&f->fake_stack, scheduler_stack_bottom, scheduler_stack_size);
    fctx::transfer_t t = fctx::jump_fcontext(scheduler_ctx, nullptr);
    scheduler_ctx = t.fctx;
    after_switch(f->fake_stack, &scheduler_stack_bottom, &scheduler_stack_size);
}

// A fiber's whole life: one job after another, each handed in by fiber_run.
void fiber_main(fctx::transfer_t t) {
    host_fiber *f = static_cast<host_fiber *>(t.data);
    scheduler_ctx = t.fctx;
    after_switch(nullptr, &scheduler_stack_bottom, &scheduler_stack_size);
    for (;;) {
        f->job(f->arg);
        f->job = nullptr;
        f->ended = 1;
        leave(f);
    }
}

// Switches from the scheduler into f until it waits or its job ends.
int enter(host_fiber *f) {
    running = f;
    void *save = nullptr;
    before_switch(&save, stack_bottom(f), stack_size(f));
    fctx::transfer_t t = fctx::jump_fcontext(f->ctx, f);
    after_switch(save, nullptr, nullptr);
    f->ctx = t.fctx;
    running = nullptr;
    return f->ended;
}

host_fiber *map_fiber(void) {
    size_t page = static_cast<size_t>(getpagesize());
    size_t size = FIBER_STACK_SIZE + page;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    if (mprotect(map, page, PROT_NONE) < 0) { // an overflow faults instead of corrupting
        munmap(map, size);
        return nullptr;
    }
    host_fiber *f = static_cast<host_fiber *>(calloc(1, sizeof(host_fiber)));
    if (!f) {
        munmap(map, size);
        return nullptr;
    }
    f->map = static_cast<char *>(map);
    f->map_size = size;
    timer_init(&f->timer, TIMER_FIBER, f);
    return f;
}

void unmap_fiber(host_fiber *f) {
    timer_cancel(&f->timer); // a disarmed entry may still be queued
#ifdef HOST_ASAN
    // The frames a fiber left switched out keep their redzones: memory
    // mapped later at the same place would be taken for a stack.
    __asan_unpoison_memory_region(stack_bottom(f), stack_size(f));
#endif
    munmap(f->map, f->map_size);
    free(f);
}

} // namespace

host_fiber *fiber_take(void) {
    host_fiber *f = pool_head;
    if (f) {
        pool_head = f->next;
        pool_count--;
        spare_watch_taken(&pool_watch, pool_count);
    } else if (!(f = map_fiber())) {
        return nullptr;
    }
    f->next = nullptr;
    f->ended = 0;
    f->wait = {-1, 0, 0, 0, 0, -1, 0, 0, 0};
    return f;
}

void fiber_release(host_fiber *f) {
    if (pool_count >= HOST_SPARES_KEPT) {
        unmap_fiber(f);
        return;
    }
    f->next = pool_head;
    pool_head = f;
    pool_count++;
}

namespace {

void unmap_pooled(int n) {
    for (; n > 0 && pool_head; n--) {
        host_fiber *f = pool_head;
        pool_head = f->next;
        pool_count--;
        unmap_fiber(f);
    }
}

} // namespace

void fiber_pool_drain(void) {
    unmap_pooled(pool_count);
    pool_watch.low = 0;
}

void fiber_pool_trim(long now_ms) {
    unmap_pooled(spare_watch_surplus(&pool_watch, pool_count, now_ms));
}

int fiber_run(host_fiber *f, void (*job)(void *), void *arg) {
    f->job = job;
    f->arg = arg;
    f->ended = 0;
    if (!f->ctx) f->ctx = fctx::make_fcontext(f->map + f->map_size, stack_size(f), fiber_main);
    return enter(f);
}

int fiber_resume(host_fiber *f) {
    return enter(f);
}

host_fiber *fiber_current(void) {
    return running;
}

void *fiber_arg(host_fiber *f) {
    return f->arg;
}

void fiber_yield(void) {
    if (running) leave(running);
}

host_wait_state *fiber_wait_state(host_fiber *f) {
    return &f->wait;
}
host_timer *fiber_timer(host_fiber *f) {
    return &f->timer;
}

// Run queue: fibers woken since the scheduler last ran them, oldest first.
namespace {
host_fiber *run_head, *run_tail;
}

void sched_wake(host_fiber *f, int result) {
    if (!f->wait.waiting) return;
    f->wait.waiting = 0;
    f->wait.result = result;
    timer_disarm(&f->timer);
    f->next = nullptr;
    if (run_tail)
        run_tail->next = f;
    else
        run_head = f;
    run_tail = f;
}

/* The epoll events that answer a wait for poll_events. */
static uint32_t answering(int poll_events) {
    uint32_t answers = EPOLLERR | EPOLLHUP;
    if (poll_events & POLLOUT) answers |= EPOLLOUT;
    if (poll_events & POLLIN) answers |= EPOLLIN | EPOLLRDHUP;
    return answers;
}

int sched_ready(host_fiber *f, int kind, uint32_t events) {
    if (!f->wait.waiting) return 0;
    // A one-shot entry is armed for the wait alone, and is spent by this
    // event: the fiber must run whatever came.  The client's entry answers
    // a wait on two for its own directions.
    if (kind == TAG_CONN && f->wait.also_client) {
        if (!(events & answering(f->wait.also_client))) return 0;
        f->wait.ready |= WAIT_CLIENT;
    } else {
        if (kind != TAG_FIBER && !(events & answering(f->wait.events))) return 0;
        f->wait.ready |= WAIT_FD;
    }
    sched_wake(f, 1);
    return 1;
}

host_fiber *sched_next_runnable(void) {
    host_fiber *f = run_head;
    if (!f) return nullptr;
    run_head = f->next;
    if (!run_head) run_tail = nullptr;
    f->next = nullptr;
    return f;
}
