// The writer thread lives in someone else's process: sinks that fail the way real ones do must
// neither end the host nor leave a dump that lies, the host's signals must not reach the writer
// thread, and no program the host starts may hold a dump.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "stall_sink.h"
#include "test_util.h"

extern char** environ;

using namespace dumptest;

namespace {

constexpr const char* kFwriteError = "PCMDumpThread(), fwrite error, write size ";

constexpr const char* kFcloseError = "PCMDumpThread(), fclose dumpBuffer->fp error, ";

// Whether the library logged exactly one failure line, and it names `fp` and the reason: the
// fwrite line, or the fclose line when the stream's first failure came in the close's own flush.
::testing::AssertionResult OneFailureLineFor(LogCapture& log, const FILE* fp, int error) {
    std::vector<std::string> failures;
    for (const LogLine& l : LibraryLines(log)) {
        if (l.message.rfind(kFwriteError, 0) == 0 || l.message.rfind(kFcloseError, 0) == 0) {
            failures.push_back(l.message);
        }
    }
    const std::string suffix = ", stream " + Ptr(fp) + ": " + strerror(error);
    if (failures.size() == 1 && failures[0].size() > suffix.size() &&
        failures[0].compare(failures[0].size() - suffix.size(), suffix.size(), suffix) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "want one line ending in \"" << suffix << "\"" << Describe(LibraryLines(log));
}

std::string SkippedPrefix(const FILE* fp) {
    return "PCMDumpThread(), write to " + Ptr(fp) + " failed earlier, ";
}

// Blocks of an audio period's size: 480 frames of 2-channel 16-bit audio.
std::string Block(unsigned b) {
    return Pattern(1920, 7000 + b);
}

std::string Blocks(unsigned from, unsigned to) {
    std::string all;
    for (unsigned b = from; b < to; ++b) all += Block(b);
    return all;
}

::testing::AssertionResult IsPrefix(const std::string& actual, const std::string& written) {
    if (actual.size() <= written.size() && written.compare(0, actual.size(), actual) == 0) {
        return ::testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < actual.size() && at < written.size() && actual[at] == written[at]) ++at;
    return ::testing::AssertionFailure()
           << "the file's " << actual.size() << " bytes are not a prefix of the " << written.size()
           << " written: they differ from byte " << at;
}

// The counts of a close's summary line: later blocks and their bytes, not written, and every byte
// that did not reach the file; false if it is none.
bool ParseSkipped(const std::string& message, unsigned long long* blocks, unsigned long long* bytes,
                  unsigned long long* lost = nullptr) {
    const size_t at = message.find(" failed earlier, ");
    unsigned long long inAll = 0;
    int end = 0;
    const bool parsed =
        message.rfind("PCMDumpThread(), write to ", 0) == 0 && at != std::string::npos &&
        sscanf(message.c_str() + at,
               " failed earlier, %llu later blocks (%llu bytes) not written, %llu bytes lost in "
               "all%n",
               blocks, bytes, &inAll, &end) == 3 &&
        message.c_str()[at + static_cast<size_t>(end)] == '\0';
    if (parsed && lost != nullptr) *lost = inAll;
    return parsed;
}

// Waits for the summary the writer thread logs at the close of a stream that failed a write, and
// returns the number of blocks it names, or -1; `lost`, if given, gets its count of every byte
// that did not reach the file.
long long WaitForSkipped(LogCapture& log, const FILE* fp, unsigned long long* lost = nullptr) {
    const std::string prefix = SkippedPrefix(fp);
    if (!log.WaitFor(
            [&](const std::vector<LogLine>& lines) {
                for (const LogLine& l : lines) {
                    if (l.message.rfind(prefix, 0) == 0) return true;
                }
                return false;
            },
            kWait)) {
        return -1;
    }
    for (const LogLine& l : log.LibraryLines()) {
        unsigned long long blocks, bytes;
        if (l.message.rfind(prefix, 0) == 0 && ParseSkipped(l.message, &blocks, &bytes, lost)) {
            return static_cast<long long>(blocks);
        }
    }
    return -1;
}

// The signals blocked in thread `tid` of this process, from /proc (SigBlk); 0 if unreadable.
uint64_t BlockedSignals(const std::string& tid) {
    std::istringstream in(ReadFile("/proc/self/task/" + tid + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

uint64_t Bit(int signal) {
    return 1ull << (signal - 1);
}

// The writer thread blocks every signal but those of a fault (blocked, a fault would bypass the
// host's crash handler); the caller's mask is as it was.
TEST(HostSafety, WriterThreadBlocksEverySignalButFaultsAndTheCallersMaskStays) {
    sigset_t callers, now;
    sigemptyset(&callers);
    sigaddset(&callers, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &callers, nullptr), 0);
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(sigismember(&now, sig), sig == SIGUSR2 ? 1 : 0) << "caller's signal " << sig;
    }

    std::string writer;
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& tid : TaskIds()) {
            std::string comm = ReadFile("/proc/self/task/" + tid + "/comm");
            if (comm == "pcm_dump\n") writer = tid;
        }
        return !writer.empty();
    }));
    // The standard signals only: qemu-user gives the real-time ones other numbers in /proc.
    const uint64_t blocked = BlockedSignals(writer);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD,
                    SIGXFSZ, SIGXCPU, SIGPROF, SIGVTALRM}) {
        EXPECT_NE(blocked & Bit(sig), 0u) << "signal " << sig << " reaches the writer thread";
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(blocked & Bit(sig), 0u) << "fault signal " << sig << " is blocked";
    }
    dump.Write("x");
    EXPECT_TRUE(dump.CloseAndHolds("x"));
}

// A FIFO whose reader takes a few KiB and leaves, as a `cat dump.pcm | ...` stopped by hand: the
// writer thread's next write meets a pipe without a reader, which must fail (EPIPE), not end the
// host with SIGPIPE.
TEST(HostSafety, FifoWhoseReaderLeavesFailsTheStreamNotTheHost) {
    ScratchDump dump;
    const std::string fifo = dump.dir / "reader_leaves.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(dump.Open(fifo));
    constexpr unsigned kBlocks = 200;  // far more than the pipe holds
    for (unsigned b = 0; b < kBlocks; ++b) dump.Write(Block(b));

    std::string received;
    char chunk[1024];
    while (received.size() < 8192) {
        const ssize_t n = read(reader, chunk, sizeof chunk);
        if (n > 0) {
            received.append(chunk, static_cast<size_t>(n));
        } else {
            struct pollfd pfd = {reader, POLLIN, 0};
            ASSERT_GT(poll(&pfd, 1, 60000), 0) << "nothing reached the FIFO";
        }
    }
    close(reader);
    AudioDumpFileClose(dump.fp);

    const long long skipped = WaitForSkipped(dump.log, dump.fp);
    EXPECT_GT(skipped, 0) << Describe(LibraryLines(dump.log));
    EXPECT_TRUE(OneFailureLineFor(dump.log, dump.fp, EPIPE));
    EXPECT_TRUE(WaitForWriterClose(dump.log, dump.fp));
    EXPECT_TRUE(IsPrefix(received, Blocks(0, kBlocks)));
}

// Past RLIMIT_FSIZE a write raises SIGXFSZ, whose default action ends the process with a core.
// The writer thread must get EFBIG instead, stop there, and leave a prefix of what was written.
TEST(HostSafety, FileSizeLimitFailsTheStreamNotTheHost) {
    TempDir dir;
    const std::string path = dir / "limited.pcm";
    constexpr rlim_t kLimit = 100000;
    constexpr unsigned kBlocks = 100;  // 192000 bytes
    const int status = RunInChild([&] {
        LogCapture& log = LogCapture::Install();
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
        limit.rlim_cur = kLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr);
        for (unsigned b = 0; b < kBlocks; ++b) Write(Block(b), fp);
        AudioDumpFileClose(fp);
        unsigned long long lost = 0;
        // The failure may come in the close's own flush, with no block after it.
        EXPECT_GE(WaitForSkipped(log, fp, &lost), 0) << Describe(LibraryLines(log));
        EXPECT_TRUE(OneFailureLineFor(log, fp, EFBIG));
        EXPECT_TRUE(WaitForWriterClose(log, fp));
        // Every byte written is in the file or counted as lost, once.
        EXPECT_EQ(lost + static_cast<unsigned long long>(SizeOf(path)), kBlocks * 1920ull);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    const std::string file = ReadFile(path);
    EXPECT_GT(file.size(), 0u);
    EXPECT_LE(file.size(), kLimit);
    EXPECT_TRUE(IsPrefix(file, Blocks(0, kBlocks)));
}

void OnUsr1(int) {}

// The host blocks SIGUSR1 in its own threads (after the writer thread exists) and handles it
// without SA_RESTART; another process sends it every half millisecond, while a slow reader keeps
// the writer thread waiting on a full pipe. The signal must never land on the writer thread: an
// interrupted write would make stdio drop the bytes it holds.
TEST(HostSafety, HostSignalsNeverInterruptTheWriterThread) {
    ScratchDump dump;
    const std::string fifo = dump.dir / "slow.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(dump.Open(fifo));

    struct sigaction action = {};
    action.sa_handler = OnUsr1;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: an interrupted write fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);  // the reader thread inherits it

    const pid_t host = getpid();
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        const struct timespec half = {0, 500 * 1000};
        bool told = false;
        while (getppid() == host && kill(host, SIGUSR1) == 0) {
            if (!told) told = write(started[1], "s", 1) == 1;
            nanosleep(&half, nullptr);
        }
        _exit(0);
    }
    close(started[1]);
    // The blocks are written once the signals are flowing.
    struct pollfd ready = {started[0], POLLIN, 0};
    char byte = 0;
    const bool sending = poll(&ready, 1, 60000) == 1 && read(started[0], &byte, 1) == 1;
    close(started[0]);
    if (!sending) kill(sender, SIGKILL);
    ASSERT_TRUE(sending) << "the sender never sent a signal";

    constexpr unsigned kBlocks = 300;  // 576000 bytes
    const std::string expected = Blocks(0, kBlocks);
    // Reads until it has every byte, or the end of the file (the sender, a forked copy of this
    // process, holds the FIFO open too, so the end comes only once it is gone).
    std::string received;
    std::thread slowReader([&] {
        char chunk[1024];
        while (received.size() < expected.size()) {
            const ssize_t n = read(reader, chunk, sizeof chunk);
            if (n > 0) {
                received.append(chunk, static_cast<size_t>(n));
                const struct timespec pause = {0, 200 * 1000};
                nanosleep(&pause, nullptr);
            } else if (n == 0) {
                return;
            } else if (errno == EAGAIN || errno == EINTR) {
                struct pollfd pfd = {reader, POLLIN, 0};
                if (poll(&pfd, 1, 60000) == 0) return;
            } else {
                return;
            }
        }
    });
    for (unsigned b = 0; b < kBlocks; ++b) dump.Write(Block(b));
    AudioDumpFileClose(dump.fp);
    slowReader.join();
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    close(reader);

    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 1) << "the signal was taken by some thread";
    EXPECT_TRUE(received == expected) << "received " << received.size() << " bytes";
    EXPECT_TRUE(LinesAt(dump.log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(dump.log, ANDROID_LOG_ERROR));
}

// A 1 MiB tmpfs with a filler file fills up under the dump, then the filler is deleted and space
// is free again. The dump must stop at its first failure, not go on behind a hole once the disk
// has room, and the log must not get a line for every buffer offered meanwhile.
TEST(HostSafety, DiskThatFillsAndFreesLeavesAnExactPrefix) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    ScratchDump dump;
    const std::string mnt = dump.dir / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const std::string filler = mnt + "/filler";
    WriteFile(filler, std::string(450 * 1000, 'f'));
    ASSERT_EQ(SizeOf(filler), 450 * 1000);
    ASSERT_TRUE(dump.Open(mnt + "/dump.pcm"));
    constexpr unsigned kFill = 500, kBlocks = 1000;  // 960000 bytes do not fit beside the filler
    for (unsigned b = 0; b < kFill; ++b) dump.Write(Block(b));
    ASSERT_TRUE(dump.log.WaitFor(
        [](const std::vector<LogLine>& lines) {
            for (const LogLine& l : lines) {
                if (l.message.rfind(kFwriteError, 0) == 0) return true;
            }
            return false;
        },
        kWait))
        << "the disk never filled" << Describe(LibraryLines(dump.log));
    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (unsigned b = kFill; b < kBlocks; ++b) dump.Write(Block(b));
    AudioDumpFileClose(dump.fp);
    ASSERT_TRUE(WaitForWriterClose(dump.log, dump.fp)) << Describe(LibraryLines(dump.log));

    const std::string file = ReadFile(dump.path);
    EXPECT_GT(file.size(), 0u);
    EXPECT_TRUE(IsPrefix(file, Blocks(0, kBlocks)));
    EXPECT_LE(LinesAt(dump.log, ANDROID_LOG_ERROR).size(), 3u)
        << Describe(LinesAt(dump.log, ANDROID_LOG_ERROR));
    unsigned long long lost = 0;
    EXPECT_GE(WaitForSkipped(dump.log, dump.fp, &lost), static_cast<long long>(kBlocks - kFill));
    // Every byte written is in the file or counted as lost, once: the bytes buffered when the
    // disk filled too.
    EXPECT_EQ(lost + file.size(), kBlocks * 1920ull);
    EXPECT_TRUE(OneFailureLineFor(dump.log, dump.fp, ENOSPC));
}

// /dev/full fails every flush. After the first failure the stream is written no more: one fwrite
// line, and at the close one line that counts every later block, whatever the stream's buffer
// holds, and every byte written, none of which reached the device.
TEST(HostSafety, StreamIsWrittenNoMoreAfterItsFirstFailure) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open("/dev/full"));
    constexpr unsigned kBlocks = 1000, kSize = 2000;  // more than any stream buffer holds
    for (unsigned b = 0; b < kBlocks; ++b) dump.Write(Pattern(kSize, b));
    AudioDumpFileClose(dump.fp);
    ASSERT_GE(WaitForSkipped(dump.log, dump.fp), 0) << Describe(LibraryLines(dump.log));

    const std::vector<LogLine> lines = LibraryLines(dump.log);
    std::vector<std::string> writerLines;
    for (const LogLine& l : lines) {
        if (l.message.rfind("PCMDumpThread(), ", 0) == 0) writerLines.push_back(l.message);
    }
    ASSERT_EQ(writerLines.size(), 2u) << Describe(lines);
    EXPECT_EQ(writerLines[0].rfind(kFwriteError, 0), 0u) << writerLines[0];
    EXPECT_TRUE(OneFailureLineFor(dump.log, dump.fp, ENOSPC));
    unsigned long long skipped = 0, bytes = 0, lost = 0;
    ASSERT_TRUE(ParseSkipped(writerLines[1], &skipped, &bytes, &lost)) << writerLines[1];
    EXPECT_EQ(writerLines[1].rfind(SkippedPrefix(dump.fp), 0), 0u) << writerLines[1];
    EXPECT_GT(skipped, 0u);
    EXPECT_LT(skipped, kBlocks);
    EXPECT_EQ(bytes, skipped * kSize);
    EXPECT_EQ(lost, kBlocks * kSize) << "nothing reaches /dev/full";
}

// A program the host starts must not inherit the dump: a FIFO's reader sees the end of the file
// once the writer thread has closed the stream, while that program still runs.
TEST(HostSafety, SpawnedProgramDoesNotHoldTheDump) {
    ScratchDump dump;
    StallSink sink(dump.dir / "spawn.fifo");
    ASSERT_TRUE(sink.Open());
    const int flags = fcntl(fileno(sink.stream()), F_GETFD);
    EXPECT_TRUE(flags != -1 && (flags & FD_CLOEXEC) != 0) << "F_GETFD gives " << flags;
    const std::string block = Pattern(3000, 5);
    Write(block, sink.stream());
    sink.Release();

    char sleepName[] = "sleep", seconds[] = "120";
    char* argv[] = {sleepName, seconds, nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    sink.Close();
    const bool ended = sink.WaitForEnd(std::chrono::seconds(30));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(ended) << "the spawned program holds the dump open";
    EXPECT_TRUE(sink.Received() == block);
}

}  // namespace
