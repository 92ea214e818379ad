/*
 * session_index.cpp: finding the runner index in the Cookie header of a
 * browser request that carries analytics and preference cookies too.
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace {

// JSESSIONID sits behind five other cookies and before one more, so a lookup has to get past
// unrelated pairs first. The check after the timed loop expects this head to yield index 1, so a
// change to the session value can fail the benchmark.
const char browser_head[] =
    "GET /shop/cart.jsp HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/shop/index.jsp\r\n"
    "Cookie: _ga=GA1.2.1234567890.1700000000; _gid=GA1.2.987654321.1700000000; "
    "theme=dark; lang=en-US; cart=3f2a9c; JSESSIONID=baaXq7Lr2mNcV8sT0pWz; "
    "csrftoken=4b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void BM_session_srun_index(benchmark::State &state) {
    micro_server m = make_micro_server();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair failed");
    // Parsed once, before the loop, so the timing covers the cookie lookup and not the reading of
    // the head.
    request_rec *r = host_test_request(m.p, m.s, fds[0], browser_head);
    if (!r) return state.SkipWithError("the request head did not parse");
    view_of view(r);
    // DoNotOptimize keeps the otherwise unused result alive, so the compiler cannot drop it.
    for (auto _ : state) benchmark::DoNotOptimize(session_srun_index(view));
    // Repeated outside the timed loop, so a wrong index is reported as an error without adding to
    // the measurement.
    if (session_srun_index(view) != 1) state.SkipWithError("the session did not name runner 1");
    close(fds[0]);
    close(fds[1]);
}

} // namespace

BENCHMARK(BM_session_srun_index);
