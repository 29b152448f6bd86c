// What giving a backlog's memory back costs a caller and gains the process: one caller thread
// queues a backlog of 1920-byte blocks behind a stalled sink, the sink is released, and the caller
// goes on writing one block every 250 microseconds for five seconds while the writer thread
// catches up and the backlog's memory goes back to the system; then it stops. Prints one Markdown
// table row:
//   | backlog MB | RSS before MB | RSS at peak MB | RSS after MB | caller writes | median us |
//   | p99.9 us | max us |
// "after" is taken once the caller has stopped and the writer thread has had a moment to finish.
//
// Usage: pcm_bench_trim BACKLOG_MB DIR
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "stall_sink.h"

namespace {

double Percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BACKLOG_MB DIR\n", argv[0]);
        return 2;
    }
    const size_t backlog = strtoull(argv[1], nullptr, 10) << 20;
    dumptest::StallSink sink(std::string(argv[2]) + "/trim.fifo");
    if (!sink.Open()) return 1;
    FILE* const fp = sink.stream();
    std::string block = dumptest::Pattern(1920, 1);
    const auto write = [&] {
        AudioDumpFileWrite(&block[0], static_cast<unsigned>(block.size()), fp);
    };

    const long before = bench::StatusKb("VmRSS:");
    sink.QueueStallingBlock();
    if (!sink.WaitStalled(std::chrono::seconds(30))) return 1;

    std::atomic<bool> queued{false}, stop{false};
    std::vector<uint64_t> costs, starts;
    costs.reserve(1 << 20);
    starts.reserve(1 << 20);
    // The caller that makes the backlog goes on writing at an audio thread's pace while the
    // backlog is written and its memory goes back.
    std::thread caller([&] {
        for (size_t done = 0; done < backlog; done += block.size()) write();
        queued = true;
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop) {
            const uint64_t t0 = bench::NowNs();
            write();
            costs.push_back(bench::NowNs() - t0);
            starts.push_back(t0);
            next.tv_nsec += 250 * 1000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });
    while (!queued) usleep(1000);
    const long peak = bench::StatusKb("VmRSS:");
    const uint64_t released = bench::NowNs();
    sink.Release(false);
    sleep(5);
    stop = true;
    caller.join();
    usleep(200 * 1000);
    const long after = bench::StatusKb("VmRSS:");
    sink.Close();
    sink.WaitForEnd(std::chrono::seconds(30));

    if (getenv("RUVU_TRIM_DETAIL") != nullptr) {
        std::vector<size_t> order(costs.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return costs[a] > costs[b]; });
        for (size_t i = 0; i < 8 && i < order.size(); ++i) {
            fprintf(stderr, "  %.1f us at %.1f ms after the release\n", costs[order[i]] / 1e3,
                    (static_cast<double>(starts[order[i]]) - static_cast<double>(released)) / 1e6);
        }
    }
    const double worstMs = Percentile(costs, 1.0) / 1e6;
    const double keptMb = (after - before) / 1024.0;
    printf("| %zu | %.1f | %.1f | %.1f | %zu | %.1f | %.1f | %.1f |\n", backlog >> 20,
           before / 1024.0, peak / 1024.0, after / 1024.0, costs.size(),
           Percentile(costs, 0.5) / 1e3, Percentile(costs, 0.999) / 1e3,
           Percentile(costs, 1.0) / 1e3);
    bench::Summary(
        bench::Format("give-back of a %zu MB backlog, a caller writing every 250 µs",
                      backlog >> 20),
        bench::Format("worst write %.2f ms; RSS after %.1f MB above before", worstMs, keptMb),
        "≤ 2 ms; ≤ 100 MB", worstMs <= 2.0 && keptMb <= 100.0);
    return 0;
}
