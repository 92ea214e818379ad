// The balancing methods: the order each gives the runners for a request,
// by weight, requests in flight and reported load; and a runner that
// reports itself full.
#include <gtest/gtest.h>

#include <errno.h>

#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"
#include "loopback.h"

namespace {

const uint32_t now = 100000;

// One runner of an order case.
struct busy_runner {
    int weight = 1;
    int in_flight = 0;
    int load = -1; // per mille reported; -1 never
    int load_age = 0;
    int refused_ago = -1; // seconds since a normal-pass connect to it was refused; -1 never
};

struct order_case {
    const char *name;
    const char *method;
    std::vector<busy_runner> runners;
    int session;
    int hash; // what the hashed start draws (before the modulo)
    std::vector<int> order;
};

const order_case order_cases[] = {
    {"hashed, equal weights: the plain hash, downwards from 2",
     "hashed",
     {{}, {}, {}, {}},
     -1,
     6,
     {2, 1, 0, 3}},
    {"hashed, odd start: upwards", "hashed", {{}, {}, {}, {}}, -1, 5, {1, 2, 3, 0}},
    {"hashed, weight 3 takes draws 1 to 3 of 4", "hashed", {{1}, {3}}, -1, 2, {1, 0}},
    {"hashed, weight 1 takes draw 0 of 4", "hashed", {{1}, {3}}, -1, 4, {0, 1}},
    {"hashed, the session's runner first", "hashed", {{}, {5}, {}}, 2, 1, {2, 1, 0}},
    {"least-busy: fewest in flight first", "least-busy", {{1, 3}, {1, 1}, {1, 2}}, -1, 0, {1, 2, 0}},
    {"least-busy: ties keep the hashed order",
     "least-busy",
     {{1, 2}, {1, 2}, {1, 2}, {1, 0}},
     -1,
     6,
     {3, 2, 1, 0}},
    {"least-busy: by weight, 2 of 3 before 1 of 1", "least-busy", {{1, 1}, {3, 2}}, -1, 0, {1, 0}},
    {"least-busy: the session's runner stays first", "least-busy", {{1, 9}, {1, 0}}, 0, 0, {0, 1}},
    {"least-busy: refused this second, last however idle",
     "least-busy",
     {{1, 0, -1, 0, 0}, {1, 3}},
     -1,
     0,
     {1, 0}},
    {"least-busy: refused a second ago, tried first again",
     "least-busy",
     {{1, 0, -1, 0, 1}, {1, 3}},
     -1,
     0,
     {0, 1}},
    {"reported-load: refused this second, last",
     "reported-load",
     {{1, 0, 0, 0, 0}, {1, 0, 900}},
     -1,
     0,
     {1, 0}},
    {"reported-load: lowest load first",
     "reported-load",
     {{1, 0, 700}, {1, 5, 100}, {1, 0, 400}},
     -1,
     0,
     {1, 2, 0}},
    {"reported-load: never reported counts as unloaded",
     "reported-load",
     {{1, 0, 300}, {1, 0, -1}},
     -1,
     0,
     {1, 0}},
    {"reported-load: equal loads go by requests in flight",
     "reported-load",
     {{1, 4, 200}, {1, 1, 200}},
     -1,
     0,
     {1, 0}},
    {"reported-load: by weight", "reported-load", {{1, 0, 300}, {4, 0, 800}}, -1, 0, {1, 0}},
    {"reported-load: a stale full report is ordered last, not refused",
     "reported-load",
     {{1, 0, 1000, LOAD_FRESH_SECONDS + 1}, {1, 0, 990}},
     -1,
     0,
     {1, 0}},
};

class Balance : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        fresh();
    }
    void TearDown() override { ap_destroy_pool(p); }
    /* A server of its own for the next case. */
    void fresh() { config = get_server_config(host_test_server(p, &tessil_module)); }
    void add(const busy_runner &setup) {
        srun_entry *entry = add_primary_srun(config, "127.0.0.1", refusing_port());
        ASSERT_NE(entry, nullptr);
        entry->weight = setup.weight;
        for (int i = 0; i < setup.in_flight; i++) runner_request_began(config, entry);
        if (setup.load >= 0) runner_reported(entry, setup.load, now - (uint32_t)setup.load_age);
        if (setup.refused_ago >= 0)
            runner_connect_failed(config, entry, STREAM_REFUSED, ECONNREFUSED, 0,
                                  now - (uint32_t)setup.refused_ago);
    }
    pool *p = nullptr;
    server_config *config = nullptr;
};

TEST_F(Balance, EachMethodOrdersTheRunners) {
    for (const order_case &c : order_cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const balance_method *method = balance_method_named(c.method);
        ASSERT_NE(method, nullptr);
        config->method = method;
        for (const busy_runner &r : c.runners) add(r);
        hash_counter = 0;
        // With an empty text and counter 0 the hash is random + now * 529.
        runner_request ask =
            request_for(config, c.session, host_of(p), now, (int32_t)((uint32_t)c.hash - now * 529u), "");
        std::vector<int> order(c.runners.size());
        runner_list runners;
        list_runners(config, host_of(p), &runners);
        method->order(&ask, &runners, order.data());
        EXPECT_EQ(order, c.order);
    }
}

// Over many requests the first choice follows the weights, in the hashed
// order and, on a quiet server, in the fewest-in-flight one.
TEST_F(Balance, WeightsShareTheFirstChoices) {
    for (const char *name : {"hashed", "least-busy", "reported-load"}) {
        SCOPED_TRACE(name);
        fresh();
        add({1});
        add({3});
        const balance_method *method = balance_method_named(name);
        uint32_t x = 12345;
        int first[2] = {0, 0};
        const int requests = 8000;
        for (int i = 0; i < requests; i++) {
            x = x * 1103515245u + 12345u; // the draws of requests, as random() gives them
            runner_request ask =
                request_for(config, -1, host_of(p), now + (uint32_t)i / 7, (int32_t)(x >> 1));
            int order[2];
            runner_list runners;
            list_runners(config, host_of(p), &runners);
            method->order(&ask, &runners, order);
            first[order[0]]++;
        }
        EXPECT_NEAR(first[1] / (double)requests, 0.75, 0.02) << first[0] << " : " << first[1];
    }
}

TEST_F(Balance, AFreshFullReportRefusesRequestsWithoutItsSession) {
    struct full_case {
        const char *name;
        int load, age, session;
        int verdict;
    };
    const full_case cases[] = {
        {"full, fresh, no session", 1000, 0, -1, RUNNER_REFUSES},
        {"full, fresh, another runner's session", 1000, 2, 1, RUNNER_REFUSES},
        {"full, fresh, its own session", 1000, 0, 0, RUNNER_TAKES},
        {"more than full is full", 5000, 0, -1, RUNNER_REFUSES},
        {"full but stale: tried again", 1000, LOAD_FRESH_SECONDS + 1, -1, RUNNER_TAKES},
        {"nearly full takes", 999, 0, -1, RUNNER_TAKES},
        {"a report from the future (a clock set back) is stale", 1000, -100, -1, RUNNER_TAKES},
    };
    for (const full_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        add({});
        add({});
        runner_reported(&config->sruns[0], c.load, now - (uint32_t)c.age);
        runner_request ask = request_for(config, c.session, host_of(p), now);
        EXPECT_EQ(runner_may_take(&config->sruns[0], &ask), c.verdict);
    }
}

// The hashed start's runner is taken even when it has no idle connection
// and another runner has one, once weights differ: idle connections would
// otherwise take the shares.  Equal weights keep the idle-first pass.
TEST_F(Balance, DifferentWeightsPassTheIdleFirstPassBy) {
    for (int heavy_weight : {1, 3}) {
        SCOPED_TRACE(heavy_weight);
        fresh();
        int light_port = 0, heavy_port = 0;
        int light = loopback_listener(&light_port), heavy = loopback_listener(&heavy_port);
        srun_entry *a = add_primary_srun(config, "127.0.0.1", light_port);
        srun_entry *b = add_primary_srun(config, "127.0.0.1", heavy_port);
        ASSERT_TRUE(a && b);
        b = &config->sruns[1];
        b->weight = heavy_weight;
        config->weighted = heavy_weight != 1;
        srun_stream idle;
        ASSERT_EQ(open_connection(&idle, b, 5000, 1), 1);
        b->idle_sockets[b->idle_count++] = idle.socket;
        b->last_used = now;
        hash_counter = 0;
        // Draw 0 of the hashed start (of 2 or of 4): the light runner.
        runner_request ask = request_for(config, -1, host_of(p), now, (int32_t)(0u - now * 529u), "");
        srun_stream stream;
        runner_choice choice;
        ASSERT_EQ(open_srun_connection(&stream, &ask, &choice), 1);
        EXPECT_EQ(choice.srun->index, heavy_weight == 1 ? 1 : 0);
        EXPECT_EQ(choice.reused, heavy_weight == 1);
        close(stream.socket);
        close(light);
        close(heavy);
    }
}

// Counted where a choice reads them, and only there: a request counted
// when it began is taken back when it ends, whatever the server reads
// by then.
TEST_F(Balance, InFlightGoesUpAndDownWhereAChoiceReadsIt) {
    config->method = balance_method_named("least-busy");
    add({});
    srun_entry *entry = &config->sruns[0];
    int counted[3];
    for (int &c : counted) c = runner_request_began(config, entry);
    EXPECT_EQ(counted[0] + counted[1] + counted[2], 3);
    runner_request_ended(config, entry, ENDED_ANSWERED, counted[0]);
    EXPECT_EQ(srun_in_flight(entry), 2);
    config->method = nullptr; // the default reads none, but the word counts on
    EXPECT_EQ(runner_request_began(config, entry), 1);
    runner_request_ended(config, entry, FAIL_CLOSED, counted[1]);
    runner_request_ended(config, entry, ENDED_OTHERWISE, counted[2]);
    runner_request_ended(config, entry, ENDED_ANSWERED, 1);
    EXPECT_EQ(srun_in_flight(entry), 0);
    // What a process that died had under way is given back once.
    runner_request_began(config, entry);
    runner_requests_abandoned(srun_traffic(entry), 1);
    EXPECT_EQ(srun_in_flight(entry), 0);

    // A server ordering by neither leaves the word alone.
    fresh();
    add({});
    entry = &config->sruns[0];
    EXPECT_EQ(runner_request_began(config, entry), 0);
    EXPECT_EQ(srun_in_flight(entry), 0);
    runner_request_ended(config, entry, ENDED_ANSWERED, 0);
    EXPECT_EQ(srun_in_flight(entry), 0);
}

// Passive failures and the failing spell: what each event leaves.
enum event_kind {
    REFUSED,
    TIMED_OUT,
    CLOSED,
    ANSWERED
};
struct event {
    event_kind kind;
    int at; // seconds after the first event
};

struct passive_case {
    const char *name;
    int max_fails, fail_timeout;
    std::vector<event> events;
    bool dead;
    int failing_with; // failure_kind, -1 not failing
};

const passive_case passive_cases[] = {
    {"off: refusals never leave it for dead",
     0,
     10,
     {{REFUSED, 0}, {REFUSED, 0}, {REFUSED, 1}, {REFUSED, 2}},
     false,
     FAIL_CONNECT_REFUSED},
    {"three refusals within the time-out",
     3,
     10,
     {{REFUSED, 0}, {REFUSED, 1}, {REFUSED, 2}},
     true,
     FAIL_CONNECT_REFUSED},
    {"the time-out passed between them",
     3,
     10,
     {{REFUSED, 0}, {REFUSED, 11}, {REFUSED, 12}},
     false,
     FAIL_CONNECT_REFUSED},
    {"an answer in between starts the count again",
     3,
     10,
     {{REFUSED, 0}, {REFUSED, 0}, {ANSWERED, 1}, {REFUSED, 1}, {REFUSED, 2}},
     false,
     FAIL_CONNECT_REFUSED},
    {"time-outs count", 2, 10, {{TIMED_OUT, 0}, {TIMED_OUT, 0}}, true, FAIL_TIMEOUT},
    {"a closed exchange neither counts nor ends the spell",
     2,
     10,
     {{REFUSED, 0}, {CLOSED, 0}, {CLOSED, 0}},
     false,
     FAIL_CONNECT_REFUSED},
    {"an answer ends the spell", 3, 10, {{TIMED_OUT, 0}, {ANSWERED, 0}}, false, -1},
    {"the latest failure names the spell", 0, 10, {{REFUSED, 0}, {TIMED_OUT, 0}}, false, FAIL_TIMEOUT},
};

TEST_F(Balance, PassiveFailuresAndTheFailingSpell) {
    for (const passive_case &c : passive_cases) {
        SCOPED_TRACE(c.name);
        fresh();
        add({});
        add({});
        srun_entry *entry = &config->sruns[0];
        entry->max_fails = c.max_fails;
        entry->fail_timeout = c.fail_timeout;
        // Time-outs are counted at the clock's second: the events follow it.
        uint32_t start = (uint32_t)(unix_now_ms() / 1000);
        int64_t first_ms = 0;
        for (const event &e : c.events) {
            uint32_t at = start + (uint32_t)e.at;
            if (e.kind == REFUSED) {
                runner_connect_failed(config, entry, STREAM_REFUSED, ECONNREFUSED, 0, at);
            } else {
                int counted = runner_request_began(config, entry);
                runner_request_ended(config, entry,
                                     e.kind == TIMED_OUT ? FAIL_TIMEOUT
                                     : e.kind == CLOSED  ? FAIL_CLOSED
                                                         : ENDED_ANSWERED,
                                     counted);
            }
            if (!first_ms) runner_failing(entry, nullptr, &first_ms);
        }
        uint32_t end = start + (uint32_t)c.events.back().at;
        EXPECT_EQ(srun_left_for_dead(entry, end) != 0, c.dead);
        runner_request ask = request_for(config, -1, host_of(p), end);
        EXPECT_EQ(runner_may_take(entry, &ask), c.dead ? RUNNER_SHUNNED : RUNNER_TAKES);
        int kind;
        int64_t since;
        EXPECT_EQ(runner_failing(entry, &kind, &since) != 0, c.failing_with >= 0);
        EXPECT_EQ(kind, c.failing_with);
        if (c.failing_with >= 0) {
            EXPECT_EQ(since, first_ms) << "the spell keeps its start";
        }
        int64_t now_ms = (int64_t)end * 1000;
        EXPECT_EQ(runner_condition(entry, now_ms), c.dead                ? CONDITION_DOWN
                                                   : c.failing_with >= 0 ? CONDITION_FAILING
                                                                         : CONDITION_UP);
    }
}

} // namespace
