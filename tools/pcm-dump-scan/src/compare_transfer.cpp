#include "compare_transfer.h"

#include <algorithm>
#include <cmath>

namespace scan::cmp {

namespace {

using Cx = std::complex<double>;

// Solves m x = y in place for a small Hermitian system (Gaussian elimination with pivoting);
// false when it is singular.
bool SolveSmall(std::vector<Cx> m, std::vector<Cx>* y) {
    const size_t n = y->size();
    std::vector<Cx>& x = *y;
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r) {
            if (std::abs(m[r * n + c]) > std::abs(m[pivot * n + c])) pivot = r;
        }
        if (std::abs(m[pivot * n + c]) <= 0.0) return false;
        if (pivot != c) {
            for (size_t k = 0; k < n; ++k) std::swap(m[c * n + k], m[pivot * n + k]);
            std::swap(x[c], x[pivot]);
        }
        for (size_t r = c + 1; r < n; ++r) {
            const Cx f = m[r * n + c] / m[c * n + c];
            for (size_t k = c; k < n; ++k) m[r * n + k] -= f * m[c * n + k];
            x[r] -= f * x[c];
        }
    }
    for (size_t c = n; c-- > 0;) {
        for (size_t k = c + 1; k < n; ++k) x[c] -= m[c * n + k] * x[k];
        x[c] /= m[c * n + c];
    }
    return true;
}

// A stage that does nothing but scale B leaves this little of B's power unexplained by a plain
// gain (requantisation to 16 bits, a copy): no filter is needed, and an estimated one would
// only add its own error.
constexpr double kPlainUnexplained = 1e-4;
// A downmix: one channel of A leaves at least this share of B's power unexplained, all of A's
// channels together explain at least kMixShare of it, and at least four times better.
constexpr double kSingleUnexplained = 0.1;
constexpr double kMixShare = 0.8;
constexpr double kMixGainOverSingle = 4.0;
// An input of a downmix counts when its share of the mix's power is at least this.
constexpr double kMixInputShare = 0.03;
constexpr double kSignalFloor = 1e-8;

}  // namespace

TransferEstimate::TransferEstimate(int a_channels, size_t links, int rate_a, int rate_b)
    : inputs_(std::min(a_channels, kMaxMixInputs)),
      links_(links),
      rate_a_(rate_a),
      rate_b_(rate_b),
      bins_(kTransferLen / 2 + 1),
      fwd_(kTransferLen, FftDirection::kForward),
      taper_(HannWindow(kTransferLen)),
      time_(kTransferLen),
      spec_a_(static_cast<size_t>(inputs_), std::vector<kiss_fft_cpx>(bins_)),
      spec_b_(bins_),
      saa_(bins_ * static_cast<size_t>(inputs_ * inputs_)),
      sab_(bins_ * links_ * static_cast<size_t>(inputs_)),
      sbb_(bins_ * links_, 0.0) {}

void TransferEstimate::Add(const std::vector<std::vector<float>>& a,
                           const std::vector<std::vector<float>>& b) {
    // A piece counts as signal where A is above 16-bit audio's noise floor (-80 dBFS RMS): an
    // intro of silence or dither tells nothing of the stage.
    double power = 0.0;
    for (int i = 0; i < inputs_; ++i) {
        for (float v : a[static_cast<size_t>(i)]) power += static_cast<double>(v) * v;
    }
    if (power >= kSignalFloor * static_cast<double>(kTransferLen)) ++signal_pieces_;
    for (int i = 0; i < inputs_; ++i) {
        for (size_t k = 0; k < kTransferLen; ++k)
            time_[k] = a[static_cast<size_t>(i)][k] * taper_[k];
        fwd_.Forward(time_.data(), spec_a_[static_cast<size_t>(i)].data());
    }
    for (size_t bin = 0; bin < bins_; ++bin) {
        for (int i = 0; i < inputs_; ++i) {
            const kiss_fft_cpx& x = spec_a_[static_cast<size_t>(i)][bin];
            for (int k = 0; k < inputs_; ++k) {
                const kiss_fft_cpx& y = spec_a_[static_cast<size_t>(k)][bin];
                Saa(bin, i, k) += std::conj(Cx(x.r, x.i)) * Cx(y.r, y.i);
            }
        }
    }
    for (size_t l = 0; l < links_; ++l) {
        for (size_t k = 0; k < kTransferLen; ++k) time_[k] = b[l][k] * taper_[k];
        fwd_.Forward(time_.data(), spec_b_.data());
        for (size_t bin = 0; bin < bins_; ++bin) {
            const Cx y(spec_b_[bin].r, spec_b_[bin].i);
            sbb_[bin * links_ + l] += std::norm(y);
            for (int i = 0; i < inputs_; ++i) {
                const kiss_fft_cpx& x = spec_a_[static_cast<size_t>(i)][bin];
                sab_[(bin * links_ + l) * static_cast<size_t>(inputs_) + static_cast<size_t>(i)] +=
                    std::conj(Cx(x.r, x.i)) * y;
            }
        }
    }
    ++pieces_;
}

void TransferEstimate::Fit(const std::vector<int>& in, size_t link, std::vector<std::vector<Cx>>* h,
                           double* unexplained) const {
    const size_t m = in.size();
    h->assign(m, std::vector<Cx>(bins_, Cx(0.0, 0.0)));
    double top = 0.0;
    for (size_t bin = 0; bin < bins_; ++bin) {
        double trace = 0.0;
        for (int i : in) trace += Saa(bin, i, i).real();
        top = std::max(top, trace);
    }
    // B carries nothing above its own Nyquist frequency, whatever A had there.
    const double nyquist_b = 0.5 * rate_b_;
    std::vector<bool> known(bins_, false);
    double total = 0.0, left = 0.0;
    for (size_t bin = 0; bin < bins_; ++bin) {
        const double sbb = sbb_[bin * links_ + link];
        total += sbb;
        const double hz = static_cast<double>(bin) * rate_a_ / static_cast<double>(kTransferLen);
        double trace = 0.0;
        for (int i : in) trace += Saa(bin, i, i).real();
        if (hz >= nyquist_b) {
            known[bin] = true;  // zero
            left += sbb;
            continue;
        }
        // Bins where A had no power (80 dB below its strongest) tell nothing: they take the
        // transfer of the nearest bin that does below.
        if (trace <= 1e-8 * top || top <= 0.0) {
            left += sbb;
            continue;
        }
        const double lambda = 1e-4 * trace / static_cast<double>(m) + 1e-9 * top;
        std::vector<Cx> mat(m * m), y(m);
        for (size_t r = 0; r < m; ++r) {
            for (size_t c = 0; c < m; ++c) mat[r * m + c] = Saa(bin, in[r], in[c]);
            mat[r * m + r] += lambda;
            y[r] = Sab(bin, in[r], link);
        }
        if (!SolveSmall(mat, &y)) {
            left += sbb;
            continue;
        }
        double predicted = 0.0;
        for (size_t r = 0; r < m; ++r) {
            (*h)[r][bin] = y[r];
            predicted += (std::conj(Sab(bin, in[r], link)) * y[r]).real();
        }
        left += std::max(0.0, sbb - predicted);
        known[bin] = true;
    }
    // Fill the unknown bins from the nearest known one.
    for (size_t r = 0; r < m; ++r) {
        std::vector<Cx>& v = (*h)[r];
        int64_t last = -1;
        for (size_t bin = 0; bin < bins_; ++bin) {
            if (known[bin]) {
                if (last < 0) {
                    for (size_t k = 0; k < bin; ++k) v[k] = v[bin];
                } else {
                    const size_t mid = (static_cast<size_t>(last) + bin + 1) / 2;
                    for (size_t k = static_cast<size_t>(last) + 1; k < bin; ++k)
                        v[k] = k < mid ? v[static_cast<size_t>(last)] : v[bin];
                }
                last = static_cast<int64_t>(bin);
            }
        }
        if (last >= 0) {
            for (size_t k = static_cast<size_t>(last) + 1; k < bins_; ++k)
                v[k] = v[static_cast<size_t>(last)];
        }
    }
    *unexplained = total > 0.0 ? std::clamp(left / total, 0.0, 1.0) : 1.0;
}

void TransferEstimate::FitBroadband(const std::vector<int>& in, size_t link, std::vector<double>* w,
                                    double* unexplained) const {
    const size_t m = in.size();
    std::vector<Cx> mat(m * m, Cx(0.0, 0.0)), y(m, Cx(0.0, 0.0));
    double total = 0.0, trace = 0.0;
    for (size_t bin = 0; bin < bins_; ++bin) {
        total += sbb_[bin * links_ + link];
        for (size_t r = 0; r < m; ++r) {
            for (size_t c = 0; c < m; ++c) mat[r * m + c] += Saa(bin, in[r], in[c]).real();
            y[r] += Sab(bin, in[r], link).real();
            trace += Saa(bin, in[r], in[r]).real();
        }
    }
    for (size_t r = 0; r < m; ++r) mat[r * m + r] += 1e-9 * trace;
    const std::vector<Cx> rhs = y;
    w->assign(m, 0.0);
    if (trace <= 0.0 || !SolveSmall(mat, &y)) {
        *unexplained = 1.0;
        return;
    }
    double predicted = 0.0;
    for (size_t r = 0; r < m; ++r) {
        (*w)[r] = y[r].real();
        predicted += (*w)[r] * rhs[r].real();
    }
    *unexplained = total > 0.0 ? std::clamp(1.0 - predicted / total, 0.0, 1.0) : 1.0;
}

void TransferEstimate::MakeFilter(const std::vector<std::vector<Cx>>& h, LinkModel* model) const {
    const RealFft inv(kTransferLen, FftDirection::kInverse);
    const RealFft fwd(kFilterBlock, FftDirection::kForward);
    std::vector<kiss_fft_cpx> bins(bins_), out(kFilterBlock / 2 + 1);
    std::vector<float> taps(kTransferLen), block(kFilterBlock);
    model->spectrum.clear();
    const int64_t half = static_cast<int64_t>(kTransferLen / 2);
    for (const std::vector<Cx>& v : h) {
        for (size_t bin = 0; bin < bins_; ++bin) {
            const Cx x = v[bin] * model->scale;
            bins[bin] = kiss_fft_cpx{static_cast<float>(x.real()), static_cast<float>(x.imag())};
        }
        inv.Inverse(bins.data(), taps.data());
        // The impulse response either way of lag 0, its outer half tapered: the estimate's
        // pieces are no longer than that.
        std::fill(block.begin(), block.end(), 0.0F);
        for (int64_t n = 0; n < static_cast<int64_t>(kTransferLen); ++n) {
            const int64_t lag = n < half ? n : n - static_cast<int64_t>(kTransferLen);
            const double reach = std::fabs(static_cast<double>(lag)) / static_cast<double>(half);
            const double w = reach <= 0.5 ? 1.0 : 0.5 * (1.0 + std::cos(kPi * (reach - 0.5) * 2.0));
            const size_t at = static_cast<size_t>((lag + static_cast<int64_t>(kFilterBlock)) %
                                                  static_cast<int64_t>(kFilterBlock));
            // Scaled for both inverse transforms, which kissfft leaves unscaled.
            block[at] = static_cast<float>(
                taps[static_cast<size_t>(n)] * w /
                (static_cast<double>(kTransferLen) * static_cast<double>(kFilterBlock)));
        }
        fwd.Forward(block.data(), out.data());
        std::vector<std::complex<float>> f(out.size());
        for (size_t k = 0; k < out.size(); ++k) f[k] = {out[k].r, out[k].i};
        model->spectrum.push_back(std::move(f));
    }
}

std::vector<LinkModel> TransferEstimate::Solve(const std::vector<Link>& links) const {
    std::vector<LinkModel> models;
    for (size_t li = 0; li < links.size(); ++li) {
        LinkModel model;
        const Link& l = links[li];
        if (signal_pieces_ == 0 || l.a >= inputs_) {
            model.inputs = {l.a};
            model.weights = {1.0};
            model.unit = {1.0F};
            models.push_back(model);
            continue;
        }
        std::vector<int> in{l.a};
        std::vector<std::vector<Cx>> h;
        double u = 1.0, u_plain = 1.0;
        Fit(in, li, &h, &u);
        FitBroadband(in, li, &model.weights, &u_plain);
        if (inputs_ >= 2 && u >= kSingleUnexplained) {
            std::vector<int> all;
            for (int i = 0; i < inputs_; ++i) all.push_back(i);
            std::vector<std::vector<Cx>> hj;
            double uj = 1.0, uj_plain = 1.0;
            Fit(all, li, &hj, &uj);
            if (1.0 - uj >= kMixShare && uj * kMixGainOverSingle <= u) {
                std::vector<double> w;
                FitBroadband(all, li, &w, &uj_plain);
                double most = 0.0;
                std::vector<double> power(all.size(), 0.0);
                for (size_t r = 0; r < all.size(); ++r) {
                    for (size_t bin = 0; bin < bins_; ++bin)
                        power[r] += Saa(bin, all[r], all[r]).real();
                    power[r] *= w[r] * w[r];
                    most = std::max(most, power[r]);
                }
                std::vector<int> kept;
                for (size_t r = 0; r < all.size(); ++r) {
                    if (power[r] >= kMixInputShare * most) kept.push_back(all[r]);
                }
                if (kept.size() >= 2) {
                    in = kept;
                    model.downmix = true;
                    Fit(in, li, &h, &u);
                    FitBroadband(in, li, &model.weights, &u_plain);
                    model.named = NamedWeights(in, h);
                }
            }
        }
        model.inputs = in;
        for (double w : model.weights) model.unit.push_back(w < 0.0 ? -1.0F : 1.0F);
        // A narrower band in B (a lower rate) is always modelled: what A carries above it may
        // come only later in the file.
        model.filtered = rate_b_ < rate_a_ || (u_plain > kPlainUnexplained && 2.0 * u < u_plain);
        model.share = 1.0 - (model.filtered ? u : u_plain);
        SetScale(h, &model);
        if (model.filtered) MakeFilter(h, &model);
        models.push_back(std::move(model));
    }
    return models;
}

std::vector<double> TransferEstimate::NamedWeights(const std::vector<int>& in,
                                                   const std::vector<std::vector<Cx>>& h) const {
    // Each input's transfer magnitude, averaged over that input's own power, its sign from the
    // real part: a fraction of a frame of misalignment turns the phase, not the magnitude.
    std::vector<double> out;
    for (size_t r = 0; r < in.size(); ++r) {
        double mag = 0.0, real = 0.0, power = 0.0;
        for (size_t bin = 0; bin < bins_; ++bin) {
            const double p = Saa(bin, in[r], in[r]).real();
            mag += std::abs(h[r][bin]) * p;
            real += h[r][bin].real() * p;
            power += p;
        }
        out.push_back(power > 0.0 ? (real < 0.0 ? -mag : mag) / power : 0.0);
    }
    return out;
}

void TransferEstimate::SetScale(const std::vector<std::vector<Cx>>& h, LinkModel* model) const {
    // The model's broadband gain against the reference (the unit sum of its inputs).
    const std::vector<int>& in = model->inputs;
    double p_model = 0.0, p_ref = 0.0;
    for (size_t bin = 0; bin < bins_; ++bin) {
        for (size_t r = 0; r < in.size(); ++r) {
            for (size_t c = 0; c < in.size(); ++c) {
                const Cx s = Saa(bin, in[r], in[c]);
                const Cx hr = model->filtered ? h[r][bin] : Cx(model->weights[r], 0.0);
                const Cx hc = model->filtered ? h[c][bin] : Cx(model->weights[c], 0.0);
                p_model += (std::conj(hr) * s * hc).real();
                p_ref += model->unit[r] * model->unit[c] * s.real();
            }
        }
    }
    model->scale = p_model > 0.0 && p_ref > 0.0 ? std::sqrt(p_ref / p_model) : 1.0;
}

void TransferEstimate::Refresh(std::vector<LinkModel>* models) const {
    for (size_t li = 0; li < models->size(); ++li) {
        LinkModel& model = (*models)[li];
        if (!model.filtered) continue;
        std::vector<std::vector<Cx>> h;
        double u = 1.0;
        Fit(model.inputs, li, &h, &u);
        SetScale(h, &model);
        MakeFilter(h, &model);
    }
}

ModelledA::ModelledA(const LinkModel* model)
    : model_(model),
      fwd_(kFilterBlock, FftDirection::kForward),
      inv_(kFilterBlock, FftDirection::kInverse),
      time_(kFilterBlock),
      out_(kFilterBlock),
      spec_(kFilterBlock / 2 + 1),
      acc_(kFilterBlock / 2 + 1) {}

double ModelledA::Reference(const StreamWindow& wa, int64_t f) const {
    double v = 0.0;
    for (size_t r = 0; r < model_->inputs.size(); ++r)
        v += model_->unit[r] * wa.At(model_->inputs[r], f);
    return v;
}

double ModelledA::At(const StreamWindow& wa, int64_t f) {
    if (!model_->filtered) {
        double v = 0.0;
        for (size_t r = 0; r < model_->inputs.size(); ++r)
            v += model_->weights[r] * wa.At(model_->inputs[r], f);
        return v * model_->scale;
    }
    if (f < start_ || f >= end_) Compute(wa, f);
    return out_[static_cast<size_t>(f - start_)];
}

void ModelledA::Compute(const StreamWindow& wa, int64_t from) {
    std::fill(acc_.begin(), acc_.end(), kiss_fft_cpx{0.0F, 0.0F});
    for (size_t r = 0; r < model_->inputs.size(); ++r) {
        wa.Copy(model_->inputs[r], from - kFilterReach, kFilterBlock, time_.data());
        fwd_.Forward(time_.data(), spec_.data());
        const std::vector<std::complex<float>>& f = model_->spectrum[r];
        for (size_t k = 0; k < spec_.size(); ++k) {
            const std::complex<float> y = std::complex<float>(spec_[k].r, spec_[k].i) * f[k];
            acc_[k].r += y.real();
            acc_[k].i += y.imag();
        }
    }
    inv_.Inverse(acc_.data(), time_.data());
    // Circular convolution: the frames whose reach stays inside the block are exact.
    const size_t hop = kFilterBlock - 2 * static_cast<size_t>(kFilterReach);
    for (size_t j = 0; j < hop; ++j) out_[j] = time_[static_cast<size_t>(kFilterReach) + j];
    start_ = from;
    end_ = from + static_cast<int64_t>(hop);
}

}  // namespace scan::cmp
