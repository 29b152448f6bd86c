// Programs that end while the library still has work: what the exit tests run in a process of
// their own. The library logs to stderr (liblog's host default), where the tests read it.
//
// Usage:
//   exit_helper close PATH BLOCKS SEED
//                              dumps BLOCKS blocks to PATH, closes it and returns from main at
//                              once, as a short-lived tool does; block b holds
//                              Pattern(1000 + (b * 37) % 3000, SEED + b).
//   exit_helper handlers DIR   dumps DIR/atexit.pcm and DIR/global.pcm; an exit handler and a
//                              global object's destructor, both set up before the first open,
//                              write each one's last block and close it.
//   exit_helper stuck FIFO DIR dumps DIR/done.pcm and closes it, then dumps into FIFO (which the
//                              test opened for reading and never reads) and returns from main.
// Block contents: dumptest::Pattern(1000, 1) first, then the last block Pattern(1 << 20, 2) for
// "handlers"; Pattern(5000, 3) for done.pcm and, for the FIFO in "stuck", blocks b = 0 to 199 of
// Pattern(1000, 100 + b): small blocks, so that the writer thread sticks in the flush of a full
// stream buffer, with that buffer's bytes still pending.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pattern.h"
#include "pcm_dump_cust.h"

namespace {

void Write(const std::string& block, FILE* fp) {
    AudioDumpFileWrite(const_cast<char*>(block.data()), static_cast<unsigned>(block.size()), fp);
}

FILE* g_atexitDump;

void FinishAtExit() {
    Write(dumptest::Pattern(1 << 20, 2), g_atexitDump);
    AudioDumpFileClose(g_atexitDump);
}

// Built before main, after the library has been loaded; destroyed at exit.
struct GlobalDump {
    FILE* fp = nullptr;
    ~GlobalDump() {
        if (fp == nullptr) return;
        Write(dumptest::Pattern(1 << 20, 2), fp);
        AudioDumpFileClose(fp);
    }
} g_globalDump;

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "close" && argc == 5) {
        const unsigned blocks = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
        const unsigned seed = static_cast<unsigned>(strtoul(argv[4], nullptr, 10));
        FILE* fp = AudioDumpFileOpen(argv[2]);
        if (fp == nullptr) return 1;
        for (unsigned b = 0; b < blocks; ++b) Write(dumptest::Pattern(1000 + (b * 37) % 3000, seed + b), fp);
        AudioDumpFileClose(fp);
        return 0;
    }
    if (mode == "handlers" && argc == 3) {
        atexit(FinishAtExit);
        const std::string dir = argv[2];
        g_atexitDump = AudioDumpFileOpen((dir + "/atexit.pcm").c_str());
        g_globalDump.fp = AudioDumpFileOpen((dir + "/global.pcm").c_str());
        if (g_atexitDump == nullptr || g_globalDump.fp == nullptr) return 1;
        Write(dumptest::Pattern(1000, 1), g_atexitDump);
        Write(dumptest::Pattern(1000, 1), g_globalDump.fp);
        return 0;
    }
    if (mode == "stuck" && argc == 4) {
        FILE* done = AudioDumpFileOpen((std::string(argv[3]) + "/done.pcm").c_str());
        if (done == nullptr) return 1;
        Write(dumptest::Pattern(5000, 3), done);
        AudioDumpFileClose(done);
        FILE* fifo = AudioDumpFileOpen(argv[2]);
        if (fifo == nullptr) return 1;
        for (unsigned b = 0; b < 200; ++b) Write(dumptest::Pattern(1000, 100 + b), fifo);
        AudioDumpFileClose(fifo);
        return 0;
    }
    fprintf(stderr, "usage: %s close PATH BLOCKS SEED | handlers DIR | stuck FIFO DIR\n", argv[0]);
    return 2;
}
