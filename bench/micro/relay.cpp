/*
 * relay.cpp: one exchange with a runner answering 16 KiB, over socket
 * pairs: the request packets out, status, headers and two data blocks
 * relayed to the client.  The runner's answer is written and the client's
 * bytes are drained outside the timed part.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixture.h"

namespace {

const char request_head[] = "GET /shop/catalog.jsp?page=2 HTTP/1.1\r\n"
                            "Host: localhost\r\n"
                            "User-Agent: wrk\r\n"
                            "Accept: */*\r\n"
                            "\r\n";

void put_packet(std::string &s, int code, const std::string &payload) {
    char header[4];
    frame_packet_header(header, code, payload.size());
    s.append(header, 4);
    s += payload;
}

std::string runner_answer(size_t size) {
    std::string body(size, 'x'), s;
    put_packet(s, CODE_STATUS, "HTTP/1.0 200 OK");
    put_packet(s, CODE_HEADER, "Content-Type");
    put_packet(s, CODE_VALUE, "text/plain");
    put_packet(s, CODE_HEADER, "Content-Length");
    put_packet(s, CODE_VALUE, std::to_string(size));
    put_packet(s, CODE_SEND_HEADER, "");
    for (size_t at = 0; at < size; at += STREAM_BUFFER_SIZE)
        put_packet(s, CODE_DATA, body.substr(at, STREAM_BUFFER_SIZE));
    put_packet(s, CODE_END, "");
    return s;
}

/* Reads whatever is waiting on a non-blocking socket; bytes read. */
size_t drain(int fd) {
    static char buffer[65536];
    size_t total = 0;
    for (int i = 0; i < 1000; i++) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

int make_pair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

void BM_relay_16k_answer(benchmark::State &state) {
    micro_server m = make_micro_server();
    int client[2], runner[2];
    if (make_pair(client) != 0 || make_pair(runner) != 0) return state.SkipWithError("socketpair failed");
    const std::string answer = runner_answer(16384);
    auto x = std::make_unique<srun_exchange>();
    srun_entry *entry = &m.config->sruns[0];
    size_t relayed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pool *q = ap_make_sub_pool(m.p);
        if (send(runner[1], answer.data(), answer.size(), 0) != static_cast<ssize_t>(answer.size()))
            return state.SkipWithError("the answer did not fit the socket");
        state.ResumeTiming();
        request_rec *r = host_test_request(q, m.s, client[0], request_head);
        // Every exchange starts afresh, as a connection obtained for a
        // request does: what the last answer declared must not carry over.
        *x = srun_exchange();
        x->config = m.config;
        x->srun = entry;
        x->sink = &client_sink;
        stream_attach(&x->link, runner[0], host_of(q), TESSIL_DEFAULT_TIMEOUT_MS);
        if (!r) return state.SkipWithError("no request");
        view_of view(r);
        x->sink_ctx = (request_view *)view;
        if (!run_exchange(x.get(), view)) return state.SkipWithError("the exchange failed");
        host_test_finish(r);
        state.PauseTiming();
        ap_destroy_pool(q);
        drain(runner[1]);
        relayed += drain(client[1]);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(relayed));
    for (int fd : {client[0], client[1], runner[0], runner[1]}) close(fd);
}

} // namespace

BENCHMARK(BM_relay_16k_answer);
