// `pcm-dump-scan compare A B` end to end on raw dumps named as the ALSA tap names them: the
// exit status, the JSON's figures and events, and the picture's marker where the event is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "compare_fixture.h"
#include "compare_picture.h"
#include "program.h"

namespace {

using Channels = std::vector<std::vector<float>>;

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/scan-compare-" +
           std::to_string(getpid()) + "-" + name;
}

// Writes the channels interleaved as a raw S16_LE dump.
void WriteS16(const std::string& path, const Channels& x) {
    std::vector<float> frames;
    frames.reserve(x.size() * x[0].size());
    for (size_t i = 0; i < x[0].size(); ++i) {
        for (const auto& ch : x) frames.push_back(ch[i]);
    }
    scan::testing::WriteS16(path, frames);
}

Channels Take(int rate, double delay_frames, double seconds = 5.0, uint32_t seed = 31) {
    Channels out;
    for (uint32_t c = 0; c < 2; ++c) {
        scan_test::Program program(seed + c, seconds + 1.0);
        out.push_back(
            program.Render(-delay_frames / rate, 1.0 / rate, static_cast<size_t>(seconds * rate)));
    }
    return out;
}

// Runs the program with its stderr in *out too.
int RunProgram(const std::string& args, std::string* out) {
    return scan::testing::RunInspector(args + " 2>&1", out);
}

struct CliCase {
    const char* name;
    int rate_b;
    std::function<Channels()> make_b;  // B; A is Take(48000, 0)
    int exit_status;
    double delay;  // frames of B; NAN: ambiguous
    double gain_db;
    const char* event;  // the one event expected, or null for none
    int64_t event_a_frame;
    bool found = true;  // false: no relation, and no figure claimed
};

void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

class CompareCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(CompareCli, ReportsTheRelationInEveryForm) {
    const CliCase& c = GetParam();
    const std::string a = TempPath(std::string(c.name) + "-a-48000-2ch-S16_LE.pcm");
    const std::string b =
        TempPath(std::string(c.name) + "-b-" + std::to_string(c.rate_b) + "-2ch-S16_LE.pcm");
    const std::string json_path = TempPath(std::string(c.name) + ".json");
    const std::string png = TempPath(std::string(c.name) + ".png");
    const bool tone = std::isnan(c.delay);
    Channels ca;
    if (tone) {
        ca.assign(2, std::vector<float>(48000 * 4));
        for (auto& ch : ca) {
            for (size_t i = 0; i < ch.size(); ++i)
                ch[i] = 0.5F * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 *
                                                           static_cast<double>(i) / 48000.0));
        }
    } else {
        ca = Take(48000, 0.0);
    }
    WriteS16(a, ca);
    WriteS16(b, c.make_b());
    std::string out;
    const int status =
        RunProgram("compare " + a + " " + b + " --json " + json_path + " --png " + png, &out);
    EXPECT_EQ(status, c.exit_status) << out;

    std::ifstream in(json_path);
    ASSERT_TRUE(in.good()) << out;
    const nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["mode"], "compare");
    const nlohmann::json& cmp = j["compare"];
    EXPECT_EQ(cmp["found"].get<bool>(), c.found) << out;
    if (!c.found) {
        for (const char* field : {"delay_frames", "gain_db", "drift_ppm"})
            EXPECT_TRUE(cmp[field].is_null()) << field;
        EXPECT_EQ(cmp["reason"], "no_relation");
        EXPECT_TRUE(cmp["events"].empty()) << out;
    } else if (tone) {
        EXPECT_TRUE(cmp["ambiguous"].get<bool>());
        EXPECT_TRUE(cmp["delay_frames"].is_null());
        EXPECT_FALSE(cmp["candidates"].empty());
        EXPECT_NEAR(cmp["period_frames"].get<double>(), 48.0, 1.0);
    } else {
        EXPECT_FALSE(cmp["ambiguous"].get<bool>());
        EXPECT_NEAR(cmp["delay_frames"].get<double>(), c.delay, 0.5) << out;
        EXPECT_NEAR(cmp["delay_ms"].get<double>(), c.delay * 1000.0 / c.rate_b, 0.02);
    }
    if (c.found) {
        EXPECT_NEAR(cmp["gain_db"].get<double>(), c.gain_db, 0.3) << out;
    }
    for (const char* field :
         {"confidence", "drift_ppm", "delay_changes", "channel_map", "events"}) {
        EXPECT_TRUE(cmp.contains(field)) << field;
    }
    std::vector<nlohmann::json> faults;
    for (const auto& e : cmp["events"]) {
        if (!e["note"].get<bool>()) faults.push_back(e);
    }
    scan::Canvas picture;
    std::string error;
    ASSERT_TRUE(scan::Canvas::LoadPng(png, &picture, &error)) << error;
    if (c.event == nullptr) {
        EXPECT_TRUE(faults.empty()) << out;
    } else {
        ASSERT_EQ(faults.size(), 1U) << out;
        EXPECT_EQ(faults[0]["kind"], c.event);
        const int64_t at = faults[0]["a_start"].get<int64_t>();
        EXPECT_NEAR(static_cast<double>(at), static_cast<double>(c.event_a_frame), 2400.0);
        // The event's band in the strip starts in the column of its first frame, in its colour.
        scan::CompareResult geometry;
        geometry.frames_a = static_cast<int64_t>(ca[0].size());
        scan::ComparePictureLayout layout;
        scan::DrawComparison(geometry, "a", "b", &layout);
        const int x = scan::CompareColumn(geometry, at);
        EXPECT_EQ(picture.At(x, layout.event_row), scan::CompareColor(c.event));
        EXPECT_NE(picture.At(x - 3, layout.event_row), scan::CompareColor(c.event));
    }
    for (const std::string& p : {a, b, json_path, png}) std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CompareCli,
    ::testing::Values(CliCase{"delayed_scaled", 48000,
                              [] {
                                  Channels b = Take(48000, 480.0);
                                  for (auto& ch : b) {
                                      for (float& v : ch) v *= 0.5F;
                                  }
                                  return b;
                              },
                              0, 480.0, -6.02, nullptr, 0},
                      CliCase{"sag", 48000,
                              [] {
                                  Channels b = Take(48000, 1200.0);
                                  for (auto& ch : b) {
                                      for (size_t i = 2 * 48000 + 1200; i < 3 * 48000 + 1200; ++i)
                                          ch[i] *= 0.25F;
                                  }
                                  return b;
                              },
                              1, 1200.0, 0.0, "level_change", 2 * 48000},
                      CliCase{"resampled", 44100, [] { return Take(44100, 4410.0); }, 0, 4410.0,
                              0.0, nullptr, 0},
                      CliCase{"steady_tone", 48000,
                              [] {
                                  Channels b(2, std::vector<float>(48000 * 4));
                                  for (auto& ch : b) {
                                      for (size_t i = 0; i < ch.size(); ++i) {
                                          ch[i] = 0.5F *
                                                  static_cast<float>(std::sin(
                                                      2.0 * M_PI * 1000.0 *
                                                      (static_cast<double>(i) - 30.0) / 48000.0));
                                      }
                                  }
                                  return b;
                              },
                              0, NAN, 0.0, nullptr, 0},
                      CliCase{"unrelated", 48000, [] { return Take(48000, 0.0, 5.0, 77); },
                              scan::kNoRelation, 0.0, 0.0, nullptr, 0, false}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// A file that cannot be read or whose format cannot be told is a usage error, as in the
// single-file mode.
TEST(CompareCliErrors, UnreadableOrUnknownFormatIsStatusTwo) {
    const std::string a = TempPath("err-a-48000-2ch-S16_LE.pcm");
    const std::string unnamed = TempPath("err-b.pcm");
    WriteS16(a, Take(48000, 0.0, 1.0));
    WriteS16(unnamed, Take(48000, 0.0, 1.0));
    std::string out;
    EXPECT_EQ(RunProgram("compare " + a + " " + TempPath("missing-48000-2ch-S16_LE.pcm"), &out), 2)
        << out;
    out.clear();
    EXPECT_EQ(RunProgram("compare " + a + " " + unnamed, &out), 2) << out;
    out.clear();
    // The same file with its format given on the command line is fine.
    EXPECT_EQ(RunProgram("compare " + a + " " + unnamed +
                             " --rate-b 48000 --channels-b 2 --format-b S16_LE",
                         &out),
              0)
        << out;
    // A FIFO is read once, and compare reads each dump more than once: it is refused before the
    // open, which would wait for a writer.
    const std::string fifo = TempPath("err-fifo-48000-2ch-S16_LE.pcm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(RunProgram("compare " + a + " " + fifo, &out), 2) << out;
    EXPECT_NE(out.find("a FIFO"), std::string::npos) << out;
    std::remove(fifo.c_str());
    std::remove(a.c_str());
    std::remove(unnamed.c_str());
}

// The single-file mode's --from starts at a frame, whatever the frame's size: a dropout after
// it is found at its own frame.
TEST(ScanCli, FromSeeksByFrame) {
    const std::string path = TempPath("from-48000-2ch-S16_LE.pcm");
    Channels x(2, std::vector<float>(3 * 48000));
    for (size_t i = 0; i < x[0].size(); ++i) {
        double v = 0.0;
        for (int k = 0; k < 40; ++k) {
            const double hz = 100.0 + 3900.0 * std::fmod(0.618034 * k + 0.1, 1.0);
            v += std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0 + k);
        }
        x[0][i] = x[1][i] = static_cast<float>(0.02 * v);
    }
    for (auto& ch : x) std::fill(ch.begin() + 120000, ch.begin() + 120480, 0.0F);
    WriteS16(path, x);
    std::string out;
    EXPECT_EQ(scan::testing::RunInspector("--from 1 --json - " + path, &out), 1) << out;
    std::vector<nlohmann::json> faults;
    const nlohmann::json j = nlohmann::json::parse(out);
    for (const auto& e : j["events"]) {
        if (!e["note"].get<bool>()) faults.push_back(e);
    }
    ASSERT_EQ(faults.size(), 1U) << out;
    EXPECT_EQ(faults[0]["kind"], "dropout");
    EXPECT_EQ(faults[0]["start"].get<int64_t>(), 120000);
    std::remove(path.c_str());
}

}  // namespace
