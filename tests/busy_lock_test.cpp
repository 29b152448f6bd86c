// Writes that find the library's lock busy on every try: each spins for a while, then blocks on
// the lock, and its block still lands whole and in order.
//
// This program defines pthread_mutex_trylock itself, so the library's tries land here: on the
// threads that set t_refuseTries, every try fails as it does while another thread holds the lock,
// and the write has to take its way out of the spin.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "pcm_dump_cust.h"
#include "test_util.h"

namespace {
thread_local bool t_refuseTries = false;
std::atomic<long> g_refusedTries{0};
}  // namespace

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    using TryLock = int (*)(pthread_mutex_t*);
    static const TryLock real =
        reinterpret_cast<TryLock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    if (t_refuseTries) {
        ++g_refusedTries;
        return EBUSY;
    }
    return real(mutex);
}

using namespace dumptest;

namespace {

TEST(BusyLock, WritesThatNeverGetTheLockOnATryBlockOnItAndLandInOrder) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    constexpr int kThreads = 4, kBlocks = 200;
    std::vector<std::string> paths;
    std::vector<FILE*> fps;
    for (int t = 0; t < kThreads; ++t) {
        paths.push_back(root / ("dump" + std::to_string(t) + ".pcm"));
        fps.push_back(AudioDumpFileOpen(paths.back().c_str()));
        ASSERT_NE(fps.back(), nullptr);
    }
    std::vector<std::string> expected(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            t_refuseTries = true;
            for (int b = 0; b < kBlocks; ++b) {
                const std::string block = Pattern(100 + 37 * ((t + b) % 50), t * kBlocks + b);
                Write(block, fps[t]);
                expected[t] += block;
            }
        });
    }
    for (std::thread& w : writers) w.join();
    // A first try and at least one more before the spin gives up.
    EXPECT_GE(g_refusedTries.load(), 2L * kThreads * kBlocks);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(CloseAndHolds(log, fps[t], paths[t], expected[t]));
    }
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty()) << Describe(log.LibraryLines());
}

}  // namespace
