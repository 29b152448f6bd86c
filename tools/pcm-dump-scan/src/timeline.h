// The timeline picture: a lane per channel with its min/max envelope, a level lane, an optional
// spectrogram lane, and every event marked where it happens and labelled. Fed the same frames as
// the analysis, it keeps one column of figures per pixel, so its memory does not grow with the
// file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "draw.h"
#include "events.h"
#include "format.h"

namespace scan {

struct TimelineOptions {
    int width = 1600;          // pixels of the plot area's time axis
    int64_t from = 0;          // first frame shown
    int64_t to = 0;            // one past the last frame shown
    bool spectrogram = false;  // add a spectrogram lane (all channels mixed)
    std::string title;
};

class Timeline {
  public:
    Timeline(const Format& format, const TimelineOptions& options);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Frames in order from options.from on; frames at or past options.to are ignored.
    void Feed(const float* interleaved, size_t frames);
    Canvas Render(const std::vector<Event>& events) const;

    // Where things are, for a reader of the picture (and its tests).
    int XForFrame(int64_t frame) const;  // the pixel column a frame falls in
    int plot_left() const;               // first column of the plot area
    int MarkerRow() const;               // a row of the event strip, where markers are drawn
    static Rgb ColorFor(Kind kind);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scan
