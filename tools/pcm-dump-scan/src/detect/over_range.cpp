// Over-range: float samples beyond full scale (+-1.0). Runs less than 0.1 s apart are one event,
// which ends once 0.1 s has passed without one; in a live stream it is opened at its first sample.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

class OverRange : public Detector {
  public:
    explicit OverRange(const Context& ctx) : runs_(static_cast<size_t>(ctx.channels())) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        if (!ctx.format().IsFloat()) return;
        for (int c = 0; c < ctx.channels(); ++c) {
            Run& r = runs_[static_cast<size_t>(c)];
            for (int64_t f = from; f < to; ++f) {
                const float v = std::fabs(ctx.X(c, f));
                if (!(v > 1.0f)) continue;
                if (r.start >= 0 && f - r.last > ctx.rate() / 10) Emit(ctx, c);
                r.last = f;
                r.peak = std::max(r.peak, v);
                if (r.start < 0) {
                    r.start = f;
                    if (ctx.live()) ctx.Open(Make(c));
                }
            }
            if (r.start >= 0 && to - r.last > ctx.rate() / 10) Emit(ctx, c);
        }
    }

    void Finish(Context& ctx) override {
        for (int c = 0; c < ctx.channels(); ++c) {
            if (runs_[static_cast<size_t>(c)].start >= 0) Emit(ctx, c);
        }
    }

  private:
    struct Run {
        int64_t start = -1, last = -1;
        float peak = 0.0f;
    };

    void Emit(Context& ctx, int c) {
        ctx.Add(Make(c));
        runs_[static_cast<size_t>(c)] = Run{};
    }

    // Channel c's run as far as it goes.
    Event Make(int c) const {
        const Run& r = runs_[static_cast<size_t>(c)];
        Event ev;
        ev.kind = Kind::kOverRange;
        ev.start = r.start;
        ev.end = r.last + 1;
        ev.channel = c;
        ev.confidence = 1.0;
        ev.evidence.emplace_back("peak", r.peak);
        ev.evidence.emplace_back("peak_dbfs", AmplitudeDb(r.peak, kSilenceDb));
        ev.detail = "float samples beyond +-1.0";
        return ev;
    }

    std::vector<Run> runs_;
};

}  // namespace

std::unique_ptr<Detector> MakeOverRange(Context& ctx, Links& /*links*/) {
    return std::make_unique<OverRange>(ctx);
}

}  // namespace scan::detect
