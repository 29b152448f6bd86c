// The compare analysis on pairs made here: B is A through a known change, and the comparison
// must find that change, at its value and position, and nothing else.
#include "compare_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "compare_fixture.h"

namespace {

using scan::CompareEvent;
using scan::CompareResult;
using Channels = std::vector<std::vector<float>>;

constexpr int kRate = 48000;
constexpr double kSeconds = 6.0;

struct Pair {
    int rate_a = kRate;
    int rate_b = kRate;
    Channels a, b;
};

// A's channels: independent programs. B's channel c at its own rate, delayed by delay_b frames of
// B, its clock running fast by ppm.
Channels Take(int channels, int rate, double delay_frames, double ppm = 0.0,
              double seconds = kSeconds, uint32_t seed = 11) {
    Channels out;
    const size_t n = static_cast<size_t>(seconds * rate);
    for (int c = 0; c < channels; ++c) {
        scan_test::Program program(seed + static_cast<uint32_t>(c), seconds + 1.0);
        const double step = 1.0 / (rate * (1.0 + ppm * 1e-6));
        out.push_back(program.Render(-delay_frames / rate, step, n));
    }
    return out;
}

void AddNoise(Channels* x, double level, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0F, static_cast<float>(level));
    for (auto& ch : *x) {
        for (float& v : ch) v += noise(rng);
    }
}

// Scales frames [from, to) of every channel, or all of them.
void Scale(Channels* x, float gain, size_t from = 0, size_t to = 0) {
    for (auto& ch : *x) {
        auto first = ch.begin() + static_cast<std::ptrdiff_t>(std::min(from, ch.size()));
        auto last =
            to == 0 ? ch.end() : ch.begin() + static_cast<std::ptrdiff_t>(std::min(to, ch.size()));
        for (auto it = first; it < last; ++it) *it *= gain;
    }
}

struct Expect {
    double delay = 0.0;  // frames of B
    double delay_tol = 0.25;
    double min_confidence = 0.5;
    double gain_db = 0.0;
    double gain_tol = 0.3;
    double drift_ppm = 0.0;
    double drift_tol = 3.0;
    // The faults expected, by kind and A frame (within a tolerance), nothing else.
    struct Fault {
        std::string kind;
        int64_t a_frame;
        int64_t tol;
        int channel = -2;  // B's channel, -1 all; -2 not checked
    };
    std::vector<Fault> faults;
    std::vector<int> map;     // for each B channel, its A channel (empty: identity)
    std::vector<double> mix;  // B's one channel a downmix of A's with these weights
    std::vector<bool> inverted;
    std::vector<int64_t> change_at;    // A frames of delay changes
    std::vector<int64_t> change_b_at;  // and the same points in B (when given)
    bool found = true;                 // a relation is claimed at all
    char too_short = 0;                // when not found: the file said to be too short
    bool ambiguous = false;
    double period = 0.0;
};

struct Case {
    std::string name;
    std::function<Pair()> make;
    Expect expect;
    // Single-file events of B that A lacks, as the program passes them on.
    std::vector<scan::SpanEvent> b_events = {};
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

CompareResult CompareOf(Pair pair) {
    auto a = std::make_unique<scan::MemorySource>(pair.rate_a, std::move(pair.a));
    std::unique_ptr<scan::Reader> b =
        std::make_unique<scan::MemorySource>(pair.rate_b, std::move(pair.b));
    if (pair.rate_b != pair.rate_a) {
        std::string error;
        b = scan::Resample(std::move(b), pair.rate_a, &error);
        EXPECT_NE(b, nullptr) << error;
    }
    return scan::Compare(a.get(), b.get(), pair.rate_b, scan::CompareSettings{});
}

std::string Describe(const CompareResult& r) {
    std::string s = "delay " + std::to_string(r.delay_frames) + " gain " +
                    std::to_string(r.gain_db) + " drift " + std::to_string(r.drift_ppm) + " conf " +
                    std::to_string(r.confidence) + "\n";
    for (const scan::DelayPoint& p : r.track)
        s += "  point " + std::to_string(p.a_frame) + " " + std::to_string(p.delay) + "\n";
    for (const CompareEvent& e : r.events) {
        s += "  " + e.kind + " a " + std::to_string(e.a_start) + "-" + std::to_string(e.a_end) +
             " b " + std::to_string(e.b_start) + " " + e.detail + "\n";
    }
    return s;
}

class CompareCase : public ::testing::TestWithParam<Case> {};

TEST_P(CompareCase, FindsTheChangeAndNothingElse) {
    const Case& c = GetParam();
    const Expect& x = c.expect;
    CompareResult r = CompareOf(c.make());
    if (r.found) scan::AddEventsOnlyInB({}, c.b_events, &r);
    SCOPED_TRACE(Describe(r));
    ASSERT_EQ(r.found, x.found);
    if (!x.found) {
        EXPECT_EQ(r.too_short, x.too_short);
        EXPECT_TRUE(r.events.empty());
        return;
    }
    EXPECT_EQ(r.ambiguous, x.ambiguous);
    if (x.ambiguous) {
        ASSERT_FALSE(r.candidates.empty());
        EXPECT_NEAR(r.period_frames, x.period, 1.0);
        // The true delay is one of the candidates, give or take a frame.
        bool has = false;
        for (double cand : r.candidates) {
            double k = (x.delay - cand) / x.period;
            has = has || std::fabs(k - std::round(k)) * x.period <= 1.0;
        }
        EXPECT_TRUE(has);
    } else {
        EXPECT_NEAR(r.delay_frames, x.delay, x.delay_tol);
        EXPECT_GE(r.confidence, x.min_confidence);
    }
    EXPECT_NEAR(r.gain_db, x.gain_db, x.gain_tol);
    EXPECT_NEAR(r.drift_ppm, x.drift_ppm, x.drift_tol);
    ASSERT_EQ(r.delay_changes.size(), x.change_at.size());
    for (size_t k = 0; k < x.change_at.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(r.delay_changes[k].a_frame),
                    static_cast<double>(x.change_at[k]), 48.0);
        if (k < x.change_b_at.size()) {
            EXPECT_NEAR(static_cast<double>(r.delay_changes[k].b_frame),
                        static_cast<double>(x.change_b_at[k]), 48.0);
        }
    }
    if (!x.mix.empty()) {
        ASSERT_EQ(r.channel_map.size(), 1U);
        ASSERT_EQ(r.channel_map[0].mix.size(), x.mix.size());
        for (size_t i = 0; i < x.mix.size(); ++i)
            EXPECT_NEAR(r.channel_map[0].mix[i], x.mix[i], 0.02) << "A channel " << i;
    }
    for (size_t j = 0; j < r.channel_map.size() && x.mix.empty(); ++j) {
        int want = x.map.empty() ? static_cast<int>(j) : x.map[j];
        EXPECT_EQ(r.channel_map[j].a_channel, want) << "B channel " << j;
        EXPECT_EQ(r.channel_map[j].inverted, !x.inverted.empty() && x.inverted[j])
            << "B channel " << j;
    }
    std::vector<bool> seen(x.faults.size(), false);
    for (const CompareEvent& e : r.events) {
        if (e.note) continue;
        bool expected = false;
        for (size_t k = 0; k < x.faults.size(); ++k) {
            if (e.kind == x.faults[k].kind &&
                std::llabs(e.a_start - x.faults[k].a_frame) <= x.faults[k].tol &&
                (x.faults[k].channel == -2 || e.channel == x.faults[k].channel)) {
                expected = true;
                seen[k] = true;
            }
        }
        EXPECT_TRUE(expected) << "unexpected " << e.kind << " at A frame " << e.a_start;
    }
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_TRUE(seen[k]) << "missing " << x.faults[k].kind << " at A frame "
                             << x.faults[k].a_frame;
    }
}

// Stereo of two different tonal programs: each channel its own twelve partials under a slow
// tremolo, B the same delayed by `delay` whole frames (bit-exact).
Channels Tonal(double delay, double seconds = 8.0, double ppm = 0.0) {
    Channels out;
    const size_t n = static_cast<size_t>(seconds * kRate);
    for (uint32_t c = 0; c < 2; ++c) {
        std::mt19937 rng(70U + c);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> hz(12), phase(12);
        for (size_t k = 0; k < hz.size(); ++k) {
            hz[k] = 150.0 * std::pow(30.0, unit(rng));
            phase[k] = 2.0 * M_PI * unit(rng);
        }
        std::vector<float> ch(n, 0.0F);
        for (size_t i = static_cast<size_t>(std::max(0.0, delay)); i < n; ++i) {
            const double t = (static_cast<double>(i) / (1.0 + ppm * 1e-6) - delay) / kRate;
            double v = 0.0;
            for (size_t k = 0; k < hz.size(); ++k) v += std::sin(2.0 * M_PI * hz[k] * t + phase[k]);
            const double tremolo = 0.6 + 0.4 * std::sin(2.0 * M_PI * (0.3 + 0.2 * c) * t);
            ch[i] = static_cast<float>(0.04 * v * tremolo);
        }
        out.push_back(std::move(ch));
    }
    return out;
}

// A voice per channel, B's `delay` frames later: vowels of six harmonics on a pitch near 130 Hz
// gliding slowly, and between them, now and then, 40 ms of noise (a consonant).
Channels Voice(double delay, double seconds = 8.0) {
    Channels out;
    const size_t n = static_cast<size_t>(seconds * kRate);
    for (uint32_t c = 0; c < 2; ++c) {
        std::mt19937 rng(90U + c);
        std::normal_distribution<float> noise(0.0F, 0.3F);
        std::vector<float> ch(n, 0.0F);
        double phase = 0.0;
        for (size_t i = static_cast<size_t>(delay); i < n; ++i) {
            const double t = (static_cast<double>(i) - delay) / kRate;
            const double f0 = 125.0 + 10.0 * c + 15.0 * std::sin(2.0 * M_PI * 0.4 * t);
            phase += 2.0 * M_PI * f0 / kRate;
            const double syllable = std::fmod(t + 0.1 * c, 0.5);
            double v = 0.0;
            if (syllable < 0.4) {
                for (int k = 1; k <= 30; ++k) v += std::sin(k * phase) / k;
                v *= 0.15 * std::sin(M_PI * syllable / 0.4);
            } else if (syllable > 0.42 && std::fmod(t + 0.1 * c, 1.5) > 1.0) {
                v = noise(rng);
            }
            ch[i] = static_cast<float>(v);
        }
        out.push_back(std::move(ch));
    }
    return out;
}

// A second-order Butterworth section (bilinear transform): a minimum-phase filter, whose group
// delay varies with frequency.
struct Biquad {
    double b0, b1, b2, a1, a2;
    static Biquad Make(bool high, double hz) {
        const double w = 2.0 * M_PI * hz / kRate, alpha = std::sin(w) / std::sqrt(2.0);
        const double c = std::cos(w), a0 = 1.0 + alpha;
        const double k = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
        return {k / a0, (high ? -2.0 : 2.0) * k / a0, k / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    }
    std::vector<float> Run(const std::vector<float>& x) const {
        std::vector<float> y(x.size());
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x[i];
            y2 = y1;
            y1 = v;
            y[i] = static_cast<float>(v);
        }
        return y;
    }
    // The lag of its impulse response's peak, to a fraction of a frame.
    double Peak() const {
        std::vector<float> impulse(256, 0.0F);
        impulse[8] = 1.0F;
        const std::vector<float> h = Run(impulse);
        const size_t k = static_cast<size_t>(std::max_element(h.begin(), h.end()) - h.begin());
        const double l = h[k - 1], m = h[k], r = h[k + 1];
        return static_cast<double>(k) - 8.0 + 0.5 * (l - r) / (l - 2.0 * m + r);
    }
};

Pair Delayed(double delay, int channels = 2) {
    return Pair{kRate, kRate, Take(channels, kRate, 0.0), Take(channels, kRate, delay)};
}

Channels ReadAll(scan::Reader* source) {
    Channels out(static_cast<size_t>(source->format().channels));
    std::vector<float> buf(4096 * out.size());
    for (size_t n; (n = source->Read(buf.data(), 4096)) > 0;) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t c = 0; c < out.size(); ++c) out[c].push_back(buf[i * out.size() + c]);
        }
    }
    return out;
}

// The echo reference: A at 48 kHz with a burst of broadband noise (a fricative: most of its
// power above 8 kHz), B the same 480 frames later at 16 kHz, optionally 12 dB down from 4 s to
// 5 s.
Pair EchoReference(bool sag, float hiss = 0.05F) {
    Pair p;
    p.a = Take(2, kRate, 0.0);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0F, hiss);
    for (auto& ch : p.a) {
        for (size_t i = 2 * kRate; i < 2 * kRate + kRate * 3 / 10; ++i) ch[i] += noise(rng);
    }
    Channels later = p.a;
    for (auto& ch : later) {
        ch.insert(ch.begin(), 480, 0.0F);
        ch.resize(p.a[0].size());
    }
    std::string error;
    std::unique_ptr<scan::Reader> b =
        scan::Resample(std::make_unique<scan::MemorySource>(kRate, later), 16000, &error);
    EXPECT_NE(b, nullptr) << error;
    if (b) p.b = ReadAll(b.get());
    p.rate_b = 16000;
    if (sag) Scale(&p.b, 0.25F, 4 * 16000, 5 * 16000);
    return p;
}

// A linear-phase low-pass at 4 kHz (a windowed sinc of 101 taps): it delays by 50 frames.
void LowPass4k(Channels* x) {
    std::vector<double> taps(101);
    for (size_t k = 0; k < taps.size(); ++k) {
        const double n = static_cast<double>(k) - 50.0, fc = 4000.0 / kRate;
        const double sinc = n == 0.0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * n) / (M_PI * n);
        taps[k] = sinc * (0.54 - 0.46 * std::cos(2.0 * M_PI * static_cast<double>(k) / 100.0));
    }
    for (auto& ch : *x) {
        std::vector<float> y(ch.size(), 0.0F);
        for (size_t i = taps.size(); i < ch.size(); ++i) {
            double v = 0.0;
            for (size_t k = 0; k < taps.size(); ++k) v += taps[k] * ch[i - k];
            y[i] = static_cast<float>(v);
        }
        ch = std::move(y);
    }
}

// The expectation for a B delayed by `delay` frames, with what else `more` sets.
Expect At(double delay, const std::function<void(Expect*)>& more = nullptr) {
    Expect x;
    x.delay = delay;
    if (more) more(&x);
    return x;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"identical", [] { return Delayed(0.0); }, At(0.0)});
    cases.push_back({"tonal_channels_itself",
                     [] {
                         return Pair{kRate, kRate, Tonal(0.0), Tonal(0.0)};
                     },
                     At(0.0)});
    {
        Expect x = At(1000.0);
        x.faults = {};
        cases.push_back({"tonal_channels_delayed",
                         [] {
                             return Pair{kRate, kRate, Tonal(0.0), Tonal(1000.0)};
                         },
                         x});
    }
    // A tonal sound drifting: over a window the delay moves by 19 frames, which turns its upper
    // partials against A's.
    cases.push_back({"tonal_drift_400ppm",
                     [] {
                         return Pair{kRate, kRate, Tonal(0.0), Tonal(240.0, 8.0, 400.0)};
                     },
                     At(240.0, [](Expect* x) {
                         x->drift_ppm = 400.0;
                         x->delay_tol = 1.0;
                     })});
    cases.push_back({"gain_only",
                     [] {
                         Pair p = Delayed(0.0);
                         Scale(&p.b, 0.5F);
                         return p;
                     },
                     At(0.0, [](Expect* x) { x->gain_db = -6.02; })});
    cases.push_back({"few_frames", [] { return Delayed(3.0); }, At(3.0)});
    cases.push_back({"thousands_gain_noise",
                     [] {
                         Pair p = Delayed(4321.0);
                         Scale(&p.b, 1.6F);
                         AddNoise(&p.b, 0.005, 7);
                         return p;
                     },
                     At(4321.0, [](Expect* x) { x->gain_db = 4.08; })});
    cases.push_back({"leads", [] { return Delayed(-2400.0); }, At(-2400.0)});
    // At 3 kHz a second is shorter than the pieces the channel map is scored on at high rates.
    cases.push_back({"rate_3k",
                     [] {
                         return Pair{3000, 3000, Take(2, 3000, 0.0), Take(2, 3000, 37.0)};
                     },
                     At(37.0)});
    cases.push_back({"low_pass",
                     [] {
                         Pair p = Delayed(700.0);
                         for (auto& ch : p.b) {
                             std::vector<float> y(ch.size(), 0.0F);
                             // A short symmetric low-pass: it delays by one frame more.
                             for (size_t i = 2; i < ch.size(); ++i)
                                 y[i] = 0.25F * ch[i] + 0.5F * ch[i - 1] + 0.25F * ch[i - 2];
                             ch = y;
                         }
                         return p;
                     },
                     At(701.0, [](Expect* x) { x->gain_tol = 1.0; })});
    // Through a minimum-phase filter the delay is that of its impulse response's peak, not the
    // group delay where the signal's energy is (a high-pass near the signal's band moves that by
    // frames), and the filter's phase is no inversion. The gain is what the filter passes; the
    // high-pass blunts the windows' peaks, and fewer of them give a delay.
    for (const auto& [name, high, hz] : {std::make_tuple("min_phase_high_pass", true, 150.0),
                                         std::make_tuple("min_phase_low_pass", false, 4000.0)}) {
        const Biquad filter = Biquad::Make(high, hz);
        cases.push_back({name,
                         [filter] {
                             Pair p = Delayed(700.0);
                             for (auto& ch : p.b) ch = filter.Run(ch);
                             return p;
                         },
                         At(700.0 + filter.Peak(), [](Expect* x) {
                             x->delay_tol = 1.0;
                             x->gain_tol = 4.0;
                             x->min_confidence = 0.25;
                         })});
    }
    // A voice through the high-pass: its vowels' windows peak at the group delay of the pitch
    // partials near the corner, frames late and alike from vowel to vowel, while a consonant's
    // window (a burst of noise) shows the filter's own response.
    {
        const Biquad filter = Biquad::Make(true, 150.0);
        cases.push_back({"min_phase_high_pass_voice",
                         [filter] {
                             Pair p{kRate, kRate, Voice(0.0), Voice(480.0)};
                             for (auto& ch : p.b) ch = filter.Run(ch);
                             return p;
                         },
                         At(480.0 + filter.Peak(), [](Expect* x) {
                             x->delay_tol = 1.0;
                             x->gain_tol = 4.0;
                             x->min_confidence = 0.1;
                         })});
    }
    cases.push_back({"resampled",
                     [] {
                         return Pair{kRate, 44100, Take(2, kRate, 0.0), Take(2, 44100, 441.0)};
                     },
                     At(441.0, [](Expect* x) { x->delay_tol = 0.5; })});
    cases.push_back(
        {"drift_100ppm",
         [] {
             return Pair{kRate, kRate, Take(2, kRate, 0.0), Take(2, kRate, 120.0, 100.0)};
         },
         At(120.0, [](Expect* x) {
             x->delay_tol = 0.5;
             x->drift_ppm = 100.0;
         })});
    // A fast clock over a short pair: the drift is plain in the windows' delays though they span
    // less than three seconds.
    cases.push_back({"drift_1000ppm_short",
                     [] {
                         return Pair{kRate, kRate, Take(2, kRate, 0.0, 0.0, 3.5),
                                     Take(2, kRate, 120.0, 1000.0, 3.5)};
                     },
                     At(120.0, [](Expect* x) {
                         x->delay_tol = 1.0;
                         x->drift_ppm = 1000.0;
                         x->drift_tol = 5.0;
                     })});
    // B gains or loses frames 3 s into A. A change is placed where the stretch of A that B lost
    // starts; three frames lost from a copy are a step that the windows resolve, not a slope.
    struct Step {
        const char* name;
        int frames;  // > 0: zeros inserted, < 0: frames lost (an overrun)
    };
    for (const Step& step :
         {Step{"inserted_20ms", 960}, Step{"lost_20ms", -960}, Step{"lost_3_frames", -3}}) {
        Expect x = At(240.0);
        x.change_at = {3 * kRate};
        x.change_b_at = {3 * kRate + 240};
        x.faults = {{"delay_change", 3 * kRate, 48}};
        cases.push_back({step.name,
                         [frames = step.frames] {
                             Pair p = Delayed(240.0);
                             for (auto& ch : p.b) {
                                 const auto at = ch.begin() + 3 * kRate + 240;
                                 if (frames > 0)
                                     ch.insert(at, static_cast<size_t>(frames), 0.0F);
                                 else
                                     ch.erase(at, at - frames);
                             }
                             return p;
                         },
                         x});
    }
    {
        Expect x = At(50.0);
        x.map = {1, 0};
        x.inverted = {false, true};
        x.faults = {{"channel_map", 0, 0}};
        cases.push_back({"swapped_inverted",
                         [] {
                             Pair p = Delayed(50.0);
                             std::swap(p.b[0], p.b[1]);
                             for (float& v : p.b[1]) v = -v;
                             return p;
                         },
                         x});
    }
    {
        Expect x = At(100.0);
        x.faults = {{"level_change", 2 * kRate, 2400}};
        cases.push_back({"sag_12db",
                         [] {
                             Pair p = Delayed(100.0);
                             Scale(&p.b, 0.25F, 2 * kRate + 100, 3 * kRate + 100);
                             return p;
                         },
                         x});
    }
    {
        // One channel inverted, nothing else: still a channel map other than the identity.
        Expect x = At(50.0);
        x.inverted = {false, true};
        x.faults = {{"channel_map", 0, 0}};
        cases.push_back({"inverted",
                         [] {
                             Pair p = Delayed(50.0);
                             for (float& v : p.b[1]) v = -v;
                             return p;
                         },
                         x});
    }
    {
        // Single-file events of B alone where the comparison sees B equal to A are notes, each
        // on its own: one note is no evidence for the next.
        Case c{"only_in_b_notes", [] { return Delayed(480.0); }, At(480.0), {}};
        c.b_events = {{"click", 2 * kRate + 480, 2 * kRate + 481, 0},
                      {"click", 2 * kRate + 960, 2 * kRate + 961, 0},
                      {"dropout", 2 * kRate + 1200, 2 * kRate + 1300, 1}};
        cases.push_back(c);
    }
    // No relation is claimed where there is none: other material, a delay beyond the search, a
    // B too short to hold a window.
    Expect none;
    none.found = false;
    cases.push_back(
        {"unrelated",
         [] {
             return Pair{kRate, kRate, Take(2, kRate, 0.0), Take(2, kRate, 0.0, 0.0, kSeconds, 91)};
         },
         none});
    cases.push_back({"beyond_max_delay", [] { return Delayed(2.5 * kRate); }, none});
    {
        Expect x = none;
        x.too_short = 'B';
        cases.push_back({"b_too_short",
                         [] {
                             Pair p = Delayed(0.0);
                             for (auto& ch : p.b) ch.resize(kRate * 4 / 10);
                             return p;
                         },
                         x});
    }
    // A logarithmic sweep: each window is narrow-band, a low one hundreds of frames wide.
    cases.push_back(
        {"sweep",
         [] {
             Pair p;
             for (double d : {0.0, 1234.0}) {
                 Channels ch(2, std::vector<float>(static_cast<size_t>(kSeconds * kRate)));
                 const double k = std::log(16000.0 / 50.0);
                 for (size_t i = 0; i < ch[0].size(); ++i) {
                     double t = (static_cast<double>(i) - d) / kRate;
                     double v = t < 0.0 ? 0.0
                                        : 0.4 * std::sin(2.0 * M_PI * 50.0 * kSeconds / k *
                                                         (std::exp(t / kSeconds * k) - 1.0));
                     ch[0][i] = ch[1][i] = static_cast<float>(d == 0.0 ? v : 0.7 * v);
                 }
                 (d == 0.0 ? p.a : p.b) = ch;
             }
             return p;
         },
         At(1234.0, [](Expect* x) {
             x->delay_tol = 0.5;
             x->gain_db = -3.1;
         })});
    {
        // The sag on one channel only is that channel's; a dropout on the other (somewhere in its
        // 250 ms, where that channel has signal), that one's.
        Expect x = At(100.0);
        x.faults = {{"level_change", 2 * kRate, 2400, 1},
                    {"not_following", 4 * kRate + 6000, 6000, 0}};
        cases.push_back({"one_channel",
                         [] {
                             Pair p = Delayed(100.0);
                             for (size_t i = 2 * kRate + 100; i < 3 * kRate + 100; ++i)
                                 p.b[1][i] *= 0.25F;
                             std::fill(p.b[0].begin() + 4 * kRate + 100,
                                       p.b[0].begin() + 4 * kRate + 100 + 12000, 0.0F);
                             return p;
                         },
                         x});
    }
    {
        // A mono B that is the mean of A's two channels: a downmix, followed as such.
        Expect x = At(200.0, [](Expect* e) { e->gain_db = -6.02; });
        x.mix = {0.5, 0.5};
        x.faults = {{"channel_map", 0, 0}};
        cases.push_back({"downmix",
                         [] {
                             Pair p = Delayed(200.0);
                             for (size_t i = 0; i < p.b[0].size(); ++i)
                                 p.b[0][i] = 0.5F * (p.b[0][i] + p.b[1][i]);
                             p.b.resize(1);
                             return p;
                         },
                         x});
    }
    // A silent intro longer than the stage's first estimate, then speech with a fricative, B
    // through a low-pass: the stage is learnt from the part with signal.
    cases.push_back({"low_pass_after_silence",
                     [] {
                         Pair p = EchoReference(false, 0.2F);
                         p.rate_b = kRate;
                         p.b = p.a;
                         for (Channels* x : {&p.a, &p.b}) {
                             for (auto& ch : *x) ch.insert(ch.begin(), 21 * kRate, 0.0F);
                         }
                         for (auto& ch : p.b) {
                             ch.insert(ch.begin(), 480, 0.0F);
                             ch.resize(p.a[0].size());
                         }
                         LowPass4k(&p.b);
                         return p;
                     },
                     At(530.0, [](Expect* x) {
                         x->delay_tol = 1.0;
                         x->gain_tol = 1.0;
                     })});
    // B at 16 kHz is compared in the band it carries: A's fricative above it is no parting.
    cases.push_back({"echo_reference_16k", [] { return EchoReference(false); },
                     At(160.0, [](Expect* x) { x->delay_tol = 0.5; })});
    cases.push_back(
        {"echo_reference_16k_sag", [] { return EchoReference(true); }, At(160.0, [](Expect* x) {
             x->delay_tol = 0.5;
             x->faults = {{"level_change", 4 * kRate, 2400}};
         })});
    {
        Expect x = At(30.0);
        x.ambiguous = true;
        x.period = 48.0;
        cases.push_back({"steady_tone",
                         [] {
                             Pair p;
                             for (double d : {0.0, 30.0}) {
                                 std::vector<float> ch(static_cast<size_t>(kSeconds * kRate));
                                 for (size_t i = 0; i < ch.size(); ++i)
                                     ch[i] = 0.5F * static_cast<float>(std::sin(
                                                        2.0 * M_PI * 1000.0 *
                                                        (static_cast<double>(i) - d) / kRate));
                                 (d == 0.0 ? p.a : p.b) = {ch};
                             }
                             return p;
                         },
                         x});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompareCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
