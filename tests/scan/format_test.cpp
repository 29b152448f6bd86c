// The format parser on every name the ALSA tap writes and on names that are not the tap's, and
// the decoder on each encoding.
#include "format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fixtures.h"
#include "format_check.h"

namespace scan {
namespace {

struct NameCase {
    const char* path;
    Encoding encoding;
    bool big_endian;
    int rate;
    int channels;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.path;
}

class TapName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TapName, GivesTheFormat) {
    const NameCase& c = GetParam();
    Format f;
    std::string error;
    ASSERT_TRUE(ParseTapName(c.path, &f, &error)) << c.path << ": " << error;
    EXPECT_EQ(f.encoding, c.encoding) << c.path;
    EXPECT_EQ(f.big_endian, c.big_endian) << c.path;
    EXPECT_EQ(f.rate, c.rate) << c.path;
    EXPECT_EQ(f.channels, c.channels) << c.path;
    // The name round-trips through the format's own name.
    Format again;
    ASSERT_TRUE(ParseFormatName(f.Name(), &again)) << f.Name();
    EXPECT_EQ(again.encoding, f.encoding);
    EXPECT_EQ(again.big_endian, f.big_endian);
}

INSTANTIATE_TEST_SUITE_P(
    EveryTapFormat, TapName,
    ::testing::Values(
        NameCase{"dumps/4711-0-playback-48000-2ch-S16_LE.pcm", Encoding::kS16, false, 48000, 2},
        NameCase{"4711-1-capture-44100-1ch-S16_BE.pcm", Encoding::kS16, true, 44100, 1},
        NameCase{"/a/b-c/9-2-playback-8000-6ch-S8.pcm", Encoding::kS8, false, 8000, 6},
        NameCase{"9-3-playback-8000-1ch-U8.pcm", Encoding::kU8, false, 8000, 1},
        NameCase{"9-4-capture-16000-2ch-U16_LE.pcm", Encoding::kU16, false, 16000, 2},
        NameCase{"9-5-capture-16000-2ch-U16_BE.pcm", Encoding::kU16, true, 16000, 2},
        NameCase{"9-6-playback-96000-2ch-S24_LE.pcm", Encoding::kS24, false, 96000, 2},
        NameCase{"9-7-playback-96000-2ch-S24_BE.pcm", Encoding::kS24, true, 96000, 2},
        NameCase{"9-8-playback-48000-8ch-S24_3LE.pcm", Encoding::kS24_3, false, 48000, 8},
        NameCase{"9-9-playback-48000-2ch-S24_3BE.pcm", Encoding::kS24_3, true, 48000, 2},
        NameCase{"9-10-capture-48000-4ch-S32_LE.pcm", Encoding::kS32, false, 48000, 4},
        NameCase{"9-11-capture-48000-2ch-S32_BE.pcm", Encoding::kS32, true, 48000, 2},
        NameCase{"9-12-capture-48000-2ch-U32_LE.pcm", Encoding::kU32, false, 48000, 2},
        NameCase{"9-13-capture-48000-2ch-U32_BE.pcm", Encoding::kU32, true, 48000, 2},
        NameCase{"9-14-playback-22050-2ch-FLOAT_LE.pcm", Encoding::kFloat, false, 22050, 2},
        NameCase{"9-15-playback-22050-2ch-FLOAT_BE.pcm", Encoding::kFloat, true, 22050, 2},
        NameCase{"9-16-playback-192000-2ch-FLOAT64_LE.pcm", Encoding::kFloat64, false, 192000, 2},
        NameCase{"9-17-playback-11025-3ch-FLOAT64_BE.pcm", Encoding::kFloat64, true, 11025, 3}));

TEST(TapName, RefusesNamesThatAreNotTheTaps) {
    const char* bad[] = {
        "playback.pcm",                             // no fields
        "4711-0-playback-48000-2ch-S16_LE.wav",     // not .pcm
        "4711-0-playback-48000-2ch-S16_LE",         // no suffix
        "4711-0-playback-48000-2-S16_LE.pcm",       // channels without "ch"
        "4711-0-playback-48000-0ch-S16_LE.pcm",     // no channels
        "4711-0-playback-48000-65ch-S16_LE.pcm",    // too many
        "4711-0-playback-0-2ch-S16_LE.pcm",         // rate 0
        "4711-0-playback-48k-2ch-S16_LE.pcm",       // rate not a number
        "4711-0-playback-99999999-2ch-S16_LE.pcm",  // rate out of range
        "4711-0-playback-48000-2ch-S16.pcm.pcm",    // format not a name
        "4711-0-playback-48000-2ch-IMA_ADPCM.pcm",  // a format the tap cannot size
        "4711-0-playback-48000-2ch-S20_3LE.pcm",    // not decoded here
        "4711-0-playback-48000-2ch-S16_XE.pcm",     // no such byte order
        "4711-0-playback-48000-2ch-S8_LE.pcm",      // one byte has no byte order
        "4711-0-playback-48000-2ch-S24_3_LE.pcm",   // alsa-lib writes S24_3LE
        "4711-0-playback-48000-2ch-.pcm",           // empty format
        "-48000-2ch-S16_LE.pcm/x",                  // a folder, not the file
    };
    for (const char* name : bad) {
        Format f;
        std::string error;
        EXPECT_FALSE(ParseTapName(name, &f, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

struct DecodeCase {
    const char* format;
    std::vector<uint8_t> bytes;  // one sample
    float value;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.format;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, EachEncodingAndByteOrder) {
    const DecodeCase& c = GetParam();
    Format f;
    ASSERT_TRUE(ParseFormatName(c.format, &f));
    f.rate = 48000;
    f.channels = 1;
    ASSERT_EQ(static_cast<size_t>(f.BytesPerSample()), c.bytes.size()) << c.format;
    float out = 99.0f;
    DecodeSamples(c.bytes.data(), 1, f, &out);
    EXPECT_FLOAT_EQ(out, c.value) << c.format;
}

INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, Decode,
    ::testing::Values(DecodeCase{"S8", {0xC0}, -0.5f}, DecodeCase{"U8", {0xC0}, 0.5f},
                      DecodeCase{"S16_LE", {0x00, 0xC0}, -0.5f},
                      DecodeCase{"S16_BE", {0xC0, 0x00}, -0.5f},
                      DecodeCase{"U16_LE", {0x00, 0x40}, -0.5f},
                      DecodeCase{"U16_BE", {0x40, 0x00}, -0.5f},
                      // S24 in 4 bytes: the low three, the top byte ignored.
                      DecodeCase{"S24_LE", {0x00, 0x00, 0xC0, 0x00}, -0.5f},
                      DecodeCase{"S24_LE", {0x00, 0x00, 0x40, 0xFF}, 0.5f},
                      DecodeCase{"S24_BE", {0x00, 0xC0, 0x00, 0x00}, -0.5f},
                      DecodeCase{"S24_3LE", {0x00, 0x00, 0x40}, 0.5f},
                      DecodeCase{"S24_3BE", {0xC0, 0x00, 0x00}, -0.5f},
                      DecodeCase{"S32_LE", {0x00, 0x00, 0x00, 0x40}, 0.5f},
                      DecodeCase{"S32_BE", {0xC0, 0x00, 0x00, 0x00}, -0.5f},
                      DecodeCase{"U32_LE", {0x00, 0x00, 0x00, 0xC0}, 0.5f},
                      DecodeCase{"U32_BE", {0x40, 0x00, 0x00, 0x00}, -0.5f},
                      DecodeCase{"FLOAT_LE", {0x00, 0x00, 0xC0, 0x3F}, 1.5f},
                      DecodeCase{"FLOAT_BE", {0xBF, 0x00, 0x00, 0x00}, -0.5f},
                      DecodeCase{"FLOAT64_LE", {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0.5f},
                      DecodeCase{"FLOAT64_BE", {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}, -0.5f}));

// Writes interleaved frames in an encoding: the inverse of DecodeSamples, for the fixtures.
void WriteAs(const std::string& path, const std::vector<float>& samples, const Format& f) {
    std::ofstream out(path, std::ios::binary);
    for (const float v : samples) {
        uint8_t b[8];
        int n = f.BytesPerSample();
        uint64_t bits = 0;
        if (f.encoding == Encoding::kFloat) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            bits = u;
        } else {
            const double scale = std::ldexp(1.0, f.Bits() - 1);
            const int64_t i = std::llround(std::clamp<double>(v * scale, -scale, scale - 1));
            bits = static_cast<uint64_t>(i);
        }
        for (int k = 0; k < n; ++k) {
            const uint8_t byte = static_cast<uint8_t>(bits >> (8 * k));
            b[f.big_endian ? n - 1 - k : k] = byte;
        }
        out.write(reinterpret_cast<const char*>(b), n);
    }
}

struct LabelCase {
    const char* name;
    testing::Material material;
    int rate;
    int channels;         // of the content
    const char* written;  // its real format
    const char* label;    // the format it is labelled with
    int label_channels;
    bool mismatch;     // a format_mismatch fault
    bool undecided;    // a note instead of a verdict
    const char* best;  // the format found to fit, when it is a mismatch
    int best_channels;
};

void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

class Label : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Label, FitsOrSaysWhatFitsBetter) {
    const LabelCase& c = GetParam();
    Format written, label;
    ASSERT_TRUE(ParseFormatName(c.written, &written));
    ASSERT_TRUE(ParseFormatName(c.label, &label));
    written.rate = label.rate = c.rate;
    written.channels = c.channels;
    label.channels = c.label_channels;
    std::vector<float> samples =
        testing::Render(c.material, c.rate, c.channels, 2.0, testing::Fault::kNone, 0, 0, true);
    if (c.undecided) std::fill(samples.begin(), samples.end(), 0.0f);
    const std::string path = "/tmp/scan-label-" + std::to_string(getpid()) + ".pcm";
    WriteAs(path, samples, written);
    const FormatCheck check = CheckRawFormat(path, label);
    std::remove(path.c_str());
    const std::string scores = "label " + std::to_string(check.label_score) + ", best " +
                               check.best.Name() + " " + std::to_string(check.best.channels) +
                               "ch " + std::to_string(check.best_score);
    if (c.undecided) {
        ASSERT_TRUE(check.event.has_value()) << scores;
        EXPECT_TRUE(check.event->note) << scores;
        EXPECT_FALSE(check.decided);
        return;
    }
    EXPECT_TRUE(check.decided) << scores;
    if (!c.mismatch) {
        EXPECT_FALSE(check.event.has_value()) << scores;
        return;
    }
    ASSERT_TRUE(check.event.has_value()) << scores;
    EXPECT_FALSE(check.event->note);
    EXPECT_EQ(check.event->kind, Kind::kFormatMismatch);
    EXPECT_EQ(check.best.Name(), c.best) << scores;
    EXPECT_EQ(check.best.channels, c.best_channels) << scores;
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, Label,
    ::testing::Values(LabelCase{"S16Fits", testing::Material::kSpeech, 16000, 2, "S16_LE", "S16_LE",
                                2, false, false, "", 0},
                      LabelCase{"S24_3Fits", testing::Material::kSine, 48000, 2, "S24_3BE",
                                "S24_3BE", 2, false, false, "", 0},
                      LabelCase{"FloatFits", testing::Material::kChirp, 44100, 6, "FLOAT_LE",
                                "FLOAT_LE", 6, false, false, "", 0},
                      LabelCase{"S32LabelledS16", testing::Material::kSine, 48000, 2, "S32_LE",
                                "S16_LE", 2, true, false, "S32_LE", 2},
                      LabelCase{"FloatLabelledS16", testing::Material::kSpeech, 16000, 1,
                                "FLOAT_LE", "S16_LE", 1, true, false, "FLOAT_LE", 1},
                      LabelCase{"StereoLabelledMono", testing::Material::kSine, 48000, 2, "S16_LE",
                                "S16_LE", 1, true, false, "S16_LE", 2},
                      LabelCase{"BigEndianLabelledLittle", testing::Material::kSine, 44100, 2,
                                "S16_BE", "S16_LE", 2, true, false, "S16_BE", 2},
                      LabelCase{"SilenceHasNoFormat", testing::Material::kSine, 48000, 2, "S16_LE",
                                "S16_LE", 2, false, true, "", 0}));

}  // namespace
}  // namespace scan
