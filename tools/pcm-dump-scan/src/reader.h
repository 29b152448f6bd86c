// Streams a dump as blocks of interleaved float frames, with bounded memory whatever its length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format.h"

namespace scan {

class Progress;

// What the command line says about the format; each field that is set wins over the file name.
struct FormatOverrides {
    std::optional<int> rate;
    std::optional<int> channels;
    std::optional<std::string> format;  // alsa-lib's name, e.g. "S16_LE"
};

// A file with a header whose samples are a coded format (mu-law, ADPCM, Vorbis...): Open refuses
// it, and says what it holds here.
struct CodedFile {
    std::string name;  // alsa-lib's style of name: "MU_LAW", "A_LAW", "IMA_ADPCM", "VORBIS"
    int rate = 0;
    int channels = 0;
};

// A dump, or frames made from one, read as a stream of interleaved float frames: the one source of
// frames every mode reads (the compare mode also through Resample, or from memory in its tests).
class Reader {
  public:
    // Opens a raw dump (format from the tap's file name, then the overrides) or, when the file
    // starts with a container's signature, a WAV/FLAC/... file of PCM or float samples (format
    // from the header; overrides are an error there). A FIFO or another file that cannot seek is
    // opened once (the open waits for its writer) and read as a stream to its end; its first bytes
    // are sniffed from the stream and kept. Returns null with the reason in *error: unreadable
    // file, a directory or a device, unknown format, a coded format (mu-law, ADPCM, Vorbis...),
    // a stream with a header.
    static std::unique_ptr<Reader> Open(const std::string& path, const FormatOverrides& overrides,
                                        std::string* error, CodedFile* coded = nullptr);
    virtual ~Reader() = default;

    const Format& format() const { return format_; }
    // True for a raw dump, false for a file with a header.
    bool raw() const { return raw_; }
    // The file's length in frames (a raw dump's trailing partial frame is not counted); -1 where
    // it is not known up front (a stream, whose length is known only at its end).
    int64_t frames() const { return frames_; }
    // True for a FIFO or another file read once, in order, to its end.
    bool stream() const { return stream_; }
    // A raw dump's bytes past its last whole frame: known at open for a file, at the end of a
    // stream (after Read returned 0).
    int64_t trailing_bytes() const { return trailing_bytes_; }
    // The bytes of the dump: the file's size, or what a stream gave so far.
    int64_t bytes() const { return bytes_seen_; }
    // A raw stream's first `bytes` bytes (fewer if it ends before), read ahead and kept for Read:
    // what the format check samples. Null for a file that can seek (sample it by its path).
    virtual const std::vector<uint8_t>* Head(size_t bytes) {
        (void)bytes;
        return nullptr;
    }
    const std::string& path() const { return path_; }

    // Reads up to max_frames frames into `out` (interleaved, format().channels floats a frame) and
    // returns how many it read: 0 at the end or on a read error (then error() is not empty). The
    // frames are added to the progress counted into, if any.
    size_t Read(float* out, size_t max_frames);
    // Moves to a frame, for --from or to read again from frame 0 (a stream only forward, by
    // reading). False if it cannot.
    virtual bool Seek(int64_t frame) = 0;
    // Why a read failed, empty while none has; it stays, and reads after it return 0.
    const std::string& error() const { return error_; }
    // Adds every frame read from now on to `progress` (null: to none).
    void CountInto(Progress* progress) { progress_ = progress; }

    // The bits really used by each channel so far: the container's bits down to the lowest bit set
    // in any sample (16 for S16 samples in an S32 container); 0 for a channel that held only zeros.
    int BitsUsed(int channel) const;

  protected:
    Reader() = default;
    // Read without the counting.
    virtual size_t ReadFrames(float* out, size_t max_frames) = 0;
    void NoteBits(const int32_t* left_justified, size_t frames);

    Format format_;
    bool raw_ = true;
    bool stream_ = false;
    int64_t frames_ = -1;
    int64_t trailing_bytes_ = 0;
    int64_t bytes_seen_ = 0;
    std::string path_;
    std::string error_;
    std::vector<uint32_t> or_bits_;  // per channel: OR of |sample|, left-justified

  private:
    Progress* progress_ = nullptr;
};

}  // namespace scan
