// AudioDumpFileOpen: the directory step, the fopen, its messages, paths at and past the working
// copy's size, and opens that race for the same missing directories.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pattern.h"
#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "test_util.h"

using namespace dumptest;

namespace {

// Every file and directory below `root`, as paths relative to it.
std::set<std::string> Tree(const std::string& root, const std::string& rel = "") {
    std::set<std::string> out;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const std::string& name : Entries(dir)) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        out.insert(child);
        if (IsDir(root + "/" + child)) {
            for (const std::string& sub : Tree(root, child)) out.insert(sub);
        }
    }
    return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

enum class Outcome { kOpens, kFopenFails, kMkdirFails };

struct PathCase {
    const char* name;
    std::string path;                // "@" stands for the test's directory, also the cwd
    std::vector<std::string> dirs;   // made before the open, mode 0700
    std::vector<std::string> files;  // made before the open, holding "stale"
    Outcome outcome;
    std::vector<std::string> created;  // what the open adds below the test's directory
    int reason = 0;                    // the errno named by the mkdir or the open's reason line
    mode_t umaskValue = 0;
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) {
    return out << c.name;
}

const std::string kLongName(300, 'n');  // longer than any file system allows for one name

const PathCase kPathCases[] = {
    {"NoSlashOpensInTheWorkingDirectory", "plain.pcm", {}, {}, Outcome::kOpens, {"plain.pcm"}},
    {"ExistingFileIsEmptied", "@/old.pcm", {}, {"old.pcm"}, Outcome::kOpens, {}},
    {"AbsoluteExistingDirsAreLeftAlone",
     "@/a/b/f.pcm",
     {"a", "a/b"},
     {},
     Outcome::kOpens,
     {"a/b/f.pcm"}},
    {"TwoMissingLevelsAreCreated",
     "@/a/x/y/f.pcm",
     {"a"},
     {},
     Outcome::kOpens,
     {"a/x", "a/x/y", "a/x/y/f.pcm"}},
    {"MissingLevelsFollowTheUmask",
     "@/x/y/f.pcm",
     {},
     {},
     Outcome::kOpens,
     {"x", "x/y", "x/y/f.pcm"},
     0,
     027},
    {"TrailingSlashMakesDirsThenFailsToOpen",
     "@/t1/t2/",
     {},
     {},
     Outcome::kFopenFails,
     {"t1", "t1/t2"},
     EISDIR},
    {"DoubleSlashIsHarmless", "@/m//n/f.pcm", {}, {}, Outcome::kOpens, {"m", "m/n", "m/n/f.pcm"}},
    {"LeadingDoubleSlashIsHarmless", "/@/d/f.pcm", {}, {}, Outcome::kOpens, {"d", "d/f.pcm"}},
    {"RelativeDirsAreMadeInTheWorkingDirectory",
     "r1/r2/f.pcm",
     {},
     {},
     Outcome::kOpens,
     {"r1", "r1/r2", "r1/r2/f.pcm"}},
    {"DotPrefixIsHarmless", "./r1/f.pcm", {}, {}, Outcome::kOpens, {"r1", "r1/f.pcm"}},
    {"RegularFileAsLastPrefixFailsTheFopen",
     "@/reg/f.pcm",
     {},
     {"reg"},
     Outcome::kFopenFails,
     {},
     ENOTDIR},
    {"RegularFileInTheMiddleFailsTheMkdir",
     "@/reg/sub/f.pcm",
     {},
     {"reg"},
     Outcome::kMkdirFails,
     {},
     ENOTDIR},
    {"FailureInTheMiddleKeepsTheOuterLevels",
     "@/k1/k2/" + kLongName + "/k4/f.pcm",
     {},
     {},
     Outcome::kMkdirFails,
     {"k1", "k1/k2"},
     ENAMETOOLONG},
    {"EmptyPathFailsTheFopen", "", {}, {}, Outcome::kFopenFails, {}, ENOENT},
};

class OpenPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(OpenPath, CreatesDirectoriesAndLogs) {
    const PathCase& c = GetParam();
    LogCapture& log = LogCapture::Install();
    TempDir root;
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    for (const std::string& d : c.dirs) ASSERT_EQ(mkdir((root / d).c_str(), 0700), 0) << d;
    for (const std::string& f : c.files) WriteFile(root / f, "stale");
    umask(c.umaskValue);
    const std::set<std::string> before = Tree(root.path());
    const std::set<std::string> tasksBefore = TaskIds();

    const std::string path = Replace(c.path, "@", root.path());
    FILE* fp = AudioDumpFileOpen(path.c_str());

    std::set<std::string> expectedTree = before;
    expectedTree.insert(c.created.begin(), c.created.end());
    EXPECT_EQ(Tree(root.path()), expectedTree);
    for (const std::string& d : c.dirs) EXPECT_EQ(ModeOf(root / d), 0700) << d;
    for (const std::string& made : c.created) {
        if (IsDir(root / made)) {
            EXPECT_EQ(ModeOf(root / made), static_cast<int>(0770 & ~c.umaskValue)) << made;
        }
    }

    std::vector<LogLine> expected;
    switch (c.outcome) {
        case Outcome::kOpens:
            ASSERT_NE(fp, nullptr);
            expected = {Info(OpenSuccess(path, fp))};
            EXPECT_EQ(SizeOf(path), 0);
            break;
        case Outcome::kFopenFails:
            EXPECT_EQ(fp, nullptr);
            expected = {Error("AudioDumpFileOpen(), file open fail: " + path),
                        Error(std::string("AudioDumpFileOpen(), file open fail reason: ") +
                              strerror(c.reason))};
            break;
        case Outcome::kMkdirFails:
            EXPECT_EQ(fp, nullptr);
            expected = {Error(std::string("check_and_create_directory(): mkdir error! ") +
                              strerror(c.reason) + "\n"),
                        Error("AudioDumpFileOpen file path check fail: " + path)};
            break;
    }
    EXPECT_EQ(CallerLines(log), expected) << Describe(LibraryLines(log));

    if (fp != nullptr) {
        const std::string block = Pattern(1000, 1);
        Write(block, fp);
        EXPECT_TRUE(CloseAndHolds(log, fp, path, block));
        return;
    }
    // A failed open registers nothing and starts no thread; the first good open starts it.
    EXPECT_EQ(TaskIds(), tasksBefore);
    EXPECT_EQ(log.Count(kWriterStartLine), 0u);
    FILE* good = AudioDumpFileOpen((root / "good.pcm").c_str());
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(log.WaitForMessage(kWriterStartLine, 1, kWait));
    AudioDumpFileClose(good);
    EXPECT_TRUE(WaitForWriterClose(log, good));
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenPath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.name);
                         });

// A path of `length` bytes below `root`, made of directory levels of at most 200 bytes.
std::string DeepPath(const std::string& root, size_t length) {
    std::string path = root;
    while (path.size() + 1 + 200 < length) path += "/" + std::string(199, 'd') + "x";
    path += "/";
    path += std::string(length - path.size(), 'f');
    return path;
}

TEST(OpenPathLength, PathOf4095BytesIsHandledInFull) {
    ScratchDump dump;
    umask(0);
    const std::string path = DeepPath(dump.dir.path(), 4095);
    ASSERT_EQ(path.size(), 4095u);

    ASSERT_TRUE(dump.Open(path));
    EXPECT_TRUE(LinesAt(dump.log, ANDROID_LOG_ERROR).empty()) << Describe(LibraryLines(dump.log));
    const std::string block = Pattern(4095, 7);
    dump.Write(block);
    EXPECT_TRUE(dump.CloseAndHolds(block));
    EXPECT_EQ(ModeOf(path.substr(0, path.rfind('/'))), 0770);
}

TEST(OpenPathLength, PathOf4096BytesOrMoreIsRefusedWithoutTouchingTheDisk) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::set<std::string> tasksBefore = TaskIds();
    for (size_t length : {4096u, 4097u, 10000u}) {
        log.Clear();
        const std::string path = DeepPath(root.path(), length);
        ASSERT_EQ(path.size(), length);
        EXPECT_EQ(AudioDumpFileOpen(path.c_str()), nullptr) << length;
        const std::vector<LogLine> lines = LibraryLines(log);
        ASSERT_EQ(lines.size(), 1u) << length << Describe(lines);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_NE(lines[0].message.find("AudioDumpFileOpen"), std::string::npos)
            << lines[0].message;
        EXPECT_TRUE(Entries(root.path()).empty()) << length;
    }
    EXPECT_EQ(TaskIds(), tasksBefore);
}

TEST(OpenNullPath, ReturnsNullWithAnErrorAndTheTraceLineSurvivesIt) {
    LogCapture& log = LogCapture::Install();
    const std::set<std::string> tasksBefore = TaskIds();

    EXPECT_EQ(AudioDumpFileOpen(nullptr), nullptr);
    std::vector<LogLine> lines = LibraryLines(log);
    ASSERT_EQ(lines.size(), 1u) << Describe(lines);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].message.rfind("AudioDumpFileOpen", 0), 0u) << lines[0].message;

    log.Clear();
    EXPECT_EQ(audio_dump_file_open(nullptr), nullptr);
    lines = LibraryLines(log);
    ASSERT_EQ(lines.size(), 2u) << Describe(lines);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(lines[0].message.rfind("in audio_dump_file_open(), filename: ", 0), 0u);
    const std::string tail = ", file vector size: 0";
    EXPECT_EQ(lines[0].message.compare(lines[0].message.size() - tail.size(), tail.size(), tail), 0)
        << lines[0].message;
    EXPECT_EQ(lines[1].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[1].message.rfind("AudioDumpFileOpen", 0), 0u) << lines[1].message;
    EXPECT_EQ(TaskIds(), tasksBefore);
}

// Opens racing for the same missing directories must all succeed: the one whose mkdir comes
// second finds the directory made. The first round also races the first opens of the process,
// which must start exactly one writer thread.
TEST(OpenConcurrently, OpensInTheSameMissingDirectoryAllSucceed) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    constexpr int kThreads = 12;
    constexpr int kRounds = 20;
    pthread_barrier_t barrier;
    ASSERT_EQ(pthread_barrier_init(&barrier, nullptr, kThreads), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string path =
                    root / ("round" + std::to_string(r) + "/shared/deeper/f" + std::to_string(t));
                pthread_barrier_wait(&barrier);
                FILE* fp = AudioDumpFileOpen(path.c_str());
                if (fp == nullptr) {
                    ++failures;
                    continue;
                }
                Write(Pattern(100 + t, r * kThreads + t), fp);
                AudioDumpFileClose(fp);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    pthread_barrier_destroy(&barrier);

    ASSERT_EQ(failures.load(), 0) << Describe(LinesAt(log, ANDROID_LOG_ERROR));
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty())
        << Describe(LinesAt(log, ANDROID_LOG_ERROR));
    ASSERT_TRUE(WaitForCloses(log, kThreads * kRounds));
    for (int r = 0; r < kRounds; ++r) {
        for (int t = 0; t < kThreads; ++t) {
            const std::string path =
                root / ("round" + std::to_string(r) + "/shared/deeper/f" + std::to_string(t));
            EXPECT_TRUE(FileHolds(path, Pattern(100 + t, r * kThreads + t)));
        }
    }
    EXPECT_EQ(log.Count(kWriterStartLine), 1u);
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("pcm_dump") == 1; }));
    EXPECT_EQ(log.Count("g_pcmDumpThreadHandle create fail"), 0u);
}

// An open of a FIFO that nobody reads fails at once and says why, instead of waiting in the
// kernel for a reader; with the reader there first, the same FIFO opens and streams the dump. An
// open that never returns is released by opening the reader, so a broken build fails, not hangs.
TEST(OpenFifo, WithoutAReaderFailsAtOnceAndWithOneStreams) {
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const std::string path = root / "live.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> returned{false};
    FILE* fp = reinterpret_cast<FILE*>(1);
    std::thread opener([&] {
        fp = AudioDumpFileOpen(path.c_str());
        returned = true;
    });
    const bool openReturned = WaitUntil([&] { return returned.load(); }, std::chrono::seconds(10));
    int releaser = -1;
    if (!openReturned) releaser = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    opener.join();
    ASSERT_TRUE(openReturned) << "the open waited for a reader";
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(CallerLines(log),
              (std::vector<LogLine>{
                  Error("AudioDumpFileOpen(), file open fail: " + path),
                  Error("AudioDumpFileOpen(), file open fail reason: no reader on the FIFO (start "
                        "its reader first)")}))
        << Describe(LibraryLines(log));
    if (releaser != -1) close(releaser);

    // The reader first: the open succeeds, and writes block again (the whole block goes through a
    // reader that takes it a little at a time).
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fp = AudioDumpFileOpen(path.c_str());
    ASSERT_NE(fp, nullptr);
    const int flags = fcntl(fileno(fp), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
    const std::string block = Pattern(1 << 20, 4);
    Write(block, fp);
    AudioDumpFileClose(fp);
    std::string received;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            break;  // the writer thread closed it
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(reader);
    EXPECT_TRUE(received == block) << received.size() << " bytes, want " << block.size();
}

}  // namespace

namespace {

// Raises this process's limit of open files to its hard limit, which it returns.
rlim_t RaisedFileLimit() {
    struct rlimit files = {};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    return files.rlim_max;
}

// Thousands of dumps open at once, none written: the stream records grow geometrically, not by
// one entry per open, so their memory stays a small multiple of what the streams need (a FILE
// and the first page of each stream buffer), and every stream is still found by a write.
TEST(OpenMany, SixteenThousandStreamsTakeLittleMemoryAndAreAllFound) {
    constexpr size_t kStreams = 16000;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator and shadow take far more than the streams themselves";
#endif
    const rlim_t max_files = RaisedFileLimit();
    if (max_files < kStreams + 100) GTEST_SKIP() << "at most " << max_files << " files";
    LogCapture& log = LogCapture::Install();
    TempDir root;
    const size_t before = ResidentBytes();
    std::vector<FILE*> fps;
    for (size_t i = 0; i < kStreams; ++i) {
        fps.push_back(AudioDumpFileOpen((root / std::to_string(i)).c_str()));
        ASSERT_NE(fps.back(), nullptr) << "open " << i;
    }
    const size_t after = ResidentBytes();
    constexpr size_t kMiB = 1u << 20;
    EXPECT_LT(after - before, 400 * kMiB) << (after - before) / kMiB << " MiB for the streams";
    for (size_t i = 0; i < kStreams; i += kStreams / 4 - 1) Write(std::to_string(i), fps[i]);
    for (FILE* fp : fps) AudioDumpFileClose(fp);
    ASSERT_TRUE(WaitForWriterClose(log, fps.back()));
    for (size_t i = 0; i < kStreams; i += kStreams / 4 - 1) {
        EXPECT_TRUE(FileHolds(root / std::to_string(i), std::to_string(i)));
    }
}

// Streams closed in an order of their own while the others go on being written, and their files
// opened again while those closes are still queued behind a stalled sink: every dump holds
// exactly its own blocks, and a reopened one none of its earlier life's.
TEST(OpenMany, StreamsClosedAndReopenedInScatteredOrderEachHoldExactlyTheirBlocks) {
    constexpr size_t kStreams = 600;
    constexpr size_t kStride = 247;  // coprime with kStreams: visits each stream once
    const rlim_t max_files = RaisedFileLimit();
    if (max_files < kStreams + 100) GTEST_SKIP() << "at most " << max_files << " files";
    LogCapture& log = LogCapture::Install();
    TempDir root;
    std::vector<FILE*> fps(kStreams);
    std::vector<std::string> expected(kStreams);
    const auto path = [&](size_t i) { return root / std::to_string(i); };
    const auto write = [&](size_t i, unsigned round) {
        const std::string block =
            Pattern(200 - 40 * round + i % 7, static_cast<unsigned>(i * 4 + round));
        Write(block, fps[i]);
        expected[i] += block;
    };
    const auto scattered = [&](const std::function<void(size_t)>& each) {
        for (size_t n = 0, i = 0; n < kStreams; ++n, i = (i + kStride) % kStreams) each(i);
    };
    for (size_t i = 0; i < kStreams; ++i) {
        fps[i] = AudioDumpFileOpen(path(i).c_str());
        ASSERT_NE(fps[i], nullptr) << "open " << i;
    }
    StallSink sink(root / "sink.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(kWait));
    scattered([&](size_t i) { write(i, 0); });
    scattered([&](size_t i) {
        if (i % 2 == 0) AudioDumpFileClose(fps[i]);
    });
    scattered([&](size_t i) {
        if (i % 2 == 1) write(i, 1);
    });
    std::atomic<pid_t> reopenTid{0};
    std::atomic<bool> reopened{false};
    std::thread reopen([&] {
        reopenTid = static_cast<pid_t>(syscall(SYS_gettid));
        scattered([&](size_t i) {
            if (i % 2 != 0) return;
            fps[i] = AudioDumpFileOpen(path(i).c_str());
            expected[i].clear();
        });
        reopened = true;
    });
    // The first reopen waits for its file's queued close (or, were it not found, all go through).
    ASSERT_TRUE(
        WaitUntil([&] { return reopened || (reopenTid != 0 && ThreadState(reopenTid) == 'S'); }));
    sink.Release();
    sink.Close();
    reopen.join();
    for (size_t i = 0; i < kStreams; i += 2) ASSERT_NE(fps[i], nullptr) << "reopen " << i;
    scattered([&](size_t i) { write(i, 2); });
    scattered([&](size_t i) { AudioDumpFileClose(fps[i]); });
    ASSERT_TRUE(WaitForCloses(log, kStreams + kStreams / 2 + 1));
    for (size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(FileHolds(path(i), expected[i])) << i;
    EXPECT_TRUE(LinesAt(log, ANDROID_LOG_ERROR).empty());
}

}  // namespace
