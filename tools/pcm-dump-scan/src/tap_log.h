// The ALSA tap's log, as the inspector reads it: the line the tap writes when it closes a dump.
#pragma once

#include <cstdint>
#include <string>

namespace scan {

// A dump's closing line (docs/alsa-tap.md):
//   alsa tap: closing <path>: <frames> frames; calls: <entry> <count>[ <entry> <count>...]
//     [; rewound <n> frames][; forwarded <n> frames][; lost <n> frames (...)]
struct TapClosing {
    std::string path;
    int64_t frames = 0;
    // The frames each call handed over: frames over calls where they divide and no frames were
    // rewound, forwarded or lost (the dump's frames are then not the frames handed over); else 0.
    int64_t period = 0;
};

// Parses one line of the tap's log (whatever comes before "alsa tap: "). False for any line but a
// closing line.
bool ParseTapClosing(const std::string& line, TapClosing* out);

// A path's file name: what a closing line and a dump are matched by (the tap's path may be
// relative to the tapped program's folder).
std::string BaseName(const std::string& path);

}  // namespace scan
