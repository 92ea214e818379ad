// The link over TLS against an OpenSSL server: packets both ways with the
// secret first, the handshakes that must fail and why, a handshake that
// never ends, sessions resumed, the runner's end and the quit packet.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "host_test.h"
#include "stream/stream.h"
#include "tls_peer.h"

namespace {

// Runs the module's link code against tls_runner, an OpenSSL server that gives each connection a
// thread and one of the test's scripts. A test fills runner.scripts, calls start(), makes a
// link_security with link() and lets begin() connect a stream and do the handshake. Packets of a
// four-byte header and a payload then cross in both directions. Scripts write into the test's own
// variables from their threads, so a test reads those only after runner.join().
std::string bytes_of(size_t n, char first) {
    std::string s(n, '\0');
    // The pattern repeats every 23 bytes ('a' to 'w'), a period that divides no power of two, so a
    // lost or doubled 16384-byte block shifts the rest and the comparison fails.
    for (size_t i = 0; i < n; i++) s[i] = (char)(first + i % 23);
    return s;
}

std::string frame(char code, const std::string &payload) {
    char header[4];
    frame_packet_header(header, code, payload.size());
    // The length is given because a header can hold zero bytes: 'Z' with no payload is 'Z', 0, 0,
    // 0.
    return std::string(header, 4) + payload;
}

/* A connected non-blocking socket to port on 127.0.0.1, as a connect leaves it. */
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&address, sizeof address) < 0) {
        close(fd);
        return -1;
    }
    // Set after connect, which can then wait for the connection instead of returning EINPROGRESS.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

class TlsLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs().made) << "openssl could not make the test's certificates";
        p = host_test_pool();
    }
    void TearDown() override { ap_destroy_pool(p); }

    /* A link with TLS to name, verified against ca; with client, the module's certificate. */
    link_security *link(const std::string &ca = "ca", const char *name = "127.0.0.1",
                        const char *client = nullptr, const char *secret = nullptr) {
        link_security *made = new (mem_calloc(host_of(p), sizeof(link_security))) link_security();
        // Copied into the pool, as the path is a temporary string that dies with this statement.
        made->ca_file = mem_strdup(host_of(p), certs().pem(ca).c_str());
        if (client) {
            made->certificate_file = mem_strdup(host_of(p), certs().pem(client).c_str());
            made->key_file = mem_strdup(host_of(p), certs().key(client).c_str());
        }
        if (secret) {
            // Kept by pointer, not copied, so the caller's string must outlive the link; a literal
            // does.
            made->secret = secret;
            made->secret_length = (int)strlen(secret);
        }
        const char *failed = link_tls_setup(made, host_of(p), name);
        EXPECT_EQ(failed, nullptr) << failed;
        return made;
    }
    /* A stream connected to runner, its link begun within bound_ms: link_begin's result. */
    int begin(srun_stream &stream, tls_runner &runner, link_security *with, long bound_ms = 5000) {
        stream_attach(&stream, connect_to(runner.port), nullptr, 5000);
        return link_begin(&stream, with, bound_ms);
    }
    std::string failure(link_security *with) {
        char text[LINK_FAILURE_SIZE];
        return link_failure(with, text, sizeof text);
    }

    static host_pool *host_of(pool *q) { return (host_pool *)q; }
    pool *p = nullptr;
};

TEST_F(TlsLink, PacketsGoBothWaysWithTheSecretFirst) {
    // Both sizes exceed TLS's limit of 16384 bytes a record, so the answer takes at least seven
    // records. These strings and the next two stand before runner, whose destructor joins the
    // script's thread while they still exist, even when an ASSERT returns early.
    const std::string request = bytes_of(20000, 'a'), answer = bytes_of(100000, 'A');
    std::string secret_seen, request_seen;
    tls_runner runner;
    runner.scripts.push_back([&](tls_side &side) {
        auto [code, payload] = side.packet();
        secret_seen = std::string(1, code) + payload;
        auto [next, body] = side.packet();
        request_seen = std::string(1, next) + body;
        side.write(frame('D', answer) + frame('Z', ""));
    });
    runner.start();
    srun_stream stream;
    link_security *with = link("ca", "127.0.0.1", nullptr, "s3cret");
    ASSERT_EQ(begin(stream, runner, with), 1) << failure(with) << " " << stream.failure_errno;
    ASSERT_NE(stream.tls, nullptr);
    // The secret waits in the buffer, to leave with the first request.
    EXPECT_EQ(stream.write_length, 4 + 6);
    ASSERT_EQ(write_packet(&stream, 'd', request.data(), (int)request.size()), 0);
    int length = 0;
    ASSERT_EQ(read_packet_header(&stream, &length), 'D');
    // Has to stop the test on a mismatch: length bytes are read into got, which holds only
    // answer.size().
    ASSERT_EQ(length, (int)answer.size());
    std::string got(answer.size(), '\0');
    ASSERT_EQ(stream_read(&stream, got.data(), length), length);
    EXPECT_EQ(got, answer);
    EXPECT_EQ(read_packet_header(&stream, &length), 'Z');
    EXPECT_EQ(stream.failure, STREAM_OK);
    stream_close(&stream, "test");
    EXPECT_EQ(stream.tls, nullptr);
    runner.join(); // what the runner saw is final
    EXPECT_EQ(secret_seen, "Ys3cret");
    EXPECT_EQ(request_seen, "d" + request);
}

TEST_F(TlsLink, HandshakesThatMustFailSayWhy) {
    struct refusal {
        const char *name;
        const char *ca;
        const char *tls_name;
        const char *client;  // the module's certificate, or none
        bool require_client; // the runner wants one of ca's
        bool at_handshake;   // else the runner's refusal comes at the first read (TLS 1.3)
        const char *reason;  // in the log line
    };
    const refusal cases[] = {
        {"a CA that did not sign the runner's", "other-ca", "127.0.0.1", nullptr, false, true,
         "certificate verify failed (certificate: "},
        {"another host name", "ca", "other.test", nullptr, false, true, "(certificate: hostname mismatch)"},
        {"another address", "ca", "127.0.0.2", nullptr, false, true, "(certificate: IP address mismatch)"},
        {"no client certificate where one is required", "ca", "127.0.0.1", nullptr, true, false,
         "TLS failed: "},
        {"a client certificate of another CA", "ca", "127.0.0.1", "stranger", true, false, "TLS failed: "},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        tls_runner runner(c.require_client);
        // Runs only if the runner accepts the handshake. Should it let in a module it must refuse,
        // this 'Z' reaches stream_read_byte in place of the expected -1 and the case fails.
        runner.scripts.push_back([](tls_side &side) { side.write(frame('Z', "")); });
        runner.start();
        link_security *with = link(c.ca, c.tls_name, c.client);
        srun_stream stream;
        int begun = begin(stream, runner, with);
        if (begun) {
            EXPECT_FALSE(c.at_handshake);
            write_packet(&stream, 'd', "GET", 3);
            EXPECT_EQ(stream_read_byte(&stream), -1);
            EXPECT_EQ(stream.failure, STREAM_RESET);
        } else {
            EXPECT_TRUE(c.at_handshake);
            EXPECT_EQ(stream.failure, STREAM_CONNECT_FAILED);
            EXPECT_EQ(stream.tls, nullptr);
        }
        if (c.at_handshake || stream.failure_errno != ECONNRESET) {
            EXPECT_EQ(stream.failure_errno, LINK_TLS_ERROR);
            EXPECT_NE(failure(with).find(c.reason), std::string::npos) << failure(with);
        } // else the runner's close overtook its alert: a reset, as over plain TCP
        stream_close(&stream, "test");
    }
}

TEST_F(TlsLink, MutualTlsWithTheRightCertificateServes) {
    tls_runner runner(true);
    runner.scripts.push_back([](tls_side &side) {
        side.packet();
        side.write(frame('Z', ""));
    });
    runner.start();
    srun_stream stream;
    // "module" is signed by "ca", the CA the runner checks against, unlike "stranger" in the
    // refused cases.
    ASSERT_EQ(begin(stream, runner, link("ca", "127.0.0.1", "module")), 1);
    write_packet(&stream, 'd', "GET", 3);
    EXPECT_EQ(stream_read_byte(&stream), 'Z');
    stream_close(&stream, "test");
}

TEST_F(TlsLink, AHandshakeTheRunnerNeverAnswersEndsAtItsBound) {
    tls_runner runner;
    // Set before start(), as the serving thread reads this plain bool. The empty script below is
    // still needed, because the runner accepts one connection for each script.
    runner.hold_handshake = true;
    runner.scripts.push_back([](tls_side &) {});
    runner.start();
    srun_stream stream;
    uint64_t started = monotonic_now_us();
    EXPECT_EQ(begin(stream, runner, link(), 200), 0);
    // Three seconds lie between the 200 ms bound and the stream's 5000 ms timeout, so a handshake
    // that waited for the longer one would fail here.
    EXPECT_LT(monotonic_now_us() - started, 3000000u);
    EXPECT_EQ(stream.failure, STREAM_CONNECT_TIMEOUT);
    stream_close(&stream, "test");
}

TEST_F(TlsLink, ANewConnectionResumesTheRunnersSession) {
    tls_runner runner;
    for (int i = 0; i < 2; i++)
        runner.scripts.push_back([](tls_side &side) {
            side.packet();
            side.write(frame('Z', ""));
        });
    runner.start();
    // One link for both rounds: the streams are new each time, so a session from the first
    // connection can reach the second only through what outlives them.
    link_security *with = link();
    for (int i = 0; i < 2; i++) {
        srun_stream stream;
        ASSERT_EQ(begin(stream, runner, with), 1);
        write_packet(&stream, 'd', "GET", 3);
        // The answer brings the session (TLS 1.3 sends it after the handshake).
        EXPECT_EQ(stream_read_byte(&stream), 'Z');
        stream_close(&stream, "test");
    }
    runner.join();
    EXPECT_EQ(runner.handshakes.load(), 2);
    // The first handshake is a full one and the second resumes it, hence one of two.
    EXPECT_EQ(runner.resumed.load(), 1);
}

TEST_F(TlsLink, TheRunnersEndIsAClosedConnection) {
    struct ending {
        const char *name;
        bool close_notify;
    };
    for (const ending &c : {ending{"with close_notify", true}, ending{"without it", false}}) {
        SCOPED_TRACE(c.name);
        tls_runner runner;
        runner.scripts.push_back([&c](tls_side &side) {
            // The request is read first because closing a TCP socket with unread data sends a
            // reset, which would not look like a plain end.
            side.packet();
            if (c.close_notify) SSL_shutdown(side.ssl);
            // Cuts the connection before serve() makes its own SSL_shutdown call, which would
            // otherwise send close_notify in the second case too.
            shutdown(side.fd, SHUT_RDWR);
        });
        runner.start();
        srun_stream stream;
        ASSERT_EQ(begin(stream, runner, link()), 1);
        write_packet(&stream, 'd', "GET", 3);
        EXPECT_EQ(stream_read_byte(&stream), -1);
        EXPECT_EQ(stream.failure, STREAM_CLOSED);
        stream_close(&stream, "test");
    }
}

TEST_F(TlsLink, TheQuitPacketGoesOverTls) {
    std::pair<char, std::string> seen;
    tls_runner runner;
    runner.scripts.push_back([&seen](tls_side &side) { seen = side.packet(); });
    runner.start();
    srun_stream stream;
    ASSERT_EQ(begin(stream, runner, link()), 1);
    // Takes the socket and the TLS state, not the stream; the test then clears stream.tls and
    // closes the socket itself.
    link_quit(stream.socket, stream.tls); // as an idle connection is let go
    stream.tls = nullptr;
    close(stream.socket);
    runner.join();
    // packet() gives code 0 for a packet that did not come whole, so 'X' also shows that the full
    // header arrived.
    EXPECT_EQ(seen.first, 'X');
    EXPECT_EQ(seen.second, "");
}

} // namespace
