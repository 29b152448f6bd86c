#include "compare_correlate.h"

#include <algorithm>
#include <limits>

namespace scan::cmp {

// How many standard deviations `value` stands above the mean of `c`.
double ZScore(const std::vector<float>& c, double value) {
    double sum = 0.0, sq = 0.0;
    for (float v : c) {
        sum += v;
        sq += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(c.size());
    const double mean = sum / n;
    return (value - mean) / std::sqrt(std::max(sq / n - mean * mean, 1e-30));
}

Peak FindPeak(const std::vector<float>& c, size_t from, size_t to) {
    Peak p;
    to = std::min(to, c.size() - 1);
    double best = -std::numeric_limits<double>::infinity();
    for (size_t k = from; k <= to; ++k) {
        if (c[k] > best) {
            best = c[k];
            p.index = k;
        }
    }
    p.value = best;
    if (p.index > 0 && p.index + 1 < c.size()) {
        double l = c[p.index - 1], m = c[p.index], r = c[p.index + 1];
        double den = l - 2.0 * m + r;
        if (den < 0.0) p.offset = std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
    }
    p.z = ZScore(c, p.value);
    double second = 0.0;
    for (size_t k = 1; k + 1 < c.size(); ++k) {
        if (k + 1 >= p.index && k <= p.index + 1) continue;
        if (c[k] > c[k - 1] && c[k] >= c[k + 1])
            second = std::max(second, static_cast<double>(c[k]));
    }
    p.second_ratio = p.value > 0.0 ? second / p.value : 1.0;
    return p;
}

// The highest local maximum of c other than the one at k (c.size() if none).
size_t SecondMaximum(const std::vector<float>& c, size_t k) {
    size_t best = c.size();
    for (size_t i = 1; i + 1 < c.size(); ++i) {
        if (i + 1 >= k && i <= k + 1) continue;
        if (c[i] > c[i - 1] && c[i] >= c[i + 1] && (best == c.size() || c[i] > c[best])) best = i;
    }
    return best;
}

// Frames from a peak to where the correlation falls to half of it, the wider side: a low,
// narrow-band window's peak is hundreds of frames wide and its place uncertain by a few.
double HalfWidth(const std::vector<float>& c, size_t k) {
    const float half = 0.5F * c[k];
    size_t l = k, r = k;
    while (l > 0 && c[l] > half) --l;
    while (r + 1 < c.size() && c[r] > half) ++r;
    return static_cast<double>(std::max(k - l, r - k));
}

// The peak's place to a fraction of a frame: a parabola through its top three values, or, for a
// peak flattened into a plateau (the clocks drift a few frames within the window), the centre of
// what stands above half of it.
double PeakPlace(const std::vector<float>& c, size_t k, double smear) {
    // A drift of `smear` frames within the window splits the peak where the window's energy comes
    // in separate parts (deep tremolo, syllables): the centre of everything above a third of the
    // peak within that span is taken.
    if (smear >= 1.0) {
        const size_t reach = static_cast<size_t>(std::ceil(smear)) + 1;
        const float third = c[k] / 3.0F;
        double sum = 0.0, sw = 0.0;
        for (size_t i = k > reach ? k - reach : 0; i <= std::min(c.size() - 1, k + reach); ++i) {
            if (c[i] > third) {
                sum += (c[i] - third) * static_cast<double>(i);
                sw += c[i] - third;
            }
        }
        if (sw > 0.0) return sum / sw;
    }
    const float half = 0.5F * c[k];
    size_t l = k, r = k;
    while (l > 0 && c[l - 1] > half) --l;
    while (r + 1 < c.size() && c[r + 1] > half) ++r;
    if (r - l >= 4) {
        double sum = 0.0, sw = 0.0;
        for (size_t i = l; i <= r; ++i) {
            sum += (c[i] - half) * static_cast<double>(i);
            sw += c[i] - half;
        }
        if (sw > 0.0) return sum / sw;
    }
    if (k == 0 || k + 1 >= c.size()) return static_cast<double>(k);
    double a = c[k - 1], m = c[k], b = c[k + 1];
    double den = a - 2.0 * m + b;
    return static_cast<double>(k) + (den < 0.0 ? std::clamp(0.5 * (a - b) / den, -0.5, 0.5) : 0.0);
}

// The normalised correlation of A's window with B from frame b_from on, over the linked
// channels.
double MatchAt(const std::vector<std::vector<float>>& abuf, const StreamWindow& wb,
               const std::vector<Link>& links, int64_t b_from, std::vector<float>* scratch) {
    double cross = 0.0, ea = 0.0, eb = 0.0;
    for (const Link& l : links) {
        const std::vector<float>& av = abuf[static_cast<size_t>(l.a)];
        scratch->resize(av.size());
        wb.Copy(l.b, b_from, av.size(), scratch->data());
        for (size_t k = 0; k < av.size(); ++k) {
            cross += static_cast<double>(av[k]) * (*scratch)[k] * l.sign;
            ea += static_cast<double>(av[k]) * av[k];
            eb += static_cast<double>((*scratch)[k]) * (*scratch)[k];
        }
    }
    return ea > 0.0 && eb > 0.0 ? cross / std::sqrt(ea * eb) : 0.0;
}

bool EqualMatch(double rho, double best) {
    return rho >= kEqualMatch * best && 1.0 - rho <= kResidualRatio * (1.0 - best) + kResidualFloor;
}

}  // namespace scan::cmp
