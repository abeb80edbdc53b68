#include "cli/batch_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/batch.h"
#include "cli/batch_lanes.h"
#include "cli/movie_support.h"
#include "platform/cpu_budget.h"
#include "platform/engine/thread_tuner.h"
#include "platform/imaging/imaging.h"
#include "report/report.h"
#include "still/image_mode.h"

namespace figsplit {

int runOne(const Settings& settings, const std::string& inputPath, const std::string& outputPath,
           std::shared_ptr<KeptModels> kept) {
    if (modeForInput(inputPath) == Mode::image)
        return runImageMode(inputPath, outputPath, settings.precision, settings.people,
                            std::move(kept));
    // The join copies matte streams only, so a cut-out part could never become a movie.
    if (settings.span && settings.cutout) {
        fail(
            "span: cut-out movies are not made in spans (the join puts mattes together "
            "only); make the matte in spans, or the cut-out in one run");
    }
    return movieSupport().runVideoMode(settings, inputPath, outputPath, std::move(kept));
}

void failOnBadValues(const CommandLine& commandLine) {
    if (commandLine.badThreads) {
        fail("threads: \"" + escapeControlCharacters(*commandLine.badThreads) +
             "\" is not a whole number from 0 to " + std::to_string(kMostThreads));
    }
    if (commandLine.badPeople) {
        fail("people: \"" + escapeControlCharacters(*commandLine.badPeople) +
             "\" is not all or main");
    }
}

std::vector<int> laneShares(int budget) {
    const int lanes = std::clamp(budget, 1, kPhotoLanes);
    std::vector<int> shares;
    for (int k = 0; k < lanes; ++k) shares.push_back(budget / lanes + (k < budget % lanes ? 1 : 0));
    return shares;
}

int runBatch(int argc, char** argv) {
    const std::optional<BatchCommand> command = parseBatchCommand(argc, argv);
    if (!command || command->commandLine.positional.empty()) fail(kBatchUsageText);
    const CommandLine& commandLine = command->commandLine;
    if (command->spanGiven) {
        fail(
            "batch: --span is not taken in a batch: each input is made whole (make a movie's "
            "parts with single runs)");
    }
    failOnBadValues(commandLine);
    struct stat st {};
    if (::stat(command->directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("batch: \"" + escapeControlCharacters(command->directory) +
             "\" is not an existing directory");
    }
    const std::vector<std::string> inputs = expandInputs(commandLine.positional, std::cin);
    std::vector<std::string> outputs;
    for (const std::string& input : inputs) {
        outputs.push_back(batchOutputPath(command->directory, input));
    }
    if (const std::string refusal = collidingOutputs(inputs, outputs); !refusal.empty())
        fail(refusal);

    setCpuBudget(static_cast<int>(commandLine.settings.threads));
    // From here a failure ends its input's run only: the run's objects come down as the failure
    // unwinds (threads joined, an uncommitted output removed) and the next input starts.
    setFailuresUnwind(true);
    const auto runInput = [&](size_t k, const std::shared_ptr<KeptModels>& kept) {
        log("input " + escapeControlCharacters(inputs[k]));
        try {
            runOne(commandLine.settings, absolutePath(inputs[k]), absolutePath(outputs[k]), kept);
            return true;
        } catch (const RunFailed&) {
        } catch (const std::bad_alloc&) {
            log("error out of memory");
        } catch (const std::exception& error) {
            log(std::string("error ") + error.what());
        }
        return false;
    };
    // Photos go to lanes, one per share of the budget; a movie (with threads of its own, and
    // a thread count it tunes to the load) and a very large photo run alone on the whole budget
    // once the photos before them are done, on the first lane's models.
    const std::vector<int> shares = laneShares(cpuBudget());
    std::vector<std::shared_ptr<KeptModels>> kept;
    for (size_t k = 0; k < shares.size(); ++k) kept.push_back(makeKeptModels());
    std::optional<PhotoLanes> lanes;
    try {
        if (shares.size() > 1) lanes.emplace(shares, kept);
    } catch (const std::system_error&) {
        lanes.reset();  // no thread to be had: one photo at a time
    }
    // Before each photo, as many lanes open as the CPUs other processes leave free hold whole
    // shares: a batch beside another job, or GNU parallel running two batches, runs fewer at once.
    OthersBusy othersBusy = OthersBusy::sinceProgramStart();
    double busy = 0;
    size_t failed = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (lanes && modeForInput(inputs[k]) == Mode::image &&
            storedPixels(inputs[k]).value_or(0) <= kLanePixels) {
            busy = othersBusy.sample().value_or(busy);
            const int free = engine::ThreadTuner::startingThreads(cpuBudget(), busy);
            const size_t open = static_cast<size_t>(free) * shares.size() /
                                static_cast<size_t>(std::max(cpuBudget(), 1));
            lanes->run(
                [&runInput, k](const std::shared_ptr<KeptModels>& laneKept) {
                    return runInput(k, laneKept);
                },
                open);
            continue;
        }
        if (lanes) failed += lanes->finish();
        if (!runInput(k, kept[0])) ++failed;
    }
    if (lanes) failed += lanes->finish();
    lanes.reset();
    setFailuresUnwind(false);
    if (failed > 0) {
        fail("batch: " + std::to_string(failed) + " of " + std::to_string(inputs.size()) +
             " inputs failed");
    }
    log("inputs " + std::to_string(inputs.size()));
    return 0;
}

}  // namespace figsplit
