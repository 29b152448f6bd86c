// The channel map's measure: how much of each B channel's power each A channel predicts, band
// by band over aligned pieces, with its sign.
#pragma once

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "compare_parts.h"

namespace scan::cmp {

// How much of each B channel's power each A channel predicts, from aligned windows of both,
// tapered alike and averaged in frequency bands and over windows: filtering, noise and a
// fractional delay leave it near 1 for a channel that follows, unlike a correlation of samples.
class Coherence {
  public:
    Coherence(size_t len, int a_channels, int b_channels)
        : len_(len), ca_(a_channels), cb_(b_channels) {
        n_ = GoodFftSize(len);
        bins_ = n_ / 2 + 1;
        fwd_ = RealFft(n_, FftDirection::kForward);
        taper_ = HannWindow(len);
        time_.assign(n_, 0.0F);
        spec_a_.assign(static_cast<size_t>(ca_), std::vector<kiss_fft_cpx>(bins_));
        spec_b_.assign(static_cast<size_t>(cb_), std::vector<kiss_fft_cpx>(bins_));
        cross_.assign(static_cast<size_t>(ca_ * cb_ * kBands), std::complex<double>(0.0, 0.0));
        pa_.assign(static_cast<size_t>(ca_ * kBands), 0.0);
        last_cross_ = cross_;
        last_pa_ = pa_;
        pb_.assign(static_cast<size_t>(cb_ * kBands), 0.0);
    }
    // Frames in one piece.
    size_t len() const { return len_; }
    // A's channels from abuf at a_offset; B's from frame b_from on, which starts frac frames
    // before the true alignment. Short pieces, so that a drift does not smear their phases.
    void Add(const std::vector<std::vector<float>>& abuf, size_t a_offset, const StreamWindow& wb,
             int64_t b_from, double frac) {
        std::vector<float> seg(len_);
        for (int i = 0; i < ca_; ++i)
            Transform(abuf[static_cast<size_t>(i)].data() + a_offset,
                      &spec_a_[static_cast<size_t>(i)]);
        for (int j = 0; j < cb_; ++j) {
            wb.Copy(j, b_from, len_, seg.data());
            Transform(seg.data(), &spec_b_[static_cast<size_t>(j)]);
        }
        for (size_t k = 1; k < bins_; ++k) {
            size_t band = std::min<size_t>(kBands - 1, k * kBands / bins_);
            // B's window starts frac frames before the true alignment: turn its phase back.
            double w = 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n_) * frac;
            std::complex<double> rot(std::cos(w), std::sin(w));
            for (int i = 0; i < ca_; ++i) {
                std::complex<double> fa(spec_a_[static_cast<size_t>(i)][k].r,
                                        spec_a_[static_cast<size_t>(i)][k].i);
                pa_[static_cast<size_t>(i) * kBands + band] += std::norm(fa);
                for (int j = 0; j < cb_; ++j) {
                    std::complex<double> fb(spec_b_[static_cast<size_t>(j)][k].r,
                                            spec_b_[static_cast<size_t>(j)][k].i);
                    cross_[(static_cast<size_t>(i * cb_ + j)) * kBands + band] +=
                        std::conj(fa) * fb * rot;
                }
            }
            for (int j = 0; j < cb_; ++j) {
                std::complex<double> fb(spec_b_[static_cast<size_t>(j)][k].r,
                                        spec_b_[static_cast<size_t>(j)][k].i);
                pb_[static_cast<size_t>(j) * kBands + band] += std::norm(fb);
            }
        }
    }

    // Ends a window's pieces: its own figures per pair, for a gain that a sag elsewhere does not
    // move.
    void EndWindow() {
        for (int i = 0; i < ca_; ++i) {
            for (int j = 0; j < cb_; ++j) {
                double num = 0.0, den = 0.0;
                for (int band = 0; band < kBands; ++band) {
                    size_t at =
                        static_cast<size_t>(i * cb_ + j) * kBands + static_cast<size_t>(band);
                    std::complex<double> x = cross_[at] - last_cross_[at];
                    double paa =
                        pa_[static_cast<size_t>(i) * kBands + static_cast<size_t>(band)] -
                        last_pa_[static_cast<size_t>(i) * kBands + static_cast<size_t>(band)];
                    if (paa > 0.0) num += std::norm(x) / paa;
                    den += paa;
                }
                window_num_.push_back(static_cast<float>(num));
                window_den_.push_back(static_cast<float>(den));
            }
        }
        last_cross_ = cross_;
        last_pa_ = pa_;
        ++windows_;
    }

    int windows() const { return windows_; }

    // The power gain of B against A over the given pairs (a, b): the median over windows of the
    // predicted power against A's.
    double Gain(const std::vector<std::pair<int, int>>& pairs) const {
        std::vector<double> gains;
        const size_t per = static_cast<size_t>(ca_ * cb_);
        for (size_t w = 0; w * per < window_num_.size(); ++w) {
            double num = 0.0, den = 0.0;
            for (const auto& [i, j] : pairs) {
                num += window_num_[w * per + static_cast<size_t>(i * cb_ + j)];
                den += window_den_[w * per + static_cast<size_t>(i * cb_ + j)];
            }
            if (den > 0.0) gains.push_back(num / den);
        }
        return gains.empty() ? 0.0 : Median(gains);
    }

    // Per pair [a * b_channels + b]: the signed square root of the share of B's power that A
    // predicts, the sign from the cross-spectrum's real part.
    std::vector<double> Scores() const {
        std::vector<double> out(static_cast<size_t>(ca_ * cb_), 0.0);
        for (int i = 0; i < ca_; ++i) {
            for (int j = 0; j < cb_; ++j) {
                double predicted = 0.0, total = 0.0;
                for (int band = 0; band < kBands; ++band) {
                    const double paa = PowerA(i, band);
                    if (paa > 0.0) predicted += std::norm(Cross(i, j, band)) / paa;
                    total += pb_[static_cast<size_t>(j) * kBands + static_cast<size_t>(band)];
                }
                double share = total > 0.0 ? std::min(1.0, predicted / total) : 0.0;
                out[static_cast<size_t>(i * cb_ + j)] = Polarity(i, j) * std::sqrt(share);
            }
        }
        return out;
    }

  private:
    static constexpr int kBands = 48;
    // The alignment error, in frames, up to which a polarity is told: the delay's own tolerance
    // through a filter.
    static constexpr double kPolarityAlignFrames = 2.0;

    const std::complex<double>& Cross(int i, int j, int band) const {
        return cross_[static_cast<size_t>(i * cb_ + j) * kBands + static_cast<size_t>(band)];
    }
    double PowerA(int i, int band) const {
        return pa_[static_cast<size_t>(i) * kBands + static_cast<size_t>(band)];
    }

    // -1 where B's channel j carries A's channel i inverted: where, over the bands that B passes
    // as its passband does (the transfer within 3 dB of the typical band's), the phase sits
    // within 60 degrees of a half turn on the whole, each band weighed by the power A predicts
    // there. Near a filter's corner the phase turns by up to a quarter period or more, and a
    // delay that is off turns it across the bands: neither is an inversion.
    double Polarity(int i, int j) const {
        std::vector<std::pair<double, double>> transfer;  // |H|^2 and the power A predicts
        for (int band = 0; band < kBands; ++band) {
            const double paa = PowerA(i, band);
            const double pred = paa > 0.0 ? std::norm(Cross(i, j, band)) / paa : 0.0;
            if (pred > 0.0) transfer.emplace_back(pred / paa, pred);
        }
        if (transfer.empty()) return 1.0;
        std::vector<std::pair<double, double>> sorted = transfer;
        std::sort(sorted.begin(), sorted.end());
        double half = 0.0;
        for (const auto& t : sorted) half += 0.5 * t.second;
        double level = sorted.back().first;
        for (const auto& t : sorted) {
            half -= t.second;
            if (half <= 0.0) {
                level = t.first;
                break;
            }
        }
        // Each passband band votes by the cosine of its phase, weighed by the power A predicts
        // there; the turn of phase from each band to the next, weighed by their coherence, is how
        // far off the alignment is. A few frames off turns the bands by a phase that grows with
        // frequency and can sit near a half turn where most of the power is (the harmonics of a
        // low note through a high-pass near them): there the polarity cannot be told, and no
        // inversion is claimed.
        double vote = 0.0, weight = 0.0;
        std::complex<double> turn(0.0, 0.0);
        int last = -2;
        std::complex<double> last_x;
        double last_c = 0.0;
        for (int band = 0; band < kBands; ++band) {
            const double paa = PowerA(i, band);
            const double pbb = pb_[static_cast<size_t>(j) * kBands + static_cast<size_t>(band)];
            const std::complex<double>& x = Cross(i, j, band);
            if (paa <= 0.0 || pbb <= 0.0 || std::abs(x) <= 0.0) continue;
            const double pred = std::norm(x) / paa;
            if (pred / paa < 0.5 * level || pred / paa > 2.0 * level) continue;
            vote += pred * x.real() / std::abs(x);
            weight += pred;
            const double c = std::min(1.0, pred / pbb);
            if (last == band - 1) {
                const std::complex<double> t = x * std::conj(last_x);
                turn += std::min(c, last_c) * t / std::abs(t);
            }
            last = band;
            last_x = x;
            last_c = c;
        }
        // A band spans half the rate over kBands: an alignment off by d frames turns each by
        // d * pi / kBands.
        const double off_frames =
            std::abs(turn) > 0.0 ? std::fabs(std::arg(turn)) * kBands / kPi : 0.0;
        return weight > 0.0 && vote < -0.5 * weight && off_frames <= kPolarityAlignFrames ? -1.0
                                                                                          : 1.0;
    }

    void Transform(const float* x, std::vector<kiss_fft_cpx>* spectrum) {
        for (size_t k = 0; k < len_; ++k) time_[k] = x[k] * taper_[k];
        fwd_.Forward(time_.data(), spectrum->data());
    }

    size_t len_, n_ = 0, bins_ = 0;
    int ca_, cb_;
    int windows_ = 0;
    RealFft fwd_;
    std::vector<float> taper_, time_;
    std::vector<std::vector<kiss_fft_cpx>> spec_a_, spec_b_;
    std::vector<std::complex<double>> cross_, last_cross_;
    std::vector<double> pa_, pb_, last_pa_;
    std::vector<float> window_num_, window_den_;
};

}  // namespace scan::cmp
