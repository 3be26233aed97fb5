#pragma once
// The listener that prints the root's lines on standard output (option -s). With "_select" in
// the settings only lines whose path holds that exact name are printed. Called from every
// source thread at once; owned by start-up for the whole run.

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::frontend {

class ConsoleSink : public connections::LogConnectionListener {
  public:
    // `settings` is the process-wide settings object, which start-up has stopped replacing by
    // the time the sink exists; "_select" is read from it for every line.
    explicit ConsoleSink(connections::SpecPtr settings) : settings_(std::move(settings)) {}

    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}

  private:
    connections::SpecPtr settings_;
};

}  // namespace fennock::frontend
