// `pcm-dump-scan compare A B`: compares two dumps. Declared here, defined in compare*.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "reader.h"

namespace scan {

struct CompareOptions {
    std::string a;
    std::string b;
    FormatOverrides format_a;
    FormatOverrides format_b;
    std::string json;          // --json FILE|-, empty for none
    std::string png;           // --png FILE, empty for none
    double max_delay_s = 2.0;  // --max-delay: the delay searched either way
};

// Adds the subcommand's own flags (beyond A and B) to `sub`; the options land in *options.
void AddCompareOptions(CLI::App* sub, CompareOptions* options);

// The exit status when no relation between the dumps is found (or one is too short to tell).
constexpr int kNoRelation = 3;

// Runs the comparison: prints its text report on stdout, writes --json/--png if asked.
// Returns the exit status: 0 the dumps match, 1 they differ, 2 a usage or format error,
// kNoRelation no relation found.
int RunCompare(const CompareOptions& options);

}  // namespace scan
