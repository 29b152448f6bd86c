// AudioDumpFileWrite and AudioDumpFileClose in both modes: the bytes that land, the input that is
// ignored, the failures of the write path (short write, failing fclose, failed allocation), blocks
// larger than one secure copy takes, and the cases that need the writer thread's cooperation
// (reopen, exit, stalls).
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "test_util.h"

// The allocation failure test needs a sanitizer's allocator to return null like malloc does.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

using namespace dumptest;

namespace {

// A read-only mapping of zero pages: a large source block that costs no memory.
struct ZeroBlock {
    explicit ZeroBlock(size_t n) : size(n) {
        data = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (data == MAP_FAILED) data = nullptr;
    }
    ~ZeroBlock() {
        if (data != nullptr) munmap(data, size);
    }
    void* data;
    size_t size;
};

// Aborts the test process if it is still running after `limit`: a call that should return at
// once and hangs instead must fail the test, not stall the suite.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fprintf(stderr, "watchdog: %s\n", what);
                  abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// ---- Queued mode ----------------------------------------------------------------------------

TEST(QueuedMode, BlocksLandInCallOrderBackToBack) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());

    std::string expected;
    std::vector<char> buffer(5000);
    for (unsigned i = 0; i < 300; ++i) {
        const std::string block = Pattern(1 + (i * 977) % 5000, i);
        std::copy(block.begin(), block.end(), buffer.begin());
        AudioDumpFileWrite(buffer.data(), block.size(), dump.fp);
        std::fill(buffer.begin(), buffer.end(), '\xEE');  // the caller may reuse it at once
        expected += block;
    }
    EXPECT_TRUE(dump.CloseAndHolds(expected));
    EXPECT_TRUE(LinesAt(dump.log, ANDROID_LOG_ERROR).empty()) << Describe(LibraryLines(dump.log));
}

// A live dump holds every block that the writer thread has carried out as soon as it has caught
// up: it pushes its streams' buffers out once a batch leaves the queue empty, so a reader (or a
// host that dies) is never short of more than the last blocks queued.
TEST(QueuedMode, LiveDumpHoldsEveryBlockOnceTheWriterThreadCatchesUp) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string path = root / "live.pcm", markerPath = root / "marker.pcm";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    FILE* marker = AudioDumpFileOpen(markerPath.c_str());
    ASSERT_NE(fp, nullptr);
    ASSERT_NE(marker, nullptr);

    // Less than the stream's buffer, which would otherwise hold it all.
    std::string expected;
    for (unsigned i = 0; i < 10; ++i) {
        expected += Pattern(7680, i);
        Write(expected.substr(expected.size() - 7680), fp);
    }
    ASSERT_LT(expected.size(), kStreamBufferBytes);
    // Queued behind every block: once it is closed, the writer thread has written them all.
    AudioDumpFileClose(marker);
    ASSERT_TRUE(WaitForWriterClose(log, marker));
    EXPECT_TRUE(FileHolds(path, expected));

    const std::string more = Pattern(100, 99);
    Write(more, fp);
    EXPECT_TRUE(FileHolds(path, expected + more));
    AudioDumpFileClose(fp);
    ASSERT_TRUE(WaitForWriterClose(log, fp));
    EXPECT_TRUE(FileHolds(path, expected + more));
}

TEST(QueuedMode, ClosingOneStreamLeavesTheOthersWorking) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    FILE* fps[3];
    for (int i = 0; i < 3; ++i) {
        fps[i] = AudioDumpFileOpen((root / std::to_string(i)).c_str());
        ASSERT_NE(fps[i], nullptr);
        Write(Pattern(100, i), fps[i]);
    }
    AudioDumpFileClose(fps[1]);
    Write(Pattern(200, 10), fps[0]);
    Write(Pattern(200, 12), fps[2]);
    AudioDumpFileClose(fps[2]);
    AudioDumpFileClose(fps[0]);
    ASSERT_TRUE(WaitForCloses(log, 3));
    EXPECT_TRUE(FileHolds(root / "0", Pattern(100, 0) + Pattern(200, 10)));
    EXPECT_TRUE(FileHolds(root / "1", Pattern(100, 1)));
    EXPECT_TRUE(FileHolds(root / "2", Pattern(100, 2) + Pattern(200, 12)));
}

TEST(QueuedMode, BadInputAndForeignStreamsAreIgnored) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    LogCapture& log = dump.log;
    FILE* const fp = dump.fp;
    const std::string foreignPath = dump.dir / "foreign.pcm";
    FILE* foreign = fopen(foreignPath.c_str(), "wb");  // never seen by the library
    ASSERT_NE(foreign, nullptr);

    char bytes[16] = "0123456789abcde";
    AudioDumpFileWrite(nullptr, sizeof bytes, fp);
    AudioDumpFileWrite(bytes, 0, fp);
    AudioDumpFileWrite(bytes, sizeof bytes, nullptr);
    AudioDumpFileWrite(bytes, sizeof bytes, foreign);
    AudioDumpFileClose(foreign);
    AudioDumpFileClose(nullptr);
    dump.Write("kept");

    // The queue is FIFO: once the writer thread has closed fp, anything queued for the foreign
    // stream would have been carried out.
    ASSERT_TRUE(dump.CloseAndHolds("kept"));
    EXPECT_EQ(log.Count(CloseLine(foreign)), 0u);
    EXPECT_EQ(CallerLines(log),
              (std::vector<LogLine>{Info(OpenSuccess(dump.path, fp)),
                                    Error("in AudioDumpFileClose(), file not exist")}))
        << Describe(LibraryLines(log));
    // Still open and untouched: the test's own stdio calls work on it.
    EXPECT_EQ(fwrite("own", 1, 3, foreign), 3u);
    EXPECT_EQ(fclose(foreign), 0);
    EXPECT_EQ(ReadFile(foreignPath), "own");
}

// Each failing stream gets one failure line naming it and the reason, and at its close one summary
// that counts every byte written to it: /dev/full takes none. Whether a stream fails in the fwrite
// of a block or in the push that follows a batch depends on where the writer thread's batches
// fall, so either is accepted, with the counts that go with it.
TEST(QueuedMode, ShortWriteAndFailingCloseAreLoggedByTheWriterThread) {
    LogCapture& log = LogCapture::Install();
    const size_t big = kStreamBufferBytes + 10000;
    const size_t shortCount = ShortCountOnDevFull(1000, big);
    ASSERT_LT(shortCount, big);
    FILE* fp = AudioDumpFileOpen("/dev/full");
    ASSERT_NE(fp, nullptr);
    Write(std::string(1000, 'a'), fp);  // fits the stream's buffer
    Write(std::string(big, 'b'), fp);   // the flush fails: short
    Write(std::string(10, 'c'), fp);    // not written: the stream has failed
    AudioDumpFileClose(fp);
    // A stream whose only failure is its fclose's flush of the buffered block, or a push.
    FILE* closing = AudioDumpFileOpen("/dev/full");
    ASSERT_NE(closing, nullptr);
    Write(std::string(10, 'd'), closing);
    AudioDumpFileClose(closing);

    const std::string noSpace = std::string(": ") + strerror(ENOSPC);
    auto failure = [&](size_t written, const FILE* stream) {
        return Error("PCMDumpThread(), fwrite error, write size " + std::to_string(written) +
                     ", stream " + Ptr(stream) + noSpace);
    };
    auto summary = [](const FILE* stream, size_t blocks, size_t bytes, size_t lost) {
        return Error("PCMDumpThread(), write to " + Ptr(stream) + " failed earlier, " +
                     std::to_string(blocks) + " later blocks (" + std::to_string(bytes) +
                     " bytes) not written, " + std::to_string(lost) + " bytes lost in all");
    };
    const size_t lost = 1000 + big + 10;
    const std::vector<LogLine> fpFailsInTheBlock = {failure(shortCount, fp), Info(CloseLine(fp)),
                                                    summary(fp, 1, 10, lost)};
    const std::vector<LogLine> fpFailsInAPush = {failure(0, fp), Info(CloseLine(fp)),
                                                 summary(fp, 2, big + 10, lost)};
    const std::vector<LogLine> closingFailsInTheClose = {
        Info(CloseLine(closing)),
        Error("PCMDumpThread(), fclose dumpBuffer->fp error, stream " + Ptr(closing) + noSpace),
        summary(closing, 0, 0, 10)};
    const std::vector<LogLine> closingFailsInAPush = {failure(0, closing), Info(CloseLine(closing)),
                                                      summary(closing, 0, 0, 10)};
    ASSERT_TRUE(log.WaitForMessage(summary(closing, 0, 0, 10).message, 1, kWait))
        << Describe(LibraryLines(log));

    std::vector<LogLine> writerLines;
    for (const LogLine& l : LibraryLines(log)) {
        if (l.message.rfind("PCMDumpThread()", 0) == 0 || IsCloseLine(l.message)) {
            writerLines.push_back(l);
        }
    }
    bool matched = false;
    for (const auto* fpLines : {&fpFailsInTheBlock, &fpFailsInAPush}) {
        for (const auto* closingLines : {&closingFailsInTheClose, &closingFailsInAPush}) {
            std::vector<LogLine> expected = *fpLines;
            expected.insert(expected.end(), closingLines->begin(), closingLines->end());
            matched = matched || writerLines == expected;
        }
    }
    EXPECT_TRUE(matched) << Describe(writerLines);

    // The writer thread goes on with the next requests.
    TempDir root;
    FILE* next = AudioDumpFileOpen((root / "next.pcm").c_str());
    ASSERT_NE(next, nullptr);
    Write("after", next);
    EXPECT_TRUE(CloseAndHolds(log, next, root / "next.pcm", "after"));
}

size_t VmSizeBytes() {
    return StatusBytes("VmSize:");
}

TEST(QueuedMode, FailedCopyAllocationDropsOnlyThatBlock) {
    TempDir root;
    const std::string path = root / "dump.pcm";
    // In a child: the address-space limit must not reach the rest of the suite.
    const int status = RunInChild([&] {
        LogCapture& log = LogCapture::Install();
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr);
        FILE* foreign = fopen((root / "foreign.pcm").c_str(), "wb");
        ASSERT_NE(foreign, nullptr);
        Write("before", fp);
        ZeroBlock huge(200u << 20);
        ASSERT_NE(huge.data, nullptr);

        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = VmSizeBytes() + (64u << 20);  // room for small blocks, not for 200 MiB
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        AudioDumpFileWrite(huge.data, static_cast<unsigned>(huge.size), fp);
        // The same failure for a stream the library does not know is not the library's to log.
        AudioDumpFileWrite(huge.data, static_cast<unsigned>(huge.size), foreign);
        Write("during", fp);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

        Write("after", fp);
        EXPECT_TRUE(CloseAndHolds(log, fp, path, "beforeduringafter"));
        // The close counts the dropped block for its stream, after its fclose.
        const std::string droppedLine = "PCMDumpThread(), stream " + Ptr(fp) + ": 1 blocks (" +
                                        std::to_string(200u << 20) +
                                        " bytes) dropped for want of memory";
        ASSERT_TRUE(log.WaitForMessage(droppedLine, 1, kWait));
        EXPECT_EQ(
            LinesAt(log, ANDROID_LOG_ERROR),
            (std::vector<LogLine>{Error("AudioDumpFileWrite malloc error"), Error(droppedLine)}));
        EXPECT_EQ(fclose(foreign), 0);
        EXPECT_EQ(SizeOf(root / "foreign.pcm"), 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A writing thread whose next block needs a fresh chunk of the library's memory, and cannot get
// it (the address space is full), drops that block with the copy's ERROR line, as it would for
// any failed copy; so does every later block that finds no room, and once memory is back they
// land again. The file holds the blocks that found room, in call order, and the ones after.
TEST(QueuedMode, BlocksThatFindNoFreshMemoryAreDroppedUntilThereIsSome) {
    TempDir root;
    const std::string path = root / "dump.pcm";
    const int status = RunInChild([&] {
        LogCapture& log = LogCapture::Install();
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr);
        std::vector<std::string> blocks;
        for (unsigned b = 0; b < 400; ++b) blocks.push_back(Pattern(7680, b));  // 3 MiB
        Write("before", fp);

        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = VmSizeBytes() + (1u << 20);  // no room for a fresh 1 MiB chunk
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        for (const std::string& block : blocks) Write(block, fp);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        Write("after", fp);

        const size_t dropped = log.Count("AudioDumpFileWrite malloc error");
        ASSERT_GT(dropped, 0u);
        ASSERT_LT(dropped, blocks.size());
        // Which blocks find room depends on how far the writer thread has freed the chunk the
        // thread fills (a chunk whose blocks are all written starts over), so the file must hold
        // the others in call order, whichever they are.
        AudioDumpFileClose(fp);
        ASSERT_TRUE(WaitForWriterClose(log, fp));
        const size_t kept = blocks.size() - dropped;
        const size_t whole = std::string("beforeafter").size() + kept * blocks[0].size();
        // The close line comes before the stream's last buffer is flushed.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(path).size() == whole; }));
        const std::string file = ReadFile(path);
        ASSERT_EQ(file.size(), whole);
        EXPECT_EQ(file.substr(0, 6), "before");
        EXPECT_EQ(file.substr(file.size() - 5), "after");
        size_t next = 0;  // the first block that may come next
        for (size_t k = 0; k < kept; ++k) {
            const std::string got = file.substr(6 + k * blocks[0].size(), blocks[0].size());
            while (next < blocks.size() && blocks[next] != got) ++next;
            ASSERT_LT(next, blocks.size()) << "block " << k << " of the file is no block written, "
                                           << "or not in call order";
            ++next;
        }
        // The close counts them, after its fclose.
        EXPECT_TRUE(log.WaitForMessage(
            "PCMDumpThread(), stream " + Ptr(fp) + ": " + std::to_string(dropped) + " blocks (" +
                std::to_string(dropped * blocks[0].size()) + " bytes) dropped for want of memory",
            1, kWait));
        EXPECT_EQ(LinesAt(log, ANDROID_LOG_ERROR).size(), dropped + 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The library's memory for queued blocks comes in chunks that each writing thread fills in turn,
// with large blocks in mappings of their own. Blocks land whole, in call order and back to back
// whatever their sizes: sizes around the chunk's and the own-mapping threshold, blocks that
// leave most of a chunk unused, and many threads that each write a few blocks and end (and with
// them their chunk).
struct ChunkCase {
    const char* name;
    std::vector<size_t> sizes;  // the blocks, written in turn
    int threads;                // each writes the whole list once, one after the other
};

std::ostream& operator<<(std::ostream& out, const ChunkCase& c) {
    return out << c.name;
}

std::vector<size_t> Repeat(std::vector<size_t> sizes, int times) {
    std::vector<size_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), sizes.begin(), sizes.end());
    return out;
}

constexpr size_t kKiB = 1024;
const ChunkCase kChunkCases[] = {
    {"SmallBlocksFillManyChunks", Repeat({7680}, 600), 1},
    {"AroundTheOwnMappingThreshold",
     Repeat({256 * kKiB - 97, 256 * kKiB - 96, 256 * kKiB - 95, 256 * kKiB, 1 * kKiB}, 6), 1},
    {"AroundTheChunkSize", Repeat({1024 * kKiB - 128, 1024 * kKiB, 1024 * kKiB + 1, 100}, 3), 1},
    {"BlocksLeavingMostOfAChunkUnused", Repeat({200 * kKiB, 700 * kKiB, 1}, 8), 1},
    {"ShortLivedThreads", {1920, 7680, 100 * kKiB, 3}, 64},
};

class ChunkBoundaries : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkBoundaries, BlocksLandWholeInOrder) {
    const ChunkCase& c = GetParam();
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    std::string expected;
    unsigned seed = 0;
    for (int t = 0; t < c.threads; ++t) {
        std::vector<std::string> blocks;
        for (size_t size : c.sizes) blocks.push_back(Pattern(size, seed++));
        std::thread writer([&] {
            for (const std::string& block : blocks) dump.Write(block);
        });
        writer.join();
        for (const std::string& block : blocks) expected += block;
    }
    EXPECT_TRUE(dump.CloseAndHolds(expected));
    EXPECT_TRUE(LinesAt(dump.log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(dump.log, ANDROID_LOG_ERROR));
}

INSTANTIATE_TEST_SUITE_P(QueuedMode, ChunkBoundaries, testing::ValuesIn(kChunkCases),
                         testing::PrintToStringParamName());

// A backlog's memory goes back to the system once it is written. The writer thread is held on a
// FIFO that nobody reads while 300 MiB of blocks are queued for a file; once the FIFO is read and
// the file's dump closed, the process's resident memory is back within what the library keeps
// warm (16 chunks of 1 MiB and 16 MiB of large blocks' mappings) and a margin: small blocks,
// which fill chunks, and blocks of 1 MiB, each in a mapping of its own.
struct BacklogCase {
    const char* name;
    size_t blockBytes;
    size_t blocks;
};

std::ostream& operator<<(std::ostream& out, const BacklogCase& c) {
    return out << c.name;
}

class MemoryAfterABacklog : public testing::TestWithParam<BacklogCase> {};

TEST_P(MemoryAfterABacklog, GoesBackOnceWritten) {
    const BacklogCase& c = GetParam();
    LogCapture& log = LogCapture::Install();
    TempDir root;
    StallSink sink(root / "stall.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));
    const std::string path = root / "backlog.pcm";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(fp, nullptr);
    const std::string block = Pattern(c.blockBytes, 1);
    const size_t before = StatusBytes("VmRSS:");
    for (size_t b = 0; b < c.blocks; ++b) Write(block, fp);
    const size_t backlog = StatusBytes("VmRSS:");
    sink.Release(false);
    AudioDumpFileClose(fp);
    ASSERT_TRUE(WaitForWriterClose(log, fp));
    // The close line comes before the stream's last buffer is flushed: the file is whole once
    // its size says so.
    const long long whole = static_cast<long long>(c.blockBytes * c.blocks);
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(path) == whole; }))
        << SizeOf(path) << " bytes of " << whole;
    const size_t after = StatusBytes("VmRSS:");
    constexpr size_t kMiB = 1u << 20;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr size_t kShadow = 128 * kMiB;  // the sanitizer's own memory for the warm memory
#else
    constexpr size_t kShadow = 0;
#endif
    EXPECT_LT(after, before + 64 * kMiB + kShadow)
        << "resident: " << before / kMiB << " MiB before the backlog, " << backlog / kMiB
        << " MiB with it, " << after / kMiB << " MiB once written";
    sink.Close();
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty()) << Describe(log.LibraryLines());
}

INSTANTIATE_TEST_SUITE_P(QueuedMode, MemoryAfterABacklog,
                         testing::Values(BacklogCase{"SmallBlocks", 7680, 40960},
                                         BacklogCase{"BlocksOf1MiB", 1u << 20, 300}),
                         testing::PrintToStringParamName());

// The secure copy takes at most 256 MiB at a time; a larger block is still copied whole, in
// order. The source is mostly untouched zero pages with a mark at the start of every MiB, so a
// piece copied short, twice or out of place shows, at little memory cost.
TEST(QueuedMode, BlockOver256MiBLandsWhole) {
    ScratchDump dump;
    ASSERT_TRUE(dump.Open());
    constexpr size_t kMiB = 1u << 20, kSize = 300 * kMiB + 100;
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* big = static_cast<char*>(map);
    const auto markOf = [](size_t mib) { return "MiB " + std::to_string(mib) + "|"; };
    for (size_t mib = 0; mib * kMiB < kSize; ++mib) {
        const std::string mark = markOf(mib);
        memcpy(big + mib * kMiB, mark.data(), mark.size());
    }
    big[kSize - 1] = 'z';

    dump.Write("before");
    AudioDumpFileWrite(big, static_cast<unsigned>(kSize), dump.fp);
    munmap(map, kSize);  // the library copied it
    dump.Write("after");
    AudioDumpFileClose(dump.fp);
    ASSERT_TRUE(WaitForWriterClose(dump.log, dump.fp));
    EXPECT_TRUE(LinesAt(dump.log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(dump.log, ANDROID_LOG_ERROR));

    // Compared a MiB at a time: the file is not read into memory whole.
    ASSERT_TRUE(WaitUntil([&] {
        return SizeOf(dump.path) == static_cast<long long>(6 + kSize + 5);
    })) << SizeOf(dump.path)
        << " bytes";
    std::ifstream in(dump.path, std::ios::binary);
    std::string head(6, '\0');
    in.read(&head[0], 6);
    EXPECT_EQ(head, "before");
    std::string expected, actual;
    for (size_t mib = 0; mib * kMiB < kSize; ++mib) {
        const size_t n = std::min(kMiB, kSize - mib * kMiB);
        expected.assign(n, '\0');
        expected.replace(0, markOf(mib).size(), markOf(mib));
        if (mib * kMiB + n == kSize) expected[n - 1] = 'z';
        actual.assign(n, '\0');
        in.read(&actual[0], static_cast<std::streamsize>(n));
        ASSERT_TRUE(actual == expected) << "MiB " << mib << " of the block differs";
    }
    std::string tail(5, '\0');
    in.read(&tail[0], 5);
    EXPECT_EQ(tail, "after");
}

// The writer thread stuck in a write on a full pipe must hold up no caller: writes and closes only
// queue, opens do their disk work outside the library's lock, and a close returns before its
// stream is closed.
TEST(QueuedMode, StalledWriterHoldsUpNoCaller) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    StallSink sink(root / "pipe");
    ASSERT_TRUE(sink.Open());
    FILE* const fp = sink.stream();
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));

    const std::string otherPath = root / "other/dump.pcm";
    {
        Watchdog watchdog(kWait, "a caller was held up by the stalled writer thread");
        FILE* other = AudioDumpFileOpen(otherPath.c_str());
        ASSERT_NE(other, nullptr);
        Write("other", other);
        AudioDumpFileClose(other);
        Write("tail", fp);
        sink.Close();
        // Its close is still queued behind the stuck write: a new dump of the same file must not
        // start while the old stream may still write into it.
        EXPECT_EQ(AudioDumpFileOpen(sink.path().c_str()), nullptr);
    }
    EXPECT_EQ(log.Count(CloseLine(fp)), 0u);
    const std::vector<LogLine> errors = LinesAt(log, ANDROID_LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u) << Describe(errors);
    EXPECT_EQ(errors[0].message, "AudioDumpFileOpen(), earlier dump of " + sink.path() +
                                     " still closing, file open fail");

    // Drain the pipe: the writer thread finishes, and its fclose ends the pipe's data.
    sink.Release();
    ASSERT_TRUE(sink.WaitForEnd(kWait)) << "the pipe never reached its end";
    const std::string received = sink.Received();
    EXPECT_TRUE(received == sink.StallingBlocks() + "tail")
        << "received " << received.size() << " bytes";
    ASSERT_TRUE(WaitForCloses(log, 2));
    EXPECT_TRUE(FileHolds(otherPath, "other"));
}

// ---- Direct mode (no writer thread yet) -----------------------------------------------------

TEST(DirectMode, ForeignStreamIsWrittenAndClosedOnTheCallersThread) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::set<std::string> tasksBefore = TaskIds();
    const std::string path = root / "foreign.pcm";
    FILE* foreign = fopen(path.c_str(), "wb");
    ASSERT_NE(foreign, nullptr);

    char bytes[8] = "abcdefg";
    AudioDumpFileWrite(nullptr, sizeof bytes, foreign);
    AudioDumpFileWrite(bytes, 0, foreign);
    AudioDumpFileWrite(bytes, sizeof bytes, nullptr);
    EXPECT_EQ(ftell(foreign), 0);
    std::string expected;
    for (unsigned i = 0; i < 3; ++i) {
        const std::string block = Pattern(500 + i, i);
        Write(block, foreign);
        expected += block;
        EXPECT_EQ(ftell(foreign), static_cast<long>(expected.size()));  // handed over before return
    }
    AudioDumpFileClose(foreign);
    EXPECT_EQ(ReadFile(path), expected);  // flushed and closed before return
    AudioDumpFileClose(nullptr);

    EXPECT_EQ(LibraryLines(log),
              std::vector<LogLine>{Error("in AudioDumpFileClose(), file not exist")});
    EXPECT_EQ(TaskIds(), tasksBefore);
}

TEST(DirectMode, CountWithTheTopBitSetIsWrittenInFull) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer would shadow 2 GiB of reads";
#endif
    LogCapture& log = LogCapture::Install();
    ZeroBlock huge(0x80000001u);
    ASSERT_NE(huge.data, nullptr);
    // A sink that only counts what stdio hands it: /dev/null would take the bytes too, but its
    // position stays 0, so a block dropped on the way would not show.
    static unsigned long long taken = 0;
    cookie_io_functions_t counting = {};
    counting.write = [](void*, const char*, size_t n) -> ssize_t {
        taken += n;
        return static_cast<ssize_t>(n);
    };
    FILE* sink = fopencookie(nullptr, "w", counting);
    ASSERT_NE(sink, nullptr);
    AudioDumpFileWrite(huge.data, 0x80000001u, sink);
    audio_dump_file_write(huge.data, 0x80000001u, sink);
    AudioDumpFileClose(sink);
    EXPECT_EQ(taken, 2ull * 0x80000001u);
    // A count narrowed or sign-extended on the way would make fwrite fall short, and that is
    // logged.
    EXPECT_TRUE(LibraryLines(log).empty()) << Describe(LibraryLines(log));
}

// ---- Dumps that depend on the writer thread finishing its work -------------------------------

// Each close is followed at once by a new open of the same file with a shorter dump: the old
// stream's blocks must never land in the new dump.
TEST(Reopen, ImmediateReopenHoldsOnlyTheLastDump) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string path = root / "reopened/dump.pcm";
    constexpr unsigned kRounds = 20;
    std::string last;
    for (unsigned r = 0; r < kRounds; ++r) {
        FILE* fp = AudioDumpFileOpen(path.c_str());
        ASSERT_NE(fp, nullptr) << "round " << r << Describe(LinesAt(log, ANDROID_LOG_ERROR));
        last.clear();
        for (unsigned b = 0; b < kRounds - r; ++b) {
            const std::string block = Pattern(65536, r * 100 + b);
            Write(block, fp);
            last += block;
        }
        AudioDumpFileClose(fp);
    }
    ASSERT_TRUE(WaitForCloses(log, kRounds));
    EXPECT_TRUE(FileHolds(path, last));
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
}

// An open of a file whose close is still queued waits for the writer thread; it must go on as soon
// as the writer thread has closed the old stream, not only when its bound (2 s) runs out.
TEST(Reopen, OpenWaitingForAQueuedCloseGoesOnOnceTheWriterHasClosed) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    StallSink sink(root / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));

    const std::string path = root / "dump.pcm";
    FILE* old = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(old, nullptr);
    Write("old", old);
    AudioDumpFileClose(old);  // queued behind the stalling block

    std::atomic<pid_t> reopenTid{0};
    FILE* reopened = nullptr;
    std::chrono::steady_clock::time_point returnedAt;
    std::thread reopen([&] {
        reopenTid = static_cast<pid_t>(syscall(SYS_gettid));
        reopened = AudioDumpFileOpen(path.c_str());
        returnedAt = std::chrono::steady_clock::now();
    });
    // Asleep in the wait for the old stream's close: with the writer thread stuck outside the
    // library's lock, that wait is the only place where the open can sleep.
    ASSERT_TRUE(WaitUntil([&] { return reopenTid != 0 && ThreadState(reopenTid) == 'S'; }));

    sink.Release();
    sink.Close();
    ASSERT_TRUE(WaitForWriterClose(log, old));
    const auto closedAt = std::chrono::steady_clock::now();
    reopen.join();
    ASSERT_NE(reopened, nullptr) << Describe(LinesAt(log, ANDROID_LOG_ERROR));
    // A generous ceiling, well under the bound that an open nobody wakes would wait out.
    const auto lateMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - closedAt).count();
    EXPECT_LT(lateMs, 1000) << "ms from the writer thread's close to the open's return";
    EXPECT_TRUE(sink.WaitForEnd(kWait));
    Write("new", reopened);
    EXPECT_TRUE(CloseAndHolds(log, reopened, path, "new"));
}

// Only a queued close is waited for: a second open of a file that another stream still has open
// succeeds at once, as a second fopen would, and both streams work. An open that waited out the
// bound for a close (2 s) and then went on would succeed too: the watchdog, well under that bound,
// tells them apart.
TEST(Reopen, SecondOpenOfAFileStillOpenDoesNotWait) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string path = root / "dump.pcm";
    FILE* first = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(first, nullptr);
    Write(Pattern(1000, 1), first);
    FILE* second = nullptr;
    {
        Watchdog watchdog(std::chrono::seconds(1), "the second open of a file still open waited");
        second = AudioDumpFileOpen(path.c_str());
    }
    ASSERT_NE(second, nullptr) << Describe(LinesAt(log, ANDROID_LOG_ERROR));
    Write(Pattern(1000, 2), second);
    AudioDumpFileClose(first);
    AudioDumpFileClose(second);
    EXPECT_TRUE(WaitForWriterClose(log, first));
    EXPECT_TRUE(WaitForWriterClose(log, second));
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
}

TEST(MultiStream, ThreadsAndStreamsUnderMissingDirectoriesReadBackInOrder) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    constexpr int kThreads = 4, kStreams = 3, kBlocks = 300;
    auto pathOf = [&](int t, int s) {
        return root / ("t" + std::to_string(t) + "/s" + std::to_string(s) + "/deep/dump.pcm");
    };
    auto blockOf = [](int t, int s, int b) {
        return Pattern(1 + (b * 131 + t * 17 + s) % 3000, (t * kStreams + s) * kBlocks + b);
    };
    pthread_barrier_t barrier;
    ASSERT_EQ(pthread_barrier_init(&barrier, nullptr, kThreads), 0);
    std::atomic<int> failedOpens{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool cNames = t % 2 == 0;
            FILE* fps[kStreams];
            pthread_barrier_wait(&barrier);
            for (int s = 0; s < kStreams; ++s) {
                const std::string p = pathOf(t, s);
                fps[s] = cNames ? audio_dump_file_open(p.c_str()) : AudioDumpFileOpen(p.c_str());
                if (fps[s] == nullptr) ++failedOpens;
            }
            if (failedOpens.load() != 0) return;
            std::vector<char> buffer(3000);
            for (int b = 0; b < kBlocks * kStreams; ++b) {
                const int s = b % kStreams;
                const std::string block = blockOf(t, s, b / kStreams);
                std::copy(block.begin(), block.end(), buffer.begin());
                if (cNames) {
                    audio_dump_file_write(buffer.data(), block.size(), fps[s]);
                } else {
                    AudioDumpFileWrite(buffer.data(), block.size(), fps[s]);
                }
                std::fill(buffer.begin(), buffer.end(), '\xEE');
            }
            for (FILE* fp : fps) cNames ? audio_dump_file_close(fp) : AudioDumpFileClose(fp);
        });
    }
    for (std::thread& th : threads) th.join();
    pthread_barrier_destroy(&barrier);
    ASSERT_EQ(failedOpens.load(), 0) << Describe(LinesAt(log, ANDROID_LOG_ERROR));

    ASSERT_TRUE(WaitForCloses(log, kThreads * kStreams));
    for (int t = 0; t < kThreads; ++t) {
        for (int s = 0; s < kStreams; ++s) {
            std::string expected;
            for (int b = 0; b < kBlocks; ++b) expected += blockOf(t, s, b);
            EXPECT_TRUE(FileHolds(pathOf(t, s), expected));
        }
    }
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
}

}  // namespace
