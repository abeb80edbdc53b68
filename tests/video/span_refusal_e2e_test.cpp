// What --span and --join refuse, and the part that holds no frame: tiny sources, the smallest
// matte, so that the runs are quick.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e_support.h"
#include "report/report.h"

namespace figsplit {
namespace {

using testing::figsplit;
using testing::MovieFixture;
using testing::probeMovie;
using testing::ProgramRun;
using testing::q;

class SpanRefusals : public MovieFixture {
  protected:
    std::string part(const std::string& source, const std::string& name, const std::string& span,
                     const std::string& smooth = "2", const std::string& people = "all") {
        const std::string path = dir_.file(name);
        const ProgramRun run = figsplit({source, path, "--quality", "balanced", "--long-edge", "64",
                                         "--smooth", smooth, "--span", span, "--people", people});
        EXPECT_EQ(run.exitStatus, 0) << name << ": " << run.stderrText;
        return path;
    }

    std::string contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }
};

TEST_F(SpanRefusals, TheJoinRefusesPartsThatDoNotMakeTheMovie) {
    const std::string h264 = "-c:v libx264 -bf 0 -pix_fmt yuv420p";
    const std::string source = testPattern("a.mp4", "64x48", 1.5, h264);
    // Another movie of the same size and frame rate, a little shorter.
    const std::string other = testPattern("b.mp4", "64x48", 1.2, h264);
    const std::string a = part(source, "a.mov", "0-0.5");
    const std::string b = part(source, "b.mov", "0.5-5");
    const std::string overlap = part(source, "overlap.mov", "0.4-5");
    const std::string gap = part(source, "gap.mov", "0.6-5");
    const std::string early = part(source, "early.mov", "0.5-1");
    const std::string otherSource = part(other, "other-source.mov", "0.5-5");
    const std::string otherSettings = part(source, "other-settings.mov", "0.5-5", "0");
    const std::string mainOnly = part(source, "main-only.mov", "0.5-5", "2", "main");
    // The same tag over other codec headers (x264 at another preset).
    const std::string forged =
        make("forged.mov", "-i " + q(b) +
                               " -c:v libx264 -preset slow -bf 0 "
                               "-map_metadata 0 -movflags use_metadata_tags");

    // An empty part (the clip ends at 1.5 s) is skipped.
    const std::string empty = dir_.file("empty.mov");
    const ProgramRun emptyRun =
        figsplit({source, empty, "--quality", "balanced", "--long-edge", "64", "--span", "5-10"});
    EXPECT_EQ(emptyRun.exitStatus, 0);
    EXPECT_EQ(emptyRun.stderrText,
              "duration " + formatDouble(probeMovie(source).duration) + "\nsize 64 48\nframes 0\n");
    const ProgramRun joined = figsplit({"--join", dir_.file("joined.mov"), b, empty, a});
    EXPECT_EQ(joined.exitStatus, 0) << joined.stderrText;
    const size_t frames = probeMovie(source).frames.size();
    EXPECT_EQ(joined.stderrText, "frames " + std::to_string(frames) + "\n");
    EXPECT_EQ(probeMovie(dir_.file("joined.mov")).frames.size(), frames);

    struct Case {
        std::vector<std::string> parts;
        std::string says;
    };
    const Case cases[] = {
        {{a}, "error join: the parts leave a gap: the movie goes on after 0.5\n"},
        {{b}, "error join: the parts leave a gap: none begins at 0 (the first begins at 0.5)\n"},
        {{a, early}, "error join: the parts leave a gap: the movie goes on after 1\n"},
        {{a, gap}, "error join: the parts leave a gap from 0.5 to 0.6\n"},
        {{a, overlap}, "error join: " + a + " (0-0.5) and " + overlap + " (0.4-5) overlap\n"},
        {{a, b, b}, "error join: " + b + " (0.5-5) and " + b + " (0.5-5) overlap\n"},
        {{a, otherSource}, "error join: " + otherSource + " is of another source than " + a + "\n"},
        {{otherSettings, a},
         "error join: " + a + " was made with other settings than " + otherSettings +
             " (quality balanced; long-edge 64; smooth 2; people all; precision auto; ranges none "
             "against quality balanced; long-edge 64; smooth 0; people all; precision auto; "
             "ranges none)\n"},
        // The main subject alone and every person give different mattes: they do not join.
        {{a, mainOnly},
         "error join: " + mainOnly + " was made with other settings than " + a +
             " (quality balanced; long-edge 64; smooth 2; people main; precision auto; ranges none "
             "against quality balanced; long-edge 64; smooth 2; people all; precision auto; "
             "ranges none)\n"},
        {{a, forged},
         "error join: the codec headers of " + forged + " differ from those of " + a + "\n"},
        {{a, source}, "error join: " + source + " is not a part made with --span\n"},
        {{a, dir_.file("missing.mov")},
         "error join: " + dir_.file("missing.mov") + ": No such file or directory\n"},
    };
    const std::string output = dir_.file("out.mov");
    std::ofstream(output) << "an old file";
    const auto before = testing::directoryEntries(dir_.path());
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--join", output};
        arguments.insert(arguments.end(), c.parts.begin(), c.parts.end());
        const ProgramRun run = figsplit(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, c.says);
        EXPECT_TRUE(contents(output) == "an old file") << "the old output was changed";
        EXPECT_EQ(testing::directoryEntries(dir_.path()), before) << "something was left";
    }
}

TEST_F(SpanRefusals, AMalformedSpanOrJoinIsRefusedBeforeAnyWork) {
    const std::string source = testPattern("a.mp4", "64x48", 0.2, "-c:v libx264");
    const std::string output = dir_.file("out.mov");
    for (const char* value : {"5", "1-", "-1-2", "2-1", "1-1", "1e3-2e3", "a-b", " 1-2", "0-inf"}) {
        const ProgramRun run = figsplit({source, output, "--span", "0-1", "--span", value});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, std::string("error span: \"") + value +
                                      "\" is not S-E (two decimal numbers of seconds, S less "
                                      "than E)\n");
    }
    // A --people value other than all or main ends the run before any work, in both modes.
    for (const char* value : {"", "everyone", "Main", "none"}) {
        for (const std::string& input : {source, dir_.file("picture.png")}) {
            const ProgramRun run = figsplit({input, output, "--people", value});
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.stderrText,
                      std::string("error people: \"") + value + "\" is not all or main\n");
            EXPECT_FALSE(std::filesystem::exists(output));
        }
    }
    // Fewer than two paths after --join; --join anywhere else is a path.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--join"}, {"--join", output}, {source, "--join", output}}) {
        const ProgramRun run = figsplit(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(run.stderrText.starts_with("error usage: ")) << run.stderrText;
    }
    EXPECT_TRUE(testing::directoryEntries(dir_.path()) == std::vector<std::string>{"a.mp4"});
}

TEST(SlurmScript, IsValidBash) {
    const std::string script = std::string(FIGSPLIT_SOURCE_DIR) + "/scripts/figsplit-slurm.sh";
    EXPECT_EQ(std::system(("bash -n " + q(script)).c_str()), 0);
}

}  // namespace
}  // namespace figsplit
