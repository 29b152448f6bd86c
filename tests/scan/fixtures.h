// Synthetic program material for the inspector's tests: tones, sweeps, speech-like noise with
// exact-zero pauses and drum-like onsets, and the traps of real recordings (fade-out tails of a
// few steps, an upmix whose surrounds come late, loops, dithered tones, a gate), quantised like a
// 16-bit dump, and the faults a capture or playback path plants in it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace scan::testing {

enum class Material {
    kSine,       // a steady tone per channel, not sharing a period
    kTone,       // 1 kHz on every channel: exactly periodic (48 frames at 48 kHz)
    kChirp,      // logarithmic sweeps, up on even channels, down on odd ones
    kSpeech,     // voiced and unvoiced syllables that fade in and out, exact-zero pauses
    kDrums,      // a quiet pad with sharp onsets on every channel that decay; peak at full scale
    kFadeTail,   // tones that fade out over the file to a tail where 1 to 4 steps toggle
    kUpmix,      // drums upmixed to 5.1: the surrounds (channels 4 and 5) come 12 ms late
    kLoop,       // 150 ms of the drums played over and over (a jingle, hold music)
    kNoiseLoop,  // 100 ms of low-passed noise played over and over for 3 s, then noise going on
    kDither3k,   // 3 kHz at 48 kHz (16 frames a period) with 1-step triangular dither
    kDither100,  // 100 Hz near full scale, with 1-step triangular dither
    kGate,    // a tone that a gate cuts to exact zeros, opening on a quiet hiss, then on the tone
    kPulses,  // a voice whose pulses (100 a second) ring out into 2 ms of exact zeros each
};

inline const char* MaterialName(Material m) {
    switch (m) {
        case Material::kSine:
            return "sine";
        case Material::kTone:
            return "tone";
        case Material::kChirp:
            return "chirp";
        case Material::kSpeech:
            return "speech";
        case Material::kDrums:
            return "drums";
        case Material::kFadeTail:
            return "fadetail";
        case Material::kUpmix:
            return "upmix";
        case Material::kLoop:
            return "loop";
        case Material::kNoiseLoop:
            return "noiseloop";
        case Material::kDither3k:
            return "dither3k";
        case Material::kDither100:
            return "dither100";
        case Material::kGate:
            return "gate";
        case Material::kPulses:
            return "pulses";
    }
    return "?";
}

constexpr double kPi = 3.14159265358979323846;

// One channel's signal at frame n (a continuous function of n, so that frames can be skipped or
// repeated by asking for other n).
class Source {
  public:
    Source(Material m, int rate, int channels, int64_t frames)
        : m_(m), rate_(rate), frames_(frames) {
        std::mt19937 rng(1234);
        std::normal_distribution<double> g(0.0, 1.0);
        const int64_t span = frames + rate;  // room for frames asked beyond the end
        if (m == Material::kSpeech || m == Material::kDrums || m == Material::kUpmix ||
            m == Material::kLoop) {
            mono_.assign(static_cast<size_t>(span), 0.0);
            if (m == Material::kSpeech || m == Material::kUpmix)
                MakeSpeech(&rng, &g);
            else
                MakeDrums(&rng, &g);
        }
        if (m == Material::kUpmix) {
            // Lip-smacks: sharp transients in the voice (or in a pause), which the upmix carries
            // to the surrounds 12 ms later.
            for (size_t at = static_cast<size_t>(0.31 * rate); at < mono_.size();
                 at += static_cast<size_t>(0.23 * rate)) {
                mono_[at] += mono_[at] > 0 ? -0.25 : 0.25;
            }
        }
        if (m == Material::kLoop) {
            // From a drum's onset, 0.2 s: two whole periods of the pad, so the loop is seamless.
            const size_t from = static_cast<size_t>(0.37 * rate) / 2;
            mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(from));
            mono_.resize(static_cast<size_t>(span), 0.0);
            Loop(static_cast<size_t>(0.2 * rate));
        }
        if (m == Material::kNoiseLoop || m == Material::kGate) {
            mono_.assign(static_cast<size_t>(span), 0.0);
            double y = 0.0;
            for (double& v : mono_) v = y = 0.8 * y + 0.2 * g(rng);
            if (m == Material::kNoiseLoop) {
                // One period of the loop, its mean taken out (a loop with an offset is one).
                const size_t length = static_cast<size_t>(0.1 * rate);
                double mean = 0.0;
                for (size_t i = 0; i < length; ++i) mean += mono_[i] / length;
                for (double& v : mono_) v -= mean;
                Loop(length);
                // After 3 s the loop stops and the noise goes on from where it was, unlooped.
                for (size_t i = static_cast<size_t>(3 * rate); i < mono_.size(); ++i) {
                    mono_[i] = 0.8 * mono_[i - 1] + 0.2 * g(rng);
                }
            }
            Normalise(m == Material::kGate ? 0.004 : 0.5);
        }
        for (int c = 0; c < channels; ++c) {
            gain_.push_back(m == Material::kUpmix ? 1.0 - 0.1 * c : 1.0 - 0.15 * c);
            delay_.push_back(m == Material::kUpmix && c >= 4 ? rate * 12 / 1000 : 0);
        }
    }

    double At(int channel, int64_t n) const {
        const double t = static_cast<double>(n) / rate_;
        switch (m_) {
            case Material::kSine: {
                const double hz[] = {440.0, 1003.0, 617.0, 251.0, 3140.0, 95.0};
                return 0.5 * std::sin(2 * kPi * hz[channel % 6] * t);
            }
            case Material::kTone:
                return 0.5 * std::sin(2 * kPi * static_cast<double>((n * 1000) % rate_) / rate_);
            case Material::kChirp: {
                const double len = static_cast<double>(frames_) / rate_;
                const double f0 = 100.0, f1 = 0.4 * rate_;
                const double k = std::log(f1 / f0);
                const double tt = channel % 2 == 0 ? t : len - t;
                return 0.4 * gain_[static_cast<size_t>(channel)] *
                       std::sin(2 * kPi * f0 * len / k * (std::exp(tt / len * k) - 1.0) + channel);
            }
            case Material::kFadeTail: {
                const double hz[] = {440.0, 523.0, 659.0, 784.0, 880.0, 988.0};
                return 0.5 * std::exp(-t / 0.4) * std::sin(2 * kPi * hz[channel % 6] * t);
            }
            case Material::kDither3k:
                return 0.3 * std::sin(2 * kPi * 3000.0 * t + channel);
            case Material::kDither100:
                return 0.97 * std::sin(2 * kPi * 100.0 * t + channel);
            case Material::kGate: {
                // 0.58 s cycles: the tone for 0.3 s, zeros for 30 ms, the hiss for 0.22 s, zeros.
                const double at = std::fmod(t, 0.58);
                if (at < 0.3) return 0.5 * std::sin(2 * kPi * 440.0 * t);
                if ((at >= 0.3 && at < 0.33) || at >= 0.55) return 0.0;
                return mono_[static_cast<size_t>(std::clamp<int64_t>(n, 0, frames_))];
            }
            case Material::kPulses: {
                // Each pulse rings at 700 Hz from its full height, dies away and fades out over
                // its last 1.5 ms, as a synthesiser's voice sounded into true silence.
                const double at = std::fmod(t, 0.01);
                if (at >= 0.008) return 0.0;
                const double fade =
                    at < 0.0065 ? 1.0 : 0.5 * (1.0 + std::cos(kPi * (at - 0.0065) / 0.0015));
                return 0.5 * fade * std::exp(-at / 0.004) * std::cos(2 * kPi * 700.0 * at);
            }
            case Material::kSpeech:
            case Material::kDrums:
            case Material::kUpmix:
            case Material::kLoop:
            case Material::kNoiseLoop: {
                n -= delay_[static_cast<size_t>(channel)];
                if (n < 0 || n >= static_cast<int64_t>(mono_.size())) return 0.0;
                return gain_[static_cast<size_t>(channel)] * mono_[static_cast<size_t>(n)];
            }
        }
        return 0.0;
    }

  private:
    // Resonators on a pulse train (voiced, the pitch gliding) or noise (unvoiced, starting
    // abruptly), under syllable envelopes; phrases of a few syllables with exact silence between.
    void MakeSpeech(std::mt19937* rng, std::normal_distribution<double>* g) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const size_t n = mono_.size();
        std::vector<double> env(n, 0.0), voiced(n, 0.0);
        size_t at = static_cast<size_t>(0.2 * rate_);  // leading silence
        while (at < n) {
            const int syllables = 3 + static_cast<int>(u(*rng) * 4);
            for (int s = 0; s < syllables && at < n; ++s) {
                const size_t len = static_cast<size_t>((0.12 + 0.2 * u(*rng)) * rate_);
                const bool v = u(*rng) < 0.7;
                const double level = 0.3 + 0.5 * u(*rng);
                for (size_t i = 0; i < len && at + i < n; ++i) {
                    const double x = static_cast<double>(i) / len;
                    // Voiced syllables swell and fade; consonant noise starts at once (a plosive's
                    // burst) and dies away.
                    env[at + i] = v ? level * 0.5 * (1.0 - std::cos(2 * kPi * x))
                                    : level * std::exp(-4.0 * x) * std::min(1.0, 8.0 * (1.0 - x));
                    voiced[at + i] = v ? 1.0 : 0.0;
                }
                at += len + static_cast<size_t>(0.02 * u(*rng) * rate_);
            }
            at += static_cast<size_t>((0.25 + 0.3 * u(*rng)) * rate_);  // a pause
        }
        // Two formant resonators.
        auto coefs = [&](double hz, double bw, double* a1, double* a2) {
            const double r = std::exp(-kPi * bw / rate_);
            *a1 = 2 * r * std::cos(2 * kPi * hz / rate_);
            *a2 = -r * r;
        };
        double a1, a2, b1, b2;
        coefs(std::min(600.0, 0.2 * rate_), 120.0, &a1, &a2);
        coefs(std::min(1700.0, 0.35 * rate_), 200.0, &b1, &b2);
        double y1 = 0, y2 = 0, z1 = 0, z2 = 0, phase = 0;
        for (size_t i = 0; i < n; ++i) {
            const double pitch =
                110.0 + 30.0 * std::sin(2 * kPi * 0.7 * static_cast<double>(i) / rate_);
            phase += pitch / rate_;
            double exc;
            if (voiced[i] > 0) {
                exc = phase >= 1.0 ? 8.0 : 0.0;
            } else {
                exc = 0.3 * (*g)(*rng);
            }
            if (phase >= 1.0) phase -= 1.0;
            const double y = exc + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            const double z = y + b1 * z1 + b2 * z2;
            z2 = z1;
            z1 = z;
            mono_[i] = z;
        }
        Normalise(0.7);
        for (size_t i = 0; i < n; ++i) mono_[i] *= env[i];
    }

    // A pad of two soft tones under onsets: noise bursts and a low thump, each starting at once and
    // decaying; the loudest peak lands exactly at full scale.
    void MakeDrums(std::mt19937* rng, std::normal_distribution<double>* g) {
        const size_t n = mono_.size();
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate_;
            mono_[i] = 0.02 * std::sin(2 * kPi * 220 * t) + 0.015 * std::sin(2 * kPi * 330 * t);
        }
        const size_t beat = static_cast<size_t>(0.37 * rate_);
        for (size_t start = beat / 2; start < n; start += beat) {
            for (size_t i = 0; start + i < n && i < static_cast<size_t>(0.3 * rate_); ++i) {
                const double t = static_cast<double>(i) / rate_;
                mono_[start + i] += 0.5 * std::exp(-t / 0.03) * (*g)(*rng) +
                                    0.6 * std::exp(-t / 0.12) * std::sin(2 * kPi * 60 * t);
            }
        }
        Normalise(32767.0 / 32768.0);
    }

    // The first `length` frames again and again.
    void Loop(size_t length) {
        for (size_t i = length; i < mono_.size(); ++i) mono_[i] = mono_[i % length];
    }

    void Normalise(double to) {
        double peak = 0;
        for (double v : mono_) peak = std::max(peak, std::fabs(v));
        if (peak > 0) {
            for (double& v : mono_) v *= to / peak;
        }
    }

    Material m_;
    int rate_;
    int64_t frames_;
    std::vector<double> mono_;
    std::vector<double> gain_;
    std::vector<int64_t> delay_;
};

// The faults, each planted at `at`.
enum class Fault {
    kNone,
    kDropout,         // 10 ms of zeros written over the signal
    kSamplesMissing,  // 300 frames lost: the signal jumps ahead
    kRepeat,          // 10 ms played again right after itself
    kClick,           // one sample on one channel knocked by 0.4
    kClipping,        // 8x gain over 0.1 s, cut at full scale, on one channel
    kFlatTop,         // from here on one channel is limited to +-0.25 (a saturating stage)
    kOverRange,       // a float dump: 0.1 s at 4x on one channel
    kDcOffset,        // one channel's mean rises to 0.05 from here on
    kSilentChannel,   // one channel stops from here on
    kDropout8,        // 8 frames of zeros, the shortest dropout
    kNonFinite,       // a float dump: three NaN samples in a row on one channel
    kInfinity,        // a float dump: one +Inf sample on one channel
    kPeriodicClick,   // a click on every channel every 5 ms for 0.5 s
    kPop,             // a two-sample pop on one channel in digital silence (at must be silent)
    kStrayStep,       // every channel stops here, but one holds a single step 0.5 s before the end
    kJoin,   // a vowel, and another from here on at the same level: a synthesiser's unit join
    kOwnDc,  // one channel's waveform lopsided (its mean follows its level); from here on the
             // sound fades out over a second to silence
};

// Whether a fault is a trap: planted, but nothing is to be found.
inline bool Trap(Fault f) {
    return f == Fault::kStrayStep || f == Fault::kJoin || f == Fault::kOwnDc;
}

// Whether a trap is to be said as a note of the case's kind at its frame: what cannot be told
// from a fault.
inline bool Noted(Fault f) {
    return f == Fault::kJoin || f == Fault::kOwnDc;
}

inline int64_t Period(int rate) {
    return rate / 100;
}  // 10 ms

// A vowel as a synthesiser's unit holds it: the harmonics of a steady pitch under one formant
// (120 Hz under 700 Hz, or `other`: 150 Hz under 1800 Hz), at one level.
inline double Vowel(int rate, int64_t n, bool other) {
    const double f0 = other ? 150.0 : 120.0, formant = other ? 1800.0 : 700.0;
    const double t = static_cast<double>(n) / rate;
    double v = 0.0, power = 0.0;
    for (int h = 1; h * f0 < std::min(4000.0, 0.45 * rate); ++h) {
        const double d = (h * f0 - formant) / 300.0;
        const double amp = 1.0 / (1.0 + d * d);
        v += amp * std::sin(2 * kPi * h * f0 * t + 0.7 * h);
        power += 0.5 * amp * amp;
    }
    return 0.2 * v / std::sqrt(power);
}

// Interleaved frames of the material with the fault planted, quantised to 16 bits unless the
// dump is float; `gain` scales the material first.
inline std::vector<float> Render(Material m, int rate, int channels, double seconds, Fault fault,
                                 int64_t at, int fault_channel, bool as_float = false,
                                 double gain = 1.0) {
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    const Source src(m, rate, channels, frames);
    const int64_t p = Period(rate);
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const bool dither = m == Material::kDither3k || m == Material::kDither100;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f) {
        int64_t n = f;  // which frame of the material plays here
        if (fault == Fault::kSamplesMissing && f >= at) n = f + 300 * rate / 48000 + 7;
        if (fault == Fault::kRepeat && f >= at) n = f - p;
        for (int c = 0; c < channels; ++c) {
            double v = gain * src.At(c, n);
            if (fault == Fault::kJoin) v = gain * Vowel(rate, f, f >= at);
            const bool here = c == fault_channel;
            if (fault == Fault::kDropout && f >= at && f < at + p) v = 0.0;
            if (fault == Fault::kDropout8 && f >= at && f < at + 8) v = 0.0;
            if (fault == Fault::kPeriodicClick && f >= at && f < at + rate / 2 &&
                (f - at) % (rate / 200) == 0) {
                v += v > 0 ? -0.3 : 0.3;
            }
            if (fault == Fault::kPop && here && (f == at || f == at + 1)) v = f == at ? 0.2 : -0.1;
            if (fault == Fault::kClick && here && f == at) v += v > 0 ? -0.4 : 0.4;
            // Gains come and go over 2 ms, so that only the fault under test is planted.
            const int64_t ramp = rate / 500;
            const double in = std::clamp(static_cast<double>(f - at) / ramp, 0.0, 1.0) *
                              std::clamp(static_cast<double>(at + rate / 10 - f) / ramp, 0.0, 1.0);
            if (fault == Fault::kClipping && here) v *= 1.0 + 7.0 * in;
            if (fault == Fault::kOverRange && here) v *= 1.0 + 3.0 * in;
            if (fault == Fault::kFlatTop && here && f >= at) v = std::clamp(v, -0.25, 0.25);
            if (fault == Fault::kDcOffset && here && f >= at) {
                v += 0.05 * std::min(1.0, static_cast<double>(f - at) / (rate / 50));  // over 20 ms
            }
            if (fault == Fault::kSilentChannel && here && f >= at) v = 0.0;
            if (fault == Fault::kOwnDc) {
                if (here) v += 0.5 * std::fabs(v);
                v *= std::clamp(1.0 - static_cast<double>(f - at) / rate, 0.0, 1.0);
            }
            if (fault == Fault::kStrayStep && f >= at) {
                v = here && f == frames - rate / 2 ? 1.0 / 32768.0 : 0.0;
            }
            if (!as_float) {
                const double d = dither ? u(rng) - u(rng) : 0.0;
                v = std::clamp(std::round(v * 32768.0 + d), -32768.0, 32767.0) / 32768.0;
            }
            float& out_v = out[static_cast<size_t>(f * channels + c)];
            out_v = static_cast<float>(v);
            if (fault == Fault::kNonFinite && here && f >= at && f < at + 3) out_v = nan;
            if (fault == Fault::kInfinity && here && f == at) {
                out_v = std::numeric_limits<float>::infinity();
            }
        }
    }
    return out;
}

}  // namespace scan::testing
