/*
 * Holds the format and options from construction; of these, Render uses only the width. Feed drops
 * its samples and Render ignores the events, so neither affects the white canvas that Render
 * returns.
 */
#include "timeline.h"

namespace pdi {

struct Timeline::Impl {
  Format format;
  TimelineOptions options;
};

Timeline::Timeline(const Format& format, const TimelineOptions& options) : impl_(new Impl) {
  impl_->format = format;
  impl_->options = options;
}

Timeline::~Timeline() = default;

void Timeline::Feed(const float* /*interleaved*/, size_t /*frames*/) {}

Canvas Timeline::Render(const std::vector<Event>& /*events*/) const {
  return Canvas(impl_->options.width, 100, Rgb{255, 255, 255});
}

int Timeline::XForFrame(int64_t /*frame*/) const { return 0; }
int Timeline::plot_left() const { return 0; }
int Timeline::MarkerRow() const { return 0; }
Rgb Timeline::ColorFor(Kind /*kind*/) { return Rgb{255, 0, 0}; }

}  // namespace pdi
