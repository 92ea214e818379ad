/*
 * select_srun.cpp: choosing one of 8 runners for a request and handing the
 * connection back, as every forwarded request does.  The runners are
 * listening sockets on 127.0.0.1; the kernel completes the few connects in
 * their backlog, after which every request reuses an idle connection.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "fixture.h"

namespace {

const int runner_count = 8;

/* A socket listening on a free port of 127.0.0.1; its port, or -1. */
int listen_loopback(int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(*fd, 64) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

/* Eight runners on 8 listening sockets; shared by the benchmarks below. */
micro_server &eight_runners() {
    static micro_server m = [] {
        micro_server made = make_micro_server();
        for (int i = 0; i < runner_count; i++) {
            int fd = -1;
            int port = listen_loopback(&fd);
            if (port > 0) add_srun(made.config, "127.0.0.1", port, 0, 0);
        }
        srun_child_init(made.s, made.p);
        return made;
    }();
    return m;
}

void run_selection(benchmark::State &state, int session, const char *method = "hashed") {
    micro_server &m = eight_runners();
    if (m.config->srun_count != runner_count) return state.SkipWithError("the runners could not listen");
    m.config->method = balance_method_named(method);
    auto stream = std::make_unique<srun_stream>();
    runner_request ask;
    ask.config = m.config;
    ask.session = session;
    ask.client = "127.0.0.1";
    ask.now = static_cast<uint32_t>(time(nullptr));
    ask.draw = 12345;
    ask.pool = host_of(m.p);
    runner_choice choice;
    for (auto _ : state) {
        ask.draw++;
        if (!open_srun_connection(stream.get(), &ask, &choice))
            return state.SkipWithError("no runner was reached");
        recycle(stream.get(), m.config, choice.srun);
    }
}

void BM_select_srun_hashed(benchmark::State &state) {
    run_selection(state, -1);
}
void BM_select_srun_session(benchmark::State &state) {
    run_selection(state, 5);
}
void BM_select_srun_least_busy(benchmark::State &state) {
    run_selection(state, -1, "least-busy");
}
void BM_select_srun_reported_load(benchmark::State &state) {
    run_selection(state, -1, "reported-load");
}

} // namespace

BENCHMARK(BM_select_srun_hashed);
BENCHMARK(BM_select_srun_session);
BENCHMARK(BM_select_srun_least_busy);
BENCHMARK(BM_select_srun_reported_load);
