#pragma once
// Image mode: still picture in, PNG cut-out with a transparent background out, then the
// "size " and "persontop " lines. Returns 0; every failure ends the process through fail().
#include <memory>
#include <string>

#include "platform/segmenter.h"
#include "report/settings.h"

namespace figsplit {

// `kept`: models kept from earlier runs of the process (a batch), or null.
int runImageMode(const std::string& inputPath, const std::string& outputPath,
                 Precision precision = Precision::automatic, People people = People::all,
                 std::shared_ptr<KeptModels> kept = nullptr);

}  // namespace figsplit
