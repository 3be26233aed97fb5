#include "web/APIWebServer.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "base/ThreadOwner.hpp"
#include "web/ContentType.hpp"
#include "web/EventProtocol.hpp"
#include "web/Listener.hpp"
#include "web/ServerState.hpp"
#include "web/SessionKeys.hpp"
#include "web/net.hpp"

namespace fennock::web {
namespace {

// One worker per processor the program may run on (taskset, cgroups): more would only take
// turns on the same processors, each turn a switch, and every post would wake one of them.
unsigned workerCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned count = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        count = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::max(2u, count);
}

}  // namespace

struct APIWebServer::Runtime {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::shared_ptr<Listener> listener;
    std::vector<OwnedThread> workers;
};

std::shared_ptr<APIWebServer> APIWebServer::create(
    std::shared_ptr<connections::LogConnectionContainer> root, APIWebServerConfig config) {
    std::shared_ptr<APIWebServer> server(new APIWebServer(std::move(root), std::move(config)));
    server->start();
    return server;
}

APIWebServer::APIWebServer(std::shared_ptr<connections::LogConnectionContainer> root,
                           APIWebServerConfig config)
    : rootConnection_(std::move(root)),
      config_(std::move(config)),
      state_(std::make_shared<ServerState>(rootConnection_, config_.limits, config_.settings,
                                           config_.presets)),
      runtime_(std::make_unique<Runtime>()) {}

APIWebServer::~APIWebServer() { stop(); }

void APIWebServer::start() {
    try {
        const long long port = config_.port;
        if (port < 0 || port > 65535) {
            throw IllegalArgument("port out of range:" + std::to_string(port));
        }
        auto listener = std::make_shared<Listener>(runtime_->ioc, static_cast<int>(port), state_);
        port_ = listener->localPort();
        runtime_->listener = listener;
        runtime_->work.emplace(runtime_->ioc.get_executor());
        listener->run();
        const unsigned count = workerCount();
        for (unsigned i = 0; i < count; ++i) {
            runtime_->workers.push_back(ThreadOwner::process().start(
                "web-" + std::to_string(i), [this](const std::stop_token& stop) {
                    // A stop from the owner (shutdown) ends the I/O loop like stop() does.
                    std::stop_callback wake(stop, [this] { runtime_->ioc.stop(); });
                    while (!stop.stop_requested()) {
                        try {
                            runtime_->ioc.run();
                            return;
                        } catch (const std::exception& e) {
                            // A handler's failure ends that handler, never the worker.
                            printErrorReport(e);
                        }
                    }
                }));
        }
        running_ = true;
    } catch (const std::exception& e) {
        printErrorReport(e);
    }
    // Started also after a failed start; it then ends at once.
    pingThread_ = ThreadOwner::process().start("web-ping",
                                               [this](const std::stop_token& stop) { run(stop); });
}

void APIWebServer::run(const std::stop_token& stop) {
    // The first ping goes out at once, usually before any session exists.
    while (running_ && !stop.stop_requested()) {
        try {
            state_->broadcast(makeOutgoing(pingMessage(connections::currentTimeMillis())));
        } catch (const std::exception&) {
            // One pass failing is no reason to stop keeping the sessions alive.
        }
        if (!sleepFor(stop, config_.limits.pingInterval)) return;
    }
}

void APIWebServer::broadcastPresets() { state_->broadcastPresets(); }

void APIWebServer::broadcastNameToUnauthenticated() { state_->broadcastNameToUnauthenticated(); }

std::string APIWebServer::generateBigAlphaKey(int length) {
    return web::generateBigAlphaKey(length);
}

void APIWebServer::stop() {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    pingThread_.requestStop();
    pingThread_.wait();
    // With the workers ended no handler runs, so the sockets may be closed from here; what is
    // still queued is released with the I/O context.
    runtime_->work.reset();
    runtime_->ioc.stop();
    for (auto& worker : runtime_->workers) worker.wait();
    runtime_->workers.clear();
    if (runtime_->listener) runtime_->listener->closeNow();
    state_->closeAll();
}

std::string APIWebServer::getContentTypeFor(const std::string& fileName) {
    return contentTypeFor(fileName);
}

}  // namespace fennock::web
