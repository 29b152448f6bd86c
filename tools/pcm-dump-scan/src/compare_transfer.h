// What the stage between A and B does to each linked channel of B, bin by bin: estimated from
// aligned pieces of both over a bounded stretch, then applied to A, so that the level windows
// compare B with A through the stage (a filter, a resampler's narrower band, a downmix) instead of
// with A itself. A stage that filters is not B parting from A.
#pragma once

#include <kissfft/kiss_fftr.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compare_parts.h"

namespace scan::cmp {

// The estimate's pieces, in frames: its resolution (at 48 kHz, 12 Hz bins) and, as the model's
// impulse response reaches half of it either way, the longest filter followed.
inline constexpr size_t kTransferLen = kCoherenceLen;
// The stretch of the overlap the transfer is first estimated on, in seconds: long enough to
// average hundreds of pieces, and it bounds the estimate's time whatever the files' length. The
// comparison then goes on adding its pieces, and the filters follow them every second (a band
// that A carries only later is learnt then).
inline constexpr double kTransferTrainS = 20.0;
inline constexpr double kTransferRefreshS = 1.0;
// A's channels weighed together as the inputs of a downmix, at most (the joint fit's memory
// grows with their square).
inline constexpr int kMaxMixInputs = 8;

// How one linked channel of B follows A.
struct LinkModel {
    std::vector<int> inputs;      // A's channels B is made of (one, or a downmix's)
    std::vector<double> weights;  // their broadband weights (B against each)
    std::vector<double> named;    // a downmix's weights as reported
    std::vector<float> unit;      // +-1 per input: the reference B is measured against
    bool downmix = false;
    bool filtered = false;  // A goes through the stage's estimated filter
    double scale = 1.0;     // 1 / the model's broadband gain against the reference
    double share = 0.0;     // the share of B's power the model predicts
    // Per input, when filtered: the filter's spectrum for blocks of kFilterBlock frames.
    std::vector<std::vector<std::complex<float>>> spectrum;
};

// Sums of aligned pieces: A's channels' cross-spectra among themselves and with each link's B.
class TransferEstimate {
  public:
    TransferEstimate(int a_channels, size_t links, int rate_a, int rate_b);
    // One piece of kTransferLen consecutive frames: a[i] for A's channels (the first
    // inputs() of them), b[l] for each link's B channel, aligned and with its polarity.
    void Add(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);
    int inputs() const { return inputs_; }
    size_t pieces() const { return pieces_; }
    size_t signal_pieces() const { return signal_pieces_; }
    // The model of each link; `links` as given by the channel map.
    std::vector<LinkModel> Solve(const std::vector<Link>& links) const;
    // The filters of those models again from the sums so far (their inputs kept).
    void Refresh(std::vector<LinkModel>* models) const;

  private:
    std::complex<double>& Saa(size_t bin, int i, int k) {
        return saa_[(bin * static_cast<size_t>(inputs_) + static_cast<size_t>(i)) *
                        static_cast<size_t>(inputs_) +
                    static_cast<size_t>(k)];
    }
    const std::complex<double>& Saa(size_t bin, int i, int k) const {
        return saa_[(bin * static_cast<size_t>(inputs_) + static_cast<size_t>(i)) *
                        static_cast<size_t>(inputs_) +
                    static_cast<size_t>(k)];
    }
    const std::complex<double>& Sab(size_t bin, int i, size_t link) const {
        return sab_[(bin * links_ + link) * static_cast<size_t>(inputs_) + static_cast<size_t>(i)];
    }
    // Per bin, B's transfer from `inputs` (solved jointly), and the unexplained share of B's power.
    void Fit(const std::vector<int>& inputs, size_t link,
             std::vector<std::vector<std::complex<double>>>* h, double* unexplained) const;
    // The broadband real weights of `inputs` and the unexplained share they leave.
    void FitBroadband(const std::vector<int>& inputs, size_t link, std::vector<double>* w,
                      double* unexplained) const;
    void MakeFilter(const std::vector<std::vector<std::complex<double>>>& h,
                    LinkModel* model) const;
    void SetScale(const std::vector<std::vector<std::complex<double>>>& h, LinkModel* model) const;
    std::vector<double> NamedWeights(const std::vector<int>& inputs,
                                     const std::vector<std::vector<std::complex<double>>>& h) const;

    int inputs_;
    size_t links_;
    int rate_a_, rate_b_;
    size_t bins_;
    size_t pieces_ = 0;
    size_t signal_pieces_ = 0;
    RealFft fwd_;
    std::vector<float> taper_, time_;
    std::vector<std::vector<kiss_fft_cpx>> spec_a_;
    std::vector<kiss_fft_cpx> spec_b_;
    std::vector<std::complex<double>> saa_, sab_;
    std::vector<double> sbb_;  // per bin and link
};

// The convolution blocks A goes through its filter in, and the filter's reach either way.
inline constexpr size_t kFilterBlock = 2 * kTransferLen;
inline constexpr int64_t kFilterReach = static_cast<int64_t>(kTransferLen / 2);

// A through a link's model, read frame by frame in increasing order.
class ModelledA {
  public:
    explicit ModelledA(const LinkModel* model);
    // The model's A at frame f; A's window must hold frames up to f + kFilterBlock.
    double At(const StreamWindow& wa, int64_t f);
    // The reference B is measured against at frame f (the plain A channel, or a downmix's sum).
    double Reference(const StreamWindow& wa, int64_t f) const;

  private:
    void Compute(const StreamWindow& wa, int64_t from);

    const LinkModel* model_;
    RealFft fwd_, inv_;
    std::vector<float> time_, out_;
    std::vector<kiss_fft_cpx> spec_, acc_;
    int64_t start_ = 0, end_ = 0;  // the frames out_ holds
};

}  // namespace scan::cmp
