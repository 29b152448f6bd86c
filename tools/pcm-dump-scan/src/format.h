// The sample format of a dump: encoding, byte order, rate and channels, from the ALSA tap's file
// name (`...-<playback|capture>-<rate>-<channels>ch-<FORMAT>.pcm`), from flags, or from a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scan {

enum class Encoding { kUnknown, kS8, kU8, kS16, kU16, kS24, kS24_3, kS32, kU32, kFloat, kFloat64 };

struct Format {
    Encoding encoding = Encoding::kUnknown;
    bool big_endian = false;
    int rate = 0;
    int channels = 0;

    bool Valid() const;
    // alsa-lib's name, e.g. "S16_LE", "S24_3BE", "FLOAT_LE".
    std::string Name() const;
    int BytesPerSample() const;  // the container: S24 is 4, S24_3 is 3
    int BytesPerFrame() const { return BytesPerSample() * channels; }
    // Significant bits of the encoding: 8, 16, 24, 32 (integers), 24 or 53 (floats).
    int Bits() const;
    bool IsFloat() const { return encoding == Encoding::kFloat || encoding == Encoding::kFloat64; }
};

// Parses alsa-lib's name of a format ("S16_LE", "S24_3BE", "FLOAT64_LE", "U8"; case-insensitive;
// a name without _LE/_BE is little-endian). Sets encoding and big_endian only.
bool ParseFormatName(std::string_view name, Format* out);

// Parses the tap's file name (any folder, any prefix before the direction): sets rate, channels,
// encoding, byte order. Returns false, with the reason, for a name that is not one.
bool ParseTapName(std::string_view path, Format* out, std::string* error);

// Decodes `samples` samples of `format` from `bytes` into floats in [-1, 1) (integers divided by
// 2^(bits-1); unsigned ones centred first; floats as they are).
void DecodeSamples(const uint8_t* bytes, size_t samples, const Format& format, float* out);

// The same samples as 32-bit integers left-justified in their container's bits (an S16 sample
// 0x1234 is 0x12340000), for the bits-used figure. Floats are scaled by 2^31 and clamped.
void DecodeSamplesLeftJustified(const uint8_t* bytes, size_t samples, const Format& format,
                                int32_t* out);

}  // namespace scan
