// The single-file analysis as a pipeline: the reader's blocks of decoded frames go into one
// shared signal context (detect/context.h); the detectors of the table (detect/table.cpp), each
// in a file of its own, analyse each stretch of frames once the context holds enough around it;
// at the end their events are merged in one place (MergeEvents).
#include "analyze.h"

#include <algorithm>
#include <cmath>

#include "detect/context.h"
#include "detect/detector.h"

namespace scan {

struct Analyzer::Impl {
    Impl(const Format& format, const AnalyzeOptions& options) : ctx(format, options) {
        size_t count = 0;
        const detect::TableEntry* table = detect::DetectorTable(&count);
        for (size_t i = 0; i < count; ++i) detectors.push_back(table[i].make(ctx, links));
        done = options.first_frame;
    }

    void Analyse(int64_t to) {
        for (auto& d : detectors) d->Analyse(ctx, done, to);
        done = to;
    }

    detect::Context ctx;
    detect::Links links;
    std::vector<std::unique_ptr<detect::Detector>> detectors;
    int64_t done = 0;  // analysed up to here
    // TakeDecided: events of ctx.events() before this index have been looked at; those of them
    // still waiting for their margin are listed by index.
    size_t looked_at = 0;
    std::vector<size_t> waiting;
};

Analyzer::Analyzer(const Format& format, const AnalyzeOptions& options)
    : impl_(new Impl(format, options)) {}

Analyzer::~Analyzer() = default;

void Analyzer::Feed(const float* interleaved, size_t frames) {
    Impl& m = *impl_;
    detect::Context& ctx = m.ctx;
    if (frames == 0 || ctx.channels() <= 0) return;
    const int64_t first = ctx.first_frame() + ctx.fed();
    for (auto& d : m.detectors) d->Raw(ctx, interleaved, frames, first);
    ctx.Append(interleaved, frames);
    ctx.ComputeResidual(false);
    const int64_t ready =
        std::min(ctx.residual_done() - (detect::kSubNeighbours + 2) * detect::kSub,
                 ctx.end() - ctx.lookahead());
    if (ready > m.done) {
        m.Analyse(ready);
        ctx.Trim(m.done);
    }
}

std::vector<Event> Analyzer::TakeDecided() {
    Impl& m = *impl_;
    const std::vector<Event>& found = m.ctx.events();
    for (; m.looked_at < found.size(); ++m.looked_at) m.waiting.push_back(m.looked_at);
    std::vector<Event> decided;
    if (m.waiting.empty()) return decided;
    const int64_t margin = m.ctx.isolation_window();
    std::vector<size_t> still;
    for (size_t i : m.waiting) {
        const Event& ev = found[i];
        if (ev.end + margin > m.done) {
            still.push_back(i);
            continue;
        }
        // The one place that decides which events explain others away (MergeEvents), asked
        // about this event among the others found so far near it: an event explains only those
        // within the merge margin of its frames.
        std::vector<Event> merged;
        for (size_t k = 0; k < found.size(); ++k) {
            const Event& e = found[k];
            if (k != i && e.start <= ev.end + 2 * margin && e.end >= ev.start - 2 * margin)
                merged.push_back(e);
        }
        merged.push_back(ev);
        MergeEvents(&merged, margin);
        for (const Event& e : merged) {
            if (e.kind == ev.kind && e.start == ev.start && e.end == ev.end &&
                e.channel == ev.channel) {
                decided.push_back(ev);
                break;
            }
        }
    }
    m.waiting = std::move(still);
    return decided;
}

Analysis Analyzer::Finish() {
    Impl& m = *impl_;
    detect::Context& ctx = m.ctx;
    Analysis a;
    if (ctx.channels() > 0) {
        if (ctx.fed() > 0) {
            ctx.ComputeResidual(true);
            if (ctx.end() > m.done) m.Analyse(ctx.end());
        }
        for (auto& d : m.detectors) d->Finish(ctx);
    }
    MergeEvents(&ctx.events(), ctx.isolation_window());
    a.frames = ctx.fed();
    for (int c = 0; c < ctx.channels(); ++c) {
        const detect::Context::ChannelSums& s = ctx.sums(c);
        const double n = s.finite > 0 ? static_cast<double>(s.finite) : 1.0;
        ChannelStats st;
        st.peak = s.peak;
        st.rms = std::sqrt(s.sumsq / n);
        st.dc = s.sum / n;
        st.zero_share = static_cast<double>(s.zeros) / n;
        a.channels.push_back(st);
    }
    a.events = std::move(ctx.events());
    a.events_dropped = ctx.events_dropped();
    return a;
}

}  // namespace scan
