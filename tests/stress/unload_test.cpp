// The library loaded with dlopen and unloaded with dlclose while its writer thread runs: the
// thread must go on (it has no way to stop), the dump must still be completed, a later dlopen must
// find the same dump state, and the process must still exit normally. This program is not linked
// to the library; it finds the C entry points by name, as a plug-in host would.

#include "stress_util.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef RUVU_LIBRARY_PATH
#error "RUVU_LIBRARY_PATH must name the built library"
#endif

namespace {

using namespace std::chrono_literals;

using OpenFn = FILE* (*)(const char*);
using WriteFn = void (*)(void*, unsigned int, FILE*);
using CloseFn = void (*)(FILE*);

int ThreadsNamed(const char* name) {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            char comm[32] = {};
            if (FILE* f = fopen(path.c_str(), "r")) {
                if (fgets(comm, sizeof comm, f) != nullptr) {
                    comm[strcspn(comm, "\n")] = '\0';
                    if (strcmp(comm, name) == 0) ++count;
                }
                fclose(f);
            }
        }
        closedir(d);
    }
    return count;
}

// Loads the library, dumps `bytes` to `path` through the C entry points and unloads it again.
void DumpThroughFreshHandle(const std::string& path, std::vector<uint8_t>& bytes) {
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
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    close(fp);
    EXPECT_EQ(dlclose(lib), 0) << dlerror();
}

TEST(Unload, WriterThreadOutlivesDlcloseAndFinishesTheDump) {
    stress::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(ThreadsNamed("pcm_dump"), 0);

    std::vector<uint8_t> first;
    DumpThroughFreshHandle(dir / "first/dump.pcm", first);
    if (HasFatalFailure()) return;
    // The close was only queued when dlclose ran: the writer thread still completes the file.
    EXPECT_TRUE(stress::WaitUntil(
        [&] { return stress::FileSize(dir / "first/dump.pcm") == (long long)first.size(); },
        30s));
    EXPECT_TRUE(stress::ReadFile(dir / "first/dump.pcm") == first);
    EXPECT_EQ(ThreadsNamed("pcm_dump"), 1);

    // Loading it again finds the writer thread already there: no second one is started.
    std::vector<uint8_t> second;
    DumpThroughFreshHandle(dir / "second/dump.pcm", second);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(stress::WaitUntil(
        [&] { return stress::FileSize(dir / "second/dump.pcm") == (long long)second.size(); },
        30s));
    EXPECT_TRUE(stress::ReadFile(dir / "second/dump.pcm") == second);
    EXPECT_EQ(ThreadsNamed("pcm_dump"), 1);
    // Returning from main now runs the exit handlers with the library unloaded: the process must
    // still end with status 0, which the test runner checks.
}

}  // namespace
