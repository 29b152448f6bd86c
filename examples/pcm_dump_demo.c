/*
 * pcm_dump_demo: plays the part of an audio component that dumps its PCM.
 *
 * A callback thread produces one period of audio every 10 ms, at the real pace: 480 frames of
 * 48 kHz stereo, signed 16-bit little-endian (1920 bytes). Each period goes to two dumps at once,
 * the playback side (440 Hz left, 1 kHz right) and the capture side (a sweep up on the left, down
 * on the right, at a lower level). The dumps' directories do not exist yet: the library makes them.
 *
 * The capture side loses one period on purpose, halfway through, as a capture path does after an
 * overrun: the sweeps jump ahead by 10 ms there, with no gap in the file. The dump still holds
 * exactly what was handed to the library; pcm-dump-scan (scripts/demo.sh) finds the jump.
 *
 * The capture stream then goes through a stage that delays it by 96 frames (2 ms) and halves it
 * (-6.02 dB), as an effect would, and is dumped again after it: `pcm-dump-scan compare`
 * (scripts/demo.sh) finds that delay and gain between the two capture dumps.
 *
 * After closing the dumps the demo waits, for a bounded time, until the writer thread has put
 * every byte on disk (a close returns before the file is closed), checks each file against what
 * was produced and prints what it holds and how to listen to it. Exit status 1 on any mismatch.
 *
 * Usage: pcm_dump_demo [seconds]   (default 3, from 1 to 60), run from the directory that is to
 * hold dumps/demo/.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <pcm_dump_cust.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SAMPLE_RATE 48000
#define CHANNELS 2
#define BYTES_PER_SAMPLE 2
#define FRAME_BYTES (CHANNELS * BYTES_PER_SAMPLE)
#define PERIOD_FRAMES 480 /* 10 ms */
#define PERIOD_BYTES (PERIOD_FRAMES * FRAME_BYTES)
#define PERIOD_NS 10000000L
#define NS_PER_S 1000000000L
#define COMPLETE_WAIT_S 5     /* how long the files may take to be complete after the close */
#define STAGE_DELAY_FRAMES 96 /* the stage between the two capture dumps delays by 2 ms ... */
#define STAGE_GAIN 0.5        /* ... and halves the signal (-6.02 dB) */

static const double kTwoPi = 6.28318530717958647692;

struct dump {
    const char* path;
    const char* what;
    FILE* fp;
    uint8_t* produced; /* every byte handed to the library, in order */
    size_t size;       /* bytes produced so far */
};

struct demo {
    struct dump playback;
    struct dump capture;
    struct dump staged; /* the capture stream after the stage */
    long periods;
    long late_periods;     /* periods produced more than one period after their deadline */
    long longest_write_ns; /* the longest pair of write calls of one period */
    long lost_period;      /* the capture period lost on purpose */
};

/* One sample, clipped to 16 bits, stored little-endian whatever the host's byte order. */
static void put_sample(uint8_t* at, double value) {
    long s = lrint(value * 32767.0);
    if (s > 32767) s = 32767;
    if (s < -32768) s = -32768;
    const uint16_t u = (uint16_t)(int16_t)s;
    at[0] = (uint8_t)(u & 0xFF);
    at[1] = (uint8_t)(u >> 8);
}

/* A sine of a whole number of hertz at frame n, exact over any length of run. */
static double tone(long n, long hz) {
    return sin(kTwoPi * (double)((n * hz) % SAMPLE_RATE) / SAMPLE_RATE);
}

/* A logarithmic sweep from f0 to f1 hertz over `frames` frames, at frame n. */
static double sweep(long n, long frames, double f0, double f1) {
    const double length = (double)frames / SAMPLE_RATE;
    const double t = (double)n / SAMPLE_RATE;
    const double k = log(f1 / f0);
    return sin(kTwoPi * f0 * length / k * (exp(t / length * k) - 1.0));
}

/* Playback side: 440 Hz left, 1 kHz right, at -6 dBFS. */
static void fill_playback(uint8_t* period, long first_frame) {
    for (long i = 0; i < PERIOD_FRAMES; ++i) {
        const long n = first_frame + i;
        put_sample(period + i * FRAME_BYTES, 0.5 * tone(n, 440));
        put_sample(period + i * FRAME_BYTES + BYTES_PER_SAMPLE, 0.5 * tone(n, 1000));
    }
}

/* Capture side: 100 Hz to 10 kHz left, 10 kHz to 100 Hz right, at -12 dBFS. */
static void fill_capture(uint8_t* period, long first_frame, long total_frames) {
    for (long i = 0; i < PERIOD_FRAMES; ++i) {
        const long n = first_frame + i;
        put_sample(period + i * FRAME_BYTES, 0.25 * sweep(n, total_frames, 100.0, 10000.0));
        put_sample(period + i * FRAME_BYTES + BYTES_PER_SAMPLE,
                   0.25 * sweep(n, total_frames, 10000.0, 100.0));
    }
}

/* The stage: the capture stream STAGE_DELAY_FRAMES frames later (silence before its start), times
 * STAGE_GAIN. `capture` holds every capture frame produced so far, up to this period's. */
static void run_stage(uint8_t* period, const uint8_t* capture, long first_frame) {
    for (long i = 0; i < PERIOD_FRAMES; ++i) {
        const long n = first_frame + i - STAGE_DELAY_FRAMES;
        for (int c = 0; c < CHANNELS; ++c) {
            double value = 0.0;
            if (n >= 0) {
                const uint8_t* at = capture + n * FRAME_BYTES + c * BYTES_PER_SAMPLE;
                value = (int16_t)(uint16_t)(at[0] | (at[1] << 8)) / 32767.0;
            }
            put_sample(period + i * FRAME_BYTES + c * BYTES_PER_SAMPLE, STAGE_GAIN * value);
        }
    }
}

static void add_ns(struct timespec* t, long ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= NS_PER_S) {
        t->tv_nsec -= NS_PER_S;
        ++t->tv_sec;
    }
}

static long ns_between(const struct timespec* from, const struct timespec* to) {
    return (long)(to->tv_sec - from->tv_sec) * NS_PER_S + (to->tv_nsec - from->tv_nsec);
}

/* The audio callback: at each 10 ms deadline, one period for each side, dumped as it is made. */
static void* callback_thread(void* arg) {
    struct demo* d = arg;
    const long total_frames = d->periods * PERIOD_FRAMES;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);

    for (long p = 0; p < d->periods; ++p) {
        /* Absolute deadlines: the pace does not drift with the time each period takes. */
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
        }
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (ns_between(&deadline, &start) > PERIOD_NS) ++d->late_periods;

        uint8_t* playback = d->playback.produced + d->playback.size;
        uint8_t* capture = d->capture.produced + d->capture.size;
        fill_playback(playback, p * PERIOD_FRAMES);
        /* From the lost period on, the capture side produces the frames one period later. */
        const long skip = p >= d->lost_period ? PERIOD_FRAMES : 0;
        fill_capture(capture, p * PERIOD_FRAMES + skip, total_frames);
        uint8_t* staged = d->staged.produced + d->staged.size;
        run_stage(staged, d->capture.produced, p * PERIOD_FRAMES);

        struct timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        audio_dump_file_write(playback, PERIOD_BYTES, d->playback.fp);
        audio_dump_file_write(capture, PERIOD_BYTES, d->capture.fp);
        audio_dump_file_write(staged, PERIOD_BYTES, d->staged.fp);
        clock_gettime(CLOCK_MONOTONIC, &after);
        const long spent = ns_between(&before, &after);
        if (spent > d->longest_write_ns) d->longest_write_ns = spent;

        d->playback.size += PERIOD_BYTES;
        d->capture.size += PERIOD_BYTES;
        d->staged.size += PERIOD_BYTES;
        add_ns(&deadline, PERIOD_NS);
    }
    return NULL;
}

/* Waits until the file at `path` holds `expected` bytes, or no longer than `deadline`. Returns the
 * last size seen, or -1 if the file cannot be examined. */
static long long wait_for_size(const char* path, size_t expected, const struct timespec* deadline) {
    const struct timespec step = {0, 5000000L}; /* 5 ms between looks */
    for (;;) {
        struct stat st;
        if (stat(path, &st) != 0) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((size_t)st.st_size >= expected || ns_between(&now, deadline) <= 0) {
            return (long long)st.st_size;
        }
        nanosleep(&step, NULL);
    }
}

/* Checks the dump on disk against what was produced; prints what it holds. 0 when it matches. */
static int check_dump(const struct dump* dump, const struct timespec* deadline) {
    const long long size = wait_for_size(dump->path, dump->size, deadline);
    printf("%s (%s)\n", dump->path, dump->what);
    if (size < 0) {
        printf("  MISMATCH: cannot examine the file: %s\n", strerror(errno));
        return 1;
    }
    if ((size_t)size != dump->size) {
        printf("  MISMATCH: %lld bytes on disk after waiting up to %d s, %zu produced\n", size,
               COMPLETE_WAIT_S, dump->size);
        return 1;
    }

    FILE* in = fopen(dump->path, "rb");
    if (in == NULL) {
        printf("  MISMATCH: cannot read the file: %s\n", strerror(errno));
        return 1;
    }
    uint8_t chunk[PERIOD_BYTES];
    size_t offset = 0;
    size_t got;
    int differs = 0;
    while (!differs && (got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (offset + i >= dump->size || chunk[i] != dump->produced[offset + i]) {
                printf("  MISMATCH: byte %zu differs from what was produced\n", offset + i);
                differs = 1;
                break;
            }
        }
        offset += got;
    }
    fclose(in);
    if (differs) return 1;
    if (offset != dump->size) {
        printf("  MISMATCH: read %zu bytes, %zu produced\n", offset, dump->size);
        return 1;
    }

    const size_t frames = dump->size / FRAME_BYTES;
    char wav[512];
    snprintf(wav, sizeof wav, "%.*s.wav", (int)(strlen(dump->path) - strlen(".pcm")), dump->path);
    printf("  size:     %zu bytes, every byte as produced\n", dump->size);
    printf("  duration: %.3f s (%zu frames at %d Hz, %d channels, signed 16-bit little-endian)\n",
           (double)frames / SAMPLE_RATE, frames, SAMPLE_RATE, CHANNELS);
    printf("  to WAV:   sox -t raw -r %d -e signed -b 16 -c %d -L %s %s\n", SAMPLE_RATE, CHANNELS,
           dump->path, wav);
    return 0;
}

static int open_dump(struct dump* dump, size_t bytes) {
    dump->produced = malloc(bytes);
    if (dump->produced == NULL) {
        fprintf(stderr, "pcm_dump_demo: out of memory\n");
        return 1;
    }
    dump->fp = audio_dump_file_open(dump->path);
    if (dump->fp == NULL) {
        fprintf(stderr,
                "pcm_dump_demo: cannot open %s (ANDROID_LOG_TAGS='*:v' shows the library's log "
                "on stderr)\n",
                dump->path);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    long seconds = 3;
    char* end = NULL;
    if (argc == 2) seconds = strtol(argv[1], &end, 10);
    if (argc > 2 || (argc == 2 && (*end != '\0' || seconds < 1 || seconds > 60))) {
        fprintf(stderr, "usage: %s [seconds, 1 to 60; default 3]\n", argv[0]);
        return 2;
    }

    struct demo d = {
        .playback = {.path = "dumps/demo/playback.pcm",
                     .what = "playback: 440 Hz left, 1 kHz right"},
        .capture = {.path = "dumps/demo/capture.pcm",
                    .what = "capture: sweeps 100 Hz-10 kHz left, 10 kHz-100 Hz right"},
        .staged = {.path = "dumps/demo/capture-stage.pcm",
                   .what = "capture after the stage: 96 frames later, -6.02 dB"},
        .periods = seconds * (SAMPLE_RATE / PERIOD_FRAMES),
    };
    d.lost_period = d.periods / 2;
    const size_t bytes = (size_t)d.periods * PERIOD_BYTES;
    if (open_dump(&d.playback, bytes) != 0 || open_dump(&d.capture, bytes) != 0 ||
        open_dump(&d.staged, bytes) != 0) {
        return 1;
    }

    char cwd[4096];
    printf(
        "pcm_dump_demo: %ld s of audio, %ld periods of %d frames (10 ms) at %d Hz, %d channels, "
        "s16le\n",
        seconds, d.periods, PERIOD_FRAMES, SAMPLE_RATE, CHANNELS);
    printf("working directory: %s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
    printf(
        "capture: period %ld is lost on purpose (an overrun): from frame %ld on, the sweeps are "
        "%d frames ahead\n",
        d.lost_period, d.lost_period * PERIOD_FRAMES, PERIOD_FRAMES);
    printf("capture stage: delays by %d frames and scales by %.2f (%.2f dB); dumped after it too\n",
           STAGE_DELAY_FRAMES, STAGE_GAIN, 20.0 * log10(STAGE_GAIN));
    fflush(stdout);

    pthread_t callback;
    int rc = pthread_create(&callback, NULL, callback_thread, &d);
    if (rc != 0) {
        fprintf(stderr, "pcm_dump_demo: cannot start the callback thread: %s\n", strerror(rc));
        return 1;
    }
    pthread_join(callback, NULL);

    /* The closes return at once; the writer thread closes each file after its last block. */
    audio_dump_file_close(d.playback.fp);
    audio_dump_file_close(d.capture.fp);
    audio_dump_file_close(d.staged.fp);
    printf(
        "callback thread: %ld periods, %ld late; longest write of a period (all dumps): %ld "
        "us\n\n",
        d.periods, d.late_periods, (d.longest_write_ns + 999) / 1000);

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += COMPLETE_WAIT_S;
    int failed = check_dump(&d.playback, &deadline);
    failed |= check_dump(&d.capture, &deadline);
    failed |= check_dump(&d.staged, &deadline);

    printf("\n%s\n", failed ? "FAILED: a dump does not hold what was produced"
                            : "OK: every dump holds exactly what was produced");
    free(d.playback.produced);
    free(d.capture.produced);
    free(d.staged.produced);
    return failed ? 1 : 0;
}
