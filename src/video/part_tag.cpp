#include "video/part_tag.h"

#include <charconv>
#include <vector>

namespace figsplit {

namespace {

std::string timeText(const MediaTime& time) {
    return std::to_string(time.value) + "/" + std::to_string(time.timescale);
}

std::optional<double> readNumber(std::string_view text) {
    double value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const size_t stop = text.find('\n');
        result.push_back(text.substr(0, stop));
        if (stop == std::string_view::npos) break;
        text.remove_prefix(stop + 1);
    }
    return result;
}

// The rest of `line` after "word ", or null.
std::optional<std::string_view> after(std::string_view line, std::string_view word) {
    if (line.size() <= word.size() || line.substr(0, word.size()) != word ||
        line[word.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(word.size() + 1);
}

}  // namespace

std::string exactNumber(double value) {
    char text[32];
    const auto [end, problem] = std::to_chars(text, text + sizeof text, value);
    return problem == std::errc() ? std::string(text, end) : std::string("nan");
}

std::string sourceIdentity(const Size2D& naturalSize, const MediaTime& duration,
                           const MediaTime& firstFrame, const AffineTransform& transform) {
    return "size " + exactNumber(naturalSize.width) + " " + exactNumber(naturalSize.height) +
           "; duration " + timeText(duration) + "; first " + timeText(firstFrame) + "; matrix " +
           exactNumber(transform.a) + " " + exactNumber(transform.b) + " " +
           exactNumber(transform.c) + " " + exactNumber(transform.d) + " " +
           exactNumber(transform.tx) + " " + exactNumber(transform.ty);
}

std::string settingsIdentity(const Settings& settings, std::string_view plan) {
    std::string text =
        settings.quality == Quality::balanced ? "quality balanced" : "quality accurate";
    text += "; long-edge " + std::to_string(settings.longEdge);
    text += "; smooth " + std::to_string(settings.smoothRadius);
    text += settings.people == People::main ? "; people main" : "; people all";
    text += "; ranges ";
    if (!settings.ranges) {
        text += "none";
    } else {
        for (size_t i = 0; i < settings.ranges->size(); ++i) {
            const TimeRange& range = (*settings.ranges)[i];
            if (i > 0) text += ",";
            text += exactNumber(range.start) + "-" + exactNumber(range.end);
        }
    }
    text += "; plan ";
    text += plan;
    return text;
}

std::string_view planOf(std::string_view settings) {
    constexpr std::string_view kPlan = "; plan ";
    const size_t at = settings.rfind(kPlan);
    return at == std::string_view::npos ? std::string_view() : settings.substr(at + kPlan.size());
}

std::string formatPartTag(const PartTag& tag) {
    return "figsplit-part 1\noutput " + tag.output + "\nsource " + tag.source + "\nsettings " +
           tag.settings + "\nspan " + exactNumber(tag.span.start) + " " +
           exactNumber(tag.span.end) + "\nend " + (tag.reachesEnd ? "1" : "0");
}

std::optional<PartTag> parsePartTag(std::string_view text) {
    const std::vector<std::string_view> all = lines(text);
    if (all.size() != 6 || all[0] != "figsplit-part 1") return std::nullopt;
    PartTag tag;
    const auto output = after(all[1], "output");
    const auto source = after(all[2], "source");
    const auto settings = after(all[3], "settings");
    const auto span = after(all[4], "span");
    const auto end = after(all[5], "end");
    if (!output || !source || !settings || !span || !end || (*end != "0" && *end != "1")) {
        return std::nullopt;
    }
    const size_t space = span->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto start = readNumber(span->substr(0, space));
    const auto stop = readNumber(span->substr(space + 1));
    // S < E as typed may be S = E as doubles.
    if (!start || !stop || !(*start >= 0) || !(*start <= *stop)) return std::nullopt;
    tag.output = *output;
    tag.source = *source;
    tag.settings = *settings;
    tag.span = MovieSpan{*start, *stop};
    tag.reachesEnd = *end == "1";
    return tag;
}

}  // namespace figsplit
