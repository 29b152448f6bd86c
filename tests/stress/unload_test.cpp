// The library loaded with dlopen and unloaded with dlclose while its writer thread runs: the
// thread must go on (it has no way to stop), the dump must still be completed, a later dlopen must
// find the same dump state, and the process must still exit normally. This program is not linked
// to the library; it finds the C entry points by name, as a plug-in host would.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stress_util.h"
#include "test_util.h"

#ifndef RUVU_LIBRARY_PATH
#error "RUVU_LIBRARY_PATH must name the built library"
#endif

namespace {

using namespace std::chrono_literals;

using OpenFn = FILE* (*)(const char*);
using WriteFn = void (*)(void*, unsigned int, FILE*);
using CloseFn = void (*)(FILE*);

// Loads the library, dumps `bytes` to `path` through the C entry points and unloads it again.
void DumpThroughFreshHandle(const std::string& path, std::string& bytes) {
    void* lib = dlopen(RUVU_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open = reinterpret_cast<OpenFn>(dlsym(lib, "audio_dump_file_open"));
    auto write = reinterpret_cast<WriteFn>(dlsym(lib, "audio_dump_file_write"));
    auto close = reinterpret_cast<CloseFn>(dlsym(lib, "audio_dump_file_close"));
    ASSERT_TRUE(open != nullptr && write != nullptr && close != nullptr) << dlerror();

    FILE* fp = open(path.c_str());
    ASSERT_NE(fp, nullptr);
    stress::Prng p(bytes.size() + 7);
    for (int i = 0; i < 64; ++i) {
        std::vector<uint8_t> block(p.Range(1, 8192));
        p.Fill(block.data(), block.size());
        write(block.data(), static_cast<unsigned int>(block.size()), fp);
        bytes.append(block.begin(), block.end());
    }
    close(fp);
    EXPECT_EQ(dlclose(lib), 0) << dlerror();
}

TEST(Unload, WriterThreadOutlivesDlcloseAndFinishesTheDump) {
    dumptest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(dumptest::ThreadsNamed("pcm_dump"), 0u);

    // The first round starts the writer thread; the second loads the library again and must find
    // it already there, so that no second one is started. In both, the close was only queued when
    // dlclose ran: the writer thread still completes the file.
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const std::string path = dir / (std::string(round) + "/dump.pcm");
        std::string bytes;
        DumpThroughFreshHandle(path, bytes);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(dumptest::FileHolds(path, bytes));
        EXPECT_EQ(dumptest::ThreadsNamed("pcm_dump"), 1u);
    }
    // Returning from main now runs the exit handlers with the library unloaded: the process must
    // still end with status 0, which the test runner checks.
}

}  // namespace
