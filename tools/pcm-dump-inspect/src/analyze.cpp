/*
 * Keeps running per-channel totals over interleaved float samples, from which Finish derives peak,
 * RMS, mean and the share of exact zeros. Feed adds each block to the totals and keeps no samples,
 * so memory grows with the channel count, not the stream's length. Finish only reads the totals.
 */
#include "analyze.h"

#include <cmath>

namespace pdi {

struct Analyzer::Impl {
  Format format;
  AnalyzeOptions options;
  std::vector<double> sum, sumsq, peak;
  std::vector<int64_t> zeros;
  int64_t frames = 0;
};

Analyzer::Analyzer(const Format& format, const AnalyzeOptions& options) : impl_(new Impl) {
  impl_->format = format;
  impl_->options = options;
  const size_t ch = static_cast<size_t>(format.channels);
  impl_->sum.assign(ch, 0.0);
  impl_->sumsq.assign(ch, 0.0);
  impl_->peak.assign(ch, 0.0);
  impl_->zeros.assign(ch, 0);
}

Analyzer::~Analyzer() = default;

void Analyzer::Feed(const float* interleaved, size_t frames) {
  const size_t ch = impl_->sum.size();
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < ch; ++c) {
      // With 2 channels, frame 3 of channel 1 is interleaved[7].
      const double v = interleaved[f * ch + c];
      impl_->sum[c] += v;
      impl_->sumsq[c] += v * v;
      impl_->peak[c] = std::max(impl_->peak[c], std::fabs(v));
      impl_->zeros[c] += v == 0.0;
    }
  }
  impl_->frames += static_cast<int64_t>(frames);
}

Analysis Analyzer::Finish() {
  Analysis a;
  a.frames = impl_->frames;
  // With no frames fed, dividing by 1 gives zeros instead of NaN.
  const double n = impl_->frames > 0 ? static_cast<double>(impl_->frames) : 1.0;
  for (size_t c = 0; c < impl_->sum.size(); ++c) {
    ChannelStats s;
    s.peak = impl_->peak[c];
    s.rms = std::sqrt(impl_->sumsq[c] / n);
    s.dc = impl_->sum[c] / n;
    s.zero_share = static_cast<double>(impl_->zeros[c]) / n;
    a.channels.push_back(s);
  }
  return a;
}

}  // namespace pdi
