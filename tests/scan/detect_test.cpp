// Detection on synthetic fixtures: each fault planted at a known frame is found there, with its
// kind and channel; the clean fixtures, with their traps (speech pauses, onsets, a periodic tone,
// a peak at full scale), give nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    bool as_float = false;  // a float dump, not quantised
    // The traps' settings, each set by name on a row.
    Encoding label = Encoding::kUnknown;  // the container named (S16, or FLOAT for as_float)
    int64_t lead = 0;                     // frames of exact zeros before the material
    int64_t from = 0;                     // the first frame analysed (--from)
    double seconds = 4.0;                 // the material's length
    double gain = 1.0;                    // the material's level
    int silent = -1;                      // a channel of exact zeros all through
    bool also = false;  // besides the fault, `also_kind` on `silent` must be found
    int64_t at = -1;    // where the fault is planted; -1: a busy frame near the middle
    bool note = false;  // the fault is found only as a note (cannot tell)

    Case Label(Encoding e) const {
        return With([&](Case* c) { c->label = e; });
    }
    Case Lead(int64_t n) const {
        return With([&](Case* c) { c->lead = n; });
    }
    Case From(int64_t f) const {
        return With([&](Case* c) { c->from = f; });
    }
    Case Seconds(double s) const {
        return With([&](Case* c) { c->seconds = s; });
    }
    Case Gain(double g) const {
        return With([&](Case* c) { c->gain = g; });
    }
    Case At(int64_t f) const {
        return With([&](Case* c) { c->at = f; });
    }
    Case Note() const {
        return With([&](Case* c) { c->note = true; });
    }
    Case Silent(int channel) const {
        return With([&](Case* c) {
            c->silent = channel;
            c->also = true;
        });
    }

  private:
    template <typename F>
    Case With(F f) const {
        Case c = *this;
        f(&c);
        return c;
    }
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string fault = c.fault == Fault::kNone  ? "clean"
                        : testing::Trap(c.fault) ? "trap"
                                                 : KindName(c.kind);
    std::string traps;
    if (c.label != Encoding::kUnknown) {
        Format f;
        f.encoding = c.label;
        traps += "_in_" + f.Name();
    }
    if (c.lead > 0) traps += "_lead" + std::to_string(c.lead);
    if (c.from > 0) traps += "_from" + std::to_string(c.from);
    if (c.silent >= 0) traps += "_silent" + std::to_string(c.silent);
    if (c.note) traps += "_note";
    std::string name = std::string(testing::MaterialName(c.material)) + "_" +
                       std::to_string(c.rate) + "_" + std::to_string(c.channels) + "ch_" + fault +
                       (c.with_period ? "_period" : "") + (c.as_float ? "_float" : "") + traps +
                       "_" + std::to_string(info.index);
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

// A frame near the middle where the material is busy on every channel (not in a pause).
int64_t BusyFrame(const Case& c) {
    const std::vector<float> clean = testing::Render(c.material, c.rate, c.channels, c.seconds,
                                                     Fault::kNone, 0, 0, c.as_float, c.gain);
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
    const int64_t planted = c.at >= 0 ? c.at : c.fault == Fault::kNone ? 0 : BusyFrame(c);
    std::vector<float> frames = testing::Render(c.material, c.rate, c.channels, c.seconds, c.fault,
                                                planted, c.fault_channel, c.as_float, c.gain);
    if (c.silent >= 0) {
        for (size_t i = static_cast<size_t>(c.silent); i < frames.size(); i += c.channels) {
            frames[i] = 0.0f;
        }
    }
    frames.insert(frames.begin(), static_cast<size_t>(c.lead * c.channels), 0.0f);
    const int64_t at = planted + c.lead;
    Format format;
    format.encoding = c.label != Encoding::kUnknown ? c.label
                      : c.as_float                  ? Encoding::kFloat
                                                    : Encoding::kS16;
    format.rate = c.rate;
    format.channels = c.channels;
    AnalyzeOptions options;
    if (c.with_period) options.period = testing::Period(c.rate);
    options.first_frame = c.from;
    Analyzer analyzer(format, options);
    // Blocks of an awkward size, so that nothing depends on where a block ends.
    const size_t block = 1000 * static_cast<size_t>(c.channels);
    for (size_t i = static_cast<size_t>(c.from * c.channels); i < frames.size(); i += block) {
        analyzer.Feed(frames.data() + i, std::min(block, frames.size() - i) / c.channels);
    }
    const Analysis a = analyzer.Finish();
    const std::string found = Describe(a, c.rate);

    // Followed live, in a sound card's periods, the stream ends with the same events, and every
    // event told on the way (going on or not) is one of them.
    AnalyzeOptions live_options = options;
    live_options.live = true;
    Analyzer live(format, live_options);
    const size_t period = 480 * static_cast<size_t>(c.channels);
    std::vector<Event> told;
    for (size_t i = static_cast<size_t>(c.from * c.channels); i < frames.size(); i += period) {
        live.Feed(frames.data() + i, std::min(period, frames.size() - i) / c.channels);
        for (const Analyzer::Decided& d : live.TakeDecided()) told.push_back(d.event);
    }
    const Analysis after = live.Finish();
    EXPECT_EQ(Describe(after, c.rate), found);
    for (const Event& t : told) {
        const bool kept =
            std::any_of(after.events.begin(), after.events.end(), [&](const Event& e) {
                return e.kind == t.kind && e.start == t.start && e.channel == t.channel;
            });
        EXPECT_TRUE(kept) << "told live: " << KindName(t.kind) << " at frame " << t.start << " ch "
                          << t.channel << "; at the end:\n"
                          << found;
    }

    // Every figure is a number, whatever the samples held.
    for (const ChannelStats& s : a.channels) {
        EXPECT_TRUE(std::isfinite(s.rms) && std::isfinite(s.dc) && std::isfinite(s.peak))
            << "rms " << s.rms << " dc " << s.dc << " peak " << s.peak;
    }
    size_t expected = 0;
    if (c.also) {
        int also = 0;
        for (const Event& e : a.events)
            also += e.kind == Kind::kSilentChannel && e.channel == c.silent;
        EXPECT_EQ(also, 1) << "the silent channel " << c.silent << "; found:\n" << found;
        ++expected;
    }
    if (testing::Noted(c.fault)) {
        // What cannot be told from a fault is said, as a note of `kind` there, and nothing else.
        int notes = 0;
        for (const Event& e : a.events)
            notes += e.note && e.kind == c.kind && std::llabs(e.start - at) <= c.tolerance;
        EXPECT_EQ(notes, 1) << "a note at frame " << at << "; found:\n" << found;
        EXPECT_EQ(a.events.size(), expected + 1) << "planted at frame " << at << "; found:\n"
                                                 << found;
        return;
    }
    if (c.fault == Fault::kNone || testing::Trap(c.fault)) {
        EXPECT_EQ(a.events.size(), expected) << "on a clean fixture:\n" << found;
        return;
    }
    int matches = 0;
    for (const Event& e : a.events) {
        if (e.kind == c.kind && e.channel == c.expect_channel && e.note == c.note &&
            std::llabs(e.start - at) <= c.tolerance) {
            ++matches;
        }
    }
    EXPECT_EQ(matches, 1) << "planted " << KindName(c.kind) << " at frame " << at << " ch "
                          << c.expect_channel << "; found:\n"
                          << found;
    EXPECT_EQ(a.events.size(), expected + 1) << "planted at frame " << at << "; found:\n" << found;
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
        // Beside a channel that carries the same voice: its pitch pulses, which the clicked
        // channel has at the same frames, are not the click reaching it at another time.
        Case{Material::kSpeech, 8000, 2, Fault::kClick, 0, Kind::kClick, 0, 1},
        // In mono, where no clean channel can be compared with: a click 80 ms into a drum's
        // noisy decay, whose strongest other outlier within 25 ms is a fifth to a third of it.
        Case{Material::kDrums, 22050, 1, Fault::kClick, 0, Kind::kClick, 0, 1}.At(46633),
        // Clipping, over-range floats.
        Case{Material::kSine, 48000, 2, Fault::kClipping, 0, Kind::kClipping, 0, 48},
        Case{Material::kSpeech, 16000, 1, Fault::kClipping, 0, Kind::kClipping, 0, 800},
        Case{Material::kChirp, 44100, 2, Fault::kFlatTop, 1, Kind::kClipping, 1, 441},
        Case{Material::kChirp, 48000, 2, Fault::kOverRange, 1, Kind::kOverRange, 1, 480, false,
             true},
        // A DC step and a channel that stops.
        Case{Material::kSine, 48000, 2, Fault::kDcOffset, 1, Kind::kDcOffset, 1, 2400},
        // A channel that stops is silent from the frame after its last sound, not before.
        Case{Material::kSpeech, 48000, 2, Fault::kSilentChannel, 1, Kind::kSilentChannel, 1, 0},
        Case{Material::kChirp, 8000, 2, Fault::kSilentChannel, 0, Kind::kSilentChannel, 0, 0},
        // A surround channel cut dead is as much a fault as a front one.
        Case{Material::kChirp, 48000, 6, Fault::kSilentChannel, 4, Kind::kSilentChannel, 4, 0},
        // A DC step placed where it is when the analysis starts later in the file.
        Case{Material::kSine, 48000, 2, Fault::kDcOffset, 1, Kind::kDcOffset, 1, 2400}
            .Seconds(6.0)
            .From(48000),

        // The traps of real recordings, clean: nothing to find.
        // Fade-out tails where a few steps of 16 bits toggle, in wider containers too.
        Case{Material::kFadeTail, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kFadeTail, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0}.Label(
            Encoding::kS32),
        Case{Material::kFadeTail, 44100, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0}.Label(
            Encoding::kFloat),
        // 5.1 from an upmixer, the surrounds 12 ms late: an onset is not a click per channel.
        Case{Material::kUpmix, 48000, 6, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        // Loops: the same peaks again and again are not a limiter, the same frames not a repeat
        // (also where the analysis starts inside the loop).
        Case{Material::kLoop, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kNoiseLoop, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0}.From(24000),
        // Where the analysis starts two loop lengths before the loop stops, the frames equal to
        // those a loop before reach back to the first frame analysed: no start of a repeat seen.
        Case{Material::kNoiseLoop, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0}.From(134400),
        // Dithered tones: equal samples by chance are not a repeat, flat peaks not clipping.
        Case{Material::kDither3k, 48000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kDither3k, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kDither100, 48000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        // A gate closing on a tone and opening on a quiet hiss: zeros with a quiet side.
        Case{Material::kGate, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        // A vowel joined to another at the same level, as a synthesiser joins its units: the
        // waveform breaks, but the spectrum changes across it, and frames lost from one sound
        // cannot be told from two sounds joined: a note.
        Case{Material::kSine, 16000, 1, Fault::kJoin, 0, Kind::kSamplesMissing, kAll, 2},
        Case{Material::kSine, 16000, 2, Fault::kJoin, 0, Kind::kSamplesMissing, kAll, 2},
        // A lopsided tone that fades out: its mean fades out with it, as a sound's own does and
        // a fixed offset does not (a note, for the part before the fade); a step of the mean in a
        // fading tone, on its quiet side, is a fixed offset.
        Case{Material::kSine, 48000, 2, Fault::kOwnDc, 1, Kind::kDcOffset, 1, 4 * 48000},
        Case{Material::kFadeTail, 48000, 2, Fault::kDcOffset, 1, Kind::kDcOffset, 1, 2400},
        // An offset all through a voice stays in its pauses, where the sound's own mean is gone.
        Case{Material::kSpeech, 16000, 2, Fault::kDcOffset, 1, Kind::kDcOffset, 1, 0}.At(0),
        // Every channel stops, one keeps a stray step: no channel goes on, none is silent alone.
        Case{Material::kSpeech, 48000, 2, Fault::kStrayStep, 1, Kind::kSilentChannel, 0, 0},
        // A float sine normalised to 0 dBFS reaches 1.0 exactly, which is in range.
        Case{Material::kTone, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0, false, true}.Gain(
            2.0),
        // The same audio after leading zeros gives the same events, shifted.
        Case{Material::kSpeech, 16000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0}.Lead(575),
        Case{Material::kSpeech, 48000, 2, Fault::kNone, 0, Kind::kDropout, kAll, 0}.Lead(1600),
        Case{Material::kSpeech, 16000, 1, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll, 2}
            .Lead(577),
        Case{Material::kSine, 48000, 2, Fault::kClick, 1, Kind::kClick, 1, 1}.Lead(1023),

        // More faults.
        // The shortest dropout.
        Case{Material::kSine, 48000, 2, Fault::kDropout8, 0, Kind::kDropout, kAll, 0},
        // A voice whose pulses ring out into exact zeros: none of its own runs is a dropout, and
        // zeros written over it are among runs of the source's own: cannot tell.
        Case{Material::kPulses, 16000, 1, Fault::kNone, 0, Kind::kDropout, kAll, 0},
        Case{Material::kPulses, 16000, 1, Fault::kDropout, 0, Kind::kDropout, kAll, 0}
            .At(16048)
            .Note(),
        // A dropout 0.1 s into the stream, before its loud level is known: cannot tell.
        Case{Material::kSine, 48000, 2, Fault::kDropout, 0, Kind::kDropout, kAll, 0}
            .At(4800)
            .Note(),
        // Lost frames beside a channel that is silent all through.
        Case{Material::kSine, 48000, 2, Fault::kSamplesMissing, 0, Kind::kSamplesMissing, kAll, 2}
            .Silent(1),
        // A click in an exactly periodic tone stays a click.
        Case{Material::kTone, 48000, 1, Fault::kClick, 0, Kind::kClick, 0, 1},
        Case{Material::kTone, 48000, 2, Fault::kClick, 1, Kind::kClick, 1, 1},
        // Clicks every 5 ms: one periodic event.
        Case{Material::kSine, 48000, 2, Fault::kPeriodicClick, 0, Kind::kPeriodicClick, kAll, 1},
        Case{Material::kChirp, 44100, 1, Fault::kPeriodicClick, 0, Kind::kPeriodicClick, 0, 1},
        // ... in a tone whose period divides their interval, which the clicks alone make look
        // periodic at it.
        Case{Material::kTone, 48000, 2, Fault::kPeriodicClick, 0, Kind::kPeriodicClick, kAll, 1},
        // A pop in the digital silence before speech.
        Case{Material::kSpeech, 16000, 1, Fault::kPop, 0, Kind::kClick, 0, 1}.At(1600),
        // NaN and infinities: their own kind, a run as one event, out of every figure (the
        // clean channel beside an infinity is not silent).
        Case{Material::kSine, 48000, 2, Fault::kNonFinite, 1, Kind::kNonFinite, 1, 0, false, true},
        Case{Material::kSine, 48000, 2, Fault::kInfinity, 0, Kind::kNonFinite, 0, 0, false, true}),
    Name);

}  // namespace
}  // namespace scan
