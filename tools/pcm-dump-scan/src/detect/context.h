// The signal context that every detector reads: a sliding window of each channel's decoded
// frames and their prediction residual, the residual's local level, the level of any span, the
// bits really used, the period when known, and the whole file's figures. Memory depends on the
// rate and channels (the window), never on the file's length.
//
// Non-finite samples (NaN, infinities) never reach the window: they are held there as 0 and left
// out of every figure; the non-finite detector sees them in the raw blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analyze.h"
#include "dsp.h"
#include "events.h"
#include "format.h"

namespace scan::detect {

// ---- the shared figures: one place for each ----
constexpr int kOrder = 8;          // the residual's linear prediction order
constexpr int kLpcWindow = 1024;   // frames a predictor is fitted on, just before its sub-block
constexpr int kSub = 64;           // frames per sub-block of residual figures; a predictor's span
constexpr int kSubNeighbours = 8;  // sub-blocks each side for the local residual level
constexpr int kMinZeroRun = 8;     // frames of exact zeros on every channel that may be a dropout
constexpr int kMaxSpliceOrder = 32;
constexpr size_t kMaxEvents = 10000;
// A step of a few of the bits really used (a fade-out tail, dither) is never evidence: every
// amplitude a detector takes as a fault is at least this many of them.
constexpr double kMinFaultLsb = 16.0;

// Levinson-Durbin on an autocorrelation r[0..order] (r[0] is changed): the predictor in a and
// the prediction error's power over the whole span.
double LevinsonDurbin(double* r, int order, float* a);
// Autocorrelation LPC by Levinson-Durbin, x[n] ~ sum a[k] x[n-1-k], of any order up to
// kMaxSpliceOrder. Returns the prediction error's power per sample; a zero predictor for silence.
double Lpc(const float* x, int n, int order, float* a);
// The energy of predictor a's (of that order) forward prediction error over x[order, n): x's first
// `order` frames only as history, so that nothing before x is read.
double PredictionErrorEnergy(const float* x, int n, const float* a, int order);

class Context {
  public:
    Context(const Format& format, const AnalyzeOptions& options);

    // ---- what is known of the stream ----
    const Format& format() const { return format_; }
    int channels() const { return channels_; }
    int rate() const { return rate_; }
    int64_t period() const { return options_.period; }            // 0 when not known
    bool live() const { return options_.live; }                   // see AnalyzeOptions::live
    int64_t first_frame() const { return options_.first_frame; }  // frame number of the first fed
    int64_t fed() const { return fed_; }                          // frames fed so far
    // The smallest step of the bits really used so far (2^-15 for 16-bit samples in any
    // container; 2^-23 at the finest, 2^-7 at the coarsest), under every floor.
    double lsb() const { return lsb_; }
    double full_scale() const { return full_scale_; }  // the largest value the encoding holds

    // ---- the window's sizes ----
    int window() const { return window_; }  // frames of level around a point (5 ms)
    int isolation_window() const { return isolation_window_; }  // 25 ms: beyond a pitch period
    int64_t max_lag() const { return max_lag_; }                // the longest repeat looked for
    int64_t history() const { return history_; }                // kept behind the frame analysed
    int64_t lookahead() const { return lookahead_; }            // needed in front of it

    // ---- the window: frames [base(), end()) ----
    int64_t base() const { return base_; }
    int64_t end() const { return base_ + static_cast<int64_t>(x_[0].size()); }
    float X(int c, int64_t f) const { return x_[c][static_cast<size_t>(f - base_)]; }
    float E(int c, int64_t f) const { return e_[c][static_cast<size_t>(f - base_)]; }
    const float* XData(int c, int64_t f) const { return &x_[c][static_cast<size_t>(f - base_)]; }
    bool FramesEqual(int64_t a, int64_t b) const;
    bool AllZero(int64_t f) const;

    // The residual's local level around frame f on channel c: the median of the neighbouring
    // sub-blocks' mean |residual|, leaving out f's own sub-block and the two beside it.
    double LocalResidual(int c, int64_t f) const;
    // The mean |residual| of the sub-block holding f.
    float SubMean(int c, int64_t f) const;
    int64_t SubBase() const { return sub_base_; }
    int64_t SubsReady(int c) const { return static_cast<int64_t>(sub_mean_[c].size()); }
    float SubMeanAt(int c, int64_t j) const { return sub_mean_[c][static_cast<size_t>(j)]; }

    double Rms(int c, int64_t from, int64_t to) const;  // clipped to the window
    double RmsAll(int64_t from, int64_t to) const;      // over every channel
    // How abruptly channel c stops at frame `at` (forward) or starts there (backward): the
    // continuation that a predictor fitted to that side expects, over its prediction error, or
    // five times the level of the 16 frames at the edge over the 5 ms beside it (a noisy signal
    // that has not faded predicts poorly).
    double Abruptness(int c, int64_t at, bool forward) const;

    // How much the spectrum changes across a break on channel c between `before` (the last frame
    // of the sound before it, excluded) and `after` (the first frame after it): predictors of
    // order 16 fitted on the 20 ms each side, each applied to the other side's 20 ms, their
    // prediction error over the other side's own, in dB, the mean of the two ways. Frames lost from
    // one continuing sound leave the same spectrum on both sides (a dB or two, the fits' own
    // scatter); two different sounds butted together (a synthesiser's unit join) do not. 0 where
    // the window does not hold both sides, and where either side is a line or two (a tone, a
    // sweep), which a predictor follows so closely that any drift of its pitch would count.
    double SpectralChangeDb(int c, int64_t before, int64_t after) const;

    // After a click of up to four frames at `frame` the waveform goes on where it was heading;
    // after a splice it does not. Returns the width (1 to 4) over which the predictor, fitted on
    // the 256 frames before and extrapolated over the gap, meets the waveform again; 0 if none.
    int ResumeWidth(int c, int64_t frame) const;

    // ---- the whole file's figures, non-finite samples left out ----
    struct ChannelSums {
        double sum = 0.0, sumsq = 0.0, peak = 0.0;
        int64_t zeros = 0, finite = 0;
        int64_t last_nonzero = -1;  // the last frame holding a non-zero sample, or -1
        int64_t last_sound = -1;    // the last frame holding kMinFaultLsb steps or more, or -1
    };
    const ChannelSums& sums(int c) const { return sums_[static_cast<size_t>(c)]; }
    double ChannelRms(int c) const;

    // ---- events ----
    void Add(Event ev);
    std::vector<Event>& events() { return events_; }
    // In a live stream, an event decided in its kind, start and channel whose end is still to
    // come (`ev.end`: as far as it is known): told as going on; its final form comes through Add.
    void Open(Event ev);
    std::vector<Event>& opened() { return opened_; }
    int64_t events_dropped() const { return events_dropped_; }

    // ---- driven by the analyser ----
    // Appends a block (non-finite samples held as 0) and updates the whole-file figures.
    void Append(const float* interleaved, size_t frames);
    // Residual and sub-block figures as far as the frames allow (all of them when final).
    void ComputeResidual(bool final);
    int64_t residual_done() const { return residual_done_; }
    // Drops frames that no detector needs any more (those more than history() behind `done`).
    void Trim(int64_t done);

  private:
    void NoteBits(float v);

    Format format_;
    AnalyzeOptions options_;
    int channels_ = 0, rate_ = 0;
    int window_ = 0, isolation_window_ = 0;
    int64_t max_lag_ = 0, history_ = 0, lookahead_ = 0;
    double lsb_ = 0.0, min_lsb_ = 0.0, full_scale_ = 1.0;
    uint64_t or_bits_ = 0;  // OR of every |sample| scaled to 2^31, for the bits really used
    bool fine_bits_ = false;

    int64_t fed_ = 0;
    std::vector<ChannelSums> sums_;

    int64_t base_ = 0;
    std::vector<std::vector<float>> x_, e_;
    int64_t residual_done_ = 0;
    // Per channel, per sub-block of the last kLpcWindow frames (a ring): sums of x[f] x[f - lag].
    std::vector<std::vector<std::array<double, kOrder + 1>>> products_;
    int64_t sub_base_ = 0;
    std::vector<std::vector<float>> sub_mean_;

    std::vector<Event> events_;
    std::vector<Event> opened_;  // taken by the analyser as it goes
    int64_t events_dropped_ = 0;
};

}  // namespace scan::detect
