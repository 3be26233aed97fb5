#pragma once
// The process-wide verbose switch (option -v): when it is on, the log connections and the web
// server print their diagnostics on standard error. Start-up sets it before any other thread
// exists; every thread reads it.

namespace fennock {

bool verbose();
void setVerbose(bool on);

}  // namespace fennock
