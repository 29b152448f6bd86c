// The writer thread as the system and the log show it: its name, its start line, and its idle
// policy in real time (poll for about ten seconds, then block until a producer wakes it). The exact
// counts of the idle policy are checked with a fast clock in fast_poll_test.cpp.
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

}  // namespace
