// A stalled sink must not hold up callers: with the writer thread blocked inside a write to a FIFO
// that nobody reads, other threads go on opening, writing and closing other dumps, and every call
// returns. Once the FIFO is read, everything queued behind the stall lands, byte for byte.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "stress_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(Stall, CallersKeepGoingWhileTheWriterIsBlockedOnASink) {
    LogCapture& log = LogCapture::Install();
    dumptest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    // The first open of the process: it starts the writer thread, which then blocks on the FIFO.
    dumptest::StallSink sink(dir / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(60s)) << "the writer thread never filled the pipe";

    constexpr int kCallers = 4;
    constexpr int kStreamsEach = 2;
    constexpr uint32_t kBlocksPerStream = 300;
    struct Dump {
        std::string path;
        std::string bytes;  // what the callers wrote, in order
    };
    std::vector<Dump> dumps(kCallers * kStreamsEach);
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            stress::Prng p(static_cast<uint64_t>(c) + 1);
            FILE* fps[kStreamsEach];
            for (int k = 0; k < kStreamsEach; ++k) {
                Dump& d = dumps[static_cast<size_t>(c * kStreamsEach + k)];
                d.path = dir / "c" + std::to_string(c) + "/d" + std::to_string(k) + ".pcm";
                fps[k] = AudioDumpFileOpen(d.path.c_str());
                if (fps[k] == nullptr) ADD_FAILURE() << "open failed while stalled: " << d.path;
            }
            std::vector<uint8_t> block(16384);
            for (uint32_t b = 0; b < kBlocksPerStream * kStreamsEach; ++b) {
                const int k = static_cast<int>(b % kStreamsEach);
                const uint32_t size = p.Range(1, 16384);
                p.Fill(block.data(), size);
                Dump& d = dumps[static_cast<size_t>(c * kStreamsEach + k)];
                d.bytes.append(reinterpret_cast<const char*>(block.data()), size);
                AudioDumpFileWrite(block.data(), size, fps[k]);
            }
            for (FILE* fp : fps) AudioDumpFileClose(fp);
            returned.fetch_add(1);
        });
    }

    // Every open, write and close returns although nothing can reach the disk.
    const bool allReturned = dumptest::WaitUntil([&] { return returned.load() == kCallers; }, 120s);
    EXPECT_TRUE(allReturned) << returned.load() << " of " << kCallers
                             << " callers returned while the writer thread was stalled";
    if (allReturned) {
        // Still stalled, so nothing queued behind the stalling block has been written yet.
        EXPECT_TRUE(sink.Full());
        for (const Dump& d : dumps) EXPECT_EQ(dumptest::SizeOf(d.path), 0) << d.path;
    }

    // Release the stall: the FIFO delivers the whole stalling block and then end of file.
    sink.Close();
    sink.Release();
    EXPECT_TRUE(sink.WaitForEnd(120s));
    EXPECT_TRUE(sink.Received() == sink.StallingBlocks());
    for (auto& th : callers) th.join();

    for (const Dump& d : dumps) EXPECT_TRUE(dumptest::FileHolds(d.path, d.bytes));
    for (const LogLine& l : log.LibraryLines()) {
        EXPECT_LT(l.priority, ANDROID_LOG_ERROR) << l.message;
    }
}

}  // namespace
