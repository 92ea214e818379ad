// Active checks: the rise and fall rules, the claim that makes one check an
// interval per server, and one check against a runner stand-in.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"
#include "loopback.h"

namespace {

// The cases test the checks at three levels: record_check with outcomes chosen by the test,
// claim_check with chosen clock readings, and check_runner against a thread that plays the runner.
// The first two take the time in milliseconds as an argument, so no case there waits for an
// interval to pass. runner() sets a fall of 3 and a rise of 2, and the step tables depend on those
// numbers. These short names stand for the outcomes in the tables.
const int P = CHECK_PASS, S = CHECK_STATUS, T = CHECK_TIMEOUT, R = CHECK_REFUSED, B = CHECK_BROKEN;

class Health : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        config = get_server_config(host_test_server(p, &tessil_module));
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override { ap_destroy_pool(p); }
    // A runner with checks every interval seconds, fall 3 and rise 2.
    srun_entry *runner(int port, int interval = 5, int timeout = 2) {
        srun_entry *entry = add_primary_srun(config, "127.0.0.1", port);
        EXPECT_NE(entry, nullptr);
        // An interval of 0 makes this a runner without checks, which two of the tests use.
        entry->check_interval = interval;
        entry->check_timeout = timeout;
        entry->check_fall = 3;
        entry->check_rise = 2;
        return entry;
    }
    pool *p = nullptr;
    server_config *config = nullptr;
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

// Failures count towards the fall of 3 whatever their kind, and passes towards the rise of 2; an
// outcome of the other sort starts the count again. In the fourth row S and T make two, P clears
// them, and R, S and T reach three. In the seventh the failure after the first pass clears it, so
// two more passes are needed.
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

TEST_F(Health, RiseAndFallTable) {
    for (const rules_case &c : rules_cases) {
        SCOPED_TRACE(c.name);
        // A new entry for each row, so its counts start at zero. Nothing connects here, hence a
        // port that refuses is good enough.
        srun_entry *entry = runner(refusing_port());
        int64_t now = 1000000;
        uint64_t failed = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step &s = c.steps[i];
            // Moves the clock on by one interval of 5 seconds.
            now += 5000;
            EXPECT_EQ(record_check(config, entry, s.outcome, now), s.changed) << "check " << i;
            EXPECT_EQ(srun_checked_down(entry), s.down) << "check " << i;
            EXPECT_EQ(runner_condition(entry, now) == CONDITION_DOWN, s.down == 1) << "check " << i;
            failed += s.outcome != P;
        }
        runner_state *state = srun_state(entry);
        // These totals run on through changes of state, unlike the counts behind rise and fall.
        EXPECT_EQ(state->checks, c.steps.size());
        EXPECT_EQ(state->checks_failed, failed);
        EXPECT_EQ(state->last_outcome, c.steps.back().outcome);
        EXPECT_EQ(state->last_check_ms, now);
    }
}

TEST_F(Health, TheRiseRevivesADeadRunnerIntoItsSlowStart) {
    srun_entry *entry = runner(refusing_port());
    entry->slow_start = 10;
    // The real clock, because the condition is read against it at the end and has to fall within
    // the 10 seconds of slow start.
    int64_t now = unix_now_ms();
    for (int i = 0; i < 3; i++) record_check(config, entry, T, now);
    // This call takes seconds, while the check functions take milliseconds. The runner is now both
    // found down and dead, and the rise must end both.
    mark_srun_dead(config, entry, (uint32_t)(now / 1000));
    ASSERT_EQ(srun_is_dead(entry), 1);
    record_check(config, entry, P, now);
    EXPECT_EQ(srun_is_dead(entry), 1) << "one pass is not a rise";
    record_check(config, entry, P, now);
    EXPECT_EQ(srun_is_dead(entry), 0);
    EXPECT_EQ(srun_checked_down(entry), 0);
    EXPECT_NE(srun_state(entry)->slow_start_ms, 0);
    // Up again, but still starting rather than at its full share.
    EXPECT_EQ(runner_condition(entry, unix_now_ms()), CONDITION_STARTING);
}

// Requests left it for dead (a restart, say) while the checks never found
// it down: once they see it answer as often as a rise asks, it need not
// wait out its dead time.
TEST_F(Health, PassingChecksEndADeadTimeTheRequestsBegan) {
    srun_entry *entry = runner(refusing_port());
    int64_t now = unix_now_ms();
    record_check(config, entry, P, now);
    // The pass before this still counts: marking the runner dead does not break the row of passes.
    mark_srun_dead(config, entry, (uint32_t)(now / 1000));
    EXPECT_EQ(record_check(config, entry, P, now), 1) << "two passes in a row are a rise";
    EXPECT_EQ(srun_is_dead(entry), 0);
    mark_srun_dead(config, entry, (uint32_t)(now / 1000));
    // One failure is short of the fall of 3, so the state does not change, but it clears the
    // passes counted so far. Two new ones are needed to end the dead time.
    EXPECT_EQ(record_check(config, entry, T, now), 0);
    EXPECT_EQ(record_check(config, entry, P, now), 0);
    EXPECT_EQ(srun_is_dead(entry), 1) << "one pass after a failure is not a rise";
    EXPECT_EQ(record_check(config, entry, P, now), 1);
    EXPECT_EQ(srun_is_dead(entry), 0);
}

TEST_F(Health, ANewConfigurationWithoutChecksLeavesNoRunnerFoundDown) {
    srun_entry *unchecked = runner(refusing_port(), 0);
    srun_entry *checked = runner(refusing_port(), 5);
    for (srun_entry *entry : {unchecked, checked})
        for (int i = 0; i < 3; i++) record_check(config, entry, T, 1000);
    ASSERT_EQ(srun_checked_down(checked), 1);
    // An entry without checks has nothing left that could find it up again, so its down state and
    // its count of failures have to go here.
    settle_checks(config);
    EXPECT_EQ(srun_checked_down(unchecked), 0);
    EXPECT_EQ(srun_state(unchecked)->check_fails, 0);
    EXPECT_EQ(srun_checked_down(checked), 1) << "its checks go on: they bring it up";
}

TEST_F(Health, OneClaimAnInterval) {
    struct claim_case {
        const char *name;
        int interval, timeout;
        std::vector<int64_t> tries; // ms after the first claim
        std::vector<int> claimed;
    };
    // With interval 5 and time-out 2 a claim lasts the interval: 4999 is refused, 5000 granted,
    // and 5001 falls under the new claim. With interval 1 and time-out 3 it lasts 4000 ms, so a
    // second check cannot start while the first may still be waiting.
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
    srun_state(entry)->check_due_ms = 9000000000; // a setting of long ago, or a clock that went back
    EXPECT_EQ(claim_check(entry, 5000000, &until), 1) << "a stale due time holds no claim";
    // A due time much further ahead than one interval cannot come from a current claim. If it were
    // honoured, the runner would go unchecked until the clock got there.
    EXPECT_EQ(until, 5005000);
    entry->check_interval = 0;
    // The claim above ended at 5005000, so it is the interval of 0 that refuses this one, not the
    // time.
    EXPECT_EQ(claim_check(entry, 6000000, &until), 0) << "a runner without checks";
}

// A runner stand-in for one check: accepts (and with drop closes at once),
// reads the request to its 'Z', answers with answer unless it hangs, ends
// its side when told to, and reads what else comes until the module closes.
struct check_peer {
    std::string answer;
    bool drop = false;
    bool hang = false;
    bool end = false;
    std::string request; // what the module sent, quit included
};

void serve_check(int listener, check_peer *peer) {
    int fd = accept_peer(listener);
    // No connection came, so there is nothing to serve; the thread ends and the join returns.
    if (fd < 0) return;
    if (peer->drop) {
        close(fd);
        return;
    }
    char buffer[4096];
    // Searches all that has come so far, since one recv may end in the middle of a packet. The
    // limit on rounds and the 5 second poll let the thread finish even if the end of the request
    // never comes.
    for (int rounds = 0; rounds < 1000 && peer->request.find(std::string("Z\0\0\0", 4)) == std::string::npos;
         rounds++) {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        peer->request.append(buffer, (size_t)n);
    }
    // Without MSG_NOSIGNAL a module that had already closed its end would kill the test program
    // with SIGPIPE.
    if (!peer->hang) (void)send(fd, peer->answer.data(), peer->answer.size(), MSG_NOSIGNAL);
    // Ends only the sending side: the module sees the answer break off, while this side can still
    // read what it sends.
    if (peer->end) shutdown(fd, SHUT_WR);
    // Returns once the module closes. For a peer that hangs, that is when the check gives up.
    peer->request += read_until_closed(fd);
    close(fd);
}

// Builds one packet as the runner would send it: a 4-byte header with the code and the payload's
// length, then the payload.
std::string packet(char code, const std::string &payload = "") {
    std::string out(4, '\0');
    frame_packet_header(&out[0], code, payload.size());
    return out + payload;
}

TEST_F(Health, OneCheckTable) {
    const std::string head =
        packet('S', "HTTP/1.1 200 OK") + packet('H', "Content-Type") + packet('V', "text/plain");
    enum peer_mode {
        ANSWER,
        HANG,
        END,
        DROP,
        REFUSE
    };
    struct check_case {
        const char *name;
        const char *uri;
        std::string answer;
        peer_mode mode;
        int outcome;
    };
    // Only a 2xx status passes; a redirect fails like a 503. The answer may end with Z or X, and
    // one that stops before either is broken, even after a status of 200. Without a URI the
    // connect alone decides.
    const check_case cases[] = {
        {"a connect alone", nullptr, "", ANSWER, P},
        {"2xx passes", "/ping?deep=1", head + packet('G') + packet('D', "ok") + packet('Z'), ANSWER, P},
        {"204 passes", "/ping", packet('S', "HTTP/1.1 204 No Content") + packet('Z'), ANSWER, P},
        {"5xx fails", "/ping", packet('S', "HTTP/1.1 503 Busy") + packet('G') + packet('Z'), ANSWER, S},
        {"a redirect fails", "/ping", packet('S', "HTTP/1.1 302 Found") + packet('Z'), ANSWER, S},
        {"an answer that ends with quit counts", "/ping", head + packet('D', "ok") + packet('X'), ANSWER, P},
        {"no answer: timed out", "/ping", "", HANG, T},
        {"closed mid-answer: broken", "/ping", head + packet('D', "o"), END, B},
        {"closed at once: broken", "/ping", "", DROP, B},
        {"a bad status line: broken", "/ping", packet('S', "nonsense") + packet('Z'), ANSWER, B},
        {"refused", "/ping", "", REFUSE, R},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        int listener = c.mode == REFUSE ? -1 : loopback_listener(&port);
        // The time-out of 1 second is what the hanging case has to wait for.
        srun_entry *entry = runner(c.mode == REFUSE ? refusing_port() : port, 5, 1);
        entry->check_uri = c.uri;
        check_peer peer;
        peer.answer = c.answer;
        peer.drop = c.mode == DROP;
        peer.hang = c.mode == HANG;
        peer.end = c.mode == END;
        std::thread runner_thread;
        // The peer is filled in before the thread starts and read only after the join, so it needs
        // no lock.
        if (listener >= 0) runner_thread = std::thread(serve_check, listener, &peer);
        EXPECT_EQ(check_runner(config, entry), c.outcome);
        if (listener >= 0) {
            runner_thread.join();
            close(listener);
        }
        // The other cases are left out because no request was sent or the peer closed without
        // reading it.
        if (c.uri && c.mode != REFUSE && c.mode != DROP) {
            EXPECT_NE(peer.request.find(packet('d', "GET")), std::string::npos);
            std::string uri = c.uri;
            // The path travels without its query: for /ping?deep=1 the packet holds /ping. Without
            // a question mark find gives npos, and substr keeps the whole.
            EXPECT_NE(peer.request.find(packet('o', uri.substr(0, uri.find('?')))), std::string::npos);
        }
        // Checked only where a passing answer ended with Z: the module then ends the connection
        // itself, and its last 4 bytes are a quit packet with no payload.
        if (c.outcome == P && c.uri && c.answer.find(packet('Z')) != std::string::npos) {
            EXPECT_EQ(peer.request.substr(peer.request.size() - 4), packet('X'))
                << "no quit after the answer";
        }
    }
}

} // namespace
