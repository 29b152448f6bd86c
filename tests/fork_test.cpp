// fork: a child never hangs in the library, dumps in its own right, and neither the child nor its
// exit adds a byte to the parent's dumps.
//
// The children run no gtest assertions: each reports through its exit status. They end with
// exit(), not _exit(), so that their exit handlers and stdio's exit flush run as in a real program.
// Each has a deadline of its own: a child that hangs dies of SIGALRM within seconds.
#include <poll.h>
#include <stdio_ext.h>

#include <atomic>
#include <thread>

#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "test_util.h"

// Each child starts a writer thread of its own after a fork of a threaded process.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

using namespace dumptest;

namespace {

// A child's whole life, from the fork: far more than any child here needs.
constexpr unsigned kChildSeconds = 5;

// The library logs nowhere in these tests: a logger that takes a lock of its own could hang a
// child for reasons that are not the library's. The writer thread's closes are only counted.
std::atomic<int> g_closeLines{0};
void SilenceLog() {
    __android_log_set_logger([](const struct __android_logger_data*, const char* message) {
        if (message != nullptr &&
            strncmp(message, kCloseLinePrefix, sizeof kCloseLinePrefix - 1) == 0) {
            ++g_closeLines;
        }
    });
}

// Waits for a child, for a bounded time (a hung child is killed), and returns its status.
int WaitForChild(pid_t pid) {
    int status = -1;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                 std::chrono::seconds(kChildSeconds + 5));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

bool ExitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// What DumpInChild writes.
std::string ChildDump(unsigned seed) {
    std::string expected;
    for (unsigned b = 0; b < 50; ++b) expected += Pattern(100 + b * 7, seed + b);
    return expected;
}

// In a child: dumps 50 blocks to `path` through its own writer thread and checks the file; then,
// if `doneFd` is given, writes a byte to it, and exits.
// Exit codes: 0 complete, 2 open failed, 3 the file never held the bytes.
[[noreturn]] void DumpInChild(const std::string& path, unsigned seed, int doneFd = -1) {
    alarm(kChildSeconds);  // a child stuck in the library dies instead of hanging the test
    FILE* fp = AudioDumpFileOpen(path.c_str());
    if (fp == nullptr) exit(2);
    for (unsigned b = 0; b < 50; ++b) Write(Pattern(100 + b * 7, seed + b), fp);
    AudioDumpFileClose(fp);
    const bool complete =
        WaitForFileContent(path, ChildDump(seed), std::chrono::seconds(kChildSeconds));
    if (doneFd >= 0 && write(doneFd, "+", 1) != 1) exit(4);
    exit(complete ? 0 : 3);
}

// A dozen forks while the writer thread is busy and another thread writes without pause: the
// forks land at every point of the writer thread's and the caller's work, with the library's
// lock held or not. Every child's first call returns, every child's own dump is complete, and the
// parent's dump holds exactly the parent's blocks.
TEST(Fork, ChildrenNeverHangAndParentDumpStaysExact) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "this toolchain's AddressSanitizer allocator takes no part in fork: a child "
                    "can wait for good on an allocator lock that the writing thread held";
#endif
    SilenceLog();
    TempDir root;
    const std::string parentPath = root / "parent.pcm";
    FILE* parent = AudioDumpFileOpen(parentPath.c_str());
    ASSERT_NE(parent, nullptr);

    // The blocks live here, not on the writing thread's stack: a child's leak check must find
    // everything the parent had in flight still referenced.
    std::vector<std::string> pool;
    for (unsigned i = 0; i < 16; ++i) pool.push_back(Pattern(4000 + i * 300, i));
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    // Each fork lets the caller write a few hundred blocks more, so it is still writing when the
    // fork lands; the allowance keeps the parent's dump (read back whole at the end) small however
    // slowly the forks go, as they do under ThreadSanitizer. Paced a little, as an audio thread
    // is, so that the backlog (and with it what each fork copies and each child's leak check
    // scans) stays small.
    constexpr size_t kBlocksPerFork = 400;
    std::atomic<size_t> allowance{kBlocksPerFork};
    std::thread caller([&] {
        for (size_t b = 0; !stop.load(); ++b) {
            while (b >= allowance.load() && !stop.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (stop.load()) break;
            Write(pool[b % pool.size()], parent);
            written.store(b + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });

    for (int i = 0; i < 12; ++i) {
        const size_t before = written.load();
        allowance.store(before + kBlocksPerFork);
        ASSERT_TRUE(WaitUntil([&] { return written.load() > before + 50; }));
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) DumpInChild(root / ("child" + std::to_string(i) + "/dump.pcm"), 1000 * i);
        const int status = WaitForChild(pid);
        EXPECT_TRUE(ExitedWith(status, 0)) << "child " << i << " status " << status;
    }

    stop.store(true);
    caller.join();
    AudioDumpFileClose(parent);
    std::string expected;
    for (size_t b = 0; b < written.load(); ++b) expected += pool[b % pool.size()];
    EXPECT_TRUE(FileHolds(parentPath, expected));
}

// The parent's last bytes sit in the stream's buffer when it forks; a child that only exits must
// not flush its copy of them into the parent's file.
TEST(Fork, ChildThatOnlyExitsLeavesTheParentsDumpExact) {
    SilenceLog();
    TempDir root;
    const std::string path = root / "dump.pcm";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(fp, nullptr);
    StallSink sink(root / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));
    const std::string first = Pattern(100, 1), second = Pattern(100, 2);
    Write(first, fp);
    sink.QueueStallingBlock();
    // The writer thread takes the block and the second stalling block in one batch, and is stuck
    // in that one before the batch's end could push the block out: it is in the stream's buffer,
    // not yet in the file.
    ASSERT_TRUE(sink.Pass(sink.StallingBlockSize(), kWait));
    ASSERT_TRUE(sink.WaitStalled(kWait));
    ASSERT_TRUE(WaitUntil([&] { return __fpending(fp) == first.size(); }));

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(kChildSeconds);
        exit(0);
    }
    EXPECT_TRUE(ExitedWith(WaitForChild(pid), 0));

    sink.Release();
    sink.Close();
    Write(second, fp);
    AudioDumpFileClose(fp);
    EXPECT_TRUE(FileHolds(path, first + second));
}

// A child that lives on (and never execs) lets go of the parent's dump: its copy of the dump's
// descriptor names /dev/null, still open under the same number, so the FIFO's reader sees the end
// of the file as soon as the parent closes the dump, while the child still runs.
TEST(Fork, LivingChildHoldsNoneOfTheParentsFiles) {
    SilenceLog();
    TempDir root;
    StallSink sink(root / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    FILE* const fp = sink.stream();
    const std::string block = Pattern(1000, 5);
    Write(block, fp);

    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(fp));
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls, and _exit: this child is about its descriptors, not its exit, and
        // the parent's threads may have held an allocator lock at the fork.
        alarm(kChildSeconds);
        close(report[0]);
        close(release[1]);
        char target[64] = {};
        const bool devNull = readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                             strcmp(target, "/dev/null") == 0;
        if (write(report[1], devNull ? "y" : "n", 1) != 1) _exit(4);
        char byte;
        while (read(release[0], &byte, 1) != 0) {  // until the parent lets it go
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    char childSays = 0;
    EXPECT_EQ(read(report[0], &childSays, 1), 1);
    close(report[0]);
    EXPECT_EQ(childSays, 'y') << "the child's copy of the dump descriptor does not name /dev/null";

    sink.Close();
    sink.Release();
    EXPECT_TRUE(sink.WaitForEnd(kWait));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0)
        << "the reader saw the end only once the child ended";
    close(release[1]);
    EXPECT_TRUE(ExitedWith(WaitForChild(pid), 0));
    EXPECT_EQ(sink.Received(), block);
}

// Where the parent's writer thread is stuck when the process forks.
enum class StuckIn {
    kWrite,  // in a write, with the requests it took with it still to do: a batch in hand
    kClose,  // in the flush of a close, with the stream's last bytes still buffered
};

std::ostream& operator<<(std::ostream& out, StuckIn s) {
    return out << (s == StuckIn::kWrite ? "Write" : "Close");
}

class ForkWhileStuck : public ::testing::TestWithParam<StuckIn> {};

// The parent's writer thread is held on a FIFO at a known point, with work of the parent's in
// hand, when the process forks. The child opens, writes and closes a dump of its own, and exits;
// the FIFO is read from the moment the child's dump is complete, while the child exits, so that
// anything the child wrote to it would land there. The child's dump must be complete, and the
// FIFO must hold exactly the parent's bytes: neither the child's writer thread nor the child's
// exit may write any of what the parent had taken or buffered a second time.
TEST_P(ForkWhileStuck, ChildWritesNoneOfTheParentsWork) {
    SilenceLog();
    TempDir root;
    StallSink sink(root / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    FILE* const fp = sink.stream();
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));
    // Queued behind the stuck block, so that the writer thread takes them all in one batch once
    // that block is through. Small enough to stay in the stream's buffer until the close.
    sink.QueueStallingBlock();
    std::string tail;
    for (unsigned i = 0; i < 3; ++i) {
        tail += Pattern(1000, 50 + i);
        Write(Pattern(1000, 50 + i), fp);
    }
    sink.Close();

    const size_t stall = sink.StallingBlockSize();
    if (GetParam() == StuckIn::kWrite) {
        // The first block through: the writer thread takes the rest and is stuck in the second.
        ASSERT_TRUE(sink.Pass(stall, kWait));
        ASSERT_TRUE(sink.WaitStalled(kWait));
    } else {
        // Room in the pipe for exactly the rest of the second block: the writer thread buffers
        // the tail and is stuck in the flush that begins the close.
        ASSERT_TRUE(sink.Pass(2 * stall - static_cast<size_t>(sink.capacity()), kWait));
        ASSERT_TRUE(WaitUntil([] { return g_closeLines.load() == 1; }));
        ASSERT_TRUE(sink.WaitStalled(kWait));
    }

    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const std::string childPath = root / "child/dump.pcm";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(done[0]);
        DumpInChild(childPath, 77, done[1]);
    }
    close(done[1]);
    struct pollfd pfd = {done[0], POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(kChildSeconds) * 1000 + 1000);  // done, or dead
    close(done[0]);
    sink.Release();
    const int status = WaitForChild(pid);
    EXPECT_TRUE(ExitedWith(status, 0)) << "child status " << status;
    EXPECT_EQ(ReadFile(childPath), ChildDump(77));
    ASSERT_TRUE(sink.WaitForEnd(kWait));
    const std::string received = sink.Received();
    EXPECT_TRUE(received == sink.StallingBlocks() + tail)
        << "the FIFO got " << received.size() << " bytes, want "
        << sink.StallingBlocks().size() + tail.size();
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkWhileStuck, ::testing::Values(StuckIn::kWrite, StuckIn::kClose),
                         ::testing::PrintToStringParamName());

}  // namespace
