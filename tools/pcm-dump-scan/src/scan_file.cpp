// The single-file analysis: reads one dump, checks its format, runs the detectors over it and
// writes the reports.
#include "scan_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "analyze.h"
#include "format_check.h"
#include "output.h"
#include "reader.h"
#include "tap_log.h"
#include "text.h"
#include "timeline.h"

namespace scan {

namespace {

constexpr size_t kBlockFrames = 16384;
// The first bytes of a stream that the format check samples (a file is sampled across its length).
constexpr size_t kHeadBytes = 16 * 40320;  // as much as the format check reads of a file

constexpr int kUsageError = 2;

// The frames per call that the tap's closing line for `dump` gives (matched by its file name; the
// log's last such line), in a log the tap wrote: 0 if no line names the dump or the line gives no
// period (TapClosing). -1, with the reason, if the log cannot be read.
int64_t PeriodFromTapLog(const std::string& log_path, const std::string& dump, std::string* why) {
    std::ifstream log(log_path);
    if (!log) {
        *why = log_path + ": cannot read the tap's log";
        return -1;
    }
    std::string line;
    int64_t period = 0;
    TapClosing closing;
    while (std::getline(log, line)) {
        if (ParseTapClosing(line, &closing) && BaseName(closing.path) == BaseName(dump))
            period = closing.period;
    }
    return period;
}

}  // namespace

int RunScan(const ScanOptions& o) {
    const std::string& input = o.input;
    const FormatOverrides& overrides = o.overrides;
    int64_t period = o.period;
    const std::string& tap_log = o.tap_log;
    const std::string& json_path = o.json_path;
    const std::string& png_path = o.png_path;
    const bool spectrogram = o.spectrogram, trust_label = o.trust_label, quiet = o.quiet;
    const double from_s = o.from_s, to_s = o.to_s;
    const int width = o.width;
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
    CodedFile coded;
    std::unique_ptr<Reader> reader = Reader::Open(input, overrides, &error, &coded);
    if (!reader) {
        std::cerr << "pcm-dump-scan: " << error << "\n";
        if (!coded.name.empty()) {
            // A coded file is refused, and the report says what it holds.
            Report report;
            report.path = input;
            report.format_name = coded.name;
            report.format.rate = coded.rate;
            report.format.channels = coded.channels;
            report.analysed = false;
            report.analysis.frames = 0;
            report.remarks.push_back("its samples are " + coded.name +
                                     ", a coded format: not analysed (only PCM and float files "
                                     "are)");
            if (!json_path.empty() && !WriteJson(report, json_path, &error)) {
                std::cerr << "pcm-dump-scan: " << error << "\n";
            } else if (!quiet && json_path != "-") {
                WriteText(report, std::cout);
            }
        }
        return kUsageError;
    }
    const Format format = reader->format();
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

    Report report;
    report.path = input;
    report.format = format;
    Format named;
    report.format_from_name = reader->raw() && !overrides.rate && !overrides.channels &&
                              !overrides.format && ParseTapName(input, &named, &error);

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

    std::vector<Event> file_events;
    if (reader->raw() && reader->bytes() >= format.BytesPerFrame()) {
        const std::vector<uint8_t>* head = reader->Head(kHeadBytes);
        FormatCheck check =
            head != nullptr ? CheckFormat({*head}, format) : CheckRawFormat(input, format);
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
        AnalyzeOptions options;
        options.period = period;
        options.first_frame = from;
        Analyzer analyzer(format, options);
        std::unique_ptr<Timeline> timeline;
        if (!png_path.empty()) {
            TimelineOptions t;
            t.width = width;
            t.from = from;
            t.to = to;
            t.spectrogram = spectrogram;
            t.title = input.substr(input.find_last_of('/') + 1);
            timeline = std::make_unique<Timeline>(format, t);
        }
        std::vector<float> block(kBlockFrames * static_cast<size_t>(format.channels));
        Progress progress(reader->stream() ? 0 : to - from, "");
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
            const Canvas picture = timeline->Render(report.analysis.events);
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

    if (!json_path.empty() && !WriteJson(report, json_path, &error)) {
        std::cerr << "pcm-dump-scan: " << error << "\n";
        return kUsageError;
    }
    if (!quiet && json_path != "-") {
        WriteText(report, std::cout);
        std::cout.flush();
        if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::cerr << "pcm-dump-scan: cannot write the report to stdout\n";
            return kUsageError;
        }
    }
    return HasFaults(report) ? 1 : 0;
}

}  // namespace scan
