// What the inspector finds: events placed in frames of the decoded file, with the figures that
// made each one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scan {

enum class Kind {
    kFormatMismatch,
    kDropout,
    kSamplesMissing,
    kRepeat,
    kClick,
    kClipping,
    kOverRange,
    kDcOffset,
    kSilentChannel,
    kNonFinite,
    kPeriodicClick,
};

// What the outputs show of a kind: its name in the text output and the JSON ("dropout", ...),
// the picture's short label and colour. One line per kind, in events.cpp.
struct KindInfo {
    Kind kind;
    const char* name;
    const char* short_name;
    unsigned char red, green, blue;
};
const KindInfo& InfoOf(Kind kind);

// The name used in the text output and the JSON ("format_mismatch", "dropout", ...).
const char* KindName(Kind kind);

constexpr int kAllChannels = -1;

struct Event {
    Kind kind = Kind::kDropout;
    int64_t start = 0;  // first frame, 0-based in the decoded file
    int64_t end = 0;    // one past the last frame
    int channel = kAllChannels;
    double confidence = 0.0;  // 0..1
    // A note is reported but is not a fault: it does not make the exit status 1 (a quiet LFE
    // channel, a format that cannot be decided).
    bool note = false;
    // The numbers that made the event, in the order they were found, e.g. {"level_before_db", -12}.
    std::vector<std::pair<std::string, double>> evidence;
    // A short sentence for the reader, e.g. "S32_LE fits better".
    std::string detail;
};

// The one place where the detectors' events meet: drops those that another event explains (a
// click at the edge of a repeat or a dropout, a click that is one of a periodic series, any
// figure taken where samples were not finite, within `margin` frames), and sorts the rest by
// their start (then kind, channel and end).
void MergeEvents(std::vector<Event>* events, int64_t margin);

}  // namespace scan
