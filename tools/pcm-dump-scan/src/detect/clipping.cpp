// Clipping: flat tops, equal samples in a row at an extreme level, at full scale or at a level
// that several runs of one passage share below it (a limiter's ceiling, a saturating gain).
// Runs less than 0.1 s apart are one passage and one event; the passage is judged when it ends,
// so that memory holds one passage per channel, never the file. In a live stream the passage is
// opened as soon as its first run counts (at full scale, or its level shared by enough runs): no
// run to come can start the passage's event earlier.
#include <algorithm>
#include <cmath>
#include <map>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr int kMinClipRun = 3;                // equal samples in a row
constexpr double kClipMinLevel = 0.1;         // flat tops below this are not clipping
constexpr double kClipSlope = 8.0 / 32768.0;  // the signal arrives and leaves at least this fast
// ... and heading on: its last step before the run (first after it) at least this share of the
// one before (after) that. A natural peak slows down into its top; a cut one does not.
constexpr double kHeading = 0.7;
constexpr int kSharedRuns = 3;  // runs at one level below full scale, in one passage
constexpr size_t kMaxLevels = 4096;

class Clipping : public Detector {
  public:
    explicit Clipping(const Context& ctx)
        : flat_(static_cast<size_t>(ctx.channels())),
          passages_(static_cast<size_t>(ctx.channels())) {}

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
            }
            Passage& p = passages_[static_cast<size_t>(c)];
            if (!p.levels.empty() && to - p.end > ctx.rate() / 10) Close(ctx, c);
        }
    }

    void Finish(Context& ctx) override {
        for (int c = 0; c < ctx.channels(); ++c) Close(ctx, c);
    }

  private:
    struct Flat {
        float value = 0.0f;
        int64_t start = 0;
        int64_t length = 0;
    };
    struct Level {
        int runs = 0;
        int64_t start = 0, end = 0, samples = 0, longest = 0;
    };
    struct Passage {
        std::map<float, Level> levels;  // by level; full scale as 2.0
        int64_t end = 0;
        float first = 0.0f;   // the level of its first run
        bool opened = false;  // told as going on
    };

    // The step between frames f - 1 and f, if both are in the window.
    static double Step(const Context& ctx, int c, int64_t f) {
        if (f - 1 < ctx.base() || f >= ctx.end()) return 0.0;
        return std::fabs(static_cast<double>(ctx.X(c, f)) - ctx.X(c, f - 1));
    }

    void EndFlat(Context& ctx, int c, const Flat& r, int64_t after) {
        const double level = std::fabs(r.value);
        if (level < kClipMinLevel) return;
        const bool full = level >= ctx.full_scale();
        if (!full) {
            // The steps into and out of the run itself are partial (the waveform reaches the
            // level between samples): the full ones beside them are taken.
            const double in = Step(ctx, c, r.start - 1), in_before = Step(ctx, c, r.start - 2);
            const double out = Step(ctx, c, after + 1), out_after = Step(ctx, c, after + 2);
            if (in < kClipSlope || out < kClipSlope) return;
            if (in < kHeading * in_before || out < kHeading * out_after) return;
        }
        Passage& p = passages_[static_cast<size_t>(c)];
        if (!p.levels.empty() && r.start - p.end > ctx.rate() / 10) Close(ctx, c);
        const float key = full ? 2.0f : static_cast<float>(level);
        if (p.levels.size() >= kMaxLevels && p.levels.find(key) == p.levels.end()) return;
        if (p.levels.empty()) p.first = key;
        Level& l = p.levels[key];
        if (l.runs == 0) l.start = r.start;
        ++l.runs;
        l.end = r.start + r.length;
        l.samples += r.length;
        l.longest = std::max(l.longest, r.length);
        p.end = std::max(p.end, l.end);
        if (ctx.live() && !p.opened && Counts(p.first, p.levels[p.first])) {
            p.opened = true;
            Event ev = Make(ctx, c, p);
            if (ev.start < INT64_MAX) ctx.Open(std::move(ev));
        }
    }

    // Whether the runs at a level are clipping: at full scale, or several at a common level.
    static bool Counts(float key, const Level& l) { return key > 1.5f || l.runs >= kSharedRuns; }

    // Ends channel c's passage.
    void Close(Context& ctx, int c) {
        Passage& p = passages_[static_cast<size_t>(c)];
        Event ev = Make(ctx, c, p);
        p = Passage{};
        if (ev.start < INT64_MAX) ctx.Add(std::move(ev));
    }

    // Channel c's passage as one event (its start INT64_MAX when none of it counts): its runs at
    // full scale, and those at a level that several share.
    static Event Make(const Context& ctx, int c, const Passage& p) {
        int runs = 0;
        int64_t start = INT64_MAX, end = 0, samples = 0, longest = 0;
        bool full = false;
        float level = 0.0f;
        for (const auto& [key, l] : p.levels) {
            const bool at_full = key > 1.5f;
            if (!Counts(key, l)) continue;
            full = full || at_full;
            runs += l.runs;
            start = std::min(start, l.start);
            end = std::max(end, l.end);
            samples += l.samples;
            longest = std::max(longest, l.longest);
            level = std::max(level, at_full ? static_cast<float>(ctx.full_scale()) : key);
        }
        Event ev;
        ev.start = INT64_MAX;
        if (runs == 0) return ev;
        ev.kind = Kind::kClipping;
        ev.start = start;
        ev.end = end;
        ev.channel = c;
        ev.confidence = std::min(0.99, 0.6 + 0.1 * runs);
        ev.evidence.emplace_back("runs", static_cast<double>(runs));
        ev.evidence.emplace_back("clipped_samples", static_cast<double>(samples));
        ev.evidence.emplace_back("longest_run", static_cast<double>(longest));
        ev.evidence.emplace_back("level_dbfs", AmplitudeDb(level, kSilenceDb));
        ev.detail = full ? "flat at full scale" : "flat tops at a common level below full scale";
        return ev;
    }

    std::vector<Flat> flat_;
    std::vector<Passage> passages_;
};

}  // namespace

std::unique_ptr<Detector> MakeClipping(Context& ctx, Links& /*links*/) {
    return std::make_unique<Clipping>(ctx);
}

}  // namespace scan::detect
