// The compare mode's parts, shared by its rooms (compare_*.cpp): the constants that tie them
// together, the window over a stream both passes read through, the link of a B channel to an A
// channel, and the figures that one room hands the next.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compare_core.h"
#include "dsp.h"

namespace scan::cmp {

// A window's correlation peak counts when it stands this many standard deviations above the
// correlation's mean over the searched lags: unrelated signals reach about 4 over ten thousand
// lags.
inline constexpr double kMinPeakZ = 7.0;
// When the cross-spectrum's power sits in fewer bins than this (a steady tone or a few), the
// delay is ambiguous to within periods; the peaks at least this high against the first are the
// candidates.
inline constexpr double kLineBins = 64.0;
// Below this many bins (a low sweep, a few partials) the whitened peak is blunt and easily
// beaten by noise: the plain correlation's peak is the one taken.
inline constexpr double kNarrowBins = 1500.0;
inline constexpr double kRepeatRatio = 0.9;
// A B channel of which no channel of A predicts more than this share of the power (as its
// square root) follows none.
inline constexpr double kMinLinkCorrelation = 0.3;
// The largest clock drift followed, as a fraction.
inline constexpr double kMaxDrift = 1.2e-3;
// Of two candidate delays, the one nearer zero is taken only when the signals match there at
// least this well against the best match.
inline constexpr double kEqualMatch = 0.99;
// Two fits match equally only when what each leaves unexplained (1 - the normalised
// correlation of the samples) is alike: B equal to A at one lag (a copy, bit-exact or nearly)
// decides, though a steady sound matches nearly as well a period away.
inline constexpr double kResidualRatio = 4.0;
inline constexpr double kResidualFloor = 1e-5;
// A line-spectrum window (a steady tone) has no sharp peak to stand out; it counts only where
// the samples themselves match this well at the lag.
inline constexpr double kLineMatch = 0.9;
// B matches A this well at a lag only where it is a copy of A there (bit-exact, or requantised).
inline constexpr double kExactMatch = 1.0 - 1e-7;
// A relation needs at least this share of the windows with signal in both to give the delay.
inline constexpr double kMinValidShare = 0.2;
// Over a short file, a drift counts where it moves the delay by at least this many frames.
inline constexpr double kDriftShowsFrames = 4.0;
// How far from a window's peak its impulse response's peak is looked for, in seconds: a
// high-pass's group delay near its corner (1.5 ms at 150 Hz), short of a voice's pitch period.
inline constexpr double kResponseReachS = 0.002;
// Acquisition windows kept while waiting for two that agree.
inline constexpr size_t kAcquireTries = 6;
// The channel map's and the gain's pieces of A and B, in frames.
inline constexpr size_t kCoherenceLen = 4096;
// The tracking search either side of the predicted delay, in seconds.
inline constexpr double kTrackRangeS = 0.1;
// Interpolation half-width of B at fractional positions (Lanczos kernel), in frames.
inline constexpr int kInterpHalf = 4;
// The delay is taken as constant over this many frames when B is interpolated.
inline constexpr int kSubBlock = 240;

// The frames of a source from some frame on, one vector per channel. Frames before the first or
// after the last read as zeros.
class StreamWindow {
  public:
    explicit StreamWindow(Reader* source)
        : source_(source),
          channels_(source->format().channels),
          data_(static_cast<size_t>(channels_)) {}

    // Reads until the frames before `end` are held or the source has ended.
    void Fill(int64_t end) {
        while (!ended_ && base_ + Size() < end) {
            scratch_.resize(kChunk * static_cast<size_t>(channels_));
            size_t n = source_->Read(scratch_.data(), kChunk);
            if (n == 0) {
                ended_ = true;
                break;
            }
            for (int c = 0; c < channels_; ++c) {
                std::vector<float>& v = data_[static_cast<size_t>(c)];
                size_t old = v.size();
                v.resize(old + n);
                for (size_t i = 0; i < n; ++i)
                    v[old + i] =
                        scratch_[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
            }
        }
    }

    // Forgets the frames before `from`.
    void Drop(int64_t from) {
        if (from <= base_ + static_cast<int64_t>(head_)) return;
        size_t new_head =
            static_cast<size_t>(std::min<int64_t>(from - base_, static_cast<int64_t>(Stored())));
        head_ = new_head;
        if (head_ > kChunk * 16 && head_ * 2 > Stored()) {
            for (std::vector<float>& v : data_)
                v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head_));
            base_ += static_cast<int64_t>(head_);
            head_ = 0;
        }
    }

    float At(int c, int64_t i) const {
        int64_t k = i - base_;
        if (k < static_cast<int64_t>(head_) || k >= static_cast<int64_t>(Stored())) return 0.0F;
        return data_[static_cast<size_t>(c)][static_cast<size_t>(k)];
    }

    // Copies n frames of channel c from frame `from` on.
    void Copy(int c, int64_t from, size_t n, float* out) const {
        for (size_t i = 0; i < n; ++i) out[i] = At(c, from + static_cast<int64_t>(i));
    }

    bool Ended() const { return ended_; }
    // One past the last frame read so far.
    int64_t End() const { return base_ + static_cast<int64_t>(Stored()); }

  private:
    static constexpr size_t kChunk = 8192;
    size_t Stored() const { return data_.empty() ? 0 : data_[0].size(); }
    int64_t Size() const { return static_cast<int64_t>(Stored()); }

    Reader* source_;
    int channels_;
    std::vector<std::vector<float>> data_;
    int64_t base_ = 0;  // frame held at data_[c][0]
    size_t head_ = 0;   // frames before this index are dropped
    bool ended_ = false;
    std::vector<float> scratch_;
};

// Statistics and helpers (compare_stream.cpp).
double Percentile(std::vector<double> v, double q);
// The smallest even length >= n whose only factors are 2, 3 and 5 (kissfft is fast there).
size_t GoodFftSize(size_t n);
// The interpolation kernel of B at fractional positions.
double Lanczos(double x);
bool HasSignal(const std::vector<float>& x);

// B's channel b follows A's channel a, with this sign.
struct Link {
    int a = 0;
    int b = 0;
    float sign = 1.0F;
};

// Channel map (compare_channels.cpp): the channel each B channel follows, from pair scores
// [a * b_channels + b] (signed: the sign is the polarity).
std::vector<ChannelLink> MapChannels(int ca, int cb, const std::vector<double>& corr);
std::vector<Link> LinksOf(const std::vector<ChannelLink>& map);

// One tracking window's outcome.
struct TrackPoint {
    DelayPoint point;
    int segment = 0;
    double second_ratio = 0.0;
    bool has_signal = false;
    bool ambiguous = false;  // a line spectrum: the delay fits as well whole periods away
    double width = 1.0;      // the peak's half-width: how precise the delay is
    bool exact = false;      // B a copy of A at this whole lag
    // The delay of the stage's impulse response's peak near the search's (NaN: none clear).
    double response = std::numeric_limits<double>::quiet_NaN();
};

// The delay a window lines B up with A at: its impulse response's where that is clear.
inline double Aligned(const TrackPoint& p) {
    return std::isfinite(p.response) ? p.response : p.point.delay;
}

// What the first pass hands on (compare_track.cpp).
struct Track {
    std::vector<TrackPoint> points;
    std::vector<ChannelLink> map;
    std::vector<double> gains;       // per B channel: LS gain against its A channel
    double power_gain = 0.0;         // B's power that A predicts, against A's
    std::vector<double> candidates;  // A-rate lags of an ambiguous window, nearest first
    int64_t frames_a = 0;
    bool any_links = false;
    double best_z = 0.0;  // the clearest acquisition peak seen, in standard deviations
    int64_t window = 0;   // the tracking window, frames
};

Track TrackDelay(Reader* a, Reader* b, const CompareSettings& settings);

// The delay curve (compare_fit.cpp): one slope for all segments, an intercept for each, and
// bends through the windows' own delays (which it may move to their impulse responses').
void FitDelay(Track* track, CompareResult* result);
size_t SegmentAt(const CompareResult& r, double a_frame);
double DelayAt(const CompareResult& r, size_t segment, double a_frame);
int64_t ToB(const CompareResult& r, double a_rate_frames);

// One level window's sums (compare_level.cpp).
struct LevelSums {
    double ea = 0.0, eb = 0.0, cross = 0.0, n = 0.0;
    std::vector<float> per_link;  // ea, eb, cross of each link in turn, to tell which channel parts
};

// Events (compare_events.cpp).
void AddEvent(CompareResult* r, const std::string& kind, int64_t a_start, int64_t a_end,
              double confidence, std::vector<std::pair<std::string, double>> evidence,
              std::string detail, int channel = -1);
// Level changes and stretches where B does not follow A, from the level windows.
void FindParting(const std::vector<LevelSums>& sums, int64_t block, const CompareSettings& settings,
                 CompareResult* r);
void AddDelayChangeEvents(CompareResult* r);
void AddChannelMapEvent(CompareResult* r);
// The level events of each linked channel on its own, merged where every channel has them.
void AddPartingEvents(const std::vector<LevelSums>& sums, const std::vector<int>& link_b,
                      int64_t block, const CompareSettings& settings, CompareResult* r);
void SortEvents(CompareResult* r);

}  // namespace scan::cmp
