#pragma once
// Every line the program writes goes through log() or fail(): one write(2) per line on file
// descriptor 2, UTF-8, terminated by a single line feed. Standard output is never written.
// Only a run's own flow of control calls them: the main thread's, or a batch's thread that runs
// an input beside others, whose lines a LineCapture holds until they can go out in order.
#include <cstdint>
#include <string>
#include <string_view>

namespace figsplit {

// Writes `line` + "\n" to standard error in one write request and returns. A failed or short
// write is neither retried nor reported.
void log(std::string_view line);

// Writes "error " + `text` + "\n" to standard error in one write request, removes the pending
// temporary output file, if any (output_file.h), and ends the process with status 1 at once.
// Once failures unwind (setFailuresUnwind), it writes the line and throws RunFailed instead: the
// run's objects then come down as the exception passes (their threads joined, an output file
// never committed removed) and the caller goes on with its next piece of work.
[[noreturn]] void fail(std::string_view text);

// What fail() throws once failures unwind; its line is already written. Not a std::exception,
// so that no handler meant for errors of the libraries takes it for one.
struct RunFailed {};

// While it lives, the lines log() and fail() write on the calling thread are appended to `lines`
// (each with its line feed) instead of being written.
class LineCapture {
  public:
    explicit LineCapture(std::string& lines);
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

  private:
    std::string* previous_;
};

// Whether fail() throws RunFailed (true) or ends the process (false, the default). Set from the
// main flow before any work.
void setFailuresUnwind(bool unwind);

// The shortest decimal text that reads back as the same double: positional form with at least
// one digit after the point for zero and magnitudes >= 0.0001 (12.0, 0.5, -0.0), exponent form
// below (5e-05, 1.25e-05); nan, inf, -inf.
std::string formatDouble(double value);

// Plain decimal, "-" for negatives, no grouping.
std::string formatInteger(int64_t value);

}  // namespace figsplit
