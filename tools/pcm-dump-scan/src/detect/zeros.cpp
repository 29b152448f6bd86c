// Dropouts: a run of exact zeros on every channel, with signal on both sides and abrupt edges
// (an underrun, or zeros written over the signal). Runs are followed as the frames come; whether a
// run is a dropout is decided at the end, against the file's loud level.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kDropoutLevel = 0.05;  // each side's level over the file's loud level, at least
constexpr double kAbrupt = 2.5;         // edge: predicted continuation over the prediction error
// The same sound after the zeros: the predictor fitted before them errs on what follows by at
// most this many times (power) its own error where it was fitted.
constexpr double kContinuation = 2.0;
constexpr int kFitOrder = 16;
constexpr double kClearlyCut = 4.0;  // an edge this many times kAbrupt is cut, whatever follows
constexpr double kFloorLsb = 8.0;    // each side's level in steps of the bits used, at least

class Zeros : public Detector {
  public:
    explicit Zeros(const Context& ctx) : fit_frames_(std::max(8 * kFitOrder, ctx.rate() / 50)) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        for (int64_t piece = from; piece < to; piece += 64) {
            const double r = ctx.RmsAll(piece, std::min(to, piece + 64));
            if (r > 0.0) {
                const int bin =
                    static_cast<int>(std::floor((AmplitudeDb(r, kSilenceDb) + 160.0) * 2.0));
                ++level_hist_[static_cast<size_t>(std::clamp(bin, 0, kLevelBins - 1))];
            }
        }
        for (int64_t f = from; f < to; ++f) Follow(ctx, f);
    }

    void Finish(Context& ctx) override {
        const double loud = LoudLevel();
        if (loud <= 0.0) return;
        // Runs of zeros are common in a signal within a few steps of zero (dither, a noise floor).
        const double floor = kFloorLsb * ctx.lsb();
        for (const Candidate& z : candidates_) {
            const double before = z.level_before / loud, after = z.level_after / loud;
            if (before < kDropoutLevel || after < kDropoutLevel) continue;
            if (z.level_before < floor || z.level_after < floor) continue;
            const int64_t length = z.end - z.start;
            // An underrun lasts a period or a few; a pause of a fifth of a second or more that a
            // speech synthesiser or an editor cut short looks the same at its edges unless they
            // are clearly cut.
            if (length > ctx.rate() / 5 &&
                std::min(z.abrupt_before, z.abrupt_after) < 2.0 * kAbrupt)
                continue;
            Event ev;
            ev.kind = Kind::kDropout;
            ev.start = z.start;
            ev.end = z.end;
            ev.channel = kAllChannels;
            const double margin = std::min({before / kDropoutLevel, after / kDropoutLevel,
                                            z.abrupt_before / kAbrupt, z.abrupt_after / kAbrupt});
            ev.confidence = std::min(0.99, 0.5 + 0.25 * std::log2(margin));
            ev.evidence.emplace_back("frames", static_cast<double>(length));
            ev.evidence.emplace_back("level_before_db", AmplitudeDb(before, kSilenceDb));
            ev.evidence.emplace_back("level_after_db", AmplitudeDb(after, kSilenceDb));
            ev.evidence.emplace_back("abrupt_before", z.abrupt_before);
            ev.evidence.emplace_back("abrupt_after", z.abrupt_after);
            if (ctx.period() > 0) {
                const bool multiple = length % ctx.period() == 0;
                ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
                if (multiple) ev.confidence = std::min(0.99, ev.confidence + 0.2);
            }
            ev.evidence.emplace_back("continuation_db",
                                     AmplitudeDb(std::sqrt(z.continuation), kSilenceDb));
            ev.detail = "exact zeros cut into the signal";
            // The same sound on both sides (the predictor fitted before the zeros predicts what
            // follows them about as well), or an edge clearly cut, is a signal cut into; a
            // different sound after zeros whose edges are only modestly abrupt may be the
            // source's own pause (a synthesiser's stop consonant before its burst). With the
            // period known, a whole number of periods of zeros is an underrun either way.
            const bool periods = ctx.period() > 0 && length % ctx.period() == 0;
            const bool cut = std::max(z.abrupt_before, z.abrupt_after) >= kClearlyCut * kAbrupt;
            if (z.continuation > kContinuation && !cut && !periods) {
                ev.note = true;
                ev.detail =
                    "exact zeros with cut edges between two different sounds: a dropout, or a "
                    "pause the source made; cannot tell";
            }
            ctx.Add(std::move(ev));
        }
    }

  private:
    void Follow(Context& ctx, int64_t f) {
        const bool all_zero = ctx.AllZero(f);
        if (all_zero) {
            if (!open_) {
                open_ = true;
                start_ = f;
                judged_ = false;
            }
            // The edge before a run is judged only once the run is long enough to be a dropout:
            // in quiet passages single zero samples are everywhere, and each would cost a
            // predictor fit. The frames before the run are still in the history then.
            if (!judged_ && f - start_ + 1 >= kMinZeroRun) {
                judged_ = true;
                level_before_ = ctx.RmsAll(start_ - ctx.window(), start_);
                // Below the floor (see Finish) the run is no dropout whatever its edges: the
                // predictor fits are spared.
                signal_before_ = level_before_ >= kFloorLsb * ctx.lsb() &&
                                 start_ - ctx.base() >= ctx.window() &&
                                 Sounding(ctx, start_ - ctx.window(), start_);
                abrupt_before_ = 0.0;
                if (signal_before_) {
                    for (int c = 0; c < ctx.channels(); ++c) {
                        abrupt_before_ = std::max(abrupt_before_, ctx.Abruptness(c, start_, true));
                    }
                    FitBefore(ctx);
                }
            }
            return;
        }
        if (!open_) return;
        open_ = false;
        if (f - start_ < kMinZeroRun || !judged_ || !signal_before_ || abrupt_before_ < kAbrupt) {
            return;
        }
        const double level_after = ctx.RmsAll(f, f + ctx.window());
        if (level_after < kFloorLsb * ctx.lsb() || !Sounding(ctx, f, f + ctx.window())) return;
        double abrupt_after = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            abrupt_after = std::max(abrupt_after, ctx.Abruptness(c, f, false));
        }
        if (abrupt_after < kAbrupt || candidates_.size() >= kMaxEvents * 10) return;
        candidates_.push_back({start_, f, level_before_, level_after, abrupt_before_, abrupt_after,
                               Continuation(ctx, f)});
    }

    // Fits a predictor to each channel's 20 ms before the zeros, and keeps its error power.
    void FitBefore(const Context& ctx) {
        const int n = std::min<int>(fit_frames_, static_cast<int>(start_ - ctx.base()));
        before_error_ = 0.0;
        coefs_.assign(static_cast<size_t>(ctx.channels()) * kFitOrder, 0.0f);
        if (n < 4 * kFitOrder) return;
        for (int c = 0; c < ctx.channels(); ++c) {
            before_error_ += Lpc(ctx.XData(c, start_ - n), n, kFitOrder,
                                 &coefs_[static_cast<size_t>(c) * kFitOrder]);
        }
    }

    // The error power of the predictor fitted before the zeros on the 20 ms after them, over its
    // error power where it was fitted, summed over the channels.
    double Continuation(const Context& ctx, int64_t at) const {
        const int64_t to = std::min<int64_t>(ctx.end(), at + fit_frames_);
        if (to - at < 4 * kFitOrder || before_error_ <= 0.0) return 1e9;
        double error = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            const float* a = &coefs_[static_cast<size_t>(c) * kFitOrder];
            double acc = 0.0;
            for (int64_t f = at + kFitOrder; f < to; ++f) {
                double pred = 0.0;
                for (int k = 0; k < kFitOrder; ++k) pred += a[k] * ctx.X(c, f - 1 - k);
                const double e = ctx.X(c, f) - pred;
                acc += e * e;
            }
            error += acc / static_cast<double>(to - at - kFitOrder);
        }
        const double floor = ctx.channels() * ctx.lsb() * ctx.lsb() / 12.0;
        const double forward = error / std::max(before_error_, floor);
        // Backward: a predictor fitted on the 20 ms after the zeros, read backward, on the 20 ms
        // before them (as far as the window still holds them).
        const int64_t from = std::max(ctx.base(), start_ - fit_frames_);
        const int n = static_cast<int>(to - at);
        if (start_ - from < 4 * kFitOrder) return forward;
        std::vector<float> seg(static_cast<size_t>(std::max<int64_t>(n, start_ - from)));
        double after_error = 0.0, before = 0.0;
        float a[kFitOrder];
        for (int c = 0; c < ctx.channels(); ++c) {
            for (int i = 0; i < n; ++i) seg[static_cast<size_t>(i)] = ctx.X(c, to - 1 - i);
            after_error += Lpc(seg.data(), n, kFitOrder, a);
            double acc = 0.0;
            for (int64_t f = start_ - 1 - kFitOrder; f >= from; --f) {
                double pred = 0.0;
                for (int k = 0; k < kFitOrder; ++k) pred += a[k] * ctx.X(c, f + 1 + k);
                const double e = ctx.X(c, f) - pred;
                acc += e * e;
            }
            before += acc / static_cast<double>(start_ - from - kFitOrder);
        }
        return std::max(forward, before / std::max(after_error, floor));
    }

    // Whether frames [from, to) are sound, not a pop or a few samples in silence: at least half
    // of them hold a sample that is not zero.
    static bool Sounding(const Context& ctx, int64_t from, int64_t to) {
        from = std::max(from, ctx.base());
        to = std::min(to, ctx.end());
        int64_t sounding = 0;
        for (int64_t f = from; f < to; ++f) sounding += !ctx.AllZero(f);
        return to > from && 2 * sounding >= to - from;
    }

    // The level that 95 % of the file's non-silent pieces stay under.
    double LoudLevel() const {
        int64_t total = 0;
        for (int64_t n : level_hist_) total += n;
        if (total == 0) return 0.0;
        int64_t seen = 0;
        for (int b = 0; b < kLevelBins; ++b) {
            seen += level_hist_[static_cast<size_t>(b)];
            if (seen >= total * 95 / 100) return std::pow(10.0, (b / 2.0 - 160.0) / 20.0);
        }
        return 1.0;
    }

    // The file's short-term levels (RMS over every channel of 64-frame pieces, non-silent ones),
    // in half-decibel bins from -160 dBFS, for the loud level that dropouts are measured against.
    static constexpr int kLevelBins = 340;
    std::vector<int64_t> level_hist_ = std::vector<int64_t>(kLevelBins, 0);

    struct Candidate {
        int64_t start, end;
        double level_before, level_after, abrupt_before, abrupt_after;
        double continuation;  // see Continuation
    };
    std::vector<Candidate> candidates_;

    // The zero run being followed.
    bool open_ = false;
    int64_t start_ = 0;
    bool judged_ = false;  // the edge before it has been looked at
    bool signal_before_ = false;
    double level_before_ = 0.0, abrupt_before_ = 0.0;
    // The predictors fitted before it, per channel, and their error power summed.
    std::vector<float> coefs_;
    double before_error_ = 0.0;
    int fit_frames_ = 0;
};

}  // namespace

std::unique_ptr<Detector> MakeZeros(Context& ctx, Links& /*links*/) {
    return std::make_unique<Zeros>(ctx);
}

}  // namespace scan::detect
