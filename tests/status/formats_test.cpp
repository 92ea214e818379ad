// The three views of the runner figures (the page, ?json and ?metrics),
// byte for byte, for three runners with known figures and states (one of
// them without a counter slot): a change in how they are produced must not
// change a byte a reader or a scraper sees.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"
#include "status/status.h"

namespace {

constexpr int RUNNERS = 3;
const uint32_t NOW = 1700000000; // the figures' times, 2023-11-14 22:13:20 UTC

/* A port that accepts connections (into its backlog) for the page's probe. */
int listener(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof address) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, (sockaddr *)&address, &length) < 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/* Every figure a different value, so that one shown in another's place shows. */
void count_figures(runner_counts *c, uint64_t base) {
    c->requests = base + 1;
    for (int i = 0; i < CLASSES; i++) c->responses[i] = base + 10 + (uint64_t)i;
    for (int i = 0; i < FAILURE_KINDS; i++) c->failures[i] = base + 20 + (uint64_t)i;
    c->bytes_sent = base + 30000;
    c->bytes_received = base + 4000000;
    c->connections_opened = base + 5;
    c->reuses = base + 6;
    c->in_flight = (int64_t)base + 7;
    c->idle = (int64_t)base + 8;
    c->tunnels_open = (int64_t)base + 9;
    c->tunnels_opened = base + 50;
    c->tunnel_bytes_in = base + 600000;
    c->tunnel_bytes_out = base + 7000000;
    const uint64_t latencies_us[] = {500, 1000, 1001, 7000, 40000, 300000, 2000000, 31000000};
    for (uint64_t us : latencies_us) count_latency(&c->first_byte, us + base);
    for (uint64_t us : latencies_us) count_latency(&c->last_byte, 2 * us + base);
}

class Formats : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
        for (int i = 0; i < RUNNERS; i++) {
            ASSERT_GE(fds[i] = listener(&ports[i]), 0);
            ASSERT_EQ(
                runner_directive(config, "TessilHost", "127.0.0.1", std::to_string(ports[i]).c_str(), i > 0),
                nullptr);
        }
        ASSERT_EQ(config->srun_count, RUNNERS);
        counters_attach(config);
        counters_enter_process();
        // The third had no counter slot left: its state, and no figures.
        config->sruns[2].counter_slot = -1;
        for (int i = 0; i < 2; i++) {
            runner_counts *c = runner_figures(&config->sruns[i]);
            ASSERT_NE(c, nullptr);
            *c = {};
            count_figures(c, 100 * (uint64_t)i);
        }
        count_time(&config->sruns[0], 1, NOW - 60);
        count_time(&config->sruns[0], 0, NOW);
        // The first backup is left alone as dead when the request comes: "up" 0.
        srun_entry *backup = &config->sruns[1];
        backup->dead_time = 1000000000;
        srun_state(backup)->is_dead = 1;
        srun_state(backup)->last_time = NOW;
        set_checks(&config->sruns[0], 9, 4, CHECK_TIMEOUT, 0, 2);
        set_checks(backup, 3, 3, CHECK_REFUSED, 0, 3);
        set_checks(&config->sruns[2], 6, 1, CHECK_PASS, 5, 0);
        // The primary drains; the third is in a slow start that has barely
        // begun when the request comes: share 0.
        runner_state *draining = srun_state(&config->sruns[0]);
        draining->admin = ADMIN_DRAINING;
        draining->last_session_ms = (int64_t)NOW * 1000 - 2500;
        srun_entry *starting = &config->sruns[2];
        starting->slow_start = 1000000000;
        srun_state(starting)->slow_start_ms = unix_now_ms();
        // The draining one failed to connect a while ago, and is not up for
        // it; the starting one told its load, by weight 3.
        draining->failing_ms = (int64_t)(NOW - 30) * 1000 + 500;
        draining->last_failure = FAIL_CONNECT_REFUSED + 1;
        srun_state(starting)->load = 250;
        srun_state(starting)->load_time = NOW - 5;
        starting->weight = 3;
        // The backup as though it had registered; no age that the test's own
        // time would change (0: not known).
        backup->origin = ORIGIN_REGISTERED;
        for (int i = 0; i < RUNNERS; i++) srun_state(&config->sruns[i])->added_ms = 0;
    }
    /* Check results, each figure a different value, the last check at NOW. */
    static void set_checks(srun_entry *entry, uint64_t checks, uint64_t failed, int outcome, int passes,
                           int fails) {
        runner_state *state = srun_state(entry);
        state->checks = checks;
        state->checks_failed = failed;
        state->last_outcome = outcome;
        state->check_passes = passes;
        state->check_fails = fails;
        state->last_check_ms = (int64_t)NOW * 1000 + 999;
    }
    void TearDown() override {
        counters_leave_process();
        for (int fd : fds) close(fd);
        ap_destroy_pool(p);
    }

    /* The body of the answer to GET /tessil-status with query. */
    std::string body(const char *query) {
        int client[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        std::string head = std::string("GET /tessil-status") + query + " HTTP/1.0\r\n\r\n";
        request_rec *r = host_test_request(p, server, client[0], head.c_str());
        EXPECT_NE(r, nullptr);
        if (!r) return "";
        EXPECT_EQ(status_handler(view_of(r)), HOST_OK);
        host_test_finish(r);
        shutdown(client[0], SHUT_WR);
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = read(client[1], buffer, sizeof buffer)) > 0;) bytes.append(buffer, (size_t)n);
        close(client[0]);
        close(client[1]);
        size_t end = bytes.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << bytes;
        return end == std::string::npos ? "" : bytes.substr(end + 4);
    }

    /* body(query) against expected/name, in which @0@, @1@ and @2@ stand
     * for the runners' ports. */
    void expect(const char *query, const std::string &name) {
        // The reading's own time and the server's start are of the run.
        std::string got = std::regex_replace(body(query), std::regex("\"now\":[0-9.]+,\"started\":[0-9]+"),
                                             "\"now\":@now@,\"started\":@started@");
        for (int i = 0; i < RUNNERS; i++) {
            std::string port = std::to_string(ports[i]), mark = "@" + std::to_string(i) + "@";
            got = replaced(replaced(got, ":" + port, ":" + mark), "\"port\":" + port, "\"port\":" + mark);
        }
        std::ifstream file(std::string(EXPECTED_DIR) + "/" + name);
        std::stringstream want;
        want << file.rdbuf();
        if (got != want.str()) {
            std::string actual = std::string(ACTUAL_DIR) + "/" + name;
            std::ofstream(actual) << got;
            ADD_FAILURE() << name << " differs from what was shown before; shown now: " << actual;
        }
    }

    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
    int fds[RUNNERS] = {-1, -1, -1}, ports[RUNNERS] = {};
};

TEST_F(Formats, AShareAlmostWholeIsNoWholeOne) {
    // A slow start a hair short of its end: the runner is still starting,
    // and its share must not read as 1.
    srun_entry *starting = &config->sruns[2];
    starting->slow_start = 1000000; // long enough that the test's own time can't end it
    srun_state(starting)->slow_start_ms = unix_now_ms() - (1000000000 - 100000);
    std::string json = body("?json");
    size_t third = json.find("\"role\"", json.find("\"role\"", json.find("\"role\"") + 1) + 1);
    ASSERT_NE(third, std::string::npos) << json;
    const std::string state = "\"role\":\"backup\",\"up\":true,\"state\":\"starting\"";
    EXPECT_EQ(json.compare(third, state.size(), state), 0) << json.substr(third, 100);
    size_t share = json.find("\"slow_start_share\":", third);
    ASSERT_NE(share, std::string::npos) << json.substr(third, 200);
    EXPECT_EQ(json.compare(share, 24, "\"slow_start_share\":0.999"), 0) << json.substr(share, 40);
}

TEST_F(Formats, AnAgeCountsFromTheRunnersJoining) {
    srun_state(&config->sruns[0])->added_ms = unix_now_ms() - 90000;
    std::string json = body("?json");
    std::smatch age;
    ASSERT_TRUE(std::regex_search(json, age, std::regex("\"age\":([0-9]+)"))) << json.substr(0, 300);
    EXPECT_GE(std::stoi(age[1]), 90);
    EXPECT_LE(std::stoi(age[1]), 120) << "a loaded machine's delay, at most";
}

TEST_F(Formats, EveryViewShowsTheFiguresAsBefore) {
    // Request time: the backup was marked dead at NOW for longer than any run.
    expect("", "three_runners.html");
    expect("?json", "three_runners.json");
    expect("?metrics", "three_runners.metrics");
}

// A scraper that sends only parameters with values (Prometheus's params:
// ?metrics=) gets the metrics; a longer word is no such query.
TEST_F(Formats, TheQueryMayGiveTheWordAValue) {
    std::string metrics = body("?metrics");
    EXPECT_EQ(body("?metrics="), metrics);
    EXPECT_EQ(body("?metrics&job=tessil"), metrics);
    EXPECT_EQ(body("?metricsx").rfind("<html>", 0), 0u);
    EXPECT_EQ(body("?json=").rfind("{\"version\"", 0), 0u);
}

} // namespace
