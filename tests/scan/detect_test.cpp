// Detection on synthetic fixtures: each fault planted at a known frame is found there, with its
// kind and channel; the clean fixtures, with their traps (speech pauses, onsets, a periodic tone,
// a peak at full scale), give nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "analyze.h"
#include "fixtures.h"

namespace scan {
namespace {

using testing::Fault;
using testing::Material;

struct Case {
    Material material;
    int rate;
    int channels;
    Fault fault;
    int fault_channel;
    Kind kind;           // what must be found (ignored for Fault::kNone)
    int expect_channel;  // kAllChannels or an index
    int64_t tolerance;   // frames around the planted frame
    bool with_period = false;
    bool as_float = false;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string fault = c.fault == Fault::kNone ? "clean" : KindName(c.kind);
    return std::string(testing::MaterialName(c.material)) + "_" + std::to_string(c.rate) + "_" +
           std::to_string(c.channels) + "ch_" + fault + (c.with_period ? "_period" : "") +
           (c.as_float ? "_float" : "") + "_" + std::to_string(info.index);
}

constexpr double kSeconds = 4.0;

// A frame near the middle where the material is busy on every channel (not in a pause).
int64_t BusyFrame(const Case& c) {
    const std::vector<float> clean =
        testing::Render(c.material, c.rate, c.channels, kSeconds, Fault::kNone, 0, 0, c.as_float);
    const int64_t frames = static_cast<int64_t>(clean.size()) / c.channels;
    const int64_t w = c.rate / 50;
    for (int64_t f = frames * 45 / 100 + 137; f + 2 * w < frames; f += w / 4) {
        bool busy = true;
        for (int ch = 0; ch < c.channels && busy; ++ch) {
            double acc = 0;
            for (int64_t i = f - w; i < f + 2 * w; ++i) {
                const double v = clean[static_cast<size_t>(i * c.channels + ch)];
                acc += v * v;
            }
            busy = std::sqrt(acc / (3 * w)) > 0.05;
        }
        if (busy) return f;
    }
    return frames / 2;
}

std::string Describe(const Analysis& a, int rate) {
    std::ostringstream s;
    for (const Event& e : a.events) {
        s << "  " << KindName(e.kind) << " frame " << e.start << "-" << e.end << " ("
          << static_cast<double>(e.start) / rate << " s) ch " << e.channel << " conf "
          << e.confidence;
        for (const auto& [k, v] : e.evidence) s << " " << k << "=" << v;
        s << (e.note ? " note" : "") << "\n";
    }
    return s.str();
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << testing::MaterialName(c.material) << " " << c.rate << " Hz " << c.channels << " ch";
}

class Detect : public ::testing::TestWithParam<Case> {};

TEST_P(Detect, FindsThePlantedFaultAndNothingElse) {
    const Case& c = GetParam();
    const int64_t at = c.fault == Fault::kNone ? 0 : BusyFrame(c);
    const std::vector<float> frames = testing::Render(c.material, c.rate, c.channels, kSeconds,
                                                      c.fault, at, c.fault_channel, c.as_float);
    Format format;
    format.encoding = c.as_float ? Encoding::kFloat : Encoding::kS16;
    format.rate = c.rate;
    format.channels = c.channels;
    AnalyzeOptions options;
    if (c.with_period) options.period = testing::Period(c.rate);
    Analyzer analyzer(format, options);
    // Blocks of an awkward size, so that nothing depends on where a block ends.
    const size_t block = 1000 * static_cast<size_t>(c.channels);
    for (size_t i = 0; i < frames.size(); i += block) {
        analyzer.Feed(frames.data() + i, std::min(block, frames.size() - i) / c.channels);
    }
    const Analysis a = analyzer.Finish();
    const std::string found = Describe(a, c.rate);

    if (c.fault == Fault::kNone) {
        EXPECT_TRUE(a.events.empty()) << "on a clean fixture:\n" << found;
        return;
    }
    int matches = 0;
    for (const Event& e : a.events) {
        if (e.kind == c.kind && e.channel == c.expect_channel && !e.note &&
            std::llabs(e.start - at) <= c.tolerance) {
            ++matches;
        }
    }
    EXPECT_EQ(matches, 1) << "planted " << KindName(c.kind) << " at frame " << at << " ch "
                          << c.expect_channel << "; found:\n"
                          << found;
    EXPECT_EQ(a.events.size(), 1u) << "planted at frame " << at << "; found:\n" << found;
}

constexpr int kAll = kAllChannels;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Detect,
    ::testing::Values(
        // Clean material with its traps: nothing to find.
        Case{Material::kSine, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kTone, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0, true},
        Case{Material::kChirp, 44100, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kSpeech, 16000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kSpeech, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0, true},
        Case{Material::kDrums, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kDrums, 8000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kChirp, 32000, 6, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        // Dropouts: zeros written over the signal.
        Case{Material::kSine, 48000, 2, Fault::kDropout, 0, Kind::kDropout, kAll, 0},
        Case{Material::kSpeech, 16000, 1, Fault::kDropout, 0, Kind::kDropout, kAll, 0},
        Case{Material::kChirp, 44100, 6, Fault::kDropout, 0, Kind::kDropout, kAll, 0, true},
        // Lost frames.
        Case{Material::kSine, 48000, 2, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll, 2},
        Case{Material::kChirp, 44100, 2, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll, 2},
        Case{Material::kSine, 8000, 1, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll, 2},
        // In voiced speech, where the pitch pulses are outliers of the residual too.
        Case{Material::kSpeech, 16000, 1, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll,
             2},
        // A block played twice.
        Case{Material::kSine, 48000, 2, Fault::kRepeat, 0, Kind::kRepeat, kAll, 4},
        Case{Material::kSpeech, 48000, 2, Fault::kRepeat, 0, Kind::kRepeat, kAll, 4},
        Case{Material::kSine, 44100, 2, Fault::kRepeat, 0, Kind::kRepeat, kAll, 4, true},
        Case{Material::kDrums, 22050, 1, Fault::kRepeat, 0, Kind::kRepeat, kAll, 4},
        // Clicks on one channel.
        Case{Material::kSine, 48000, 2, Fault::kClick, 1, Kind::kClick, 1, 1},
        Case{Material::kChirp, 16000, 1, Fault::kClick, 0, Kind::kClick, 0, 1},
        Case{Material::kSpeech, 44100, 2, Fault::kClick, 0, Kind::kClick, 0, 1},
        Case{Material::kSine, 48000, 6, Fault::kClick, 4, Kind::kClick, 4, 1},
        // Clipping, over-range floats.
        Case{Material::kSine, 48000, 2, Fault::kClipping, 0, Kind::kClipping, 0, 48},
        Case{Material::kSpeech, 16000, 1, Fault::kClipping, 0, Kind::kClipping, 0, 800},
        Case{Material::kChirp, 44100, 2, Fault::kFlatTop, 1, Kind::kClipping, 1, 441},
        Case{Material::kChirp, 48000, 2, Fault::kOverRange, 1, Kind::kOverRange, 1, 480, false,
             true},
        // A DC step and a channel that stops.
        Case{Material::kSine, 48000, 2, Fault::kDcOffset, 1, Kind::kDcOffset, 1, 2400},
        Case{Material::kSpeech, 48000, 2, Fault::kSilentChannel, 1, Kind::kSilentChannel, 1, 2},
        Case{Material::kChirp, 8000, 2, Fault::kSilentChannel, 0, Kind::kSilentChannel, 0, 2}),
    Name);

}  // namespace
}  // namespace scan
