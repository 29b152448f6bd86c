// `pcm-dump-scan FILE`: the single-file analysis. Declared here, defined in scan_file.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "reader.h"

namespace scan {

struct ScanOptions {
    std::string input;          // the dump
    FormatOverrides overrides;  // --rate, --channels, --format
    int64_t period = 0;         // --period, frames per call; 0 unknown
    std::string tap_log;        // --tap-log FILE, empty for none
    std::string json_path;      // --json FILE|-, empty for none
    std::string png_path;       // --png FILE, empty for none
    bool spectrogram = false;   // --spectrogram
    bool trust_label = false;   // --trust-label
    bool quiet = false;         // -q: no text report
    double from_s = 0.0;        // --from, seconds
    double to_s = -1.0;         // --to, seconds; negative for the end
    int width = 1600;           // --width, the picture's time axis in pixels
};

// Analyses the dump: prints the text report on stdout, writes --json/--png if asked.
// Returns the exit status: 0 nothing found, 1 faults found, 2 a usage or format error.
int RunScan(const ScanOptions& options);

}  // namespace scan
