#include "compare_core.h"

#include <kissfft/kiss_fftr.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

namespace scan {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A window's correlation peak counts when it stands this many standard deviations above the
// correlation's mean over the searched lags: unrelated signals reach about 4 over ten thousand
// lags.
constexpr double kMinPeakZ = 7.0;
// When the cross-spectrum's power sits in fewer bins than this (a steady tone or a few), the
// delay is ambiguous to within periods; the peaks at least this high against the first are the
// candidates.
constexpr double kLineBins = 64.0;
// Below this many bins (a low sweep, a few partials) the whitened peak is blunt and easily
// beaten by noise: the plain correlation's peak is the one taken.
constexpr double kNarrowBins = 1500.0;
constexpr double kRepeatRatio = 0.9;
// A B channel of which no channel of A predicts more than this share of the power (as its
// square root) follows none.
constexpr double kMinLinkCorrelation = 0.3;
// The largest clock drift followed, as a fraction.
constexpr double kMaxDrift = 1.2e-3;
// Of two candidate delays, the one nearer zero is taken only when the signals match there at
// least this well against the best match.
constexpr double kEqualMatch = 0.99;
// Two fits match equally only when what each leaves unexplained (1 - the normalised
// correlation of the samples) is alike: B equal to A at one lag (a copy, bit-exact or nearly)
// decides, though a steady sound matches nearly as well a period away.
constexpr double kResidualRatio = 4.0;
constexpr double kResidualFloor = 1e-5;
// A line-spectrum window (a steady tone) has no sharp peak to stand out; it counts only where
// the samples themselves match this well at the lag.
constexpr double kLineMatch = 0.9;
// B matches A this well at a lag only where it is a copy of A there (bit-exact, or requantised).
constexpr double kExactMatch = 1.0 - 1e-7;
// A relation needs at least this share of the windows with signal in both to give the delay.
constexpr double kMinValidShare = 0.2;
// Acquisition windows kept while waiting for two that agree.
constexpr size_t kAcquireTries = 6;
// The channel map's and the gain's pieces of A and B, in frames.
constexpr size_t kCoherenceLen = 4096;
// The tracking search either side of the predicted delay, in seconds.
constexpr double kTrackRangeS = 0.1;
// Interpolation half-width of B at fractional positions (Lanczos kernel), in frames.
constexpr int kInterpHalf = 4;
// The delay is taken as constant over this many frames when B is interpolated.
constexpr int kSubBlock = 240;

// ---- sources ---------------------------------------------------------------------------------

class ResampledSource : public FrameSource {
  public:
    ResampledSource(std::unique_ptr<FrameSource> inner, int out_rate, soxr_t soxr)
        : inner_(std::move(inner)), out_rate_(out_rate), soxr_(soxr) {}
    ~ResampledSource() override { soxr_delete(soxr_); }
    ResampledSource(const ResampledSource&) = delete;
    ResampledSource& operator=(const ResampledSource&) = delete;

    int rate() const override { return out_rate_; }
    int channels() const override { return inner_->channels(); }
    int64_t frames() const override {
        const int64_t n = inner_->frames();
        return n < 0 ? -1
                     : static_cast<int64_t>(static_cast<double>(n) * out_rate_ / inner_->rate());
    }
    std::string error() const override { return inner_->error(); }

    size_t Read(float* out, size_t max_frames) override {
        const size_t ch = static_cast<size_t>(channels());
        size_t produced = 0;
        while (produced < max_frames && !drained_) {
            if (pending_ == 0 && !inner_ended_) {
                in_.resize(kChunk * ch);
                pending_ = inner_->Read(in_.data(), kChunk);
                in_pos_ = 0;
                if (pending_ == 0) inner_ended_ = true;
            }
            size_t used = 0;
            size_t made = 0;
            const float* in = pending_ > 0 ? in_.data() + in_pos_ * ch : nullptr;
            // A null input tells soxr that the input has ended: it then flushes what it holds.
            soxr_error_t err = soxr_process(soxr_, in, pending_, &used, out + produced * ch,
                                            max_frames - produced, &made);
            if (err != nullptr) {
                drained_ = true;
                break;
            }
            in_pos_ += used;
            pending_ -= used;
            produced += made;
            if (inner_ended_ && pending_ == 0 && made == 0) drained_ = true;
        }
        return produced;
    }

    bool Rewind() override {
        if (!inner_->Rewind()) return false;
        soxr_clear(soxr_);
        pending_ = 0;
        in_pos_ = 0;
        inner_ended_ = false;
        drained_ = false;
        return true;
    }

  private:
    static constexpr size_t kChunk = 4096;
    std::unique_ptr<FrameSource> inner_;
    int out_rate_;
    soxr_t soxr_;
    std::vector<float> in_;
    size_t pending_ = 0;
    size_t in_pos_ = 0;
    bool inner_ended_ = false;
    bool drained_ = false;
};

// The frames of a source from some frame on, one vector per channel. Frames before the first or
// after the last read as zeros.
class StreamWindow {
  public:
    explicit StreamWindow(FrameSource* source)
        : source_(source), channels_(source->channels()), data_(static_cast<size_t>(channels_)) {}

    // Reads until the frames before `end` are held or the source has ended.
    void Fill(int64_t end) {
        while (!ended_ && base_ + Size() < end) {
            scratch_.resize(kChunk * static_cast<size_t>(channels_));
            size_t n = source_->Read(scratch_.data(), kChunk);
            if (n == 0) {
                ended_ = true;
                break;
            }
            for (int c = 0; c < channels_; ++c) {
                std::vector<float>& v = data_[static_cast<size_t>(c)];
                size_t old = v.size();
                v.resize(old + n);
                for (size_t i = 0; i < n; ++i)
                    v[old + i] =
                        scratch_[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
            }
        }
    }

    // Forgets the frames before `from`.
    void Drop(int64_t from) {
        if (from <= base_ + static_cast<int64_t>(head_)) return;
        size_t new_head =
            static_cast<size_t>(std::min<int64_t>(from - base_, static_cast<int64_t>(Stored())));
        head_ = new_head;
        if (head_ > kChunk * 16 && head_ * 2 > Stored()) {
            for (std::vector<float>& v : data_)
                v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head_));
            base_ += static_cast<int64_t>(head_);
            head_ = 0;
        }
    }

    float At(int c, int64_t i) const {
        int64_t k = i - base_;
        if (k < static_cast<int64_t>(head_) || k >= static_cast<int64_t>(Stored())) return 0.0F;
        return data_[static_cast<size_t>(c)][static_cast<size_t>(k)];
    }

    // Copies n frames of channel c from frame `from` on.
    void Copy(int c, int64_t from, size_t n, float* out) const {
        for (size_t i = 0; i < n; ++i) out[i] = At(c, from + static_cast<int64_t>(i));
    }

    bool Ended() const { return ended_; }
    // One past the last frame read so far.
    int64_t End() const { return base_ + static_cast<int64_t>(Stored()); }

  private:
    static constexpr size_t kChunk = 8192;
    size_t Stored() const { return data_.empty() ? 0 : data_[0].size(); }
    int64_t Size() const { return static_cast<int64_t>(Stored()); }

    FrameSource* source_;
    int channels_;
    std::vector<std::vector<float>> data_;
    int64_t base_ = 0;  // frame held at data_[c][0]
    size_t head_ = 0;   // frames before this index are dropped
    bool ended_ = false;
    std::vector<float> scratch_;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// ---- cross-correlation -----------------------------------------------------------------------

// The smallest even length >= n whose only factors are 2, 3 and 5 (kissfft is fast there).
size_t GoodFftSize(size_t n) {
    size_t best = 2;
    while (best < n) best *= 2;
    for (size_t p3 = 1; p3 < best; p3 *= 3) {
        for (size_t p5 = p3; p5 < best; p5 *= 5) {
            size_t v = p5 * 2;
            while (v < n) v *= 2;
            best = std::min(best, v);
        }
    }
    return best;
}

struct Link {
    int a = 0;
    int b = 0;
    float sign = 1.0F;
};

// Generalised cross-correlation with phase transform between a segment of A (a_len frames) and
// a longer segment of B (b_len frames): out[k] = sum_t a[t] b[t + k] of the whitened signals,
// for k in 0 .. b_len - a_len.
class Correlator {
  public:
    Correlator(size_t a_len, size_t b_len, int a_channels, int b_channels)
        : a_len_(a_len), b_len_(b_len) {
        n_ = GoodFftSize(b_len + (b_len - a_len) + 1);
        fwd_ = kiss_fftr_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
        inv_ = kiss_fftr_alloc(static_cast<int>(n_), 1, nullptr, nullptr);
        bins_ = n_ / 2 + 1;
        spec_a_.assign(static_cast<size_t>(a_channels), std::vector<kiss_fft_cpx>(bins_));
        spec_b_.assign(static_cast<size_t>(b_channels), std::vector<kiss_fft_cpx>(bins_));
        time_.assign(n_, 0.0F);
        cross_.resize(bins_);
    }
    ~Correlator() {
        kiss_fftr_free(fwd_);
        kiss_fftr_free(inv_);
    }
    Correlator(const Correlator&) = delete;
    Correlator& operator=(const Correlator&) = delete;

    size_t lags() const { return b_len_ - a_len_ + 1; }

    // A's segment is tapered (Hann): its cut ends would otherwise correlate with B's cut ends or
    // onsets more sharply than a narrow-band signal (a sweep) does with itself.
    void SetA(int c, const float* a) {
        if (taper_.size() != a_len_) {
            taper_.resize(a_len_);
            for (size_t k = 0; k < a_len_; ++k) {
                taper_[k] = static_cast<float>(
                    0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(k) + 0.5) /
                                         static_cast<double>(a_len_)));
            }
        }
        tapered_.resize(a_len_);
        for (size_t k = 0; k < a_len_; ++k) tapered_[k] = a[k] * taper_[k];
        Transform(tapered_.data(), a_len_, &spec_a_[static_cast<size_t>(c)]);
    }
    // B's segment gets cosine ramps over the outer half of its margin either side, so that its cut
    // ends leak nothing into the bands where A is weak; lags well inside the search are untouched.
    void SetB(int c, const float* b) {
        const size_t ramp = (b_len_ - a_len_) / 4;
        if (ramp_.size() != ramp) {
            ramp_.resize(ramp);
            for (size_t k = 0; k < ramp; ++k) {
                ramp_[k] =
                    static_cast<float>(0.5 - 0.5 * std::cos(kPi * (static_cast<double>(k) + 0.5) /
                                                            static_cast<double>(ramp)));
            }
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

  private:
    void Inverse(std::vector<kiss_fft_cpx>* spectrum, std::vector<float>* out) {
        kiss_fftri(inv_, spectrum->data(), time_.data());
        out->resize(lags());
        const float scale = 1.0F / static_cast<float>(n_);
        for (size_t k = 0; k < lags(); ++k) (*out)[k] = time_[k] * scale;
    }

    void Transform(const float* x, size_t len, std::vector<kiss_fft_cpx>* spectrum) {
        std::fill(time_.begin(), time_.end(), 0.0F);
        std::memcpy(time_.data(), x, len * sizeof(float));
        kiss_fftr(fwd_, time_.data(), spectrum->data());
    }

    size_t a_len_, b_len_, n_ = 0, bins_ = 0;
    kiss_fftr_cfg fwd_ = nullptr;
    kiss_fftr_cfg inv_ = nullptr;
    std::vector<std::vector<kiss_fft_cpx>> spec_a_, spec_b_;
    std::vector<float> time_;
    std::vector<kiss_fft_cpx> cross_, raw_;
    std::vector<float> taper_, ramp_, tapered_;
};

// How much of each B channel's power each A channel predicts, from aligned windows of both,
// tapered alike and averaged in frequency bands and over windows: filtering, noise and a
// fractional delay leave it near 1 for a channel that follows, unlike a correlation of samples.
class Coherence {
  public:
    Coherence(size_t len, int a_channels, int b_channels)
        : len_(len), ca_(a_channels), cb_(b_channels) {
        n_ = GoodFftSize(len);
        bins_ = n_ / 2 + 1;
        fwd_ = kiss_fftr_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
        taper_.resize(len);
        for (size_t k = 0; k < len; ++k) {
            taper_[k] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(k) + 0.5) /
                                                        static_cast<double>(len)));
        }
        time_.assign(n_, 0.0F);
        spec_a_.assign(static_cast<size_t>(ca_), std::vector<kiss_fft_cpx>(bins_));
        spec_b_.assign(static_cast<size_t>(cb_), std::vector<kiss_fft_cpx>(bins_));
        cross_.assign(static_cast<size_t>(ca_ * cb_ * kBands), std::complex<double>(0.0, 0.0));
        pa_.assign(static_cast<size_t>(ca_ * kBands), 0.0);
        last_cross_ = cross_;
        last_pa_ = pa_;
        pb_.assign(static_cast<size_t>(cb_ * kBands), 0.0);
    }
    ~Coherence() { kiss_fftr_free(fwd_); }
    Coherence(const Coherence&) = delete;
    Coherence& operator=(const Coherence&) = delete;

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
                double predicted = 0.0, total = 0.0, re = 0.0;
                for (int band = 0; band < kBands; ++band) {
                    const std::complex<double>& x =
                        cross_[(static_cast<size_t>(i * cb_ + j)) * kBands +
                               static_cast<size_t>(band)];
                    double paa = pa_[static_cast<size_t>(i) * kBands + static_cast<size_t>(band)];
                    if (paa > 0.0) predicted += std::norm(x) / paa;
                    total += pb_[static_cast<size_t>(j) * kBands + static_cast<size_t>(band)];
                    re += x.real();
                }
                double share = total > 0.0 ? std::min(1.0, predicted / total) : 0.0;
                out[static_cast<size_t>(i * cb_ + j)] = (re < 0.0 ? -1.0 : 1.0) * std::sqrt(share);
            }
        }
        return out;
    }

  private:
    static constexpr int kBands = 48;
    void Transform(const float* x, std::vector<kiss_fft_cpx>* spectrum) {
        for (size_t k = 0; k < len_; ++k) time_[k] = x[k] * taper_[k];
        kiss_fftr(fwd_, time_.data(), spectrum->data());
    }

    size_t len_, n_ = 0, bins_ = 0;
    int ca_, cb_;
    int windows_ = 0;
    kiss_fftr_cfg fwd_ = nullptr;
    std::vector<float> taper_, time_;
    std::vector<std::vector<kiss_fft_cpx>> spec_a_, spec_b_;
    std::vector<std::complex<double>> cross_, last_cross_;
    std::vector<double> pa_, pb_, last_pa_;
    std::vector<float> window_num_, window_den_;
};

// The gain of B against A from aligned pieces of both: per piece, the power of B that A predicts
// band by band against A's power; the median over the pieces that carry signal. A filter counts
// only by what it passes, noise in B and a fractional delay not at all.
class PieceGain {
  public:
    explicit PieceGain(size_t len) : len_(len) {
        n_ = GoodFftSize(len);
        bins_ = n_ / 2 + 1;
        fwd_ = kiss_fftr_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
        taper_.resize(len);
        for (size_t k = 0; k < len; ++k) {
            taper_[k] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(k) + 0.5) /
                                                        static_cast<double>(len)));
        }
        time_.assign(n_, 0.0F);
        fa_.resize(bins_);
        fb_.resize(bins_);
    }
    ~PieceGain() { kiss_fftr_free(fwd_); }
    PieceGain(const PieceGain&) = delete;
    PieceGain& operator=(const PieceGain&) = delete;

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
        kiss_fftr(fwd_, time_.data(), spectrum->data());
    }
    size_t len_, n_ = 0, bins_ = 0;
    kiss_fftr_cfg fwd_ = nullptr;
    std::vector<float> taper_, time_;
    std::vector<kiss_fft_cpx> fa_, fb_;
    double num_ = 0.0, den_ = 0.0;
    std::vector<std::pair<float, float>> pieces_;
};

struct Peak {
    size_t index = 0;
    double value = 0.0;
    double offset = 0.0;  // sub-frame refinement, -0.5 .. 0.5
    double z = 0.0;
    double second_ratio = 0.0;  // highest other local maximum against this one
};

// The highest value of c within [from, to], refined, with its standing against the rest.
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
double PeakPlace(const std::vector<float>& c, size_t k, double smear = 0.0) {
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

double Lanczos(double x) {
    if (std::fabs(x) < 1e-9) return 1.0;
    if (std::fabs(x) >= kInterpHalf) return 0.0;
    double px = kPi * x;
    return kInterpHalf * std::sin(px) * std::sin(px / kInterpHalf) / (px * px);
}

double Db(double ratio) {
    return ratio > 0.0 ? 10.0 * std::log10(ratio) : -120.0;
}

// Pair sums at the found delay, for the channel map and the gains.
struct PairSums {
    std::vector<double> cross;  // a * b, [a][b]
    std::vector<double> ea, eb;
};

// The channel each B channel follows, from the pair correlations: the strongest one, the same
// index when that is nearly as strong (near-mono material fits either way).
std::vector<ChannelLink> MapChannels(int ca, int cb, const std::vector<double>& corr) {
    std::vector<ChannelLink> map;
    for (int j = 0; j < cb; ++j) {
        ChannelLink link;
        link.b_channel = j;
        int best = -1;
        double best_abs = 0.0;
        for (int i = 0; i < ca; ++i) {
            double v = std::fabs(corr[static_cast<size_t>(i * cb + j)]);
            if (v > best_abs) {
                best_abs = v;
                best = i;
            }
        }
        if (j < ca && std::fabs(corr[static_cast<size_t>(j * cb + j)]) >= 0.95 * best_abs) best = j;
        if (best >= 0 &&
            std::fabs(corr[static_cast<size_t>(best * cb + j)]) >= kMinLinkCorrelation) {
            double v = corr[static_cast<size_t>(best * cb + j)];
            link.a_channel = best;
            link.inverted = v < 0.0;
            link.correlation = std::fabs(v);
        } else {
            link.correlation = best_abs;
        }
        map.push_back(link);
    }
    return map;
}

std::vector<Link> LinksOf(const std::vector<ChannelLink>& map) {
    std::vector<Link> links;
    for (const ChannelLink& m : map) {
        if (m.a_channel >= 0)
            links.push_back(Link{m.a_channel, m.b_channel, m.inverted ? -1.0F : 1.0F});
    }
    return links;
}

// ---- the first pass: delay over time -----------------------------------------------------------

struct TrackPoint {
    DelayPoint point;
    int segment = 0;
    double second_ratio = 0.0;
    bool has_signal = false;
    bool ambiguous = false;  // a line spectrum: the delay fits as well whole periods away
    double width = 1.0;      // the peak's half-width: how precise the delay is
};

struct Track {
    std::vector<TrackPoint> points;
    std::vector<ChannelLink> map;
    std::vector<double> gains;       // per B channel: LS gain against its A channel
    double power_gain = 0.0;         // B's power that A predicts, against A's
    std::vector<double> candidates;  // A-rate lags of an ambiguous window, nearest zero first
    int64_t frames_a = 0;
    bool any_links = false;
    double best_z = 0.0;  // the clearest acquisition peak seen, in standard deviations
    int64_t window = 0;   // the tracking window, frames
};

bool EqualMatch(double rho, double best) {
    return rho >= kEqualMatch * best && 1.0 - rho <= kResidualRatio * (1.0 - best) + kResidualFloor;
}

bool HasSignal(const std::vector<float>& x) {
    for (float v : x) {
        if (v != 0.0F) return true;
    }
    return false;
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

Track TrackDelay(FrameSource* a, FrameSource* b, const CompareSettings& settings) {
    Track track;
    const int ca = a->channels(), cb = b->channels();
    const double ra = a->rate();
    size_t w = static_cast<size_t>(std::lround(settings.window_s * ra));
    int64_t known = a->frames();
    if (known > 0 && static_cast<int64_t>(w) * 2 > known)
        w = std::max<size_t>(1024, static_cast<size_t>(known / 2));
    w = std::max<size_t>(w, 256);
    const int64_t hop = static_cast<int64_t>(w / 2);
    track.window = static_cast<int64_t>(w);
    int64_t m_max = std::lround(std::min(settings.max_delay_s, kMaxSearchS) * ra);
    const int64_t known_b = b->frames();
    if (known > 0 && known_b > 0)
        m_max = std::min<int64_t>(m_max, std::max<int64_t>(known, known_b));
    m_max = std::max<int64_t>(m_max, 16);
    const int64_t m_track =
        std::min<int64_t>(m_max, std::max<int64_t>(64, std::lround(kTrackRangeS * ra)));

    Correlator wide(w, w + static_cast<size_t>(2 * m_max), ca, cb);
    Correlator narrow(w, w + static_cast<size_t>(2 * m_track), ca, cb);
    Coherence coherence(std::min(w, kCoherenceLen), ca, cb);
    int valid_count = 0;
    StreamWindow wa(a), wb(b);

    std::vector<std::vector<float>> abuf(static_cast<size_t>(ca), std::vector<float>(w));
    std::vector<float> bseg, corr, pair_corr, plain_corr;
    std::vector<double> pair_peak(static_cast<size_t>(ca * cb));
    PairSums sums;
    sums.cross.assign(static_cast<size_t>(ca * cb), 0.0);
    sums.ea.assign(static_cast<size_t>(ca), 0.0);
    sums.eb.assign(static_cast<size_t>(cb), 0.0);

    bool acquiring = true;
    // Acquisition windows not yet agreed on.
    struct Try {
        size_t point;
        double lag;
        double z;
    };
    std::vector<Try> tries;
    // A window that found the delay moved, waiting for the next one to confirm it.
    int64_t jump_point = -1;
    double jump_lag = 0.0;
    double last_width = 0.0;  // the last valid window's peak half-width
    int segment = 0;
    double last_delay = 0.0;
    int64_t last_centre = 0;
    double slope = 0.0;
    bool slope_known = false;
    int invalid_run = 0;
    bool ambiguous_seen = false;
    // Running sums of the current segment's valid points, for the slope.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int sn = 0;
    double pooled_num = 0.0, pooled_den = 0.0;

    for (int64_t t = 0;; t += hop) {
        wa.Fill(t + static_cast<int64_t>(w));
        if (wa.End() < t + static_cast<int64_t>(w)) break;
        wa.Drop(t);
        bool a_signal = false;
        for (int c = 0; c < ca; ++c) {
            wa.Copy(c, t, w, abuf[static_cast<size_t>(c)].data());
            a_signal = a_signal || HasSignal(abuf[static_cast<size_t>(c)]);
        }
        // The delay found belongs to where the window's (tapered) energy is, not to its middle:
        // under a tremolo or in speech that differs by a quarter second, and with a drift by
        // frames.
        int64_t centre = t + hop;
        {
            double sum = 0.0, sw = 0.0;
            for (const std::vector<float>& ch : abuf) {
                for (size_t k = 0; k < w; ++k) {
                    double e = static_cast<double>(ch[k]) * ch[k] *
                               (0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(k) + 0.5) /
                                                     static_cast<double>(w)));
                    sum += e * static_cast<double>(k);
                    sw += e;
                }
            }
            if (sw > 0.0) centre = t + std::llround(sum / sw);
        }
        double pred = last_delay + slope * static_cast<double>(centre - last_centre);
        int64_t lo = acquiring ? -m_max : std::lround(pred) - m_track;
        int64_t range = acquiring ? m_max : m_track;
        int64_t b_from = t + lo;
        size_t b_len = w + static_cast<size_t>(2 * range);
        wb.Fill(b_from + static_cast<int64_t>(b_len));
        wb.Drop(t + std::min<int64_t>(-m_max, std::lround(pred) - m_track) - hop);
        bool b_signal = false;
        Correlator& cor = acquiring ? wide : narrow;
        bseg.resize(b_len);
        for (int c = 0; c < cb; ++c) {
            wb.Copy(c, b_from, b_len, bseg.data());
            b_signal = b_signal || HasSignal(bseg);
            if (a_signal) cor.SetB(c, bseg.data());
        }
        TrackPoint tp;
        tp.point.a_frame = centre;
        tp.has_signal = a_signal && b_signal;
        tp.segment = segment;
        if (!tp.has_signal) {
            track.points.push_back(tp);
            continue;
        }
        for (int c = 0; c < ca; ++c) cor.SetA(c, abuf[static_cast<size_t>(c)].data());

        std::vector<Link> links;
        if (acquiring || !track.any_links) {
            // Every pair on its own: which channel of B follows which is not known yet.
            std::vector<float> total(cor.lags(), 0.0F);
            std::vector<std::vector<float>> each(static_cast<size_t>(ca * cb));
            for (int i = 0; i < ca; ++i) {
                for (int j = 0; j < cb; ++j) {
                    double pair_spread = 0.0;
                    cor.Correlate({Link{i, j, 1.0F}}, &pair_corr, &pair_spread);
                    if (pair_spread < kNarrowBins) cor.Plain(&pair_corr);
                    for (size_t k = 0; k < pair_corr.size(); ++k)
                        total[k] += std::fabs(pair_corr[k]);
                    each[static_cast<size_t>(i * cb + j)] = pair_corr;
                }
            }
            Peak rough = FindPeak(total, 0, total.size() - 1);
            for (size_t p = 0; p < each.size(); ++p) {
                double v = 0.0;
                for (size_t k = rough.index > 0 ? rough.index - 1 : 0;
                     k <= std::min(rough.index + 1, total.size() - 1); ++k) {
                    if (std::fabs(each[p][k]) > std::fabs(v)) v = each[p][k];
                }
                pair_peak[p] = v;
            }
            double strongest = 0.0;
            for (double v : pair_peak) strongest = std::max(strongest, std::fabs(v));
            std::vector<double> rel(pair_peak.size());
            for (size_t p = 0; p < rel.size(); ++p)
                rel[p] = strongest > 0.0 ? pair_peak[p] / strongest : 0.0;
            // Relative peaks pick the links here; the reported map comes from the signals'
            // correlation over the whole file.
            std::vector<ChannelLink> provisional = MapChannels(ca, cb, rel);
            for (ChannelLink& l : provisional) {
                if (l.a_channel >= 0 && l.correlation < 0.25) l.a_channel = -1;
            }
            links = LinksOf(provisional);
            double spread = 0.0;
            cor.Correlate(links, &corr, &spread);
            const bool line = spread < kLineBins;
            if (line) {
                // A steady tone fits inverted half a period away as well: keep the polarity as it
                // is.
                for (Link& l : links) l.sign = 1.0F;
                for (ChannelLink& l : provisional) l.inverted = false;
                cor.Correlate(links, &corr, &spread);
            }
            Peak peak = FindPeak(corr, 0, corr.size() - 1);
            cor.Plain(&plain_corr);
            Peak plain_peak = FindPeak(plain_corr, 0, plain_corr.size() - 1);
            // A steady tone: the whitened and the plain correlation both repeat every period, and
            // nothing tells the periods apart. (A tone over broadband noise has one whitened peak.)
            bool ambiguous = line && peak.second_ratio >= kRepeatRatio &&
                             plain_peak.second_ratio >= kRepeatRatio;
            // The whitened peak can belong to a part of the signal that repeats exactly (a drum
            // sample) rather than to the whole, and a narrow-band window's is blunt: the strongest
            // few peaks of both correlations are weighed by how well the signals themselves match
            // there.
            std::vector<double> cands;
            double best_rho = -1.0;
            double best_lag =
                static_cast<double>(lo) + static_cast<double>(peak.index) + peak.offset;
            {
                struct Scored {
                    const std::vector<float>* c;
                    size_t k;
                    double rho;
                };
                std::vector<Scored> maxima;
                for (const std::vector<float>* c : {&corr, &plain_corr}) {
                    std::vector<std::pair<float, size_t>> local;
                    const float top = c == &corr ? static_cast<float>(peak.value)
                                                 : static_cast<float>(plain_peak.value);
                    for (size_t k = 1; k + 1 < c->size(); ++k) {
                        if ((*c)[k] > (*c)[k - 1] && (*c)[k] >= (*c)[k + 1] &&
                            (*c)[k] >= 0.3F * top)
                            local.emplace_back((*c)[k], k);
                    }
                    std::sort(local.begin(), local.end(), std::greater<>());
                    if (local.size() > (c == &corr ? 8U : 3U)) local.resize(c == &corr ? 8U : 3U);
                    for (const auto& m : local) maxima.push_back(Scored{c, m.second, 0.0});
                }
                for (Scored& m : maxima) {
                    m.rho = MatchAt(abuf, wb, links, t + lo + static_cast<int64_t>(m.k), &bseg);
                    best_rho = std::max(best_rho, m.rho);
                }
                // Only fits that match all but equally (an exact repetition) are candidates: a tone
                // over noise matches nearly as well a period away, and the best match is the delay.
                for (const Scored& m : maxima) {
                    if (!EqualMatch(m.rho, best_rho)) continue;
                    double lag =
                        static_cast<double>(lo) +
                        (m.rho >= kExactMatch ? static_cast<double>(m.k) : PeakPlace(*m.c, m.k));
                    if (m.rho == best_rho) best_lag = lag;
                    if (std::find_if(cands.begin(), cands.end(), [&](double x) {
                            return std::fabs(x - lag) < 1.0;
                        }) == cands.end()) {
                        cands.push_back(lag);
                    }
                }
            }
            // Of the fits that match as well, the one nearest zero (a signal that repeats fits at
            // every repetition).
            std::sort(cands.begin(), cands.end(),
                      [](double x, double y) { return std::fabs(x) < std::fabs(y); });
            // Only where B matches A as well at another lag: else the exact match decides.
            ambiguous = ambiguous && cands.size() >= 2;
            if (ambiguous) {
                const double chosen = cands[0];
                cands.clear();
                for (size_t k = 1; k + 1 < plain_corr.size(); ++k) {
                    if (plain_corr[k] > plain_corr[k - 1] && plain_corr[k] >= plain_corr[k + 1] &&
                        plain_corr[k] >= kRepeatRatio * plain_peak.value) {
                        cands.push_back(static_cast<double>(lo) + static_cast<double>(k));
                    }
                }
                // Listed around the delay taken, nearest first.
                std::sort(cands.begin(), cands.end(), [chosen](double x, double y) {
                    return std::fabs(x - chosen) < std::fabs(y - chosen);
                });
            }
            tp.second_ratio = ambiguous ? 1.0 : peak.second_ratio;
            tp.ambiguous = ambiguous;
            peak.z = std::max(peak.z, plain_peak.z);
            track.best_z = std::max(track.best_z, peak.z);
            if (!links.empty() && (peak.z >= kMinPeakZ || (line && best_rho >= kLineMatch))) {
                // Of equal fits (a steady tone's periods, an exact repetition's), the nearest zero:
                // it leaves the most overlap.
                double lag = best_lag;
                if (!cands.empty()) lag = cands[0];
                if (ambiguous) {
                    if (!ambiguous_seen) track.candidates = cands;
                    ambiguous_seen = true;
                }
                // A delay is taken when two windows agree on it (or a steady tone gives no better);
                // a window that none of the last few agrees with is no evidence.
                size_t agree = tries.size();
                for (size_t k = 0; k < tries.size(); ++k) {
                    double apart =
                        static_cast<double>(centre - track.points[tries[k].point].point.a_frame);
                    if (std::fabs(tries[k].lag - lag) <= 2.0 + kMaxDrift * apart) agree = k;
                }
                const size_t here = track.points.size();
                tp.point.delay = lag;
                tries.push_back(Try{here, lag, peak.z});
                size_t take = tries.size();
                if (ambiguous || agree < tries.size() - 1) {
                    take = tries.size() - 1;
                } else if (tries.size() > kAcquireTries) {
                    tries.erase(tries.begin());
                }
                if (take < tries.size()) {
                    const double width = 0.5 * std::max(last_width, HalfWidth(corr, peak.index));
                    if (track.any_links && std::fabs(tries[take].lag - pred) >
                                               std::max(2.0 + std::fabs(slope) * hop * 4, width)) {
                        ++segment;
                    }
                    track.any_links = true;
                    track.map = provisional;
                    for (size_t k = 0; k < tries.size(); ++k) {
                        bool with = k == take || (k == agree && agree < tries.size());
                        if (!with || tries[k].point == here) continue;
                        TrackPoint& earlier = track.points[tries[k].point];
                        earlier.point.valid = true;
                        earlier.segment = segment;
                    }
                    tp.segment = segment;
                    tp.point.valid =
                        tries[take].point == here || agree < tries.size() - 1 || ambiguous;
                    last_delay = tries[take].lag;
                    last_centre = track.points.size() > tries[take].point
                                      ? track.points[tries[take].point].point.a_frame
                                      : centre;
                    tries.clear();
                    acquiring = false;
                }
            }
        } else {
            links = LinksOf(track.map);
            double spread = 0.0;
            cor.Correlate(links, &corr, &spread);
            const bool line = spread < kLineBins;
            // A narrow-band window whose whitened correlation has no clear peak is read from the
            // plain one.
            if (spread < kNarrowBins && FindPeak(corr, 0, corr.size() - 1).second_ratio >= 0.5)
                cor.Plain(&corr);
            const int64_t centre_k = std::lround(pred) - lo;
            // Until the drift is known, the search reaches as far as the largest drift followed
            // can carry the delay since the last window with one.
            const double reach =
                slope_known
                    ? std::fabs(slope) * hop * 2.0
                    : kMaxDrift * static_cast<double>(std::max<int64_t>(centre - last_centre, hop));
            const int64_t r = std::max<int64_t>(3, static_cast<int64_t>(std::ceil(reach)) + 2);
            size_t from = static_cast<size_t>(std::max<int64_t>(0, centre_k - r));
            size_t to = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(corr.size()) - 1, centre_k + r));
            Peak all = FindPeak(corr, 0, corr.size() - 1);
            Peak near = FindPeak(corr, from, to);
            near.z = ZScore(corr, near.value);  // the near peak against the whole search
            tp.ambiguous = line && all.second_ratio >= kRepeatRatio;
            tp.second_ratio = tp.ambiguous ? 1.0 : all.second_ratio;
            const double near_rho =
                MatchAt(abuf, wb, links, t + lo + static_cast<int64_t>(near.index), &bseg);
            if (all.second_ratio >= 0.5) {
                // Peaks alike (a line spectrum): the samples' match at the near peak and at the
                // next best one tells them apart, unless both match as well.
                const size_t other = SecondMaximum(corr, near.index);
                const double other_rho =
                    other < corr.size()
                        ? MatchAt(abuf, wb, links, t + lo + static_cast<int64_t>(other), &bseg)
                        : 0.0;
                if (!EqualMatch(other_rho, near_rho) && near_rho > other_rho) {
                    tp.ambiguous = false;
                    tp.second_ratio =
                        std::clamp((1.0 - near_rho) / std::max(1.0 - other_rho, 1e-12), 0.0, 1.0);
                }
            }
            // A move counts when it is clear of the near peak's own width.
            bool far = (all.index < from || all.index > to) &&
                       std::fabs(static_cast<double>(all.index) - static_cast<double>(near.index)) >
                           0.5 * HalfWidth(corr, near.index);
            if (far && !line && all.z >= kMinPeakZ && all.second_ratio < 0.5 && !ambiguous_seen &&
                all.value > 1.5 * std::max(near.value, 0.0) &&
                MatchAt(abuf, wb, links, t + lo + static_cast<int64_t>(all.index), &bseg) >
                    MatchAt(abuf, wb, links, t + lo + static_cast<int64_t>(near.index), &bseg)) {
                // B lost or gained frames, if the next window says so too.
                double lag = static_cast<double>(lo) + PeakPlace(corr, all.index);
                tp.point.delay = lag;
                if (jump_point >= 0 && std::fabs(lag - jump_lag) <= 2.0) {
                    ++segment;
                    TrackPoint& first = track.points[static_cast<size_t>(jump_point)];
                    first.point.valid = true;
                    first.segment = segment;
                    tp.segment = segment;
                    tp.point.valid = true;
                    jump_point = -1;
                } else {
                    jump_point = static_cast<int64_t>(track.points.size());
                    jump_lag = lag;
                    track.points.push_back(tp);
                    continue;
                }
            } else if (near.z >= kMinPeakZ || (line && near_rho >= kLineMatch)) {
                // B equal to A at a whole lag (a copy) is that lag, not an interpolated peak.
                tp.point.delay = near_rho >= kExactMatch
                                     ? static_cast<double>(lo) + static_cast<double>(near.index)
                                     : static_cast<double>(lo) +
                                           PeakPlace(corr, near.index,
                                                     std::fabs(slope) * static_cast<double>(w));
                tp.point.valid = true;
                jump_point = -1;
            }
            if (tp.point.valid) last_width = HalfWidth(corr, near.index);
        }

        {
            const int64_t k = std::llround(tp.point.delay) - lo;
            if (k >= 0 && k < static_cast<int64_t>(corr.size()))
                tp.width = std::max(1.0, HalfWidth(corr, static_cast<size_t>(k)));
        }
        if (tp.point.valid) {
            invalid_run = 0;
            // Slope: pooled over the segments seen, each segment's points about its own mean.
            if (!track.points.empty()) {
                // Start the running sums over when a new segment starts.
                int prev_seg = -1;
                for (auto it = track.points.rbegin(); it != track.points.rend(); ++it) {
                    if (it->point.valid) {
                        prev_seg = it->segment;
                        break;
                    }
                }
                if (prev_seg != tp.segment) {
                    if (sn >= 2) {
                        pooled_num += sxy - sx * sy / sn;
                        pooled_den += sxx - sx * sx / sn;
                    }
                    sx = sy = sxx = sxy = 0;
                    sn = 0;
                }
            }
            double x = static_cast<double>(centre);
            sx += x;
            sy += tp.point.delay;
            sxx += x * x;
            sxy += x * tp.point.delay;
            ++sn;
            double num = pooled_num + (sn >= 2 ? sxy - sx * sy / sn : 0.0);
            double den = pooled_den + (sn >= 2 ? sxx - sx * sx / sn : 0.0);
            // Drift needs a few seconds of points before it steers the search.
            if (den > 0.0 && den > 4.0 * ra * ra) {
                slope = std::clamp(num / den, -kMaxDrift, kMaxDrift);
                slope_known = true;
            }
            last_delay = tp.point.delay;
            last_centre = centre;

            // Every fourth window (and the first few) adds to the channel map's coherence.
            int64_t lag = std::lround(tp.point.delay);
            if (coherence.windows() < 8 || (valid_count % 4) == 0) {
                for (size_t off = 0; off + kCoherenceLen <= w; off += kCoherenceLen) {
                    double d =
                        tp.point.delay +
                        slope * static_cast<double>(
                                    t + static_cast<int64_t>(off + kCoherenceLen / 2) - centre);
                    int64_t whole = static_cast<int64_t>(std::floor(d));
                    coherence.Add(abuf, off, wb, t + static_cast<int64_t>(off) + whole,
                                  d - static_cast<double>(whole));
                }
                coherence.EndWindow();
            }
            ++valid_count;
            // Time-domain pair sums at this delay, for the gains.
            bseg.resize(w);
            for (int j = 0; j < cb; ++j) {
                wb.Copy(j, t + lag, w, bseg.data());
                double eb = 0.0;
                for (size_t k = 0; k < w; ++k) eb += static_cast<double>(bseg[k]) * bseg[k];
                sums.eb[static_cast<size_t>(j)] += eb;
                for (int i = 0; i < ca; ++i) {
                    const std::vector<float>& av = abuf[static_cast<size_t>(i)];
                    double cross = 0.0;
                    for (size_t k = 0; k < w; ++k) cross += static_cast<double>(av[k]) * bseg[k];
                    sums.cross[static_cast<size_t>(i * cb + j)] += cross;
                }
            }
            for (int i = 0; i < ca; ++i) {
                double ea = 0.0;
                for (float v : abuf[static_cast<size_t>(i)]) ea += static_cast<double>(v) * v;
                sums.ea[static_cast<size_t>(i)] += ea;
            }
        } else if (!acquiring && ++invalid_run >= 4) {
            acquiring = true;
            tries.clear();
            invalid_run = 0;
        }
        track.points.push_back(tp);
    }
    track.frames_a = wa.End();

    if (track.any_links) {
        track.map = MapChannels(ca, cb, coherence.Scores());
        std::vector<std::pair<int, int>> mapped;
        for (const ChannelLink& l : track.map) {
            if (l.a_channel >= 0) mapped.emplace_back(l.a_channel, l.b_channel);
        }
        track.power_gain = coherence.Gain(mapped);
        track.gains.assign(static_cast<size_t>(cb), 1.0);
        for (const ChannelLink& l : track.map) {
            if (l.a_channel < 0) continue;
            double ea = sums.ea[static_cast<size_t>(l.a_channel)];
            if (ea > 0.0) {
                track.gains[static_cast<size_t>(l.b_channel)] =
                    std::fabs(sums.cross[static_cast<size_t>(l.a_channel * cb + l.b_channel)]) / ea;
            }
        }
    }
    return track;
}

// Fits one slope for all segments and an intercept for each, leaving out points that stray.
void FitDelay(const Track& track, CompareResult* result) {
    int segments = 0;
    for (const TrackPoint& p : track.points) segments = std::max(segments, p.segment + 1);
    std::vector<bool> use(track.points.size());
    for (size_t k = 0; k < use.size(); ++k) use[k] = track.points[k].point.valid;
    double slope = 0.0;
    std::vector<double> intercept(static_cast<size_t>(segments), 0.0);
    std::vector<int> count(static_cast<size_t>(segments), 0);
    // Each point weighs by its precision: a narrow-band window's wide peak counts for little.
    std::vector<double> weight(track.points.size());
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
        // Over less than a few seconds, the windows' own scatter would pass for a drift.
        int64_t first = -1, last = -1;
        for (size_t k = 0; k < use.size(); ++k) {
            if (!use[k]) continue;
            if (first < 0) first = track.points[k].point.a_frame;
            last = track.points[k].point.a_frame;
        }
        if (last - first < 3 * static_cast<int64_t>(result->rate_a)) slope = 0.0;
        for (size_t s = 0; s < mx.size(); ++s) intercept[s] = my[s] - slope * mx[s];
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
    result->slope = slope;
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

// ---- the second pass: gain and residual over time
// ------------------------------------------------

struct LevelSums {
    double ea = 0.0, eb = 0.0, cross = 0.0, n = 0.0;
    std::vector<float> per_link;  // ea, eb, cross of each link in turn, to tell which channel parts
};

class LevelPass {
  public:
    LevelPass(FrameSource* a, FrameSource* b, const std::vector<ChannelLink>& map,
              const std::vector<double>& gains, CompareResult* result)
        : wa_(a), wb_(b), links_(LinksOf(map)), gains_(gains), result_(result) {}

    // Runs over A in windows of `block` frames; returns one LevelSums per window.
    std::vector<LevelSums> Run(int64_t block, int64_t window, int columns, int64_t total) {
        std::vector<LevelSums> out;
        Envelope& env_a = result_->envelope_a;
        Envelope& env_b = result_->envelope_b;
        if (columns > 0 && total > 0) {
            for (Envelope* e : {&env_a, &env_b}) {
                e->min.assign(static_cast<size_t>(columns), 0.0F);
                e->max.assign(static_cast<size_t>(columns), 0.0F);
            }
        } else {
            columns = 0;
        }
        size_t next_change = 1;
        int64_t overlap_start = -1, overlap_end = 0;
        // A resampled B rings for a few milliseconds at its cut ends: they are left out.
        const int64_t edge =
            result_->rate_a != result_->rate_b ? result_->rate_a / 100 : kInterpHalf;
        for (int64_t t = 0;; t += block) {
            wa_.Fill(t + block);
            int64_t end = std::min(t + block, wa_.End());
            if (end <= t) break;
            while (next_change < result_->segments.size() &&
                   result_->segments[next_change].a_start - window <= end + block) {
                Refine(next_change, window);
                ++next_change;
            }
            LevelSums sums;
            sums.per_link.assign(3 * links_.size(), 0.0F);
            for (int64_t s = t; s < end;) {
                size_t seg = SegmentAt(*result_, static_cast<double>(s));
                int64_t stop = std::min(end, s + kSubBlock);
                if (seg + 1 < result_->segments.size())
                    stop = std::min(stop, std::max(s + 1, result_->segments[seg + 1].a_start));
                double d = DelayAt(*result_, seg, 0.5 * static_cast<double>(s + stop));
                // A delay within a few hundredths of a whole frame is taken as whole: the
                // estimate's own error is that large, and whole frames need no interpolation.
                if (std::fabs(d - std::round(d)) < 0.03) d = std::round(d);
                double base = std::floor(d);
                double frac = d - base;
                double weights[2 * kInterpHalf];
                for (int k = 0; k < 2 * kInterpHalf; ++k)
                    weights[k] = Lanczos(frac - (k - kInterpHalf + 1));
                int64_t shift = static_cast<int64_t>(base);
                wb_.Fill(stop + shift + kInterpHalf + 1);
                for (int64_t f = s; f < stop; ++f) {
                    int64_t bi = f + shift;
                    size_t col = 0;
                    if (columns > 0) {
                        col = static_cast<size_t>(
                            std::min<int64_t>(columns - 1, f * columns / total));
                        for (const Link& l : links_) {
                            float av = wa_.At(l.a, f);
                            env_a.min[col] = std::min(env_a.min[col], av);
                            env_a.max[col] = std::max(env_a.max[col], av);
                        }
                    }
                    if (bi < edge || (wb_.Ended() && bi >= wb_.End() - edge)) continue;
                    if (overlap_start < 0) overlap_start = f;
                    overlap_end = f + 1;
                    if (piece_a_.size() != links_.size()) {
                        piece_a_.assign(links_.size(), std::vector<float>(piece_gain.len()));
                        piece_b_.assign(links_.size(), std::vector<float>(piece_gain.len()));
                    }
                    if (f != piece_next_) piece_fill_ = 0;  // a piece is made of consecutive frames
                    size_t li = 0;
                    for (const Link& l : links_) {
                        double bv = 0.0;
                        for (int k = 0; k < 2 * kInterpHalf; ++k)
                            bv += weights[k] * wb_.At(l.b, bi + k - kInterpHalf + 1);
                        if (columns > 0) {
                            env_b.min[col] = std::min(env_b.min[col], static_cast<float>(bv));
                            env_b.max[col] = std::max(env_b.max[col], static_cast<float>(bv));
                        }
                        bv *= l.sign;
                        double av = wa_.At(l.a, f);
                        sums.ea += av * av;
                        sums.eb += bv * bv;
                        sums.cross += av * bv;
                        sums.per_link[3 * li] += static_cast<float>(av * av);
                        sums.per_link[3 * li + 1] += static_cast<float>(bv * bv);
                        sums.per_link[3 * li + 2] += static_cast<float>(av * bv);
                        piece_a_[li][piece_fill_] = static_cast<float>(av);
                        piece_b_[li][piece_fill_] = static_cast<float>(bv);
                        ++li;
                    }
                    piece_next_ = f + 1;
                    if (++piece_fill_ == piece_gain.len()) {
                        for (size_t k = 0; k < links_.size(); ++k)
                            piece_gain.Add(piece_a_[k].data(), piece_b_[k].data());
                        piece_gain.EndPiece();
                        piece_fill_ = 0;
                    }
                    sums.n += 1.0;
                }
                s = stop;
            }
            out.push_back(sums);
            wa_.Drop(t - window);
            double dmin = std::numeric_limits<double>::infinity();
            for (const DelaySegment& seg : result_->segments)
                dmin = std::min(dmin, seg.intercept + result_->slope * static_cast<double>(t));
            wb_.Drop(t + static_cast<int64_t>(std::floor(dmin)) - window - kInterpHalf - 1);
        }
        result_->overlap_start = std::max<int64_t>(overlap_start, 0);
        result_->overlap_end = overlap_end;
        result_->frames_a = wa_.End();
        return out;
    }

  private:
    // Finds the frame where segment `next` takes over from the one before: the split that makes
    // the smallest total error, the old delay before it and the new one after.
    void Refine(size_t next, int64_t window) {
        DelaySegment& seg = result_->segments[next];
        int64_t from = std::max<int64_t>(0, seg.a_start - window);
        int64_t to = seg.a_start + window;
        wa_.Fill(to);
        to = std::min(to, wa_.End());
        if (to <= from) return;
        double d_old = DelayAt(*result_, next - 1, static_cast<double>(seg.a_start));
        double d_new = DelayAt(*result_, next, static_cast<double>(seg.a_start));
        int64_t shift_old = std::lround(d_old), shift_new = std::lround(d_new);
        wb_.Fill(to + std::max(shift_old, shift_new) + 1);
        std::vector<double> old_cum(static_cast<size_t>(to - from) + 1, 0.0),
            new_cum(old_cum.size(), 0.0);
        for (int64_t f = from; f < to; ++f) {
            double eo = 0.0, en = 0.0;
            for (const Link& l : links_) {
                double g = gains_[static_cast<size_t>(l.b)];
                double av = g * wa_.At(l.a, f);
                double bo = l.sign * wb_.At(l.b, f + shift_old) - av;
                double bn = l.sign * wb_.At(l.b, f + shift_new) - av;
                eo += bo * bo;
                en += bn * bn;
            }
            size_t k = static_cast<size_t>(f - from);
            old_cum[k + 1] = old_cum[k] + eo;
            new_cum[k + 1] = new_cum[k] + en;
        }
        // Where B lost frames, the stretch of A they held fits neither delay: it is left out, and
        // the split is where that stretch starts.
        const size_t lost = static_cast<size_t>(std::max<int64_t>(0, shift_old - shift_new));
        double best = std::numeric_limits<double>::infinity();
        size_t split = 0;
        for (size_t k = 0; k < old_cum.size(); ++k) {
            double cost =
                old_cum[k] + (new_cum.back() - new_cum[std::min(k + lost, new_cum.size() - 1)]);
            if (cost < best) {
                best = cost;
                split = k;
            }
        }
        seg.a_start = from + static_cast<int64_t>(split);
    }

    StreamWindow wa_, wb_;
    std::vector<Link> links_;
    std::vector<double> gains_;
    CompareResult* result_;

  public:
    PieceGain piece_gain{kCoherenceLen};

  private:
    // The current piece of A and of B aligned, per link, for piece_gain.
    std::vector<std::vector<float>> piece_a_, piece_b_;
    size_t piece_fill_ = 0;
    int64_t piece_next_ = -1;  // the frame that continues the piece
};

int64_t ToB(const CompareResult& r, double a_rate_frames) {
    return static_cast<int64_t>(std::llround(a_rate_frames * r.rate_b / r.rate_a));
}

void AddEvent(CompareResult* r, const std::string& kind, int64_t a_start, int64_t a_end,
              double confidence, std::vector<std::pair<std::string, double>> evidence,
              std::string detail, int channel = -1) {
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

// Level changes and stretches where B does not follow A, from the level windows.
void FindParting(const std::vector<LevelSums>& sums, int64_t block, const CompareSettings& settings,
                 CompareResult* r) {
    const size_t n = sums.size();
    std::vector<double> ea_all, eb_all;
    for (const LevelSums& s : sums) {
        if (s.n <= 0.0) continue;
        ea_all.push_back(s.ea / s.n);
        eb_all.push_back(s.eb / s.n);
    }
    const double loud_a = Percentile(ea_all, 0.95);
    const double loud_b = Percentile(eb_all, 0.95);
    std::vector<bool> active(n, false);
    std::vector<double> gain(n, 0.0), rho(n, 0.0), resid(n, 0.0);
    std::vector<double> gains_db, resids;
    for (size_t k = 0; k < n; ++k) {
        const LevelSums& s = sums[k];
        if (s.n < 0.5 * static_cast<double>(block)) continue;
        double ea = s.ea / s.n, eb = s.eb / s.n, c = s.cross / s.n;
        active[k] = loud_a > 0.0 && ea >= loud_a * 1e-4 && ea > 1e-14;
        if (active[k]) {
            rho[k] = (ea > 0.0 && eb > 0.0) ? c / std::sqrt(ea * eb) : 0.0;
            gain[k] = c > 0.0 ? 20.0 * std::log10(c / ea) : -120.0;
            if (rho[k] >= 0.5) gains_db.push_back(gain[k]);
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
    const double g = std::isfinite(r->gain_db) ? std::pow(10.0, r->gain_db / 20.0) : 0.0;
    const double resid_median = Median(resids);

    // 0 nothing, 1 level dip, 2 level rise, 3 not following.
    std::vector<int> state(n, 0);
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
        lp.gain_db = active[k] ? static_cast<float>(std::max(-60.0, gain[k] - r->gain_db)) : 0.0F;
        lp.residual_db =
            static_cast<float>(std::max(-120.0, Db(resid[k] / std::max(loud_b, 1e-30))));
        r->levels.push_back(lp);
        bool dropped = active[k] && eb < 1e-3 * g * g * ea;
        // A residual that jumps while the window still correlates well is an error of alignment
        // or interpolation at high frequencies, not B going its own way.
        bool jumped = resid[k] >= 10.0 * resid_median && resid[k] >= 1e-3 * loud_b &&
                      resid[k] > 0.0 && rho[k] < 0.9;
        if (dropped || jumped) {
            state[k] = 3;
        } else if (active[k] && rho[k] >= 0.5) {
            double dev = gain[k] - r->gain_db;
            if (dev <= -settings.level_change_db) state[k] = 1;
            if (dev >= settings.level_change_db) state[k] = 2;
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
        if (kind == 3) {
            // Against a typical residual of nothing (B equals A elsewhere) there is no ratio: the
            // figure is left out rather than made up.
            double worst = -std::numeric_limits<double>::infinity(), rmin = 1.0;
            for (size_t j = k; j < e; ++j) {
                if (resid_median > 0.0 && resid[j] > 0.0)
                    worst = std::max(worst, Db(resid[j] / resid_median));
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

}  // namespace

MemorySource::MemorySource(int rate, std::vector<std::vector<float>> channels)
    : rate_(rate), data_(std::move(channels)) {}

size_t MemorySource::Read(float* out, size_t max_frames) {
    if (data_.empty()) return 0;
    size_t n = std::min(max_frames, data_[0].size() - position_);
    const size_t ch = data_.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = data_[c][position_ + i];
    }
    position_ += n;
    return n;
}

std::unique_ptr<FrameSource> Resample(std::unique_ptr<FrameSource> inner, int out_rate,
                                      std::string* error) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(inner->rate(), out_rate, static_cast<unsigned>(inner->channels()),
                              &err, &io, &quality, nullptr);
    if (soxr == nullptr || err != nullptr) {
        *error = std::string("cannot resample: ") + (err != nullptr ? err : "soxr_create failed");
        if (soxr != nullptr) soxr_delete(soxr);
        return nullptr;
    }
    return std::make_unique<ResampledSource>(std::move(inner), out_rate, soxr);
}

int64_t BFrameOf(const CompareResult& r, int64_t a_frame) {
    if (r.segments.empty() || r.rate_a <= 0) return a_frame;
    double x = static_cast<double>(a_frame);
    return ToB(r, x + DelayAt(r, SegmentAt(r, x), x));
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

CompareResult Compare(FrameSource* a, FrameSource* b, int rate_b, const CompareSettings& settings) {
    CompareResult r;
    r.rate_a = a->rate();
    r.rate_b = rate_b;
    // Each file must hold one tracking window (A's shrinks when A is short).
    {
        const int64_t fa = a->frames(), fb = b->frames();
        int64_t need = std::lround(settings.window_s * r.rate_a);
        if (fa > 0 && need * 2 > fa) need = std::max<int64_t>(1024, fa / 2);
        need = std::max<int64_t>(need, 256);
        r.min_length_s = static_cast<double>(need) / r.rate_a;
        if ((fa >= 0 && fa < need) || (fb >= 0 && fb < need)) {
            r.too_short = fb >= 0 && fb < need ? 'B' : 'A';
            r.frames_a = std::max<int64_t>(fa, 0);
            return r;
        }
    }
    Track track = TrackDelay(a, b, settings);
    r.frames_a = track.frames_a;
    if (!a->error().empty() || !b->error().empty()) {
        r.error = !a->error().empty() ? a->error() : b->error();
        return r;
    }
    const double to_b = static_cast<double>(rate_b) / r.rate_a;
    r.searched_s = std::min(settings.max_delay_s, kMaxSearchS);
    r.best_z = track.best_z;
    for (const ChannelLink& l : track.map)
        r.best_correlation = std::max(r.best_correlation, l.correlation);
    // A relation needs a channel of B that a channel of A predicts, over the windows that gave
    // the delay: a peak in one window's correlation is not evidence enough.
    bool linked = false;
    for (const ChannelLink& l : track.map) linked = linked || l.a_channel >= 0;
    if (!track.any_links || !linked) return r;
    r.found = true;
    r.channel_map = track.map;
    FitDelay(track, &r);
    if (r.segments.empty()) return NotFound(r);

    int with_signal = 0, valid = 0, ambiguous = 0;
    std::vector<double> distinct;
    for (const TrackPoint& p : track.points) {
        if (p.has_signal) ++with_signal;
        if (!p.point.valid) continue;
        ++valid;
        if (p.ambiguous) ++ambiguous;
        distinct.push_back(std::clamp(1.0 - p.second_ratio, 0.0, 1.0));
        r.track.push_back(p.point);
    }
    r.valid_windows = valid;
    r.signal_windows = with_signal;
    if (static_cast<double>(valid) < kMinValidShare * with_signal) {
        // A few windows that agree by chance, with the rest finding nothing there.
        r = NotFound(r);
        return r;
    }
    r.ambiguous = valid > 0 && ambiguous * 2 >= valid && track.candidates.size() >= 2;
    if (r.ambiguous) {
        for (size_t k = 0; k < track.candidates.size() && k < 8; ++k)
            r.candidates.push_back(track.candidates[k] * to_b);
        std::vector<double> sorted(
            track.candidates.begin(),
            track.candidates.begin() +
                static_cast<std::ptrdiff_t>(std::min<size_t>(track.candidates.size(), 16)));
        std::sort(sorted.begin(), sorted.end());
        std::vector<double> gaps;
        for (size_t k = 1; k < sorted.size(); ++k) gaps.push_back(sorted[k] - sorted[k - 1]);
        r.period_frames = Median(gaps) * to_b;
    }
    r.confidence = with_signal > 0 ? Median(distinct) * valid / with_signal : 0.0;
    r.drift_ppm = r.slope * 1e6;
    r.delay_frames = r.segments[0].intercept * to_b;
    r.delay_ms = r.segments[0].intercept * 1000.0 / r.rate_a;

    // The second pass reads both from the start again.
    if (!a->Rewind() || !b->Rewind()) {
        r.error = "cannot read the files a second time";
        return r;
    }
    const int64_t block = std::max<int64_t>(16, std::lround(settings.level_window_s * r.rate_a));
    const int64_t window = std::max<int64_t>(block, std::lround(settings.window_s * r.rate_a));
    LevelPass pass(a, b, track.map, track.gains, &r);
    std::vector<LevelSums> sums = pass.Run(block, window, settings.envelope_columns, a->frames());
    if (!a->error().empty() || !b->error().empty()) {
        r.error = !a->error().empty() ? a->error() : b->error();
        return r;
    }
    r.frames_b = b->frames() >= 0 ? b->frames() : 0;

    for (size_t s = 1; s < r.segments.size(); ++s) {
        DelayChange c;
        c.a_frame = r.segments[s].a_start;
        double x = static_cast<double>(c.a_frame);
        double before = DelayAt(r, s - 1, x), after = DelayAt(r, s, x);
        c.b_frame = ToB(r, x + before);
        c.before = before * to_b;
        c.after = after * to_b;
        r.delay_changes.push_back(c);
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
        r.events.push_back(e);
    }

    bool mapped_other = false;
    std::string map_detail;
    for (const ChannelLink& l : r.channel_map) {
        if (l.a_channel != l.b_channel || l.inverted) mapped_other = true;
        if (!map_detail.empty()) map_detail += ", ";
        map_detail +=
            "B" + std::to_string(l.b_channel) +
            (l.a_channel < 0
                 ? " follows none"
                 : (std::string(l.inverted ? "=-A" : "=A") + std::to_string(l.a_channel)));
    }
    if (mapped_other) {
        CompareEvent e;
        e.kind = "channel_map";
        e.a_end = r.frames_a;
        e.b_end = BFrameOf(r, r.frames_a);
        double worst = 1.0;
        for (const ChannelLink& l : r.channel_map) worst = std::min(worst, l.correlation);
        e.confidence =
            std::clamp(r.channel_map.empty() ? 0.0 : 1.0 - 0.5 * (1.0 - worst), 0.0, 1.0);
        e.detail = map_detail;
        r.events.push_back(e);
    }

    std::vector<int> link_b;
    for (const Link& l : LinksOf(track.map)) link_b.push_back(l.b);
    // The lanes and the typical gain from all linked channels together; the events from each
    // channel on its own (a sag on one channel is not B parting from A on all), merged where every
    // channel has the same one.
    const size_t before = r.events.size();
    FindParting(sums, block, settings, &r);
    if (link_b.size() >= 2) {
        r.events.resize(before);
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
                r.events.push_back(e);
            }
        }
    }
    // The gain reported is the coherent one: filtering, noise and a fractional delay do not
    // lower it as they lower a gain fitted sample by sample (which the level windows use only
    // against their own median).
    const double power_gain = pass.piece_gain.Gain();
    if (power_gain > 0.0) r.gain_db = 10.0 * std::log10(power_gain);
    std::stable_sort(
        r.events.begin(), r.events.end(),
        [](const CompareEvent& x, const CompareEvent& y) { return x.a_start < y.a_start; });
    return r;
}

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
