// One active check against a runner stand-in: what it sends, and how the
// answer (or its absence) makes its outcome.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "checked_runners.h"
#include "health/health.h"
#include "loopback.h"

namespace {

using Health = CheckedRunners;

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
    if (fd < 0) return;
    if (peer->drop) {
        close(fd);
        return;
    }
    char buffer[4096];
    for (int rounds = 0; rounds < 1000 && peer->request.find(std::string("Z\0\0\0", 4)) == std::string::npos;
         rounds++) {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        peer->request.append(buffer, (size_t)n);
    }
    if (!peer->hang) (void)send(fd, peer->answer.data(), peer->answer.size(), MSG_NOSIGNAL);
    if (peer->end) shutdown(fd, SHUT_WR);
    peer->request += read_until_closed(fd);
    close(fd);
}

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
        srun_entry *entry = runner(c.mode == REFUSE ? refusing_port() : port, 5, 1);
        entry->check_uri = c.uri;
        check_peer peer;
        peer.answer = c.answer;
        peer.drop = c.mode == DROP;
        peer.hang = c.mode == HANG;
        peer.end = c.mode == END;
        std::thread runner_thread;
        if (listener >= 0) runner_thread = std::thread(serve_check, listener, &peer);
        EXPECT_EQ(check_runner(config, entry), c.outcome);
        if (listener >= 0) {
            runner_thread.join();
            close(listener);
        }
        if (c.uri && c.mode != REFUSE && c.mode != DROP) {
            EXPECT_NE(peer.request.find(packet('d', "GET")), std::string::npos);
            std::string uri = c.uri;
            EXPECT_NE(peer.request.find(packet('o', uri.substr(0, uri.find('?')))), std::string::npos);
        }
        if (c.outcome == P && c.uri && c.answer.find(packet('Z')) != std::string::npos) {
            EXPECT_EQ(peer.request.substr(peer.request.size() - 4), packet('X'))
                << "no quit after the answer";
        }
    }
}

// Another process holds a check with a long time-out.  A stop may cut it
// short and hand it on at once, so the round must not sleep out the claim.
TEST_F(Health, AClaimHeldElsewhereIsLookedAtAgainAnIntervalOn) {
    srun_entry *entry = runner(refusing_port(), 1, 600);
    int64_t until = 0;
    ASSERT_EQ(claim_check(entry, unix_now_ms(), &until), 1);
    watch_checks(config);
    ASSERT_EQ(ap_start_background(run_checks, nullptr), 0); // not stopping
    long pause = run_checks(nullptr);
    ap_stop_background();
    forget_checks();
    EXPECT_GT(pause, 0);
    EXPECT_LE(pause, 1000);
    EXPECT_EQ(state_load(&srun_state(entry)->check_due_ms), until) << "the claim was left alone";
}

// A group that lists no runner yet: one that joins it (a name that
// resolves later, say) is checked within an interval, not after the
// longest pause.
TEST_F(Health, AnEmptyGroupWithChecksIsLookedAtAgainAnIntervalOn) {
    srun_group *group = add_group(config, ORIGIN_REGISTERED, "registration");
    ASSERT_NE(group, nullptr);
    group->settings.check_interval = 2;
    watch_checks(config);
    ASSERT_EQ(ap_start_background(run_checks, nullptr), 0);
    long pause = run_checks(nullptr);
    ap_stop_background();
    forget_checks();
    EXPECT_GT(pause, 0);
    EXPECT_LE(pause, 2000);
}

} // namespace
