// Uses the installed library from C++: dumps blocks through AudioDumpFileOpen, AudioDumpFileWrite
// and AudioDumpFileClose (their C++ symbols) into DIR/nested/dump.pcm, then checks the file once
// the writer thread has written it. Exit status 0 when it holds exactly those bytes.
#include <pcm_dump_cust.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/nested/dump.pcm";

    FILE* fp = AudioDumpFileOpen(path.c_str());
    if (fp == nullptr) {
        std::fprintf(stderr, "consumer_cxx: cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<char> expected;
    for (int block = 0; block < 48; ++block) {
        std::vector<char> data(1 + block * 53 % 997);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(block * 7 + i);
        AudioDumpFileWrite(data.data(), static_cast<unsigned int>(data.size()), fp);
        expected.insert(expected.end(), data.begin(), data.end());
    }
    AudioDumpFileClose(fp);

    // The close returns before the writer thread has closed the file: wait for every byte.
    std::vector<char> actual;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::ifstream in(path, std::ios::binary);
        actual.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (actual.size() >= expected.size() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (actual != expected) {
        std::fprintf(stderr, "consumer_cxx: %s holds %zu bytes, not the %zu bytes written\n",
                     path.c_str(), actual.size(), expected.size());
        return 1;
    }
    std::printf("consumer_cxx: %zu bytes, as written\n", expected.size());
    return 0;
}
