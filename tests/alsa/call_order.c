/* A shim preloaded after the tap whose snd_pcm_writei and snd_pcm_writen hold a lock of their own
 * across the real call and note, under it, the tag of each block they passed on (its first
 * frame's two S16 samples): the order in which alsa-lib ran the calls. After the lock every other
 * call is held 50 us more before it returns, as a preempted caller would be. At exit the tags go to
 * the file CALL_ORDER, 4 bytes each. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxTags = 1 << 16 };
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_tags[kMaxTags];
static size_t g_count;

/* Notes the block's tag; returns whether its call is one to hold. */
static int Note(snd_pcm_sframes_t r, const void* left, const void* right) {
    if (r <= 0 || g_count == kMaxTags) return 0;
    uint16_t lo, hi;
    memcpy(&lo, left, 2);
    memcpy(&hi, right, 2);
    g_tags[g_count++] = (uint32_t)lo | (uint32_t)hi << 16;
    return g_count % 2;
}

static void Hold(int hold) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (hold &&
             (now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 50000);
}

typedef snd_pcm_sframes_t (*WriteiFn)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
typedef snd_pcm_sframes_t (*WritenFn)(snd_pcm_t*, void**, snd_pcm_uframes_t);

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    WriteiFn real = (WriteiFn)dlsym(RTLD_NEXT, "snd_pcm_writei");
    pthread_mutex_lock(&g_lock);
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    const int hold = Note(r, buffer, (const char*)buffer + 2);
    pthread_mutex_unlock(&g_lock);
    Hold(hold);
    return r;
}

snd_pcm_sframes_t snd_pcm_writen(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    WritenFn real = (WritenFn)dlsym(RTLD_NEXT, "snd_pcm_writen");
    pthread_mutex_lock(&g_lock);
    const snd_pcm_sframes_t r = real(pcm, bufs, size);
    const int hold = Note(r, bufs[0], bufs[1]);
    pthread_mutex_unlock(&g_lock);
    Hold(hold);
    return r;
}

__attribute__((destructor)) static void SaveOrder(void) {
    const char* path = getenv("CALL_ORDER");
    FILE* f = path != NULL ? fopen(path, "wb") : NULL;
    if (f == NULL) return;
    fwrite(g_tags, sizeof g_tags[0], g_count, f);
    fclose(f);
}
