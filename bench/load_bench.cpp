// Load: eight paced callers, each dumping 7680-byte blocks to a stream of its own, together
// offering a fraction of what a plain fwrite loop of the same blocks writes to the same disk in
// the same run. What share of the offered bytes reaches the files while the offer lasts, and how
// long the callers' writes take. FRACTION "unpaced" lets the callers write back to back.
//
//   pcm_bench_load OUTDIR FRACTION [DESIGN] [--header]
//
// DESIGN is the library (the default) or one of its rivals (bench/rivals.h). One fraction per
// process: the library's state is process-wide, and a backlog left by one offer would spill into
// the next. Prints one Markdown row.
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "bench_common.h"
#include "pcm_dump_cust.h"
#include "rivals.h"

using bench::CallerBuffer;
using bench::Samples;
using bench::Ticks;

namespace {

constexpr int kCallers = 8;
constexpr uint32_t kSize = 7680;
constexpr double kOfferSeconds = 2.0;
constexpr double kMaxOfferedBytes = 4e9;  // a shorter offer past this, to bound the backlog
constexpr double kMaxUnpacedBytes = 3e9;  // what unpaced callers offer at most, together
// The callers' first writes grow their allocator arenas, page by page; the worst write is also
// given apart for the calls after this much of the offer.
constexpr uint64_t kSettleNs = 200000000;

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Bytes per second of a plain fwrite loop of kSize blocks into a new file, median of three.
double PlainRate(const std::string& dir) {
    CallerBuffer buf(kSize, 3);
    constexpr long kBlocks = (256l << 20) / kSize;
    std::vector<double> rates;
    for (int round = 0; round < 3; ++round) {
        const std::string path = dir + "/plain.raw";
        const uint64_t t0 = bench::NowNs();
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return 0;
        for (long i = 0; i < kBlocks; ++i) fwrite(buf.data, 1, kSize, f);
        fclose(f);
        const uint64_t t1 = bench::NowNs();
        unlink(path.c_str());
        rates.push_back(static_cast<double>(kSize) * kBlocks * 1e9 / static_cast<double>(t1 - t0));
    }
    std::sort(rates.begin(), rates.end());
    return rates[1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUTDIR FRACTION|unpaced [DESIGN] [--header]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool unpaced = strcmp(argv[2], "unpaced") == 0;
    const double fraction = unpaced ? 0 : atof(argv[2]);
    std::string designName = "library";
    bool header = false;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--header") == 0)
            header = true;
        else
            designName = argv[i];
    }
    std::unique_ptr<bench::Design> design(bench::MakeDesign(designName));
    if (design == nullptr) {
        fprintf(stderr, "unknown design %s\n", designName.c_str());
        return 2;
    }
    const char* preload = getenv("LD_PRELOAD");
    const std::string label =
        std::string(design->Name()) +
        (preload != nullptr && strstr(preload, "jemalloc") != nullptr ? ", jemalloc" : "");
    if (header) {
        printf(
            "| offered (× plain loop) | design | plain loop | offered | reached the files during "
            "the offer | share | files' rate (× plain loop) | backlog | dropped | peak RSS growth "
            "| "
            "writes: median / p99.9 / worst | worst after 0.2 s |\n");
        printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    }

    const double plain = PlainRate(dir);
    const double offered = unpaced ? kMaxUnpacedBytes / kOfferSeconds : fraction * plain;
    const double seconds = std::min(kOfferSeconds, kMaxOfferedBytes / offered);
    // Every caller writes a burst every millisecond: its share of the offer, in whole blocks,
    // with the remainder spread over the bursts.
    const double perCallerPerMs = offered / kCallers / 1000 / kSize;
    const long bursts = static_cast<long>(seconds * 1000);

    std::vector<std::string> paths;
    std::vector<void*> fps;
    for (int i = 0; i < kCallers; ++i) {
        paths.push_back(dir + "/load_" + std::to_string(i) + ".raw");
        fps.push_back(design->Open(paths.back().c_str()));
        if (fps.back() == nullptr) return 1;
    }
    const auto onDisk = [&] {
        off_t total = 0;
        for (const std::string& p : paths) total += FileSize(p);
        return total;
    };

    std::vector<Samples> calls(kCallers), settled(kCallers);
    std::vector<long> blocks(kCallers, 0);
    std::vector<std::thread> callers;
    const off_t d0 = onDisk();
    const long rss0 = bench::StatusKb("VmRSS:") * 1024;
    const uint64_t t0 = bench::NowNs() + 20000000;
    const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
    const long unpacedBlocks = static_cast<long>(kMaxUnpacedBytes / kCallers / kSize);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            CallerBuffer buf(kSize, static_cast<unsigned>(i));
            if (unpaced) {
                calls[i].Reserve(static_cast<size_t>(unpacedBlocks));
                bench::SleepUntilNs(t0);
                for (long b = 0; b < unpacedBlocks && bench::NowNs() < end; ++b) {
                    const uint64_t c0 = Ticks();
                    design->Write(buf.data, kSize, fps[i]);
                    const uint64_t c1 = Ticks();
                    calls[i].AddTicks(c1 - c0);
                    if (bench::NowNs() - t0 >= kSettleNs) settled[i].AddTicks(c1 - c0);
                    ++blocks[i];
                }
                return;
            }
            calls[i].Reserve(static_cast<size_t>(perCallerPerMs * bursts) + 16);
            uint64_t next = t0 + static_cast<uint64_t>(i) * 1000000 / kCallers;
            double owed = 0;
            for (long b = 0; b < bursts; ++b) {
                bench::SleepUntilNs(next);
                next += 1000000;
                owed += perCallerPerMs;
                const bool settling = next - t0 < kSettleNs;
                for (; owed >= 1; owed -= 1) {
                    const uint64_t c0 = Ticks();
                    design->Write(buf.data, kSize, fps[i]);
                    const uint64_t c1 = Ticks();
                    calls[i].AddTicks(c1 - c0);
                    if (!settling) settled[i].AddTicks(c1 - c0);
                    ++blocks[i];
                }
            }
        });
    }
    for (std::thread& t : callers) t.join();
    const uint64_t t1 = bench::NowNs();
    const double reached = static_cast<double>(onDisk() - d0);

    double offeredBytes = 0;
    for (long n : blocks) offeredBytes += static_cast<double>(n) * kSize;
    const double dt = static_cast<double>(t1 - t0) / 1e9;
    const long rssPeak = bench::StatusKb("VmHWM:") * 1024;
    const double dropped = static_cast<double>(design->Dropped());
    for (void* fp : fps) design->Close(fp);
    // Every byte the design accepted reaches the files; the rings that drop accepted fewer.
    const off_t accepted = static_cast<off_t>(offeredBytes) - static_cast<off_t>(design->Dropped());
    while (onDisk() - d0 < accepted) usleep(200);
    for (const std::string& p : paths) unlink(p.c_str());

    Samples all, late;
    for (Samples& c : calls) all.Append(c);
    for (Samples& c : settled) late.Append(c);
    const auto fmtMs = [](double ns) {
        char b[32];
        snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
        return std::string(b);
    };
    const double share = 100 * reached / offeredBytes;
    char offer[32];
    if (unpaced)
        snprintf(offer, sizeof offer, "unpaced");
    else
        snprintf(offer, sizeof offer, "%.2f", fraction);
    printf(
        "| %s | %s | %.2f GB/s | %.2f GB/s for %.1f s | %.2f GB/s | %.1f %% | %.2f | %.0f MB | "
        "%.1f %% | %.0f MB | %s / %s / %s | %s |\n",
        offer, label.c_str(), plain / 1e9, offeredBytes / dt / 1e9, dt, reached / dt / 1e9, share,
        reached / dt / plain, (offeredBytes - dropped - reached) / 1e6,
        100 * dropped / offeredBytes, static_cast<double>(rssPeak - rss0) / 1e6,
        fmtMs(all.Pct(0.5)).c_str(), fmtMs(all.Pct(0.999)).c_str(), fmtMs(all.Max()).c_str(),
        fmtMs(late.Max()).c_str());

    const double droppedShare = 100 * dropped / offeredBytes;
    if (unpaced) {
        bench::Summary(std::string("allocator: 8 callers writing back to back, ") +
                           (label == "library" ? "glibc's allocator" : "jemalloc preloaded"),
                       bench::Format("%.2f GB/s reach the files, %.1f %% of the offer",
                                     reached / dt / 1e9, share),
                       nullptr);
    } else if (FILE* f = bench::DataFile("load.csv")) {
        fprintf(f, "%s,%.2f,%.2f,%.2f\n", designName.c_str(), fraction, share, droppedShare);
        fclose(f);
    }
    if (!unpaced && (fraction == 0.9 || fraction == 1.5)) {
        FILE* f = bench::DataFile("rivals.csv");
        if (f != nullptr) {
            fprintf(f, "%s,load%.1f,%.1f %% / %.1f %%%s\n", designName.c_str(), fraction, share,
                    droppedShare, fraction == 0.9 ? (" / " + fmtMs(late.Max())).c_str() : "");
            fclose(f);
        }
    }
    if (designName == "library" && preload == nullptr) {
        const double worst = late.Max();
        if (fraction == 0.6) {
            // A writer thread that keeps up is still behind by what it polls for: the blocks
            // queued since its last poll step (10 ms of the offer at most), the batch it is
            // writing, and the streams' buffers. So "all of it reaches the files" is held as a
            // lag: the bytes not yet in the files at the offer's end, in milliseconds of the
            // offer, stay within two poll steps.
            const double lagMs = 1000 * (offeredBytes - dropped - reached) / (offeredBytes / dt);
            bench::Summary(
                "load 0.6: the files' lag at the offer's end; the worst write after 0.2 s",
                bench::Format("%.1f ms (%.2f %% reached); %s", lagMs, share, fmtMs(worst).c_str()),
                "≤ 20 ms (two poll steps); ≤ 2 ms", lagMs <= 20 && worst <= 2e6);
        } else if (fraction == 0.9) {
            bench::Summary(
                "load 0.9: share reaching the files during the offer; the worst write "
                "after 0.2 s",
                bench::Format("%.1f %%; %s", share, fmtMs(worst).c_str()), "≥ 95 %; ≤ 2 ms",
                share >= 95 && worst <= 2e6);
        } else if (fraction == 1.2 || fraction == 1.5) {
            bench::Summary(
                bench::Format("load %.1f: share reaching the files during the offer", fraction),
                bench::Format("%.1f %%", share), "≥ 90 %", share >= 90);
        }
    }
    return 0;
}
