// Writes a dump and returns from main right after closing it: what a short-lived tool does.
// Usage: exit_drain_helper PATH BLOCKS SEED.
// Block b holds Pattern(1000 + (b * 37) % 3000, SEED + b).
#include <stdio.h>
#include <stdlib.h>

#include "pattern.h"
#include "pcm_dump_cust.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PATH BLOCKS SEED\n", argv[0]);
        return 2;
    }
    const unsigned blocks = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
    const unsigned seed = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
    FILE* fp = AudioDumpFileOpen(argv[1]);
    if (fp == nullptr) return 1;
    for (unsigned b = 0; b < blocks; ++b) {
        std::string block = dumptest::Pattern(1000 + (b * 37) % 3000, seed + b);
        AudioDumpFileWrite(&block[0], static_cast<unsigned>(block.size()), fp);
    }
    AudioDumpFileClose(fp);
    return 0;
}
