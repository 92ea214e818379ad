// A runner's state under active checks: the rise and fall rules, and the
// claim that makes one check an interval per server.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "checked_runners.h"
#include "loopback.h"

namespace {

// Feeds made-up outcomes and clock times to a runner's state, then compares what record_check
// returns with what srun_checked_down, srun_is_dead and runner_condition say. The tests pass in
// the times themselves, so none waits for an interval. They rest on one rule: three failures in a
// row take a runner down, two passes in a row bring it back. The last test turns to claim_check,
// which works from the due time in the same state.
class CheckVerdict : public CheckedRunners {
  protected:
    // The last-resort connect to entry failed at now_ms: left for dead.
    void left_for_dead(srun_entry *entry, int64_t now_ms) {
        // The time goes in as whole seconds, while the tests count milliseconds: 1000000 becomes
        // 1000.
        runner_connect_failed(config, entry, STREAM_REFUSED, ECONNREFUSED, 1, (uint32_t)(now_ms / 1000));
    }
};

// After each outcome: down (1) or up (0), and whether that check changed
// the state (the one log line of a change).
struct step {
    int outcome;
    int down;
    int changed;
};

struct rules_case {
    const char *name;
    std::vector<step> steps;
};

// Failures count up to 3 whatever their kind: S, T, P, R, S, T counts 1, 2, 0, 1, 2, 3 and goes
// down on the sixth check. Once down, passes are counted and a failure clears them: P, S, P, P
// counts 1, 0, 1, 2 and comes up on the last.
const rules_case rules_cases[] = {
    {"passes while up change nothing", {{P, 0, 0}, {P, 0, 0}, {P, 0, 0}}},
    {"three failures of any kind in a row find it down", {{S, 0, 0}, {T, 0, 0}, {R, 1, 1}}},
    {"a broken answer counts as a failure", {{B, 0, 0}, {B, 0, 0}, {B, 1, 1}}},
    {"a pass in between starts the count again",
     {{S, 0, 0}, {T, 0, 0}, {P, 0, 0}, {R, 0, 0}, {S, 0, 0}, {T, 1, 1}}},
    {"more failures while down say nothing more", {{T, 0, 0}, {T, 0, 0}, {T, 1, 1}, {T, 1, 0}, {R, 1, 0}}},
    {"two passes while down bring it up", {{R, 0, 0}, {R, 0, 0}, {R, 1, 1}, {P, 1, 0}, {P, 0, 1}}},
    {"one pass, then a failure: still down, the rise starts over",
     {{S, 0, 0}, {S, 0, 0}, {S, 1, 1}, {P, 1, 0}, {S, 1, 0}, {P, 1, 0}, {P, 0, 1}}},
    {"down, up and down again: a line each time",
     {{T, 0, 0}, {T, 0, 0}, {T, 1, 1}, {P, 1, 0}, {P, 0, 1}, {S, 0, 0}, {S, 0, 0}, {S, 1, 1}}},
};

TEST_F(CheckVerdict, RiseAndFallTable) {
    for (const rules_case &c : rules_cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = runner(refusing_port());
        int64_t now = 1000000;
        uint64_t failed = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step &s = c.steps[i];
            now += 5000;
            EXPECT_EQ(record_check(config, entry, s.outcome, now), s.changed) << "check " << i;
            EXPECT_EQ(srun_checked_down(entry), s.down) << "check " << i;
            EXPECT_EQ(runner_condition(entry, now) == CONDITION_DOWN, s.down == 1) << "check " << i;
            failed += s.outcome != P;
        }
        // The totals cover the whole case and, unlike the run of failures, are not cleared by a
        // pass: S, T, P, R, S, T leaves 6 checks, 5 of them failed.
        runner_state *state = srun_state(entry);
        EXPECT_EQ(state->checks, c.steps.size());
        EXPECT_EQ(state->checks_failed, failed);
        EXPECT_EQ(state->last_outcome, c.steps.back().outcome);
        EXPECT_EQ(state->last_check_ms, now);
    }
}

TEST_F(CheckVerdict, TheRiseRevivesADeadRunnerIntoItsSlowStart) {
    srun_entry *entry = runner(refusing_port());
    entry->slow_start = 10;
    int64_t now = unix_now_ms();
    // Three failures, then the refused connect: the runner is both found down and dead, so the
    // rise has two things to undo.
    for (int i = 0; i < 3; i++) record_check(config, entry, T, now);
    left_for_dead(entry, now);
    ASSERT_EQ(srun_is_dead(entry), 1);
    record_check(config, entry, P, now);
    EXPECT_EQ(srun_is_dead(entry), 1) << "one pass is not a rise";
    record_check(config, entry, P, now);
    EXPECT_EQ(srun_is_dead(entry), 0);
    EXPECT_EQ(srun_checked_down(entry), 0);
    EXPECT_NE(srun_state(entry)->slow_start_ms, 0);
    EXPECT_EQ(runner_condition(entry, unix_now_ms()), CONDITION_STARTING);
}

// Requests left it for dead (a restart, say) while the checks never found
// it down: once they see it answer as often as a rise asks, it need not
// wait out its dead time.
TEST_F(CheckVerdict, PassingChecksEndADeadTimeTheRequestsBegan) {
    srun_entry *entry = runner(refusing_port());
    int64_t now = unix_now_ms();
    record_check(config, entry, P, now);
    left_for_dead(entry, now);
    // The pass before the refused connect still counts, so being left for dead does not clear the
    // run of passes. The return is 1 although the checks had not found it down.
    EXPECT_EQ(record_check(config, entry, P, now), 1) << "two passes in a row are a rise";
    EXPECT_EQ(srun_is_dead(entry), 0);
    left_for_dead(entry, now);
    // One failure is short of a fall, so nothing changes, yet it ends the run of passes.
    EXPECT_EQ(record_check(config, entry, T, now), 0);
    EXPECT_EQ(record_check(config, entry, P, now), 0);
    EXPECT_EQ(srun_is_dead(entry), 1) << "one pass after a failure is not a rise";
    EXPECT_EQ(record_check(config, entry, P, now), 1);
    EXPECT_EQ(srun_is_dead(entry), 0);
}

TEST_F(CheckVerdict, ANewConfigurationWithoutChecksLeavesNoRunnerFoundDown) {
    srun_entry *unchecked = runner(refusing_port(), 0);
    srun_entry *checked = runner(refusing_port(), 5);
    for (srun_entry *entry : {unchecked, checked})
        for (int i = 0; i < 3; i++) record_check(config, entry, T, 1000);
    ASSERT_EQ(srun_checked_down(checked), 1);
    settle_checks(config);
    // With no interval, no check would come to bring this one up, so its verdict and failure count
    // are both cleared.
    EXPECT_EQ(srun_checked_down(unchecked), 0);
    EXPECT_EQ(srun_state(unchecked)->check_fails, 0);
    EXPECT_EQ(srun_checked_down(checked), 1) << "its checks go on: they bring it up";
}

TEST_F(CheckVerdict, OneClaimAnInterval) {
    struct claim_case {
        const char *name;
        int interval, timeout;
        std::vector<int64_t> tries; // ms after the first claim
        std::vector<int> claimed;
    };
    // In the first case the claim at 0 holds to 5000 and the one granted there holds on from it,
    // so 5001 is refused. In the second, 1000 and 3999 are refused although the 1 s interval has
    // passed; 4000 is granted, 1 s beyond the 3 s time-out.
    const claim_case cases[] = {
        {"one claim until the interval has passed", 5, 2, {0, 1, 4999, 5000, 5001}, {1, 0, 0, 1, 0}},
        {"a check that may outlast the interval holds its claim for its time-out",
         1,
         3,
         {0, 1000, 3999, 4000},
         {1, 0, 0, 1}},
    };
    for (const claim_case &c : cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = runner(refusing_port(), c.interval, c.timeout);
        int64_t start = 5000000;
        for (size_t i = 0; i < c.tries.size(); i++) {
            int64_t until = 0;
            EXPECT_EQ(claim_check(entry, start + c.tries[i], &until), c.claimed[i]) << "try " << i;
        }
    }
    srun_entry *entry = runner(refusing_port(), 5, 2);
    int64_t until = 0;
    // Taken at its word, this would leave the runner unchecked for 8995000 s, about 104 days. It
    // lies further ahead than a 5 s interval can put it.
    srun_state(entry)->check_due_ms = 9000000000; // a setting of long ago, or a clock that went back
    EXPECT_EQ(claim_check(entry, 5000000, &until), 1) << "a stale due time holds no claim";
    EXPECT_EQ(until, 5005000);
    // 6000000 is past the claim's end at 5005000, so the refusal comes from the zero interval and
    // not from a claim still held.
    entry->check_interval = 0;
    EXPECT_EQ(claim_check(entry, 6000000, &until), 0) << "a runner without checks";
}

} // namespace
