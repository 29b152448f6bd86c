#include "events.h"

namespace scan {

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kFormatMismatch:
            return "format_mismatch";
        case Kind::kDropout:
            return "dropout";
        case Kind::kSamplesMissing:
            return "samples_missing";
        case Kind::kRepeat:
            return "repeat";
        case Kind::kClick:
            return "click";
        case Kind::kClipping:
            return "clipping";
        case Kind::kOverRange:
            return "over_range";
        case Kind::kDcOffset:
            return "dc_offset";
        case Kind::kSilentChannel:
            return "silent_channel";
    }
    return "unknown";
}

}  // namespace scan
