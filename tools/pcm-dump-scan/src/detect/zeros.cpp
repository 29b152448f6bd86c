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
constexpr double kFloorLsb = 8.0;       // each side's level in steps of the bits used, at least

class Zeros : public Detector {
  public:
    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        for (int64_t piece = from; piece < to; piece += 64) {
            const double r = ctx.RmsAll(piece, std::min(to, piece + 64));
            if (r > 0.0) {
                const int bin = static_cast<int>(std::floor((Db(r) + 160.0) * 2.0));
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
            ev.evidence.emplace_back("level_before_db", Db(before));
            ev.evidence.emplace_back("level_after_db", Db(after));
            ev.evidence.emplace_back("abrupt_before", z.abrupt_before);
            ev.evidence.emplace_back("abrupt_after", z.abrupt_after);
            if (ctx.period() > 0) {
                const bool multiple = length % ctx.period() == 0;
                ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
                if (multiple) ev.confidence = std::min(0.99, ev.confidence + 0.2);
            }
            ev.detail = "exact zeros cut into the signal";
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
        candidates_.push_back(
            {start_, f, level_before_, level_after, abrupt_before_, abrupt_after});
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
    };
    std::vector<Candidate> candidates_;

    // The zero run being followed.
    bool open_ = false;
    int64_t start_ = 0;
    bool judged_ = false;  // the edge before it has been looked at
    bool signal_before_ = false;
    double level_before_ = 0.0, abrupt_before_ = 0.0;
};

}  // namespace

std::unique_ptr<Detector> MakeZeros(Context& /*ctx*/, Links& /*links*/) {
    return std::make_unique<Zeros>();
}

}  // namespace scan::detect
