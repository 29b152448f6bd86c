// The single-file analysis as a pipeline: the reader's blocks of decoded frames go into one
// shared signal context (detect/context.h); the detectors of the table (detect/table.cpp), each
// in a file of its own, analyse each stretch of frames once the context holds enough around it;
// at the end their events are merged in one place (MergeEvents).
#include "analyze.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "detect/context.h"
#include "detect/detector.h"

namespace scan {

namespace {

// What makes an event told live the same as its final form: its kind, start and channel.
using Key = std::tuple<Kind, int64_t, int>;
Key KeyOf(const Event& e) {
    return {e.kind, e.start, e.channel};
}

}  // namespace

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
    std::vector<Event> open_waiting;  // opened, not told yet
    std::vector<Event> open_told;     // told as going on, for what they explain
    std::map<Key, bool> told;         // every event told, and whether it was going on then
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

std::vector<Analyzer::Decided> Analyzer::TakeDecided() {
    Impl& m = *impl_;
    const std::vector<Event>& found = m.ctx.events();
    for (; m.looked_at < found.size(); ++m.looked_at) m.waiting.push_back(m.looked_at);
    std::vector<Event>& opened = m.ctx.opened();
    // Memory stays bounded: beyond the cap on stored events, the final forms alone are told.
    for (Event& e : opened) {
        if (m.open_waiting.size() < detect::kMaxEvents) m.open_waiting.push_back(std::move(e));
    }
    opened.clear();
    std::vector<Decided> decided;
    const int64_t margin = m.ctx.isolation_window();
    // An event going on is told once the analysis is this far past its start (a quarter of a
    // second) and its end has not come: one that ends sooner is told once, with its end.
    const int64_t hold = std::max(1, m.ctx.rate() / 4);
    // The one place that decides which events explain others away (MergeEvents), asked about
    // this event among the others found or opened so far near it: an event explains only those
    // within the merge margin of its frames. One going on (its end not found yet) reaches as far
    // as the analysis.
    std::set<Key> ended;
    for (const Event& e : found) ended.insert(KeyOf(e));
    auto standing = [&](const Event& ev) {
        std::vector<Event> merged;
        auto near = [&](const Event& e) {
            if (&e != &ev && e.start <= ev.end + 2 * margin && e.end >= ev.start - 2 * margin)
                merged.push_back(e);
        };
        for (const Event& e : found) near(e);
        for (const std::vector<Event>* going : {&m.open_waiting, &m.open_told}) {
            for (const Event& e : *going) {
                if (&e == &ev || ended.count(KeyOf(e)) != 0) continue;
                Event reach = e;
                reach.end = std::max(e.end, m.done);
                near(reach);
            }
        }
        merged.push_back(ev);
        MergeEvents(&merged, margin);
        return std::any_of(merged.begin(), merged.end(), [&](const Event& e) {
            return e.kind == ev.kind && e.start == ev.start && e.end == ev.end &&
                   e.channel == ev.channel;
        });
    };
    std::vector<size_t> still;
    for (size_t i : m.waiting) {
        const Event& ev = found[i];
        if (ev.end + margin > m.done) {
            still.push_back(i);
            continue;
        }
        if (!standing(ev)) continue;
        // Given once, or again with its end when it was given going on.
        const auto [at, fresh] = m.told.emplace(KeyOf(ev), false);
        if (!fresh && !at->second) continue;
        at->second = false;
        decided.push_back({ev, false});
    }
    m.waiting = std::move(still);
    std::vector<Event> open_still;
    for (const Event& ev : m.open_waiting) {
        const Key key = KeyOf(ev);
        if (m.told.count(key) != 0) continue;
        // Its end has come: the final form is told instead.
        if (ended.count(key) != 0) continue;
        if (ev.end + margin > m.done || ev.start + hold > m.done) {
            open_still.push_back(ev);
            continue;
        }
        if (m.open_told.size() >= detect::kMaxEvents || !standing(ev)) continue;
        m.told.emplace(key, true);
        decided.push_back({ev, true});
        m.open_told.push_back(ev);
    }
    m.open_waiting = std::move(open_still);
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
