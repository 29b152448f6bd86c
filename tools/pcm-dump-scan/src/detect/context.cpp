#include "detect/context.h"

#include <algorithm>
#include <cmath>

namespace scan::detect {

double LevinsonDurbin(double* r, int order, float* a) {
    for (int k = 0; k < order; ++k) a[k] = 0.0f;
    if (r[0] <= 0.0) return 0.0;
    // Keeps the recursion stable on a pure tone; the higher orders need more.
    r[0] *= order > kOrder ? 1.0 + 1e-6 : 1.0 + 1e-9;
    double c[kMaxSpliceOrder] = {}, prev[kMaxSpliceOrder] = {};
    double err = r[0];
    for (int i = 0; i < order; ++i) {
        double acc = r[i + 1];
        for (int j = 0; j < i; ++j) acc -= c[j] * r[i - j];
        const double k = acc / err;
        if (!(std::fabs(k) < 1.0)) break;  // rounding on a pure tone: keep the stable part
        for (int j = 0; j < i; ++j) prev[j] = c[j];
        c[i] = k;
        for (int j = 0; j < i; ++j) c[j] = prev[j] - k * prev[i - 1 - j];
        err *= 1.0 - k * k;
        if (err <= 0.0) break;
    }
    for (int k = 0; k < order; ++k) a[k] = static_cast<float>(c[k]);
    return std::max(err, 0.0);
}

double PredictionErrorEnergy(const float* x, int n, const float* a, int order) {
    double acc = 0.0;
    for (int i = order; i < n; ++i) {
        double pred = 0.0;
        for (int k = 0; k < order; ++k) pred += a[k] * x[i - 1 - k];
        const double e = x[i] - pred;
        acc += e * e;
    }
    return acc;
}

double Lpc(const float* x, int n, int order, float* a) {
    // The lags side by side, in float over blocks of 64 samples (a block's products stay exact
    // to float's precision) and in double across blocks, so that the inner loop vectorises.
    double r[kMaxSpliceOrder + 1] = {};
    float part[kMaxSpliceOrder + 1];
    for (int i0 = 0; i0 < n; i0 += 64) {
        const int i1 = std::min(n, i0 + 64);
        for (int lag = 0; lag <= order; ++lag) part[lag] = 0.0f;
        for (int i = i0; i < i1; ++i) {
            const float xi = x[i];
            const int lags = std::min(order, i);
            for (int lag = 0; lag <= lags; ++lag) part[lag] += xi * x[i - lag];
        }
        for (int lag = 0; lag <= order; ++lag) r[lag] += part[lag];
    }
    return n > 0 ? LevinsonDurbin(r, order, a) / n : 0.0;
}

Context::Context(const Format& format, const AnalyzeOptions& options)
    : format_(format), options_(options) {
    channels_ = std::max(0, format.channels);
    rate_ = std::max(1, format.rate);
    window_ = std::max(32, rate_ / 200);
    isolation_window_ = std::max(window_, rate_ / 40);
    max_lag_ = std::max<int64_t>(256, rate_ / 5);
    if (options_.period > 0) max_lag_ = std::max<int64_t>(max_lag_, 2 * options_.period);
    history_ = 2 * max_lag_ + kLpcWindow + 4 * isolation_window_;
    lookahead_ = max_lag_ + 2 * isolation_window_ + (kSubNeighbours + 2) * kSub + 64;
    const int bits = format.IsFloat() ? 24 : format.Bits();
    min_lsb_ = std::ldexp(1.0, -(std::max(bits, 2) - 1));
    lsb_ = min_lsb_;
    full_scale_ = format.IsFloat() ? 1.0 : 1.0 - min_lsb_;
    const size_t ch = static_cast<size_t>(channels_);
    sums_.assign(ch, {});
    x_.assign(std::max<size_t>(ch, 1), {});
    e_.assign(ch, {});
    products_.assign(ch, std::vector<std::array<double, kOrder + 1>>(kLpcWindow / kSub));
    sub_mean_.assign(ch, {});
    base_ = options_.first_frame;
    residual_done_ = sub_base_ = base_;
}

bool Context::FramesEqual(int64_t a, int64_t b) const {
    for (int c = 0; c < channels_; ++c) {
        if (X(c, a) != X(c, b)) return false;
    }
    return true;
}

bool Context::AllZero(int64_t f) const {
    for (int c = 0; c < channels_; ++c) {
        if (X(c, f) != 0.0f) return false;
    }
    return true;
}

void Context::Add(Event ev) {
    if (events_.size() >= kMaxEvents) {
        ++events_dropped_;
        return;
    }
    events_.push_back(std::move(ev));
}

void Context::Open(Event ev) {
    if (options_.live && opened_.size() < kMaxEvents) opened_.push_back(std::move(ev));
}

double Context::ChannelRms(int c) const {
    const ChannelSums& s = sums(c);
    return s.finite > 0 ? std::sqrt(s.sumsq / static_cast<double>(s.finite)) : 0.0;
}

void Context::NoteBits(float v) {
    const double scaled = std::fabs(static_cast<double>(v)) * 2147483648.0;
    if (scaled >= 2147483648.0) return;
    const uint64_t q = static_cast<uint64_t>(scaled);
    if (static_cast<double>(q) != scaled) fine_bits_ = true;
    or_bits_ |= q;
}

void Context::Append(const float* in, size_t frames) {
    const size_t ch = static_cast<size_t>(channels_);
    for (size_t c = 0; c < ch; ++c) {
        std::vector<float>& xc = x_[c];
        const size_t old = xc.size();
        xc.resize(old + frames);
        ChannelSums& s = sums_[c];
        // Summed on from the file's figures, so that they come out the same however the frames
        // were cut into blocks.
        double sum = s.sum, sq = s.sumsq, pk = s.peak;
        int64_t zeros = 0, finite = 0, last = -1, sound = -1;
        const float loud = static_cast<float>(kMinFaultLsb * lsb_);
        for (size_t f = 0; f < frames; ++f) {
            float v = in[f * ch + c];
            if (!std::isfinite(v)) {
                xc[old + f] = 0.0f;
                continue;
            }
            xc[old + f] = v;
            NoteBits(v);
            ++finite;
            sum += v;
            sq += static_cast<double>(v) * v;
            pk = std::max(pk, static_cast<double>(std::fabs(v)));
            if (v == 0.0f) {
                ++zeros;
            } else {
                last = static_cast<int64_t>(f);
                if (std::fabs(v) >= loud) sound = last;
            }
        }
        s.sum = sum;
        s.sumsq = sq;
        s.peak = pk;
        s.zeros += zeros;
        s.finite += finite;
        if (last >= 0) s.last_nonzero = fed_ + options_.first_frame + last;
        if (sound >= 0) s.last_sound = fed_ + options_.first_frame + sound;
        e_[c].resize(old + frames);
    }
    fed_ += static_cast<int64_t>(frames);
    // The smallest step of the bits used so far, between the encoding's own and 8 bits' worth.
    if (fine_bits_ || or_bits_ == 0) {
        lsb_ = min_lsb_;
    } else {
        int low = 0;
        while (((or_bits_ >> low) & 1u) == 0) ++low;
        lsb_ = std::clamp(std::ldexp(1.0, low - 31), min_lsb_, std::ldexp(1.0, -7));
    }
}

// Prediction residual, a sub-block of kSub frames at a time, each with a predictor fitted on the
// kLpcWindow frames just before it (so a fault never shapes the predictor that finds it, and the
// predictor follows the signal every few milliseconds wherever the signal sits in the file). The
// autocorrelation of the window is kept as sums per sub-block of the products x[f] x[f - lag],
// less the products that reach across the window's start.
void Context::ComputeResidual(bool final) {
    const int64_t limit = end();
    const int64_t first = options_.first_frame;
    while (residual_done_ < limit) {
        const int64_t sub_end = std::min(limit, residual_done_ + kSub);
        if (!final && sub_end - residual_done_ < kSub) break;
        const int64_t j = (residual_done_ - first) / kSub;
        const int64_t window_from = std::max(first, residual_done_ - kLpcWindow);
        for (int c = 0; c < channels_; ++c) {
            std::array<double, kOrder + 1> r{};
            const int64_t subs = std::min<int64_t>(j, kLpcWindow / kSub);
            for (int64_t k = j - subs; k < j; ++k) {
                const std::array<double, kOrder + 1>& p =
                    products_[c][static_cast<size_t>(k % (kLpcWindow / kSub))];
                for (int lag = 0; lag <= kOrder; ++lag) r[lag] += p[lag];
            }
            for (int lag = 1; lag <= kOrder; ++lag) {
                for (int64_t f = window_from; f < window_from + lag; ++f) {
                    if (f - lag >= first) r[lag] -= static_cast<double>(X(c, f)) * X(c, f - lag);
                }
            }
            float a[kOrder] = {};
            if (residual_done_ - window_from >= 2 * kOrder) LevinsonDurbin(r.data(), kOrder, a);
            const float* xc = x_[c].data();
            float* ec = e_[c].data();
            std::array<double, kOrder + 1> mine{};
            int64_t f = residual_done_;
            // With a whole predictor's memory behind (all but the first frames): the same sums
            // in a loop of fixed bounds, which the compiler unrolls.
            for (; f < sub_end && f - first >= kOrder; ++f) {
                const size_t i = static_cast<size_t>(f - base_);
                float pred = 0.0f;
                for (int k = 0; k < kOrder; ++k) pred += a[k] * xc[i - 1 - k];
                ec[i] = xc[i] - pred;
                for (int lag = 0; lag <= kOrder; ++lag) {
                    mine[lag] += static_cast<double>(xc[i]) * xc[i - static_cast<size_t>(lag)];
                }
            }
            for (; f < sub_end; ++f) {
                const size_t i = static_cast<size_t>(f - base_);
                const int back = static_cast<int>(std::min<int64_t>(kOrder, f - first));
                float pred = 0.0f;
                if (back == kOrder) {
                    for (int k = 0; k < kOrder; ++k) pred += a[k] * xc[i - 1 - k];
                }
                ec[i] = xc[i] - pred;
                for (int lag = 0; lag <= back; ++lag) {
                    mine[lag] += static_cast<double>(xc[i]) * xc[i - static_cast<size_t>(lag)];
                }
            }
            products_[c][static_cast<size_t>(j % (kLpcWindow / kSub))] = mine;
        }
        residual_done_ = sub_end;
    }
    // Sub-blocks complete up to residual_done_.
    const int64_t subs_ready = (residual_done_ - sub_base_) / kSub;
    for (int c = 0; c < channels_; ++c) {
        std::vector<float>& sm = sub_mean_[c];
        for (int64_t j = static_cast<int64_t>(sm.size()); j < subs_ready; ++j) {
            const int64_t f0 = sub_base_ + j * kSub;
            double acc = 0.0;
            const float* ec = &e_[c][static_cast<size_t>(f0 - base_)];
            for (int i = 0; i < kSub; ++i) acc += std::fabs(ec[i]);
            sm.push_back(static_cast<float>(acc / kSub));
        }
    }
}

double Context::LocalResidual(int c, int64_t f) const {
    const std::vector<float>& sm = sub_mean_[c];
    const int64_t j = (f - sub_base_) / kSub;
    float vals[2 * kSubNeighbours];
    int n = 0;
    for (int64_t k = j - kSubNeighbours - 1; k <= j + kSubNeighbours + 1; ++k) {
        if (k >= j - 1 && k <= j + 1) continue;
        if (k < 0 || k >= static_cast<int64_t>(sm.size())) continue;
        vals[n++] = sm[static_cast<size_t>(k)];
    }
    if (n == 0) return 0.0;
    // The value nth_element would put at n / 2, found by counting each value's place among the
    // others: on so few values, faster than partitioning, whose branches the data decide.
    const int want = n / 2;
    for (int i = 0; i < n; ++i) {
        int below = 0, tied_before = 0;
        for (int k = 0; k < n; ++k) below += vals[k] < vals[i];
        for (int k = 0; k < i; ++k) tied_before += vals[k] == vals[i];
        if (below <= want && want <= below + tied_before) return vals[i];
    }
    std::nth_element(vals, vals + want, vals + n);  // only where a value is NaN
    return vals[want];
}

float Context::SubMean(int c, int64_t f) const {
    const int64_t j = (f - sub_base_) / kSub;
    const std::vector<float>& sm = sub_mean_[c];
    return j >= 0 && j < static_cast<int64_t>(sm.size()) ? sm[static_cast<size_t>(j)] : 0.0f;
}

double Context::Rms(int c, int64_t from, int64_t to) const {
    from = std::max(from, base_);
    to = std::min(to, end());
    if (to <= from) return 0.0;
    // Eight sums side by side in float over blocks of 64 samples, and in double across them, so
    // that the loop vectorises.
    const float* x = XData(c, from);
    const int64_t n = to - from;
    double acc = 0.0;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        float part[8] = {};
        for (int k = 0; k < 64; k += 8) {
            for (int l = 0; l < 8; ++l) part[l] += x[i + k + l] * x[i + k + l];
        }
        for (float p : part) acc += p;
    }
    for (; i < n; ++i) acc += static_cast<double>(x[i]) * x[i];
    return std::sqrt(acc / static_cast<double>(n));
}

double Context::RmsAll(int64_t from, int64_t to) const {
    double acc = 0.0;
    for (int c = 0; c < channels_; ++c) {
        const double r = Rms(c, from, to);
        acc += r * r;
    }
    return channels_ > 0 ? std::sqrt(acc / channels_) : 0.0;
}

double Context::Abruptness(int c, int64_t at, bool forward) const {
    const int n = std::min<int>(512, static_cast<int>(forward ? at - base_ : end() - at));
    if (n < 4 * kOrder) return 0.0;
    std::vector<float> seg(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        seg[static_cast<size_t>(i)] = forward ? X(c, at - n + i) : X(c, at + n - 1 - i);
    }
    float a[kOrder];
    const double err = Lpc(seg.data(), n, kOrder, a);
    // The continuation over the first kEdgeFrames frames, extrapolated: one frame's prediction
    // alone is near zero wherever the waveform happens to cross zero at the edge.
    constexpr int kEdgeFrames = 16;
    float h[kOrder + kEdgeFrames];
    for (int i = 0; i < kOrder; ++i) h[i] = seg[static_cast<size_t>(n - kOrder + i)];
    double first = 0.0, power = 0.0;
    for (int i = kOrder; i < kOrder + kEdgeFrames; ++i) {
        double pred = 0.0;
        for (int k = 0; k < kOrder; ++k) pred += a[k] * h[i - 1 - k];
        h[i] = static_cast<float>(pred);
        if (i == kOrder) first = std::fabs(pred);
        power += pred * pred;
    }
    const double floor = lsb_ / std::sqrt(12.0);
    const double predicted =
        std::max(first, std::sqrt(power / kEdgeFrames)) / std::max(std::sqrt(err), floor);
    const double wide = forward ? Rms(c, at - window_, at) : Rms(c, at, at + window_);
    const double edge = forward ? Rms(c, at - 16, at) : Rms(c, at, at + 16);
    return std::max(predicted, wide > 0 ? 5.0 * edge / wide : 0.0);
}

double Context::SpectralChangeDb(int c, int64_t before, int64_t after) const {
    constexpr int order = 2 * kOrder;  // eight resonances: a voice's formants at any rate
    const int fit = std::max(8 * order, rate_ * 20 / 1000);
    if (before - fit < base_ || after + fit > end()) return 0.0;
    const float* left = XData(c, before - fit);
    const float* right = XData(c, after);
    float a_left[order], a_right[order];
    Lpc(left, fit, order, a_left);
    Lpc(right, fit, order, a_right);
    // Each side's predictor on each side, reading nothing across the break.
    auto error = [&](const float* a, const float* x) {
        return PredictionErrorEnergy(x, fit, a, order);
    };
    const double floor = fit * lsb_ * lsb_ / 12.0;  // the quantisation's own error
    const double left_own = error(a_left, left) + floor, left_other = error(a_right, left) + floor;
    const double right_own = error(a_right, right) + floor;
    const double right_other = error(a_left, right) + floor;
    // A spectrum of a line or two (a tone, a sweep) is predicted to within 40 dB of its power or
    // better, and there the slightest drift of its pitch reads as a change: not compared.
    constexpr double kLineGain = 1e4;
    double left_power = 0.0, right_power = 0.0;
    for (int i = order; i < fit; ++i) {
        left_power += static_cast<double>(left[i]) * left[i];
        right_power += static_cast<double>(right[i]) * right[i];
    }
    if (left_power > kLineGain * left_own || right_power > kLineGain * right_own) return 0.0;
    return 5.0 * std::log10((left_other / left_own) * (right_other / right_own));
}

// After a click of up to four frames the waveform goes on where it was heading; after a splice
// it does not. Extrapolates the predictor over the gap and compares what follows it.
int Context::ResumeWidth(int c, int64_t frame) const {
    const int n = 256;
    if (frame - base_ < n + 1 || end() - frame < 4 + 2 * kOrder) return 0;
    float a[kOrder];
    Lpc(XData(c, frame - n), n, kOrder, a);
    double spike = 0.0;
    for (int64_t f = frame; f < frame + 4; ++f) {
        spike = std::max(spike, static_cast<double>(std::fabs(E(c, f))));
    }
    for (int w = 1; w <= 4; ++w) {
        std::vector<float> h(static_cast<size_t>(kOrder + w + kOrder));
        for (int i = 0; i < kOrder; ++i) h[static_cast<size_t>(i)] = X(c, frame - kOrder + i);
        double worst = 0.0;
        for (int i = kOrder; i < kOrder + w + kOrder; ++i) {
            double pred = 0.0;
            for (int k = 0; k < kOrder; ++k) pred += a[k] * h[static_cast<size_t>(i - 1 - k)];
            const int64_t f = frame - kOrder + i;
            if (i < kOrder + w) {
                h[static_cast<size_t>(i)] = static_cast<float>(pred);  // the gap: extrapolated
            } else {
                worst = std::max(worst, std::fabs(X(c, f) - pred));
                h[static_cast<size_t>(i)] = X(c, f);
            }
        }
        if (worst < 0.25 * spike) return w;
    }
    return 0;
}

void Context::Trim(int64_t done) {
    const int64_t keep_from = done - history_;
    if (keep_from - base_ < 65536) return;
    const int64_t drop = keep_from - base_;
    for (int c = 0; c < channels_; ++c) {
        x_[c].erase(x_[c].begin(), x_[c].begin() + drop);
        e_[c].erase(e_[c].begin(), e_[c].begin() + drop);
    }
    base_ = keep_from;
    // Sub-block figures before the window go too.
    const int64_t sub_drop = (base_ - (kSubNeighbours + 2) * kSub - sub_base_) / kSub;
    if (sub_drop > 0) {
        for (int c = 0; c < channels_; ++c) {
            sub_mean_[c].erase(sub_mean_[c].begin(), sub_mean_[c].begin() + sub_drop);
        }
        sub_base_ += sub_drop * kSub;
    }
}

}  // namespace scan::detect
