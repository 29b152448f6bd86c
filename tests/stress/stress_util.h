// The deterministic byte streams of the soak, stall and unload tests, which let a checker rebuild
// what a caller wrote. Scratch folders, bounded waits and file reads are test_util.h's.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace stress {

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
