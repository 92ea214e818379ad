// The scheduler's pieces: the deadline heap against a plain sorted model,
// and fibers switching in and out of their jobs.
#include <gtest/gtest.h>

#include <map>
#include <random>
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

} // namespace
