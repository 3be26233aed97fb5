#pragma once
// The listener that prints the root's lines on standard output (option -s). With "_select" in
// the settings only lines whose path holds that exact name are printed. Called from every
// source thread at once; owned by start-up for the whole run.

#include "connections/LogConnection.hpp"

namespace fennock::frontend {

class ConsoleSink : public connections::LogConnectionListener {
public:
    void onLine(const std::string& line, const connections::Path& path,
                connections::LogConnection& source) override;
    void onLogDisconnectError(connections::LogConnection&, const std::string&,
                              const std::exception_ptr&) override {}
};

}  // namespace fennock::frontend
