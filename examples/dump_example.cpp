// dump_example: the library from C++, through AudioDumpFileOpen, AudioDumpFileWrite and
// AudioDumpFileClose.
//
// Dumps one second of a 440 Hz tone, 48 kHz mono, signed 16-bit, in 10 ms blocks, into
// dumps/example/tone.pcm under the working directory, then checks the file once the writer thread
// has written it. Samples are int16_t in the host's byte order: little-endian on ARM and x86.

#include <pcm_dump_cust.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

int main() {
    constexpr int kRate = 48000;
    constexpr int kBlockFrames = 480;
    constexpr double kTwoPi = 6.28318530717958647692;
    const char* const path = "dumps/example/tone.pcm";

    FILE* fp = AudioDumpFileOpen(path);  // makes dumps/example/ if it is missing
    if (fp == nullptr) {
        std::fprintf(stderr, "dump_example: cannot open %s\n", path);
        return 1;
    }
    std::vector<int16_t> written;
    std::vector<int16_t> block(kBlockFrames);
    for (int n = 0; n < kRate; n += kBlockFrames) {
        for (int i = 0; i < kBlockFrames; ++i) {
            const double phase = kTwoPi * ((n + i) * 440 % kRate) / kRate;
            block[i] = static_cast<int16_t>(std::lrint(16384.0 * std::sin(phase)));
        }
        // The block is copied during the call: it can be refilled straight away.
        AudioDumpFileWrite(block.data(), static_cast<unsigned int>(block.size() * sizeof(int16_t)),
                           fp);
        written.insert(written.end(), block.begin(), block.end());
    }
    AudioDumpFileClose(fp);  // returns at once; fp must not be used any more

    // The writer thread finishes the file soon after the close: wait for it, a few seconds at most.
    const size_t bytes = written.size() * sizeof(int16_t);
    std::vector<char> content;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (content.size() >= bytes) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);

    const bool same =
        content.size() == bytes &&
        std::equal(content.begin(), content.end(), reinterpret_cast<const char*>(written.data()));
    std::printf("%s: %zu bytes, %.3f s of 48000 Hz mono s16le, %s\n", path, content.size(),
                static_cast<double>(content.size()) / sizeof(int16_t) / kRate,
                same ? "as written" : "MISMATCH");
    std::printf("  sox -t raw -r 48000 -e signed -b 16 -c 1 -L %s tone.wav\n", path);
    return same ? 0 : 1;
}
