// Helpers shared by the dump tests: private temp directories, file contents, bounded waits,
// the library's log lines, the process's threads and child processes, and ScratchDump, the
// opening most tests share.
//
// The library's state is process-wide and never goes back (the writer thread, once started, stays
// for the life of the process), so every test runs in a process of its own (ctest runs each TEST
// separately) and makes its own directory: tests run in parallel.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pattern.h"
#include "pcm_dump_cust.h"

namespace dumptest {

// Every wait on the writer thread is bounded by this, generous enough for sanitizers and emulation.
// No test relies on it to pass: it only keeps a broken build from hanging.
constexpr std::chrono::seconds kWait{60};

constexpr const char* kTag = "pcm_dump_cust";

// A fresh directory under /tmp, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/ruvu_dump_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return;
        }
        path_ = made;
    }
    ~TempDir() {
        if (path_.empty()) return;
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 64,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Permission bits of `path`, or -1 if it does not exist.
inline int ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline long long SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Names in a directory, "." and ".." left out.
inline std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// Polls `pred` until it holds or `timeout` has passed.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool WaitForFileContent(const std::string& path, const std::string& expected,
                               std::chrono::milliseconds timeout = kWait) {
    return WaitUntil([&] { return ReadFile(path) == expected; }, timeout);
}

// Whether `path` holds exactly `expected`, waiting for it a bounded time: the writer thread logs a
// close just before its fclose, so the last buffered bytes may land a moment after that line.
inline ::testing::AssertionResult FileHolds(const std::string& path, const std::string& expected) {
    if (WaitForFileContent(path, expected)) return ::testing::AssertionSuccess();
    const std::string actual = ReadFile(path);
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, want "
                                         << expected.size() << "; they differ from byte " << at;
}

// The text that %p gives for `p`, as the library prints it.
inline std::string Ptr(const void* p) {
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The writer thread's own lines, as plain arrays: a logger may still match them while the
// process's static objects are destroyed.
constexpr char kWriterStartLine[] = "in PCMDumpThread()";
constexpr char kWriterWaitLine[] = "PCMDumpThread(), dump thread wait for new dump data to come";
constexpr char kWriterWakeLine[] =
    "PCMDumpThread(), dump data has come, dump thread continue to run";
// The writer thread's close of a stream, logged just before its fclose; the stream's %p follows.
constexpr char kCloseLinePrefix[] = "in PCMDumpThread(), file ptr close: ";

inline std::string CloseLine(const FILE* fp) {
    return kCloseLinePrefix + Ptr(fp);
}

inline bool IsCloseLine(const std::string& message) {
    return message.rfind(kCloseLinePrefix, 0) == 0;
}

// Waits until the writer thread has logged `n` closes, of any streams.
inline bool WaitForCloses(LogCapture& log, size_t n) {
    return log.WaitFor(
        [&](const std::vector<LogLine>& lines) {
            return static_cast<size_t>(
                       std::count_if(lines.begin(), lines.end(),
                                     [](const LogLine& l) { return IsCloseLine(l.message); })) >= n;
        },
        kWait);
}

// Waits until the writer thread has logged the close of `fp` (at least `times` times: a FILE*
// value can come back from a later fopen).
inline bool WaitForWriterClose(LogCapture& log, const FILE* fp, size_t times = 1) {
    return log.WaitForMessage(CloseLine(fp), times, kWait);
}

inline std::vector<LogLine> LibraryLines(LogCapture& log) {
    return log.LibraryLines();
}

// The library's lines written by the calling threads: the writer thread's own lines ("in
// PCMDumpThread()...", "PCMDumpThread(), ...") come at times of their own and are left out.
inline std::vector<LogLine> CallerLines(LogCapture& log) {
    std::vector<LogLine> out;
    for (const LogLine& l : log.LibraryLines()) {
        if (l.message.find("PCMDumpThread()") == std::string::npos) out.push_back(l);
    }
    return out;
}

inline std::vector<LogLine> LinesAt(LogCapture& log, int priority) {
    std::vector<LogLine> out;
    for (const LogLine& l : log.LibraryLines()) {
        if (l.priority == priority) out.push_back(l);
    }
    return out;
}

inline LogLine Info(const std::string& m) {
    return {ANDROID_LOG_INFO, kTag, m};
}
inline LogLine Error(const std::string& m) {
    return {ANDROID_LOG_ERROR, kTag, m};
}
inline LogLine Debug(const std::string& m) {
    return {ANDROID_LOG_DEBUG, kTag, m};
}

inline std::string OpenSuccess(const std::string& path, const FILE* fp) {
    return "AudioDumpFileOpen(), file open success, name: " + path + ", ptr: " + Ptr(fp);
}

inline std::string Describe(const std::vector<LogLine>& lines) {
    std::ostringstream out;
    for (const LogLine& l : lines)
        out << "\n  [" << l.priority << "] " << l.tag << ": " << l.message;
    return out.str();
}

// The ids of this process's threads.
inline std::set<std::string> TaskIds() {
    return Entries("/proc/self/task");
}

// The names of this process's threads, as the system shows them.
inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const std::string& tid : TaskIds()) {
        std::string comm = ReadFile("/proc/self/task/" + tid + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    return names;
}

// A thread's run state as /proc shows it ('R', 'S', ...), or 0 if it cannot be read.
inline char ThreadState(pid_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// A figure of this process's memory from /proc/self/status ("VmSize:", "VmRSS:"), in bytes.
inline size_t StatusBytes(const std::string& field) {
    std::istringstream in(ReadFile("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

inline size_t ResidentBytes() {
    return StatusBytes("VmRSS:");
}

inline size_t ThreadsNamed(const std::string& name) {
    size_t n = 0;
    for (const std::string& t : ThreadNames()) n += t == name;
    return n;
}

// Runs `body` in a forked child and returns its exit status as waitpid reports it. The child may
// use gtest assertions: it exits 0 only if it recorded no failure. Fork before this process has
// started the writer thread, so that the child can start its own.
inline int RunInChild(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

inline void Write(const std::string& block, FILE* fp) {
    AudioDumpFileWrite(const_cast<char*>(block.data()), static_cast<unsigned int>(block.size()),
                       fp);
}

// Closes `fp`, waits for the writer thread to close it and then for `path` to hold `expected`.
inline ::testing::AssertionResult CloseAndHolds(LogCapture& log, FILE* fp, const std::string& path,
                                                const std::string& expected) {
    AudioDumpFileClose(fp);
    if (!WaitForWriterClose(log, fp)) {
        return ::testing::AssertionFailure()
               << "the writer thread never closed " << path << Describe(log.LibraryLines());
    }
    return FileHolds(path, expected);
}

// The opening most tests share: the library's log captured, a scratch folder, and one dump
// opened in it.
//
//   ScratchDump dump;
//   ASSERT_TRUE(dump.Open());
//   dump.Write(block);
//   EXPECT_TRUE(dump.CloseAndHolds(block));
struct ScratchDump {
    ScratchDump() : log(LogCapture::Install()) {}

    // Opens `name`, a path below the scratch folder, or an absolute path.
    ::testing::AssertionResult Open(const std::string& name = "dump.pcm") {
        path = !name.empty() && name[0] == '/' ? name : dir / name;
        fp = AudioDumpFileOpen(path.c_str());
        if (fp != nullptr) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "cannot open " << path << Describe(log.LibraryLines());
    }
    void Write(const std::string& block) const { dumptest::Write(block, fp); }
    ::testing::AssertionResult CloseAndHolds(const std::string& expected) {
        return dumptest::CloseAndHolds(log, fp, path, expected);
    }

    LogCapture& log;
    TempDir dir;
    std::string path;
    FILE* fp = nullptr;
};

// The stdio buffer that the library gives the stream of a dump on a regular file at open; a FIFO
// or a device keeps stdio's own.
constexpr size_t kStreamBufferBytes = 128 * 1024;

// What fwrite gives for a `second`-byte block after a `first`-byte block on a fresh stream of
// /dev/full, which keeps stdio's own buffer: the short count that the library must report for the
// same two blocks.
inline size_t ShortCountOnDevFull(size_t first, size_t second) {
    FILE* f = fopen("/dev/full", "wb");
    if (f == nullptr) return 0;
    const std::string a(first, 'a'), b(second, 'b');
    fwrite(a.data(), 1, a.size(), f);
    const size_t n = fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return n;
}

}  // namespace dumptest
