// The tag a part carries: read back as written, and anything else is not a part.
#include "video/part_tag.h"

#include <gtest/gtest.h>

namespace figsplit {
namespace {

TEST(PartTag, ReadsBackWhatItWrites) {
    Settings settings;
    settings.quality = Quality::balanced;
    settings.ranges = std::vector<TimeRange>{{0.1, 2}, {3, 1e300}};
    PartTag tag;
    tag.source = sourceIdentity(Size2D{1920, 1080}, MediaTime{16620, 1000, MediaTime::kValid, 0},
                                MediaTime{-3840, 12800, MediaTime::kValid, 0},
                                AffineTransform{0, 1, -1, 0, 1080, 0});
    tag.settings = settingsIdentity(settings, "bf16");
    tag.span = MovieSpan{0.1 + 0.2, 12.465};
    tag.reachesEnd = true;
    const std::string text = formatPartTag(tag);
    EXPECT_EQ(tag.source,
              "size 1920 1080; duration 16620/1000; first -3840/12800; matrix 0 1 -1 0 1080 0");
    EXPECT_EQ(
        tag.settings,
        "quality balanced; long-edge 960; smooth 2; people all; ranges 0.1-2,3-1e+300; plan bf16");
    EXPECT_EQ(planOf(tag.settings), "bf16");
    EXPECT_EQ(planOf("quality balanced; long-edge 960; smooth 2; people all; ranges none"), "");

    const std::optional<PartTag> back = parsePartTag(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->output, "matte");
    EXPECT_EQ(back->source, tag.source);
    EXPECT_EQ(back->settings, tag.settings);
    EXPECT_EQ(back->span.start, 0.1 + 0.2);  // exactly, not 0.3
    EXPECT_EQ(back->span.end, 12.465);
    EXPECT_TRUE(back->reachesEnd);

    // Settings that change the mattes change the line, and so does the plan run.
    Settings other = settings;
    other.smoothRadius = 0;
    EXPECT_NE(settingsIdentity(other, "bf16"), tag.settings);
    other = settings;
    other.ranges.reset();
    EXPECT_NE(settingsIdentity(other, "bf16"), tag.settings);
    EXPECT_NE(settingsIdentity(settings, "fp32"), tag.settings);
    other = settings;
    other.people = People::main;
    EXPECT_NE(settingsIdentity(other, "bf16"), tag.settings);

    // A span empty as doubles (S < E only as typed) is still a part's span.
    const std::optional<PartTag> empty =
        parsePartTag(text.substr(0, text.find("span ")) + "span 1e+19 1e+19\nend 1");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->span.start, 1e19);

    for (const std::string& bad : {
             std::string(),
             std::string("figsplit-part 2") + text.substr(text.find('\n')),
             text.substr(0, text.rfind('\n')),  // no end line
             text + "\nmore",
             text.substr(0, text.size() - 1) + "2",  // end 2
             text.substr(0, text.find("span ")) + "span 5 4\nend 0",
             text.substr(0, text.find("span ")) + "span -1 5\nend 0",
             text.substr(0, text.find("span ")) + "span 1\nend 0",
         }) {
        EXPECT_FALSE(parsePartTag(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace figsplit
