#pragma once
// The listener that prints the root's lines on standard output (option -s). With "_select" in
// the settings only lines whose path holds that exact name are printed. A batch of lines goes
// out in one write. Called from every source thread at once; owned by start-up for the whole
// run.

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"

namespace fennock::frontend {

class ConsoleSink : public connections::LogConnectionListener {
  public:
    // `settings` is the process-wide settings object, which start-up has stopped replacing by
    // the time the sink exists; "_select" is read from it for every batch.
    explicit ConsoleSink(connections::SpecPtr settings) : settings_(std::move(settings)) {}

    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    void onLines(std::span<const std::string_view> lines, const connections::Path& path,
                 connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}

  private:
    // Whether lines of `path` are printed; a "_select" that is not text is a TypeError.
    bool selected(const connections::Path& path) const;

    connections::SpecPtr settings_;
};

}  // namespace fennock::frontend
