// Allocation failures that the machine cannot make on cue: the registry's storage (libutils'
// SharedBuffer) failing to grow at open or to shrink at close, the stream records failing to grow
// at open, and the queue failing to grow; and a logger that blocks at the ERROR line such a
// failure logs. This program defines the two SharedBuffer calls and the global operator new
// itself, so the library's calls land here; each forwards to the real one unless the test has
// asked it to fail.
#include <android/log.h>
#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "pcm_dump_cust.h"
#include "test_util.h"

namespace {

// SharedBuffer allocations to refuse, and how many were refused.
std::atomic<bool> g_failStorage{false};
std::atomic<int> g_storageRefused{0};

// Refuse every throwing operator new that the library's own code calls on this thread (the
// queue's storage); the tests' and the log capture's allocations go through, and so do the
// writer thread's.
thread_local bool g_failLibraryNew = false;
std::atomic<int> g_libraryNewRefused{0};
std::atomic<uintptr_t> g_libraryStart{0}, g_libraryEnd{0};

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The address range of the library's loaded segments.
void FindLibrary() {
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&AudioDumpFileOpen), &info), 0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    dl_iterate_phdr(
        [](struct dl_phdr_info* phdr, size_t, void* data) {
            if (phdr->dlpi_addr != *static_cast<uintptr_t*>(data)) return 0;
            uintptr_t end = 0;
            for (int i = 0; i < phdr->dlpi_phnum; ++i) {
                if (phdr->dlpi_phdr[i].p_type != PT_LOAD) continue;
                end = std::max<uintptr_t>(
                    end, phdr->dlpi_addr + phdr->dlpi_phdr[i].p_vaddr + phdr->dlpi_phdr[i].p_memsz);
            }
            g_libraryEnd.store(end);
            return 1;
        },
        const_cast<uintptr_t*>(&base));
    g_libraryStart.store(base);
    ASSERT_GT(g_libraryEnd.load(), base);
}

bool FromLibrary(void* returnAddress) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(returnAddress);
    return at >= g_libraryStart.load(std::memory_order_relaxed) &&
           at < g_libraryEnd.load(std::memory_order_relaxed);
}

}  // namespace

// android::SharedBuffer::alloc(size_t) and android::SharedBuffer::editResize(size_t) const.
extern "C" void* RuvuSharedBufferAlloc(size_t size) __asm__("_ZN7android12SharedBuffer5allocEm");
extern "C" void* RuvuSharedBufferEditResize(const void* self, size_t size) __asm__(
    "_ZNK7android12SharedBuffer10editResizeEm");

void* RuvuSharedBufferAlloc(size_t size) {
    static const auto real = Real<void* (*)(size_t)>("_ZN7android12SharedBuffer5allocEm");
    if (g_failStorage.load()) {
        ++g_storageRefused;
        return nullptr;
    }
    return real(size);
}

void* RuvuSharedBufferEditResize(const void* self, size_t size) {
    static const auto real =
        Real<void* (*)(const void*, size_t)>("_ZNK7android12SharedBuffer10editResizeEm");
    if (g_failStorage.load()) {
        ++g_storageRefused;
        return nullptr;
    }
    return real(self, size);
}

// The global allocation functions, over malloc and free, so that every new and delete in the
// process pairs up whatever allocator is underneath. (GCC takes free in a replacement operator
// delete for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (g_failLibraryNew && FromLibrary(__builtin_return_address(0))) {
        ++g_libraryNewRefused;
        throw std::bad_alloc();
    }
    if (void* p = malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
#pragma GCC diagnostic pop

using namespace dumptest;

namespace {

// Opens `n` dumps in `dir`, named by their index, and writes "block<index>" to each.
std::vector<FILE*> OpenStreamsWithABlock(const TempDir& dir, int n) {
    std::vector<FILE*> fps;
    for (int i = 0; i < n; ++i) {
        fps.push_back(AudioDumpFileOpen((dir / std::to_string(i)).c_str()));
        if (fps.back() == nullptr) {
            ADD_FAILURE() << "cannot open " << dir / std::to_string(i);
            return {};
        }
        Write("block" + std::to_string(i), fps.back());
    }
    return fps;
}

size_t OpenDescriptorCount() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

size_t TraceCount(LogCapture& log) {
    const std::vector<LogLine> lines = log.LibraryLines();
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
        const size_t at = l->message.find("file vector size: ");
        if (at != std::string::npos) return std::stoul(l->message.substr(at + 18));
    }
    return SIZE_MAX;
}

// The registry's storage cannot shrink when a close removes an entry; the container then keeps
// the item. The closed stream must still be retired: its dump completes, it is never found
// again (a mistaken write or second close is ignored), and the trace lines count the truth.
TEST(AllocationFailure, CloseWhoseRegistryCannotShrinkStillRetiresTheStream) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    constexpr int kStreams = 16;
    const std::vector<FILE*> fps = OpenStreamsWithABlock(root, kStreams);
    ASSERT_EQ(fps.size(), static_cast<size_t>(kStreams));

    // Close from the front until a close has had its shrink refused.
    int refusedAt = -1;
    g_failStorage.store(true);
    for (int i = 0; i < kStreams && refusedAt < 0; ++i) {
        AudioDumpFileClose(fps[i]);
        if (g_storageRefused.load() > 0) refusedAt = i;
    }
    g_failStorage.store(false);
    ASSERT_GE(refusedAt, 0) << "no close needed to shrink the registry";
    FILE* retired = fps[refusedAt];
    EXPECT_EQ(log.CountPrefix("AudioDumpFileClose(), no memory to shrink the stream registry, " +
                              Ptr(retired)),
              1u);
    ASSERT_TRUE(WaitForWriterClose(log, retired));
    EXPECT_TRUE(FileHolds(root / std::to_string(refusedAt), "block" + std::to_string(refusedAt)));

    // The stream is gone for good, whatever the container kept.
    Write("late", retired);
    audio_dump_file_close(retired);
    EXPECT_EQ(TraceCount(log), static_cast<size_t>(kStreams - refusedAt - 1));
    for (int i = refusedAt + 1; i < kStreams; ++i) AudioDumpFileClose(fps[i]);
    for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(WaitForWriterClose(log, fps[i]));
    EXPECT_EQ(log.Count(CloseLine(retired)), 1u);
    EXPECT_TRUE(FileHolds(root / std::to_string(refusedAt), "block" + std::to_string(refusedAt)));
    audio_dump_file_open((root / "last").c_str());
    EXPECT_EQ(TraceCount(log), 0u);
}

// A close whose request cannot be queued leaves the stream open and registered, and says so;
// the stream's later blocks and a second close still land.
TEST(AllocationFailure, CloseThatCannotBeQueuedLeavesTheStreamWorking) {
    LogCapture& log = LogCapture::Install();
    FindLibrary();
    TempDir root;
    // The queue grows a piece at a time, so only some pushes allocate: close streams until one
    // has needed to.
    constexpr int kStreams = 200;
    const std::vector<FILE*> fps = OpenStreamsWithABlock(root, kStreams);
    ASSERT_EQ(fps.size(), static_cast<size_t>(kStreams));
    int failedAt = -1;
    g_failLibraryNew = true;
    for (int i = 0; i < kStreams && failedAt < 0; ++i) {
        AudioDumpFileClose(fps[i]);
        if (g_libraryNewRefused.load() > 0) failedAt = i;
    }
    g_failLibraryNew = false;
    ASSERT_GE(failedAt, 0) << "no close needed the queue to grow";
    FILE* open = fps[failedAt];
    EXPECT_EQ(log.Count("AudioDumpFileClose(), no memory to queue the close, stream left open: " +
                        Ptr(open)),
              1u);

    Write("later", open);
    AudioDumpFileClose(open);
    for (int i = failedAt + 1; i < kStreams; ++i) AudioDumpFileClose(fps[i]);
    for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(WaitForWriterClose(log, fps[i]));
    const std::string path = root / std::to_string(failedAt);
    EXPECT_TRUE(FileHolds(path, "block" + std::to_string(failedAt) + "later"));
    EXPECT_EQ(LinesAt(log, ANDROID_LOG_ERROR).size(), 1u)
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
}

// A write's or a close's ERROR line is logged once the library's lock is released: on a host
// liblog writes each line to stderr, and a stderr that is a full pipe must hold up only the
// caller that logs, never another one. The logger here, at the failure's line, has another thread
// write to another stream, and waits (10 s at most) for that write to return.
enum class Failing { kQueueTheBlock, kShrinkTheRegistry };

std::atomic<const char*> g_probePrefix{nullptr};  // the line at which the logger probes
std::atomic<FILE*> g_probeStream{nullptr};
std::atomic<int> g_probeOutcome{0};  // 0: no probe yet; 1: the write returned; 2: it was held up

void ProbingLogger(const struct __android_logger_data*, const char* message) {
    const char* prefix = g_probePrefix.load();
    if (prefix == nullptr || message == nullptr || strncmp(message, prefix, strlen(prefix)) != 0 ||
        g_probeOutcome.load() != 0) {
        return;
    }
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread other([returned] {
        Write("probe", g_probeStream.load());
        returned->set_value();
    });
    const bool returnedInTime =
        done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    g_probeOutcome.store(returnedInTime ? 1 : 2);
    // Held up, it waits for the lock this thread holds: it finishes once the caller returns.
    if (returnedInTime) {
        other.join();
    } else {
        other.detach();
    }
}

class BlockedErrorLine : public testing::TestWithParam<Failing> {};

TEST_P(BlockedErrorLine, HoldsUpNoOtherCaller) {
    FindLibrary();
    __android_log_set_logger(&ProbingLogger);
    TempDir root;
    constexpr int kStreams = 16;
    std::vector<FILE*> fps;
    for (int i = 0; i < kStreams; ++i) {
        fps.push_back(AudioDumpFileOpen((root / std::to_string(i)).c_str()));
        ASSERT_NE(fps.back(), nullptr);
    }
    g_probeStream.store(fps.back());
    if (GetParam() == Failing::kQueueTheBlock) {
        // The queue grows a piece at a time: write until a push has needed to.
        g_probePrefix.store("AudioDumpFileWrite(), no memory to queue the block");
        g_failLibraryNew = true;
        for (int i = 0; i < 1000 && g_libraryNewRefused.load() == 0; ++i) Write("block", fps[0]);
        g_failLibraryNew = false;
        ASSERT_GT(g_libraryNewRefused.load(), 0) << "no write needed the queue to grow";
    } else {
        // Close from the front until a close has had its shrink refused.
        g_probePrefix.store("AudioDumpFileClose(), no memory to shrink the stream registry");
        g_failStorage.store(true);
        for (int i = 0; i < kStreams - 1 && g_storageRefused.load() == 0; ++i) {
            AudioDumpFileClose(fps[i]);
        }
        g_failStorage.store(false);
        ASSERT_GT(g_storageRefused.load(), 0) << "no close needed to shrink the registry";
    }
    EXPECT_EQ(g_probeOutcome.load(), 1)
        << (g_probeOutcome.load() == 0 ? "the failure logged no line"
                                       : "the line was logged under the library's lock");
}

INSTANTIATE_TEST_SUITE_P(AllocationFailure, BlockedErrorLine,
                         testing::Values(Failing::kQueueTheBlock, Failing::kShrinkTheRegistry),
                         [](const testing::TestParamInfo<Failing>& info) {
                             return std::string(info.param == Failing::kQueueTheBlock
                                                    ? "QueueTheBlock"
                                                    : "ShrinkTheRegistry");
                         });

// An open whose stream cannot be registered (the stream records or the registry cannot grow)
// must not hand out a stream that writes and closes could not find: it returns null, starts no
// writer thread and registers nothing, and since it finds that out before it opens the file, it
// leaves the file system as it was: an existing file keeps its bytes, a new path stays absent. The
// next open works as usual.
enum class Refuse { kLibraryNew, kRegistryStorage };

class RegistrationFailure : public testing::TestWithParam<std::tuple<Refuse, bool>> {};

TEST_P(RegistrationFailure, OpenFailsAndLeavesTheFileAsItWas) {
    const auto [refuse, existing] = GetParam();
    LogCapture& log = LogCapture::Install();
    FindLibrary();
    TempDir root;
    const std::string path = root / "refused.pcm";
    const std::string stale = Pattern(43, 7);
    if (existing) WriteFile(path, stale);
    const size_t descriptorsBefore = OpenDescriptorCount();
    if (refuse == Refuse::kLibraryNew) {
        g_failLibraryNew = true;
    } else {
        g_failStorage.store(true);
    }
    FILE* fp = audio_dump_file_open(path.c_str());
    g_failLibraryNew = false;
    g_failStorage.store(false);

    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(g_libraryNewRefused.load() + g_storageRefused.load(), 1);
    EXPECT_EQ(
        log.Count("AudioDumpFileOpen(), no memory to register the stream, file open fail: " + path),
        1u);
    EXPECT_EQ(LinesAt(log, ANDROID_LOG_ERROR).size(), 1u)
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
    EXPECT_EQ(log.CountPrefix("AudioDumpFileOpen(), file open success"), 0u);
    if (existing) {
        EXPECT_EQ(ReadFile(path), stale);
    } else {
        EXPECT_EQ(SizeOf(path), -1) << "the refused open created its file";
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "the refused stream is still open";
    EXPECT_EQ(log.Count(kWriterStartLine), 0u);

    FILE* next = audio_dump_file_open((root / "next.pcm").c_str());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(TraceCount(log), 0u);  // the refused stream was never counted
    Write("after", next);
    audio_dump_file_close(next);
    ASSERT_TRUE(WaitForWriterClose(log, next));
    EXPECT_TRUE(FileHolds(root / "next.pcm", "after"));
}

INSTANTIATE_TEST_SUITE_P(AllocationFailure, RegistrationFailure,
                         testing::Combine(testing::Values(Refuse::kLibraryNew,
                                                          Refuse::kRegistryStorage),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Refuse, bool>>& info) {
                             return std::string(std::get<0>(info.param) == Refuse::kLibraryNew
                                                    ? "StreamRecords"
                                                    : "RegistryStorage") +
                                    (std::get<1>(info.param) ? "ExistingFile" : "NewPath");
                         });

}  // namespace
