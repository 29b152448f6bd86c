// What giving a backlog's memory back costs and gains: one caller thread queues a backlog of
// 1920-byte blocks behind a stalled sink, the sink is released, and the caller goes on writing one
// block per millisecond for three seconds while the writer thread catches up; then it stops, and
// the writer thread goes idle and trims.
//
// The bench defines malloc_trim itself, so that the library's call lands here: with "on" it is
// passed to the C library's and timed, with "off" it does nothing, which is the library without
// the trim. Prints one Markdown table row:
//   | trim | backlog MB | RSS before MB | RSS at peak MB | RSS after MB | trim ms |
//   | caller writes | median us | p99.9 us | max us | max during the trim us |
//
// Usage: pcm_bench_trim on|off BACKLOG_MB DIR
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "stall_sink.h"

namespace {

std::atomic<bool> g_forward{false};
std::atomic<int> g_trims{0};
std::atomic<uint64_t> g_trimStartNs{0}, g_trimEndNs{0};

long RssKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kb;
}

double Percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

}  // namespace

extern "C" int malloc_trim(size_t pad) {
    using Trim = int (*)(size_t);
    static const Trim real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
    g_trimStartNs = bench::NowNs();
    const int result = g_forward && real != nullptr ? real(pad) : 0;
    g_trimEndNs = bench::NowNs();
    ++g_trims;
    return result;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s on|off BACKLOG_MB DIR\n", argv[0]);
        return 2;
    }
    g_forward = strcmp(argv[1], "on") == 0;
    const size_t backlog = strtoull(argv[2], nullptr, 10) << 20;
    dumptest::StallSink sink(std::string(argv[3]) + "/trim.fifo");
    if (!sink.Open()) return 1;
    FILE* const fp = sink.stream();
    std::string block = dumptest::Pattern(1920, 1);
    const auto write = [&] {
        AudioDumpFileWrite(&block[0], static_cast<unsigned>(block.size()), fp);
    };

    const long before = RssKb();
    sink.QueueStallingBlock();
    if (!sink.WaitStalled(std::chrono::seconds(30))) return 1;

    std::atomic<bool> queued{false}, stop{false};
    std::vector<uint64_t> starts, costs;
    starts.reserve(1 << 20);
    costs.reserve(1 << 20);
    // The caller that makes the backlog goes on writing: its own allocator arena is the one
    // that holds the backlog, and the one a trim works through.
    std::thread caller([&] {
        for (size_t done = 0; done < backlog; done += block.size()) write();
        queued = true;
        while (!stop) {
            const uint64_t t0 = bench::NowNs();
            write();
            const uint64_t t1 = bench::NowNs();
            starts.push_back(t0);
            costs.push_back(t1 - t0);
            const struct timespec period = {0, 1000 * 1000};
            nanosleep(&period, nullptr);
        }
    });
    while (!queued) usleep(1000);
    const long peak = RssKb();
    // The writer thread catches up within a fraction of a second; the caller writes on for a few
    // seconds, then stops, and the writer thread goes idle.
    sink.Release(false);
    sleep(3);
    stop = true;
    caller.join();
    const int trimsWhileWriting = g_trims;
    for (int i = 0; i < 30000 && g_trims == 0; ++i) usleep(1000);
    const long after = RssKb();
    sink.Close();
    sink.WaitForEnd(std::chrono::seconds(30));

    const uint64_t trimStart = g_trimStartNs, trimEnd = g_trimEndNs;
    uint64_t duringTrim = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] <= trimEnd && starts[i] + costs[i] >= trimStart) {
            duringTrim = std::max(duringTrim, costs[i]);
        }
    }
    printf("| %s | %zu | %.1f | %.1f | %.1f | %d | %s | %zu | %.1f | %.1f | %.1f | %.1f |\n",
           argv[1], backlog >> 20, before / 1024.0, peak / 1024.0, after / 1024.0,
           trimsWhileWriting,
           g_trims == 0 ? "no trim" : std::to_string((trimEnd - trimStart) / 1e6).c_str(),
           costs.size(), Percentile(costs, 0.5) / 1e3, Percentile(costs, 0.999) / 1e3,
           Percentile(costs, 1.0) / 1e3, duringTrim / 1e3);
    return 0;
}
