// The follow mode. One thread and one loop: every tick (kTick) it reads what each dump gained,
// feeds the whole frames to that dump's Analyzer and prints the events the analysis has decided
// (Analyzer::TakeDecided). Between ticks it sleeps in poll(): on the folders' inotify events, on
// the FIFOs (read as soon as they hold data, so that their writers never wait on this reader), on
// the tap's log and on SIGINT and SIGTERM (a signalfd).
//
// A regular file has ended when nobody holds it open for writing any more: a read lease
// (F_SETLEASE) is granted only then. Where the file system grants no lease, the writer's close
// (inotify's IN_CLOSE_WRITE) ends it. A FIFO has ended at its end of file.
#include "follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "analyze.h"
#include "events.h"
#include "format.h"
#include "format_check.h"
#include "output.h"
#include "tap_log.h"

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr size_t kReadBytes = 1 << 16;
constexpr size_t kPumpBytes = 1 << 20;
// The first bytes of a dump that the format check samples: as for a stream in the single-file
// mode, as much as the check reads of a file.
constexpr size_t kHeadBytes = 16 * 40320;
// A FIFO's buffer is raised to this (the unprivileged limit), so that a stream of many channels
// fills it in no less than a tick.
constexpr int kPipeBytes = 1 << 20;

std::string Errno() {
    return std::strerror(errno);
}

// Where the file system grants no lease: how recently a dump found in a folder must have changed
// to be taken as still written.
constexpr int kRecentSeconds = 5;

bool Recent(const struct stat& st) {
    return time(nullptr) - st.st_mtime <= kRecentSeconds;
}

struct Dump {
    std::string path;
    int fd = -1;
    bool fifo = false;
    dev_t dev = 0;
    ino_t ino = 0;
    Format format;
    bool format_from_name = false;
    int64_t period = 0;
    std::unique_ptr<Analyzer> analyzer;
    std::vector<uint8_t> carry;          // bytes of a frame not yet whole
    std::vector<uint8_t> head;           // the first kHeadBytes, for the format check
    std::future<FormatCheck> check;      // the check of the whole head, once started
    std::optional<FormatCheck> checked;  // its verdict, told as soon as it came
    bool refused = false;                // the verdict refused the label: nothing is analysed
    std::vector<float> samples;
    std::vector<int32_t> ints;
    std::vector<uint32_t> or_bits;  // per channel, for the bits used
    int64_t bytes = 0;
    int64_t frames = 0;
    int64_t limit = -1;        // the frames the tap's closing line gave; -1 until then
    int64_t tap_period = 0;    // the period it gave
    bool closed_seen = false;  // the writer's close (IN_CLOSE_WRITE), or a FIFO's hang-up
    bool no_lease = false;     // the file system grants no lease: the close event decides
    bool failed = false;       // a read failed
    bool idle = false;
    bool ended = false;
    Clock::time_point grew = Clock::now();
    std::vector<Event> told;  // the events printed as they were decided
};

struct Folder {
    std::string path;
    int wd = -1;
};

class Follower {
  public:
    explicit Follower(const FollowOptions& o) : o_(o) {}

    int Run();

  private:
    bool Setup();
    void AddDump(const std::string& path, bool from_folder, bool already_there);
    void ScanFolder(const Folder& f);
    void ReadInotify();
    void ReadTapLog();
    bool Pump(Dump& d);
    void Feed(Dump& d, const uint8_t* data, size_t n);
    void CheckEnd(Dump& d);
    void End(Dump& d, const std::string& why);
    bool StillWritten(Dump& d);
    void Announce(const Dump& d);
    void Tell(Dump& d, const std::vector<Analyzer::Decided>& events);
    void Checked(Dump& d, FormatCheck check, bool live);
    void CheckWhole(Dump& d);
    bool Reanalyse(const Dump& d, int64_t period, Analysis* out);
    bool Analyse(Dump& d, Report* report);
    void StartCheck();
    void Line(const std::string& text);
    void Unwritable(const std::string& where);
    void JsonLine(const nlohmann::json& j);
    Report Summary(Dump& d);
    bool Busy() const;

    const FollowOptions& o_;
    std::vector<std::unique_ptr<Dump>> dumps_;
    std::vector<Folder> folders_;
    int inotify_ = -1;
    int signals_ = -1;
    int tap_fd_ = -1;
    std::string tap_partial_;
    std::map<int, std::string> file_watches_;  // watch descriptor of a file named on its own
    bool out_failed_ = false;
    Dump* checking_ = nullptr;  // the dump whose format check runs
    FILE* json_ = nullptr;
    bool text_ = true;
    int status_ = 0;
};

bool Follower::Setup() {
    if (!o_.json_path.empty()) {
        if (o_.json_path == "-") {
            json_ = stdout;
        } else {
            json_ = std::fopen(o_.json_path.c_str(), "w");
            if (json_ == nullptr) {
                std::cerr << "pcm-dump-scan: " << o_.json_path << ": cannot write: " << Errno()
                          << "\n";
                return false;
            }
        }
    }
    text_ = !o_.quiet && o_.json_path != "-";
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || inotify_ < 0) {
        std::cerr << "pcm-dump-scan: --follow: cannot watch: " << Errno() << "\n";
        return false;
    }
    // A pipe whose reader went away ends the program with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (!o_.tap_log.empty()) {
        tap_fd_ = open(o_.tap_log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (tap_fd_ < 0) {
            std::cerr << "pcm-dump-scan: " << o_.tap_log
                      << ": cannot read the tap's log: " << Errno() << "\n";
            return false;
        }
    }
    for (const std::string& path : o_.paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            std::cerr << "pcm-dump-scan: " << path << ": " << Errno() << "\n";
            return false;
        }
    }
    for (const std::string& path : o_.paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            Folder f{path, inotify_add_watch(inotify_, path.c_str(),
                                             IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)};
            if (f.wd < 0) {
                std::cerr << "pcm-dump-scan: " << path << ": cannot watch: " << Errno() << "\n";
                return false;
            }
            folders_.push_back(f);
            ScanFolder(f);
        } else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) {
            AddDump(path, false, false);
            if (dumps_.empty() || dumps_.back()->path != path) return false;
            if (S_ISREG(st.st_mode)) {
                const int wd = inotify_add_watch(inotify_, path.c_str(), IN_CLOSE_WRITE);
                if (wd >= 0) file_watches_[wd] = path;
            }
        } else {
            std::cerr << "pcm-dump-scan: " << path
                      << ": not a dump, a FIFO or a folder (a device is not followed)\n";
            return false;
        }
    }
    return true;
}

void Follower::ScanFolder(const Folder& f) {
    DIR* dir = opendir(f.path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) AddDump(f.path + "/" + name, true, true);
}

void Follower::AddDump(const std::string& path, bool from_folder, bool already_there) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return;
    for (const auto& d : dumps_) {
        if (d->dev == st.st_dev && d->ino == st.st_ino && !d->ended) return;  // followed already
    }
    auto d = std::make_unique<Dump>();
    d->path = path;
    d->fifo = S_ISFIFO(st.st_mode);
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    std::string error;
    Format named;
    const bool has_name = ParseTapName(path, &named, &error);
    Format format = has_name ? named : Format{};
    const FormatOverrides& ov = o_.overrides;
    if (ov.rate) format.rate = *ov.rate;
    if (ov.channels) format.channels = *ov.channels;
    if (ov.format && !ParseFormatName(*ov.format, &format)) {
        std::cerr << "pcm-dump-scan: unknown --format '" << *ov.format << "'\n";
        status_ = 2;
        return;
    }
    if (!format.Valid() || format.rate > 768000 || format.channels > 64) {
        // In a folder, a file that is not a dump is passed over.
        if (!from_folder) {
            std::cerr << "pcm-dump-scan: " << path << ": no format: " << error
                      << "; give --rate, --channels and --format for a raw dump not named by "
                         "the ALSA tap\n";
            status_ = 2;
        }
        return;
    }
    d->format = format;
    d->format_from_name = has_name && !ov.rate && !ov.channels && !ov.format;
    d->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (d->fd < 0) {
        std::cerr << "pcm-dump-scan: " << path << ": cannot open: " << Errno() << "\n";
        status_ = 2;
        return;
    }
    if (d->fifo) {
        fcntl(d->fd, F_SETPIPE_SZ, kPipeBytes);  // a smaller buffer still works
    } else if (already_there && (!StillWritten(*d) || (d->no_lease && !Recent(st)))) {
        // A dump already in the folder that nobody writes any more is the single-file mode's.
        // Without leases, one that changed in the last kRecentSeconds is taken as still written.
        close(d->fd);
        return;
    }
    d->period = o_.period;
    if (d->period > format.rate) d->period = 0;
    AnalyzeOptions options;
    options.period = d->period;
    options.live = true;
    d->analyzer = std::make_unique<Analyzer>(format, options);
    d->or_bits.assign(static_cast<size_t>(format.channels), 0);
    Announce(*d);
    dumps_.push_back(std::move(d));
}

// True while someone holds the file open for writing (no read lease is granted then).
bool Follower::StillWritten(Dump& d) {
    if (d.no_lease) return !d.closed_seen;
    if (fcntl(d.fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(d.fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
    d.no_lease = true;
    return !d.closed_seen;
}

void Follower::Line(const std::string& text) {
    if (!text_) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0) Unwritable("stdout");
}

// Nobody reads what the follower says any more: it stops, with the single-file mode's status
// for a report that could not be written.
void Follower::Unwritable(const std::string& where) {
    if (!out_failed_) std::cerr << "pcm-dump-scan: cannot write to " << where << "\n";
    out_failed_ = true;
    status_ = 2;
}

void Follower::JsonLine(const nlohmann::json& j) {
    if (json_ == nullptr) return;
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), json_);
    std::fputc('\n', json_);
    if (std::fflush(json_) != 0) Unwritable(o_.json_path == "-" ? "stdout" : o_.json_path);
}

void Follower::Announce(const Dump& d) {
    Line(d.path + ": following (" + d.format.Name() + ", " + std::to_string(d.format.rate) +
         " Hz, " + std::to_string(d.format.channels) + " ch" + (d.fifo ? ", a FIFO" : "") + ")");
    bool escaped = false;
    nlohmann::json j = {{"type", "start"},
                        {"file", JsonText(d.path, &escaped)},
                        {"format",
                         {{"name", d.format.Name()},
                          {"rate", d.format.rate},
                          {"channels", d.format.channels},
                          {"source", d.format_from_name ? "name" : "header_or_flags"}}}};
    if (escaped) j["file_escaped"] = true;
    JsonLine(j);
}

// An event going on (its end not known yet) is told as such, and told again when its end comes.
void Follower::Tell(Dump& d, const std::vector<Analyzer::Decided>& events) {
    if (events.empty()) return;
    Report r;
    r.path = d.path;
    r.format = d.format;
    for (const auto& [e, open] : events) {
        Line(d.path + ": " + EventLine(r, e) + (open ? "  going on" : ""));
        if (json_ != nullptr) {
            r.analysis.events = {e};
            bool escaped = false;
            nlohmann::json j = {{"type", "event"},
                                {"file", JsonText(d.path, &escaped)},
                                {"event", ToJson(r)["events"][0]}};
            if (open) j["open"] = true;
            if (escaped) j["file_escaped"] = true;
            JsonLine(j);
        }
        d.told.push_back(e);
    }
}

void Follower::Feed(Dump& d, const uint8_t* data, size_t n) {
    if (d.head.size() < kHeadBytes) {
        d.head.insert(d.head.end(), data, data + std::min(n, kHeadBytes - d.head.size()));
    }
    d.bytes += static_cast<int64_t>(n);
    d.grew = Clock::now();
    if (d.idle) {
        d.idle = false;
        Line(d.path + ": growing again");
    }
    const size_t frame = static_cast<size_t>(d.format.BytesPerFrame());
    const size_t channels = static_cast<size_t>(d.format.channels);
    d.carry.insert(d.carry.end(), data, data + n);
    size_t whole = d.carry.size() / frame;
    if (d.limit >= 0)
        whole = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(whole),
                                                      std::max<int64_t>(0, d.limit - d.frames)));
    if (whole == 0) return;
    d.samples.resize(whole * channels);
    d.ints.resize(whole * channels);
    DecodeSamples(d.carry.data(), whole * channels, d.format, d.samples.data());
    // The bits used, as the reader counts them: floats by their value, non-finite ones left out.
    if (d.format.IsFloat()) {
        for (size_t i = 0; i < whole * channels; ++i) {
            const double v = std::fabs(static_cast<double>(d.samples[i])) * 2147483648.0;
            if (!std::isfinite(v)) continue;
            d.or_bits[i % channels] |= v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
        }
    } else {
        DecodeSamplesLeftJustified(d.carry.data(), whole * channels, d.format, d.ints.data());
        for (size_t i = 0; i < whole * channels; ++i) {
            const int32_t v = d.ints[i];
            d.or_bits[i % channels] |=
                v < 0 ? ~static_cast<uint32_t>(v) + 1u : static_cast<uint32_t>(v);
        }
    }
    if (!d.refused) d.analyzer->Feed(d.samples.data(), whole);
    d.frames += static_cast<int64_t>(whole);
    d.carry.erase(d.carry.begin(), d.carry.begin() + static_cast<std::ptrdiff_t>(whole * frame));
}

// Reads what the dump gained (a file at most kPumpBytes a call, so that a dump followed from far
// behind its writer holds up no other), feeds it, and tells what the analysis decided. True when
// it read all there was.
bool Follower::Pump(Dump& d) {
    if (d.ended) return true;
    uint8_t buf[kReadBytes];
    bool drained = true;
    for (size_t total = 0;;) {
        if (!d.fifo && total >= kPumpBytes) {
            drained = false;
            break;
        }
        const ssize_t n = read(d.fd, buf, sizeof buf);
        if (n > 0) {
            Feed(d, buf, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 && d.fifo && (d.bytes > 0 || d.closed_seen)) {
            d.closed_seen = true;  // every writer has gone: the end of the FIFO
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            std::cerr << "pcm-dump-scan: " << d.path << ": read error: " << Errno() << "\n";
            status_ = 2;
            d.failed = true;
        }
        break;
    }
    if (!d.refused) Tell(d, d.analyzer->TakeDecided());
    return drained;
}

void Follower::CheckEnd(Dump& d) {
    if (d.ended) return;
    if (d.limit >= 0 && d.frames >= d.limit) {
        End(d, "the tap closed it");
        return;
    }
    if (d.failed) {
        End(d, "a read error");
        return;
    }
    if (d.fifo) {
        if (d.closed_seen) End(d, "its writer closed it");
    } else if (!StillWritten(d)) {
        // What was written before the close, then the end.
        if (Pump(d)) End(d, "its writer closed it");
        return;
    }
    if (o_.idle_s > 0 && !d.idle &&
        Clock::now() - d.grew > std::chrono::duration<double>(o_.idle_s)) {
        d.idle = true;
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", o_.idle_s);
        Line(d.path + ": idle: no new frames for " + secs + " s after frame " +
             std::to_string(d.frames));
        bool escaped = false;
        JsonLine({{"type", "idle"},
                  {"file", JsonText(d.path, &escaped)},
                  {"frames", d.frames},
                  {"idle_s", o_.idle_s}});
    }
}

// The finished file analysed afresh from its first frame, as the single-file mode would: the
// frames followed, with `period`. False, with the reason on stderr, if it cannot be read again.
bool Follower::Reanalyse(const Dump& d, int64_t period, Analysis* out) {
    std::string error;
    std::unique_ptr<Reader> reader = Reader::Open(d.path, o_.overrides, &error);
    if (!reader) {
        std::cerr << "pcm-dump-scan: " << error << "\n";
        return false;
    }
    AnalyzeOptions options;
    options.period = period;
    Analyzer again(d.format, options);
    std::vector<float> block(16384 * static_cast<size_t>(d.format.channels));
    int64_t left = d.frames;
    while (left > 0) {
        const size_t got =
            reader->Read(block.data(), static_cast<size_t>(std::min<int64_t>(16384, left)));
        if (got == 0) break;
        again.Feed(block.data(), got);
        left -= static_cast<int64_t>(got);
    }
    if (!reader->error().empty()) {
        std::cerr << "pcm-dump-scan: " << d.path << ": " << reader->error() << "\n";
        return false;
    }
    *out = again.Finish();
    return true;
}

// The dump's analysis, into its report. False if there is none: the label was refused while the
// dump was live and the finished file, which fits it, cannot be read again.
bool Follower::Analyse(Dump& d, Report* report) {
    Report& r = *report;
    // The period came with the tap's closing line, after the frames were analysed without it.
    const bool late_period =
        d.tap_period > 0 && d.tap_period != d.period && d.tap_period <= d.format.rate && !d.fifo;
    if (late_period && Reanalyse(d, d.tap_period, &r.analysis)) {
        r.period = d.tap_period;
    } else if (d.analyzer) {
        r.analysis = d.analyzer->Finish();
    } else if (!Reanalyse(d, d.period, &r.analysis)) {
        return false;
    }
    for (size_t c = 0; c < r.analysis.channels.size(); ++c) {
        const uint32_t bits = d.or_bits[c];
        r.analysis.channels[c].bits_used = bits == 0 ? 0 : 32 - __builtin_ctz(bits);
    }
    return true;
}

// The format check's verdict, told while the dump is live (at its end, the summary holds it): a
// label the content does not fit stops the analysis, and what was told under it is withdrawn.
void Follower::Checked(Dump& d, FormatCheck check, bool live) {
    d.checked = std::move(check);
    const std::optional<Event>& ev = d.checked->event;
    if (!ev) return;
    if (live) Tell(d, {{*ev, false}});
    if (ev->note) return;
    d.refused = true;
    d.analyzer.reset();
    Report r;
    r.format = d.format;
    for (const Event& t : d.told) {
        if (t.kind != Kind::kFormatMismatch) Line(d.path + ": withdrawn: " + EventLine(r, t));
    }
    d.told.assign(1, *ev);
}

// A finished file is checked again as the single-file mode checks it, on pieces across its
// length: where its start reads otherwise than the rest (a sweep, S24 in S32 that grows louder),
// the summary holds the whole file's verdict. A label it refuses drops the analysis, with what was
// told under it; a label refused live that fits the whole file has the file analysed afresh
// (Analyse); a note replaces the note.
void Follower::CheckWhole(Dump& d) {
    FormatCheck whole = CheckRawFormat(d.path, d.format);
    if (!whole.decided && !whole.event) {
        std::cerr << "pcm-dump-scan: " << d.path
                  << ": cannot read the finished file again: the format check of its first "
                     "bytes stands\n";
        if (!d.checked) Checked(d, CheckFormat({d.head}, d.format), false);
        return;
    }
    const bool refuses = whole.event && !whole.event->note;
    if (refuses && !d.refused) {
        Checked(d, std::move(whole), false);
        return;
    }
    d.refused = refuses;
    d.checked = std::move(whole);
}

Report Follower::Summary(Dump& d) {
    Report r;
    r.path = d.path;
    r.format = d.format;
    r.format_from_name = d.format_from_name;
    r.period = d.period;
    if (d.bytes >= d.format.BytesPerFrame()) {
        if (checking_ == &d) checking_ = nullptr;
        if (!d.checked && (d.check.valid() || d.fifo))
            Checked(d, d.check.valid() ? d.check.get() : CheckFormat({d.head}, d.format), false);
        if (!d.fifo) CheckWhole(d);
    }
    if (!d.refused && !Analyse(d, &r)) {
        status_ = 2;
        r.analysed = false;
        r.analysis.frames = 0;
        r.remarks.push_back("the file could not be read again to analyse it under its label");
    } else if (d.refused) {
        // As in the single-file mode: under a label the content does not fit, nothing else is
        // analysed.
        r.analysed = false;
        r.analysis.events.push_back(*d.checked->event);
    } else {
        if (d.checked && d.checked->event)
            r.analysis.events.insert(r.analysis.events.begin(), *d.checked->event);
    }
    if (d.bytes == 0) {
        r.remarks.push_back(d.fifo ? "the stream ended before its first byte"
                                   : "the file is empty");
    } else if (!d.carry.empty() && d.limit < 0) {
        const size_t n = d.carry.size();
        r.remarks.push_back("the dump ends in " + std::to_string(n) +
                            (n == 1 ? " byte" : " bytes") + " that are not a whole frame of " +
                            std::to_string(d.format.BytesPerFrame()) +
                            " bytes; they are not analysed");
    }
    return r;
}

void Follower::End(Dump& d, const std::string& why) {
    if (d.ended) return;
    Report r = Summary(d);
    d.ended = true;
    close(d.fd);
    d.fd = -1;
    // An event told while the dump was live that the whole stream explained away.
    for (const Event& t : d.told) {
        const bool kept =
            std::any_of(r.analysis.events.begin(), r.analysis.events.end(), [&](const Event& e) {
                return e.kind == t.kind && e.start == t.start && e.channel == t.channel &&
                       (e.kind != Kind::kFormatMismatch || e.note == t.note);
            });
        if (!kept) Line(d.path + ": withdrawn: " + EventLine(r, t));
    }
    if (text_) {
        Line(d.path + ": ended (" + why + ")");
        std::ostringstream text;
        WriteText(r, text);
        std::string s = text.str();
        if (!s.empty() && s.back() == '\n') s.pop_back();
        Line(s);
    }
    if (json_ != nullptr) {
        bool escaped = false;
        JsonLine({{"type", "end"},
                  {"file", JsonText(d.path, &escaped)},
                  {"why", why},
                  {"report", ToJson(r)}});
    }
    status_ = std::max(status_, HasFaults(r) ? 1 : 0);
}

void Follower::ReadInotify() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = read(inotify_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            std::string path;
            for (const Folder& f : folders_) {
                if (f.wd == e->wd && e->len > 0) path = f.path + "/" + e->name;
            }
            const auto file = file_watches_.find(e->wd);
            if (file != file_watches_.end()) path = file->second;
            if (path.empty()) continue;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && e->name[0] != '.') {
                AddDump(path, true, false);
            }
            if ((e->mask & IN_CLOSE_WRITE) != 0) {
                for (auto& d : dumps_) {
                    if (d->path == path && !d->ended) d->closed_seen = true;
                }
            }
        }
    }
}

void Follower::ReadTapLog() {
    if (tap_fd_ < 0) return;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(tap_fd_, buf, sizeof buf);
        if (n <= 0) break;
        tap_partial_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = tap_partial_.find('\n')) != std::string::npos) {
        const std::string line = tap_partial_.substr(0, nl);
        tap_partial_.erase(0, nl + 1);
        TapClosing closing;
        if (!ParseTapClosing(line, &closing)) continue;
        for (auto& d : dumps_) {
            if (!d->ended && BaseName(d->path) == BaseName(closing.path)) {
                d->limit = closing.frames;
                d->tap_period = closing.period;
            }
        }
    }
}

// A dump's format check takes about a tenth of a second of CPU and some MB: it runs on a thread of
// its own, so that no dump waits on it, once the dump's first kHeadBytes are in, one dump at a
// time; most dumps' checks are done by their end.
// Its verdict is told as soon as it comes.
void Follower::StartCheck() {
    if (checking_ != nullptr &&
        checking_->check.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        Dump& d = *checking_;
        checking_ = nullptr;
        Checked(d, d.check.get(), true);
    }
    if (checking_ != nullptr) return;
    for (auto& d : dumps_) {
        if (!d->ended && !d->check.valid() && !d->checked && d->head.size() == kHeadBytes) {
            d->check = std::async(std::launch::async, [head = &d->head, f = d->format] {
                return CheckFormat({*head}, f);
            });
            checking_ = d.get();
            return;
        }
    }
}

bool Follower::Busy() const {
    if (!folders_.empty()) return true;
    return std::any_of(dumps_.begin(), dumps_.end(), [](const auto& d) { return !d->ended; });
}

int Follower::Run() {
    if (!Setup()) {
        for (auto& d : dumps_) {
            if (d->fd >= 0) close(d->fd);
        }
        return 2;
    }
    auto next = Clock::now();
    bool stop = false;
    while (!stop && !out_failed_ && Busy()) {
        std::vector<pollfd> fds = {{signals_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        std::vector<Dump*> polled;
        for (auto& d : dumps_) {
            if (d->fifo && !d->ended) {
                fds.push_back({d->fd, POLLIN, 0});
                polled.push_back(d.get());
            }
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            next - Clock::now());  // no spin below 1 ms
        const int r =
            poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
        if (r < 0 && errno != EINTR) {
            std::cerr << "pcm-dump-scan: --follow: poll: " << Errno() << "\n";
            status_ = 2;
            break;
        }
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            while (read(signals_, &info, sizeof info) == sizeof info) {
            }
            stop = true;
        }
        if (r > 0 && (fds[1].revents & POLLIN) != 0) ReadInotify();
        for (size_t i = 0; i < polled.size(); ++i) {
            // A FIFO is read as soon as it holds data; a hang-up is its writers' end.
            if ((fds[i + 2].revents & POLLHUP) != 0) polled[i]->closed_seen = true;
            if ((fds[i + 2].revents & (POLLIN | POLLHUP)) != 0) Pump(*polled[i]);
        }
        if (Clock::now() >= next) {
            ReadTapLog();
            for (auto& d : dumps_) {
                Pump(*d);
                CheckEnd(*d);
            }
            StartCheck();
            next += kTick;
            if (next < Clock::now()) next = Clock::now() + kTick;
        }
        // An ended dump's memory goes with it.
        dumps_.erase(
            std::remove_if(dumps_.begin(), dumps_.end(), [](const auto& d) { return d->ended; }),
            dumps_.end());
    }
    for (auto& d : dumps_) {
        if (!d->ended) {
            while (!Pump(*d)) {
            }
            End(*d, stop ? "interrupted" : "stopped");
        }
    }
    if (json_ != nullptr && json_ != stdout) std::fclose(json_);
    return status_;
}

}  // namespace

int RunFollow(const FollowOptions& options) {
    Follower f(options);
    return f.Run();
}

}  // namespace scan
