#include "connections/ForEachLineContainer.hpp"

#include <algorithm>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "base/ThreadOwner.hpp"
#include "base/Verbose.hpp"
#include "connections/ChildProcess.hpp"
#include "connections/LogConnectionParser.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::connections {
namespace {

std::atomic<std::int64_t> rebuildDelayMillis{10000};

std::chrono::milliseconds rebuildDelay() {
    return std::chrono::milliseconds(rebuildDelayMillis.load());
}

}  // namespace

ForEachLineContainer::ForEachLineContainer(SpecPtr spec)
    : LogConnectionContainer(std::move(spec)) {}

void internal::setRebuildDelay(std::chrono::milliseconds delay) {
    rebuildDelayMillis.store(delay.count());
}

std::vector<std::string> ForEachLineContainer::listingArguments(const Json& command,
                                                                const Json& variables) {
    if (!command.is_array()) {
        throw TypeError("\"_execute\" is " + typeName(command) + ", not an array");
    }
    std::vector<std::string> arguments;
    arguments.reserve(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        arguments.push_back(LogConnectionParser::replaceVariables(
            requireStringAt(command, "_execute", i), variables));
        requireNoNul(arguments.back(), "\"_execute\"[" + std::to_string(i) + "]");
    }
    return arguments;
}

std::vector<std::string> ForEachLineContainer::listOutput(const std::vector<std::string>& arguments,
                                                          ForEachLineContainer* owner,
                                                          std::uint64_t generation) {
    std::vector<std::string> lines;
    try {
        ChildProcess::Options options;
        options.stderrMode = ChildProcess::Output::MergeIntoStdout;
        auto child = ChildProcess::start(arguments, options);
        // Registered so that a disconnect can end it; unregistered before the handle goes.
        struct Registration {
            ForEachLineContainer* owner;
            ~Registration() {
                if (owner == nullptr) return;
                std::lock_guard lock(owner->stateMutex_);
                owner->listing_ = nullptr;
            }
        } registration{nullptr};
        if (owner != nullptr) {
            std::lock_guard lock(owner->stateMutex_);
            if (owner->generation_ != generation) return lines;  // disconnected meanwhile
            owner->listing_ = child.get();
            registration.owner = owner;
        }
        Utf8LineReader reader(
            [&child](char* buffer, std::size_t size) { return child->readStdout(buffer, size); });
        while (auto line = reader.readLine()) lines.push_back(std::move(*line));
        // The output has ended: the command is not waited for, and a helper it started may
        // go on (the program's end still ends it). A listing that a disconnect cut short ends
        // with its handle, group and all.
        if (owner != nullptr) {
            std::lock_guard lock(owner->stateMutex_);
            owner->listing_ = nullptr;
            registration.owner = nullptr;
            if (owner->generation_ != generation) return lines;
        }
        ChildProcess::leaveRunning(std::move(child));
    } catch (...) {
        printErrorReport(std::current_exception());
    }
    return lines;
}

std::vector<std::string> ForEachLineContainer::executeForEach(const Json& command,
                                                              const Json& variables) {
    return listOutput(listingArguments(command, variables), nullptr, 0);
}

void ForEachLineContainer::connect() { connectFrom(generation_.load()); }

void ForEachLineContainer::connectFrom(std::uint64_t generation) {
    std::lock_guard serial(connectMutex_);
    auto outOfDate = [&] { return generation_.load() != generation; };
    {
        // A disconnect that came while this connect waited for an earlier one wins.
        std::lock_guard lock(stateMutex_);
        if (outOfDate()) return;
        active_ = true;
    }
    connected_ = true;
    clearAllLogConnections();
    // Cleared once the old children can report no more, not when the new ones are all made:
    // a new child that fails while later ones are still being made schedules the one rebuild,
    // and a second failing child must find it pending.
    rebuilding_ = false;

    auto spec = spec_->snapshot();
    std::vector<std::string> lines;
    if (const Json* execute = member(*spec, "_execute")) {
        lines = listOutput(listingArguments(*execute, LogConnectionParser::cleanVariables(*spec)),
                           this, generation);
    }
    if (const Json* ignore = member(*spec, "_ignore"); ignore != nullptr && ignore->is_array()) {
        std::erase_if(lines, [ignore](const std::string& line) {
            return std::any_of(ignore->begin(), ignore->end(), [&line](const Json& e) {
                return e.is_string() && e.get_ref<const std::string&>() == line;
            });
        });
    }
    if (!lines.empty() && hasKey(*spec, "_source")) {
        const Json& source = requireObject(*spec, "_source");
        const std::string name = containerName(*spec);
        for (const std::string& line : lines) {
            if (outOfDate()) return;
            Json childSpec = LogConnectionParser::mergeCleanVariables(source, *spec);
            childSpec["line"] = line;
            childSpec["_name"] = name + " (" + line + ")";
            auto child = LogConnectionParser::parse(ConnectionSpec::make(std::move(childSpec)));
            if (!child) continue;
            addLogConnection(child);
            child->start();
            child->connect();
            // A disconnect that came meanwhile may have walked the children before this one
            // was connected: the child must not be left running.
            if (outOfDate()) {
                child->disconnect();
                return;
            }
        }
    }
}

void ForEachLineContainer::disconnect() {
    {
        std::lock_guard lock(stateMutex_);
        active_ = false;
        ++generation_;
        if (listing_ != nullptr) {
            listing_->killGroup();
            listing_->interruptReads();
        }
    }
    LogConnectionContainer::disconnect();
}

bool ForEachLineContainer::isConnected() { return active_; }

void ForEachLineContainer::onLogDisconnectError(LogConnection& source, const std::string& reason,
                                                const std::exception_ptr& error) {
    if (reason == "EOS") {
        auto* aged = dynamic_cast<AgedLogConnection*>(&source);
        // A child whose output ended soon after it was made is left ended.
        if (aged != nullptr && aged->getAgeMillis() < rebuildDelay().count()) return;
    }
    if (rebuilding_.exchange(true)) return;  // one rebuild pending at a time
    scheduleRebuild(reason, error);
}

void ForEachLineContainer::scheduleRebuild(const std::string& reason,
                                           const std::exception_ptr& error) {
    // The thread keeps this container alive until it is done.
    auto self = std::static_pointer_cast<ForEachLineContainer>(shared_from_this());
    auto delay = rebuildDelay();
    ThreadOwner::process().start("rebuild", [self, reason, error, delay](std::stop_token stop) {
        try {
            if (!sleepFor(stop, delay)) return;  // shutting down
            // Taken before the check, so that a disconnect after it still stops the rebuild.
            const std::uint64_t generation = self->generation_.load();
            if (!self->active_) return;  // disconnected meanwhile
            if (verbose()) {
                Console::err("Issue inside forEachLineContainer " + self->getName() +
                             ", rebuilding! " + reason);
                if (error) printErrorReport(error);
            }
            self->connectFrom(generation);
        } catch (...) {
            printErrorReport(std::current_exception());
        }
    });
}

}  // namespace fennock::connections
