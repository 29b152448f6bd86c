// The second pass: B aligned to A along the delay curve, its gain and what is left of it
// (the residual) in level windows, the gain over aligned pieces, and each delay change placed at
// its frame.
#pragma once

#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "compare_parts.h"
#include "compare_transfer.h"

namespace scan::cmp {

// The gain of B against A from aligned pieces of both: per piece, the power of B that A predicts
// band by band against A's power; the median over the pieces that carry signal. A filter counts
// only by what it passes, noise in B and a fractional delay not at all.
class PieceGain {
  public:
    explicit PieceGain(size_t len) : len_(len) {
        n_ = GoodFftSize(len);
        bins_ = n_ / 2 + 1;
        fwd_ = RealFft(n_, FftDirection::kForward);
        taper_ = HannWindow(len);
        time_.assign(n_, 0.0F);
        fa_.resize(bins_);
        fb_.resize(bins_);
    }
    size_t len() const { return len_; }

    // One channel pair of the piece (len() frames each).
    void Add(const float* a, const float* b) {
        Transform(a, &fa_);
        Transform(b, &fb_);
        std::complex<double> cross[kBands] = {};
        double pa[kBands] = {};
        for (size_t k = 1; k < bins_; ++k) {
            size_t band = std::min<size_t>(kBands - 1, k * kBands / bins_);
            std::complex<double> x(fa_[k].r, fa_[k].i), y(fb_[k].r, fb_[k].i);
            cross[band] += std::conj(x) * y;
            pa[band] += std::norm(x);
        }
        for (int band = 0; band < kBands; ++band) {
            if (pa[band] > 0.0) num_ += std::norm(cross[band]) / pa[band];
            den_ += pa[band];
        }
    }
    void EndPiece() {
        pieces_.emplace_back(static_cast<float>(num_), static_cast<float>(den_));
        num_ = den_ = 0.0;
    }
    // Power gain; 0 when no piece had signal.
    double Gain() const {
        std::vector<double> dens;
        for (const auto& p : pieces_) dens.push_back(p.second);
        const double loud = Percentile(dens, 0.9);
        std::vector<double> gains;
        for (const auto& p : pieces_) {
            if (p.second > 0.0 && p.second >= 1e-3 * loud) gains.push_back(p.first / p.second);
        }
        return gains.empty() ? 0.0 : Median(gains);
    }

  private:
    static constexpr int kBands = 48;
    void Transform(const float* x, std::vector<kiss_fft_cpx>* spectrum) {
        for (size_t k = 0; k < len_; ++k) time_[k] = x[k] * taper_[k];
        fwd_.Forward(time_.data(), spectrum->data());
    }
    size_t len_, n_ = 0, bins_ = 0;
    RealFft fwd_;
    std::vector<float> taper_, time_;
    std::vector<kiss_fft_cpx> fa_, fb_;
    double num_ = 0.0, den_ = 0.0;
    std::vector<std::pair<float, float>> pieces_;
};

class LevelPass {
  public:
    LevelPass(Reader* a, Reader* b, const std::vector<ChannelLink>& map,
              const std::vector<double>& gains, CompareResult* result)
        : wa_(a), wb_(b), links_(LinksOf(map)), gains_(gains), result_(result) {}

    // Gathers the aligned pieces of the first kTransferTrainS seconds of the overlap into
    // `estimate` and nothing else (the delay changes are not placed, no figure is kept).
    void Train(TransferEstimate* estimate, int64_t window);
    // Compares B with A through these models of the stage (one per link, as LinksOf gives them)
    // in the run that follows; `running` (the estimate they came from) takes that run's pieces
    // too, and their filters follow it.
    void UseModels(std::vector<LinkModel>* models, TransferEstimate* running);

    // Runs over A in windows of `block` frames; returns one LevelSums per window. With
    // `columns`, also the envelopes of A and of B aligned over `total` frames of A.
    std::vector<LevelSums> Run(int64_t block, int64_t window, int columns, int64_t total);

    // B's power that A predicts against A's, over the aligned pieces; 0 when none had signal.
    double PowerGain() const { return piece_gain_.Gain(); }

  private:
    void StartEnvelopes(int columns, int64_t total);
    // Frames [t, end) of A, in spans of one delay each.
    void AddBlock(int64_t t, int64_t end, LevelSums* sums);
    // Frames [s, stop) of A against B at delay d.
    void AddSpan(int64_t s, int64_t stop, double d, LevelSums* sums);
    // One frame of A against B interpolated at frame bi + the weights' fraction.
    void AddFrame(int64_t f, int64_t bi, const double* weights, LevelSums* sums);
    // Finds the frame where segment `next` takes over from the one before.
    void Refine(size_t next, int64_t window);
    // Drops the frames of both windows that frame t of A no longer needs.
    void DropBefore(int64_t t, int64_t window);
    // A ends a piece of aligned frames: to the gain's pieces, or to the transfer's.
    void EndPiece();

    StreamWindow wa_, wb_;
    std::vector<Link> links_;
    std::vector<double> gains_;
    CompareResult* result_;
    PieceGain piece_gain_{kCoherenceLen};
    int columns_ = 0;
    int64_t total_ = 0;
    int64_t edge_ = 0;  // frames at B's cut ends left out
    int64_t overlap_start_ = -1, overlap_end_ = 0;
    // The current piece of A and of B aligned, per link, for piece_gain_.
    std::vector<std::vector<float>> piece_a_, piece_b_;
    size_t piece_fill_ = 0;
    int64_t piece_next_ = -1;  // the frame that continues the piece
    TransferEstimate* training_ = nullptr;
    std::vector<std::vector<float>> piece_in_;  // A's channels of the piece, when training
    std::vector<ModelledA> modelled_;           // A through the stage, per link
    std::vector<LinkModel>* models_ = nullptr;
    TransferEstimate* running_ = nullptr;
    int64_t since_refresh_ = 0;  // pieces
};

}  // namespace scan::cmp
