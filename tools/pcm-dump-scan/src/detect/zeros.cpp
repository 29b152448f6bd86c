// Dropouts: a run of exact zeros on every channel, with sound on both sides and cut edges (an
// underrun, or zeros written over the signal). Each run is judged as soon as it ends, on the
// frames around it and on the loud level of the stream so far (up to a fifth of a second past
// the run): a live stream's dropouts are told as they come, and are those of the finished file.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kDropoutLevel = 0.05;  // each side's level over the loud level, at least
constexpr double kAbrupt = 2.5;         // edge: predicted continuation over the prediction error
// The same sound after the zeros: the predictor fitted before them errs on what follows by at
// most this many times (power) its own error where it was fitted.
constexpr double kContinuation = 2.0;
// With one edge soft: the side after predicted no worse than the side the predictor was fitted on.
constexpr double kPredictedAsWell = 1.0;
// The same spectral shape on both sides, whatever their levels: each side's predictor errs on
// the other side by at most this many times (power) that side's own predictor.
constexpr double kSameShape = 2.0;
constexpr int kFitOrder = 16;
constexpr double kSoftEdge = 0.5;    // a soft edge's continuation over its error, at least
constexpr double kClearlyCut = 4.0;  // an edge this many times kAbrupt is cut, whatever follows
constexpr double kFloorLsb = 8.0;    // each side's level in steps of the bits used, at least
// Runs of exact zeros the source makes itself: runs of at least kOwnZeroRun frames, at least
// kOwnZeroRuns of them in the tenth of a second each side of a run. A pair of stop consonants
// can fall that close; a third is a source whose sound goes to exact zero again and again.
constexpr int kOwnZeroRun = 4;
constexpr int kOwnZeroRuns = 3;
constexpr int kPiece = 64;  // frames per piece of the loud level's histogram

// The prediction error's power per sample of predictor a (order kFitOrder) on x[0, n).
double PredictionError(const float* x, int n, const float* a) {
    return n > kFitOrder ? PredictionErrorEnergy(x, n, a, kFitOrder) / (n - kFitOrder) : 0.0;
}

class Zeros : public Detector {
  public:
    explicit Zeros(const Context& ctx)
        : fit_frames_(std::max(8 * kFitOrder, ctx.rate() / 50)),
          ahead_(ctx.rate() / 5),
          level_next_(ctx.first_frame()) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        CountLevels(ctx, from);
        for (int64_t f = from; f < to; ++f) Follow(ctx, f);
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
                // Below the floor the run is no dropout whatever its edges: the predictor fits
                // are spared.
                signal_before_ = level_before_ >= kFloorLsb * ctx.lsb() &&
                                 start_ - ctx.base() >= ctx.window() &&
                                 Sounding(ctx, start_ - ctx.window(), start_);
                abrupt_before_ = 0.0;
                if (signal_before_) {
                    for (int c = 0; c < ctx.channels(); ++c) {
                        abrupt_before_ = std::max(abrupt_before_, ctx.Abruptness(c, start_, true));
                    }
                    KeepBefore(ctx);
                }
            }
            return;
        }
        if (!open_) return;
        open_ = false;
        if (f - start_ >= kMinZeroRun && judged_ && signal_before_) Judge(ctx, f);
    }

    // The run [start_, end) has ended: a dropout, a note, or nothing.
    void Judge(Context& ctx, int64_t end) {
        const double level_after = ctx.RmsAll(end, end + ctx.window());
        const double floor = kFloorLsb * ctx.lsb();
        if (level_after < floor || !Sounding(ctx, end, end + ctx.window())) return;
        // The loud level of the stream up to a fifth of a second past the run: what a listener
        // has heard around it, known as soon as that much more has been written.
        CountLevels(ctx, end + ahead_);
        const double loud = LoudLevel();
        if (loud <= 0.0) return;
        const double before = level_before_ / loud, after = level_after / loud;
        if (before < kDropoutLevel || after < kDropoutLevel) return;
        double abrupt_after = 0.0;
        for (int c = 0; c < ctx.channels(); ++c) {
            abrupt_after = std::max(abrupt_after, ctx.Abruptness(c, end, false));
        }
        const double softer = std::min(abrupt_before_, abrupt_after);
        const double sharper = std::max(abrupt_before_, abrupt_after);
        if (sharper < kAbrupt) return;
        const int64_t length = end - start_;
        // An underrun lasts a period or a few; a pause of a fifth of a second or more that a
        // speech synthesiser or an editor cut short looks the same at its edges unless they
        // are clearly cut.
        if (length > ctx.rate() / 5 && softer < 2.0 * kAbrupt) return;
        const int64_t period = ctx.period();
        const bool multiple = period > 0 && length % period == 0;
        // Whole periods from a period's start: the writer's own grain, which a synthesiser's
        // pause matches only by chance.
        const bool aligned = multiple && start_ % period == 0;
        // A cut at any point of a waveform may fall near its zero crossing, or where a pitch
        // period has died down, and that edge then looks soft: one edge clearly cut is enough
        // where the same sound goes on across the zeros. A different sound after zeros whose
        // edges are only modestly abrupt may be the source's own pause (a synthesiser's stop
        // consonant before its burst).
        const bool both = softer >= kAbrupt;
        const bool one_clear = sharper >= 2.0 * kAbrupt;
        if (!both && !one_clear && !aligned) return;
        double continuation = 0.0, shape = 0.0;
        Compare(ctx, end, &continuation, &shape);
        const bool cut = sharper >= kClearlyCut * kAbrupt;
        // With one edge soft, the soft edge must still be heading somewhere (a sound that dies
        // away into the zeros was ended by its source), and what follows the zeros must be
        // predicted as well as the side the predictor was fitted on (each way), or keep that
        // side's spectral shape whatever its level (a drum's hit dying away across the zeros).
        const bool soft_but_same = one_clear && softer >= kSoftEdge &&
                                   (continuation <= kPredictedAsWell || shape <= kSameShape);
        const bool fault = (both && (continuation <= kContinuation || cut || multiple)) ||
                           soft_but_same || aligned;
        if (!fault && !both) return;
        // What cannot be told: a source that makes exact zeros of its own within the sound
        // around the run (a voice whose glottal pulses are sounded into true silence between
        // them, a gate), or a run so early in the stream that its loud level is not known yet
        // (less than half a second of sound heard: a syllable or two, a note).
        // A whole number of periods from a period's start is told all the same. Among the
        // source's own zeros, a run with a soft edge is one of them, not worth a note.
        const int own = OtherZeros(ctx, end, std::max(floor, kDropoutLevel * loud));
        const bool level_known = sounding_pieces_ * kPiece >= ctx.rate() / 2;
        const bool told = fault && (aligned || (own < kOwnZeroRuns && level_known));
        if (!told && !both && own >= kOwnZeroRuns) return;

        Event ev;
        ev.kind = Kind::kDropout;
        ev.start = start_;
        ev.end = end;
        ev.channel = kAllChannels;
        const double edges = std::max(softer / kAbrupt, sharper / (2.0 * kAbrupt));
        const double margin = std::min({before / kDropoutLevel, after / kDropoutLevel, edges});
        ev.confidence = std::clamp(0.5 + 0.25 * std::log2(margin), 0.1, 0.99);
        ev.evidence.emplace_back("frames", static_cast<double>(length));
        ev.evidence.emplace_back("level_before_db", AmplitudeDb(before, kSilenceDb));
        ev.evidence.emplace_back("level_after_db", AmplitudeDb(after, kSilenceDb));
        ev.evidence.emplace_back("abrupt_before", abrupt_before_);
        ev.evidence.emplace_back("abrupt_after", abrupt_after);
        if (period > 0) {
            ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
            if (multiple) ev.confidence = std::min(0.99, ev.confidence + 0.2);
        }
        ev.evidence.emplace_back("continuation_db",
                                 AmplitudeDb(std::sqrt(continuation), kSilenceDb));
        ev.evidence.emplace_back("shape_db", AmplitudeDb(std::sqrt(shape), kSilenceDb));
        ev.detail = "exact zeros cut into the signal";
        if (!told) {
            ev.note = true;
            ev.detail = !fault ? "exact zeros with cut edges between two different sounds: a "
                                 "dropout, or a pause the source made; cannot tell"
                        : own >= kOwnZeroRuns
                            ? "exact zeros cut into the signal, where the source makes exact "
                              "zeros of its own: a dropout, or the source's; cannot tell"
                            : "exact zeros cut into the signal, too early in the stream to know "
                              "its level; cannot tell";
        }
        ctx.Add(std::move(ev));
    }

    // Keeps each channel's 20 ms before the zeros (the window may have moved on by the run's
    // end), the predictor fitted to them and its error power (summed over the channels).
    void KeepBefore(const Context& ctx) {
        const int n = std::min<int>(fit_frames_, static_cast<int>(start_ - ctx.base()));
        before_frames_ = n;
        before_error_ = 0.0;
        const size_t ch = static_cast<size_t>(ctx.channels());
        before_.assign(ch * static_cast<size_t>(std::max(n, 0)), 0.0f);
        coefs_.assign(ch * kFitOrder, 0.0f);
        if (n < 4 * kFitOrder) return;
        for (int c = 0; c < ctx.channels(); ++c) {
            float* seg = &before_[static_cast<size_t>(c) * static_cast<size_t>(n)];
            std::copy(ctx.XData(c, start_ - n), ctx.XData(c, start_ - n) + n, seg);
            before_error_ += Lpc(seg, n, kFitOrder, &coefs_[static_cast<size_t>(c) * kFitOrder]);
        }
    }

    // How the 20 ms after the zeros (from `at`) compare with the 20 ms before them, over the
    // channels. Continuation: the error power of the predictor fitted before the zeros on what
    // follows them, over its error where it was fitted, and the same read backward from the
    // side after; the worse of the two (a change of level counts). Shape: each side's predictor
    // on the other side over that side's own predictor, the worse of the two (a change of level
    // does not count: a drum's hit dying away across the zeros is the same sound). 1e9 for each
    // where a side is too short to tell.
    void Compare(const Context& ctx, int64_t at, double* continuation, double* shape) const {
        *continuation = *shape = 1e9;
        const int64_t to = std::min<int64_t>(ctx.end(), at + fit_frames_);
        const int na = static_cast<int>(to - at), nb = before_frames_;
        if (na < 4 * kFitOrder || nb < 4 * kFitOrder || before_error_ <= 0.0) return;
        const double floor = ctx.channels() * ctx.lsb() * ctx.lsb() / 12.0;
        std::vector<float> rev_after(static_cast<size_t>(na)), rev_before(static_cast<size_t>(nb));
        double forward = 0.0, after_error = 0.0, backward = 0.0;
        double after_own = 0.0, before_own = 0.0, after_by_before = 0.0, before_by_after = 0.0;
        float a_rev[kFitOrder], a_after[kFitOrder];
        for (int c = 0; c < ctx.channels(); ++c) {
            const float* after = ctx.XData(c, at);
            const float* before = &before_[static_cast<size_t>(c) * static_cast<size_t>(nb)];
            const float* a_before = &coefs_[static_cast<size_t>(c) * kFitOrder];
            const double by_before = PredictionError(after, na, a_before);
            forward += by_before;
            // Backward: a predictor fitted on the side after, read backward, on the side before.
            for (int i = 0; i < na; ++i) rev_after[static_cast<size_t>(i)] = after[na - 1 - i];
            for (int i = 0; i < nb; ++i) rev_before[static_cast<size_t>(i)] = before[nb - 1 - i];
            after_error += Lpc(rev_after.data(), na, kFitOrder, a_rev);
            backward += PredictionError(rev_before.data(), nb, a_rev);
            // Shape: each side's own predictor as the reference.
            Lpc(after, na, kFitOrder, a_after);
            after_own += PredictionError(after, na, a_after);
            before_own += PredictionError(before, nb, a_before);
            after_by_before += by_before;
            before_by_after += PredictionError(before, nb, a_after);
        }
        *continuation = std::max(forward / std::max(before_error_, floor),
                                 backward / std::max(after_error, floor));
        *shape = std::max(after_by_before / std::max(after_own, floor),
                          before_by_after / std::max(before_own, floor));
    }

    // Runs of at least kOwnZeroRun frames of exact zeros on every channel, in the tenth of a
    // second each side of the run [start_, end) (as far as the window surely holds it), with
    // sound on both sides (each side's 5 ms at least `level`): zeros within the sound, not
    // those of a quiet passage.
    int OtherZeros(const Context& ctx, int64_t end, double level) const {
        const int64_t span = ctx.rate() / 10;
        const int64_t w = ctx.window();
        int runs = 0;
        // Runs within [from, to) that start after `from`, each side's 5 ms clipped to the window.
        auto count = [&](int64_t from, int64_t to) {
            int64_t zeros = 0;
            for (int64_t f = from; f <= to; ++f) {
                if (f < to && ctx.AllZero(f)) {
                    ++zeros;
                    continue;
                }
                if (zeros >= kOwnZeroRun && f - zeros > from &&
                    ctx.RmsAll(f - zeros - w, f - zeros) >= level &&
                    ctx.RmsAll(f, f + w) >= level) {
                    ++runs;
                }
                zeros = 0;
            }
        };
        // Back as far as the window surely holds whatever the blocks fed (the history behind the
        // frame analysed), and no further than the stream's first frame.
        count(std::max({start_ - span, end - ctx.history() + w, ctx.base()}), start_);
        count(end, std::min(ctx.end() - w, end + span));
        return runs;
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

    // Counts the pieces of kPiece frames (from the first frame fed) that end by `to` (or by the
    // window's end) into the level histogram. Pieces are counted once, in order, so that the loud
    // level at a run's end is the same however the frames came.
    void CountLevels(const Context& ctx, int64_t to) {
        to = std::min(to, ctx.end());
        for (; level_next_ + kPiece <= to; level_next_ += kPiece) {
            if (level_next_ < ctx.base()) continue;
            const double r = ctx.RmsAll(level_next_, level_next_ + kPiece);
            if (r > 0.0) {
                ++sounding_pieces_;
                const int bin =
                    static_cast<int>(std::floor((AmplitudeDb(r, kSilenceDb) + 160.0) * 2.0));
                ++level_hist_[static_cast<size_t>(std::clamp(bin, 0, kLevelBins - 1))];
            }
        }
    }

    // The level that 95 % of the non-silent pieces counted so far stay under.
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

    int fit_frames_ = 0;
    int64_t ahead_ = 0;  // frames past a run's end that its loud level takes in

    // The stream's short-term levels (RMS over every channel of kPiece-frame pieces, non-silent
    // ones), in half-decibel bins from -160 dBFS, for the loud level that dropouts are measured
    // against; pieces from level_next_ on are still to be counted.
    static constexpr int kLevelBins = 340;
    std::vector<int64_t> level_hist_ = std::vector<int64_t>(kLevelBins, 0);
    int64_t level_next_ = 0;
    int64_t sounding_pieces_ = 0;  // counted so far

    // The zero run being followed.
    bool open_ = false;
    int64_t start_ = 0;
    bool judged_ = false;  // the edge before it has been looked at
    bool signal_before_ = false;
    double level_before_ = 0.0, abrupt_before_ = 0.0;
    // The frames before it (before_frames_ per channel, channel after channel), the predictors
    // fitted to them, and their error power summed.
    std::vector<float> before_;
    int before_frames_ = 0;
    std::vector<float> coefs_;
    double before_error_ = 0.0;
};

}  // namespace

std::unique_ptr<Detector> MakeZeros(Context& ctx, Links& /*links*/) {
    return std::make_unique<Zeros>(ctx);
}

}  // namespace scan::detect
