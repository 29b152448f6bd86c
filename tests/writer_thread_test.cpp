// The writer thread as the system and the log show it: its name, its start line, and its idle
// policy in real time (poll for about ten seconds, then block until a producer wakes it). The exact
// counts of the idle policy are checked with a fast clock in fast_poll_test.cpp.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "pcm_dump_cust.h"
#include "test_util.h"

using namespace dumptest;

namespace {

TEST(WriterThread, OneThreadNamedPcmDumpStartsWithTheFirstOpen) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    EXPECT_EQ(ThreadsNamed("pcm_dump"), 0u);
    FILE* fps[4];
    for (int i = 0; i < 4; ++i) {
        fps[i] = AudioDumpFileOpen((root / std::to_string(i)).c_str());
        ASSERT_NE(fps[i], nullptr);
    }
    ASSERT_TRUE(log.WaitForMessage(kWriterStartLine, 1, kWait));
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("pcm_dump") == 1; }))
        << "threads: " << ::testing::PrintToString(ThreadNames());
    for (FILE* fp : fps) AudioDumpFileClose(fp);
    for (FILE* fp : fps) ASSERT_TRUE(WaitForWriterClose(log, fp));
    EXPECT_EQ(ThreadsNamed("pcm_dump"), 1u);
    const std::vector<LogLine> info = LinesAt(log, ANDROID_LOG_INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), Info(kWriterStartLine)), 1) << Describe(info);
}

// About ten seconds of real time: the poll phase is 999 sleeps of 10 ms.
TEST(WriterThread, IdleThreadPollsThenBlocksUntilWokenInRealTime) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    LogCapture& log = dump.log;
    ASSERT_TRUE(log.WaitForMessage(kWriterWaitLine, 1, std::chrono::seconds(120)));
    EXPECT_EQ(log.Count(kWriterWakeLine), 0u);

    const std::string block = Pattern(4096, 9);
    dump.Write(block);
    ASSERT_TRUE(dump.CloseAndHolds(block));

    std::vector<LogLine> writerLines;
    for (const LogLine& l : LibraryLines(log)) {
        if (l.message.find("PCMDumpThread()") != std::string::npos) writerLines.push_back(l);
    }
    // The wake-up is taken at once: the close follows it, with no second wait in between.
    EXPECT_EQ(writerLines, (std::vector<LogLine>{Info(kWriterStartLine), Debug(kWriterWaitLine),
                                                 Debug(kWriterWakeLine), Info(CloseLine(dump.fp))}))
        << Describe(writerLines);
}

// The writer thread's scheduling does not depend on the thread that makes the first open: it
// runs SCHED_OTHER at nice 0 on every CPU the process may use, also when the first open comes from
// a pinned real-time thread, and it exists at all when that open comes from a deadline thread
// (which the kernel does not let clone a thread as it is). A process narrowed to some CPUs (by
// taskset or a service manager, on its main thread) keeps its writer thread on them, off the
// opener's own narrower set.
enum class Opener { kFifoPinned, kDeadline, kPinnedInANarrowedProcess };
void PrintTo(Opener opener, std::ostream* os) {
    *os << (opener == Opener::kFifoPinned ? "SCHED_FIFO 3, pinned, nice -5"
            : opener == Opener::kDeadline ? "SCHED_DEADLINE"
                                          : "pinned to one of the two CPUs of the process");
}

// The first `n` CPUs of `from`.
cpu_set_t FirstCpus(const cpu_set_t& from, int n) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < n; ++cpu) {
        if (CPU_ISSET(cpu, &from)) CPU_SET(cpu, &some);
    }
    return some;
}

struct SchedAttr {  // the kernel's struct sched_attr, first version
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

// Gives the calling thread the opener's scheduling; an empty string, or why it cannot.
std::string BecomeOpener(Opener opener, const cpu_set_t& allowed) {
    if (opener == Opener::kPinnedInANarrowedProcess) {
        const cpu_set_t one = FirstCpus(allowed, 1);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            return std::string("sched_setaffinity: ") + strerror(errno);
        }
        return "";
    }
    if (opener == Opener::kFifoPinned) {
        if (setpriority(PRIO_PROCESS, 0, -5) != 0) return std::string("nice: ") + strerror(errno);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            return std::string("sched_setaffinity: ") + strerror(errno);
        }
        struct sched_param param = {};
        param.sched_priority = 3;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            return std::string("SCHED_FIFO: ") + strerror(errno);
        }
        return "";
    }
#if defined(SYS_sched_setattr)
    SchedAttr attr = {};
    attr.size = sizeof attr;
    attr.policy = 6;  // SCHED_DEADLINE
    attr.runtime = 5 * 1000 * 1000;
    attr.deadline = attr.period = 10 * 1000 * 1000;
    if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
        return std::string("SCHED_DEADLINE: ") + strerror(errno);
    }
    return "";
#else
    return "no sched_setattr";
#endif
}

pid_t WriterThreadId() {
    for (const std::string& tid : TaskIds()) {
        if (ReadFile("/proc/self/task/" + tid + "/comm") == "pcm_dump\n") return std::stoi(tid);
    }
    return -1;
}

class WriterThreadScheduling : public testing::TestWithParam<Opener> {};

TEST_P(WriterThreadScheduling, IsTimeSharingOnEveryCpuWhateverTheOpener) {
    ScratchDump dump;
    // The CPUs the process may use: the main thread's, on which the test's body runs (narrower
    // than the cpuset under taskset or a service manager's CPU affinity).
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0) << strerror(errno);
    if (GetParam() == Opener::kPinnedInANarrowedProcess) {
        // The test's body runs on the main thread: its mask is the process's.
        if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: nothing to narrow";
        allowed = FirstCpus(allowed, 2);
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0) << strerror(errno);
    }
    std::string refused;
    bool opened = false;
    std::thread opener([&] {
        refused = BecomeOpener(GetParam(), allowed);
        if (refused.empty()) opened = dump.Open();
    });
    opener.join();
    if (!refused.empty())
        GTEST_SKIP() << "this process may not set the opener's scheduling: " << refused;
    ASSERT_TRUE(opened);
    EXPECT_EQ(dump.log.Count("g_pcmDumpThreadHandle create fail"), 0u);
    ASSERT_TRUE(dump.log.WaitForMessage(kWriterStartLine, 1, kWait));
    pid_t writer = -1;
    ASSERT_TRUE(WaitUntil([&] { return (writer = WriterThreadId()) > 0; }));

    EXPECT_EQ(sched_getscheduler(writer), SCHED_OTHER);
    struct sched_param param = {};
    ASSERT_EQ(sched_getparam(writer, &param), 0);
    EXPECT_EQ(param.sched_priority, 0);
    errno = 0;
    EXPECT_TRUE(WaitUntil([&] { return getpriority(PRIO_PROCESS, writer) == 0 && errno == 0; }))
        << "nice " << getpriority(PRIO_PROCESS, writer);
    cpu_set_t writers;
    ASSERT_EQ(sched_getaffinity(writer, sizeof writers, &writers), 0);
    EXPECT_TRUE(CPU_EQUAL(&writers, &allowed))
        << CPU_COUNT(&writers) << " CPUs, the process may use " << CPU_COUNT(&allowed);

    const std::string block = Pattern(4096, 3);
    dump.Write(block);
    EXPECT_TRUE(dump.CloseAndHolds(block));
}

INSTANTIATE_TEST_SUITE_P(WriterThread, WriterThreadScheduling,
                         testing::Values(Opener::kFifoPinned, Opener::kDeadline,
                                         Opener::kPinnedInANarrowedProcess),
                         [](const testing::TestParamInfo<Opener>& info) {
                             return info.param == Opener::kFifoPinned ? "FifoPinned"
                                    : info.param == Opener::kDeadline ? "Deadline"
                                                                      : "PinnedInANarrowedProcess";
                         });

// A sandbox whose seccomp filter refuses a system call that sets the writer thread's scheduling
// (the C library makes the first two inside pthread_create when the thread's attributes ask for
// them; the thread sets its nice value itself, which an unprivileged process may not lower): the
// writer thread starts all the same, a WARN line says what it could not set, and the dump is
// queued and written by it.
struct RefusedCall {
    const char* name;
    long number;
    const char* warning;
};

void PrintTo(const RefusedCall& call, std::ostream* os) {
    *os << call.name;
}

// Makes every later call of system call `number`, in this thread and those it starts, fail with
// EPERM: a filter that an unprivileged process may install once it has given up new privileges.
::testing::AssertionResult RefuseSystemCall(long number) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return ::testing::AssertionFailure() << "seccomp: " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

class RefusedScheduling : public testing::TestWithParam<RefusedCall> {};

TEST_P(RefusedScheduling, WriterThreadStillStartsWithAWarning) {
    TempDir root;
    const std::string path = root / "dump.pcm";
    const int status = RunInChild([&] {
        LogCapture& log = LogCapture::Install();
        ASSERT_TRUE(RefuseSystemCall(GetParam().number));
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr);
        ASSERT_TRUE(log.WaitForMessage(kWriterStartLine, 1, kWait));
        EXPECT_EQ(log.Count("g_pcmDumpThreadHandle create fail"), 0u);
        EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("pcm_dump") == 1; }));
        const std::string warning =
            std::string("PCMDumpThread(), ") + GetParam().warning + ": " + strerror(EPERM);
        EXPECT_TRUE(WaitUntil([&] { return log.Count(warning) == 1; })) << warning;
        const std::vector<LogLine> warnings = LinesAt(log, ANDROID_LOG_WARN);
        const LogLine expected = {ANDROID_LOG_WARN, kTag, warning};
        EXPECT_EQ(warnings, std::vector<LogLine>{expected}) << Describe(warnings);
        const std::string block = Pattern(4096, 5);
        Write(block, fp);
        AudioDumpFileClose(fp);
        ASSERT_TRUE(WaitForWriterClose(log, fp));  // the close line is the writer thread's
        EXPECT_TRUE(FileHolds(path, block));
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

INSTANTIATE_TEST_SUITE_P(
    WriterThread, RefusedScheduling,
    testing::Values(RefusedCall{"SchedSetaffinity", SYS_sched_setaffinity,
                                "cannot set the process's CPUs, it keeps the opener's"},
                    RefusedCall{"SchedSetscheduler", SYS_sched_setscheduler,
                                "cannot set the time-sharing policy, it keeps the opener's"},
                    RefusedCall{"Setpriority", SYS_setpriority,
                                "cannot set nice 0, it keeps the opener's 0"}),
    [](const testing::TestParamInfo<RefusedCall>& info) { return std::string(info.param.name); });

}  // namespace
