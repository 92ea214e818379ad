// Shared test fixture: a request wired to one end of a socket pair.
#ifndef TESSIL_TEST_HOST_FIXTURE_H
#define TESSIL_TEST_HOST_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host.h"
#include "host_test.h"

// Gives a test a pool, a server record and a connected socket pair in which fds[0] is the server's
// end and fds[1] the client's. A test builds a request from a head string, sends body bytes
// through the client end and reads back what the server side wrote. TearDown closes both
// descriptors, so a test that closes one itself has to put another in its place.
class HostRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        s = host_test_server(p, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
        ap_destroy_pool(p);
    }
    request_rec *request(const char *head) { return host_test_request(p, s, fds[0], head); }
    void client_send(const std::string &data) {
        ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Everything the server side wrote so far (bounded wait).
    std::string client_read() {
        std::string out;
        char buf[65536];
        for (int i = 0; i < 1000; i++) {
            struct pollfd pfd = {fds[1], POLLIN, 0};
            // A silence of 100 ms ends the read, as do end of file and an error, so output written
            // later needs a second call.
            if (poll(&pfd, 1, 100) <= 0) break;
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    pool *p = nullptr;
    server_rec *s = nullptr;
    int fds[2] = {-1, -1};
};

#endif
