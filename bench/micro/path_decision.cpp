/*
 * path_decision.cpp: deciding a request's path, as every request's
 * translation does: a plain path, one with a session parameter, and a long
 * one with parameters, dot segments and escapes in every segment.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "fixture.h"

namespace {

void decide(benchmark::State &state, const std::string &target) {
    decided_path path;
    for (auto _ : state) benchmark::DoNotOptimize(decide_target(target.c_str(), &path));
    if (decide_target(target.c_str(), &path) != 1) state.SkipWithError("the path was refused");
}

void BM_decide_path_plain(benchmark::State &state) {
    decide(state, "/shop/cart/checkout.jsp?step=2");
}

void BM_decide_path_session(benchmark::State &state) {
    decide(state, "/shop/cart/checkout.jsp;jsessionid=baaXq7Lr2mNcV8sT0pWz?step=2");
}

void BM_decide_path_long(benchmark::State &state) {
    std::string target;
    for (int i = 0; i < 40; i++) target += "/seg%20" + std::to_string(i) + ";v=1/./x/..";
    decide(state, target);
}

} // namespace

BENCHMARK(BM_decide_path_plain);
BENCHMARK(BM_decide_path_session);
BENCHMARK(BM_decide_path_long);
