// pcm_dump_live: an audio component that dumps in real time, with faults planted on purpose, for
// `pcm-dump-scan --follow` to find while it runs (scripts/demo.sh, the follow tests, the follow
// benchmark).
//
// Each PATH gets the same stream: 48 kHz stereo, signed 16-bit little-endian, a tone per channel
// (440 Hz and 697 Hz), one period of 480 frames every 10 ms at the real pace, through
// audio_dump_file_write. A PATH may be a FIFO (its reader must
// be there first). The faults, at the seconds given, on every stream:
//   click            one sample of the right channel knocked by 0.4
//   samples_missing  307 frames lost: the tones jump ahead
//   repeat           the last 480 frames played again
//   dropout          480 frames of zeros written over the tones
// For each fault it prints, once the period holding it has been handed to the library:
//   fault <kind> frame <frame> written_ms <CLOCK_REALTIME in ms, 3 decimals>
// and "done" once every dump is closed.
//
// Usage: pcm_dump_live [--seconds S] [--faults KIND@SECONDS,...] PATH...
#include <pcm_dump_cust.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kPeriod = 480;
constexpr double kTwoPi = 6.28318530717958647692;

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
        if (f.kind != "click" && f.kind != "samples_missing" && f.kind != "repeat" &&
            f.kind != "dropout") {
            return false;
        }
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
    std::vector<Fault> faults;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--faults" && i + 1 < argc) {
            if (!ParseFaults(argv[++i], &faults)) {
                std::fprintf(stderr, "pcm_dump_live: bad --faults '%s'\n", argv[i]);
                return 2;
            }
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty() || !(seconds > 0.0 && seconds <= 3600.0)) {
        std::fprintf(stderr,
                     "usage: pcm_dump_live [--seconds S] [--faults KIND@SECONDS,...] PATH...\n");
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
    std::vector<int16_t> block(kPeriod * kChannels);
    int64_t offset = 0;  // which frame of the tones plays at frame f: f + offset
    int64_t silent = 0;  // frames of zeros still to write over the tones
    size_t next_fault = 0;
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int64_t first = 0; first < total; first += kPeriod) {
        const int64_t frames = std::min<int64_t>(kPeriod, total - first);
        std::vector<const Fault*> here;
        while (next_fault < faults.size() && faults[next_fault].frame < first + frames) {
            here.push_back(&faults[next_fault++]);
        }
        size_t k = 0;
        for (int64_t f = first; f < first + frames; ++f) {
            bool click = false;
            for (; k < here.size() && here[k]->frame == f; ++k) {
                if (here[k]->kind == "samples_missing") offset += 307;
                if (here[k]->kind == "repeat") offset -= kPeriod;
                if (here[k]->kind == "click") click = true;
                if (here[k]->kind == "dropout") silent = kPeriod;
            }
            const bool zero = silent > 0;
            if (zero) --silent;
            for (int c = 0; c < kChannels; ++c) {
                const double amp = c == 0 ? 0.5 : 0.4;
                double v =
                    amp * std::sin(kTwoPi * freq[c] * static_cast<double>(f + offset) / kRate);
                if (click && c == 1) v += v > 0 ? -0.4 : 0.4;
                if (zero) v = 0.0;
                block[static_cast<size_t>((f - first) * kChannels + c)] =
                    static_cast<int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
            }
        }
        for (FILE* fp : streams) {
            audio_dump_file_write(block.data(),
                                  static_cast<unsigned>(frames * kChannels * sizeof(int16_t)), fp);
        }
        const double now = RealMs();
        for (const Fault* f : here) {
            std::printf("fault %s frame %lld written_ms %.3f\n", f->kind.c_str(),
                        static_cast<long long>(f->frame), now);
        }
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
