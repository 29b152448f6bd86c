// Repeats: the same frames again right after themselves (a block played twice). Frames whose
// content hash has its low bits clear are anchors; an anchor whose frames were seen before within
// the longest lag gives a lag to check. With the period known, every frame is also compared with
// the one a period before. The discontinuity detector asks here whether a jump it found on every
// channel starts frames played again.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr int kMinRepeat = 16;  // frames
// Around a repeat, at most this share of the frames (not silent) equal those a lag before.
constexpr double kChanceMatches = 0.05;
// The signal before a repeat this alike one lag apart may have made the block twice itself.
constexpr double kSourcePeriodic = 0.9;
// At most this residual jump (over its local level) where a run starts: the signal flows on.
constexpr double kSmoothJunction = 4.0;

class Repeats : public Detector, public RepeatProbe {
  public:
    Repeats() : anchors_(1 << 16, {0, -1}) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        if (ctx.period() > 0) PeriodRepeats(ctx, from, to);
        Anchors(ctx, from, to);
    }

    // At a splice, looks for the frames that follow it earlier in the window.
    bool ExplainJump(Context& ctx, int64_t frame) override {
        const int probe = 16;
        if (ctx.end() - frame < probe) return false;
        for (int64_t lag = kMinRepeat; lag <= ctx.max_lag() && frame - lag >= ctx.base(); ++lag) {
            bool same = true;
            for (int i = 0; i < probe && same; ++i) {
                same = ctx.FramesEqual(frame + i, frame + i - lag);
            }
            if (same) return CheckRepeat(ctx, frame, lag);
        }
        return false;
    }

  private:
    static uint64_t FrameHash(const Context& ctx, int64_t f) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int c = 0; c < ctx.channels(); ++c) {
            uint32_t bits;
            const float v = ctx.X(c, f);
            std::memcpy(&bits, &v, sizeof bits);
            h = (h ^ bits) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
        }
        return h;
    }

    // An anchor whose eight frames were seen before within the longest lag points at a lag.
    void Anchors(Context& ctx, int64_t from, int64_t to) {
        for (int64_t f = from; f < to; ++f) {
            const uint64_t h = FrameHash(ctx, f);
            if ((h & 31) != 0) continue;
            if (ctx.end() - f < 8) continue;
            uint64_t key = h;
            bool varies = false;
            for (int64_t k = f + 1; k < f + 8; ++k) {
                key = (key ^ FrameHash(ctx, k)) * 0xC4CEB9FE1A85EC53ull;
                varies = varies || !ctx.FramesEqual(k, f);
            }
            if (!varies) continue;  // silence or a constant
            auto& slot = anchors_[key & (anchors_.size() - 1)];
            if (slot.first == key && slot.second >= 0) {
                const int64_t lag = f - slot.second;
                if (lag >= kMinRepeat && lag <= ctx.max_lag()) CheckRepeat(ctx, f, lag);
            }
            slot = {key, f};
        }
    }

    // With the period known, every frame is compared with the one a period before.
    void PeriodRepeats(Context& ctx, int64_t from, int64_t to) {
        const int64_t p = ctx.period();
        for (int64_t f = from; f < to; ++f) {
            if (f - p < ctx.base()) continue;
            const bool same = ctx.FramesEqual(f, f - p);
            if (same && period_run_start_ < 0) period_run_start_ = f;
            if (!same && period_run_start_ >= 0) {
                const int64_t run = f - period_run_start_;
                if (run >= std::max<int64_t>(kMinRepeat, (3 * p) / 4) && run <= p + p / 2 + 8) {
                    CheckRepeat(ctx, period_run_start_, p);
                }
                period_run_start_ = -1;
            }
        }
    }

    // Checks lag `lag` around frame `at`: the run of frames equal to those `lag` before them. A
    // block played twice gives a run of about one lag, with the signal not periodic at that lag
    // on either side; a periodic tone gives a run of many lags.
    bool CheckRepeat(Context& ctx, int64_t at, int64_t lag) {
        const int64_t base = ctx.base();
        if (lag < kMinRepeat || at - lag < base) return false;
        auto checked = lag_checked_.find(lag);
        if (checked != lag_checked_.end() && at < checked->second) return false;
        int64_t first = at;
        while (first - 1 - lag >= base && first > at - 2 * lag &&
               ctx.FramesEqual(first - 1, first - 1 - lag)) {
            --first;
        }
        int64_t last = at;
        const int64_t limit = ctx.end();
        while (last < limit && last < first + 2 * lag && ctx.FramesEqual(last, last - lag)) ++last;
        lag_checked_[lag] = last;
        const int64_t run = last - first;
        // Where the run starts, the frames must differ from those a lag before: a run that
        // reaches back to the window's (or the file's) start may be a tone periodic all along.
        if (first - 1 - lag < base) return false;
        if (run < std::max<int64_t>(kMinRepeat, (3 * lag) / 4) || run > lag + lag / 2 + 8) {
            return false;
        }
        if (last >= limit) return false;  // cannot see where it ends
        // Not silence, a constant or a few toggling steps: the repeated block must hold signal.
        double peak = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            for (int64_t f = first; f < last; ++f) {
                peak = std::max(peak, static_cast<double>(std::fabs(ctx.X(c, f))));
            }
        }
        if (peak < kMinFaultLsb * ctx.lsb()) return false;
        // Frames equal by chance: a block played again stands out of a signal that does not
        // repeat at its lag. Where the frames around the run often equal those a lag before (a
        // tone whose period is the lag, dithered or with a click in it; a tail of a few steps),
        // the run says nothing.
        if (ChanceMatches(ctx, first, last, lag) > kChanceMatches) return false;
        // A tone that is nearly periodic at a shorter lag and holds still for about one exact
        // period of its own gives such a run too, but flows on smoothly where the run starts; a
        // block played again after itself jumps there.
        const double junction = JunctionRatio(ctx, first);
        const double periodic = Periodicity(ctx, first, std::min(last, first + 1024), lag);
        if (periodic > 0.99 && junction < kSmoothJunction) return false;
        if (last_jump_ >= 0 && std::llabs(first - last_jump_) <= kOrder) return true;  // told
        last_jump_ = first;
        // In a tone that is exactly periodic (period q), frames played again and frames lost give
        // the same file: a jump of the phase. It is told as the frames lost.
        const int64_t q = ExactPeriod(ctx, first);
        if (q > 0 && lag % q != 0) {
            Event ev;
            ev.kind = Kind::kSamplesMissing;
            ev.start = first;
            ev.end = first;
            ev.channel = kAllChannels;
            ev.confidence = 0.8;
            ev.evidence.emplace_back("tone_period", static_cast<double>(q));
            ev.evidence.emplace_back("jump_frames", static_cast<double>((q - lag % q) % q));
            ev.evidence.emplace_back("junction_ratio", junction);
            ev.detail = "an exactly periodic tone jumps ahead " +
                        std::to_string((q - lag % q) % q) + " frames (the same file as " +
                        std::to_string(lag % q) + " played again)";
            ctx.Add(std::move(ev));
            return true;
        }
        Event ev;
        ev.kind = Kind::kRepeat;
        ev.start = first;
        ev.end = last;
        ev.channel = kAllChannels;
        ev.confidence = run >= lag ? 0.95 : 0.7;
        ev.evidence.emplace_back("lag", static_cast<double>(lag));
        ev.evidence.emplace_back("equal_frames", static_cast<double>(run));
        ev.evidence.emplace_back("junction_ratio", junction);
        ev.evidence.emplace_back("periodicity", periodic);
        if (ctx.period() > 0) {
            const bool multiple = lag % ctx.period() == 0;
            ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
            if (multiple) ev.confidence = 0.99;
        }
        ev.detail = "frames " + std::to_string(first - lag) + "-" + std::to_string(last - lag - 1) +
                    " again";
        // Where the signal before the run is itself periodic at the lag (a voice whose pitch
        // period is the lag), the block may be one the source made twice (a synthesiser that
        // holds a pitch period): said, but not as a fault. A lag of whole periods is not that.
        const double alike = Similarity(ctx, first, lag);
        ev.evidence.emplace_back("similarity_before", alike);
        const bool periods = ctx.period() > 0 && lag % ctx.period() == 0;
        // So too where the run starts without a jump in a passage nearly periodic at a shorter
        // lag (a voice held on one pitch): a block played again jumps where it starts.
        const bool smooth = periodic > kSourcePeriodic && junction < kSmoothJunction;
        if ((alike > kSourcePeriodic || smooth) && !periods) {
            ev.note = true;
            ev.detail +=
                "; the signal before is periodic at this lag: a repeat, or the source's "
                "own; cannot tell";
        }
        ctx.Add(std::move(ev));
        return true;
    }

    // The share of the frames within two lags before and after the run [first, last) that equal
    // the frame a lag before them, silent frames left out.
    static double ChanceMatches(const Context& ctx, int64_t first, int64_t last, int64_t lag) {
        int64_t seen = 0, equal = 0;
        auto count = [&](int64_t from, int64_t to) {
            from = std::max(from, ctx.base() + lag);
            to = std::min(to, ctx.end());
            for (int64_t f = from; f < to; ++f) {
                if (ctx.AllZero(f)) continue;
                ++seen;
                equal += ctx.FramesEqual(f, f - lag);
            }
        };
        count(first - 2 * lag, first - 1);
        count(last + 1, last + 2 * lag);
        return seen > 0 ? static_cast<double>(equal) / static_cast<double>(seen) : 1.0;
    }

    // The normalised correlation of the lag's frames before `first` with the lag's frames before
    // them, over all channels.
    static double Similarity(const Context& ctx, int64_t first, int64_t lag) {
        const int64_t from = std::max(first - lag, ctx.base() + lag);
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            for (int64_t f = from; f < first; ++f) {
                const double a = ctx.X(c, f), b = ctx.X(c, f - lag);
                xy += a * b;
                xx += a * a;
                yy += b * b;
            }
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    }

    // The shortest lag at which the 64 frames before `frame` repeat exactly, or 0.
    static int64_t ExactPeriod(const Context& ctx, int64_t frame) {
        const int n = 64;
        for (int64_t q = 2; q <= ctx.max_lag() && frame - n - q >= ctx.base(); ++q) {
            bool same = true;
            for (int i = 1; i <= n && same; ++i) same = ctx.FramesEqual(frame - i, frame - i - q);
            if (same) return q;
        }
        return 0;
    }

    // The largest prediction residual at a frame (over the predictor's memory), over the local
    // level, across channels.
    static double JunctionRatio(const Context& ctx, int64_t frame) {
        double worst = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            double peak_e = 0.0;
            for (int64_t f = frame; f <= frame + kOrder && f < ctx.end(); ++f) {
                peak_e = std::max(peak_e, static_cast<double>(std::fabs(ctx.E(c, f))));
            }
            worst = std::max(worst, peak_e / std::max(ctx.LocalResidual(c, frame), ctx.lsb() / 4));
        }
        return worst;
    }

    // The highest normalised autocorrelation of frames [from, to) at a lag shorter than `below`,
    // over all channels: near 1 for a steady tone.
    static double Periodicity(const Context& ctx, int64_t from, int64_t to, int64_t below) {
        const int64_t n = to - from;
        if (n < 64) return 0.0;
        double best = 0.0;
        const int64_t max_lag_here =
            std::min<int64_t>(below - 1, std::min<int64_t>(n / 2, ctx.rate() / 20));
        for (int64_t lag = 2; lag <= max_lag_here; ++lag) {
            double xy = 0.0, xx = 0.0, yy = 0.0;
            for (int c = 0; c < ctx.channels(); ++c) {
                for (int64_t f = from + lag; f < to; ++f) {
                    const double a = ctx.X(c, f), b = ctx.X(c, f - lag);
                    xy += a * b;
                    xx += a * a;
                    yy += b * b;
                }
            }
            if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
        }
        return best;
    }

    std::vector<std::pair<uint64_t, int64_t>> anchors_;  // content hash -> frame
    std::unordered_map<int64_t, int64_t> lag_checked_;   // lag -> checked up to this frame
    int64_t period_run_start_ = -1;
    int64_t last_jump_ = -1;  // where the last repeat (or tone jump) was told
};

}  // namespace

std::unique_ptr<Detector> MakeRepeats(Context& /*ctx*/, Links& links) {
    auto repeats = std::make_unique<Repeats>();
    links.repeats = repeats.get();
    return repeats;
}

}  // namespace scan::detect
