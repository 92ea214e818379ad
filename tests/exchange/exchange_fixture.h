/*
 * exchange_fixture.h: a host request whose client is one socket pair and
 * whose runner is another, for tests of the request encoding and the relay.
 */
#ifndef TESSIL_TESTS_EXCHANGE_FIXTURE_H
#define TESSIL_TESTS_EXCHANGE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "forward/forward.h"
#include "host_test.h"
#include "wire.h"

/* Binds an exchange to the module end of w as a connect would: a fresh
 * exchange with entry, whose answer goes to the client of the request
 * each call names. */
inline void attach(srun_exchange &x, wire &w, pool *p, srun_entry *entry) {
    x = srun_exchange();
    attach(x.link, w, p);
    x.srun = entry;
    x.sink = &client_sink;
    x.counted = 0;
}

class ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        s = host_test_server(p, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        fcntl(client[1], F_SETFL, fcntl(client[1], F_GETFL) | O_NONBLOCK);
        entry = std::make_unique<srun_entry>();
        entry->index = 3;
        x = std::make_unique<srun_exchange>();
        attach(*x, w, p, entry.get());
    }
    void TearDown() override {
        ap_destroy_pool(p);
        close(client[0]);
        if (client[1] >= 0) close(client[1]);
    }

    /* A new client connection, so nothing of an earlier case is left on it. */
    void reset_client() {
        close(client[0]);
        if (client[1] >= 0) close(client[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        fcntl(client[1], F_SETFL, fcntl(client[1], F_GETFL) | O_NONBLOCK);
    }

    /* The request for head; body, if any, is waiting on the client socket. */
    request_rec *request(const std::string &head, const std::string &body = "") {
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = send(client[1], body.data() + done, body.size() - done, 0);
            if (n <= 0) break;
            done += (size_t)n;
        }
        request_rec *r = host_test_request(p, s, client[0], head.c_str());
        EXPECT_NE(r, nullptr) << head;
        return r;
    }

    /* The answer relayed to r's client up to the awaited code: as
     * relay_response gives. */
    int relay(request_rec *r, int awaited) {
        view_of view(r);
        x->sink_ctx = (request_view *)view;
        x->head_only = r->header_only;
        return relay_response(x.get(), awaited);
    }
    /* The whole exchange for r: as run_exchange gives. */
    int exchange(request_rec *r) {
        view_of view(r);
        x->sink_ctx = (request_view *)view;
        x->head_only = r->header_only;
        return run_exchange(x.get(), view);
    }

    /* What the client has received so far. */
    std::string client_output() {
        std::string bytes;
        char buffer[65536];
        for (int i = 0; i < 100000; i++) {
            ssize_t got = recv(client[1], buffer, sizeof buffer, 0);
            if (got <= 0) break;
            bytes.append(buffer, (size_t)got);
        }
        return bytes;
    }

    pool *p = nullptr;
    server_rec *s = nullptr;
    int client[2] = {-1, -1}; // [0] the host's end, [1] the test's
    wire w;
    std::unique_ptr<srun_entry> entry;
    std::unique_ptr<srun_exchange> x;
};

#endif
