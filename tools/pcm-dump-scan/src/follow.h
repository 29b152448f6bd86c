// `pcm-dump-scan --follow PATH...`: reads dumps while they are written (a growing file, a FIFO,
// or every dump that appears in a folder) and tells each event as soon as the analysis has
// decided it; a dump's summary comes when its writer closes it, when the tap's log says it was
// closed, or on SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader.h"

namespace scan {

struct FollowOptions {
    std::vector<std::string> paths;  // dumps, FIFOs and folders
    FormatOverrides overrides;       // as in the single-file mode, for every dump
    int64_t period = 0;              // --period, for every dump
    std::string tap_log;             // the tap's log, followed too: its closing lines end dumps
    std::string json_path;           // JSON lines to FILE ('-': stdout); empty for none
    double idle_s = 0.0;             // a dump that stops growing this long is said idle; 0: never
    bool quiet = false;              // no text lines
};

// Follows until every dump named has ended (and no folder is watched) or a SIGINT or SIGTERM
// comes. Returns the single-file mode's exit status over all dumps: 2 on an error, else 1 if any
// dump holds a fault, else 0.
int RunFollow(const FollowOptions& options);

}  // namespace scan
