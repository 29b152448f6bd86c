// A detector: one room with one job. It reads the shared signal context, keeps its own state
// and adds its events to the context; the analyser runs every detector of the table (table.cpp)
// over each stretch of frames, in order, and merges the events in one place (MergeEvents).
//
// Adding a kind of fault: a file with a Detector, and a line in the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detect/context.h"

namespace scan::detect {

class Detector {
  public:
    virtual ~Detector() = default;
    // A block of frames as decoded, before non-finite samples are held as 0 (they are in the
    // window by the time Analyse sees them). `first`: the block's first frame.
    virtual void Raw(Context& /*ctx*/, const float* /*interleaved*/, size_t /*frames*/,
                     int64_t /*first*/) {}
    // Frames [from, to) are ready: the window holds them with the context's history behind and
    // its lookahead in front (less at the end of the stream). Each frame is given once, in order.
    virtual void Analyse(Context& ctx, int64_t from, int64_t to) = 0;
    // The stream has ended.
    virtual void Finish(Context& /*ctx*/) {}
};

// Where one detector can ask another: a jump found on every channel may be the start of a block
// played again, which the repeat detector knows how to tell.
class RepeatProbe {
  public:
    virtual ~RepeatProbe() = default;
    // Whether the frames from `frame` on are frames played again (told, if so, as its event).
    virtual bool ExplainJump(Context& ctx, int64_t frame) = 0;
};

// What detectors may ask of one another, set up as they are made; it outlives them all.
struct Links {
    RepeatProbe* repeats = nullptr;  // set by the repeat detector
};

// Makes one detector for a stream.
using Maker = std::unique_ptr<Detector> (*)(Context& ctx, Links& links);

// One line of the table: what the detector looks for, and its maker.
struct TableEntry {
    const char* job;
    Maker make;
};

// Every detector, in the order they run over each stretch of frames (table.cpp).
const TableEntry* DetectorTable(size_t* count);

// The makers, one per file.
std::unique_ptr<Detector> MakeNonFinite(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeZeros(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeClipping(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeOverRange(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeDiscontinuities(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeRepeats(Context& ctx, Links& links);
std::unique_ptr<Detector> MakePeriodicClicks(Context& ctx, Links& links);
std::unique_ptr<Detector> MakePops(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeDcOffset(Context& ctx, Links& links);
std::unique_ptr<Detector> MakeChannels(Context& ctx, Links& links);

}  // namespace scan::detect
