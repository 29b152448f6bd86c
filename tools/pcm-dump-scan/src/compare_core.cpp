// The comparison's order of work: the lengths checked, the first pass (the delay over time),
// the evidence weighed, the delay curve fitted, the second pass (level and residual), the events.
#include "compare_core.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "compare_level.h"
#include "compare_parts.h"

namespace scan {

namespace {

using cmp::Track;
using cmp::TrackPoint;

// The result with no relation claimed: the figures that fell short kept, the rest cleared.
CompareResult NotFound(const CompareResult& r) {
    CompareResult out;
    out.rate_a = r.rate_a;
    out.rate_b = r.rate_b;
    out.frames_a = r.frames_a;
    out.frames_b = r.frames_b;
    out.searched_s = r.searched_s;
    out.best_z = r.best_z;
    out.best_correlation = r.best_correlation;
    out.valid_windows = r.valid_windows;
    out.signal_windows = r.signal_windows;
    return out;
}

// Each file must hold one tracking window (A's shrinks when A is short); false, with the file
// named in r, when one does not.
bool LongEnough(const Reader& a, const Reader& b, const CompareSettings& settings,
                CompareResult* r) {
    const int64_t fa = a.frames(), fb = b.frames();
    int64_t need = std::lround(settings.window_s * r->rate_a);
    if (fa > 0 && need * 2 > fa) need = std::max<int64_t>(1024, fa / 2);
    need = std::max<int64_t>(need, 256);
    r->min_length_s = static_cast<double>(need) / r->rate_a;
    if ((fa < 0 || fa >= need) && (fb < 0 || fb >= need)) return true;
    r->too_short = fb >= 0 && fb < need ? 'B' : 'A';
    r->frames_a = std::max<int64_t>(fa, 0);
    return false;
}

// A relation needs a channel of B that a channel of A predicts over the windows that gave the
// delay, and those windows a fair share of the ones with signal in both: a peak in a window's
// correlation, or a few windows agreeing by chance, is not evidence enough.
bool Related(const Track& track, CompareResult* r) {
    r->best_z = track.best_z;
    bool linked = false;
    for (const ChannelLink& l : track.map) {
        r->best_correlation = std::max(r->best_correlation, l.correlation);
        linked = linked || l.a_channel >= 0;
    }
    for (const TrackPoint& p : track.points) {
        if (p.has_signal) ++r->signal_windows;
        if (p.point.valid) ++r->valid_windows;
    }
    return track.any_links && linked &&
           static_cast<double>(r->valid_windows) >= cmp::kMinValidShare * r->signal_windows;
}

// The figures of the first pass: the windows' delays, ambiguity and its candidates, confidence.
void Summarise(const Track& track, CompareResult* r) {
    const double to_b = static_cast<double>(r->rate_b) / r->rate_a;
    int ambiguous = 0;
    std::vector<double> distinct;
    for (const TrackPoint& p : track.points) {
        if (!p.point.valid) continue;
        if (p.ambiguous) ++ambiguous;
        distinct.push_back(std::clamp(1.0 - p.second_ratio, 0.0, 1.0));
        r->track.push_back(p.point);
    }
    const int valid = r->valid_windows;
    r->ambiguous = valid > 0 && ambiguous * 2 >= valid && track.candidates.size() >= 2;
    if (r->ambiguous) {
        for (size_t k = 0; k < track.candidates.size() && k < 8; ++k)
            r->candidates.push_back(track.candidates[k] * to_b);
        std::vector<double> sorted(
            track.candidates.begin(),
            track.candidates.begin() +
                static_cast<std::ptrdiff_t>(std::min<size_t>(track.candidates.size(), 16)));
        std::sort(sorted.begin(), sorted.end());
        std::vector<double> gaps;
        for (size_t k = 1; k < sorted.size(); ++k) gaps.push_back(sorted[k] - sorted[k - 1]);
        r->period_frames = Median(gaps) * to_b;
    }
    r->confidence = r->signal_windows > 0 ? Median(distinct) * valid / r->signal_windows : 0.0;
    r->drift_ppm = r->slope * 1e6;
    r->delay_frames = r->segments[0].intercept * to_b;
    r->delay_ms = r->segments[0].intercept * 1000.0 / r->rate_a;
}

bool ReadError(const Reader& a, const Reader& b, CompareResult* r) {
    if (a.error().empty() && b.error().empty()) return false;
    r->error = !a.error().empty() ? a.error() : b.error();
    return true;
}

// The stage between A and B, estimated on the start of the overlap (both read again from the
// start after it); a B channel that is a downmix of A's is marked so in the channel map. False
// when the files cannot be read again.
bool ModelStage(Reader* a, Reader* b, const Track& track, int64_t window,
                std::vector<cmp::LinkModel>* models,
                std::unique_ptr<cmp::TransferEstimate>* estimate_out, CompareResult* r) {
    if (a->format().channels > cmp::kMaxMixInputs) return true;
    const std::vector<cmp::Link> links = cmp::LinksOf(track.map);
    *estimate_out = std::make_unique<cmp::TransferEstimate>(a->format().channels, links.size(),
                                                            r->rate_a, r->rate_b);
    cmp::TransferEstimate& estimate = **estimate_out;
    {
        cmp::LevelPass trainer(a, b, track.map, track.gains, r);
        trainer.Train(&estimate, window);
    }
    if (!a->Seek(0) || !b->Seek(0)) {
        r->error = "cannot read the files a second time";
        return false;
    }
    *models = estimate.Solve(links);
    for (size_t li = 0; li < links.size(); ++li) {
        const cmp::LinkModel& m = (*models)[li];
        if (!m.downmix) continue;
        ChannelLink& link = r->channel_map[static_cast<size_t>(links[li].b)];
        link.mix.assign(static_cast<size_t>(a->format().channels), 0.0);
        for (size_t k = 0; k < m.inputs.size(); ++k)
            link.mix[static_cast<size_t>(m.inputs[k])] = links[li].sign * m.named[k];
        link.correlation = std::sqrt(std::max(0.0, m.share));
    }
    return true;
}

// The second pass and the events it finds.
void SecondPass(Reader* a, Reader* b, const Track& track, const CompareSettings& settings,
                CompareResult* r) {
    const int64_t block = std::max<int64_t>(16, std::lround(settings.level_window_s * r->rate_a));
    const int64_t window = std::max<int64_t>(block, std::lround(settings.window_s * r->rate_a));
    std::vector<cmp::LinkModel> models;
    std::unique_ptr<cmp::TransferEstimate> estimate;
    if (!ModelStage(a, b, track, window, &models, &estimate, r)) return;
    cmp::LevelPass pass(a, b, track.map, track.gains, r);
    pass.UseModels(&models, estimate.get());
    std::vector<cmp::LevelSums> sums =
        pass.Run(block, window, settings.envelope_columns, a->frames());
    if (ReadError(*a, *b, r)) return;
    r->frames_b = b->frames() >= 0 ? b->frames() : 0;
    cmp::AddDelayChangeEvents(r);
    cmp::AddChannelMapEvent(r);
    std::vector<int> link_b;
    for (const cmp::Link& l : cmp::LinksOf(track.map)) link_b.push_back(l.b);
    cmp::AddPartingEvents(sums, link_b, block, settings, r);
    // The gain reported is the coherent one: filtering, noise and a fractional delay do not
    // lower it as they lower a gain fitted sample by sample (which the level windows use only
    // against their own median).
    const double power_gain = pass.PowerGain();
    if (power_gain > 0.0) r->gain_db = 10.0 * std::log10(power_gain);
    cmp::SortEvents(r);
}

}  // namespace

CompareResult Compare(Reader* a, Reader* b, int rate_b, const CompareSettings& settings) {
    CompareResult r;
    r.rate_a = a->format().rate;
    r.rate_b = rate_b;
    r.searched_s = std::min(settings.max_delay_s, kMaxSearchS);
    if (!LongEnough(*a, *b, settings, &r)) return r;
    Track track = cmp::TrackDelay(a, b, settings);
    r.frames_a = track.frames_a;
    if (ReadError(*a, *b, &r)) return r;
    if (!Related(track, &r)) return NotFound(r);
    r.found = true;
    r.channel_map = track.map;
    cmp::FitDelay(&track, &r);
    if (r.segments.empty()) return NotFound(r);
    Summarise(track, &r);
    // The second pass reads both from the start again.
    if (!a->Seek(0) || !b->Seek(0)) {
        r.error = "cannot read the files a second time";
        return r;
    }
    SecondPass(a, b, track, settings, &r);
    return r;
}

}  // namespace scan
