// Helpers shared by the soak, stall and unload tests: scratch folders, bounded waits, file reads
// and the deterministic byte patterns that let a checker rebuild what a caller wrote.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace stress {

// The bounded waits, scratch folders and file reads of the functional tests, under the names
// used here.
using dumptest::WaitUntil;
using ScratchDir = dumptest::TempDir;

inline long long FileSize(const std::string& path) { return dumptest::SizeOf(path); }

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    const std::string bytes = dumptest::ReadFile(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// splitmix64: cheap, and the same seed always gives the same bytes.
class Prng {
  public:
    explicit Prng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [lo, hi] for picking sizes and streams.
    uint32_t Range(uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(Next() % (static_cast<uint64_t>(hi) - lo + 1));
    }
    void Fill(uint8_t* out, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t v = Next();
            memcpy(out + i, &v, 8);
        }
        if (i < n) {
            const uint64_t v = Next();
            memcpy(out + i, &v, n - i);
        }
    }

  private:
    uint64_t state_;
};

inline uint64_t Mix(uint64_t a, uint64_t b, uint64_t c = 0) {
    Prng p(a * 0x100000001B3ull ^ (b << 20) ^ (c << 40) ^ 0x5bd1e995ull);
    return p.Next();
}

}  // namespace stress
