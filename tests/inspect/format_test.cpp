// The format parser on every name the ALSA tap writes and on names that are not the tap's, and
// the decoder on each encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format.h"

namespace pdi {
namespace {

// Two table-driven suites share one shape: a row holds an input and the result it must give, and
// one test body runs once per row. Tap file names go through ParseTapName, and the format found is
// turned back into a name and parsed again, so the two parsers are checked against each other. The
// decoder rows start from a bare format name and raw bytes, and the test supplies rate and
// channels itself. A plain list covers the names that must be refused.
struct NameCase {
  // May carry folders, and a folder may itself hold a dash, as in /a/b-c/.
  const char* path;
  Encoding encoding;
  // False for S8 and U8 too, where a single byte has no order.
  bool big_endian;
  int rate;
  int channels;
};

// Empty, as it just carries the row. The plain TEST of the same suite name below does not derive
// from it and has no GetParam.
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
  // A bare name such as S16_LE holds no rate or channels, so encoding and byte order are all that
  // can be compared.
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
  // All but the first and last entries are a name that parses,
  // 4711-0-playback-48000-2ch-S16_LE.pcm, with one part changed, so a failure points at the rule
  // that was lost.
  const char* bad[] = {
      "playback.pcm",                              // no fields
      "4711-0-playback-48000-2ch-S16_LE.wav",      // not .pcm
      "4711-0-playback-48000-2ch-S16_LE",          // no suffix
      "4711-0-playback-48000-2-S16_LE.pcm",        // channels without "ch"
      "4711-0-playback-48000-0ch-S16_LE.pcm",      // no channels
      "4711-0-playback-48000-65ch-S16_LE.pcm",     // too many
      "4711-0-playback-0-2ch-S16_LE.pcm",          // rate 0
      "4711-0-playback-48k-2ch-S16_LE.pcm",        // rate not a number
      "4711-0-playback-99999999-2ch-S16_LE.pcm",   // rate out of range
      "4711-0-playback-48000-2ch-S16.pcm.pcm",     // format not a name
      "4711-0-playback-48000-2ch-IMA_ADPCM.pcm",   // a format the tap cannot size
      "4711-0-playback-48000-2ch-S20_3LE.pcm",     // not decoded here
      "4711-0-playback-48000-2ch-S16_XE.pcm",      // no such byte order
      "4711-0-playback-48000-2ch-S8_LE.pcm",       // one byte has no byte order
      "4711-0-playback-48000-2ch-S24_3_LE.pcm",    // alsa-lib writes S24_3LE
      "4711-0-playback-48000-2ch-.pcm",            // empty format
      "-48000-2ch-S16_LE.pcm/x",                   // a folder, not the file
  };
  for (const char* name : bad) {
    Format f;
    // Fresh for each name: text left by an earlier refusal would satisfy the check for a reason
    // below.
    std::string error;
    EXPECT_FALSE(ParseTapName(name, &f, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

struct DecodeCase {
  const char* format;
  std::vector<uint8_t> bytes;  // one sample
  // Integers are scaled by half their range, unsigned ones after taking off the midpoint: U8 0xC0
  // is (192 - 128) / 128 = 0.5. Floats pass unscaled and unclipped, hence 1.5.
  float value;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, EachEncodingAndByteOrder) {
  const DecodeCase& c = GetParam();
  Format f;
  ASSERT_TRUE(ParseFormatName(c.format, &f));
  // The bare name gives neither value. With one channel, the count of 1 passed below means the
  // same in frames and in samples.
  f.rate = 48000;
  f.channels = 1;
  // Stops before decoding if the row's bytes and the sample size differ, as the decoder could then
  // read past the vector. S24_LE takes 4 bytes, S24_3LE takes 3.
  ASSERT_EQ(static_cast<size_t>(f.BytesPerSample()), c.bytes.size()) << c.format;
  // No row expects 99, so a decoder that writes nothing fails.
  float out = 99.0f;
  DecodeSamples(c.bytes.data(), 1, f, &out);
  EXPECT_FLOAT_EQ(out, c.value) << c.format;
}

// The bytes are lopsided so that a wrong byte order shows: S16_LE 00 C0 is 0xC000, -16384 / 32768
// = -0.5, but swapped it would be 192 / 32768, about 0.006. In the S24_LE row ending in 0xFF,
// counting the top byte would turn 0.5 negative.
INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, Decode,
    ::testing::Values(
        DecodeCase{"S8", {0xC0}, -0.5f}, DecodeCase{"U8", {0xC0}, 0.5f},
        DecodeCase{"S16_LE", {0x00, 0xC0}, -0.5f}, DecodeCase{"S16_BE", {0xC0, 0x00}, -0.5f},
        DecodeCase{"U16_LE", {0x00, 0x40}, -0.5f}, DecodeCase{"U16_BE", {0x40, 0x00}, -0.5f},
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

}  // namespace
}  // namespace pdi
