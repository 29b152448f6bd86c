// pcm-dump-scan: reads a dump and says what is wrong with it, where, with evidence; in text,
// JSON and a picture. `pcm-dump-scan compare A B` compares two dumps.
//
// Exit status: 0 nothing found, 1 faults found, 2 a usage or format error.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "compare.h"
#include "follow.h"
#include "reader.h"
#include "scan_file.h"

namespace {

constexpr int kUsageError = 2;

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
    scan::ScanOptions scan_options;
    scan_options.input = input;
    scan_options.overrides = overrides;
    scan_options.period = period;
    scan_options.tap_log = tap_log;
    scan_options.json_path = json_path;
    scan_options.png_path = png_path;
    scan_options.spectrogram = spectrogram;
    scan_options.trust_label = trust_label;
    scan_options.quiet = quiet;
    scan_options.from_s = from_s;
    scan_options.to_s = to_s;
    scan_options.width = width;
    return scan::RunScan(scan_options);
}
