// Soak: eight caller threads open, write and close dump streams for the whole run, some streams
// shared by two threads, with blocks of random sizes. Every dump is then checked byte for byte
// against what its callers wrote, and the heap must be back where it started once all is closed.
//
// Streams with one writer carry raw pattern bytes (blocks of 1 B to 16 KiB). Streams with two
// writers carry tagged blocks (a 16-byte header with writer and sequence number, then pattern
// bytes; 16 B to 16 KiB), so the checker can tell each writer's blocks apart and check their order.
// Every block's size and bytes follow from (stream, writer, sequence), so nothing written is kept.

#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcm_dump_cust.h"
#include "stall_sink.h"
#include "stress_util.h"
#include "test_util.h"

#ifndef RUVU_SANITIZE_KIND
#define RUVU_SANITIZE_KIND ""
#endif
#ifndef RUVU_EMULATED
#define RUVU_EMULATED 0
#endif

namespace {

using namespace std::chrono_literals;
using stress::Mix;
using stress::Prng;

constexpr bool kSanitized = RUVU_SANITIZE_KIND[0] != '\0';
constexpr bool kEmulated = RUVU_EMULATED != 0;
constexpr bool kShort = kSanitized || kEmulated;  // instrumented or emulated: a shorter run
constexpr int kThreads = 8;
constexpr int kOwnStreamsPerRound = 3;  // per thread; each pair of threads also shares one
constexpr int kRounds = kShort ? 6 : 16;
constexpr uint64_t kTargetBytes = kShort ? (256ull << 20) : (1ull << 30);
constexpr uint32_t kMaxBlock = 16384;
constexpr uint32_t kTagMagic = 0x50434D44;  // "PCMD"

struct Tag {
    uint32_t magic;
    uint16_t writer;
    uint16_t reserved;
    uint32_t seq;
    uint32_t payload;
};
static_assert(sizeof(Tag) == 16, "tag layout");

// --- What the library logs, counted without allocating, so the heap figures stay clean. ---

std::atomic<uint64_t> g_closeLines{0};
std::atomic<uint64_t> g_errorLines{0};
std::mutex g_firstErrorMutex;
char g_firstError[512];

void CountingLogger(const struct __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || strcmp(data->tag, "pcm_dump_cust") != 0 || message == nullptr) {
        return;
    }
    if (strncmp(message, dumptest::kCloseLinePrefix, sizeof dumptest::kCloseLinePrefix - 1) == 0) {
        g_closeLines.fetch_add(1);
    }
    if (data->priority >= ANDROID_LOG_ERROR && g_errorLines.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(g_firstErrorMutex);
        snprintf(g_firstError, sizeof g_firstError, "%s", message);
    }
}

// --- The plan: every stream, its writers and their block counts, fixed before the run. ---

struct Slot {
    int thread = -1;
    uint32_t blocks = 0;
};

struct StreamPlan {
    int id = 0;
    int round = 0;
    int opener = 0;
    int writers = 1;
    Slot slot[2];
    uint64_t bytes = 0;  // what the file must hold
    std::string path;
    FILE* fp = nullptr;
    std::atomic<int> remaining{0};  // writers still writing; the last one closes
};

bool Tagged(const StreamPlan& s) {
    return s.writers == 2;
}

// Size and bytes of block `seq` of writer `w` of stream `s`; `out` holds kMaxBlock bytes.
uint32_t MakeBlock(const StreamPlan& s, int w, uint32_t seq, uint8_t* out) {
    Prng p(Mix(static_cast<uint64_t>(s.id), static_cast<uint64_t>(w), seq));
    const uint32_t size = p.Range(Tagged(s) ? sizeof(Tag) : 1, kMaxBlock);
    if (out == nullptr) return size;
    if (Tagged(s)) {
        const Tag tag = {kTagMagic, static_cast<uint16_t>(w), 0, seq,
                         static_cast<uint32_t>(size - sizeof(Tag))};
        memcpy(out, &tag, sizeof tag);
        p.Fill(out + sizeof tag, size - sizeof tag);
    } else {
        p.Fill(out, size);
    }
    return size;
}

class Barrier {
  public:
    explicit Barrier(int n) : n_(n) {}
    void Wait() {
        std::unique_lock<std::mutex> lock(m_);
        const int gen = gen_;
        if (++count_ == n_) {
            count_ = 0;
            ++gen_;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return gen_ != gen; });
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, count_ = 0, gen_ = 0;
};

// Closed streams waiting for their check; storage reserved up front.
class CheckQueue {
  public:
    explicit CheckQueue(size_t capacity) { ids_.reserve(capacity); }
    void Push(int id) {
        std::lock_guard<std::mutex> lock(m_);
        ids_.push_back(id);
        cv_.notify_one();
    }
    void Finish() {
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        cv_.notify_all();
    }
    bool Pop(int* id) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return next_ < ids_.size() || done_; });
        if (next_ == ids_.size()) return false;
        *id = ids_[next_++];
        return true;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> ids_;
    size_t next_ = 0;
    bool done_ = false;
};

struct Figures {
    std::atomic<uint64_t> blocks{0}, bytes{0}, opens{0}, closes{0};
    std::atomic<uint64_t> lost{0}, corrupted{0}, checked{0};
};

// Reads exactly n bytes; fewer at end of file.
size_t ReadFully(FILE* f, uint8_t* out, size_t n) {
    return fread(out, 1, n, f);
}

// Checks one closed dump against its plan, then deletes it.
void CheckDump(const StreamPlan& s, Figures& fig, uint8_t* want, uint8_t* got) {
    // The writer thread may still be behind: wait until all the bytes have landed.
    if (!dumptest::WaitUntil(
            [&] { return dumptest::SizeOf(s.path) >= static_cast<long long>(s.bytes); }, 180s)) {
        ADD_FAILURE() << s.path << " holds " << dumptest::SizeOf(s.path) << " bytes of " << s.bytes;
    }
    FILE* f = fopen(s.path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot read " << s.path;
        fig.lost.fetch_add(s.slot[0].blocks + s.slot[1].blocks);
        return;
    }
    uint64_t lost = 0, corrupted = 0;
    if (!Tagged(s)) {
        for (uint32_t seq = 0; seq < s.slot[0].blocks; ++seq) {
            const uint32_t size = MakeBlock(s, 0, seq, want);
            const size_t n = ReadFully(f, got, size);
            if (n < size) {
                lost += s.slot[0].blocks - seq;
                break;
            }
            if (memcmp(want, got, size) != 0) ++corrupted;
        }
    } else {
        uint32_t next[2] = {0, 0};
        Tag tag;
        while (ReadFully(f, reinterpret_cast<uint8_t*>(&tag), sizeof tag) == sizeof tag) {
            if (tag.magic != kTagMagic || tag.writer > 1 || tag.seq < next[tag.writer] ||
                tag.seq >= s.slot[tag.writer].blocks) {
                ++corrupted;  // not a block boundary any more: nothing after it can be trusted
                break;
            }
            lost += tag.seq - next[tag.writer];  // blocks of this writer skipped over
            const uint32_t size = MakeBlock(s, tag.writer, tag.seq, want);
            const size_t payload = size - sizeof tag;
            if (tag.payload != payload || ReadFully(f, got, payload) != payload ||
                memcmp(want + sizeof tag, got, payload) != 0) {
                ++corrupted;
                break;
            }
            next[tag.writer] = tag.seq + 1;
        }
        for (int w = 0; w < 2; ++w) lost += s.slot[w].blocks - next[w];
    }
    if (fgetc(f) != EOF) ++corrupted;  // bytes nobody wrote
    fclose(f);
    unlink(s.path.c_str());
    fig.lost.fetch_add(lost);
    fig.corrupted.fetch_add(corrupted);
    fig.checked.fetch_add(1);
}

// The writer thread of the library, found by its name; 0 if there is none.
pid_t WriterThreadId() {
    pid_t tid = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[300], comm[32] = {};
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            if (FILE* f = fopen(path, "r")) {
                if (fgets(comm, sizeof comm, f) != nullptr && strcmp(comm, "pcm_dump\n") == 0) {
                    tid = static_cast<pid_t>(atoi(e->d_name));
                }
                fclose(f);
            }
        }
        closedir(d);
    }
    return tid;
}

// True while the writer thread sits in its idle sleep or wait: it has finished every request it
// took, freeing included. (Nothing else in the process contends for the library's locks then.)
bool WriterIdle(pid_t tid) {
    char path[64], line[128] = {};
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return false;
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!read) return false;
    const long nr = strtol(line, nullptr, 10);
    return nr == SYS_clock_nanosleep || nr == SYS_futex
#ifdef SYS_nanosleep
           || nr == SYS_nanosleep
#endif
        ;
}

size_t HeapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Brings the library's containers and the allocator to the high-water marks the soak can reach,
// so that what stays allocated afterwards is a real leak: with the writer thread stalled on a
// FIFO, `streams` streams are opened, `requests` requests queued across them and all closed; then
// the stall is released and everything drained.
void WarmUp(const dumptest::TempDir& dir, int streams, uint64_t requests) {
    dumptest::StallSink sink(dir / "warmup.fifo");
    ASSERT_TRUE(sink.Open());
    sink.QueueStallingBlock();
    ASSERT_TRUE(sink.WaitStalled(60s));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<FILE*> fps;
            for (int i = t; i < streams; i += kThreads) {
                fps.push_back(AudioDumpFileOpen((dir / "warm/" + std::to_string(i)).c_str()));
            }
            uint8_t byte = 0x5A;
            const uint64_t mine = requests / kThreads + 1;
            for (uint64_t k = 0; k < mine; ++k) AudioDumpFileWrite(&byte, 1, fps[k % fps.size()]);
            for (FILE* fp : fps) AudioDumpFileClose(fp);
        });
    }
    for (auto& th : threads) th.join();
    sink.Close();
    sink.Release();
    ASSERT_TRUE(sink.WaitForEnd(120s));
    ASSERT_TRUE(sink.Received() == sink.StallingBlocks());
    ASSERT_TRUE(dumptest::WaitUntil(
        [&] { return g_closeLines.load() >= static_cast<uint64_t>(streams) + 1; }, 120s));
    for (int i = 0; i < streams; ++i) unlink((dir / "warm/" + std::to_string(i)).c_str());
}

TEST(Soak, EightThreadsManyStreamsEveryByteChecked) {
    __android_log_set_logger(CountingLogger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    dumptest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    printf("soak: %s%s build, dumps under %s\n", kSanitized ? RUVU_SANITIZE_KIND : "plain",
           kEmulated ? " emulated" : "", dir.path().c_str());

    // The plan, fixed by the seeds: per round, each thread has its own streams and each pair of
    // threads shares one; block counts are spread around the average that gives kTargetBytes.
    const int perRound = kThreads * kOwnStreamsPerRound + kThreads / 2;
    const int total = perRound * kRounds;
    const int slotsPerRound = kThreads * kOwnStreamsPerRound + kThreads;
    const uint32_t avgBlocks =
        static_cast<uint32_t>(kTargetBytes / (kMaxBlock / 2) / (slotsPerRound * kRounds));
    std::vector<StreamPlan> plan(static_cast<size_t>(total));
    uint64_t plannedBlocks = 0, plannedBytes = 0;
    {
        Prng p(0x50A4);
        int id = 0;
        for (int r = 0; r < kRounds; ++r) {
            for (int t = 0; t < kThreads; ++t) {
                for (int k = 0; k < kOwnStreamsPerRound + (t % 2 == 0 ? 1 : 0); ++k, ++id) {
                    StreamPlan& s = plan[static_cast<size_t>(id)];
                    s.id = id;
                    s.round = r;
                    s.opener = t;
                    s.writers = k == kOwnStreamsPerRound ? 2 : 1;
                    for (int w = 0; w < s.writers; ++w) {
                        s.slot[w].thread = t + w;
                        s.slot[w].blocks = p.Range(avgBlocks / 2, avgBlocks * 3 / 2);
                        for (uint32_t q = 0; q < s.slot[w].blocks; ++q) {
                            s.bytes += MakeBlock(s, w, q, nullptr);
                        }
                        plannedBlocks += s.slot[w].blocks;
                    }
                    plannedBytes += s.bytes;
                    s.path = (dir / "r" + std::to_string(r) + "/t" + std::to_string(t) + "/s" +
                              std::to_string(id) + ".pcm");
                }
            }
        }
    }

    pid_t writerTid = 0;
    size_t heapBefore = 0;
    // Sanitizers bring allocators of their own (LeakSanitizer covers leaks there), and under an
    // emulator /proc shows the emulator's system calls, not the writer thread's.
    const bool heapCheck = !kShort;
    if (heapCheck) {
        const char* tunables = getenv("GLIBC_TUNABLES");
        ASSERT_TRUE(tunables != nullptr && strstr(tunables, "tcache_count=0") != nullptr &&
                    strstr(tunables, "arena_max=1") != nullptr)
            << "the heap check needs GLIBC_TUNABLES=glibc.malloc.tcache_count=0:"
               "glibc.malloc.arena_max=1 (ctest sets it)";
        WarmUp(dir, total + 8, plannedBlocks + static_cast<uint64_t>(total) + 4096);
        if (HasFatalFailure()) return;
        writerTid = WriterThreadId();
        ASSERT_NE(writerTid, 0) << "no thread named pcm_dump";
    }

    Figures fig;
    Barrier barrier(kThreads);
    CheckQueue checks(static_cast<size_t>(total));
    std::vector<std::thread> callers, checkers;
    callers.reserve(kThreads);
    checkers.reserve(2);
    const uint64_t closeLinesBefore = g_closeLines.load();
    if (heapCheck) {
        ASSERT_TRUE(dumptest::WaitUntil([&] { return WriterIdle(writerTid); }, 30s));
        heapBefore = HeapInUse();
    }
    const auto start = std::chrono::steady_clock::now();

    for (int c = 0; c < 2; ++c) {
        checkers.emplace_back([&] {
            std::vector<uint8_t> want(kMaxBlock), got(kMaxBlock);
            int id;
            while (checks.Pop(&id))
                CheckDump(plan[static_cast<size_t>(id)], fig, want.data(), got.data());
        });
    }
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            std::vector<uint8_t> buf(kMaxBlock);
            Prng pick(Mix(0xCA11, static_cast<uint64_t>(t)));
            struct Active {
                StreamPlan* s;
                int w;
                uint32_t next;
            };
            std::vector<Active> active;
            for (int r = 0; r < kRounds; ++r) {
                for (StreamPlan& s : plan) {
                    if (s.round != r || s.opener != t) continue;
                    s.remaining.store(s.writers);
                    s.fp = s.id % 2 == 0 ? audio_dump_file_open(s.path.c_str())
                                         : AudioDumpFileOpen(s.path.c_str());
                    if (s.fp == nullptr) ADD_FAILURE() << "open failed: " << s.path;
                    fig.opens.fetch_add(1);
                }
                barrier.Wait();  // every stream of the round is open and published
                active.clear();
                for (StreamPlan& s : plan) {
                    if (s.round != r) continue;
                    for (int w = 0; w < s.writers; ++w) {
                        if (s.slot[w].thread == t) active.push_back({&s, w, 0});
                    }
                }
                while (!active.empty()) {
                    const size_t i = pick.Next() % active.size();
                    Active& a = active[i];
                    const uint32_t size = MakeBlock(*a.s, a.w, a.next, buf.data());
                    if (a.s->id % 3 == 0) {
                        audio_dump_file_write(buf.data(), size, a.s->fp);
                    } else {
                        AudioDumpFileWrite(buf.data(), size, a.s->fp);
                    }
                    fig.blocks.fetch_add(1, std::memory_order_relaxed);
                    fig.bytes.fetch_add(size, std::memory_order_relaxed);
                    if (++a.next < a.s->slot[a.w].blocks) continue;
                    if (a.s->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        if (a.s->id % 2 == 0) {
                            audio_dump_file_close(a.s->fp);
                        } else {
                            AudioDumpFileClose(a.s->fp);
                        }
                        fig.closes.fetch_add(1);
                        checks.Push(a.s->id);
                    }
                    active[i] = active.back();
                    active.pop_back();
                }
            }
        });
    }
    for (auto& th : callers) th.join();
    const double callSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    checks.Finish();
    for (auto& th : checkers) th.join();
    const double allSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    printf(
        "soak: threads %d, streams %d (%d shared by two writers), blocks %llu, bytes %llu, "
        "opens %llu, closes %llu, checked %llu, lost: %llu, corrupted: %llu\n",
        kThreads, total, kThreads / 2 * kRounds, (unsigned long long)fig.blocks.load(),
        (unsigned long long)fig.bytes.load(), (unsigned long long)fig.opens.load(),
        (unsigned long long)fig.closes.load(), (unsigned long long)fig.checked.load(),
        (unsigned long long)fig.lost.load(), (unsigned long long)fig.corrupted.load());
    printf("soak: callers done after %.1f s, every dump checked after %.1f s\n", callSeconds,
           allSeconds);
    EXPECT_EQ(fig.blocks.load(), plannedBlocks);
    EXPECT_EQ(fig.bytes.load(), plannedBytes);
    EXPECT_EQ(fig.opens.load(), static_cast<uint64_t>(total));
    EXPECT_EQ(fig.closes.load(), static_cast<uint64_t>(total));
    EXPECT_EQ(fig.checked.load(), static_cast<uint64_t>(total));
    EXPECT_EQ(fig.lost.load(), 0u);
    EXPECT_EQ(fig.corrupted.load(), 0u);
    {
        std::lock_guard<std::mutex> lock(g_firstErrorMutex);
        EXPECT_EQ(g_errorLines.load(), 0u) << "first: " << g_firstError;
    }

    // Every close carried out: the writer thread has logged each one.
    ASSERT_TRUE(dumptest::WaitUntil(
        [&] { return g_closeLines.load() - closeLinesBefore >= static_cast<uint64_t>(total); },
        60s));
    if (heapCheck) {
        // Leak check: the streams, records and copies are all gone once the writer is idle again.
        // The containers' own storage may end a chunk larger or smaller than it began (seen: 16
        // bytes), so allow less than a kilobyte: leaking anything per stream (448 of them) or per
        // block would exceed it many times over.
        ASSERT_TRUE(dumptest::WaitUntil([&] { return WriterIdle(writerTid); }, 30s));
        const size_t heapAfter = HeapInUse();
        printf("soak: heap in use before %zu, after %zu bytes\n", heapBefore, heapAfter);
        EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : heapBefore - heapAfter, 1024u);
    }
}

}  // namespace
