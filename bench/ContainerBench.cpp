// Cost of one line on its road from a source through two containers to a listener: the
// filter verdict, highlighting and path building of each container, the listener snapshots.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnectionContainer.hpp"

namespace {

using namespace fennock;
using namespace fennock::connections;

// A source that hands the same line to its listeners on every call.
class BenchSource : public LogConnection {
  public:
    void addLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.add(l);
    }
    void connect() override {}
    void disconnect() override {}
    std::vector<std::string> getContainedNames() override { return {}; }
    std::string getName() override { return "app"; }
    bool isConnected() override { return true; }
    void removeLogConnectionListener(const std::shared_ptr<LogConnectionListener>& l) override {
        listeners_.remove(l);
    }
    void start() override {}

    void emit(const std::string& line) {
        listeners_.forEach([&](LogConnectionListener& l) { l.onLine(line, path_, *this); });
    }

  private:
    ListenerList listeners_;
    Path path_{"app"};
};

// Consumes what arrives, as cheaply as a listener can.
class CountingListener : public LogConnectionListener {
  public:
    void onLine(const std::string& line, const Path& path, LogConnection&) override {
        bytes += line.size() + path.size();
    }
    void onLogDisconnectError(LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}
    std::size_t bytes = 0;
};

const std::string kLine =
    "2026-12-21 13:22:51.123 ERROR [http-nio-8080-exec-7] 10.0.0.17 GET /api/v1/orders/42 "
    "HTTP/1.1 500 512 bytes 12ms";

void BM_LineThroughTwoContainers(benchmark::State& state) {
    // A root shaped like real settings: instance keys and presets besides the node's own.
    auto rootSpec = ConnectionSpec::make(Json::parse(R"({
        "apiPort": 8662, "hostname": "build-host", "_presets": [],
        "_name": "Production servers",
        "_filter": "(GET || PUT) && HTTP",
        "_highlight": {"ERROR": "\u001b[31m", "WARN": "\u001b[33m"}})"));
    auto nestedSpec = ConnectionSpec::make(Json::parse(R"({
        "_name": "web front ends",
        "_filter": "!DEBUG && api",
        "_highlight": {"500": "\u001b[35m"}})"));
    auto root = std::make_shared<LogConnectionContainer>(rootSpec);
    auto nested = std::make_shared<LogConnectionContainer>(nestedSpec);
    auto source = std::make_shared<BenchSource>();
    auto listener = std::make_shared<CountingListener>();
    root->addLogConnection(nested);
    nested->addLogConnection(source);
    root->addLogConnectionListener(listener);

    for (auto _ : state) source->emit(kLine);
    if (listener->bytes == 0) state.SkipWithError("no line arrived");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineThroughTwoContainers);

void BM_LineRejectedByTheNestedFilter(benchmark::State& state) {
    auto root = std::make_shared<LogConnectionContainer>(ConnectionSpec::make());
    auto nested = std::make_shared<LogConnectionContainer>(
        ConnectionSpec::make({{"_filter", "DEBUG"}, {"_highlight", {{"500", "<m>"}}}}));
    auto source = std::make_shared<BenchSource>();
    auto listener = std::make_shared<CountingListener>();
    root->addLogConnection(nested);
    nested->addLogConnection(source);
    root->addLogConnectionListener(listener);
    for (auto _ : state) source->emit(kLine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineRejectedByTheNestedFilter);

}  // namespace

BENCHMARK_MAIN();
