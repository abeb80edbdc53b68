#pragma once
// The command line: the option loop, its number readers, the input and output paths and the
// choice of mode. Everything here is pure (no output, no exit) so that it can be tested and
// fuzzed; main.cpp turns a wrong positional count into the usage failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/settings.h"

namespace figsplit {

// The failure text when the command line does not name exactly an input and an output. It names
// only two of the four options.
inline constexpr std::string_view kUsageText =
    "usage: figsplit <input-video> <output.mov> [--long-edge N] [--quality accurate|balanced]";

struct CommandLine {
    Settings settings;
    // Every argument not consumed as an option or an option's value, in order; the first is
    // the input path, the second the output path.
    std::vector<std::string> positional;
    // The first value of a "--span" that is not "S-E" (two non-negative decimal numbers,
    // S < E); the run is refused before any work.
    std::optional<std::string> badSpan;
    // The first value of a "--threads" that is not a whole number from 0 to kMostThreads; the
    // run is refused before any work.
    std::optional<std::string> badThreads;
    // The first value of a "--people" that is not "all" or "main"; the run is refused before
    // any work.
    std::optional<std::string> badPeople;
};

// The most threads "--threads" takes: more would only exhaust the process's resources.
inline constexpr int64_t kMostThreads = 1024;

// Reads argv[1 .. argc-1]: "--long-edge N", "--quality accurate|balanced", "--smooth N",
// "--ranges S-E,S-E...", "--span S-E", "--precision fp32|auto", "--threads N" and
// "--people all|main" in any order among the positional arguments, and the flag "--cutout". An
// option name that is the last argument has no value and counts as positional; a value is taken
// whatever it is, even when it looks like an option. Bad values are ignored silently, except a bad
// "--span S-E", "--threads N" or "--people all|main", which are recorded in badSpan, badThreads and
// badPeople (of good ones, the last wins).
CommandLine parseCommandLine(int argc, const char* const* argv);

// The same from argv[first] on, where an argument "--" that is not an option's value ends the
// options: every argument after it is positional (the batch form's reading).
CommandLine parseCommandLine(int argc, const char* const* argv, int first, bool dashesEndOptions);

// The whole text is an optional single "+" or "-" then ASCII digits, and fits in 64 bits.
std::optional<int64_t> readDecimalInteger(std::string_view text);

// The whole text is a number in the C locale's strtod notation: decimal with optional point and
// exponent, hexadecimal ("0x1.8p3"), or inf / infinity / nan in any letter case, with an
// optional sign. No white space, no trailing characters, no "nan(...)" payload. Returns the
// nearest double (infinity for decimal overflow).
std::optional<double> readRangeNumber(std::string_view text);

// "S-E,S-E...": pieces split at ",", each split at "-" (always a separator, never a sign);
// empty pieces and sub-pieces and non-numbers are dropped; a piece left with exactly two
// numbers, the first less than the second, gives a range. List order is argument order.
std::vector<TimeRange> parseRanges(std::string_view text);

// "S-E": two decimal numbers of seconds (digits with an optional fraction, no sign, no
// exponent), S < E compared exactly as written (the doubles may then be equal). Null when the
// text is anything else.
std::optional<MovieSpan> parseSpan(std::string_view text);

// `text` for a quoted echo on one line: control characters as C escapes (\n, \t, ... or three
// octal digits), a backslash and a double quote escaped; other bytes as they are.
std::string escapeControlCharacters(std::string_view text);

// `figsplit --join OUTPUT PART...`: recognised only when "--join" is the first argument; every
// argument after it is a path, taken as it is.
bool isJoinCommand(int argc, const char* const* argv);

// `path` made absolute: a relative path is joined to the working directory with one "/".
// Dot segments, repeated and trailing slashes are kept as given; symbolic links are not
// resolved. Should the working directory be unknown, the path is returned as given.
std::string absolutePath(const std::string& path);

enum class Mode { image, video };

// Image mode when the lowercased extension of the last path component (the text after its last
// ".") is png, jpg, jpeg or heic; video mode otherwise. Trailing slashes are ignored.
Mode modeForInput(std::string_view path);

}  // namespace figsplit
