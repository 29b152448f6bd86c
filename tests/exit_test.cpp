// Normal exit: dumps finished by exit handlers land whole, a sink that never drains does not hold
// up the end of the process, the streams are handed to stdio's exit flush in a state that cannot
// block it or kill the host, and blocks written while exit runs land in order. And the other ends
// of a host: one that is killed, aborts or execs keeps all but the last periods of its dump. Each
// case runs exit_helper, a program that ends while the library still has work.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>

#include "test_util.h"

extern char** environ;

using namespace dumptest;

namespace {

struct HelperRun {
    int status = -1;
    std::string log;  // what the helper wrote to stderr, the library's lines among it
};

// Runs exit_helper with `args` and waits for it, for a bounded time: a helper that hangs at exit
// is killed, and its status then shows the signal. `whileRunning`, if given, runs once the helper
// has started, with the path of the file that collects its stderr and the helper's process id.
HelperRun RunHelper(const TempDir& dir, std::vector<std::string> args,
                    const std::function<void(const std::string&, pid_t)>& whileRunning = {}) {
    HelperRun run;
    const std::string logPath = dir / "helper.log";
    args.insert(args.begin(), RUVU_EXIT_HELPER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid;
    const int spawned =
        posix_spawn(&pid, RUVU_EXIT_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << strerror(spawned);
        return run;
    }
    if (whileRunning) whileRunning(logPath, pid);
    if (!WaitUntil([&] { return waitpid(pid, &run.status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    run.log = ReadFile(logPath);
    return run;
}

::testing::AssertionResult ExitedZero(const HelperRun& run) {
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "helper status " << run.status << ", log:\n" << run.log;
}

// Whether the helper has ended (it is a zombie until RunHelper waits for it).
bool HelperEnded(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The library's lines in the helper's stderr, as liblog's stderr logger writes them: the tag, the
// priority's letter, the time, the process and thread ids, then the message.
constexpr char kLinePrefix[] = "pcm_dump_cust ";

std::vector<std::string> LibraryLinesOf(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kLinePrefix, 0) == 0 && line.size() > strlen(kLinePrefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

char PriorityOf(const std::string& line) {
    return line[strlen(kLinePrefix)];
}

// The library's lines that hold `text`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : LibraryLinesOf(log)) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ErrorLinesOf(const std::string& log) {
    std::vector<std::string> lines;
    for (const std::string& line : LibraryLinesOf(log)) {
        if (PriorityOf(line) == 'E') lines.push_back(line);
    }
    return lines;
}

// A program that closes its dump and returns from main at once must still leave the whole dump.
TEST(ExitDrain, DumpClosedJustBeforeExitIsComplete) {
    TempDir dir;
    for (int run = 0; run < 5; ++run) {
        const std::string path = dir / ("run" + std::to_string(run) + "/dump.pcm");
        const HelperRun helper = RunHelper(dir, {"close", path, "300", std::to_string(run * 1000)});
        ASSERT_TRUE(ExitedZero(helper));
        std::string expected;
        for (unsigned b = 0; b < 300; ++b)
            expected += Pattern(1000 + (b * 37) % 3000, run * 1000 + b);
        EXPECT_TRUE(ReadFile(path) == expected)
            << "run " << run << ": " << SizeOf(path) << " of " << expected.size() << " bytes";
    }
}

// An exit handler and a global object's destructor, both set up before the first open, write a
// last 1 MiB block and close their dumps: the library's exit drain runs after both.
TEST(ExitDrain, DumpsFinishedByExitHandlersLandWhole) {
    TempDir dir;
    const HelperRun run = RunHelper(dir, {"handlers", dir.path()});
    ASSERT_TRUE(ExitedZero(run));
    const std::string expected = Pattern(1000, 1) + Pattern(1 << 20, 2);
    for (const char* name : {"atexit.pcm", "global.pcm"}) {
        const std::string path = dir / name;
        EXPECT_TRUE(ReadFile(path) == expected)
            << name << ": " << SizeOf(path) << " of " << expected.size() << " bytes";
    }
}

constexpr char kStillBusy[] = "DrainAtExit(), dump thread still busy at exit, ";
// What exit_helper's report prints when the exit stop has left stdio's exit flush nothing to
// write to a dump.
constexpr char kNothingLeft[] = "exit flush: bytes left in the dumps: 0\n";
constexpr char kStuckWriting[] = "DrainAtExit(), dump thread stuck writing ";

// What "stuck" sends into its FIFO: 200 blocks, then the close.
std::string StuckBlocks() {
    std::string blocks;
    for (unsigned b = 0; b < 200; ++b) blocks += Pattern(1000, 100 + b);
    return blocks;
}

// Reads what the FIFO holds now, or, with `toTheEnd`, until no writer holds it any more.
std::string ReadFifo(int reader, bool toTheEnd) {
    std::string received;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const ssize_t n = read(reader, chunk, sizeof chunk);
        if (n > 0) {
            received.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || !toTheEnd || errno != EAGAIN ||
                   std::chrono::steady_clock::now() > deadline) {
            return received;
        } else {
            struct pollfd pfd = {reader, POLLIN, 0};
            poll(&pfd, 1, 10 /* ms */);
        }
    }
}

::testing::AssertionResult IsAPrefixOfTheBlocks(const std::string& received) {
    const std::string blocks = StuckBlocks();
    if (!received.empty() && received.size() < blocks.size() &&
        blocks.compare(0, received.size(), received) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the FIFO got " << received.size() << " bytes, not a prefix of the blocks";
}

// The writer thread is stuck in a write to a FIFO that nobody reads. Exit waits its bound, logs
// what it leaves, gives the stuck stream up and ends: the dump finished before the stuck one is
// complete, the one left open gets its bytes from the exit stop, which leaves nothing for stdio's
// exit flush, and the FIFO got a prefix of its blocks, nothing twice, and nothing after it was
// given up.
TEST(ExitDrain, SinkThatNeverDrainsDoesNotHoldUpExit) {
    TempDir dir;
    const std::string fifo = dir / "sink.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // read only after the exit
    ASSERT_GE(reader, 0);

    const HelperRun run = RunHelper(dir, {"stuck", fifo, dir.path()});
    EXPECT_TRUE(ExitedZero(run));
    const size_t busy = run.log.find(kStillBusy);
    ASSERT_NE(busy, std::string::npos) << run.log;
    char* end = nullptr;
    const unsigned long long left = strtoull(run.log.c_str() + busy + strlen(kStillBusy), &end, 10);
    EXPECT_EQ(std::string(end).rfind(" requests left unwritten", 0), 0u) << run.log;
    EXPECT_NE(run.log.find(kStuckWriting), std::string::npos) << run.log;
    // How the stop left the streams to the exit flush.
    EXPECT_NE(run.log.find("exit flush: left-open dump non-blocking: yes\n"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("exit flush: stuck dump on: /dev/null\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(kNothingLeft), std::string::npos) << run.log;
    EXPECT_TRUE(ReadFile(dir / "done.pcm") == Pattern(5000, 3));
    EXPECT_TRUE(ReadFile(dir / "open.pcm") == Pattern(3000, 4));

    const std::string received = ReadFifo(reader, false);
    close(reader);
    EXPECT_TRUE(IsAPrefixOfTheBlocks(received));

    // The count is of the 200 blocks and the close that were not done, whether still queued or
    // taken by the writer thread (the one it is stuck in among them). A block whose bytes all
    // reached the FIFO was done; a block that was done has its bytes in the FIFO or in the
    // stream's buffer (stdio's own for a FIFO, smaller than kStreamBufferBytes), which the stop
    // dropped.
    EXPECT_LE(left, 201 - received.size() / 1000) << "requests left unwritten";
    EXPECT_GE(left, 201 - (received.size() + kStreamBufferBytes) / 1000)
        << "requests left unwritten";
}

// The writer thread stalls in one block with a known number of requests queued behind it. The exit
// line counts exactly the requests not done, the one it is stuck in among them and the drain's own
// marker not, and it is an ERROR, as is the line that gives the stuck stream up.
struct KnownQueue {
    const char* name;
    unsigned blocks;  // queued behind the stalled one, for the same stream
    bool close;       // and then its close
    unsigned left;
};

void PrintTo(const KnownQueue& queue, std::ostream* out) {
    *out << queue.name;
}

class ExitWithAKnownQueue : public ::testing::TestWithParam<KnownQueue> {};

TEST_P(ExitWithAKnownQueue, CountsExactlyTheRequestsLeftInAnErrorLine) {
    const KnownQueue& queue = GetParam();
    TempDir dir;
    const HelperRun run =
        RunHelper(dir, {"held", dir.path(), std::to_string(queue.blocks), queue.close ? "1" : "0"});
    ASSERT_TRUE(ExitedZero(run));
    const std::vector<std::string> busy = LinesWith(run.log, kStillBusy);
    ASSERT_EQ(busy.size(), 1u) << run.log;
    EXPECT_EQ(busy[0].substr(busy[0].find(kStillBusy)),
              kStillBusy + std::to_string(queue.left) + " requests left unwritten");
    EXPECT_EQ(PriorityOf(busy[0]), 'E') << busy[0];
    const std::vector<std::string> stuck = LinesWith(run.log, kStuckWriting);
    ASSERT_EQ(stuck.size(), 1u) << run.log;
    EXPECT_EQ(PriorityOf(stuck[0]), 'E') << stuck[0];
}

const KnownQueue kKnownQueues[] = {
    {"NothingBehind", 0, false, 1},
    {"SixtyNineBlocks", 69, false, 70},
    {"SixtyEightBlocksAndTheClose", 68, true, 70},
};

INSTANTIATE_TEST_SUITE_P(ExitDrain, ExitWithAKnownQueue, ::testing::ValuesIn(kKnownQueues),
                         [](const ::testing::TestParamInfo<KnownQueue>& info) {
                             return std::string(info.param.name);
                         });

// The same stuck writer thread, but the FIFO is read as soon as the drain gives up waiting: within
// its grace period the writer thread leaves the stream, which is then not given up. The dump ends
// with a prefix of its blocks all the same, since the writer thread touches no stream after the
// stop.
TEST(ExitDrain, WriterThatLeavesItsStreamWithinTheGraceIsNotCutOff) {
    TempDir dir;
    const std::string fifo = dir / "sink.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    std::string received;
    const HelperRun run =
        RunHelper(dir, {"stuck", fifo, dir.path()}, [&](const std::string& log, pid_t) {
            EXPECT_TRUE(
                WaitUntil([&] { return ReadFile(log).find(kStillBusy) != std::string::npos; }));
            received = ReadFifo(reader, true);
        });
    close(reader);
    EXPECT_TRUE(ExitedZero(run));
    EXPECT_NE(run.log.find(kStillBusy), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(kStuckWriting), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("exit flush: stuck dump on: " + fifo + "\n"), std::string::npos)
        << run.log;
    EXPECT_TRUE(IsAPrefixOfTheBlocks(received));
}

// The close of one dump wakes the exit drain while the next dump still waits behind a sink that
// the test reads only once the drain waits again, and later than the exit stop's grace: the drain
// must go on waiting for its marker, not stop at a wake-up that comes before it, and the later
// dump ends whole. The FIFO's dump is closed before exit, the writer thread then waiting in its
// big block, or left open, the writer thread then waiting in the push of its last blocks at the
// exit marker: those bytes must reach the reader before the drain counts the marker as reached.
struct GatedCase {
    const char* name;
    const char* fifoEnd;   // exit_helper's "close" or "open"
    size_t bigBlockPipes;  // the FIFO's first block, in pipe sizes
};

class DrainWithAnEarlierWakeUp : public ::testing::TestWithParam<GatedCase> {};

TEST_P(DrainWithAnEarlierWakeUp, WaitsForItsMarkerAndTheDumpEndsWhole) {
    constexpr char kGateLine[] = "gate: the exit drain waits again";
    TempDir dir;
    const std::string fifo = dir / "sink.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int pipeSize = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);

    std::string received;
    const HelperRun run = RunHelper(
        dir, {"gated", fifo, dir.path(), GetParam().fifoEnd},
        [&](const std::string& log, pid_t pid) {
            // A drain that stopped may end the helper without waiting again.
            EXPECT_TRUE(WaitUntil([&] {
                return ReadFile(log).find(kGateLine) != std::string::npos || HelperEnded(pid);
            }));
            // A reader that comes later than the stop's grace: a stop made while the writer
            // thread still waits on this sink would cut the dump off.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            received = ReadFifo(reader, true);
        });
    close(reader);
    EXPECT_TRUE(ExitedZero(run));
    EXPECT_TRUE(ErrorLinesOf(run.log).empty()) << run.log;
    EXPECT_TRUE(ReadFile(dir / "first.pcm") == Pattern(5000, 5));
    std::string expected = Pattern(GetParam().bigBlockPipes * static_cast<size_t>(pipeSize), 6);
    for (unsigned b = 0; b < 3; ++b) expected += Pattern(1000, 7 + b);
    EXPECT_TRUE(received == expected)
        << "the FIFO got " << received.size() << " of " << expected.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(ExitDrain, DrainWithAnEarlierWakeUp,
                         ::testing::Values(GatedCase{"FifoClosed", "close", 4},
                                           GatedCase{"FifoLeftOpen", "open", 1}),
                         [](const ::testing::TestParamInfo<GatedCase>& info) {
                             return std::string(info.param.name);
                         });

// A dump left open while the writer thread is idle, still polling or blocked: exit finds the writer
// thread in no stream, gives none up, and stdio's exit flush completes the dump.
class ExitWithAnIdleWriter : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitWithAnIdleWriter, DumpLeftOpenIsCompleteAndNothingIsGivenUp) {
    TempDir dir;
    const std::string path = dir / "open.pcm";
    const HelperRun run = RunHelper(dir, {"idle", path, GetParam()});
    ASSERT_TRUE(ExitedZero(run));
    EXPECT_TRUE(ErrorLinesOf(run.log).empty()) << run.log;
    EXPECT_TRUE(ReadFile(path) == Pattern(3000, 4)) << SizeOf(path) << " of 3000 bytes";
}

INSTANTIATE_TEST_SUITE_P(ExitDrain, ExitWithAnIdleWriter, ::testing::Values("polling", "blocked"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Another thread goes on writing numbered blocks while main returns, and while exit runs: the
// blocks queued behind the exit marker that the writer thread still carries out before it stops
// must follow the earlier ones without a gap, and none of them may be left to stdio's exit flush.
// Where the marker falls among them differs from run to run, hence several runs.
TEST(ExitDrain, BlocksWrittenDuringExitLandWithoutAGap) {
    TempDir dir;
    for (int r = 0; r < 10; ++r) {
        const std::string path = dir / ("racing" + std::to_string(r) + ".pcm");
        const HelperRun run = RunHelper(dir, {"racing", path});
        ASSERT_TRUE(ExitedZero(run));
        const std::string dump = ReadFile(path);
        const size_t blocks = dump.size() / kNumberedBlockSize;
        // The 1000 blocks queued before main returned are all written.
        EXPECT_GE(blocks, 1000u) << "run " << r;
        EXPECT_EQ(dump.size() % kNumberedBlockSize, 0u) << "run " << r;
        // The blocks the writer thread carried out after the marker were pushed by the stop.
        EXPECT_NE(run.log.find(kNothingLeft), std::string::npos) << "run " << r << ": " << run.log;
        for (size_t n = 0; n < blocks; ++n) {
            for (size_t word = 0; word < kNumberedBlockSize / 8; ++word) {
                uint64_t value;
                memcpy(&value, dump.data() + n * kNumberedBlockSize + word * 8, 8);
                ASSERT_EQ(value, n) << "run " << r << ": block " << n << " of " << blocks;
            }
        }
    }
}

// How a host that writes a paced dump ends, and the status that shows it.
struct HostEnd {
    const char* how;  // exit_helper's END
    int signal;       // the signal that ends it, or 0 for an exit with status 0
};

std::ostream& operator<<(std::ostream& out, const HostEnd& end) {
    return out << end.how;
}

class DumpTail : public ::testing::TestWithParam<HostEnd> {};

// 8 kHz mono 16-bit, 160 bytes every 10 ms for 1 s: a stream buffer of 128 KiB would hold 8 s
// of it, so a host that ends abruptly would lose the whole dump. It must keep all of it but the
// last periods: 50 of them is far more than a writer thread that keeps up can owe, even under a
// sanitizer.
TEST_P(DumpTail, HostThatEndsAbruptlyKeepsAllButTheLastPeriods) {
    TempDir dir;
    const std::string path = dir / "paced.pcm";
    constexpr unsigned kPeriods = 100, kSize = 160, kOwed = 50;
    const HelperRun run = RunHelper(
        dir, {"paced", path, std::to_string(kPeriods), std::to_string(kSize), GetParam().how});
    if (GetParam().signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == GetParam().signal)
            << "helper status " << run.status << ", log:\n"
            << run.log;
    } else {
        EXPECT_TRUE(ExitedZero(run));
    }
    std::string written;
    for (unsigned b = 0; b < kPeriods; ++b) written += Pattern(kSize, b);
    const std::string dump = ReadFile(path);
    EXPECT_TRUE(dump.size() <= written.size() && written.compare(0, dump.size(), dump) == 0)
        << "the dump is not a prefix of the blocks written";
    EXPECT_GE(dump.size(), (kPeriods - kOwed) * kSize)
        << "the dump holds " << dump.size() / kSize << " of " << kPeriods << " periods";
}

INSTANTIATE_TEST_SUITE_P(DumpTail, DumpTail,
                         ::testing::Values(HostEnd{"kill", SIGKILL}, HostEnd{"abort", SIGABRT},
                                           HostEnd{"exec", 0}),
                         ::testing::PrintToStringParamName());

// A player reads a live dump through a FIFO at the dump's own rate (16 kHz mono, 32000 bytes a
// second) beside a 48 kHz stereo dump to a file; the host closes both and returns from main at
// once. The FIFO's pipe is one page, so a stream buffer of 128 KiB would hold the writer thread
// in one write for 4 s, longer than exit waits, and cut both dumps short. Both must be complete.
TEST(DumpTail, LiveFifoReadAtItsRateHoldsUpNoOtherDump) {
    TempDir dir;
    const std::string fifo = dir / "live.fifo", path = dir / "file.pcm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Close-on-exec: the helper must hold no read end of its own.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    constexpr unsigned kPeriods = 450;

    std::string received;
    const HelperRun run = RunHelper(
        dir, {"live", fifo, path, std::to_string(kPeriods)}, [&](const std::string&, pid_t) {
            // A player: one period's bytes every 10 ms, catching up after an underrun by half a
            // second at most, until the end of the file once the helper has written to it.
            constexpr size_t kPeriodBytes = 320, kCatchUp = 16000;
            const auto start = std::chrono::steady_clock::now();
            size_t budget = kPeriodBytes;
            long ticks = 0;
            char chunk[4096];
            for (;;) {
                const auto elapsed = std::chrono::steady_clock::now() - start;
                if (elapsed > kWait) break;
                const long now = static_cast<long>(elapsed / std::chrono::milliseconds(10));
                budget =
                    std::min(budget + static_cast<size_t>(now - ticks) * kPeriodBytes, kCatchUp);
                ticks = now;
                const ssize_t n =
                    budget > 0 ? read(reader, chunk, std::min(sizeof chunk, budget)) : -1;
                if (n > 0) {
                    received.append(chunk, static_cast<size_t>(n));
                    budget -= static_cast<size_t>(n);
                } else if (n == 0 && !received.empty()) {
                    break;  // the helper has closed the FIFO
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    close(reader);
    EXPECT_TRUE(ExitedZero(run));
    std::string fifoBlocks, fileBlocks;
    for (unsigned p = 0; p < kPeriods; ++p) {
        fifoBlocks += Pattern(320, p);
        fileBlocks += Pattern(3840, 100000 + p);
    }
    EXPECT_TRUE(received == fifoBlocks)
        << "the FIFO's reader got " << received.size() << " of " << fifoBlocks.size() << " bytes";
    EXPECT_TRUE(ReadFile(path) == fileBlocks)
        << "the file holds " << SizeOf(path) << " of " << fileBlocks.size() << " bytes";
    EXPECT_EQ(run.log.find(kStillBusy), std::string::npos) << run.log;
}

// Whether the helper's log has exactly one failure line and it names the reason.
::testing::AssertionResult OneFailureLine(const std::string& log, const char* reason) {
    const std::string prefix = "PCMDumpThread(), fwrite error, write size ";
    const size_t first = log.find(prefix);
    const size_t eol = first == std::string::npos ? first : log.find('\n', first);
    const std::string tail = std::string(": ") + reason;
    if (first != std::string::npos && log.find(prefix, first + 1) == std::string::npos &&
        eol != std::string::npos && eol >= tail.size() &&
        log.compare(eol - tail.size(), tail.size(), tail) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "want one failure line ending in \"" << tail << "\", log:\n"
           << log;
}

// A dump on a FIFO, never closed, whose reader has gone before the host's last blocks. Those
// blocks fail on the writer thread, which takes no SIGPIPE; stdio's exit flush, on the host's own
// thread, must find nothing left to write, or SIGPIPE would end the host (status 141).
TEST(ExitFlush, NeverClosedFifoDumpWhoseReaderLeftLetsTheHostExit) {
    TempDir dir;
    const std::string fifo = dir / "left.fifo", go = dir / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Close-on-exec: the helper must hold no read end of its own.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const HelperRun run =
        RunHelper(dir, {"unclosed", fifo, go}, [&](const std::string& log, pid_t) {
            EXPECT_TRUE(WaitUntil(
                [&] { return ReadFile(log).find("file open success") != std::string::npos; }));
            close(reader);
            WriteFile(go, "");
        });
    EXPECT_TRUE(ExitedZero(run));
    EXPECT_TRUE(OneFailureLine(run.log, strerror(EPIPE)));
}

// The same past RLIMIT_FSIZE: a flush on the host's thread would raise SIGXFSZ (status 153, and a
// core). The file ends at the limit with a prefix of the blocks.
TEST(ExitFlush, NeverClosedDumpPastTheFileSizeLimitLetsTheHostExit) {
    TempDir dir;
    const std::string path = dir / "limited.pcm";
    const HelperRun run = RunHelper(dir, {"limit", path});
    EXPECT_TRUE(ExitedZero(run));
    EXPECT_TRUE(OneFailureLine(run.log, strerror(EFBIG)));
    // Never closed, so exit counts what it lost: 60 blocks of 1920 bytes past the limit.
    EXPECT_EQ(LinesWith(run.log, "lost 15200 bytes in all at exit, 0 blocks never written").size(),
              1u)
        << run.log;
    std::string written;
    for (unsigned b = 0; b < 60; ++b) written += Pattern(1920, b);
    const std::string dump = ReadFile(path);
    EXPECT_EQ(dump.size(), 100000u);
    EXPECT_TRUE(written.compare(0, dump.size(), dump) == 0);
}

// The writer thread is stuck in a FIFO that nobody reads while another dump's block waits in its
// stream's buffer, and that dump's sink refuses it: a FIFO whose reader has left (a write raises
// SIGPIPE), or a file past RLIMIT_FSIZE (SIGXFSZ). Exit gives the stuck dump up; the other one's
// bytes must neither be left to stdio's exit flush, on the host's thread, nor raise the signal
// there: the host exits 0, and the loss is counted.
struct DoomedSink {
    const char* name;
    const char* kind;  // exit_helper's KIND
    int error;
    unsigned long long lost;  // bytes
};

class ExitFlushBehindAStuckSink : public ::testing::TestWithParam<DoomedSink> {};

TEST_P(ExitFlushBehindAStuckSink, RefusingSinkDoesNotKillTheHost) {
    TempDir dir;
    const DoomedSink& sink = GetParam();
    const HelperRun run = RunHelper(dir, {"doomed", dir.path(), sink.kind});
    EXPECT_TRUE(ExitedZero(run));
    EXPECT_NE(run.log.find(kNothingLeft), std::string::npos) << run.log;
    const std::vector<std::string> refused = LinesWith(run.log, " at exit failed, ");
    ASSERT_EQ(refused.size(), 1u) << run.log;
    EXPECT_NE(refused[0].find(std::string(": ") + strerror(sink.error)), std::string::npos)
        << refused[0];
    EXPECT_EQ(
        LinesWith(run.log, "lost " + std::to_string(sink.lost) + " bytes in all at exit").size(),
        1u)
        << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    ExitFlush, ExitFlushBehindAStuckSink,
    ::testing::Values(DoomedSink{"FifoWhoseReaderLeft", "fifo", EPIPE, 1920},
                      DoomedSink{"PastTheFileSizeLimit", "limit", EFBIG, 60 * 1920 - 100000}),
    [](const ::testing::TestParamInfo<DoomedSink>& info) { return std::string(info.param.name); });

}  // namespace
