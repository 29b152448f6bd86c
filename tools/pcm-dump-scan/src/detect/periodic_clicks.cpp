// Periodic clicks: clicks that recur at a fixed interval (a buffer boundary's fault, every
// period). Each click alone has its neighbours for rivals, so the click detector, which wants a
// click to stand alone, does not tell them; here they are one event with their interval.
//
// Candidates are the residual's strong outliers; a series is at least kMinCount of them at one
// interval (to a frame), each after the first two, until the series is judged, one after which the
// waveform goes on (a click, not a step). A signal that is
// itself periodic at that interval (a sawtooth, a pulse train, a monotone voice) has such outliers
// by nature: where the waveform is that alike one interval apart, the series says nothing.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kCandidate = 10.0;  // |residual| over the local level
// A weaker outlier at a series' next click goes on it (the interval counts for it), but starts
// none.
constexpr double kWeakCandidate = 5.0;
constexpr int kMinCount = 8;          // clicks in a series
constexpr int kMinCountAtPeriod = 4;  // ... at the period known, or a multiple of it
constexpr double kAlike = 0.999;      // the waveform's correlation one interval apart, at most
// Frames each side of a click's start that it may touch: a click is up to four frames wide and
// its start found to a frame.
constexpr int64_t kClickSpan = 5;
constexpr size_t kMaxRecent = 32;
constexpr size_t kMaxChains = 256;

class PeriodicClicks : public Detector {
  public:
    explicit PeriodicClicks(const Context& ctx)
        : min_interval_(std::max(16, ctx.rate() / 1000)),
          max_interval_(std::max<int64_t>(std::max(64, ctx.rate() / 25),
                                          std::min<int64_t>(ctx.period(), ctx.rate() / 10))),
          channels_(static_cast<size_t>(ctx.channels())) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        for (int c = 0; c < ctx.channels(); ++c) {
            Scan(ctx, c, from, to);
            Expire(c, to);
        }
        if (ctx.live()) Live(ctx, to);
    }

    void Finish(Context& ctx) override {
        for (int c = 0; c < ctx.channels(); ++c) Expire(c, INT64_MAX);
        for (const Train& t : Group(series_)) {
            for (const Series& s : Events(ctx, t)) ctx.Add(Make(ctx, s));
        }
    }

  private:
    struct Chain {
        int64_t interval, first, last;
        int count;
        bool judged = false, alike = false;
    };
    struct Series {
        int channel;
        int64_t interval, first, last;
        int count;
        bool open;  // a chain still growing (a live stream's guess at its train)
    };
    // The series of one train of clicks.
    struct Train {
        std::vector<Series> series;
        int64_t interval;  // the shortest of theirs
        int64_t reach;     // no series that starts beyond this can join it
    };
    struct Channel {
        std::vector<int64_t> recent;  // candidates within the longest interval
        std::vector<Chain> chains;
        int64_t last_candidate = -1;
    };

    // One train of clicks may leave several series: pieces where a click was too weak to be
    // seen, series at multiples of its interval, one per channel. Series that overlap in time (or
    // nearly) at intervals that are multiples of one another are one train, at the shortest
    // interval.
    static std::vector<Train> Group(std::vector<Series> list) {
        std::sort(list.begin(), list.end(), [](const Series& x, const Series& y) {
            return std::tie(x.first, x.channel, x.interval, x.last) <
                   std::tie(y.first, y.channel, y.interval, y.last);
        });
        std::vector<Train> trains;
        std::vector<bool> used(list.size(), false);
        for (size_t i = 0; i < list.size(); ++i) {
            if (used[i]) continue;
            used[i] = true;
            Train t{{list[i]}, list[i].interval, 0};
            int64_t last = list[i].last;
            for (size_t k = i + 1; k < list.size(); ++k) {
                const Series& b = list[k];
                const int64_t lo = std::min(t.interval, b.interval);
                // Each interval is known to a frame, so its multiple m to m frames.
                const int64_t hi = std::max(t.interval, b.interval);
                const int64_t m = (hi + lo / 2) / lo;
                if (used[k] || b.first > last + 8 * lo || std::llabs(hi - m * lo) > m) continue;
                used[k] = true;
                t.series.push_back(b);
                last = std::max(last, b.last);
                t.interval = lo;
            }
            // The interval only shortens as series join: the first one's bounds them all.
            t.reach = last + 8 * list[i].interval;
            trains.push_back(std::move(t));
        }
        return trains;
    }

    // A train's events: one for all on every channel, else one per channel.
    static std::vector<Series> Events(const Context& ctx, const Train& train) {
        std::vector<int> channels;
        for (const Series& t : train.series) {
            if (std::find(channels.begin(), channels.end(), t.channel) == channels.end()) {
                channels.push_back(t.channel);
            }
        }
        const bool all = ctx.channels() > 1 && static_cast<int>(channels.size()) == ctx.channels();
        if (all) channels.assign(1, kAllChannels);
        std::vector<Series> out;
        for (int c : channels) {
            const int64_t interval = train.interval;
            Series s{c, interval, INT64_MAX, 0, 0, false};
            for (const Series& t : train.series) {
                if (!all && t.channel != c) continue;
                s.first = std::min(s.first, t.first);
                s.last = std::max(s.last, t.last);
            }
            s.count = static_cast<int>((s.last - s.first + interval / 2) / interval) + 1;
            out.push_back(s);
        }
        return out;
    }

    // In a live stream: the trains that no series to come can join are told (their series
    // leave), in order, as Finish would tell them; and a train that a series just judged goes
    // on is opened. A series to come starts at a chain still open (but one judged a periodic
    // signal, which never becomes one) or at a candidate within the longest interval before the
    // frames still to come.
    void Live(Context& ctx, int64_t to) {
        int64_t later = to - max_interval_;
        for (const Channel& ch : channels_) {
            for (const Chain& k : ch.chains) {
                if (!(k.judged && k.alike)) later = std::min(later, k.first);
            }
        }
        if (!series_.empty()) {
            std::vector<Train> trains = Group(series_);
            size_t told = 0;
            for (; told < trains.size() && trains[told].reach < later; ++told) {
                for (const Series& s : Events(ctx, trains[told])) ctx.Add(Make(ctx, s));
            }
            if (told > 0) {
                series_.clear();
                for (size_t i = told; i < trains.size(); ++i) {
                    series_.insert(series_.end(), trains[i].series.begin(), trains[i].series.end());
                }
            }
        }
        if (!judged_) return;
        judged_ = false;
        std::vector<Series> guess = series_;
        for (size_t c = 0; c < channels_.size(); ++c) {
            for (const Chain& k : channels_[c].chains) {
                if (k.judged && !k.alike)
                    guess.push_back(
                        {static_cast<int>(c), k.interval, k.first, k.last, k.count, true});
            }
        }
        for (const Train& t : Group(std::move(guess))) {
            if (std::none_of(t.series.begin(), t.series.end(),
                             [](const Series& s) { return s.open; }))
                continue;
            for (const Series& s : Events(ctx, t)) ctx.Open(Make(ctx, s));
        }
    }

    void Scan(Context& ctx, int c, int64_t from, int64_t to) {
        const double floor = kMinFaultLsb * ctx.lsb();
        for (int64_t j0 = from; j0 < to; j0 += kSub) {
            const int64_t j1 = std::min(to, j0 + kSub);
            const double local = std::max(ctx.LocalResidual(c, j0), ctx.lsb() / 4);
            const double need = std::max(kCandidate * local, floor);
            const double weak = std::max(kWeakCandidate * local, floor);
            for (int64_t f = j0; f < j1; ++f) {
                const float v = std::fabs(ctx.E(c, f));
                if (v < weak) continue;
                // The strongest within the predictor's memory only.
                bool top = true;
                for (int64_t k = std::max(ctx.base(), f - kOrder);
                     k <= std::min(ctx.end() - 1, f + kOrder) && top; ++k) {
                    const float w = std::fabs(ctx.E(c, k));
                    top = w < v || (w == v && k >= f);
                }
                if (!top) continue;
                // The click starts at the first large residual.
                int64_t start = f;
                for (int64_t k = std::max(ctx.base() + 1, f - kOrder); k < f; ++k) {
                    if (std::fabs(ctx.E(c, k)) >= 0.3 * v) {
                        start = k;
                        break;
                    }
                }
                Channel& ch = channels_[static_cast<size_t>(c)];
                if (start <= ch.last_candidate) continue;
                ch.last_candidate = start;
                Candidate(ctx, c, start, v >= need);
            }
        }
    }

    void Candidate(Context& ctx, int c, int64_t f, bool strong) {
        Channel& ch = channels_[static_cast<size_t>(c)];
        // A click that goes on a series of three or more is explained by it: it starts no series
        // of its own (at twice the interval, say).
        bool explained = false;
        // Whether the waveform goes on after it (a click, not a step): asked only of a candidate
        // that would go on a series, since the fit costs.
        int resumes = -1;
        ending_.clear();  // the intervals of the chains whose last click is this one
        for (Chain& k : ch.chains) {
            // The next click, or the one after one or two that were too weak to be seen.
            const int64_t gap = f - k.last;
            // Within one sample of one to three intervals, or not a click of this chain (asked
            // first: most chains are far from every candidate, and the division costs).
            if (gap < k.interval - 1 || gap > 3 * k.interval + 1) continue;
            const int64_t steps = (gap + k.interval / 2) / k.interval;
            if (steps >= 1 && steps <= 3 && std::llabs(gap - steps * k.interval) <= 1 &&
                (strong || k.count >= 3)) {
                // Until the series is long enough to be judged, it counts only the clicks after
                // which the waveform goes on (a click, not a step); then its interval is the
                // evidence. The fit misses a weak click now and then in busy music, so one that
                // fails it still holds the chain's place (it is at the interval), uncounted.
                if (!k.judged) {
                    if (resumes < 0) resumes = ctx.ResumeWidth(c, f) > 0 ? 1 : 0;
                    if (resumes == 0) {
                        k.last = f;
                        ending_.push_back(k.interval);
                        explained = explained || k.count >= 3;
                        continue;
                    }
                }
                k.last = f;
                ending_.push_back(k.interval);
                ++k.count;
                explained = explained || k.count >= 3;
                if (!k.judged && k.count >= MinCount(ctx, k.interval)) {
                    k.judged = true;
                    k.alike = Alike(ctx, c, k) || Onset(ctx, c, k);
                    judged_ = judged_ || !k.alike;
                }
            }
        }
        if (!strong) return;
        ch.recent.erase(std::remove_if(ch.recent.begin(), ch.recent.end(),
                                       [&](int64_t p) { return f - p > max_interval_; }),
                        ch.recent.end());
        if (!explained) {
            for (int64_t p : ch.recent) {
                const int64_t interval = f - p;
                if (interval < min_interval_ || ch.chains.size() >= kMaxChains) continue;
                bool known = false;
                for (const int64_t e : ending_) known = known || std::llabs(e - interval) <= 1;
                if (!known) {
                    ch.chains.push_back({interval, p, f, 2});
                    ending_.push_back(interval);
                }
            }
        }
        ch.recent.push_back(f);
        if (ch.recent.size() > kMaxRecent) ch.recent.erase(ch.recent.begin());
    }

    // Ends the chains that can no longer grow; a long one is a series.
    void Expire(int c, int64_t now) {
        std::vector<Chain>& chains = channels_[static_cast<size_t>(c)].chains;
        std::vector<Chain> open;
        for (const Chain& k : chains) {
            if (now <= k.last + 3 * k.interval + 1) {
                open.push_back(k);
                continue;
            }
            if (k.judged && !k.alike && series_.size() < kMaxEvents) {
                series_.push_back({c, k.interval, k.first, k.last, k.count, false});
            }
        }
        chains = std::move(open);
    }

    int MinCount(const Context& ctx, int64_t interval) const {
        const int64_t p = ctx.period();
        const bool at_period =
            p > 0 && (std::llabs(interval % p) <= 1 || std::llabs(interval % p - p) <= 1);
        return at_period ? kMinCountAtPeriod : kMinCount;
    }

    // Whether the series starts as a sound does (its first interval far louder than the one
    // before): a tone's first periods after silence, before the predictor has learnt it.
    static bool Onset(const Context& ctx, int c, const Chain& k) {
        const double before = ctx.Rms(c, k.first - k.interval, k.first - 1);
        const double during = ctx.Rms(c, k.first + 1, k.last);
        return before < 0.3 * during;
    }

    // The normalised correlation, either sign, of frames [from, to) with those `lag` before; with
    // a chain, leaving out the frames near its clicks on either side (0 if nothing is left).
    static double Correlation(const Context& ctx, int c, int64_t from, int64_t to, int64_t lag,
                              const Chain* skip = nullptr) {
        from = std::max(from, ctx.base() + lag);
        to = std::min(to, ctx.end());
        const auto near_click = [skip](int64_t f) {
            if (skip == nullptr) return false;
            const int64_t r =
                ((f - skip->first) % skip->interval + skip->interval) % skip->interval;
            return r <= kClickSpan || r >= skip->interval - kClickSpan;
        };
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int64_t f = from; f < to; ++f) {
            if (near_click(f) || near_click(f - lag)) continue;
            const double a = ctx.X(c, f), b = ctx.X(c, f - lag);
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        if (xx > 0 && yy > 0) return std::fabs(xy) / std::sqrt(xx * yy);
        return skip == nullptr ? 1.0 : 0.0;
    }

    // Whether the waveform one interval apart is that alike, or that alike inverted (the signal
    // periodic at it, or at twice it), and at no shorter lag: a tone whose period divides the
    // interval shows the clicks as what they are, a sawtooth or a pulse train at the interval
    // does not. At a shorter lag the frames near the clicks are left out: there the clicks, which
    // recur at the interval only, make any waveform unlike itself, enough to hide a tone's period.
    static bool Alike(const Context& ctx, int c, const Chain& k) {
        const int64_t to = std::min(k.last, ctx.end());
        if (Correlation(ctx, c, k.first, to, k.interval) <= kAlike) return false;
        const int64_t from = std::max(k.first, to - 2048);
        for (int64_t lag = 2; lag <= k.interval / 2; ++lag) {
            if (Correlation(ctx, c, from, to, lag, &k) > kAlike) return false;
        }
        return true;
    }

    Event Make(const Context& ctx, const Series& s) const {
        Event ev;
        ev.kind = Kind::kPeriodicClick;
        ev.start = s.first;
        ev.end = s.last + 1;
        ev.channel = s.channel;
        ev.confidence = std::min(0.99, 0.6 + 0.05 * s.count);
        ev.evidence.emplace_back("interval_frames", static_cast<double>(s.interval));
        ev.evidence.emplace_back("interval_ms", 1000.0 * static_cast<double>(s.interval) /
                                                    static_cast<double>(ctx.rate()));
        ev.evidence.emplace_back("count", static_cast<double>(s.count));
        if (ctx.period() > 0) {
            ev.evidence.emplace_back("period_multiple",
                                     MinCount(ctx, s.interval) == kMinCountAtPeriod ? 1.0 : 0.0);
        }
        ev.detail = "a click every " + std::to_string(s.interval) + " frames, " +
                    std::to_string(s.count) + " times";
        return ev;
    }

    const int64_t min_interval_, max_interval_;
    std::vector<Channel> channels_;
    std::vector<int64_t> ending_;  // Candidate's scratch
    std::vector<Series> series_;
    bool judged_ = false;  // a chain judged a series since the last look (a live stream's)
};

}  // namespace

std::unique_ptr<Detector> MakePeriodicClicks(Context& ctx, Links& /*links*/) {
    return std::make_unique<PeriodicClicks>(ctx);
}

}  // namespace scan::detect
