/* Preloaded after the tap: snd_pcm_mmap_commit commits half of the frames it is asked for (at least
 * one), as alsa-lib may when the ring has less room than the program's begin saw. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <stdlib.h>

typedef snd_pcm_sframes_t (*CommitFn)(snd_pcm_t*, snd_pcm_uframes_t, snd_pcm_uframes_t);

snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t* pcm, snd_pcm_uframes_t offset,
                                      snd_pcm_uframes_t frames) {
    static CommitFn real;
    if (real == NULL) real = (CommitFn)dlsym(RTLD_NEXT, "snd_pcm_mmap_commit");
    if (real == NULL) abort();
    return real(pcm, offset, frames > 1 ? frames / 2 : frames);
}
