#pragma once
// Line output shared by every thread. Each call writes one whole line (text and line end) with
// a single write, so lines of different threads never mix.
// Standard output carries only log lines, help and printed configurations; everything else
// goes to standard error.

#include <string_view>

namespace fennock::Console {

// One line on standard output. A closed pipe (EPIPE) is ignored: the reader is gone.
void out(std::string_view line);
// Text on standard output without a line end (help text written in one piece).
void outRaw(std::string_view text);
// One line on standard error.
void err(std::string_view line);
// Text on standard error without a line end (prompts).
void errRaw(std::string_view text);

// For the end of the program: standard output takes no more text, and a thread blocked
// writing to it (a reader that stopped reading) is woken (after a short grace for a reader
// that is only slow) and gives up, so that stopping never waits on it. Standard error is left
// as it is. Returns once no thread writes to standard output any more, or after about a
// second. Any thread; idempotent.
void abandonOutput();

// A batch of standard-output lines for a thread that prints many lines in a burst (a source
// reading a file that grows fast). While an OutBatch is open on a thread, out() on that thread
// collects its lines, each whole with its line end, and they go out together in one write:
// when the owner calls flush(), when more than 64 KiB are waiting, or when the batch closes.
// Lines of other threads are not held back, and no line is split between writes. The owner
// must flush before anything that may block (waiting for input), so no line waits for more
// input. A batch opened while one is already open on the thread joins it. Only the thread
// that opened a batch uses it.
class OutBatch {
  public:
    OutBatch();
    ~OutBatch();  // flushes
    OutBatch(const OutBatch&) = delete;
    OutBatch& operator=(const OutBatch&) = delete;

    void flush();
    // True when lines are waiting to go out.
    bool pending() const;
};

}  // namespace fennock::Console
