// Cost of normalising one line, which every line of a file or process source pays once: the
// common line without escapes, one with colour escapes, and one that also asks for URL decoding.

#include <benchmark/benchmark.h>

#include <string>

#include "connections/LogLineFormatter.hpp"

namespace {

using fennock::Json;
using fennock::connections::LogLineFormatter::format;

const std::string kPlain =
    "2026-12-21 13:22:51.123 INFO  [http-nio-8080-exec-7] 10.0.0.17 GET /api/v1/orders/42 "
    "HTTP/1.1 200 512 bytes 12ms";
const std::string kColoured =
    "\\x1b[32m2026-12-21 13:22:51.123 INFO\\x1b[0m  [http-nio-8080-exec-7] #033[1mGET#033[0m "
    "/api/v1/orders/42 HTTP/1.1 200 512 bytes 12ms";
const std::string kEncoded =
    "2026-12-21 13:22:51.123 INFO GET /search?q=caf%C3%A9+cr%C3%A8me&page=2 HTTP/1.1 200";

void run(benchmark::State& state, const std::string& line, const Json& spec) {
    for (auto _ : state) benchmark::DoNotOptimize(format(line, spec));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_PlainLineDefaults(benchmark::State& state) {
    run(state, kPlain, {{"_type", "tail"}, {"_file", "/var/log/app.log"}});
}
BENCHMARK(BM_PlainLineDefaults);

void BM_ColouredLineDefaults(benchmark::State& state) {
    run(state, kColoured, {{"_type", "tail"}, {"_file", "/var/log/app.log"}});
}
BENCHMARK(BM_ColouredLineDefaults);

void BM_EncodedLineUrlDecodedAndHighlighted(benchmark::State& state) {
    run(state, kEncoded,
        {{"_type", "tail"},
         {"_file", "/var/log/app.log"},
         {"_urldecode", true},
         {"_highlight", {{"ERROR", "\x1b[31m"}, {"GET", "\x1b[32m"}}}});
}
BENCHMARK(BM_EncodedLineUrlDecodedAndHighlighted);

}  // namespace

BENCHMARK_MAIN();
