#pragma once
// The program's entry: the start-up sequence from the command line to the idle main loop.

namespace fennock::frontend {

// Runs the program; returns its exit status.
int main(int argc, char** argv);

}  // namespace fennock::frontend
