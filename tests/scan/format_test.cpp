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
#include "tap_log.h"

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

// The tap's closing line: the dump's path, its frames, and the period where the calls were whole.
struct ClosingCase {
    const char* line;
    bool closing;
    int64_t frames;
    int64_t period;  // 0: none
};

TEST(TapClosingLine, GivesFramesAndPeriod) {
    const ClosingCase cases[] = {
        {"pcm_dump_cust I alsa tap: closing dumps/x.pcm: 144000 frames; calls: readi 200 "
         "mmap_readi 100",
         true, 144000, 480},
        // Frames taken back or skipped were handed over twice or never: no whole periods.
        {"alsa tap: closing dumps/x.pcm: 144000 frames; calls: readi 300; rewound 480 frames", true,
         144000, 0},
        {"alsa tap: closing dumps/x.pcm: 144000 frames; calls: writei 300; forwarded 48 frames",
         true, 144000, 0},
        {"alsa tap: closing dumps/x.pcm: 144000 frames; calls: writei 300; lost 480 frames (the "
         "tap's buffer stayed full)",
         true, 144000, 0},
        {"alsa tap: closing dumps/x.pcm: 1000 frames; calls: writei 3", true, 1000, 0},
        {"alsa tap: closing dumps/x.pcm: 1000 frames; calls: writei", true, 1000, 0},
        {"alsa tap: closing dumps/x.pcm: 1000 frames; calls: writei zero", true, 1000, 0},
        {"alsa tap: closing dumps/x.pcm: -480 frames; calls: writei 1", false, 0, 0},
        {"alsa tap: closing dumps/x.pcm", false, 0, 0},
        {"alsa tap: playback PCM 0x1 dumps to dumps/x.pcm", false, 0, 0},
    };
    for (const ClosingCase& c : cases) {
        TapClosing got;
        ASSERT_EQ(ParseTapClosing(c.line, &got), c.closing) << c.line;
        if (!c.closing) continue;
        EXPECT_EQ(got.path, "dumps/x.pcm") << c.line;
        EXPECT_EQ(got.frames, c.frames) << c.line;
        EXPECT_EQ(got.period, c.period) << c.line;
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
    const bool unsigned_ =
        f.encoding == Encoding::kU8 || f.encoding == Encoding::kU16 || f.encoding == Encoding::kU32;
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
            bits = static_cast<uint64_t>(i) + (unsigned_ ? static_cast<uint64_t>(scale) : 0);
        }
        for (int k = 0; k < n; ++k) {
            const uint8_t byte = static_cast<uint8_t>(bits >> (8 * k));
            b[f.big_endian ? n - 1 - k : k] = byte;
        }
        out.write(reinterpret_cast<const char*>(b), n);
    }
}

enum class Verdict { kFits, kMismatch, kCannotTell };

struct LabelCase {
    const char* name;
    testing::Material material;
    double tone_hz;  // > 0: a sine of this frequency on every channel instead of the material
    double gain;     // of the material (0: digital silence)
    int nans;        // samples made NaN, spread over the file
    int rate;
    int channels;         // of the content
    const char* written;  // its real format
    const char* label;    // the format it is labelled with
    int label_channels;
    Verdict verdict;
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
    for (size_t i = 0; i < samples.size(); ++i) {
        if (c.tone_hz > 0) {
            const size_t frame = i / static_cast<size_t>(c.channels);
            samples[i] = static_cast<float>(
                0.5 * std::sin(2 * testing::kPi * c.tone_hz * static_cast<double>(frame) / c.rate));
        }
        samples[i] *= static_cast<float>(c.gain);
    }
    for (int k = 0; k < c.nans; ++k) {
        samples[samples.size() * static_cast<size_t>(k) / static_cast<size_t>(c.nans)] = NAN;
    }
    const std::string path = "/tmp/scan-label-" + std::to_string(getpid()) + ".pcm";
    WriteAs(path, samples, written);
    const FormatCheck check = CheckRawFormat(path, label);
    std::remove(path.c_str());
    const std::string scores = "label " + std::to_string(check.label_score) + ", best " +
                               check.best.Name() + " " + std::to_string(check.best.channels) +
                               "ch " + std::to_string(check.best_score) +
                               (check.event ? ": " + check.event->detail : std::string());
    switch (c.verdict) {
        case Verdict::kCannotTell:
            ASSERT_TRUE(check.event.has_value()) << scores;
            EXPECT_TRUE(check.event->note) << scores;
            EXPECT_FALSE(check.decided);
            return;
        case Verdict::kFits:
            EXPECT_TRUE(check.decided) << scores;
            EXPECT_FALSE(check.event.has_value()) << scores;
            return;
        case Verdict::kMismatch:
            EXPECT_TRUE(check.decided) << scores;
            ASSERT_TRUE(check.event.has_value()) << scores;
            EXPECT_FALSE(check.event->note) << scores;
            EXPECT_EQ(check.event->kind, Kind::kFormatMismatch);
            EXPECT_EQ(check.best.Name(), c.best) << scores;
            EXPECT_EQ(check.best.channels, c.best_channels) << scores;
            // Both readings' scores are given.
            int given = 0;
            for (const auto& [name, value] : check.event->evidence) {
                given += name == "label_score" || name == "best_score";
            }
            EXPECT_EQ(given, 2) << scores;
            return;
    }
}

using testing::Material;
constexpr Verdict kFits = Verdict::kFits;
constexpr Verdict kMismatch = Verdict::kMismatch;
constexpr Verdict kCannotTell = Verdict::kCannotTell;

INSTANTIATE_TEST_SUITE_P(
    Dumps, Label,
    ::testing::Values(
        LabelCase{"S16Fits", Material::kSpeech, 0, 1, 0, 16000, 2, "S16_LE", "S16_LE", 2, kFits, "",
                  0},
        LabelCase{"S24_3Fits", Material::kSine, 0, 1, 0, 48000, 2, "S24_3BE", "S24_3BE", 2, kFits,
                  "", 0},
        LabelCase{"FloatFits", Material::kChirp, 0, 1, 0, 44100, 6, "FLOAT_LE", "FLOAT_LE", 6,
                  kFits, "", 0},
        // NaNs are a fault of the samples, not of the label.
        LabelCase{"FloatWithNaNsFits", Material::kSine, 0, 1, 40, 48000, 2, "FLOAT_LE", "FLOAT_LE",
                  2, kFits, "", 0},
        // A tone read as more channels is decimated into a smooth one: no evidence.
        LabelCase{"HighToneFits", Material::kSine, 3000, 1, 0, 8000, 1, "S16_LE", "S16_LE", 1,
                  kFits, "", 0},
        LabelCase{"HighToneAt48kFits", Material::kSine, 7000, 1, 0, 48000, 1, "S16_LE", "S16_LE", 1,
                  kFits, "", 0},
        LabelCase{"S8Fits", Material::kSine, 0, 1, 0, 8000, 1, "S8", "S8", 1, kFits, "", 0},
        LabelCase{"S32LabelledS16", Material::kSine, 0, 1, 0, 48000, 2, "S32_LE", "S16_LE", 2,
                  kMismatch, "S32_LE", 2},
        LabelCase{"FloatLabelledS16", Material::kSpeech, 0, 1, 0, 16000, 1, "FLOAT_LE", "S16_LE", 1,
                  kMismatch, "FLOAT_LE", 1},
        LabelCase{"FloatLabelledS32", Material::kSine, 0, 1, 0, 48000, 2, "FLOAT_LE", "S32_LE", 2,
                  kMismatch, "FLOAT_LE", 2},
        // Under the label the samples are no audio. As close to the label as S16 stereo, S32
        // stereo reads as smoothly: each sample holds one channel's over the other's, and a tone
        // read at every other frame is a tone. The narrower is named.
        LabelCase{"S16TonesLabelledFloat", Material::kSine, 0, 1, 0, 16000, 2, "S16_LE", "FLOAT_LE",
                  2, kMismatch, "S16_LE", 2},
        LabelCase{"S16LabelledFloat", Material::kSpeech, 0, 1, 0, 16000, 2, "S16_LE", "FLOAT_LE", 2,
                  kMismatch, "S16_LE", 2},
        // The wider reading is smooth too (its high bytes hold one channel): the narrower names it.
        LabelCase{"StereoLabelledMono", Material::kSpeech, 0, 1, 0, 48000, 2, "S16_LE", "S16_LE", 1,
                  kMismatch, "S16_LE", 2},
        // One pure tone per channel interleaved is a few tones, which predict well as one channel.
        LabelCase{"StereoTonesLabelledMonoCannotTell", Material::kSine, 0, 1, 0, 48000, 2, "S16_LE",
                  "S16_LE", 1, kCannotTell, "", 0},
        LabelCase{"S16StereoLabelledS32Mono", Material::kSpeech, 0, 1, 0, 16000, 2, "S16_LE",
                  "S32_LE", 1, kMismatch, "S16_LE", 2},
        // ... or as many channels and half the frames.
        LabelCase{"S16StereoLabelledS32Stereo", Material::kSpeech, 0, 1, 0, 22050, 2, "S16_LE",
                  "S32_LE", 2, kMismatch, "S16_LE", 2},
        LabelCase{"MonoLabelledStereo", Material::kSpeech, 0, 1, 0, 16000, 1, "S16_LE", "S16_LE", 2,
                  kMismatch, "S16_LE", 1},
        // Rich in high frequencies, a frame's second sample is told better by its neighbours in
        // time than by the frame's first, but not twice as well: that is not said to fit.
        LabelCase{"MonoDrumsLabelledStereoCannotTell", Material::kDrums, 0, 1, 0, 16000, 1,
                  "S16_LE", "S16_LE", 2, kCannotTell, "", 0},
        LabelCase{"S24RightJustifiedLabelledS32", Material::kSine, 0, 1.9, 0, 48000, 2, "S24_LE",
                  "S32_LE", 2, kMismatch, "S24_LE", 2},
        // As quiet, the same bits could be an S32 signal 48 dB down.
        LabelCase{"QuietS24InS32CannotTell", Material::kSine, 0, 0.2, 0, 48000, 2, "S24_LE",
                  "S32_LE", 2, kCannotTell, "", 0},
        LabelCase{"U16LabelledS16", Material::kSpeech, 0, 1, 0, 16000, 1, "U16_LE", "S16_LE", 1,
                  kMismatch, "U16_LE", 1},
        LabelCase{"U8LabelledS8", Material::kSine, 0, 1, 0, 8000, 1, "U8", "S8", 1, kMismatch, "U8",
                  1},
        LabelCase{"BigEndianLabelledLittle", Material::kSine, 0, 1, 0, 44100, 2, "S16_BE", "S16_LE",
                  2, kMismatch, "S16_BE", 2},
        LabelCase{"SilenceHasNoFormat", Material::kSine, 0, 0, 0, 48000, 2, "S16_LE", "S16_LE", 2,
                  kCannotTell, "", 0}));

}  // namespace
}  // namespace scan
