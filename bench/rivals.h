// The designs an engineer would use instead of the library, behind the same open, write and close
// calls, so that every scenario can run them side by side:
//
// - plain fwrite on the caller's thread;
// - the naive queued writer: a mutex, a condition variable and a deque; the caller copies the
//   block into the queue under the lock and signals on every write, and the writer thread takes
//   one block per lock;
// - one lock-free ring per stream (JACK's jack_ringbuffer_*), 1 MiB, locked and pre-touched,
//   each drained by a writer thread of its own, in three variants: drop a block that does not
//   fit, block the caller until it fits, or drop and never signal, with the writer thread
//   polling every 10 ms as the library's does.
//
// The signalling rings wake their writer the way JACK's own capture example does: the writer
// thread holds its mutex except while it waits, and a caller signals only if a trylock of that
// mutex succeeds, so it never waits on the lock, and pays for the signal whenever its writer
// sleeps.
#ifndef RUVUDIDAZAREZU_BENCH_RIVALS_H
#define RUVUDIDAZAREZU_BENCH_RIVALS_H

#include <jack/ringbuffer.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "pcm_dump_cust.h"

namespace bench {

// One design behind the library's three calls. A handle is what Open returns.
class Design {
  public:
    virtual ~Design() = default;
    virtual const char* Name() const = 0;
    virtual void* Open(const char* path) = 0;
    virtual void Write(const void* data, uint32_t size, void* handle) = 0;
    // Retires the stream; its bytes reach the file later for a queued design.
    virtual void Close(void* handle) = 0;
    // Bytes the design dropped so far (the rings that drop on a full ring).
    virtual uint64_t Dropped() const { return 0; }
};

class LibraryDesign : public Design {
  public:
    const char* Name() const override { return "library"; }
    void* Open(const char* path) override { return AudioDumpFileOpen(path); }
    void Write(const void* data, uint32_t size, void* h) override {
        AudioDumpFileWrite(const_cast<void*>(data), size, static_cast<FILE*>(h));
    }
    void Close(void* h) override { AudioDumpFileClose(static_cast<FILE*>(h)); }
};

class FwriteDesign : public Design {
  public:
    const char* Name() const override { return "plain fwrite"; }
    void* Open(const char* path) override { return fopen(path, "wb"); }
    void Write(const void* data, uint32_t size, void* h) override {
        fwrite(data, 1, size, static_cast<FILE*>(h));
    }
    void Close(void* h) override { fclose(static_cast<FILE*>(h)); }
};

class NaiveDesign : public Design {
  public:
    NaiveDesign() { pthread_create(&thread_, nullptr, &NaiveDesign::Run, this); }
    ~NaiveDesign() override {
        pthread_mutex_lock(&mutex_);
        stop_ = true;
        pthread_cond_signal(&cond_);
        pthread_mutex_unlock(&mutex_);
        pthread_join(thread_, nullptr);
    }
    const char* Name() const override { return "naive queue"; }
    void* Open(const char* path) override { return fopen(path, "wb"); }
    void Write(const void* data, uint32_t size, void* h) override {
        pthread_mutex_lock(&mutex_);
        const char* bytes = static_cast<const char*>(data);
        queue_.push_back(
            new Block{static_cast<FILE*>(h), std::vector<char>(bytes, bytes + size), false});
        pthread_cond_signal(&cond_);
        pthread_mutex_unlock(&mutex_);
    }
    void Close(void* h) override {
        pthread_mutex_lock(&mutex_);
        queue_.push_back(new Block{static_cast<FILE*>(h), {}, true});
        pthread_cond_signal(&cond_);
        pthread_mutex_unlock(&mutex_);
    }

  private:
    struct Block {
        FILE* fp;
        std::vector<char> bytes;
        bool close;
    };
    static void* Run(void* self) {
        auto* d = static_cast<NaiveDesign*>(self);
        for (;;) {
            pthread_mutex_lock(&d->mutex_);
            while (d->queue_.empty() && !d->stop_) pthread_cond_wait(&d->cond_, &d->mutex_);
            if (d->queue_.empty()) {
                pthread_mutex_unlock(&d->mutex_);
                return nullptr;
            }
            Block* b = d->queue_.front();
            d->queue_.pop_front();
            pthread_mutex_unlock(&d->mutex_);
            if (b->close) {
                fclose(b->fp);
            } else {
                fwrite(b->bytes.data(), 1, b->bytes.size(), b->fp);
            }
            delete b;
        }
    }
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
    std::deque<Block*> queue_;
    bool stop_ = false;
    pthread_t thread_;
};

enum class RingMode { kDrop, kBlock, kPoll };

class RingDesign : public Design {
  public:
    static constexpr size_t kRingBytes = 1 << 20;

    explicit RingDesign(RingMode mode) : mode_(mode) {}
    // Waits for the writer threads of the closed streams: one still writing when the process
    // exits would race stdio's exit flush.
    ~RingDesign() override {
        for (pthread_t thread : threads_) pthread_join(thread, nullptr);
    }
    const char* Name() const override {
        switch (mode_) {
            case RingMode::kDrop:
                return "ring, drop on full";
            case RingMode::kBlock:
                return "ring, block until it fits";
            case RingMode::kPoll:
                return "ring, poll every 10 ms";
        }
        return "ring";
    }
    void* Open(const char* path) override {
        FILE* fp = fopen(path, "wb");
        if (fp == nullptr) return nullptr;
        auto* s = new Stream;
        s->fp = fp;
        s->mode = mode_;
        s->rb = jack_ringbuffer_create(kRingBytes);
        jack_ringbuffer_mlock(s->rb);
        memset(s->rb->buf, 0, s->rb->size);  // pre-touched: no page fault on the caller's path
        pthread_t thread;
        pthread_create(&thread, nullptr, &RingDesign::Run, s);
        threads_.push_back(thread);
        return s;
    }
    void Write(const void* data, uint32_t size, void* h) override {
        auto* s = static_cast<Stream*>(h);
        if (jack_ringbuffer_write_space(s->rb) < size) {
            if (mode_ != RingMode::kBlock || size >= s->rb->size) {
                dropped_.fetch_add(size, std::memory_order_relaxed);
                return;
            }
            while (jack_ringbuffer_write_space(s->rb) < size) {
                Wake(s);
                usleep(100);
            }
        }
        jack_ringbuffer_write(s->rb, static_cast<const char*>(data), size);
        if (mode_ != RingMode::kPoll) Wake(s);
    }
    // The stream's writer thread writes what is left, closes the file and ends.
    void Close(void* h) override {
        auto* s = static_cast<Stream*>(h);
        s->closing.store(true, std::memory_order_release);
        Wake(s);
    }
    uint64_t Dropped() const override { return dropped_.load(); }

  private:
    // A stream and its writer thread, which frees it once the file is closed.
    struct Stream {
        FILE* fp;
        RingMode mode;
        jack_ringbuffer_t* rb;
        std::atomic<bool> closing{false};
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    };

    // The caller's signal: only when the writer thread waits, never waiting for its lock.
    static void Wake(Stream* s) {
        if (pthread_mutex_trylock(&s->mutex) == 0) {
            pthread_cond_signal(&s->cond);
            pthread_mutex_unlock(&s->mutex);
        }
    }

    // Writes what the ring holds; false if it held nothing.
    static bool Drain(Stream* s) {
        jack_ringbuffer_data_t v[2];
        jack_ringbuffer_get_read_vector(s->rb, v);
        const size_t n = v[0].len + v[1].len;
        if (n == 0) return false;
        fwrite(v[0].buf, 1, v[0].len, s->fp);
        if (v[1].len > 0) fwrite(v[1].buf, 1, v[1].len, s->fp);
        jack_ringbuffer_read_advance(s->rb, n);
        return true;
    }

    static void* Run(void* self) {
        auto* s = static_cast<Stream*>(self);
        pthread_mutex_lock(&s->mutex);
        for (;;) {
            const bool closing = s->closing.load(std::memory_order_acquire);
            if (Drain(s)) continue;
            if (closing) break;
            if (s->mode == RingMode::kPoll) {
                pthread_mutex_unlock(&s->mutex);
                usleep(10000);
                pthread_mutex_lock(&s->mutex);
            } else {
                // A write that lands while the ring is drained finds the lock taken and does not
                // signal; the next write will, and the timeout bounds the wait for a last one.
                struct timespec t;
                clock_gettime(CLOCK_REALTIME, &t);
                t.tv_nsec += 50 * 1000 * 1000;
                if (t.tv_nsec >= 1000000000) {
                    t.tv_sec += 1;
                    t.tv_nsec -= 1000000000;
                }
                pthread_cond_timedwait(&s->cond, &s->mutex, &t);
            }
        }
        pthread_mutex_unlock(&s->mutex);
        fclose(s->fp);
        jack_ringbuffer_free(s->rb);
        delete s;
        return nullptr;
    }

    const RingMode mode_;
    std::atomic<uint64_t> dropped_{0};
    std::vector<pthread_t> threads_;  // one per stream opened; Open runs on one thread only
};

// A design by its command-line name: library, fwrite, naive, ring-drop, ring-block, ring-poll.
inline Design* MakeDesign(const std::string& name) {
    if (name == "library") return new LibraryDesign;
    if (name == "fwrite") return new FwriteDesign;
    if (name == "naive") return new NaiveDesign;
    if (name == "ring-drop") return new RingDesign(RingMode::kDrop);
    if (name == "ring-block") return new RingDesign(RingMode::kBlock);
    if (name == "ring-poll") return new RingDesign(RingMode::kPoll);
    return nullptr;
}

}  // namespace bench

#endif  // RUVUDIDAZAREZU_BENCH_RIVALS_H
