#include "format.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace scan {
namespace {

struct Named {
    const char* name;
    Encoding encoding;
};

// alsa-lib's names without the byte order suffix; the 8-bit ones have none.
constexpr Named kNames[] = {
    {"S8", Encoding::kS8},           {"U8", Encoding::kU8},   {"S16", Encoding::kS16},
    {"U16", Encoding::kU16},         {"S24", Encoding::kS24}, {"S24_3", Encoding::kS24_3},
    {"S32", Encoding::kS32},         {"U32", Encoding::kU32}, {"FLOAT", Encoding::kFloat},
    {"FLOAT64", Encoding::kFloat64},
};

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

bool ParseInt(std::string_view s, long max, int* out) {
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

uint32_t Load(const uint8_t* p, int bytes, bool big) {
    uint32_t v = 0;
    if (big) {
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

uint64_t Load64(const uint8_t* p, bool big) {
    uint64_t v = 0;
    if (big) {
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    } else {
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

// One sample as a signed integer left-justified in 32 bits, for the integer encodings.
int32_t LeftJustified(const uint8_t* p, Encoding e, bool big) {
    switch (e) {
        case Encoding::kS8:
            return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24);
        case Encoding::kU8:
            return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) ^ 0x80000000u);
        case Encoding::kS16:
            return static_cast<int32_t>(Load(p, 2, big) << 16);
        case Encoding::kU16:
            return static_cast<int32_t>((Load(p, 2, big) << 16) ^ 0x80000000u);
        case Encoding::kS24:
            return static_cast<int32_t>(Load(p, 4, big) << 8);  // low 3 bytes
        case Encoding::kS24_3:
            return static_cast<int32_t>(Load(p, 3, big) << 8);
        case Encoding::kS32:
            return static_cast<int32_t>(Load(p, 4, big));
        case Encoding::kU32:
            return static_cast<int32_t>(Load(p, 4, big) ^ 0x80000000u);
        default:
            return 0;
    }
}

float FloatAt(const uint8_t* p, Encoding e, bool big) {
    if (e == Encoding::kFloat) {
        const uint32_t bits = Load(p, 4, big);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    const uint64_t bits = Load64(p, big);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return static_cast<float>(d);
}

}  // namespace

bool Format::Valid() const {
    return encoding != Encoding::kUnknown && rate > 0 && channels > 0;
}

int Format::BytesPerSample() const {
    switch (encoding) {
        case Encoding::kS8:
        case Encoding::kU8:
            return 1;
        case Encoding::kS16:
        case Encoding::kU16:
            return 2;
        case Encoding::kS24_3:
            return 3;
        case Encoding::kS24:
        case Encoding::kS32:
        case Encoding::kU32:
        case Encoding::kFloat:
            return 4;
        case Encoding::kFloat64:
            return 8;
        case Encoding::kUnknown:
            break;
    }
    return 0;
}

int Format::Bits() const {
    switch (encoding) {
        case Encoding::kS8:
        case Encoding::kU8:
            return 8;
        case Encoding::kS16:
        case Encoding::kU16:
            return 16;
        case Encoding::kS24:
        case Encoding::kS24_3:
            return 24;
        case Encoding::kS32:
        case Encoding::kU32:
            return 32;
        case Encoding::kFloat:
            return 24;
        case Encoding::kFloat64:
            return 53;
        case Encoding::kUnknown:
            break;
    }
    return 0;
}

std::string Format::Name() const {
    for (const Named& n : kNames) {
        if (n.encoding != encoding) continue;
        std::string name = n.name;
        if (BytesPerSample() == 1) return name;
        if (encoding == Encoding::kS24_3) return name + (big_endian ? "BE" : "LE");
        return name + (big_endian ? "_BE" : "_LE");
    }
    return "unknown";
}

bool ParseFormatName(std::string_view name, Format* out) {
    const std::string u = Upper(name);
    for (const Named& n : kNames) {
        const std::string base = n.name;
        const bool one_byte = n.encoding == Encoding::kS8 || n.encoding == Encoding::kU8;
        const std::string sep = n.encoding == Encoding::kS24_3 ? "" : "_";
        bool big = false;
        if (u == base && (one_byte || n.encoding != Encoding::kS24_3)) {
            big = false;
        } else if (!one_byte && u == base + sep + "LE") {
            big = false;
        } else if (!one_byte && u == base + sep + "BE") {
            big = true;
        } else {
            continue;
        }
        out->encoding = n.encoding;
        out->big_endian = big;
        return true;
    }
    return false;
}

bool ParseTapName(std::string_view path, Format* out, std::string* error) {
    std::string_view name = path;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    constexpr std::string_view kSuffix = ".pcm";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
        *error = "the name does not end in .pcm";
        return false;
    }
    name.remove_suffix(kSuffix.size());
    // <anything>-<rate>-<channels>ch-<FORMAT>: the last three fields, split at '-' from the end.
    std::string_view fields[3];
    for (int i = 2; i >= 0; --i) {
        const size_t dash = name.find_last_of('-');
        if (dash == std::string_view::npos) {
            *error = "the name does not end in -<rate>-<channels>ch-<FORMAT>.pcm";
            return false;
        }
        fields[i] = name.substr(dash + 1);
        name = name.substr(0, dash);
    }
    Format f;
    if (!ParseInt(fields[0], 768000, &f.rate)) {
        *error = "no rate (1 to 768000 Hz) in the name: '" + std::string(fields[0]) + "'";
        return false;
    }
    const std::string_view ch = fields[1];
    if (ch.size() < 3 || ch.substr(ch.size() - 2) != "ch" ||
        !ParseInt(ch.substr(0, ch.size() - 2), 64, &f.channels)) {
        *error = "no channel count (1ch to 64ch) in the name: '" + std::string(ch) + "'";
        return false;
    }
    if (!ParseFormatName(fields[2], &f)) {
        *error = "unknown sample format in the name: '" + std::string(fields[2]) + "'";
        return false;
    }
    *out = f;
    return true;
}

void DecodeSamples(const uint8_t* bytes, size_t samples, const Format& format, float* out) {
    const Encoding e = format.encoding;
    const bool big = format.big_endian;
    const int bps = format.BytesPerSample();
    if (e == Encoding::kS16 && !big) {
        // The common case, kept simple enough for the compiler to vectorise.
        for (size_t i = 0; i < samples; ++i) {
            const int16_t v = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
        return;
    }
    if (format.IsFloat()) {
        for (size_t i = 0; i < samples; ++i) out[i] = FloatAt(bytes + i * bps, e, big);
        return;
    }
    constexpr float kScale = 1.0f / 2147483648.0f;
    for (size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(LeftJustified(bytes + i * bps, e, big)) * kScale;
    }
}

void DecodeSamplesLeftJustified(const uint8_t* bytes, size_t samples, const Format& format,
                                int32_t* out) {
    const Encoding e = format.encoding;
    const bool big = format.big_endian;
    const int bps = format.BytesPerSample();
    if (format.IsFloat()) {
        for (size_t i = 0; i < samples; ++i) {
            const double v = static_cast<double>(FloatAt(bytes + i * bps, e, big)) * 2147483648.0;
            out[i] = v >= 2147483647.0    ? INT32_MAX
                     : v <= -2147483648.0 ? INT32_MIN
                     : v == v             ? static_cast<int32_t>(v)
                                          : 0;
        }
        return;
    }
    for (size_t i = 0; i < samples; ++i) out[i] = LeftJustified(bytes + i * bps, e, big);
}

}  // namespace scan
