/* Preloaded after the tap: snd_pcm_mmap_commit commits half of the frames it is asked for (at least
 * one), as alsa-lib may when the ring has less room than the program's begin saw; snd_pcm_rewind
 * and snd_pcm_forward move half of what they are asked for, as alsa-lib does when less can be
 * moved. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <stdlib.h>

typedef snd_pcm_sframes_t (*CommitFn)(snd_pcm_t*, snd_pcm_uframes_t, snd_pcm_uframes_t);
typedef snd_pcm_sframes_t (*MoveFn)(snd_pcm_t*, snd_pcm_uframes_t);

static void* Next(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL) abort();
    return fn;
}

snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t* pcm, snd_pcm_uframes_t offset,
                                      snd_pcm_uframes_t frames) {
    CommitFn real = (CommitFn)Next("snd_pcm_mmap_commit");
    return real(pcm, offset, frames > 1 ? frames / 2 : frames);
}

snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    MoveFn real = (MoveFn)Next("snd_pcm_rewind");
    return real(pcm, frames > 1 ? frames / 2 : frames);
}

snd_pcm_sframes_t snd_pcm_forward(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    MoveFn real = (MoveFn)Next("snd_pcm_forward");
    return real(pcm, frames > 1 ? frames / 2 : frames);
}
