// Where the library maps memory for queued blocks: on an opener's thread and on the writer
// thread, ahead of need, and not in a caller's write. A caller's first write, a chunk that runs
// out and a large block after an earlier one of its size find memory mapped and touched already,
// so the write makes no system call that can wait in the kernel for memory.
//
// This program defines mmap and munmap itself, so the library's calls land here: each forwards to
// the real one and counts the call on threads that count.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "test_util.h"

namespace {
thread_local bool t_counting = false;
std::atomic<int> g_callerMaps{0};  // mmap and munmap calls made while a counting thread writes
}  // namespace

namespace {
using Map = void* (*)(void*, size_t, int, int, int, off_t);
using Unmap = int (*)(void*, size_t);
// The next definitions in line (a sanitizer's, or the C library's), found once this program's
// globals are built; calls made before that (a sanitizer's start-up) go straight to the kernel.
Map g_realMmap = nullptr;
Unmap g_realMunmap = nullptr;
[[maybe_unused]] const bool g_realFound = [] {
    g_realMmap = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "mmap"));
    g_realMunmap = reinterpret_cast<Unmap>(dlsym(RTLD_NEXT, "munmap"));
    return true;
}();
}  // namespace

// Not instrumented by a sanitizer: its runtime maps memory through here before it is ready.
extern "C" __attribute__((no_sanitize("thread", "address", "undefined"))) void* mmap(
    void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (t_counting) ++g_callerMaps;
    if (g_realMmap == nullptr) {
        return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
    }
    return g_realMmap(addr, length, prot, flags, fd, offset);
}

extern "C" __attribute__((no_sanitize("thread", "address", "undefined"))) int munmap(
    void* addr, size_t length) {
    if (t_counting) ++g_callerMaps;
    if (g_realMunmap == nullptr) return static_cast<int>(syscall(SYS_munmap, addr, length));
    return g_realMunmap(addr, length);
}

using namespace dumptest;

namespace {

// Writes `block` to `fp`, counting the library's mappings made on this thread meanwhile.
void CountedWrite(const std::string& block, FILE* fp) {
    t_counting = true;
    Write(block, fp);
    t_counting = false;
}

// Sixteen threads, one stream each, opened before; the threads start together and each makes its
// first write at once, as audio threads starting a stream do.
TEST(CallerMemory, FirstWritesOfThreadsStartingTogetherMapNothing) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    constexpr int kThreads = 16;
    std::vector<FILE*> fps;
    for (int t = 0; t < kThreads; ++t) {
        fps.push_back(AudioDumpFileOpen((root / std::to_string(t)).c_str()));
        ASSERT_NE(fps.back(), nullptr);
    }
    std::vector<std::string> blocks;
    for (int t = 0; t < kThreads; ++t) blocks.push_back(Pattern(1920, t));
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++arrived;
            while (arrived.load() < kThreads) std::this_thread::yield();
            CountedWrite(blocks[t], fps[t]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(g_callerMaps.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(CloseAndHolds(log, fps[t], root / std::to_string(t), blocks[t]));
    }
}

// One thread writes 1.5 MiB of small blocks while the writer thread is held on a FIFO that
// nobody reads: its first chunk runs out, and the next one comes from the warm ones that the two
// opens prepared. Then, with the writer thread going again, blocks of 1 MiB, each written and
// freed before the next: each after the first reuses the mapping of the one before.
TEST(CallerMemory, ChunkThatRunsOutAndLargeBlocksOfOneSizeMapNothing) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    StallSink sink(root / "stall.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));
    const std::string path = root / "dump.pcm";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(fp, nullptr);
    std::string expected;
    std::thread([&] {
        for (unsigned b = 0; b < 200; ++b) {
            const std::string block = Pattern(7680, b);
            CountedWrite(block, fp);
            expected += block;
        }
        EXPECT_EQ(g_callerMaps.load(), 0) << "small blocks";
        sink.Release(false);
        const std::string large = Pattern(1u << 20, 7);
        for (int b = 0; b < 5; ++b) {
            if (b == 0) {
                Write(large, fp);  // its mapping is fresh
            } else {
                CountedWrite(large, fp);
            }
            // A small block behind it: once it is in the file, the batches before its push have
            // freed the large block.
            Write("x", fp);
            expected += large + "x";
            ASSERT_TRUE(
                WaitUntil([&] { return SizeOf(path) == static_cast<long long>(expected.size()); }));
        }
        EXPECT_EQ(g_callerMaps.load(), 0) << "large blocks";
    }).join();
    EXPECT_TRUE(CloseAndHolds(log, fp, path, expected));
    sink.Close();
}

}  // namespace
