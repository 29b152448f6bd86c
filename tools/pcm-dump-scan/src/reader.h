// Streams a dump as blocks of interleaved float frames, with bounded memory whatever its length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format.h"

namespace scan {

// What the command line says about the format; each field that is set wins over the file name.
struct FormatOverrides {
    std::optional<int> rate;
    std::optional<int> channels;
    std::optional<std::string> format;  // alsa-lib's name, e.g. "S16_LE"
};

class Reader {
  public:
    // Opens a raw dump (format from the tap's file name, then the overrides) or, when libsndfile
    // recognises the file's header, a WAV/FLAC/... file (format from the header; overrides are an
    // error there). Returns null with the reason in *error: unreadable file, unknown format.
    static std::unique_ptr<Reader> Open(const std::string& path, const FormatOverrides& overrides,
                                        std::string* error);
    virtual ~Reader() = default;

    const Format& format() const { return format_; }
    // True for a raw dump, false for a file with a header.
    bool raw() const { return raw_; }
    // The file's length in frames (a raw dump's trailing partial frame is not counted).
    int64_t frames() const { return frames_; }
    const std::string& path() const { return path_; }

    // Reads up to max_frames frames into `out` (interleaved, channels() floats a frame) and returns
    // how many it read: 0 at the end or on a read error (then error() is not empty).
    virtual size_t Read(float* out, size_t max_frames) = 0;
    // Moves to a frame, for --from. False if it cannot.
    virtual bool Seek(int64_t frame) = 0;
    const std::string& error() const { return error_; }

    // The bits really used by each channel so far: the container's bits down to the lowest bit set
    // in any sample (16 for S16 samples in an S32 container); 0 for a channel that held only zeros.
    int BitsUsed(int channel) const;

  protected:
    Reader() = default;
    void NoteBits(const int32_t* left_justified, size_t frames);

    Format format_;
    bool raw_ = true;
    int64_t frames_ = 0;
    std::string path_;
    std::string error_;
    std::vector<uint32_t> or_bits_;  // per channel: OR of |sample|, left-justified
};

}  // namespace scan
