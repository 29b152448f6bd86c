// Shared pieces of the benchmarks: a cycle timer, percentiles, caller buffers, the hand-written
// floor of a queued write, and a look at the writer thread and the memory from /proc.
#ifndef RUVUDIDAZAREZU_BENCH_COMMON_H
#define RUVUDIDAZAREZU_BENCH_COMMON_H

#include <dirent.h>
#include <pthread.h>
#include <safe_mem_lib.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <queue>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bench {

inline uint64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A fenced time-stamp counter read on x86-64 (a few ns), the monotonic clock elsewhere.
inline uint64_t Ticks() {
#if defined(__x86_64__)
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    return NowNs();
#endif
}

// Ticks per nanosecond, measured against the monotonic clock.
inline double TicksPerNs() {
    static const double ratio = [] {
#if defined(__x86_64__)
        const uint64_t n0 = NowNs(), t0 = Ticks();
        usleep(50000);
        const uint64_t n1 = NowNs(), t1 = Ticks();
        return static_cast<double>(t1 - t0) / static_cast<double>(n1 - n0);
#else
        return 1.0;
#endif
    }();
    return ratio;
}

// The median cost of a timer pair, in ticks: subtracted from every per-call sample.
inline uint64_t TimerOverheadTicks() {
    static const uint64_t overhead = [] {
        std::vector<uint64_t> v(20001);
        for (auto& x : v) {
            const uint64_t a = Ticks();
            x = Ticks() - a;
        }
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }();
    return overhead;
}

// Per-call samples in ns (timer overhead removed).
struct Samples {
    std::vector<double> ns;
    void Reserve(size_t n) { ns.reserve(n); }
    void AddTicks(uint64_t ticks) {
        const uint64_t o = TimerOverheadTicks();
        ns.push_back(static_cast<double>(ticks > o ? ticks - o : 0) / TicksPerNs());
    }
    void Append(const Samples& o) { ns.insert(ns.end(), o.ns.begin(), o.ns.end()); }
    // Nearest-rank percentile, q in [0, 1].
    double Pct(double q) {
        if (ns.empty()) return 0;
        std::sort(ns.begin(), ns.end());
        size_t rank = static_cast<size_t>(q * static_cast<double>(ns.size()) + 0.999999);
        if (rank < 1) rank = 1;
        if (rank > ns.size()) rank = ns.size();
        return ns[rank - 1];
    }
    double Max() { return Pct(1.0); }
};

// A caller's block: clear of glibc's slow memcpy case, (destination - source) mod 4096 == 16.
// malloc returns 16-byte aligned blocks, so a source 8 bytes off a 16-byte boundary never meets
// it, whatever address the copy gets.
struct CallerBuffer {
    unsigned char* base = nullptr;
    unsigned char* data = nullptr;
    explicit CallerBuffer(size_t size, unsigned seed = 1) {
        base = static_cast<unsigned char*>(aligned_alloc(4096, size + 8192));
        data = base + 64 + 8;
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 31 + seed);
    }
    ~CallerBuffer() { free(base); }
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;
};

// A CPU set of `cpu` alone.
inline cpu_set_t OneCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// The floor: the least work a queued write of this design must do. One lock, a record with new,
// a copy with malloc and memcpy_s, one push, unlock; a consumer thread pops one record per lock
// and, as the writer thread does, writes it to its stream (when it names one) and frees it, and
// polls every 10 ms when it finds the queue empty. A stream is closed by a record of its own,
// behind its blocks, and the consumer ends once it is stopped and the queue is empty.
struct FloorRecord {
    FILE* fp;
    bool closeFile;
    void* data;
    uint32_t size;
};

class Floor {
  public:
    Floor() { pthread_create(&thread_, nullptr, &Floor::Consume, this); }
    ~Floor() {
        stop_.store(true);
        pthread_join(thread_, nullptr);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    __attribute__((noinline)) void Write(const void* data, uint32_t size, FILE* fp) {
        pthread_mutex_lock(&mutex_);
        FloorRecord* r = new FloorRecord{fp, false, nullptr, size};
        void* copy = malloc(size);
        memcpy_s(copy, size, data, size);
        r->data = copy;
        queue_.push(r);
        pthread_mutex_unlock(&mutex_);
    }
    // Closes `fp` once the consumer has written every block queued for it before.
    void Close(FILE* fp) {
        pthread_mutex_lock(&mutex_);
        queue_.push(new FloorRecord{fp, true, nullptr, 0});
        pthread_mutex_unlock(&mutex_);
    }
    // Holds the consumer (true) as a stalled sink would, or lets it go on (false).
    void Hold(bool hold) { hold_.store(hold); }
    // Keeps the consumer on `cpu` from now on.
    bool PinConsumer(int cpu) {
        const cpu_set_t set = OneCpu(cpu);
        return pthread_setaffinity_np(thread_, sizeof set, &set) == 0;
    }

  private:
    static void* Consume(void* self) {
        auto* f = static_cast<Floor*>(self);
        for (;;) {
            if (f->hold_.load(std::memory_order_relaxed) && !f->stop_.load()) {
                usleep(1000);
                continue;
            }
            pthread_mutex_lock(&f->mutex_);
            if (f->queue_.empty()) {
                pthread_mutex_unlock(&f->mutex_);
                if (f->stop_.load()) return nullptr;
                usleep(10000);
                continue;
            }
            FloorRecord* r = f->queue_.front();
            f->queue_.pop();
            pthread_mutex_unlock(&f->mutex_);
            if (r->closeFile) {
                fclose(r->fp);
            } else if (r->fp != nullptr) {
                fwrite(r->data, 1, r->size, r->fp);
            }
            free(r->data);
            delete r;
        }
    }

    alignas(64) pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    alignas(64) std::queue<FloorRecord*> queue_;
    alignas(64) std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    pthread_t thread_;
};

// The id of the library's writer thread ("pcm_dump"), or -1.
inline int WriterTid() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int tid = -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300], comm[64] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = fopen(path, "r")) {
            if (fgets(comm, sizeof comm, f) != nullptr && strncmp(comm, "pcm_dump", 8) == 0) {
                tid = atoi(e->d_name);
            }
            fclose(f);
        }
    }
    closedir(d);
    return tid;
}

// Keeps thread `tid` of this process on `cpu` from now on.
inline bool PinThread(int tid, int cpu) {
    const cpu_set_t set = OneCpu(cpu);
    return tid > 0 && sched_setaffinity(tid, sizeof set, &set) == 0;
}

// The last two CPUs that this process may run on, last first; false if it may run on fewer than
// three (one is left for the callers).
inline bool LastAllowedCpus(int (&cpus)[2]) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 3) return false;
    int found = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
        if (CPU_ISSET(cpu, &set)) cpus[found++] = cpu;
    }
    return true;
}

// voluntary_ctxt_switches of a thread of this process.
inline long VoluntarySwitches(int tid) {
    char path[128], line[256];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    long v = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1) break;
    }
    fclose(f);
    return v;
}

// A figure of this process's /proc/self/status in kB: "VmRSS:" the resident set, "VmHWM:" its
// peak. -1 where it is not there.
inline long StatusKb(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, n) == 0) kb = strtol(line + n, nullptr, 10);
    }
    fclose(f);
    return kb;
}

// The kernel function a thread sleeps in.
inline std::string Wchan(int tid) {
    char path[128], buf[128] = {};
    snprintf(path, sizeof path, "/proc/self/task/%d/wchan", tid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return "?";
    if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    fclose(f);
    return buf;
}

inline long ThreadVoluntarySwitches() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

inline void SleepUntilNs(uint64_t t) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t / 1000000000ull);
    ts.tv_nsec = static_cast<long>(t % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// printf into a std::string.
__attribute__((format(printf, 1, 2))) inline std::string Format(const char* fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// A file of the run's data, opened for appending in the folder named by RUVU_BENCH_DATA
// (scripts/bench.sh draws its pictures and its summary from there); null when that is unset.
inline FILE* DataFile(const char* name) {
    const char* dir = getenv("RUVU_BENCH_DATA");
    if (dir == nullptr) return nullptr;
    return fopen((std::string(dir) + "/" + name).c_str(), "a");
}

// One row of the run's summary table (summary.md in the data folder): a scenario, its result
// and, for a goal, the goal and whether it held; a null `goal` makes it a figure.
inline void Summary(const std::string& scenario, const std::string& result, const char* goal,
                    bool held = true) {
    if (FILE* f = DataFile("summary.md")) {
        fprintf(f, "| %s | %s | %s | %s |\n", scenario.c_str(), result.c_str(),
                goal != nullptr ? goal : "figure",
                goal == nullptr ? ""
                : held          ? "yes"
                                : "**no**");
        fclose(f);
    }
}

}  // namespace bench

#endif  // RUVUDIDAZAREZU_BENCH_COMMON_H
