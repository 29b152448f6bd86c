#include "text.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace scan {

std::string Fixed(double v, int digits, const char* none) {
    if (!std::isfinite(v) && none != nullptr) return none;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

nlohmann::json Number(double v) {
    if (std::isfinite(v)) return v;
    return nullptr;
}

Progress::Progress(int64_t total, const char* what)
    : total_(total), what_(what), on_(isatty(STDERR_FILENO) == 1) {}

void Progress::Update(int64_t done) {
    done_ = done;
    if (!on_ || total_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) {
        return;
    }
    last_ = now;
    const int share = static_cast<int>(std::clamp<int64_t>(100 * done_ / total_, 0, 100));
    const int n = std::fprintf(stderr, "\rpcm-dump-scan: %s%3d%%", what_, share);
    if (n > 1) shown_ = static_cast<size_t>(n - 1);
    std::fflush(stderr);
}

void Progress::Done() {
    if (shown_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    shown_ = 0;
}

}  // namespace scan
