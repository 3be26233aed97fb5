// Cost of one filter evaluation, the work every filtered line pays once per container and once
// per browser session that has a filter.

#include <benchmark/benchmark.h>

#include <string>

#include "connections/FilterExpression.hpp"

namespace {

using fennock::connections::isMatch;

// A 120-byte access-log line; the words of the expressions sit where real ones would.
const std::string kLine =
    "2026-12-21 13:22:51.123 INFO  [http-nio-8080-exec-7] 10.0.0.17 GET /api/v1/orders/42 "
    "HTTP/1.1 200 512 bytes 12ms";

void runExpression(benchmark::State& state, const std::string& line,
                   const std::string& expression) {
    bool result = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(result = isMatch(line, std::string_view(expression)));
    }
    state.counters["matched"] = result ? 1 : 0;
}

void BM_Example(benchmark::State& state) { runExpression(state, kLine, "(GET || PUT) && HTTP"); }
BENCHMARK(BM_Example);

void BM_ExampleNoMatch(benchmark::State& state) {
    runExpression(state, kLine, "(DELETE || PUT) && HTTP");
}
BENCHMARK(BM_ExampleNoMatch);

void BM_SingleWord(benchmark::State& state) { runExpression(state, kLine, "orders"); }
BENCHMARK(BM_SingleWord);

void BM_Malformed(benchmark::State& state) { runExpression(state, kLine, "(GET || PUT) HTTP"); }
BENCHMARK(BM_Malformed);

void BM_LongExpression(benchmark::State& state) {
    runExpression(state, kLine,
                  "(ERROR || WARN || (INFO && !health)) && !DEBUG && (GET || PUT || POST || "
                  "DELETE) && HTTP/1.1 && !favicon");
}
BENCHMARK(BM_LongExpression);

void BM_NoExpression(benchmark::State& state) {
    bool result = false;
    for (auto _ : state) benchmark::DoNotOptimize(result = isMatch(kLine, std::nullopt));
}
BENCHMARK(BM_NoExpression);

}  // namespace

BENCHMARK_MAIN();
