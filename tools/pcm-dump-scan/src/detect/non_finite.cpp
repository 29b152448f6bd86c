// Non-finite samples: NaN and infinities in a float dump. Each run (non-finite samples less than
// 10 ms apart on a channel) is one event; the same run on every channel is one event for all.
// They are held as 0 in the window, so that no other figure takes them in. In a live stream a run
// is opened as it starts (for every channel when every channel's starts at that frame), so that a
// long one is told while it goes on and explains the figures taken inside it.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

class NonFinite : public Detector {
  public:
    explicit NonFinite(const Context& ctx)
        : gap_(std::max(1, ctx.rate() / 100)), runs_(static_cast<size_t>(ctx.channels())) {}

    void Raw(Context& ctx, const float* in, size_t frames, int64_t first) override {
        const size_t ch = static_cast<size_t>(ctx.channels());
        for (size_t c = 0; c < ch; ++c) {
            Run& r = runs_[c];
            for (size_t i = 0; i < frames; ++i) {
                const float v = in[i * ch + c];
                if (std::isfinite(v)) continue;
                const int64_t f = first + static_cast<int64_t>(i);
                if (r.samples > 0 && f - r.last > gap_) Close(ctx, static_cast<int>(c));
                if (r.samples == 0) r.start = f;
                r.last = f;
                ++r.samples;
                if (std::isnan(v)) {
                    ++r.nan;
                } else if (v > 0) {
                    ++r.pos_inf;
                } else {
                    ++r.neg_inf;
                }
            }
            if (r.samples > 0 && first + static_cast<int64_t>(frames) - r.last > gap_) {
                Close(ctx, static_cast<int>(c));
            }
        }
        if (ctx.live()) OpenRuns(ctx);
        Flush(ctx, false);
    }

    void Analyse(Context& /*ctx*/, int64_t /*from*/, int64_t /*to*/) override {}

    void Finish(Context& ctx) override {
        for (int c = 0; c < ctx.channels(); ++c) {
            if (runs_[static_cast<size_t>(c)].samples > 0) Close(ctx, c);
        }
        Flush(ctx, true);
    }

  private:
    struct Run {
        int64_t start = 0, last = 0;
        int64_t samples = 0, nan = 0, pos_inf = 0, neg_inf = 0;
        bool opened = false;  // told as going on (a live stream's)
    };
    struct Closed {
        int channel;
        Run run;
    };

    // Opens the runs going on that are not opened yet: those of every channel from one frame as
    // one.
    void OpenRuns(Context& ctx) {
        const int n = ctx.channels();
        for (int c = 0; c < n; ++c) {
            const Run& r = runs_[static_cast<size_t>(c)];
            if (r.samples == 0 || r.opened) continue;
            int same = 0;
            for (const Run& o : runs_) same += o.samples > 0 && !o.opened && o.start == r.start;
            const bool all = n > 1 && same == n;
            for (int k = all ? 0 : c; k < (all ? n : c + 1); ++k) {
                runs_[static_cast<size_t>(k)].opened = true;
            }
            ctx.Open(Make({c, r}, all));
        }
    }

    void Close(Context& /*ctx*/, int c) {
        closed_.push_back({c, runs_[static_cast<size_t>(c)]});
        runs_[static_cast<size_t>(c)] = Run{};
    }

    // Tells the closed runs; those of every channel over the same frames as one. A run waits
    // until no channel has one open that began before it ended, so that it can be joined.
    void Flush(Context& ctx, bool final) {
        int64_t open_from = INT64_MAX;
        for (const Run& r : runs_) {
            if (r.samples > 0) open_from = std::min(open_from, r.start);
        }
        std::vector<Closed> waiting;
        std::vector<bool> used(closed_.size(), false);
        for (size_t i = 0; i < closed_.size(); ++i) {
            if (used[i]) continue;
            const Closed& a = closed_[i];
            if (!final && open_from <= a.run.last) {
                waiting.push_back(a);
                continue;
            }
            std::vector<size_t> same{i};
            for (size_t k = i + 1; k < closed_.size(); ++k) {
                const Closed& b = closed_[k];
                if (!used[k] && b.run.start == a.run.start && b.run.last == a.run.last &&
                    b.channel != a.channel) {
                    same.push_back(k);
                }
            }
            const bool all = ctx.channels() > 1 && static_cast<int>(same.size()) == ctx.channels();
            for (size_t k : all ? same : std::vector<size_t>{i}) {
                used[k] = true;
                if (!all || k == i) ctx.Add(Make(closed_[k], all));
            }
        }
        closed_ = std::move(waiting);
    }

    static Event Make(const Closed& closed, bool all) {
        const Run& r = closed.run;
        Event ev;
        ev.kind = Kind::kNonFinite;
        ev.start = r.start;
        ev.end = r.last + 1;
        ev.channel = all ? kAllChannels : closed.channel;
        ev.confidence = 1.0;
        ev.evidence.emplace_back("samples", static_cast<double>(r.samples));
        ev.evidence.emplace_back("nan", static_cast<double>(r.nan));
        ev.evidence.emplace_back("pos_inf", static_cast<double>(r.pos_inf));
        ev.evidence.emplace_back("neg_inf", static_cast<double>(r.neg_inf));
        ev.detail = "NaN or infinite samples (left out of every figure)";
        return ev;
    }

    const int64_t gap_;  // non-finite samples closer than this on a channel are one run
    std::vector<Run> runs_;
    std::vector<Closed> closed_;
};

}  // namespace

std::unique_ptr<Detector> MakeNonFinite(Context& ctx, Links& /*links*/) {
    return std::make_unique<NonFinite>(ctx);
}

}  // namespace scan::detect
