#include "events.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace scan {

namespace {

const KindInfo kKinds[] = {
    {Kind::kFormatMismatch, "format_mismatch", "FORMAT", 90, 90, 90},
    {Kind::kDropout, "dropout", "DROPOUT", 220, 20, 20},
    {Kind::kSamplesMissing, "samples_missing", "MISSING", 245, 120, 0},
    {Kind::kRepeat, "repeat", "REPEAT", 140, 40, 200},
    {Kind::kClick, "click", "CLICK", 230, 0, 150},
    {Kind::kClipping, "clipping", "CLIP", 190, 160, 0},
    {Kind::kOverRange, "over_range", "OVER", 130, 70, 20},
    {Kind::kDcOffset, "dc_offset", "DC", 0, 150, 150},
    {Kind::kSilentChannel, "silent_channel", "SILENT", 70, 70, 160},
    {Kind::kNonFinite, "non_finite", "NAN", 0, 0, 0},
    {Kind::kPeriodicClick, "periodic_click", "CLICKS", 200, 0, 90},
};

bool SameChannel(const Event& a, const Event& b) {
    return a.channel == kAllChannels || b.channel == kAllChannels || a.channel == b.channel;
}

}  // namespace

const KindInfo& InfoOf(Kind kind) {
    for (const KindInfo& k : kKinds) {
        if (k.kind == kind) return k;
    }
    static const KindInfo unknown{kind, "unknown", "?", 0, 0, 0};
    return unknown;
}

const char* KindName(Kind kind) {
    return InfoOf(kind).name;
}

void MergeEvents(std::vector<Event>* events, int64_t margin) {
    // The predictor's memory: a break's residual spreads over this many frames.
    constexpr int64_t kEdge = 8;
    std::vector<const Event*> edges, series, broken;
    for (const Event& ev : *events) {
        if (ev.kind == Kind::kRepeat || ev.kind == Kind::kDropout) edges.push_back(&ev);
        if (ev.kind == Kind::kPeriodicClick) series.push_back(&ev);
        if (ev.kind == Kind::kNonFinite) broken.push_back(&ev);
    }
    auto explained = [&](const Event& ev) {
        const bool jump = ev.kind == Kind::kSamplesMissing || ev.kind == Kind::kClick;
        if (jump) {
            for (const Event* e : edges) {
                if (std::llabs(ev.start - e->start) <= kEdge ||
                    std::llabs(ev.start - e->end) <= kEdge)
                    return true;
            }
        }
        if (ev.kind == Kind::kClick) {
            for (const Event* e : series) {
                if (SameChannel(ev, *e) && ev.start >= e->start - kEdge &&
                    ev.start <= e->end + kEdge)
                    return true;
            }
        }
        const bool figure = ev.kind != Kind::kNonFinite && ev.kind != Kind::kFormatMismatch &&
                            ev.kind != Kind::kSilentChannel && ev.kind != Kind::kDcOffset;
        if (figure) {
            for (const Event* e : broken) {
                if (SameChannel(ev, *e) && ev.end + margin >= e->start &&
                    ev.start <= e->end + margin)
                    return true;
            }
        }
        return false;
    };
    std::vector<Event> kept;
    kept.reserve(events->size());
    for (Event& ev : *events) {
        if (!explained(ev)) kept.push_back(std::move(ev));
    }
    // Events at one frame in one order, whenever each was decided.
    std::stable_sort(kept.begin(), kept.end(), [](const Event& a, const Event& b) {
        return std::tie(a.start, a.kind, a.channel, a.end) <
               std::tie(b.start, b.kind, b.channel, b.end);
    });
    *events = std::move(kept);
}

}  // namespace scan
