// pcm_dump_cust: raw PCM dump files, written by one background thread.
//
// Callers open a stream, hand it blocks and close it (the six exported functions at the end of
// this file). Once the writer thread "pcm_dump" exists, each block is copied into a request and
// queued, and the writer thread does every fwrite and fclose in queue order; before that, writes
// and closes run on the caller's thread.
//
// The file reads top-down in the order of a block's road: the dump state, the writer thread,
// exit and fork, then open, write, close and the C entry points.

#define LOG_TAG "pcm_dump_cust"

#include "pcm_dump_cust.h"

#include <android/log.h>
#include <safe_mem_lib.h>
#include <utils/Vector.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <new>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define PCM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define PCM_LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define PCM_LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define PCM_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)

namespace {

constexpr size_t kPathCapacity = 4096;  // the working copy of a path, terminator included
constexpr mode_t kDirectoryMode = 0770;
constexpr useconds_t kPollStepUs = 10000;
constexpr int kPollSteps = 999;  // poll steps of an idle period before the writer thread blocks
constexpr time_t kCloseWaitSeconds = 2;  // how long an open waits for an earlier close of its file
constexpr time_t kExitDrainSeconds = 2;  // how long exit waits for the writer thread to catch up
constexpr long kExitGraceNs =
    250L * 1000 * 1000;  // then, how long it waits for it to leave a stream
// The stdio buffer of a dump stream on a regular file. Under a backlog the writer thread's fwrites
// of blocks land in it, and stdio writes it out in one write(2) when it fills: 17 blocks of 7680
// bytes in one system call instead of two or three calls each with stdio's default buffer, which
// is what lets the writer thread catch up with the disk. A larger buffer saves no more time: the
// page cache takes writes of this size as fast as any larger one. `pcm_bench drain` and
// `pcm_bench burst` (scripts/bench.sh) measure the writer thread's rate with it against a plain
// fwrite loop. Once a batch leaves the queue empty, the writer thread pushes the buffers out
// (PushWrittenStreams), so the buffer holds no dump's tail for longer than that.
// A FIFO or a device keeps stdio's own buffer, a page or so: one write of it never holds the
// writer thread, and every other dump with it, for longer than a reader takes to read a page.
constexpr size_t kStreamBufferSize = size_t{128} * 1024;
// How long a write tries for a busy g_pcmDumpMutex before it sleeps on it (see LockForWrite).
// Each hold is a lookup and a push, so even the last of sixteen callers that arrive at once gets
// the lock well within this; a caller that sleeps instead waits for a futex wake-up, a trip
// through the scheduler that takes far longer than the holds. `pcm_bench rivals 16` and the
// futex count of scripts/bench.sh ("16 lockstep streams") measure both.
constexpr long kWriteSpinNs = 10000;

}  // namespace

// ==== The dump state =============================================================================
//
// Every file-scope object below has one line saying what guards it, who writes it and who reads
// it, a forked child's handler (StartChildAfterFork) included; these lines are the one account of
// the state. Nothing here is ever destroyed: the writer thread never ends, and it may still use
// the state while exit-time destructors run or after the library is dlclose'd.
//
// Locks, in the order in which they are taken: g_pcmDumpMutex, then g_pcmDataNotifyMutex (a
// producer signals under both) or g_pcmDumpBatchMutex (the writer thread's take and the exit
// drain's count hold both). The writer thread never holds g_pcmDataNotifyMutex with another lock:
// it resets the predicate and waits holding that one alone. g_pcmDumpPoolMutex is always held
// alone, for one list operation. Only the fork prepare handler holds all four, in this order. The
// places that hold two say so ("held here").
//
// What is done under them: memory work and signalling; the writer thread does all its file I/O
// without any. Under g_pcmDumpMutex, beside that: the open that starts the writer thread creates
// it (pthread_create, and sched_setattr for a deadline opener); a few ERROR lines are logged
// (liblog writes each to stderr on a host, so a full stderr pipe can hold the lock), those of the
// exit drain and stop and of the writer thread's creation, while a write and a close log theirs
// after the unlock; and at exit the stop runs under it, and under g_pcmDumpBatchMutex for its
// count: it waits, bounded, for the writer thread to leave a stream, points a stuck one at
// /dev/null (open, dup3, close), and makes every other stream's descriptor non-blocking (fcntl)
// and flushes it, which never waits; see StopWriterLocked.

// One request for the writer thread, of one of the kinds below (KindOf tells them apart):
// - a data request: data is the copy of a block of size bytes (at least 1), right behind the
//   record in the block pool, closeFile false; allocated by AudioDumpFileWrite (AllocateRequest);
// - a close request: closeFile true, data null, size 0; allocated with new, with its stream at
//   open, and queued by AudioDumpFileClose;
// - the exit marker, kExitMarker: a null pointer, queued by DrainAtExit; everything queued
//   before it is done once the writer thread reaches it.
// fp is never null in the first two. A queued request belongs to the writer thread, which frees
// it once it has carried it out: a data request back to the block pool (FreeWrittenRequest), a
// close request with delete.
struct PcmDumpBuffer {
    FILE* fp;
    bool closeFile;
    void* data;
    uint32_t size;
};
constexpr PcmDumpBuffer* kExitMarker = nullptr;

enum class PcmDumpRequestKind { kData, kClose, kExit };

static PcmDumpRequestKind KindOf(const PcmDumpBuffer* request) {
    if (request == kExitMarker) return PcmDumpRequestKind::kExit;
    return request->closeFile ? PcmDumpRequestKind::kClose : PcmDumpRequestKind::kData;
}

// What the library keeps of a stream beside its registry entry, from a successful open until the
// stream is really closed. The close request is allocated at open, so that a close allocates no
// record of its own; the file's identity lets an open of the same file wait for a queued close.
// The blocks of a stream that a write dropped for want of memory (a copy or a queue chunk).
struct PcmDumpDropped {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

// A file's identity, as stat gives it.
struct PcmDumpFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const PcmDumpFileId& other) const {
        return dev == other.dev && ino == other.ino;
    }
};
struct PcmDumpFileIdHash {
    size_t operator()(const PcmDumpFileId& id) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9e3779b97f4a7c15u ^
                                     static_cast<uint64_t>(id.dev));
    }
};
using PcmDumpFileIdSet = std::unordered_multiset<PcmDumpFileId, PcmDumpFileIdHash>;

struct PcmDumpFileInfo {
    FILE* fp = nullptr;
    PcmDumpFileId file;                     // zero if fstat failed
    PcmDumpBuffer* closeRequest = nullptr;  // owned here until the close queues or frees it
    bool closing = false;          // the close is queued and the writer thread has not done it yet
    void* streamBuffer = nullptr;  // the stream's stdio buffer (or null), freed after its fclose
    PcmDumpDropped dropped;        // once closing: what its writes dropped, for the close's line
    // The node of g_pcmDumpClosingFiles that the close fills in with `file`, allocated at open so
    // that a close allocates nothing; empty once the close has put it there.
    PcmDumpFileIdSet::node_type closingNode;
};
// A list, so that a stream's record keeps its place while others come and go, and moves between
// lists, or is unlinked, in the same time whatever their length.
using PcmDumpFileInfoList = std::list<PcmDumpFileInfo>;

// What the writer thread keeps of a stream it has written, from its first block until its close:
// what it handed to stdio that may not have reached the file yet, and, once a write has failed,
// what the failure kept from the file (see WriteBlock).
struct PcmDumpWrittenStream {
    FILE* fp;
    bool regular;          // a regular file, whose descriptor's offset says what reached it
    bool failed;           // a write or a push failed: the stream is written no more
    uint64_t position;     // the bytes handed to the stream since its open
    uint64_t unpushed;     // of those, the bytes handed since the last push that succeeded
    uint64_t lost;         // the bytes that did not reach the file, once it has failed
    uint64_t laterBlocks;  // blocks not written since the failure (their bytes count in lost)
    uint64_t laterBytes;
};

// Holds a T built at load whose destructor never runs.
template <typename T>
union NeverDestroyed {
    NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
    T value;
};

// What every queued write touches, packed into three cache lines, so that a write after a quiet
// period pays for as few cache misses as it can. The writer thread shares these lines anyway: it
// takes the same mutex and swaps out the same queue, and it writes the polling flag only when a
// poll phase begins or ends. The queue is built before the registry.
//
// The mutex spins a little before it sleeps where the C library offers it (glibc's adaptive
// kind, still a plain POSIX mutex to every call that takes it): a hold is a lookup and a push,
// shorter than a trip through the kernel. That spin is short, though: glibc bounds it by the
// spins that earlier takers needed, and most takers need none. So a write, the one taker that
// runs on real-time threads that wake together, tries for the lock a while longer itself
// (LockForWrite) before it blocks.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
#define PCM_DUMP_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#else
#define PCM_DUMP_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif
struct alignas(64) PcmDumpHotState {
    pthread_mutex_t mutex = PCM_DUMP_MUTEX_INITIALIZER;
    std::atomic<bool> threadCreated{false};
    std::atomic<bool> threadPolling{false};
    NeverDestroyed<std::queue<PcmDumpBuffer*>> queue;
    NeverDestroyed<android::Vector<FILE*>> registry;
};
static PcmDumpHotState g_pcmDumpHotState;  // the block behind the five references below

// The library's lock: guards every object below that says "g_pcmDumpMutex", and the creation of
// the writer thread with the initialisation of g_pcmDataNotifyEvent and g_pcmDataNotifyMutex.
static pthread_mutex_t& g_pcmDumpMutex = g_pcmDumpHotState.mutex;
// Set (release) under g_pcmDumpMutex by the open that creates the writer thread; cleared only in
// a forked child. Read relaxed without the lock by AudioDumpFileWrite, under it by open and
// close, and with acquire by the exit drain.
static std::atomic<bool>& g_pcmDumpThreadCreated = g_pcmDumpHotState.threadCreated;
// Written relaxed, without a lock, by the writer thread; cleared by a forked child. Read by
// producers under g_pcmDumpMutex (the wake rule). True while the writer thread polls.
static std::atomic<bool>& g_pcmDumpThreadPolling = g_pcmDumpHotState.threadPolling;
// g_pcmDumpMutex. Pushed by producers and the exit drain; swapped out whole by the writer thread;
// counted at exit; emptied by a forked child (into g_pcmDumpForsaken).
static std::queue<PcmDumpBuffer*>& g_pcmDumpBufferQueue = g_pcmDumpHotState.queue.value;
// g_pcmDumpMutex. The open streams, in open order: added by open, removed by close, scanned by
// close for the entry it removes and by open for its reserved slot, emptied by a forked child
// (writes and the trace lines go by g_pcmDumpOpenStreams, which has the same streams). The
// platform's container, since the library runs where libutils is the norm; null marks a dead entry
// or an open's reserved slot (see RetireFromRegistryLocked, ReserveRegistrationLocked).
static android::Vector<FILE*>& g_pcmDumpFileVector = g_pcmDumpHotState.registry.value;
// g_pcmDumpMutex. The registry's streams again, hashed, so that a write and a close find their
// stream in the same time whether one stream is open or thousands, each with what its writes
// dropped for want of memory and its record in g_pcmDumpFileInfo: added by open (into a node that
// the open allocated before it opened the file), removed by close with the registry entry (its
// drops go to the stream's PcmDumpFileInfo), looked up and counted in by write, looked up by
// close, read by the exit stop, counted by the trace lines, emptied by a forked child.
struct PcmDumpOpenStream {
    PcmDumpDropped dropped;
    PcmDumpFileInfoList::iterator info;
};
using PcmDumpStreamHash = std::unordered_map<FILE*, PcmDumpOpenStream>;
static PcmDumpStreamHash& g_pcmDumpOpenStreams = *new PcmDumpStreamHash();
// g_pcmDumpMutex. The record of each open stream, in open order: added by open (a node that the
// open allocated before it opened the file), erased by a direct close, moved to
// g_pcmDumpClosingInfo by a queued close, found through g_pcmDumpOpenStreams, read by the exit
// stop, dropped by a forked child.
static PcmDumpFileInfoList& g_pcmDumpFileInfo = *new PcmDumpFileInfoList();
// g_pcmDumpMutex. The record of each stream whose close is queued, until its fclose, in the order
// in which the closes were queued, which is the order in which the writer thread carries them
// out: so the record of the close it has just done is the first for its stream, at the front.
// Added by a queued close, erased by the writer thread after the fclose, scanned by an open of a
// file for a queued close of it while g_pcmDumpClosingUnhashed counts any, read by the exit stop,
// dropped by a forked child.
static PcmDumpFileInfoList& g_pcmDumpClosingInfo = *new PcmDumpFileInfoList();
// g_pcmDumpMutex. The file of each record of g_pcmDumpClosingInfo again (one element per record),
// so that an open finds a queued close of its file in the same time however many are queued: put
// there by a queued close (the record's node), erased by the writer thread with the record,
// looked up by open, emptied by a forked child.
static PcmDumpFileIdSet& g_pcmDumpClosingFiles = *new PcmDumpFileIdSet();
// g_pcmDumpMutex. The records of g_pcmDumpClosingInfo whose file could not be put in
// g_pcmDumpClosingFiles (its buckets could not grow): while there are any, an open scans the
// records as well. Raised by close, lowered by the writer thread, reset by a forked child.
static size_t g_pcmDumpClosingUnhashed = 0;
// g_pcmDumpMutex. The opens between their reservation and their registration (see
// ReserveRegistrationLocked): raised and lowered by open, reset by a forked child, which has none.
static size_t g_pcmDumpOpensInFlight = 0;
// g_pcmDumpMutex. Written by the open that creates the writer thread; read by nothing.
static pthread_t g_pcmDumpThreadHandle;

// The idle writer thread's wait, in two cache lines of their own that only signalling producers
// share with it: it waits on the condition with the mutex, for the predicate, which producers set
// under that mutex and the writer thread resets. The condition and the mutex are initialised
// again by the open that creates the writer thread, and the condition in a forked child.
struct alignas(64) PcmDumpNotifyState {
    pthread_cond_t event = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool pending = false;
};
static PcmDumpNotifyState g_pcmDumpNotifyState;  // the block behind the three references below
static pthread_cond_t& g_pcmDataNotifyEvent = g_pcmDumpNotifyState.event;
static pthread_mutex_t& g_pcmDataNotifyMutex = g_pcmDumpNotifyState.mutex;
// g_pcmDataNotifyMutex. Set by producers; reset by the writer thread and a forked child.
static bool& g_pcmDataNotifyPending = g_pcmDumpNotifyState.pending;

// Waited on with g_pcmDumpMutex by an open of a file whose close is queued and by the exit
// drain and stop; broadcast by the writer thread when it has finished a queued close, reached the
// exit marker or parked (ChangeAndBroadcastRetire); initialised again by a forked child.
static pthread_cond_t g_pcmDumpRetireEvent = PTHREAD_COND_INITIALIZER;
// g_pcmDumpMutex. Set by the writer thread at the exit marker; cleared by a forked child; read by
// the exit drain.
static bool g_pcmDumpExitDrained;
// g_pcmDumpMutex. Set by the writer thread when it parks; cleared by a forked child; read by the
// exit stop.
static bool g_pcmDumpWriterParked;

// The requests that the writer thread has taken from the queue and not yet carried out, front
// first. Changed (swapped, popped) by the writer thread under g_pcmDumpBatchMutex, and read by it
// without the lock; counted by the exit drain under the lock; emptied by a forked child. A global,
// not a local of the thread, so that what it holds stays reachable.
static std::queue<PcmDumpBuffer*>& g_pcmDumpWriterBatch =
    (new NeverDestroyed<std::queue<PcmDumpBuffer*>>())->value;
// Guards the changes of g_pcmDumpWriterBatch, g_pcmDumpWrittenStreams and g_pcmDumpWrittenIndex,
// so that a child never
// inherits them half changed, and the exit drain's count and the exit stop's settling of the
// streams (see StopWriterLocked). Nothing else is done under it.
static pthread_mutex_t g_pcmDumpBatchMutex = PTHREAD_MUTEX_INITIALIZER;
// A stream's entry from the writer thread's first block for it to its close. Entries are added and
// erased by the writer thread under g_pcmDumpBatchMutex; their fields are written and read by it
// without the lock. Emptied by a forked child.
static std::vector<PcmDumpWrittenStream>& g_pcmDumpWrittenStreams =
    *new std::vector<PcmDumpWrittenStream>();
// Each entry's index in g_pcmDumpWrittenStreams, by stream, so that the writer thread finds a
// block's entry in the same time whether it has written one stream or thousands. Changed with the
// entries (the same lock, the same writer), read by the writer thread without the lock and by the
// exit stop under it; emptied by a forked child.
using PcmDumpWrittenIndex = std::unordered_map<FILE*, size_t>;
static PcmDumpWrittenIndex& g_pcmDumpWrittenIndex = *new PcmDumpWrittenIndex();

// No lock. The stream that the writer thread is working on, or 0, with kClosingBit once its
// fclose may have begun: written by the writer thread, read by the exit stop; read and reset by a
// forked child. Only the writer thread's announce (EnterStream) and the exit stop's loads are
// sequentially consistent, the pairing EnterStream describes; the writer thread's reset after a
// stream is a release store, EnterStream's undo and the child's accesses are relaxed.
static std::atomic<uintptr_t> g_pcmDumpWriterStream{0};
constexpr uintptr_t kClosingBit = 1;  // FILE objects are aligned, so the bit is free
// No lock. Set by the exit stop and read by EnterStream, both sequentially consistent (the same
// pairing); the writer thread's check between two requests is relaxed; cleared, relaxed, by a
// forked child. Once set, the writer thread touches no stream, and stdio's exit flush owns them.
static std::atomic<bool> g_pcmDumpStopped{false};

// Only a forked child, single-threaded, touches it: the requests it inherited, which belong to
// the parent. Kept reachable and never freed, since freeing would copy the pages of every block.
static std::deque<PcmDumpBuffer*>& g_pcmDumpForsaken = *new std::deque<PcmDumpBuffer*>();

// ==== Operations on the state ====================================================================

static struct timespec DeadlineAfter(time_t seconds, long nanoseconds = 0) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    deadline.tv_nsec += nanoseconds;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

static bool IsBefore(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits on g_pcmDumpRetireEvent, holding g_pcmDumpMutex; false once the deadline has passed.
static bool WaitForRetireLocked(const struct timespec& deadline) {
    return pthread_cond_clockwait(&g_pcmDumpRetireEvent, &g_pcmDumpMutex, CLOCK_MONOTONIC,
                                  &deadline) != ETIMEDOUT;
}

// The wake rule: queue `request` and wake the writer thread unless it is polling. The caller holds
// g_pcmDumpMutex. False, with nothing queued, when the queue cannot grow.
static bool QueueRequestLocked(PcmDumpBuffer* request) {
    try {
        g_pcmDumpBufferQueue.push(request);
    } catch (...) {
        return false;
    }
    // Relaxed is enough; why, and how this pairs with the writer thread's idle steps: see
    // PCMDumpThread.
    if (!g_pcmDumpThreadPolling.load(std::memory_order_relaxed)) {
        // Held here: g_pcmDumpMutex, then g_pcmDataNotifyMutex.
        pthread_mutex_lock(&g_pcmDataNotifyMutex);
        g_pcmDataNotifyPending = true;
        pthread_cond_signal(&g_pcmDataNotifyEvent);
        pthread_mutex_unlock(&g_pcmDataNotifyMutex);
    }
    return true;
}

static ssize_t FindStreamLocked(FILE* fp) {
    for (size_t i = 0; i < g_pcmDumpFileVector.size(); ++i) {
        if (g_pcmDumpFileVector[i] == fp) return static_cast<ssize_t>(i);
    }
    return -1;
}

static bool IsClosePendingLocked(const PcmDumpFileId& file) {
    if (g_pcmDumpClosingFiles.count(file) > 0) return true;
    if (g_pcmDumpClosingUnhashed == 0) return false;
    for (const PcmDumpFileInfo& info : g_pcmDumpClosingInfo) {
        if (info.file == file) return true;
    }
    return false;
}

static void UpdateWarmTargetLocked();  // see The block pool

static void EraseFileInfoLocked(PcmDumpFileInfoList* list, PcmDumpFileInfoList::iterator info) {
    list->erase(info);
    UpdateWarmTargetLocked();
}

// What a spinning thread runs between two tries of a lock: it tells the core that this is a spin
// (and, on a core shared by two threads, lets the other one run).
static inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Takes `mutex` for a caller's write: tries it, backing off between tries, for up to
// kWriteSpinNs, and only then blocks on it, so that a write whose lock is held for a short
// operation does not sleep in the kernel for it. An uncontended take pays one try, as a lock
// would cost, and reads no clock.
static void LockSpinning(pthread_mutex_t* mutex) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    const struct timespec deadline = DeadlineAfter(0, kWriteSpinNs);
    for (int backoff = 1;; backoff = std::min(backoff * 2, 64)) {
        for (int i = 0; i < backoff; ++i) CpuRelax();
        if (pthread_mutex_trylock(mutex) == 0) return;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!IsBefore(now, deadline)) break;
    }
    pthread_mutex_lock(mutex);
}

// Under g_pcmDumpMutex, applies `change` to the state and wakes every waiter on
// g_pcmDumpRetireEvent: the writer thread has finished a close, reached the exit marker or parked.
template <typename Change>
static void ChangeAndBroadcastRetire(Change change) {
    pthread_mutex_lock(&g_pcmDumpMutex);
    change();
    pthread_cond_broadcast(&g_pcmDumpRetireEvent);
    pthread_mutex_unlock(&g_pcmDumpMutex);
}

// ==== The block pool =============================================================================
//
// Data requests, each a record with its copy of the block behind it, come from memory that the
// library maps itself, not from the C library's allocator:
// - every thread that writes bumps a pointer through a 1 MiB chunk of its own, taken from a small
//   cache of warm chunks (mapped and touched ahead), so a write takes no allocator lock, meets no
//   other caller's, and makes no system call while the cache holds a chunk: an open tops the
//   cache up on the opener's thread, to one chunk per open stream (kWarmChunks at most), and the
//   writer thread tops it up again after each batch (RefillWarmChunks). Only a thread that finds
//   the cache empty maps a chunk itself;
// - the writer thread frees each request once written, counting the chunk's bytes down; a chunk
//   whose owner has moved on and whose requests are all written goes back to the warm cache, or,
//   past kWarmChunks, back to the system at once;
// - a block too large for a chunk gets a mapping of its own, reused once written for a later
//   large block of about its size (kWarmLargeBytes of them are kept) or unmapped.
// So the memory of a backlog goes back to the system as it is written, by calls that hold no lock
// a caller takes, where the C library's allocator would keep it until a trim walked every arena
// under its lock, holding up any caller's allocation for the whole walk (pcm_bench_trim,
// bench/trim_bench.cpp, measures a caller's writes while a backlog's memory goes back). What an
// unmap can still cost a caller (it holds the process's memory map, and with it page faults):
// docs/behaviour.md, Real-time use. And the writer thread's frees take no caller's arena lock.
//
// Chunks and large mappings are aligned to kChunkBytes, and a request's record lies in the first
// kChunkBytes of its mapping, so the record's address rounded down finds its chunk.
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kChunkHeaderBytes = 64;
constexpr size_t kRequestAlign = 64;                    // each request starts a cache line
constexpr size_t kRecordSlotBytes = 32;                 // the record; the copy follows it
constexpr size_t kLargeRequestBytes = kChunkBytes / 4;  // from here on, a mapping of its own
constexpr size_t kWarmChunks = 16;                      // 16 MiB kept for reuse, touched and ready
constexpr size_t kWarmLargeBytes = size_t{16} << 20;    // large mappings kept for reuse, in all
// Added to a chunk's pending count while its owner may still allocate from it, so that the count
// reaches 0 only once the owner has let go and every request from it is freed.
constexpr int64_t kChunkOpenBias = int64_t{1} << 62;
static_assert(sizeof(PcmDumpBuffer) <= kRecordSlotBytes, "the record fits its slot");

struct alignas(64) PcmDumpChunk {
    // Bytes handed out and not yet freed, plus kChunkOpenBias while the owner holds the chunk.
    // Raised by the owner, lowered by whoever frees a request (the writer thread, or a producer
    // whose block could not be queued) and by the owner when it lets go; whoever brings it to 0
    // releases the chunk.
    std::atomic<int64_t> pending;
    size_t offset;       // the owner's: where its next request goes
    size_t mapped;       // the mapping's size: kChunkBytes, or more for a large request
    PcmDumpChunk* next;  // in a warm cache, under g_pcmDumpPoolMutex
};
static_assert(sizeof(PcmDumpChunk) <= kChunkHeaderBytes, "the header fits its slot");

// Guards the warm caches, lists of free chunks and of free large mappings. Taken only to push or
// pop one of them (or to find the large one that fits, among a few), by a writing thread that
// needs one, by the thread that frees one and by an open or the writer thread that tops the cache
// up; fork takes it last.
static pthread_mutex_t g_pcmDumpPoolMutex = PTHREAD_MUTEX_INITIALIZER;
static PcmDumpChunk* g_pcmDumpWarmChunks = nullptr;  // g_pcmDumpPoolMutex
static size_t g_pcmDumpWarmChunkCount = 0;           // g_pcmDumpPoolMutex
static PcmDumpChunk* g_pcmDumpWarmLarge = nullptr;   // g_pcmDumpPoolMutex
static size_t g_pcmDumpWarmLargeBytes = 0;           // g_pcmDumpPoolMutex: their mapped bytes
// No lock. The warm chunks the cache should hold: one per open stream, kWarmChunks at most.
// Written by open and close under g_pcmDumpMutex, read relaxed by whoever tops the cache up.
static std::atomic<size_t> g_pcmDumpWarmTarget{0};
// Each writing thread's current chunk; its destructor lets go of the chunk when the thread ends.
// Created at load; if that fails, threads bump through a chunk only for one request at a time.
static pthread_key_t g_pcmDumpChunkKey;
static bool g_pcmDumpChunkKeyCreated = false;

static size_t RequestBytes(uint32_t size) {
    return (kRecordSlotBytes + size + kRequestAlign - 1) & ~(kRequestAlign - 1);
}

// Maps `bytes` (a whole number of pages), aligned to kChunkBytes; null if the system refuses.
static PcmDumpChunk* MapChunk(size_t bytes) {
    if (bytes > SIZE_MAX - kChunkBytes) return nullptr;
    void* raw = mmap(nullptr, bytes + kChunkBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(raw) & (kChunkBytes - 1);
    const size_t head = misalignment == 0 ? 0 : kChunkBytes - misalignment;
    char* const aligned = static_cast<char*>(raw) + head;
    if (head > 0) munmap(raw, head);
    const size_t tail = kChunkBytes - head;
    if (tail > 0) munmap(aligned + bytes, tail);
    PcmDumpChunk* chunk = new (aligned) PcmDumpChunk();
    chunk->mapped = bytes;
    return chunk;
}

// Takes g_pcmDumpPoolMutex for a writing thread: see LockSpinning.
static void LockPool() {
    LockSpinning(&g_pcmDumpPoolMutex);
}

// A chunk whose requests are all freed and whose owner has let go: back to a warm cache, or to
// the system.
static void ReleaseChunk(PcmDumpChunk* chunk) {
    pthread_mutex_lock(&g_pcmDumpPoolMutex);
    bool kept;
    if (chunk->mapped == kChunkBytes) {
        kept = g_pcmDumpWarmChunkCount < kWarmChunks;
        if (kept) {
            chunk->next = g_pcmDumpWarmChunks;
            g_pcmDumpWarmChunks = chunk;
            ++g_pcmDumpWarmChunkCount;
        }
    } else {
        kept = g_pcmDumpWarmLargeBytes + chunk->mapped <= kWarmLargeBytes;
        if (kept) {
            chunk->next = g_pcmDumpWarmLarge;
            g_pcmDumpWarmLarge = chunk;
            g_pcmDumpWarmLargeBytes += chunk->mapped;
        }
    }
    pthread_mutex_unlock(&g_pcmDumpPoolMutex);
    if (!kept) munmap(chunk, chunk->mapped);
}

static void LowerPending(PcmDumpChunk* chunk, int64_t bytes) {
    if (chunk->pending.fetch_sub(bytes, std::memory_order_acq_rel) == bytes) ReleaseChunk(chunk);
}

// The owner lets go of its chunk: from now on the last free releases it.
static void LetGoOfChunk(void* chunk) {
    if (chunk != nullptr) LowerPending(static_cast<PcmDumpChunk*>(chunk), kChunkOpenBias);
}

// Writes to every page of a fresh mapping, so that the copies made into it later find its pages
// in place: the first touch of a page is a fault that zeroes it, in the kernel.
static void Touch(PcmDumpChunk* chunk) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    volatile char* const bytes = reinterpret_cast<volatile char*>(chunk);
    for (size_t offset = kChunkHeaderBytes; offset < chunk->mapped; offset += page) {
        bytes[offset] = 0;
    }
}

// Maps and touches chunks until the warm cache holds g_pcmDumpWarmTarget of them, with no lock
// held while it does: on the opener's thread at open, on the writer thread after a batch.
static void RefillWarmChunks() {
    for (;;) {
        pthread_mutex_lock(&g_pcmDumpPoolMutex);
        const bool wanting =
            g_pcmDumpWarmChunkCount < g_pcmDumpWarmTarget.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&g_pcmDumpPoolMutex);
        if (!wanting) return;
        PcmDumpChunk* chunk = MapChunk(kChunkBytes);
        if (chunk == nullptr) return;  // no memory: writers map their own, or drop blocks
        Touch(chunk);
        ReleaseChunk(chunk);
    }
}

// The warm chunks to keep ready follow the streams: one per stream, kWarmChunks at most. Holding
// g_pcmDumpMutex, after a change of g_pcmDumpFileInfo or g_pcmDumpClosingInfo.
static void UpdateWarmTargetLocked() {
    g_pcmDumpWarmTarget.store(
        std::min(g_pcmDumpFileInfo.size() + g_pcmDumpClosingInfo.size(), kWarmChunks),
        std::memory_order_relaxed);
}

static PcmDumpChunk* TakeChunk() {
    LockPool();
    PcmDumpChunk* chunk = g_pcmDumpWarmChunks;
    if (chunk != nullptr) {
        g_pcmDumpWarmChunks = chunk->next;
        --g_pcmDumpWarmChunkCount;
    }
    pthread_mutex_unlock(&g_pcmDumpPoolMutex);
    if (chunk == nullptr) chunk = MapChunk(kChunkBytes);
    if (chunk == nullptr) return nullptr;
    chunk->offset = kChunkHeaderBytes;
    chunk->pending.store(kChunkOpenBias, std::memory_order_relaxed);
    return chunk;
}

// A mapping for one large request of `bytes`, with its header: a warm one of at least that size
// and at most a quarter more, the smallest such, or a fresh one.
static PcmDumpChunk* TakeLargeMapping(size_t bytes) {
    LockPool();
    PcmDumpChunk** best = nullptr;
    for (PcmDumpChunk** at = &g_pcmDumpWarmLarge; *at != nullptr; at = &(*at)->next) {
        const size_t mapped = (*at)->mapped;
        if (mapped >= bytes && mapped - bytes <= bytes / 4 &&
            (best == nullptr || mapped < (*best)->mapped)) {
            best = at;
        }
    }
    PcmDumpChunk* chunk = nullptr;
    if (best != nullptr) {
        chunk = *best;
        *best = chunk->next;
        g_pcmDumpWarmLargeBytes -= chunk->mapped;
    }
    pthread_mutex_unlock(&g_pcmDumpPoolMutex);
    if (chunk == nullptr) chunk = MapChunk(bytes);
    if (chunk == nullptr) return nullptr;
    chunk->offset = kChunkHeaderBytes;
    chunk->pending.store(0, std::memory_order_relaxed);
    return chunk;
}

// Puts a request of `bytes` (counted already) at the chunk's offset.
static PcmDumpBuffer* PlaceRequest(PcmDumpChunk* chunk, size_t bytes) {
    void* at = reinterpret_cast<char*>(chunk) + chunk->offset;
    chunk->offset += bytes;
    PcmDumpBuffer* request = new (at) PcmDumpBuffer();
    request->data = static_cast<char*>(at) + kRecordSlotBytes;
    return request;
}

// A data request for a block of `size` bytes: the record, with `data` pointing at room for the
// copy behind it, the other fields unset. Null if no memory can be had.
static PcmDumpBuffer* AllocateRequest(uint32_t size) {
    // Only where size_t is 32 bits can the request's size overflow; no such block fits there.
    if (uint64_t{size} + kRecordSlotBytes + kRequestAlign + 2 * kChunkBytes > SIZE_MAX) {
        return nullptr;
    }
    const size_t bytes = RequestBytes(size);
    PcmDumpChunk* chunk;
    if (bytes > kLargeRequestBytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        chunk = TakeLargeMapping((kChunkHeaderBytes + bytes + page - 1) & ~(page - 1));
        if (chunk == nullptr) return nullptr;
    } else {
        chunk = g_pcmDumpChunkKeyCreated
                    ? static_cast<PcmDumpChunk*>(pthread_getspecific(g_pcmDumpChunkKey))
                    : nullptr;
        if (chunk != nullptr) {
            // Counted first: if the chunk had nothing pending, every request from it is written
            // and freed (the acquire pairs with the free's release), and this one starts again at
            // its beginning, whose lines the last copies left in the cache. While the writer
            // thread keeps up, a caller so reuses the same few pages for good.
            const int64_t before =
                chunk->pending.fetch_add(static_cast<int64_t>(bytes), std::memory_order_acq_rel);
            if (before == kChunkOpenBias) chunk->offset = kChunkHeaderBytes;
            if (chunk->offset + bytes <= kChunkBytes) return PlaceRequest(chunk, bytes);
            // No room: not counted after all (the open bias keeps the count from reaching 0).
            chunk->pending.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
        }
        PcmDumpChunk* fresh = TakeChunk();
        if (fresh == nullptr) return nullptr;  // the old chunk stays, for smaller blocks
        if (g_pcmDumpChunkKeyCreated && pthread_setspecific(g_pcmDumpChunkKey, fresh) == 0) {
            LetGoOfChunk(chunk);
        } else {
            // Nowhere to keep it: this request is its only one.
            fresh->pending.fetch_sub(kChunkOpenBias, std::memory_order_relaxed);
        }
        chunk = fresh;
    }
    // Relaxed: the request reaches the thread that frees it through g_pcmDumpMutex.
    chunk->pending.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    return PlaceRequest(chunk, bytes);
}

static PcmDumpChunk* ChunkOf(const PcmDumpBuffer* request) {
    const uintptr_t within = reinterpret_cast<uintptr_t>(request) & (kChunkBytes - 1);
    return reinterpret_cast<PcmDumpChunk*>(
        const_cast<char*>(reinterpret_cast<const char*>(request)) - within);
}

// Frees a request that was never queued.
static void FreeRequest(PcmDumpBuffer* request) {
    LowerPending(ChunkOf(request), static_cast<int64_t>(RequestBytes(request->size)));
}

// The writer thread's frees, gathered per chunk: consecutive written requests of one chunk are
// counted down together, when the next one is of another chunk or the batch is done. So the
// chunk's count is not handed back and forth between the writer thread's core and the caller's
// on every block. Only the writer thread touches it, and a forked child, which drops it.
static PcmDumpChunk* g_pcmDumpWrittenChunk = nullptr;
static int64_t g_pcmDumpWrittenBytes = 0;

static void FlushWrittenRequests() {
    if (g_pcmDumpWrittenChunk != nullptr)
        LowerPending(g_pcmDumpWrittenChunk, g_pcmDumpWrittenBytes);
    g_pcmDumpWrittenChunk = nullptr;
    g_pcmDumpWrittenBytes = 0;
}

static void FreeWrittenRequest(PcmDumpBuffer* request) {
    PcmDumpChunk* chunk = ChunkOf(request);
    if (chunk != g_pcmDumpWrittenChunk) FlushWrittenRequests();
    g_pcmDumpWrittenChunk = chunk;
    g_pcmDumpWrittenBytes += static_cast<int64_t>(RequestBytes(request->size));
}

// ==== The writer thread ==========================================================================

// The CPUs the process may use: those of its main thread, on which a service manager's or
// taskset's mask is set and which every thread it starts inherits, or, once the main thread has
// ended, those the thread that loaded the library had (g_pcmDumpLoadCpus). False if neither is
// known.
//
// g_pcmDumpLoadCpus: written once, at load; read by the open that starts the writer thread.
static cpu_set_t g_pcmDumpLoadCpus;
static bool ProcessCpus(cpu_set_t* cpus) {
    if (sched_getaffinity(getpid(), sizeof *cpus, cpus) == 0) return true;
    *cpus = g_pcmDumpLoadCpus;
    return CPU_COUNT(cpus) > 0;
}

// The writer thread's scheduling: the time-sharing policy at priority 0 on the process's CPUs,
// whatever the opening thread runs with. It would otherwise inherit both from the first opener,
// which is often an audio thread: a real-time writer thread writing a backlog delays every audio
// callback of its CPUs, and a writer thread pinned to the opener's CPUs competes with it there.
// A process narrowed to some CPUs keeps its writer thread on them.
struct PcmDumpWriterSetup {
    bool setInThread;  // the creation could not apply the attributes: the thread sets them itself
    bool cpusKnown;
    cpu_set_t cpus;
};
// Written by the open that creates the writer thread, before pthread_create; read by the new
// thread, once, as it starts.
static PcmDumpWriterSetup g_pcmDumpWriterSetup;

// What the writer thread sets itself as it starts: its nice value always (SCHED_OTHER keeps the
// opener's, and an audio thread's is often negative), and, when its creation could not apply
// them (a sandbox whose seccomp filter refuses sched_setscheduler or sched_setaffinity), its
// policy and CPUs. What the system refuses is logged at WARN, and the thread runs on with what it
// inherited.
static void SetUpWriterThread() {
    if (g_pcmDumpWriterSetup.setInThread) {
        struct sched_param param = {};
        param.sched_priority = 0;
        if (sched_setscheduler(0, SCHED_OTHER, &param) != 0) {
            PCM_LOGW("%s(), cannot set the time-sharing policy, it keeps the opener's: %s",
                     "PCMDumpThread", strerror(errno));
        }
        if (g_pcmDumpWriterSetup.cpusKnown && sched_setaffinity(0, sizeof g_pcmDumpWriterSetup.cpus,
                                                                &g_pcmDumpWriterSetup.cpus) != 0) {
            PCM_LOGW("%s(), cannot set the process's CPUs, it keeps the opener's: %s",
                     "PCMDumpThread", strerror(errno));
        }
    }
    // An unprivileged process may not lower a nice value: an opener above 0 passes its own on.
    if (setpriority(PRIO_PROCESS, 0 /* this thread */, 0) != 0) {
        const int error = errno;
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        PCM_LOGW("%s(), cannot set nice 0, it keeps the opener's %d: %s", "PCMDumpThread", nice,
                 strerror(error));
    }
}

// Announces that the writer thread is about to touch `fp` (to write, or, with `closing`, to
// fclose it), unless exit has stopped it. The store and the load are sequentially consistent,
// as are the exit drain's store of g_pcmDumpStopped and its load of g_pcmDumpWriterStream: so
// either this call sees the stop and touches nothing, or the drain sees this stream and keeps
// its hands off it.
static bool EnterStream(FILE* fp, bool closing) {
    g_pcmDumpWriterStream.store(reinterpret_cast<uintptr_t>(fp) | (closing ? kClosingBit : 0));
    if (!g_pcmDumpStopped.load()) return true;
    g_pcmDumpWriterStream.store(0, std::memory_order_relaxed);
    return false;
}

// Where the writer thread ends up once exit has stopped it: it tells the exit drain, and then
// waits for the process to end.
[[noreturn]] static void Park() {
    ChangeAndBroadcastRetire([] { g_pcmDumpWriterParked = true; });
    for (;;) pause();
}

static PcmDumpWrittenStream* FindWrittenStream(FILE* fp) {
    const auto found = g_pcmDumpWrittenIndex.find(fp);
    return found == g_pcmDumpWrittenIndex.end() ? nullptr : &g_pcmDumpWrittenStreams[found->second];
}

// Starts the entry of a stream at the writer thread's first block for it; null if there is no
// memory for it. The stream may hold bytes already, of direct-mode writes made before the writer
// thread existed. A stream whose error indicator is set failed before (a direct-mode write, or a
// failure that could not be recorded): it is written no more.
static PcmDumpWrittenStream* AddWrittenStream(FILE* fp) {
    const int fd = fileno(fp);
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t offset = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    const uint64_t buffered = __fpending(fp);
    const uint64_t position = static_cast<uint64_t>(std::max<off_t>(offset, 0)) + buffered;
    const PcmDumpWrittenStream entry = {fp, offset >= 0, ferror(fp) != 0, position, buffered, 0, 0,
                                        0};
    PcmDumpWrittenStream* added = nullptr;
    pthread_mutex_lock(&g_pcmDumpBatchMutex);
    try {
        g_pcmDumpWrittenStreams.push_back(entry);
        try {
            g_pcmDumpWrittenIndex.emplace(fp, g_pcmDumpWrittenStreams.size() - 1);
            added = &g_pcmDumpWrittenStreams.back();
        } catch (...) {
            g_pcmDumpWrittenStreams.pop_back();
        }
    } catch (...) {
    }
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);
    return added;
}

// The failure line of a stream: `written` is what fwrite returned for the block, 0 for a push.
static void LogWriteFailure(FILE* fp, size_t written, int error) {
    PCM_LOGE("%s(), fwrite error, write size %zu, stream %p: %s", "PCMDumpThread", written,
             static_cast<void*>(fp), strerror(error));
}

// After the first failed write or push of a stream: drops whatever stdio still holds for it
// (glibc drops the bytes of a failed flush itself, but a C library may keep them for a later
// flush, which would write them behind a gap) and counts what did not reach the file. For a
// regular file that is what its descriptor's offset falls short of the bytes handed to the
// stream; for a FIFO or a device, every byte handed since the last push that succeeded, some of
// which the sink may have taken before the failure.
static void FailStream(PcmDumpWrittenStream* written) {
    __fpurge(written->fp);
    written->failed = true;
    written->lost = written->unpushed;
    if (written->regular) {
        const off_t offset = lseek(fileno(written->fp), 0, SEEK_CUR);
        if (offset >= 0 && static_cast<uint64_t>(offset) <= written->position) {
            written->lost = written->position - static_cast<uint64_t>(offset);
        }
    }
    written->unpushed = 0;
}

// A block of a stream that has no entry, for want of memory: pushed at once, since no push would
// find it later. After a failure the stream's error indicator keeps it from being written again.
static void WriteUntracked(FILE* fp, const void* data, uint32_t size) {
    if (ferror(fp) != 0) return;
    errno = 0;
    const size_t written = fwrite(data, 1, size, fp);
    if (written == size && fflush(fp) == 0) return;
    LogWriteFailure(fp, written == size ? 0 : written, errno);
    __fpurge(fp);
}

// Writes one block of a data request, unless the stream has failed a write before. After a failed
// write the file ends where the failure left it: writing on (when a full disk frees space, or a
// reader comes back) would leave a hole in the middle of the dump, at no block or frame boundary,
// and shift everything after it. So the first failure is logged, whatever stdio still holds for
// the stream is dropped (FailStream), and from then on the stream is not written, so the file
// holds exactly a prefix of the bytes handed to the library, whatever the stream's buffer size.
static void WriteBlock(FILE* fp, const void* data, uint32_t size) {
    PcmDumpWrittenStream* written = FindWrittenStream(fp);
    if (written == nullptr && (written = AddWrittenStream(fp)) == nullptr) {
        WriteUntracked(fp, data, size);
        return;
    }
    if (written->failed) {
        ++written->laterBlocks;
        written->laterBytes += size;
        written->lost += size;
        return;
    }
    written->position += size;
    written->unpushed += size;
    errno = 0;
    const size_t count = fwrite(data, 1, size, fp);
    if (count == size) return;
    LogWriteFailure(fp, count, errno);
    FailStream(written);
}

// Pushes out to the kernel what stdio holds of every stream written since its last push, holding
// no lock: once a batch has left the queue empty, and at the exit marker. So while the writer
// thread keeps up, what it has taken reaches the file, or a FIFO's reader, within a poll step, and
// a host that dies or execs loses only what it queued in its last period or two; under a backlog
// there is no push, and the buffers go out whole as they fill. A stream announces itself as for a
// write (EnterStream), so that the exit stop and a fork see where the writer thread is.
static void PushWrittenStreams() {
    for (PcmDumpWrittenStream& written : g_pcmDumpWrittenStreams) {
        if (written.failed || written.unpushed == 0) continue;
        if (!EnterStream(written.fp, false)) Park();
        errno = 0;
        if (fflush(written.fp) == 0) {
            written.unpushed = 0;
        } else {
            LogWriteFailure(written.fp, 0, errno);
            FailStream(&written);
        }
        g_pcmDumpWriterStream.store(0, std::memory_order_release);
    }
}

// The close of a stream that the writer thread has written, once its fclose is done: reports
// what a failure kept from the file, and forgets the stream.
// `name` is the stream as %p prints it.
static void ForgetWrittenStream(PcmDumpWrittenStream* written, const char* name) {
    if (written->failed) {
        PCM_LOGE(
            "%s(), write to %s failed earlier, %llu later blocks (%llu bytes) not written, "
            "%llu bytes lost in all",
            "PCMDumpThread", name, static_cast<unsigned long long>(written->laterBlocks),
            static_cast<unsigned long long>(written->laterBytes),
            static_cast<unsigned long long>(written->lost));
    }
    // The entries' order means nothing, so the last one takes this one's place.
    const size_t index = static_cast<size_t>(written - g_pcmDumpWrittenStreams.data());
    pthread_mutex_lock(&g_pcmDumpBatchMutex);
    g_pcmDumpWrittenIndex.erase(written->fp);
    if (index + 1 != g_pcmDumpWrittenStreams.size()) {
        *written = g_pcmDumpWrittenStreams.back();
        g_pcmDumpWrittenIndex.find(written->fp)->second = index;
    }
    g_pcmDumpWrittenStreams.pop_back();
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);
}

// Carries out one request and frees it. False, once exit has stopped the writer thread: the
// request is then left as it is, and the stream untouched.
static bool CarryOut(PcmDumpBuffer* request) {
    const PcmDumpRequestKind kind = KindOf(request);
    FILE* const fp = request->fp;
    if (!EnterStream(fp, false)) return false;
    if (kind == PcmDumpRequestKind::kData) WriteBlock(fp, request->data, request->size);
    if (kind == PcmDumpRequestKind::kClose) {
        PcmDumpWrittenStream* const written = FindWrittenStream(fp);
        PCM_LOGI("in %s(), file ptr close: %p", "PCMDumpThread", fp);
        // The flush is what fclose would do first anyway. Done apart, it empties the buffer
        // before the stream is marked as closing, so a process forked from then on holds no
        // copy of this stream's bytes that its exit could write again, and what it could not
        // write is counted while the descriptor still says how far the file got.
        errno = 0;
        const bool flushed = fflush(fp) == 0;
        int error = errno;
        if (!flushed) {
            if (written != nullptr && !written->failed) {
                FailStream(written);
            } else {
                __fpurge(fp);
            }
        }
        if (!EnterStream(fp, true)) return false;
        const uintptr_t closed = reinterpret_cast<uintptr_t>(fp);  // fp is not used after fclose
        char name[32];  // the stream as the log lines name it, made while it is still open
        snprintf(name, sizeof name, "%p", static_cast<void*>(fp));
        errno = 0;
        const bool closedWell = fclose(fp) == 0;
        if (flushed) error = errno;
        if (!closedWell || !flushed) {
            PCM_LOGE("%s(), fclose dumpBuffer->fp error, stream %s: %s", "PCMDumpThread", name,
                     strerror(error));
        }
        if (written != nullptr) ForgetWrittenStream(written, name);
        void* streamBuffer = nullptr;
        PcmDumpDropped dropped;
        ChangeAndBroadcastRetire([&] {
            // The closes are carried out in queue order, so this one's record is at the front.
            for (auto info = g_pcmDumpClosingInfo.begin(); info != g_pcmDumpClosingInfo.end();
                 ++info) {
                if (reinterpret_cast<uintptr_t>(info->fp) == closed) {
                    streamBuffer = info->streamBuffer;
                    dropped = info->dropped;
                    if (!info->closingNode.empty()) {
                        --g_pcmDumpClosingUnhashed;
                    } else {
                        const auto file = g_pcmDumpClosingFiles.find(info->file);
                        if (file != g_pcmDumpClosingFiles.end()) g_pcmDumpClosingFiles.erase(file);
                    }
                    EraseFileInfoLocked(&g_pcmDumpClosingInfo, info);
                    break;
                }
            }
        });
        free(streamBuffer);
        if (dropped.blocks > 0) {
            PCM_LOGE("%s(), stream %s: %llu blocks (%llu bytes) dropped for want of memory",
                     "PCMDumpThread", name, static_cast<unsigned long long>(dropped.blocks),
                     static_cast<unsigned long long>(dropped.bytes));
        }
    }
    g_pcmDumpWriterStream.store(0, std::memory_order_release);
    if (kind == PcmDumpRequestKind::kClose) {
        delete request;
    } else {
        FreeWrittenRequest(request);
    }
    return true;
}

// Carries out, in order, the requests that the writer thread has taken.
static void CarryOutBatch() {
    // A deque keeps the map it grew for a backlog; this one gives it back, so that the swaps
    // hand the queue a small container and the memory of a burst does not stay for good.
    constexpr size_t kLargeBatch = 512;
    const bool large = g_pcmDumpWriterBatch.size() > kLargeBatch;
    while (!g_pcmDumpWriterBatch.empty()) {
        PcmDumpBuffer* request = g_pcmDumpWriterBatch.front();
        const PcmDumpRequestKind kind = KindOf(request);
        if (kind == PcmDumpRequestKind::kExit) {  // everything queued before it is done
            // Every buffer is empty once the drain has seen this, so stdio's exit flush, on the
            // host's own thread, has nothing to write to a sink that could raise SIGPIPE or
            // SIGXFSZ there, or block it.
            PushWrittenStreams();
            ChangeAndBroadcastRetire([] { g_pcmDumpExitDrained = true; });
        } else if (!CarryOut(request)) {
            Park();
        }
        pthread_mutex_lock(&g_pcmDumpBatchMutex);
        g_pcmDumpWriterBatch.pop();
        pthread_mutex_unlock(&g_pcmDumpBatchMutex);
        if (g_pcmDumpStopped.load(std::memory_order_relaxed)) Park();
    }
    if (large) {
        try {
            std::queue<PcmDumpBuffer*> fresh;  // the old one is freed with it, outside the lock
            pthread_mutex_lock(&g_pcmDumpBatchMutex);
            fresh.swap(g_pcmDumpWriterBatch);
            pthread_mutex_unlock(&g_pcmDumpBatchMutex);
        } catch (...) {  // no memory for a fresh one: keep the old
        }
    }
}

// The writer thread. Idle, it polls the queue every 10 ms for about ten seconds with
// g_pcmDumpThreadPolling set, so that producers of a steady stream never signal, and then blocks
// until a producer signals.
//
// Each take empties the whole queue into g_pcmDumpWriterBatch with one swap, as short a hold of
// g_pcmDumpMutex as one pop: however far behind the writer thread falls, callers find the lock
// free, and it gets the lock once per batch, not once per block.
//
// The wake-up hand-shake with the wake rule (QueueRequestLocked). Two windows could leave the
// thread blocked while a request waits, and both are closed here:
// - A producer that queues after the last empty check but still sees the polling flag set would
//   not signal. So the flag is cleared before the check that may lead to a block step, not after
//   it: a producer that misses that check takes g_pcmDumpMutex after it and sees the flag clear.
// - A signal sent before the thread begins to wait would reach nobody. So the signal carries a
//   predicate, g_pcmDataNotifyPending, set under g_pcmDataNotifyMutex and tested before waiting.
//   It is reset before that same check, so a signal for a request the check finds is not counted
//   again, and one for a request queued after the check is.
// The polling flag is relaxed: a producer reads it only under g_pcmDumpMutex. Either its critical
// section comes before the check on a pass that may block, which then finds its request whatever
// the flag said, or after it, and then the unlock after the check orders the clearing store
// before the producer's load. Any other stale read sees the flag clear when it is set, which
// costs one spare signal. tests/model/wakeup.pml checks these steps with spin.
static void* PCMDumpThread(void* /* unused */) {
    PCM_LOGI("in %s()", "PCMDumpThread");
    prctl(PR_SET_NAME, "pcm_dump", 0, 0, 0);
    SetUpWriterThread();

    // Room for the streams of a typical host, so that its first blocks allocate nothing here.
    pthread_mutex_lock(&g_pcmDumpBatchMutex);
    try {
        g_pcmDumpWrittenStreams.reserve(16);
        g_pcmDumpWrittenIndex.reserve(16);
    } catch (...) {  // it grows when it must
    }
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);

    int idle = 0;          // consecutive empty checks, held at kPollSteps once reached
    bool pushDue = false;  // a batch was carried out since the last push
    for (;;) {
        const bool mayBlock = idle >= kPollSteps;
        if (mayBlock) {
            g_pcmDumpThreadPolling.store(false, std::memory_order_relaxed);
            pthread_mutex_lock(&g_pcmDataNotifyMutex);
            g_pcmDataNotifyPending = false;
            pthread_mutex_unlock(&g_pcmDataNotifyMutex);
        }

        pthread_mutex_lock(&g_pcmDumpMutex);
        if (g_pcmDumpBufferQueue.empty()) {
            pthread_mutex_unlock(&g_pcmDumpMutex);
            if (pushDue) {
                // The batches have caught up: what they wrote goes out now, and the queue is
                // checked again before any idle step.
                pushDue = false;
                PushWrittenStreams();
                continue;
            }
            if (!mayBlock) {
                // Stored only when it changes, so that the producers' cached copy of the flag
                // stays valid for the whole poll phase.
                if (!g_pcmDumpThreadPolling.load(std::memory_order_relaxed)) {
                    g_pcmDumpThreadPolling.store(true, std::memory_order_relaxed);
                }
                usleep(kPollStepUs);
                ++idle;
            } else {
                PCM_LOGD("%s(), dump thread wait for new dump data to come", "PCMDumpThread");
                pthread_mutex_lock(&g_pcmDataNotifyMutex);
                while (!g_pcmDataNotifyPending) {
                    pthread_cond_wait(&g_pcmDataNotifyEvent, &g_pcmDataNotifyMutex);
                }
                pthread_mutex_unlock(&g_pcmDataNotifyMutex);
                PCM_LOGD("%s(), dump data has come, dump thread continue to run", "PCMDumpThread");
            }
            continue;
        }
        // Held here: g_pcmDumpMutex, then g_pcmDumpBatchMutex.
        pthread_mutex_lock(&g_pcmDumpBatchMutex);
        g_pcmDumpWriterBatch.swap(g_pcmDumpBufferQueue);
        pthread_mutex_unlock(&g_pcmDumpBatchMutex);
        pthread_mutex_unlock(&g_pcmDumpMutex);

        idle = 0;
        CarryOutBatch();
        FlushWrittenRequests();
        RefillWarmChunks();  // for the writers that took a warm chunk in that batch
        pushDue = true;
    }
    return nullptr;
}

// ==== Exit and fork ==============================================================================

// The contents of a std::queue, for the exit stop's count: the adapter hides its container as a
// protected member, which a class derived from it may name.
template <typename Queue>
static const typename Queue::container_type& ContentsOf(const Queue& queue) {
    struct Access : Queue {
        static const typename Queue::container_type& Of(const Queue& q) { return q.*&Access::c; }
    };
    return Access::Of(queue);
}

// What a stream lost at exit, beside what its entry counted already: the requests for it that the
// writer thread never carried out.
struct PcmDumpExitLoss {
    uint64_t bytes = 0;
    uint64_t blocks = 0;
};

// Hands what stdio holds of a stream that the writer thread is not in to its sink, at exit, with
// its descriptor non-blocking and SIGPIPE and SIGXFSZ blocked (see StopWriterLocked): the sink
// takes what it can at once, and what it refuses is dropped. Returns the bytes that did not reach
// the file: those of an earlier failure, and those of this flush if it fails; exact for a regular
// file, for a FIFO or a device every byte the flush was handed. Reads the writer thread's entry
// but never changes it: the writer thread reads it without a lock outside a stream.
static uint64_t HandOverStream(FILE* fp, const PcmDumpWrittenStream* written) {
    const int fd = fileno(fp);
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (written != nullptr && written->failed) return written->lost;
    const uint64_t pending = __fpending(fp);
    if (pending == 0) return 0;
    const off_t before = lseek(fd, 0, SEEK_CUR);
    errno = 0;
    if (fflush(fp) == 0) return 0;
    const int error = errno;
    __fpurge(fp);
    PCM_LOGE("%s(), flush of %p at exit failed, its buffered bytes dropped: %s", "DrainAtExit",
             static_cast<void*>(fp), strerror(error));
    const off_t after = lseek(fd, 0, SEEK_CUR);
    const uint64_t taken =
        before >= 0 && after >= before ? static_cast<uint64_t>(after - before) : 0;
    return pending > taken ? pending - taken : 0;
}

// Once exit has waited for the writer thread (done or given up), stops it and settles every
// stream, so that stdio's exit flush, on the host's own thread, finds nothing to write: nothing
// that could raise SIGPIPE or SIGXFSZ there, block it, or race with the writer thread on a FILE.
// - The writer thread is stopped: it touches no stream from now on, and parks.
// - If it is inside a write on a stream, the stop gives it a short grace period to leave it;
//   past that, the stream's buffered bytes are dropped and its descriptor is pointed at
//   /dev/null, so neither the flush nor the rest of the stuck write can add to the file (it ends
//   with a prefix of its blocks, in order). A stream whose fclose has begun is left to it.
// - Every other stream, closing ones included, is made non-blocking and flushed here, with
//   SIGPIPE and SIGXFSZ blocked on this thread: what its sink refuses is dropped, and a signal
//   that such a write raised is taken off this thread before the mask is restored (one of them
//   already pending before is left as it was).
// - Every stream that lost bytes (an earlier failure, requests never carried out, a refused
//   flush) gets an ERROR line with its count.
// Holding g_pcmDumpMutex.
static void StopWriterLocked() {
    g_pcmDumpStopped.store(true);
    uintptr_t inUse = g_pcmDumpWriterStream.load();
    const struct timespec grace = DeadlineAfter(0, kExitGraceNs);
    while (inUse != 0 && !g_pcmDumpWriterParked) {
        if (g_pcmDumpWriterStream.load() != inUse) {
            inUse = 0;  // it has left that stream, and will touch no other
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!IsBefore(now, grace)) break;
        const struct timespec step = DeadlineAfter(0, 1000L * 1000);
        WaitForRetireLocked(IsBefore(step, grace) ? step : grace);
    }
    if (g_pcmDumpWriterParked) inUse = 0;
    const uintptr_t inHand = inUse & ~kClosingBit;

    sigset_t quiet, callers, pendingBefore;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGPIPE);
    sigaddset(&quiet, SIGXFSZ);
    const bool masked = pthread_sigmask(SIG_BLOCK, &quiet, &callers) == 0;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);

    // Held here: g_pcmDumpMutex, then g_pcmDumpBatchMutex (the writer thread's batch and its
    // entries, as it left them).
    pthread_mutex_lock(&g_pcmDumpBatchMutex);
    std::unordered_map<FILE*, PcmDumpExitLoss> unwritten;
    try {
        for (const std::deque<PcmDumpBuffer*>* requests :
             {&ContentsOf(g_pcmDumpWriterBatch), &ContentsOf(g_pcmDumpBufferQueue)}) {
            for (const PcmDumpBuffer* request : *requests) {
                if (KindOf(request) != PcmDumpRequestKind::kData) continue;
                PcmDumpExitLoss& loss = unwritten[request->fp];
                loss.bytes += request->size;
                ++loss.blocks;
            }
        }
    } catch (...) {  // no memory for the count: the losses below leave those requests out
        unwritten.clear();
    }
    // The closing streams first: each is older than an open one at the same address.
    for (const PcmDumpFileInfoList* records : {&g_pcmDumpClosingInfo, &g_pcmDumpFileInfo}) {
        for (const PcmDumpFileInfo& info : *records) {
            FILE* const fp = info.fp;
            const bool stuck = reinterpret_cast<uintptr_t>(fp) == inHand;
            if (stuck && (inUse & kClosingBit) != 0) continue;  // its fclose is under way
            uint64_t lost = 0;
            if (stuck) {
                PCM_LOGE("%s(), dump thread stuck writing %p at exit, its buffered bytes dropped",
                         "DrainAtExit", static_cast<void*>(fp));
                lost = __fpending(fp);
                __fpurge(fp);
                const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (devNull != -1) {
                    dup3(devNull, fileno(fp),
                         O_CLOEXEC);  // the dump's descriptor stays close-on-exec
                    close(devNull);
                }
            } else {
                lost = HandOverStream(fp, FindWrittenStream(fp));
            }
            PcmDumpDropped dropped = info.dropped;
            if (!info.closing) {
                const auto stream = g_pcmDumpOpenStreams.find(fp);
                if (stream != g_pcmDumpOpenStreams.end()) dropped = stream->second.dropped;
            }
            lost += dropped.bytes;
            uint64_t blocks = dropped.blocks;
            const auto left = unwritten.find(fp);
            if (left != unwritten.end()) {
                lost += left->second.bytes;
                blocks += left->second.blocks;
                unwritten.erase(left);  // a later stream at the same address is not counted twice
            }
            if (lost > 0) {
                PCM_LOGE(
                    "%s(), stream %p lost %llu bytes in all at exit, %llu blocks never written",
                    "DrainAtExit", static_cast<void*>(fp), static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(blocks));
            }
        }
    }
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);

    if (masked) {
        sigset_t pendingNow;
        sigemptyset(&pendingNow);
        sigpending(&pendingNow);
        for (const int sig : {SIGPIPE, SIGXFSZ}) {
            if (sigismember(&pendingNow, sig) != 1 || sigismember(&pendingBefore, sig) == 1) {
                continue;
            }
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            const struct timespec now = {0, 0};
            sigtimedwait(&one, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    }
}

// Runs at normal process exit, after every exit handler registered after the library was loaded
// (it is registered at load). Once the writer thread exists: queues a marker behind everything
// queued so far and waits, for a bounded time, until the writer thread reaches it, so that dumps
// closed before exit are complete; then stops the writer thread.
static void DrainAtExit() {
    if (!g_pcmDumpThreadCreated.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&g_pcmDumpMutex);
    const struct timespec deadline = DeadlineAfter(kExitDrainSeconds);
    const bool marked = QueueRequestLocked(kExitMarker);
    while (marked && !g_pcmDumpExitDrained && WaitForRetireLocked(deadline)) {
    }
    if (!g_pcmDumpExitDrained) {
        // Every request is counted once: in the queue, or taken by the writer thread and not yet
        // done (the one in hand is popped once done). The marker is in one of the two unless it
        // could not be queued. Held here: g_pcmDumpMutex, then g_pcmDumpBatchMutex.
        pthread_mutex_lock(&g_pcmDumpBatchMutex);
        const size_t left =
            g_pcmDumpBufferQueue.size() + g_pcmDumpWriterBatch.size() - (marked ? 1 : 0);
        pthread_mutex_unlock(&g_pcmDumpBatchMutex);
        PCM_LOGE("%s(), dump thread still busy at exit, %zu requests left unwritten", "DrainAtExit",
                 left);
    }
    StopWriterLocked();
    pthread_mutex_unlock(&g_pcmDumpMutex);
}

// fork: the prepare handler takes all four locks, in the library's order (see The dump state), so
// that the child gets them in a known state and every container consistent. Each is taken in
// bounded time: its holders do there only what that comment lists, and never wait for the disk
// or for a lock that a forking thread could hold (fork takes the allocator's locks only after the
// prepare handlers have run). The one unbounded wait is an ERROR line to a stderr that nobody
// reads.
static void PrepareFork() {
    // Held here: all four, until the parent's or the child's handler releases them.
    pthread_mutex_lock(&g_pcmDumpMutex);
    pthread_mutex_lock(&g_pcmDataNotifyMutex);
    pthread_mutex_lock(&g_pcmDumpBatchMutex);
    pthread_mutex_lock(&g_pcmDumpPoolMutex);  // held alone everywhere else, for a list operation
}

static void ResumeParentAfterFork() {
    pthread_mutex_unlock(&g_pcmDumpPoolMutex);
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);
    pthread_mutex_unlock(&g_pcmDataNotifyMutex);
    pthread_mutex_unlock(&g_pcmDumpMutex);
}

// The child has the forking thread only, and no writer thread: it starts over in direct mode,
// and its own first successful open starts its own writer thread. Everything it inherited of the
// parent's dumps belongs to the parent, which writes it: the child drops it without any I/O, and
// empties its copies of the buffers of the parent's streams, so that nothing the child does,
// its exit included, writes the parent's bytes a second time.
//
// The child also lets go of the files themselves: each inherited dump descriptor is pointed at
// /dev/null, so that a FIFO's reader sees the end of the file when the parent closes the dump,
// not when the child ends. The descriptor stays open rather than closed, so that no descriptor
// the child opens later takes its number, which the parent's FILE still names in the child.
static void StartChildAfterFork() {
    const uintptr_t inUse = g_pcmDumpWriterStream.load(std::memory_order_relaxed);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const PcmDumpFileInfoList* records : {&g_pcmDumpFileInfo, &g_pcmDumpClosingInfo}) {
        for (const PcmDumpFileInfo& info : *records) {
            // A stream whose fclose had begun may be gone already; its buffer was flushed before.
            if (reinterpret_cast<uintptr_t>(info.fp) == (inUse & ~kClosingBit) &&
                (inUse & kClosingBit) != 0) {
                continue;
            }
            __fpurge(info.fp);
            if (devNull != -1) dup3(devNull, fileno(info.fp), O_CLOEXEC);
            delete info.closeRequest;
        }
    }
    if (devNull != -1) close(devNull);
    g_pcmDumpFileInfo.clear();
    g_pcmDumpClosingInfo.clear();
    g_pcmDumpClosingFiles.clear();
    g_pcmDumpClosingUnhashed = 0;
    g_pcmDumpWarmTarget.store(0, std::memory_order_relaxed);
    g_pcmDumpWrittenStreams.clear();  // the parent's streams, which the child never writes
    g_pcmDumpWrittenIndex.clear();
    g_pcmDumpFileVector = android::Vector<FILE*>();
    g_pcmDumpOpenStreams.clear();
    g_pcmDumpOpensInFlight = 0;  // the parent's other threads' opens, which the child never ends
    // The parent's writer thread may have been between counting these frees down and forgetting
    // them; dropped, they only keep one chunk from ever being reused here.
    g_pcmDumpWrittenChunk = nullptr;
    g_pcmDumpWrittenBytes = 0;
    for (std::queue<PcmDumpBuffer*>* inherited : {&g_pcmDumpBufferQueue, &g_pcmDumpWriterBatch}) {
        while (!inherited->empty()) {
            try {
                g_pcmDumpForsaken.push_back(inherited->front());
            } catch (...) {
            }
            inherited->pop();
        }
    }
    g_pcmDumpWriterStream.store(0, std::memory_order_relaxed);
    g_pcmDumpStopped.store(false, std::memory_order_relaxed);
    g_pcmDumpExitDrained = false;
    g_pcmDumpWriterParked = false;
    g_pcmDataNotifyPending = false;
    g_pcmDumpThreadPolling.store(false, std::memory_order_relaxed);
    g_pcmDumpThreadCreated.store(false, std::memory_order_relaxed);
    // Their waiters were threads of the parent; the child's copies start with none.
    pthread_cond_init(&g_pcmDumpRetireEvent, nullptr);
    pthread_cond_init(&g_pcmDataNotifyEvent, nullptr);
    pthread_mutex_unlock(&g_pcmDumpPoolMutex);
    pthread_mutex_unlock(&g_pcmDumpBatchMutex);
    pthread_mutex_unlock(&g_pcmDataNotifyMutex);
    pthread_mutex_unlock(&g_pcmDumpMutex);
}

// Registered once, at load, before any exported function can run.
static bool RegisterProcessHooks() {
    CPU_ZERO(&g_pcmDumpLoadCpus);
    if (sched_getaffinity(0, sizeof g_pcmDumpLoadCpus, &g_pcmDumpLoadCpus) != 0) {
        CPU_ZERO(&g_pcmDumpLoadCpus);
    }
    g_pcmDumpChunkKeyCreated = pthread_key_create(&g_pcmDumpChunkKey, LetGoOfChunk) == 0;
    if (pthread_atfork(PrepareFork, ResumeParentAfterFork, StartChildAfterFork) != 0) {
        PCM_LOGE("%s(), cannot register the fork handlers", "RegisterProcessHooks");
    }
    if (atexit(DrainAtExit) != 0) {
        PCM_LOGE("%s(), cannot register the exit drain", "RegisterProcessHooks");
    }
    return true;
}
// Set once at load, by registering the hooks; read by nothing.
[[maybe_unused]] static const bool g_pcmDumpHooksRegistered = RegisterProcessHooks();

// ==== Open =======================================================================================

static bool SetWriterThreadAttributes(pthread_attr_t* attr) {
    struct sched_param param = {};
    param.sched_priority = 0;
    return pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
           pthread_attr_setschedpolicy(attr, SCHED_OTHER) == 0 &&
           pthread_attr_setschedparam(attr, &param) == 0 &&
           (!g_pcmDumpWriterSetup.cpusKnown ||
            pthread_attr_setaffinity_np(attr, sizeof g_pcmDumpWriterSetup.cpus,
                                        &g_pcmDumpWriterSetup.cpus) == 0);
}

// The kernel refuses to clone a SCHED_DEADLINE thread unless the thread asks for its children to
// start with the default policy (SCHED_FLAG_RESET_ON_FORK). So for the writer thread's creation
// only, a deadline opener gets that flag, which changes nothing of its own scheduling (same
// policy, same parameters); the flag is cleared again right after. True if it was set here.
struct PcmDumpSchedAttr {  // the kernel's struct sched_attr, first version
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};
#if !defined(SCHED_DEADLINE)
#define SCHED_DEADLINE 6
#endif
constexpr uint64_t kSchedResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

static bool SetResetOnForkForDeadline(PcmDumpSchedAttr* attr) {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    memset(attr, 0, sizeof *attr);
    if (syscall(SYS_sched_getattr, 0, attr, sizeof *attr, 0) != 0) return false;
    if (attr->policy != SCHED_DEADLINE || (attr->flags & kSchedResetOnFork) != 0) return false;
    attr->size = sizeof *attr;
    attr->flags |= kSchedResetOnFork;
    return syscall(SYS_sched_setattr, 0, attr, 0) == 0;
#else
    (void)attr;
    return false;
#endif
}

static void ClearResetOnFork(PcmDumpSchedAttr* attr) {
#if defined(SYS_sched_setattr)
    attr->flags &= ~kSchedResetOnFork;
    syscall(SYS_sched_setattr, 0, attr, 0);
#else
    (void)attr;
#endif
}

// Holding g_pcmDumpMutex, while no writer thread exists.
//
// The writer thread is created with every asynchronous signal blocked, and it never unblocks
// one: it lives in someone else's process and must take none of its signals. A process-directed
// signal then goes to one of the host's threads, as the host expects when it blocks a signal in
// its own threads; a handler without SA_RESTART never interrupts a dump write; and a write to a
// FIFO whose reader left, or past the file-size limit, fails with EPIPE or EFBIG instead of
// raising SIGPIPE or SIGXFSZ, whose default action would end the host. The signals of a fault
// stay open: the kernel delivers a blocked one all the same, but with the default action, so the
// host's crash handler would never see a crash of this thread. The caller's own mask is restored
// at once.
static void StartWriterThreadLocked() {
    sigset_t blocked, callers;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
    g_pcmDumpWriterSetup.cpusKnown = ProcessCpus(&g_pcmDumpWriterSetup.cpus);
    g_pcmDumpWriterSetup.setInThread = false;
    pthread_attr_t attr;
    const bool hasAttr = pthread_attr_init(&attr) == 0;
    const bool explicitSched = hasAttr && SetWriterThreadAttributes(&attr);
    PcmDumpSchedAttr callersSched;
    const bool resetOnFork = SetResetOnForkForDeadline(&callersSched);
    const bool masked = pthread_sigmask(SIG_SETMASK, &blocked, &callers) == 0;
    int created = pthread_create(&g_pcmDumpThreadHandle, explicitSched ? &attr : nullptr,
                                 PCMDumpThread, nullptr);
    if ((created == EPERM || created == EINVAL) && explicitSched) {
        // The C library applies the attributes in the creation, and a refusal of either call
        // (or a set of CPUs the kernel will not take) fails it: the thread is then created as
        // the opener's child, and sets them itself. A lack of resources fails both alike.
        g_pcmDumpWriterSetup.setInThread = true;
        created = pthread_create(&g_pcmDumpThreadHandle, nullptr, PCMDumpThread, nullptr);
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    if (resetOnFork) ClearResetOnFork(&callersSched);
    if (hasAttr) pthread_attr_destroy(&attr);
    if (created != 0) {
        PCM_LOGE("g_pcmDumpThreadHandle create fail");
    } else {
        g_pcmDumpThreadCreated.store(true, std::memory_order_release);
    }
    // The new thread touches neither object before it has taken g_pcmDumpMutex, which this
    // caller holds until both are initialised.
    if (pthread_cond_init(&g_pcmDataNotifyEvent, nullptr) != 0) {
        PCM_LOGE("g_pcmDataNotifyEvent create fail");
    }
    if (pthread_mutex_init(&g_pcmDataNotifyMutex, nullptr) != 0) {
        PCM_LOGE("g_pcmDataNotifyMutex create fail");
    }
}

// Creates every missing directory of `path`, outer first. `path` fits kPathCapacity.
static bool check_and_create_directory(const char* path) {
    char prefix[kPathCapacity] = {};
    for (size_t i = 0; path[i] != '\0'; ++i) {
        prefix[i] = path[i];
        if (path[i] != '/' || i == 0) continue;
        prefix[i] = '\0';
        if (access(prefix, F_OK) != 0 && mkdir(prefix, kDirectoryMode) == -1) {
            const int error = errno;
            // Another open (or process) made it since the access: that is what was wanted.
            struct stat st;
            if (error != EEXIST || stat(prefix, &st) != 0 || !S_ISDIR(st.st_mode)) {
                PCM_LOGE("%s(): mkdir error! %s\n", "check_and_create_directory", strerror(error));
                return false;
            }
        }
        prefix[i] = '/';
    }
    return true;
}

// Waits until no stream whose close is queued names the file at `path`, for a bounded time.
static bool WaitForQueuedCloseOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return true;  // no such file: nothing can be closing on it
    pthread_mutex_lock(&g_pcmDumpMutex);
    const struct timespec deadline = DeadlineAfter(kCloseWaitSeconds);
    bool closed = true;
    PcmDumpFileId file;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    while (IsClosePendingLocked(file)) {
        if (!WaitForRetireLocked(deadline)) {
            closed = !IsClosePendingLocked(file);
            break;
        }
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);
    if (!closed) {
        PCM_LOGE("%s(), earlier dump of %s still closing, file open fail", "AudioDumpFileOpen",
                 path);
    }
    return closed;
}

// Sets aside, before an open touches its file, everything that registering its stream needs, so
// that an open that fails for memory leaves the file system as it was: a slot in the registry (a
// null entry, which no lookup matches and no count includes) and a node of g_pcmDumpOpenStreams,
// with buckets for every open in flight (the record's node of g_pcmDumpFileInfo the open
// allocates itself, without the lock). Both containers grow geometrically, so that thousands of
// opens copy each entry a few times, not once per open.
static bool ReserveRegistrationLocked(PcmDumpStreamHash::node_type* node,
                                      PcmDumpFileIdSet::node_type* closingNode) {
    // A key for the node while it is made: no FILE's address, and never left in the hash.
    static char placeholderKey;
    try {
        const size_t streams = g_pcmDumpOpenStreams.size() + g_pcmDumpOpensInFlight + 1;
        if (static_cast<float>(streams) >
            g_pcmDumpOpenStreams.max_load_factor() *
                static_cast<float>(g_pcmDumpOpenStreams.bucket_count())) {
            g_pcmDumpOpenStreams.reserve(2 * streams);
        }
        // Every stream open, closing or being opened may have its file there at once.
        const size_t files = streams + g_pcmDumpClosingInfo.size();
        if (static_cast<float>(files) >
            g_pcmDumpClosingFiles.max_load_factor() *
                static_cast<float>(g_pcmDumpClosingFiles.bucket_count())) {
            g_pcmDumpClosingFiles.reserve(2 * files);
        }
        FILE* const placeholder = reinterpret_cast<FILE*>(&placeholderKey);
        *node = g_pcmDumpOpenStreams.extract(g_pcmDumpOpenStreams.try_emplace(placeholder).first);
        *closingNode = g_pcmDumpClosingFiles.extract(g_pcmDumpClosingFiles.emplace());
    } catch (...) {
        *node = {};
        return false;
    }
    if (g_pcmDumpFileVector.add(nullptr) < 0) {
        *node = {};
        *closingNode = {};
        return false;
    }
    ++g_pcmDumpOpensInFlight;
    return true;
}

// Gives back a reservation whose open failed: one null entry goes (a dead entry that the container
// could not shrink away is as null as the slot).
static void ReleaseRegistrationLocked() {
    --g_pcmDumpOpensInFlight;
    for (size_t i = g_pcmDumpFileVector.size(); i-- > 0;) {
        if (g_pcmDumpFileVector[i] == nullptr) {
            g_pcmDumpFileVector.removeItemsAt(i, 1);
            return;
        }
    }
}

// Appends the stream's record (the one node of `record`) to g_pcmDumpFileInfo, puts the stream in
// a null entry of the registry and hashes it, with the memory that ReserveRegistrationLocked and
// the open set aside: none of it can fail.
static void RegisterStreamLocked(PcmDumpFileInfoList* record, PcmDumpStreamHash::node_type node) {
    --g_pcmDumpOpensInFlight;
    const PcmDumpFileInfoList::iterator info = record->begin();
    g_pcmDumpFileInfo.splice(g_pcmDumpFileInfo.end(), *record, info);
    UpdateWarmTargetLocked();
    node.key() = info->fp;
    node.mapped() = PcmDumpOpenStream{PcmDumpDropped(), info};
    g_pcmDumpOpenStreams.insert(std::move(node));
    for (size_t i = g_pcmDumpFileVector.size(); i-- > 0;) {
        if (g_pcmDumpFileVector[i] == nullptr) {
            g_pcmDumpFileVector.editItemAt(i) = info->fp;
            return;
        }
    }
}

// Opens the file at `path` for writing, as fopen's "wbe" would (created with mode 0666 less the
// umask, or emptied; close-on-exec), but without waiting: a FIFO that has no reader fails at once
// (ENXIO) instead of blocking the caller until a reader comes. Writes to it block again, as the
// writer thread expects. -1 with errno set on failure.
static int OpenWithoutWaiting(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd == -1) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Logs why the file at `path` could not be opened: the line every failed open logs, then its
// reason.
static void LogOpenFailure(const char* path, int error) {
    PCM_LOGE("%s(), file open fail: %s", "AudioDumpFileOpen", path);
    struct stat st;
    if (error == ENXIO && stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        PCM_LOGE("%s(), file open fail reason: no reader on the FIFO (start its reader first)",
                 "AudioDumpFileOpen");
    } else {
        PCM_LOGE("%s(), file open fail reason: %s", "AudioDumpFileOpen", strerror(error));
    }
}

// What an open sets aside before it touches the file, given back if the open fails.
struct PcmDumpOpenResources {
    FILE* fp = nullptr;  // a stream on /dev/null, until the file's descriptor takes its place
    void* streamBuffer = nullptr;
    PcmDumpBuffer* closeRequest = nullptr;
    PcmDumpStreamHash::node_type node;  // the stream's entry of g_pcmDumpOpenStreams
    bool reserved = false;

    void Release() {
        if (reserved) {
            pthread_mutex_lock(&g_pcmDumpMutex);
            ReleaseRegistrationLocked();
            pthread_mutex_unlock(&g_pcmDumpMutex);
        }
        if (fp != nullptr) fclose(fp);
        free(streamBuffer);
        delete closeRequest;
    }
};

FILE* AudioDumpFileOpen(const char* path) {
    if (path == nullptr) {
        PCM_LOGE("%s(), file path is null", "AudioDumpFileOpen");
        return nullptr;
    }
    if (strnlen(path, kPathCapacity) == kPathCapacity) {
        PCM_LOGE("%s(), file path too long, %zu bytes at most: %.64s...", "AudioDumpFileOpen",
                 kPathCapacity - 1, path);
        return nullptr;
    }
    if (!check_and_create_directory(path)) {
        PCM_LOGE("%s file path check fail: %s", "AudioDumpFileOpen", path);
        return nullptr;
    }
    if (!WaitForQueuedCloseOf(path)) return nullptr;

    // Everything the stream needs, before the file is opened: its FILE (on /dev/null for now),
    // its buffer, its close request and its registration.
    PcmDumpFileInfoList record;  // the stream's record, one node, for g_pcmDumpFileInfo
    try {
        record.emplace_back();
    } catch (...) {  // no memory: the registration below is not tried
    }
    PcmDumpOpenResources res;
    res.closeRequest = new (std::nothrow) PcmDumpBuffer{nullptr, true, nullptr, 0};
    res.fp = fopen("/dev/null", "wbe");
    const int nullError = errno;
    if (res.closeRequest != nullptr && !record.empty() && res.fp != nullptr) {
        pthread_mutex_lock(&g_pcmDumpMutex);
        res.reserved = ReserveRegistrationLocked(&res.node, &record.front().closingNode);
        pthread_mutex_unlock(&g_pcmDumpMutex);
    }
    if (res.fp == nullptr && nullError != ENOMEM) {
        LogOpenFailure(path, nullError);
        res.Release();
        return nullptr;
    }
    if (!res.reserved) {
        PCM_LOGE("%s(), no memory to register the stream, file open fail: %s", "AudioDumpFileOpen",
                 path);
        res.Release();
        return nullptr;
    }
    // glibc and musl ignore the size when setvbuf is handed no buffer, so the library gives it
    // one and frees it once the stream is closed. Without the memory the stream keeps stdio's own
    // buffer and works as well, only with smaller writes. It is allocated now, and handed to the
    // stream once the file is known to be a regular one: a FIFO or a device keeps stdio's own
    // buffer (see kStreamBufferSize).
    res.streamBuffer = malloc(kStreamBufferSize);

    // The file's descriptor takes the place of /dev/null's in the stream, close-on-exec, so that
    // no program the host starts holds the dump open (a FIFO's reader would then see no end of
    // file after the close).
    const int fd = OpenWithoutWaiting(path);
    if (fd == -1 || dup3(fd, fileno(res.fp), O_CLOEXEC) == -1) {
        LogOpenFailure(path, errno);
        if (fd != -1) close(fd);
        res.Release();
        return nullptr;
    }
    close(fd);
    FILE* const fp = res.fp;
    struct stat st;
    const bool statted = fstat(fileno(fp), &st) == 0;
    if (res.streamBuffer != nullptr &&
        (!statted || !S_ISREG(st.st_mode) ||
         setvbuf(fp, static_cast<char*>(res.streamBuffer), _IOFBF, kStreamBufferSize) != 0)) {
        free(res.streamBuffer);
        res.streamBuffer = nullptr;
    }
    res.closeRequest->fp = fp;
    PcmDumpFileInfo& info = record.front();
    info.fp = fp;
    info.closeRequest = res.closeRequest;
    info.streamBuffer = res.streamBuffer;
    if (statted) {
        info.file.dev = st.st_dev;
        info.file.ino = st.st_ino;
    }
    PCM_LOGI("%s(), file open success, name: %s, ptr: %p", "AudioDumpFileOpen", path, fp);

    pthread_mutex_lock(&g_pcmDumpMutex);
    RegisterStreamLocked(&record, std::move(res.node));
    if (!g_pcmDumpThreadCreated.load(std::memory_order_relaxed)) StartWriterThreadLocked();
    pthread_mutex_unlock(&g_pcmDumpMutex);
    // The memory the stream's first write will take, mapped and touched here rather than there.
    RefillWarmChunks();
    return fp;
}

// ==== Write ======================================================================================

// memcpy_s refuses counts above RSIZE_MAX_MEM (256 MiB), so a larger block is copied in pieces.
static bool CopyBlock(void* copy, const void* data, uint32_t size) {
    for (size_t done = 0; done < size;) {
        const size_t piece = std::min<size_t>(size - done, RSIZE_MAX_MEM);
        if (memcpy_s(static_cast<char*>(copy) + done, piece, static_cast<const char*>(data) + done,
                     piece) != 0) {
            return false;
        }
        done += piece;
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
// Whether this machine's cores can fetch a line for writing ahead of a store (PREFETCHW); checked
// once, at load, as the instruction is not in the base x86-64 set.
static const bool g_pcmDumpCanPrefetchForWrite = [] {
    unsigned int eax, ebx, ecx, edx;
    return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
}();
#endif

// Asks for every line of [at, at + bytes) for writing, all at once, before a copy stores to them.
// The lines of a reused chunk are shared with the writer thread's core, which read them when it
// wrote out the earlier blocks. A copy's stores would ask for them only as they reach the head of
// the store queue, a few lines at a time, each few waiting for the ones before; asked for all at
// once, their transfers overlap. Only a block's first kPrefetchBytes are asked for: further into a
// long copy the core's own prefetcher runs ahead of the stores.
constexpr size_t kPrefetchBytes = 8192;
static void PrefetchForWrite(const void* at, size_t bytes) {
    const char* const first = static_cast<const char*>(at);
#if defined(__x86_64__) || defined(__i386__)
    if (!g_pcmDumpCanPrefetchForWrite) return;
    for (size_t offset = 0; offset < bytes; offset += kRequestAlign) {
        __asm__ volatile("prefetchw (%0)" : : "r"(first + offset));
    }
#elif defined(__aarch64__)
    for (size_t offset = 0; offset < bytes; offset += kRequestAlign) {
        __asm__ volatile("prfm pstl1keep, [%0]" : : "r"(first + offset));
    }
#else
    (void)first;
    (void)bytes;
#endif
}

// Takes g_pcmDumpMutex for a write (see LockSpinning). Callers of streams that wake together
// meet here; with the lock's own short spin, the late ones would sleep and wait for a wake-up that
// takes far longer than the holds they wait for (see kWriteSpinNs for the benchmark that measures
// it).
static void LockForWrite() {
    LockSpinning(&g_pcmDumpMutex);
}

void AudioDumpFileWrite(void* data, unsigned int size, FILE* fp) {
    if (data == nullptr || size == 0 || fp == nullptr) return;

    // Relaxed is enough: direct mode needs no ordering, and queued mode reads nothing before it
    // takes g_pcmDumpMutex, which the creating open held while it set the flag.
    if (!g_pcmDumpThreadCreated.load(std::memory_order_relaxed)) {
        const size_t written = fwrite(data, 1, size, fp);
        if (written != size) {
            PCM_LOGE("%s(), fwrite error, write size %zu", "AudioDumpFileWrite", written);
        }
        return;
    }

    // The record and the room for the copy come from the block pool; they, the copy and its page
    // faults cost time in proportion to the block, so all are made before the lock is taken.
    // Under it: the lookup, the push (every so many pushes the queue's std::deque allocates a
    // chunk with new, and now and then a larger map of its chunks) and the wake. Were the copies
    // made under it, a writer thread that falls behind would starve: every copy would then land
    // in fresh pages, each hold would grow, the writer thread would get the lock ever more
    // rarely, and the backlog would grow until blocks were dropped at a load the disk can take.
    // A failure is logged only for a registered stream, and after the unlock.
    PcmDumpBuffer* request = AllocateRequest(size);
    if (request != nullptr) {
        PrefetchForWrite(request, std::min<size_t>(kRecordSlotBytes + size, kPrefetchBytes));
    }
    void* copy = request != nullptr ? request->data : nullptr;
    const bool copied = copy != nullptr && CopyBlock(copy, data, size);
    if (request != nullptr) *request = PcmDumpBuffer{fp, false, copy, size};

    bool registered = false;
    bool queued = false;
    LockForWrite();
    const auto stream = g_pcmDumpOpenStreams.find(fp);
    if (stream != g_pcmDumpOpenStreams.end()) {
        registered = true;
        queued = copied && QueueRequestLocked(request);
        if (!queued) {
            ++stream->second.dropped.blocks;
            stream->second.dropped.bytes += size;
        }
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);
    if (queued) return;
    if (request != nullptr) FreeRequest(request);
    if (!registered) return;
    if (copy == nullptr) {
        PCM_LOGE("%s malloc error", "AudioDumpFileWrite");
    } else if (!copied) {
        PCM_LOGE("%s memcpy error", "AudioDumpFileWrite");
    } else {
        PCM_LOGE("%s(), no memory to queue the block", "AudioDumpFileWrite");
    }
}

// ==== Close ======================================================================================

// Removes the stream of `stream` from the registry and from the hash. The container may shrink its
// storage on the way (a smaller allocation and a copy, under the caller's lock); it keeps the item
// when it cannot allocate that storage, and still reports success. The entry is then blanked, so
// that no lookup ever finds the stream again, and the count leaves it out; false tells the caller
// to log it.
static bool RetireFromRegistryLocked(PcmDumpStreamHash::iterator stream) {
    const ssize_t found = FindStreamLocked(stream->first);
    g_pcmDumpOpenStreams.erase(stream);
    // Every hashed stream has its entry; the test only keeps a broken invariant from turning
    // into a crash.
    if (found < 0) return true;
    const size_t index = static_cast<size_t>(found);
    const size_t before = g_pcmDumpFileVector.size();
    g_pcmDumpFileVector.removeItemsAt(index, 1);
    if (g_pcmDumpFileVector.size() != before) return true;
    g_pcmDumpFileVector.editItemAt(index) = nullptr;
    return false;
}

// Puts the file of a record just moved to g_pcmDumpClosingInfo in g_pcmDumpClosingFiles, in the
// node that its open allocated. The open made room for it in the buckets, so it cannot fail; if
// it did, the record is counted in g_pcmDumpClosingUnhashed, and opens scan for it.
static void HashClosingFileLocked(PcmDumpFileInfo* info) {
    if (!info->closingNode.empty()) {
        info->closingNode.value() = info->file;
        try {
            g_pcmDumpClosingFiles.insert(std::move(info->closingNode));
        } catch (...) {
        }
    }
    if (!info->closingNode.empty()) ++g_pcmDumpClosingUnhashed;
}

void AudioDumpFileClose(FILE* fp) {
    if (fp == nullptr) {
        PCM_LOGE("in %s(), file not exist", "AudioDumpFileClose");
        return;
    }

    PcmDumpBuffer* unusedCloseRequest = nullptr;  // freed after the lock is released
    void* streamBuffer = nullptr;                 // in direct mode, freed after the fclose
    bool queueFailed = false;
    bool deadEntry = false;  // logged after the lock is released
    pthread_mutex_lock(&g_pcmDumpMutex);
    const bool queued = g_pcmDumpThreadCreated.load(std::memory_order_relaxed);
    const auto stream = g_pcmDumpOpenStreams.find(fp);
    if (stream != g_pcmDumpOpenStreams.end()) {
        const PcmDumpFileInfoList::iterator info = stream->second.info;
        if (!queued) {
            unusedCloseRequest = info->closeRequest;
            streamBuffer = info->streamBuffer;
            EraseFileInfoLocked(&g_pcmDumpFileInfo, info);
        } else if (QueueRequestLocked(info->closeRequest)) {
            info->closeRequest = nullptr;
            info->closing = true;
            info->dropped = stream->second.dropped;
            g_pcmDumpClosingInfo.splice(g_pcmDumpClosingInfo.end(), g_pcmDumpFileInfo, info);
            HashClosingFileLocked(&*info);
        } else {
            queueFailed = true;
        }
        if (!queueFailed) deadEntry = !RetireFromRegistryLocked(stream);
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);
    delete unusedCloseRequest;
    if (deadEntry) {
        PCM_LOGE("%s(), no memory to shrink the stream registry, %p left as a dead entry",
                 "AudioDumpFileClose", static_cast<void*>(fp));
    }

    if (queueFailed) {
        // The stream stays registered, so that its queued blocks are still written.
        PCM_LOGE("%s(), no memory to queue the close, stream left open: %p", "AudioDumpFileClose",
                 fp);
        return;
    }
    if (!queued) {
        if (fclose(fp) != 0) PCM_LOGE("%s(), fclose fp error", "AudioDumpFileClose");
        free(streamBuffer);
    }
}

// ==== The C entry points =========================================================================

// The registry's count for a trace line, read under the lock so it never sees an update half done.
// Dead entries are not streams, and are not counted.
static size_t RegisteredStreamCount() {
    pthread_mutex_lock(&g_pcmDumpMutex);
    const size_t count = g_pcmDumpOpenStreams.size();
    pthread_mutex_unlock(&g_pcmDumpMutex);
    return count;
}

extern "C" FILE* audio_dump_file_open(const char* path) {
    PCM_LOGI("in %s(), filename: %s, file vector size: %zu", "audio_dump_file_open",
             path != nullptr ? path : "(null)", RegisteredStreamCount());
    return AudioDumpFileOpen(path);
}

extern "C" void audio_dump_file_write(void* data, unsigned int size, FILE* fp) {
    AudioDumpFileWrite(data, size, fp);
}

extern "C" void audio_dump_file_close(FILE* fp) {
    PCM_LOGI("in %s(), file ptr: %p, file vector size: %zu", "audio_dump_file_close", fp,
             RegisteredStreamCount());
    AudioDumpFileClose(fp);
}
