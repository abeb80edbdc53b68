// The join: every part is read and checked before anything is written. Parts must come from
// one source with one set of settings and equal codec headers, and their spans must cover the
// movie from 0 to past its last frame without overlapping; parts that hold no frame are
// skipped. The movie is then written by stream copy into a temporary file that replaces the
// output only once finished, as any output is.
#include "video/join.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/media/movie_parts.h"
#include "report/output_file.h"
#include "report/report.h"
#include "video/part_tag.h"

namespace figsplit {

namespace {

struct Part {
    std::string path;
    PartTag tag;
    MoviePartFacts facts;
};

std::string spanText(const MovieSpan& span) {
    return exactNumber(span.start) + "-" + exactNumber(span.end);
}

// The timescale of the source's first frame time ("first V/T" in the source identity).
std::optional<int32_t> sourceTimescale(const std::string& source) {
    const size_t first = source.find("; first ");
    if (first == std::string::npos) return std::nullopt;
    const size_t slash = source.find('/', first);
    const size_t stop = source.find(';', first + 1);
    if (slash == std::string::npos || stop == std::string::npos || slash > stop) {
        return std::nullopt;
    }
    int32_t timescale = 0;
    const auto [end, problem] =
        std::from_chars(source.data() + slash + 1, source.data() + stop, timescale);
    if (problem != std::errc() || end != source.data() + stop || timescale <= 0) {
        return std::nullopt;
    }
    return timescale;
}

// Whether the source identity records a duration: a source read from a pipe has none ("0/1"),
// and without it two movies of one size and start could not be told apart.
bool sourceDurationKnown(const std::string& source) {
    const size_t at = source.find("; duration ");
    return at != std::string::npos && source.compare(at + 11, 2, "0/") != 0;
}

// Checks that the parts can be joined, in the order of their spans; fails with the reason.
void checkParts(std::vector<Part>& parts) {
    const Part& first = parts.front();
    const Part* withVideo = nullptr;
    for (const Part& part : parts) {
        // Only a matte can be copied into a matte movie.
        if (part.tag.output != "matte") {
            fail("join: " + part.path + " holds a " + part.tag.output + ", which cannot be joined");
        }
        if (!sourceDurationKnown(part.tag.source)) {
            fail("join: " + part.path +
                 " was made from a source whose duration was unknown (a pipe, say), so the "
                 "join cannot tell that the parts come from one movie: make every part from the "
                 "file");
        }
        if (part.tag.source != first.tag.source) {
            fail("join: " + part.path + " is of another source than " + first.path);
        }
        if (planOf(part.tag.settings) != planOf(first.tag.settings)) {
            fail("join: " + part.path + " was computed in " +
                 std::string(planOf(part.tag.settings)) + " and " + first.path + " in " +
                 std::string(planOf(first.tag.settings)) +
                 ", whose mattes differ slightly: make every part with --precision fp32");
        }
        if (part.tag.settings != first.tag.settings) {
            fail("join: " + part.path + " was made with other settings than " + first.path + " (" +
                 part.tag.settings + " against " + first.tag.settings + ")");
        }
        if (!part.facts.hasVideo) continue;
        if (withVideo != nullptr && part.facts.codecSetup != withVideo->facts.codecSetup) {
            fail("join: the codec headers of " + part.path + " differ from those of " +
                 withVideo->path);
        }
        if (withVideo == nullptr) withVideo = &part;
    }
    if (!sourceTimescale(first.tag.source)) {
        fail("join: " + first.path + " is not a part made with --span");
    }

    // By start, then end: a span empty as doubles (S < E only as typed) comes before the span
    // that begins where it does.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) {
        return x.tag.span.start != y.tag.span.start ? x.tag.span.start < y.tag.span.start
                                                    : x.tag.span.end < y.tag.span.end;
    });
    if (parts.front().tag.span.start != 0) {
        fail("join: the parts leave a gap: none begins at 0 (the first begins at " +
             exactNumber(parts.front().tag.span.start) + ")");
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const Part& before = parts[i - 1];
        const Part& part = parts[i];
        if (part.tag.span.start < before.tag.span.end) {
            fail("join: " + before.path + " (" + spanText(before.tag.span) + ") and " + part.path +
                 " (" + spanText(part.tag.span) + ") overlap");
        }
        if (part.tag.span.start > before.tag.span.end) {
            fail("join: the parts leave a gap from " + exactNumber(before.tag.span.end) + " to " +
                 exactNumber(part.tag.span.start));
        }
    }
    if (!std::any_of(parts.begin(), parts.end(),
                     [](const Part& part) { return part.tag.reachesEnd; })) {
        fail("join: the parts leave a gap: the movie goes on after " +
             exactNumber(parts.back().tag.span.end));
    }
}

}  // namespace

int runJoin(const std::string& outputPath, const std::vector<std::string>& partPaths) {
    std::vector<Part> parts;
    for (const std::string& path : partPaths) {
        Part part;
        part.path = path;
        std::string error;
        if (!readMoviePart(path, part.facts, error)) fail("join: " + path + ": " + error);
        const std::optional<PartTag> tag = parsePartTag(part.facts.tag);
        if (!tag) fail("join: " + path + " is not a part made with --span");
        part.tag = *tag;
        parts.push_back(std::move(part));
    }
    checkParts(parts);

    OutputFile output;
    for (const Part& part : parts) {
        const std::string refusal = output.prepare(part.path, outputPath);
        if (!refusal.empty()) fail(refusal);
    }
    std::string error;
    if (!output.begin(error)) fail("writer: " + error);

    std::vector<std::string> paths;
    for (const Part& part : parts) {
        if (part.facts.hasVideo) paths.push_back(part.path);
    }
    int64_t frames = 0;
    bool writing = false;
    if (!joinMovieParts(paths, *sourceTimescale(parts.front().tag.source), output.writePath(),
                        output.descriptor(), frames, error, writing)) {
        // Output failures read as every mode's ("writer: File too large").
        fail((writing ? "writer: " : "join: ") + error);
    }
    if (!output.commit(error)) fail("writer: " + error);
    log("frames " + formatInteger(frames));
    return 0;
}

}  // namespace figsplit
