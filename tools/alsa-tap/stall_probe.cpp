// Two roles for measure-stall.sh:
//
//   alsa_tap_stall_probe play DEVICE SECONDS
//     Plays SECONDS of a 48 kHz stereo S16_LE tone on DEVICE with snd_pcm_writei, one 1024-frame
//     period per call, paced at real time (absolute deadlines), and times every call. Prints one
//     line: calls, the first call, median / p99 / worst of the others, calls held over 1 ms,
//     periods that started late.
//
//   alsa_tap_stall_probe read FIFO HOLD_MS BYTES_PER_S
//     Opens FIFO for reading, reads nothing for HOLD_MS, then reads at BYTES_PER_S (0: as fast as
//     it can) until the writer closes it.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepUntil(double t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

int Play(const char* device, double seconds) {
    constexpr unsigned kRate = 48000;
    constexpr snd_pcm_uframes_t kPeriod = 1024;
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0);
    if (err == 0) {
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                 kRate, 0, 100000);
    }
    if (err < 0) {
        fprintf(stderr, "play: %s: %s\n", device, snd_strerror(err));
        return 1;
    }
    std::vector<short> period(kPeriod * 2);
    const auto periods = static_cast<size_t>(seconds * kRate / kPeriod);
    std::vector<double> held;
    held.reserve(periods);
    unsigned late = 0;
    const double start = Now();
    for (size_t p = 0; p < periods; ++p) {
        for (snd_pcm_uframes_t f = 0; f < kPeriod; ++f) {
            const double t = static_cast<double>(p * kPeriod + f) / kRate;
            period[2 * f] = period[2 * f + 1] =
                static_cast<short>(8000 * std::sin(6.283185 * 440 * t));
        }
        const double due = start + static_cast<double>(p * kPeriod) / kRate;
        if (Now() > due + 0.001) {
            ++late;
        } else {
            SleepUntil(due);
        }
        const double t0 = Now();
        const snd_pcm_sframes_t r = snd_pcm_writei(pcm, period.data(), kPeriod);
        held.push_back(Now() - t0);
        if (r < 0) snd_pcm_recover(pcm, static_cast<int>(r), 1);
    }
    const double total = Now() - start;
    snd_pcm_close(pcm);
    // The first call is apart: it is where the tap opens its dump.
    std::vector<double> sorted(held.begin() + 1, held.end());
    std::sort(sorted.begin(), sorted.end());
    const auto over1ms = std::count_if(held.begin(), held.end(), [](double h) { return h > 1e-3; });
    printf(
        "calls %zu, first %.2f ms, then median %.1f us, p99 %.1f us, worst %.2f ms; over 1 ms %ld,"
        " late periods %u, wall %.2f s for %.2f s of audio\n",
        held.size(), held[0] * 1e3, sorted[sorted.size() / 2] * 1e6,
        sorted[sorted.size() * 99 / 100] * 1e6, sorted.back() * 1e3, static_cast<long>(over1ms),
        late, total, seconds);
    return 0;
}

int Read(const char* fifo, double holdMs, double bytesPerSecond) {
    const int fd = open(fifo, O_RDONLY);
    if (fd < 0) {
        perror(fifo);
        return 1;
    }
    SleepUntil(Now() + holdMs / 1000);
    char buf[4096];
    const double start = Now();
    double total = 0;
    for (;;) {
        if (bytesPerSecond > 0) SleepUntil(start + total / bytesPerSecond);
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<double>(n);
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "play") == 0) return Play(argv[2], atof(argv[3]));
    if (argc == 5 && strcmp(argv[1], "read") == 0)
        return Read(argv[2], atof(argv[3]), atof(argv[4]));
    fprintf(stderr,
            "usage: %s play DEVICE SECONDS\n"
            "       %s read FIFO HOLD_MS BYTES_PER_S\n",
            argv[0], argv[0]);
    return 2;
}
