// The timeline picture, decoded back: each event's marker is where its frames are, in its kind's
// colour, for a short dump, a long one and a zoomed view; and the program end to end on a dump
// with a planted fault: exit status, text, JSON and picture agree on where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "program.h"
#include "timeline.h"

namespace scan {
namespace {

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/scan-" + std::to_string(getpid()) + "-" +
           name;
}

// Writes interleaved float frames to a file through libsndfile, as `format` (SF_FORMAT_WAV | ...).
void WriteSndfile(const std::string& path, int format, int rate, int channels,
                  const std::vector<float>& frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto n = static_cast<sf_count_t>(frames.size() / static_cast<size_t>(channels));
    EXPECT_EQ(sf_writef_float(f, frames.data(), n), n);
    sf_close(f);
}

struct PictureCase {
    const char* name;
    int rate;
    double seconds;       // of the dump
    double from_s, to_s;  // the view
    int64_t event_frame;  // where the event is (and a second one, outside the view when zoomed)
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class Picture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Picture, MarksEachEventAtItsFrame) {
    const PictureCase& c = GetParam();
    Format format;
    format.encoding = Encoding::kS16;
    format.rate = c.rate;
    format.channels = 2;
    TimelineOptions options;
    options.width = 1200;
    options.from = static_cast<int64_t>(c.from_s * c.rate);
    options.to = static_cast<int64_t>(c.to_s * c.rate);
    options.spectrogram = true;
    options.title = c.name;
    Timeline timeline(format, options);
    // A steady sine, fed a second at a time.
    std::vector<float> block(static_cast<size_t>(c.rate) * 2);
    for (int i = 0; i < c.rate; ++i) {
        block[2 * static_cast<size_t>(i)] = block[2 * static_cast<size_t>(i) + 1] =
            static_cast<float>(0.5 * std::sin(2 * testing::kPi * 440.0 * i / c.rate));
    }
    for (int64_t done = options.from; done < options.to; done += c.rate) {
        timeline.Feed(block.data(),
                      static_cast<size_t>(std::min<int64_t>(c.rate, options.to - done)));
    }
    Event dropout;
    dropout.kind = Kind::kDropout;
    dropout.start = c.event_frame;
    dropout.end = c.event_frame + c.rate / 100;
    Event click;
    click.kind = Kind::kClick;
    click.channel = 1;
    click.start = options.from + (options.to - options.from) / 4;
    click.end = click.start + 1;
    const std::string path = TempPath(std::string(c.name) + ".png");
    std::string error;
    ASSERT_TRUE(timeline.Render({dropout, click}).SavePng(path, &error)) << error;
    Canvas back;
    ASSERT_TRUE(Canvas::LoadPng(path, &back, &error)) << error;
    std::remove(path.c_str());

    const int row = timeline.MarkerRow();
    for (const Event& e : {dropout, click}) {
        const bool shown = e.start >= options.from && e.start < options.to;
        const int x = timeline.XForFrame(e.start);
        // The column the frame falls in, counted from the plot's left edge.
        const int expected_x =
            timeline.plot_left() + static_cast<int>((e.start - options.from) * options.width /
                                                    (options.to - options.from));
        if (shown) {
            EXPECT_EQ(x, expected_x) << KindName(e.kind);
            EXPECT_EQ(back.At(x, row), Timeline::ColorFor(e.kind))
                << KindName(e.kind) << " at x " << x;
            // Nothing of its colour far from it.
            for (int other = timeline.plot_left(); other < back.width(); other += 7) {
                if (std::abs(other - x) < 60) continue;
                ASSERT_NE(back.At(other, row), Timeline::ColorFor(e.kind))
                    << KindName(e.kind) << " at x " << other;
            }
        } else {
            for (int other = 0; other < back.width(); ++other) {
                ASSERT_NE(back.At(other, row), Timeline::ColorFor(e.kind))
                    << "an event outside the view";
            }
        }
    }
}

// The last two cases share a view of frames 320000 to 360000. Only the event moves, from 336123
// inside it to 640000 beyond its end.
INSTANTIATE_TEST_SUITE_P(
    Views, Picture,
    ::testing::Values(PictureCase{"short", 48000, 3.0, 0.0, 3.0, 100000},
                      PictureCase{"long", 8000, 7200.0, 0.0, 7200.0, 8000LL * 4321},
                      PictureCase{"zoomed", 16000, 60.0, 20.0, 22.5, 16000 * 21 + 123},
                      PictureCase{"zoomed_away", 16000, 60.0, 20.0, 22.5, 16000 * 40}));

TEST(Program, FindsTellsAndDrawsAPlantedDropout) {
    const int64_t at = 70001;
    const std::string dump = TempPath("1-0-capture-48000-2ch-S16_LE.pcm");
    testing::WriteS16(dump, testing::Render(testing::Material::kChirp, 48000, 2, 3.0,
                                            testing::Fault::kDropout, at, 0));
    const std::string png = TempPath("dropout.png");
    std::string out;
    ASSERT_EQ(testing::RunInspector("--json - --png " + png + " --width 900 " + dump, &out), 1)
        << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["format"]["name"], "S16_LE");
    EXPECT_EQ(j["format"]["source"], "name");
    ASSERT_EQ(j["events"].size(), 1u) << out;
    const nlohmann::json& e = j["events"][0];
    EXPECT_EQ(e["kind"], "dropout");
    EXPECT_EQ(e["start"], at);
    EXPECT_EQ(e["end"], at + 480);
    EXPECT_EQ(e["channel"], "all");
    EXPECT_NEAR(e["start_s"].get<double>(), at / 48000.0, 1e-9);
    EXPECT_NEAR(e["end_s"].get<double>(), (at + 480) / 48000.0, 1e-9);
    EXPECT_TRUE(e["evidence"].contains("abrupt_before"));
    EXPECT_EQ(j["channels"].size(), 2u);
    EXPECT_EQ(j["channels"][0]["bits_used"], 16);

    Canvas back;
    std::string error;
    ASSERT_TRUE(Canvas::LoadPng(png, &back, &error)) << error;
    std::remove(png.c_str());
    Format format;
    format.encoding = Encoding::kS16;
    format.rate = 48000;
    format.channels = 2;
    TimelineOptions options;
    options.width = 900;
    options.to = 3 * 48000;
    const Timeline layout(format, options);
    EXPECT_EQ(back.At(layout.XForFrame(at), layout.MarkerRow()),
              Timeline::ColorFor(Kind::kDropout));

    // The tap's close line gives the period (frames over calls), which confirms the dropout.
    const std::string log = TempPath("tap.log");
    std::ofstream(log) << "pcm_dump_cust I alsa tap: closing dumps/other-48000-2ch-S16_LE.pcm: 999 "
                          "frames; calls: writei 1\n"
                       << "pcm_dump_cust I alsa tap: closing dumps/"
                       << dump.substr(dump.find_last_of('/') + 1)
                       << ": 144000 frames; calls: readi 200 mmap_readi 100\n";
    ASSERT_EQ(testing::RunInspector("--json - --tap-log " + log + " " + dump, &out), 1) << out;
    std::remove(log.c_str());
    const nlohmann::json with_period = nlohmann::json::parse(out);
    EXPECT_EQ(with_period["period"], 480);
    ASSERT_EQ(with_period["events"].size(), 1u) << out;
    EXPECT_EQ(with_period["events"][0]["evidence"]["period_multiple"], 1.0);
    // A rewind handed frames over twice: the dump's frames over its calls are not a period.
    std::ofstream(log) << "pcm_dump_cust I alsa tap: closing dumps/"
                       << dump.substr(dump.find_last_of('/') + 1)
                       << ": 144000 frames; calls: readi 300; rewound 0 frames\n";
    ASSERT_EQ(testing::RunInspector("--json - --tap-log " + log + " " + dump, &out), 1) << out;
    EXPECT_TRUE(nlohmann::json::parse(out)["period"].is_null()) << out;

    // The text report names the frame; the clean dump gives nothing and status 0.
    ASSERT_EQ(testing::RunInspector(dump, &out), 1);
    EXPECT_NE(out.find("frame 70001-70480  ch all  dropout"), std::string::npos) << out;
    testing::WriteS16(dump, testing::Render(testing::Material::kChirp, 48000, 2, 3.0,
                                            testing::Fault::kNone, 0, 0));
    EXPECT_EQ(testing::RunInspector(dump, &out), 0) << out;
    std::remove(dump.c_str());
}

// A float file written through libsndfile: its header gives the format, named with the byte order
// the file holds, and the flags are refused.
struct HeaderCase {
    const char* name;
    int container;  // libsndfile's major format
    const char* suffix;
    const char* format;  // the name the JSON gives
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, GivesTheFormat) {
    const HeaderCase& c = GetParam();
    const int64_t at = 40009;
    const std::vector<float> frames = testing::Render(testing::Material::kSine, 44100, 2, 2.0,
                                                      testing::Fault::kClick, at, 1, true);
    const std::string path = TempPath(std::string("click") + c.suffix);
    ASSERT_NO_FATAL_FAILURE(WriteSndfile(path, c.container | SF_FORMAT_FLOAT, 44100, 2, frames));
    std::string out;
    ASSERT_EQ(testing::RunInspector("--json - " + path, &out), 1) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["format"]["name"], c.format);
    EXPECT_EQ(j["format"]["rate"], 44100);
    EXPECT_EQ(j["format"]["source"], "header_or_flags");
    ASSERT_EQ(j["events"].size(), 1u) << out;
    EXPECT_EQ(j["events"][0]["kind"], "click");
    EXPECT_EQ(j["events"][0]["channel"], 1);
    EXPECT_EQ(j["events"][0]["start"], at);
    EXPECT_EQ(testing::RunInspector("--rate 44100 " + path + " 2>/dev/null", &out), 2);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    FloatFiles, Header,
    ::testing::Values(HeaderCase{"Wav", SF_FORMAT_WAV, ".wav", "FLOAT_LE"},
                      // AIFF is big-endian, though libsndfile's format bits leave it unsaid.
                      HeaderCase{"Aiff", SF_FORMAT_AIFF, ".aiff", "FLOAT_BE"}));

TEST(Program, UsageAndFormatErrorsExitTwo) {
    const std::string unnamed = TempPath("capture.pcm");
    testing::WriteS16(unnamed, std::vector<float>(960, 0.25f));
    std::string out;
    EXPECT_EQ(testing::RunInspector(unnamed + " 2>/dev/null", &out), 2);  // no format
    EXPECT_EQ(testing::RunInspector(
                  "--rate 48000 --channels 2 --format S16_XE " + unnamed + " 2>/dev/null", &out),
              2);
    EXPECT_EQ(testing::RunInspector("--rate 48000 --channels 2 --format S16_LE " + unnamed, &out),
              0)
        << out;
    EXPECT_EQ(testing::RunInspector("--no-such-flag " + unnamed + " 2>/dev/null", &out), 2);
    EXPECT_EQ(
        testing::RunInspector(TempPath("missing-48000-2ch-S16_LE.pcm") + " 2>/dev/null", &out), 2);
    EXPECT_EQ(testing::RunInspector("2>/dev/null", &out), 2);  // no file
    std::remove(unnamed.c_str());
}

// What a person or a program runs into outside the samples: each case a dump, flags, the exit
// status and a phrase of what is said (stdout and stderr together).
enum class Dump { kTone, kEmpty, kPartialFrame, kStereoAsMono, kNonFiniteFloats };

struct CliCase {
    const char* name;
    Dump dump;
    const char* args;  // DUMP stands for the dump's path, PNG for a picture's
    int status;
    const char* said;
};

void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, ExitsTrueAndSaysWhy) {
    const CliCase& c = GetParam();
    const bool floats = c.dump == Dump::kNonFiniteFloats;
    const std::string dump =
        TempPath(std::string(c.name) + "-48000-" + (c.dump == Dump::kStereoAsMono ? "1" : "2") +
                 "ch-" + (floats ? "FLOAT_LE" : "S16_LE") + ".pcm");
    const std::string png = TempPath(std::string(c.name) + ".png");
    // Speech for the stereo labelled mono: its channels are alike at each instant.
    std::vector<float> frames = testing::Render(
        c.dump == Dump::kStereoAsMono ? testing::Material::kSpeech : testing::Material::kSine,
        48000, 2, 1.0, testing::Fault::kNone, 0, 0);
    if (c.dump == Dump::kEmpty) frames.clear();
    if (floats) {
        // NaN and infinities on one channel: the reader passes them on, nothing crashes.
        for (size_t i = 2000; i < 2020; i += 2) frames[i] = NAN;
        frames[4000] = INFINITY;
        frames[6000] = -INFINITY;
        std::ofstream(dump, std::ios::binary)
            .write(reinterpret_cast<const char*>(frames.data()),
                   static_cast<std::streamsize>(frames.size() * sizeof(float)));
    } else {
        testing::WriteS16(dump, frames);
    }
    if (c.dump == Dump::kPartialFrame) std::ofstream(dump, std::ios::app) << "abc";
    std::string args = c.args;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DUMP", dump},
                                   std::pair<std::string, std::string>{"PNG", png}}) {
        for (size_t at = args.find(from); at != std::string::npos;
             at = args.find(from, at + to.size()))
            args.replace(at, from.size(), to);
    }
    std::string out;
    EXPECT_EQ(testing::RunInspector("2>&1 " + args, &out), c.status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    std::remove(dump.c_str());
    std::remove(png.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Program, Cli,
    ::testing::Values(
        CliCase{"from_nan", Dump::kTone, "--from nan DUMP", 2, "--from"},
        CliCase{"from_far", Dump::kTone, "--from 1e15 DUMP", 2, "--from"},
        CliCase{"from_past_the_end", Dump::kTone, "--from 5 DUMP", 2, "--from must be before"},
        CliCase{"to_inf", Dump::kTone, "--to inf DUMP", 2, "--to"},
        CliCase{"compare_max_delay_nan", Dump::kTone, "compare --max-delay nan DUMP DUMP", 2,
                "--max-delay"},
        CliCase{"compare_max_delay_inf", Dump::kTone, "compare --max-delay inf DUMP DUMP", 2,
                "--max-delay"},
        CliCase{"compare_max_delay_negative", Dump::kTone, "compare --max-delay -1 DUMP DUMP", 2,
                "--max-delay"},
        CliCase{"compare_rate_b_zero", Dump::kTone, "compare --rate-b 0 DUMP DUMP", 2, "--rate-b"},
        CliCase{"compare_channels_a_too_many", Dump::kTone, "compare --channels-a 65 DUMP DUMP", 2,
                "--channels-a"},
        CliCase{"period_too_long", Dump::kTone, "--period 99999999999999999999 DUMP", 2,
                "--period"},
        CliCase{"device", Dump::kTone, "--rate 8000 --channels 1 --format S16_LE /dev/zero", 2,
                "device"},
        CliCase{"empty", Dump::kEmpty, "DUMP", 0, "note: the file is empty"},
        CliCase{"partial_frame", Dump::kPartialFrame, "DUMP", 0,
                "note: the dump ends in 3 bytes that are not a whole frame"},
        CliCase{"text_to_a_full_disk", Dump::kTone, "DUMP >/dev/full", 2,
                "cannot write the report"},
        CliCase{"json_to_a_full_disk", Dump::kTone, "--json /dev/full DUMP", 2,
                "cannot write the JSON"},
        CliCase{"json_stdout_to_a_full_disk", Dump::kTone, "--json - DUMP >/dev/full", 2,
                "cannot write the JSON"},
        CliCase{"png_to_no_folder", Dump::kTone, "--png /nonexistent/t.png DUMP", 2, "t.png"},
        CliCase{"png_not_drawn", Dump::kStereoAsMono, "--png PNG DUMP", 1, "not drawn"},
        CliCase{"non_finite_floats", Dump::kNonFiniteFloats, "--json - --png PNG DUMP", 1,
                "\"FLOAT_LE\""}));

TEST(Program, WritesANameThatIsNotUtf8EscapedInTheJson) {
    const std::string dump = TempPath("\xff\xfe-48000-2ch-S16_LE.pcm");
    testing::WriteS16(dump, testing::Render(testing::Material::kSine, 48000, 2, 1.0,
                                            testing::Fault::kNone, 0, 0));
    std::string out;
    ASSERT_EQ(testing::RunInspector("--json - '" + dump + "'", &out), 0) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_NE(j["file"].get<std::string>().find("\\xFF\\xFE-48000"), std::string::npos) << out;
    EXPECT_EQ(j["file_escaped"], true);
    std::remove(dump.c_str());
}

TEST(Program, RefusesACodedWavByName) {
    const std::string wav = TempPath("ulaw.wav");
    ASSERT_NO_FATAL_FAILURE(WriteSndfile(
        wav, SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1,
        testing::Render(testing::Material::kSine, 8000, 1, 0.5, testing::Fault::kNone, 0, 0)));
    std::string out;
    EXPECT_EQ(testing::RunInspector("2>&1 " + wav, &out), 2) << out;
    EXPECT_NE(out.find("U-Law"), std::string::npos) << out;
    // The JSON names it too, with nothing analysed.
    ASSERT_EQ(testing::RunInspector("--json - " + wav + " 2>/dev/null", &out), 2) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["format"]["name"], "MU_LAW");
    EXPECT_EQ(j["analysed"], false);
    EXPECT_EQ(j["frames"], 0);
    std::remove(wav.c_str());
}

// A FIFO is opened once and read to its end, whatever is analysed of it (--to): the writer keeps
// its reader (every byte taken, no EPIPE), the report covers the frames asked for, and the
// partial frame at the end is said.
TEST(Program, ReadsAFifoToItsEnd) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that left shows as a short write, not a death
    const std::string fifo = TempPath("live-48000-2ch-S16_LE.pcm");
    const std::string staged = TempPath("staged.pcm");
    const int64_t at = 30011;
    testing::WriteS16(staged, testing::Render(testing::Material::kChirp, 48000, 2, 2.0,
                                              testing::Fault::kDropout, at, 0));
    std::ofstream(staged, std::ios::app) << "x";
    std::ifstream in(staged, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(staged.c_str());
    for (const auto& [flags, frames] : {std::pair<std::string, int64_t>{"", 96000},
                                        std::pair<std::string, int64_t>{"--to 1 ", 48000}}) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ssize_t written = -1;
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);  // waits for the inspector
            if (fd < 0) return;
            written = 0;
            while (written < static_cast<ssize_t>(bytes.size())) {
                const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
                if (n <= 0) break;
                written += n;
            }
            close(fd);
        });
        std::string out;
        const int status = testing::RunInspector("--json - " + flags + fifo + " 2>/dev/null", &out);
        writer.join();
        std::remove(fifo.c_str());
        EXPECT_EQ(written, static_cast<ssize_t>(bytes.size())) << flags;
        ASSERT_EQ(status, 1) << out;
        const nlohmann::json j = nlohmann::json::parse(out);
        EXPECT_EQ(j["frames"], frames);
        ASSERT_EQ(j["events"].size(), 1u) << out;
        EXPECT_EQ(j["events"][0]["kind"], "dropout");
        EXPECT_EQ(j["events"][0]["start"], at);
        ASSERT_EQ(j["remarks"].size(), 1u) << out;
        EXPECT_NE(j["remarks"][0].get<std::string>().find("1 byte"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace scan
