#pragma once
// The tag a movie part carries (a run with --span): what the join needs to check that parts
// belong together. Written as text in the part's metadata:
//
//   figsplit-part 1
//   output matte
//   source size W H; duration V/T; first V/T; matrix A B C D TX TY
//   settings quality Q; long-edge N; smooth R; people P; ranges S-E,... | none; plan bf16|fp32
//   span S E
//   end 0|1
//
// "source" and "settings" are compared as whole lines: parts of one movie made with one set of
// settings have equal lines. "end 1" says that no frame of the source lies at or after E.
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/movie.h"
#include "platform/media_time.h"
#include "report/settings.h"

namespace figsplit {

struct PartTag {
    std::string output = "matte";  // what the part holds; only matte parts can be joined
    std::string source;
    std::string settings;
    MovieSpan span;
    bool reachesEnd = false;
};

// The source's identity: its stored size, duration, first frame's time (whose timescale is
// the time base) and display matrix.
std::string sourceIdentity(const Size2D& naturalSize, const MediaTime& duration,
                           const MediaTime& firstFrame, const AffineTransform& transform);
// Every setting that changes the mattes, and the arithmetic the model ran in (`plan`, as
// arithmeticPlan says: parts computed in bfloat16 and in fp32 differ slightly).
std::string settingsIdentity(const Settings& settings, std::string_view plan);
// The plan recorded in a settings line; empty when it records none.
std::string_view planOf(std::string_view settings);

std::string formatPartTag(const PartTag& tag);
// Null when the text is not a tag of this form.
std::optional<PartTag> parsePartTag(std::string_view text);

// The shortest decimal text that reads back as the same double.
std::string exactNumber(double value);

}  // namespace figsplit
