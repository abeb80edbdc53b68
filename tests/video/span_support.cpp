/*
 * Checks that a movie joined from spans matches the movie the whole run wrote, and reads a file's
 * raw edit list box. editList loads the whole file and finds the first "elst" bytes. It reads the
 * 32-bit big-endian size just before them and returns that box without its size field.
 * expectSameMovie compares four things in turn: packet timing text from ffprobe, the two edit
 * lists, a chosen set of probed fields, and then the decoded mattes frame by frame using
 * intersection over union.
 */
#include "span_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/movie_probe.h"
#include "support/processes.h"

namespace figsplit::testing {

std::string editList(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The first match wins, wherever it falls in the file; the four size bytes must lie before it,
    // so a match at offset 0 to 3 yields empty.
    const size_t at = bytes.find("elst");
    if (at == std::string::npos || at < 4) return {};
    const auto* size = reinterpret_cast<const unsigned char*>(bytes.data() + at - 4);
    // Example: size bytes 00 00 00 1C give 28, so 24 bytes are returned: "elst" plus the 20 that
    // follow. The max keeps sizes below 4 from wrapping around, and a size of 0 returns empty.
    const size_t boxSize = (size_t{size[0]} << 24) | (size_t{size[1]} << 16) |
                           (size_t{size[2]} << 8) | size_t{size[3]};
    return bytes.substr(at, std::max<size_t>(boxSize, 4) - 4);
}

void expectSameMovie(const std::string& whole, const std::string& joined, int64_t width,
                     int64_t height, double leastIou, double meanIou) {
    // Frame times and durations, packet by packet (key-frame flags may differ).
    const std::string packets =
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,duration -of csv ";
    // The csv text is compared verbatim, so every packet's pts, dts and duration must match in
    // order.
    EXPECT_EQ(commandOutput(packets + q(joined)), commandOutput(packets + q(whole)));
    EXPECT_EQ(editList(joined), editList(whole));
    auto fields = [](const std::string& path) {
        auto all = probeFields(path);
        std::map<std::string, std::string> kept;
        for (const char* key : {"time_base", "start_time", "duration_ts", "nb_frames", "width",
                                "height", "color_range", "format.duration", "format.start_time",
                                "format.format_name", "format.TAG:major_brand"}) {
            kept[key] = all[key];
        }
        // The lambda runs on both movies, so neither the whole nor the joined movie may carry the
        // part tag.
        EXPECT_EQ(all.count("format.TAG:figsplit-part"), 0u) << path << " carries a part tag";
        return kept;
    };
    EXPECT_EQ(fields(joined), fields(whole));

    const auto a = decodeRgbFrames(whole, width, height);
    const auto b = decodeRgbFrames(joined, width, height);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    double sum = 0;
    for (size_t f = 0; f < a.size(); ++f) {
        int64_t both = 0, either = 0;
        for (size_t i = 0; i < a[f].size(); i += 3) {
            // Only the first byte of each RGB triple is read, and a pixel counts as matte when it
            // is 128 or more.
            const bool x = a[f][i] >= 128;
            const bool y = b[f][i] >= 128;
            both += x && y;
            either += x || y;
        }
        // Frames where neither movie has any matte pixel count as a perfect match. Example: 30
        // pixels in both and 40 in either give 0.75.
        const double iou = either == 0 ? 1.0 : static_cast<double>(both) / either;
        EXPECT_GE(iou, leastIou) << "frame " << f;
        sum += iou;
    }
    EXPECT_GE(sum / static_cast<double>(a.size()), meanIou);
}

}  // namespace figsplit::testing
