// A dump stream whose sink does not drain: a FIFO that the test opens for reading but does not
// read until it says so. A block larger than the pipe holds leaves the writer thread blocked inside
// fwrite, which is how the tests stall it on purpose.
#pragma once

#include "pcm_dump_cust.h"
#include "stress_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace stress {

class StallSink {
  public:
    explicit StallSink(std::string path) : path_(std::move(path)) {}
    ~StallSink() {
        if (rfd_ >= 0) close(rfd_);
    }
    StallSink(const StallSink&) = delete;
    StallSink& operator=(const StallSink&) = delete;

    // Makes the FIFO, opens its read end (non-blocking, so that the open does not wait for a
    // writer) and then the dump stream on it: with a reader present, the library's fopen for
    // writing succeeds at once.
    bool Open() {
        if (mkfifo(path_.c_str(), 0600) != 0) return false;
        rfd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (rfd_ < 0) return false;
        capacity_ = fcntl(rfd_, F_GETPIPE_SZ);
        if (capacity_ <= 0) return false;
        fp_ = AudioDumpFileOpen(path_.c_str());
        return fp_ != nullptr;
    }

    // Queues one block four times the pipe's size; the writer thread fills the pipe and blocks.
    void QueueStallingBlock() {
        block_.resize(static_cast<size_t>(capacity_) * 4);
        Prng(0xF1F0).Fill(block_.data(), block_.size());
        AudioDumpFileWrite(block_.data(), static_cast<unsigned int>(block_.size()), fp_);
    }

    // True once the pipe is full: the writer thread is inside the write of the stalling block and
    // cannot come out of it before the test reads.
    bool PipeFull() const {
        int queued = 0;
        return ioctl(rfd_, FIONREAD, &queued) == 0 && queued >= capacity_;
    }
    bool WaitStalled(std::chrono::milliseconds timeout) {
        return WaitUntil([&] { return PipeFull(); }, timeout);
    }

    // Queues the stream's close behind the stalling block.
    void Close() {
        AudioDumpFileClose(fp_);
        fp_ = nullptr;
    }

    // Reads the FIFO until end of file (the writer thread has closed the stream), within the
    // timeout; true when what came out is exactly the stalling block.
    bool DrainAndCheck(std::chrono::milliseconds timeout) {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const ssize_t n = read(rfd_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                continue;
            }
            if (n == 0) break;  // end of file: no writer holds the FIFO any more
            if (errno != EAGAIN && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            struct pollfd pfd = {rfd_, POLLIN, 0};
            poll(&pfd, 1, 100);
        }
        return got == block_;
    }

    FILE* stream() const { return fp_; }
    int capacity() const { return capacity_; }

  private:
    std::string path_;
    int rfd_ = -1;
    int capacity_ = 0;
    FILE* fp_ = nullptr;
    std::vector<uint8_t> block_;
};

}  // namespace stress
