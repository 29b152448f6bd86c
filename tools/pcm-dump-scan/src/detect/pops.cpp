// Pops: a click in digital silence, where there is no residual level to stand out from. A burst
// of at most a millisecond on a channel, with silence (at most two of the steps really used) for
// 5 ms before and after it, reaching -60 dBFS and kMinFaultLsb steps at least. A sound that starts
// from silence and goes on is no pop; nor is a stray step.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kPopLevel = 0.001;  // -60 dBFS

class Pops : public Detector {
  public:
    explicit Pops(const Context& ctx)
        : max_burst_(std::max(4, ctx.rate() / 1000)), state_(static_cast<size_t>(ctx.channels())) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        const double quiet = 2.0 * ctx.lsb();
        for (int c = 0; c < ctx.channels(); ++c) {
            State& s = state_[static_cast<size_t>(c)];
            for (int64_t f = from; f < to; ++f) {
                const double v = std::fabs(ctx.X(c, f));
                if (v <= quiet) {
                    ++s.quiet;
                    if (s.burst > 0 && s.quiet >= ctx.window()) {
                        if (s.peak >= std::max(kPopLevel, kMinFaultLsb * ctx.lsb()))
                            Tell(ctx, c, s);
                        s.burst = 0;
                    }
                    continue;
                }
                if (s.burst > 0) {
                    // The burst goes on (it may cross zero), for a millisecond at most.
                    if (f - s.start + 1 > max_burst_) {
                        s.burst = 0;  // a sound, not a pop
                    } else {
                        s.end = f + 1;
                        s.peak = std::max(s.peak, v);
                    }
                } else if (s.quiet >= ctx.window()) {
                    s.burst = 1;
                    s.start = f;
                    s.end = f + 1;
                    s.peak = v;
                }
                s.quiet = 0;
            }
        }
    }

    void Finish(Context& ctx) override {
        // A pop on every channel at once is one event. Pops on several channels at different
        // times within the isolation window are one sound reaching them by different paths (an
        // upmix's delayed surrounds): the content's, not a fault.
        std::stable_sort(pops_.begin(), pops_.end(),
                         [](const Pop& a, const Pop& b) { return a.start < b.start; });
        for (size_t i = 0; i < pops_.size();) {
            size_t k = i;
            double peak = 0.0;
            int64_t end = pops_[i].end;
            bool together = true;
            while (k < pops_.size() &&
                   pops_[k].start - pops_[k == i ? i : k - 1].start <= ctx.isolation_window()) {
                together = together && pops_[k].start - pops_[i].start <= 1;
                peak = std::max(peak, pops_[k].peak);
                end = std::max(end, pops_[k].end);
                ++k;
            }
            if (!together) {
                i = k;
                continue;
            }
            const bool all = ctx.channels() > 1 && static_cast<int>(k - i) == ctx.channels();
            for (size_t j = i; j < k; ++j) {
                if (all && j > i) break;
                Event ev;
                ev.kind = Kind::kClick;
                ev.start = pops_[j].start;
                ev.end = all ? end : pops_[j].end;
                ev.channel = all ? kAllChannels : pops_[j].channel;
                ev.confidence = std::min(0.99, 0.6 + 0.1 * std::log2(pops_[j].peak / kPopLevel));
                ev.evidence.emplace_back("peak_dbfs",
                                         AmplitudeDb(all ? peak : pops_[j].peak, kSilenceDb));
                ev.evidence.emplace_back("width", static_cast<double>(ev.end - ev.start));
                ev.detail = "a pop in digital silence";
                ctx.Add(std::move(ev));
            }
            i = k;
        }
    }

  private:
    struct State {
        int64_t quiet = 0;  // silent frames in a row
        int64_t burst = 0;  // 1 while a burst after silence is followed
        int64_t start = 0, end = 0;
        double peak = 0.0;
    };
    struct Pop {
        int channel;
        int64_t start, end;
        double peak;
    };

    void Tell(Context& /*ctx*/, int c, const State& s) {
        if (pops_.size() < kMaxEvents) pops_.push_back({c, s.start, s.end, s.peak});
    }

    const int64_t max_burst_;
    std::vector<State> state_;
    std::vector<Pop> pops_;
};

}  // namespace

std::unique_ptr<Detector> MakePops(Context& ctx, Links& /*links*/) {
    return std::make_unique<Pops>(ctx);
}

}  // namespace scan::detect
