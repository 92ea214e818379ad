// The scheduler's pieces: the deadline heap against a plain sorted model,
// fibers switching in and out of their jobs, and waits on kept sockets.
#include <gtest/gtest.h>

#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "host.h"

namespace {

TEST(TimerHeap, PopsDeadlinesInOrderAcrossSetsMovesAndCancels) {
    const int n = 200;
    std::vector<host_timer> timers(n);
    for (int i = 0; i < n; i++) timer_init(&timers[i], TIMER_CONN, &timers[i]);
    std::multimap<long, int> model;
    std::map<int, long> due; // timer -> its deadline in the model
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; step++) {
        int i = static_cast<int>(rng() % n);
        long when = static_cast<long>(rng() % 1000);
        if (rng() % 3 == 0) {
            timer_cancel(&timers[i]);
            if (due.count(i)) {
                for (auto it = model.find(due[i]); it != model.end(); ++it)
                    if (it->second == i) {
                        model.erase(it);
                        break;
                    }
                due.erase(i);
            }
            continue;
        }
        timer_set(&timers[i], when); // a first set, or a move either way
        if (due.count(i))
            for (auto it = model.find(due[i]); it != model.end(); ++it)
                if (it->second == i) {
                    model.erase(it);
                    break;
                }
        model.emplace(when, i);
        due[i] = when;
        ASSERT_EQ(timer_next_due(), model.begin()->first);
    }
    EXPECT_EQ(timer_pop_due(model.begin()->first - 1), nullptr); // nothing due yet
    long last = -1;
    while (!model.empty()) {
        host_timer *t = timer_pop_due(999);
        ASSERT_NE(t, nullptr);
        EXPECT_GE(t->due_ms, last);
        EXPECT_EQ(t->due_ms, model.begin()->first);
        EXPECT_EQ(t->slot, -1);
        last = t->due_ms;
        model.erase(model.begin());
    }
    EXPECT_EQ(timer_next_due(), 0);
    EXPECT_EQ(timer_pop_due(1000), nullptr);
}

// Arming for later and disarming leave heap entries behind; whatever they
// are, each armed deadline fires once, at its time, and nothing else does.
TEST(TimerHeap, ArmedDeadlinesFireOnceAtTheirTimeWhateverEntriesStay) {
    const int n = 100;
    std::vector<host_timer> timers(n);
    for (int i = 0; i < n; i++) timer_init(&timers[i], TIMER_CONN, &timers[i]);
    std::map<int, long> armed; // timer -> its deadline
    std::mt19937 rng(11);
    for (int step = 0; step < 3000; step++) {
        int i = static_cast<int>(rng() % n);
        long when = static_cast<long>(rng() % 1000);
        switch (rng() % 4) {
        case 0:
            timer_disarm(&timers[i]);
            armed.erase(i);
            break;
        case 1:
            timer_set(&timers[i], when);
            armed[i] = when;
            break;
        default: timer_arm(&timers[i], when); armed[i] = when;
        }
    }
    for (long now = 0; now < 1000; now++) {
        std::set<int> fired, due;
        while (host_timer *t = timer_pop_due(now)) fired.insert(static_cast<int>(t - timers.data()));
        for (auto [i, deadline] : armed)
            if (deadline == now) due.insert(i);
        ASSERT_EQ(fired, due) << "at " << now;
    }
    EXPECT_EQ(timer_next_due(), 0) << "an entry outlived every deadline";
    for (host_timer &t : timers) timer_cancel(&t);
}

struct trace {
    std::vector<int> steps;
    host_fiber *self;
};

void two_yields(void *arg) {
    trace *t = static_cast<trace *>(arg);
    t->self = fiber_current();
    t->steps.push_back(1);
    fiber_yield();
    t->steps.push_back(3);
    fiber_yield();
    t->steps.push_back(5);
}

// A free list keeps what the load recently took and frees the rest after a
// trim period: a burst's spares go once the load falls, not before.
TEST(SpareWatch, FreesOnlyWhatATrimPeriodLeftUntaken) {
    struct step {
        long at_ms;
        int take;    // spares taken off the list before the trim (count after each)
        int give;    // then handed back
        int surplus; // what the trim frees
    };
    const long t = HOST_SPARE_TRIM_MS;
    // 500 spares on the list after a burst, then 20 in use at a time.
    const step steps[] = {
        {t, 0, 0, 0},           // the first trim sets the period going: nothing was counted yet
        {t + t / 2, 20, 20, 0}, // within the period: nothing goes
        {2 * t, 20, 20, 480},   // the 480 below the 20 taken go
        {3 * t, 20, 20, 0},     // all 20 were used in this period
        {4 * t, 0, 0, 20},      // load gone: the rest goes
    };
    host_spare_watch w = {};
    int count = 500;
    for (const step &s : steps) {
        SCOPED_TRACE(s.at_ms);
        for (int i = 0; i < s.take; i++) spare_watch_taken(&w, --count);
        count += s.give;
        int surplus = spare_watch_surplus(&w, count, s.at_ms);
        EXPECT_EQ(surplus, s.surplus);
        count -= surplus;
    }
    EXPECT_EQ(count, 0);
}

TEST(Fibers, JobsRunToEachWaitAndFibersAreReused) {
    host_fiber *f = fiber_take();
    ASSERT_NE(f, nullptr);
    for (int round = 0; round < 3; round++) { // the same fiber, job after job
        trace t = {{}, nullptr};
        EXPECT_EQ(fiber_run(f, two_yields, &t), 0);
        t.steps.push_back(2);
        EXPECT_EQ(fiber_resume(f), 0);
        t.steps.push_back(4);
        EXPECT_EQ(fiber_resume(f), 1); // the job ended
        EXPECT_EQ(t.steps, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(t.self, f);
        EXPECT_EQ(fiber_arg(f), &t);
        EXPECT_EQ(fiber_current(), nullptr);
    }
    fiber_release(f);
    EXPECT_EQ(fiber_take(), f); // from the pool, not mapped anew
    fiber_release(f);
    fiber_pool_drain();
}

struct kept_wait {
    int fd;
    long timeout_ms;
    int result;
};

void wait_readable(void *arg) {
    kept_wait *w = static_cast<kept_wait *>(arg);
    w->result = host_wait(w->fd, POLLIN, w->timeout_ms);
}

// Hands the epoll set's events to the scheduler as a child does; the
// number of events.
int pump(int ep, int timeout_ms) {
    struct epoll_event ev[8];
    int n = epoll_wait(ep, ev, 8, timeout_ms);
    for (int i = 0; i < n; i++) sched_event(tag_decode(ev[i].data.u64), ev[i].events);
    return n;
}

// Runs one wait on a fiber: 1 when it parked, 0 when it ended at once.
int start_wait(host_fiber *f, kept_wait *w) {
    return fiber_run(f, wait_readable, w) == 0;
}

// The wait parked in f ends: its result.
int finish_wait(int ep, host_fiber *f, kept_wait *w) {
    for (int round = 0; round < 10 && !sched_next_runnable(); round++) {
        pump(ep, 100);
        if (host_timer *t = timer_pop_due(host_now_ms())) sched_time_out(static_cast<host_fiber *>(t->owner));
    }
    EXPECT_EQ(fiber_resume(f), 1);
    return w->result;
}

// Every kind of epoll entry reads back as what was written, and no two
// entries share a word: a mix-up would hand a listener's event to a fiber.
TEST(EpollTags, DecodeGivesBackEachEntryAndWordsNeverCollide) {
    host_conn conn = {};
    host_listener listener = {};
    host_fiber *f = fiber_take();
    ASSERT_NE(f, nullptr);
    struct entry {
        uint64_t word;
        int kind;
        const void *record;
        int fd;
    };
    const entry entries[] = {
        {tag_conn(&conn), TAG_CONN, &conn, 0},   {tag_listener(&listener), TAG_LISTENER, &listener, 0},
        {tag_fiber(f), TAG_FIBER, f, 0},         {tag_socket(0), TAG_SOCKET, nullptr, 0},
        {tag_socket(3), TAG_SOCKET, nullptr, 3}, {tag_socket(INT_MAX), TAG_SOCKET, nullptr, INT_MAX},
        {tag_board(), TAG_BOARD, nullptr, 0},
    };
    std::set<uint64_t> words;
    for (const entry &e : entries) {
        SCOPED_TRACE(e.kind);
        EXPECT_TRUE(words.insert(e.word).second);
        host_tag t = tag_decode(e.word);
        ASSERT_EQ(t.kind, e.kind);
        const void *record = e.kind == TAG_CONN       ? static_cast<const void *>(t.conn)
                             : e.kind == TAG_LISTENER ? static_cast<const void *>(t.listener)
                             : e.kind == TAG_FIBER    ? static_cast<const void *>(t.fiber)
                                                      : nullptr;
        EXPECT_EQ(record, e.record);
        if (e.kind == TAG_SOCKET) {
            EXPECT_EQ(t.fd, e.fd);
        }
    }
    fiber_release(f);
    fiber_pool_drain();
}

TEST(KeptSockets, WaitsWakeOnEdgesTheyMissedAndAfterTheNumberIsReused) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    sched_attach(ep);
    host_fiber *f = fiber_take();
    ASSERT_NE(f, nullptr);
    // The second round's socket gets the first one's number: it must be
    // registered anew to be woken at all.
    int first_fd = -1;
    for (int socket_round = 0; socket_round < 2; socket_round++) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        if (socket_round == 0) first_fd = pair[0];
        EXPECT_EQ(pair[0], first_fd);
        ASSERT_EQ(ap_keep_socket(pair[0]), 0);
        kept_wait w = {pair[0], 5000, -1};

        ASSERT_EQ(start_wait(f, &w), 1); // nothing to read: parked
        ASSERT_EQ(write(pair[1], "a", 1), 1);
        EXPECT_EQ(finish_wait(ep, f, &w), 1);

        char byte;
        ASSERT_EQ(read(pair[0], &byte, 1), 1);
        ASSERT_EQ(write(pair[1], "b", 1), 1); // comes while nobody waits
        EXPECT_EQ(pump(ep, 1000), 1);
        ASSERT_EQ(start_wait(f, &w), 0); // the remembered edge: no park
        EXPECT_EQ(w.result, 1);
        ASSERT_EQ(read(pair[0], &byte, 1), 1);

        w.timeout_ms = 30; // nothing comes: the deadline ends it
        ASSERT_EQ(start_wait(f, &w), 1);
        EXPECT_EQ(finish_wait(ep, f, &w), 0);

        EXPECT_EQ(ap_close_socket(pair[0]), 0);
        close(pair[1]);
    }
    fiber_release(f);
    fiber_pool_drain();
    sched_detach();
    close(ep);
}

// The peer's last bytes and its end in one edge: a short read takes the
// bytes, and no edge comes for the end that is left; the next wait must
// find it at once, not sit out its deadline (a tunnel did, to its idle
// time-out, when a runner answered a close and closed together).
TEST(KeptSockets, APeersEndThatCameWithItsLastBytesIsFoundByTheNextWait) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    sched_attach(ep);
    host_fiber *f = fiber_take();
    ASSERT_NE(f, nullptr);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(ap_keep_socket(pair[0]), 0);
    kept_wait w = {pair[0], 5000, -1};
    ASSERT_EQ(start_wait(f, &w), 1); // registers it, parked
    ASSERT_EQ(write(pair[1], "bye", 3), 3);
    ASSERT_EQ(shutdown(pair[1], SHUT_WR), 0);
    EXPECT_EQ(finish_wait(ep, f, &w), 1);
    char bytes[16];
    ASSERT_EQ(read(pair[0], bytes, sizeof bytes), 3); // short: all there was of the bytes
    pump(ep, 50);                                     // nothing new comes
    w.timeout_ms = 2000;
    EXPECT_EQ(start_wait(f, &w), 0) << "the wait parked on an end it had already been told of";
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(read(pair[0], bytes, sizeof bytes), 0);
    EXPECT_EQ(ap_close_socket(pair[0]), 0);
    close(pair[1]);
    fiber_release(f);
    fiber_pool_drain();
    sched_detach();
    close(ep);
}

struct two_wait {
    int fd, fd_events, client_fd, client_events;
    long timeout_ms;
    int result;
};

void wait_two(void *arg) {
    two_wait *w = static_cast<two_wait *>(arg);
    w->result = host_wait_two(w->fd, w->fd_events, w->client_fd, w->client_events, w->timeout_ms);
}

// A wait on a kept socket and on the served client: each side wakes it for
// its own directions only, says which came, and leaves no waiter behind
// for the side that did not; a client's reset stays known for later waits.
TEST(KeptSockets, AWaitOnTwoSaysWhichCameAndLeavesNoWaiterBehind) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    sched_attach(ep);
    int runner[2], client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, runner), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client), 0);
    ASSERT_EQ(ap_keep_socket(runner[0]), 0);
    host_fiber *f = fiber_take();
    ASSERT_NE(f, nullptr);
    fiber_wait_state(f)->client_fd = client[0];
    auto run = [&](two_wait *w) { return fiber_run(f, wait_two, w) == 0; };
    auto finish = [&](two_wait *w) {
        for (int round = 0; round < 10 && !sched_next_runnable(); round++) {
            pump(ep, 100);
            if (host_timer *t = timer_pop_due(host_now_ms()))
                sched_time_out(static_cast<host_fiber *>(t->owner));
        }
        EXPECT_EQ(fiber_resume(f), 1);
        return w->result;
    };

    // The runner's bytes wake a wait that also watches the client.
    two_wait w = {runner[0], POLLIN, client[0], POLLHUP, 5000, -1};
    ASSERT_TRUE(run(&w));
    ASSERT_EQ(write(runner[1], "a", 1), 1);
    EXPECT_EQ(finish(&w), WAIT_FD);
    char byte;
    ASSERT_EQ(read(runner[0], &byte, 1), 1);

    // A client that only closed its side does not end a wait for a reset;
    // a reset does, and the runner's socket then has no waiter left.
    w = {runner[0], POLLIN, client[0], POLLHUP, 5000, -1};
    ASSERT_TRUE(run(&w));
    EXPECT_EQ(sched_ready(f, TAG_CONN, EPOLLIN | EPOLLRDHUP), 0);
    fiber_wait_state(f)->client_broke = 1; // as the child's event handler marks it
    EXPECT_EQ(sched_ready(f, TAG_CONN, EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR), 1);
    EXPECT_EQ(finish(&w), WAIT_CLIENT);
    ASSERT_EQ(write(runner[1], "b", 1), 1); // no fiber is woken by it now
    EXPECT_EQ(pump(ep, 1000), 1);
    EXPECT_EQ(sched_next_runnable(), nullptr);

    // Once broken, a wait that watches the client ends at once; one that
    // does not still waits for the runner (whose edge was remembered).
    w = {runner[0], POLLIN, client[0], POLLHUP, 5000, -1};
    EXPECT_FALSE(run(&w));
    EXPECT_EQ(w.result, WAIT_CLIENT);
    w = {runner[0], POLLIN, client[0], 0, 5000, -1};
    EXPECT_FALSE(run(&w));
    EXPECT_EQ(w.result, WAIT_FD);

    fiber_release(f);
    fiber_pool_drain();
    EXPECT_EQ(ap_close_socket(runner[0]), 0);
    close(runner[1]);
    close(client[0]);
    close(client[1]);
    sched_detach();
    close(ep);
}

} // namespace
