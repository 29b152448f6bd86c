// A library preloaded after the tap, as a program's own library would be loaded: its constructor
// registers an exit handler, and its static object's destructor is registered as it is built,
// both before the tap's exit step; each plays on a PCM of its own at exit (1500 frames from the
// handler, 700 from the destructor) and closes it. With EXIT_PLAYER_OUT set, the folder where each
// writes what it played: expected-handler.raw, expected-destructor.raw.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void PlayAtExit(const char* name, unsigned frames, unsigned seed) {
    const char* dir = getenv("EXIT_PLAYER_OUT");
    if (dir == nullptr) return;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1,
                           100000) < 0) {
        _exit(3);
    }
    std::vector<short> buf(frames * 2);
    for (size_t s = 0; s < buf.size(); ++s) buf[s] = static_cast<short>(seed * 7919u + s * 331u);
    if (snd_pcm_writei(pcm, buf.data(), frames) != static_cast<snd_pcm_sframes_t>(frames)) _exit(3);
    snd_pcm_close(pcm);
    FILE* out = fopen((std::string(dir) + "/" + name).c_str(), "wb");
    if (out == nullptr) _exit(3);
    fwrite(buf.data(), 4, frames, out);
    fclose(out);
}

struct Player {
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player() { PlayAtExit("expected-destructor.raw", 700, 6); }
};
Player g_player;

__attribute__((constructor)) void RegisterExitHandler() {
    atexit([] { PlayAtExit("expected-handler.raw", 1500, 5); });
}

}  // namespace
