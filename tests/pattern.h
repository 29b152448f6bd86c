// Reproducible block contents, shared by the tests and the helper programs they start.
#pragma once

#include <stddef.h>

#include <string>

namespace dumptest {

// `n` bytes of a pattern that differs from seed to seed: a misplaced or repeated block shows.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A numbered block is kNumberedBlockSize bytes, each 8-byte word of which holds the block's
// number: a dump of them shows at a glance which block is missing or repeated.
constexpr size_t kNumberedBlockSize = 64;

}  // namespace dumptest
