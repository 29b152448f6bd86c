// The detectors' table: one line per detector, in the order they run. A new kind of fault is a
// new file with its maker, and a line here.
#include "detect/detector.h"

namespace scan::detect {

namespace {

const TableEntry kTable[] = {
    {"non-finite samples: NaN and infinities", MakeNonFinite},
    {"dropouts: exact zeros cut into the signal", MakeZeros},
    {"clipping: flat tops", MakeClipping},
    {"over-range: float samples beyond full scale", MakeOverRange},
    {"discontinuities: clicks and lost frames", MakeDiscontinuities},
    {"repeats: frames played again", MakeRepeats},
    {"periodic clicks: clicks at a fixed interval", MakePeriodicClicks},
    {"pops: a click in digital silence", MakePops},
    {"DC offset: a mean away from zero", MakeDcOffset},
    {"channels: a channel silent or far below the others", MakeChannels},
};

}  // namespace

const TableEntry* DetectorTable(size_t* count) {
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

}  // namespace scan::detect
