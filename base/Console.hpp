#pragma once
// Line output shared by every thread. Each call writes whole lines (text and line end) with a
// single write under one lock, so lines of different threads never mix.
// Standard output carries only log lines, help and printed configurations; everything else
// goes to standard error.
//
// Batches of lines (outLines) are written by one writer thread of the thread owner, so that
// a source reads and prepares its next lines while its last ones are being written. Lines go
// out in the order they were handed over, at once (nothing waits for more), and at most 512 KiB
// waits: a source whose lines do not fit waits until standard output takes them, so a stalled
// reader does not make memory grow. Writes of single lines and text first wait for the batches
// before them. When the thread owner stops, the writer writes what waits and ends; from then
// on batches are written by their callers.

#include <span>
#include <string_view>

namespace fennock::Console {

// One line on standard output. A closed pipe (EPIPE) is ignored: the reader is gone.
void out(std::string_view line);
// Several lines on standard output, each with its line end, in one write: a batch of lines
// that a source read together goes out at once.
void outLines(std::span<const std::string_view> lines);
// Text on standard output without a line end (help text written in one piece).
void outRaw(std::string_view text);
// Waits until every batch handed to outLines has been written.
void flush();
// One line on standard error.
void err(std::string_view line);
// Text on standard error without a line end (prompts).
void errRaw(std::string_view text);

// Gives back the calling thread's output buffer; for a thread about to wait a long time.
void releaseThreadMemory();

// For the end of the program: standard output takes no more text, sources waiting for room
// behind a stalled reader give up their lines, and a thread blocked writing to it (a reader
// that stopped reading) is woken (after a short grace for a reader that is only slow) and
// gives up, so that stopping never waits on it. Standard error is left as it is. Returns once
// no thread writes to standard output any more, or after about a second. Any thread;
// idempotent.
void abandonOutput();

}  // namespace fennock::Console
