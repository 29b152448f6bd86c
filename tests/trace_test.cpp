// The C-linkage twins: their trace lines, with the registry count taken before the operation, and
// that they forward every call unchanged, so streams move freely between the two sets of names.
#include "pcm_dump_cust.h"
#include "test_util.h"

using namespace dumptest;

namespace {

// Builds the exact message the open twin is expected to log. `count` is the number of streams
// registered before this open, so the very first open expects 0, not 1.
std::string OpenTrace(const std::string& path, size_t count) {
    return "in audio_dump_file_open(), filename: " + path +
           ", file vector size: " + std::to_string(count);
}

// As with the open, `count` is taken before the stream leaves the registry, so closing the last
// open stream expects 1. `fp` is only printed as an address and never dereferenced, which lets
// callers pass null or a stream already closed.
std::string CloseTrace(const FILE* fp, size_t count) {
    return "in audio_dump_file_close(), file ptr: " + Ptr(fp) +
           ", file vector size: " + std::to_string(count);
}

TEST(CTwins, TraceLinesCountTheRegistryBeforeEachCall) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string a = root / "a/first.pcm";
    const std::string b = root / "b/second.pcm";

    FILE* fa = audio_dump_file_open(a.c_str());
    ASSERT_NE(fa, nullptr);
    FILE* fb = audio_dump_file_open(b.c_str());
    ASSERT_NE(fb, nullptr);
    // Different sizes and seeds make a block that lands in the wrong file show up.
    const std::string blockA = Pattern(3000, 1), blockB = Pattern(5, 2);
    audio_dump_file_write(const_cast<char*>(blockA.data()), blockA.size(), fa);
    audio_dump_file_write(const_cast<char*>(blockB.data()), blockB.size(), fb);
    audio_dump_file_close(fa);
    audio_dump_file_close(fb);

    // The count runs 0, 1, 2, 1: each open reports the streams opened before it, the close of `fa`
    // still sees both, and the close of `fb` sees only itself.
    const std::vector<LogLine> expected = {
        Info(OpenTrace(a, 0)),    Info(OpenSuccess(a, fa)), Info(OpenTrace(b, 1)),
        Info(OpenSuccess(b, fb)), Info(CloseTrace(fa, 2)),  Info(CloseTrace(fb, 1)),
    };
    EXPECT_EQ(CallerLines(log), expected) << Describe(LibraryLines(log));
    // A close only queues the work, so the files may be read only after the writer thread has
    // closed each stream.
    ASSERT_TRUE(WaitForWriterClose(log, fa));
    ASSERT_TRUE(WaitForWriterClose(log, fb));
    EXPECT_TRUE(FileHolds(a, blockA));
    EXPECT_TRUE(FileHolds(b, blockB));
}

TEST(CTwins, NullCloseAndFailedOpenLeaveTheCountAlone) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string kept = root / "kept.pcm";
    FILE* fk = audio_dump_file_open(kept.c_str());
    ASSERT_NE(fk, nullptr);
    log.Clear();

    audio_dump_file_close(nullptr);
    const std::string bad = root / "dir/";
    EXPECT_EQ(audio_dump_file_open(bad.c_str()), nullptr);
    EXPECT_EQ(audio_dump_file_open(""), nullptr);
    // The write twin adds nothing of its own: bad input is as silent as in AudioDumpFileWrite.
    char byte = 'x';
    audio_dump_file_write(nullptr, 1, fk);
    audio_dump_file_write(&byte, 0, fk);
    audio_dump_file_write(&byte, 1, nullptr);
    audio_dump_file_close(fk);

    const std::vector<LogLine> expected = {
        Info(CloseTrace(nullptr, 1)),
        Error("in AudioDumpFileClose(), file not exist"),
        Info(OpenTrace(bad, 1)),
        Error("AudioDumpFileOpen(), file open fail: " + bad),
        Error(std::string("AudioDumpFileOpen(), file open fail reason: ") + strerror(EISDIR)),
        Info(OpenTrace("", 1)),
        Error("AudioDumpFileOpen(), file open fail: "),
        Error(std::string("AudioDumpFileOpen(), file open fail reason: ") + strerror(ENOENT)),
        Info(CloseTrace(fk, 1)),
    };
    EXPECT_EQ(CallerLines(log), expected) << Describe(LibraryLines(log));
    ASSERT_TRUE(WaitForWriterClose(log, fk));
    EXPECT_EQ(ReadFile(kept), "");
}

// Opened through one set of names and written or closed through the other: one dump state.
TEST(CTwins, StreamsMoveBetweenTheTwoSetsOfNames) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string p1 = root / "one.pcm", p2 = root / "two.pcm";
    FILE* f1 = audio_dump_file_open(p1.c_str());
    FILE* f2 = AudioDumpFileOpen(p2.c_str());
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    // Each stream gets one write through each set of names, in opposite block order: 700 then 900
    // bytes for `f1`, 900 then 700 for `f2`. A lost, swapped or misrouted block therefore changes
    // a file.
    const std::string x = Pattern(700, 3), y = Pattern(900, 4);
    AudioDumpFileWrite(const_cast<char*>(x.data()), x.size(), f1);
    audio_dump_file_write(const_cast<char*>(y.data()), y.size(), f1);
    audio_dump_file_write(const_cast<char*>(y.data()), y.size(), f2);
    AudioDumpFileWrite(const_cast<char*>(x.data()), x.size(), f2);
    audio_dump_file_close(f2);  // the count still holds both streams
    AudioDumpFileClose(f1);

    // `f1` was opened by the twin and `f2` by `AudioDumpFileOpen`, so a count of 2 shows that both
    // names fill the same registry.
    EXPECT_EQ(log.Count(CloseTrace(f2, 2)), 1u) << Describe(LibraryLines(log));
    ASSERT_TRUE(WaitForWriterClose(log, f1));
    ASSERT_TRUE(WaitForWriterClose(log, f2));
    EXPECT_TRUE(FileHolds(p1, x + y));
    EXPECT_TRUE(FileHolds(p2, y + x));
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty()) << Describe(LibraryLines(log));
}

}  // namespace
