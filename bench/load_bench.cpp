// Load: eight paced callers, each dumping 7680-byte blocks to a stream of its own, together
// offering a fraction of what a plain fwrite loop of the same blocks writes to the same disk in
// the same run. What share of the offered bytes reaches the files while the offer lasts, and how
// long the callers' writes take.
//
//   pcm_bench_load OUTDIR FRACTION [--header]
//
// One fraction per process: the library's state is process-wide, and a backlog left by one offer
// would spill into the next. Prints one Markdown row.
#include "bench_common.h"

#include "pcm_dump_cust.h"

#include <sys/stat.h>

#include <thread>

using bench::CallerBuffer;
using bench::Samples;
using bench::Ticks;

namespace {

constexpr int kCallers = 8;
constexpr uint32_t kSize = 7680;
constexpr double kOfferSeconds = 2.0;
constexpr double kMaxOfferedBytes = 4e9;  // a shorter offer past this, to bound the backlog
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
        fprintf(stderr, "usage: %s OUTDIR FRACTION [--header]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const double fraction = atof(argv[2]);
    if (argc > 3 && strcmp(argv[3], "--header") == 0) {
        printf("| offered (× plain loop) | plain loop | offered | reached the files during the "
               "offer | share | files' rate (× plain loop) | backlog | writes: median / p99.9 / "
               "worst | worst after 0.2 s |\n");
        printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    }

    const double plain = PlainRate(dir);
    const double offered = fraction * plain;
    const double seconds = std::min(kOfferSeconds, kMaxOfferedBytes / offered);
    // Every caller writes a burst every millisecond: its share of the offer, in whole blocks,
    // with the remainder spread over the bursts.
    const double perCallerPerMs = offered / kCallers / 1000 / kSize;
    const long bursts = static_cast<long>(seconds * 1000);

    std::vector<std::string> paths;
    std::vector<FILE*> fps;
    for (int i = 0; i < kCallers; ++i) {
        paths.push_back(dir + "/load_" + std::to_string(i) + ".raw");
        fps.push_back(AudioDumpFileOpen(paths.back().c_str()));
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
    const uint64_t t0 = bench::NowNs() + 20000000;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            CallerBuffer buf(kSize, static_cast<unsigned>(i));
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
                    AudioDumpFileWrite(buf.data, kSize, fps[i]);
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
    for (FILE* fp : fps) AudioDumpFileClose(fp);
    for (int i = 0; i < kCallers; ++i) {
        while (FileSize(paths[i]) < static_cast<off_t>(blocks[i]) * kSize) usleep(200);
        unlink(paths[i].c_str());
    }

    Samples all, late;
    for (Samples& c : calls) all.Append(c);
    for (Samples& c : settled) late.Append(c);
    const auto fmtMs = [](double ns) {
        char b[32];
        snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
        return std::string(b);
    };
    printf("| %.2f | %.2f GB/s | %.2f GB/s for %.1f s | %.2f GB/s | %.0f %% | %.2f | %.0f MB | "
           "%s / %s / %s | %s |\n",
           fraction, plain / 1e9, offeredBytes / dt / 1e9, dt, reached / dt / 1e9,
           100 * reached / offeredBytes, reached / dt / plain, (offeredBytes - reached) / 1e6,
           fmtMs(all.Pct(0.5)).c_str(), fmtMs(all.Pct(0.999)).c_str(), fmtMs(all.Max()).c_str(),
           fmtMs(late.Max()).c_str());
    return 0;
}
