// Whether a raw dump's bytes read as audio under their label. Audio is predictable: a sample
// follows from the few before it on the same channel. Read under a wrong encoding, byte order or
// channel count, neighbouring values come from different samples, bytes or channels and look like
// noise. Each reading is scored by what an order-4 linear predictor, fitted to each channel,
// leaves of the samples' energy: about 1 for noise or a wrong reading, far less for audio. A tone
// of any frequency (up to two partials per channel) predicts perfectly under its own label, so a
// reading that decimates it into more channels, and looks smooth for that, is no evidence
// against the label. The label is refused when another reading is clearly more predictable and
// nothing explains that but the label being wrong; where something else could (decimation,
// samples hidden in low bits, channels alike), the check says it cannot tell. What the scores
// cannot see, the samples' bits and the relation of a frame's channels can: see CheckFormat.
#include "format_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace scan {
namespace {

// Every frame size of every reading divides it, so each chunk starts on a frame of each.
constexpr int64_t kAlign = 840 * 24;
constexpr size_t kChunkBytes = 2 * kAlign;  // about 39 KiB
constexpr int kChunks = 16;
constexpr int kOrder = 4;        // the predictor's order: two partials per channel
constexpr double kAudio = 0.5;   // some reading must score below this for a verdict
constexpr double kBetter = 4.0;  // another reading this many times lower is clearly better
// Scores are floored at this many times what the label's own quantisation leaves unpredicted at
// the signal's level, and at kFloorShare: below that (a pure tone or two), a reading already
// explains the samples, and readings are not told apart by their scores (how a predictor's
// coefficients amplify the quantisation depends on where the reading puts the tones).
constexpr double kFloorTimes = 100.0;
constexpr double kFloorShare = 1e-5;
// A float label whose reading has more than this share of samples that are not finite or beyond
// +-1000 is not read as float: a few NaNs are a fault of the samples, many are the wrong label.
constexpr double kAbsurdShare = 0.01;
// The share of samples that makes a pattern no audio shows (see CheckFormat).
constexpr double kPatternShare = 0.9;
// The low half of a wider sample read as a narrower one: white (nothing of it predictable),
// uniform over the whole range (mean |x| over RMS near 0.87; audio is peakier) and loud.
constexpr double kWhite = 0.9;
constexpr double kUniform = 0.83;
constexpr double kFullRange = 0.5;

struct Score {
    bool valid = false;  // false: a reading that gives samples no audio has (NaN, beyond +-1000)
    double value = std::numeric_limits<double>::infinity();  // infinity: not a valid reading
    double energy = 0.0;
    double count = 0.0;  // samples scored
    // Of the samples not zero: the share in the band 0.43 to 0.57 of full scale (where float
    // bit patterns fall, read as integers), and the share at half of full scale or beyond.
    double float_band_share = 0.0;
    double loud_share = 0.0;
    std::vector<double> channel_value;  // per channel (infinity for a channel without energy)
};

// What the least-squares order-kOrder predictor leaves of phi[0][0], from the covariances
// phi[i][j] = sum of x[n-i] x[n-j] over the samples predicted (the covariance method: a sum of
// up to kOrder/2 sinusoids predicts exactly, edges and all). Solved by Cholesky.
double PredictionError(const double (&phi)[kOrder + 1][kOrder + 1]) {
    if (!(phi[0][0] > 0.0)) return 0.0;
    double l[kOrder][kOrder] = {};
    double y[kOrder] = {};
    const double ridge = 1e-12 * phi[0][0];
    for (int i = 0; i < kOrder; ++i) {
        for (int j = 0; j <= i; ++j) {
            double acc = phi[i + 1][j + 1] + (i == j ? ridge : 0.0);
            for (int k = 0; k < j; ++k) acc -= l[i][k] * l[j][k];
            if (i == j) {
                if (!(acc > 0.0)) return 0.0;  // singular: the samples are exactly predictable
                l[i][i] = std::sqrt(acc);
            } else {
                l[i][j] = acc / l[j][j];
            }
        }
        double acc = phi[0][i + 1];
        for (int k = 0; k < i; ++k) acc -= l[i][k] * y[k];
        y[i] = acc / l[i][i];
    }
    // The residual energy is phi[0][0] minus what the predictor explains, |L^-1 b|^2.
    double explained = 0.0;
    for (int i = 0; i < kOrder; ++i) explained += y[i] * y[i];
    return std::max(0.0, phi[0][0] - explained);
}

// Adds to phi[i][j] (j <= i) the sums of x[n-i] x[n-j] over n from kOrder to n_samples - 1:
// from the sums of the lagged products over the whole piece, less the few terms at its edges.
void AddCovariances(const double* x, size_t n_samples, double (&phi)[kOrder + 1][kOrder + 1]) {
    if (n_samples <= static_cast<size_t>(kOrder)) return;
    // Sums of x[m] x[m+d] over m from 0 to n - 1 - d, in four interleaved parts (which the
    // processor adds at once rather than each after the last).
    double part[kOrder + 1][4] = {};
    size_t m = 0;
    for (; m + 3 + kOrder < n_samples; m += 4) {
        for (int d = 0; d <= kOrder; ++d) {
            const double* lagged_x = x + m + static_cast<size_t>(d);
            for (int k = 0; k < 4; ++k) part[d][k] += x[m + static_cast<size_t>(k)] * lagged_x[k];
        }
    }
    for (; m + kOrder < n_samples; ++m) {
        for (int d = 0; d <= kOrder; ++d) part[d][0] += x[m] * x[m + static_cast<size_t>(d)];
    }
    double lagged[kOrder + 1];
    for (int d = 0; d <= kOrder; ++d) {
        lagged[d] = (part[d][0] + part[d][1]) + (part[d][2] + part[d][3]);
    }
    for (size_t m = n_samples - kOrder; m < n_samples; ++m) {
        for (int d = 0; m + static_cast<size_t>(d) < n_samples; ++d) {
            lagged[d] += x[m] * x[m + static_cast<size_t>(d)];
        }
    }
    const size_t n = n_samples;
    for (int i = 0; i <= kOrder; ++i) {
        for (int j = 0; j <= i; ++j) {
            const size_t d = static_cast<size_t>(i - j);
            // m = n' - i runs from kOrder - i to n - 1 - i.
            double sum = lagged[d];
            for (size_t m = 0; m < static_cast<size_t>(kOrder - i); ++m) sum -= x[m] * x[m + d];
            for (size_t m = n - static_cast<size_t>(i); m + d < n; ++m) sum -= x[m] * x[m + d];
            phi[i][j] += sum;
        }
    }
}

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

// Whether a sample is one no audio has: not finite, or beyond +-1000.
bool Absurd(float v) {
    return !std::isfinite(v) || std::fabs(v) > 1000.0f;
}

// Of some samples: those absurd, and of the others those not zero, in the band 0.43 to 0.57 of
// full scale, and at half of it or beyond.
// Counted without branches, so that the loop vectorises.
struct Tally {
    size_t absurd = 0, nonzero = 0, in_band = 0, loud = 0;
    Tally() = default;
    Tally(const float* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const float a = std::fabs(v[i]);
            const bool fine = a <= 1000.0f;  // false for NaN too
            absurd += !fine;
            nonzero += fine && a > 0.0f;
            in_band += fine && a >= 0.43f && a <= 0.57f;
            loud += fine && a >= 0.5f;
        }
    }
};

// A piece of a dump decoded under one encoding and byte order: one decoding, and its tally,
// serve every channel count.
struct Decoded {
    std::vector<float> samples;
    size_t first_absurd = 0;  // the index of the first absurd sample (the count if none)
    Tally tally;
};

std::vector<Decoded> Decode(const std::vector<std::vector<uint8_t>>& chunks, const Format& f) {
    std::vector<Decoded> decoded(chunks.size());
    for (size_t k = 0; k < chunks.size(); ++k) {
        Decoded& d = decoded[k];
        d.samples.resize(chunks[k].size() / static_cast<size_t>(f.BytesPerSample()));
        DecodeSamples(chunks[k].data(), d.samples.size(), f, d.samples.data());
        d.tally = Tally(d.samples.data(), d.samples.size());
        d.first_absurd =
            d.tally.absurd == 0
                ? d.samples.size()
                : static_cast<size_t>(std::find_if(d.samples.begin(), d.samples.end(), Absurd) -
                                      d.samples.begin());
    }
    return decoded;
}

// `decoded`: the pieces under f's encoding and byte order. `lenient`: the label's own float
// reading, whose absurd samples (a fault of the samples, up to kAbsurdShare) are left out rather
// than making the reading invalid.
Score ScoreReading(const std::vector<Decoded>& decoded, const Format& f, bool candidate,
                   bool lenient) {
    const size_t channels = static_cast<size_t>(f.channels);
    // Per channel: difference energy by sample index mod 840, and autocorrelations.
    std::vector<std::vector<double>> by_phase(channels, std::vector<double>(840, 0.0));
    struct Cov {
        double phi[kOrder + 1][kOrder + 1] = {};
    };
    std::vector<Cov> cov(channels);
    std::vector<double> x;
    size_t total = 0;
    Tally tally;
    for (const Decoded& chunk : decoded) {
        const size_t frames = chunk.samples.size() / channels;
        if (frames < 16) continue;
        const float* samples = chunk.samples.data();
        const size_t used = frames * channels;  // the samples of whole frames
        const bool clean = chunk.first_absurd >= used;
        if (!clean && !lenient) return {};
        total += used;
        // The piece's tally, less the samples after its last whole frame.
        const Tally tail(samples + used, chunk.samples.size() - used);
        tally.absurd += chunk.tally.absurd - tail.absurd;
        tally.nonzero += chunk.tally.nonzero - tail.nonzero;
        tally.in_band += chunk.tally.in_band - tail.in_band;
        tally.loud += chunk.tally.loud - tail.loud;
        x.resize(frames);
        for (size_t c = 0; c < channels; ++c) {
            if (clean) {
                double part[4] = {};
                size_t i = 0;
                for (; i + 3 < frames; i += 4) {
                    part[0] += samples[i * channels + c];
                    part[1] += samples[(i + 1) * channels + c];
                    part[2] += samples[(i + 2) * channels + c];
                    part[3] += samples[(i + 3) * channels + c];
                }
                for (; i < frames; ++i) part[0] += samples[i * channels + c];
                const double mean =
                    ((part[0] + part[1]) + (part[2] + part[3])) / static_cast<double>(frames);
                for (i = 0; i < frames; ++i) x[i] = samples[i * channels + c] - mean;
            } else {
                double mean = 0.0;
                size_t finite = 0;
                for (size_t i = 0; i < frames; ++i) {
                    const float v = samples[i * channels + c];
                    if (!Absurd(v)) {
                        mean += v;
                        ++finite;
                    }
                }
                if (finite > 0) mean /= static_cast<double>(finite);
                for (size_t i = 0; i < frames; ++i) {
                    const float v = samples[i * channels + c];
                    x[i] = Absurd(v) ? 0.0 : v - mean;
                }
            }
            if (candidate) {
                // In blocks of 840 frames, each adding to every phase once.
                double* phases = by_phase[c].data();
                for (size_t start = 0; start < frames; start += 840) {
                    const double* block = x.data() + start;
                    const size_t n = std::min<size_t>(840, frames - start);
                    for (size_t phase = start == 0 ? 1 : 0; phase < n; ++phase) {
                        const double d = block[phase] - block[phase - 1];
                        phases[phase] += d * d;
                    }
                }
            }
            AddCovariances(x.data(), frames, cov[c].phi);
        }
    }
    const size_t absurd = tally.absurd, nonzero = tally.nonzero, in_band = tally.in_band,
                 loud = tally.loud;
    Score s;
    s.valid = true;
    if (nonzero > 0) {
        s.float_band_share = static_cast<double>(in_band) / static_cast<double>(nonzero);
        s.loud_share = static_cast<double>(loud) / static_cast<double>(nonzero);
    }
    if (total > 0 && static_cast<double>(absurd) > kAbsurdShare * static_cast<double>(total)) {
        return {};
    }
    if (candidate) {
        for (const std::vector<double>& channel : by_phase) {
            if (PatternedDifferences(channel)) return {};
        }
    }
    double err = 0.0;
    for (size_t c = 0; c < channels; ++c) {
        double(&phi)[kOrder + 1][kOrder + 1] = cov[c].phi;
        for (int i = 0; i <= kOrder; ++i) {
            for (int j = i + 1; j <= kOrder; ++j) phi[i][j] = phi[j][i];
        }
        const double e = PredictionError(phi);
        err += e;
        s.energy += phi[0][0];
        s.count += static_cast<double>(total - absurd) / static_cast<double>(channels);
        s.channel_value.push_back(phi[0][0] > 0.0 ? e / phi[0][0]
                                                  : std::numeric_limits<double>::infinity());
    }
    if (s.energy > 0.0) s.value = err / s.energy;
    return s;
}

// Whether the label's samples at one phase of every k (in the order they are stored) are what
// the low halves of samples k times wider are: white, uniform over the whole range, loud.
bool LowHalvesAmongSamples(const std::vector<std::vector<uint8_t>>& chunks, const Format& label,
                           int k) {
    if (k < 2) return false;
    const size_t frame = static_cast<size_t>(label.BytesPerFrame());
    std::vector<float> samples;
    std::vector<double> x;
    for (int phase = 0; phase < k; ++phase) {
        double phi[kOrder + 1][kOrder + 1] = {};
        double sum_abs = 0.0, count = 0.0;
        for (const std::vector<uint8_t>& chunk : chunks) {
            samples.resize(chunk.size() / frame * static_cast<size_t>(label.channels));
            DecodeSamples(chunk.data(), samples.size(), label, samples.data());
            x.clear();
            for (size_t i = static_cast<size_t>(phase); i < samples.size();
                 i += static_cast<size_t>(k)) {
                // A zero wide sample (silence) has zero halves: it tells nothing.
                if (std::isfinite(samples[i]) && samples[i] != 0.0f) x.push_back(samples[i]);
            }
            double mean = 0.0;
            for (const double v : x) mean += v;
            mean /= std::max<double>(1.0, static_cast<double>(x.size()));
            for (double& v : x) {
                v -= mean;
                sum_abs += std::fabs(v);
                count += 1.0;
            }
            AddCovariances(x.data(), x.size(), phi);
        }
        for (int i = 0; i <= kOrder; ++i) {
            for (int j = i + 1; j <= kOrder; ++j) phi[i][j] = phi[j][i];
        }
        if (!(phi[0][0] > 0.0) || count < 1.0) continue;
        const double rms = std::sqrt(phi[0][0] / count);
        if (PredictionError(phi) / phi[0][0] >= kWhite && sum_abs / count / rms >= kUniform &&
            rms >= kFullRange) {
            return true;
        }
    }
    return false;
}

// How the last sample of each k of a reading's samples (per channel, in their order) is told
// by the one before it (*by_same: what it is if each k are channels of one instant) and by the
// mean of its neighbours (*by_mid: what a smooth signal in time order gives): the energy each
// leaves, fitted by least squares.
void InstantOrTime(const std::vector<std::vector<uint8_t>>& chunks, const Format& reading, int k,
                   double* by_same, double* by_mid) {
    *by_same = *by_mid = 0.0;
    if (k < 2) return;
    const size_t frame = static_cast<size_t>(reading.BytesPerFrame());
    const size_t channels = static_cast<size_t>(reading.channels);
    double yy = 0.0, ys = 0.0, ss = 0.0, ym = 0.0, mm = 0.0;
    std::vector<float> samples;
    std::vector<double> x;
    for (const std::vector<uint8_t>& chunk : chunks) {
        const size_t frames = chunk.size() / frame;
        samples.resize(frames * channels);
        DecodeSamples(chunk.data(), samples.size(), reading, samples.data());
        x.resize(frames);
        for (size_t c = 0; c < channels; ++c) {
            double mean = 0.0;
            for (size_t i = 0; i < frames; ++i) {
                const float v = samples[i * channels + c];
                x[i] = std::isfinite(v) ? v : 0.0;
                mean += x[i];
            }
            mean /= std::max<double>(1.0, static_cast<double>(frames));
            for (double& v : x) v -= mean;
            for (size_t i = static_cast<size_t>(k) - 1; i + 1 < frames;
                 i += static_cast<size_t>(k)) {
                const double y = x[i], same = x[i - 1], mid = 0.5 * (x[i - 1] + x[i + 1]);
                yy += y * y;
                ys += y * same;
                ss += same * same;
                ym += y * mid;
                mm += mid * mid;
            }
        }
    }
    if (!(ss > 0.0) || !(mm > 0.0)) return;
    *by_same = yy - ys * ys / ss;
    *by_mid = yy - ym * ym / mm;
}

// The label's samples, read as frames of k, are channels of one instant: each k's last sample
// is told at least twice as well by the one before it as by its neighbours' mean.
bool SameInstantChannels(const std::vector<std::vector<uint8_t>>& chunks, const Format& label,
                         int k) {
    double by_same, by_mid;
    InstantOrTime(chunks, label, k, &by_same, &by_mid);
    return by_same > 0.0 && by_same < 0.5 * by_mid;
}

// Whether a reading's samples are one signal in time order, each k of them not channels of one
// instant: each k's last sample told by its neighbours' mean twice as well as by the one before
// it (kInTime), better by a tenth but not that well (kPerhaps), or neither (kNot). Mono read as
// stereo is told by its neighbours better, and twice as well unless it is rich in high
// frequencies (a neighbour half a period away tells little). A pair of channels of one instant
// is told by each other about as well or better, unless each carries noise of its own, which
// the neighbours' mean halves: then it can come to kPerhaps, which decides nothing.
enum class InTime { kNot, kPerhaps, kInTime };

InTime TimeOrder(const std::vector<std::vector<uint8_t>>& chunks, const Format& reading, int k) {
    double by_same, by_mid;
    InstantOrTime(chunks, reading, k, &by_same, &by_mid);
    if (by_mid < 0.5 * by_same) return InTime::kInTime;
    return by_mid < 0.9 * by_same ? InTime::kPerhaps : InTime::kNot;
}

// Right-justified S24 in a 4-byte container labelled S32: every sample of the label's reading
// fits in 24 bits. Returns the peak of the S32 reading (of full scale), or -1 when a sample does
// not fit or the reading is not S32.
double PeakWithin24Bits(const std::vector<std::vector<uint8_t>>& chunks, const Format& label) {
    if (label.encoding != Encoding::kS32) return -1.0;
    const size_t frame = static_cast<size_t>(label.BytesPerFrame());
    std::vector<int32_t> v;
    double peak = 0.0;
    for (const std::vector<uint8_t>& chunk : chunks) {
        const size_t samples = chunk.size() / frame * static_cast<size_t>(label.channels);
        v.resize(samples);
        DecodeSamplesLeftJustified(chunk.data(), samples, label, v.data());
        for (const int32_t s : v) {
            if (s < -(1 << 23) || s >= (1 << 23)) return -1.0;
            peak = std::max(peak, std::fabs(static_cast<double>(s)) / 2147483648.0);
        }
    }
    return peak;
}

std::string Named(const Format& f) {
    return f.Name() + " " + std::to_string(f.channels) + "ch";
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
    const int64_t piece = static_cast<int64_t>(kChunkBytes);
    // A short file is read whole; a longer one in pieces spread from its start to its end.
    for (int k = 0; k < kChunks; ++k) {
        int64_t at = size <= piece * kChunks ? piece * k : (size - piece) * k / (kChunks - 1);
        at -= at % kAlign;
        if (at >= size) break;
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
    const Score own = ScoreReading(Decode(chunks, label), label, false, label.IsFloat());
    Event ev;
    ev.kind = Kind::kFormatMismatch;
    ev.start = 0;
    ev.end = 0;
    ev.channel = kAllChannels;
    auto cannot_tell = [&](const std::string& why) {
        ev.note = true;
        ev.confidence = 0.0;
        ev.detail = "cannot tell whether the content fits its label: " + why;
        ev.evidence.emplace_back("decided", 0);
        check.event = ev;
        check.decided = false;
        return check;
    };
    if (own.valid && own.energy == 0.0) {
        // Every sample equal (digital silence): any reading fits.
        return cannot_tell("the samples read are digital silence");
    }

    const double lsb = std::ldexp(1.0, -(std::min(label.Bits(), 24) - 1));
    const double floor =
        own.valid && own.count > 0.0
            ? std::max(kFloorShare, kFloorTimes * lsb * lsb / 12.0 / (own.energy / own.count))
            : kFloorShare;
    auto at_floor = [&](const Score& sc) {
        Score f = sc;
        f.value = std::max(f.value, floor);
        for (double& v : f.channel_value) v = std::max(v, floor);
        return f;
    };
    const Score own_scored = at_floor(own);
    check.label_score = own_scored.value;
    const Encoding encodings[] = {
        Encoding::kS8,  Encoding::kU8,  Encoding::kS16, Encoding::kU16,   Encoding::kS24_3,
        Encoding::kS24, Encoding::kS32, Encoding::kU32, Encoding::kFloat, Encoding::kFloat64};
    struct Reading {
        Format format;
        Score score;
    };
    std::vector<Reading> readings;
    Score best = own_scored;
    for (const Encoding e : encodings) {
        for (const bool big : {false, true}) {
            Format f = label;
            f.encoding = e;
            f.big_endian = big;
            if (big && f.BytesPerSample() == 1) continue;
            const std::vector<Decoded> decoded = Decode(chunks, f);
            for (int ch = 1; ch <= 8; ++ch) {
                f.channels = ch;
                const Score s = at_floor(ScoreReading(decoded, f, true, false));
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
    const bool label_valid = own.valid;
    auto scores = [&](double label_score, double best_score) {
        ev.evidence.emplace_back("label_score", label_valid ? label_score : -1.0);
        ev.evidence.emplace_back("best_score", best_score);
    };
    if (!(best.value < kAudio)) {
        scores(own_scored.value, best.value);
        return cannot_tell(
            label_valid ? "no reading of it looks like audio (noise, or not audio)"
                        : "no reading of it looks like audio, and under the label its samples are "
                          "not finite or beyond +-1000");
    }
    check.decided = true;
    auto mismatch = [&](const Format& as, double as_score, const std::string& why) {
        check.best = as;
        check.best_score = as_score;
        ev.confidence =
            label_valid && own_scored.value > 0.0 && as_score > 0.0
                ? std::clamp(0.5 + 0.1 * std::log2(own_scored.value / as_score), 0.5, 0.99)
                : 0.99;
        scores(own_scored.value, as_score);
        ev.detail = "the content does not read as " + Named(label) + "; it reads as " + Named(as) +
                    " (" + why + "scores: lower is more predictable)";
        check.event = ev;
        return check;
    };

    // Right-justified S24 labelled S32 reads as the same waveform 48 dB down: the scores cannot
    // tell them apart, the bits can. Named when the 24-bit reading reaches near its full scale;
    // else it may be a quiet S32 signal, and that is said.
    const double peak24 = label_valid ? PeakWithin24Bits(chunks, label) : -1.0;
    if (peak24 > 0.0) {
        Format s24 = label;
        s24.encoding = Encoding::kS24;
        const double as_s24 = peak24 * 256.0;
        ev.evidence.emplace_back("peak_dbfs_label", 20.0 * std::log10(peak24));
        ev.evidence.emplace_back("peak_dbfs_best", 20.0 * std::log10(as_s24));
        if (as_s24 >= 0.7) {
            return mismatch(s24, own_scored.value, "every sample fits in the low 24 bits; ");
        }
        if (as_s24 >= 1.0 / 32.0) {
            scores(own_scored.value, own_scored.value);
            return cannot_tell("every sample fits in the low 24 bits: " + Named(s24) +
                               " (right-justified), or an S32 signal this far below full scale");
        }
        ev.evidence.clear();
    }

    // Float samples labelled as integers of their width read as integers confined to a narrow
    // band (the exponent's bits), and samples whose signedness is mistaken read as nearly all
    // beyond half scale (the sign bit flipped): no audio does either, and the scores may not
    // see it where the content is quiet or noisy.
    if (label_valid) {
        for (const Reading& r : readings) {
            const Format& f = r.format;
            if (f.BytesPerSample() != label.BytesPerSample() || f.channels != label.channels ||
                f.big_endian != label.big_endian || !(r.score.value < kAudio)) {
                continue;
            }
            if (f.IsFloat() && !label.IsFloat() && own.float_band_share >= kPatternShare &&
                r.score.float_band_share < kPatternShare) {
                return mismatch(f, r.score.value,
                                "under the label the samples sit where float bit patterns do; ");
            }
            const bool signedness = !f.IsFloat() && !label.IsFloat() &&
                                    f.encoding != label.encoding && f.Bits() == label.Bits();
            if (signedness && own.loud_share >= kPatternShare &&
                r.score.loud_share < 1.0 - kPatternShare) {
                return mismatch(f, r.score.value,
                                "under the label nearly every sample is beyond half scale; ");
            }
        }
    }

    // Narrower samples in a wider container (S16 stereo labelled S32 mono, or S32 stereo with
    // half the frames): the wider reading is smooth because its high bytes hold one sample; its
    // low bytes hold another, which a real wide sample's low bits never do. Every channel of the
    // narrower reading carries audio.
    if (label_valid && !label.IsFloat()) {
        const Reading* narrower = nullptr;
        for (const Reading& r : readings) {
            const Format& f = r.format;
            const int k = f.BytesPerSample() > 0 ? label.BytesPerSample() / f.BytesPerSample() : 0;
            if (f.IsFloat() || k < 2 || f.BytesPerSample() * k != label.BytesPerSample() ||
                (f.channels != label.channels * k && f.channels != label.channels) ||
                f.big_endian != label.big_endian || !(r.score.value < kAudio) ||
                !(r.score.value <= kBetter * own_scored.value)) {
                continue;
            }
            // As many channels and twice the frames: the label's reading is then a decimated
            // one, which the narrower reading must clearly beat.
            if (f.channels == label.channels && !(kBetter * r.score.value <= own_scored.value)) {
                continue;
            }
            // Each narrower channel as predictable as the label's reading: the low bytes of a real
            // wide sample, or of a tone that repeats exactly, are not.
            bool every = true;
            for (const double v : r.score.channel_value) {
                every = every && v < kAudio && v <= kBetter * own_scored.value;
            }
            if (every && (narrower == nullptr || r.score.value < narrower->score.value)) {
                narrower = &r;
            }
        }
        if (narrower != nullptr && own_scored.value <= floor) {
            // A tone that repeats exactly has low bytes that repeat too.
            scores(own_scored.value, narrower->score.value);
            return cannot_tell("the low bytes of each sample read as another smooth channel (" +
                               Named(narrower->format) +
                               "), as an exactly repeating tone's low bytes do too");
        }
        if (narrower != nullptr) {
            return mismatch(narrower->format, narrower->score.value,
                            "the low bytes of each sample hold another sample; ");
        }
    }

    // Frames of channels alike at each instant (a stereo pair of one source), labelled with
    // fewer channels: however noisy the content, the label's consecutive samples are told by
    // each other better than by the label's time order, and the wider frames read nearly as
    // well as the label.
    if (label_valid && own_scored.value > floor) {
        const Reading* frames = nullptr;
        for (const Reading& r : readings) {
            const Format& f = r.format;
            if (f.encoding != label.encoding || f.big_endian != label.big_endian ||
                f.channels <= label.channels || f.channels % label.channels != 0 ||
                !(r.score.value < kAudio) || r.score.value > kBetter * own_scored.value ||
                (frames != nullptr && r.score.value >= frames->score.value) ||
                !SameInstantChannels(chunks, label, f.channels / label.channels)) {
                continue;
            }
            frames = &r;
        }
        if (frames != nullptr) {
            return mismatch(frames->format, frames->score.value,
                            "its frames hold channels alike at each instant; ");
        }
    }

    // One signal in time order labelled with twice its channels (mono labelled stereo): each
    // frame's two channels are consecutive samples, told by their neighbours in time better
    // than by each other. (With more channels to a frame, channels that differ only in phase
    // can look like this: not tried.)
    // Told better in time order but not twice as well, by a reading more predictable than the
    // label's: mono rich in high frequencies labelled stereo, or a pair that is not; said when
    // nothing else is.
    const Reading* perhaps_single = nullptr;
    if (label_valid) {
        for (const Reading& r : readings) {
            const Format& f = r.format;
            if (f.encoding != label.encoding || f.big_endian != label.big_endian ||
                label.channels != 2 * f.channels || !(r.score.value < kAudio) ||
                r.score.value > kBetter * own_scored.value) {
                continue;
            }
            const InTime in_time = TimeOrder(chunks, f, 2);
            if (in_time == InTime::kInTime) {
                return mismatch(f, r.score.value,
                                "the label's channels are consecutive samples of one signal; ");
            }
            if (in_time == InTime::kPerhaps && r.score.value < own_scored.value) {
                perhaps_single = &r;
            }
        }
    }

    if (!label_valid) return mismatch(check.best, best.value, "");
    if (own_scored.value <= kBetter * best.value) {
        if (!(own_scored.value < kAudio)) {
            scores(own_scored.value, best.value);
            return cannot_tell(
                "no reading of it is clearly more predictable than the label's, "
                "which does not look like audio (noise?)");
        }
        if (perhaps_single != nullptr) {
            scores(own_scored.value, perhaps_single->score.value);
            return cannot_tell(Named(perhaps_single->format) +
                               " reads smoother, and each frame's second sample is told better "
                               "by its neighbours in time than by the frame's first, though not "
                               "twice as well: one signal labelled with twice its channels, or "
                               "channels that differ");
        }
        check.best = label;
        check.best_score = own_scored.value;
        return check;  // the label fits
    }
    // Other readings can be smoother without being right. One with more channels decimates the
    // label's reading, which a tone survives smooth (and partials folded onto each other look
    // smoother still): it is evidence only when the label's frames hold channels of one instant.
    // One with fewer channels interleaves the label's channels, which is smooth where they are
    // alike: it is evidence only when they are not alike at each instant. One with wider samples
    // puts some of the label's samples into its low bits, where they count for nothing: a
    // channel that is hard to predict vanishes there. It is evidence only when the label's
    // samples hold what the low halves of wider samples are: white, uniform and loud.
    const Format& other = check.best;
    if (other.BytesPerSample() > label.BytesPerSample()) {
        const bool low_halves =
            LowHalvesAmongSamples(chunks, label, other.BytesPerSample() / label.BytesPerSample());
        if (!low_halves) {
            scores(own_scored.value, best.value);
            return cannot_tell(Named(other) +
                               " reads smoother, but only as wider samples, which would hide "
                               "some of the label's samples in their low bits");
        }
    } else if (other.channels > label.channels &&
               (other.channels % label.channels != 0 ||
                !SameInstantChannels(chunks, label, other.channels / label.channels))) {
        scores(own_scored.value, best.value);
        return cannot_tell(Named(other) +
                           " reads smoother, but only as more channels, which decimates the "
                           "label's reading; its frames do not hold channels of one instant");
    } else if (other.channels < label.channels &&
               (label.channels % other.channels != 0 ||
                SameInstantChannels(chunks, other, label.channels / other.channels))) {
        scores(own_scored.value, best.value);
        return cannot_tell(Named(other) +
                           " reads smoother, but the label's channels are alike at each "
                           "instant, as a stereo pair of one source is");
    }
    return mismatch(other, best.value, "");
}

}  // namespace scan
