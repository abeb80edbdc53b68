// What --span and --join refuse, and the part that holds no frame: tiny sources, the smallest
// matte, so that the runs are quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "e2e_support.h"
#include "report/report.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::figsplit;
using testing::MovieFixture;
using testing::probeMovie;
using testing::ProgramRun;
using testing::q;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, since the
// stream fails at once and the range from its iterator to the default end iterator is empty.
std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Every part here is made at balanced quality with the long edge at 64, so each run is quick. The
// argument defaults match the settings of part `a`, so a case that changes one argument differs
// from `a` in that setting alone.
class SpanRefusals : public MovieFixture {
  protected:
    // Unlike SpanE2E::part, this keeps no cache: each call runs figsplit again into `name` under
    // the test directory. A nonzero exit is recorded as a test failure, but the path is still
    // returned, so later checks run and report their own failures.
    std::string part(const std::string& source, const std::string& name, const std::string& span,
                     const std::string& smooth = "2", const std::string& precision = "auto",
                     const std::string& people = "all") {
        const std::string path = dir_.file(name);
        const ProgramRun run =
            figsplit({source, path, "--quality", "balanced", "--long-edge", "64", "--smooth",
                      smooth, "--precision", precision, "--span", span, "--people", people});
        EXPECT_EQ(run.exitStatus, 0) << name << ": " << run.stderrText;
        return path;
    }

    // The plan a part records having run ("bf16" or "fp32").
    static std::string planOfPart(const std::string& path) {
        // ffprobe prints the value of the container's figsplit-part tag; `nw=1:nk=1` drops the
        // section wrapper and the key name, so only the tag text is printed, followed by a
        // newline.
        const std::string tag = testing::commandOutput(
            "ffprobe -v error -show_entries format_tags=figsplit-part -of default=nw=1:nk=1 " +
            q(path));
        // "; plan " is 7 characters, so the plan starts at at + 7 and runs to the next newline.
        // For "...; ranges none; plan bf16\n" this gives "bf16". A tag without a plan gives "".
        const size_t at = tag.find("; plan ");
        return at == std::string::npos ? "" : tag.substr(at + 7, tag.find('\n', at) - at - 7);
    }
};

// Builds parts that each break one join rule. Every refused join must give exit 1 and its exact
// one-line message, and must leave the old output and the directory as they were.
TEST_F(SpanRefusals, TheJoinRefusesPartsThatDoNotMakeTheMovie) {
    const std::string h264 = "-c:v libx264 -bf 0 -pix_fmt yuv420p";
    // A 1.5 s pattern without B-frames; every part below except otherSource is cut from it.
    const std::string source = testPattern("a.mp4", "64x48", 1.5, h264);
    // Another movie of the same size and frame rate, a little shorter.
    const std::string other = testPattern("b.mp4", "64x48", 1.2, h264);
    // `a` (0-0.5) and `b` (0.5-5) together cover the movie. Each of the next parts breaks one rule
    // against `a`. `overlap` starts at 0.4, inside `a`. `gap` starts at 0.6. `early` ends at 1,
    // before the movie's 1.5 s end.
    const std::string a = part(source, "a.mov", "0-0.5");
    const std::string b = part(source, "b.mov", "0.5-5");
    const std::string overlap = part(source, "overlap.mov", "0.4-5");
    const std::string gap = part(source, "gap.mov", "0.6-5");
    const std::string early = part(source, "early.mov", "0.5-1");
    // Cut from the 1.2 s movie, so its source tag differs in duration although size and rate
    // match.
    const std::string otherSource = part(other, "other-source.mov", "0.5-5");
    // The fourth argument is --smooth, so this part differs from `a` only by smooth 0.
    const std::string otherSettings = part(source, "other-settings.mov", "0.5-5", "0");
    const std::string fp32 = part(source, "fp32.mov", "0.5-5", "2", "fp32");
    // The default plan depends on the machine, so it is read back from `a`, and the expected
    // messages below embed whatever it is.
    const std::string plan = planOfPart(a);
    ASSERT_TRUE(plan == "bf16" || plan == "fp32") << plan;
    EXPECT_EQ(planOfPart(fp32), "fp32");
    // The source read from a pipe, whose duration is unknown to the run.
    const std::string ts = make("a.ts", "-i " + q(source) + " -c copy -f mpegts");
    // tsPart is made from the file, so its source duration is known. `piped` covers the rest, but
    // is read through /dev/stdin from cat, so the run cannot learn the duration. Its stderr is
    // discarded; only the file's existence is asserted.
    const std::string tsPart = part(ts, "ts.mov", "0-1.5");
    const std::string piped = dir_.file("piped.mov");
    testing::commandOutput("cat " + q(ts) + " | " + q(FIGSPLIT_BINARY) + " /dev/stdin " + q(piped) +
                           " --quality balanced --long-edge 64 --span 1.5-5 2>/dev/null");
    ASSERT_TRUE(fs::exists(piped));
    // The last argument is --people, so this part differs from `a` only by people main.
    const std::string mainOnly = part(source, "main-only.mov", "0.5-5", "2", "auto", "main");
    // The same tag over other codec headers (x264 at another preset).
    const std::string forged =
        make("forged.mov", "-i " + q(b) +
                               " -c:v libx264 -preset slow -bf 0 "
                               "-map_metadata 0 -movflags use_metadata_tags");

    // An empty part (the clip ends at 1.5 s) is skipped.
    const std::string empty = dir_.file("empty.mov");
    // 5-10 lies wholly past the 1.5 s end. The run still succeeds, writes its part and reports
    // frames 0.
    const ProgramRun emptyRun =
        figsplit({source, empty, "--quality", "balanced", "--long-edge", "64", "--span", "5-10"});
    EXPECT_EQ(emptyRun.exitStatus, 0);
    EXPECT_EQ(emptyRun.stderrText,
              "duration " + formatDouble(probeMovie(source).duration) + "\nsize 64 48\nframes 0\n");
    // The parts are given out of order, with the empty one among them. The join must sort them,
    // skip the empty one, and count every frame of the source.
    const ProgramRun joined = figsplit({"--join", dir_.file("joined.mov"), b, empty, a});
    EXPECT_EQ(joined.exitStatus, 0) << joined.stderrText;
    const size_t frames = probeMovie(source).frames.size();
    EXPECT_EQ(joined.stderrText, "frames " + std::to_string(frames) + "\n");
    EXPECT_EQ(probeMovie(dir_.file("joined.mov")).frames.size(), frames);

    // One refused join: the parts given after the output, and the exact stderr expected.
    struct Case {
        std::vector<std::string> parts;
        std::string says;
    };
    // Each case breaks one rule. Where two parts clash, the messages name the path and span of
    // each, in the order the expected text shows. Duplicated paths count as an overlap. A file
    // without the tag, such as the source itself, is "not a part", and a path that cannot be
    // opened gives the system's error text.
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
             " (quality balanced; long-edge 64; smooth 2; people all; ranges none; plan " + plan +
             " against quality balanced; long-edge 64; smooth 0; people all; ranges none; plan " +
             plan + ")\n"},
        // The main subject alone and every person give different mattes: they do not join.
        {{a, mainOnly},
         "error join: " + mainOnly + " was made with other settings than " + a +
             " (quality balanced; long-edge 64; smooth 2; people main; ranges none; plan " + plan +
             " against quality balanced; long-edge 64; smooth 2; people all; ranges none; plan " +
             plan + ")\n"},
        {{tsPart, piped},
         "error join: " + piped +
             " was made from a source whose duration was unknown (a pipe, say), so the join "
             "cannot tell that the parts come from one movie: make every part from the file\n"},
        {{a, forged},
         "error join: the codec headers of " + forged + " differ from those of " + a + "\n"},
        {{a, source}, "error join: " + source + " is not a part made with --span\n"},
        {{a, dir_.file("missing.mov")},
         "error join: " + dir_.file("missing.mov") + ": No such file or directory\n"},
    };
    // Copied into a vector so that the case which depends on the machine's plan can be appended.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Parts computed in bfloat16 and in fp32 differ: refused where the default plan is bf16
    // (AMX), joined where it is fp32 like the other part's.
    if (plan == "bf16") {
        // With a bf16 default, `a` and the fp32 part were computed differently, so the join must
        // refuse them.
        all.push_back({{a, fp32},
                       "error join: " + fp32 + " was computed in fp32 and " + a +
                           " in bf16, whose mattes differ slightly: make every part with "
                           "--precision fp32\n"});
    } else {
        // With an fp32 default, both parts were computed alike and join. The joined file is
        // removed before the listing at `before` is taken, so that listing is the same in both
        // branches.
        EXPECT_EQ(figsplit({"--join", dir_.file("mixed.mov"), a, fp32}).exitStatus, 0);
        fs::remove(dir_.file("mixed.mov"));
    }
    // An existing output with known text. Each refused join must leave it byte for byte.
    const std::string output = dir_.file("out.mov");
    std::ofstream(output) << "an old file";
    // The directory listing is taken before the refused joins; any temporary file a refusal left
    // would make a later listing differ.
    const auto before = testing::directoryEntries(dir_.path());
    // Every case reuses the same output path, so one failure that changed it would also show in
    // the cases after it.
    for (const Case& c : all) {
        std::vector<std::string> arguments{"--join", output};
        arguments.insert(arguments.end(), c.parts.begin(), c.parts.end());
        const ProgramRun run = figsplit(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, c.says);
        EXPECT_TRUE(contents(output) == "an old file") << "the old output was changed";
        EXPECT_EQ(testing::directoryEntries(dir_.path()), before) << "something was left";
    }

    // Writing the movie fails as in every mode, the old output kept.
    const ProgramRun tooLarge = testing::runProgram(
        "/bin/bash",
        {"-c", "ulimit -f 1; exec \"$@\"", "bash", FIGSPLIT_BINARY, "--join", output, a, b});
    // bash sets the file-size limit to one block (`ulimit -f 1`), then execs figsplit with the
    // remaining words; "bash" fills $0, so the arguments start at FIGSPLIT_BINARY. Writing the
    // joined movie then fails with the system's "File too large", and the old output and the
    // listing must survive.
    EXPECT_EQ(tooLarge.exitStatus, 1);
    EXPECT_EQ(tooLarge.stderrText, "error writer: File too large\n");
    EXPECT_TRUE(contents(output) == "an old file") << "the old output was changed";
    EXPECT_EQ(testing::directoryEntries(dir_.path()), before) << "something was left";
    // Every write to /dev/full fails with "No space left on device". The output is a device here,
    // so there is no old file to check.
    const ProgramRun full = figsplit({"--join", "/dev/full", a, b});
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.stderrText, "error writer: No space left on device\n");
}

// Each refusal here must come before the source is read or any output is made; the listing check
// after the loops confirms that nothing was written.
TEST_F(SpanRefusals, AMalformedSpanOrJoinIsRefusedBeforeAnyWork) {
    // A 0.2 s source, so any span past 0.2 holds no frame.
    const std::string source = testPattern("a.mp4", "64x48", 0.2, "-c:v libx264");
    const std::string output = dir_.file("out.mov");
    // The value as given, then as echoed: on one line, control characters as C escapes.
    const std::pair<std::string, std::string> values[] = {
        {"5", "5"},
        {"1-", "1-"},
        {"-1-2", "-1-2"},
        {"2-1", "2-1"},
        {"1-1", "1-1"},
        {"1.50-1.5", "1.50-1.5"},
        {"1e3-2e3", "1e3-2e3"},
        {"a-b", "a-b"},
        {" 1-2", " 1-2"},
        {"0-inf", "0-inf"},
        {"1-2\n", "1-2\\n"},
        {"\t1-2", "\\t1-2"},
    };
    // A valid --span comes first, so the refusal comes from the second value. The echoed value is
    // quoted, with newline and tab written as \n and \t. Leading spaces, exponents, "inf", S equal
    // to E as numbers (1.50 and 1.5) and S greater than E are all refused.
    for (const auto& [value, echoed] : values) {
        const ProgramRun run = figsplit({source, output, "--span", "0-1", "--span", value});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, "error span: \"" + echoed +
                                      "\" is not S-E (two decimal numbers of seconds, S less "
                                      "than E)\n");
    }
    // A cut-out part could never be joined: refused, whatever the span.
    for (const char* span : {"0-2", "1-3", "0.05-2"}) {
        // Refused even for spans past the 0.2 s movie, since the check depends on --cutout alone
        // and not on the span.
        const ProgramRun run = figsplit({source, output, "--span", span, "--cutout"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText,
                  "error span: cut-out movies are not made in spans (the join puts mattes together "
                  "only); make the matte in spans, or the cut-out in one run\n");
    }
    // A --people value other than all or main ends the run before any work, in both modes.
    for (const char* value : {"", "everyone", "Main", "none"}) {
        // picture.png is never made, yet the expected message is the people error, so the value
        // must be checked before the input is opened, with a movie path and a picture path alike.
        for (const std::string& input : {source, dir_.file("picture.png")}) {
            const ProgramRun run = figsplit({input, output, "--people", value});
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.stderrText,
                      std::string("error people: \"") + value + "\" is not all or main\n");
            // The output must not exist after any of these refusals.
            EXPECT_FALSE(std::filesystem::exists(output));
        }
    }
    // Fewer than two paths after --join; --join anywhere else is a path.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--join"}, {"--join", output}, {source, "--join", output}}) {
        // --join alone, --join with an output but no parts, and --join after a source path all end
        // in a usage error.
        const ProgramRun run = figsplit(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(run.stderrText.starts_with("error usage: ")) << run.stderrText;
    }
    // Only the source remains, so none of the refused runs wrote anything.
    EXPECT_TRUE(testing::directoryEntries(dir_.path()) == std::vector<std::string>{"a.mp4"});

    // S < E as typed, though both round to one double: a span past the movie, holding nothing.
    const ProgramRun far = figsplit({source, output, "--quality", "balanced", "--span",
                                     "9223372036854775807-9223372036854775808"});
    // Both numbers round to the same double (2^63), but the parser compares them as typed and
    // accepts the span. The span lies far past the movie, so the run succeeds with frames 0.
    EXPECT_EQ(far.exitStatus, 0) << far.stderrText;
    EXPECT_TRUE(far.stderrText.ends_with("frames 0\n")) << far.stderrText;
}

// The recipe and the Slurm script with a stand-in for figsplit that records its arguments (NUL
// separated, in a file named by its process id), writes its output and, with FAKE_SLEEP (a job)
// or FAKE_JOIN_SLEEP (the join), sleeps instead.
class SpanScripts : public MovieFixture {
  protected:
    // Makes the directory where each call records its arguments, and writes the script that
    // FIGSPLIT will name for the scripts under test.
    void SetUp() override {
        records_ = dir_.file("records");
        fs::create_directory(records_);
        fake_ = dir_.file("fake-figsplit");
        // printf '%s\0' writes every argument followed by a NUL into a file named by $$. `exec
        // sleep` keeps that process id, so a sleeping run stays findable under /proc. A join
        // writes "joined" to its output ($2), and any other call writes "part" to $2.
        std::ofstream(fake_)
            << "#!/bin/bash\n"
               "printf '%s\\0' \"$@\" > \"$FAKE_RECORDS/$$\"\n"
               "if [[ $1 == --join ]]; then\n"
               "  [[ -z ${FAKE_JOIN_SLEEP:-} ]] || exec sleep \"$FAKE_JOIN_SLEEP\"\n"
               "  echo joined > \"$2\"; exit 0\n"
               "fi\n"
               "[[ -z ${FAKE_SLEEP:-} ]] || exec sleep \"$FAKE_SLEEP\"\n"
               "echo part > \"$2\"\n";
        // owner_all replaces the mode with read, write and execute for the owner, so the script
        // can be run directly.
        fs::permissions(fake_, fs::perms::owner_all);
    }

    // A script of scripts/ run by bash with these environment variables and arguments.
    ProgramRun script(const std::string& name, std::vector<std::string> environment,
                      const std::vector<std::string>& arguments) {
        // /usr/bin/env takes the NAME=value words first, then the command. The list ends as bash,
        // the script path and its arguments, so FIGSPLIT and FAKE_RECORDS reach the script and
        // whatever it runs.
        environment.push_back("FIGSPLIT=" + fake_);
        environment.push_back("FAKE_RECORDS=" + records_);
        environment.push_back("bash");
        environment.push_back(std::string(FIGSPLIT_SOURCE_DIR) + "/scripts/" + name);
        environment.insert(environment.end(), arguments.begin(), arguments.end());
        return testing::runProgram("/usr/bin/env", environment);
    }

    // Every recorded run's arguments, by process id.
    std::map<int, std::vector<std::string>> records() {
        std::map<int, std::vector<std::string>> all;
        for (const std::string& name : testing::directoryEntries(records_)) {
            std::ifstream file(records_ + "/" + name, std::ios::binary);
            std::vector<std::string> arguments;
            // Splits the record on NUL; an empty argument still yields an empty element.
            for (std::string argument; std::getline(file, argument, '\0');) {
                arguments.push_back(argument);
            }
            // Keyed by the process id taken from the file name, so the map is ordered by pid, not
            // by the order the runs started.
            all[std::stoi(name)] = arguments;
        }
        return all;
    }

    // Any entry starting with .figsplit-parts left in the test directory means the recipe did not
    // clean up its parts.
    std::vector<std::string> partDirectories() {
        std::vector<std::string> found;
        for (const std::string& name : testing::directoryEntries(dir_.path())) {
            if (name.starts_with(".figsplit-parts")) found.push_back(name);
        }
        return found;
    }

    std::string records_;
    std::string fake_;
};

// `plan` prints nothing and fails with one line when it cannot; the split points divide the
// time from the first frame (here at 100 s) to the end.
TEST_F(SpanScripts, PlanSplitsFromTheFirstFrameOrFailsWithOneLine) {
    const std::string plain = testPattern("plain.mp4", "64x48", 4, "-c:v libx264 -bf 0");
    // The 4 s clip shifted so that its first frame lies near 100 s.
    const std::string late = make("late.ts", "-i " + q(plain) +
                                                 " -c copy -muxdelay 0 -muxpreload 0"
                                                 " -output_ts_offset 100 -f mpegts");
    const double first = probeMovie(late).frames.front().time.seconds();
    ASSERT_NEAR(first, 100, 1e-3);
    const double end = first + 4;
    // "plan" with N = 4 should print four spans, one per line.
    const std::vector<std::string> arguments{"plan", late, "4"};
    const ProgramRun split = script("figsplit-spans.sh", {}, arguments);
    ASSERT_EQ(split.exitStatus, 0) << split.stderrText;
    std::vector<double> points;
    std::istringstream lines(split.stdoutText);
    std::vector<std::string> spans;
    for (std::string line; std::getline(lines, line);) spans.push_back(line);
    ASSERT_EQ(spans.size(), 4u) << split.stdoutText;
    // The outer bounds are 0 and 1000000000, not the first frame and the end, so no frame falls
    // outside the parts.
    EXPECT_TRUE(spans.front().starts_with("0-")) << spans.front();
    EXPECT_TRUE(spans.back().ends_with("-1000000000")) << spans.back();
    // Each cut ends one span and begins the next, and the cuts divide first to end evenly. For i =
    // 2 the point must be within 0.06 of 100 + 4 * 2 / 4 = 102.
    for (size_t i = 1; i < spans.size(); ++i) {
        const std::string point = spans[i].substr(0, spans[i].find('-'));
        EXPECT_TRUE(spans[i - 1].ends_with("-" + point)) << spans[i - 1] << " " << spans[i];
        EXPECT_NEAR(std::stod(point), first + (end - first) * static_cast<double>(i) / 4, 0.06);
    }

    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    const Case cases[] = {
        {{"plan", dir_.file("missing.mp4"), "3"},
         "figsplit-spans: cannot read the duration: " + dir_.file("missing.mp4") +
             ": No such file or directory\n"},
        {{"plan", plain, "0"}, "figsplit-spans: N must be a positive whole number, not \"0\"\n"},
        {{"plan", plain, "100000"},
         "figsplit-spans: 100000 spans of " + plain + " would be shorter than a millisecond\n"},
        {{"run", dir_.file("missing.mp4"), dir_.file("out.mov"), "3"},
         "figsplit-spans: cannot read the duration: " + dir_.file("missing.mp4") +
             ": No such file or directory\n"},
    };
    // Each failure prints nothing on stdout and exactly one line on stderr, and exits 1.
    for (const Case& c : cases) {
        const ProgramRun run = script("figsplit-spans.sh", {}, c.arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stdoutText, "");
        EXPECT_EQ(run.stderrText, c.says);
    }
    // No record means figsplit was never started for any failing case, not even by "run".
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(fs::exists(dir_.file("out.mov")));
}

// Paths and option values reach figsplit as given, whatever a shell would make of them; each
// job gets its share of the processors unless the options say how many threads.
TEST_F(SpanScripts, ArgumentsReachFigsplitAsGiven) {
    const std::string plain = testPattern("plain.mp4", "64x48", 2, "-c:v libx264 -bf 0");
    const int processors = std::stoi(testing::commandOutput("nproc"));
    // Half the processors, at least 1. With 8 processors each of two jobs gets --threads 4; with 1
    // processor each still gets 1.
    const std::string half = std::to_string(std::max(1, processors / 2));
    // A range list holding ", " and a quality with `$` and a quote, which a shell would split or
    // expand if it reread them.
    const std::vector<std::string> options{"--ranges", "0-0.5, 1-2", "--quality", "$x'"};
    auto with = [&options](std::vector<std::string> before) {
        before.insert(before.end(), options.begin(), options.end());
        return before;
    };
    struct Case {
        std::string name;
        std::string jobs;                  // JOBS
        std::vector<std::string> options;  // given to the recipe
        std::vector<std::string> passed;   // what each job gets after its span
    };
    // The names hold shell metacharacters, spaces, quotes, braces and backquotes. JOBS=1 gives the
    // one job every processor. Four jobs per processor give each job 1 thread. Options with their
    // own --threads pass through unchanged, with nothing added.
    const Case cases[] = {
        {"a;b.mp4", "2", options, with({"--threads", half})},
        {"with  spaces.mp4", "2", options, with({"--threads", half})},
        {"$HOME.mp4", "2", options, with({"--threads", half})},
        {"it's {} {1}.mp4", "2", options, with({"--threads", half})},
        {"`touch x`.mp4", "2", options, with({"--threads", half})},
        {"one job.mp4", "1", options, with({"--threads", std::to_string(processors)})},
        {"more jobs.mp4", std::to_string(processors * 4), options, with({"--threads", "1"})},
        {"own threads.mp4", "2", with({"--threads", "3"}), with({"--threads", "3"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so records() holds this case's runs alone.
        fs::remove_all(records_);
        fs::create_directory(records_);
        const std::string input = dir_.file(c.name);
        fs::copy_file(plain, input, fs::copy_options::overwrite_existing);
        const std::string output = dir_.file("out " + c.name + ".mov");
        std::vector<std::string> arguments{"run", input, output, "2"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProgramRun run = script("figsplit-spans.sh", {"JOBS=" + c.jobs}, arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
        const auto all = records();
        // Two parts of N = 2 and one join.
        ASSERT_EQ(all.size(), 3u);
        std::vector<std::vector<std::string>> jobs;
        std::vector<std::string> join;
        for (const auto& [pid, recorded] : all) {
            if (!recorded.empty() && recorded[0] == "--join") {
                join = recorded;
            } else {
                jobs.push_back(recorded);
            }
        }
        ASSERT_EQ(jobs.size(), 2u);
        // Sorted by output path, so part-1 comes before part-2 whatever the pids.
        std::sort(jobs.begin(), jobs.end(),
                  [](const auto& x, const auto& y) { return x.at(1) < y.at(1); });
        for (size_t k = 0; k < jobs.size(); ++k) {
            // Each job must have at least the input, its part path, --span and the span; the
            // options follow.
            ASSERT_GE(jobs[k].size(), 4u);
            EXPECT_EQ(jobs[k][0], input);
            EXPECT_TRUE(jobs[k][1].ends_with("/part-" + std::to_string(k + 1) + ".mov"));
            EXPECT_EQ(jobs[k][2], "--span");
            EXPECT_EQ(std::vector<std::string>(jobs[k].begin() + 4, jobs[k].end()), c.passed);
        }
        EXPECT_TRUE(jobs[0][3].starts_with("0-")) << jobs[0][3];
        EXPECT_TRUE(jobs[1][3].ends_with("-1000000000")) << jobs[1][3];
        // The join gets the output and then the parts in span order.
        EXPECT_EQ(join, (std::vector<std::string>{"--join", output, jobs[0][1], jobs[1][1]}));
        EXPECT_TRUE(contents(output) == "joined\n");
        EXPECT_TRUE(partDirectories().empty());
    }
    // A backquoted name run by a shell would have made `x`, here or in the working directory.
    EXPECT_FALSE(fs::exists(dir_.file("x")));
    EXPECT_FALSE(fs::exists("x"));
}

// A signal to the recipe (as `timeout` sends) stops its jobs, or the join, first, then removes
// the parts, and the recipe ends by that signal.
TEST_F(SpanScripts, ASignalStopsTheJobsBeforeTheCleanUp) {
    const std::string plain = testPattern("plain.mp4", "64x48", 2, "-c:v libx264 -bf 0");
    struct Case {
        std::string sleeper;  // the stand-in that sleeps
        size_t started;       // runs recorded when the signal comes: 2 jobs, or 3 and the join
    };
    for (const Case& c : {Case{"FAKE_SLEEP=60", 2}, Case{"FAKE_JOIN_SLEEP=60", 4}}) {
        SCOPED_TRACE(c.sleeper);
        fs::remove_all(records_);
        fs::create_directory(records_);
        // The recipe runs in the background while the loop polls up to 200 times, 0.05 s apart,
        // until the expected number of runs is recorded; then it sends TERM. `wait` gives 128 + 15
        // = 143 when the recipe ends by that signal. With N = 3, the join case sees three jobs
        // finish and the join start, which makes 4 records.
        const std::string command =
            "FIGSPLIT=" + q(fake_) + " FAKE_RECORDS=" + q(records_) + " " + c.sleeper +
            " JOBS=2 bash " + q(std::string(FIGSPLIT_SOURCE_DIR) + "/scripts/figsplit-spans.sh") +
            " run " + q(plain) + " " + q(dir_.file("out.mov")) +
            " 3 & runner=$!; for i in $(seq 200); do [ $(ls " + q(records_) + " | wc -l) -ge " +
            std::to_string(c.started) +
            " ] && break; sleep 0.05; done; kill -TERM $runner; wait $runner; echo $?";
        EXPECT_EQ(testing::commandOutput(command), "143\n");
        const auto all = records();
        // More records than were waited for would mean a job or the join started after the signal.
        EXPECT_EQ(all.size(), c.started) << "a run started after the signal";
        for (const auto& [pid, arguments] : all) {
            // Gone, or a zombie no one has reaped yet.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            EXPECT_TRUE(text.empty() || text.find(") Z ") != std::string::npos)
                << "run " << pid << " goes on: " << text;
        }
        EXPECT_TRUE(partDirectories().empty());
        EXPECT_FALSE(fs::exists(dir_.file("out.mov")));
    }
}

TEST_F(SpanScripts, TheSlurmTaskRunsItsSpanWithTheArgumentsAsGiven) {
    const std::string script = std::string(FIGSPLIT_SOURCE_DIR) + "/scripts/figsplit-slurm.sh";
    // `bash -n` only parses the script, so a syntax error fails here without running anything.
    EXPECT_EQ(std::system(("bash -n " + q(script)).c_str()), 0);

    // Both the input name and the parts directory hold characters a shell would reread.
    const std::string input = testPattern("a;b $HOME.mp4", "64x48", 2, "-c:v libx264 -bf 0");
    const std::string parts = dir_.file("parts `x`");
    // The CPUs Slurm gives a task become its threads, unless the options say how many.
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> options;
        std::vector<std::string> passed;  // after the span
    };
    // Without SLURM_CPUS_PER_TASK, no --threads is added. With it, --threads 3 comes before the
    // options. Options that give their own --threads keep them, with nothing added.
    const Case cases[] = {
        {{}, {"--ranges", "0-0.5, 1-2"}, {"--ranges", "0-0.5, 1-2"}},
        {{"SLURM_CPUS_PER_TASK=3"},
         {"--ranges", "0-0.5, 1-2"},
         {"--threads", "3", "--ranges", "0-0.5, 1-2"}},
        {{"SLURM_CPUS_PER_TASK=3"}, {"--threads", "1"}, {"--threads", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passed.size());
        fs::remove_all(records_);
        fs::create_directory(records_);
        // Each array task runs separately, its index given by SLURM_ARRAY_TASK_ID.
        for (int task = 0; task < 2; ++task) {
            std::vector<std::string> environment = c.environment;
            environment.push_back("SLURM_ARRAY_TASK_ID=" + std::to_string(task));
            std::vector<std::string> arguments{input, parts, "2"};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            const ProgramRun run = this->script("figsplit-slurm.sh", environment, arguments);
            EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
        }
        std::vector<std::vector<std::string>> tasks;
        for (const auto& [pid, arguments] : records()) tasks.push_back(arguments);
        // Vectors compare element by element. The input is the same for both tasks, so the part
        // path decides, putting part-0 before part-1.
        std::sort(tasks.begin(), tasks.end());
        ASSERT_EQ(tasks.size(), 2u);
        for (int task = 0; task < 2; ++task) {
            const auto& arguments = tasks[static_cast<size_t>(task)];
            ASSERT_GE(arguments.size(), 4u);
            EXPECT_EQ(arguments[0], input);
            // The part's number is the task index, counted from 0.
            EXPECT_EQ(arguments[1], parts + "/part-" + std::to_string(task) + ".mov");
            EXPECT_EQ(arguments[2], "--span");
            EXPECT_EQ(std::vector<std::string>(arguments.begin() + 4, arguments.end()), c.passed);
        }
        EXPECT_TRUE(tasks[0][3].starts_with("0-"));
        // Task 0's span ends where task 1's begins, so the two spans meet with no gap.
        EXPECT_EQ(tasks[0][3].substr(tasks[0][3].find('-') + 1),
                  tasks[1][3].substr(0, tasks[1][3].find('-')));
        EXPECT_TRUE(tasks[1][3].ends_with("-1000000000"));
    }
}

}  // namespace
}  // namespace figsplit
