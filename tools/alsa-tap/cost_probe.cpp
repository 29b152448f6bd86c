// For measure-cost.sh: what one snd_pcm_writei costs on the null device, for each kind of handle
// the tap tells apart.
//
//   alsa_tap_cost_probe
//     Opens on the null device, in this order: a PCM that is dumped, 62 more that fill the tap's
//     table, one in a format the tap cannot size (IMA_ADPCM), and one past the table. Each plays
//     once first (so that the dumps are open and the refused ones are refused). Then, per
//     case, 200 batches of 100 writei calls of 16 frames; prints the median time per call of a
//     batch, in ns. Without the tap the cases differ only in the format's cost in alsa-lib.
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

snd_pcm_t* Open(snd_pcm_format_t format, unsigned channels, unsigned rate) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0);
    if (err == 0) {
        err = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                                 500000);
    }
    if (err < 0) {
        fprintf(stderr, "alsa_tap_cost_probe: cannot open null: %s\n", snd_strerror(err));
        exit(1);
    }
    return pcm;
}

constexpr snd_pcm_uframes_t kFrames = 16;
unsigned char g_buffer[kFrames * 4];

void Play(snd_pcm_t* pcm) {
    const snd_pcm_sframes_t r = snd_pcm_writei(pcm, g_buffer, kFrames);
    if (r != static_cast<snd_pcm_sframes_t>(kFrames)) {
        fprintf(stderr, "alsa_tap_cost_probe: writei: %ld\n", static_cast<long>(r));
        exit(1);
    }
}

double MedianNsPerCall(snd_pcm_t* pcm) {
    std::vector<double> batches;
    for (int b = 0; b < 200; ++b) {
        const double start = NowNs();
        for (int i = 0; i < 100; ++i) Play(pcm);
        batches.push_back((NowNs() - start) / 100);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

}  // namespace

int main() {
    snd_pcm_t* dumped = Open(SND_PCM_FORMAT_S16_LE, 2, 48000);
    std::vector<snd_pcm_t*> fillers;
    for (int i = 0; i < 62; ++i) fillers.push_back(Open(SND_PCM_FORMAT_S16_LE, 2, 48000));
    snd_pcm_t* unsized = Open(SND_PCM_FORMAT_IMA_ADPCM, 1, 8000);
    snd_pcm_t* untracked = Open(SND_PCM_FORMAT_S16_LE, 2, 48000);
    for (snd_pcm_t* pcm : fillers) Play(pcm);
    for (snd_pcm_t* pcm : {dumped, unsized, untracked}) Play(pcm);
    const double d = MedianNsPerCall(dumped);
    const double f = MedianNsPerCall(unsized);
    const double u = MedianNsPerCall(untracked);
    printf("%.0f %.0f %.0f\n", d, f, u);
    for (snd_pcm_t* pcm : fillers) snd_pcm_close(pcm);
    for (snd_pcm_t* pcm : {dumped, unsized, untracked}) snd_pcm_close(pcm);
    return 0;
}
