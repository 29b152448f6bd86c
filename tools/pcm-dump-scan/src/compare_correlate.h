// The delay's measuring tools: a generalised cross-correlation of a window of A against a span
// of B, its peaks, and how well the samples themselves match at a lag.
#pragma once

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compare_parts.h"

namespace scan::cmp {

// Generalised cross-correlation with phase transform between a segment of A (a_len frames) and
// a longer segment of B (b_len frames): out[k] = sum_t a[t] b[t + k] of the whitened signals,
// for k in 0 .. b_len - a_len.
class Correlator {
  public:
    Correlator(size_t a_len, size_t b_len, int a_channels, int b_channels)
        : a_len_(a_len), b_len_(b_len) {
        n_ = GoodFftSize(b_len + (b_len - a_len) + 1);
        fwd_ = RealFft(n_, FftDirection::kForward);
        inv_ = RealFft(n_, FftDirection::kInverse);
        bins_ = n_ / 2 + 1;
        spec_a_.assign(static_cast<size_t>(a_channels), std::vector<kiss_fft_cpx>(bins_));
        spec_b_.assign(static_cast<size_t>(b_channels), std::vector<kiss_fft_cpx>(bins_));
        time_.assign(n_, 0.0F);
        cross_.resize(bins_);
    }
    size_t lags() const { return b_len_ - a_len_ + 1; }

    // A's segment is tapered (Hann): its cut ends would otherwise correlate with B's cut ends or
    // onsets more sharply than a narrow-band signal (a sweep) does with itself.
    void SetA(int c, const float* a) {
        if (taper_.size() != a_len_) taper_ = HannWindow(a_len_);
        tapered_.resize(a_len_);
        for (size_t k = 0; k < a_len_; ++k) tapered_[k] = a[k] * taper_[k];
        Transform(tapered_.data(), a_len_, &spec_a_[static_cast<size_t>(c)]);
    }
    // B's segment gets cosine ramps over the outer half of its margin either side, so that its cut
    // ends leak nothing into the bands where A is weak; lags well inside the search are untouched.
    void SetB(int c, const float* b) {
        const size_t ramp = (b_len_ - a_len_) / 4;
        if (ramp_.size() != ramp) {
            ramp_ = HannWindow(2 * ramp);  // its rising half
            ramp_.resize(ramp);
        }
        tapered_.assign(b, b + b_len_);
        for (size_t k = 0; k < ramp; ++k) {
            tapered_[k] *= ramp_[k];
            tapered_[b_len_ - 1 - k] *= ramp_[k];
        }
        Transform(tapered_.data(), b_len_, &spec_b_[static_cast<size_t>(c)]);
    }

    // The sum over `links` of sign * whitened correlation of the pair, into out (lags() values).
    // With `spread`, also how many bins carry the plain cross-spectrum's power (its participation
    // ratio): a few for a steady tone, where whitening would make up a sharp peak at no true delay.
    void Correlate(const std::vector<Link>& links, std::vector<float>* out,
                   double* spread = nullptr) {
        std::fill(cross_.begin(), cross_.end(), kiss_fft_cpx{0.0F, 0.0F});
        raw_.assign(bins_, kiss_fft_cpx{0.0F, 0.0F});
        for (const Link& link : links) {
            const std::vector<kiss_fft_cpx>& fa = spec_a_[static_cast<size_t>(link.a)];
            const std::vector<kiss_fft_cpx>& fb = spec_b_[static_cast<size_t>(link.b)];
            // Bins more than 30 dB below the strongest are not raised further, so that an empty
            // band or a tapered edge's leakage adds no noise.
            float peak = 0.0F;
            for (size_t k = 0; k < bins_; ++k) {
                float re = fa[k].r * fb[k].r + fa[k].i * fb[k].i;
                float im = fa[k].r * fb[k].i - fa[k].i * fb[k].r;
                peak = std::max(peak, std::hypot(re, im));
            }
            if (peak <= 0.0F) continue;
            const float floor = peak * 1e-3F;
            for (size_t k = 0; k < bins_; ++k) {
                float re = fa[k].r * fb[k].r + fa[k].i * fb[k].i;
                float im = fa[k].r * fb[k].i - fa[k].i * fb[k].r;
                // Half-way whitening (the magnitude's square root kept): fully whitened, the weak
                // bins of a narrow-band window (a low sweep) pull its peak a frame or two off.
                float scale = link.sign / std::sqrt(std::max(std::hypot(re, im), floor) * peak);
                cross_[k].r += re * scale;
                cross_[k].i += im * scale;
                raw_[k].r += link.sign * re / peak;
                raw_[k].i += link.sign * im / peak;
            }
        }
        Inverse(&cross_, out);
        if (spread != nullptr) {
            double sum = 0.0, sq = 0.0;
            for (const kiss_fft_cpx& v : raw_) {
                double m = std::hypot(v.r, v.i);
                sum += m;
                sq += m * m;
            }
            *spread = sq > 0.0 ? sum * sum / sq : 0.0;
        }
    }

    // The plain correlation of the last Correlate call's links (each pair scaled to its peak bin).
    void Plain(std::vector<float>* out) { Inverse(&raw_, out); }

    // The stage's impulse response from A to B over the links, at every lag: the cross-spectrum
    // over A's own power spectrum smoothed across frequency, which whitens A and B by the same
    // filter. B = h * A then gives h itself, whatever A's spectrum; the phase transform instead
    // gives the delay where A's energy is, which a minimum-phase filter moves by its group
    // delay there (tens of frames for a high-pass near the signal's band).
    void Response(const std::vector<Link>& links, std::vector<float>* out) {
        // A's spectrum is smoothed over this many of its window's own bins either side: it keeps
        // A's envelope, not the fluctuations of a single window's spectrum, so bins where A
        // happens to be weak are not raised.
        constexpr double kSmoothBins = 16.0;
        const size_t half =
            std::max<size_t>(1, static_cast<size_t>(kSmoothBins * static_cast<double>(n_) /
                                                    static_cast<double>(a_len_)));
        std::fill(cross_.begin(), cross_.end(), kiss_fft_cpx{0.0F, 0.0F});
        for (const Link& link : links) {
            const std::vector<kiss_fft_cpx>& fa = spec_a_[static_cast<size_t>(link.a)];
            const std::vector<kiss_fft_cpx>& fb = spec_b_[static_cast<size_t>(link.b)];
            prefix_.assign(bins_ + 1, 0.0);
            for (size_t k = 0; k < bins_; ++k)
                prefix_[k + 1] = prefix_[k] + static_cast<double>(fa[k].r) * fa[k].r +
                                 static_cast<double>(fa[k].i) * fa[k].i;
            smooth_.resize(bins_);
            double peak = 0.0;
            for (size_t k = 0; k < bins_; ++k) {
                const size_t from = k > half ? k - half : 0;
                const size_t to = std::min(bins_, k + half + 1);
                smooth_[k] = (prefix_[to] - prefix_[from]) / static_cast<double>(to - from);
                peak = std::max(peak, smooth_[k]);
            }
            if (peak <= 0.0) continue;
            // Bands more than 30 dB below A's strongest are not raised further, as above.
            const double floor = peak * 1e-3;
            for (size_t k = 0; k < bins_; ++k) {
                const float re = fa[k].r * fb[k].r + fa[k].i * fb[k].i;
                const float im = fa[k].r * fb[k].i - fa[k].i * fb[k].r;
                const float scale = link.sign / static_cast<float>(std::max(smooth_[k], floor));
                cross_[k].r += re * scale;
                cross_[k].i += im * scale;
            }
        }
        Inverse(&cross_, out);
    }

  private:
    void Inverse(std::vector<kiss_fft_cpx>* spectrum, std::vector<float>* out) {
        inv_.Inverse(spectrum->data(), time_.data());
        out->resize(lags());
        const float scale = 1.0F / static_cast<float>(n_);
        for (size_t k = 0; k < lags(); ++k) (*out)[k] = time_[k] * scale;
    }

    void Transform(const float* x, size_t len, std::vector<kiss_fft_cpx>* spectrum) {
        std::fill(time_.begin(), time_.end(), 0.0F);
        std::memcpy(time_.data(), x, len * sizeof(float));
        fwd_.Forward(time_.data(), spectrum->data());
    }

    size_t a_len_, b_len_, n_ = 0, bins_ = 0;
    RealFft fwd_, inv_;
    std::vector<std::vector<kiss_fft_cpx>> spec_a_, spec_b_;
    std::vector<float> time_;
    std::vector<kiss_fft_cpx> cross_, raw_;
    std::vector<float> taper_, ramp_, tapered_;
    std::vector<double> prefix_, smooth_;
};

struct Peak {
    size_t index = 0;
    double value = 0.0;
    double offset = 0.0;  // sub-frame refinement, -0.5 .. 0.5
    double z = 0.0;
    double second_ratio = 0.0;  // highest other local maximum against this one
};

// How many standard deviations `value` stands above the mean of `c`.
double ZScore(const std::vector<float>& c, double value);
// The highest value of c within [from, to], refined, with its standing against the rest.
Peak FindPeak(const std::vector<float>& c, size_t from, size_t to);
// The highest local maximum of c other than the one at k (c.size() if none).
size_t SecondMaximum(const std::vector<float>& c, size_t k);
// Frames from a peak to where the correlation falls to half of it, the wider side.
double HalfWidth(const std::vector<float>& c, size_t k);
// The peak's place to a fraction of a frame.
double PeakPlace(const std::vector<float>& c, size_t k, double smear = 0.0);
// The normalised correlation of A's window with B from frame b_from on, over the linked
// channels.
double MatchAt(const std::vector<std::vector<float>>& abuf, const StreamWindow& wb,
               const std::vector<Link>& links, int64_t b_from, std::vector<float>* scratch);
// Whether a fit matching rho matches as well as the best one (best).
bool EqualMatch(double rho, double best);

}  // namespace scan::cmp
