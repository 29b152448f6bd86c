// What the reports share for writing figures: fixed-point text, JSON numbers, and the progress
// line on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace scan {

// `v` with `digits` decimals; a figure that is not finite is `none` (a dash where a figure could
// not be measured), or, with `none` null, printf's own spelling ("-inf" dBFS of a silent channel).
std::string Fixed(double v, int digits, const char* none);

// `v` as a JSON number; null where it is not finite, since JSON has no infinity.
nlohmann::json Number(double v);

// Shows how far a pass over the input is, as "pcm-dump-scan: <what><n>%" on stderr, only when
// stderr is a terminal and the work takes more than a second.
class Progress {
  public:
    // `total` is the work in frames (0: unknown, nothing is shown); `what` comes before the share.
    Progress(int64_t total, const char* what);
    void Add(int64_t frames) { Update(done_ + frames); }
    void Update(int64_t done);
    // Clears the line, if one was shown.
    void Done();

  private:
    int64_t total_;
    int64_t done_ = 0;
    const char* what_;
    bool on_;
    size_t shown_ = 0;  // the length of the line shown, 0 while none is
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace scan
