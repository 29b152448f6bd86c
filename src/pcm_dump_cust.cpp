// pcm_dump_cust: raw PCM dump files, written by one background thread.
//
// Callers open a stream, hand it blocks and close it (the six exported functions at the end of
// this file). Once the writer thread "pcm_dump" exists, each block is copied into a request and
// queued, and the writer thread does every fwrite and fclose in queue order; before that, writes
// and closes run on the caller's thread.

#define LOG_TAG "pcm_dump_cust"

#include "pcm_dump_cust.h"

#include <android/log.h>
#include <safe_mem_lib.h>
#include <utils/Vector.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <new>
#include <queue>
#include <vector>

#define PCM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define PCM_LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define PCM_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)

namespace {

constexpr size_t kPathCapacity = 4096;  // the working copy of a path, terminator included
constexpr mode_t kDirectoryMode = 0770;
constexpr useconds_t kPollStepUs = 10000;
constexpr int kPollSteps = 999;  // poll steps of an idle period before the writer thread blocks
constexpr time_t kCloseWaitSeconds = 2;  // how long an open waits for an earlier close of its file
constexpr time_t kExitDrainSeconds = 2;  // how long exit waits for the writer thread to catch up

}  // namespace

// One request for the writer thread: a data request (data and size set, closeFile false) or a
// close request (closeFile true, no data). The producer allocates it with new and the copy with
// malloc; once queued, both belong to the writer thread, which frees them when done.
struct PcmDumpBuffer {
    FILE* fp;
    bool closeFile;
    void* data;
    uint32_t size;
};

// What the library keeps of a stream beside its registry entry, from a successful open until the
// stream is really closed. The close request is allocated at open, so that a close allocates no
// record of its own; the file's identity lets an open of the same file wait for a queued close.
struct PcmDumpFileInfo {
    FILE* fp;
    dev_t dev;
    ino_t ino;
    PcmDumpBuffer* closeRequest;  // owned here until the close queues or frees it
    bool closing;                 // the close is queued and the writer thread has not done it yet
};

// g_pcmDumpMutex guards the queue, the registry, g_pcmDumpFileInfo, g_pcmDumpExitDrained, the
// creation of the writer thread (with g_pcmDumpThreadHandle and the setting of
// g_pcmDumpThreadCreated) and the initialisation of g_pcmDataNotifyEvent and g_pcmDataNotifyMutex.
// Lock order: g_pcmDumpMutex before g_pcmDataNotifyMutex. The writer thread never holds both, and
// nothing does file I/O while holding g_pcmDumpMutex.
//
// Holds a T built at load whose destructor never runs: the writer thread never ends, and it may
// still use the containers while exit-time destructors run or after the library is dlclose'd.
template <typename T>
union NeverDestroyed {
    NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
    T value;
};

// What every queued write touches, packed into three cache lines, so that a write after a quiet
// period pays for as few cache misses as it can. The writer thread shares these lines anyway: it
// takes the same mutex and pops from the same queue, and it writes the polling flag only when a
// poll phase begins or ends. The queue is built before the registry.
struct alignas(64) PcmDumpHotState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> threadCreated{false};  // set once, never cleared
    std::atomic<bool> threadPolling{false};  // written by the writer thread only
    NeverDestroyed<std::queue<PcmDumpBuffer*>> queue;
    NeverDestroyed<android::Vector<FILE*>> registry;
};
static PcmDumpHotState g_pcmDumpHotState;

static pthread_mutex_t& g_pcmDumpMutex = g_pcmDumpHotState.mutex;
static std::atomic<bool>& g_pcmDumpThreadCreated = g_pcmDumpHotState.threadCreated;
static std::atomic<bool>& g_pcmDumpThreadPolling = g_pcmDumpHotState.threadPolling;
static std::queue<PcmDumpBuffer*>& g_pcmDumpBufferQueue = g_pcmDumpHotState.queue.value;
// The registry of open streams. It is the platform's container because the library has to run
// where libutils is the norm; it only ever holds plain pointers.
static android::Vector<FILE*>& g_pcmDumpFileVector = g_pcmDumpHotState.registry.value;
static std::vector<PcmDumpFileInfo>& g_pcmDumpFileInfo = *new std::vector<PcmDumpFileInfo>();
static pthread_t g_pcmDumpThreadHandle;

// The idle writer thread's wait, on a line of its own: only signalling producers share it.
alignas(64) static pthread_cond_t g_pcmDataNotifyEvent = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t g_pcmDataNotifyMutex = PTHREAD_MUTEX_INITIALIZER;
static bool g_pcmDataNotifyPending;  // guarded by g_pcmDataNotifyMutex: a signal not yet consumed

// Broadcast by the writer thread, holding g_pcmDumpMutex, when it has finished a queued close or
// taken the exit marker; waited on by opens of a file whose close is queued, and by the exit drain.
static pthread_cond_t g_pcmDumpRetireEvent = PTHREAD_COND_INITIALIZER;
static bool g_pcmDumpExitDrained;
// The process that owns the writer thread; a forked child has none.
static std::atomic<pid_t> g_pcmDumpThreadPid{0};

static struct timespec DeadlineAfter(time_t seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    return deadline;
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
    // Relaxed is enough: the writer thread clears the flag before the check that precedes a
    // block step, and that check takes g_pcmDumpMutex. Either this push came before that check,
    // which then finds it, or after it, and then the mutex orders the clearing before this load.
    if (!g_pcmDumpThreadPolling.load(std::memory_order_relaxed)) {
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

// The entry of a stream that is open (closing false) or whose close is queued (closing true).
// Entries are kept in open order, so the first match is the oldest.
static PcmDumpFileInfo* FindFileInfoLocked(FILE* fp, bool closing) {
    for (PcmDumpFileInfo& info : g_pcmDumpFileInfo) {
        if (info.fp == fp && info.closing == closing) return &info;
    }
    return nullptr;
}

static bool IsClosePendingLocked(dev_t dev, ino_t ino) {
    for (const PcmDumpFileInfo& info : g_pcmDumpFileInfo) {
        if (info.closing && info.dev == dev && info.ino == ino) return true;
    }
    return false;
}

static void EraseFileInfoLocked(PcmDumpFileInfo* info) {
    g_pcmDumpFileInfo.erase(g_pcmDumpFileInfo.begin() + (info - g_pcmDumpFileInfo.data()));
}

// Carries out one request taken from the queue and frees it.
static void CarryOut(PcmDumpBuffer* request) {
    if (request->data != nullptr) {
        if (request->fp != nullptr) {
            const size_t written = fwrite(request->data, 1, request->size, request->fp);
            if (written != request->size) {
                PCM_LOGE("%s(), fwrite error, write size %zu", "PCMDumpThread", written);
            }
        }
        free(request->data);
    }
    if (request->closeFile && request->fp != nullptr) {
        PCM_LOGI("in %s(), file ptr close: %p", "PCMDumpThread", request->fp);
        if (fclose(request->fp) != 0) {
            PCM_LOGE("%s(), fclose dumpBuffer->fp error", "PCMDumpThread");
        }
        pthread_mutex_lock(&g_pcmDumpMutex);
        if (PcmDumpFileInfo* info = FindFileInfoLocked(request->fp, true /* closing */)) {
            EraseFileInfoLocked(info);
        }
        pthread_cond_broadcast(&g_pcmDumpRetireEvent);
        pthread_mutex_unlock(&g_pcmDumpMutex);
    }
    delete request;
}

// The writer thread. Idle, it polls the queue every 10 ms for about ten seconds with
// g_pcmDumpThreadPolling set, so that producers of a steady stream never signal, and then blocks
// until a producer signals.
//
// Two windows could leave it blocked while a request waits, and both are closed here:
// - A producer that queues after the last empty check but still sees the polling flag set would
//   not signal. So the flag is cleared before the check that may lead to a block step, not after
//   it: a producer that misses that check takes g_pcmDumpMutex after it and sees the flag clear.
// - A signal sent before the thread begins to wait would reach nobody. So the signal carries a
//   predicate, g_pcmDataNotifyPending, set under g_pcmDataNotifyMutex and tested before waiting.
//   It is reset before that same check, so a signal for a request the check finds is not counted
//   again, and one for a request queued after the check is.
static void* PCMDumpThread(void* /* unused */) {
    PCM_LOGI("in %s()", "PCMDumpThread");
    prctl(PR_SET_NAME, "pcm_dump", 0, 0, 0);

    int idle = 0;  // consecutive empty checks, held at kPollSteps once reached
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
        PcmDumpBuffer* request = g_pcmDumpBufferQueue.front();
        g_pcmDumpBufferQueue.pop();
        if (request == nullptr) {  // the exit marker: everything queued before it is done
            g_pcmDumpExitDrained = true;
            pthread_cond_broadcast(&g_pcmDumpRetireEvent);
        }
        pthread_mutex_unlock(&g_pcmDumpMutex);

        idle = 0;
        if (request != nullptr) CarryOut(request);
    }
    return nullptr;
}

// Runs at normal process exit once the writer thread exists: queues a marker behind everything
// queued so far and waits, for a bounded time, until the writer thread takes it, so that dumps
// closed just before exit are complete.
static void DrainAtExit() {
    if (getpid() != g_pcmDumpThreadPid.load(std::memory_order_relaxed)) return;
    pthread_mutex_lock(&g_pcmDumpMutex);
    const struct timespec deadline = DeadlineAfter(kExitDrainSeconds);
    bool drained = !QueueRequestLocked(nullptr);
    while (!drained && !g_pcmDumpExitDrained) {
        if (!WaitForRetireLocked(deadline)) {
            PCM_LOGE("%s(), dump thread still busy at exit, %zu requests left unwritten",
                     "DrainAtExit", g_pcmDumpBufferQueue.size());
            drained = true;
        }
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);
}

// Holding g_pcmDumpMutex, while no writer thread exists.
static void StartWriterThreadLocked() {
    if (pthread_create(&g_pcmDumpThreadHandle, nullptr, PCMDumpThread, nullptr) != 0) {
        PCM_LOGE("g_pcmDumpThreadHandle create fail");
    } else {
        g_pcmDumpThreadCreated.store(true, std::memory_order_release);
        g_pcmDumpThreadPid.store(getpid(), std::memory_order_relaxed);
        if (atexit(DrainAtExit) != 0) {
            PCM_LOGE("%s(), cannot register the exit drain", "AudioDumpFileOpen");
        }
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
    while (IsClosePendingLocked(st.st_dev, st.st_ino)) {
        if (!WaitForRetireLocked(deadline)) {
            closed = !IsClosePendingLocked(st.st_dev, st.st_ino);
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

// Appends the stream to the registry and g_pcmDumpFileInfo, both or neither.
static bool RegisterStreamLocked(const PcmDumpFileInfo& info) {
    try {
        g_pcmDumpFileInfo.push_back(info);
    } catch (...) {
        return false;
    }
    if (g_pcmDumpFileVector.add(info.fp) < 0) {
        g_pcmDumpFileInfo.pop_back();
        return false;
    }
    return true;
}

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

    FILE* fp = fopen(path, "wb");
    if (fp == nullptr) {
        PCM_LOGE("%s(), file open fail: %s", "AudioDumpFileOpen", path);
        return nullptr;
    }
    PcmDumpFileInfo info = {fp, 0, 0, new (std::nothrow) PcmDumpBuffer{fp, true, nullptr, 0},
                            false};
    struct stat st;
    if (fstat(fileno(fp), &st) == 0) {
        info.dev = st.st_dev;
        info.ino = st.st_ino;
    }
    PCM_LOGI("%s(), file open success, name: %s, ptr: %p", "AudioDumpFileOpen", path, fp);

    pthread_mutex_lock(&g_pcmDumpMutex);
    const bool registered = info.closeRequest != nullptr && RegisterStreamLocked(info);
    if (registered && !g_pcmDumpThreadCreated.load(std::memory_order_relaxed)) {
        StartWriterThreadLocked();
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);

    if (!registered) {
        // Never hand out a stream that writes and closes could not find.
        delete info.closeRequest;
        fclose(fp);
        PCM_LOGE("%s(), no memory to register the stream, file open fail: %s",
                 "AudioDumpFileOpen", path);
        return nullptr;
    }
    return fp;
}

// Copies the block into `request`, a data request made before the lock was taken (null if that
// allocation failed), and queues it. Holding g_pcmDumpMutex.
static void QueueBlockLocked(PcmDumpBuffer* request, const void* data, uint32_t size) {
    void* copy = request != nullptr ? malloc(size) : nullptr;
    if (copy == nullptr) {
        PCM_LOGE("%s malloc error", "AudioDumpFileWrite");
        delete request;
        return;
    }
    // memcpy_s refuses counts above safeclib's limit (256 MiB): such a block is dropped.
    if (memcpy_s(copy, size, data, size) != 0) {
        PCM_LOGE("%s memcpy error", "AudioDumpFileWrite");
        free(copy);
        delete request;
        return;
    }
    request->data = copy;
    if (!QueueRequestLocked(request)) {
        PCM_LOGE("%s(), no memory to queue the block", "AudioDumpFileWrite");
        free(copy);
        delete request;
    }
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

    // Only the copy has to be made under the lock: the record is made before it is taken.
    PcmDumpBuffer* request = new (std::nothrow) PcmDumpBuffer{fp, false, nullptr, size};
    pthread_mutex_lock(&g_pcmDumpMutex);
    const bool registered = FindStreamLocked(fp) >= 0;
    if (registered) QueueBlockLocked(request, data, size);
    pthread_mutex_unlock(&g_pcmDumpMutex);
    if (!registered) delete request;
}

void AudioDumpFileClose(FILE* fp) {
    if (fp == nullptr) {
        PCM_LOGE("in %s(), file not exist", "AudioDumpFileClose");
        return;
    }

    PcmDumpBuffer* unusedCloseRequest = nullptr;  // freed after the lock is released
    bool queueFailed = false;
    pthread_mutex_lock(&g_pcmDumpMutex);
    const bool queued = g_pcmDumpThreadCreated.load(std::memory_order_relaxed);
    const ssize_t index = FindStreamLocked(fp);
    if (index >= 0) {
        PcmDumpFileInfo* info = FindFileInfoLocked(fp, false /* closing */);
        if (!queued) {
            unusedCloseRequest = info->closeRequest;
            EraseFileInfoLocked(info);
        } else if (QueueRequestLocked(info->closeRequest)) {
            info->closeRequest = nullptr;
            info->closing = true;
        } else {
            queueFailed = true;
        }
        if (!queueFailed) g_pcmDumpFileVector.removeItemsAt(static_cast<size_t>(index), 1);
    }
    pthread_mutex_unlock(&g_pcmDumpMutex);
    delete unusedCloseRequest;

    if (queueFailed) {
        // The stream stays registered, so that its queued blocks are still written.
        PCM_LOGE("%s(), no memory to queue the close, stream left open: %p", "AudioDumpFileClose",
                 fp);
        return;
    }
    if (!queued && fclose(fp) != 0) {
        PCM_LOGE("%s(), fclose fp error", "AudioDumpFileClose");
    }
}

// The registry's count for a trace line, read under the lock so it never sees an update half done.
static size_t RegisteredStreamCount() {
    pthread_mutex_lock(&g_pcmDumpMutex);
    const size_t count = g_pcmDumpFileVector.size();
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
