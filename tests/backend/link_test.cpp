// Connections to a runner over TLS with a secret: the handshake in the
// connection step, idle connections kept with their TLS session, the
// status page's probe, and a failed handshake as a failed connect.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"
#include "tls_peer.h"

namespace {

std::string frame(char code, const std::string &payload) {
    char header[4];
    frame_packet_header(header, code, payload.size());
    return std::string(header, 4) + payload;
}

class TlsConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs().made);
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override { ap_destroy_pool(p); }

    /* A runner at runner's port whose link has TLS verified against ca, and a secret. */
    srun_entry *runner_at(const tls_runner &runner, const char *ca = "ca") {
        srun_entry *entry = add_primary_srun(config, "127.0.0.1", runner.port);
        link_security *link = new (pool_alloc(config, sizeof(link_security))) link_security();
        link->ca_file = pool_strdup(config, certs().pem(ca).c_str());
        link->secret = "hush";
        link->secret_length = 4;
        EXPECT_EQ(link_tls_setup(link, config->pool, "127.0.0.1"), nullptr);
        set_runner_link(config, entry, link);
        return entry;
    }
    /* One exchange on stream: a request packet out, the answer's code back. */
    static int exchange(srun_stream *stream) {
        write_packet(stream, 'd', "GET", 3);
        return stream_read_byte(stream) == 'Z' && stream_skip(stream, 3) == 1;
    }

    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
};

/* A runner's connection script: the secret, then n requests each answered with 'Z'. */
std::function<void(tls_side &)> serving(int n, std::vector<std::string> *seen) {
    return [n, seen](tls_side &side) {
        for (int i = 0; i < n + 2; i++) {
            auto [code, payload] = side.packet();
            if (!code) return;
            seen->push_back(std::string(1, code) + payload);
            if (code == 'd') side.write(frame('Z', ""));
        }
    };
}

TEST_F(TlsConnections, AnIdleConnectionIsKeptWithItsTlsSession) {
    std::vector<std::string> seen;
    tls_runner runner;
    runner.scripts.push_back(serving(2, &seen));
    runner.start();
    srun_entry *entry = runner_at(runner);
    srun_stream stream;
    ASSERT_EQ(open_connection(&stream, entry, 5000, 0), 1);
    ASSERT_EQ(exchange(&stream), 1);
    recycle(&stream, config, entry);
    ASSERT_EQ(entry->idle_count, 1);
    EXPECT_NE(entry->idle_tls[0], nullptr);
    EXPECT_EQ(stream.tls, nullptr);
    ASSERT_EQ(reuse_idle_connection(&stream, config, entry, entry->last_used), 1);
    ASSERT_NE(stream.tls, nullptr);
    EXPECT_EQ(exchange(&stream), 1);
    recycle(&stream, config, entry);
    close_srun_pools(config); // the quit packet, over TLS
    runner.join();
    EXPECT_EQ(runner.handshakes.load(), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"Yhush", "dGET", "dGET", "X"}));
}

TEST_F(TlsConnections, AnIdleConnectionIsClosedOnlyWhenTheRunnerClosedIt) {
    // The runner sends a new session ticket to the idle connection, then
    // waits for its second request, then closes: TLS records that are no
    // data are no close, which a look at the socket alone would take them for.
    tls_runner runner;
    runner.scripts.push_back([](tls_side &side) {
        for (int i = 0; i < 2; i++) side.packet();
        side.write(frame('Z', ""));
        SSL_new_session_ticket(side.ssl);
        SSL_do_handshake(side.ssl);
        side.packet(); // until the module says more
        shutdown(side.fd, SHUT_RDWR);
    });
    runner.start();
    srun_entry *entry = runner_at(runner);
    srun_stream stream;
    ASSERT_EQ(open_connection(&stream, entry, 5000, 0), 1);
    ASSERT_EQ(exchange(&stream), 1);
    pollfd ticket = {stream.socket, POLLIN, 0};
    ASSERT_EQ(poll(&ticket, 1, 5000), 1); // the ticket has come
    EXPECT_EQ(idle_connection_closed(stream.socket), 1);
    EXPECT_EQ(idle_link_closed(&stream), 0);
    write_packet(&stream, 'q', "", 0);
    ASSERT_EQ(stream_flush(&stream), 0);
    pollfd closed = {stream.socket, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 5000), 1);
    EXPECT_EQ(idle_link_closed(&stream), 1);
    stream_close(&stream, "test");
}

TEST_F(TlsConnections, TheProbeHandshakesAndQuitsAfterTheSecret) {
    std::vector<std::string> seen;
    tls_runner runner;
    runner.scripts.push_back(serving(0, &seen));
    runner.start();
    srun_entry *entry = runner_at(runner);
    EXPECT_EQ(probe_connection(config, entry), 1);
    runner.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"Yhush", "X"}));
}

TEST_F(TlsConnections, AFailedHandshakeIsAFailedConnectThatLeavesNothingOpen) {
    tls_runner runner;
    runner.scripts.assign(2, [](tls_side &) {});
    runner.start();
    srun_entry *entry = runner_at(runner, "other-ca");
    int before = host_test_open_descriptors();
    srun_stream stream;
    EXPECT_EQ(open_connection(&stream, entry, 5000, 0), 0);
    EXPECT_EQ(stream.socket, -1);
    EXPECT_EQ(stream.tls, nullptr);
    EXPECT_EQ(stream.failure, STREAM_CONNECT_FAILED);
    EXPECT_EQ(stream.failure_errno, LINK_TLS_ERROR);
    EXPECT_EQ(probe_connection(config, entry), 0);
    runner.join(); // the runner's ends of both are closed too
    EXPECT_EQ(host_test_open_descriptors(), before);
    EXPECT_EQ(runner.failed.load(), 2);
}

} // namespace
