// Normal exit: dumps finished by exit handlers land whole, and a sink that never drains does not
// hold up the end of the process. Each case runs exit_helper, a program that ends while the
// library still has work.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "test_util.h"

extern char** environ;

using namespace dumptest;

namespace {

struct HelperRun {
    int status = -1;
    std::string log;  // what the helper wrote to stderr, the library's lines among it
};

// Runs exit_helper with `args` and waits for it, for a bounded time: a helper that hangs at exit
// is killed, and its status then shows the signal.
HelperRun RunHelper(const TempDir& dir, std::vector<std::string> args) {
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
    const int spawned = posix_spawn(&pid, RUVU_EXIT_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << strerror(spawned);
        return run;
    }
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

// The writer thread is stuck in a write to a FIFO that nobody reads. Exit waits its bound, logs
// what it leaves, and ends: the dump finished before the stuck one is complete, and the FIFO got
// a prefix of its block, nothing twice.
TEST(ExitDrain, SinkThatNeverDrainsDoesNotHoldUpExit) {
    TempDir dir;
    const std::string fifo = dir / "sink.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // read only after the exit
    ASSERT_GE(reader, 0);

    const HelperRun run = RunHelper(dir, {"stuck", fifo, dir.path()});
    EXPECT_TRUE(ExitedZero(run));
    const size_t busy = run.log.find("DrainAtExit(), dump thread still busy at exit, ");
    EXPECT_TRUE(busy != std::string::npos &&
                run.log.find(" requests left unwritten", busy) != std::string::npos)
        << run.log;
    EXPECT_TRUE(ReadFile(dir / "done.pcm") == Pattern(5000, 3));

    std::string received;
    char chunk[65536];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) received.append(chunk, n);
    close(reader);
    std::string blocks;
    for (unsigned b = 0; b < 200; ++b) blocks += Pattern(1000, 100 + b);
    EXPECT_GT(received.size(), 0u);
    EXPECT_TRUE(received.size() < blocks.size() && blocks.compare(0, received.size(), received) == 0)
        << "the FIFO got " << received.size() << " bytes that are not a prefix of the blocks";
}

}  // namespace
