// Running pcm-dump-scan from a test (RUVU_SCAN_BIN, set by tests/scan/CMakeLists.txt:
// the program, behind the emulator in a cross build), and writing the raw dumps it reads.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace scan::testing {

// Runs the program; returns its exit status, its stdout in *out.
inline int RunInspector(const std::string& args, std::string* out) {
    const std::string cmd = std::string(RUVU_SCAN_BIN) + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void WriteS16(const std::string& path, const std::vector<float>& frames) {
    std::ofstream f(path, std::ios::binary);
    for (float v : frames) {
        const int16_t s =
            static_cast<int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
        const char bytes[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
        f.write(bytes, 2);
    }
}

}  // namespace scan::testing
