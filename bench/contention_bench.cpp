// Back-to-back writes from 1 to 8 caller threads into 1 or 8 streams: the library against the
// hand-written floor of a queued write, under lock contention. Time is wall time per call as each
// caller sees it. The writer's sinks are /dev/null: this measures the callers, not the disk.
#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "pcm_dump_cust.h"

namespace {

constexpr uint32_t kSize = 1920;
constexpr int kMaxStreams = 8;
FILE* g_streams[kMaxStreams];       // the library's
FILE* g_floorStreams[kMaxStreams];  // the floor's consumer writes to these
bench::Floor* g_floor;

// Run before each measurement's loop by its first thread: the consumers catch up on what the
// previous measurement queued, so that no run starts with a backlog.
void CatchUp(const benchmark::State& state) {
    if (state.thread_index() == 0) usleep(50000);
}

void BM_Library(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    bench::CallerBuffer buf(kSize, static_cast<unsigned>(state.thread_index()));
    CatchUp(state);
    int k = state.thread_index();
    for (auto _ : state) {
        AudioDumpFileWrite(buf.data, kSize, g_streams[k % streams]);
        ++k;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_Floor(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    bench::CallerBuffer buf(kSize, static_cast<unsigned>(state.thread_index()));
    CatchUp(state);
    int k = state.thread_index();
    for (auto _ : state) {
        g_floor->Write(buf.data, kSize, g_floorStreams[k % streams]);
        ++k;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_Library)->Arg(1)->Arg(8)->ThreadRange(1, 8)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(1)->Arg(8)->ThreadRange(1, 8)->Iterations(20000)->UseRealTime();

int main(int argc, char** argv) {
    for (auto& s : g_streams) s = AudioDumpFileOpen("/dev/null");
    for (auto& s : g_floorStreams) s = fopen("/dev/null", "wb");
    g_floor = new bench::Floor();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& s : g_streams) AudioDumpFileClose(s);
    return 0;
}
