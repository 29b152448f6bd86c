#include "reader.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scan {
namespace {

constexpr size_t kChunkFrames = 4096;

class RawReader final : public Reader {
  public:
    RawReader(const std::string& path, const Format& format, std::FILE* file, int64_t bytes)
        : file_(file) {
        path_ = path;
        format_ = format;
        raw_ = true;
        frames_ = bytes / format.BytesPerFrame();
        or_bits_.assign(static_cast<size_t>(format.channels), 0);
    }
    ~RawReader() override { std::fclose(file_); }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    size_t Read(float* out, size_t max_frames) override {
        const size_t frame_bytes = static_cast<size_t>(format_.BytesPerFrame());
        const size_t channels = static_cast<size_t>(format_.channels);
        size_t done = 0;
        while (done < max_frames && position_ < frames_) {
            size_t want = std::min(max_frames - done, kChunkFrames);
            want = std::min(want, static_cast<size_t>(frames_ - position_));
            bytes_.resize(want * frame_bytes);
            const size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_);
            const size_t frames = got / frame_bytes;
            if (frames == 0) {
                if (std::ferror(file_)) error_ = std::string("read error: ") + std::strerror(errno);
                break;
            }
            const size_t samples = frames * channels;
            float* dst = out + done * channels;
            if (format_.IsFloat()) {
                DecodeSamples(bytes_.data(), samples, format_, dst);
                for (size_t i = 0; i < samples; ++i) {
                    const double v = std::fabs(static_cast<double>(dst[i])) * 2147483648.0;
                    or_bits_[i % channels] |= v >= 4294967295.0 ? 0xFFFFFFFFu
                                              : v == v          ? static_cast<uint32_t>(v)
                                                                : 0u;
                }
            } else {
                ints_.resize(samples);
                DecodeSamplesLeftJustified(bytes_.data(), samples, format_, ints_.data());
                constexpr float kScale = 1.0f / 2147483648.0f;
                for (size_t i = 0; i < samples; ++i) dst[i] = static_cast<float>(ints_[i]) * kScale;
                NoteBits(ints_.data(), frames);
            }
            done += frames;
            position_ += static_cast<int64_t>(frames);
            if (got != bytes_.size()) break;
        }
        return done;
    }

    bool Seek(int64_t frame) override {
        if (frame < 0 || frame > frames_) return false;
        if (fseeko(file_, static_cast<off_t>(frame * format_.BytesPerFrame()), SEEK_SET) != 0) {
            return false;
        }
        position_ = frame;
        return true;
    }

  private:
    std::FILE* file_;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> ints_;
};

class SndfileReader final : public Reader {
  public:
    SndfileReader(const std::string& path, SNDFILE* file, const SF_INFO& info) : file_(file) {
        path_ = path;
        raw_ = false;
        frames_ = info.frames;
        format_.rate = info.samplerate;
        format_.channels = info.channels;
        format_.big_endian = (info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG;
        switch (info.format & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_S8:
                format_.encoding = Encoding::kS8;
                break;
            case SF_FORMAT_PCM_U8:
                format_.encoding = Encoding::kU8;
                break;
            case SF_FORMAT_PCM_16:
                format_.encoding = Encoding::kS16;
                break;
            case SF_FORMAT_PCM_24:
                format_.encoding = Encoding::kS24_3;
                break;
            case SF_FORMAT_PCM_32:
                format_.encoding = Encoding::kS32;
                break;
            case SF_FORMAT_DOUBLE:
                format_.encoding = Encoding::kFloat64;
                break;
            default:
                format_.encoding = Encoding::kFloat;
                break;  // float, and coded formats
        }
        floats_ = format_.IsFloat();
        or_bits_.assign(static_cast<size_t>(format_.channels), 0);
    }
    ~SndfileReader() override { sf_close(file_); }
    SndfileReader(const SndfileReader&) = delete;
    SndfileReader& operator=(const SndfileReader&) = delete;

    size_t Read(float* out, size_t max_frames) override {
        const size_t channels = static_cast<size_t>(format_.channels);
        if (floats_) {
            const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(max_frames));
            if (got <= 0) return 0;
            for (size_t i = 0; i < static_cast<size_t>(got) * channels; ++i) {
                const double v = std::fabs(static_cast<double>(out[i])) * 2147483648.0;
                or_bits_[i % channels] |= v >= 4294967295.0 ? 0xFFFFFFFFu
                                          : v == v          ? static_cast<uint32_t>(v)
                                                            : 0u;
            }
            return static_cast<size_t>(got);
        }
        ints_.resize(max_frames * channels);
        // libsndfile's integer reads are left-justified in 32 bits, whatever the file's width.
        const sf_count_t got =
            sf_readf_int(file_, ints_.data(), static_cast<sf_count_t>(max_frames));
        if (got <= 0) return 0;
        constexpr float kScale = 1.0f / 2147483648.0f;
        const size_t samples = static_cast<size_t>(got) * channels;
        for (size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(ints_[i]) * kScale;
        NoteBits(ints_.data(), static_cast<size_t>(got));
        return static_cast<size_t>(got);
    }

    bool Seek(int64_t frame) override { return sf_seek(file_, frame, SEEK_SET) == frame; }

  private:
    SNDFILE* file_;
    bool floats_ = false;
    std::vector<int32_t> ints_;
};

// The signatures of the containers libsndfile reads that a dump might come as.
bool HasHeader(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char head[12] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got < 4) return false;
    auto is = [&](const char* magic) { return std::memcmp(head, magic, 4) == 0; };
    // WAV (and RIFX, RF64, Wave64), AIFF, FLAC, Ogg, AU, CAF, WavPack.
    return is("RIFF") || is("RIFX") || is("RF64") || is("riff") || is("FORM") || is("fLaC") ||
           is("OggS") || is(".snd") || is("caff") || is("wvpk");
}

}  // namespace

void Reader::NoteBits(const int32_t* left_justified, size_t frames) {
    const size_t channels = or_bits_.size();
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < channels; ++c) {
            const int32_t v = left_justified[f * channels + c];
            or_bits_[c] |= v < 0 ? ~static_cast<uint32_t>(v) + 1u : static_cast<uint32_t>(v);
        }
    }
}

int Reader::BitsUsed(int channel) const {
    if (channel < 0 || static_cast<size_t>(channel) >= or_bits_.size()) return 0;
    const uint32_t bits = or_bits_[static_cast<size_t>(channel)];
    if (bits == 0) return 0;
    return 32 - __builtin_ctz(bits);
}

std::unique_ptr<Reader> Reader::Open(const std::string& path, const FormatOverrides& overrides,
                                     std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a directory";
        return nullptr;
    }
    const bool overridden = overrides.rate || overrides.channels || overrides.format;
    // Only a file that starts with a container's signature goes to libsndfile: its own detection
    // also takes raw PCM for MPEG or other headerless formats now and then.
    if (HasHeader(path)) {
        if (overridden) {
            *error = path +
                     ": the file's header gives its format; --rate, --channels and --format are "
                     "for raw dumps";
            return nullptr;
        }
        SF_INFO info{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        if (sf == nullptr) {
            *error = path + ": " + sf_strerror(nullptr);
            return nullptr;
        }
        return std::unique_ptr<Reader>(new SndfileReader(path, sf, info));
    }

    Format format;
    std::string name_error;
    const bool named = ParseTapName(path, &format, &name_error);
    if (overrides.rate) format.rate = *overrides.rate;
    if (overrides.channels) format.channels = *overrides.channels;
    if (overrides.format && !ParseFormatName(*overrides.format, &format)) {
        *error = "unknown --format '" + *overrides.format +
                 "' (one of S8 U8 S16_LE S16_BE U16_LE U16_BE S24_LE S24_BE S24_3LE S24_3BE S32_LE "
                 "S32_BE U32_LE U32_BE FLOAT_LE FLOAT_BE FLOAT64_LE FLOAT64_BE)";
        return nullptr;
    }
    if (overrides.rate && (*overrides.rate < 1 || *overrides.rate > 768000)) {
        *error = "--rate must be 1 to 768000";
        return nullptr;
    }
    if (overrides.channels && (*overrides.channels < 1 || *overrides.channels > 64)) {
        *error = "--channels must be 1 to 64";
        return nullptr;
    }
    if (!format.Valid()) {
        *error = path + ": no format: " + (named ? std::string("incomplete") : name_error) +
                 "; give --rate, --channels and --format for a raw dump not named by the ALSA tap";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Reader>(new RawReader(path, format, file, st.st_size));
}

}  // namespace scan
