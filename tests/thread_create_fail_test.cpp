// Opens whose creation of the writer thread fails: the library stays in direct mode, writes and
// closes run on the caller's thread, and the next successful open tries again.
//
// This program defines pthread_create itself, so the library's thread creation lands here: it
// fails while g_failThreadCreation is set and goes to the real one otherwise.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "pcm_dump_cust.h"
#include "test_util.h"

namespace {
std::atomic<bool> g_failThreadCreation{false};
std::atomic<int> g_refusedCreations{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_failThreadCreation.load()) {
        ++g_refusedCreations;
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

using namespace dumptest;

namespace {

constexpr const char* kCreateFail = "g_pcmDumpThreadHandle create fail";

TEST(ThreadCreationFailure, DirectModeUntilAnOpenCreatesTheThread) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::set<std::string> tasksBefore = TaskIds();
    const std::string pathA = root / "a/dump.pcm", pathB = root / "b/dump.pcm",
                      pathC = root / "c/dump.pcm";
    g_failThreadCreation = true;

    FILE* a = AudioDumpFileOpen(pathA.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CallerLines(log),
              (std::vector<LogLine>{Info(OpenSuccess(pathA, a)), Error(kCreateFail)}));
    EXPECT_EQ(g_refusedCreations.load(), 1);
    EXPECT_EQ(TaskIds(), tasksBefore);

    // Direct write: on an unbuffered stream the bytes are in the file when the call returns.
    ASSERT_EQ(setvbuf(a, nullptr, _IONBF, 0), 0);
    const std::string x = Pattern(3000, 1);
    Write(x, a);
    EXPECT_EQ(ReadFile(pathA), x);

    // Each successful open tries again; direct close: flushed and closed when the call returns.
    log.Clear();
    FILE* b = AudioDumpFileOpen(pathB.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_refusedCreations.load(), 2);
    const std::string y = Pattern(100, 2);
    Write(y, b);
    AudioDumpFileClose(b);
    EXPECT_EQ(ReadFile(pathB), y);
    EXPECT_EQ(CallerLines(log),
              (std::vector<LogLine>{Info(OpenSuccess(pathB, b)), Error(kCreateFail)}));

    // Direct failures are reported under the caller's operation.
    log.Clear();
    const size_t big = kStreamBufferBytes + 10000;  // past the stream's buffer: the flush fails
    const size_t shortCount = ShortCountOnDevFull(1000, big);
    FILE* full = AudioDumpFileOpen("/dev/full");
    ASSERT_NE(full, nullptr);
    Write(std::string(1000, 'a'), full);
    Write(std::string(big, 'b'), full);
    Write(std::string(10, 'c'), full);
    AudioDumpFileClose(full);
    EXPECT_EQ(CallerLines(log),
              (std::vector<LogLine>{Info(OpenSuccess("/dev/full", full)), Error(kCreateFail),
                                    Error("AudioDumpFileWrite(), fwrite error, write size " +
                                          std::to_string(shortCount)),
                                    Error("AudioDumpFileClose(), fclose fp error")}));
    EXPECT_EQ(TaskIds(), tasksBefore);
    EXPECT_EQ(log.Count(kWriterStartLine), 0u);

    // The next open creates the thread; the stream opened in direct mode is queued from now on.
    log.Clear();
    g_failThreadCreation = false;
    FILE* c = AudioDumpFileOpen(pathC.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CallerLines(log), std::vector<LogLine>{Info(OpenSuccess(pathC, c))});
    ASSERT_TRUE(log.WaitForMessage(kWriterStartLine, 1, kWait));
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("pcm_dump") == 1; }));

    const std::string z = Pattern(2000, 3);
    Write(z, a);
    Write(z, c);
    AudioDumpFileClose(a);
    AudioDumpFileClose(c);
    ASSERT_TRUE(WaitForWriterClose(log, a));
    ASSERT_TRUE(WaitForWriterClose(log, c));
    EXPECT_TRUE(FileHolds(pathA, x + z));
    EXPECT_TRUE(FileHolds(pathC, z));
    // Only the two queued closes: nothing was left queued for the streams closed directly.
    EXPECT_EQ(log.CountPrefix(kCloseLinePrefix), 2u);
    EXPECT_EQ(LinesAt(log, ANDROID_LOG_ERROR), std::vector<LogLine>{});
}

}  // namespace
