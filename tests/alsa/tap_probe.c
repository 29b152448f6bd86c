/*
 * An ALSA program for the tap's tests, for what aplay and arecord do not do. Each mode prints what
 * it did and exits 0 only if every alsa-lib call returned what it would without the tap.
 *
 *   tap_probe commit OUTDIR
 *     Two PCMs at once on the null device, both moved with snd_pcm_mmap_begin/commit the way a
 *     sound server does: a playback PCM (MMAP_INTERLEAVED, S16_LE, 2 channels) and a capture PCM
 *     (MMAP_NONINTERLEAVED, S24_3LE, 3 channels, a layout the tap must interleave). The probe fills
 *     each committed region with a pattern (for capture, standing in for the device) and writes
 * what it committed, interleaved, to OUTDIR/expected-playback.raw and OUTDIR/expected-capture.raw.
 *
 *   tap_probe many COUNT
 *     Opens COUNT playback PCMs on the null device at once and plays 480 frames on each.
 *
 *   tap_probe errors
 *     On one playback PCM: a transfer of 0 frames, a transfer in the wrong state (an error), 100
 *     frames, another error. Checks each result and that errno is as alsa-lib left it.
 */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char* what, long got) {
    fprintf(stderr, "tap_probe: %s: %ld (%s)\n", what, got, got < 0 ? snd_strerror((int)got) : "");
    return 1;
}

static snd_pcm_t* OpenNull(snd_pcm_stream_t stream, snd_pcm_access_t access,
                           snd_pcm_format_t format, unsigned channels) {
    snd_pcm_t* pcm = NULL;
    int err = snd_pcm_open(&pcm, "null", stream, 0);
    if (err == 0) err = snd_pcm_set_params(pcm, format, access, channels, 48000, 0, 100000);
    if (err < 0) {
        fprintf(stderr, "tap_probe: cannot open null: %s\n", snd_strerror(err));
        exit(1);
    }
    return pcm;
}

/* Sample s of channel c in frame f, as `bytes` little-endian bytes. */
static void Pattern(unsigned char* dst, size_t bytes, unsigned long f, unsigned c) {
    const uint32_t v = (uint32_t)(f * 2654435761u) ^ (c * 0x9E37u);
    for (size_t i = 0; i < bytes; ++i) dst[i] = (unsigned char)(v >> (8 * i));
}

/* One begin/fill/commit round on `pcm`; appends what it committed to `out`. Returns frames
 * committed, or a negative error. */
static long CommitRound(snd_pcm_t* pcm, unsigned channels, size_t sampleBytes, unsigned long* frame,
                        FILE* out) {
    const snd_pcm_channel_area_t* areas;
    snd_pcm_uframes_t offset, frames = 256;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) return avail;
    int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames);
    if (err < 0) return err;
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            unsigned char* p =
                (unsigned char*)areas[c].addr + (areas[c].first + (offset + f) * areas[c].step) / 8;
            Pattern(p, sampleBytes, *frame + f, c);
            fwrite(p, 1, sampleBytes, out);
        }
    }
    snd_pcm_sframes_t r = snd_pcm_mmap_commit(pcm, offset, frames);
    if (r != (snd_pcm_sframes_t)frames) return r < 0 ? r : -EIO;
    *frame += frames;
    return r;
}

static int Commit(const char* outdir) {
    char path[4096];
    snd_pcm_t* play = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_MMAP_INTERLEAVED,
                               SND_PCM_FORMAT_S16_LE, 2);
    snd_pcm_t* rec = OpenNull(SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_MMAP_NONINTERLEAVED,
                              SND_PCM_FORMAT_S24_3LE, 3);
    snprintf(path, sizeof path, "%s/expected-playback.raw", outdir);
    FILE* playOut = fopen(path, "wb");
    snprintf(path, sizeof path, "%s/expected-capture.raw", outdir);
    FILE* recOut = fopen(path, "wb");
    if (playOut == NULL || recOut == NULL) return Fail("cannot write the expected files", 0);
    int err = snd_pcm_start(rec);
    if (err < 0) return Fail("snd_pcm_start capture", err);
    unsigned long playFrames = 0, recFrames = 0;
    for (int round = 0; round < 200; ++round) {
        long r = CommitRound(play, 2, 2, &playFrames, playOut);
        if (r < 0) return Fail("playback round", r);
        if (round == 0 && (err = snd_pcm_start(play)) < 0)
            return Fail("snd_pcm_start playback", err);
        r = CommitRound(rec, 3, 3, &recFrames, recOut);
        if (r < 0) return Fail("capture round", r);
    }
    fclose(playOut);
    fclose(recOut);
    if ((err = snd_pcm_close(play)) < 0) return Fail("snd_pcm_close playback", err);
    if ((err = snd_pcm_close(rec)) < 0) return Fail("snd_pcm_close capture", err);
    printf("committed %lu playback frames, %lu capture frames\n", playFrames, recFrames);
    return 0;
}

static int Many(int count) {
    snd_pcm_t** pcms = calloc((size_t)count, sizeof *pcms);
    static short buf[480 * 2];
    for (int i = 0; i < count; ++i) {
        pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE, 2);
    }
    for (int i = 0; i < count; ++i) {
        for (int s = 0; s < 480 * 2; ++s) buf[s] = (short)(i * 100 + s);
        snd_pcm_sframes_t r = snd_pcm_writei(pcms[i], buf, 480);
        if (r != 480) return Fail("snd_pcm_writei", r);
    }
    for (int i = 0; i < count; ++i) {
        int err = snd_pcm_close(pcms[i]);
        if (err < 0) return Fail("snd_pcm_close", err);
    }
    free(pcms);
    printf("played 480 frames on each of %d PCMs\n", count);
    return 0;
}

static int Errors(void) {
    static short buf[100 * 2];
    for (int s = 0; s < 200; ++s) buf[s] = (short)(s * 331);
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, buf, 0);
    if (r != 0) return Fail("writei of 0 frames", r);
    snd_pcm_drop(pcm); /* SETUP state: transfers fail with -EBADFD */
    errno = 0;
    r = snd_pcm_writei(pcm, buf, 100);
    if (r != -EBADFD) return Fail("writei after drop", r);
    if (errno != 0) return Fail("errno after writei (alsa-lib leaves it alone here)", errno);
    snd_pcm_prepare(pcm);
    r = snd_pcm_writei(pcm, buf, 100);
    if (r != 100) return Fail("writei of 100 frames", r);
    snd_pcm_drop(pcm);
    r = snd_pcm_writei(pcm, buf, 100);
    if (r != -EBADFD) return Fail("writei after the second drop", r);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("0 frames, error, 100 frames, error\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "commit") == 0) return Commit(argv[2]);
    if (argc == 3 && strcmp(argv[1], "many") == 0) return Many(atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "errors") == 0) return Errors();
    fprintf(stderr, "usage: tap_probe commit OUTDIR | many COUNT | errors\n");
    return 2;
}
