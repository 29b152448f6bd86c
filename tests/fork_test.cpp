// fork: a child never hangs in the library, dumps in its own right, and neither the child nor its
// exit adds a byte to the parent's dumps.
//
// The children run no gtest assertions: each reports through its exit status. They end with
// exit(), not _exit(), so that their exit handlers and stdio's exit flush run as in a real program.
#include <stdio_ext.h>

#include <atomic>
#include <thread>

#include "pcm_dump_cust.h"
#include "test_util.h"

// Each child starts a writer thread of its own after a fork of a threaded process.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

using namespace dumptest;

namespace {

// The library logs nowhere in these tests: a logger that takes a lock of its own could hang a
// child for reasons that are not the library's.
void SilenceLog() {
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
}

// Waits for a child, for a bounded time (a hung child is killed), and returns its status.
int WaitForChild(pid_t pid) {
    int status = -1;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

bool ExitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// In a child: dumps `blocks` blocks to `path` through its own writer thread and checks the file.
// Exit codes: 0 complete, 2 open failed, 3 the file never held the bytes.
[[noreturn]] void DumpInChild(const std::string& path, unsigned seed) {
    alarm(50);  // a child stuck in the library dies instead of hanging the test
    FILE* fp = AudioDumpFileOpen(path.c_str());
    if (fp == nullptr) exit(2);
    std::string expected;
    for (unsigned b = 0; b < 50; ++b) {
        const std::string block = Pattern(100 + b * 7, seed + b);
        Write(block, fp);
        expected += block;
    }
    AudioDumpFileClose(fp);
    exit(WaitForFileContent(path, expected, std::chrono::seconds(40)) ? 0 : 3);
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
    // Paced a little, as an audio thread is, so that the backlog (and with it what each fork
    // copies and each child's leak check scans) stays small.
    std::thread caller([&] {
        for (size_t b = 0; !stop.load(); ++b) {
            Write(pool[b % pool.size()], parent);
            written.store(b + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });

    for (int i = 0; i < 12; ++i) {
        const size_t before = written.load();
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
    const std::string first = Pattern(100, 1), second = Pattern(100, 2);
    Write(first, fp);
    // The writer thread has handed the block to the stream's buffer, not yet to the file.
    ASSERT_TRUE(WaitUntil([&] { return __fpending(fp) == first.size(); }));

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) exit(0);
    EXPECT_TRUE(ExitedWith(WaitForChild(pid), 0));

    Write(second, fp);
    AudioDumpFileClose(fp);
    EXPECT_TRUE(FileHolds(path, first + second));
}

}  // namespace
