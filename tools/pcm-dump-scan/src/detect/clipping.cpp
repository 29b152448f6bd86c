// Clipping: flat tops, equal samples in a row at an extreme level, at full scale or at a level
// that several runs share below it (a limiter's ceiling, a saturating gain).
#include <algorithm>
#include <cmath>
#include <map>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr int kMinClipRun = 3;                // equal samples in a row
constexpr double kClipMinLevel = 0.1;         // flat tops below this are not clipping
constexpr double kClipSlope = 8.0 / 32768.0;  // the signal arrives and leaves at least this fast
constexpr size_t kMaxClipRuns = 200000;

class Clipping : public Detector {
  public:
    explicit Clipping(const Context& ctx)
        : flat_(static_cast<size_t>(ctx.channels())),
          levels_(static_cast<size_t>(ctx.channels())) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        for (int c = 0; c < ctx.channels(); ++c) {
            Flat& r = flat_[static_cast<size_t>(c)];
            for (int64_t f = from; f < to; ++f) {
                const float v = ctx.X(c, f);
                if (r.length > 0 && v == r.value) {
                    ++r.length;
                    continue;
                }
                if (r.length >= kMinClipRun) EndFlat(ctx, c, r, f);
                r.value = v;
                r.start = f;
                r.length = 1;
                r.slope_in =
                    f - 2 >= ctx.base() ? std::fabs(ctx.X(c, f - 1) - ctx.X(c, f - 2)) : 0.0f;
            }
        }
    }

    void Finish(Context& ctx) override {
        // Runs below full scale count only at a level shared by several runs.
        std::vector<Run> kept;
        for (const Run& r : runs_) {
            if (r.full_scale || levels_[static_cast<size_t>(r.channel)][r.level] >= 3) {
                kept.push_back(r);
            }
        }
        std::stable_sort(kept.begin(), kept.end(), [](const Run& a, const Run& b) {
            return a.channel != b.channel ? a.channel < b.channel : a.start < b.start;
        });
        for (size_t i = 0; i < kept.size();) {
            size_t k = i;
            int64_t samples = 0, longest = 0;
            bool full = false;
            float level = 0.0f;
            while (k < kept.size() && kept[k].channel == kept[i].channel &&
                   (k == i || kept[k].start - kept[k - 1].end <= ctx.rate() / 10)) {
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
            ctx.Add(std::move(ev));
            i = k;
        }
    }

  private:
    struct Flat {
        float value = 0.0f;
        int64_t start = 0;
        int64_t length = 0;
        float slope_in = 0.0f;
    };
    struct Run {
        int channel;
        int64_t start, end;
        float level;
        bool full_scale;
    };

    void EndFlat(const Context& ctx, int c, const Flat& r, int64_t after) {
        const double level = std::fabs(r.value);
        if (level < kClipMinLevel) return;
        const bool full = level >= ctx.full_scale();
        const float slope_out =
            after + 1 < ctx.end() ? std::fabs(ctx.X(c, after + 1) - ctx.X(c, after)) : 0.0f;
        if (!full && (r.slope_in < kClipSlope || slope_out < kClipSlope)) return;
        if (runs_.size() >= kMaxClipRuns) return;
        runs_.push_back({c, r.start, r.start + r.length, static_cast<float>(level), full});
        if (!full) ++levels_[static_cast<size_t>(c)][static_cast<float>(level)];
    }

    std::vector<Flat> flat_;
    std::vector<Run> runs_;
    std::vector<std::map<float, int>> levels_;  // per channel: level -> runs at it
};

}  // namespace

std::unique_ptr<Detector> MakeClipping(Context& ctx, Links& /*links*/) {
    return std::make_unique<Clipping>(ctx);
}

}  // namespace scan::detect
