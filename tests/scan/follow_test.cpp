// pcm-dump-scan --follow on a live dump: pcm_dump_live (a component dumping through the library at
// the real pace) plants one fault of each kind it can; the follower must tell each at its frame
// while the writer is still running (those whose end is still to come as going on), and its
// summary must hold the events that the single-file mode finds in the finished file. Every wait
// is bounded by a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A fault's event: its kind and channel, and its frame (-1: the one the writer prints for it).
struct Planted {
    const char* kind;
    const char* channel;
    int64_t frame;
};
enum class Source { kFolder, kFifo };
// A stream that pcm_dump_live writes in float: its name (its label), the seconds of exact zeros
// it starts with, its faults, their events (each told live).
struct Stream {
    const char* test;
    Source source;
    const char* name;
    const char* seconds;
    const char* lead_in;
    const char* faults;
    std::vector<Planted> planted;
};
// 11 s in which the right channel stays silent from 8.5 s to the end.
const char kFaults[] =
    "click@1.5,samples_missing@3,repeat@4.5,over_range@5.5,dropout@6,clipping@6.5,"
    "periodic_click@7.5,"
    "silent_channel@8.5";
const std::vector<Planted> kEach = {{"click", "1", -1},          {"samples_missing", "\"all\"", -1},
                                    {"repeat", "\"all\"", -1},   {"dropout", "\"all\"", -1},
                                    {"over_range", "0", -1},     {"clipping", "1", -1},
                                    {"periodic_click", "1", -1}, {"silent_channel", "1", -1}};
const Stream kStreams[] = {
    {"Folder", Source::kFolder, "live-0-playback-48000-2ch-FLOAT_LE.pcm", "11", "0", kFaults,
     kEach},
    {"Fifo", Source::kFifo, "live-0-playback-48000-2ch-FLOAT_LE.pcm", "11", "0", kFaults, kEach},
    // Floats labelled S32: the format check's verdict, and nothing analysed under the label. The
    // check starts 1.7 s in, once the first 630 KiB are in; the stream goes on long enough for a
    // sanitizer's build on a loaded machine to finish it (about 1.5 s of CPU there).
    {"Mislabelled",
     Source::kFolder,
     "live-0-playback-48000-2ch-S32_LE.pcm",
     "12",
     "0",
     "",
     {{"format_mismatch", "\"all\"", 0}}},
    // Floats labelled S32 after 2 s of exact zeros: the check of the first 630 KiB cannot tell,
    // the finished file's refuses the label, and so must the summary (told only at the end).
    {"MislabelledAfterSilence",
     Source::kFolder,
     "live-0-playback-48000-2ch-S32_LE.pcm",
     "8",
     "2",
     "",
     {}},
};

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
            // Past the deadline, what is there already is still read.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0)
                return false;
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
    // The lines read so far by Said and Wait.
    const std::vector<std::string>& lines() const { return lines_; }
    void Signal(int sig) { kill(pid_, sig); }
    // The exit status, or -1 if it has not exited by the deadline.
    int Wait(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int status = 0;
            std::string line;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (Line(&line, Clock::now())) lines_.push_back(line);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Keeps its pipe drained.
            if (Line(&line, Clock::now() + std::chrono::milliseconds(20))) lines_.push_back(line);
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

// What makes an event told live the same as a final one (whose end may have come since).
json Key(const json& e) {
    return {e["kind"], e["start"], e["channel"]};
}

// The single-file mode's report on a finished dump.
json Offline(const std::string& path) {
    std::string out;
    scan::testing::RunInspector("--json - " + path, &out);
    return json::parse(out, nullptr, false);
}

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.test;
}

class Follow : public ::testing::TestWithParam<Stream> {};

TEST_P(Follow, TellsEachFaultAtItsFrameWhileTheWriterRunsAndEndsWithTheOfflineEvents) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const Stream& stream = GetParam();
    const std::string file = dir + "/" + stream.name;
    const bool fifo = stream.source == Source::kFifo;
    // Through a FIFO, the writer dumps the same stream into a file too, for the single-file mode.
    const std::string fifo_path = dir + "/fifo-" + stream.name;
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
    std::vector<std::string> writer_args = {RUVU_LIVE_WRITER, "--float",   "--seconds",
                                            stream.seconds,   "--lead-in", stream.lead_in};
    if (*stream.faults != '\0') writer_args.insert(writer_args.end(), {"--faults", stream.faults});
    if (fifo) writer_args.push_back(fifo_path);
    writer_args.push_back(file);
    Child writer(writer_args);
    ASSERT_TRUE(writer.running());

    std::vector<json> told;
    std::vector<bool> told_live;  // whether the writer was still running then
    json end;
    while (end.is_null() && follower.Line(&line, deadline)) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        if (j["file"] != followed) continue;
        if (j["type"] == "event") {
            told.push_back(j["event"]);
            told_live.push_back(!writer.Said("done"));
        }
        if (j["type"] == "end") end = j["report"];
    }
    ASSERT_FALSE(end.is_null()) << "the dump's end was not told in time";
    EXPECT_EQ(writer.Wait(deadline), 0);
    writer.Said("done");
    for (const Planted& p : stream.planted) {
        long long frame = p.frame;
        for (const std::string& l : writer.lines()) {
            char kind[32];
            long long f = 0;
            if (p.frame < 0 && std::sscanf(l.c_str(), "fault %31s frame %lld", kind, &f) == 2 &&
                kind == std::string(p.kind))
                frame = f;
        }
        ASSERT_GE(frame, 0) << "the writer planted no " << p.kind;
        size_t i = 0;
        while (i < told.size() &&
               !(told[i]["kind"] == p.kind && told[i]["channel"].dump() == p.channel))
            ++i;
        ASSERT_LT(i, told.size()) << p.kind << " was not told";
        EXPECT_EQ(told[i]["start"], frame) << told[i].dump();
        EXPECT_TRUE(told_live[i]) << "told only after the writer had finished: " << told[i].dump();
    }

    // The summary holds what the single-file mode finds in the finished file, figures and all
    // (but, through a FIFO, the format check's scores: the single-file mode samples a file across
    // its length, a FIFO is sampled in its first bytes); each event told live is among them.
    json report = Offline(file);
    ASSERT_TRUE(report.is_object());
    for (json* events : {&end["events"], &report["events"]}) {
        for (json& e : *events) {
            if (fifo && e["kind"] == "format_mismatch") e.erase("evidence");
        }
    }
    const json& offline = report["events"];
    EXPECT_EQ(end["events"], offline);
    EXPECT_EQ(end["channels"], report["channels"]);
    EXPECT_EQ(end["frames"], report["frames"]);
    EXPECT_EQ(end["analysed"], report["analysed"]);
    // What was told before the format check refused the label is withdrawn with it.
    size_t from = 0;
    for (size_t i = 0; i < told.size(); ++i) {
        if (told[i]["kind"] == "format_mismatch" && !told[i]["note"].get<bool>()) from = i;
    }
    for (size_t i = from; i < told.size(); ++i) {
        bool found = false;
        for (const json& e : offline) found = found || Key(e) == Key(told[i]);
        EXPECT_TRUE(found) << told[i].dump();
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

INSTANTIATE_TEST_SUITE_P(Streams, Follow, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<Stream>& p) { return p.param.test; });

}  // namespace
