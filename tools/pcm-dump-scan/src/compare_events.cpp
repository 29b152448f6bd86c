// Where B parts from A: delay changes, a channel map other than the identity, level changes
// and stretches where B stops following, each channel's merged where all have them, and the
// single-file events of B that A does not have.
#include <algorithm>
#include <cmath>
#include <limits>

#include "compare_parts.h"

namespace scan {

namespace cmp {

namespace {

// A lone window where B does not follow A counts below this correlation.
constexpr double kLoneWindowCorrelation = 0.5;

// The level windows' figures.
struct Windows {
    std::vector<bool> active;  // A has signal there
    std::vector<double> gain, rho, resid;
    std::vector<double> energy;  // B's level against A's, dB
    std::vector<bool> dropped;   // B far below what the gain predicts
    double energy_median = 0.0;
    double loud_b = 0.0;
    double resid_median = 0.0;
};

void MeasureWindows(const std::vector<LevelSums>& sums, int64_t block, Windows* w,
                    CompareResult* r) {
    const size_t n = sums.size();
    std::vector<double> ea_all, eb_all;
    for (const LevelSums& s : sums) {
        if (s.n <= 0.0) continue;
        ea_all.push_back(s.ea / s.n);
        eb_all.push_back(s.eb / s.n);
    }
    const double loud_a = Percentile(ea_all, 0.95);
    const double loud_b = w->loud_b = Percentile(eb_all, 0.95);
    std::vector<bool>& active = w->active;
    std::vector<double>& gain = w->gain;
    std::vector<double>& rho = w->rho;
    std::vector<double>& resid = w->resid;
    active.assign(n, false);
    gain.assign(n, 0.0);
    rho.assign(n, 0.0);
    resid.assign(n, 0.0);
    w->energy.assign(n, 0.0);
    w->dropped.assign(n, false);
    std::vector<double> gains_db, resids, energies;
    for (size_t k = 0; k < n; ++k) {
        const LevelSums& s = sums[k];
        if (s.n < 0.5 * static_cast<double>(block)) continue;
        double ea = s.ea / s.n, eb = s.eb / s.n, c = s.cross / s.n;
        active[k] = loud_a > 0.0 && ea >= loud_a * 1e-4 && ea > 1e-14;
        if (active[k]) {
            rho[k] = (ea > 0.0 && eb > 0.0) ? c / std::sqrt(ea * eb) : 0.0;
            gain[k] = AmplitudeDb(c / ea, kLaneFloorDb);  // ea > 0 when active
            w->energy[k] = PowerDb(eb / ea, kLaneFloorDb);
            if (rho[k] >= 0.5) {
                gains_db.push_back(gain[k]);
                energies.push_back(w->energy[k]);
            }
        }
        resid[k] = ea > 0.0 ? std::max(0.0, eb - c * c / ea) : eb;
        if (active[k] || eb >= loud_b * 1e-4) resids.push_back(resid[k]);
    }
    // The overall gain is the typical one, so that a sag does not move it.
    if (!gains_db.empty()) {
        r->gain_db = Median(gains_db);
    } else {
        double ea = 0.0, c = 0.0;
        for (const LevelSums& s : sums) {
            ea += s.ea;
            c += s.cross;
        }
        // No figure where B does not correlate with A at all.
        r->gain_db = (ea > 0.0 && c > 0.0) ? 20.0 * std::log10(c / ea)
                                           : std::numeric_limits<double>::quiet_NaN();
    }
    w->resid_median = Median(resids);
    w->energy_median = Median(energies);
}

// 0 nothing, 1 level dip, 2 level rise, 3 not following, per window; the lanes on the way.
std::vector<int> ClassifyWindows(const std::vector<LevelSums>& sums, int64_t block,
                                 const CompareSettings& settings, Windows* wp, CompareResult* r) {
    const Windows& w = *wp;
    const size_t n = sums.size();
    const std::vector<bool>& active = w.active;
    const std::vector<double>& gain = w.gain;
    const std::vector<double>& rho = w.rho;
    const std::vector<double>& resid = w.resid;
    const double loud_b = w.loud_b;
    const double resid_median = w.resid_median;
    std::vector<int> state(n, 0);
    const double g = std::isfinite(r->gain_db) ? std::pow(10.0, r->gain_db / 20.0) : 0.0;
    for (size_t k = 0; k < n; ++k) {
        const LevelSums& s = sums[k];
        LevelPoint lp;
        lp.a_frame = static_cast<int64_t>(k) * block;
        if (s.n < 0.5 * static_cast<double>(block)) {
            r->levels.push_back(lp);
            continue;
        }
        double ea = s.ea / s.n, eb = s.eb / s.n;
        lp.active = active[k];
        lp.gain_db = active[k] && std::isfinite(r->gain_db)
                         ? static_cast<float>(std::max(-60.0, gain[k] - r->gain_db))
                         : 0.0F;
        lp.residual_db = static_cast<float>(
            std::max(kLaneFloorDb, PowerDb(resid[k] / std::max(loud_b, 1e-30), kLaneFloorDb)));
        r->levels.push_back(lp);
        const bool dropped = active[k] && eb < 1e-3 * g * g * ea;
        wp->dropped[k] = dropped;
        // A residual that jumps while the window still correlates well is an error of alignment
        // or interpolation at high frequencies, not B going its own way.
        bool jumped = resid[k] >= 10.0 * resid_median && resid[k] >= 1e-3 * loud_b &&
                      resid[k] > 0.0 && rho[k] < 0.9;
        if (dropped || jumped) {
            state[k] = 3;
        } else if (active[k] && rho[k] >= 0.5) {
            // B's own level must move too: a codec that fills a band with noise of the same
            // power lowers the part of B that correlates with A, not B's level.
            const double dev = gain[k] - r->gain_db;
            const double own = w.energy[k] - w.energy_median;
            if (dev <= -settings.level_change_db && own <= -settings.level_change_db) state[k] = 1;
            if (dev >= settings.level_change_db && own >= settings.level_change_db) state[k] = 2;
        }
    }
    // Windows next to a delay change mix two alignments.
    for (size_t s = 1; s < r->segments.size(); ++s) {
        int64_t k = r->segments[s].a_start / block;
        for (int64_t j = k - 1; j <= k + 1; ++j) {
            if (j >= 0 && j < static_cast<int64_t>(n) && state[static_cast<size_t>(j)] == 3)
                state[static_cast<size_t>(j)] = 0;
        }
    }
    return state;
}

void EmitRuns(const std::vector<LevelSums>& sums, int64_t block, const CompareSettings& settings,
              const Windows& w, const std::vector<int>& state, CompareResult* r) {
    const size_t n = sums.size();
    const std::vector<bool>& active = w.active;
    const std::vector<double>& rho = w.rho;
    const std::vector<double>& resid = w.resid;
    const double resid_median = w.resid_median;
    for (size_t k = 0; k < n;) {
        if (state[k] == 0) {
            ++k;
            continue;
        }
        // A run goes on over a pause in A (windows without signal) of up to half a second.
        const size_t max_gap = static_cast<size_t>(std::max<int64_t>(1, r->rate_a / 2 / block));
        size_t last = k;
        for (size_t j = k + 1; j < n; ++j) {
            if (state[j] == state[k]) {
                last = j;
            } else if (state[j] != 0 || active[j] || j - last > max_gap) {
                break;
            }
        }
        size_t e = last + 1;
        const int kind = state[k];
        const int64_t a_start = static_cast<int64_t>(k) * block;
        const int64_t a_end = std::min<int64_t>(static_cast<int64_t>(e) * block, r->frames_a);
        // A single window that still half correlates is within what a fraction of a frame of
        // misalignment does to a transient's high frequencies; B going its own way for one
        // window leaves most of its power (three quarters) unexplained.
        if (kind == 3 && e - k == 1 && !w.dropped[k] && rho[k] >= kLoneWindowCorrelation) {
            k = e;
            continue;
        }
        if (kind == 3) {
            // Against a typical residual of nothing (B equals A elsewhere) there is no ratio: the
            // figure is left out rather than made up.
            double worst = -std::numeric_limits<double>::infinity(), rmin = 1.0;
            for (size_t j = k; j < e; ++j) {
                if (resid_median > 0.0 && resid[j] > 0.0)
                    worst = std::max(worst, PowerDb(resid[j] / resid_median, kLaneFloorDb));
                rmin = std::min(rmin, rho[j]);
            }
            if (!std::isfinite(worst)) worst = std::numeric_limits<double>::quiet_NaN();
            AddEvent(r, "not_following", a_start, a_end, std::min(1.0, std::max(0.3, 1.0 - rmin)),
                     {{"residual_above_typical_db", worst}, {"min_correlation", rmin}},
                     "B stops following A");
        } else if (e - k >= 2) {
            double ea = 0.0, c = 0.0;
            for (size_t j = k; j < e; ++j) {
                ea += sums[j].ea;
                c += sums[j].cross;
            }
            double dev = (c > 0.0 && ea > 0.0) ? 20.0 * std::log10(c / ea) - r->gain_db
                                               : std::numeric_limits<double>::quiet_NaN();
            AddEvent(r, "level_change", a_start, a_end,
                     std::min(1.0, std::fabs(dev) / (2.0 * settings.level_change_db)),
                     {{"gain_change_db", dev}},
                     kind == 1 ? "B dips against A" : "B rises against A");
        }
        k = e;
    }
}

// Each linked channel's own parting events (a sag on one channel is not B parting from A on
// all).
std::vector<std::vector<CompareEvent>> PerChannelParting(const std::vector<LevelSums>& sums,
                                                         const std::vector<int>& link_b,
                                                         int64_t block,
                                                         const CompareSettings& settings,
                                                         const CompareResult& r) {
    std::vector<std::vector<CompareEvent>> per(link_b.size());
    for (size_t l = 0; l < link_b.size(); ++l) {
        std::vector<LevelSums> mine(sums.size());
        for (size_t k = 0; k < sums.size(); ++k) {
            mine[k].n = sums[k].n;
            if (sums[k].per_link.size() >= 3 * link_b.size()) {
                mine[k].ea = sums[k].per_link[3 * l];
                mine[k].eb = sums[k].per_link[3 * l + 1];
                mine[k].cross = sums[k].per_link[3 * l + 2];
            }
        }
        CompareResult one;
        one.rate_a = r.rate_a;
        one.rate_b = r.rate_b;
        one.frames_a = r.frames_a;
        one.segments = r.segments;
        one.slope = r.slope;
        FindParting(mine, block, settings, &one);
        for (CompareEvent& e : one.events) e.channel = link_b[l];
        per[l] = std::move(one.events);
    }
    return per;
}

}  // namespace

void AddEvent(CompareResult* r, const std::string& kind, int64_t a_start, int64_t a_end,
              double confidence, std::vector<std::pair<std::string, double>> evidence,
              std::string detail, int channel) {
    CompareEvent e;
    e.kind = kind;
    e.channel = channel;
    e.a_start = a_start;
    e.a_end = a_end;
    e.b_start = BFrameOf(*r, a_start);
    e.b_end = std::max(e.b_start, BFrameOf(*r, a_end));
    e.confidence = confidence;
    e.evidence = std::move(evidence);
    e.detail = std::move(detail);
    r->events.push_back(std::move(e));
}

void FindParting(const std::vector<LevelSums>& sums, int64_t block, const CompareSettings& settings,
                 CompareResult* r) {
    Windows w;
    MeasureWindows(sums, block, &w, r);
    EmitRuns(sums, block, settings, w, ClassifyWindows(sums, block, settings, &w, r), r);
}

void AddDelayChangeEvents(CompareResult* r) {
    const double to_b = static_cast<double>(r->rate_b) / r->rate_a;
    for (size_t s = 1; s < r->segments.size(); ++s) {
        DelayChange c;
        c.a_frame = r->segments[s].a_start;
        double x = static_cast<double>(c.a_frame);
        double before = DelayAt(*r, s - 1, x), after = DelayAt(*r, s, x);
        c.b_frame = ToB(*r, x + before);
        c.before = before * to_b;
        c.after = after * to_b;
        r->delay_changes.push_back(c);
        CompareEvent e;
        e.kind = "delay_change";
        e.a_start = c.a_frame;
        e.a_end = c.a_frame + std::max<int64_t>(0, std::lround(before - after));
        e.b_start = c.b_frame;
        e.b_end = c.b_frame + std::max<int64_t>(0, std::lround((after - before) * to_b));
        e.confidence = 0.9;
        e.evidence = {{"delay_before_frames", c.before},
                      {"delay_after_frames", c.after},
                      {"frames_gained", c.after - c.before}};
        e.detail = after > before ? "B gained frames" : "B lost frames";
        r->events.push_back(e);
    }
}

void AddChannelMapEvent(CompareResult* r) {
    bool mapped_other = false;
    std::string map_detail;
    for (const ChannelLink& l : r->channel_map) {
        if (l.a_channel != l.b_channel || l.inverted || !l.mix.empty()) mapped_other = true;
        if (!map_detail.empty()) map_detail += ", ";
        map_detail += "B" + std::to_string(l.b_channel) + (l.a_channel < 0 ? " follows none" : "=");
        if (!l.mix.empty()) {
            map_detail += MixName(l.mix) + " (a downmix)";
        } else if (l.a_channel >= 0) {
            map_detail += (l.inverted ? "-A" : "A") + std::to_string(l.a_channel);
        }
    }
    if (mapped_other) {
        CompareEvent e;
        e.kind = "channel_map";
        e.a_end = r->frames_a;
        e.b_end = BFrameOf(*r, r->frames_a);
        double worst = 1.0;
        for (const ChannelLink& l : r->channel_map) worst = std::min(worst, l.correlation);
        e.confidence =
            std::clamp(r->channel_map.empty() ? 0.0 : 1.0 - 0.5 * (1.0 - worst), 0.0, 1.0);
        e.detail = map_detail;
        r->events.push_back(e);
    }
}

void AddPartingEvents(const std::vector<LevelSums>& sums, const std::vector<int>& link_b,
                      int64_t block, const CompareSettings& settings, CompareResult* r) {
    // The lanes and the typical gain from all linked channels together; the events from each
    // channel on its own, merged where every channel has the same one.
    const size_t before = r->events.size();
    FindParting(sums, block, settings, r);
    if (link_b.size() < 2) return;
    r->events.resize(before);
    std::vector<std::vector<CompareEvent>> per =
        PerChannelParting(sums, link_b, block, settings, *r);
    for (size_t l = 0; l < per.size(); ++l) {
        for (CompareEvent& e : per[l]) {
            if (e.kind.empty()) continue;
            // The same kind overlapping on every other channel: one event for all.
            std::vector<CompareEvent*> same{&e};
            for (size_t m = l + 1; m < per.size(); ++m) {
                for (CompareEvent& f : per[m]) {
                    if (f.kind == e.kind && f.a_start < e.a_end && e.a_start < f.a_end) {
                        same.push_back(&f);
                        break;
                    }
                }
            }
            if (same.size() == per.size()) {
                for (size_t i = 1; i < same.size(); ++i) {
                    e.a_start = std::min(e.a_start, same[i]->a_start);
                    e.a_end = std::max(e.a_end, same[i]->a_end);
                    e.b_start = std::min(e.b_start, same[i]->b_start);
                    e.b_end = std::max(e.b_end, same[i]->b_end);
                    same[i]->kind.clear();
                }
                e.channel = -1;
            }
            r->events.push_back(e);
        }
    }
}

void SortEvents(CompareResult* r) {
    std::stable_sort(
        r->events.begin(), r->events.end(),
        [](const CompareEvent& x, const CompareEvent& y) { return x.a_start < y.a_start; });
}

}  // namespace cmp

void AddEventsOnlyInB(const std::vector<SpanEvent>& a_events,
                      const std::vector<SpanEvent>& b_events, CompareResult* r) {
    const int64_t tol = std::max<int64_t>(64, r->rate_a / 50);
    std::vector<double> residuals;
    for (const LevelPoint& lp : r->levels) {
        if (lp.active) residuals.push_back(lp.residual_db);
    }
    const float residual_median = static_cast<float>(Median(residuals));
    // Only the comparison's own events tell whether B parts from A there, not the notes added
    // here.
    const size_t own = r->events.size();
    for (const SpanEvent& be : b_events) {
        int64_t as = std::clamp<int64_t>(AFrameOf(*r, be.start), 0, r->frames_a);
        int64_t ae = std::clamp<int64_t>(AFrameOf(*r, be.end), 0, r->frames_a);
        int a_channel = -1;
        if (be.channel >= 0) {
            for (const ChannelLink& l : r->channel_map) {
                if (l.b_channel == be.channel) a_channel = l.a_channel;
            }
        }
        bool in_a = false;
        for (const SpanEvent& ae2 : a_events) {
            if (ae2.kind != be.kind) continue;
            if (be.channel >= 0 && ae2.channel >= 0 && a_channel >= 0 && ae2.channel != a_channel)
                continue;
            if (ae2.start <= ae + tol && ae2.end + tol >= as) {
                in_a = true;
                break;
            }
        }
        // Outside the overlap A cannot tell.
        if (in_a || ae < r->overlap_start || as >= r->overlap_end) continue;
        // It is a fault when the comparison saw B part from A there too (a residual well above
        // its typical level, or an event of its own); else a note: one file's detector alone.
        bool seen = false;
        for (size_t k = 0; k < own; ++k) {
            const CompareEvent& e = r->events[k];
            if (e.kind != "channel_map" && e.a_start <= ae + tol && e.a_end + tol >= as)
                seen = true;
        }
        for (size_t k = 0; k < r->levels.size() && !seen; ++k) {
            const LevelPoint& lp = r->levels[k];
            int64_t next = k + 1 < r->levels.size() ? r->levels[k + 1].a_frame : r->frames_a;
            if (lp.a_frame <= ae + tol && next + tol >= as &&
                lp.residual_db >= residual_median + 10.0F)
                seen = true;
        }
        CompareEvent e;
        e.kind = "only_in_b";
        e.b_kind = be.kind;
        e.a_start = as;
        e.a_end = std::max(as, ae);
        e.b_start = be.start;
        e.b_end = be.end;
        e.channel = be.channel;
        e.confidence = seen ? 0.8 : 0.4;
        e.note = !seen;
        e.detail = be.kind + " in B that A does not have" +
                   (seen ? "" : " (the comparison itself saw no difference there)");
        r->events.push_back(e);
    }
    std::stable_sort(
        r->events.begin(), r->events.end(),
        [](const CompareEvent& x, const CompareEvent& y) { return x.a_start < y.a_start; });
}

}  // namespace scan
