// pcm-dump-scan: reads a dump and says what is wrong with it, where, with evidence; in text,
// JSON and a picture. `pcm-dump-scan compare A B` compares two dumps.
//
// Exit status: 0 nothing found, 1 faults found, 2 a usage or format error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "analyze.h"
#include "compare.h"
#include "follow.h"
#include "format_check.h"
#include "output.h"
#include "reader.h"
#include "text.h"
#include "timeline.h"

namespace {

constexpr int kUsageError = 2;
constexpr size_t kBlockFrames = 16384;
// The first bytes of a stream that the format check samples (a file is sampled across its length).
constexpr size_t kHeadBytes = 16 * 40320;  // as much as the format check reads of a file

// The frames per call that the tap's close line gives for `dump`, in a log the tap wrote:
//   alsa tap: closing <path>: <frames> frames; calls: <entry> <count>[ <entry> <count>...]
//     [; rewound <n> frames][; lost <n> frames (...)]
// 0 if no line names the dump (matched by its file name), the calls are not all one size, or the
// dump's frames are not the frames handed over (a rewind kept frames twice, lost ones are missing).
int64_t PeriodFromTapLog(const std::string& log_path, const std::string& dump, std::string* why) {
    std::ifstream log(log_path);
    if (!log) {
        *why = log_path + ": cannot read the tap's log";
        return -1;
    }
    const std::string base = dump.substr(dump.find_last_of('/') + 1);
    std::string line;
    int64_t period = 0;
    while (std::getline(log, line)) {
        const size_t at = line.find("alsa tap: closing ");
        if (at == std::string::npos) continue;
        const size_t colon = line.find(": ", at + 18);
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(at + 18, colon - at - 18);
        if (path.substr(path.find_last_of('/') + 1) != base) continue;
        long long frames = 0;
        if (std::sscanf(line.c_str() + colon + 2, "%lld frames", &frames) != 1) continue;
        const size_t calls_at = line.find("calls:", colon);
        if (calls_at == std::string::npos) continue;
        const size_t tail = line.find(';', calls_at);
        period = 0;
        if (tail != std::string::npos) continue;  // rewound or lost frames: no whole periods
        std::istringstream words(line.substr(calls_at + 6));
        std::string entry, count;
        long long calls = 0;
        bool whole = true;
        while (words >> entry) {
            char* end = nullptr;
            if (!(words >> count)) whole = false;
            const long long n = std::strtoll(count.c_str(), &end, 10);
            if (!whole || end == count.c_str() || *end != '\0' || n <= 0) {
                whole = false;
                break;
            }
            calls += n;
        }
        if (whole && calls > 0 && frames % calls == 0) period = frames / calls;
    }
    return period;
}

// Seconds for --from and --to: finite, not negative, and within a range whose frames cannot
// overflow at any rate.
constexpr double kMaxSeconds = 1e9;
CLI::Validator Seconds() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0.0 ||
                v > kMaxSeconds) {
                return std::string("must be a number of seconds from 0 to 1e9");
            }
            return std::string();
        },
        "SECONDS");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Finds what is wrong in a PCM dump: dropouts, lost samples, repeats, clicks, "
        "clipping, over-range floats, DC offset, silent channels, a wrong format label"};
    std::string input;
    scan::FormatOverrides overrides;
    int64_t period = 0;
    std::string tap_log, json_path, png_path;
    bool spectrogram = false, trust_label = false, quiet = false;
    double from_s = 0.0, to_s = -1.0;
    int width = 1600;

    app.add_option("file", input,
                   "the dump: raw (format from the ALSA tap's name or the flags) or "
                   "a file libsndfile reads (WAV, FLAC, ...)");
    app.add_option("--rate", overrides.rate, "frames per second (raw dumps)");
    app.add_option("--channels", overrides.channels, "channels (raw dumps)");
    app.add_option("--format", overrides.format,
                   "alsa-lib's name of the format, e.g. S16_LE, "
                   "S24_3BE, FLOAT_LE (raw dumps)");
    app.add_option("--period", period,
                   "frames per period (per call), to place and confirm "
                   "dropouts and repeats")
        ->check(CLI::PositiveNumber);
    app.add_option("--tap-log", tap_log,
                   "a log holding the ALSA tap's close line for the dump: "
                   "its frames per call become the period");
    app.add_option("--json", json_path, "write the report as JSON to FILE ('-': stdout)");
    app.add_option("--png", png_path, "draw the timeline to FILE");
    app.add_flag("--spectrogram", spectrogram, "add a spectrogram lane to the picture");
    app.add_option("--from", from_s, "start at this second")->check(Seconds());
    app.add_option("--to", to_s, "stop at this second")->check(Seconds());
    app.add_option("--width", width, "the picture's time axis in pixels")
        ->check(CLI::Range(200, 20000));
    app.add_flag("--trust-label", trust_label,
                 "analyse under the format given even when the "
                 "content fits another one better");
    app.add_flag("-q,--quiet", quiet, "no text report on stdout");

    scan::FollowOptions follow;
    app.add_option("--follow", follow.paths,
                   "follow dumps while they are written: files, FIFOs, folders (every dump "
                   "that appears in one); each event is told as soon as it is decided")
        ->expected(1, -1);
    app.add_option("--idle", follow.idle_s,
                   "with --follow: tell a dump that has not grown for SECONDS as idle")
        ->check(CLI::Range(0.0, 1e6));

    scan::CompareOptions compare;
    CLI::App* compare_cmd = app.add_subcommand("compare", "compare two dumps A and B");
    compare_cmd->add_option("a", compare.a, "the reference dump")->required();
    compare_cmd->add_option("b", compare.b, "the dump to compare with it")->required();
    scan::AddCompareOptions(compare_cmd, &compare);
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }
    if (*compare_cmd) return scan::RunCompare(compare);
    if (!follow.paths.empty()) {
        if (!input.empty() || !png_path.empty() || from_s > 0.0 || to_s >= 0.0) {
            std::cerr << "pcm-dump-scan: --follow takes its paths alone, without a file, --png, "
                         "--from or --to\n";
            return kUsageError;
        }
        follow.overrides = overrides;
        follow.period = period;
        follow.tap_log = tap_log;
        follow.json_path = json_path;
        follow.quiet = quiet;
        return scan::RunFollow(follow);
    }
    if (input.empty()) {
        std::cerr << "pcm-dump-scan: no file given (--help for usage)\n";
        return kUsageError;
    }

    std::string error;
    struct stat st;
    if (stat(input.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        std::cerr << "pcm-dump-scan: " << input
                  << ": a FIFO: it is read to its end once a writer opens it\n";
    }
    scan::CodedFile coded;
    std::unique_ptr<scan::Reader> reader = scan::Reader::Open(input, overrides, &error, &coded);
    if (!reader) {
        std::cerr << "pcm-dump-scan: " << error << "\n";
        if (!coded.name.empty()) {
            // A coded file is refused, and the report says what it holds.
            scan::Report report;
            report.path = input;
            report.format_name = coded.name;
            report.format.rate = coded.rate;
            report.format.channels = coded.channels;
            report.analysed = false;
            report.analysis.frames = 0;
            report.remarks.push_back("its samples are " + coded.name +
                                     ", a coded format: not analysed (only PCM and float files "
                                     "are)");
            if (!json_path.empty() && !scan::WriteJson(report, json_path, &error)) {
                std::cerr << "pcm-dump-scan: " << error << "\n";
            } else if (!quiet && json_path != "-") {
                scan::WriteText(report, std::cout);
            }
        }
        return kUsageError;
    }
    const scan::Format format = reader->format();
    if (!tap_log.empty() && period == 0) {
        period = PeriodFromTapLog(tap_log, input, &error);
        if (period < 0) {
            std::cerr << "pcm-dump-scan: " << error << "\n";
            return kUsageError;
        }
        if (period > format.rate) {
            std::cerr << "pcm-dump-scan: " << tap_log << ": the tap's calls were " << period
                      << " frames each, longer than a second: not used as the period\n";
            period = 0;
        }
    }
    // The analysis keeps a few periods of history: a period is at most a second.
    if (period > format.rate) {
        std::cerr << "pcm-dump-scan: --period must be 1 to " << format.rate
                  << " frames (a second)\n";
        return kUsageError;
    }

    scan::Report report;
    report.path = input;
    report.format = format;
    scan::Format named;
    report.format_from_name = reader->raw() && !overrides.rate && !overrides.channels &&
                              !overrides.format && scan::ParseTapName(input, &named, &error);

    // A stream's length is known only at its end.
    const int64_t total = reader->stream() ? INT64_MAX : reader->frames();
    const int64_t from = std::min<int64_t>(total, std::llround(from_s * format.rate));
    const int64_t to =
        to_s < 0 ? total : std::min<int64_t>(total, std::llround(to_s * format.rate));
    if (to <= from && (total > 0 || from > 0)) {
        std::cerr << "pcm-dump-scan: --from must be before --to and within the file ("
                  << static_cast<double>(total) / format.rate << " s)\n";
        return kUsageError;
    }
    report.from = from;
    report.period = period;

    std::vector<scan::Event> file_events;
    if (reader->raw() && reader->bytes() >= format.BytesPerFrame()) {
        const std::vector<uint8_t>* head = reader->Head(kHeadBytes);
        scan::FormatCheck check = head != nullptr ? scan::CheckFormat({*head}, format)
                                                  : scan::CheckRawFormat(input, format);
        if (check.event) {
            file_events.push_back(*check.event);
            if (!check.event->note && !trust_label) report.analysed = false;
        }
    }

    if (report.analysed) {
        if (from > 0 && !reader->Seek(from)) {
            if (!reader->error().empty()) {
                std::cerr << "pcm-dump-scan: " << input << ": " << reader->error() << "\n";
            } else {
                std::cerr << "pcm-dump-scan: " << input << ": cannot seek to frame " << from
                          << " (--from): the stream ended at frame "
                          << reader->bytes() / format.BytesPerFrame() << "\n";
            }
            return kUsageError;
        }
        scan::AnalyzeOptions options;
        options.period = period;
        options.first_frame = from;
        scan::Analyzer analyzer(format, options);
        std::unique_ptr<scan::Timeline> timeline;
        if (!png_path.empty()) {
            scan::TimelineOptions t;
            t.width = width;
            t.from = from;
            t.to = to;
            t.spectrogram = spectrogram;
            t.title = input.substr(input.find_last_of('/') + 1);
            timeline = std::make_unique<scan::Timeline>(format, t);
        }
        std::vector<float> block(kBlockFrames * static_cast<size_t>(format.channels));
        scan::Progress progress(reader->stream() ? 0 : to - from, "");
        int64_t done = 0;
        while (from + done < to) {
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(kBlockFrames), to - from - done));
            const size_t got = reader->Read(block.data(), want);
            if (got == 0) break;
            analyzer.Feed(block.data(), got);
            if (timeline) timeline->Feed(block.data(), got);
            done += static_cast<int64_t>(got);
            progress.Update(done);
        }
        progress.Done();
        if (!reader->error().empty()) {
            std::cerr << "pcm-dump-scan: " << input << ": " << reader->error() << "\n";
            return kUsageError;
        }
        report.analysis = analyzer.Finish();
        for (size_t c = 0; c < report.analysis.channels.size(); ++c) {
            report.analysis.channels[c].bits_used = reader->BitsUsed(static_cast<int>(c));
        }
        report.analysis.events.insert(report.analysis.events.begin(), file_events.begin(),
                                      file_events.end());
        if (timeline) {
            // A stream's picture spans what it held, not the end that was not known.
            const scan::Canvas picture = timeline->Render(report.analysis.events);
            if (!picture.SavePng(png_path, &error)) {
                std::cerr << "pcm-dump-scan: " << error << "\n";
                return kUsageError;
            }
        }
    } else {
        report.analysis.frames = 0;
        report.analysis.events = file_events;
        if (!png_path.empty()) {
            std::cerr << "pcm-dump-scan: " << png_path
                      << " not drawn: the format check stopped the analysis "
                         "(--trust-label analyses under the label)\n";
        }
    }
    // A stream is read to its end whatever was analysed (--to, a refused label), so that its
    // writer keeps its reader to the last byte.
    if (reader->stream()) {
        std::vector<float> rest(kBlockFrames * static_cast<size_t>(format.channels));
        while (reader->Read(rest.data(), kBlockFrames) > 0) {
        }
        if (!reader->error().empty()) {
            std::cerr << "pcm-dump-scan: " << input << ": " << reader->error() << "\n";
            return kUsageError;
        }
    }
    // What was not analysed, said plainly.
    const int64_t frame_bytes = format.BytesPerFrame();
    if (reader->raw() && reader->bytes() == 0) {
        report.remarks.push_back(reader->stream() ? "the stream ended before its first byte"
                                                  : "the file is empty");
    } else if (reader->raw() && reader->trailing_bytes() > 0) {
        const int64_t n = reader->trailing_bytes();
        report.remarks.push_back("the dump ends in " + std::to_string(n) +
                                 (n == 1 ? " byte" : " bytes") + " that are not a whole frame of " +
                                 std::to_string(frame_bytes) + " bytes; they are not analysed");
    }

    if (!json_path.empty() && !scan::WriteJson(report, json_path, &error)) {
        std::cerr << "pcm-dump-scan: " << error << "\n";
        return kUsageError;
    }
    if (!quiet && json_path != "-") {
        scan::WriteText(report, std::cout);
        std::cout.flush();
        if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::cerr << "pcm-dump-scan: cannot write the report to stdout\n";
            return kUsageError;
        }
    }
    return scan::HasFaults(report) ? 1 : 0;
}
