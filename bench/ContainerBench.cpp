// Cost of one line on its road from a source through two containers to a listener: the
// source's normaliser with its highlight, then in each container the filter verdict,
// highlighting and the path, and the listener snapshots on the way. Lines travel in batches
// as a read brings them (BM_BatchThroughTheTree, by batch size) or one by one (BM_OneLine...).
// Each case also counts the allocations per line (allocs_per_line): none is expected on the
// way, not even for the coloured text that leaves the tree.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connections/ConnectionSpec.hpp"
#include "connections/LineArena.hpp"
#include "connections/LogConnectionContainer.hpp"
#include "connections/LogLineFormatter.hpp"
#include "connections/LogSource.hpp"

namespace {

std::atomic<long long> allocations{0};

}  // namespace

// Every allocation of the program counts (the benchmark's own between iterations too, which
// is why the counts are taken around the loop only). The replacement pair works on malloc and
// free, which GCC takes for a mismatch once it sees both sides inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace fennock;
using namespace fennock::connections;

// A source that normalises a prepared block of lines, as a follower does with what one read
// brought, and hands it on.
class BenchSource : public LogSource {
  public:
    explicit BenchSource(SpecPtr spec) : spec_(std::move(spec)) {}
    void connect() override {}
    void disconnect() override {}
    std::string getName() override { return "access"; }
    bool isConnected() override { return true; }

    void emit(std::span<const std::string_view> lines) {
        auto spec = spec_->snapshot();
        settings_.assign(*spec);
        arena_.clear();
        texts_.clear();
        LogLineFormatter::formatLines(lines, settings_, arena_, texts_);
        deliverLines(texts_, path_, ListenerFailure::Report);
    }

  private:
    SpecPtr spec_;
    Path path_{"access"};
    LogLineFormatter::Settings settings_;
    LineArena arena_;
    std::vector<std::string_view> texts_;
};

// Consumes what arrives, as cheaply as a listener can.
class CountingListener : public LogConnectionListener {
  public:
    void onLine(const std::string& line, const Path& path, LogConnection&) override {
        bytes += line.size() + path.size();
    }
    void onLines(std::span<const std::string_view> lines, const Path& path,
                 LogConnection&) override {
        for (std::string_view line : lines) bytes += line.size() + path.size();
    }
    void onLogDisconnectError(LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}
    std::size_t bytes = 0;
};

// Log lines of the usual shape; some carry the words the highlights look for.
std::string block(std::size_t lines) {
    const char* levels[] = {"INFO ", "WARN ", "ERROR", "INFO "};
    const char* statuses[] = {"200", "404", "500", "200", "302"};
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        text += "2026-12-21 13:22:51.123 ";
        text += levels[i % 4];
        text += " [http-nio-8080-exec-7] 10.0.0.17 req=";
        text += std::to_string(1000 + i);
        text += " GET /api/v1/orders/42 HTTP/1.1 ";
        text += statuses[i % 5];
        text += " 512 bytes 12ms\n";
    }
    return text;
}

std::vector<std::string_view> linesOf(const std::string& text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        lines.emplace_back(text.data() + at, end - at);
        at = end + 1;
    }
    return lines;
}

// The tree of the follow benchmark: a root, a nested container and the source, each with a
// "_filter" (a source has none to apply) and a "_highlight", under settings shaped like real ones.
struct Tree {
    Tree() {
        auto rootSpec = ConnectionSpec::make(Json::parse(R"({
            "apiPort": 8662, "hostname": "build-host", "_presets": [],
            "_name": "Production servers", "_filter": "HTTP/1.1",
            "_highlight": {" 404 ": "\u001b[35m"}})"));
        auto webSpec = ConnectionSpec::make(Json::parse(R"({
            "_name": "web front ends", "_filter": "GET || POST || PUT",
            "_highlight": {"WARN ": "\u001b[33m"}})"));
        auto sourceSpec = ConnectionSpec::make(Json::parse(R"({
            "_type": "tail", "_file": "/var/log/access.log", "_name": "access",
            "_filter": "(INFO || WARN || ERROR) && req=", "_highlight": {"ERROR": "\u001b[31m"}})"));
        root = std::make_shared<LogConnectionContainer>(rootSpec);
        web = std::make_shared<LogConnectionContainer>(webSpec);
        source = std::make_shared<BenchSource>(sourceSpec);
        listener = std::make_shared<CountingListener>();
        root->addLogConnection(web);
        web->addLogConnection(source);
        root->addLogConnectionListener(listener);
    }
    std::shared_ptr<LogConnectionContainer> root, web;
    std::shared_ptr<BenchSource> source;
    std::shared_ptr<CountingListener> listener;
};

void BM_BatchThroughTheTree(benchmark::State& state) {
    Tree tree;
    const std::string text = block(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string_view> lines = linesOf(text);
    tree.source->emit(lines);  // warms the per-thread scratch
    const long long before = allocations.load();
    for (auto _ : state) tree.source->emit(lines);
    const long long allocated = allocations.load() - before;
    if (tree.listener->bytes == 0) state.SkipWithError("no line arrived");
    const auto items = state.iterations() * static_cast<std::int64_t>(lines.size());
    state.SetItemsProcessed(items);
    state.counters["ns_per_line"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] = static_cast<double>(allocated) / static_cast<double>(items);
}
BENCHMARK(BM_BatchThroughTheTree)->Arg(1)->Arg(16)->Arg(512);

void BM_OneLineThroughTheTreeAsOnLine(benchmark::State& state) {
    Tree tree;
    const std::string line = linesOf(block(3))[2].data();  // an ERROR line, highlighted
    const std::string one = line.substr(0, line.find('\n'));
    LogConnection& source = *tree.source;
    const Path path{"access"};
    tree.web->onLine(one, path, source);
    const long long before = allocations.load();
    for (auto _ : state) tree.web->onLine(one, path, source);
    const long long allocated = allocations.load() - before;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_line"] =
        static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneLineThroughTheTreeAsOnLine);

void BM_LineRejectedByTheNestedFilter(benchmark::State& state) {
    auto root = std::make_shared<LogConnectionContainer>(ConnectionSpec::make());
    auto nested = std::make_shared<LogConnectionContainer>(
        ConnectionSpec::make({{"_filter", "DEBUG"}, {"_highlight", {{"500", "<m>"}}}}));
    auto source = std::make_shared<BenchSource>(ConnectionSpec::make());
    auto listener = std::make_shared<CountingListener>();
    root->addLogConnection(nested);
    nested->addLogConnection(source);
    root->addLogConnectionListener(listener);
    const std::string text = block(512);
    const std::vector<std::string_view> lines = linesOf(text);
    for (auto _ : state) source->emit(lines);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_LineRejectedByTheNestedFilter);

}  // namespace

BENCHMARK_MAIN();
