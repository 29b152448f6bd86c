#include "tap_log.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace scan {

bool ParseTapClosing(const std::string& line, TapClosing* out) {
    const std::string mark = "alsa tap: closing ";
    const size_t at = line.find(mark);
    if (at == std::string::npos) return false;
    const size_t colon = line.find(": ", at + mark.size());
    if (colon == std::string::npos) return false;
    long long n = 0;
    if (std::sscanf(line.c_str() + colon + 2, "%lld frames", &n) != 1 || n < 0) return false;
    out->path = line.substr(at + mark.size(), colon - at - mark.size());
    out->frames = n;
    out->period = 0;
    const size_t calls_at = line.find("calls:", colon);
    if (calls_at == std::string::npos || line.find(';', calls_at) != std::string::npos) return true;
    std::istringstream words(line.substr(calls_at + 6));
    std::string entry, count;
    long long calls = 0;
    while (words >> entry) {
        char* end = nullptr;
        if (!(words >> count)) return true;
        const long long k = std::strtoll(count.c_str(), &end, 10);
        if (end == count.c_str() || *end != '\0' || k <= 0) return true;
        calls += k;
    }
    if (calls > 0 && n % calls == 0) out->period = n / calls;
    return true;
}

std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace scan
