#include "cli/batch_run.h"

#include <sys/stat.h>

#include <iostream>
#include <new>
#include <utility>
#include <vector>

#include "cli/batch.h"
#include "platform/cpu_budget.h"
#include "report/report.h"
#include "still/image_mode.h"
#include "video/video_mode.h"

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
    return runVideoMode(settings, inputPath, outputPath, std::move(kept));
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
    const std::shared_ptr<KeptModels> kept = makeKeptModels();
    size_t failed = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        log("input " + escapeControlCharacters(inputs[k]));
        try {
            runOne(commandLine.settings, absolutePath(inputs[k]), absolutePath(outputs[k]), kept);
        } catch (const RunFailed&) {
            ++failed;
        } catch (const std::bad_alloc&) {
            log("error out of memory");
            ++failed;
        } catch (const std::exception& error) {
            log(std::string("error ") + error.what());
            ++failed;
        }
    }
    setFailuresUnwind(false);
    if (failed > 0) {
        fail("batch: " + std::to_string(failed) + " of " + std::to_string(inputs.size()) +
             " inputs failed");
    }
    log("inputs " + std::to_string(inputs.size()));
    return 0;
}

}  // namespace figsplit
