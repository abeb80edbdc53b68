// Video mode end to end on a 10 s 1080p30 H.264 clip of people (made here from opencv-doc's
// vtest.avi with the ffmpeg command-line tool) → 960x540 mattes, for each quality:
//   end-to-end     the whole of video mode (runVideo with the real services)
//   segmentation   the model alone: loading it and one perform per frame, in frame order, on
//                  frames converted beforehand to the size the model asks for
//   decode/encode  the same run with a segmenter that does nothing: decoding, the conversion to
//                  the model's input size, the median, the BGRA expansion and encoding
// and reports frames per second, peak resident memory, and the ratio
// end-to-end / (segmentation + decode/encode), all measured in this run. End to end and
// segmentation run with the default precision (bfloat16 convolutions where the CPU gains from
// them) and with --precision fp32, alternately, and their ratio is printed with oneDNN's ISA.
// Then the cost of the service's people finding: end to end with it and without it (the
// whole-picture pass alone), on the street clip (several small people) and on a clip of one
// large person and no one else (scikit-image's astronaut photo, panned).
// Then peak memory of whole runs on 4K clips of two lengths (it should not grow with length).
// Then the cut-out outputs (ProRes 4444 .mov, VP9 .webm): end to end on the 1080p clip, fps as a
// ratio to the matte output measured in the same run, and peak memory on the two 4K clips.
// Every run happens in its own child process, so that its peak memory is its own.
//
// --people-price: the price of finding every person, as the time of `--people all` over
// `--people main`, both in fp32 (the plan every CPU runs), alternating within each run: 10 s of
// opencv-doc's vtest.avi at its own 768x576 (several small walkers), accurate and balanced; 4 s
// of one large person at 1080p (the astronaut clip), balanced and accurate; and image mode on a
// group photo (a frame of vtest.avi, 768x576 PNG) and on a portrait (the astronaut, 512x512).
// Movies take the least of `runs` runs, photos the least of 5 whole runs in fresh processes.
//
// Usage: video_bench [runs] [--people-only | --cutout-only | --people-price]   (default 2 runs;
// the minimum of the runs is reported; --people-only runs the people-finding comparison alone,
// --cutout-only measures the cut-out outputs and their matte baseline alone)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/memory_policy.h"
#include "platform/engine/precision.h"
#include "platform/engine/wait_policy.h"
#include "still/image_run.h"
#include "video/video_run.h"

namespace {

using namespace figsplit;
using Clock = std::chrono::steady_clock;

const char* const kPeople = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const char* const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

struct ChildResult {
    bool ok = false;
    double wallSeconds = 0;   // fork to exit, measured by the parent
    double maxRssMb = 0;      // the child's peak resident set
    double reported[3] = {};  // what the child sends back
};

// Runs `body` in a child (standard error silenced: the run's own lines) and collects its time,
// peak memory and up to three numbers it reports.
ChildResult inChild(const std::function<bool(double reported[3])>& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 2);
        double reported[3] = {};
        const bool ok = body(reported);
        [[maybe_unused]] ssize_t n = ::write(fds[1], reported, sizeof reported);
        std::_Exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    ChildResult result;
    [[maybe_unused]] ssize_t n = ::read(fds[0], result.reported, sizeof result.reported);
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return result;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A segmenter that asks for the real model's input size and produces no matte.
class NullSegmenter : public Segmenter {
  public:
    explicit NullSegmenter(ImageSize size) : size_(size) {}
    ImageSize inputSize(int64_t, int64_t) const override { return size_; }
    bool perform(const RgbImage&, GreyImage& matte, std::string&) override {
        matte = GreyImage{};
        return true;
    }

  private:
    ImageSize size_;
};

Settings settingsFor(Quality quality) {
    Settings settings;
    settings.quality = quality;
    return settings;
}

struct Best {
    double seconds = 1e300;
    double rssMb = 0;
    void add(double s, double rss) {
        seconds = std::min(seconds, s);
        rssMb = std::max(rssMb, rss);
    }
};

bool endToEnd(const std::string& clip, const std::string& output, Quality quality,
              bool findEveryPerson = true, bool cutout = false,
              Precision precision = Precision::automatic) {
    VideoServices services =
        realVideoServices(SegmenterOptions{findEveryPerson, precision, nullptr});
    Settings settings = settingsFor(quality);
    settings.cutout = cutout;
    return runVideo(settings, clip, output, std::move(services)) == 0;
}

// The cut-out outputs against the matte output, end to end in the same run, and their peak
// memory on 4K sources of two lengths.
bool cutoutRows(const std::string& dir, const std::string& clip, const std::string& clip4kShort,
                const std::string& clip4kLong, int frames, int runs) {
    struct Output {
        const char* name;
        std::string path;
        bool cutout;
    };
    const Output outputs[] = {{"matte .mov", dir + "/matte.mov", false},
                              {"cut-out .mov", dir + "/cutout.mov", true},
                              {"cut-out .webm", dir + "/cutout.webm", true}};
    std::printf("\ncut-out output: end to end, 10 s 1080p30 -> 960x540, best of %d runs\n", runs);
    std::printf("%-9s %-14s %9s %9s %12s %14s\n", "quality", "output", "seconds", "fps",
                "peak RSS MB", "fps / matte");
    for (const Quality quality : {Quality::accurate, Quality::balanced}) {
        Best best[3];
        for (int run = 0; run < runs; ++run) {
            for (size_t i = 0; i < 3; ++i) {
                const Output& o = outputs[i];
                const ChildResult r = inChild(
                    [&](double*) { return endToEnd(clip, o.path, quality, true, o.cutout); });
                if (!r.ok) {
                    std::fprintf(stderr, "a %s run failed\n", o.name);
                    return false;
                }
                best[i].add(r.wallSeconds, r.maxRssMb);
            }
        }
        for (size_t i = 0; i < 3; ++i) {
            std::printf("%-9s %-14s %9.2f %9.1f %12.0f %14.2f\n",
                        quality == Quality::accurate ? "accurate" : "balanced", outputs[i].name,
                        best[i].seconds, frames / best[i].seconds, best[i].rssMb,
                        best[0].seconds / best[i].seconds);
        }
    }
    std::printf("\ncut-out output: 4K sources -> 960x540, peak RSS of a whole run\n");
    std::printf("%-9s %-14s %12s %12s %9s\n", "quality", "output", "2 s (MB)", "6 s (MB)",
                "6 s / 2 s");
    for (const Quality quality : {Quality::accurate, Quality::balanced}) {
        for (size_t i = 0; i < 3; ++i) {
            const Output& o = outputs[i];
            const ChildResult shortRun = inChild(
                [&](double*) { return endToEnd(clip4kShort, o.path, quality, true, o.cutout); });
            const ChildResult longRun = inChild(
                [&](double*) { return endToEnd(clip4kLong, o.path, quality, true, o.cutout); });
            if (!shortRun.ok || !longRun.ok) {
                std::fprintf(stderr, "a 4K %s run failed\n", o.name);
                return false;
            }
            std::printf("%-9s %-14s %12.0f %12.0f %9.2f\n",
                        quality == Quality::accurate ? "accurate" : "balanced", o.name,
                        shortRun.maxRssMb, longRun.maxRssMb, longRun.maxRssMb / shortRun.maxRssMb);
        }
    }
    return true;
}

bool decodeEncode(const std::string& clip, const std::string& output, Quality quality,
                  ImageSize modelInput) {
    VideoServices services = realVideoServices();
    services.makeSegmenter = [modelInput](Quality, bool) {
        return SegmenterResult{std::make_unique<NullSegmenter>(modelInput), {}};
    };
    return runVideo(settingsFor(quality), clip, output, std::move(services)) == 0;
}

// Reports the model's input size (width, height) and the seconds of loading plus performing.
bool segmentationAlone(const std::string& clip, Quality quality, Precision precision,
                       int64_t displayW, int64_t displayH, double reported[3]) {
    // The model's input size, then every frame converted to it (not timed).
    SegmenterResult probe = makeSegmenter(quality, true);
    if (!probe.segmenter) return false;
    const ImageSize input = probe.segmenter->inputSize(displayW, displayH);
    probe.segmenter.reset();

    auto asset = openMovieAsset(clip);
    std::string error;
    auto reader = asset->makeReader(0, error);
    if (!reader || !reader->start()) return false;
    FrameScaler scaler;
    std::vector<RgbImage> frames;
    DecodedSample sample;
    while (reader->nextSample(sample)) {
        if (!sample.image) continue;
        RgbImage upright;
        if (!frameToUprightRgb(*sample.image, Orientation::up, input.width, input.height, scaler,
                               upright, error)) {
            return false;
        }
        frames.push_back(std::move(upright));
    }

    const auto start = Clock::now();
    SegmenterResult loaded =
        makeSegmenter(quality, true, SegmenterOptions{true, precision, nullptr});
    if (!loaded.segmenter) return false;
    GreyImage matte;
    for (const RgbImage& frame : frames) {
        if (!loaded.segmenter->perform(frame, matte, error)) return false;
    }
    reported[0] = static_cast<double>(input.width);
    reported[1] = static_cast<double>(input.height);
    reported[2] = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

}  // namespace

// --people all over --people main in fp32, movies and photos, in one run.
int peoplePrice(int runs) {
    char pattern[] = "/tmp/figsplit-people-price-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string street = dir + "/street768.mp4";
    const std::string large = dir + "/large1080.mp4";
    const std::string group = dir + "/group.png";
    const std::string output = dir + "/matte.mov";
    std::printf("making the clips...\n");
    std::fflush(stdout);
    shell("ffmpeg -nostdin -y -v error -i " + std::string(kPeople) +
          " -t 10 -c:v libx264 -preset fast -pix_fmt yuv420p " + street);
    shell("ffmpeg -nostdin -y -v error -loop 1 -framerate 30 -i " + std::string(kAstronaut) +
          " -vf \"scale=1920:1920,crop=1920:1080:0:'420+400*sin(2*PI*t/5)'\" -t 4 -c:v libx264 "
          "-preset fast -pix_fmt yuv420p " +
          large);
    shell("ffmpeg -nostdin -y -v error -ss 3 -i " + std::string(kPeople) + " -frames:v 1 " + group);

    std::printf("\n--people all over --people main, --precision fp32; oneDNN ISA %s\n",
                engine::cpuIsaName().c_str());
    std::printf("%-28s %12s %12s %9s\n", "input", "main (s)", "all (s)", "all/main");
    struct Movie {
        const char* name;
        const std::string* path;
        Quality quality;
    };
    const Movie movies[] = {
        {"vtest 768x576 10 s accurate", &street, Quality::accurate},
        {"vtest 768x576 10 s balanced", &street, Quality::balanced},
        {"one large 1080p 4 s balanced", &large, Quality::balanced},
        {"one large 1080p 4 s accurate", &large, Quality::accurate},
    };
    for (const Movie& movie : movies) {
        Best mainOnly, every;
        for (int run = 0; run < runs; ++run) {
            for (const bool find : {false, true}) {
                const ChildResult r = inChild([&](double*) {
                    return endToEnd(*movie.path, output, movie.quality, find, false,
                                    Precision::fp32);
                });
                if (!r.ok) {
                    std::fprintf(stderr, "a %s run failed\n", movie.name);
                    return 1;
                }
                (find ? every : mainOnly).add(r.wallSeconds, r.maxRssMb);
            }
        }
        std::printf("%-28s %12.2f %12.2f %9.2f\n", movie.name, mainOnly.seconds, every.seconds,
                    every.seconds / mainOnly.seconds);
        std::fflush(stdout);
    }
    const std::pair<const char*, std::string> photos[] = {{"group photo 768x576", group},
                                                          {"portrait 512x512", kAstronaut}};
    for (const auto& [name, path] : photos) {
        Best mainOnly, every;
        for (int run = 0; run < 5; ++run) {
            for (const bool find : {false, true}) {
                const ChildResult r = inChild([&, p = path](double*) {
                    SegmenterOptions options;
                    options.findEveryPerson = find;
                    options.precision = Precision::fp32;
                    return cutOut(p, dir + "/cut.png", realImageServices(options)).failure.empty();
                });
                if (!r.ok) {
                    std::fprintf(stderr, "a %s run failed\n", name);
                    return 1;
                }
                (find ? every : mainOnly).add(r.wallSeconds, r.maxRssMb);
            }
        }
        std::printf("%-28s %12.3f %12.3f %9.2f\n", name, mainOnly.seconds, every.seconds,
                    every.seconds / mainOnly.seconds);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}

int main(int argc, char** argv) {
    figsplit::chooseOpenMpWaiting(argv);
    figsplit::returnFreedMemoryPromptly();  // as the tool itself does
    int runs = 2;
    bool peopleOnly = false;
    bool cutoutOnly = false;
    bool peoplePriceOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--people-only") {
            peopleOnly = true;
        } else if (std::string(argv[i]) == "--cutout-only") {
            cutoutOnly = true;
        } else if (std::string(argv[i]) == "--people-price") {
            peoplePriceOnly = true;
        } else {
            runs = std::max(1, std::atoi(argv[i]));
        }
    }
    if (!std::filesystem::exists(kPeople)) {
        std::fprintf(stderr, "needs %s (the opencv-doc package)\n", kPeople);
        return 1;
    }
    if (peoplePriceOnly) return peoplePrice(runs);
    char pattern[] = "/tmp/figsplit-video-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string clip = dir + "/people1080.mp4";
    const std::string output = dir + "/matte.mov";
    constexpr int kFrames = 300;

    std::printf("making the clips...\n");
    std::fflush(stdout);
    // 30 s of the source at three times its speed: 300 distinct 1080p frames at 30 per second.
    shell("ffmpeg -nostdin -y -v error -i " + std::string(kPeople) +
          " -vf setpts=PTS/3,scale=1920:1080,fps=30 -t 10 -c:v libx264 -preset fast -bf 2 "
          "-pix_fmt yuv420p " +
          clip);
    // One large person and no one else: the photo panned up and down over 10 s.
    const std::string clipLarge = dir + "/large1080.mp4";
    shell("ffmpeg -nostdin -y -v error -loop 1 -framerate 30 -i " + std::string(kAstronaut) +
          " -vf \"scale=1920:1920,crop=1920:1080:0:'420+400*sin(2*PI*t/5)'\" -t 10 -c:v libx264 "
          "-preset fast -pix_fmt yuv420p " +
          clipLarge);
    const std::string clip4kShort = dir + "/people4k-2s.mp4";
    const std::string clip4kLong = dir + "/people4k-6s.mp4";
    for (const auto& [path, seconds] : {std::pair{clip4kShort, 2}, std::pair{clip4kLong, 6}}) {
        if (peopleOnly) break;
        shell("ffmpeg -nostdin -y -v error -i " + std::string(kPeople) +
              " -vf setpts=PTS/3,scale=3840:2160,fps=30 -t " + std::to_string(seconds) +
              " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + path);
    }

    if (cutoutOnly) {
        const bool ok = cutoutRows(dir, clip, clip4kShort, clip4kLong, kFrames, runs);
        std::filesystem::remove_all(dir);
        return ok ? 0 : 1;
    }

    if (!peopleOnly)
        std::printf("\n1080p30, 10 s, %d frames -> 960x540; best of %d runs\n", kFrames, runs);
    if (!peopleOnly)
        std::printf("oneDNN ISA %s; bfloat16 rule row: %s\n", engine::cpuIsaName().c_str(),
                    engine::bf16IsaName(engine::bf16Isa()));
    if (!peopleOnly)
        std::printf("%-9s %-15s %9s %9s %12s\n", "quality", "stage", "seconds", "fps",
                    "peak RSS MB");
    for (const Quality quality : {Quality::accurate, Quality::balanced}) {
        if (peopleOnly) break;
        const char* name = quality == Quality::accurate ? "accurate" : "balanced";
        Best whole, segmentation, baseline, wholeFp32, segmentationFp32;
        ImageSize modelInput;
        for (int run = 0; run < runs; ++run) {
            // The default precision and fp32 alternate within each run.
            for (const Precision precision : {Precision::automatic, Precision::fp32}) {
                const ChildResult seg = inChild([&](double reported[3]) {
                    return segmentationAlone(clip, quality, precision, 1920, 1080, reported);
                });
                if (!seg.ok) {
                    std::fprintf(stderr, "segmentation alone failed\n");
                    return 1;
                }
                modelInput = ImageSize{static_cast<int64_t>(seg.reported[0]),
                                       static_cast<int64_t>(seg.reported[1])};
                (precision == Precision::fp32 ? segmentationFp32 : segmentation)
                    .add(seg.reported[2], seg.maxRssMb);
                const ChildResult all = inChild([&](double*) {
                    return endToEnd(clip, output, quality, true, false, precision);
                });
                if (!all.ok) {
                    std::fprintf(stderr, "a run failed\n");
                    return 1;
                }
                (precision == Precision::fp32 ? wholeFp32 : whole)
                    .add(all.wallSeconds, all.maxRssMb);
            }
            const ChildResult base =
                inChild([&](double*) { return decodeEncode(clip, output, quality, modelInput); });
            if (!base.ok) {
                std::fprintf(stderr, "a run failed\n");
                return 1;
            }
            baseline.add(base.wallSeconds, base.maxRssMb);
        }
        const auto row = [&](const char* stage, const Best& best) {
            std::printf("%-9s %-15s %9.2f %9.1f %12.0f\n", name, stage, best.seconds,
                        kFrames / best.seconds, best.rssMb);
        };
        row("end-to-end", whole);
        row("segmentation", segmentation);
        row("end-to-end fp32", wholeFp32);
        row("segment. fp32", segmentationFp32);
        row("decode/encode", baseline);
        std::printf("%-9s default / fp32 (%s): end-to-end %.3f, segmentation %.3f\n", name,
                    engine::cpuIsaName().c_str(), whole.seconds / wholeFp32.seconds,
                    segmentation.seconds / segmentationFp32.seconds);
        std::printf(
            "%-9s model input %lldx%lld; end-to-end / (segmentation + decode/encode) = "
            "%.2f\n",
            name, static_cast<long long>(modelInput.width),
            static_cast<long long>(modelInput.height),
            whole.seconds / (segmentation.seconds + baseline.seconds));
    }

    std::printf(
        "\npeople finding: end to end with it (on) and without it (off), 10 s 1080p30 -> "
        "960x540, best of %d runs\n",
        runs);
    std::printf("%-9s %-12s %9s %9s %9s\n", "quality", "clip", "fps off", "fps on", "on/off");
    for (const Quality quality : {Quality::accurate, Quality::balanced}) {
        for (const auto& [name, path] :
             {std::pair{"street", clip}, std::pair{"one large", clipLarge}}) {
            Best off, on;
            for (int run = 0; run < runs; ++run) {
                const ChildResult a =
                    inChild([&](double*) { return endToEnd(path, output, quality, false); });
                const ChildResult b =
                    inChild([&](double*) { return endToEnd(path, output, quality, true); });
                if (!a.ok || !b.ok) {
                    std::fprintf(stderr, "a people-finding run failed\n");
                    return 1;
                }
                off.add(a.wallSeconds, a.maxRssMb);
                on.add(b.wallSeconds, b.maxRssMb);
            }
            std::printf("%-9s %-12s %9.1f %9.1f %9.2f\n",
                        quality == Quality::accurate ? "accurate" : "balanced", name,
                        kFrames / off.seconds, kFrames / on.seconds, on.seconds / off.seconds);
        }
    }

    if (peopleOnly) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    std::printf("\n4K sources -> 960x540, peak RSS of a whole run\n");
    std::printf("%-9s %12s %12s %9s\n", "quality", "2 s (MB)", "6 s (MB)", "6 s / 2 s");
    for (const Quality quality : {Quality::accurate, Quality::balanced}) {
        const ChildResult shortRun =
            inChild([&](double*) { return endToEnd(clip4kShort, output, quality); });
        const ChildResult longRun =
            inChild([&](double*) { return endToEnd(clip4kLong, output, quality); });
        if (!shortRun.ok || !longRun.ok) {
            std::fprintf(stderr, "a 4K run failed\n");
            return 1;
        }
        std::printf("%-9s %12.0f %12.0f %9.2f\n",
                    quality == Quality::accurate ? "accurate" : "balanced", shortRun.maxRssMb,
                    longRun.maxRssMb, longRun.maxRssMb / shortRun.maxRssMb);
    }
    if (!cutoutRows(dir, clip, clip4kShort, clip4kLong, kFrames, runs)) return 1;
    std::filesystem::remove_all(dir);
    return 0;
}
