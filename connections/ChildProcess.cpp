#include "connections/ChildProcess.hpp"

#include "frontend/Errors.hpp"

namespace fennock::connections {

struct ChildProcess::Impl {};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>&, const Options&) {
    throw IOError("starting processes is not built yet");
}
ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;
pid_t ChildProcess::pid() const { return -1; }
std::size_t ChildProcess::readStdout(char*, std::size_t) { return 0; }
std::size_t ChildProcess::readStderr(char*, std::size_t) { return 0; }
void ChildProcess::interruptReads() {}
void ChildProcess::killGroup() {}
int ChildProcess::wait() { return -1; }
bool ChildProcess::alive() { return false; }

}  // namespace fennock::connections
