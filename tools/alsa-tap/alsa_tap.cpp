// libruvudidazarezu-alsa-tap.so: a preload library that dumps the frames any ALSA program plays or
// records, through libruvudidazarezu.
//
//   PCM_DUMP_TAP_DIR=dumps LD_PRELOAD=libruvudidazarezu-alsa-tap.so aplay -D null song.wav
//
// The tap defines the alsa-lib entry points that open, configure, move frames on, rewind, drain and
// close a PCM, and the exec* family, each calling the next definition of its function (found with
// dlsym(RTLD_NEXT), see Resolve). Every alsa-lib one but snd_pcm_close calls the real function
// first and acts on its result; the transfers then record exactly the frames that the call
// reports as moved. snd_pcm_close acts first: it ends the handle's configuration and releases its
// slot, and only then closes the handle (its comment says why). The exec family ends the
// configurations and waits for their dumps before the real call (ExecGuard). A transfer holds its
// handle's order lock across the real call and its record (OrderGuard), so that threads sharing a
// handle are recorded in the order in which their calls ran. Return values and errno are never
// changed.
//
// Two sides. A transfer may run in a signal handler (alsa-lib's async API calls the program's
// callback from SIGIO, and the callback plays), so the program's side of a transfer does only what
// is safe there: lock-free lookups, and a copy of its frames into g_ring, a buffer of the tap's
// mapped at the first configuration, waiting (in short sleeps) while the ring is full and the tap
// thread makes progress. It takes no lock, allocates nothing and calls no function of the
// library, with one exception: a transfer on a handle whose configuration the tap has not seen
// tries g_mutex once and, if it gets it, starts the configuration itself (see Dumped). The tap's
// thread ("alsa_tap") takes the records in order and does everything else: it opens each dump at
// its configuration's first frames, hands the frames to AudioDumpFileWrite and closes the dump
// with AudioDumpFileClose. A configuration, its end, a rewind and a flush are records too, so the
// tap thread sees each handle's story in the order the program's calls told it.
//
// Whose handles: only those the program opened itself. The open entry points claim a slot for the
// handle they return; handles that alsa-lib opens inside them (a plug's slave, a hook's) never get
// one, so nothing that reaches the tap on them is dumped. t_depth counts the tap's entry points on
// the thread's stack: alsa-lib calls some of its public entry points through the PLT (the plugins'
// snd_pcm_mmap_begin/commit and snd_pcm_close on slaves, the snd_pcm_mmap_* copies from its ops
// tables, snd_pcm_hw_params and snd_pcm_hw_free from close and from the plug), and only the
// outermost call, the program's, is acted on.
//
// One dump per configuration: a successful snd_pcm_hw_params by the program starts a configuration
// (its number, `gen`, is in every record of it); snd_pcm_hw_free, close, exec and exit end it. Its
// first frames open its dump, under a name no other dump has (an exclusive create, see OpenFile),
// handed to the library by descriptor.
//
// Log lines: every one is queued (Log) and written by the tap's own threads, only when stderr
// takes it at once; see "Log lines".
//
// State (one line each at the definitions below): g_keys and g_slots, the table of the program's
// open handles; g_mutex, which guards every change to it; the ring (g_ring, g_head, g_tail) and the
// tap thread's wake-up words, g_stuckTail; the log queue (g_log); g_dumps and the other state of
// the tap thread alone; g_self, the process the tap runs in; g_afterExit; g_enabled and g_dir, set
// once at load; t_depth and t_tapThread.

#include <alloca.h>
#include <alsa/asoundlib.h>
#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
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
// The ring between the program's transfers and the tap thread, mapped and populated at the first
// configuration.
constexpr size_t kRingBytes = size_t{4} << 20;
// Largest record's frames, in bytes: a longer transfer is recorded in pieces of this size.
constexpr size_t kMaxPayload = size_t{1} << 20;
// How long a transfer waits for room in a full ring whose reader makes no progress, before it
// drops its frames (counted in the closing line).
constexpr int64_t kStuckNs = 200'000'000;
// How long exit and exec wait for the tap thread (and, at exec, for the library's writer thread).
constexpr int64_t kFlushNs = 2'000'000'000;
// The tap thread, idle, looks at the ring every kPollNs (at most 100 wake-ups a second while a
// stream plays), kPollSteps times, before it sleeps until a transfer wakes it: a program that plays
// in periods finds it polling and makes no system call. A producer wakes it early when the ring is
// half full.
constexpr int64_t kPollNs = 10'000'000;
constexpr unsigned kPollSteps = 50;
// Closed dumps whose bytes the library's writer thread may still be writing, remembered for exec.
constexpr unsigned kPendingFiles = 128;
// How many names, from the process's count of its dumps up, a dump tries before it is refused.
constexpr unsigned kNameTries = 100000;
// A log line's text, with its terminating null: liblog cuts a longer one.
constexpr size_t kLineBytes = 1024;
// Log lines waiting for the tap thread (a power of two); more are dropped and counted.
constexpr unsigned kLogLines = 32;
// PCM_DUMP_TAP_DIR (made absolute at load), with its terminating null.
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

// A configuration word: what a transfer needs to record its frames, read with one atomic load.
// 0: no configuration seen; a number with frame size 0: not dumped (refused, ended, exiting).
constexpr uint64_t Word(uint32_t gen, unsigned format, unsigned channels, unsigned frameBytes) {
    return uint64_t{gen} << 40 | uint64_t{format & 0xffu} << 32 |
           uint64_t{channels & 0xffffu} << 16 | (frameBytes & 0xffffu);
}
constexpr uint32_t Gen(uint64_t w) {
    return static_cast<uint32_t>(w >> 40);
}
constexpr unsigned FormatOf(uint64_t w) {
    return static_cast<unsigned>(w >> 32) & 0xffu;
}
constexpr unsigned ChannelsOf(uint64_t w) {
    return static_cast<unsigned>(w >> 16) & 0xffffu;
}
constexpr unsigned FrameBytesOf(uint64_t w) {
    return static_cast<unsigned>(w) & 0xffffu;
}
constexpr uint32_t kGenMask = 0xffffff;

// One handle that the program opened. What the transfer path reads is atomic; the rest is guarded
// by g_mutex.
struct Slot {
    std::atomic<uint64_t> config{0};                            // see Word()
    std::atomic<const snd_pcm_channel_area_t*> areas{nullptr};  // from the last snd_pcm_mmap_begin
    std::atomic<uint64_t> lost{0};   // frames dropped for want of room in the ring
    std::atomic<pid_t> owner{0};     // the process that opened the handle; set before the key
    std::atomic<uint32_t> order{0};  // see OrderGuard
    uint32_t gen = 0;                // guarded by g_mutex: the last configuration's number
    bool active = false;             // guarded by g_mutex: configuration `gen` is being dumped
};

// g_keys[i] names the handle of g_slots[i]: null never used, Tombstone() released. Open
// addressing by Home(); lookups lock-free (acquire), changes under g_mutex (release). The keys
// have an array of their own, so that a lookup reads a few cache lines, not a slot each.
alignas(64) std::atomic<snd_pcm_t*> g_keys[kSlots];
Slot g_slots[kSlots];
std::mutex g_mutex;            // held for a change to the table, to push a record from outside a
                               // transfer, and at fork (taken first); never by a transfer that saw
                               // its configuration, never by the tap thread
bool g_threadStarted = false;  // guarded by g_mutex: this process's tap thread runs
uint32_t g_flushSeq = 0;       // guarded by g_mutex: the last flush pushed
pid_t g_self = 0;  // this process: set at load and in a forked child, which has one thread then

// The exit step ran: from then on every record is waited for until the tap thread has carried it.
std::atomic<bool> g_afterExit{false};

bool g_enabled = false;      // written once at load
char g_dir[kDirBytes] = {};  // written once at load: absolute

// Per thread: how many tap entry points are on the stack.
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_depth = 0;

// ---- The ring -----------------------------------------------------------------------------------
//
// Records back to back, each a 16-byte header and its payload rounded up to 16 bytes, never across
// the ring's end (a pad record fills the rest). g_head: bytes reserved so far; g_tail: bytes the
// tap thread has carried out and zeroed. A producer reserves with a compare-and-swap of g_head,
// writes its record and publishes it by a release store of its header's `word`; the tap thread
// reads the word at g_tail (acquire), carries the record out, zeroes it and advances g_tail
// (release), so that a producer that sees the new tail sees zeroed memory.

enum Kind : uint32_t { kPad = 1, kConfig, kData, kEnd, kRewind, kFlush };
constexpr uint8_t kContinued = 0x80;  // a kData record's entry: a later piece of one transfer
constexpr uint16_t kFlushFiles = 1;   // a kFlush record's flags: wait for the closed files too
constexpr uint16_t kForwarded = 1;    // a kRewind record's flags: frames skipped forward

struct Record {
    uint32_t word;  // 0 while being written; then the record's length | kind << 28 (atomic access)
    uint8_t slot;
    uint8_t entry;
    uint16_t flags;
    uint32_t gen;
    uint32_t count;  // kData: payload bytes; kRewind: frames; kFlush: its sequence number
};
static_assert(sizeof(Record) == 16, "records are 16-byte aligned");

// What the tap thread needs to name and size a configuration's dump: a kConfig record's payload.
struct ConfigInfo {
    const void* pcm;
    const char* direction;  // static strings, alsa-lib's for the format
    const char* format;
    unsigned rate;
    unsigned channels;
    unsigned frameBytes;
};

unsigned char* g_ring = nullptr;  // set once, under g_mutex, before the first configuration word
std::atomic<uint64_t> g_head{0};
std::atomic<uint64_t> g_tail{0};
std::atomic<uint32_t> g_wake{0};      // futex word the idle tap thread sleeps on
std::atomic<bool> g_sleeping{false};  // the tap thread sleeps on g_wake: producers wake it
std::atomic<uint32_t> g_flushed{0};   // futex word: the last flush the tap thread carried out
// A fork asks the tap thread to hold still (g_forking) and waits while it carries a record out
// (g_carrying), so that the child is not made while the tap thread is inside the library, the
// allocator or a log line, holding locks that no thread of the child would release.
std::atomic<bool> g_forking{false};
std::atomic<bool> g_carrying{false};
std::atomic<int64_t> g_carryStartNs{0};  // when the tap thread began the record it carries
// A fork waits for the record being carried at most this long after that record began: a tap thread
// that makes no progress (blocked in an open) is not waited for.
constexpr int64_t kForkWaitNs = 10'000'000;
// The tail at which a transfer last gave up waiting for room (kNoTail: none): until the tap thread
// moves the tail on, later transfers that find the ring full drop their frames at once.
constexpr uint64_t kNoTail = ~uint64_t{0};
std::atomic<uint64_t> g_stuckTail{kNoTail};

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepNs(long ns) {
    timespec ts{0, ns};
    nanosleep(&ts, nullptr);
}

uint32_t* FutexWord(std::atomic<uint32_t>* a) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is 32 bits");
    return reinterpret_cast<uint32_t*>(a);
}
void FutexWait(std::atomic<uint32_t>* a, uint32_t seen, int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    syscall(SYS_futex, FutexWord(a), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* a) {
    syscall(SYS_futex, FutexWord(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Wakes the tap thread if it sleeps (or always, with `force`). Async-signal-safe. The record's
// reservation (a sequentially consistent update of g_head) comes before this load of g_sleeping,
// and the tap thread's store of g_sleeping before its load of g_head: one of the two sees the
// other's.
void WakeTapThread(bool force = false) {
    if (force || g_sleeping.load(std::memory_order_seq_cst)) {
        g_wake.fetch_add(1, std::memory_order_relaxed);
        FutexWake(&g_wake);
    }
}

constexpr size_t RecordBytes(size_t payload) {
    return sizeof(Record) + ((payload + 15) & ~size_t{15});
}

// Reserves a record of `len` bytes (RecordBytes), or returns null if the ring stayed full without
// the tap thread making progress for kStuckNs, or at once if an earlier reservation gave up at the
// same tail, or if this process is not the one whose tap thread empties the ring (a child made
// without fork handlers: _Fork, a raw clone). `*halfFull`, if given, tells whether the ring was
// more than half full with this record. Async-signal-safe.
Record* Reserve(size_t len, bool* halfFull = nullptr) {
    uint64_t h = g_head.load(std::memory_order_relaxed);
    int64_t stuckSince = 0;
    uint64_t stuckTail = 0;
    for (;;) {
        const size_t off = h % kRingBytes;
        const size_t pad = off + len > kRingBytes ? kRingBytes - off : 0;
        const uint64_t t = g_tail.load(std::memory_order_acquire);
        if (h + pad + len - t > kRingBytes) {
            if (t == g_stuckTail.load(std::memory_order_relaxed)) return nullptr;
            if (stuckSince == 0 && getpid() != g_self) {
                g_stuckTail.store(t, std::memory_order_relaxed);
                return nullptr;
            }
            if (stuckSince == 0 || t != stuckTail) {
                stuckSince = NowNs();
                stuckTail = t;
            } else if (NowNs() - stuckSince > kStuckNs) {
                g_stuckTail.store(t, std::memory_order_relaxed);
                return nullptr;
            }
            WakeTapThread(true);
            SleepNs(50'000);
            h = g_head.load(std::memory_order_relaxed);
            continue;
        }
        if (g_head.compare_exchange_weak(h, h + pad + len, std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
            if (halfFull != nullptr) *halfFull = h + pad + len - t > kRingBytes / 2;
            if (pad != 0) {
                auto* p = reinterpret_cast<Record*>(g_ring + off);
                __atomic_store_n(&p->word, static_cast<uint32_t>(pad) | kPad << 28,
                                 __ATOMIC_RELEASE);
            }
            return reinterpret_cast<Record*>(g_ring + (h + pad) % kRingBytes);
        }
    }
}

// Waits until the tap thread has carried out every record reserved so far, as long as it makes
// progress (kStuckNs). After the exit step, so that the library's exit drain finds them.
void WaitCarried() {
    const uint64_t upTo = g_head.load(std::memory_order_seq_cst);
    uint64_t last = g_tail.load(std::memory_order_acquire);
    int64_t since = NowNs();
    for (uint64_t t = last; t < upTo; t = g_tail.load(std::memory_order_acquire)) {
        if (t == g_stuckTail.load(std::memory_order_relaxed)) return;
        if (t != last) {
            last = t;
            since = NowNs();
        } else if (NowNs() - since > kStuckNs) {
            g_stuckTail.store(t, std::memory_order_relaxed);
            return;
        }
        WakeTapThread(true);
        SleepNs(50'000);
    }
}

unsigned char* Payload(Record* r) {
    return reinterpret_cast<unsigned char*>(r + 1);
}

void Publish(Record* r, Kind kind, size_t len) {
    __atomic_store_n(&r->word, static_cast<uint32_t>(len) | static_cast<uint32_t>(kind) << 28,
                     __ATOMIC_RELEASE);
}

// Pushes one record that is not a transfer's; false if the ring stayed full. Called under g_mutex
// (so the tap thread runs: it is started before the first configuration).
bool Push(Kind kind, unsigned slot, uint32_t gen, uint32_t count, const void* payload = nullptr,
          size_t bytes = 0, uint16_t flags = 0) {
    const size_t len = RecordBytes(bytes);
    Record* r = Reserve(len);
    if (r == nullptr) return false;
    r->slot = static_cast<uint8_t>(slot);
    r->entry = 0;
    r->flags = flags;
    r->gen = gen;
    r->count = count;
    if (bytes != 0) memcpy(Payload(r), payload, bytes);
    Publish(r, kind, len);
    WakeTapThread();
    if (g_afterExit.load(std::memory_order_relaxed)) WaitCarried();
    return true;
}

// ---- Log lines ----------------------------------------------------------------------------------
//
// No line the tap logs may block a program's thread, its fork or its exit, nor raise a signal in
// it (stderr may be a pipe that nobody reads, or whose reader left). Every line is queued here, by
// whatever thread, and written by the tap thread, or before there is one by a line thread of the
// tap's that lives while there are lines; both block every asynchronous signal, SIGPIPE included.
// They write a line only if stderr can take it at once (poll); otherwise the line is dropped and
// counted, and the count is logged before the next line that stderr takes. Every other line of the
// process (the library's) passes the same check (TapLogger). The queue is a ring of cells with
// sequence numbers: lock-free and async-signal-safe to fill; a full queue drops the line and counts
// it.

struct LogCell {
    // Minus the cell's index: 0 + index = free for the first lap, position + 1 = written.
    std::atomic<uint64_t> seq{0};
    int priority = 0;
    char text[kLineBytes] = {};
};
LogCell g_log[kLogLines];
std::atomic<uint64_t> g_logHead{0};
std::atomic<uint64_t> g_logTail{0};        // advanced by the thread that holds g_logWriting
std::atomic<bool> g_logWriting{false};     // one thread at a time writes the queued lines
std::atomic<uint64_t> g_logDropped{0};     // lines dropped since the last one written
std::atomic<bool> g_tapThreadRuns{false};  // the tap thread runs: it writes the queued lines
std::atomic<bool> g_lineThreadRuns{false};
// Per thread: the tap thread or a line thread, which write the queued lines themselves.
__attribute__((tls_model("initial-exec"))) thread_local bool t_tapThread = false;

uint64_t CellSeq(unsigned i) {
    return g_log[i].seq.load(std::memory_order_seq_cst) + i;
}

// Whether stderr takes a line now without blocking (a pipe with room, a file, a terminal that is
// not stopped); not if it is full, closed, or its reader left.
bool StderrTakes() {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
           (p.revents & POLLOUT) != 0;
}

// The logger of the whole process while the tap dumps: liblog's own stderr logger (the default on
// Linux), except that a line that stderr cannot take at once is dropped and counted, whatever
// thread logs it: the library's writer thread logs on the tap's behalf, and one that blocked in a
// write would hold stderr's lock, which the program's exit takes.
void TapLogger(const __android_logger_data* data, const char* message) {
    if (!StderrTakes()) {
        g_logDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    __android_log_stderr_logger(data, message);
}

void WriteLine(int priority, const char* text) {
    if (!StderrTakes()) {
        g_logDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t dropped = g_logDropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0) {
        char note[96];
        snprintf(note, sizeof note, "alsa tap: %llu log lines dropped: stderr did not take them",
                 static_cast<unsigned long long>(dropped));
        __android_log_write(ANDROID_LOG_WARN, kTag, note);
    }
    __android_log_write(priority, kTag, text);
}

bool LinesWaiting() {
    const uint64_t t = g_logTail.load(std::memory_order_seq_cst);
    return CellSeq(static_cast<unsigned>(t % kLogLines)) == t + 1;
}

// Writes the queued lines, unless another thread is at it.
void WriteLines() {
    if (g_logWriting.exchange(true, std::memory_order_acquire)) return;
    for (uint64_t pos = g_logTail.load(std::memory_order_relaxed);; ++pos) {
        const auto i = static_cast<unsigned>(pos % kLogLines);
        LogCell* c = &g_log[i];
        if (CellSeq(i) != pos + 1) {
            g_logTail.store(pos, std::memory_order_seq_cst);
            break;
        }
        WriteLine(c->priority, c->text);
        c->seq.store(pos + kLogLines - i, std::memory_order_seq_cst);
    }
    g_logWriting.store(false, std::memory_order_release);
}

// Starts a thread with every asynchronous signal blocked (the tap thread or a line thread). Called
// under g_mutex, or at load.
int StartThread(void* (*body)(void*)) {
    sigset_t blocked, callers;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
    const bool masked = pthread_sigmask(SIG_SETMASK, &blocked, &callers) == 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    if (masked) pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    return err;
}

void* LineThread(void*) {
    t_tapThread = true;
    prctl(PR_SET_NAME, "alsa_tap", 0, 0, 0);
    for (;;) {
        WriteLines();
        g_lineThreadRuns.store(false, std::memory_order_seq_cst);
        // A line queued since it looked, by a producer that saw this thread running.
        if (!LinesWaiting() || g_lineThreadRuns.exchange(true, std::memory_order_seq_cst)) break;
    }
    return nullptr;
}

// Queues one line under the library's tag; formats like printf. Lock-free.
__attribute__((format(printf, 2, 3))) void Log(int priority, const char* format, ...) {
    uint64_t pos = g_logHead.load(std::memory_order_relaxed);
    LogCell* c = nullptr;
    for (;;) {
        const auto i = static_cast<unsigned>(pos % kLogLines);
        c = &g_log[i];
        const uint64_t seq = CellSeq(i);
        if (seq == pos) {
            if (g_logHead.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (seq < pos) {  // full
            g_logDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            pos = g_logHead.load(std::memory_order_relaxed);
        }
    }
    c->priority = priority;
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->text, sizeof c->text, format, ap);
    va_end(ap);
    c->seq.store(pos + 1 - pos % kLogLines, std::memory_order_seq_cst);
    if (t_tapThread) return;  // it writes them next
    if (g_tapThreadRuns.load(std::memory_order_seq_cst)) {
        WakeTapThread(true);
    } else if (!g_lineThreadRuns.exchange(true, std::memory_order_seq_cst)) {
        if (StartThread(LineThread) != 0) g_lineThreadRuns.store(false, std::memory_order_relaxed);
    }
}

// Waits, 200 ms at most, until the queued lines are written or dropped: at exit, for the lines of
// a process that dumps nothing.
void WaitLinesAtExit() {
    const int64_t deadline = NowNs() + 200'000'000;
    while ((LinesWaiting() || g_lineThreadRuns.load(std::memory_order_relaxed)) &&
           NowNs() < deadline) {
        SleepNs(1'000'000);
    }
}

// ---- The tap thread -----------------------------------------------------------------------------

// One slot's dump as the tap thread keeps it; the tap thread's alone (and a forked child's before
// its own starts).
struct Dump {
    FILE* fp = nullptr;
    dev_t dev = 0;  // the file's identity
    ino_t ino = 0;
    int libraryFd = -1;  // the library's descriptor of it: exec waits until it is closed
    uint32_t gen = 0;
    bool live = false;     // configuration `gen` has begun and not ended: its frames are dumped
    bool refused = false;  // its dump could not be opened
    ConfigInfo info{};
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t rewound = 0;
    uint64_t forwarded = 0;
    uint64_t calls[kEntries] = {};
    char path[kPathBytes] = {};
};
Dump g_dumps[kSlots];
unsigned g_dumpCount = 0;  // the next number to try in a dump's name

// Closed dumps whose stream the library's writer thread may not have closed yet: exec waits for
// them. Known by the library's descriptor of the file, which it closes once every byte is written
// (a FIFO's included, whatever its reader's pace, and at once if the sink failed).
struct PendingFile {
    dev_t dev;
    ino_t ino;
    int fd;
};
PendingFile g_pending[kPendingFiles];
unsigned g_pendingCount = 0;

// `path` for a log line, in at most `room` bytes with its null, in `out` (kLineBytes): control
// characters (a newline in PCM_DUMP_TAP_DIR) as \xNN, and a path too long for the line shortened
// in its middle, "...", so that its start and its file name stay whole.
const char* FitPath(const char* path, size_t room, char* out) {
    static char escaped[kPathBytes * 4];  // the tap thread's alone
    size_t n = 0;
    for (const char* p = path; *p != '\0' && n + 5 < sizeof escaped; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            n += static_cast<size_t>(snprintf(escaped + n, sizeof escaped - n, "\\x%02x", c));
        } else {
            escaped[n++] = static_cast<char>(c);
        }
    }
    escaped[n] = '\0';
    const size_t cap = (room < kLineBytes ? room : kLineBytes) - 1;
    if (n <= cap) {
        memcpy(out, escaped, n);
        out[n] = '\0';
        return out;
    }
    const char* slash = strrchr(escaped, '/');
    size_t tail = slash != nullptr ? strlen(slash) : 0;
    if (tail + 3 > cap) tail = cap - 3;
    const size_t head = cap - 3 - tail;
    memcpy(out, escaped, head);
    memcpy(out + head, "...", 3);
    memcpy(out + head + 3, escaped + n - tail, tail);
    out[head + 3 + tail] = '\0';
    return out;
}

// Drops the pending files whose stream the library has closed: its descriptor is closed, or names
// another file by now. Looked at through /proc/self/fd, by name: the descriptor is the library's,
// which its writer thread closes meanwhile. Returns how many are left.
unsigned PrunePending() {
    unsigned kept = 0;
    for (unsigned i = 0; i < g_pendingCount; ++i) {
        const PendingFile& f = g_pending[i];
        char byFd[32];
        snprintf(byFd, sizeof byFd, "/proc/self/fd/%d", f.fd);
        struct stat st {};
        if (stat(byFd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) {
            if (kept != i) g_pending[kept] = f;
            ++kept;
        }
    }
    g_pendingCount = kept;
    return kept;
}

void AddPending(const Dump& d) {
    if (d.libraryFd < 0) return;
    if (PrunePending() == kPendingFiles) {  // the oldest has had the longest to complete
        memmove(g_pending, g_pending + 1, sizeof g_pending[0] * (kPendingFiles - 1));
        --g_pendingCount;
    }
    g_pending[g_pendingCount++] = PendingFile{d.dev, d.ino, d.libraryFd};
}

// Creates every missing directory of g_dir (mode 0770, as the library does).
void MakeDirs() {
    char dir[kDirBytes];
    memcpy(dir, g_dir, sizeof dir);
    for (char* p = dir + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(dir, 0770);
        *p = '/';
    }
    mkdir(dir, 0770);
}

// Logs that `d`'s dump cannot be opened and refuses it.
void RefuseDump(Dump* d, const char* reason) {
    char path[kLineBytes];
    Log(ANDROID_LOG_ERROR, "alsa tap: %s PCM %p: cannot open dump %s (%s); no dump",
        d->info.direction, d->info.pcm, FitPath(d->path, 700, path), reason);
    d->refused = true;
}

// Opens the dump of `d`'s configuration. Its name is claimed by an exclusive create, trying the
// next number while the name exists, so that no dump ever overwrites another: not one of an
// earlier process image with the same pid (exec), of a process with the same pid in another
// container or an earlier run. After kNameTries names the dump is refused. An existing FIFO of
// that name is taken as it is (a reader that wants the dump live made it); anything else there,
// a symlink included, is passed over. The library is handed the very file: the descriptor of the
// create (or of the FIFO, opened without following a symlink and checked on that descriptor),
// through /proc/self/fd, never the name again, which whoever owns the folder could point
// elsewhere meanwhile. On failure logs one ERROR line; a file the tap created is removed again,
// if its name still names it (an existing FIFO never is).
void OpenFile(Dump* d) {
    bool madeDirs = false;
    bool fifo = false;
    int fd = -1;
    int error = 0;
    unsigned tries = 0;
    for (; tries < kNameTries; ++tries) {
        snprintf(d->path, sizeof d->path, "%s/%ld-%u-%s-%u-%uch-%s.pcm", g_dir,
                 static_cast<long>(g_self), g_dumpCount, d->info.direction, d->info.rate,
                 d->info.channels, d->info.format);
        fd = open(d->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        error = errno;
        if (error == EEXIST) {
            fd = open(d->path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
                fifo = true;
                break;
            }
            if (fd >= 0) close(fd);
            fd = -1;
            ++g_dumpCount;
            continue;
        }
        if (error == ENOENT && !madeDirs) {
            madeDirs = true;
            MakeDirs();
            continue;
        }
        break;
    }
    if (tries == kNameTries) {
        char path[kLineBytes];
        Log(ANDROID_LOG_ERROR,
            "alsa tap: %s PCM %p: no free name for its dump after %u tries, the last %s; no dump",
            d->info.direction, d->info.pcm, kNameTries, FitPath(d->path, 700, path));
        d->refused = true;
        return;
    }
    ++g_dumpCount;
    if (fd < 0) {
        RefuseDump(d, strerror(error));
        return;
    }
    struct stat st {};
    fstat(fd, &st);
    char byFd[32];
    snprintf(byFd, sizeof byFd, "/proc/self/fd/%d", fd);
    d->fp = AudioDumpFileOpen(byFd);
    // The name still names the file: nobody renamed something else over it meanwhile.
    struct stat named {};
    const bool same =
        lstat(d->path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (d->fp == nullptr || !same) {
        if (!fifo && same) unlink(d->path);
        close(fd);
        if (d->fp != nullptr) AudioDumpFileClose(d->fp);
        d->fp = nullptr;
        RefuseDump(d, same ? "the library could not open it" : "its name was replaced");
        return;
    }
    close(fd);
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    d->libraryFd = fileno(d->fp);
    char path[kLineBytes];
    Log(ANDROID_LOG_INFO, "alsa tap: %s PCM %p dumps to %s", d->info.direction, d->info.pcm,
        FitPath(d->path, 900, path));
}

// Ends `d`'s configuration: logs its dump's figures and hands the dump to AudioDumpFileClose.
void EndFile(Dump* d, unsigned slot) {
    d->live = false;
    if (d->fp == nullptr) return;
    char counts[512];
    size_t len = 0;
    counts[0] = '\0';
    const auto add = [&](const char* format, const char* name, uint64_t n) {
        if (len >= sizeof counts) return;
        const int w = snprintf(counts + len, sizeof counts - len, format, name,
                               static_cast<unsigned long long>(n));
        if (w > 0) len += static_cast<size_t>(w);
    };
    for (unsigned e = 0; e < kEntries; ++e) {
        if (d->calls[e] != 0) add(" %s %llu", kEntryNames[e], d->calls[e]);
    }
    if (d->rewound != 0) add("; %s %llu frames", "rewound", d->rewound);
    if (d->forwarded != 0) add("; %s %llu frames", "forwarded", d->forwarded);
    const uint64_t lost = g_slots[slot].lost.exchange(0, std::memory_order_relaxed);
    if (lost != 0) add("; %s %llu frames (the tap's buffer stayed full)", "lost", lost);
    // The figures are kept whole: the path gives way.
    const auto frames = static_cast<unsigned long long>(d->frames);
    const int rest =
        snprintf(nullptr, 0, "alsa tap: closing : %llu frames; calls:%s", frames, counts);
    char path[kLineBytes];
    FitPath(d->path,
            rest > 0 && static_cast<size_t>(rest) + 64 < kLineBytes ? kLineBytes - rest : 64, path);
    Log(ANDROID_LOG_INFO, "alsa tap: closing %s: %llu frames; calls:%s", path, frames, counts);
    AudioDumpFileClose(d->fp);
    d->fp = nullptr;
    AddPending(*d);
}

// Waits until every pending file's stream is closed, or until `deadline`.
void WaitPendingFiles(int64_t deadline) {
    while (PrunePending() != 0 && NowNs() < deadline) SleepNs(1'000'000);
}

void Carry(const Record* r, const unsigned char* payload, Kind kind) {
    const unsigned slot = r->slot % kSlots;
    Dump* d = &g_dumps[slot];
    switch (kind) {
        case kConfig:
            if (d->live) EndFile(d, slot);
            *d = Dump{};
            d->gen = r->gen;
            d->live = true;
            memcpy(&d->info, payload, sizeof d->info);
            break;
        case kData: {
            if (!d->live || d->gen != r->gen) break;  // a transfer that raced its handle's end
            if (d->fp == nullptr && !d->refused) OpenFile(d);
            if (d->fp == nullptr) break;
            AudioDumpFileWrite(const_cast<unsigned char*>(payload), r->count, d->fp);
            d->bytes += r->count;
            d->frames += r->count / d->info.frameBytes;
            if ((r->entry & kContinued) == 0) ++d->calls[r->entry % kEntries];
            break;
        }
        case kEnd:
            if (d->live && d->gen == r->gen) EndFile(d, slot);
            break;
        case kRewind:
            if (d->live && d->gen == r->gen && d->fp != nullptr) {
                (r->flags & kForwarded) != 0 ? d->forwarded += r->count : d->rewound += r->count;
            }
            break;
        case kFlush: {
            int64_t deadline = 0;
            memcpy(&deadline, payload, sizeof deadline);
            if ((r->flags & kFlushFiles) != 0) WaitPendingFiles(deadline);
            WriteLines();
            g_flushed.store(r->count, std::memory_order_release);
            FutexWake(&g_flushed);
            break;
        }
        case kPad:
            break;
    }
}

// Whether a record has been reserved that the tap thread has not carried out.
bool RingBusy() {
    return g_head.load(std::memory_order_seq_cst) != g_tail.load(std::memory_order_relaxed);
}

// Idle: looks at the ring and the log lines every kPollNs, kPollSteps times, then sleeps on g_wake
// until a producer wakes it.
void Idle() {
    for (unsigned i = 0; i < kPollSteps; ++i) {
        const uint32_t seen = g_wake.load(std::memory_order_relaxed);
        if (RingBusy() || LinesWaiting()) return;
        FutexWait(&g_wake, seen, kPollNs);
        if (RingBusy() || LinesWaiting()) return;
    }
    const uint32_t seen = g_wake.load(std::memory_order_relaxed);
    g_sleeping.store(true, std::memory_order_seq_cst);  // see WakeTapThread
    if (!RingBusy() && !LinesWaiting()) {
        FutexWait(&g_wake, seen, int64_t{3600} * 1'000'000'000);
    }
    g_sleeping.store(false, std::memory_order_relaxed);
}

void* TapThread(void*) {
    t_tapThread = true;
    prctl(PR_SET_NAME, "alsa_tap", 0, 0, 0);
    unsigned waits = 0;
    for (;;) {
        WriteLines();
        const uint64_t t = g_tail.load(std::memory_order_relaxed);
        auto* r = reinterpret_cast<Record*>(g_ring + t % kRingBytes);
        const uint32_t word = __atomic_load_n(&r->word, __ATOMIC_ACQUIRE);
        if (word == 0) {
            if (!RingBusy()) {
                Idle();
            } else if (++waits < 64) {  // a producer is writing this record
                sched_yield();
            } else {
                SleepNs(20'000);
            }
            continue;
        }
        waits = 0;
        g_carryStartNs.store(NowNs(), std::memory_order_relaxed);
        g_carrying.store(true, std::memory_order_seq_cst);
        if (g_forking.load(std::memory_order_seq_cst)) {  // hold still until the fork is done
            g_carrying.store(false, std::memory_order_release);
            SleepNs(50'000);
            continue;
        }
        const size_t len = word & 0x0fffffffu;
        Carry(r, Payload(r), static_cast<Kind>(word >> 28));
        memset(static_cast<void*>(r), 0, len);
        g_tail.store(t + len, std::memory_order_release);
        g_carrying.store(false, std::memory_order_release);
    }
    return nullptr;
}

// Maps the ring and starts the tap thread, with every asynchronous signal blocked: it must take
// none of the program's signals. On failure logs one ERROR line. Called under g_mutex.
bool StartTapThreadLocked() {
    if (g_threadStarted) return true;
    if (g_ring == nullptr) {
        // Populated now, so that no transfer takes a page fault for it.
        void* p = mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) {
            Log(ANDROID_LOG_ERROR, "alsa tap: no memory for the tap's buffer (%s); no dump",
                strerror(errno));
            return false;
        }
        g_ring = static_cast<unsigned char*>(p);
    }
    const int err = StartThread(TapThread);
    if (err != 0) {
        Log(ANDROID_LOG_ERROR, "alsa tap: cannot start the tap's thread (%s); no dump",
            strerror(err));
        return false;
    }
    g_threadStarted = true;
    g_tapThreadRuns.store(true, std::memory_order_seq_cst);
    return true;
}

// Pushes a flush and waits until the tap thread has carried out every record before it (and,
// with kFlushFiles, until the streams of the dumps closed so far are closed), or kFlushNs.
// Takes g_mutex to push; waits without it.
void FlushAndWait(std::unique_lock<std::mutex>& lock, uint16_t flags) {
    const int64_t deadline = NowNs() + kFlushNs;
    const uint32_t seq = ++g_flushSeq;
    const bool pushed = Push(kFlush, 0, 0, seq, &deadline, sizeof deadline, flags);
    lock.unlock();
    if (!pushed) return;
    WakeTapThread(true);
    for (;;) {
        const uint32_t done = g_flushed.load(std::memory_order_acquire);
        if (static_cast<int32_t>(done - seq) >= 0) return;
        const int64_t left = deadline - NowNs();
        if (left <= 0) return;
        FutexWait(&g_flushed, done, left < 10'000'000 ? left : 10'000'000);
    }
}

// ---- The real functions -------------------------------------------------------------------------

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
using RewindFn = snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t);
using ExecveFn = int (*)(const char*, char* const*, char* const*);
using ExecvFn = int (*)(const char*, char* const*);
using FexecveFn = int (*)(int, char* const*, char* const*);
using ExecveatFn = int (*)(int, const char*, char* const*, char* const*, int);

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
    std::atomic<RewindFn> rewind{nullptr}, forward{nullptr};
    std::atomic<ExecveFn> execve{nullptr}, execvpe{nullptr};
    std::atomic<ExecvFn> execv{nullptr}, execvp{nullptr};
    std::atomic<FexecveFn> fexecve{nullptr};
    std::atomic<ExecveatFn> execveat{nullptr};
} g_real;  // each resolved at load, or at its first call if that comes first or found nothing

// The next definition of `name` after the tap, or null if there is none (then the entry point
// returns -ENOSYS, or -1 with errno ENOSYS for the exec family).
template <typename Fn>
Fn Resolve(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (fn != nullptr) slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
#define REAL(member, name) Resolve(g_real.member, name)

// Waits while the tap thread carries a record out, as long as that record began less than
// kForkWaitNs ago: a tap thread that makes no progress (an open that blocks) is not waited for,
// and the child may then inherit a lock it holds.
void ForkPrepare() {
    g_mutex.lock();
    g_forking.store(true, std::memory_order_seq_cst);
    while (g_carrying.load(std::memory_order_seq_cst) &&
           NowNs() - g_carryStartNs.load(std::memory_order_relaxed) < kForkWaitNs) {
        SleepNs(20'000);
    }
}
void ForkParent() {
    g_forking.store(false, std::memory_order_relaxed);
    g_mutex.unlock();
}
// The child keeps the parent's slots, so that it never takes a new handle for one of them, but
// they are not its own: see Mine(). The parent's tap thread does not exist in the child: the
// records in flight are the parent's, and so are the dumps; the child starts a tap thread of its
// own at its first configuration.
void ForkChild() {
    g_self = getpid();
    if (g_ring != nullptr) {
        const uint64_t t = g_tail.load(std::memory_order_relaxed);
        const uint64_t h = g_head.load(std::memory_order_relaxed);
        for (uint64_t p = t; p < h;) {  // everything else of the ring is zero already
            const size_t off = p % kRingBytes;
            const size_t n =
                h - p < kRingBytes - off ? static_cast<size_t>(h - p) : kRingBytes - off;
            memset(g_ring + off, 0, n);
            p += n;
        }
        g_tail.store(h, std::memory_order_relaxed);
    }
    g_threadStarted = false;
    g_tapThreadRuns.store(false, std::memory_order_relaxed);
    g_stuckTail.store(kNoTail, std::memory_order_relaxed);
    // The parent's lines are the parent's to write.
    for (auto& c : g_log) c.seq.store(0, std::memory_order_relaxed);
    g_logHead.store(0, std::memory_order_relaxed);
    g_logTail.store(0, std::memory_order_relaxed);
    g_logWriting.store(false, std::memory_order_relaxed);
    g_lineThreadRuns.store(false, std::memory_order_relaxed);
    g_sleeping.store(false, std::memory_order_relaxed);
    g_forking.store(false, std::memory_order_relaxed);
    g_carrying.store(false, std::memory_order_relaxed);
    for (auto& d : g_dumps) d = Dump{};
    g_pendingCount = 0;
    g_dumpCount = 0;
    for (auto& s : g_slots) {
        s.active = false;
        s.order.store(0, std::memory_order_relaxed);  // its holders are the parent's threads
    }
    g_mutex.unlock();
}

void StopAtExit();

// Logs a line at load, from a line thread; exit waits for it a little.
__attribute__((format(printf, 2, 3))) void LogAtLoad(int priority, const char* format, ...) {
    char text[kLineBytes];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Log(priority, "%s", text);
    atexit(WaitLinesAtExit);
}

// Resolves the real functions; reads PCM_DUMP_TAP_DIR and makes it absolute, once: a later chdir
// of the program does not move the dumps.
__attribute__((constructor)) void TapInit() {
    const char* missing = nullptr;
    unsigned missingCount = 0;
    const auto need = [&](auto& slot, const char* name) {
        if (Resolve(slot, name) != nullptr) return;
        if (missing == nullptr) missing = name;
        ++missingCount;
    };
    need(g_real.open, "snd_pcm_open");
    need(g_real.openLconf, "snd_pcm_open_lconf");
    need(g_real.openFallback, "snd_pcm_open_fallback");
    need(g_real.hwParams, "snd_pcm_hw_params");
    need(g_real.hwFree, "snd_pcm_hw_free");
    need(g_real.drain, "snd_pcm_drain");
    need(g_real.close, "snd_pcm_close");
    need(g_real.writei, "snd_pcm_writei");
    need(g_real.readi, "snd_pcm_readi");
    need(g_real.writen, "snd_pcm_writen");
    need(g_real.readn, "snd_pcm_readn");
    need(g_real.mmapWritei, "snd_pcm_mmap_writei");
    need(g_real.mmapReadi, "snd_pcm_mmap_readi");
    need(g_real.mmapWriten, "snd_pcm_mmap_writen");
    need(g_real.mmapReadn, "snd_pcm_mmap_readn");
    need(g_real.begin, "snd_pcm_mmap_begin");
    need(g_real.commit, "snd_pcm_mmap_commit");
    need(g_real.rewind, "snd_pcm_rewind");
    need(g_real.forward, "snd_pcm_forward");
    // A set-user-ID or set-group-ID program (AT_SECURE) is run by a user who may not choose where
    // it writes: it forwards only.
    const char* dir = secure_getenv("PCM_DUMP_TAP_DIR");
    if (dir == nullptr && getenv("PCM_DUMP_TAP_DIR") != nullptr && getauxval(AT_SECURE) != 0) {
        LogAtLoad(ANDROID_LOG_WARN,
                  "alsa tap: PCM_DUMP_TAP_DIR is ignored in a set-user-ID or set-group-ID program;"
                  " dumping nothing");
        return;
    }
    if (dir == nullptr || dir[0] == '\0') return;
    if (missing != nullptr) {
        LogAtLoad(ANDROID_LOG_ERROR,
                  "alsa tap: alsa-lib has no %s (%u functions missing); dumping nothing", missing,
                  missingCount);
        return;
    }
    if (strlen(dir) >= sizeof g_dir) {
        LogAtLoad(ANDROID_LOG_ERROR,
                  "alsa tap: PCM_DUMP_TAP_DIR is too long (%zu bytes); dumping nothing",
                  strlen(dir));
        return;
    }
    char cwd[kDirBytes] = {};
    if (dir[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr) {
        LogAtLoad(ANDROID_LOG_ERROR,
                  "alsa tap: cannot read the working directory for PCM_DUMP_TAP_DIR (%s);"
                  " dumping nothing",
                  strerror(errno));
        return;
    }
    size_t dirLen = strlen(dir);
    while (dirLen > 1 && dir[dirLen - 1] == '/') --dirLen;
    const size_t cwdLen = strlen(cwd);
    const size_t total = cwdLen == 0 ? dirLen : cwdLen + 1 + dirLen;
    if (total >= sizeof g_dir) {
        LogAtLoad(ANDROID_LOG_ERROR,
                  "alsa tap: PCM_DUMP_TAP_DIR is too long (%zu bytes); dumping nothing", total);
        return;
    }
    if (pthread_atfork(ForkPrepare, ForkParent, ForkChild) != 0) {
        LogAtLoad(ANDROID_LOG_ERROR,
                  "alsa tap: cannot register the fork handlers; dumping nothing");
        return;
    }
    // Registered after the library registered its exit drain (when it was loaded, before the
    // tap), and before the program registers its own exit handlers: exit runs those first, then
    // this, then the library's drain. What runs after it is still dumped (see StopAtExit).
    if (atexit(StopAtExit) != 0) {
        Log(ANDROID_LOG_ERROR,
            "alsa tap: cannot register the exit step; unclosed dumps may miss their last blocks");
    }
    // On Linux liblog's default logger writes to stderr; the tap's threads must never block there.
    __android_log_set_logger(TapLogger);
    size_t n = 0;
    if (cwdLen != 0) {
        memcpy(g_dir, cwd, cwdLen);
        n = cwdLen;
        if (cwd[cwdLen - 1] != '/') g_dir[n++] = '/';
    }
    memcpy(g_dir + n, dir, dirLen);
    g_dir[n + dirLen] = '\0';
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

// ---- The table of handles -----------------------------------------------------------------------

unsigned Home(const snd_pcm_t* pcm) {
    auto v = reinterpret_cast<uintptr_t>(pcm);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(v >> 40) & (kSlots - 1);
}

// Lock-free: the index of `pcm`'s slot, or kSlots. Passes released keys; stops at the first
// never-used key, so a handle the tap does not track costs as many loads as the run of used keys
// at its home.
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

// Whether slot `i`'s handle was opened by this process (not inherited from a parent).
bool Mine(unsigned i) {
    return g_slots[i].owner.load(std::memory_order_relaxed) == g_self;
}

// The slot of the program's handle `pcm` in this process, or kSlots.
unsigned MySlot(const snd_pcm_t* pcm) {
    const unsigned i = Find(pcm);
    return i < kSlots && Mine(i) ? i : kSlots;
}

uint32_t NextGen(Slot* s) {
    s->gen = (s->gen + 1) & kGenMask;
    if (s->gen == 0) s->gen = 1;
    return s->gen;
}

// Ends slot `i`'s configuration, if it is being dumped; leaves the word to the caller. Called
// under g_mutex.
void EndLocked(unsigned i) {
    Slot* s = &g_slots[i];
    if (!s->active) return;
    s->active = false;
    Push(kEnd, i, s->gen, 0);
}

// Starts a configuration for slot `i` from `pcm`'s current hardware parameters: ends the last one,
// pushes a kConfig record and publishes the word the transfers record by. A configuration that
// cannot be dumped logs one ERROR line and leaves a word with frame size 0. Called under g_mutex,
// after the program's successful snd_pcm_hw_params (or by a transfer that found the handle
// configured without the tap seeing it).
void ConfigureLocked(unsigned i, snd_pcm_t* pcm) {
    Slot* s = &g_slots[i];
    EndLocked(i);
    const uint32_t gen = NextGen(s);
    s->config.store(Word(gen, 0, 0, 0), std::memory_order_relaxed);
    const char* dirName = Direction(pcm);
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    unsigned rate = 0;
    int rateDir = 0;
    unsigned channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    int err = snd_pcm_hw_params_current(pcm, params);
    if (err == 0) err = snd_pcm_hw_params_get_rate(params, &rate, &rateDir);
    if (err == 0) err = snd_pcm_hw_params_get_channels(params, &channels);
    if (err == 0) err = snd_pcm_hw_params_get_format(params, &format);
    if (err < 0) {
        Log(ANDROID_LOG_ERROR,
            "alsa tap: %s PCM %p: cannot read its hardware parameters (%s); no dump", dirName,
            static_cast<void*>(pcm), snd_strerror(err));
        return;
    }
    const char* formatName = snd_pcm_format_name(format);
    if (formatName == nullptr) formatName = "UNKNOWN";
    const int width = snd_pcm_format_physical_width(format);
    const ssize_t frameBytes = snd_pcm_frames_to_bytes(pcm, 1);
    if (width <= 0 || width % 8 != 0 || width > 64 || channels == 0 || frameBytes > 0xffff ||
        frameBytes != static_cast<ssize_t>(channels) * (width / 8)) {
        Log(ANDROID_LOG_ERROR,
            "alsa tap: %s PCM %p: cannot size format %s (%d bits a sample, %u channels)"
            " in whole bytes; no dump",
            dirName, static_cast<void*>(pcm), formatName, width, channels);
        return;
    }
    if (!StartTapThreadLocked()) return;
    const ConfigInfo info{pcm,  dirName,  formatName,
                          rate, channels, static_cast<unsigned>(frameBytes)};
    if (!Push(kConfig, i, gen, 0, &info, sizeof info)) {
        Log(ANDROID_LOG_ERROR, "alsa tap: %s PCM %p: the tap's buffer stays full; no dump", dirName,
            static_cast<void*>(pcm));
        return;
    }
    s->active = true;
    s->config.store(
        Word(gen, static_cast<unsigned>(format), channels, static_cast<unsigned>(frameBytes)),
        std::memory_order_release);
}

// Gives `pcm`, just opened by the program, a slot. Called under g_mutex.
void Claim(snd_pcm_t* pcm) {
    unsigned i = Find(pcm);
    if (i < kSlots) {  // not reached: a handle's slot goes at its close, before it is freed
        EndLocked(i);
        g_slots[i].config.store(0, std::memory_order_relaxed);
        g_slots[i].owner.store(g_self, std::memory_order_relaxed);
        return;
    }
    i = Home(pcm);
    for (unsigned n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
        snd_pcm_t* k = g_keys[i].load(std::memory_order_relaxed);
        if (k != nullptr && k != Tombstone()) continue;
        g_slots[i].owner.store(g_self, std::memory_order_relaxed);
        g_slots[i].config.store(0, std::memory_order_relaxed);
        g_slots[i].areas.store(nullptr, std::memory_order_relaxed);
        g_keys[i].store(pcm, std::memory_order_release);
        return;
    }
    Log(ANDROID_LOG_ERROR, "alsa tap: %s PCM %p: the tap already tracks %u PCMs; no dump",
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

// For a transfer of the program's handle `pcm`, whose slot was `i` (MySlot) before the real call:
// its slot and the word to record its frames by, or kSlots if they are not dumped. Lock-free,
// except when the handle's frame size is not the configuration's (new parameters that the tap did
// not see set): then it tries g_mutex once, and never waits for it (a signal handler must never
// wait for the thread it interrupted).
unsigned Dumped(snd_pcm_t* pcm, unsigned i, uint64_t* word) {
    if (i >= kSlots) return kSlots;
    Slot* s = &g_slots[i];
    uint64_t w = s->config.load(std::memory_order_acquire);
    // A close and a new open may have handed the slot on between the lookup and the load.
    if (g_keys[i].load(std::memory_order_relaxed) != pcm) return kSlots;
    const ssize_t frameBytes = snd_pcm_frames_to_bytes(pcm, 1);
    if (w == 0 || (FrameBytesOf(w) != 0 && static_cast<ssize_t>(FrameBytesOf(w)) != frameBytes)) {
        std::unique_lock<std::mutex> lock(g_mutex, std::try_to_lock);
        if (!lock.owns_lock() || g_keys[i].load(std::memory_order_relaxed) != pcm) return kSlots;
        w = s->config.load(std::memory_order_relaxed);
        if (w == 0 ||
            (FrameBytesOf(w) != 0 && static_cast<ssize_t>(FrameBytesOf(w)) != frameBytes)) {
            ConfigureLocked(i, pcm);
            w = s->config.load(std::memory_order_relaxed);
        }
    }
    if (FrameBytesOf(w) == 0) return kSlots;
    *word = w;
    return i;
}

// The slot of the program's handle `pcm` if its transfers may be dumped (or start a configuration):
// the one that a transfer orders by OrderGuard. kSlots for a handle refused for its configuration.
unsigned OrderedSlot(const snd_pcm_t* pcm) {
    const unsigned i = MySlot(pcm);
    if (i == kSlots) return kSlots;
    const uint64_t w = g_slots[i].config.load(std::memory_order_relaxed);
    return w != 0 && FrameBytesOf(w) == 0 ? kSlots : i;
}

// Holds slot `i`'s order word from before a transfer's real call until its frames are recorded,
// so that the blocks of threads sharing a handle are recorded in the order in which their calls
// ran (alsa-lib serialises those calls on a handle anyway). A futex lock: 0 free, 1 held, 2 held
// with waiters. Its release is a plain store unless it saw waiters: a waiter that came between
// that look and the store misses its wake-up and takes the lock at its next look, 200 us later.
// A signal handler that interrupts a tap entry point on the same thread makes an inner call,
// which takes no lock; a handle that is not dumped takes none either (OrderedSlot).
class OrderGuard {
  public:
    explicit OrderGuard(unsigned i) : word_(i < kSlots ? &g_slots[i].order : nullptr) {
        if (word_ == nullptr) return;
        uint32_t c = 0;
        if (word_->compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        if (c != 2) c = word_->exchange(2, std::memory_order_acquire);
        while (c != 0) {
            FutexWait(word_, 2, 200'000);
            c = word_->exchange(2, std::memory_order_acquire);
        }
    }
    void Unlock() {
        if (word_ == nullptr) return;
        const bool waiters = word_->load(std::memory_order_relaxed) == 2;
        word_->store(0, std::memory_order_release);
        if (waiters) FutexWake(word_);
        word_ = nullptr;
    }
    ~OrderGuard() { Unlock(); }
    OrderGuard(const OrderGuard&) = delete;
    OrderGuard& operator=(const OrderGuard&) = delete;

  private:
    std::atomic<uint32_t>* word_;
};

// ---- Recording a transfer -----------------------------------------------------------------------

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

// Where channel c's samples are: the first one at `first` (null: the channel plays the format's
// silence, as alsa-lib does for a null channel), each next one `step` bytes further.
struct ChannelSource {
    const unsigned char* first;
    size_t step;
};

// Interleaves frames [first, first + n) of the channels `source(c)` into `dst`.
template <typename Source>
void Gather(unsigned char* dst, uint64_t w, Source source, snd_pcm_uframes_t first,
            snd_pcm_uframes_t n) {
    const size_t frameBytes = FrameBytesOf(w);
    const unsigned channels = ChannelsOf(w);
    const size_t sb = frameBytes / channels;
    for (unsigned c = 0; c < channels; ++c) {
        const ChannelSource ch = source(c);
        unsigned char* d = dst + c * sb;
        const unsigned char* src = ch.first + first * ch.step;
        size_t step = ch.step;
        unsigned char silence[8] = {};
        if (ch.first == nullptr) {
            snd_pcm_format_set_silence(static_cast<snd_pcm_format_t>(FormatOf(w)), silence, 1);
            src = silence;
            step = 0;
        }
        for (snd_pcm_uframes_t f = 0; f < n; ++f, src += step, d += frameBytes) {
            CopySample(d, src, sb);
        }
    }
}

// Records `frames` frames of slot `i`'s configuration `w`, moved by entry point `e`: one record,
// or pieces of kMaxPayload for a longer transfer. `fill(dst, first, n)` writes frames
// [first, first + n). Frames for which the ring has no room are counted as lost. Async-signal-safe.
template <typename Fill>
void RecordFrames(unsigned i, uint64_t w, Entry e, snd_pcm_uframes_t frames, Fill fill) {
    const size_t frameBytes = FrameBytesOf(w);
    const snd_pcm_uframes_t most = kMaxPayload / frameBytes;
    uint8_t entry = static_cast<uint8_t>(e);
    bool halfFull = false;
    for (snd_pcm_uframes_t done = 0; done < frames;) {
        const snd_pcm_uframes_t n = frames - done < most ? frames - done : most;
        const size_t bytes = n * frameBytes;
        const size_t len = RecordBytes(bytes);
        Record* r = Reserve(len, &halfFull);
        if (r == nullptr) {
            g_slots[i].lost.fetch_add(frames - done, std::memory_order_relaxed);
            break;
        }
        r->slot = static_cast<uint8_t>(i);
        r->entry = entry;
        r->flags = 0;
        r->gen = Gen(w);
        r->count = static_cast<uint32_t>(bytes);
        fill(Payload(r), done, n);
        Publish(r, kData, len);
        entry |= kContinued;
        done += n;
    }
    WakeTapThread(halfFull);  // early once the ring is half full, not to wait for its next look
    if (g_afterExit.load(std::memory_order_relaxed)) WaitCarried();
}

// The read/write entry points: the real call, then its `result` frames from `buffer` (one
// interleaved block, or the channel buffers of the n entry points) into the ring.
template <typename Fn, typename Buf>
snd_pcm_sframes_t Transfer(Entry e, Fn real, snd_pcm_t* pcm, Buf buffer, snd_pcm_uframes_t size) {
    if (real == nullptr) return -ENOSYS;
    if (!g_enabled) return real(pcm, buffer, size);
    DepthGuard depth;
    if (!depth.outermost) return real(pcm, buffer, size);
    const unsigned slot = OrderedSlot(pcm);
    OrderGuard order(slot);
    const snd_pcm_sframes_t r = real(pcm, buffer, size);
    if (r <= 0) return r;
    const int savedErrno = errno;
    uint64_t w = 0;
    const unsigned i = Dumped(pcm, slot, &w);
    if (i < kSlots) {
        const auto frames = static_cast<snd_pcm_uframes_t>(r);
        if constexpr (std::is_same_v<Buf, void**>) {
            const size_t sb = FrameBytesOf(w) / ChannelsOf(w);
            RecordFrames(
                i, w, e, frames,
                [&](unsigned char* dst, snd_pcm_uframes_t first, snd_pcm_uframes_t n) {
                    Gather(
                        dst, w,
                        [&](unsigned c) {
                            return ChannelSource{static_cast<const unsigned char*>(buffer[c]), sb};
                        },
                        first, n);
                });
        } else {
            const auto* base = static_cast<const unsigned char*>(buffer);
            const size_t frameBytes = FrameBytesOf(w);
            RecordFrames(i, w, e, frames,
                         [&](unsigned char* dst, snd_pcm_uframes_t first, snd_pcm_uframes_t n) {
                             memcpy(dst, base + first * frameBytes, n * frameBytes);
                         });
        }
    }
    order.Unlock();
    errno = savedErrno;
    return r;
}

// Records `frames` frames at `offset` of mmap `areas`: copied as one block when they are
// interleaved, else gathered. Areas whose samples are not whole bytes apart record nothing.
void RecordAreas(unsigned i, uint64_t w, const snd_pcm_channel_area_t* areas,
                 snd_pcm_uframes_t offset, snd_pcm_uframes_t frames) {
    const size_t frameBytes = FrameBytesOf(w);
    const unsigned channels = ChannelsOf(w);
    const size_t sb = frameBytes / channels;
    const auto source = [&](unsigned c) {
        if (areas[c].addr == nullptr) return ChannelSource{nullptr, 0};
        return ChannelSource{static_cast<const unsigned char*>(areas[c].addr) +
                                 (areas[c].first + offset * areas[c].step) / 8,
                             areas[c].step / 8};
    };
    bool interleaved = true;
    for (unsigned c = 0; c < channels && interleaved; ++c) {
        interleaved = areas[c].addr != nullptr && areas[c].step == frameBytes * 8 &&
                      areas[c].first % 8 == 0 && source(c).first == source(0).first + c * sb;
    }
    if (interleaved) {
        const unsigned char* base = source(0).first;
        RecordFrames(i, w, kMmapCommit, frames,
                     [&](unsigned char* dst, snd_pcm_uframes_t first, snd_pcm_uframes_t n) {
                         memcpy(dst, base + first * frameBytes, n * frameBytes);
                     });
        return;
    }
    for (unsigned c = 0; c < channels; ++c) {
        if (areas[c].addr != nullptr && (areas[c].first % 8 != 0 || areas[c].step % 8 != 0)) return;
    }
    RecordFrames(i, w, kMmapCommit, frames,
                 [&](unsigned char* dst, snd_pcm_uframes_t first, snd_pcm_uframes_t n) {
                     Gather(dst, w, source, first, n);
                 });
}

// The entry points that only raise the depth, and act on the program's own call after the real
// one: `after(result)` runs when this is the outermost call.
template <typename Fn, typename After, typename... Args>
int Wrapped(Fn real, After after, Args... args) {
    if (real == nullptr) return -ENOSYS;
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

// ---- Exit and exec ------------------------------------------------------------------------------

// The tap's exit step, registered at load after the library's exit drain: it runs after the exit
// handlers registered after the tap was loaded (all of the program's own) and before that drain.
// It ends every configuration of this process, with its closing line, and waits until the tap
// thread has handed every record to the library. What plays after it (exit handlers and static
// destructors that the program's libraries registered before the tap was loaded, or another
// thread) is dumped still: a handle that moves frames again starts a new configuration, and from
// now on each record is waited for until the tap thread has carried it, so that the drain that
// follows finds it. A child made without fork handlers has no tap thread to wait for.
void StopAtExit() {
    if (getpid() != g_self) return;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_afterExit.store(true, std::memory_order_relaxed);
    if (!g_threadStarted) {
        lock.unlock();
        WaitLinesAtExit();  // a line thread's
        return;
    }
    for (unsigned i = 0; i < kSlots; ++i) {
        snd_pcm_t* k = g_keys[i].load(std::memory_order_relaxed);
        if (k == nullptr || k == Tombstone() || !Mine(i)) continue;
        EndLocked(i);
        g_slots[i].config.store(0, std::memory_order_relaxed);
    }
    FlushAndWait(lock, 0);
}

// Around an exec call: before it, every configuration of this process ends and the tap waits
// until the library has closed the stream of each dump closed so far, FIFOs included (its writer
// thread has written every byte), for kFlushNs at most; the new image then finds them complete. If
// the exec fails, the handles that were being dumped start a new configuration each: their later
// frames go into new dumps. A vfork child (another process sharing this one's memory) only passes
// through.
class ExecGuard {
  public:
    ExecGuard() {
        if (!g_enabled || getpid() != g_self) return;
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_threadStarted) return;
        for (unsigned i = 0; i < kSlots; ++i) {
            if (!g_slots[i].active || !Mine(i)) continue;
            EndLocked(i);
            g_slots[i].config.store(Word(NextGen(&g_slots[i]), 0, 0, 0), std::memory_order_relaxed);
            ended_ |= uint64_t{1} << i;
        }
        FlushAndWait(lock, kFlushFiles);
    }
    ~ExecGuard() {
        if (ended_ == 0) return;
        const int savedErrno = errno;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (unsigned i = 0; i < kSlots; ++i) {
                snd_pcm_t* k = g_keys[i].load(std::memory_order_relaxed);
                if ((ended_ & (uint64_t{1} << i)) == 0 || k == nullptr || k == Tombstone() ||
                    !Mine(i) || g_slots[i].active) {
                    continue;
                }
                ConfigureLocked(i, k);
            }
        }
        errno = savedErrno;
    }
    ExecGuard(const ExecGuard&) = delete;
    ExecGuard& operator=(const ExecGuard&) = delete;

  private:
    uint64_t ended_ = 0;
};

// The arguments of an execl-style call, up to the null that ends them, as `execArgv`, an argv
// array on the calling frame's stack (hence a macro): one pass counts them with that null, for
// alloca, and a second copies them, leaving `ap` after the null (at the environment, for execle).
#define TAP_EXECL_ARGV(arg, ap)                                                        \
    size_t execArgc = 1;                                                               \
    va_start(ap, arg);                                                                 \
    for (const char* p = (arg); p != nullptr; p = va_arg(ap, const char*)) ++execArgc; \
    va_end(ap);                                                                        \
    char** const execArgv = static_cast<char**>(alloca(execArgc * sizeof(char*)));     \
    va_start(ap, arg);                                                                 \
    {                                                                                  \
        size_t n = 0;                                                                  \
        for (const char* p = (arg); p != nullptr; p = va_arg(ap, const char*)) {       \
            execArgv[n++] = const_cast<char*>(p);                                      \
        }                                                                              \
        execArgv[n] = nullptr;                                                         \
    }

int NoExec() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

// ---- The interposed entry points ----------------------------------------------------------------
//
// Each has the thread safety of the alsa-lib function it wraps: it may be called from any thread,
// and the tap's part is safe against concurrent calls on other handles and against concurrent
// transfers on the same handle. The transfers, snd_pcm_mmap_begin, snd_pcm_rewind and
// snd_pcm_forward are async-signal-safe in the tap's part (as far as the real call is). Failure
// behaviour, for all of them: the real function's result and errno are returned unchanged,
// whatever happens to the dump; a failed or empty transfer dumps nothing; a configuration whose
// dump cannot be opened (format the tap cannot size, directory or file that cannot be made, no
// free name, more handles than the tap tracks) logs one ERROR line under "pcm_dump_cust" (from the
// tap's thread) and is passed through until the handle's next configuration. With
// PCM_DUMP_TAP_DIR unset or empty, or in a set-user-ID or set-group-ID program, they only call the
// real function; if there is none (no alsa-lib after the tap), they return -ENOSYS.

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

// snd_pcm_hw_params: a successful one starts a new configuration (snd_pcm_set_params reaches
// it); the next transfer's frames open its dump, named for its parameters. Must not race with a
// transfer on the same handle (as in alsa-lib).
TAP_EXPORT int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    return Wrapped(
        REAL(hwParams, "snd_pcm_hw_params"),
        [pcm](int r) {
            if (r < 0) return;
            std::lock_guard<std::mutex> lock(g_mutex);
            const unsigned i = MySlot(pcm);
            if (i < kSlots) ConfigureLocked(i, pcm);
        },
        pcm, params);
}
// snd_pcm_hw_free: ends the configuration.
TAP_EXPORT int snd_pcm_hw_free(snd_pcm_t* pcm) {
    return Wrapped(
        REAL(hwFree, "snd_pcm_hw_free"),
        [pcm](int r) {
            if (r < 0) return;
            std::lock_guard<std::mutex> lock(g_mutex);
            const unsigned i = MySlot(pcm);
            if (i == kSlots) return;
            EndLocked(i);
            g_slots[i].config.store(0, std::memory_order_relaxed);
        },
        pcm);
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
// into the call's own record; a null channel dumps the format's silence.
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
    if (real == nullptr) return -ENOSYS;
    if (!g_enabled) return real(pcm, areas, offset, frames);
    DepthGuard depth;
    const int r = real(pcm, areas, offset, frames);
    if (!depth.outermost || r < 0 || areas == nullptr) return r;
    const unsigned i = MySlot(pcm);
    if (i < kSlots) g_slots[i].areas.store(*areas, std::memory_order_relaxed);
    return r;
}

// snd_pcm_mmap_commit: dumps the frames the commit reports, read from the areas of the last begin
// at `offset`, right after the real commit returns (for capture, before the device can refill that
// part of a ring that is at least two periods long).
TAP_EXPORT snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t* pcm, snd_pcm_uframes_t offset,
                                                 snd_pcm_uframes_t frames) {
    CommitFn real = REAL(commit, "snd_pcm_mmap_commit");
    if (real == nullptr) return -ENOSYS;
    if (!g_enabled) return real(pcm, offset, frames);
    DepthGuard depth;
    if (!depth.outermost) return real(pcm, offset, frames);
    const unsigned slot = OrderedSlot(pcm);
    OrderGuard order(slot);
    const snd_pcm_sframes_t r = real(pcm, offset, frames);
    if (r <= 0) return r;
    const int savedErrno = errno;
    uint64_t w = 0;
    const unsigned i = Dumped(pcm, slot, &w);
    const snd_pcm_channel_area_t* a =
        i < kSlots ? g_slots[i].areas.load(std::memory_order_relaxed) : nullptr;
    if (a != nullptr) RecordAreas(i, w, a, offset, static_cast<snd_pcm_uframes_t>(r));
    order.Unlock();
    errno = savedErrno;
    return r;
}

// snd_pcm_rewind and snd_pcm_forward: the dump stays as it is (rewound frames were handed over,
// skipped ones never were); the closing line counts the frames that alsa-lib reports as moved,
// which may be fewer than asked.
namespace {
template <typename Fn>
snd_pcm_sframes_t Moved(Fn real, snd_pcm_t* pcm, snd_pcm_uframes_t frames, uint16_t flags) {
    if (real == nullptr) return -ENOSYS;
    if (!g_enabled) return real(pcm, frames);
    DepthGuard depth;
    const snd_pcm_sframes_t r = real(pcm, frames);
    if (!depth.outermost || r <= 0) return r;
    const int savedErrno = errno;
    uint64_t w = 0;
    const unsigned i = Dumped(pcm, MySlot(pcm), &w);
    if (i < kSlots) {
        const size_t len = RecordBytes(0);
        if (Record* rec = Reserve(len)) {
            rec->slot = static_cast<uint8_t>(i);
            rec->entry = 0;
            rec->flags = flags;
            rec->gen = Gen(w);
            rec->count = static_cast<uint32_t>(r);
            Publish(rec, kRewind, len);
            WakeTapThread();
        }
    }
    errno = savedErrno;
    return r;
}
}  // namespace

TAP_EXPORT snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    return Moved(REAL(rewind, "snd_pcm_rewind"), pcm, frames, 0);
}
TAP_EXPORT snd_pcm_sframes_t snd_pcm_forward(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    return Moved(REAL(forward, "snd_pcm_forward"), pcm, frames, kForwarded);
}

// snd_pcm_close: ends the handle's configuration (its dump is closed behind its frames) and
// releases its slot, then closes the handle. The slot goes first, so that a handle opened at the
// same address afterwards gets a dump of its own. A transfer that races the close (a program
// error by alsa-lib's rules) loses at most its own frames. A handle inherited from the parent
// releases its slot only: its dump is the parent's.
TAP_EXPORT int snd_pcm_close(snd_pcm_t* pcm) {
    PcmFn real = REAL(close, "snd_pcm_close");
    if (real == nullptr) return -ENOSYS;
    if (!g_enabled) return real(pcm);
    DepthGuard depth;
    if (depth.outermost && pcm != nullptr) {
        const int savedErrno = errno;
        std::lock_guard<std::mutex> lock(g_mutex);
        const unsigned i = Find(pcm);
        if (i < kSlots) {
            if (Mine(i)) EndLocked(i);
            g_slots[i].config.store(0, std::memory_order_relaxed);
            g_slots[i].areas.store(nullptr, std::memory_order_relaxed);
            Release(i);
        }
        errno = savedErrno;
    }
    return real(pcm);
}

// The exec family: see ExecGuard. Each variant is defined, since libc's own variants call
// execve without passing through a preload.
TAP_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    ExecveFn real = REAL(execve, "execve");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(path, argv, envp);
}
TAP_EXPORT int execv(const char* path, char* const argv[]) {
    ExecvFn real = REAL(execv, "execv");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(path, argv);
}
TAP_EXPORT int execvp(const char* file, char* const argv[]) {
    ExecvFn real = REAL(execvp, "execvp");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(file, argv);
}
TAP_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    ExecveFn real = REAL(execvpe, "execvpe");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(file, argv, envp);
}
TAP_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
    FexecveFn real = REAL(fexecve, "fexecve");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(fd, argv, envp);
}
TAP_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                        int flags) {
    ExecveatFn real = REAL(execveat, "execveat");
    if (real == nullptr) return NoExec();
    ExecGuard guard;
    return real(dirfd, path, argv, envp, flags);
}
TAP_EXPORT int execl(const char* path, const char* arg, ...) {
    ExecvFn real = REAL(execv, "execv");
    if (real == nullptr) return NoExec();
    va_list ap;
    TAP_EXECL_ARGV(arg, ap)
    va_end(ap);
    ExecGuard guard;
    return real(path, execArgv);
}
TAP_EXPORT int execlp(const char* file, const char* arg, ...) {
    ExecvFn real = REAL(execvp, "execvp");
    if (real == nullptr) return NoExec();
    va_list ap;
    TAP_EXECL_ARGV(arg, ap)
    va_end(ap);
    ExecGuard guard;
    return real(file, execArgv);
}
TAP_EXPORT int execle(const char* path, const char* arg, ...) {
    ExecveFn real = REAL(execve, "execve");
    if (real == nullptr) return NoExec();
    va_list ap;
    TAP_EXECL_ARGV(arg, ap)
    auto* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    ExecGuard guard;
    return real(path, execArgv, envp);
}

#ifdef RUVU_TAP_TEST_HOOKS
// The tests' build of the tap only (tests/alsa): where the table of handles looks for `pcm` first,
// and where it is (64: nowhere).
TAP_EXPORT unsigned RuvuTapTestHome(const void* pcm) {
    return Home(static_cast<const snd_pcm_t*>(pcm));
}
TAP_EXPORT unsigned RuvuTapTestSlot(const void* pcm) {
    return Find(static_cast<const snd_pcm_t*>(pcm));
}
#endif
