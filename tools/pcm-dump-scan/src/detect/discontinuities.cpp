// Discontinuities: clicks (a one- to four-sample break after which the waveform goes on) and
// lost frames (the waveform jumps ahead on every channel, no zeros), found as outliers of the
// prediction residual that stand alone, or, where they do not, by two-sided prediction.
#include <algorithm>
#include <cmath>
#include <vector>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kSpike = 10.0;  // residual outlier: times the local mean |residual|
// A weaker outlier is looked at only with the two-sided predictors (see TwoSided).
constexpr double kWeakSpike = 5.0;
// Two-sided evidence of a break in the waveform: the forward and the backward residual at the
// junction, each over its median magnitude. A voice's pitch pulses and a string's attacks stay
// below it on one side at least.
constexpr double kTwoSided = 40.0;
// With the period known, a break within two frames of a period's boundary, where an overrun
// loses whole periods, needs only this.
constexpr double kTwoSidedAtPeriod = 20.0;
// A break after which the waveform goes on where it was heading from the very next frame is one
// sample out of place (a click), which a pitch pulse or an onset, setting the waveform on a new
// course, never is: it needs only this.
constexpr double kTwoSidedOneFrame = 20.0;
constexpr double kTwoSidedRival = 2.0;  // ... and this many times the nearby rivals' figure
// ... and only where the level falls by less than this across it (a syllable's or a note's
// fading end gives a poor backward fit).
constexpr double kTwoSidedFallDb = -10.0;
constexpr double kIsolation = 0.35;  // nothing else near the spike above this share of it
// On every channel at once there is no clean channel to compare with: a jump must stand out more
// (a voice's strongest pitch pulse, alone within 25 ms, reaches about 0.3).
constexpr double kJumpIsolation = 0.2;
// An outlier on another channel nearby, this share of the spike's strength or more, is the same
// sound there.
constexpr double kShared = 0.25;
// Frames lost from one continuing sound leave its spectrum within this across the break (the
// 20 ms fits' own scatter is a dB or two); two different sounds joined (a synthesiser's units,
// 3.5 to 10 dB apart) or frames lost where the sound changes cannot be told apart: a note.
constexpr double kSameSoundDb = 3.0;
constexpr double kLevelStepDb = 6.0;    // a splice or click raises the level by less than this
constexpr double kLevelFallDb = -20.0;  // ... and lowers it by less than this (a gate closing)

struct Candidate {
    int64_t frame;
    int channel;
    double strength;  // |residual| over the local level
};

class Discontinuities : public Detector {
  public:
    Discontinuities(Context& ctx, Links& links) : ctx_(ctx), links_(links) {}

    void Analyse(Context& /*ctx*/, int64_t from, int64_t to) override { Spikes(from, to); }

  private:
    void Spikes(int64_t from, int64_t to) {
        std::vector<Candidate> cands;
        for (int c = 0; c < ctx_.channels(); ++c) {
            const int64_t sub_base = ctx_.SubBase();
            const int64_t j0 = (from - sub_base) / kSub;
            const int64_t j1 = (to - sub_base + kSub - 1) / kSub;
            for (int64_t j = j0; j < j1 && j < ctx_.SubsReady(c); ++j) {
                const int64_t f0 = std::max(from, sub_base + j * kSub);
                const int64_t f1 = std::min(to, sub_base + (j + 1) * kSub);
                float mx = 0.0f;
                int64_t at = f0;
                for (int64_t f = f0; f < f1; ++f) {
                    const float v = std::fabs(ctx_.E(c, f));
                    if (v > mx) {
                        mx = v;
                        at = f;
                    }
                }
                // A cheap first look: the peak far above its own sub-block's mean.
                if (mx <= 4.0f * ctx_.SubMeanAt(c, j) || mx < kMinFaultLsb * ctx_.lsb()) continue;
                const double local = std::max(ctx_.LocalResidual(c, at), ctx_.lsb() / 4);
                if (mx < kWeakSpike * local) continue;
                // The spike starts at the first large residual: the predictor's memory spreads one
                // outlier over the next kOrder residuals.
                int64_t start = at;
                for (int64_t f = std::max(ctx_.base() + 1, at - kOrder); f < at; ++f) {
                    if (std::fabs(ctx_.E(c, f)) >= 0.3 * mx) {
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
            std::vector<bool> spiking(static_cast<size_t>(ctx_.channels()), false);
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
        for (int64_t f = frame; f <= frame + kOrder && f < ctx_.end(); ++f) {
            peak_e = std::max(peak_e, static_cast<double>(std::fabs(ctx_.E(c, f))));
        }
        const int64_t from = std::max(ctx_.base(), frame - ctx_.isolation_window());
        const int64_t to = std::min(ctx_.end(), frame + kOrder + 4 + ctx_.isolation_window());
        auto outside = [&](int64_t f) { return f < frame - 3 || f >= frame + kOrder + 4; };
        double first = 0.0;
        int64_t first_at = -1;
        for (int64_t f = from; f < to; ++f) {
            const double v = std::fabs(ctx_.E(c, f));
            if (outside(f) && v > first) {
                first = v;
                first_at = f;
            }
        }
        double next = 0.0;
        for (int64_t f = from; f < to; ++f) {
            if (outside(f) && std::llabs(f - first_at) > kOrder + 4) {
                next = std::max(next, static_cast<double>(std::fabs(ctx_.E(c, f))));
            }
        }
        *isolation = peak_e > 0 ? first / peak_e : 1.0;
        *second = peak_e > 0 ? next / peak_e : 1.0;
        const double before = ctx_.Rms(c, frame - ctx_.window() - 4, frame - 4);
        const double after = ctx_.Rms(c, frame + kOrder + 4, frame + kOrder + 4 + ctx_.window());
        *level_step_db = before > 0 && after > 0 ? AmplitudeDb(after / before, kSilenceDb) : 200.0;
        return *second < kIsolation && *level_step_db<kLevelStepDb&& * level_step_db> kLevelFallDb;
    }

    // Whether the waveform resumes after the break on every channel in `spikes`; `*width` is the
    // widest click that explains it.
    bool AllResume(const std::vector<int>& spikes, int64_t frame, int* width) const {
        bool all = true;
        for (int c : spikes) {
            const int w = ctx_.ResumeWidth(c, frame);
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
    // How many of `spikes` are not copies of an earlier one (correlation above 0.98 over the
    // 30 ms each side of `frame`): dual mono, or an upmix's channels, count once.
    int Independent(const std::vector<int>& spikes, int64_t frame) const {
        const int64_t from = std::max(ctx_.base(), frame - ctx_.rate() * 30 / 1000);
        const int64_t to = std::min(ctx_.end(), frame + ctx_.rate() * 30 / 1000);
        std::vector<int> kept;
        for (int c : spikes) {
            bool copy = false;
            for (int k : kept) {
                double xy = 0.0, xx = 0.0, yy = 0.0;
                for (int64_t f = from; f < to; ++f) {
                    const double a = ctx_.X(c, f), b = ctx_.X(k, f);
                    xy += a * b;
                    xx += a * a;
                    yy += b * b;
                }
                copy = copy || (xx > 0 && yy > 0 && std::fabs(xy) / std::sqrt(xx * yy) > 0.98);
            }
            if (!copy) kept.push_back(c);
        }
        return std::max<int>(1, static_cast<int>(kept.size()));
    }

    // Whether the level is steady on each side of `frame` (within 12 dB over 15 ms halves of
    // the 30 ms there), as the two-sided test needs; *step_db: the level after over the level
    // before.
    bool Steady(int c, int64_t frame, double* step_db) const {
        const int order = std::clamp(ctx_.rate() / 1500, 16, kMaxSpliceOrder);
        const int span = std::max(4 * order, ctx_.rate() * 30 / 1000);
        const int64_t before = frame - 2, after = frame + 3;
        const double l0 = ctx_.Rms(c, before - span, before - span / 2);
        const double l1 = ctx_.Rms(c, before - span / 2, before);
        const double r0 = ctx_.Rms(c, after, after + span / 2);
        const double r1 = ctx_.Rms(c, after + span / 2, after + span);
        auto steady = [](double a, double b) { return a > 0 && b > 0 && a < 4 * b && b < 4 * a; };
        *step_db = AmplitudeDb((r0 + r1) / (l0 + l1), kSilenceDb);
        return steady(l0, l1) && steady(r0, r1);
    }

    bool TwoSided(int c, int64_t frame, double need, double* fwd, double* bwd,
                  double* step_db) const {
        *fwd = *bwd = 0.0;
        *step_db = 0.0;
        const int order = std::clamp(ctx_.rate() / 1500, 16, kMaxSpliceOrder);
        const int fit = std::max(8 * order, ctx_.rate() * 20 / 1000);
        const int span = std::max(4 * order, ctx_.rate() * 30 / 1000);
        const int64_t before = frame - 2;  // the junction may be a frame or two off the first spike
        const int64_t after = frame + 3;
        const int64_t reach = std::max(fit, span) + order + 2;
        if (before - reach < ctx_.base() || after + reach > ctx_.end()) return false;
        const double l0 = ctx_.Rms(c, before - span, before - span / 2);
        const double l1 = ctx_.Rms(c, before - span / 2, before);
        const double r0 = ctx_.Rms(c, after, after + span / 2);
        const double r1 = ctx_.Rms(c, after + span / 2, after + span);
        auto steady = [](double a, double b) { return a > 0 && b > 0 && a < 4 * b && b < 4 * a; };
        if (!steady(l0, l1) || !steady(r0, r1)) return false;
        *step_db = AmplitudeDb((r0 + r1) / (l0 + l1), kSilenceDb);
        float a[kMaxSpliceOrder];
        std::vector<float> seg(static_cast<size_t>(fit));
        std::vector<float> mags;
        // Forward.
        for (int i = 0; i < fit; ++i) seg[static_cast<size_t>(i)] = ctx_.X(c, before - fit + i);
        Lpc(seg.data(), fit, order, a);
        // The predictions as four sums side by side, so that they vectorise; the segment read
        // backward (`rev`) for the forward predictor's order.
        float rev[kMaxSpliceOrder];
        auto predict = [&](const float* h) {
            float p[4] = {};
            int k = 0;
            for (; k + 4 <= order; k += 4) {
                for (int l = 0; l < 4; ++l) p[l] += a[k + l] * h[k + l];
            }
            for (; k < order; ++k) p[0] += a[k] * h[k];
            return (p[0] + p[1]) + (p[2] + p[3]);
        };
        auto fres = [&](int64_t f) {
            for (int k = 0; k < order; ++k) rev[k] = ctx_.X(c, f - 1 - k);
            return std::fabs(ctx_.X(c, f) - predict(rev));
        };
        double peak = 0.0;
        for (int64_t f = before; f < after; ++f) peak = std::max<double>(peak, fres(f));
        const int step = std::max(1, span / 256);
        for (int64_t f = before - span; f < before - 1; f += step) mags.push_back(fres(f));
        double scale = Median(&mags);
        *fwd = peak / std::max(scale, ctx_.lsb() / 4);
        if (*fwd < need) {
            *bwd = *fwd;
            return true;
        }
        // Backward.
        for (int i = 0; i < fit; ++i) seg[static_cast<size_t>(i)] = ctx_.X(c, after + fit - 1 - i);
        Lpc(seg.data(), fit, order, a);
        auto bres = [&](int64_t f) {
            return std::fabs(ctx_.X(c, f) - predict(ctx_.XData(c, f + 1)));
        };
        peak = 0.0;
        for (int64_t f = before - 1; f < after; ++f) peak = std::max<double>(peak, bres(f));
        mags.clear();
        for (int64_t f = after + 1; f < after + span; f += step) mags.push_back(bres(f));
        scale = Median(&mags);
        *bwd = peak / std::max(scale, ctx_.lsb() / 4);
        return true;
    }

    // Whether the outlier on some channels is a sound that reaches the others at other times (an
    // upmix's late surrounds, a lip-smack panned across): another channel carrying signal has an
    // outlier within the isolation window at least kShared of this one, each over the residual's
    // local level where it is (a
    // channel silent at the frame itself but sounding within the window counts too). A click is
    // on its channel alone.
    bool Shared(const std::vector<int>& spikes, int64_t frame, double strength) const {
        const int64_t from = std::max(ctx_.base(), frame - ctx_.isolation_window());
        const int64_t to = std::min(ctx_.end(), frame + ctx_.isolation_window());
        std::vector<double> own_local;
        for (int s : spikes)
            own_local.push_back(std::max(ctx_.LocalResidual(s, frame), ctx_.lsb() / 4));
        // Whether the spiking channels have an outlier of their own at f, at least half as strong
        // for their level as `ratio`: a sound both carry at the same frame (a pitch pulse in dual
        // mono) is not the spike reaching this channel at another time.
        auto own = [&](int64_t f, double ratio) {
            for (size_t i = 0; i < spikes.size(); ++i) {
                for (int64_t g = std::max(from, f - 2); g <= f + 2 && g < to; ++g) {
                    if (std::fabs(ctx_.E(spikes[i], g)) >= 0.5 * ratio * own_local[i]) return true;
                }
            }
            return false;
        };
        for (int c = 0; c < ctx_.channels(); ++c) {
            if (std::find(spikes.begin(), spikes.end(), c) != spikes.end()) continue;
            if (ctx_.Rms(c, from, to) <= kMinFaultLsb * ctx_.lsb()) continue;  // silent around
            const double here_local = std::max(ctx_.LocalResidual(c, frame), ctx_.lsb() / 4);
            double peak = 0.0;
            int64_t at = frame;
            for (int64_t f = from; f < to; ++f) {
                const double v = std::fabs(ctx_.E(c, f));
                if (v > peak && std::llabs(f - frame) > kOrder + 4 && own(f, v / here_local))
                    continue;
                if (v > peak) {
                    peak = v;
                    at = f;
                }
            }
            const double local = std::max(ctx_.LocalResidual(c, at), ctx_.lsb() / 4);
            if (peak >= kShared * strength * local) return true;
        }
        return false;
    }

    // The outlier being judged, and whether other channels carry it (-1: not asked yet).
    struct Here {
        std::vector<int> spikes;
        int64_t frame = 0;
        double strength = 0.0;
        int shared = 0;
    };
    bool SharedHere() {
        if (here_.shared < 0) here_.shared = Shared(here_.spikes, here_.frame, here_.strength);
        return here_.shared > 0;
    }

    void Judge(int64_t frame, const std::vector<bool>& spiking, double strength) {
        if (frame - ctx_.base() < ctx_.isolation_window() + 16 ||
            ctx_.end() - frame < ctx_.isolation_window() + kOrder + 16)
            return;
        std::vector<int> active, spikes;
        for (int c = 0; c < ctx_.channels(); ++c) {
            if (ctx_.Rms(c, frame - ctx_.window(), frame) <= ctx_.lsb())
                continue;  // silent here: says nothing
            active.push_back(c);
            if (spiking[static_cast<size_t>(c)]) spikes.push_back(c);
        }
        if (spikes.empty()) return;
        const bool every_channel = spikes.size() == active.size();
        // Whether other channels carry the outlier is asked only before something would be told
        // (the scan of their windows costs, and most outliers are told nothing).
        here_ = {spikes, frame, strength,
                 static_cast<int>(spikes.size()) < ctx_.channels() ? -1 : 0};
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
        if (SharedHere()) return;
        if (every_channel &&
            (links_.repeats != nullptr && links_.repeats->ExplainJump(ctx_, frame)))
            return;
        // Where the waveform goes on after the spike where it was heading, the spike is a click:
        // an excitation (a voice's pitch pulse, an onset) sets the waveform on another course,
        // which the predictor does not meet again. A click then needs to stand as much alone as
        // on one channel of several; a jump that does not resume must stand out more.
        // On every channel at once a click is one frame out of place; a break after which the
        // waveform meets its course again only after two to four frames is frames lost as well (a
        // small jump of phase lets the extrapolation meet the waveform further on).
        int width = 0;
        const bool all_resume = every_channel && AllResume(spikes, frame, &width) && width == 1;
        if (every_channel && worst_isolation >= (all_resume ? kIsolation : kJumpIsolation)) {
            // Too little alone for a jump on every channel, where no clean channel can be compared
            // with: only a break that both predictors see is told.
            JudgeTwoSided(frame, spikes, every_channel, strength);
            return;
        }
        if (every_channel) {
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
                GradeBySpectrum(&ev, spikes, frame);
                ctx_.Add(std::move(ev));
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
            AddClick(c, frame, std::max(1, ctx_.ResumeWidth(c, frame)), strength, worst_second,
                     worst_step);
        }
    }

    // The largest two-sided figure among the three strongest other residual peaks within the
    // isolation window around `frame` (peaks a predictor's memory apart).
    // Only figures above `need` matter, the others may be given as any value below it.
    double RivalTwoSided(int c, int64_t frame, double need) const {
        const int64_t from = std::max(ctx_.base(), frame - ctx_.isolation_window());
        const int64_t to = std::min(ctx_.end(), frame + ctx_.isolation_window());
        std::vector<int64_t> taken{frame};
        double rival = 0.0;
        for (int k = 0; k < 3; ++k) {
            double best = 0.0;
            int64_t at = -1;
            for (int64_t f = from; f < to; ++f) {
                const double v = std::fabs(ctx_.E(c, f));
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
            if (from < ctx_.base() || from + kMinZeroRun > ctx_.end()) return false;
            for (int64_t f = from; f < from + kMinZeroRun; ++f) {
                for (int c = 0; c < ctx_.channels(); ++c) {
                    if (ctx_.X(c, f) != 0.0f) return false;
                }
            }
            return true;
        };
        if (zeros(frame - kMinZeroRun - 2) || zeros(frame + 2)) return;
        const int64_t phase = ctx_.period() > 0 ? frame % ctx_.period() : -1;
        const bool at_boundary = phase >= 0 && std::min(phase, ctx_.period() - phase) <= 2;
        double threshold = at_boundary ? kTwoSidedAtPeriod : kTwoSided;
        // What needs no fit first (the fits are the cost): some channels of several are neither a
        // splice nor a click, nor is one channel that does not go on where it was heading (a gain
        // stage that starts to limit); an onset or a fading end is neither either.
        if (!every_channel && spikes.size() > 1) return;
        int width = 0;
        const bool resumes = AllResume(spikes, frame, &width);
        if (!every_channel && !resumes) return;
        // On every channel, only within a frame (see Judge).
        const bool all_resume = resumes && (!every_channel || width == 1);
        if (all_resume && width == 1) threshold = std::min(threshold, kTwoSidedOneFrame);
        double fall = 0.0, rise = -200.0;
        for (int c : spikes) {
            double step;
            if (!Steady(c, frame, &step)) return;
            rise = std::max(rise, step);
            fall = std::min(fall, step);
        }
        if (rise >= kLevelStepDb || fall <= kTwoSidedFallDb) return;
        // Channels that are not copies of one another each carry evidence of their own: with n
        // of them breaking at one frame, their figures' geometric mean must reach the threshold
        // over the square root of n (evidence adds in the log).
        const double need = threshold / std::sqrt(static_cast<double>(Independent(spikes, frame)));
        // The forward figures first: their geometric mean bounds the score, and most candidates
        // fall short of it before any backward fit.
        double log_sum = 0.0;
        for (int c : spikes) {
            double f, b, step;
            if (!TwoSided(c, frame, 1e300, &f, &b, &step)) return;
            log_sum += std::log(std::max(f, 1e-9));
        }
        if (std::exp(log_sum / static_cast<double>(spikes.size())) < need) return;
        double fwd = 1e300, bwd = 1e300;
        log_sum = 0.0;
        for (int c : spikes) {
            double f, b, step;
            if (!TwoSided(c, frame, 0.0, &f, &b, &step)) return;
            fwd = std::min(fwd, f);
            bwd = std::min(bwd, b);
            log_sum += std::log(std::max(std::min(f, b), 1e-9));
        }
        const double score = std::exp(log_sum / static_cast<double>(spikes.size()));
        if (score < need) return;
        // A voice's pulses, a bowed or plucked string's periods recur: the strongest other outliers
        // nearby look alike on both sides too. A break stands out among them.
        double rival = 0.0;
        for (int c : spikes)
            rival = std::max(rival, RivalTwoSided(c, frame, score / kTwoSidedRival));
        if (score < kTwoSidedRival * rival) return;
        if (SharedHere()) return;
        if (every_channel &&
            (links_.repeats != nullptr && links_.repeats->ExplainJump(ctx_, frame)))
            return;
        const double margin = score / need;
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
        }
        ev.confidence = std::min(0.95, 0.5 + 0.25 * std::log2(margin));
        ev.evidence.emplace_back("residual_ratio", strength);
        ev.evidence.emplace_back("forward_ratio", fwd);
        ev.evidence.emplace_back("backward_ratio", bwd);
        ev.evidence.emplace_back("level_step_db", std::fabs(fall) > std::fabs(rise) ? fall : rise);
        if (ev.kind == Kind::kSamplesMissing) {
            ev.evidence.emplace_back("channels", static_cast<double>(spikes.size()));
            if (ctx_.period() > 0)
                ev.evidence.emplace_back("period_boundary", at_boundary ? 1.0 : 0.0);
        } else {
            ev.evidence.emplace_back("width", width);
        }
        GradeBySpectrum(&ev, spikes, frame);
        ctx_.Add(std::move(ev));
    }

    // A break in the waveform with the spectrum changing across it is two different sounds
    // joined as much as frames lost: a note, with the largest change over `spikes` as evidence.
    void GradeBySpectrum(Event* ev, const std::vector<int>& spikes, int64_t frame) const {
        double change = 0.0;
        for (int c : spikes)
            change = std::max(change, ctx_.SpectralChangeDb(c, frame - 2, frame + 3));
        ev->evidence.emplace_back("spectral_change_db", change);
        if (change < kSameSoundDb) return;
        ev->note = true;
        ev->detail +=
            "; but the spectrum changes across it, as where two different sounds are "
            "joined: cannot tell";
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
        ctx_.Add(std::move(ev));
    }

    Context& ctx_;
    Links& links_;
    Here here_;
};

}  // namespace

std::unique_ptr<Detector> MakeDiscontinuities(Context& ctx, Links& links) {
    return std::make_unique<Discontinuities>(ctx, links);
}

}  // namespace scan::detect
