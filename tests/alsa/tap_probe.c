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
 *     Commits that alsa-lib (or a shim preloaded after the tap) shortens are accepted: the expected
 *     files hold what was committed.
 *
 *   tap_probe bigcommit OUTDIR
 *     A capture PCM (MMAP_NONINTERLEAVED, S24_3LE, 3 channels) with a long ring, moved in commit
 *     rounds of up to 10000 frames; OUTDIR/expected-capture.raw as above. Prints its largest round.
 *
 *   tap_probe many COUNT
 *     Opens COUNT playback PCMs on the null device at once and plays 480 frames on each.
 *
 *   tap_probe errors
 *     On one playback PCM: a transfer of 0 frames, a transfer in the wrong state (an error), 100
 *     frames, another error. Then a second PCM with only a writei of 0 frames and one that fails,
 *     and an mmap PCM with only a begin and a commit of 0 frames. Checks each result and that errno
 *     is as alsa-lib left it.
 *
 *   tap_probe reconfig OUTDIR
 *     One playback PCM: 1000 frames of S16_LE stereo at 48 kHz, snd_pcm_hw_free, new parameters
 *     (S32_LE mono at 44.1 kHz), 700 frames, close. OUTDIR/expected-0.raw and expected-1.raw.
 *
 *   tap_probe drain OUTDIR PCM ROUNDS
 *     ROUNDS times: open PCM, play a partial period, snd_pcm_drain, close; OUTDIR/expected-N.raw
 *     for round N. Then `many 64` on the null device.
 *
 *   tap_probe fork OUTDIR
 *     Plays 800 frames, forks; the child plays 600 frames on the inherited PCM and 400 on one it
 *     opens itself, then exits; the parent waits for it and plays 800 more.
 * OUTDIR/expected-parent.raw and expected-child.raw.
 *
 *   tap_probe race OUTDIR COUNT
 *     COUNT times: a new playback PCM whose first two transfers (480 frames each) are made by two
 *     threads at once. OUTDIR/expected-a.raw and expected-b.raw: what each thread played.
 *
 *   tap_probe locks
 *     Counts the calls to pthread_mutex_lock made from the tap's own code (its return address in
 *     the tap) over: the first transfer of a dumped PCM and its 100 later ones, 100 transfers on a
 *     PCM refused for want of a slot, and 100 on one refused for its format; closing the dumped
 *     PCM is the control. Fails unless the four counts are 0 and the control is not.
 *
 *   tap_probe reuse
 *     Fills the tap's table with 64 PCMs that play, opens a 65th (refused) and plays on it, closes
 *     one to eight of the 64 and then the refused one, and opens as many PCMs in their place;
 *     repeats that until one of them gets the refused one's address (64 times at most). Plays
 *     480 frames on every PCM. Prints the last refused address and whether it came back.
 *
 *   tap_probe lastslot
 *     With the tests' build of the tap preloaded: keeps the tap's table full and replaces one PCM
 *     at a time, at a new address each time, until a new PCM's home is the slot just after the
 *     one free slot (the tap says where each is): its claim reaches that slot last. Plays 480
 *     frames on every PCM; prints how many there were.
 *
 *   tap_probe alarm OUTDIR
 *     A SIGALRM handler plays 2000 blocks of 48 frames, one every 200 us, while the main thread
 *     allocates and frees; OUTDIR/expected.raw.
 *
 *   tap_probe shared
 *     Two threads snd_pcm_writen 400 blocks of 256 frames each on one non-interleaved PCM, every
 *     byte 0x11 for one thread and 0x22 for the other.
 *
 *   tap_probe closerace COUNT
 *     COUNT times: a thread plays 480 frames on a non-interleaved PCM, then 32768, and the main
 *     thread closes the PCM just after the second call began.
 *
 *   tap_probe exectrue OUTDIR / tap_probe execaplay OUTDIR FILE
 *     Plays 480000 frames unpaced, closes, then execvp("true"), or execlp("aplay", ..., "-D",
 *     "null", FILE); OUTDIR/expected.raw.
 *
 *   tap_probe atexit OUTDIR
 *     Registers an exit handler that plays 1500 frames on a PCM of its own and closes it; then
 *     plays 1000 frames and returns. OUTDIR/expected-main.raw and expected-exit.raw.
 *
 *   tap_probe nullchannel OUTDIR FORMAT
 *     snd_pcm_writen of 1000 frames of FORMAT stereo, the right channel NULL;
 *     OUTDIR/expected.raw.
 *
 *   tap_probe chdir OUTDIR SUBDIR
 *     chdir(SUBDIR), then plays 480 frames; OUTDIR/expected.raw (opened before the chdir).
 *
 *   tap_probe configs OUTDIR FORMAT:CHANNELS:RATE...
 *     One PCM configured with snd_pcm_set_params for each in turn (no snd_pcm_hw_free), 700
 *     frames in each; OUTDIR/expected-K.raw.
 *
 *   tap_probe beginfails OUTDIR
 *     A snd_pcm_mmap_begin that fails, then 1000 frames of writei on the same thread.
 *
 *   tap_probe churn
 *     48 PCMs play, every third is closed, 16 more open, every PCM open plays again.
 *
 *   tap_probe noclose OUTDIR / tap_probe rewind OUTDIR
 *     1000 frames and a return from main with the PCM open; or 1000 frames, a rewind of 100,
 *     500 frames, a rewind and a forward of 1000000 (alsa-lib moves fewer). OUTDIR/expected.raw.
 *     Prints the frames rewound and forwarded, as alsa-lib reported them.
 *
 *   tap_probe squat fifo|symlink|names OUTDIR
 *     Takes its first dump's name (a FIFO without a reader, a symlink to OUTDIR/victim, or all of
 *     the 100000 names the tap tries), then plays 480 frames; OUTDIR/expected.raw.
 *
 *   tap_probe execfifo OUTDIR
 *     Its first dump's name a FIFO, read by a child to OUTDIR/read.raw (then OUTDIR/read.done);
 *     plays 480000 frames unpaced, closes, execs `true`; OUTDIR/expected.raw.
 *
 *   tap_probe execfail OUTDIR COUNT
 *     COUNT PCMs, 480 frames each, an exec that fails, 480 frames more each;
 *     OUTDIR/expected-I-K.raw.
 *
 *   tap_probe vfork OUTDIR / tap_probe rawfork OUTDIR
 *     1000 frames, a vfork child that execs `true`, 1000 frames; or 480 frames, a _Fork child
 *     that makes 1200 transfers on the inherited PCM within 30 s, 480 frames.
 *     OUTDIR/expected.raw.
 *
 *   tap_probe order
 *     Two threads, 1000 tagged blocks each on one PCM, writei then writen (see Order).
 *
 *   tap_probe stalled OUTDIR
 *     With the tap thread held (tests/alsa/stall_write.cpp): 1200 transfers of 1920 frames and
 *     one of 300000; OUTDIR/expected.raw; prints the frames played.
 *
 *   tap_probe big OUTDIR
 *     One writei of 300000 frames; OUTDIR/expected.raw.
 */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int Fail(const char* what, long got) {
    fprintf(stderr, "tap_probe: %s: %ld (%s)\n", what, got, got < 0 ? snd_strerror((int)got) : "");
    return 1;
}

static snd_pcm_t* OpenPcm(const char* name, snd_pcm_stream_t stream, snd_pcm_access_t access,
                          snd_pcm_format_t format, unsigned channels, unsigned rate,
                          unsigned latency) {
    snd_pcm_t* pcm = NULL;
    int err = snd_pcm_open(&pcm, name, stream, 0);
    if (err == 0) err = snd_pcm_set_params(pcm, format, access, channels, rate, 1, latency);
    if (err < 0) {
        fprintf(stderr, "tap_probe: cannot open %s: %s\n", name, snd_strerror(err));
        exit(1);
    }
    return pcm;
}

static snd_pcm_t* OpenNull(snd_pcm_stream_t stream, snd_pcm_access_t access,
                           snd_pcm_format_t format, unsigned channels) {
    return OpenPcm("null", stream, access, format, channels, 48000, 100000);
}

static FILE* OpenOut(const char* outdir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", outdir, name);
    FILE* out = fopen(path, "wb");
    if (out == NULL) {
        fprintf(stderr, "tap_probe: cannot write %s\n", path);
        exit(1);
    }
    return out;
}

/* Plays `frames` frames of S16_LE stereo (pattern seeded by `seed`) with writei; appends them to
 * `out` if not null. */
static int PlayS16(snd_pcm_t* pcm, unsigned long frames, unsigned seed, FILE* out) {
    short* buf = malloc(frames * 4);
    for (unsigned long s = 0; s < frames * 2; ++s) buf[s] = (short)(seed * 7919u + s * 331u);
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, buf, frames);
    if (r == (snd_pcm_sframes_t)frames && out != NULL) fwrite(buf, 4, frames, out);
    free(buf);
    return r == (snd_pcm_sframes_t)frames ? 0 : Fail("snd_pcm_writei", r);
}

/* Sample s of channel c in frame f, as `bytes` little-endian bytes. */
static void Pattern(unsigned char* dst, size_t bytes, unsigned long f, unsigned c) {
    const uint32_t v = (uint32_t)(f * 2654435761u) ^ (c * 0x9E37u);
    for (size_t i = 0; i < bytes; ++i) dst[i] = (unsigned char)(v >> (8 * i));
}

/* Frames asked for in commits, over all rounds. */
static unsigned long g_asked;

/* One begin/fill/commit round of up to `want` frames on `pcm`; appends what it committed to `out`.
 * Returns frames committed, or a negative error. */
static long CommitRound(snd_pcm_t* pcm, unsigned channels, size_t sampleBytes, unsigned long* frame,
                        snd_pcm_uframes_t want, FILE* out) {
    const snd_pcm_channel_area_t* areas;
    snd_pcm_uframes_t offset, frames = want;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) return avail;
    int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames);
    if (err < 0) return err;
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            unsigned char* p =
                (unsigned char*)areas[c].addr + (areas[c].first + (offset + f) * areas[c].step) / 8;
            Pattern(p, sampleBytes, *frame + f, c);
        }
    }
    g_asked += frames;
    snd_pcm_sframes_t r = snd_pcm_mmap_commit(pcm, offset, frames);
    if (r < 0) return r;
    if (r > (snd_pcm_sframes_t)frames || (r == 0 && frames > 0)) return -EIO;
    for (snd_pcm_sframes_t f = 0; f < r; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            unsigned char* p =
                (unsigned char*)areas[c].addr + (areas[c].first + (offset + f) * areas[c].step) / 8;
            fwrite(p, 1, sampleBytes, out);
        }
    }
    *frame += (unsigned long)r;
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
        long r = CommitRound(play, 2, 2, &playFrames, 256, playOut);
        if (r < 0) return Fail("playback round", r);
        if (round == 0 && (err = snd_pcm_start(play)) < 0)
            return Fail("snd_pcm_start playback", err);
        r = CommitRound(rec, 3, 3, &recFrames, 256, recOut);
        if (r < 0) return Fail("capture round", r);
    }
    fclose(playOut);
    fclose(recOut);
    if ((err = snd_pcm_close(play)) < 0) return Fail("snd_pcm_close playback", err);
    if ((err = snd_pcm_close(rec)) < 0) return Fail("snd_pcm_close capture", err);
    printf("committed %lu playback frames, %lu capture frames, of %lu asked\n", playFrames,
           recFrames, g_asked);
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

    pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    if ((r = snd_pcm_writei(pcm, buf, 0)) != 0) return Fail("second PCM: writei of 0 frames", r);
    snd_pcm_drop(pcm);
    if ((r = snd_pcm_writei(pcm, buf, 100)) != -EBADFD)
        return Fail("second PCM: writei after drop", r);
    if ((err = snd_pcm_close(pcm)) < 0) return Fail("second PCM: snd_pcm_close", err);

    pcm = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_FORMAT_S16_LE,
                   2);
    const snd_pcm_channel_area_t* areas;
    snd_pcm_uframes_t offset, frames = 64;
    if ((err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames)) < 0)
        return Fail("third PCM: snd_pcm_mmap_begin", err);
    if ((r = snd_pcm_mmap_commit(pcm, offset, 0)) != 0)
        return Fail("third PCM: commit of 0 frames", r);
    if ((err = snd_pcm_close(pcm)) < 0) return Fail("third PCM: snd_pcm_close", err);
    printf("0 frames, error, 100 frames, error; then 0 frames and an error; then a commit of 0\n");
    return 0;
}

static int BigCommit(const char* outdir) {
    snd_pcm_t* rec = OpenPcm("null", SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_MMAP_NONINTERLEAVED,
                             SND_PCM_FORMAT_S24_3LE, 3, 48000, 500000);
    FILE* out = OpenOut(outdir, "expected-capture.raw");
    int err = snd_pcm_start(rec);
    if (err < 0) return Fail("snd_pcm_start capture", err);
    unsigned long frames = 0;
    long largest = 0;
    for (int round = 0; round < 20; ++round) {
        long r = CommitRound(rec, 3, 3, &frames, 10000, out);
        if (r < 0) return Fail("capture round", r);
        if (r > largest) largest = r;
    }
    fclose(out);
    if ((err = snd_pcm_close(rec)) < 0) return Fail("snd_pcm_close capture", err);
    printf("committed %lu capture frames; largest round %ld\n", frames, largest);
    return 0;
}

static int Reconfig(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected-0.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_hw_free(pcm);
    if (err < 0) return Fail("snd_pcm_hw_free", err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S32_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 44100, 0,
                             100000);
    if (err < 0) return Fail("snd_pcm_set_params S32_LE", err);
    static int32_t wide[700];
    for (int f = 0; f < 700; ++f) wide[f] = (int32_t)(f * 2654435761u);
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, wide, 700);
    if (r != 700) return Fail("snd_pcm_writei S32_LE", r);
    out = OpenOut(outdir, "expected-1.raw");
    fwrite(wide, 4, 700, out);
    fclose(out);
    if ((err = snd_pcm_close(pcm)) < 0) return Fail("snd_pcm_close", err);
    printf("1000 frames S16_LE stereo, then 700 frames S32_LE mono\n");
    return 0;
}

static int Many(int count);

static int Drain(const char* outdir, const char* name, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        snd_pcm_t* pcm = OpenPcm(name, SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 SND_PCM_FORMAT_S16_LE, 2, 48000, 100000);
        snd_pcm_uframes_t buffer, period;
        int err = snd_pcm_get_params(pcm, &buffer, &period);
        if (err < 0) return Fail("snd_pcm_get_params", err);
        char file[64];
        snprintf(file, sizeof file, "expected-%d.raw", round);
        FILE* out = OpenOut(outdir, file);
        /* Less than a period, and a different count each round. */
        if (PlayS16(pcm, period / 3 + (unsigned long)round, (unsigned)round, out) != 0) return 1;
        fclose(out);
        if ((err = snd_pcm_drain(pcm)) < 0) return Fail("snd_pcm_drain", err);
        if ((err = snd_pcm_close(pcm)) < 0) return Fail("snd_pcm_close", err);
    }
    printf("%d rounds of play, drain, close on %s\n", rounds, name);
    return Many(64);
}

/* Waits (5 s at most) until this process's thread named "pcm_dump" sleeps in its poll, so that a
 * fork does not catch it inside the allocator. */
static void WaitWriterThreadPolling(void) {
    for (int tries = 0; tries < 5000; ++tries) {
        DIR* dir = opendir("/proc/self/task");
        struct dirent* e;
        int polling = 0;
        while (dir != NULL && (e = readdir(dir)) != NULL) {
            char path[300], text[64] = {0};
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            FILE* f = fopen(path, "r");
            if (f == NULL) continue;
            int named = fgets(text, sizeof text, f) != NULL && strcmp(text, "pcm_dump\n") == 0;
            fclose(f);
            if (!named) continue;
            snprintf(path, sizeof path, "/proc/self/task/%s/syscall", e->d_name);
            f = fopen(path, "r");
            long nr = -1;
            if (f != NULL && fscanf(f, "%ld", &nr) != 1) nr = -1;
            if (f != NULL) fclose(f);
            polling = nr == 35 || nr == 230; /* nanosleep, clock_nanosleep (x86-64) */
        }
        if (dir != NULL) closedir(dir);
        if (polling) return;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
}

static int Fork(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* parent = OpenOut(outdir, "expected-parent.raw");
    FILE* child = OpenOut(outdir, "expected-child.raw");
    if (PlayS16(pcm, 800, 1, parent) != 0) return 1;
    fflush(parent);
    fflush(child);
    fflush(stdout);
    WaitWriterThreadPolling();
    pid_t pid = fork();
    if (pid < 0) return Fail("fork", errno);
    if (pid == 0) {
        if (PlayS16(pcm, 600, 2, NULL) != 0) exit(1);
        snd_pcm_t* own = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                  SND_PCM_FORMAT_S16_LE, 2);
        if (PlayS16(own, 400, 3, child) != 0) exit(1);
        fclose(child);
        if (snd_pcm_close(own) < 0) exit(1);
        printf("child %ld\n", (long)getpid());
        exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the child's status", status);
    fclose(child);
    if (PlayS16(pcm, 800, 4, parent) != 0) return 1;
    fclose(parent);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("parent and child played\n");
    return 0;
}

struct Racer {
    snd_pcm_t* pcm;
    pthread_barrier_t* barrier;
    short* buf;
    snd_pcm_sframes_t result;
};

static void* Race1(void* arg) {
    struct Racer* r = arg;
    pthread_barrier_wait(r->barrier);
    r->result = snd_pcm_writei(r->pcm, r->buf, 480);
    return NULL;
}

static int Race(const char* outdir, int count) {
    static short a[480 * 2], b[480 * 2];
    for (int s = 0; s < 480 * 2; ++s) {
        a[s] = (short)(s * 17 + 1);
        b[s] = (short)(-s * 29 - 1);
    }
    FILE* out = OpenOut(outdir, "expected-a.raw");
    fwrite(a, 4, 480, out);
    fclose(out);
    out = OpenOut(outdir, "expected-b.raw");
    fwrite(b, 4, 480, out);
    fclose(out);
    for (int i = 0; i < count; ++i) {
        snd_pcm_t* pcm = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 SND_PCM_FORMAT_S16_LE, 2, 48000, 500000);
        pthread_barrier_t barrier;
        pthread_barrier_init(&barrier, NULL, 2);
        struct Racer ra = {pcm, &barrier, a, 0}, rb = {pcm, &barrier, b, 0};
        pthread_t ta, tb;
        pthread_create(&ta, NULL, Race1, &ra);
        pthread_create(&tb, NULL, Race1, &rb);
        pthread_join(ta, NULL);
        pthread_join(tb, NULL);
        pthread_barrier_destroy(&barrier);
        if (ra.result != 480 || rb.result != 480) return Fail("a racing writei", ra.result);
        int err = snd_pcm_close(pcm);
        if (err < 0) return Fail("snd_pcm_close", err);
    }
    printf("%d PCMs, two racing first transfers each\n", count);
    return 0;
}

/* The tap's code, and the count of pthread_mutex_lock calls made from it while counting. */
static uintptr_t g_tapLow, g_tapHigh;
static atomic_int g_counting;
static atomic_long g_tapLocks;
typedef int (*LockFn)(pthread_mutex_t*);
static _Atomic(LockFn) g_realLock;

int pthread_mutex_lock(pthread_mutex_t* m) {
    LockFn real = atomic_load(&g_realLock);
    if (real == NULL) {
        real = (LockFn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
        atomic_store(&g_realLock, real);
    }
    const uintptr_t from = (uintptr_t)__builtin_return_address(0);
    if (atomic_load_explicit(&g_counting, memory_order_relaxed) && from >= g_tapLow &&
        from < g_tapHigh)
        atomic_fetch_add(&g_tapLocks, 1);
    return real(m);
}

static int FindTap(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_addr != (ElfW(Addr))data) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        g_tapLow = info->dlpi_addr + ph->p_vaddr;
        g_tapHigh = g_tapLow + ph->p_memsz;
    }
    return 1;
}

/* The tap's pthread_mutex_lock calls over `n` writei calls of 100 frames on `pcm`. */
static long LocksOver(snd_pcm_t* pcm, int n, int* failed) {
    static short buf[100 * 2];
    atomic_store(&g_tapLocks, 0);
    atomic_store(&g_counting, 1);
    for (int i = 0; i < n; ++i) {
        if (snd_pcm_writei(pcm, buf, 100) != 100) *failed = 1;
    }
    atomic_store(&g_counting, 0);
    return atomic_load(&g_tapLocks);
}

static int Locks(void) {
    Dl_info info;
    void* writei = dlsym(RTLD_DEFAULT, "snd_pcm_writei");
    if (writei == NULL || dladdr(writei, &info) == 0 || strstr(info.dli_fname, "alsa-tap") == NULL)
        return Fail("snd_pcm_writei is not the tap's", 0);
    dl_iterate_phdr(FindTap, info.dli_fbase);
    if (g_tapLow == 0) return Fail("cannot find the tap's code", 0);
    snd_pcm_t* pcms[64];
    int failed = 0;
    for (int i = 0; i < 63; ++i) {
        pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE, 2);
    }
    snd_pcm_t* unsized = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 SND_PCM_FORMAT_IMA_ADPCM, 1, 8000, 100000);
    snd_pcm_t* untracked =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    const long first = LocksOver(pcms[0], 1, &failed);
    const long later = LocksOver(pcms[0], 100, &failed);
    static unsigned char adpcm[400];
    (void)snd_pcm_writei(unsized, adpcm, 100); /* the refusal, logged */
    atomic_store(&g_tapLocks, 0);
    atomic_store(&g_counting, 1);
    for (int i = 0; i < 100; ++i) {
        if (snd_pcm_writei(unsized, adpcm, 100) != 100) failed = 1;
    }
    atomic_store(&g_counting, 0);
    const long unsizedLocks = atomic_load(&g_tapLocks);
    (void)LocksOver(untracked, 1, &failed);
    const long untrackedLocks = LocksOver(untracked, 100, &failed);
    atomic_store(&g_tapLocks, 0);
    atomic_store(&g_counting, 1);
    snd_pcm_close(pcms[0]);
    atomic_store(&g_counting, 0);
    const long closing = atomic_load(&g_tapLocks);
    printf(
        "tap locks: a close %ld, first transfer %ld, 100 dumped %ld, 100 refused for"
        " the format %ld, 100 refused for want of a slot %ld\n",
        closing, first, later, unsizedLocks, untrackedLocks);
    for (int i = 1; i < 63; ++i) snd_pcm_close(pcms[i]);
    snd_pcm_close(unsized);
    snd_pcm_close(untracked);
    if (failed) return Fail("a transfer", 0);
    return closing > 0 && first == 0 && later == 0 && unsizedLocks == 0 && untrackedLocks == 0 ? 0
                                                                                               : 1;
}

/* Plays 480 frames from a static buffer: no allocation between the opens and closes of Reuse,
 * whose heap layout decides whether an address comes back. */
static int PlayStatic(snd_pcm_t* pcm, unsigned seed) {
    static short buf[480 * 2];
    for (int s = 0; s < 480 * 2; ++s) buf[s] = (short)(seed * 7919u + (unsigned)s * 331u);
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, buf, 480);
    return r == 480 ? 0 : Fail("snd_pcm_writei", r);
}

static int Reuse(void) {
    /* Whether malloc hands a freed PCM's address to the next PCM depends on the heap's layout,
     * which the tap's threads also change; so the cycle is tried again with a new refused PCM,
     * closing and reopening from one to eight others, until one address comes back. */
    enum { kTries = 8, kCycles = 64 };
    snd_pcm_t* pcms[64];
    unsigned seed = 0;
    for (int i = 0; i < 64; ++i) {
        pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE, 2);
        if (PlayStatic(pcms[i], seed++) != 0) return 1;
    }
    void* address = NULL;
    int found = -1;
    for (int cycle = 0; cycle < kCycles && found < 0; ++cycle) {
        snd_pcm_t* refused = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                      SND_PCM_FORMAT_S16_LE, 2);
        if (PlayStatic(refused, seed++) != 0) return 1;
        const int tries = 1 + cycle % kTries; /* a different heap layout each time */
        for (int i = 0; i < tries; ++i) snd_pcm_close(pcms[i]);
        address = refused;
        snd_pcm_close(refused);
        for (int i = 0; i < tries; ++i) {
            pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                               SND_PCM_FORMAT_S16_LE, 2);
            if (PlayStatic(pcms[i], seed++) != 0) return 1;
            if (found < 0 && (void*)pcms[i] == address) found = i;
        }
    }
    for (int i = 0; i < 64; ++i) snd_pcm_close(pcms[i]);
    printf("refused %p, %s\n", address, found < 0 ? "not reused" : "reused");
    return 0;
}

/* The tests' build of the tap (ruvu_tap_hooks) says where its table looks for a handle first
 * and where the handle is: LastSlot aims with the tap's own answers. */
typedef unsigned (*TapIndexFn)(const void*);

/* Fills the tap's table with 64 PCMs. Then, until a new PCM's home is the slot just after the one
 * free slot (which its claim then reaches last), at most 4000 times: closes the PCM of a slot
 * drawn at random, keeps its memory from the allocator (so that the next PCM gets a new address),
 * and opens a new PCM, which must land in that slot. Every PCM plays 480 frames; prints how many
 * there were. */
static int LastSlot(void) {
    const TapIndexFn home = (TapIndexFn)dlsym(RTLD_DEFAULT, "RuvuTapTestHome");
    const TapIndexFn slotOf = (TapIndexFn)dlsym(RTLD_DEFAULT, "RuvuTapTestSlot");
    if (home == NULL || slotOf == NULL) return Fail("the tap's test build is not preloaded", 0);
    snd_pcm_t* slots[64] = {0};
    static void* held[4000];
    unsigned seed = 0;
    for (int i = 0; i < 64; ++i) {
        snd_pcm_t* pcm = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                  SND_PCM_FORMAT_S16_LE, 2);
        if (PlayStatic(pcm, seed++) != 0) return 1;
        const unsigned s = slotOf(pcm);
        if (s >= 64 || slots[s] != NULL) return Fail("a PCM without a slot of its own", (long)s);
        slots[s] = pcm;
    }
    uint32_t draw = 2463534242u; /* xorshift32: the slots to free, apart from any address */
    int tries = 0, found = 0;
    while (!found && tries < 4000) {
        draw ^= draw << 13;
        draw ^= draw >> 17;
        draw ^= draw << 5;
        const unsigned free_ = draw & 63;
        const size_t size = malloc_usable_size(slots[free_]);
        snd_pcm_close(slots[free_]);
        held[tries++] = malloc(size);
        slots[free_] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                                SND_PCM_FORMAT_S16_LE, 2);
        if (slotOf(slots[free_]) != free_) return Fail("the new PCM is not in the free slot", 0);
        if (PlayStatic(slots[free_], seed++) != 0) return 1;
        found = home(slots[free_]) == ((free_ + 1) & 63);
    }
    for (int i = 0; i < 64; ++i) snd_pcm_close(slots[i]);
    for (int i = 0; i < tries; ++i) free(held[i]);
    printf("%u PCMs, %s\n", seed,
           found ? "the last one's home just after its slot" : "no home after its slot");
    return 0;
}

/* ---- Signal handlers, threads sharing a handle, exec, exit, and the configuration's edges ---- */

static snd_pcm_t* g_alarmPcm;
static volatile sig_atomic_t g_alarmBlocks, g_alarmFailed;
enum { kAlarmFrames = 48, kAlarmBlocks = 2000 };
static short g_alarmBuf[kAlarmFrames * 2];

static void AlarmBlock(short* buf, int block) {
    for (int s = 0; s < kAlarmFrames * 2; ++s) buf[s] = (short)(block * 7919 + s * 331);
}

static void OnAlarm(int sig) {
    (void)sig;
    const int saved = errno;
    if (g_alarmBlocks < kAlarmBlocks && !g_alarmFailed) {
        AlarmBlock(g_alarmBuf, g_alarmBlocks);
        if (snd_pcm_writei(g_alarmPcm, g_alarmBuf, kAlarmFrames) == kAlarmFrames)
            ++g_alarmBlocks;
        else
            g_alarmFailed = 1;
    }
    errno = saved;
}

/* A SIGALRM handler plays every 200 us while the main thread allocates and frees. */
static int Alarm(const char* outdir) {
    g_alarmPcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnAlarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, NULL);
    struct itimerval every = {{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, NULL);
    void* held[64] = {0};
    unsigned long round = 0;
    while (g_alarmBlocks < kAlarmBlocks && !g_alarmFailed) {
        const unsigned i = (unsigned)(round * 2654435761u) % 64;
        free(held[i]);
        held[i] = malloc(16 + (round * 40503u) % 4000);
        memset(held[i], (int)round, 16);
        ++round;
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    for (int i = 0; i < 64; ++i) free(held[i]);
    if (g_alarmFailed) return Fail("a writei in the handler", 0);
    FILE* out = OpenOut(outdir, "expected.raw");
    for (int b = 0; b < kAlarmBlocks; ++b) {
        short buf[kAlarmFrames * 2];
        AlarmBlock(buf, b);
        fwrite(buf, 4, kAlarmFrames, out);
    }
    fclose(out);
    int err = snd_pcm_close(g_alarmPcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("%d blocks played in the handler, %lu allocations meanwhile\n", kAlarmBlocks, round);
    return 0;
}

enum { kSharedFrames = 256, kSharedBlocks = 400 };

struct Sharer {
    snd_pcm_t* pcm;
    unsigned char value;
    pthread_barrier_t* barrier;
    int failed;
};

static void* Share1(void* arg) {
    struct Sharer* sh = arg;
    static unsigned char bufs[2][2][kSharedFrames * 2];
    const int who = sh->value == 0x22;
    memset(bufs[who], sh->value, sizeof bufs[who]);
    void* channels[2] = {bufs[who][0], bufs[who][1]};
    pthread_barrier_wait(sh->barrier);
    for (int b = 0; b < kSharedBlocks; ++b) {
        if (snd_pcm_writen(sh->pcm, channels, kSharedFrames) != kSharedFrames) sh->failed = 1;
    }
    return NULL;
}

/* Two threads play 400 blocks each with snd_pcm_writen on one non-interleaved S16_LE stereo PCM:
 * every byte of one thread's blocks is 0x11, of the other's 0x22. */
static int Shared(void) {
    snd_pcm_t* pcm = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                             SND_PCM_FORMAT_S16_LE, 2, 48000, 500000);
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, NULL, 2);
    struct Sharer a = {pcm, 0x11, &barrier, 0}, b = {pcm, 0x22, &barrier, 0};
    pthread_t ta, tb;
    pthread_create(&ta, NULL, Share1, &a);
    pthread_create(&tb, NULL, Share1, &b);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    pthread_barrier_destroy(&barrier);
    if (a.failed || b.failed) return Fail("a shared writen", 0);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("two threads, %d blocks of %d frames each\n", kSharedBlocks, kSharedFrames);
    return 0;
}

enum { kRaceFirst = 480, kRaceBig = 32768 };
static short g_raceLeft[kRaceBig], g_raceRight[kRaceBig];

struct Closer {
    snd_pcm_t* pcm;
    atomic_int entered;
    snd_pcm_sframes_t first;
};

static void* CloseRace1(void* arg) {
    struct Closer* c = arg;
    void* bufs[2] = {g_raceLeft, g_raceRight};
    c->first = snd_pcm_writen(c->pcm, bufs, kRaceFirst);
    atomic_store(&c->entered, 1);
    (void)snd_pcm_writen(c->pcm, bufs, kRaceBig); /* the close lands in it, or just after */
    return NULL;
}

/* COUNT times: a non-interleaved PCM on which a thread plays 480 frames and then 32768, while the
 * main thread closes the PCM just after the second call began (a program error by alsa-lib's
 * rules, which alsa-lib survives on the null device). */
static int CloseRace(int count) {
    for (int s = 0; s < kRaceBig; ++s) {
        g_raceLeft[s] = (short)(s * 3 + 1);
        g_raceRight[s] = (short)(-s * 5 - 1);
    }
    for (int run = 0; run < count; ++run) {
        snd_pcm_t* pcm = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                                 SND_PCM_FORMAT_S16_LE, 2, 48000, 1000000);
        struct Closer c = {pcm, 0, 0};
        pthread_t t;
        pthread_create(&t, NULL, CloseRace1, &c);
        while (!atomic_load(&c.entered)) {
        }
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do { /* a few microseconds more each run */
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec <
                 20000L + (run % 8) * 10000L);
        snd_pcm_close(pcm);
        pthread_join(t, NULL);
        if (c.first != kRaceFirst) return Fail("the first writen", c.first);
    }
    printf("%d closes raced a writen\n", count);
    return 0;
}

/* Plays 480000 frames unpaced, closes, and execs `true` (exec FILE: another program, as below). */
static int ExecAfter(const char* outdir, char** argv) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    for (unsigned b = 0; b < 100; ++b) {
        if (PlayS16(pcm, 4800, b, out) != 0) return 1;
    }
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    fflush(stdout);
    if (argv[1] == NULL)
        execvp(argv[0], argv);
    else
        execlp(argv[0], argv[0], "-q", "-D", "null", argv[1], (char*)NULL);
    return Fail("exec", errno);
}

static char g_exitDir[4096];

static void PlayAtExit(void) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(g_exitDir, "expected-exit.raw");
    if (PlayS16(pcm, 1500, 9, out) != 0) _exit(1);
    fclose(out);
    if (snd_pcm_close(pcm) < 0) _exit(1);
}

/* Registers an exit handler that plays 1500 frames on a PCM of its own and closes it, before
 * anything is dumped; then plays 1000 frames and returns from main. */
static int AtExit(const char* outdir) {
    snprintf(g_exitDir, sizeof g_exitDir, "%s", outdir);
    atexit(PlayAtExit);
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected-main.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("played in main; the exit handler plays next\n");
    return 0;
}

/* snd_pcm_writen of 1000 frames of FORMAT stereo whose right channel is NULL: alsa-lib plays the
 * format's silence there (0x80 for U8, 0x8000 for U16_LE). */
static int NullChannel(const char* outdir, const char* formatName) {
    const snd_pcm_format_t format = snd_pcm_format_value(formatName);
    const int sb = snd_pcm_format_physical_width(format) / 8;
    if (sb <= 0 || sb > 8) return Fail("no such format", sb);
    snd_pcm_t* pcm = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_NONINTERLEAVED, format, 2);
    static unsigned char left[1000 * 8], expected[2000 * 8];
    unsigned char silence[8];
    snd_pcm_format_set_silence(format, silence, 1);
    for (int f = 0; f < 1000; ++f) {
        for (int b = 0; b < sb; ++b) {
            left[f * sb + b] = (unsigned char)(f * 7 + b + 1);
            expected[2 * f * sb + b] = left[f * sb + b];
            expected[(2 * f + 1) * sb + b] = silence[b];
        }
    }
    void* bufs[2] = {left, NULL};
    snd_pcm_sframes_t r = snd_pcm_writen(pcm, bufs, 1000);
    if (r != 1000) return Fail("snd_pcm_writen", r);
    FILE* out = OpenOut(outdir, "expected.raw");
    fwrite(expected, 1, (size_t)(2000 * sb), out);
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("1000 frames of %s, the right channel NULL\n", formatName);
    return 0;
}

/* chdir SUBDIR first, then plays 480 frames (OUTDIR is opened before the chdir). */
static int Chdir(const char* outdir, const char* subdir) {
    FILE* out = OpenOut(outdir, "expected.raw");
    if (chdir(subdir) != 0) return Fail("chdir", errno);
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    if (PlayS16(pcm, 480, 1, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("played after chdir %s\n", subdir);
    return 0;
}

/* One PCM, configured with snd_pcm_set_params (no snd_pcm_hw_free) for each CONFIG in turn,
 * FORMAT:CHANNELS:RATE, playing 700 frames of a pattern in each; OUTDIR/expected-K.raw. */
static int Configs(const char* outdir, int count, char** configs) {
    snd_pcm_t* pcm = NULL;
    int err = snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return Fail("snd_pcm_open", err);
    for (int k = 0; k < count; ++k) {
        char name[32];
        unsigned channels = 0, rate = 0;
        if (sscanf(configs[k], "%31[^:]:%u:%u", name, &channels, &rate) != 3)
            return Fail("not FORMAT:CHANNELS:RATE", k);
        snd_pcm_format_t format = snd_pcm_format_value(name);
        err = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 0,
                                 100000);
        if (err < 0) return Fail("snd_pcm_set_params", err);
        const size_t bytes = (size_t)snd_pcm_frames_to_bytes(pcm, 700);
        unsigned char* buf = malloc(bytes);
        for (size_t i = 0; i < bytes; ++i) buf[i] = (unsigned char)(i * 13 + (size_t)k * 101);
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, buf, 700);
        if (r != 700) return Fail("snd_pcm_writei", r);
        char file[64];
        snprintf(file, sizeof file, "expected-%d.raw", k);
        FILE* out = OpenOut(outdir, file);
        fwrite(buf, 1, bytes, out);
        fclose(out);
        free(buf);
    }
    if ((err = snd_pcm_close(pcm)) < 0) return Fail("snd_pcm_close", err);
    printf("%d configurations of one PCM\n", count);
    return 0;
}

/* A snd_pcm_mmap_begin that fails (the PCM is not configured yet), then 1000 frames of writei. */
static int BeginFails(const char* outdir) {
    snd_pcm_t* pcm = NULL;
    int err = snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return Fail("snd_pcm_open", err);
    const snd_pcm_channel_area_t* areas;
    snd_pcm_uframes_t offset, frames = 64;
    err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames);
    if (err >= 0) return Fail("snd_pcm_mmap_begin on a PCM not configured", err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1,
                             100000);
    if (err < 0) return Fail("snd_pcm_set_params", err);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    fclose(out);
    if ((err = snd_pcm_close(pcm)) < 0) return Fail("snd_pcm_close", err);
    printf("a failed begin, then 1000 frames\n");
    return 0;
}

/* 48 PCMs open that play 480 frames each; every third is closed; 16 more are opened; every PCM
 * still open plays 480 frames more, and all are closed: 32 dumps of 960 frames, 32 of 480. */
static int Churn(void) {
    snd_pcm_t* pcms[64];
    unsigned seed = 0;
    for (int i = 0; i < 48; ++i) {
        pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE, 2);
        if (PlayStatic(pcms[i], seed++) != 0) return 1;
    }
    int open = 0;
    for (int i = 0; i < 48; ++i) {
        if (i % 3 == 0) {
            snd_pcm_close(pcms[i]);
        } else {
            pcms[open++] = pcms[i];
        }
    }
    while (open < 48) {
        pcms[open] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                              SND_PCM_FORMAT_S16_LE, 2);
        if (PlayStatic(pcms[open++], seed++) != 0) return 1;
    }
    for (int i = 0; i < 32; ++i) {
        if (PlayStatic(pcms[i], seed++) != 0) return 1;
    }
    for (int i = 0; i < 48; ++i) snd_pcm_close(pcms[i]);
    printf("64 PCMs, 16 closed among them\n");
    return 0;
}

/* Plays 1000 frames and returns from main without closing the PCM. */
static int NoClose(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    fclose(out);
    printf("1000 frames; the PCM is left open\n");
    return 0;
}

/* 1000 frames, a rewind of 100, 500 frames. */
static int Rewind(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    snd_pcm_sframes_t r = snd_pcm_rewind(pcm, 100);
    if (r <= 0 || r > 100) return Fail("snd_pcm_rewind", r);
    if (PlayS16(pcm, 500, 2, out) != 0) return 1;
    fclose(out);
    /* More than can be: alsa-lib moves what it can, and says how much. */
    const snd_pcm_sframes_t back = snd_pcm_rewind(pcm, 1000000);
    const snd_pcm_sframes_t ahead = snd_pcm_forward(pcm, 1000000);
    if (back < 0 || ahead < 0)
        return Fail("the second rewind, or the forward", back < 0 ? back : ahead);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("rewound %ld frames, forwarded %ld\n", (long)(r + back), (long)ahead);
    return 0;
}

/* ---- Names taken, FIFO dumps across an exec, failed exec, children without fork handlers ---- */

/* The path of this process's dump number `n` of a 48 kHz stereo S16_LE playback. */
static void DumpName(char* out, size_t size, unsigned n) {
    const char* dir = getenv("PCM_DUMP_TAP_DIR");
    snprintf(out, size, "%s/%ld-%u-playback-48000-2ch-S16_LE.pcm", dir != NULL ? dir : ".",
             (long)getpid(), n);
}

static int WriteText(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    if (f == NULL) return Fail("cannot write a file", errno);
    fputs(text, f);
    fclose(f);
    return 0;
}

/* Before its first dump, takes that dump's name with KIND: "fifo", a FIFO without a reader;
 * "symlink", a symbolic link to OUTDIR/victim (which holds "victim"); "names", 100000 files, the
 * first 100000 numbers (the last one holds "last"). Then plays 480 frames; OUTDIR/expected.raw. */
static int Squat(const char* kind, const char* outdir) {
    char path[4096], victim[4096];
    mkdir(getenv("PCM_DUMP_TAP_DIR"), 0770);
    DumpName(path, sizeof path, 0);
    if (strcmp(kind, "fifo") == 0) {
        if (mkfifo(path, 0600) != 0) return Fail("mkfifo", errno);
    } else if (strcmp(kind, "symlink") == 0) {
        snprintf(victim, sizeof victim, "%s/victim", outdir);
        if (WriteText(victim, "victim") != 0) return 1;
        if (symlink(victim, path) != 0) return Fail("symlink", errno);
    } else if (strcmp(kind, "names") == 0) {
        for (unsigned n = 0; n < 100000; ++n) {
            DumpName(path, sizeof path, n);
            const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return Fail("cannot make a name", errno);
            if (n == 99999 && write(fd, "last", 4) != 4) return Fail("write", errno);
            close(fd);
        }
    } else {
        return Fail("no such kind", 0);
    }
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 480, 1, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("the first name taken by a %s; 480 frames\n", kind);
    return 0;
}

/* Makes the FIFO that its first dump is written into, and a child (forked before anything is
 * dumped) that reads it to OUTDIR/read.raw until its end, then makes OUTDIR/read.done; plays
 * 480000 frames unpaced, closes and execs `true` (see ExecAfter). */
static int ExecFifo(const char* outdir) {
    char path[4096];
    mkdir(getenv("PCM_DUMP_TAP_DIR"), 0770);
    DumpName(path, sizeof path, 0);
    if (mkfifo(path, 0600) != 0) return Fail("mkfifo", errno);
    int ready[2];
    if (pipe(ready) != 0) return Fail("pipe", errno);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return Fail("fork", errno);
    if (pid == 0) {
        const int fd = open(path, O_RDONLY | O_NONBLOCK);
        if (write(ready[1], "r", 1) != 1 || fd < 0) _exit(1);
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, -1); /* the first bytes: a writer is there */
        fcntl(fd, F_SETFL, 0);
        FILE* out = OpenOut(outdir, "read.raw");
        static char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, out);
        fclose(out);
        fclose(OpenOut(outdir, "read.done"));
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return Fail("the reader", 0);
    static char* argvTrue[] = {"true", NULL};
    return ExecAfter(outdir, argvTrue);
}

/* COUNT PCMs play 480 frames each; an exec that fails; 480 more frames each.
 * OUTDIR/expected-I-K.raw: PCM I's frames before (K 0) and after (K 1) the exec. */
static int ExecFail(const char* outdir, int count) {
    snd_pcm_t** pcms = calloc((size_t)count, sizeof *pcms);
    for (int i = 0; i < count; ++i) {
        pcms[i] = OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                           SND_PCM_FORMAT_S16_LE, 2);
    }
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < count; ++i) {
            char name[64];
            snprintf(name, sizeof name, "expected-%d-%d.raw", i, k);
            FILE* out = OpenOut(outdir, name);
            if (PlayS16(pcms[i], 480, (unsigned)(i + 1000 * k), out) != 0) return 1;
            fclose(out);
        }
        if (k == 0) {
            char* args[] = {"/nonexistent/tap-probe-program", NULL};
            execv(args[0], args);
            if (errno != ENOENT) return Fail("the failed exec's errno", errno);
        }
    }
    for (int i = 0; i < count; ++i) {
        int err = snd_pcm_close(pcms[i]);
        if (err < 0) return Fail("snd_pcm_close", err);
    }
    free(pcms);
    printf("%d PCMs, 480 frames each before and after a failed exec\n", count);
    return 0;
}

/* Plays 1000 frames, vforks a child that execs `true`, waits for it, plays 1000 more;
 * OUTDIR/expected.raw. */
static int Vfork(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 1000, 1, out) != 0) return 1;
    fflush(NULL);
    pid_t pid = vfork();
    if (pid == 0) {
        execlp("true", "true", (char*)NULL);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
        return Fail("the vfork child", status);
    if (PlayS16(pcm, 1000, 2, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("1000 frames, a vfork and exec, 1000 frames\n");
    return 0;
}

/* Plays 480 frames; then a child made with _Fork (no fork handlers run) makes 1200 transfers of
 * 4800 frames on the PCM it inherited, within 30 s (SIGALRM ends it otherwise), and leaves with
 * _exit; the parent plays 480 frames more. OUTDIR/expected.raw: the parent's frames. */
static int RawFork(const char* outdir) {
    snd_pcm_t* pcm =
        OpenNull(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 2);
    FILE* out = OpenOut(outdir, "expected.raw");
    if (PlayS16(pcm, 480, 1, out) != 0) return 1;
    fflush(NULL);
    static short buf[4800 * 2];
    pid_t pid = _Fork();
    if (pid < 0) return Fail("_Fork", errno);
    if (pid == 0) {
        alarm(30);
        for (int i = 0; i < 1200; ++i) {
            if (snd_pcm_writei(pcm, buf, 4800) != 4800) _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail("the child's status", status);
    if (PlayS16(pcm, 480, 2, out) != 0) return 1;
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("a child without fork handlers made 1200 transfers\n");
    return 0;
}

/* Two threads each play 1000 blocks of 64 frames on one PCM, with snd_pcm_writei, then on a
 * non-interleaved one with snd_pcm_writen; every frame of a block is its tag (the thread in the
 * high 16 bits, the block's number in the low), as the left and right sample. tests/alsa/
 * call_order.c, preloaded after the tap, notes the order in which the real calls ran. */
enum { kOrderFrames = 64, kOrderBlocks = 1000 };
struct Orderer {
    snd_pcm_t* pcm;
    unsigned thread;
    int n;
    pthread_barrier_t* barrier;
    int failed;
};

static void* Order1(void* arg) {
    struct Orderer* o = arg;
    static short bufs[2][2][kOrderFrames * 2];
    short* inter = bufs[o->thread][0];
    short* left = bufs[o->thread][1];
    short* right = left + kOrderFrames;
    void* channels[2] = {left, right};
    pthread_barrier_wait(o->barrier);
    for (int b = 0; b < kOrderBlocks; ++b) {
        const short lo = (short)b, hi = (short)(o->thread + 1);
        for (int f = 0; f < kOrderFrames; ++f) {
            inter[2 * f] = left[f] = lo;
            inter[2 * f + 1] = right[f] = hi;
        }
        const snd_pcm_sframes_t r = o->n ? snd_pcm_writen(o->pcm, channels, kOrderFrames)
                                         : snd_pcm_writei(o->pcm, inter, kOrderFrames);
        if (r != kOrderFrames) o->failed = 1;
    }
    return NULL;
}

static int Order(void) {
    for (int n = 0; n < 2; ++n) {
        snd_pcm_t* pcm =
            OpenPcm("null", SND_PCM_STREAM_PLAYBACK,
                    n ? SND_PCM_ACCESS_RW_NONINTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED,
                    SND_PCM_FORMAT_S16_LE, 2, 48000, 500000);
        pthread_barrier_t barrier;
        pthread_barrier_init(&barrier, NULL, 2);
        struct Orderer a = {pcm, 0, n, &barrier, 0}, b = {pcm, 1, n, &barrier, 0};
        pthread_t ta, tb;
        pthread_create(&ta, NULL, Order1, &a);
        pthread_create(&tb, NULL, Order1, &b);
        pthread_join(ta, NULL);
        pthread_join(tb, NULL);
        pthread_barrier_destroy(&barrier);
        if (a.failed || b.failed) return Fail("a transfer", n);
        int err = snd_pcm_close(pcm);
        if (err < 0) return Fail("snd_pcm_close", err);
    }
    printf("two threads, %d tagged blocks each, writei then writen\n", kOrderBlocks);
    return 0;
}

/* With the tap thread held in its first write (tests/alsa/stall_write.cpp, while the file
 * STALL_WHILE exists): 1200 transfers of 1920 frames, more than the tap's buffer holds, then one
 * of 300000 frames; then the file is removed and the PCM closed. OUTDIR/expected.raw: everything
 * played. Prints the frames played. */
static int Stalled(const char* outdir) {
    const char* stall = getenv("STALL_WHILE");
    if (stall == NULL || access(stall, F_OK) != 0) return Fail("no STALL_WHILE file", 0);
    snd_pcm_t* pcm = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                             SND_PCM_FORMAT_S16_LE, 2, 48000, 100000);
    FILE* out = OpenOut(outdir, "expected.raw");
    unsigned long frames = 0;
    for (int i = 0; i < 1200; ++i, frames += 1920) {
        if (PlayS16(pcm, 1920, (unsigned)i, out) != 0) return 1;
    }
    if (PlayS16(pcm, 300000, 7, out) != 0) return 1;
    frames += 300000;
    fclose(out);
    if (unlink(stall) != 0) return Fail("unlink STALL_WHILE", errno);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("played %lu frames\n", frames);
    return 0;
}

/* One snd_pcm_writei of 300000 frames (more than the tap's 1 MiB piece); OUTDIR/expected.raw. */
static int Big(const char* outdir) {
    snd_pcm_t* pcm = OpenPcm("null", SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED,
                             SND_PCM_FORMAT_S16_LE, 2, 48000, 100000);
    /* No period: PlayS16's pattern repeats every 32768 frames, a divisor of the piece. */
    static uint32_t frames[300000];
    uint32_t x = 12345;
    for (int f = 0; f < 300000; ++f) frames[f] = x = x * 1664525u + 1013904223u;
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, frames, 300000);
    if (r != 300000) return Fail("snd_pcm_writei", r);
    FILE* out = OpenOut(outdir, "expected.raw");
    fwrite(frames, 4, 300000, out);
    fclose(out);
    int err = snd_pcm_close(pcm);
    if (err < 0) return Fail("snd_pcm_close", err);
    printf("one writei of 300000 frames\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "commit") == 0) return Commit(argv[2]);
    if (argc == 3 && strcmp(argv[1], "many") == 0) return Many(atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "errors") == 0) return Errors();
    if (argc == 3 && strcmp(argv[1], "bigcommit") == 0) return BigCommit(argv[2]);
    if (argc == 3 && strcmp(argv[1], "reconfig") == 0) return Reconfig(argv[2]);
    if (argc == 5 && strcmp(argv[1], "drain") == 0) return Drain(argv[2], argv[3], atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "fork") == 0) return Fork(argv[2]);
    if (argc == 4 && strcmp(argv[1], "race") == 0) return Race(argv[2], atoi(argv[3]));
    if (argc == 2 && strcmp(argv[1], "locks") == 0) return Locks();
    if (argc == 2 && strcmp(argv[1], "reuse") == 0) return Reuse();
    if (argc == 2 && strcmp(argv[1], "lastslot") == 0) return LastSlot();
    if (argc == 3 && strcmp(argv[1], "alarm") == 0) return Alarm(argv[2]);
    if (argc == 2 && strcmp(argv[1], "shared") == 0) return Shared();
    if (argc == 3 && strcmp(argv[1], "closerace") == 0) return CloseRace(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "exectrue") == 0) {
        static char* argvTrue[] = {"true", NULL};
        return ExecAfter(argv[2], argvTrue);
    }
    if (argc == 4 && strcmp(argv[1], "execaplay") == 0) {
        char* argvAplay[] = {"aplay", argv[3], NULL};
        return ExecAfter(argv[2], argvAplay);
    }
    if (argc == 3 && strcmp(argv[1], "atexit") == 0) return AtExit(argv[2]);
    if (argc == 4 && strcmp(argv[1], "nullchannel") == 0) return NullChannel(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "squat") == 0) return Squat(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "execfifo") == 0) return ExecFifo(argv[2]);
    if (argc == 4 && strcmp(argv[1], "execfail") == 0) return ExecFail(argv[2], atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "vfork") == 0) return Vfork(argv[2]);
    if (argc == 3 && strcmp(argv[1], "rawfork") == 0) return RawFork(argv[2]);
    if (argc == 2 && strcmp(argv[1], "order") == 0) return Order();
    if (argc == 3 && strcmp(argv[1], "stalled") == 0) return Stalled(argv[2]);
    if (argc == 3 && strcmp(argv[1], "big") == 0) return Big(argv[2]);
    if (argc == 4 && strcmp(argv[1], "chdir") == 0) return Chdir(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "configs") == 0) return Configs(argv[2], argc - 3, argv + 3);
    if (argc == 3 && strcmp(argv[1], "beginfails") == 0) return BeginFails(argv[2]);
    if (argc == 2 && strcmp(argv[1], "churn") == 0) return Churn();
    if (argc == 3 && strcmp(argv[1], "noclose") == 0) return NoClose(argv[2]);
    if (argc == 3 && strcmp(argv[1], "rewind") == 0) return Rewind(argv[2]);
    fprintf(
        stderr,
        "usage: tap_probe commit OUTDIR | bigcommit OUTDIR | many COUNT | errors |"
        " reconfig OUTDIR | drain OUTDIR PCM ROUNDS | fork OUTDIR | race OUTDIR COUNT |"
        " locks | reuse | lastslot | alarm OUTDIR | shared | closerace COUNT | exectrue OUTDIR |"
        " execaplay OUTDIR FILE | atexit OUTDIR | nullchannel OUTDIR FORMAT | chdir OUTDIR SUBDIR |"
        " configs OUTDIR FORMAT:CHANNELS:RATE... | beginfails OUTDIR | churn | noclose OUTDIR |"
        " rewind OUTDIR | squat fifo|symlink|names OUTDIR | execfifo OUTDIR |"
        " execfail OUTDIR COUNT | vfork OUTDIR | rawfork OUTDIR | order | stalled OUTDIR |"
        " big OUTDIR\n");
    return 2;
}
