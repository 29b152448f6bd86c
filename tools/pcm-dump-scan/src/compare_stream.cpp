// The compare mode's sources (B converted to A's rate, frames held in memory) and its small
// statistics.
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "compare_parts.h"

namespace scan {

namespace {

class ResampledSource final : public Reader {
  public:
    ResampledSource(std::unique_ptr<Reader> inner, int out_rate, soxr_t soxr)
        : inner_(std::move(inner)), soxr_(soxr) {
        path_ = inner_->path();
        raw_ = inner_->raw();
        stream_ = inner_->stream();
        format_.rate = out_rate;
        format_.channels = inner_->format().channels;
        format_.encoding = Encoding::kFloat;  // what soxr gives
        const int64_t n = inner_->frames();
        frames_ =
            n < 0 ? -1
                  : static_cast<int64_t>(static_cast<double>(n) * out_rate / inner_->format().rate);
    }
    ~ResampledSource() override { soxr_delete(soxr_); }
    ResampledSource(const ResampledSource&) = delete;
    ResampledSource& operator=(const ResampledSource&) = delete;

    bool Seek(int64_t frame) override {
        if (frame != 0 || !inner_->Seek(0)) return false;
        soxr_clear(soxr_);
        pending_ = 0;
        in_pos_ = 0;
        inner_ended_ = false;
        drained_ = false;
        return true;
    }

  protected:
    size_t ReadFrames(float* out, size_t max_frames) override {
        const size_t ch = static_cast<size_t>(format_.channels);
        size_t produced = 0;
        while (produced < max_frames && !drained_) {
            if (pending_ == 0 && !inner_ended_) {
                in_.resize(kChunk * ch);
                pending_ = inner_->Read(in_.data(), kChunk);
                in_pos_ = 0;
                if (error_.empty()) error_ = inner_->error();
                if (pending_ == 0) inner_ended_ = true;
            }
            size_t used = 0;
            size_t made = 0;
            const float* in = pending_ > 0 ? in_.data() + in_pos_ * ch : nullptr;
            // A null input tells soxr that the input has ended: it then flushes what it holds.
            soxr_error_t err = soxr_process(soxr_, in, pending_, &used, out + produced * ch,
                                            max_frames - produced, &made);
            if (err != nullptr) {
                error_ = std::string("cannot resample: ") + err;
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

  private:
    static constexpr size_t kChunk = 4096;
    std::unique_ptr<Reader> inner_;
    soxr_t soxr_;
    std::vector<float> in_;
    size_t pending_ = 0;
    size_t in_pos_ = 0;
    bool inner_ended_ = false;
    bool drained_ = false;
};

}  // namespace

MemorySource::MemorySource(int rate, std::vector<std::vector<float>> channels)
    : data_(std::move(channels)) {
    format_.rate = rate;
    format_.channels = static_cast<int>(data_.size());
    format_.encoding = Encoding::kFloat;
    frames_ = data_.empty() ? 0 : static_cast<int64_t>(data_[0].size());
}

bool MemorySource::Seek(int64_t frame) {
    if (frame < 0 || frame > frames_) return false;
    position_ = static_cast<size_t>(frame);
    return true;
}

size_t MemorySource::ReadFrames(float* out, size_t max_frames) {
    if (data_.empty()) return 0;
    size_t n = std::min(max_frames, data_[0].size() - position_);
    const size_t ch = data_.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = data_[c][position_ + i];
    }
    position_ += n;
    return n;
}

std::unique_ptr<Reader> Resample(std::unique_ptr<Reader> inner, int out_rate, std::string* error) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t soxr =
        soxr_create(inner->format().rate, out_rate, static_cast<unsigned>(inner->format().channels),
                    &err, &io, &quality, nullptr);
    if (soxr == nullptr || err != nullptr) {
        *error = std::string("cannot resample: ") + (err != nullptr ? err : "soxr_create failed");
        if (soxr != nullptr) soxr_delete(soxr);
        return nullptr;
    }
    return std::make_unique<ResampledSource>(std::move(inner), out_rate, soxr);
}

namespace cmp {

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// ---- cross-correlation -----------------------------------------------------------------------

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

double Lanczos(double x) {
    if (std::fabs(x) < 1e-9) return 1.0;
    if (std::fabs(x) >= kInterpHalf) return 0.0;
    double px = kPi * x;
    return kInterpHalf * std::sin(px) * std::sin(px / kInterpHalf) / (px * px);
}

bool HasSignal(const std::vector<float>& x) {
    for (float v : x) {
        if (v != 0.0F) return true;
    }
    return false;
}

}  // namespace cmp

}  // namespace scan
