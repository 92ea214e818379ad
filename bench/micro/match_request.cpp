/*
 * match_request.cpp: routing a request against 100 URL patterns, 20
 * applications with five mappings each, the mix a servlet site declares.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>

#include "fixture.h"

namespace {

server_config *hundred_patterns() {
    static server_config *config = [] {
        micro_server m = make_micro_server();
        const char *mappings[] = {"*.jsp", "/servlet/*", "/api/*", "/index.html", "*.do"};
        char prefix[32];
        for (int app = 0; app < 20; app++) {
            snprintf(prefix, sizeof prefix, "/app%02d", app);
            for (const char *mapping : mappings) add_url_pattern(m.config, "", prefix, mapping);
        }
        return m.config;
    }();
    return config;
}

/* The first application's patterns lie at the end of the list. */
void BM_match_request_last_hit(benchmark::State &state) {
    server_config *config = hundred_patterns();
    for (auto _ : state)
        benchmark::DoNotOptimize(match_request(config, "localhost", 80, "/app00/shop/cart.do"));
    if (!match_request(config, "localhost", 80, "/app00/shop/cart.do"))
        state.SkipWithError("the request was not routed");
}

/* A static file: every pattern is tried and none matches. */
void BM_match_request_miss(benchmark::State &state) {
    server_config *config = hundred_patterns();
    for (auto _ : state) benchmark::DoNotOptimize(match_request(config, "localhost", 80, "/images/logo.png"));
    if (match_request(config, "localhost", 80, "/images/logo.png"))
        state.SkipWithError("a static file was routed");
}

} // namespace

BENCHMARK(BM_match_request_last_hit);
BENCHMARK(BM_match_request_miss);
