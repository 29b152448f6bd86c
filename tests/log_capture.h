// Captures every message sent to liblog in this process (DEBUG included), with its priority and
// tag, and lets a test wait, for a bounded time, until a message shows up.
#pragma once

#include <android/log.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct LogLine {
    int priority;
    std::string tag;
    std::string message;

    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && message == o.message;
    }
};

class LogCapture {
  public:
    // Installs the capturing logger for the whole process; call once, before the library logs.
    static LogCapture& Install() {
        __android_log_set_logger(&LogCapture::Logger);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        return Get();
    }
    static LogCapture& Get() {
        static LogCapture* capture = new LogCapture();  // never destroyed: the writer may log late
        return *capture;
    }

    std::vector<LogLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Lines of the library's tag only, in the order they were logged.
    std::vector<LogLine> LibraryLines() {
        std::vector<LogLine> out;
        for (auto& l : Lines()) {
            if (l.tag == "pcm_dump_cust") out.push_back(l);
        }
        return out;
    }

    size_t Count(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.message == message; }));
    }

    size_t CountPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const LogLine& l) { return l.message.compare(0, prefix.size(), prefix) == 0; }));
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    // Waits until `pred` holds over the captured lines; false after `timeout`.
    bool WaitFor(const std::function<bool(const std::vector<LogLine>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(lines_); });
    }

    // Waits until `message` has been logged at least `times` times.
    bool WaitForMessage(const std::string& message, size_t times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return WaitFor(
            [&](const std::vector<LogLine>& lines) {
                return static_cast<size_t>(std::count_if(
                           lines.begin(), lines.end(),
                           [&](const LogLine& l) { return l.message == message; })) >= times;
            },
            timeout);
    }

  private:
    static void Logger(const struct __android_logger_data* data, const char* message) {
        LogCapture& self = Get();
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.lines_.push_back(
                {data->priority, data->tag ? data->tag : "", message ? message : ""});
        }
        self.changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogLine> lines_;
};
