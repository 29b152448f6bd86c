// libruvudidazarezu-alsa-tap.so: a preload library that dumps the frames any ALSA program plays or
// records, through libruvudidazarezu.
//
//   PCM_DUMP_TAP_DIR=dumps LD_PRELOAD=libruvudidazarezu-alsa-tap.so aplay song.wav
//
// The tap defines the alsa-lib entry points that move frames. Each one calls the real function
// (found with dlsym(RTLD_NEXT) when the tap is loaded) first, then hands exactly the frames that
// call reports as transferred to AudioDumpFileWrite. Return values and errno are never changed.
//
// State, locks and ownership:
// - g_slots: a fixed open-addressing table, one slot per PCM handle that has made a transfer, keyed
//   by the handle's address. Lookups are lock-free (acquire loads of the keys); slots are claimed
//   and released only under g_mutex, which guards the slots' contents other than `dump`, `areas`
//   and the counters (atomics that the transfer path reads or updates), and the dump counter
//   g_dumpCount. A slot's key is published with release after its fields are set, so a lock-free
//   reader that sees the key sees the fields.
// - Each slot owns its scratch buffer (malloc'd at dump open when the handle's transfers need
//   interleaving, freed when the handle is closed). The FILE* belongs to the library from open to
//   AudioDumpFileClose; the slot only holds it in between.
// - t_depth: per thread, how many tap entry points are on the stack. alsa-lib calls some of its own
//   public entry points through the PLT (snd_pcm_mmap_begin/commit from the plugins, the
//   snd_pcm_mmap_* functions from its ops tables, snd_pcm_close on slaves), so those inner calls
//   reach the tap too; only the outermost call, the program's, is dumped.
//
// On the transfer path the tap adds a thread-local counter, the table lookup, a few relaxed atomic
// counters and the library's write: no lock, no allocation, no system call of its own. The first
// transfer of a handle opens its dump (under g_mutex, with the library's open and its file-system
// calls); snd_pcm_close closes it.

#include <alsa/asoundlib.h>
#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pcm_dump_cust.h"

#define TAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kTag = "pcm_dump_cust";

// How many PCM handles the tap tracks at once (open handles that have made a transfer, whether
// their dump opened or was refused). A power of two.
constexpr unsigned kSlots = 64;
// Interleaving scratch: frames per library write for the non-interleaved entry points and for
// mmap areas that are not one interleaved block. Fixed at dump open, so it never grows.
constexpr snd_pcm_uframes_t kScratchFrames = 4096;
// Largest block handed to the library in one write, so that no single queued copy is huge.
constexpr size_t kMaxBlock = size_t{64} << 20;

enum Entry : unsigned {
    kWritei,
    kReadi,
    kWriten,
    kReadn,
    kMmapWritei,
    kMmapReadi,
    kMmapWriten,
    kMmapReadn,
    kMmapCommit,
    kEntries
};
constexpr const char* kEntryNames[kEntries] = {"writei",      "readi",       "writen",
                                               "readn",       "mmap_writei", "mmap_readi",
                                               "mmap_writen", "mmap_readn",  "mmap_commit"};

// The key of a released slot: an address that no handle can have, never dereferenced.
char g_tombstone;
inline snd_pcm_t* Tombstone() {
    return reinterpret_cast<snd_pcm_t*>(&g_tombstone);
}

struct Slot {
    std::atomic<snd_pcm_t*> key{nullptr};  // null: never used; Tombstone(): released
    std::atomic<FILE*> dump{nullptr};      // null: refused (bad format, open failed)
    std::atomic<const snd_pcm_channel_area_t*> areas{nullptr};  // from the last snd_pcm_mmap_begin
    // Set under g_mutex before `key` is published; read-only while the key names the handle.
    unsigned channels = 0;
    size_t sampleBytes = 0;
    size_t frameBytes = 0;
    unsigned char* scratch = nullptr;  // kScratchFrames frames, or null if never needed
    char path[4200] = {};
    // Per entry point: calls that dumped frames, and the frames they dumped. Only this handle's
    // transfers update them (load + store, no read-modify-write: two threads racing on one handle
    // may lose a count, never a frame).
    std::atomic<uint64_t> calls[kEntries] = {};
    std::atomic<uint64_t> frames{0};
};

Slot g_slots[kSlots];
std::mutex g_mutex;
unsigned g_dumpCount = 0;              // guarded by g_mutex: dumps this process has opened
snd_pcm_t* g_refused[16] = {};         // guarded by g_mutex: untracked handles already logged
bool g_refusedOverflowLogged = false;  // guarded by g_mutex
pid_t g_pid = 0;                       // guarded by g_mutex: the process that opened the dumps

bool g_enabled = false;  // written once by the constructor
char g_dir[4096] = {};

__attribute__((tls_model("initial-exec"))) thread_local unsigned t_depth = 0;

// The real entry points, resolved at load.
using WriteiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
using ReadiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
using XferNFn = snd_pcm_sframes_t (*)(snd_pcm_t*, void**, snd_pcm_uframes_t);
using BeginFn = int (*)(snd_pcm_t*, const snd_pcm_channel_area_t**, snd_pcm_uframes_t*,
                        snd_pcm_uframes_t*);
using CommitFn = snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t, snd_pcm_uframes_t);
using CloseFn = int (*)(snd_pcm_t*);

struct Real {
    std::atomic<WriteiFn> writei{nullptr}, mmapWritei{nullptr};
    std::atomic<ReadiFn> readi{nullptr}, mmapReadi{nullptr};
    std::atomic<XferNFn> writen{nullptr}, readn{nullptr}, mmapWriten{nullptr}, mmapReadn{nullptr};
    std::atomic<BeginFn> begin{nullptr};
    std::atomic<CommitFn> commit{nullptr};
    std::atomic<CloseFn> close{nullptr};
} g_real;

template <typename Fn>
Fn Resolve(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {  // only if called before the constructor ran
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (fn == nullptr) {
            __android_log_print(ANDROID_LOG_FATAL, kTag, "alsa tap: no %s after the tap", name);
            abort();
        }
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
#define REAL(member, name) Resolve(g_real.member, name)

__attribute__((constructor)) void TapInit() {
    REAL(writei, "snd_pcm_writei");
    REAL(readi, "snd_pcm_readi");
    REAL(writen, "snd_pcm_writen");
    REAL(readn, "snd_pcm_readn");
    REAL(mmapWritei, "snd_pcm_mmap_writei");
    REAL(mmapReadi, "snd_pcm_mmap_readi");
    REAL(mmapWriten, "snd_pcm_mmap_writen");
    REAL(mmapReadn, "snd_pcm_mmap_readn");
    REAL(begin, "snd_pcm_mmap_begin");
    REAL(commit, "snd_pcm_mmap_commit");
    REAL(close, "snd_pcm_close");
    const char* dir = getenv("PCM_DUMP_TAP_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    if (strlen(dir) >= sizeof g_dir) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "alsa tap: PCM_DUMP_TAP_DIR is too long (%zu bytes); dumping nothing",
                            strlen(dir));
        return;
    }
    memcpy(g_dir, dir, strlen(dir) + 1);
    g_enabled = true;
}

// Keeps t_depth raised for the scope: the tap's own bookkeeping and the real call.
struct DepthGuard {
    const bool outermost;
    DepthGuard() : outermost(t_depth++ == 0) {}
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

unsigned Home(const snd_pcm_t* pcm) {
    auto v = reinterpret_cast<uintptr_t>(pcm);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(v >> 40) & (kSlots - 1);
}

// Lock-free: the slot whose key is `pcm`, or null. Stops at the first never-used slot.
Slot* Find(const snd_pcm_t* pcm) {
    unsigned i = Home(pcm);
    for (unsigned n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        snd_pcm_t* k = g_slots[i].key.load(std::memory_order_acquire);
        if (k == pcm) return &g_slots[i];
        if (k == nullptr) return nullptr;
    }
    return nullptr;
}

void CloseDumpsAtExit();

bool NeedsScratch(snd_pcm_access_t access) {
    return access == SND_PCM_ACCESS_RW_NONINTERLEAVED ||
           access == SND_PCM_ACCESS_MMAP_NONINTERLEAVED || access == SND_PCM_ACCESS_MMAP_COMPLEX;
}

// Fills `s` for `pcm` and opens its dump; on any failure logs one ERROR line and leaves `s->dump`
// null. Called under g_mutex.
void OpenDump(Slot* s, snd_pcm_t* pcm, bool interleaving) {
    const char* dirName = snd_pcm_stream(pcm) == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    unsigned rate = 0;
    int rateDir = 0;
    unsigned channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    int err = snd_pcm_hw_params_current(pcm, params);
    if (err == 0) err = snd_pcm_hw_params_get_rate(params, &rate, &rateDir);
    if (err == 0) err = snd_pcm_hw_params_get_channels(params, &channels);
    if (err == 0) err = snd_pcm_hw_params_get_format(params, &format);
    if (err == 0) err = snd_pcm_hw_params_get_access(params, &access);
    if (err < 0) {
        __android_log_print(
            ANDROID_LOG_ERROR, kTag,
            "alsa tap: %s PCM %p: cannot read its hardware parameters (%s); no dump", dirName,
            static_cast<void*>(pcm), snd_strerror(err));
        return;
    }
    const char* formatName = snd_pcm_format_name(format);
    if (formatName == nullptr) formatName = "UNKNOWN";
    const int width = snd_pcm_format_physical_width(format);
    const ssize_t frameBytes = snd_pcm_frames_to_bytes(pcm, 1);
    if (width <= 0 || width % 8 != 0 || channels == 0 ||
        frameBytes != static_cast<ssize_t>(channels) * (width / 8)) {
        __android_log_print(
            ANDROID_LOG_ERROR, kTag,
            "alsa tap: %s PCM %p: cannot size format %s (%d bits a sample, %u channels)"
            " in whole bytes; no dump",
            dirName, static_cast<void*>(pcm), formatName, width, channels);
        return;
    }
    s->channels = channels;
    s->sampleBytes = static_cast<size_t>(width / 8);
    s->frameBytes = static_cast<size_t>(frameBytes);
    snprintf(s->path, sizeof s->path, "%s/%ld-%u-%s-%u-%uch-%s.pcm", g_dir,
             static_cast<long>(getpid()), g_dumpCount, dirName, rate, channels, formatName);
    if (interleaving || NeedsScratch(access)) {
        s->scratch = static_cast<unsigned char*>(malloc(kScratchFrames * s->frameBytes));
        if (s->scratch == nullptr) {
            __android_log_print(
                ANDROID_LOG_ERROR, kTag,
                "alsa tap: %s PCM %p: no memory for the interleaving buffer; no dump", dirName,
                static_cast<void*>(pcm));
            return;
        }
    }
    FILE* fp = AudioDumpFileOpen(s->path);
    if (fp == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "alsa tap: %s PCM %p: cannot open dump %s; no dump", dirName,
                            static_cast<void*>(pcm), s->path);
        free(s->scratch);
        s->scratch = nullptr;
        return;
    }
    if (g_dumpCount++ == 0) {
        g_pid = getpid();
        if (atexit(CloseDumpsAtExit) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "alsa tap: cannot register the exit close; unclosed dumps may miss "
                                "their last blocks");
        }
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "alsa tap: %s PCM %p dumps to %s", dirName,
                        static_cast<void*>(pcm), s->path);
    s->dump.store(fp, std::memory_order_relaxed);
}

// The slot of `pcm`, claiming one and opening its dump at the handle's first transfer. Null when
// the table is full (logged once per handle, as far as g_refused reaches).
Slot* Acquire(snd_pcm_t* pcm, bool interleaving) {
    if (Slot* s = Find(pcm)) return s;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Slot* s = Find(pcm)) return s;  // another thread's transfer on this handle got here first
    // A handle refused for want of a slot stays refused until it is closed, so that its dump never
    // starts in the middle of its stream. (Past g_refused's reach, an untracked handle may still
    // take a slot freed later.)
    for (snd_pcm_t* r : g_refused) {
        if (r == pcm) return nullptr;
    }
    unsigned i = Home(pcm);
    for (unsigned n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        Slot* s = &g_slots[i];
        snd_pcm_t* k = s->key.load(std::memory_order_relaxed);
        if (k != nullptr && k != Tombstone()) continue;
        OpenDump(s, pcm, interleaving);
        s->key.store(pcm, std::memory_order_release);
        return s;
    }
    for (snd_pcm_t*& r : g_refused) {
        if (r == nullptr) {
            r = pcm;
            __android_log_print(
                ANDROID_LOG_ERROR, kTag,
                "alsa tap: %s PCM %p: the tap already tracks %u PCMs; no dump",
                snd_pcm_stream(pcm) == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture",
                static_cast<void*>(pcm), kSlots);
            return nullptr;
        }
    }
    if (!g_refusedOverflowLogged) {
        g_refusedOverflowLogged = true;
        __android_log_print(
            ANDROID_LOG_ERROR, kTag,
            "alsa tap: more untracked PCMs than the tap can name; dumping none of them");
    }
    return nullptr;
}

void Count(Slot* s, Entry e, snd_pcm_uframes_t frames) {
    s->calls[e].store(s->calls[e].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s->frames.store(s->frames.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
}

void WriteContiguous(FILE* fp, const void* data, size_t bytes) {
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    while (bytes > 0) {
        const size_t n = bytes < kMaxBlock ? bytes : kMaxBlock;
        AudioDumpFileWrite(p, static_cast<unsigned int>(n), fp);
        p += n;
        bytes -= n;
    }
}

inline void CopySample(unsigned char* dst, const unsigned char* src, size_t n) {
    switch (n) {  // fixed sizes let the compiler inline the copies
        case 1:
            *dst = *src;
            break;
        case 2:
            memcpy(dst, src, 2);
            break;
        case 3:
            memcpy(dst, src, 3);
            break;
        case 4:
            memcpy(dst, src, 4);
            break;
        case 8:
            memcpy(dst, src, 8);
            break;
        default:
            memcpy(dst, src, n);
            break;
    }
}

// Dumps `frames` frames of per-channel buffers (the n entry points) interleaved, through the
// scratch buffer, kScratchFrames at a time. A null channel buffer dumps as zeros.
void WriteChannels(Slot* s, FILE* fp, void* const* bufs, snd_pcm_uframes_t frames) {
    const size_t sb = s->sampleBytes;
    for (snd_pcm_uframes_t done = 0; done < frames;) {
        const snd_pcm_uframes_t n = frames - done < kScratchFrames ? frames - done : kScratchFrames;
        for (unsigned c = 0; c < s->channels; ++c) {
            unsigned char* dst = s->scratch + c * sb;
            if (bufs[c] == nullptr) {
                for (snd_pcm_uframes_t f = 0; f < n; ++f, dst += s->frameBytes) memset(dst, 0, sb);
                continue;
            }
            const unsigned char* src = static_cast<const unsigned char*>(bufs[c]) + done * sb;
            for (snd_pcm_uframes_t f = 0; f < n; ++f, src += sb, dst += s->frameBytes) {
                CopySample(dst, src, sb);
            }
        }
        AudioDumpFileWrite(s->scratch, static_cast<unsigned int>(n * s->frameBytes), fp);
        done += n;
    }
}

// Dumps `frames` frames at `offset` of mmap `areas`: one block when they are interleaved, else
// gathered through the scratch buffer.
void WriteAreas(Slot* s, FILE* fp, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                snd_pcm_uframes_t frames) {
    const size_t sb = s->sampleBytes;
    const auto start = [&](unsigned c) {
        return static_cast<const unsigned char*>(areas[c].addr) +
               (areas[c].first + offset * areas[c].step) / 8;
    };
    bool interleaved = true;
    for (unsigned c = 0; c < s->channels && interleaved; ++c) {
        interleaved = areas[c].addr != nullptr && areas[c].step == s->frameBytes * 8 &&
                      areas[c].first % 8 == 0 && start(c) == start(0) + c * sb;
    }
    if (interleaved) {
        WriteContiguous(fp, start(0), frames * s->frameBytes);
        return;
    }
    for (unsigned c = 0; c < s->channels; ++c) {
        if (areas[c].addr != nullptr && (areas[c].first % 8 != 0 || areas[c].step % 8 != 0)) return;
    }
    if (s->scratch == nullptr)
        return;  // not reached: every access but interleaved gets one at open
    for (snd_pcm_uframes_t done = 0; done < frames;) {
        const snd_pcm_uframes_t n = frames - done < kScratchFrames ? frames - done : kScratchFrames;
        for (unsigned c = 0; c < s->channels; ++c) {
            unsigned char* dst = s->scratch + c * sb;
            if (areas[c].addr == nullptr) {
                for (snd_pcm_uframes_t f = 0; f < n; ++f, dst += s->frameBytes) memset(dst, 0, sb);
                continue;
            }
            const size_t step = areas[c].step / 8;
            const unsigned char* src = start(c) + done * step;
            for (snd_pcm_uframes_t f = 0; f < n; ++f, src += step, dst += s->frameBytes) {
                CopySample(dst, src, sb);
            }
        }
        AudioDumpFileWrite(s->scratch, static_cast<unsigned int>(n * s->frameBytes), fp);
        done += n;
    }
}

// The dump of `pcm` for a transfer that just moved `result` frames, or null if nothing is to be
// dumped.
FILE* DumpFor(Slot*& s, snd_pcm_t* pcm, snd_pcm_sframes_t result, bool interleaving) {
    if (result <= 0) return nullptr;
    s = Acquire(pcm, interleaving);
    if (s == nullptr) return nullptr;
    FILE* fp = s->dump.load(std::memory_order_relaxed);
    // The n entry points need the scratch buffer, which OpenDump gives every handle whose access is
    // not interleaved (the only access they work with); this guards against alsa-lib ever
    // differing.
    if (fp != nullptr && interleaving && s->scratch == nullptr) return nullptr;
    return fp;
}

template <typename Fn, typename Buf>
snd_pcm_sframes_t Interleaved(Entry e, Fn real, snd_pcm_t* pcm, Buf buffer,
                              snd_pcm_uframes_t size) {
    if (!g_enabled) return real(pcm, buffer, size);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    if (!depth.outermost) return r;
    const int savedErrno = errno;
    Slot* s = nullptr;
    if (FILE* fp = DumpFor(s, pcm, r, false)) {
        WriteContiguous(fp, buffer, static_cast<size_t>(r) * s->frameBytes);
        Count(s, e, static_cast<snd_pcm_uframes_t>(r));
    }
    errno = savedErrno;
    return r;
}

snd_pcm_sframes_t NonInterleaved(Entry e, XferNFn real, snd_pcm_t* pcm, void** bufs,
                                 snd_pcm_uframes_t size) {
    if (!g_enabled) return real(pcm, bufs, size);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, bufs, size);
    if (!depth.outermost) return r;
    const int savedErrno = errno;
    Slot* s = nullptr;
    if (FILE* fp = DumpFor(s, pcm, r, true)) {
        WriteChannels(s, fp, bufs, static_cast<snd_pcm_uframes_t>(r));
        Count(s, e, static_cast<snd_pcm_uframes_t>(r));
    }
    errno = savedErrno;
    return r;
}

// Logs the handle's figures and hands its dump to AudioDumpFileClose. Called under g_mutex.
void CloseDump(Slot* s) {
    FILE* fp = s->dump.exchange(nullptr, std::memory_order_relaxed);
    if (fp == nullptr) return;
    char counts[512];
    size_t len = 0;
    counts[0] = '\0';
    for (unsigned e = 0; e < kEntries; ++e) {
        const uint64_t c = s->calls[e].load(std::memory_order_relaxed);
        if (c == 0 || len >= sizeof counts) continue;
        const int w = snprintf(counts + len, sizeof counts - len, " %s %llu", kEntryNames[e],
                               static_cast<unsigned long long>(c));
        if (w > 0) len += static_cast<size_t>(w);
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "alsa tap: closing %s: %llu frames; calls:%s",
                        s->path, static_cast<unsigned long long>(s->frames.load()), counts);
    AudioDumpFileClose(fp);
}

// Closes the dump and frees what the slot owns, for the slot's release. Called under g_mutex.
void ReleaseSlot(Slot* s) {
    CloseDump(s);
    free(s->scratch);
    s->scratch = nullptr;
    s->areas.store(nullptr, std::memory_order_relaxed);
    s->frames.store(0, std::memory_order_relaxed);
    for (auto& c : s->calls) c.store(0, std::memory_order_relaxed);
}

// At exit, the dumps of handles that the program never closed are closed, so that the library's
// exit drain writes what was queued for them. Registered with atexit after the first dump opens,
// hence after the library registered its drain (when it was loaded): exit runs it first. The slots
// keep their scratch buffers: another thread may still be in a transfer.
void CloseDumpsAtExit() {
    if (getpid() != g_pid) return;  // a forked child: the dumps are its parent's
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Slot& s : g_slots) {
        snd_pcm_t* k = s.key.load(std::memory_order_relaxed);
        if (k != nullptr && k != Tombstone()) CloseDump(&s);
    }
}

}  // namespace

// The interposed entry points. Each has the thread safety of the alsa-lib function it wraps: it may
// be called from any thread, and the tap's part is safe against concurrent calls on other handles
// and against one concurrent transfer on the same handle. Failure behaviour, for all of them: the
// real function's result and errno are returned unchanged, whatever happens to the dump; a failed
// or empty transfer dumps nothing; a handle whose dump could not be opened (format the tap cannot
// size, directory or file that cannot be made, more handles than the tap tracks) logs one ERROR
// line under "pcm_dump_cust" and is passed through from then on. With PCM_DUMP_TAP_DIR unset or
// empty they only call the real function.

// snd_pcm_writei / snd_pcm_readi: dump the `result` frames at the start of `buffer`.
TAP_EXPORT snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
    return Interleaved(kWritei, REAL(writei, "snd_pcm_writei"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
    return Interleaved(kReadi, REAL(readi, "snd_pcm_readi"), pcm, buffer, size);
}

// snd_pcm_writen / snd_pcm_readn: dump the `result` frames of the channel buffers, interleaved
// through the handle's scratch buffer (allocated at dump open, freed at close).
TAP_EXPORT snd_pcm_sframes_t snd_pcm_writen(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    return NonInterleaved(kWriten, REAL(writen, "snd_pcm_writen"), pcm, bufs, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_readn(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    return NonInterleaved(kReadn, REAL(readn, "snd_pcm_readn"), pcm, bufs, size);
}

// The mmap copies (what `aplay -M` calls): as their read/write twins.
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_writei(snd_pcm_t* pcm, const void* buffer,
                                                 snd_pcm_uframes_t size) {
    return Interleaved(kMmapWritei, REAL(mmapWritei, "snd_pcm_mmap_writei"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_readi(snd_pcm_t* pcm, void* buffer,
                                                snd_pcm_uframes_t size) {
    return Interleaved(kMmapReadi, REAL(mmapReadi, "snd_pcm_mmap_readi"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_writen(snd_pcm_t* pcm, void** bufs,
                                                 snd_pcm_uframes_t size) {
    return NonInterleaved(kMmapWriten, REAL(mmapWriten, "snd_pcm_mmap_writen"), pcm, bufs, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_readn(snd_pcm_t* pcm, void** bufs,
                                                snd_pcm_uframes_t size) {
    return NonInterleaved(kMmapReadn, REAL(mmapReadn, "snd_pcm_mmap_readn"), pcm, bufs, size);
}

// snd_pcm_mmap_begin: dumps nothing; remembers the areas it returns for the commit that follows.
// A handle's first begin claims its slot and opens its dump.
TAP_EXPORT int snd_pcm_mmap_begin(snd_pcm_t* pcm, const snd_pcm_channel_area_t** areas,
                                  snd_pcm_uframes_t* offset, snd_pcm_uframes_t* frames) {
    BeginFn real = REAL(begin, "snd_pcm_mmap_begin");
    if (!g_enabled) return real(pcm, areas, offset, frames);
    DepthGuard depth;
    const int r = real(pcm, areas, offset, frames);
    if (!depth.outermost || r < 0 || areas == nullptr) return r;
    const int savedErrno = errno;
    if (Slot* s = Acquire(pcm, false)) s->areas.store(*areas, std::memory_order_relaxed);
    errno = savedErrno;
    return r;
}

// snd_pcm_mmap_commit: dumps the frames the commit reports, read from the areas of the last begin
// at `offset`, right after the real commit returns (for capture, before the device can refill that
// part of a ring that is at least two periods long).
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t* pcm, snd_pcm_uframes_t offset,
                                                 snd_pcm_uframes_t frames) {
    CommitFn real = REAL(commit, "snd_pcm_mmap_commit");
    if (!g_enabled) return real(pcm, offset, frames);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, offset, frames);
    if (!depth.outermost || r <= 0) return r;
    const int savedErrno = errno;
    if (Slot* s = Find(pcm)) {
        FILE* fp = s->dump.load(std::memory_order_relaxed);
        const snd_pcm_channel_area_t* a = s->areas.load(std::memory_order_relaxed);
        if (fp != nullptr && a != nullptr) {
            WriteAreas(s, fp, a, offset, static_cast<snd_pcm_uframes_t>(r));
            Count(s, kMmapCommit, static_cast<snd_pcm_uframes_t>(r));
        }
    }
    errno = savedErrno;
    return r;
}

// snd_pcm_close: releases the handle's slot and closes its dump (queued behind its blocks), then
// closes the handle. The slot goes first, so that a handle opened at the same address afterwards
// gets a dump of its own. Must not race with a transfer on the same handle (as in alsa-lib).
TAP_EXPORT int snd_pcm_close(snd_pcm_t* pcm) {
    CloseFn real = REAL(close, "snd_pcm_close");
    if (!g_enabled) return real(pcm);
    DepthGuard depth;
    if (depth.outermost && pcm != nullptr) {
        const int savedErrno = errno;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (Slot* s = Find(pcm)) {
            ReleaseSlot(s);
            s->key.store(Tombstone(), std::memory_order_release);
        }
        for (snd_pcm_t*& r : g_refused) {
            if (r == pcm) r = nullptr;
        }
        errno = savedErrno;
    }
    return real(pcm);
}
