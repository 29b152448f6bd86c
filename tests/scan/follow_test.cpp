// pcm-dump-scan --follow on a live dump: pcm_dump_live (a component dumping through the library at
// the real pace) plants a click, lost frames and a repeat; the follower must tell each at its
// frame while the writer is still running, and its summary must hold the events that the
// single-file mode finds in the finished file. Every wait is bounded by a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kName[] = "live-0-playback-48000-2ch-S16_LE.pcm";
// The writer's faults, at 1.5 s, 3 s and 4.5 s of an 8 s stream.
constexpr char kFaults[] = "click@1.5,samples_missing@3,repeat@4.5";
struct Planted {
    const char* kind;
    int64_t frame;
    const char* channel;
};
const Planted kPlanted[] = {
    {"click", 72000, "1"}, {"samples_missing", 144000, "all"}, {"repeat", 216000, "all"}};

// A child whose stdout is read line by line, each read bounded by a deadline.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool running() const { return pid_ > 0; }

    // The next line, or false once the deadline passes or the output ends.
    bool Line(std::string* line, Clock::time_point deadline) {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Whether a line equal to `text` came by now (read without waiting).
    bool Said(const std::string& text) {
        std::string line;
        while (Line(&line, Clock::now() + std::chrono::milliseconds(1))) lines_.push_back(line);
        for (const std::string& l : lines_) {
            if (l == text) return true;
        }
        return false;
    }
    void Signal(int sig) { kill(pid_, sig); }
    // The exit status, or -1 if it has not exited by the deadline.
    int Wait(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::string line;
            Line(&line, Clock::now() + std::chrono::milliseconds(20));  // keeps its pipe drained
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

std::string TempDir() {
    char tmpl[] = "/tmp/ruvu-follow-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

// What makes two events the same event.
json Key(const json& e) {
    return {e["kind"], e["start"], e["end"], e["channel"]};
}

// The single-file mode's events for a finished dump.
json OfflineEvents(const std::string& path) {
    std::string out;
    scan::testing::RunInspector("--json - " + path, &out);
    return json::parse(out, nullptr, false)["events"];
}

enum class Source { kFolder, kFifo };

class Follow : public ::testing::TestWithParam<Source> {};

TEST_P(Follow, TellsEachFaultAtItsFrameWhileTheWriterRunsAndEndsWithTheOfflineEvents) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/" + kName;
    const bool fifo = GetParam() == Source::kFifo;
    // Through a FIFO, the writer dumps the same stream into a file too, for the single-file mode.
    const std::string fifo_path = dir + "/fifo-" + kName;
    if (fifo) {
        ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    }
    const std::string watched = fifo ? fifo_path : dir;
    const std::string followed = fifo ? fifo_path : file;

    const auto deadline = Clock::now() + std::chrono::seconds(60);
    Child follower({RUVU_SCAN_PROGRAM, "--follow", watched, "--json", "-"});
    ASSERT_TRUE(follower.running());
    std::string line;
    if (fifo) {
        // The library opens a FIFO only once its reader is there.
        ASSERT_TRUE(follower.Line(&line, deadline)) << "no start line for the FIFO";
        EXPECT_EQ(json::parse(line)["type"], "start");
    }
    std::vector<std::string> writer_args = {RUVU_LIVE_WRITER, "--seconds", "8", "--faults",
                                            kFaults};
    if (fifo) writer_args.push_back(fifo_path);
    writer_args.push_back(file);
    Child writer(writer_args);
    ASSERT_TRUE(writer.running());

    std::vector<json> told;
    json end;
    while (end.is_null() && follower.Line(&line, deadline)) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        if (j["file"] != followed) continue;
        if (j["type"] == "event") {
            told.push_back(j["event"]);
            if (told.size() <= std::size(kPlanted)) {
                EXPECT_FALSE(writer.Said("done"))
                    << "told only after the writer had finished: " << line;
            }
        }
        if (j["type"] == "end") end = j["report"];
    }
    ASSERT_FALSE(end.is_null()) << "the dump's end was not told in time";
    ASSERT_EQ(told.size(), std::size(kPlanted));
    for (size_t i = 0; i < std::size(kPlanted); ++i) {
        EXPECT_EQ(told[i]["kind"], kPlanted[i].kind);
        EXPECT_EQ(told[i]["start"], kPlanted[i].frame) << told[i].dump();
        EXPECT_EQ(told[i]["channel"].dump(), kPlanted[i].channel == std::string("all")
                                                 ? std::string("\"all\"")
                                                 : std::string(kPlanted[i].channel));
    }
    EXPECT_EQ(writer.Wait(deadline), 0);

    // The summary holds what the single-file mode finds in the finished file, figures and all;
    // each event told live is among them.
    const json offline = OfflineEvents(file);
    ASSERT_TRUE(offline.is_array());
    EXPECT_EQ(end["events"], offline);
    for (const json& t : told) {
        bool found = false;
        for (const json& e : offline) found = found || Key(e) == Key(t);
        EXPECT_TRUE(found) << t.dump();
    }
    // A folder is watched until a signal; a FIFO's end ends the follower. Either way its status
    // is the single-file mode's: faults found.
    if (!fifo) follower.Signal(SIGINT);
    EXPECT_EQ(follower.Wait(deadline), 1);
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Sources, Follow, ::testing::Values(Source::kFolder, Source::kFifo),
                         [](const ::testing::TestParamInfo<Source>& p) {
                             return p.param == Source::kFolder ? "Folder" : "Fifo";
                         });

}  // namespace
