// pcm-dump-scan --follow on a live dump: pcm_dump_live (a component dumping through the library at
// the real pace) plants a click, lost frames, a repeat and a dropout; the follower must tell each
// at its frame while the writer is still running, and its summary must hold the events that the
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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kName[] = "live-0-playback-48000-2ch-S16_LE.pcm";
// The writer's faults, at 1.5 s, 3 s, 4.5 s and 6 s of an 8 s stream.
constexpr char kFaults[] = "click@1.5,samples_missing@3,repeat@4.5,dropout@6";
struct Planted {
    const char* kind;
    int64_t frame;
    const char* channel;
};
const Planted kPlanted[] = {{"click", 72000, "1"},
                            {"samples_missing", 144000, "all"},
                            {"repeat", 216000, "all"},
                            {"dropout", 288000, "all"}};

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

// The single-file mode's report on a finished dump.
json Offline(const std::string& path) {
    std::string out;
    scan::testing::RunInspector("--json - " + path, &out);
    return json::parse(out, nullptr, false);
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
    const json report = Offline(file);
    ASSERT_TRUE(report.is_object());
    const json& offline = report["events"];
    EXPECT_EQ(end["events"], offline);
    EXPECT_EQ(end["channels"], report["channels"]);
    EXPECT_EQ(end["frames"], report["frames"]);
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

// aplay through the ALSA tap into a folder that --follow watches, with the tap's log followed
// too: aplay plays to the null device as fast as its input comes, and its input comes at the
// real pace, so a click 2 s in must be told while aplay still plays.
TEST(FollowTap, TellsAClickWhileAplayPlaysAndEndsAtTheTapsClosingLine) {
#ifndef RUVU_ALSA_TAP
    GTEST_SKIP() << "no ALSA tap in this build (or a sanitizer build: aplay is not instrumented)";
#else
    if (std::system("aplay --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no aplay";
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string dumps = dir + "/dumps", log = dir + "/aplay.log";
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    std::FILE* touch = std::fopen(log.c_str(), "w");
    ASSERT_NE(touch, nullptr);
    std::fclose(touch);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    Child follower({RUVU_SCAN_PROGRAM, "--follow", dumps, "--tap-log", log, "--json", "-"});
    ASSERT_TRUE(follower.running());
    const std::string cmd = "exec env PCM_DUMP_TAP_DIR=" + dumps + " LD_PRELOAD=" + RUVU_ALSA_TAP +
                            " aplay -q -D null -t raw -f S16_LE -c 2 -r 48000 2>" + log;
    std::FILE* aplay = popen(cmd.c_str(), "w");
    ASSERT_NE(aplay, nullptr);
    constexpr int kRate = 48000, kPeriod = 480, kFrames = 4 * kRate, kClick = 2 * kRate;
    std::vector<int16_t> block(2 * kPeriod);
    json click;
    json end;
    std::string line;
    auto due = Clock::now();
    for (int first = 0; first < kFrames; first += kPeriod) {
        for (int f = first; f < first + kPeriod; ++f) {
            const double t = static_cast<double>(f) / kRate;
            double right = 0.4 * std::sin(2 * 3.14159265358979 * 697 * t);
            if (f == kClick) right += right > 0 ? -0.4 : 0.4;
            block[static_cast<size_t>(2 * (f - first))] =
                static_cast<int16_t>(std::lround(16384 * std::sin(2 * 3.14159265358979 * 440 * t)));
            block[static_cast<size_t>(2 * (f - first) + 1)] =
                static_cast<int16_t>(std::lround(32767 * right));
        }
        ASSERT_EQ(std::fwrite(block.data(), sizeof(int16_t), block.size(), aplay), block.size());
        std::fflush(aplay);
        due += std::chrono::milliseconds(10);
        while (follower.Line(&line, due)) {
            const json j = json::parse(line, nullptr, false);
            if (j.value("type", "") == "event" && click.is_null()) click = j["event"];
        }
    }
    const bool told_while_playing = !click.is_null();
    EXPECT_EQ(pclose(aplay), 0);
    while (end.is_null() && follower.Line(&line, deadline)) {
        const json j = json::parse(line, nullptr, false);
        if (j.value("type", "") == "event" && click.is_null()) click = j["event"];
        if (j.value("type", "") == "end") end = j;
    }
    EXPECT_TRUE(told_while_playing) << "the click was told only after aplay had its last frame";
    ASSERT_FALSE(click.is_null());
    EXPECT_EQ(click["kind"], "click");
    EXPECT_EQ(click["start"], kClick);
    EXPECT_EQ(click["channel"], 1);
    ASSERT_FALSE(end.is_null()) << "the dump's end was not told in time";
    EXPECT_EQ(end["why"], "the tap closed it");
    // aplay fills its last chunk with silence: the tap's closing line counts what it played.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("alsa tap: closing ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t colon = text.find(": ", at + 18);
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(end["report"]["frames"], std::atoll(text.c_str() + colon + 2));
    EXPECT_GE(end["report"]["frames"], kFrames);
    follower.Signal(SIGTERM);
    EXPECT_EQ(follower.Wait(deadline), 1);
    std::system(("rm -rf " + dir).c_str());
#endif
}

INSTANTIATE_TEST_SUITE_P(Sources, Follow, ::testing::Values(Source::kFolder, Source::kFifo),
                         [](const ::testing::TestParamInfo<Source>& p) {
                             return p.param == Source::kFolder ? "Folder" : "Fifo";
                         });

}  // namespace
