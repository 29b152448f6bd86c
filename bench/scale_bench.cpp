// The library at scale and at its edges, each mode printing one Markdown table row:
//   streams N DIR   opens N dumps in DIR without writing them, then one thread writes a 1920-byte
//                   block every 250 us to one of them for 2 s:
//                   | streams | open s | RSS after opening MB | paced writes | p99 us | max us |
//   closes N DIR    opens N dumps in DIR and writes one 1920-byte block to each, then closes them
//                   in a scattered order while another thread writes a 1920-byte block every
//                   250 us to a dump of its own; the time the closes took, and the paced writes'
//                   times while they ran:
//                   | streams | close s | paced writes | p99 us | max us |
//   first DIR       16 threads, one dump each, start together; each writes a 1920-byte block every
//                   2 ms for 2 s (every first write counted):
//                   | threads | worst first write us | steady p99 us | steady max us |
//   large DIR       400 blocks of 1 MiB to one dump, each written once the one before is in the
//                   file (the writer thread keeps up), timing each write and counting this
//                   thread's page faults:
//                   | blocks | median us | max us | page faults |
//   fifo DIR        a dump to a FIFO whose reader takes half its rate (960 of 1920 bytes every
//                   10 ms) beside a dump to a file, both written 1920 bytes every 10 ms for 10 s;
//                   how far the file is behind what was written to it at the end:
//                   | seconds | FIFO reader's share | file dump's lag s |
//
// Usage: pcm_bench_scale streams N DIR | closes N DIR | first DIR | large DIR | fifo DIR
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "pattern.h"
#include "pcm_dump_cust.h"

namespace {

double Percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

void Write(std::string& block, FILE* fp) {
    AudioDumpFileWrite(&block[0], static_cast<unsigned>(block.size()), fp);
}

// Times a 1920-byte block every `periodUs` for `seconds` to `fp`; the calls' durations in ns.
std::vector<uint64_t> Paced(FILE* fp, unsigned periodUs, unsigned seconds, unsigned seed) {
    std::string block = dumptest::Pattern(1920, seed);
    std::vector<uint64_t> took;
    const uint64_t start = bench::NowNs();
    for (uint64_t n = 0; n < uint64_t{seconds} * 1000000 / periodUs; ++n) {
        bench::SleepUntilNs(start + n * periodUs * 1000);
        const uint64_t before = bench::NowNs();
        Write(block, fp);
        took.push_back(bench::NowNs() - before);
    }
    return took;
}

int Streams(unsigned n, const std::string& dir) {
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::vector<FILE*> fps;
    const uint64_t start = bench::NowNs();
    for (unsigned i = 0; i < n; ++i) {
        FILE* fp = AudioDumpFileOpen((dir + "/s" + std::to_string(i) + ".pcm").c_str());
        if (fp == nullptr) {
            fprintf(stderr, "open %u failed\n", i);
            return 1;
        }
        fps.push_back(fp);
    }
    const double openS = static_cast<double>(bench::NowNs() - start) / 1e9;
    const long rss = bench::StatusKb("VmRSS:");
    const std::vector<uint64_t> took = Paced(fps[n / 2], 250, 2, 1);
    printf("| %u | %.2f | %.0f | %zu | %.1f | %.1f |\n", n, openS, rss / 1024.0, took.size(),
           Percentile(took, 0.99) / 1000, Percentile(took, 1.0) / 1000);
    for (FILE* fp : fps) AudioDumpFileClose(fp);
    return 0;
}

// Raises the open-file limit as far as it goes; false if `n` dumps and a few more do not fit.
bool RoomForFiles(unsigned n) {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = files.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > n + 64;
}

int Closes(unsigned n, const std::string& dir) {
    if (!RoomForFiles(n)) {
        fprintf(stderr, "not enough files for %u dumps\n", n);
        return 1;
    }
    std::string block = dumptest::Pattern(1920, 5);
    std::vector<FILE*> fps;
    for (unsigned i = 0; i < n; ++i) {
        FILE* fp = AudioDumpFileOpen((dir + "/c" + std::to_string(i) + ".pcm").c_str());
        if (fp == nullptr) {
            fprintf(stderr, "open %u failed\n", i);
            return 1;
        }
        Write(block, fp);
        fps.push_back(fp);
    }
    FILE* paced = AudioDumpFileOpen((dir + "/paced.pcm").c_str());
    if (paced == nullptr) return 1;
    std::atomic<bool> closing{true};
    std::vector<uint64_t> took;
    std::thread writer([&] {
        std::string own = dumptest::Pattern(1920, 6);
        const uint64_t start = bench::NowNs();
        for (uint64_t k = 0; closing.load(); ++k) {
            bench::SleepUntilNs(start + k * 250 * 1000);
            const uint64_t before = bench::NowNs();
            Write(own, paced);
            took.push_back(bench::NowNs() - before);
        }
    });
    bench::SleepUntilNs(bench::NowNs() + 20 * 1000 * 1000);  // the paced writes are under way
    // A stride coprime with n visits every dump once, far from open order.
    unsigned stride = n / 2 + 1;
    while (std::gcd(stride, n) != 1) ++stride;
    const uint64_t start = bench::NowNs();
    for (unsigned i = 0, at = 0; i < n; ++i, at = (at + stride) % n) AudioDumpFileClose(fps[at]);
    const double closeS = static_cast<double>(bench::NowNs() - start) / 1e9;
    closing.store(false);
    writer.join();
    printf("| %u | %.3f | %zu | %.1f | %.1f |\n", n, closeS, took.size(),
           Percentile(took, 0.99) / 1000, Percentile(took, 1.0) / 1000);
    AudioDumpFileClose(paced);
    return 0;
}

int First(const std::string& dir) {
    constexpr int kThreads = 16;
    std::vector<FILE*> fps;
    for (int t = 0; t < kThreads; ++t) {
        fps.push_back(AudioDumpFileOpen((dir + "/first" + std::to_string(t) + ".pcm").c_str()));
        if (fps.back() == nullptr) return 1;
    }
    std::vector<std::vector<uint64_t>> took(kThreads);
    std::atomic<int> ready{0};
    std::atomic<uint64_t> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (go.load() == 0) {
            }
            bench::SleepUntilNs(go.load());
            took[static_cast<size_t>(t)] = Paced(fps[static_cast<size_t>(t)], 2000, 2, t);
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(bench::NowNs() + 20 * 1000 * 1000);
    for (std::thread& thread : threads) thread.join();
    uint64_t worstFirst = 0;
    std::vector<uint64_t> steady;
    for (const std::vector<uint64_t>& t : took) {
        worstFirst = std::max(worstFirst, t.front());
        steady.insert(steady.end(), t.begin() + 1, t.end());
    }
    printf("| %d | %.1f | %.1f | %.1f |\n", kThreads, worstFirst / 1000.0,
           Percentile(steady, 0.99) / 1000, Percentile(steady, 1.0) / 1000);
    for (FILE* fp : fps) AudioDumpFileClose(fp);
    return 0;
}

int Large(const std::string& dir) {
    const std::string path = dir + "/large.pcm";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    if (fp == nullptr) return 1;
    std::string block = dumptest::Pattern(1u << 20, 3);
    std::string tail = "x";
    std::vector<uint64_t> took;
    long faults = 0;
    off_t expected = 0;
    for (int b = 0; b < 400; ++b) {
        struct rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        const uint64_t start = bench::NowNs();
        Write(block, fp);
        took.push_back(bench::NowNs() - start);
        getrusage(RUSAGE_THREAD, &after);
        faults += after.ru_minflt - before.ru_minflt;
        Write(tail, fp);  // once it is in the file, the block before it has been freed
        expected += static_cast<off_t>(block.size() + tail.size());
        struct stat st;
        while (stat(path.c_str(), &st) != 0 || st.st_size < expected) {
            const struct timespec ms = {0, 200 * 1000};
            nanosleep(&ms, nullptr);
        }
    }
    printf("| 400 | %.1f | %.1f | %ld |\n", Percentile(took, 0.5) / 1000,
           Percentile(took, 1.0) / 1000, faults);
    AudioDumpFileClose(fp);
    return 0;
}

int Fifo(const std::string& dir) {
    const std::string fifoPath = dir + "/half.fifo", path = dir + "/beside.pcm";
    if (mkfifo(fifoPath.c_str(), 0600) != 0) return 1;
    const int reader = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK);
    FILE* fifo = AudioDumpFileOpen(fifoPath.c_str());
    FILE* file = AudioDumpFileOpen(path.c_str());
    if (reader < 0 || fifo == nullptr || file == nullptr) return 1;
    constexpr unsigned kSeconds = 10, kPeriods = kSeconds * 100;
    std::atomic<bool> done{false};
    std::thread player([&] {
        char buf[960];
        const uint64_t start = bench::NowNs();
        for (uint64_t n = 0; !done.load(); ++n) {
            bench::SleepUntilNs(start + n * 10 * 1000 * 1000);
            size_t got = 0;
            while (got < sizeof buf && !done.load()) {
                const ssize_t r = read(reader, buf + got, sizeof buf - got);
                if (r > 0) got += static_cast<size_t>(r);
                if (r <= 0) break;
            }
        }
    });
    std::string a = dumptest::Pattern(1920, 1), b = dumptest::Pattern(1920, 2);
    const uint64_t start = bench::NowNs();
    for (uint64_t n = 0; n < kPeriods; ++n) {
        bench::SleepUntilNs(start + n * 10 * 1000 * 1000);
        Write(a, fifo);
        Write(b, file);
    }
    struct stat st;
    const off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    const double lag = static_cast<double>(off_t{kPeriods} * 1920 - size) / (1920 * 100);
    printf("| %u | 0.5 | %.2f |\n", kSeconds, lag);
    fflush(stdout);
    done.store(true);
    player.join();
    // The FIFO dump stays open: its reader is gone, and exit counts what it still holds.
    AudioDumpFileClose(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "streams" && argc == 4) {
        return Streams(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)), argv[3]);
    }
    if (mode == "closes" && argc == 4) {
        return Closes(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)), argv[3]);
    }
    if (mode == "first" && argc == 3) return First(argv[2]);
    if (mode == "large" && argc == 3) return Large(argv[2]);
    if (mode == "fifo" && argc == 3) return Fifo(argv[2]);
    fprintf(stderr, "usage: %s streams N DIR | closes N DIR | first DIR | large DIR | fifo DIR\n",
            argv[0]);
    return 2;
}
