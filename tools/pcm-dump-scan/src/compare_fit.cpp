// The delay curve: one slope through every window's delay, an intercept for each stretch of
// constant delay, and bends through the windows' own delays; positions of A and B converted
// along it.
#include <algorithm>
#include <cmath>

#include "compare_parts.h"

namespace scan {

namespace cmp {

namespace {

struct LineFit {
    int segments = 0;
    std::vector<bool> use;       // points still in the fit
    std::vector<double> weight;  // each point's, by its precision
    std::vector<double> intercept;
    std::vector<int> count;  // points per segment
    double slope = 0.0;
};

// Over less than a few seconds, the windows' own scatter would pass for a drift: there the slope
// counts only where the delay it moves across the windows is well beyond their scatter about it.
bool DriftShows(const Track& track, const std::vector<bool>& use,
                const std::vector<double>& intercept, double slope, int rate_a) {
    int64_t first = -1, last = -1;
    double sq = 0.0;
    int n = 0;
    for (size_t k = 0; k < use.size(); ++k) {
        if (!use[k]) continue;
        const DelayPoint& p = track.points[k].point;
        if (first < 0) first = p.a_frame;
        last = p.a_frame;
        const double d = p.delay - intercept[static_cast<size_t>(track.points[k].segment)] -
                         slope * static_cast<double>(p.a_frame);
        sq += d * d;
        ++n;
    }
    if (last - first >= 3 * static_cast<int64_t>(rate_a)) return true;
    const double scatter = n > 0 ? std::sqrt(sq / n) : 0.0;
    return n >= 3 && std::fabs(slope) * static_cast<double>(last - first) >=
                         std::max(kDriftShowsFrames, 4.0 * scatter);
}

// Fits one slope for all segments and an intercept for each, leaving out points that stray.
void FitLine(const Track& track, int rate_a, LineFit* fit) {
    int& segments = fit->segments;
    for (const TrackPoint& p : track.points) segments = std::max(segments, p.segment + 1);
    std::vector<bool>& use = fit->use;
    use.resize(track.points.size());
    for (size_t k = 0; k < use.size(); ++k) use[k] = track.points[k].point.valid;
    // The last window before a change of delay holds the frames where B lost or gained some: it
    // mixes both delays and would pass for a slope.
    for (size_t k = 0, last = use.size(); k < use.size(); ++k) {
        if (!use[k]) continue;
        if (last < use.size() && track.points[last].segment != track.points[k].segment)
            use[last] = false;
        last = k;
    }
    double& slope = fit->slope;
    std::vector<double>& intercept = fit->intercept;
    intercept.assign(static_cast<size_t>(segments), 0.0);
    std::vector<int>& count = fit->count;
    count.assign(static_cast<size_t>(segments), 0);
    // Each point weighs by its precision: a narrow-band window's wide peak counts for little.
    std::vector<double>& weight = fit->weight;
    weight.resize(track.points.size());
    for (size_t k = 0; k < weight.size(); ++k)
        weight[k] = 1.0 / (track.points[k].width * track.points[k].width);
    for (int round = 0; round < 3; ++round) {
        std::vector<double> mx(static_cast<size_t>(segments), 0.0),
            my(static_cast<size_t>(segments), 0.0);
        std::vector<double> mw(static_cast<size_t>(segments), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (size_t k = 0; k < use.size(); ++k) {
            if (!use[k]) continue;
            size_t s = static_cast<size_t>(track.points[k].segment);
            mx[s] += weight[k] * static_cast<double>(track.points[k].point.a_frame);
            my[s] += weight[k] * track.points[k].point.delay;
            mw[s] += weight[k];
            ++count[s];
        }
        for (size_t s = 0; s < mx.size(); ++s) {
            if (count[s] > 0) {
                mx[s] /= mw[s];
                my[s] /= mw[s];
            }
        }
        double num = 0.0, den = 0.0;
        for (size_t k = 0; k < use.size(); ++k) {
            if (!use[k]) continue;
            size_t s = static_cast<size_t>(track.points[k].segment);
            double dx = static_cast<double>(track.points[k].point.a_frame) - mx[s];
            num += weight[k] * dx * (track.points[k].point.delay - my[s]);
            den += weight[k] * dx * dx;
        }
        slope = den > 0.0 ? num / den : 0.0;
        for (size_t s = 0; s < mx.size(); ++s) intercept[s] = my[s] - slope * mx[s];
        if (!DriftShows(track, use, intercept, slope, rate_a)) {
            slope = 0.0;
            for (size_t s = 0; s < mx.size(); ++s) intercept[s] = my[s];
        }
        // Points more than a few frames off the line are outliers of a quiet or confusing window.
        std::vector<double> dev;
        for (size_t k = 0; k < use.size(); ++k) {
            if (!use[k]) continue;
            const DelayPoint& p = track.points[k].point;
            dev.push_back(std::fabs(p.delay -
                                    intercept[static_cast<size_t>(track.points[k].segment)] -
                                    slope * static_cast<double>(p.a_frame)));
        }
        double limit = std::max(2.0, 5.0 * Median(dev));
        for (size_t k = 0; k < use.size(); ++k) {
            if (!use[k]) continue;
            const DelayPoint& p = track.points[k].point;
            if (std::fabs(p.delay - intercept[static_cast<size_t>(track.points[k].segment)] -
                          slope * static_cast<double>(p.a_frame)) >
                std::max(limit, 0.5 * track.points[k].width)) {
                use[k] = false;
            }
        }
    }
}

// The stretches of constant delay; returns, per fitted segment, the one it was merged into.
std::vector<int> BuildSegments(const Track& track, const LineFit& fit, CompareResult* result) {
    const int segments = fit.segments;
    const std::vector<bool>& use = fit.use;
    const std::vector<int>& count = fit.count;
    const std::vector<double>& intercept = fit.intercept;
    // A segment with no points left is merged into the one before it.
    result->segments.clear();
    std::vector<int> merged_into(static_cast<size_t>(segments), -1);
    int64_t prev_centre = 0;
    for (int s = 0; s < segments; ++s) {
        if (count[static_cast<size_t>(s)] == 0) continue;
        merged_into[static_cast<size_t>(s)] = static_cast<int>(result->segments.size()) - 1;
        int64_t first = -1;
        for (size_t k = 0; k < track.points.size(); ++k) {
            if (use[k] && track.points[k].segment == s) {
                first = track.points[k].point.a_frame;
                break;
            }
        }
        DelaySegment seg;
        seg.intercept = intercept[static_cast<size_t>(s)];
        // Placed for now between the last point before and the first point after; the second pass
        // finds the frame.
        seg.a_start = result->segments.empty() ? 0 : (prev_centre + first) / 2;
        if (!result->segments.empty() &&
            std::fabs(seg.intercept - result->segments.back().intercept) < 0.75) {
            continue;
        }
        result->segments.push_back(seg);
        merged_into[static_cast<size_t>(s)] = static_cast<int>(result->segments.size()) - 1;
        for (size_t k = 0; k < track.points.size(); ++k) {
            if (use[k] && track.points[k].segment == s) prev_centre = track.points[k].point.a_frame;
        }
    }
    return merged_into;
}

void AddBends(const Track& track, const LineFit& fit, const std::vector<int>& merged_into,
              CompareResult* result) {
    const std::vector<bool>& use = fit.use;
    const std::vector<double>& weight = fit.weight;
    const double slope = fit.slope;
    // Each segment's bends: the points' offsets from its line, each averaged with its two
    // neighbours either side by their weights (a peak one frame wide weighs 1).
    for (size_t out = 0; out < result->segments.size(); ++out) {
        DelaySegment& seg = result->segments[out];
        std::vector<size_t> mine;
        for (size_t k = 0; k < track.points.size(); ++k) {
            int s = track.points[k].segment;
            if (use[k] && merged_into[static_cast<size_t>(s)] == static_cast<int>(out))
                mine.push_back(k);
        }
        for (size_t i = 0; i < mine.size(); ++i) {
            double sum = 0.0, sw = 0.0;
            for (size_t j = i >= 2 ? i - 2 : 0; j < std::min(mine.size(), i + 3); ++j) {
                const DelayPoint& p = track.points[mine[j]].point;
                sum += weight[mine[j]] *
                       (p.delay - seg.intercept - slope * static_cast<double>(p.a_frame));
                sw += weight[mine[j]];
            }
            // Shrunk towards the line by one sharp point's weight: windows whose peaks are wide (a
            // low, narrow-band stretch) barely bend it.
            seg.bends.emplace_back(track.points[mine[i]].point.a_frame, sum / (sw + 1.0));
        }
    }
}

// The windows' delays as the stage's impulse response gives them. A window whose response has no
// clear peak moves by the typical offset of the others from their search's delay (what the
// stage's filter does to the search); a copy of A stays at its whole lag. False where too few
// windows have a response.
bool UseResponses(Track* track) {
    std::vector<double> offsets;
    int valid = 0;
    for (const TrackPoint& p : track->points) {
        if (!p.point.valid) continue;
        ++valid;
        if (std::isfinite(p.response)) offsets.push_back(p.response - p.point.delay);
    }
    // Two windows at least, and a fair share of them, as for the relation itself.
    if (offsets.size() < 2 || static_cast<double>(offsets.size()) < kMinValidShare * valid)
        return false;
    const double typical = Median(offsets);
    for (TrackPoint& p : track->points) {
        if (!p.point.valid || p.exact) continue;
        p.point.delay = std::isfinite(p.response) ? p.response : p.point.delay + typical;
    }
    return true;
}

}  // namespace

// The impulse responses' delays are taken where they show no drift to speak of: the response
// weighs every band where A has signal alike, so a drifting window's response belongs to another
// instant of it than the centre of its energy does (the search's delays, which a minimum-phase
// filter scatters with the material, are kept there).
void FitDelay(Track* track, CompareResult* result) {
    constexpr double kMaxSmearFrames = 2.0;
    LineFit fit;
    FitLine(*track, result->rate_a, &fit);
    Track by_response = *track;
    if (UseResponses(&by_response)) {
        LineFit response_fit;
        FitLine(by_response, result->rate_a, &response_fit);
        if (std::fabs(response_fit.slope) * static_cast<double>(track->window) <= kMaxSmearFrames) {
            *track = std::move(by_response);
            fit = std::move(response_fit);
        }
    }
    result->slope = fit.slope;
    AddBends(*track, fit, BuildSegments(*track, fit, result), result);
}

size_t SegmentAt(const CompareResult& r, double a_frame) {
    size_t s = 0;
    while (s + 1 < r.segments.size() && static_cast<double>(r.segments[s + 1].a_start) <= a_frame)
        ++s;
    return s;
}

double DelayAt(const CompareResult& r, size_t segment, double a_frame) {
    const DelaySegment& seg = r.segments[segment];
    double bend = 0.0;
    const auto& b = seg.bends;
    if (!b.empty()) {
        auto it = std::upper_bound(b.begin(), b.end(), a_frame,
                                   [](double x, const std::pair<int64_t, double>& p) {
                                       return x < static_cast<double>(p.first);
                                   });
        if (it == b.begin()) {
            bend = b.front().second;
        } else if (it == b.end()) {
            bend = b.back().second;
        } else {
            const auto& lo = *(it - 1);
            const auto& hi = *it;
            double f = (a_frame - static_cast<double>(lo.first)) /
                       static_cast<double>(hi.first - lo.first);
            bend = lo.second + f * (hi.second - lo.second);
        }
    }
    return seg.intercept + r.slope * a_frame + bend;
}

int64_t ToB(const CompareResult& r, double a_rate_frames) {
    return static_cast<int64_t>(std::llround(a_rate_frames * r.rate_b / r.rate_a));
}

}  // namespace cmp

int64_t BFrameOf(const CompareResult& r, int64_t a_frame) {
    if (r.segments.empty() || r.rate_a <= 0) return a_frame;
    double x = static_cast<double>(a_frame);
    return cmp::ToB(r, x + cmp::DelayAt(r, cmp::SegmentAt(r, x), x));
}

int64_t AFrameOf(const CompareResult& r, int64_t b_frame) {
    if (r.segments.empty() || r.rate_b <= 0) return b_frame;
    double u = static_cast<double>(b_frame) * r.rate_a / r.rate_b;  // A-rate frames of B
    // u = x + intercept + slope * x within a segment; the last segment whose start maps at or
    // before u holds it.
    double x = u;
    for (size_t s = r.segments.size(); s-- > 0;) {
        x = (u - r.segments[s].intercept) / (1.0 + r.slope);
        if (s == 0 || x >= static_cast<double>(r.segments[s].a_start)) break;
    }
    return static_cast<int64_t>(std::llround(x));
}

}  // namespace scan
