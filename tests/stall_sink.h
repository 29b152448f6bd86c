// A dump stream whose sink does not drain until told to: a FIFO that this side opens for reading
// and reads only after Release(). A block larger than the pipe holds leaves the writer thread
// blocked inside fwrite, which is how the tests and the benchmarks stall it on purpose.
//
// Free of GoogleTest, so that the benchmarks use the same sink as the tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pattern.h"
#include "pcm_dump_cust.h"

namespace dumptest {

class StallSink {
  public:
    // Makes the FIFO and opens its read end (non-blocking, so that the open does not wait for a
    // writer): with a reader present, the library's fopen for writing succeeds at once.
    explicit StallSink(std::string path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) return;
        rfd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (rfd_ >= 0) capacity_ = fcntl(rfd_, F_GETPIPE_SZ);
    }
    ~StallSink() {
        Hold();
        if (rfd_ >= 0) close(rfd_);
        unlink(path_.c_str());
    }
    StallSink(const StallSink&) = delete;
    StallSink& operator=(const StallSink&) = delete;

    // Opens the dump stream on the FIFO; false if the FIFO or the open failed.
    bool Open() {
        if (capacity_ <= 0) return false;
        fp_ = AudioDumpFileOpen(path_.c_str());
        return fp_ != nullptr;
    }

    // Queues one block four times the pipe's size: the writer thread fills the pipe and blocks.
    void QueueStallingBlock() {
        const std::string block = Pattern(StallingBlockSize(), 0xF1F0 + blocks_++);
        AudioDumpFileWrite(const_cast<char*>(block.data()), static_cast<unsigned int>(block.size()),
                           fp_);
        stalling_ += block;
    }

    // Bytes held in the pipe; the pipe is full once the writer thread is inside the write of a
    // stalling block, and it cannot come out of it before Release().
    int Buffered() const {
        int queued = 0;
        return ioctl(rfd_, FIONREAD, &queued) == 0 ? queued : -1;
    }
    bool Full() const { return Buffered() >= capacity_; }
    bool WaitStalled(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!Full()) {
            if (std::chrono::steady_clock::now() > deadline) return Full();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Queues the stream's close behind what was queued for it.
    void Close() {
        AudioDumpFileClose(fp_);
        fp_ = nullptr;
    }

    // Starts reading the FIFO on a thread of its own, until Hold() or end of file (the writer
    // thread has closed the stream). What is read is kept unless `keep` is false.
    void Release(bool keep = true) {
        Hold();
        stop_ = false;
        reader_ = std::thread([this, keep] { Read(keep); });
    }
    // Stops reading: the next stalling block fills the pipe again.
    void Hold() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    // Reads exactly `bytes` more bytes on the calling thread, kept like the reader's, and then
    // holds again: the writer thread goes on only as far as the room that this made in the pipe.
    // False if they did not come within `timeout`.
    bool Pass(size_t bytes, std::chrono::milliseconds timeout) {
        Hold();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (bytes > 0) {
            const ssize_t n = read(rfd_, buf, bytes < sizeof buf ? bytes : sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<size_t>(n));
                bytes -= static_cast<size_t>(n);
            } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || n == 0 ||
                       std::chrono::steady_clock::now() > deadline) {
                return false;
            } else {
                struct pollfd pfd = {rfd_, POLLIN, 0};
                poll(&pfd, 1, 10 /* ms */);
            }
        }
        return true;
    }
    // Waits until the reader has seen the end of the file, within `timeout`.
    bool WaitForEnd(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            if (std::chrono::steady_clock::now() > deadline) return ended_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Everything read so far, and the stalling blocks queued so far, in order.
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    const std::string& StallingBlocks() const { return stalling_; }

    // A whole number of pages, like the pipe's size.
    size_t StallingBlockSize() const { return static_cast<size_t>(capacity_) * 4; }
    FILE* stream() const { return fp_; }
    const std::string& path() const { return path_; }
    int capacity() const { return capacity_; }

  private:
    void Read(bool keep) {
        char buf[65536];
        while (!stop_) {
            const ssize_t n = read(rfd_, buf, sizeof buf);
            if (n > 0) {
                if (keep) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.append(buf, static_cast<size_t>(n));
                }
            } else if (n == 0) {
                ended_ = true;  // no writer holds the FIFO any more
                return;
            } else if (errno == EAGAIN || errno == EINTR) {
                struct pollfd pfd = {rfd_, POLLIN, 0};
                poll(&pfd, 1, 10 /* ms */);
            } else {
                return;
            }
        }
    }

    std::string path_;
    int rfd_ = -1;
    int capacity_ = 0;
    FILE* fp_ = nullptr;
    unsigned blocks_ = 0;
    std::string stalling_;
    std::thread reader_;
    std::atomic<bool> stop_{false}, ended_{false};
    std::mutex mutex_;
    std::string received_;
};

}  // namespace dumptest
