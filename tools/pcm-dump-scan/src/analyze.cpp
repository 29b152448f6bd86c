// The detectors. Every one works on a sliding window of the stream (a history behind the frame
// being analysed and a lookahead in front of it), so memory depends on the rate and channels, not
// on the file's length. The figures each detector uses are scale-free (ratios to the signal's own
// local level or prediction error), so that they hold for speech, music and tones alike.
#include "analyze.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

namespace scan {
namespace {

constexpr int kOrder = 8;          // linear prediction order
constexpr int kLpcBlock = 1024;    // frames a predictor is used for, estimated on the past
constexpr int kSub = 64;           // frames per sub-block of residual figures
constexpr int kSubNeighbours = 8;  // sub-blocks each side for the local residual level
constexpr double kSpike = 10.0;    // residual outlier: times the local mean |residual|
// A weaker outlier is looked at only with the two-sided predictors (see TwoSided).
constexpr double kWeakSpike = 5.0;
// Two-sided evidence of a break in the waveform: the forward and the backward residual at the
// junction, each over its median magnitude. A voice's pitch pulses and a string's attacks stay
// below it on one side at least.
constexpr double kTwoSided = 40.0;
// With the period known, a break within two frames of a period's boundary, where an overrun
// loses whole periods, needs only this.
constexpr double kTwoSidedAtPeriod = 20.0;
constexpr double kTwoSidedRival = 2.0;  // ... and this many times the nearby rivals' figure
// ... and only where the level falls by less than this across it (a syllable's or a note's fading
// end gives a poor backward fit).
constexpr double kTwoSidedFallDb = -10.0;
constexpr double kIsolation = 0.35;  // nothing else near the spike above this share of it
// On every channel at once there is no clean channel to compare with: a jump must stand out more
// (a voice's strongest pitch pulse, alone within 25 ms, reaches about 0.3).
constexpr double kJumpIsolation = 0.2;
constexpr double kLevelStepDb = 6.0;    // a splice or click raises the level by less than this
constexpr double kLevelFallDb = -20.0;  // ... and lowers it by less than this (a gate closing)
constexpr int kMinZeroRun = 8;          // frames of exact zeros on every channel
constexpr double kDropoutLevel = 0.05;  // each side's level over the file's loud level, at least
constexpr double kAbrupt = 2.5;         // edge: predicted continuation over the prediction error
constexpr int kMinClipRun = 3;          // equal samples in a row
constexpr double kClipMinLevel = 0.1;   // flat tops below this are not clipping
constexpr double kClipSlope = 8.0 / 32768.0;  // the signal arrives and leaves at least this fast
constexpr int kMinRepeat = 16;                // frames
constexpr double kDcThreshold = 0.003;        // -50 dBFS
constexpr size_t kMaxEvents = 10000;
constexpr size_t kMaxClipRuns = 200000;

// Autocorrelation LPC by Levinson-Durbin: prediction x[n] ~ sum a[k] x[n-1-k]. Returns the
// prediction error's power per sample (the residual's mean square), a zero predictor for silence.
double Lpc(const float* x, int n, std::array<float, kOrder>* a) {
    std::array<double, kOrder + 1> r{};
    for (int lag = 0; lag <= kOrder; ++lag) {
        double s = 0.0;
        for (int i = lag; i < n; ++i) s += static_cast<double>(x[i]) * x[i - lag];
        r[lag] = s;
    }
    a->fill(0.0f);
    if (r[0] <= 0.0) return 0.0;
    r[0] *= 1.0 + 1e-9;  // keeps the recursion stable on a pure tone
    std::array<double, kOrder> c{}, prev{};
    double err = r[0];
    for (int i = 0; i < kOrder; ++i) {
        double acc = r[i + 1];
        for (int j = 0; j < i; ++j) acc -= c[j] * r[i - j];
        const double k = acc / err;
        prev = c;
        c[i] = k;
        for (int j = 0; j < i; ++j) c[j] = prev[j] - k * prev[i - 1 - j];
        err *= 1.0 - k * k;
        if (err <= 0.0) break;
    }
    for (int k = 0; k < kOrder; ++k) (*a)[k] = static_cast<float>(c[k]);
    return std::max(err, 0.0) / n;
}

// The same for any order up to kMaxSpliceOrder (the segment may be read backward), without
// the error power.
constexpr int kMaxSpliceOrder = 32;
void LpcAny(const float* x, int n, int order, float* a) {
    double r[kMaxSpliceOrder + 1] = {};
    for (int lag = 0; lag <= order; ++lag) {
        double s = 0.0;
        for (int i = lag; i < n; ++i) s += static_cast<double>(x[i]) * x[i - lag];
        r[lag] = s;
    }
    for (int k = 0; k < order; ++k) a[k] = 0.0f;
    if (r[0] <= 0.0) return;
    r[0] *= 1.0 + 1e-6;
    double c[kMaxSpliceOrder] = {}, prev[kMaxSpliceOrder] = {};
    double err = r[0];
    for (int i = 0; i < order; ++i) {
        double acc = r[i + 1];
        for (int j = 0; j < i; ++j) acc -= c[j] * r[i - j];
        const double k = acc / err;
        for (int j = 0; j < i; ++j) prev[j] = c[j];
        c[i] = k;
        for (int j = 0; j < i; ++j) c[j] = prev[j] - k * prev[i - 1 - j];
        err *= 1.0 - k * k;
        if (err <= 0.0) break;
    }
    for (int k = 0; k < order; ++k) a[k] = static_cast<float>(c[k]);
}

double Median(std::vector<float>* v) {
    if (v->empty()) return 0.0;
    std::nth_element(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(v->size() / 2), v->end());
    return (*v)[v->size() / 2];
}

double Db(double ratio) {
    return ratio > 0 ? 20.0 * std::log10(ratio) : -200.0;
}

struct ZeroRun {
    bool open = false;
    int64_t start = 0;
    bool judged = false;  // the edge before it has been looked at (once the run is long enough)
    bool has_signal_before = false;
    double level_before = 0.0;
    double abrupt_before = 0.0;
};

struct FlatRun {
    float value = 0.0f;
    int64_t start = 0;
    int64_t length = 0;
    float slope_in = 0.0f;
};

struct ClipRun {
    int channel;
    int64_t start, end;
    float level;
    bool full_scale;
};

struct Candidate {
    int64_t frame;
    int channel;
    double strength;  // |residual| over the local level
};

}  // namespace

struct Analyzer::Impl {
    Format format;
    AnalyzeOptions options;
    int channels = 0;
    int rate = 0;
    int window = 0;  // frames of level around an event (5 ms)
    int isolation_window =
        0;                // frames each side in which a spike must stand alone (25 ms: longer than
                          // a voice's pitch period, whose pulses are spikes of the residual too)
    int64_t max_lag = 0;  // longest repeat looked for
    int64_t history = 0, lookahead = 0;
    double lsb = 0.0;  // the format's smallest step
    double full_scale = 1.0;

    // Whole-file figures.
    std::vector<double> sum, sumsq, peak;
    std::vector<int64_t> zeros, last_nonzero;
    int64_t fed = 0;  // frames fed

    // The window: frames [base, base + size) of each channel, and their prediction residual.
    int64_t base = 0;
    std::vector<std::vector<float>> x, e;
    int64_t residual_done = 0;  // residual computed up to here
    std::vector<std::array<float, kOrder>> coef;
    int64_t done = 0;  // analysed up to here
    // Per channel, per sub-block of kSub frames from sub_base: mean and peak |residual|.
    int64_t sub_base = 0;
    std::vector<std::vector<float>> sub_mean;

    // Level blocks (50 ms) for DC and silent channels: per channel sum and mean square.
    int block = 0;
    std::vector<std::vector<float>> block_mean, block_ms;
    std::vector<double> block_sum_acc, block_sq_acc;
    int64_t block_fill = 0;

    // The file's short-term levels (RMS over every channel of 64-frame pieces, non-silent ones), in
    // half-decibel bins from -160 dBFS, for the loud level that dropouts are measured against.
    static constexpr int kLevelBins = 340;
    std::vector<int64_t> level_hist = std::vector<int64_t>(kLevelBins, 0);
    struct ZeroCandidate {
        int64_t start, end;
        double level_before, level_after, abrupt_before, abrupt_after;
    };
    std::vector<ZeroCandidate> zero_candidates;

    ZeroRun zero_run;
    std::vector<FlatRun> flat;
    std::vector<ClipRun> clip_runs;
    std::vector<std::map<float, int>> flat_levels;  // per channel: level -> runs at it
    std::vector<int64_t> over_start, over_last;
    std::vector<float> over_peak;

    // Repeats: anchors by content hash, and lags already checked up to a frame.
    std::vector<std::pair<uint64_t, int64_t>> anchors;
    std::unordered_map<int64_t, int64_t> lag_checked;
    int64_t period_run_start = -1;
    int64_t last_jump = -1;  // where the last repeat (or tone jump) was told

    std::vector<Event> events;
    int64_t events_dropped = 0;

    float X(int c, int64_t f) const { return x[c][static_cast<size_t>(f - base)]; }
    float E(int c, int64_t f) const { return e[c][static_cast<size_t>(f - base)]; }
    int64_t end() const { return base + static_cast<int64_t>(x[0].size()); }

    void Add(Event ev) {
        if (events.size() >= kMaxEvents) {
            ++events_dropped;
            return;
        }
        events.push_back(std::move(ev));
    }

    void Setup() {
        channels = format.channels;
        rate = format.rate;
        window = std::max(32, rate / 200);
        isolation_window = std::max(window, rate / 40);
        max_lag = std::max<int64_t>(256, rate / 5);
        if (options.period > 0) max_lag = std::max<int64_t>(max_lag, 2 * options.period);
        history = 2 * max_lag + kLpcBlock + 4 * isolation_window;
        lookahead = max_lag + 2 * isolation_window + (kSubNeighbours + 2) * kSub + 64;
        const int bits = format.IsFloat() ? 24 : format.Bits();
        lsb = std::ldexp(1.0, -(bits - 1));
        full_scale = format.IsFloat() ? 1.0 : 1.0 - lsb;
        block = std::max(1, rate / 20);
        const size_t ch = static_cast<size_t>(channels);
        sum.assign(ch, 0.0);
        sumsq.assign(ch, 0.0);
        peak.assign(ch, 0.0);
        zeros.assign(ch, 0);
        last_nonzero.assign(ch, -1);
        x.assign(ch, {});
        e.assign(ch, {});
        coef.assign(ch, {});
        sub_mean.assign(ch, {});
        block_mean.assign(ch, {});
        block_ms.assign(ch, {});
        block_sum_acc.assign(ch, 0.0);
        block_sq_acc.assign(ch, 0.0);
        flat.assign(ch, {});
        flat_levels.assign(ch, {});
        over_start.assign(ch, -1);
        over_last.assign(ch, -1);
        over_peak.assign(ch, 0.0f);
        anchors.assign(1 << 16, {0, -1});
        base = options.first_frame;
        residual_done = done = sub_base = base;
    }

    void Append(const float* in, size_t frames) {
        const size_t ch = static_cast<size_t>(channels);
        for (size_t c = 0; c < ch; ++c) {
            std::vector<float>& xc = x[c];
            const size_t old = xc.size();
            xc.resize(old + frames);
            double s = 0.0, sq = 0.0, pk = peak[c];
            int64_t z = 0, last = -1;
            for (size_t f = 0; f < frames; ++f) {
                const float v = in[f * ch + c];
                xc[old + f] = v;
                s += v;
                sq += static_cast<double>(v) * v;
                pk = std::max(pk, static_cast<double>(std::fabs(v)));
                if (v == 0.0f) {
                    ++z;
                } else {
                    last = static_cast<int64_t>(f);
                }
            }
            sum[c] += s;
            sumsq[c] += sq;
            peak[c] = pk;
            zeros[c] += z;
            if (last >= 0) last_nonzero[c] = fed + options.first_frame + last;
            e[c].resize(old + frames);
        }
        // Level blocks.
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < ch; ++c) {
                const double v = in[f * ch + c];
                block_sum_acc[c] += v;
                block_sq_acc[c] += v * v;
            }
            if (++block_fill == block) {
                for (size_t c = 0; c < ch; ++c) {
                    block_mean[c].push_back(static_cast<float>(block_sum_acc[c] / block));
                    block_ms[c].push_back(static_cast<float>(block_sq_acc[c] / block));
                    block_sum_acc[c] = block_sq_acc[c] = 0.0;
                }
                block_fill = 0;
            }
        }
        fed += static_cast<int64_t>(frames);
    }

    // Prediction residual, a block of kLpcBlock frames at a time, each with a predictor estimated
    // on the block before it (so a fault never shapes the predictor that finds it).
    void ComputeResidual(bool final) {
        const int64_t limit = end();
        while (residual_done < limit) {
            const int64_t block_end =
                std::min(limit, residual_done + kLpcBlock -
                                    ((residual_done - options.first_frame) % kLpcBlock));
            if (!final && block_end - residual_done < kLpcBlock && block_end == limit) break;
            for (int c = 0; c < channels; ++c) {
                if ((residual_done - options.first_frame) % kLpcBlock == 0) {
                    const int64_t from = std::max(base, residual_done - kLpcBlock);
                    if (residual_done - from >= 2 * kOrder) {
                        Lpc(&x[c][static_cast<size_t>(from - base)],
                            static_cast<int>(residual_done - from), &coef[c]);
                    } else {
                        coef[c].fill(0.0f);
                    }
                }
                const std::array<float, kOrder>& a = coef[c];
                const float* xc = x[c].data();
                float* ec = e[c].data();
                for (int64_t f = residual_done; f < block_end; ++f) {
                    const size_t i = static_cast<size_t>(f - base);
                    float pred = 0.0f;
                    if (f - base >= kOrder) {
                        for (int k = 0; k < kOrder; ++k) pred += a[k] * xc[i - 1 - k];
                    }
                    ec[i] = xc[i] - pred;
                }
            }
            residual_done = block_end;
        }
        // Sub-blocks complete up to residual_done.
        const int64_t subs_ready = (residual_done - sub_base) / kSub;
        for (int c = 0; c < channels; ++c) {
            std::vector<float>& sm = sub_mean[c];
            for (int64_t j = static_cast<int64_t>(sm.size()); j < subs_ready; ++j) {
                const int64_t f0 = sub_base + j * kSub;
                double acc = 0.0;
                const float* ec = &e[c][static_cast<size_t>(f0 - base)];
                for (int i = 0; i < kSub; ++i) acc += std::fabs(ec[i]);
                sm.push_back(static_cast<float>(acc / kSub));
            }
        }
    }

    // The local level of the residual around frame f on channel c: the median of the neighbouring
    // sub-blocks' mean |residual|, leaving out f's own sub-block and the two beside it.
    double LocalResidual(int c, int64_t f) const {
        const std::vector<float>& sm = sub_mean[c];
        const int64_t j = (f - sub_base) / kSub;
        float vals[2 * kSubNeighbours];
        int n = 0;
        for (int64_t k = j - kSubNeighbours - 1; k <= j + kSubNeighbours + 1; ++k) {
            if (k >= j - 1 && k <= j + 1) continue;
            if (k < 0 || k >= static_cast<int64_t>(sm.size())) continue;
            vals[n++] = sm[static_cast<size_t>(k)];
        }
        if (n == 0) return 0.0;
        std::nth_element(vals, vals + n / 2, vals + n);
        return vals[n / 2];
    }

    double Rms(int c, int64_t from, int64_t to) const {
        from = std::max(from, base);
        to = std::min(to, end());
        if (to <= from) return 0.0;
        double acc = 0.0;
        for (int64_t f = from; f < to; ++f) acc += static_cast<double>(X(c, f)) * X(c, f);
        return std::sqrt(acc / static_cast<double>(to - from));
    }

    double RmsAll(int64_t from, int64_t to) const {
        double acc = 0.0;
        for (int c = 0; c < channels; ++c) {
            const double r = Rms(c, from, to);
            acc += r * r;
        }
        return std::sqrt(acc / channels);
    }

    // How abruptly a channel stops at frame `at` (going forward) or starts at it (backward): the
    // continuation a predictor fitted to the signal on that side expects, over its prediction
    // error. A fade or a gate on a quiet signal expects little; a cut expects the waveform to go
    // on. Noisy material predicts poorly, so the edge's own level counts too: 16 frames next to the
    // zeros that keep half the level of the 5 ms beside them (times 5, to share the threshold)
    // have not faded.
    double Abruptness(int c, int64_t at, bool forward) const {
        const int n = std::min<int>(512, static_cast<int>(forward ? at - base : end() - at));
        if (n < 4 * kOrder) return 0.0;
        std::vector<float> seg(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            seg[static_cast<size_t>(i)] = forward ? X(c, at - n + i) : X(c, at + n - 1 - i);
        }
        std::array<float, kOrder> a;
        const double err = Lpc(seg.data(), n, &a);
        double pred = 0.0;
        for (int k = 0; k < kOrder; ++k) pred += a[k] * seg[static_cast<size_t>(n - 1 - k)];
        const double floor = lsb / std::sqrt(12.0);
        const double predicted = std::fabs(pred) / std::max(std::sqrt(err), floor);
        const double wide = forward ? Rms(c, at - window, at) : Rms(c, at, at + window);
        const double edge = forward ? Rms(c, at - 16, at) : Rms(c, at, at + 16);
        return std::max(predicted, wide > 0 ? 5.0 * edge / wide : 0.0);
    }

    void Analyse(int64_t to) {
        for (int64_t piece = done; piece < to; piece += 64) {
            const int64_t piece_end = std::min(to, piece + 64);
            const double r = RmsAll(piece, piece_end);
            if (r > 0.0) {
                const int bin = static_cast<int>(std::floor((Db(r) + 160.0) * 2.0));
                ++level_hist[static_cast<size_t>(std::clamp(bin, 0, kLevelBins - 1))];
            }
        }
        for (int64_t f = done; f < to; ++f) ZeroRuns(f);
        for (int c = 0; c < channels; ++c) {
            FlatRuns(c, done, to);
            if (format.IsFloat()) OverRange(c, done, to);
        }
        Spikes(done, to);
        if (options.period > 0) PeriodRepeats(done, to);
        Anchors(done, to);
        done = to;
    }

    // ---- dropouts: exact zeros on every channel, bounded by signal, with abrupt edges ----
    // Zero runs are followed here; whether a run is a dropout is decided at the end, against the
    // file's loud level.
    void ZeroRuns(int64_t f) {
        bool all_zero = true;
        for (int c = 0; c < channels && all_zero; ++c) all_zero = X(c, f) == 0.0f;
        ZeroRun& z = zero_run;
        if (all_zero) {
            if (!z.open) {
                z.open = true;
                z.start = f;
                z.judged = false;
            }
            // The edge before a run is judged only once the run is long enough to be a dropout: in
            // quiet passages single zero samples are everywhere, and each would cost a predictor
            // fit. The frames before the run are still in the history then.
            if (!z.judged && f - z.start + 1 >= kMinZeroRun) {
                z.judged = true;
                z.level_before = RmsAll(z.start - window, z.start);
                z.has_signal_before = z.level_before > 0.0 && z.start - base >= window;
                z.abrupt_before = 0.0;
                if (z.has_signal_before) {
                    for (int c = 0; c < channels; ++c) {
                        z.abrupt_before = std::max(z.abrupt_before, Abruptness(c, z.start, true));
                    }
                }
            }
            return;
        }
        if (!z.open) return;
        z.open = false;
        if (f - z.start < kMinZeroRun || !z.judged || !z.has_signal_before ||
            z.abrupt_before < kAbrupt) {
            return;
        }
        double abrupt_after = 0.0;
        for (int c = 0; c < channels; ++c)
            abrupt_after = std::max(abrupt_after, Abruptness(c, f, false));
        if (abrupt_after < kAbrupt || zero_candidates.size() >= kMaxEvents * 10) return;
        zero_candidates.push_back(
            {z.start, f, z.level_before, RmsAll(f, f + window), z.abrupt_before, abrupt_after});
    }

    // The level that 95 % of the file's non-silent pieces stay under.
    double LoudLevel() const {
        int64_t total = 0;
        for (int64_t n : level_hist) total += n;
        if (total == 0) return 0.0;
        int64_t seen = 0;
        for (int b = 0; b < kLevelBins; ++b) {
            seen += level_hist[static_cast<size_t>(b)];
            if (seen >= total * 95 / 100) return std::pow(10.0, (b / 2.0 - 160.0) / 20.0);
        }
        return 1.0;
    }

    void Dropouts() {
        const double loud = LoudLevel();
        if (loud <= 0.0) return;
        // Runs of zeros are common in a signal within a few steps of zero (dither, a noise floor).
        const double floor = 8.0 * lsb;
        for (const ZeroCandidate& z : zero_candidates) {
            const double before = z.level_before / loud, after = z.level_after / loud;
            if (before < kDropoutLevel || after < kDropoutLevel) continue;
            if (z.level_before < floor || z.level_after < floor) continue;
            const int64_t length = z.end - z.start;
            // An underrun lasts a period or a few; a pause of a fifth of a second or more that a
            // speech synthesiser or an editor cut short looks the same at its edges unless they are
            // clearly cut.
            if (length > rate / 5 && std::min(z.abrupt_before, z.abrupt_after) < 2.0 * kAbrupt)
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
            if (options.period > 0) {
                const bool multiple = length % options.period == 0;
                ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
                if (multiple) ev.confidence = std::min(0.99, ev.confidence + 0.2);
            }
            ev.detail = "exact zeros cut into the signal";
            Add(std::move(ev));
        }
    }

    // ---- clipping: equal samples in a row at an extreme level ----
    void FlatRuns(int c, int64_t from, int64_t to) {
        FlatRun& r = flat[static_cast<size_t>(c)];
        for (int64_t f = from; f < to; ++f) {
            const float v = X(c, f);
            if (r.length > 0 && v == r.value) {
                ++r.length;
                continue;
            }
            if (r.length >= kMinClipRun) EndFlat(c, r, f);
            r.value = v;
            r.start = f;
            r.length = 1;
            r.slope_in = f - 2 >= base ? std::fabs(X(c, f - 1) - X(c, f - 2)) : 0.0f;
        }
    }

    void EndFlat(int c, const FlatRun& r, int64_t after) {
        const double level = std::fabs(r.value);
        if (level < kClipMinLevel) return;
        const bool full = level >= full_scale;
        const float slope_out = after + 1 < end() ? std::fabs(X(c, after + 1) - X(c, after)) : 0.0f;
        if (!full && (r.slope_in < kClipSlope || slope_out < kClipSlope)) return;
        if (clip_runs.size() >= kMaxClipRuns) return;
        clip_runs.push_back({c, r.start, r.start + r.length, static_cast<float>(level), full});
        if (!full) ++flat_levels[static_cast<size_t>(c)][static_cast<float>(level)];
    }

    // ---- float samples beyond full scale ----
    void OverRange(int c, int64_t from, int64_t to) {
        const size_t ci = static_cast<size_t>(c);
        for (int64_t f = from; f < to; ++f) {
            const float v = std::fabs(X(c, f));
            if (!(v > 1.0f)) continue;
            if (over_start[ci] >= 0 && f - over_last[ci] > rate / 10) EmitOver(c);
            if (over_start[ci] < 0) over_start[ci] = f;
            over_last[ci] = f;
            over_peak[ci] = std::max(over_peak[ci], v);
        }
    }

    void EmitOver(int c) {
        const size_t ci = static_cast<size_t>(c);
        Event ev;
        ev.kind = Kind::kOverRange;
        ev.start = over_start[ci];
        ev.end = over_last[ci] + 1;
        ev.channel = c;
        ev.confidence = 1.0;
        ev.evidence.emplace_back("peak", over_peak[ci]);
        ev.evidence.emplace_back("peak_dbfs", Db(over_peak[ci]));
        ev.detail = "float samples beyond +-1.0";
        Add(std::move(ev));
        over_start[ci] = -1;
        over_peak[ci] = 0.0f;
    }

    // ---- clicks and splices: isolated outliers of the prediction residual ----
    void Spikes(int64_t from, int64_t to) {
        std::vector<Candidate> cands;
        for (int c = 0; c < channels; ++c) {
            const int64_t j0 = (from - sub_base) / kSub;
            const int64_t j1 = (to - sub_base + kSub - 1) / kSub;
            const std::vector<float>& sm = sub_mean[c];
            for (int64_t j = j0; j < j1 && j < static_cast<int64_t>(sm.size()); ++j) {
                const int64_t f0 = std::max(from, sub_base + j * kSub);
                const int64_t f1 = std::min(to, sub_base + (j + 1) * kSub);
                float mx = 0.0f;
                int64_t at = f0;
                for (int64_t f = f0; f < f1; ++f) {
                    const float v = std::fabs(E(c, f));
                    if (v > mx) {
                        mx = v;
                        at = f;
                    }
                }
                // A cheap first look: the peak far above its own sub-block's mean.
                if (mx <= 4.0f * sm[static_cast<size_t>(j)] || mx < lsb) continue;
                const double local = std::max(LocalResidual(c, at), lsb / 4);
                if (mx < kWeakSpike * local) continue;
                // The spike starts at the first large residual: the predictor's memory spreads one
                // outlier over the next kOrder residuals.
                int64_t start = at;
                for (int64_t f = std::max(base + 1, at - kOrder); f < at; ++f) {
                    if (std::fabs(E(c, f)) >= 0.3 * mx) {
                        start = f;
                        break;
                    }
                }
                cands.push_back({start, c, mx / local});
            }
        }
        if (cands.empty()) return;
        std::sort(cands.begin(), cands.end(),
                  [](const Candidate& a, const Candidate& b) { return a.frame < b.frame; });
        for (size_t i = 0; i < cands.size();) {
            size_t k = i;
            std::vector<bool> spiking(static_cast<size_t>(channels), false);
            int64_t frame = cands[i].frame;
            double strength = 0.0;
            while (k < cands.size() && cands[k].frame - cands[i].frame <= 2) {
                spiking[static_cast<size_t>(cands[k].channel)] = true;
                frame = std::min(frame, cands[k].frame);
                strength = std::max(strength, cands[k].strength);
                ++k;
            }
            Judge(frame, spiking, strength);
            i = k;
        }
    }

    // Whether the spike on channel c at `frame` stands alone and leaves no louder signal behind it
    // (an onset raises the level; a click at a note's or a word's end may come as the level falls,
    // though not by as much as a gate that closes).
    // *isolation: the largest other residual within the isolation window, over the spike's;
    // *second: the second largest other peak (peaks at least a predictor's memory apart): a voice's
    // pitch pulses or a string's period give several, one onset nearby gives one.
    bool Isolated(int c, int64_t frame, double* isolation, double* second,
                  double* level_step_db) const {
        double peak_e = 0.0;
        for (int64_t f = frame; f <= frame + kOrder && f < end(); ++f) {
            peak_e = std::max(peak_e, static_cast<double>(std::fabs(E(c, f))));
        }
        const int64_t from = std::max(base, frame - isolation_window);
        const int64_t to = std::min(end(), frame + kOrder + 4 + isolation_window);
        auto outside = [&](int64_t f) { return f < frame - 3 || f >= frame + kOrder + 4; };
        double first = 0.0;
        int64_t first_at = -1;
        for (int64_t f = from; f < to; ++f) {
            const double v = std::fabs(E(c, f));
            if (outside(f) && v > first) {
                first = v;
                first_at = f;
            }
        }
        double next = 0.0;
        for (int64_t f = from; f < to; ++f) {
            if (outside(f) && std::llabs(f - first_at) > kOrder + 4) {
                next = std::max(next, static_cast<double>(std::fabs(E(c, f))));
            }
        }
        *isolation = peak_e > 0 ? first / peak_e : 1.0;
        *second = peak_e > 0 ? next / peak_e : 1.0;
        const double before = Rms(c, frame - window - 4, frame - 4);
        const double after = Rms(c, frame + kOrder + 4, frame + kOrder + 4 + window);
        *level_step_db = before > 0 && after > 0 ? Db(after / before) : 200.0;
        return *second < kIsolation && *level_step_db<kLevelStepDb&& * level_step_db> kLevelFallDb;
    }

    // After a click of up to four frames the waveform goes on where it was heading; after a splice
    // it does not. Extrapolates the predictor over the gap and compares what follows it.
    int ResumeWidth(int c, int64_t frame) const {
        const int n = 256;
        if (frame - base < n + 1 || end() - frame < 4 + 2 * kOrder) return 0;
        std::array<float, kOrder> a;
        Lpc(&x[c][static_cast<size_t>(frame - n - base)], n, &a);
        double spike = 0.0;
        for (int64_t f = frame; f < frame + 4; ++f) {
            spike = std::max(spike, static_cast<double>(std::fabs(E(c, f))));
        }
        for (int w = 1; w <= 4; ++w) {
            std::vector<float> h(static_cast<size_t>(kOrder + w + kOrder));
            for (int i = 0; i < kOrder; ++i) h[static_cast<size_t>(i)] = X(c, frame - kOrder + i);
            double worst = 0.0;
            for (int i = kOrder; i < kOrder + w + kOrder; ++i) {
                double pred = 0.0;
                for (int k = 0; k < kOrder; ++k) pred += a[k] * h[static_cast<size_t>(i - 1 - k)];
                const int64_t f = frame - kOrder + i;
                if (i < kOrder + w) {
                    h[static_cast<size_t>(i)] = static_cast<float>(pred);  // the gap: extrapolated
                } else {
                    worst = std::max(worst, std::fabs(X(c, f) - pred));
                    h[static_cast<size_t>(i)] = X(c, f);
                }
            }
            if (worst < 0.25 * spike) return w;
        }
        return 0;
    }

    // Whether the waveform resumes after the break on every channel in `spikes`; `*width` is the
    // widest click that explains it.
    bool AllResume(const std::vector<int>& spikes, int64_t frame, int* width) const {
        bool all = true;
        for (int c : spikes) {
            const int w = ResumeWidth(c, frame);
            all = all && w > 0;
            *width = std::max(*width, w);
        }
        return all;
    }

    // Two-sided evidence of a splice at `frame` on channel c. A predictor of order 16 to 32 fitted
    // on the 20 ms before the point predicts forward; one fitted on the 20 ms after it predicts
    // backward. At a splice the waveform breaks, and both fail at the junction. A voice's pitch
    // pulse is an excitation: the forward predictor fails at it, while the backward residual of the
    // vocal tract's decaying response is spread over many samples and stays low at any one. Each
    // figure is the residual's peak at the junction over its median magnitude on that side (30 ms).
    // Returns false where the level is not steady on either side (an onset or a stop within 30 ms
    // inflates one side's figure); *step_db: the level after the point over the level before.
    // Where the forward figure stays below `need`, the backward one is not computed and is set to
    // the forward one (the smaller of the two is at most that). The medians are taken over about
    // 256 of the residuals, evenly spread.
    bool TwoSided(int c, int64_t frame, double need, double* fwd, double* bwd,
                  double* step_db) const {
        *fwd = *bwd = 0.0;
        *step_db = 0.0;
        const int order = std::clamp(rate / 1500, 16, kMaxSpliceOrder);
        const int fit = std::max(8 * order, rate * 20 / 1000);
        const int span = std::max(4 * order, rate * 30 / 1000);
        const int64_t before = frame - 2;  // the junction may be a frame or two off the first spike
        const int64_t after = frame + 3;
        const int64_t reach = std::max(fit, span) + order + 2;
        if (before - reach < base || after + reach > end()) return false;
        const double l0 = Rms(c, before - span, before - span / 2);
        const double l1 = Rms(c, before - span / 2, before);
        const double r0 = Rms(c, after, after + span / 2);
        const double r1 = Rms(c, after + span / 2, after + span);
        auto steady = [](double a, double b) { return a > 0 && b > 0 && a < 4 * b && b < 4 * a; };
        if (!steady(l0, l1) || !steady(r0, r1)) return false;
        *step_db = Db((r0 + r1) / (l0 + l1));
        float a[kMaxSpliceOrder];
        std::vector<float> seg(static_cast<size_t>(fit));
        std::vector<float> mags;
        // Forward.
        for (int i = 0; i < fit; ++i) seg[static_cast<size_t>(i)] = X(c, before - fit + i);
        LpcAny(seg.data(), fit, order, a);
        auto fres = [&](int64_t f) {
            double p = 0.0;
            for (int k = 0; k < order; ++k) p += a[k] * X(c, f - 1 - k);
            return static_cast<float>(std::fabs(X(c, f) - p));
        };
        double peak = 0.0;
        for (int64_t f = before; f < after; ++f) peak = std::max<double>(peak, fres(f));
        const int step = std::max(1, span / 256);
        for (int64_t f = before - span; f < before - 1; f += step) mags.push_back(fres(f));
        double scale = Median(&mags);
        *fwd = peak / std::max(scale, lsb / 4);
        if (*fwd < need) {
            *bwd = *fwd;
            return true;
        }
        // Backward.
        for (int i = 0; i < fit; ++i) seg[static_cast<size_t>(i)] = X(c, after + fit - 1 - i);
        LpcAny(seg.data(), fit, order, a);
        auto bres = [&](int64_t f) {
            double p = 0.0;
            for (int k = 0; k < order; ++k) p += a[k] * X(c, f + 1 + k);
            return static_cast<float>(std::fabs(X(c, f) - p));
        };
        peak = 0.0;
        for (int64_t f = before - 1; f < after; ++f) peak = std::max<double>(peak, bres(f));
        mags.clear();
        for (int64_t f = after + 1; f < after + span; f += step) mags.push_back(bres(f));
        scale = Median(&mags);
        *bwd = peak / std::max(scale, lsb / 4);
        return true;
    }

    void Judge(int64_t frame, const std::vector<bool>& spiking, double strength) {
        if (frame - base < isolation_window + 16 || end() - frame < isolation_window + kOrder + 16)
            return;
        std::vector<int> active, spikes;
        for (int c = 0; c < channels; ++c) {
            if (Rms(c, frame - window, frame) <= lsb) continue;  // silent here: says nothing
            active.push_back(c);
            if (spiking[static_cast<size_t>(c)]) spikes.push_back(c);
        }
        if (spikes.empty()) return;
        const bool every_channel = spikes.size() == active.size();
        if (strength < kSpike) {
            // Weak: only a break that both predictors see is told.
            JudgeTwoSided(frame, spikes, every_channel, strength);
            return;
        }
        std::vector<int> isolated;
        double worst_isolation = 0.0, worst_second = 0.0, worst_step = -200.0;
        for (int c : spikes) {
            double iso, second, step;
            if (Isolated(c, frame, &iso, &second, &step)) isolated.push_back(c);
            worst_isolation = std::max(worst_isolation, iso);
            worst_second = std::max(worst_second, second);
            worst_step = std::max(worst_step, step);
        }
        if (isolated.size() != spikes.size()) {
            // Not alone in its neighbourhood (a voice's pitch pulses, an onset): only a break that
            // both predictors see is told.
            JudgeTwoSided(frame, spikes, every_channel, strength);
            return;
        }
        if (every_channel && TryRepeatAt(frame)) return;
        if (every_channel && worst_isolation >= kJumpIsolation) {
            // Too little alone for a jump on every channel, where no clean channel can be compared
            // with: only a break that both predictors see is told.
            JudgeTwoSided(frame, spikes, every_channel, strength);
            return;
        }
        if (every_channel) {
            int width = 0;
            const bool all_resume = AllResume(spikes, frame, &width);
            if (!all_resume) {
                Event ev;
                ev.kind = Kind::kSamplesMissing;
                ev.start = frame;
                ev.end = frame;
                ev.channel = kAllChannels;
                ev.confidence = std::min(0.99, 0.4 + 0.2 * std::log2(strength / kSpike) +
                                                   0.3 * (1.0 - worst_isolation / kJumpIsolation));
                ev.evidence.emplace_back("residual_ratio", strength);
                ev.evidence.emplace_back("isolation", worst_isolation);
                ev.evidence.emplace_back("level_step_db", worst_step);
                ev.evidence.emplace_back("channels", static_cast<double>(spikes.size()));
                ev.detail = "the waveform jumps on every channel, no zeros";
                Add(std::move(ev));
                return;
            }
            if (spikes.size() > 1) {
                // The same few-sample glitch on every channel.
                AddClick(kAllChannels, frame, width, strength, worst_isolation, worst_step);
                return;
            }
        }
        for (int c : spikes) {
            // On one channel of several, the others clean: a click (or a step) on that channel.
            AddClick(c, frame, std::max(1, ResumeWidth(c, frame)), strength, worst_second,
                     worst_step);
        }
    }

    // The largest two-sided figure among the three strongest other residual peaks within the
    // isolation window around `frame` (peaks a predictor's memory apart).
    // Only figures above `need` matter, the others may be given as any value below it.
    double RivalTwoSided(int c, int64_t frame, double need) const {
        const int64_t from = std::max(base, frame - isolation_window);
        const int64_t to = std::min(end(), frame + isolation_window);
        std::vector<int64_t> taken{frame};
        double rival = 0.0;
        for (int k = 0; k < 3; ++k) {
            double best = 0.0;
            int64_t at = -1;
            for (int64_t f = from; f < to; ++f) {
                const double v = std::fabs(E(c, f));
                if (v <= best) continue;
                bool free = true;
                for (int64_t t : taken) free = free && std::llabs(f - t) > kOrder + 4;
                if (free) {
                    best = v;
                    at = f;
                }
            }
            if (at < 0) break;
            taken.push_back(at);
            double f, b, step;
            if (TwoSided(c, at, need, &f, &b, &step)) rival = std::max(rival, std::min(f, b));
        }
        return rival;
    }

    void JudgeTwoSided(int64_t frame, const std::vector<int>& spikes, bool every_channel,
                       double strength) {
        // Beside exact zeros on every channel: the dropout detector's to judge.
        auto zeros = [&](int64_t from) {
            if (from < base || from + kMinZeroRun > end()) return false;
            for (int64_t f = from; f < from + kMinZeroRun; ++f) {
                for (int c = 0; c < channels; ++c) {
                    if (X(c, f) != 0.0f) return false;
                }
            }
            return true;
        };
        if (zeros(frame - kMinZeroRun - 2) || zeros(frame + 2)) return;
        const int64_t phase = options.period > 0 ? frame % options.period : -1;
        const bool at_boundary = phase >= 0 && std::min(phase, options.period - phase) <= 2;
        const double threshold = at_boundary ? kTwoSidedAtPeriod : kTwoSided;
        double fwd = 1e300, bwd = 1e300, fall = 0.0, rise = -200.0;
        for (int c : spikes) {
            double f, b, step;
            if (!TwoSided(c, frame, threshold, &f, &b, &step)) return;
            fwd = std::min(fwd, f);
            bwd = std::min(bwd, b);
            rise = std::max(rise, step);
            fall = std::min(fall, step);
        }
        const double score = std::min(fwd, bwd);
        if (score < threshold) return;
        // A voice's pulses, a bowed or plucked string's periods recur: the strongest other outliers
        // nearby look alike on both sides too. A break stands out among them.
        double rival = 0.0;
        for (int c : spikes)
            rival = std::max(rival, RivalTwoSided(c, frame, score / kTwoSidedRival));
        if (score < kTwoSidedRival * rival) return;
        if (rise >= kLevelStepDb || fall <= kTwoSidedFallDb) return;  // an onset, or a fading end
        if (every_channel && TryRepeatAt(frame)) return;
        int width = 0;
        const bool all_resume = AllResume(spikes, frame, &width);
        const double margin = score / threshold;
        Event ev;
        ev.kind = Kind::kClick;
        ev.start = frame;
        ev.end = frame + std::max(width, 1);
        ev.channel = every_channel && spikes.size() > 1 ? kAllChannels : spikes[0];
        ev.detail = "a discontinuity that the predictors on both sides see, the level unchanged";
        if (every_channel && !all_resume) {
            ev.kind = Kind::kSamplesMissing;
            ev.end = frame;
            ev.channel = kAllChannels;
            ev.detail = "the waveform breaks on every channel, as both predictors see, no zeros";
        } else if ((!every_channel && spikes.size() > 1) || !all_resume) {
            // Some channels of several, or one channel that does not go on where it was heading (a
            // gain stage that starts to limit): neither a splice nor a click.
            return;
        }
        ev.confidence = std::min(0.95, 0.5 + 0.25 * std::log2(margin));
        ev.evidence.emplace_back("residual_ratio", strength);
        ev.evidence.emplace_back("forward_ratio", fwd);
        ev.evidence.emplace_back("backward_ratio", bwd);
        ev.evidence.emplace_back("level_step_db", std::fabs(fall) > std::fabs(rise) ? fall : rise);
        if (ev.kind == Kind::kSamplesMissing) {
            ev.evidence.emplace_back("channels", static_cast<double>(spikes.size()));
            if (options.period > 0)
                ev.evidence.emplace_back("period_boundary", at_boundary ? 1.0 : 0.0);
        } else {
            ev.evidence.emplace_back("width", width);
        }
        Add(std::move(ev));
    }

    void AddClick(int channel, int64_t frame, int width, double strength, double isolation,
                  double step) {
        Event ev;
        ev.kind = Kind::kClick;
        ev.start = frame;
        ev.end = frame + std::max(width, 1);
        ev.channel = channel;
        ev.confidence = std::min(
            0.99, 0.4 + 0.2 * std::log2(strength / kSpike) + 0.3 * (1.0 - isolation / kIsolation));
        ev.evidence.emplace_back("residual_ratio", strength);
        ev.evidence.emplace_back("isolation", isolation);
        ev.evidence.emplace_back("level_step_db", step);
        ev.evidence.emplace_back("width", width);
        ev.detail = "an isolated discontinuity, the level unchanged";
        Add(std::move(ev));
    }

    // ---- repeats: the same frames again right after themselves ----
    bool FramesEqual(int64_t a, int64_t b) const {
        for (int c = 0; c < channels; ++c) {
            if (X(c, a) != X(c, b)) return false;
        }
        return true;
    }

    // Checks lag `lag` around frame `at`: the run of frames equal to those `lag` before them. A
    // block played twice gives a run of about one lag, with the signal not periodic at that lag on
    // either side; a periodic tone gives a run of many lags.
    bool CheckRepeat(int64_t at, int64_t lag) {
        if (lag < kMinRepeat || at - lag < base) return false;
        auto checked = lag_checked.find(lag);
        if (checked != lag_checked.end() && at < checked->second) return false;
        int64_t first = at;
        while (first - 1 - lag >= base && first > at - 2 * lag &&
               FramesEqual(first - 1, first - 1 - lag)) {
            --first;
        }
        int64_t last = at;
        const int64_t limit = end();
        while (last < limit && last < first + 2 * lag && FramesEqual(last, last - lag)) ++last;
        lag_checked[lag] = last;
        const int64_t run = last - first;
        // Where the run starts, the frames must differ from those a lag before: a run that reaches
        // back to the window's (or the file's) start may be a tone that was periodic all along.
        if (first - 1 - lag < base) return false;
        if (run < std::max<int64_t>(kMinRepeat, (3 * lag) / 4) || run > lag + lag / 2 + 8)
            return false;
        if (last >= limit) return false;  // cannot see where it ends
        // Not silence or a constant: the repeated block must hold signal.
        double energy = 0.0;
        for (int c = 0; c < channels; ++c) {
            const double r = Rms(c, first, last);
            energy += r * r;
        }
        if (energy <= lsb * lsb) return false;
        // A tone that is nearly periodic at a shorter lag and holds still for about one exact
        // period of its own gives such a run too, but flows on smoothly where the run starts; a
        // block played again after itself jumps there.
        const double junction = JunctionRatio(first);
        const double periodic = Periodicity(first, std::min(last, first + 1024), lag);
        if (periodic > 0.99 && junction < 4.0) return false;
        if (last_jump >= 0 && std::llabs(first - last_jump) <= kOrder) return true;  // already told
        last_jump = first;
        // In a tone that is exactly periodic (period q), frames played again and frames lost give
        // the same file: a jump of the phase. It is told as the frames lost.
        const int64_t q = ExactPeriod(first);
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
            Add(std::move(ev));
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
        if (options.period > 0) {
            const bool multiple = lag % options.period == 0;
            ev.evidence.emplace_back("period_multiple", multiple ? 1.0 : 0.0);
            if (multiple) ev.confidence = 0.99;
        }
        ev.detail = "frames " + std::to_string(first - lag) + "-" + std::to_string(last - lag - 1) +
                    " again";
        Add(std::move(ev));
        return true;
    }

    // The shortest lag at which the 64 frames before `frame` repeat exactly, or 0.
    int64_t ExactPeriod(int64_t frame) const {
        const int n = 64;
        for (int64_t q = 2; q <= max_lag && frame - n - q >= base; ++q) {
            bool same = true;
            for (int i = 1; i <= n && same; ++i) same = FramesEqual(frame - i, frame - i - q);
            if (same) return q;
        }
        return 0;
    }

    // The largest prediction residual at a frame (over the predictor's memory), over the local
    // level, across channels.
    double JunctionRatio(int64_t frame) const {
        double worst = 0.0;
        for (int c = 0; c < channels; ++c) {
            double peak_e = 0.0;
            for (int64_t f = frame; f <= frame + kOrder && f < end(); ++f) {
                peak_e = std::max(peak_e, static_cast<double>(std::fabs(E(c, f))));
            }
            worst = std::max(worst, peak_e / std::max(LocalResidual(c, frame), lsb / 4));
        }
        return worst;
    }

    // The highest normalised autocorrelation of frames [from, to) at a lag shorter than `below`,
    // over all channels: near 1 for a steady tone.
    double Periodicity(int64_t from, int64_t to, int64_t below) const {
        const int64_t n = to - from;
        if (n < 64) return 0.0;
        double best = 0.0;
        const int64_t max_lag_here =
            std::min<int64_t>(below - 1, std::min<int64_t>(n / 2, rate / 20));
        for (int64_t lag = 2; lag <= max_lag_here; ++lag) {
            double xy = 0.0, xx = 0.0, yy = 0.0;
            for (int c = 0; c < channels; ++c) {
                for (int64_t f = from + lag; f < to; ++f) {
                    const double a = X(c, f), b = X(c, f - lag);
                    xy += a * b;
                    xx += a * a;
                    yy += b * b;
                }
            }
            if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
        }
        return best;
    }

    // At a splice, looks for the frames that follow it earlier in the window.
    bool TryRepeatAt(int64_t frame) {
        const int probe = 16;
        if (end() - frame < probe) return false;
        for (int64_t lag = kMinRepeat; lag <= max_lag && frame - lag >= base; ++lag) {
            bool same = true;
            for (int i = 0; i < probe && same; ++i) same = FramesEqual(frame + i, frame + i - lag);
            if (same) return CheckRepeat(frame, lag);
        }
        return false;
    }

    uint64_t FrameHash(int64_t f) const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int c = 0; c < channels; ++c) {
            uint32_t bits;
            const float v = X(c, f);
            std::memcpy(&bits, &v, sizeof bits);
            h = (h ^ bits) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
        }
        return h;
    }

    // Frames whose content hash has its low bits clear are anchors; an anchor whose eight frames
    // were seen before within the longest lag points at a candidate lag.
    void Anchors(int64_t from, int64_t to) {
        for (int64_t f = from; f < to; ++f) {
            const uint64_t h = FrameHash(f);
            if ((h & 31) != 0) continue;
            if (end() - f < 8) continue;
            uint64_t key = h;
            bool varies = false;
            for (int64_t k = f + 1; k < f + 8; ++k) {
                key = (key ^ FrameHash(k)) * 0xC4CEB9FE1A85EC53ull;
                varies = varies || !FramesEqual(k, f);
            }
            if (!varies) continue;  // silence or a constant
            auto& slot = anchors[key & (anchors.size() - 1)];
            if (slot.first == key && slot.second >= 0) {
                const int64_t lag = f - slot.second;
                if (lag >= kMinRepeat && lag <= max_lag) CheckRepeat(f, lag);
            }
            slot = {key, f};
        }
    }

    // With the period known, every frame is compared with the one a period before.
    void PeriodRepeats(int64_t from, int64_t to) {
        const int64_t p = options.period;
        for (int64_t f = from; f < to; ++f) {
            if (f - p < base) continue;
            const bool same = FramesEqual(f, f - p);
            if (same && period_run_start < 0) period_run_start = f;
            if (!same && period_run_start >= 0) {
                const int64_t run = f - period_run_start;
                if (run >= std::max<int64_t>(kMinRepeat, (3 * p) / 4) && run <= p + p / 2 + 8) {
                    CheckRepeat(period_run_start, p);
                }
                period_run_start = -1;
            }
        }
    }

    void Trim() {
        const int64_t keep_from = done - history;
        if (keep_from - base < 65536) return;
        const int64_t drop = keep_from - base;
        for (int c = 0; c < channels; ++c) {
            x[c].erase(x[c].begin(), x[c].begin() + drop);
            e[c].erase(e[c].begin(), e[c].begin() + drop);
        }
        base = keep_from;
        // Sub-block figures before the window go too.
        const int64_t sub_drop = (base - (kSubNeighbours + 2) * kSub - sub_base) / kSub;
        if (sub_drop > 0) {
            for (int c = 0; c < channels; ++c) {
                sub_mean[c].erase(sub_mean[c].begin(), sub_mean[c].begin() + sub_drop);
            }
            sub_base += sub_drop * kSub;
        }
    }

    // ---- at the end: clipping, DC, silent channels ----
    void Clipping() {
        // Runs below full scale count only at a level shared by several runs (a limiter's ceiling).
        std::vector<ClipRun> kept;
        for (const ClipRun& r : clip_runs) {
            if (r.full_scale || flat_levels[static_cast<size_t>(r.channel)][r.level] >= 3) {
                kept.push_back(r);
            }
        }
        std::stable_sort(kept.begin(), kept.end(), [](const ClipRun& a, const ClipRun& b) {
            return a.channel != b.channel ? a.channel < b.channel : a.start < b.start;
        });
        for (size_t i = 0; i < kept.size();) {
            size_t k = i;
            int64_t samples = 0, longest = 0;
            bool full = false;
            float level = 0.0f;
            while (k < kept.size() && kept[k].channel == kept[i].channel &&
                   (k == i || kept[k].start - kept[k - 1].end <= rate / 10)) {
                samples += kept[k].end - kept[k].start;
                longest = std::max(longest, kept[k].end - kept[k].start);
                full = full || kept[k].full_scale;
                level = std::max(level, kept[k].level);
                ++k;
            }
            Event ev;
            ev.kind = Kind::kClipping;
            ev.start = kept[i].start;
            ev.end = kept[k - 1].end;
            ev.channel = kept[i].channel;
            ev.confidence = std::min(0.99, 0.6 + 0.1 * static_cast<double>(k - i));
            ev.evidence.emplace_back("runs", static_cast<double>(k - i));
            ev.evidence.emplace_back("clipped_samples", static_cast<double>(samples));
            ev.evidence.emplace_back("longest_run", static_cast<double>(longest));
            ev.evidence.emplace_back("level_dbfs", Db(level));
            ev.detail =
                full ? "flat at full scale" : "flat tops at a common level below full scale";
            Add(std::move(ev));
            i = k;
        }
    }

    void DcAndSilence() {
        const int64_t first = options.first_frame;
        const int64_t total = fed;
        const double n = total > 0 ? static_cast<double>(total) : 1.0;
        double loudest = 0.0;
        for (int c = 0; c < channels; ++c) loudest = std::max(loudest, std::sqrt(sumsq[c] / n));
        for (int c = 0; c < channels; ++c) {
            const size_t ci = static_cast<size_t>(c);
            const bool surround = channels >= 3 && c >= 2;  // a 5.1 or 7.1 layout's other channels
            const double rms = std::sqrt(sumsq[ci] / n);
            // Silent for the whole file, or far below the others.
            if (loudest > 0.0 && (peak[ci] == 0.0 || rms < loudest * 0.01)) {
                Event ev;
                ev.kind = Kind::kSilentChannel;
                ev.start = first;
                ev.end = first + total;
                ev.channel = c;
                ev.note = surround;
                ev.confidence = peak[ci] == 0.0 ? 0.95 : 0.7;
                ev.evidence.emplace_back("rms_dbfs", Db(rms));
                ev.evidence.emplace_back("below_loudest_db", Db(loudest) - Db(rms));
                ev.detail =
                    peak[ci] == 0.0 ? "exact zeros all through" : "far below the other channels";
                if (surround) ev.detail += "; a quiet surround or LFE channel is common";
                Add(std::move(ev));
                continue;
            }
            // Silent from a point on, while another channel goes on.
            const int64_t stop = last_nonzero[ci] + 1;
            if (last_nonzero[ci] >= 0 && first + total - stop >= rate) {
                bool others = false;
                for (int o = 0; o < channels; ++o) {
                    others = others ||
                             (o != c && last_nonzero[static_cast<size_t>(o)] >= stop + rate / 2);
                }
                if (others) {
                    Event ev;
                    ev.kind = Kind::kSilentChannel;
                    ev.start = stop;
                    ev.end = first + total;
                    ev.channel = c;
                    ev.note = surround;
                    ev.confidence = 0.9;
                    ev.evidence.emplace_back("silent_frames",
                                             static_cast<double>(first + total - stop));
                    ev.detail = "exact zeros from here on while other channels go on";
                    Add(std::move(ev));
                }
            }
            DcOffset(c);
        }
    }

    void DcOffset(int c) {
        const size_t ci = static_cast<size_t>(c);
        const std::vector<float>& m = block_mean[ci];
        const double n = fed > 0 ? static_cast<double>(fed) : 1.0;
        const double dc = sum[ci] / n;
        const int64_t blocks = static_cast<int64_t>(m.size());
        const int64_t min_side = 20;  // one second of blocks
        // A step: the split that best separates the blocks' means, each side a second at least.
        int64_t best = -1;
        double best_score = 0.0, best_before = 0.0, best_after = 0.0;
        if (blocks >= 2 * min_side) {
            std::vector<double> prefix(static_cast<size_t>(blocks) + 1, 0.0);
            for (int64_t b = 0; b < blocks; ++b) {
                prefix[static_cast<size_t>(b) + 1] =
                    prefix[static_cast<size_t>(b)] + m[static_cast<size_t>(b)];
            }
            for (int64_t k = min_side; k <= blocks - min_side; ++k) {
                const double before = prefix[static_cast<size_t>(k)] / static_cast<double>(k);
                const double after =
                    (prefix[static_cast<size_t>(blocks)] - prefix[static_cast<size_t>(k)]) /
                    static_cast<double>(blocks - k);
                const double score =
                    std::fabs(after - before) *
                    std::sqrt(static_cast<double>(k) * static_cast<double>(blocks - k));
                if (score > best_score) {
                    best_score = score;
                    best = k;
                    best_before = before;
                    best_after = after;
                }
            }
        }
        // Low frequencies move the mean of a block too (bass, pink noise): an offset counts only
        // where it holds in nearly every block, each with the offset's sign and at least half its
        // size.
        auto steady = [&](int64_t from, int64_t to, double offset) {
            if (to <= from) return false;
            int64_t held = 0;
            for (int64_t b = from; b < to; ++b) {
                const double v = m[static_cast<size_t>(b)];
                held += (v > 0) == (offset > 0) && std::fabs(v) >= 0.5 * std::fabs(offset);
            }
            return held >= (to - from) * 9 / 10;
        };
        const bool rises = std::fabs(best_after) > std::fabs(best_before);
        const bool step = best >= 0 && std::fabs(best_after - best_before) > kDcThreshold &&
                          std::min(std::fabs(best_before), std::fabs(best_after)) <
                              0.5 * std::max(std::fabs(best_before), std::fabs(best_after)) &&
                          std::max(std::fabs(best_before), std::fabs(best_after)) > kDcThreshold &&
                          (rises ? steady(best, blocks, best_after) : steady(0, best, best_before));
        if (step) {
            Event ev;
            ev.kind = Kind::kDcOffset;
            ev.start = options.first_frame + best * block;
            ev.end = rises ? options.first_frame + fed : options.first_frame + best * block;
            if (!rises) ev.start = options.first_frame;
            ev.channel = c;
            ev.confidence = 0.8;
            ev.evidence.emplace_back("dc_before", best_before);
            ev.evidence.emplace_back("dc_after", best_after);
            ev.evidence.emplace_back("step_at",
                                     static_cast<double>(options.first_frame + best * block));
            ev.evidence.emplace_back("resolution_frames", block);
            ev.detail =
                rises ? "the mean steps away from zero here" : "the mean is off zero until here";
            Add(std::move(ev));
            return;
        }
        if (std::fabs(dc) > kDcThreshold && steady(0, blocks, dc)) {
            Event ev;
            ev.kind = Kind::kDcOffset;
            ev.start = options.first_frame;
            ev.end = options.first_frame + fed;
            ev.channel = c;
            ev.confidence = std::min(0.99, 0.6 + 0.1 * std::log2(std::fabs(dc) / kDcThreshold));
            ev.evidence.emplace_back("dc", dc);
            ev.evidence.emplace_back("dc_dbfs", Db(std::fabs(dc)));
            ev.detail = "the whole file's mean is off zero";
            Add(std::move(ev));
        }
    }

    // Drops splice and click events at the edges of a repeat or a dropout: that event explains
    // them.
    void Dedupe() {
        std::vector<std::pair<int64_t, int64_t>> repeats;
        for (const Event& ev : events) {
            if (ev.kind == Kind::kRepeat || ev.kind == Kind::kDropout) {
                repeats.emplace_back(ev.start, ev.end);
            }
        }
        if (repeats.empty()) return;
        std::vector<Event> kept;
        for (Event& ev : events) {
            bool explained = false;
            if (ev.kind == Kind::kSamplesMissing || ev.kind == Kind::kClick) {
                for (const auto& [s, t] : repeats) {
                    explained = explained || (ev.start >= s - kOrder && ev.start <= s + kOrder) ||
                                (ev.start >= t - kOrder && ev.start <= t + kOrder);
                }
            }
            if (!explained) kept.push_back(std::move(ev));
        }
        events = std::move(kept);
    }
};

Analyzer::Analyzer(const Format& format, const AnalyzeOptions& options) : impl_(new Impl) {
    impl_->format = format;
    impl_->options = options;
    impl_->Setup();
}

Analyzer::~Analyzer() = default;

void Analyzer::Feed(const float* interleaved, size_t frames) {
    Impl& m = *impl_;
    if (frames == 0 || m.channels <= 0) return;
    m.Append(interleaved, frames);
    m.ComputeResidual(false);
    const int64_t ready =
        std::min(m.residual_done - (kSubNeighbours + 2) * kSub, m.end() - m.lookahead);
    if (ready > m.done) {
        m.Analyse(ready);
        m.Trim();
    }
}

Analysis Analyzer::Finish() {
    Impl& m = *impl_;
    Analysis a;
    if (m.channels > 0 && !m.x[0].empty()) {
        m.ComputeResidual(true);
        if (m.end() > m.done) m.Analyse(m.end());
        for (int c = 0; c < m.channels; ++c) {
            if (m.over_start[static_cast<size_t>(c)] >= 0) m.EmitOver(c);
        }
    }
    if (m.channels > 0) {
        m.Dropouts();
        m.Clipping();
        m.DcAndSilence();
        m.Dedupe();
    }
    std::stable_sort(m.events.begin(), m.events.end(),
                     [](const Event& x, const Event& y) { return x.start < y.start; });
    a.frames = m.fed;
    const double n = m.fed > 0 ? static_cast<double>(m.fed) : 1.0;
    for (int c = 0; c < m.channels; ++c) {
        const size_t ci = static_cast<size_t>(c);
        ChannelStats s;
        s.peak = m.peak[ci];
        s.rms = std::sqrt(m.sumsq[ci] / n);
        s.dc = m.sum[ci] / n;
        s.zero_share = static_cast<double>(m.zeros[ci]) / n;
        a.channels.push_back(s);
    }
    a.events = std::move(m.events);
    a.events_dropped = m.events_dropped;
    return a;
}

}  // namespace scan
