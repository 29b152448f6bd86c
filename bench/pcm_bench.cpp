// Scenario benchmarks of the dump library, one scenario per process (the library's state is
// process-wide and never goes back): each prints its rows of the report as Markdown.
//
//   pcm_bench pace THREADS PERIOD_US PERIODS rotate|block   producer cost at a caller's pace
//   pcm_bench rivals THREADS PERIODS OUTDIR [library]       lockstep callers, every design
//   pcm_bench stall OUTDIR                                  caller while the sink does not drain
//   pcm_bench burst OUTDIR                                  256 MiB as fast as it goes, every
//   design pcm_bench drain OUTDIR                                  bytes/s reaching a file
//   pcm_bench wake OUTDIR                                   signals and wake-ups
//   pcm_bench profile N                                     a loop to count under callgrind
//   pcm_bench kill OUTDIR                                   bytes lost when a paced host is killed
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <memory>
#include <thread>

#include "bench_common.h"
#include "pcm_dump_cust.h"
#include "rivals.h"
#include "stall_sink.h"

using bench::CallerBuffer;
using bench::Floor;
using bench::Samples;
using bench::Ticks;

// Every pthread_cond_signal of the process, the library's included, is counted here.
static std::atomic<long> g_condSignals{0};
extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
    using Fn = int (*)(pthread_cond_t*);
    static Fn real = reinterpret_cast<Fn>(dlvsym(RTLD_NEXT, "pthread_cond_signal", "GLIBC_2.3.2"));
    if (real == nullptr) real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
    g_condSignals.fetch_add(1, std::memory_order_relaxed);
    return real(cond);
}

namespace {

const uint32_t kSizes[] = {960, 1920, 7680, 65536};
constexpr int kSizeCount = 4;

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}
const char* Verdict(bool ok) {
    return ok ? "yes" : "**no**";
}

std::string Fmt(double ns) {
    char b[64];
    if (ns >= 1e9)
        snprintf(b, sizeof b, "%.2f s", ns / 1e9);
    else if (ns >= 1e6)
        snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
    else if (ns >= 1e4)
        snprintf(b, sizeof b, "%.1f µs", ns / 1e3);
    else
        snprintf(b, sizeof b, "%.0f ns", ns);
    return b;
}

// A time for the rivals' table, in µs up to a millisecond, so that a row reads in one unit.
std::string FmtUs(double ns) {
    if (ns >= 1e6) return Fmt(ns);
    char b[64];
    snprintf(b, sizeof b, ns >= 1e4 ? "%.1f µs" : "%.2f µs", ns / 1e3);
    return b;
}

std::string FmtRate(double bytesPerSec) {
    char b[64];
    snprintf(b, sizeof b, "%.2f GB/s", bytesPerSec / 1e9);
    return b;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void WaitForSize(const std::string& path, off_t size) {
    while (FileSize(path) < size) usleep(50);
}

// ---------------------------------------------------------------------------------------------
// pace: one call of each kind per period, the order rotating through all six permutations.

enum Kind { kLib, kFloor, kFwrite, kKinds };

struct PaceThread {
    Samples s[kSizeCount][kKinds];
};

void PaceWorker(int index, int periods, uint64_t periodNs, bool rotate, FILE* libFp, Floor* floor,
                FILE* floorFp, const char* outdir, PaceThread* out) {
    char path[512];
    snprintf(path, sizeof path, "%s/pace_ref_%d_%d.raw", outdir, getpid(), index);
    FILE* ref = fopen(path, "wb");
    unlink(path);
    std::vector<std::unique_ptr<CallerBuffer>> bufs;
    for (uint32_t s : kSizes) bufs.emplace_back(new CallerBuffer(s, static_cast<unsigned>(index)));
    static const int kPerm[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                    {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

    // Threads start out of phase with one another, as independent callers would.
    uint64_t next = bench::NowNs() + periodNs * static_cast<uint64_t>(index + 1) / 9;
    const int warm = 100;
    const int blocks = rotate ? 1 : kSizeCount;
    const int perBlock = rotate ? periods : periods / kSizeCount;
    long refCalls = 0;
    for (int b = 0; b < blocks; ++b) {
        for (int k = -warm; k < perBlock; ++k) {
            bench::SleepUntilNs(next);
            next += periodNs;
            const int si = rotate ? ((k + warm) % kSizeCount) : b;
            const uint32_t size = kSizes[si];
            void* data = bufs[si]->data;
            // In rotate mode every size must meet every order, so the order moves once per round.
            const int* order = kPerm[(rotate ? (k + warm) / kSizeCount : k + warm) % 6];
            for (int o = 0; o < 3; ++o) {
                const int kind = order[o];
                uint64_t t0, t1;
                if (kind == kLib) {
                    t0 = Ticks();
                    AudioDumpFileWrite(data, size, libFp);
                    t1 = Ticks();
                } else if (kind == kFloor) {
                    t0 = Ticks();
                    floor->Write(data, size, floorFp);
                    t1 = Ticks();
                } else {
                    t0 = Ticks();
                    fwrite(data, 1, size, ref);
                    t1 = Ticks();
                    // Keep the reference file small: overwrite it from the start now and then.
                    if (++refCalls % 256 == 0) rewind(ref);
                }
                if (k >= 0) out->s[si][kind].AddTicks(t1 - t0);
            }
        }
    }
    fclose(ref);
}

// The samples of one size and one kind of call, of every caller.
using PaceSamples = std::array<std::array<Samples, kKinds>, kSizeCount>;

// One process's share of a pace run: its callers' samples, merged into `out`. With `swap`, the
// writer thread and the floor's consumer trade the two CPUs they are kept on.
int PaceOnce(int threads, int periodUs, int periods, bool rotate, bool swap, const char* outdir,
             PaceSamples* out) {
    Floor floor;
    // The writer's sink is /dev/null here: the caller's cost does not depend on it (see stall).
    FILE* libFp = AudioDumpFileOpen("/dev/null");
    FILE* floorFp = fopen("/dev/null", "wb");
    if (libFp == nullptr || floorFp == nullptr) return 1;
    // A caller's copy lands in lines that the consumer read when it wrote the earlier blocks out,
    // so what it costs depends on how far the consumer's core is from the caller's: left to the
    // scheduler, the writer thread and the floor's consumer land at different distances from the
    // caller, and that, not the design, would decide the ratio (see docs/benchmarks.md). So each
    // is kept on one of the last two CPUs, and half of the processes swap them. (On one CPU
    // together they would be fair in distance, but they poll at the same pace and one would
    // preempt the other while it holds its lock.)
    int cpus[2];
    if (bench::LastAllowedCpus(cpus)) {
        const int writerCpu = cpus[swap ? 1 : 0], floorCpu = cpus[swap ? 0 : 1];
        if (!bench::PinThread(bench::WriterTid(), writerCpu) || !floor.PinConsumer(floorCpu)) {
            fprintf(stderr, "pace: could not keep the consumers on CPUs %d and %d\n", writerCpu,
                    floorCpu);
        }
    }
    bench::TicksPerNs();
    bench::TimerOverheadTicks();
    usleep(20000);  // the writer thread reaches its poll phase
    const long signals0 = g_condSignals.load();

    std::vector<PaceThread> res(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back(PaceWorker, i, periods, static_cast<uint64_t>(periodUs) * 1000, rotate,
                        libFp, &floor, floorFp, outdir, &res[static_cast<size_t>(i)]);
    }
    for (auto& t : ts) t.join();
    fprintf(stderr, "pace %d threads %d µs, process %d: %ld condition signals during the run\n",
            threads, periodUs, getpid(), g_condSignals.load() - signals0);
    for (auto& r : res) {
        for (int si = 0; si < kSizeCount; ++si) {
            for (int k = 0; k < kKinds; ++k) (*out)[si][k].Append(r.s[si][k]);
        }
    }
    AudioDumpFileClose(libFp);
    return 0;
}

// The run is split between kPaceProcesses processes, one after another, each with the library
// and the floor fresh, and their samples are pooled: where the callers and the memory land is
// settled once per process, and in one process alone that draw moves a median by more than the
// goal's margin (see docs/benchmarks.md). An even count, for the consumers' CPU swap.
constexpr int kPaceProcesses = 4;

int Pace(int threads, int periodUs, int periods, bool rotate, const char* outdir) {
    PaceSamples all;
    for (int p = 0; p < kPaceProcesses; ++p) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            close(fds[0]);
            FILE* out = fdopen(fds[1], "wb");
            PaceSamples mine;
            bool ok = out != nullptr && PaceOnce(threads, periodUs, periods / kPaceProcesses,
                                                 rotate, p % 2 == 1, outdir, &mine) == 0;
            for (auto& size : mine) {
                for (Samples& kind : size) {
                    const uint64_t n = kind.ns.size();
                    ok = ok && fwrite(&n, sizeof n, 1, out) == 1 &&
                         fwrite(kind.ns.data(), sizeof(double), n, out) == n;
                }
            }
            ok = out != nullptr && fclose(out) == 0 && ok;
            exit(ok ? 0 : 1);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "rb");
        bool ok = in != nullptr;
        for (auto& size : all) {
            for (Samples& kind : size) {
                uint64_t n = 0;
                ok = ok && fread(&n, sizeof n, 1, in) == 1;
                std::vector<double> part(ok ? n : 0);
                ok = ok && fread(part.data(), sizeof(double), part.size(), in) == part.size();
                kind.ns.insert(kind.ns.end(), part.begin(), part.end());
            }
        }
        if (in != nullptr) fclose(in);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            !ok) {
            fprintf(stderr, "pace: process %d of the run failed\n", p + 1);
            return 1;
        }
    }

    char pace[64];
    if (periodUs >= 1000)
        snprintf(pace, sizeof pace, "%d ms", periodUs / 1000);
    else
        snprintf(pace, sizeof pace, "%d µs", periodUs);
    bool allMet = true;
    double worstMedian = 0, worstTail = 0;
    for (int si = 0; si < kSizeCount; ++si) {
        Samples* m = all[si].data();
        const double lm = m[kLib].Pct(0.5), fm = m[kFloor].Pct(0.5), wm = m[kFwrite].Pct(0.5);
        const double lp = m[kLib].Pct(0.999), fp = m[kFloor].Pct(0.999), wp = m[kFwrite].Pct(0.999);
        const bool goal = Ratio(lm, fm) <= 1.2 && Ratio(lp, fp) <= 1.5;
        allMet = allMet && goal;
        worstMedian = std::max(worstMedian, Ratio(lm, fm));
        worstTail = std::max(worstTail, Ratio(lp, fp));
        printf("| %s | %d | %u | %s | %s | %.2f | %s | %s | %.2f | %s | %s | %zu | %s |\n", pace,
               threads, kSizes[si], Fmt(lm).c_str(), Fmt(fm).c_str(), Ratio(lm, fm),
               Fmt(lp).c_str(), Fmt(fp).c_str(), Ratio(lp, fp), Fmt(wm).c_str(), Fmt(wp).c_str(),
               m[kLib].ns.size(), Verdict(goal));
    }
    bench::Summary(
        bench::Format("producer at %s, %d thread%s, 960 B to 64 KiB", pace, threads,
                      threads == 1 ? "" : "s"),
        bench::Format("median up to %.2f×, p99.9 up to %.2f× the floor's", worstMedian, worstTail),
        "≤ 1.2×, ≤ 1.5×", allMet);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// rivals: THREADS callers in lockstep, each with a stream of its own in every design, waking at
// the same instant every 10 ms and making one call of each design in an order that rotates every
// two periods; the block alternates between 1920 and 7680 bytes period by period. The callers
// run SCHED_FIFO when the process may set it, as audio threads do.

struct FloorDesign : bench::Design {
    Floor floor;
    const char* Name() const override { return "floor"; }
    void* Open(const char*) override { return fopen("/dev/null", "wb"); }
    void Write(const void* d, uint32_t s, void* h) override {
        floor.Write(d, s, static_cast<FILE*>(h));
    }
    // Through the consumer: blocks still queued for the stream must not meet a closed FILE.
    void Close(void* h) override { floor.Close(static_cast<FILE*>(h)); }
};

const uint32_t kRivalSizes[] = {1920, 7680};

// One cell of the rivals' table that scripts/bench.sh assembles: design, column, text.
void RivalFigure(const std::string& design, const std::string& column, const std::string& text) {
    if (FILE* f = bench::DataFile("rivals.csv")) {
        fprintf(f, "%s,%s,%s\n", design.c_str(), column.c_str(), text.c_str());
        fclose(f);
    }
}

// The distribution of a design's call times for the latency picture: rows of design, time in
// µs and the share of calls that took at least that long, at every rank of the slowest 200
// calls and at ranks 2 % apart below them.
void WriteLatencyCurve(const std::string& design, Samples& s) {
    FILE* f = bench::DataFile("latency16.csv");
    if (f == nullptr) return;
    s.Pct(0.5);  // sorts
    const size_t n = s.ns.size();
    double last = static_cast<double>(n) * 2;
    for (size_t i = 0; i < n; ++i) {
        const double atLeast = static_cast<double>(n - i);
        if (atLeast > 200 && atLeast * 1.02 > last) continue;
        last = atLeast;
        fprintf(f, "%s,%.4f,%.6g\n", design.c_str(), s.ns[i] / 1e3,
                atLeast / static_cast<double>(n));
    }
    fclose(f);
}

int Rivals(int threads, int periods, const char* outdir, bool libraryOnly) {
    // Each design by the name the data files give it (bench::MakeDesign's, and the floor).
    std::vector<std::string> keys = {"library"};
    std::vector<std::unique_ptr<bench::Design>> designs;
    designs.emplace_back(bench::MakeDesign("library"));
    if (!libraryOnly) {
        designs.emplace_back(new FloorDesign);
        keys.push_back("floor");
        for (const char* n : {"fwrite", "naive", "ring-drop", "ring-block", "ring-poll"}) {
            designs.emplace_back(bench::MakeDesign(n));
            keys.push_back(n);
        }
    }
    const int kinds = static_cast<int>(designs.size());
    const int ringIndex = libraryOnly ? -1 : 4;  // the signalling ring that drops on full
    // Every queued design writes to /dev/null (the caller's cost does not depend on the sink);
    // plain fwrite writes a real file, rewound now and then to stay small.
    std::vector<std::vector<void*>> handles(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < kinds; ++k) {
            std::string path = "/dev/null";
            if (std::string(designs[static_cast<size_t>(k)]->Name()) == "plain fwrite") {
                path = std::string(outdir) + "/rival_fwrite_" + std::to_string(t) + ".raw";
            }
            void* h = designs[static_cast<size_t>(k)]->Open(path.c_str());
            if (h == nullptr) return 1;
            if (path != "/dev/null") unlink(path.c_str());
            handles[static_cast<size_t>(t)].push_back(h);
        }
    }
    bench::TicksPerNs();
    bench::TimerOverheadTicks();
    usleep(50000);

    // samples[thread][size][kind]
    std::vector<std::vector<std::vector<Samples>>> samples(
        static_cast<size_t>(threads),
        std::vector<std::vector<Samples>>(2, std::vector<Samples>(static_cast<size_t>(kinds))));
    std::atomic<int> realtime{0};
    constexpr uint64_t kPeriodNs = 10000000;
    const uint64_t start = bench::NowNs() + 100000000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            struct sched_param sp = {};
            sp.sched_priority = 10;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) ++realtime;
            std::vector<std::unique_ptr<CallerBuffer>> bufs;
            for (uint32_t size : kRivalSizes) {
                bufs.emplace_back(new CallerBuffer(size, static_cast<unsigned>(t)));
            }
            auto& mine = samples[static_cast<size_t>(t)];
            const auto& hs = handles[static_cast<size_t>(t)];
            long fwriteCalls = 0;
            const int warm = 20;
            for (int p = -warm; p < periods; ++p) {
                bench::SleepUntilNs(start + static_cast<uint64_t>(p + warm) * kPeriodNs);
                const int si = (p + warm) % 2;
                const uint32_t size = kRivalSizes[si];
                const void* data = bufs[static_cast<size_t>(si)]->data;
                for (int o = 0; o < kinds; ++o) {
                    const int k = (o + (p + warm) / 2) % kinds;
                    bench::Design* d = designs[static_cast<size_t>(k)].get();
                    const uint64_t t0 = Ticks();
                    d->Write(data, size, hs[static_cast<size_t>(k)]);
                    const uint64_t t1 = Ticks();
                    // The warm-up's periods are not counted, but for each thread's first write
                    // to each design: an audio thread's first callback is where a stall is heard.
                    if (p >= 0 || p == -warm)
                        mine[static_cast<size_t>(si)][static_cast<size_t>(k)].AddTicks(t1 - t0);
                    if (d->Name()[0] == 'p' && ++fwriteCalls % 256 == 0) {
                        rewind(static_cast<FILE*>(hs[static_cast<size_t>(k)]));
                    }
                }
            }
        });
    }
    for (auto& t : ts) t.join();

    const bool fifo = realtime.load() == threads;
    for (int si = 0; si < 2; ++si) {
        std::vector<Samples> merged(static_cast<size_t>(kinds));
        for (auto& th : samples) {
            for (int k = 0; k < kinds; ++k) {
                merged[static_cast<size_t>(k)].Append(
                    th[static_cast<size_t>(si)][static_cast<size_t>(k)]);
            }
        }
        double ring50 = 0, ring99 = 0, ring999 = 0;
        if (ringIndex >= 0) {
            Samples& r = merged[static_cast<size_t>(ringIndex)];
            ring50 = r.Pct(0.5);
            ring99 = r.Pct(0.99);
            ring999 = r.Pct(0.999);
        }
        for (int k = 0; k < kinds; ++k) {
            Samples& m = merged[static_cast<size_t>(k)];
            const double p50 = m.Pct(0.5), p99 = m.Pct(0.99), p999 = m.Pct(0.999);
            std::string vsRing = "", goal = "";
            if (k == 0 && ringIndex >= 0) {
                char b[96];
                snprintf(b, sizeof b, "%.2f / %.2f / %.2f", Ratio(p50, ring50), Ratio(p99, ring99),
                         Ratio(p999, ring999));
                vsRing = b;
                char g[160];
                if (threads >= 16) {
                    const bool ok = Ratio(p99, ring99) <= 1.2 && Ratio(p999, ring999) <= 1.5;
                    snprintf(g, sizeof g, "p99 ≤ 1.2×, p99.9 ≤ 1.5× the ring's: %s", Verdict(ok));
                    bench::Summary(
                        bench::Format("%d lockstep streams, %u B", threads, kRivalSizes[si]),
                        bench::Format("p99 %.2f×, p99.9 %.2f× the signalling ring's",
                                      Ratio(p99, ring99), Ratio(p999, ring999)),
                        "≤ 1.2×, ≤ 1.5×", ok);
                } else {
                    const bool ok = p50 <= ring50;
                    snprintf(g, sizeof g, "p50 ≤ the ring's: %s", Verdict(ok));
                    bench::Summary(
                        bench::Format("%d lockstep stream%s, %u B", threads,
                                      threads == 1 ? "" : "s", kRivalSizes[si]),
                        bench::Format("p50 %.2f× the signalling ring's", Ratio(p50, ring50)),
                        "≤ 1×", ok);
                }
                goal = g;
            }
            printf("| %d%s | %u | %s | %s | %s | %s | %s | %s | %s |\n", threads,
                   fifo ? " (FIFO)" : "", kRivalSizes[si], designs[static_cast<size_t>(k)]->Name(),
                   Fmt(p50).c_str(), Fmt(p99).c_str(), Fmt(p999).c_str(), Fmt(m.Max()).c_str(),
                   vsRing.c_str(), goal.c_str());
        }
        if (!libraryOnly && kRivalSizes[si] == 7680) {
            for (int k = 0; k < kinds; ++k) {
                Samples& m = merged[static_cast<size_t>(k)];
                const std::string& key = keys[static_cast<size_t>(k)];
                const bool tail16 = threads >= 16;
                RivalFigure(key, bench::Format("streams%d", threads),
                            FmtUs(m.Pct(tail16 ? 0.99 : 0.5)) + " / " + FmtUs(m.Pct(0.999)));
                if (tail16) WriteLatencyCurve(key, m);
            }
        }
    }
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < kinds; ++k) {
            designs[static_cast<size_t>(k)]->Close(
                handles[static_cast<size_t>(t)][static_cast<size_t>(k)]);
        }
    }
    fprintf(stderr, "rivals %d threads: SCHED_FIFO %s\n", threads, fifo ? "set" : "not set");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Holds the writer thread in fwrite on `gate`, the tests' stall sink, which must not be draining:
// queues one block larger than the pipe and waits until the pipe is full.
void StallWriter(dumptest::StallSink& gate) {
    gate.QueueStallingBlock();
    gate.WaitStalled(std::chrono::seconds(60));
    usleep(2000);
}

// Resident anonymous memory: the library's blocks live in mappings of its own, which the C
// library's heap figures do not see. The allocator's free pages are given back first, so that the
// floor's blocks land in fresh pages as the library's do.
struct Heap {
    size_t bytes;
};
Heap HeapNow() {
    malloc_trim(0);
    return {static_cast<size_t>(std::max(0L, bench::StatusKb("RssAnon:"))) * 1024};
}

// The stall for a rival: its stream on a FIFO that nobody reads, its writer thread held inside
// the write of a block four times the pipe's size; then a caller writes 1920 B every 250 µs for
// `holdMs`, after which a reader drains the FIFO until the stream is closed.
bool StallRival(bench::Design& d, const std::string& path, int holdMs, Samples& s,
                uint64_t* dropped) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) return false;
    const int rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (rfd < 0) return false;
    const int capacity = fcntl(rfd, F_GETPIPE_SZ);
    void* h = d.Open(path.c_str());
    if (h == nullptr || capacity <= 0) return false;
    const uint64_t dropped0 = d.Dropped();
    {
        CallerBuffer big(static_cast<size_t>(capacity) * 4, 1);
        d.Write(big.data, static_cast<uint32_t>(capacity) * 4, h);
        int queued = 0;
        while (ioctl(rfd, FIONREAD, &queued) == 0 && queued < capacity) usleep(1000);
        usleep(2000);
    }
    const uint64_t start = bench::NowNs();
    const uint64_t release = start + static_cast<uint64_t>(holdMs) * 1000000;
    std::thread reader([&] {
        bench::SleepUntilNs(release);
        std::vector<char> sink(1 << 16);
        for (;;) {
            const ssize_t n = read(rfd, sink.data(), sink.size());
            if (n == 0) break;
            if (n < 0) usleep(100);
        }
    });
    CallerBuffer buf(1920, 5);
    uint64_t next = start;
    while (bench::NowNs() < release) {
        bench::SleepUntilNs(next);
        next += 250000;
        const uint64_t t0 = Ticks();
        d.Write(buf.data, 1920, h);
        s.AddTicks(Ticks() - t0);
    }
    *dropped = d.Dropped() - dropped0;
    d.Close(h);
    reader.join();
    close(rfd);
    unlink(path.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// burst: 256 MiB in 7680 B blocks from one caller, as fast as it can, until the file holds every
// byte the design accepted; three rounds, the designs' order rotating, median per design.

int Burst(const char* outdir) {
    constexpr uint32_t kSize = 7680;
    constexpr long kBlocks = (256l << 20) / kSize;
    const char* names[] = {"fwrite", "library", "naive", "ring-block", "ring-drop", "ring-poll"};
    constexpr int kDesigns = 6;
    std::vector<std::unique_ptr<bench::Design>> designs;
    for (const char* n : names) designs.emplace_back(bench::MakeDesign(n));
    CallerBuffer buf(kSize, 21);
    std::vector<std::vector<double>> seconds(kDesigns);
    std::vector<double> share(kDesigns, 0);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kDesigns; ++i) {
            const int k = (i + round) % kDesigns;
            bench::Design& d = *designs[static_cast<size_t>(k)];
            const std::string path = std::string(outdir) + "/burst.raw";
            const uint64_t dropped0 = d.Dropped();
            const uint64_t t0 = bench::NowNs();
            void* h = d.Open(path.c_str());
            if (h == nullptr) return 1;
            for (long b = 0; b < kBlocks; ++b) d.Write(buf.data, kSize, h);
            d.Close(h);
            const uint64_t dropped = d.Dropped() - dropped0;
            const off_t expected = static_cast<off_t>(kBlocks * kSize - static_cast<long>(dropped));
            while (FileSize(path) != expected) usleep(100);
            const uint64_t t1 = bench::NowNs();
            unlink(path.c_str());
            seconds[static_cast<size_t>(k)].push_back(static_cast<double>(t1 - t0) / 1e9);
            share[static_cast<size_t>(k)] += static_cast<double>(expected) / (kBlocks * kSize) / 3;
        }
    }
    std::vector<double> med(kDesigns);
    for (int k = 0; k < kDesigns; ++k) {
        std::sort(seconds[static_cast<size_t>(k)].begin(), seconds[static_cast<size_t>(k)].end());
        med[static_cast<size_t>(k)] = seconds[static_cast<size_t>(k)][1];
    }
    for (int k = 0; k < kDesigns; ++k) {
        const double r = Ratio(med[static_cast<size_t>(k)], med[0]);
        std::string goal = "";
        if (k == 1) {
            goal = std::string("≤ 1.0× plain fwrite: ") + Verdict(r <= 1.0);
            bench::Summary("burst of 256 MiB in 7680 B writes, until the file is complete",
                           bench::Format("%.2f× plain fwrite's time", r), "≤ 1.0×", r <= 1.0);
        }
        printf("| %s | %s | %s | %.2f | %.1f %% | %s |\n", designs[static_cast<size_t>(k)]->Name(),
               Fmt(med[static_cast<size_t>(k)] * 1e9).c_str(),
               FmtRate(static_cast<double>(kBlocks * kSize) * share[static_cast<size_t>(k)] /
                       med[static_cast<size_t>(k)])
                   .c_str(),
               r, 100 * share[static_cast<size_t>(k)], goal.c_str());
        const double kept = share[static_cast<size_t>(k)];
        RivalFigure(
            names[k], "burst",
            kept < 0.999 ? bench::Format("%.1f %% kept", 100 * kept) : bench::Format("%.2f", r));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// stall

int Stall(const char* outdir) {
    const std::string dir = outdir;
    dumptest::StallSink libSink(dir + "/stall_lib.fifo");
    if (!libSink.Open()) return 1;
    FILE* fp = libSink.stream();
    bench::TicksPerNs();
    bench::TimerOverheadTicks();
    StallWriter(libSink);
    const int tid = bench::WriterTid();
    const std::string wchan = bench::Wchan(tid);

    // The reference: plain fwrite from a caller's thread into a pipe that does not drain, at the
    // same pace, released after kHoldMs.
    constexpr int kHoldMs = 1000;
    constexpr uint32_t kSize = 1920;
    constexpr uint64_t kPeriodNs = 250000;
    int pfd[2];
    if (pipe(pfd) != 0) return 1;
    FILE* ref = fdopen(pfd[1], "wb");
    Samples refS;
    std::atomic<bool> refDone{false};
    std::thread refThread([&] {
        CallerBuffer buf(kSize, 3);
        uint64_t next = bench::NowNs();
        while (!refDone.load()) {
            bench::SleepUntilNs(next);
            next += kPeriodNs;
            const uint64_t t0 = Ticks();
            fwrite(buf.data, 1, kSize, ref);
            refS.AddTicks(Ticks() - t0);
        }
    });

    // The library's caller, at the same pace, for the same time.
    CallerBuffer buf(kSize, 5);
    Samples libS;
    const uint64_t start = bench::NowNs();
    uint64_t next = start;
    while (bench::NowNs() - start < static_cast<uint64_t>(kHoldMs) * 1000000) {
        bench::SleepUntilNs(next);
        next += kPeriodNs;
        const uint64_t t0 = Ticks();
        AudioDumpFileWrite(buf.data, kSize, fp);
        libS.AddTicks(Ticks() - t0);
    }
    const int stillBuffered = libSink.Buffered();
    // Release the reference: drain its pipe until its thread has seen the end of the run.
    refDone.store(true);
    {
        std::vector<char> sink(1 << 16);
        fcntl(pfd[0], F_SETFL, O_NONBLOCK);
        std::thread drainer([&] {
            while (read(pfd[0], sink.data(), sink.size()) != 0) usleep(100);
        });
        refThread.join();
        fclose(ref);
        drainer.join();
        close(pfd[0]);
    }

    // Memory: resident bytes per queued block beyond its payload, the writer still held.
    Floor floor;
    floor.Hold(true);
    usleep(5000);
    char memRows[2048] = {};
    size_t used = 0;
    std::string memSummary;
    for (uint32_t size : kSizes) {
        const int n = size >= 65536 ? 500 : 4000;
        CallerBuffer src(size, 7);
        const Heap h0 = HeapNow();
        for (int i = 0; i < n; ++i) AudioDumpFileWrite(src.data, size, fp);
        const Heap h1 = HeapNow();
        for (int i = 0; i < n; ++i) floor.Write(src.data, size, nullptr);
        const Heap h2 = HeapNow();
        const double libExtra = static_cast<double>(h1.bytes - h0.bytes) / n - size;
        const double floorExtra = static_cast<double>(h2.bytes - h1.bytes) / n - size;
        used += static_cast<size_t>(
            snprintf(memRows + used, sizeof memRows - used,
                     "| memory | resident bytes per queued %u B block beyond "
                     "its payload (%d blocks) | %.1f B | %.1f B (floor) "
                     "| %.2f | — |\n",
                     size, n, libExtra, floorExtra, Ratio(libExtra, floorExtra)));
        memSummary += bench::Format("%s%u B: %.0f B (floor %.0f B)", memSummary.empty() ? "" : "; ",
                                    size, libExtra, floorExtra);
    }
    floor.Hold(false);

    const double libWorst = libS.Max(), libP999 = libS.Pct(0.999), libMed = libS.Pct(0.5);
    const double held = refS.Max();
    printf(
        "| stall | writer thread in `%s`, FIFO holding %d B after %d ms | %zu writes of %u B every "
        "250 µs | %zu plain fwrite calls | | |\n",
        wchan.c_str(), stillBuffered, kHoldMs, libS.ns.size(), kSize, refS.ns.size());
    printf("| stall | caller's median write | %s | %s | | |\n", Fmt(libMed).c_str(),
           Fmt(refS.Pct(0.5)).c_str());
    printf("| stall | caller's p99.9 write | %s | %s | | |\n", Fmt(libP999).c_str(),
           Fmt(refS.Pct(0.999)).c_str());
    const bool stallOk = libWorst <= 1e6 && libWorst * 100 <= held;
    printf(
        "| stall | caller's worst write vs. time plain fwrite is held | %s | %s | %.5f | "
        "≤ 1 ms and ≥100× below: %s |\n",
        Fmt(libWorst).c_str(), Fmt(held).c_str(), Ratio(libWorst, held), Verdict(stallOk));
    bench::Summary(
        "stalled sink: the caller's worst write",
        bench::Format("%s; plain fwrite held %s", Fmt(libWorst).c_str(), Fmt(held).c_str()),
        "≤ 1 ms and ≥ 100× below plain fwrite's", stallOk);
    RivalFigure("library", "stall", FmtUs(libWorst));
    RivalFigure("fwrite", "stall", Fmt(held));
    printf("%s", memRows);
    bench::Summary("memory: resident bytes per queued block beyond its payload", memSummary,
                   nullptr);

    for (const char* name : {"naive", "ring-drop", "ring-block", "ring-poll"}) {
        std::unique_ptr<bench::Design> d(bench::MakeDesign(name));
        Samples s;
        uint64_t dropped = 0;
        if (!StallRival(*d, dir + "/stall_" + name + ".fifo", kHoldMs, s, &dropped)) return 1;
        char note[96] = "";
        if (dropped > 0)
            snprintf(note, sizeof note, ", %.0f %% of the bytes dropped",
                     100.0 * static_cast<double>(dropped) / (1920.0 * s.ns.size()));
        printf("| stall | caller's median / worst write, %s%s | %s / %s | %s | %.5f | figure |\n",
               d->Name(), note, Fmt(s.Pct(0.5)).c_str(), Fmt(s.Max()).c_str(), Fmt(held).c_str(),
               Ratio(s.Max(), held));
        RivalFigure(name, "stall", FmtUs(s.Max()) + note);
    }

    // Let everything through and wait for the writer to close the FIFO.
    libSink.Release(false /* keep */);
    libSink.Close();
    libSink.WaitForEnd(std::chrono::seconds(10));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// drain

double PlainLoop(const std::string& path, const CallerBuffer& buf, uint32_t size, long blocks) {
    const uint64_t t0 = bench::NowNs();
    FILE* f = fopen(path.c_str(), "wb");
    for (long i = 0; i < blocks; ++i) fwrite(buf.data, 1, size, f);
    fclose(f);
    const uint64_t t1 = bench::NowNs();
    unlink(path.c_str());
    return static_cast<double>(size) * static_cast<double>(blocks) * 1e9 /
           static_cast<double>(t1 - t0);
}

double LibraryBacklog(const std::string& path, dumptest::StallSink& gate, const CallerBuffer& buf,
                      uint32_t size, long blocks) {
    gate.Hold();
    while (gate.Buffered() > 0) usleep(200);
    StallWriter(gate);
    FILE* fp = AudioDumpFileOpen(path.c_str());
    for (long i = 0; i < blocks; ++i) AudioDumpFileWrite(buf.data, size, fp);
    AudioDumpFileClose(fp);
    // Until the writer reaches the backlog it still has the rest of the gate block to write.
    const uint64_t t0 = bench::NowNs();
    gate.Release(false /* keep */);
    WaitForSize(path, static_cast<off_t>(size) * blocks);
    const uint64_t t1 = bench::NowNs();
    unlink(path.c_str());
    return static_cast<double>(size) * static_cast<double>(blocks) * 1e9 /
           static_cast<double>(t1 - t0);
}

int Drain(const char* outdir) {
    const std::string dir = outdir;
    dumptest::StallSink gate(dir + "/drain_gate.fifo");
    if (!gate.Open()) return 1;
    gate.Release(false /* keep */);
    for (uint32_t size : {1920u, 7680u}) {
        const long blocks = (size == 1920 ? 96l : 256l) * 1024 * 1024 / size;
        CallerBuffer buf(size, 9);
        std::vector<double> lib, ref;
        for (int round = 0; round < 3; ++round) {
            const std::string p = dir + "/drain_" + std::to_string(round) + ".raw";
            if (round % 2 == 0) {
                ref.push_back(PlainLoop(p, buf, size, blocks));
                lib.push_back(LibraryBacklog(p, gate, buf, size, blocks));
            } else {
                lib.push_back(LibraryBacklog(p, gate, buf, size, blocks));
                ref.push_back(PlainLoop(p, buf, size, blocks));
            }
        }
        std::sort(lib.begin(), lib.end());
        std::sort(ref.begin(), ref.end());
        const double l = lib[1], r = ref[1];
        printf(
            "| drain | backlog of %ld MB in %u B blocks, median of 3 | %s | %s | %.2f | ≥ 0.8: "
            "%s |\n",
            static_cast<long>(size) * blocks >> 20, size, FmtRate(l).c_str(), FmtRate(r).c_str(),
            Ratio(l, r), Verdict(Ratio(l, r) >= 0.8));
        bench::Summary(bench::Format("drain of a backlog in %u B blocks", size),
                       bench::Format("%s, %.2f× the plain loop", FmtRate(l).c_str(), Ratio(l, r)),
                       "≥ 0.8×", Ratio(l, r) >= 0.8);
    }

    return 0;
}

// ---------------------------------------------------------------------------------------------
// wake

int Wake(const char* outdir) {
    const std::string path = std::string(outdir) + "/wake.raw";
    FILE* fp = AudioDumpFileOpen(path.c_str());
    if (fp == nullptr) return 1;
    int tid = bench::WriterTid();
    for (int i = 0; i < 1000 && tid < 0; ++i) {  // until the writer thread has named itself
        usleep(1000);
        tid = bench::WriterTid();
    }
    CallerBuffer buf(1920, 11);
    constexpr int kWrites = 1000;
    constexpr uint64_t kPeriodNs = 10000000;

    usleep(50000);
    // A continuous stream: one 1920 B block every 10 ms.
    long signalsFirst = 0, signalsRest = 0, callerSwitches = 0;
    const long w0 = bench::VoluntarySwitches(tid);
    uint64_t next = bench::NowNs();
    for (int i = 0; i < kWrites; ++i) {
        bench::SleepUntilNs(next);
        next += kPeriodNs;
        const long s0 = g_condSignals.load(), v0 = bench::ThreadVoluntarySwitches();
        AudioDumpFileWrite(buf.data, 1920, fp);
        const long ds = g_condSignals.load() - s0;
        callerSwitches += bench::ThreadVoluntarySwitches() - v0;
        (i == 0 ? signalsFirst : signalsRest) += ds;
    }
    const long w1 = bench::VoluntarySwitches(tid);
    const uint64_t lastWrite = bench::NowNs();

    // Idle: polling for about ten seconds after the last block is taken, then blocked.
    usleep(1000000);
    const long p0 = bench::VoluntarySwitches(tid);
    const uint64_t pt0 = bench::NowNs();
    usleep(3000000);
    const double pollRate = static_cast<double>(bench::VoluntarySwitches(tid) - p0) * 1e9 /
                            static_cast<double>(bench::NowNs() - pt0);
    bench::SleepUntilNs(lastWrite + 11500000000ull);
    const std::string wchan = bench::Wchan(tid);
    const long b0 = bench::VoluntarySwitches(tid);
    const uint64_t bt0 = bench::NowNs();
    usleep(2000000);
    const double blockRate = static_cast<double>(bench::VoluntarySwitches(tid) - b0) * 1e9 /
                             static_cast<double>(bench::NowNs() - bt0);
    // One write wakes it again.
    const long s0 = g_condSignals.load();
    AudioDumpFileWrite(buf.data, 1920, fp);
    const long wakeSignals = g_condSignals.load() - s0;
    AudioDumpFileClose(fp);
    WaitForSize(path, 1920l * (kWrites + 1));
    unlink(path.c_str());

    const double per1000 = 1000.0 / (kWrites - 1);
    printf(
        "| signals | condition signals per 1000 writes after the first, one 1920 B block every "
        "10 ms (first write: %ld) | %.1f | 0 | | 0: %s |\n",
        signalsFirst, signalsRest * per1000, Verdict(signalsRest == 0));
    {
        bench::Summary("signals, a steady stream of 1920 B every 10 ms",
                       bench::Format("%ld after the first write", signalsRest), "0",
                       signalsRest == 0);
    }
    printf(
        "| signals | caller's voluntary context switches inside the write calls, per 1000 "
        "writes | %.1f | 0 | | figure |\n",
        callerSwitches * 1000.0 / kWrites);
    printf(
        "| signals | writer thread's voluntary context switches per 1000 writes of that "
        "stream | %.0f | 1000 (a poll step each 10 ms) | | figure |\n",
        static_cast<double>(w1 - w0) * 1000.0 / kWrites);
    printf(
        "| wake-ups | writer thread's wake-ups per second, idle and polling | %.1f | 100 | | "
        "figure |\n",
        pollRate);
    printf(
        "| wake-ups | writer thread's wake-ups per second, idle and blocked (in `%s`) | %.2f "
        "| 0 | | figure |\n",
        wchan.c_str(), blockRate);
    printf(
        "| wake-ups | signals sent by the write that wakes the blocked writer | %ld | 1 | | "
        "figure |\n",
        wakeSignals);
    bench::Summary("wake-ups of the idle writer thread",
                   bench::Format("%.1f a second polling, %.2f a second blocked; the write that "
                                 "wakes it sends %ld signal%s",
                                 pollRate, blockRate, wakeSignals, wakeSignals == 1 ? "" : "s"),
                   nullptr);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// kill: a host writes 48 kHz stereo 16-bit, 3840 B every 10 ms, and dies by SIGKILL right after a
// write; the figure is how many of the bytes it wrote are missing from the file. Each run is a
// child process of its own, forked before this process has any thread, so that each design
// starts fresh; the periods differ from round to round, so that a kill falls at other points of
// a stream buffer's fill.

int Kill(const char* outdir) {
    constexpr uint32_t kSize = 3840;
    constexpr int kRounds = 5;
    const char* names[] = {"library", "fwrite", "ring-drop", "ring-poll"};
    constexpr int kDesigns = 4;
    std::vector<std::vector<double>> lost(kDesigns);
    for (int round = 0; round < kRounds; ++round) {
        const long periods = 50 + 7 * round;
        for (int i = 0; i < kDesigns; ++i) {
            const int k = (i + round) % kDesigns;
            const std::string path = std::string(outdir) + "/kill.raw";
            const pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) {
                std::unique_ptr<bench::Design> design(bench::MakeDesign(names[k]));
                CallerBuffer buf(kSize, 23);
                void* h = design->Open(path.c_str());
                if (h == nullptr) _exit(1);
                uint64_t next = bench::NowNs();
                for (long p = 0; p < periods; ++p) {
                    bench::SleepUntilNs(next);
                    next += 10 * 1000 * 1000;
                    design->Write(buf.data, kSize, h);
                }
                raise(SIGKILL);
                _exit(1);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return 1;
            lost[static_cast<size_t>(k)].push_back(
                static_cast<double>(periods * kSize - FileSize(path)));
            unlink(path.c_str());
        }
    }
    for (int k = 0; k < kDesigns; ++k) {
        std::vector<double>& l = lost[static_cast<size_t>(k)];
        std::sort(l.begin(), l.end());
        const double median = l[kRounds / 2], worst = l.back();
        std::string goal = "figure";
        if (k == 0) {
            // A writer thread that keeps up owes the blocks queued since its last poll step.
            const bool held = worst <= 5 * kSize;
            goal = std::string("≤ 5 periods (19200 B): ") + Verdict(held);
            bench::Summary(
                "a host killed by SIGKILL after a paced 48 kHz stereo stream: bytes lost",
                bench::Format("%.0f B at worst of %d runs (%.1f ms of audio)", worst, kRounds,
                              worst / 192),
                "≤ 5 periods (19200 B)", held);
        }
        // 192 bytes of this stream are a millisecond of audio.
        const std::unique_ptr<bench::Design> design(bench::MakeDesign(names[k]));  // no thread yet
        printf("| %s | %.0f B / %.0f B | %.1f ms / %.1f ms | %s |\n", design->Name(), median, worst,
               median / 192, worst / 192, goal.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// profile: the library and the floor alternately, for instruction counts under callgrind.

__attribute__((noinline)) void LibWrite(void* d, uint32_t s, FILE* fp) {
    AudioDumpFileWrite(d, s, fp);
}

int Profile(long n) {
    Floor floor;
    FILE* fp = AudioDumpFileOpen("/dev/null");
    if (fp == nullptr) return 1;
    CallerBuffer buf(1920, 13);
    usleep(20000);
    for (long i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            LibWrite(buf.data, 1920, fp);
            floor.Write(buf.data, 1920, nullptr);
        } else {
            floor.Write(buf.data, 1920, nullptr);
            LibWrite(buf.data, 1920, fp);
        }
        if (i % 64 == 63) usleep(100);
    }
    AudioDumpFileClose(fp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pace" && argc == 7) {
        return Pace(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), std::string(argv[5]) == "rotate",
                    argv[6]);
    }
    if (mode == "rivals" && (argc == 5 || argc == 6)) {
        return Rivals(atoi(argv[2]), atoi(argv[3]), argv[4],
                      argc == 6 && std::string(argv[5]) == "library");
    }
    if (mode == "stall" && argc == 3) return Stall(argv[2]);
    if (mode == "burst" && argc == 3) return Burst(argv[2]);
    if (mode == "drain" && argc == 3) return Drain(argv[2]);
    if (mode == "wake" && argc == 3) return Wake(argv[2]);
    if (mode == "profile" && argc == 3) return Profile(atol(argv[2]));
    if (mode == "kill" && argc == 3) return Kill(argv[2]);
    fprintf(stderr,
            "usage: %s pace THREADS PERIOD_US PERIODS rotate|block OUTDIR | rivals THREADS "
            "PERIODS OUTDIR [library] | stall OUTDIR | burst OUTDIR | drain OUTDIR | wake OUTDIR "
            "| profile N | kill OUTDIR\n",
            argv[0]);
    return 2;
}
