// The compare mode's picture: A's envelope and B's aligned to it, the delay, gain and residual
// over time, and every event marked across the lanes and labelled in a strip below them.
#pragma once

#include <string>

#include "compare_core.h"
#include "draw.h"

namespace scan {

// Pixel columns of the time axis; the envelopes are kept at this resolution.
constexpr int kComparePlotWidth = 1600;

struct ComparePictureLayout {
    int left = 0;       // first column of the plot area
    int event_row = 0;  // a row of the event strip, where markers are drawn
};

Canvas DrawComparison(const CompareResult& result, const std::string& a_name,
                      const std::string& b_name, ComparePictureLayout* layout = nullptr);

// The column of A's frame in the picture.
int CompareColumn(const CompareResult& result, int64_t a_frame);

// The colour an event of `kind` is marked with.
Rgb CompareColor(const std::string& kind);

}  // namespace scan
