// Whether a raw dump's bytes read as audio under their label. Audio is mostly low-pass: a sample
// is close to the one before it on the same channel. Read under a wrong encoding, byte order or
// channel count, neighbouring values come from different samples, bytes or channels and look like
// noise. Each reading is scored by its samples' first-difference energy over twice their energy
// (about 1 for noise, far less for real audio); the label is refused only when another reading is
// clearly smoother and the label's own reading is not.
#include "format_check.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace scan {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kChunks = 16;
// Every frame size of every reading divides it, so each chunk starts on a frame of each.
constexpr int64_t kAlign = 840 * 24;
constexpr double kAudio = 0.5;   // some reading must score below this for a verdict
constexpr double kNoisy = 0.3;   // the label's reading is refused only above this score
constexpr double kBetter = 4.0;  // ... and with another reading this many times smoother

struct Score {
    double value = std::numeric_limits<double>::infinity();  // infinity: not a valid reading
    double energy = 0.0;
};

// A reading with fewer channels than the truth puts a frame's channels one after the other; where
// the channels are alike (dual mono, an upmix), most differences vanish and every n-th is large.
// Real audio has no such pattern in its sample index, so a candidate reading that shows one is
// refused: its smoothness is the duplicates', not the signal's.
bool PatternedDifferences(const std::vector<double>& by_phase) {
    for (int k = 2; k <= 8; ++k) {
        double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
        for (int j = 0; j < k; ++j) {
            double e = 0.0;
            for (size_t i = static_cast<size_t>(j); i < by_phase.size();
                 i += static_cast<size_t>(k)) {
                e += by_phase[i];
            }
            lo = std::min(lo, e);
            hi = std::max(hi, e);
        }
        if (hi > 0.0 && hi > 20.0 * lo) return true;
    }
    return false;
}

Score ScoreReading(const std::vector<std::vector<uint8_t>>& chunks, const Format& f,
                   bool candidate) {
    const size_t frame = static_cast<size_t>(f.BytesPerFrame());
    double diff = 0.0, energy = 0.0;
    // Per channel: difference energy by sample index mod 840.
    std::vector<std::vector<double>> by_phase(static_cast<size_t>(f.channels),
                                              std::vector<double>(840, 0.0));
    std::vector<float> samples;
    for (const std::vector<uint8_t>& chunk : chunks) {
        const size_t frames = chunk.size() / frame;
        if (frames < 16) continue;
        samples.resize(frames * static_cast<size_t>(f.channels));
        DecodeSamples(chunk.data(), samples.size(), f, samples.data());
        for (int c = 0; c < f.channels; ++c) {
            double mean = 0.0;
            for (size_t i = 0; i < frames; ++i) {
                const float v =
                    samples[i * static_cast<size_t>(f.channels) + static_cast<size_t>(c)];
                if (!std::isfinite(v) || std::fabs(v) > 1000.0f) return {};
                mean += v;
            }
            mean /= static_cast<double>(frames);
            double prev = samples[static_cast<size_t>(c)] - mean;
            for (size_t i = 1; i < frames; ++i) {
                const double v =
                    samples[i * static_cast<size_t>(f.channels) + static_cast<size_t>(c)] - mean;
                diff += (v - prev) * (v - prev);
                by_phase[static_cast<size_t>(c)][i % 840] += (v - prev) * (v - prev);
                energy += v * v;
                prev = v;
            }
        }
    }
    Score s;
    s.energy = energy;
    if (candidate) {
        for (const std::vector<double>& channel : by_phase) {
            if (PatternedDifferences(channel)) return s;
        }
    }
    if (energy > 0.0) s.value = diff / (2.0 * energy);
    return s;
}

}  // namespace

FormatCheck CheckRawFormat(const std::string& path, const Format& label) {
    FormatCheck check;
    check.label = label;
    check.best = label;
    struct stat st;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || fstat(fileno(file), &st) != 0) {
        if (file != nullptr) std::fclose(file);
        return check;
    }
    std::vector<std::vector<uint8_t>> chunks;
    const int64_t size = st.st_size;
    for (int k = 0; k < kChunks; ++k) {
        int64_t at = size > static_cast<int64_t>(kChunkBytes)
                         ? (size - static_cast<int64_t>(kChunkBytes)) * k / kChunks
                         : 0;
        at -= at % kAlign;
        if (!chunks.empty() && at == 0) break;
        std::vector<uint8_t> chunk(kChunkBytes);
        if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) break;
        chunk.resize(std::fread(chunk.data(), 1, chunk.size(), file));
        if (chunk.empty()) break;
        chunks.push_back(std::move(chunk));
    }
    std::fclose(file);
    return CheckFormat(chunks, label);
}

FormatCheck CheckFormat(const std::vector<std::vector<uint8_t>>& chunks, const Format& label) {
    FormatCheck check;
    check.label = label;
    check.best = label;
    const Score own = ScoreReading(chunks, label, false);
    check.label_score = own.value;
    Event ev;
    ev.kind = Kind::kFormatMismatch;
    ev.start = 0;
    ev.end = 0;
    ev.channel = kAllChannels;
    if (own.energy == 0.0) {
        // Every sample equal (digital silence): any reading fits.
        ev.note = true;
        ev.confidence = 0.0;
        ev.detail = "cannot tell whether the content fits its label: it is digital silence";
        ev.evidence.emplace_back("decided", 0);
        check.event = ev;
        return check;
    }

    const Encoding encodings[] = {Encoding::kS16, Encoding::kS24_3, Encoding::kS24,
                                  Encoding::kS32, Encoding::kFloat, Encoding::kFloat64};
    struct Reading {
        Format format;
        Score score;
    };
    std::vector<Reading> readings;
    Score best = own;
    for (const Encoding e : encodings) {
        for (const bool big : {false, true}) {
            for (int ch = 1; ch <= 8; ++ch) {
                Format f = label;
                f.encoding = e;
                f.big_endian = big;
                f.channels = ch;
                const Score s = ScoreReading(chunks, f, true);
                readings.push_back({f, s});
                if (s.value < best.value) best = s;
            }
        }
    }
    // Among the readings not clearly rougher than the best, the one closest to the label, then the
    // narrowest: a wider reading can be smooth only because its high bytes hold a narrower sample
    // (S16 stereo read as S32 mono is the left channel with the right one as its low bits).
    auto distance = [&](const Format& f) {
        return (f.encoding != label.encoding) + (f.big_endian != label.big_endian) +
               (f.channels != label.channels);
    };
    const Reading* chosen = nullptr;
    for (const Reading& r : readings) {
        if (!(r.score.value <= kBetter * best.value)) continue;
        if (chosen == nullptr || distance(r.format) < distance(chosen->format) ||
            (distance(r.format) == distance(chosen->format) &&
             (r.format.BytesPerSample() < chosen->format.BytesPerSample() ||
              (r.format.BytesPerSample() == chosen->format.BytesPerSample() &&
               r.score.value < chosen->score.value)))) {
            chosen = &r;
        }
    }
    if (chosen != nullptr) {
        best = chosen->score;
        check.best = chosen->format;
    }
    check.best_score = best.value;
    const bool label_valid = std::isfinite(own.value);
    const bool structured = best.value < kAudio;
    if (!structured) {
        ev.note = true;
        ev.confidence = 0.0;
        ev.detail =
            "cannot tell whether the content fits its label: no reading of it looks like audio "
            "(noise, or not audio)";
        ev.evidence.emplace_back("decided", 0);
        ev.evidence.emplace_back("label_score", label_valid ? own.value : -1.0);
        ev.evidence.emplace_back("best_score", best.value);
        check.event = ev;
        return check;
    }
    check.decided = true;
    if (label_valid && (own.value < kNoisy || own.value < kBetter * best.value)) {
        check.best = label;
        check.best_score = own.value;
        return check;  // the label fits
    }
    ev.confidence =
        label_valid ? std::min(0.99, 0.5 + 0.1 * std::log2(own.value / best.value)) : 0.99;
    ev.evidence.emplace_back("label_score", label_valid ? own.value : -1.0);
    ev.evidence.emplace_back("best_score", best.value);
    ev.detail = "the content does not read as " + label.Name() + " " +
                std::to_string(label.channels) + "ch; it reads as " + check.best.Name() + " " +
                std::to_string(check.best.channels) + "ch (scores: lower is smoother)";
    check.event = ev;
    return check;
}

}  // namespace scan
