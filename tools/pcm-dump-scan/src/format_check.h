// Does the content fit its label? Scores candidate formats on samples taken across a raw dump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "format.h"

namespace scan {

struct FormatCheck {
    // False when the content cannot tell (digital silence, white noise): then no verdict is given.
    bool decided = false;
    Format label;
    Format best;               // the candidate that fits best (the label when it fits)
    double label_score = 0.0;  // lower fits better: the samples' first-difference energy over
    double best_score = 0.0;   // their energy; about 2 for noise or a wrong reading
    // A format_mismatch event (file level) when the label does not fit; a note when undecided.
    std::optional<Event> event;
};

// Reads up to a few MiB spread over the file `path` (raw, starting at byte 0).
FormatCheck CheckRawFormat(const std::string& path, const Format& label);
// The same on pieces of a dump's bytes, each starting on a frame of every reading (the first
// bytes of a stream, for one).
FormatCheck CheckFormat(const std::vector<std::vector<uint8_t>>& chunks, const Format& label);

}  // namespace scan
