// The writer thread's idle policy, counted step by step, and the hand-shake between producers and
// the idle writer thread, driven thousands of times across the change from polling to blocking.
//
// This program defines usleep itself, so the library's poll steps land here: each is counted and
// returns after a yield instead of 10 ms, which makes a whole poll phase take a moment. It also
// defines pthread_mutex_unlock, to stretch, on request, the moments right after the writer thread
// lets go of a lock: that is where a producer can slip in between the writer thread's last check
// of the queue and its next step, and a stretched moment makes such interleavings common. And it
// defines pthread_cond_signal, to count the signals that producers send the writer thread.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <random>

#include "pcm_dump_cust.h"
#include "test_util.h"

namespace {
std::atomic<long> g_pollSteps{0};
std::atomic<long> g_oddSleeps{0};  // usleep calls with another length than a poll step
std::atomic<bool> g_writerKnown{false};
pthread_t g_writer;                    // the thread that polls; set once, before g_writerKnown
std::atomic<pid_t> g_writerTid{0};     // its id in /proc, set with it
std::atomic<bool> g_stretch{false};    // stretch the writer thread's unlocks while set
std::atomic<bool> g_holdPolls{false};  // keep the writer thread inside its poll step while set
std::atomic<long> g_condSignals{0};
}  // namespace

extern "C" int usleep(useconds_t us) {
    if (!g_writerKnown.load(std::memory_order_acquire)) {
        g_writer = pthread_self();
        g_writerTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        g_writerKnown.store(true, std::memory_order_release);
    }
    if (us != 10000) ++g_oddSleeps;
    ++g_pollSteps;
    while (g_holdPolls.load(std::memory_order_acquire)) sched_yield();
    sched_yield();
    return 0;
}

extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
    using Signal = int (*)(pthread_cond_t*);
    static const Signal real = [] {
        auto fn = reinterpret_cast<Signal>(dlvsym(RTLD_NEXT, "pthread_cond_signal", "GLIBC_2.3.2"));
        return fn != nullptr ? fn
                             : reinterpret_cast<Signal>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
    }();
    ++g_condSignals;
    return real(cond);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    using Unlock = int (*)(pthread_mutex_t*);
    static std::atomic<Unlock> real{nullptr};  // constant-initialised: no guard, no lock
    Unlock unlock = real.load(std::memory_order_relaxed);
    if (unlock == nullptr) {
        unlock = reinterpret_cast<Unlock>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
        real.store(unlock, std::memory_order_relaxed);
    }
    const int result = unlock(mutex);
    if (g_stretch.load(std::memory_order_relaxed) &&
        g_writerKnown.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_writer)) {
        thread_local unsigned x = 2463534242u;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(x % 30);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return result;
}

using namespace dumptest;

namespace {

std::vector<LogLine> WriterLines(LogCapture& log) {
    std::vector<LogLine> out;
    for (const LogLine& l : log.LibraryLines()) {
        if (l.message.find("PCMDumpThread()") != std::string::npos) out.push_back(l);
    }
    return out;
}

// A thread that has blocked makes no more poll steps. Here a poll step only yields, so a thread
// that went on polling would never be found asleep; once it is, the count must not have moved.
void ExpectNoMorePollSteps(long expected) {
    EXPECT_TRUE(WaitUntil([] { return ThreadState(g_writerTid) == 'S'; }))
        << "state " << ThreadState(g_writerTid);
    EXPECT_EQ(g_pollSteps.load(), expected);
}

TEST(IdlePolicy, PollPhaseOf999StepsThenOneBlockAndAFullPhaseAfterEachTake) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    LogCapture& log = dump.log;
    FILE* const fp = dump.fp;

    ASSERT_TRUE(log.WaitForMessage(kWriterWaitLine, 1, kWait));
    EXPECT_EQ(g_pollSteps.load(), 999);
    ExpectNoMorePollSteps(999);
    EXPECT_EQ(WriterLines(log),
              (std::vector<LogLine>{Info(kWriterStartLine), Debug(kWriterWaitLine)}));

    // One request: the producer signals the blocked thread, which takes it and then polls a full
    // phase again before it blocks.
    const std::string block = Pattern(100, 1);
    AudioDumpFileWrite(const_cast<char*>(block.data()), block.size(), fp);
    ASSERT_TRUE(log.WaitForMessage(kWriterWaitLine, 2, kWait));
    EXPECT_EQ(g_pollSteps.load(), 2 * 999);
    ExpectNoMorePollSteps(2 * 999);

    AudioDumpFileClose(fp);
    ASSERT_TRUE(log.WaitForMessage(kWriterWaitLine, 3, kWait));
    EXPECT_EQ(g_pollSteps.load(), 3 * 999);
    EXPECT_TRUE(FileHolds(dump.path, block));
    EXPECT_EQ(
        WriterLines(log),
        (std::vector<LogLine>{Info(kWriterStartLine), Debug(kWriterWaitLine),
                              Debug(kWriterWakeLine), Debug(kWriterWaitLine),
                              Debug(kWriterWakeLine), Info(CloseLine(fp)), Debug(kWriterWaitLine)}))
        << Describe(WriterLines(log));
    EXPECT_EQ(g_oddSleeps.load(), 0);
}

// The wake rule: a producer signals the writer thread only when it has stopped polling. A signal
// per request to a polling thread changes no result, only the cost of every write.
TEST(WakeRule, NoSignalToAPollingThreadAndOneToWakeABlockedOne) {
    g_holdPolls = true;
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    ASSERT_EQ(setvbuf(dump.fp, nullptr, _IONBF, 0), 0);  // each block reaches the file when written
    // Held inside its first poll step, the writer thread has set the polling flag.
    ASSERT_TRUE(WaitUntil([] { return g_pollSteps.load() >= 1; }));

    std::string expected;
    const long beforePolling = g_condSignals.load();
    for (unsigned i = 0; i < 20; ++i) {
        expected += Pattern(64, i);
        dump.Write(Pattern(64, i));
    }
    EXPECT_EQ(g_condSignals.load() - beforePolling, 0) << "signals sent to a polling thread";
    g_holdPolls = false;
    ASSERT_TRUE(FileHolds(dump.path, expected));

    ASSERT_TRUE(dump.log.WaitForMessage(kWriterWaitLine, 1, kWait));
    const long beforeBlocked = g_condSignals.load();
    expected += Pattern(64, 99);
    dump.Write(Pattern(64, 99));
    ASSERT_TRUE(FileHolds(dump.path, expected));
    EXPECT_EQ(g_condSignals.load() - beforeBlocked, 1) << "signals sent to wake a blocked thread";
    EXPECT_EQ(dump.log.Count(kWriterWakeLine), 1u);
    EXPECT_TRUE(dump.CloseAndHolds(expected));
}

// Counts the library's lines as they are logged, so that the hot loops below cost nothing per
// check (LogCapture scans its whole history on each count).
struct LineCounter {
    static std::atomic<size_t> waits, wakes, closes;
    static std::mutex mutex;
    static std::vector<std::string> errors;

    static void Install() {
        __android_log_set_logger(&LineCounter::Logger);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }
    static void Logger(const struct __android_logger_data* data, const char* message) {
        const std::string m = message != nullptr ? message : "";
        if (m == kWriterWaitLine) {
            ++waits;
        } else if (m == kWriterWakeLine) {
            ++wakes;
        } else if (IsCloseLine(m)) {
            ++closes;
        }
        if (data->priority >= ANDROID_LOG_ERROR) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(m);
        }
    }
    static std::string State() {
        return "poll steps " + std::to_string(g_pollSteps.load()) + ", waits " +
               std::to_string(waits.load()) + ", wakes " + std::to_string(wakes.load()) +
               ", closes " + std::to_string(closes.load());
    }
};
std::atomic<size_t> LineCounter::waits{0}, LineCounter::wakes{0}, LineCounter::closes{0};
std::mutex LineCounter::mutex;
std::vector<std::string> LineCounter::errors;

// Every request must be taken on its own, without waiting for a later one, wherever in the idle
// cycle it arrives: during the poll phase, just around its last steps (a producer that still sees
// the polling flag set), or just as the thread goes to block (a signal before the wait). Each
// request is placed at a random point near that change, and the next one is sent only once the
// previous one has reached the file; a lost wake-up leaves the thread blocked and fails the wait.
TEST(NoLostWakeUp, EveryRequestIsTakenWithoutALaterOne) {
    LineCounter::Install();
    TempDir root;
    constexpr int kFiles = 300, kWritesPerFile = 9;  // 3000 requests with the closes
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const auto spinUntil = [](const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return pred();
            sched_yield();
        }
        return true;
    };
    const auto spinFor = [](std::chrono::microseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
        }
    };

    // Waits until the thread is about to leave or has left the poll phase that followed the last
    // request, then a random moment. A wait line logged after that request was sent ends the
    // phase, also when the thread got there before this looks.
    size_t waitsAtSend = 0;
    const auto placeRequest = [&] {
        const long phaseStart = g_pollSteps.load();
        const size_t waits = waitsAtSend;
        const unsigned kind = rng() % 10;
        long steps;
        if (kind < 6) {
            steps = 985 + static_cast<long>(rng() % 20);  // around the last poll steps
        } else if (kind < 8) {
            steps = 1L << 30;  // until it blocks (or is about to)
        } else {
            steps = static_cast<long>(rng() % 1000);  // anywhere in the poll phase
        }
        const auto phaseOver = [&] { return LineCounter::waits.load() > waits; };
        spinUntil([&] {
            return g_pollSteps.load() - phaseStart >= std::min(steps, 980L) || phaseOver();
        });
        g_stretch = true;  // the last poll steps and the change to blocking, stretched
        spinUntil([&] { return g_pollSteps.load() - phaseStart >= steps || phaseOver(); });
        spinFor(std::chrono::microseconds(rng() % 40));
    };

    size_t closes = 0;
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = root / ("f" + std::to_string(f % 10));
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(setvbuf(fp, nullptr, _IONBF, 0), 0);  // each block reaches the file when written
        std::string expected;
        for (int w = 0; w < kWritesPerFile; ++w) {
            placeRequest();
            const std::string block = Pattern(16, f * 100 + w);
            waitsAtSend = LineCounter::waits.load();
            AudioDumpFileWrite(const_cast<char*>(block.data()), block.size(), fp);
            expected += block;
            ASSERT_TRUE(spinUntil([&] {
                return SizeOf(path) == static_cast<long long>(expected.size());
            })) << "file "
                << f << ", write " << w << " never taken; " << LineCounter::State();
            g_stretch = false;
        }
        placeRequest();
        waitsAtSend = LineCounter::waits.load();
        AudioDumpFileClose(fp);
        ++closes;
        ASSERT_TRUE(spinUntil([&] { return LineCounter::closes.load() >= closes; }))
            << "close of file " << f << " never taken; " << LineCounter::State();
        g_stretch = false;
        ASSERT_TRUE(FileHolds(path, expected));
    }
    // Both ways of taking a request were exercised: found by polling and woken from a block.
    EXPECT_GT(LineCounter::wakes.load(), 100u) << LineCounter::State();
    std::lock_guard<std::mutex> lock(LineCounter::mutex);
    EXPECT_TRUE(LineCounter::errors.empty()) << ::testing::PrintToString(LineCounter::errors);
    EXPECT_EQ(g_oddSleeps.load(), 0);
}

}  // namespace
