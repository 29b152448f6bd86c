#include "reader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "text.h"

namespace scan {
namespace {

// Bounds the byte and integer buffers of RawReader, whatever block size the caller asks for.
constexpr size_t kChunkFrames = 4096;

// Reads up to `n` bytes from `fd`, retrying short reads (a pipe gives what its writer wrote so
// far): fewer only at the end or on an error (then *error is set).
size_t ReadFully(int fd, uint8_t* dst, size_t n, std::string* error) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, dst + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            *error = std::string("read error: ") + std::strerror(errno);
            break;
        }
    }
    return got;
}

void NoteFloatBits(const float* samples, size_t count, std::vector<uint32_t>* or_bits) {
    const size_t channels = or_bits->size();
    for (size_t i = 0; i < count; ++i) {
        // Non-finite samples are faults of their own; they say nothing of the bits used.
        const double v = std::fabs(static_cast<double>(samples[i])) * 2147483648.0;
        if (!std::isfinite(v)) continue;
        (*or_bits)[i % channels] |= v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
}

class RawReader final : public Reader {
  public:
    // `head`: the bytes already read from `fd` (the sniffed signature); `size`: the file's size,
    // or -1 for a stream.
    RawReader(const std::string& path, const Format& format, int fd, int64_t size,
              std::vector<uint8_t> head)
        : fd_(fd), head_(std::move(head)) {
        path_ = path;
        format_ = format;
        raw_ = true;
        stream_ = size < 0;
        const int64_t frame_bytes = format.BytesPerFrame();
        if (stream_) {
            bytes_seen_ = static_cast<int64_t>(head_.size());
        } else {
            bytes_seen_ = size;
            frames_ = size / frame_bytes;
            trailing_bytes_ = size % frame_bytes;
        }
        or_bits_.assign(static_cast<size_t>(format.channels), 0);
    }
    ~RawReader() override { close(fd_); }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    const std::vector<uint8_t>* Head(size_t bytes) override {
        if (!stream_) return nullptr;
        if (head_.size() < bytes && !ended_) {
            const size_t had = head_.size();
            head_.resize(bytes);
            const size_t got = ReadFully(fd_, head_.data() + had, bytes - had, &error_);
            head_.resize(had + got);
            bytes_seen_ += static_cast<int64_t>(got);
            if (had + got < bytes) ended_ = true;
        }
        return &head_;
    }

    bool Seek(int64_t frame) override {
        if (frame < 0) return false;
        const int64_t frame_bytes = format_.BytesPerFrame();
        if (!stream_) {
            if (frame > frames_ ||
                lseek(fd_, static_cast<off_t>(frame * frame_bytes), SEEK_SET) < 0) {
                return false;
            }
            ended_ = false;
            head_.clear();
            head_at_ = 0;
            position_ = frame;
            return true;
        }
        // A stream moves only forward, by reading the frames it passes.
        if (frame < position_) return false;
        bytes_.resize(kChunkFrames * static_cast<size_t>(frame_bytes));
        while (position_ < frame) {
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(kChunkFrames), frame - position_));
            const size_t bytes = want * static_cast<size_t>(frame_bytes);
            const size_t got = Fill(bytes_.data(), bytes);
            position_ += static_cast<int64_t>(got) / frame_bytes;
            if (got < bytes) {
                if (got % static_cast<size_t>(frame_bytes) != 0) {
                    trailing_bytes_ = static_cast<int64_t>(got) % frame_bytes;
                }
                return false;
            }
        }
        return true;
    }

  protected:
    size_t ReadFrames(float* out, size_t max_frames) override {
        const size_t frame_bytes = static_cast<size_t>(format_.BytesPerFrame());
        const size_t channels = static_cast<size_t>(format_.channels);
        size_t done = 0;
        while (done < max_frames && error_.empty()) {
            size_t want = std::min(max_frames - done, kChunkFrames);
            if (!stream_) want = std::min(want, static_cast<size_t>(frames_ - position_));
            if (want == 0) break;
            bytes_.resize(want * frame_bytes);
            const size_t got = Fill(bytes_.data(), bytes_.size());
            const size_t frames = got / frame_bytes;
            if (stream_ && got % frame_bytes != 0) {
                trailing_bytes_ = static_cast<int64_t>(got % frame_bytes);
            }
            if (frames > 0) {
                const size_t samples = frames * channels;
                float* dst = out + done * channels;
                if (format_.IsFloat()) {
                    DecodeSamples(bytes_.data(), samples, format_, dst);
                    NoteFloatBits(dst, samples, &or_bits_);
                } else {
                    ints_.resize(samples);
                    DecodeSamplesLeftJustified(bytes_.data(), samples, format_, ints_.data());
                    constexpr float kScale = 1.0f / 2147483648.0f;
                    for (size_t i = 0; i < samples; ++i) {
                        dst[i] = static_cast<float>(ints_[i]) * kScale;
                    }
                    NoteBits(ints_.data(), frames);
                }
                done += frames;
                position_ += static_cast<int64_t>(frames);
            }
            if (got < bytes_.size()) break;
        }
        return done;
    }

  private:
    // The next `n` bytes: what is left of the head, then the file's.
    size_t Fill(uint8_t* dst, size_t n) {
        size_t got = 0;
        if (head_at_ < head_.size()) {
            got = std::min(n, head_.size() - head_at_);
            std::memcpy(dst, head_.data() + head_at_, got);
            head_at_ += got;
            if (head_at_ == head_.size()) {
                head_.clear();
                head_.shrink_to_fit();
                head_at_ = 0;
            }
        }
        if (got < n && !ended_) {
            const size_t more = ReadFully(fd_, dst + got, n - got, &error_);
            if (stream_) bytes_seen_ += static_cast<int64_t>(more);
            if (more < n - got) ended_ = true;
            got += more;
        }
        return got;
    }

    int fd_;
    std::vector<uint8_t> head_;
    size_t head_at_ = 0;
    bool ended_ = false;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> ints_;
};

// The encodings of a file with a header that are read as its samples; every other one (mu-law,
// A-law, ADPCM, GSM, Vorbis, Opus, MPEG...) is a coded format whose decoded samples are not a
// dump's, and is refused by name.
bool PcmEncoding(int subformat, Encoding* out) {
    switch (subformat) {
        case SF_FORMAT_PCM_S8:
            *out = Encoding::kS8;
            return true;
        case SF_FORMAT_PCM_U8:
            *out = Encoding::kU8;
            return true;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
            *out = Encoding::kS16;
            return true;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_ALAC_24:
            *out = Encoding::kS24_3;
            return true;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:
            *out = Encoding::kS32;
            return true;
        case SF_FORMAT_FLOAT:
            *out = Encoding::kFloat;
            return true;
        case SF_FORMAT_DOUBLE:
            *out = Encoding::kFloat64;
            return true;
        default:
            return false;
    }
}

// A coded encoding's name in alsa-lib's style where it has one, else libsndfile's in capitals.
std::string CodedName(int subformat, const std::string& sndfile_name) {
    switch (subformat) {
        case SF_FORMAT_ULAW:
            return "MU_LAW";
        case SF_FORMAT_ALAW:
            return "A_LAW";
        case SF_FORMAT_IMA_ADPCM:
            return "IMA_ADPCM";
        case SF_FORMAT_MS_ADPCM:
            return "MS_ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM";
        case SF_FORMAT_VORBIS:
            return "VORBIS";
        case SF_FORMAT_OPUS:
            return "OPUS";
        default:
            break;
    }
    std::string name;
    for (const char c : sndfile_name) {
        name += std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                    : '_';
    }
    return name;
}

// libsndfile's name of an encoding ("U-Law", "IMA ADPCM"), or its number.
std::string EncodingName(int subformat) {
    SF_FORMAT_INFO info{};
    info.format = subformat;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) {
        return info.name;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "encoding 0x%04x", static_cast<unsigned>(subformat));
    return buf;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kHostBigEndian = true;
#else
constexpr bool kHostBigEndian = false;
#endif

class SndfileReader final : public Reader {
  public:
    SndfileReader(const std::string& path, int fd, SNDFILE* file, const SF_INFO& info,
                  Encoding encoding)
        : fd_(fd), file_(file) {
        path_ = path;
        raw_ = false;
        frames_ = info.frames;
        format_.rate = info.samplerate;
        format_.channels = info.channels;
        // The samples' byte order in the file. The format's byte order bits say it only where it
        // differs from the container's own (RIFX), and not at all for AIFF, AU or CAF, which
        // are big-endian: whether libsndfile swaps the file's bytes on this machine tells it.
        const bool swapped = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
        format_.big_endian = swapped != kHostBigEndian;
        format_.encoding = encoding;
        floats_ = format_.IsFloat();
        or_bits_.assign(static_cast<size_t>(format_.channels), 0);
    }
    ~SndfileReader() override {
        sf_close(file_);
        close(fd_);
    }
    SndfileReader(const SndfileReader&) = delete;
    SndfileReader& operator=(const SndfileReader&) = delete;

    bool Seek(int64_t frame) override { return sf_seek(file_, frame, SEEK_SET) == frame; }

  protected:
    size_t ReadFrames(float* out, size_t max_frames) override {
        const size_t channels = static_cast<size_t>(format_.channels);
        if (floats_) {
            const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(max_frames));
            if (got <= 0) return 0;
            NoteFloatBits(out, static_cast<size_t>(got) * channels, &or_bits_);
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

  private:
    int fd_;
    SNDFILE* file_;
    bool floats_ = false;
    std::vector<int32_t> ints_;
};

// The signatures of the containers libsndfile reads that a dump might come as.
bool HasHeader(const std::vector<uint8_t>& head) {
    if (head.size() < 4) return false;
    auto is = [&](const char* magic) { return std::memcmp(head.data(), magic, 4) == 0; };
    // WAV (and RIFX, RF64, Wave64), AIFF, FLAC, Ogg, AU, CAF, WavPack.
    return is("RIFF") || is("RIFX") || is("RF64") || is("riff") || is("FORM") || is("fLaC") ||
           is("OggS") || is(".snd") || is("caff") || is("wvpk");
}

// A raw dump's format: the tap's name, then the flags. False with the reason.
bool RawFormat(const std::string& path, const FormatOverrides& overrides, Format* out,
               std::string* error) {
    Format format;
    std::string name_error;
    const bool named = ParseTapName(path, &format, &name_error);
    if (overrides.rate) format.rate = *overrides.rate;
    if (overrides.channels) format.channels = *overrides.channels;
    if (overrides.format && !ParseFormatName(*overrides.format, &format)) {
        *error = "unknown --format '" + *overrides.format +
                 "' (one of S8 U8 S16_LE S16_BE U16_LE U16_BE S24_LE S24_BE S24_3LE S24_3BE S32_LE "
                 "S32_BE U32_LE U32_BE FLOAT_LE FLOAT_BE FLOAT64_LE FLOAT64_BE)";
        return false;
    }
    if (overrides.rate && (*overrides.rate < 1 || *overrides.rate > 768000)) {
        *error = "--rate must be 1 to 768000";
        return false;
    }
    if (overrides.channels && (*overrides.channels < 1 || *overrides.channels > 64)) {
        *error = "--channels must be 1 to 64";
        return false;
    }
    if (!format.Valid()) {
        *error = path + ": no format: " + (named ? std::string("incomplete") : name_error) +
                 "; give --rate, --channels and --format for a raw dump not named by the ALSA tap";
        return false;
    }
    *out = format;
    return true;
}

}  // namespace

size_t Reader::Read(float* out, size_t max_frames) {
    const size_t n = ReadFrames(out, max_frames);
    if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(n));
    return n;
}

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
                                     std::string* error, CodedFile* coded) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a directory";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        // A device or a socket: /dev/zero or a sound card's node would be read for ever.
        *error = path + ": is a device or a socket, not a dump (a file or a FIFO)";
        return nullptr;
    }
    const bool overridden = overrides.rate || overrides.channels || overrides.format;
    Format raw_format;
    std::string raw_error;
    const bool raw_ok = RawFormat(path, overrides, &raw_format, &raw_error);
    // A FIFO is read as a raw stream: say what is missing before waiting for its writer.
    if (S_ISFIFO(st.st_mode) && !raw_ok) {
        *error = raw_error;
        return nullptr;
    }
    // One open: a FIFO's writer sees one reader, which reads it to its end (opening and closing
    // it to look at its first bytes would leave the writer without a reader).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    const bool stream = !S_ISREG(st.st_mode);
    std::vector<uint8_t> head(12);
    std::string read_error;
    head.resize(ReadFully(fd, head.data(), head.size(), &read_error));
    if (!read_error.empty()) {
        *error = path + ": " + read_error;
        close(fd);
        return nullptr;
    }
    // Only a file that starts with a container's signature goes to libsndfile: its own detection
    // also takes raw PCM for MPEG or other headerless formats now and then.
    if (HasHeader(head)) {
        std::string why;
        if (stream) {
            why = path +
                  ": a stream that starts with a file header (WAV, FLAC, ...): only raw "
                  "dumps are read from a FIFO or a pipe";
        } else if (overridden) {
            why = path +
                  ": the file's header gives its format; --rate, --channels and --format are "
                  "for raw dumps";
        }
        SF_INFO info{};
        SNDFILE* sf = nullptr;
        if (why.empty() && lseek(fd, 0, SEEK_SET) == 0) {
            sf = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
            if (sf == nullptr) why = path + ": " + sf_strerror(nullptr);
        }
        Encoding encoding = Encoding::kUnknown;
        if (sf != nullptr && !PcmEncoding(info.format & SF_FORMAT_SUBMASK, &encoding)) {
            const int subformat = info.format & SF_FORMAT_SUBMASK;
            const std::string name = EncodingName(subformat);
            why = path + ": its samples are " + name +
                  ", a coded format: only PCM and float files are read (a dump is PCM)";
            if (coded != nullptr) {
                coded->name = CodedName(subformat, name);
                coded->rate = info.samplerate;
                coded->channels = info.channels;
            }
            sf_close(sf);
            sf = nullptr;
        }
        if (sf == nullptr) {
            *error = why.empty() ? path + ": " + std::strerror(errno) : why;
            close(fd);
            return nullptr;
        }
        return std::unique_ptr<Reader>(new SndfileReader(path, fd, sf, info, encoding));
    }
    if (!raw_ok) {
        *error = raw_error;
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Reader>(new RawReader(
        path, raw_format, fd, stream ? -1 : static_cast<int64_t>(st.st_size), std::move(head)));
}

}  // namespace scan
