#pragma once
// The join: `figsplit --join OUTPUT PART...` puts movie parts made with --span back together
// into the movie one run over the whole source writes, by stream copy. Returns 0 after
// "frames N"; a refusal ("join: ...") or any other failure ends the process through fail(),
// with nothing written.
#include <string>
#include <vector>

namespace figsplit {

int runJoin(const std::string& outputPath, const std::vector<std::string>& partPaths);

}  // namespace figsplit
