// pcm_dump_live: an audio component that dumps in real time, with faults planted on purpose, for
// `pcm-dump-scan --follow` to find while it runs (scripts/demo.sh, the follow tests, the follow
// benchmark).
//
// Each PATH gets the same stream: 48 kHz stereo, signed 16-bit little-endian (--float: 32-bit
// float), a tone per channel (440 Hz and 697 Hz), one period of 480 frames every 10 ms at the
// real pace, through audio_dump_file_write. A PATH may be a FIFO (its reader must
// be there first). The faults, at the seconds given, on every stream:
//   click            one sample of the right channel knocked by 0.4
//   samples_missing  307 frames lost: the tones jump ahead
//   repeat           the last 480 frames played again
//   dropout          480 frames of zeros written over the tones
//   periodic_click   a click every 480 frames, 16 of them
//   over_range       the left channel's gain eased up to 2.4 for 0.25 s (beyond +-1.0 in float)
//   clipping         the right channel's gain eased up to 3 for 0.25 s, flat at full scale
//   silent_channel   the right channel faded out over 10 ms, then exact zeros to the end
// For each fault it prints, once the period holding its frame has been handed to the library:
//   fault <kind> frame <frame> written_ms <CLOCK_REALTIME in ms, 3 decimals>
// where the frame is the fault's first: the first sample beyond +-1.0, the first of three or more
// at full scale in a row, the first of the zeros. It prints "done" once every dump is closed.
// --lead-in S writes exact zeros for the first S seconds, as a player whose source starts late;
// the tones (and the faults) sound from there on.
//
// Usage: pcm_dump_live [--seconds S] [--float] [--lead-in S] [--faults KIND@SECONDS,...] PATH...
#include <pcm_dump_cust.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kPeriod = 480;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr int kClicks = 16;       // a periodic_click's
constexpr int64_t kEase = 480;    // frames a gain or a fade takes to change
constexpr int64_t kHold = 12000;  // frames a raised gain holds
const char* const kKinds[] = {"click",          "dropout",    "samples_missing", "repeat",
                              "periodic_click", "over_range", "clipping",        "silent_channel"};

// A gain eased from 1 to `peak` over kEase frames from `at`, held, and eased back; 1 before.
double Gain(int64_t f, int64_t at, double peak) {
    const int64_t t = f - at;
    if (t < 0 || t >= 2 * kEase + kHold) return 1.0;
    const double up = t < kEase           ? static_cast<double>(t) / kEase
                      : t < kEase + kHold ? 1.0
                                          : static_cast<double>(2 * kEase + kHold - t) / kEase;
    return 1.0 + (peak - 1.0) * 0.5 * (1.0 - std::cos(kTwoPi / 2 * up));
}

struct Fault {
    std::string kind;
    int64_t frame;
};

bool ParseFaults(const std::string& list, std::vector<Fault>* out) {
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(at, comma - at);
        const size_t sep = item.find('@');
        if (sep == std::string::npos) return false;
        Fault f{item.substr(0, sep), 0};
        char* end = nullptr;
        const double s = std::strtod(item.c_str() + sep + 1, &end);
        if (*end != '\0' || !(s >= 0.0)) return false;
        if (std::none_of(std::begin(kKinds), std::end(kKinds),
                         [&](const char* k) { return f.kind == k; }))
            return false;
        f.frame = std::llround(s * kRate);
        out->push_back(f);
        at = comma + 1;
    }
    std::sort(out->begin(), out->end(),
              [](const Fault& a, const Fault& b) { return a.frame < b.frame; });
    return true;
}

double RealMs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6.0;
    double lead_in = 0.0;
    bool as_float = false;
    std::vector<Fault> faults;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--lead-in" && i + 1 < argc) {
            lead_in = std::strtod(argv[++i], nullptr);
        } else if (a == "--float") {
            as_float = true;
        } else if (a == "--faults" && i + 1 < argc) {
            if (!ParseFaults(argv[++i], &faults)) {
                std::fprintf(stderr, "pcm_dump_live: bad --faults '%s'\n", argv[i]);
                return 2;
            }
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty() || !(seconds > 0.0 && seconds <= 3600.0) || !(lead_in >= 0.0)) {
        std::fprintf(stderr,
                     "usage: pcm_dump_live [--seconds S] [--float] [--lead-in S] "
                     "[--faults KIND@SECONDS,...] PATH...\n");
        return 2;
    }
    std::vector<FILE*> streams;
    for (const std::string& path : paths) {
        FILE* fp = audio_dump_file_open(path.c_str());
        if (fp == nullptr) {
            std::fprintf(stderr, "pcm_dump_live: cannot open %s\n", path.c_str());
            return 1;
        }
        streams.push_back(fp);
    }
    const double freq[kChannels] = {440.0, 697.0};

    const int64_t total = std::llround(seconds * kRate);
    const int64_t lead_frames = std::llround(lead_in * kRate);
    std::vector<int16_t> block(kPeriod * kChannels);
    std::vector<float> floats(kPeriod * kChannels);
    int64_t offset = 0;  // which frame of the tones plays at frame f: f + offset
    int64_t silent = 0;  // frames of zeros still to write over the tones
    size_t next_fault = 0;
    // The faults that span frames: where each began, and the frame each prints once it is known.
    int64_t clicks_at = -1, over_at = -1, clip_at = -1, silent_at = -1;
    int64_t over_first = -1, clip_first = -1, clip_run = 0;
    std::vector<Fault> told;  // printed after the period that holds them
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int64_t first = 0; first < total; first += kPeriod) {
        const int64_t frames = std::min<int64_t>(kPeriod, total - first);
        for (int64_t f = first; f < first + frames; ++f) {
            bool click = false;
            for (; next_fault < faults.size() && faults[next_fault].frame == f; ++next_fault) {
                const Fault& here = faults[next_fault];
                if (here.kind == "samples_missing") offset += 307;
                if (here.kind == "repeat") offset -= kPeriod;
                if (here.kind == "click") click = true;
                if (here.kind == "dropout") silent = kPeriod;
                if (here.kind == "periodic_click") clicks_at = f;
                if (here.kind == "over_range") {
                    over_at = f;
                    over_first = -1;
                }
                if (here.kind == "clipping") {
                    clip_at = f;
                    clip_first = -1;
                    clip_run = 0;
                }
                if (here.kind == "silent_channel") silent_at = f;
                if (here.kind != "over_range" && here.kind != "clipping" &&
                    here.kind != "silent_channel")
                    told.push_back(here);
            }
            const bool zero = silent > 0;
            if (zero) --silent;
            if (clicks_at >= 0 && f >= clicks_at && (f - clicks_at) % kPeriod == 0 &&
                f - clicks_at < kClicks * kPeriod)
                click = true;
            for (int c = 0; c < kChannels; ++c) {
                const double amp = c == 0 ? 0.5 : 0.4;
                double v =
                    amp * std::sin(kTwoPi * freq[c] * static_cast<double>(f + offset) / kRate);
                if (click && c == 1) v += v > 0 ? -0.4 : 0.4;
                if (c == 0 && over_at >= 0) v *= Gain(f, over_at, 2.4);
                if (c == 0 && over_first < 0 && std::fabs(v) > 1.0) {
                    over_first = f;
                    told.push_back({"over_range", f});
                }
                if (c == 1 && clip_at >= 0) {
                    v = std::clamp(v * Gain(f, clip_at, 3.0), -1.0, 1.0);
                    clip_run = std::fabs(v) == 1.0 ? clip_run + 1 : 0;
                    if (clip_first < 0 && clip_run == 3) {
                        clip_first = f - 2;
                        told.push_back({"clipping", clip_first});
                    }
                }
                if (c == 1 && silent_at >= 0 && f >= silent_at) {
                    const int64_t t = f - silent_at;
                    v = t < kEase ? v * 0.5 * (1.0 + std::cos(kTwoPi / 2 * t / kEase)) : 0.0;
                    if (t == kEase) told.push_back({"silent_channel", f});
                }
                if (zero || f < lead_frames) v = 0.0;
                const size_t i = static_cast<size_t>((f - first) * kChannels + c);
                floats[i] = static_cast<float>(v);
                block[i] =
                    static_cast<int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
            }
        }
        for (FILE* fp : streams) {
            if (as_float) {
                audio_dump_file_write(
                    floats.data(), static_cast<unsigned>(frames * kChannels * sizeof(float)), fp);
            } else {
                audio_dump_file_write(
                    block.data(), static_cast<unsigned>(frames * kChannels * sizeof(int16_t)), fp);
            }
        }
        const double now = RealMs();
        for (const Fault& f : told) {
            std::printf("fault %s frame %lld written_ms %.3f\n", f.kind.c_str(),
                        static_cast<long long>(f.frame), now);
        }
        told.clear();
        std::fflush(stdout);
        // The next period is due 10 ms after this one: the pace of a sound card.
        due.tv_nsec += 10000000L;
        if (due.tv_nsec >= 1000000000L) {
            due.tv_nsec -= 1000000000L;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    for (FILE* fp : streams) audio_dump_file_close(fp);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
