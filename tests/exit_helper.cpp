// Programs that end while the library still has work: what the exit tests run in a process of
// their own. The library logs to stderr (liblog's host default), where the tests read it.
//
// Usage:
//   exit_helper close PATH BLOCKS SEED
//                              dumps BLOCKS blocks to PATH, closes it and returns from main at
//                              once, as a short-lived tool does; block b holds
//                              Pattern(1000 + (b * 37) % 3000, SEED + b).
//   exit_helper handlers DIR   dumps DIR/atexit.pcm and DIR/global.pcm; an exit handler and a
//                              global object's destructor, both set up before the first open,
//                              write each one's last block and close it.
//   exit_helper stuck FIFO DIR dumps DIR/done.pcm and closes it, opens DIR/open.pcm and writes
//                              one block that it never closes, then dumps into FIFO (which the
//                              test opened for reading and does not read yet) and returns from
//                              main. Stdio's exit flush then reports, on stderr, how the exit
//                              stop left the two streams (see ReportTheStop).
//   exit_helper racing PATH    a thread writes numbered blocks to PATH without pause, from before
//                              main returns until the process ends; main returns once 1000 of
//                              them are queued (numbered blocks, see pattern.h). The exit flush
//                              reports the bytes left in the dump's buffer (ReportTheStop).
//   exit_helper held DIR BLOCKS CLOSE
//                              stalls the writer thread in a block for DIR/sink.fifo, a FIFO that
//                              nobody reads (the stall sink), queues BLOCKS more blocks for it
//                              and, if CLOSE is 1, its close, and returns from main: exit finds
//                              exactly 1 + BLOCKS + CLOSE requests not done.
//   exit_helper gated FIFO DIR close|open
//                              dumps DIR/first.pcm and FIFO (which the test opened for reading and
//                              does not read yet). With the writer thread held in a poll step, it
//                              queues first.pcm's block and close, then, for FIFO, a block of
//                              four times the pipe's size ("close") or of the pipe's size
//                              ("open"), three small blocks and, with "close", the close, and
//                              returns from main. The exit drain's first wait lets the writer
//                              thread go: it closes first.pcm, which wakes the drain, and sticks
//                              in FIFO (in the big block, or, with "open", in the push of the
//                              small ones at the exit marker). The drain's second wait prints
//                              kGateLine on stderr, and only then does the test read the FIFO.
//   exit_helper idle PATH polling|blocked
//                              dumps PATH and leaves it open; once the writer thread has written
//                              the block and is idle (still polling, or blocked after a poll phase
//                              cut short), returns from main. The exit drain, woken by the writer
//                              thread's pass over its marker, goes on only once the writer thread
//                              polls again.
//   exit_helper paced PATH PERIODS SIZE END
//                              writes PERIODS blocks of SIZE bytes to PATH, one every 10 ms (block
//                              b holds Pattern(SIZE, b)), and then ends without returning from
//                              main: END is "kill" (SIGKILL), "abort" (abort(), no core file) or
//                              "exec" (closes the dump and execs /bin/true).
//   exit_helper live FIFO PATH PERIODS
//                              every 10 ms for PERIODS periods, writes a block of 320 bytes to the
//                              dump on FIFO (16 kHz mono 16-bit, which the test reads at that rate)
//                              and one of 3840 bytes to the dump on PATH (48 kHz stereo); closes
//                              both and returns from main at once. Period p holds Pattern(320, p)
//                              and Pattern(3840, 100000 + p).
//   exit_helper unclosed FIFO GO
//                              writes Pattern(1920, 0) to the dump on FIFO, waits until the file GO
//                              exists (the test has closed the FIFO's read end by then), writes
//                              Pattern(1920, b) for b = 1 to 3 and returns from main without
//                              closing the dump.
//   exit_helper doomed DIR fifo|limit
//                              stalls the writer thread on DIR/stuck.fifo (the stall sink) right
//                              after it has put blocks of another dump in that dump's stream
//                              buffer: with "fifo", one Pattern(1920, 0) for DIR/left.fifo, whose
//                              reader has left; with "limit", Pattern(1920, b) for b = 0 to 59 for
//                              DIR/limited.pcm, past an RLIMIT_FSIZE of 100000 bytes. Returns
//                              from main; the exit flush reports the bytes left (ReportTheStop).
//   exit_helper limit PATH     with RLIMIT_FSIZE at 100000 bytes, writes 60 blocks Pattern(1920, b)
//                              (115200 bytes) to PATH and returns from main without closing it.
// Block contents: dumptest::Pattern(1000, 1) first, then the last block Pattern(1 << 20, 2) for
// "handlers"; Pattern(5000, 3) for done.pcm, Pattern(3000, 4) for open.pcm and, for the FIFO in
// "stuck", blocks b = 0 to 199 of Pattern(1000, 100 + b): small blocks, so that the writer thread
// sticks in the flush of a full stream buffer, with that buffer's bytes still pending.
// "held": the stall sink's block, then Pattern(1000, 100 + b). "gated": Pattern(5000, 5) for
// first.pcm; for FIFO, Pattern(4 * pipe size, 6), then Pattern(1000, 7 + b) for b = 0 to 2.
// "idle": Pattern(3000, 4).
//
// The program defines usleep itself, so that "stuck" can hold the writer thread in a poll step
// while it queues the FIFO's blocks and their close: the writer thread then takes all of them in
// one batch and sticks in it, and the requests it leaves undone are its batch's, not the queue's.
// It counts the poll steps, so that "idle" knows when the writer thread has gone back to polling,
// and cuts them short on request. It also defines pthread_cond_wait, the writer thread's block
// step, and pthread_cond_clockwait, the exit drain's wait, for "idle" and "gated".
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>

#include "pattern.h"
#include "pcm_dump_cust.h"
#include "stall_sink.h"

namespace {

std::atomic<bool> g_holdPolls{false};  // keep the writer thread inside its poll step while set
std::atomic<bool> g_pollHeld{false};   // the writer thread is inside a held poll step
std::atomic<unsigned long> g_pollsBegun{0};  // poll steps begun, once "idle" counts them
std::atomic<bool> g_shortPolls{false};       // poll steps return at once while set
std::atomic<bool> g_writerBlocks{false};     // the writer thread has begun a block step's wait
std::atomic<int> g_writerWaiting{0};         // the writer thread is in a block step's wait now
// What the exit drain's waits do, from the exit handler that "gated" and "idle" register on.
enum class ExitWaits { kPlain, kGated, kUntilPolling };
std::atomic<ExitWaits> g_exitWaits{ExitWaits::kPlain};
std::atomic<int> g_exitWaitCount{0};  // the exit drain's waits so far

// Waits, for a minute at most, until `done` holds.
template <typename Done>
bool WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sched_yield();
    }
    return true;
}

// What "gated" prints once the exit drain waits a second time.
constexpr char kGateLine[] = "gate: the exit drain waits again";

}  // namespace

// Every usleep of the process; the helper's own threads never call it while polls are held or
// counted.
extern "C" int usleep(useconds_t us) {
    static const auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    g_pollsBegun.fetch_add(1, std::memory_order_acq_rel);
    while (g_holdPolls.load(std::memory_order_acquire)) {
        g_pollHeld.store(true, std::memory_order_release);
        sched_yield();
    }
    if (g_shortPolls.load(std::memory_order_acquire)) return sched_yield();
    return real(us);
}

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*);
    // The default version, as the library's own call binds to it (a sanitizer's runtime, first
    // in line, then sees the wait).
    static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    g_writerBlocks.store(true, std::memory_order_release);
    g_writerWaiting.fetch_add(1, std::memory_order_acq_rel);
    const int result = real(cond, mutex);
    g_writerWaiting.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* deadline) {
    using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    const ExitWaits mode = g_exitWaits.load(std::memory_order_acquire);
    const int wait = mode == ExitWaits::kPlain ? 0 : ++g_exitWaitCount;
    if (mode == ExitWaits::kGated) {
        // The drain holds the library's lock until the wait releases it, so the writer thread,
        // let go here, can report no close before the drain waits for it.
        if (wait == 1) g_holdPolls.store(false, std::memory_order_release);
        if (wait == 2) dprintf(2, "%s\n", kGateLine);
    }
    const int result = real(cond, mutex, clock, deadline);
    if (mode == ExitWaits::kUntilPolling && wait == 1) {
        // Once past the marker, the writer thread would see the stop only at its next request,
        // or at once if the drain were quicker than it: the drain goes on only once the writer
        // thread polls again, or has already gone on to its block step (a drain held up for long
        // enough, as on a loaded machine, finds it there), so the stop finds it idle, not parked.
        const unsigned long begun = g_pollsBegun.load(std::memory_order_acquire);
        pthread_mutex_unlock(mutex);
        WaitFor([&] {
            return g_pollsBegun.load(std::memory_order_acquire) > begun ||
                   g_writerWaiting.load(std::memory_order_acquire) > 0;
        });
        pthread_mutex_lock(mutex);
    }
    return result;
}

namespace {

// Waits, for a few seconds at most, until the writer thread is held in a poll step.
bool HoldTheWriterInAPoll() {
    g_holdPolls.store(true, std::memory_order_release);
    for (int i = 0; i < 5000000 && !g_pollHeld.load(std::memory_order_acquire); ++i) {
        sched_yield();
    }
    return g_pollHeld.load(std::memory_order_acquire);
}

void Write(const std::string& block, FILE* fp) {
    AudioDumpFileWrite(const_cast<char*>(block.data()), static_cast<unsigned>(block.size()), fp);
}

FILE* g_atexitDump;

void FinishAtExit() {
    Write(dumptest::Pattern(1 << 20, 2), g_atexitDump);
    AudioDumpFileClose(g_atexitDump);
}

// Built before main, after the library has been loaded; destroyed at exit.
struct GlobalDump {
    FILE* fp = nullptr;
    ~GlobalDump() {
        if (fp == nullptr) return;
        Write(dumptest::Pattern(1 << 20, 2), fp);
        AudioDumpFileClose(fp);
    }
} g_globalDump;

// The descriptors of "stuck"'s two streams, for the report, and the dumps whose buffered bytes
// it counts.
int g_leftOpenFd = -1;
int g_stuckFd = -1;
// Plain arrays: global objects' destructors run before stdio's exit flush.
FILE* g_reportedDumps[2];
size_t g_reportedCount = 0;

// The write function of a stream that holds one pending byte: it runs in stdio's exit flush,
// after every exit handler, the library's exit drain included, and before the flush of any
// stream opened before it, so it sees the streams as the drain's stop left them to the flush.
// One line with the bytes that stdio still holds for the dumps, which the flush would write on
// the host's thread; and, for "stuck", whether the dump left open was made non-blocking and what
// the stuck dump's descriptor names.
ssize_t ReportTheStop(void*, const char*, size_t size) {
    size_t pending = 0;
    for (size_t i = 0; i < g_reportedCount; ++i) pending += __fpending(g_reportedDumps[i]);
    dprintf(2, "exit flush: bytes left in the dumps: %zu\n", pending);
    if (g_leftOpenFd < 0) return static_cast<ssize_t>(size);
    const int flags = fcntl(g_leftOpenFd, F_GETFL);
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(g_stuckFd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    dprintf(2, "exit flush: left-open dump non-blocking: %s\n",
            flags != -1 && (flags & O_NONBLOCK) != 0 ? "yes" : "no");
    dprintf(2, "exit flush: stuck dump on: %s\n", n > 0 ? target : "?");
    return static_cast<ssize_t>(size);
}

// Opens the stream that reports the stop, after the dumps it counts.
bool OpenTheReport(std::initializer_list<FILE*> dumps) {
    for (FILE* fp : dumps) g_reportedDumps[g_reportedCount++] = fp;
    cookie_io_functions_t report = {};
    report.write = ReportTheStop;
    FILE* reporter = fopencookie(nullptr, "w", report);
    return reporter != nullptr && fputc('.', reporter) != EOF;
}

std::atomic<unsigned long> g_racingQueued{0};

// Never returns: it is still writing when the process ends.
void WriteNumberedBlocks(FILE* fp) {
    uint64_t block[dumptest::kNumberedBlockSize / sizeof(uint64_t)];
    for (uint64_t n = 0;; ++n) {
        for (uint64_t& word : block) word = n;
        AudioDumpFileWrite(block, sizeof block, fp);
        g_racingQueued.store(n + 1, std::memory_order_release);
    }
}

// Sleeps until `period` periods of 10 ms after `start`, so that the pace does not drift.
void SleepUntilPeriod(const struct timespec& start, unsigned period) {
    const long long ns = start.tv_nsec + static_cast<long long>(period) * 10 * 1000 * 1000;
    struct timespec at = {start.tv_sec + static_cast<time_t>(ns / 1000000000), ns % 1000000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int Paced(const char* path, unsigned periods, unsigned size, const std::string& end) {
    FILE* fp = AudioDumpFileOpen(path);
    if (fp == nullptr) return 1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned b = 0; b < periods; ++b) {
        SleepUntilPeriod(start, b);
        Write(dumptest::Pattern(size, b), fp);
    }
    if (end == "kill") {
        raise(SIGKILL);
    } else if (end == "abort") {
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        abort();
    } else if (end == "exec") {
        AudioDumpFileClose(fp);
        execl("/bin/true", "true", static_cast<char*>(nullptr));
    }
    return 3;
}

int Live(const char* fifoPath, const char* path, unsigned periods) {
    FILE* fifo = AudioDumpFileOpen(fifoPath);
    FILE* file = AudioDumpFileOpen(path);
    if (fifo == nullptr || file == nullptr) return 1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned p = 0; p < periods; ++p) {
        SleepUntilPeriod(start, p);
        Write(dumptest::Pattern(320, p), fifo);
        Write(dumptest::Pattern(3840, 100000 + p), file);
    }
    AudioDumpFileClose(fifo);
    AudioDumpFileClose(file);
    return 0;
}

int Unclosed(const char* fifoPath, const char* go) {
    FILE* fifo = AudioDumpFileOpen(fifoPath);
    if (fifo == nullptr) return 1;
    Write(dumptest::Pattern(1920, 0), fifo);
    struct stat st;
    for (int i = 0; i < 60000 && stat(go, &st) != 0; ++i) {
        const struct timespec ms = {0, 1000 * 1000};
        nanosleep(&ms, nullptr);
    }
    for (unsigned b = 1; b <= 3; ++b) Write(dumptest::Pattern(1920, b), fifo);
    return 0;
}

int Limit(const char* path) {
    const struct rlimit limit = {100000, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    FILE* fp = AudioDumpFileOpen(path);
    if (fp == nullptr) return 1;
    for (unsigned b = 0; b < 60; ++b) Write(dumptest::Pattern(1920, b), fp);
    return 0;
}

// Stalls the writer thread on DIR/stuck.fifo with a block of another dump, the victim, in its
// stream's buffer: exit gives the stuck dump up, and the victim's sink refuses its bytes. KIND
// "fifo": the victim is a FIFO whose reader has left; "limit": a file past RLIMIT_FSIZE.
int Doomed(const std::string& dir, const std::string& kind) {
    FILE* victim = nullptr;
    if (kind == "fifo") {
        const std::string fifo = dir + "/left.fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0) return 1;
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0) return 1;
        victim = AudioDumpFileOpen(fifo.c_str());
        close(reader);
    } else if (kind == "limit") {
        const struct rlimit limit = {100000, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        victim = AudioDumpFileOpen((dir + "/limited.pcm").c_str());
    }
    // Never destroyed, and kept reachable: the FIFO's reader must stay open while exit runs.
    static dumptest::StallSink* const sink = new dumptest::StallSink(dir + "/stuck.fifo");
    if (victim == nullptr || !sink->Open() || !OpenTheReport({victim})) return 1;
    if (!HoldTheWriterInAPoll()) return 1;
    // One batch: the victim's blocks land in its buffer, and the writer thread sticks in the
    // stalling block before any push.
    for (unsigned b = 0; b < (kind == "limit" ? 60u : 1u); ++b) {
        Write(dumptest::Pattern(1920, b), victim);
    }
    sink->QueueStallingBlock();
    g_holdPolls.store(false, std::memory_order_release);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "close" && argc == 5) {
        const unsigned blocks = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
        const unsigned seed = static_cast<unsigned>(strtoul(argv[4], nullptr, 10));
        FILE* fp = AudioDumpFileOpen(argv[2]);
        if (fp == nullptr) return 1;
        for (unsigned b = 0; b < blocks; ++b)
            Write(dumptest::Pattern(1000 + (b * 37) % 3000, seed + b), fp);
        AudioDumpFileClose(fp);
        return 0;
    }
    if (mode == "handlers" && argc == 3) {
        atexit(FinishAtExit);
        const std::string dir = argv[2];
        g_atexitDump = AudioDumpFileOpen((dir + "/atexit.pcm").c_str());
        g_globalDump.fp = AudioDumpFileOpen((dir + "/global.pcm").c_str());
        if (g_atexitDump == nullptr || g_globalDump.fp == nullptr) return 1;
        Write(dumptest::Pattern(1000, 1), g_atexitDump);
        Write(dumptest::Pattern(1000, 1), g_globalDump.fp);
        return 0;
    }
    if (mode == "stuck" && argc == 4) {
        FILE* done = AudioDumpFileOpen((std::string(argv[3]) + "/done.pcm").c_str());
        if (done == nullptr) return 1;
        Write(dumptest::Pattern(5000, 3), done);
        AudioDumpFileClose(done);
        FILE* leftOpen = AudioDumpFileOpen((std::string(argv[3]) + "/open.pcm").c_str());
        if (leftOpen == nullptr) return 1;
        Write(dumptest::Pattern(3000, 4), leftOpen);
        FILE* fifo = AudioDumpFileOpen(argv[2]);
        if (fifo == nullptr) return 1;
        g_leftOpenFd = fileno(leftOpen);
        g_stuckFd = fileno(fifo);
        // The stuck dump is left out: the writer thread, still inside its write, may add to its
        // buffer, which the flush then writes to /dev/null.
        if (!OpenTheReport({leftOpen})) return 1;
        if (!HoldTheWriterInAPoll()) return 1;
        for (unsigned b = 0; b < 200; ++b) Write(dumptest::Pattern(1000, 100 + b), fifo);
        AudioDumpFileClose(fifo);
        g_holdPolls.store(false, std::memory_order_release);
        return 0;
    }
    if (mode == "held" && argc == 5) {
        // Never destroyed, and kept reachable: the FIFO's reader must stay open while exit runs.
        static dumptest::StallSink* const sink =
            new dumptest::StallSink(std::string(argv[2]) + "/sink.fifo");
        if (!sink->Open()) return 1;
        sink->QueueStallingBlock();
        if (!sink->WaitStalled(std::chrono::seconds(60))) return 1;
        const unsigned blocks = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
        for (unsigned b = 0; b < blocks; ++b) {
            Write(dumptest::Pattern(1000, 100 + b), sink->stream());
        }
        if (strcmp(argv[4], "1") == 0) sink->Close();
        return 0;
    }
    if (mode == "gated" && argc == 5) {
        const bool closeFifo = strcmp(argv[4], "close") == 0;
        FILE* first = AudioDumpFileOpen((std::string(argv[3]) + "/first.pcm").c_str());
        FILE* fifo = AudioDumpFileOpen(argv[2]);
        if (first == nullptr || fifo == nullptr) return 1;
        const int pipeSize = fcntl(fileno(fifo), F_GETPIPE_SZ);
        if (pipeSize <= 0 || !HoldTheWriterInAPoll()) return 1;
        Write(dumptest::Pattern(5000, 5), first);
        AudioDumpFileClose(first);
        Write(dumptest::Pattern((closeFifo ? 4 : 1) * static_cast<size_t>(pipeSize), 6), fifo);
        for (unsigned b = 0; b < 3; ++b) Write(dumptest::Pattern(1000, 7 + b), fifo);
        if (closeFifo) AudioDumpFileClose(fifo);
        atexit([] { g_exitWaits.store(ExitWaits::kGated, std::memory_order_release); });
        return 0;
    }
    if (mode == "idle" && argc == 4) {
        FILE* fp = AudioDumpFileOpen(argv[2]);
        if (fp == nullptr) return 1;
        // A poll step begun after the write may follow a check of the queue made before it; the
        // check before the next one comes after the write, and the writer thread has carried out
        // what it took by then.
        const unsigned long begun = g_pollsBegun.load(std::memory_order_acquire);
        Write(dumptest::Pattern(3000, 4), fp);
        if (!WaitFor([&] { return g_pollsBegun.load(std::memory_order_acquire) >= begun + 2; })) {
            return 1;
        }
        if (strcmp(argv[3], "blocked") == 0) {
            g_shortPolls.store(true, std::memory_order_release);
            if (!WaitFor([] { return g_writerBlocks.load(std::memory_order_acquire); })) return 1;
        }
        atexit([] { g_exitWaits.store(ExitWaits::kUntilPolling, std::memory_order_release); });
        return 0;
    }
    if (mode == "racing" && argc == 3) {
        FILE* fp = AudioDumpFileOpen(argv[2]);
        if (fp == nullptr || !OpenTheReport({fp})) return 1;
        std::thread(WriteNumberedBlocks, fp).detach();
        while (g_racingQueued.load(std::memory_order_acquire) < 1000) usleep(100);
        return 0;
    }
    if (mode == "paced" && argc == 6) {
        return Paced(argv[2], static_cast<unsigned>(strtoul(argv[3], nullptr, 10)),
                     static_cast<unsigned>(strtoul(argv[4], nullptr, 10)), argv[5]);
    }
    if (mode == "live" && argc == 5) {
        return Live(argv[2], argv[3], static_cast<unsigned>(strtoul(argv[4], nullptr, 10)));
    }
    if (mode == "unclosed" && argc == 4) return Unclosed(argv[2], argv[3]);
    if (mode == "limit" && argc == 3) return Limit(argv[2]);
    if (mode == "doomed" && argc == 4) return Doomed(argv[2], argv[3]);
    fprintf(stderr,
            "usage: %s close PATH BLOCKS SEED | handlers DIR | stuck FIFO DIR | racing PATH | "
            "held DIR BLOCKS CLOSE | gated FIFO DIR close|open | idle PATH polling|blocked | "
            "paced PATH PERIODS SIZE kill|abort|exec | live FIFO PATH PERIODS | unclosed FIFO GO | "
            "limit PATH | doomed DIR fifo|limit\n",
            argv[0]);
    return 2;
}
