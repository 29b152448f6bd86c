// The timeline picture, decoded back: each event's marker is where its frames are, in its kind's
// colour, for a short dump, a long one and a zoomed view; and the program end to end on a dump
// with a planted fault: exit status, text, JSON and picture agree on where it is.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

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

    // The text report names the frame; the clean dump gives nothing and status 0.
    ASSERT_EQ(testing::RunInspector(dump, &out), 1);
    EXPECT_NE(out.find("frame 70001-70480  ch all  dropout"), std::string::npos) << out;
    testing::WriteS16(dump, testing::Render(testing::Material::kChirp, 48000, 2, 3.0,
                                            testing::Fault::kNone, 0, 0));
    EXPECT_EQ(testing::RunInspector(dump, &out), 0) << out;
    std::remove(dump.c_str());
}

TEST(Program, ReadsAWavFromItsHeader) {
    // A float WAV written through libsndfile: its header gives the format, the flags are refused.
    const int64_t at = 40009;
    const std::vector<float> frames = testing::Render(testing::Material::kSine, 44100, 2, 2.0,
                                                      testing::Fault::kClick, at, 1, true);
    const std::string wav = TempPath("click.wav");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / 2)),
              static_cast<sf_count_t>(frames.size() / 2));
    sf_close(f);
    std::string out;
    ASSERT_EQ(testing::RunInspector("--json - " + wav, &out), 1) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["format"]["name"], "FLOAT_LE");
    EXPECT_EQ(j["format"]["rate"], 44100);
    EXPECT_EQ(j["format"]["source"], "header_or_flags");
    ASSERT_EQ(j["events"].size(), 1u) << out;
    EXPECT_EQ(j["events"][0]["kind"], "click");
    EXPECT_EQ(j["events"][0]["channel"], 1);
    EXPECT_EQ(j["events"][0]["start"], at);
    EXPECT_EQ(testing::RunInspector("--rate 44100 " + wav + " 2>/dev/null", &out), 2);
    std::remove(wav.c_str());
}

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

}  // namespace
}  // namespace scan
