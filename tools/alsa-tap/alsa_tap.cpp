// libruvudidazarezu-alsa-tap.so: a preload library that dumps the frames any ALSA program plays or
// records, through libruvudidazarezu.
//
//   PCM_DUMP_TAP_DIR=dumps LD_PRELOAD=libruvudidazarezu-alsa-tap.so aplay song.wav
//
// The tap defines the alsa-lib entry points that open, configure, move frames on and close a PCM.
// Each one calls the real function (found with dlsym(RTLD_NEXT) when the tap is loaded) first;
// the transfers then hand exactly the frames that the call reports as moved to AudioDumpFileWrite.
// Return values and errno are never changed.
//
// Whose handles: only those the program opened itself. The open entry points claim a slot for the
// handle they return; handles that alsa-lib opens inside them (a plug's slave, a hook's) never get
// one, so nothing that reaches the tap on them is dumped. t_depth counts the tap's entry points on
// the thread's stack: alsa-lib calls some of its public entry points through the PLT (the plugins'
// snd_pcm_mmap_begin/commit and snd_pcm_close on slaves, the snd_pcm_mmap_* copies from its ops
// tables, snd_pcm_hw_params and snd_pcm_hw_free from close and from the plug), and only the
// outermost call, the program's, is acted on.
//
// One dump per configuration: the first transfer after the handle's hardware parameters were set
// opens a dump named for them; a successful snd_pcm_hw_params or snd_pcm_hw_free ends it, and the
// next transfer opens the next one.
//
// State (one line each at the definitions below): g_keys and g_slots, the table of the program's
// open handles; g_mutex, which guards every change to it; g_dumpCount and g_exitCloseRegistered;
// g_self, the process the tap runs in; g_enabled and g_dir, set once at load; t_depth.

#include <alsa/asoundlib.h>
#include <android/log.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "pcm_dump_cust.h"

#define TAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kTag = "pcm_dump_cust";

// How many of the program's PCM handles the tap tracks at once, from open to close. A power of two.
constexpr unsigned kSlots = 64;
// Interleaving scratch: frames per library write for the non-interleaved entry points and for
// mmap areas that are not one interleaved block. Fixed at dump open, so it never grows.
constexpr snd_pcm_uframes_t kScratchFrames = 4096;
// Largest block handed to the library in one write, so that no single queued copy is huge.
constexpr size_t kMaxBlock = size_t{64} << 20;
// PCM_DUMP_TAP_DIR, with its terminating null.
constexpr size_t kDirBytes = 4096;
// A dump's path: the folder, then "/<pid>-<n>-<direction>-<rate>-<channels>ch-<format>.pcm",
// whose numbers and names take at most 104 bytes.
constexpr size_t kPathBytes = kDirBytes + 104;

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

// One handle that the program opened. Written under g_mutex only; what the transfer path reads
// without it is published by a release store (of the key, at open, or of `dump`, at dump open)
// and read after an acquire load of the same.
struct Slot {
    std::atomic<FILE*> dump{nullptr};  // null: no dump (none yet in this configuration, or refused)
    std::atomic<const snd_pcm_channel_area_t*> areas{nullptr};  // from the last snd_pcm_mmap_begin
    // Set before `dump` is published; constant while it is non-null.
    size_t sampleBytes = 0;
    size_t frameBytes = 0;
    unsigned char* scratch = nullptr;  // kScratchFrames frames, or null if never needed
    // Per entry point: calls that dumped frames, and the frames they dumped.
    std::atomic<uint64_t> calls[kEntries] = {};
    std::atomic<uint64_t> frames{0};
    pid_t owner = 0;                   // the process that opened the handle; set before the key
    unsigned channels = 0;             // set with sampleBytes
    std::atomic<bool> refused{false};  // this configuration cannot be dumped; cleared by hw_params
    char path[kPathBytes] = {};        // set with sampleBytes
};

// g_keys[i] names the handle of g_slots[i]: null never used, Tombstone() released. Open
// addressing by Home(); lookups lock-free (acquire), changes under g_mutex (release). The keys
// have an array of their own, so that a lookup reads a few cache lines, not a slot each.
alignas(64) std::atomic<snd_pcm_t*> g_keys[kSlots];
Slot g_slots[kSlots];                // guarded by g_mutex; see Slot for what is read without it
std::mutex g_mutex;                  // held for a change to the table and at fork (taken first)
unsigned g_dumpCount = 0;            // guarded by g_mutex: dumps this process has opened
bool g_exitCloseRegistered = false;  // guarded by g_mutex: CloseDumpsAtExit is registered
pid_t g_self = 0;  // this process: set at load and in a forked child, which has one thread then

bool g_enabled = false;      // written once at load
char g_dir[kDirBytes] = {};  // written once at load

// Per thread: how many tap entry points are on the stack.
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_depth = 0;

// The real entry points, resolved at load.
using OpenFn = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
using OpenLconfFn = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int, snd_config_t*);
using OpenFallbackFn = int (*)(snd_pcm_t**, snd_config_t*, const char*, const char*,
                               snd_pcm_stream_t, int);
using HwParamsFn = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*);
using PcmFn = int (*)(snd_pcm_t*);
using WriteiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
using ReadiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
using XferNFn = snd_pcm_sframes_t (*)(snd_pcm_t*, void**, snd_pcm_uframes_t);
using BeginFn = int (*)(snd_pcm_t*, const snd_pcm_channel_area_t**, snd_pcm_uframes_t*,
                        snd_pcm_uframes_t*);
using CommitFn = snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t, snd_pcm_uframes_t);

struct Real {
    std::atomic<OpenFn> open{nullptr};
    std::atomic<OpenLconfFn> openLconf{nullptr};
    std::atomic<OpenFallbackFn> openFallback{nullptr};
    std::atomic<HwParamsFn> hwParams{nullptr};
    std::atomic<PcmFn> hwFree{nullptr}, drain{nullptr}, close{nullptr};
    std::atomic<WriteiFn> writei{nullptr}, mmapWritei{nullptr};
    std::atomic<ReadiFn> readi{nullptr}, mmapReadi{nullptr};
    std::atomic<XferNFn> writen{nullptr}, readn{nullptr}, mmapWriten{nullptr}, mmapReadn{nullptr};
    std::atomic<BeginFn> begin{nullptr};
    std::atomic<CommitFn> commit{nullptr};
} g_real;  // each written once at load (or by the first call, if that comes first)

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

void ForkPrepare() {
    g_mutex.lock();
}
void ForkParent() {
    g_mutex.unlock();
}
// The child keeps the parent's slots, so that it never takes a new handle for one of them, but
// they are not its own: see Mine().
void ForkChild() {
    g_self = getpid();
    g_dumpCount = 0;
    g_mutex.unlock();
}

__attribute__((constructor)) void TapInit() {
    REAL(open, "snd_pcm_open");
    REAL(openLconf, "snd_pcm_open_lconf");
    REAL(openFallback, "snd_pcm_open_fallback");
    REAL(hwParams, "snd_pcm_hw_params");
    REAL(hwFree, "snd_pcm_hw_free");
    REAL(drain, "snd_pcm_drain");
    REAL(close, "snd_pcm_close");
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
    const char* dir = getenv("PCM_DUMP_TAP_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    if (strlen(dir) >= sizeof g_dir) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "alsa tap: PCM_DUMP_TAP_DIR is too long (%zu bytes); dumping nothing",
                            strlen(dir));
        return;
    }
    if (pthread_atfork(ForkPrepare, ForkParent, ForkChild) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "alsa tap: cannot register the fork handlers; dumping nothing");
        return;
    }
    memcpy(g_dir, dir, strlen(dir) + 1);
    g_self = getpid();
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

// Lock-free: the index of `pcm`'s slot, or kSlots. Stops at the first never-used key, so a
// handle the tap does not track costs as many loads as the run of used keys at its home.
unsigned Find(const snd_pcm_t* pcm) {
    unsigned i = Home(pcm);
    for (unsigned n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        snd_pcm_t* k = g_keys[i].load(std::memory_order_acquire);
        if (k == pcm) return i;
        if (k == nullptr) return kSlots;
    }
    return kSlots;
}

const char* Direction(snd_pcm_t* pcm) {
    return snd_pcm_stream(pcm) == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

// Whether the slot's handle was opened by this process (not inherited from a parent).
bool Mine(const Slot& s) {
    return s.owner == g_self;
}

void CloseDumpsAtExit();

bool NeedsScratch(snd_pcm_access_t access) {
    return access == SND_PCM_ACCESS_RW_NONINTERLEAVED ||
           access == SND_PCM_ACCESS_MMAP_NONINTERLEAVED || access == SND_PCM_ACCESS_MMAP_COMPLEX;
}

// Opens a dump for the handle's current configuration and publishes it in the slot; on any
// failure logs one ERROR line and returns false. `gathering`: the transfer that opens it is one of
// the n entry points (alsa-lib may report an interleaved access for them all the same). Called
// under g_mutex.
bool OpenDump(Slot* s, snd_pcm_t* pcm, bool gathering) {
    const char* dirName = Direction(pcm);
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
        return false;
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
        return false;
    }
    s->channels = channels;
    s->sampleBytes = static_cast<size_t>(width / 8);
    s->frameBytes = static_cast<size_t>(frameBytes);
    snprintf(s->path, sizeof s->path, "%s/%ld-%u-%s-%u-%uch-%s.pcm", g_dir,
             static_cast<long>(g_self), g_dumpCount, dirName, rate, channels, formatName);
    if (gathering || NeedsScratch(access)) {
        s->scratch = static_cast<unsigned char*>(malloc(kScratchFrames * s->frameBytes));
        if (s->scratch == nullptr) {
            __android_log_print(
                ANDROID_LOG_ERROR, kTag,
                "alsa tap: %s PCM %p: no memory for the interleaving buffer; no dump", dirName,
                static_cast<void*>(pcm));
            return false;
        }
    }
    FILE* fp = AudioDumpFileOpen(s->path);
    if (fp == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "alsa tap: %s PCM %p: cannot open dump %s; no dump", dirName,
                            static_cast<void*>(pcm), s->path);
        free(s->scratch);
        s->scratch = nullptr;
        return false;
    }
    ++g_dumpCount;
    if (!g_exitCloseRegistered) {
        g_exitCloseRegistered = true;
        if (atexit(CloseDumpsAtExit) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "alsa tap: cannot register the exit close; unclosed dumps may miss "
                                "their last blocks");
        }
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "alsa tap: %s PCM %p dumps to %s", dirName,
                        static_cast<void*>(pcm), s->path);
    s->dump.store(fp, std::memory_order_release);
    return true;
}

// Ends the slot's dump, if it has one: logs its figures, hands it to AudioDumpFileClose and
// resets the slot for the next configuration; frees the scratch buffer unless `keepScratch`.
// Called under g_mutex.
void EndDump(Slot* s, bool keepScratch = false) {
    FILE* fp = s->dump.exchange(nullptr, std::memory_order_relaxed);
    if (fp != nullptr) {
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
    if (!keepScratch) {
        free(s->scratch);
        s->scratch = nullptr;
    }
    s->refused.store(false, std::memory_order_relaxed);
    s->areas.store(nullptr, std::memory_order_relaxed);
    s->frames.store(0, std::memory_order_relaxed);
    for (auto& c : s->calls) c.store(0, std::memory_order_relaxed);
}

// Gives `pcm`, just opened by the program, a slot. Called under g_mutex.
void Claim(snd_pcm_t* pcm) {
    unsigned i = Find(pcm);
    if (i < kSlots) {  // not reached: a handle's slot goes at its close, before it is freed
        EndDump(&g_slots[i]);
        g_slots[i].owner = g_self;
        return;
    }
    i = Home(pcm);
    for (unsigned n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        snd_pcm_t* k = g_keys[i].load(std::memory_order_relaxed);
        if (k != nullptr && k != Tombstone()) continue;
        g_slots[i].owner = g_self;
        g_keys[i].store(pcm, std::memory_order_release);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "alsa tap: %s PCM %p: the tap already tracks %u PCMs; no dump",
                        Direction(pcm), static_cast<void*>(pcm), kSlots);
}

// Releases slot `i`. A key that ends a run of used keys becomes never-used again, with the
// released ones before it, so that lookups of untracked handles stay short. Called under g_mutex.
void Release(unsigned i) {
    g_keys[i].store(Tombstone(), std::memory_order_release);
    if (g_keys[(i + 1) & (kSlots - 1)].load(std::memory_order_relaxed) != nullptr) return;
    for (unsigned n = 0; n < kSlots; ++n, i = (i - 1) & (kSlots - 1)) {
        if (g_keys[i].load(std::memory_order_relaxed) != Tombstone()) return;
        g_keys[i].store(nullptr, std::memory_order_release);
    }
}

// The slot of the program's handle `pcm` in this process, or null: a handle alsa-lib opened, a
// handle inherited from the parent, or one refused for want of a slot. Lock-free.
Slot* MySlot(const snd_pcm_t* pcm) {
    const unsigned i = Find(pcm);
    if (i == kSlots || !Mine(g_slots[i])) return nullptr;
    return &g_slots[i];
}

// The dump of the program's handle `pcm` in its current configuration, opening it at the first
// transfer, or null. Takes g_mutex only to open a dump or to end one whose frame size changed
// without the tap seeing the new configuration; a dumping or refused handle takes no lock.
FILE* DumpOf(Slot* s, snd_pcm_t* pcm, bool gathering = false) {
    FILE* fp = s->dump.load(std::memory_order_acquire);
    if (fp != nullptr) {
        if (static_cast<ssize_t>(s->frameBytes) == snd_pcm_frames_to_bytes(pcm, 1)) return fp;
    } else if (s->refused.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    fp = s->dump.load(std::memory_order_relaxed);  // another thread's transfer may have opened it
    if (fp != nullptr && static_cast<ssize_t>(s->frameBytes) != snd_pcm_frames_to_bytes(pcm, 1)) {
        EndDump(s);
        fp = nullptr;
    }
    if (fp == nullptr && !s->refused.load(std::memory_order_relaxed)) {
        if (OpenDump(s, pcm, gathering)) {
            fp = s->dump.load(std::memory_order_relaxed);
        } else {
            s->refused.store(true, std::memory_order_relaxed);
        }
    }
    return fp;
}

void Count(Slot* s, Entry e, snd_pcm_uframes_t frames) {
    s->calls[e].fetch_add(1, std::memory_order_relaxed);
    s->frames.fetch_add(frames, std::memory_order_relaxed);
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

// Where channel c's samples are: the first one at `first` (null: the channel dumps as zeros),
// each next one `step` bytes further.
struct ChannelSource {
    const unsigned char* first;
    size_t step;
};

// Dumps `frames` frames interleaved through the slot's scratch buffer, kScratchFrames at a time;
// `source(c)` says where channel c's samples start.
template <typename Source>
void WriteGathered(Slot* s, FILE* fp, Source source, snd_pcm_uframes_t frames) {
    if (s->scratch == nullptr) return;  // not reached: every access but interleaved gets one
    const size_t sb = s->sampleBytes;
    for (snd_pcm_uframes_t done = 0; done < frames;) {
        const snd_pcm_uframes_t n = frames - done < kScratchFrames ? frames - done : kScratchFrames;
        for (unsigned c = 0; c < s->channels; ++c) {
            const ChannelSource ch = source(c);
            unsigned char* dst = s->scratch + c * sb;
            if (ch.first == nullptr) {
                for (snd_pcm_uframes_t f = 0; f < n; ++f, dst += s->frameBytes) memset(dst, 0, sb);
                continue;
            }
            const unsigned char* src = ch.first + done * ch.step;
            for (snd_pcm_uframes_t f = 0; f < n; ++f, src += ch.step, dst += s->frameBytes) {
                CopySample(dst, src, sb);
            }
        }
        AudioDumpFileWrite(s->scratch, static_cast<unsigned int>(n * s->frameBytes), fp);
        done += n;
    }
}

// Dumps `frames` frames at `offset` of mmap `areas`: one block when they are interleaved, else
// gathered. Areas whose samples are not whole bytes apart dump nothing.
void WriteAreas(Slot* s, FILE* fp, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                snd_pcm_uframes_t frames) {
    const auto source = [&](unsigned c) {
        if (areas[c].addr == nullptr) return ChannelSource{nullptr, 0};
        return ChannelSource{static_cast<const unsigned char*>(areas[c].addr) +
                                 (areas[c].first + offset * areas[c].step) / 8,
                             areas[c].step / 8};
    };
    bool interleaved = true;
    for (unsigned c = 0; c < s->channels && interleaved; ++c) {
        interleaved = areas[c].addr != nullptr && areas[c].step == s->frameBytes * 8 &&
                      areas[c].first % 8 == 0 &&
                      source(c).first == source(0).first + c * s->sampleBytes;
    }
    if (interleaved) {
        WriteContiguous(fp, source(0).first, frames * s->frameBytes);
        return;
    }
    for (unsigned c = 0; c < s->channels; ++c) {
        if (areas[c].addr != nullptr && (areas[c].first % 8 != 0 || areas[c].step % 8 != 0)) return;
    }
    WriteGathered(s, fp, source, frames);
}

// The read/write entry points: the real call, then its `result` frames from `buffer` (one
// interleaved block, or the channel buffers of the n entry points) into the handle's dump.
template <typename Fn, typename Buf>
snd_pcm_sframes_t Transfer(Entry e, Fn real, snd_pcm_t* pcm, Buf buffer, snd_pcm_uframes_t size) {
    if (!g_enabled) return real(pcm, buffer, size);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    if (!depth.outermost || r <= 0) return r;
    const int savedErrno = errno;
    Slot* s = MySlot(pcm);
    constexpr bool kGathering = std::is_same_v<Buf, void**>;
    if (FILE* fp = s != nullptr ? DumpOf(s, pcm, kGathering) : nullptr) {
        const auto frames = static_cast<snd_pcm_uframes_t>(r);
        if constexpr (kGathering) {
            WriteGathered(
                s, fp,
                [&](unsigned c) {
                    return ChannelSource{static_cast<const unsigned char*>(buffer[c]),
                                         s->sampleBytes};
                },
                frames);
        } else {
            WriteContiguous(fp, buffer, frames * s->frameBytes);
        }
        Count(s, e, frames);
    }
    errno = savedErrno;
    return r;
}

// The entry points that only raise the depth, and act on the program's own call after the real
// one: `after(result)` runs when this is the outermost call.
template <typename Fn, typename After, typename... Args>
int Wrapped(Fn real, After after, Args... args) {
    if (!g_enabled) return real(args...);
    DepthGuard depth;
    const int r = real(args...);
    if (depth.outermost) {
        const int savedErrno = errno;
        after(r);
        errno = savedErrno;
    }
    return r;
}

// After a successful open by the program: claims the handle's slot.
auto ClaimOpened(snd_pcm_t** pcm) {
    return [pcm](int r) {
        if (r < 0 || pcm == nullptr || *pcm == nullptr) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        Claim(*pcm);
    };
}

// After a successful snd_pcm_hw_params or snd_pcm_hw_free by the program: ends the dump.
auto EndConfiguration(snd_pcm_t* pcm) {
    return [pcm](int r) {
        if (r < 0 || MySlot(pcm) == nullptr) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        const unsigned i = Find(pcm);
        if (i < kSlots) EndDump(&g_slots[i]);
    };
}

// At exit, the dumps of handles that the program never closed are closed, so that the library's
// exit drain writes what was queued for them. Registered with atexit after the first dump opens,
// hence after the library registered its drain (when it was loaded): exit runs it first. A dump
// stays closed (its slot refused) and the slots keep their scratch buffers: another thread may
// still be in a transfer.
void CloseDumpsAtExit() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (unsigned i = 0; i < kSlots; ++i) {
        snd_pcm_t* k = g_keys[i].load(std::memory_order_relaxed);
        Slot* s = &g_slots[i];
        if (k == nullptr || k == Tombstone() || !Mine(*s)) continue;
        EndDump(s, true);
        s->refused.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

// The interposed entry points. Each has the thread safety of the alsa-lib function it wraps: it may
// be called from any thread, and the tap's part is safe against concurrent calls on other handles
// and against concurrent transfers on the same handle. Failure behaviour, for all of them: the
// real function's result and errno are returned unchanged, whatever happens to the dump; a failed
// or empty transfer dumps nothing; a handle whose dump could not be opened (format the tap cannot
// size, directory or file that cannot be made, more handles than the tap tracks) logs one ERROR
// line under "pcm_dump_cust" and is passed through until its next configuration. With
// PCM_DUMP_TAP_DIR unset or empty they only call the real function.

// The opens: a handle that the program opens gets a slot; what alsa-lib opens inside does not.
TAP_EXPORT int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
    return Wrapped(REAL(open, "snd_pcm_open"), ClaimOpened(pcm), pcm, name, stream, mode);
}
TAP_EXPORT int snd_pcm_open_lconf(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream,
                                  int mode, snd_config_t* lconf) {
    return Wrapped(REAL(openLconf, "snd_pcm_open_lconf"), ClaimOpened(pcm), pcm, name, stream, mode,
                   lconf);
}
TAP_EXPORT int snd_pcm_open_fallback(snd_pcm_t** pcm, snd_config_t* root, const char* name,
                                     const char* origName, snd_pcm_stream_t stream, int mode) {
    return Wrapped(REAL(openFallback, "snd_pcm_open_fallback"), ClaimOpened(pcm), pcm, root, name,
                   origName, stream, mode);
}

// snd_pcm_hw_params / snd_pcm_hw_free: a new configuration (or none) ends the handle's dump; the
// next transfer opens one named for the new parameters. snd_pcm_set_params reaches the first.
// Must not race with a transfer on the same handle (as in alsa-lib).
TAP_EXPORT int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    return Wrapped(REAL(hwParams, "snd_pcm_hw_params"), EndConfiguration(pcm), pcm, params);
}
TAP_EXPORT int snd_pcm_hw_free(snd_pcm_t* pcm) {
    return Wrapped(REAL(hwFree, "snd_pcm_hw_free"), EndConfiguration(pcm), pcm);
}

// snd_pcm_drain: dumps nothing itself. A plug flushes its last partial period into its slave
// inside it, with begin/commit on the slave: raising the depth keeps that out of every dump.
TAP_EXPORT int snd_pcm_drain(snd_pcm_t* pcm) {
    return Wrapped(
        REAL(drain, "snd_pcm_drain"), [](int) {}, pcm);
}

// snd_pcm_writei / snd_pcm_readi: dump the `result` frames at the start of `buffer`.
TAP_EXPORT snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
    return Transfer(kWritei, REAL(writei, "snd_pcm_writei"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
    return Transfer(kReadi, REAL(readi, "snd_pcm_readi"), pcm, buffer, size);
}

// snd_pcm_writen / snd_pcm_readn: dump the `result` frames of the channel buffers, interleaved
// through the handle's scratch buffer (allocated at dump open, freed when the dump ends).
TAP_EXPORT snd_pcm_sframes_t snd_pcm_writen(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    return Transfer(kWriten, REAL(writen, "snd_pcm_writen"), pcm, bufs, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_readn(snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t size) {
    return Transfer(kReadn, REAL(readn, "snd_pcm_readn"), pcm, bufs, size);
}

// The mmap copies (what `aplay -M` calls): as their read/write twins.
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_writei(snd_pcm_t* pcm, const void* buffer,
                                                 snd_pcm_uframes_t size) {
    return Transfer(kMmapWritei, REAL(mmapWritei, "snd_pcm_mmap_writei"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_readi(snd_pcm_t* pcm, void* buffer,
                                                snd_pcm_uframes_t size) {
    return Transfer(kMmapReadi, REAL(mmapReadi, "snd_pcm_mmap_readi"), pcm, buffer, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_writen(snd_pcm_t* pcm, void** bufs,
                                                 snd_pcm_uframes_t size) {
    return Transfer(kMmapWriten, REAL(mmapWriten, "snd_pcm_mmap_writen"), pcm, bufs, size);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_readn(snd_pcm_t* pcm, void** bufs,
                                                snd_pcm_uframes_t size) {
    return Transfer(kMmapReadn, REAL(mmapReadn, "snd_pcm_mmap_readn"), pcm, bufs, size);
}

// snd_pcm_mmap_begin: dumps nothing; remembers the areas it returns for the commit that follows.
TAP_EXPORT int snd_pcm_mmap_begin(snd_pcm_t* pcm, const snd_pcm_channel_area_t** areas,
                                  snd_pcm_uframes_t* offset, snd_pcm_uframes_t* frames) {
    BeginFn real = REAL(begin, "snd_pcm_mmap_begin");
    if (!g_enabled) return real(pcm, areas, offset, frames);
    DepthGuard depth;
    const int r = real(pcm, areas, offset, frames);
    if (!depth.outermost || r < 0 || areas == nullptr) return r;
    if (Slot* s = MySlot(pcm)) s->areas.store(*areas, std::memory_order_relaxed);
    return r;
}

// snd_pcm_mmap_commit: dumps the frames the commit reports, read from the areas of the last begin
// at `offset`, right after the real commit returns (for capture, before the device can refill that
// part of a ring that is at least two periods long; the first commit of a configuration opens the
// dump first, which takes a fraction of a millisecond).
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t* pcm, snd_pcm_uframes_t offset,
                                                 snd_pcm_uframes_t frames) {
    CommitFn real = REAL(commit, "snd_pcm_mmap_commit");
    if (!g_enabled) return real(pcm, offset, frames);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, offset, frames);
    if (!depth.outermost || r <= 0) return r;
    const int savedErrno = errno;
    Slot* s = MySlot(pcm);
    const snd_pcm_channel_area_t* a =
        s != nullptr ? s->areas.load(std::memory_order_relaxed) : nullptr;
    if (FILE* fp = a != nullptr ? DumpOf(s, pcm) : nullptr) {
        WriteAreas(s, fp, a, offset, static_cast<snd_pcm_uframes_t>(r));
        Count(s, kMmapCommit, static_cast<snd_pcm_uframes_t>(r));
    }
    errno = savedErrno;
    return r;
}

// snd_pcm_close: ends the handle's dump (queued behind its blocks) and releases its slot, then
// closes the handle. The slot goes first, so that a handle opened at the same address afterwards
// gets a dump of its own. A handle inherited from the parent releases its slot only: its dump is
// the parent's. Must not race with a transfer on the same handle (as in alsa-lib).
TAP_EXPORT int snd_pcm_close(snd_pcm_t* pcm) {
    PcmFn real = REAL(close, "snd_pcm_close");
    if (!g_enabled) return real(pcm);
    DepthGuard depth;
    if (depth.outermost && pcm != nullptr) {
        const int savedErrno = errno;
        std::lock_guard<std::mutex> lock(g_mutex);
        const unsigned i = Find(pcm);
        if (i < kSlots) {
            Slot* s = &g_slots[i];
            if (!Mine(*s)) s->dump.store(nullptr, std::memory_order_relaxed);
            EndDump(s);
            Release(i);
        }
        errno = savedErrno;
    }
    return real(pcm);
}
