#include "compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "analyze.h"
#include "compare_core.h"
#include "compare_picture.h"
#include "output.h"
#include "text.h"

namespace scan {

namespace {

// A figure that could not be measured is a dash, never a number standing in for one.
constexpr const char* kNoFigure = "\u2014";

std::string Fixed(double v, int digits) {
    return scan::Fixed(v, digits, kNoFigure);
}

std::string Signed(double v, int digits) {
    if (!std::isfinite(v)) return kNoFigure;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.*f", digits, v);
    return buf;
}

std::string ChannelName(int channel) {
    return channel < 0 ? "all" : std::to_string(channel);
}

// The single-file events of a dump that the comparison looks for in the other one (faults only).
std::vector<SpanEvent> SingleFileEvents(const std::string& path, const FormatOverrides& overrides,
                                        Progress* progress, std::string* error) {
    std::vector<SpanEvent> out;
    std::unique_ptr<Reader> reader = Reader::Open(path, overrides, error);
    if (!reader) return out;
    reader->CountInto(progress);
    Analyzer analyzer(reader->format(), AnalyzeOptions{});
    std::vector<float> buf(8192 * static_cast<size_t>(reader->format().channels));
    for (;;) {
        size_t n = reader->Read(buf.data(), 8192);
        if (n == 0) break;
        analyzer.Feed(buf.data(), n);
    }
    if (!reader->error().empty()) {
        *error = reader->error();
        return out;
    }
    Analysis analysis = analyzer.Finish();
    for (const Event& e : analysis.events) {
        if (e.note || e.kind == Kind::kFormatMismatch) continue;
        out.push_back(SpanEvent{KindName(e.kind), e.start, e.end, e.channel});
    }
    return out;
}

// Why no relation is claimed, with the figures that fell short.
std::string NotFoundText(const CompareOptions& o, const CompareResult& r) {
    if (r.too_short != 0) {
        return std::string("not found: ") + r.too_short + " is too short to compare (at least " +
               Fixed(r.min_length_s, 3) + " s needed)";
    }
    std::string text = "no relation found within +-" + Fixed(r.searched_s, 1) + " s";
    if (r.searched_s < o.max_delay_s) text += " (the search is capped at that)";
    if (r.signal_windows > 0) {
        text += "; " + std::to_string(r.valid_windows) + " of " + std::to_string(r.signal_windows) +
                " windows gave a delay";
    }
    text += "; best correlation peak " + Fixed(r.best_z, 1) +
            " standard deviations, best share of B that A predicts " +
            Fixed(r.best_correlation * r.best_correlation, 2);
    return text;
}

void WriteCompareText(const CompareOptions& o, const Format& fa, const Format& fb,
                      const CompareResult& r, std::ostream& out) {
    out << "A: " << o.a << "\n  " << fa.Name() << ", " << fa.rate << " Hz, " << fa.channels
        << " ch, " << r.frames_a << " frames ("
        << Fixed(static_cast<double>(r.frames_a) / fa.rate, 3) << " s)\n";
    out << "B: " << o.b << "\n  " << fb.Name() << ", " << fb.rate << " Hz, " << fb.channels << " ch"
        << (fb.rate != fa.rate ? " (resampled to A's rate for the comparison)" : "") << "\n";
    if (!r.found) {
        out << "delay: " << NotFoundText(o, r) << "\n";
        return;
    }
    if (r.ambiguous) {
        out << "delay: ambiguous, a steady signal fits every " << Fixed(r.period_frames, 1)
            << " frames of B; candidates:";
        for (double c : r.candidates) out << " " << Fixed(c, 1);
        out << " (the one nearest zero is used below)\n";
    } else {
        out << "delay: " << Fixed(r.delay_frames, 2) << " frames of B (" << Fixed(r.delay_ms, 3)
            << " ms), B " << (r.delay_frames >= 0 ? "behind" : "ahead of") << " A; confidence "
            << Fixed(r.confidence, 2) << "\n";
    }
    out << "gain: " << Signed(r.gain_db, 2) << " dB (B against A)\n";
    out << "drift: " << Signed(r.drift_ppm, 1) << " ppm\n";
    out << "channel map:";
    for (const ChannelLink& l : r.channel_map) {
        out << "  B" << l.b_channel << " <- "
            << (!l.mix.empty()    ? MixName(l.mix) + ", a downmix"
                : l.a_channel < 0 ? std::string("none")
                                  : (l.inverted ? "-A" : "A") + std::to_string(l.a_channel))
            << " (" << Fixed(l.correlation, 2) << ")";
    }
    out << "\n";
    for (const DelayChange& c : r.delay_changes) {
        out << "delay change at A frame " << c.a_frame << " ("
            << Fixed(static_cast<double>(c.a_frame) / fa.rate, 3) << " s), B frame " << c.b_frame
            << ": " << Fixed(c.before, 1) << " -> " << Fixed(c.after, 1) << " frames of B\n";
    }
    int faults = 0;
    for (const CompareEvent& e : r.events) faults += e.note ? 0 : 1;
    out << faults << (faults == 1 ? " difference" : " differences") << "\n";
    for (const CompareEvent& e : r.events) {
        out << "  " << Fixed(static_cast<double>(e.a_start) / fa.rate, 3) << " s  A " << e.a_start
            << "-" << e.a_end << "  B " << e.b_start << "-" << e.b_end << "  ch "
            << ChannelName(e.channel) << "  "
            << (e.b_kind.empty() ? e.kind : e.kind + " (" + e.b_kind + ")")
            << (e.note ? " (note)" : "");
        for (const auto& [name, value] : e.evidence) out << "  " << name << "=" << Fixed(value, 2);
        if (!e.detail.empty()) out << "  " << e.detail;
        out << "\n";
    }
}

nlohmann::json FormatJson(const std::string& path, const Format& f) {
    return {{"path", path}, {"format", f.Name()}, {"rate", f.rate}, {"channels", f.channels}};
}

nlohmann::json CompareJson(const CompareOptions& o, const Format& fa, const Format& fb,
                           const CompareResult& r) {
    using nlohmann::json;
    json c;
    c["found"] = r.found;
    if (!r.found) {
        c["reason"] = r.too_short != 0 ? "too_short" : "no_relation";
        c["too_short"] = r.too_short != 0 ? json(std::string(1, r.too_short)) : json(nullptr);
        c["min_length_s"] = r.too_short != 0 ? json(r.min_length_s) : json(nullptr);
        c["searched_s"] = r.searched_s;
        c["best_peak_z"] = Number(r.best_z);
        c["best_correlation"] = Number(r.best_correlation);
        c["windows_with_delay"] = r.valid_windows;
        c["windows_with_signal"] = r.signal_windows;
    }
    c["ambiguous"] = r.ambiguous;
    c["delay_frames"] = r.found && !r.ambiguous ? Number(r.delay_frames) : json(nullptr);
    c["delay_ms"] = r.found && !r.ambiguous ? Number(r.delay_ms) : json(nullptr);
    c["candidates"] = r.candidates;
    c["period_frames"] = r.ambiguous ? Number(r.period_frames) : json(nullptr);
    c["confidence"] = r.confidence;
    c["gain_db"] = r.found ? Number(r.gain_db) : json(nullptr);
    c["drift_ppm"] = r.found ? Number(r.drift_ppm) : json(nullptr);
    json changes = json::array();
    for (const DelayChange& d : r.delay_changes) {
        changes.push_back({{"a_frame", d.a_frame},
                           {"b_frame", d.b_frame},
                           {"a_s", static_cast<double>(d.a_frame) / fa.rate},
                           {"before_frames", d.before},
                           {"after_frames", d.after},
                           {"frames_gained", d.after - d.before}});
    }
    c["delay_changes"] = changes;
    // The delay found in each tracking window (frames of A, delay in frames of B).
    json track = json::array();
    const double to_b = static_cast<double>(fb.rate) / fa.rate;
    for (const DelayPoint& p : r.track) track.push_back({p.a_frame, p.delay * to_b});
    c["delay_track"] = track;
    json map = json::array();
    for (const ChannelLink& l : r.channel_map) {
        map.push_back({{"b_channel", l.b_channel},
                       {"a_channel", l.a_channel < 0 ? json(nullptr) : json(l.a_channel)},
                       {"inverted", l.inverted},
                       {"downmix", l.mix.empty() ? json(nullptr) : json(l.mix)},
                       {"correlation", l.correlation}});
    }
    c["channel_map"] = map;
    json events = json::array();
    for (const CompareEvent& e : r.events) {
        json ev = {{"kind", e.kind},
                   {"a_start", e.a_start},
                   {"a_end", e.a_end},
                   {"b_start", e.b_start},
                   {"b_end", e.b_end},
                   {"a_start_s", static_cast<double>(e.a_start) / fa.rate},
                   {"b_start_s", static_cast<double>(e.b_start) / fb.rate},
                   {"channel", e.channel < 0 ? json("all") : json(e.channel)},
                   {"confidence", e.confidence},
                   {"note", e.note},
                   {"detail", e.detail}};
        if (!e.b_kind.empty()) ev["b_kind"] = e.b_kind;
        json evidence = json::object();
        for (const auto& [name, value] : e.evidence) evidence[name] = Number(value);
        ev["evidence"] = evidence;
        events.push_back(ev);
    }
    c["events"] = events;
    return {{"schema", kJsonSchema},
            {"mode", "compare"},
            {"a", FormatJson(o.a, fa)},
            {"b", FormatJson(o.b, fb)},
            {"compare", c}};
}

// A FIFO is read once, to its end; the comparison reads each dump three times. Told before the
// open, which would wait for the FIFO's writer (and after it, should the path have changed).
bool IsFifo(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

constexpr const char* kFifoRefused =
    ": a FIFO: compare reads each dump more than once (give it files)";

int Fail(const std::string& message) {
    std::cerr << "pcm-dump-scan: " << message << "\n";
    return 2;
}

// --max-delay: a finite number of seconds above 0 (the search itself stops at kMaxSearchS).
CLI::Validator DelaySeconds() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 1e9)
                return std::string("must be a number of seconds above 0, at most 1e9");
            return std::string();
        },
        "SECONDS");
}

}  // namespace

void AddCompareOptions(CLI::App* sub, CompareOptions* o) {
    // The reader's own limits, checked here so that the message names the file's own flag.
    const CLI::Range rate(1, 768000), channels(1, 64);
    sub->add_option("--json", o->json, "write the comparison as JSON to FILE ('-': stdout)");
    sub->add_option("--png", o->png,
                    "draw both dumps aligned, the delay, gain and residual to FILE");
    sub->add_option("--rate-a", o->format_a.rate, "A's frames per second (raw dump)")->check(rate);
    sub->add_option("--channels-a", o->format_a.channels, "A's channels (raw dump)")
        ->check(channels);
    sub->add_option("--format-a", o->format_a.format, "A's format, alsa-lib's name (raw dump)");
    sub->add_option("--rate-b", o->format_b.rate, "B's frames per second (raw dump)")->check(rate);
    sub->add_option("--channels-b", o->format_b.channels, "B's channels (raw dump)")
        ->check(channels);
    sub->add_option("--format-b", o->format_b.format, "B's format, alsa-lib's name (raw dump)");
    sub->add_option("--max-delay", o->max_delay_s,
                    "seconds of delay searched either way (default 2, at most 20)")
        ->check(DelaySeconds());
}

int RunCompare(const CompareOptions& o) {
    std::string error;
    if (IsFifo(o.a)) return Fail(o.a + kFifoRefused);
    if (IsFifo(o.b)) return Fail(o.b + kFifoRefused);
    std::unique_ptr<Reader> a = Reader::Open(o.a, o.format_a, &error);
    if (!a) return Fail(o.a + ": " + error);
    std::unique_ptr<Reader> b = Reader::Open(o.b, o.format_b, &error);
    if (!b) return Fail(o.b + ": " + error);
    if (a->stream() || b->stream()) return Fail((a->stream() ? o.a : o.b) + kFifoRefused);
    const Format fa = a->format();
    const Format fb = b->format();
    const int64_t frames_b = b->frames();
    // Two passes over both files for the comparison, one over each for the single-file events.
    Progress progress(3 * (a->frames() + frames_b), "comparing ");
    a->CountInto(&progress);
    b->CountInto(&progress);
    if (fb.rate != fa.rate) {
        b = Resample(std::move(b), fa.rate, &error);
        if (!b) return Fail(error);
    }
    CompareSettings settings;
    settings.max_delay_s = o.max_delay_s;
    if (!o.png.empty()) settings.envelope_columns = kComparePlotWidth;
    CompareResult r = Compare(a.get(), b.get(), fb.rate, settings);
    if (!r.error.empty()) return Fail(r.error);
    r.frames_b = frames_b;
    if (r.found) {
        std::vector<SpanEvent> ea = SingleFileEvents(o.a, o.format_a, &progress, &error);
        if (!error.empty()) return Fail(o.a + ": " + error);
        std::vector<SpanEvent> eb = SingleFileEvents(o.b, o.format_b, &progress, &error);
        if (!error.empty()) return Fail(o.b + ": " + error);
        AddEventsOnlyInB(ea, eb, &r);
    }
    progress.Done();

    if (o.json != "-") WriteCompareText(o, fa, fb, r, std::cout);
    if (!o.json.empty()) {
        const std::string text = CompareJson(o, fa, fb, r).dump(2) + "\n";
        if (o.json == "-") {
            std::cout << text;
        } else {
            std::ofstream file(o.json);
            file << text;
            if (!file.good()) return Fail("cannot write " + o.json);
        }
    }
    if (!o.png.empty()) {
        Canvas picture = DrawComparison(r, o.a, o.b);
        if (!picture.SavePng(o.png, &error)) return Fail(error);
    }
    if (!r.found) return kNoRelation;
    bool faults = false;
    for (const CompareEvent& e : r.events) faults = faults || !e.note;
    return faults ? 1 : 0;
}

}  // namespace scan
