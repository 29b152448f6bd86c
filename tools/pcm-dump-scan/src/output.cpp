#include "output.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "dsp.h"
#include "text.h"

namespace scan {
namespace {

double Db(double v) {
    return AmplitudeDb(v, -std::numeric_limits<double>::infinity());
}

std::string Fixed(double v, int decimals) {
    return scan::Fixed(v, decimals, nullptr);
}

// [h:]mm:ss.mmm
std::string Clock(double seconds) {
    const long long ms = std::llround(seconds * 1000.0);
    const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    char buf[64];
    if (h > 0) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", h, m, s, f);
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld.%03lld", m, s, f);
    }
    return buf;
}

std::string Figure(double v) {
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.4g", v);
    }
    return buf;
}

// The length of the UTF-8 character at text[i], or 0 if none starts there (overlong forms,
// surrogates and code points beyond U+10FFFF are not UTF-8).
size_t Utf8Length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string JsonText(const std::string& text, bool* escaped) {
    *escaped = false;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        if (n == 0) {
            *escaped = true;
            break;
        }
        i += n;
    }
    if (!*escaped) return text;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
        } else {
            out += text[i] == '\\' ? std::string("\\\\") : text.substr(i, n);
            i += n;
        }
    }
    return out;
}

std::string EventLine(const Report& report, const Event& e) {
    const double rate = report.format.rate > 0 ? report.format.rate : 1;
    std::string line =
        Clock(static_cast<double>(e.start) / rate) + "  frame " + std::to_string(e.start);
    if (e.end > e.start + 1) line += "-" + std::to_string(e.end - 1);
    line += "  ch " + (e.channel == kAllChannels ? std::string("all") : std::to_string(e.channel));
    line += "  " + std::string(KindName(e.kind)) + (e.note ? " (note)" : "");
    line += "  confidence " + Fixed(e.confidence, 2);
    for (const auto& [name, value] : e.evidence) line += "  " + name + "=" + Figure(value);
    if (!e.detail.empty()) line += "  (" + e.detail + ")";
    return line;
}

void WriteText(const Report& r, std::ostream& out) {
    const Analysis& a = r.analysis;
    const double rate = r.format.rate > 0 ? r.format.rate : 1;
    out << r.path << "\n";
    out << "  format " << (r.format_name.empty() ? r.format.Name() : r.format_name) << ", "
        << r.format.rate << " Hz, " << r.format.channels
        << (r.format.channels == 1 ? " channel" : " channels") << " ("
        << (r.format_from_name ? "from the file name" : "from the header or flags") << "); "
        << a.frames << " frames analysed from frame " << r.from << ", "
        << Fixed(static_cast<double>(a.frames) / rate, 3) << " s";
    if (r.period > 0) out << "; period " << r.period << " frames";
    out << "\n";
    if (r.analysed && !a.channels.empty()) {
        out << "  channel  peak dBFS  rms dBFS  dc         zeros    bits used\n";
        for (size_t c = 0; c < a.channels.size(); ++c) {
            const ChannelStats& s = a.channels[c];
            char buf[160];
            std::snprintf(buf, sizeof buf, "  %-7zu  %9s  %8s  %+.6f  %6.2f%%  %d\n", c,
                          Fixed(Db(s.peak), 2).c_str(), Fixed(Db(s.rms), 2).c_str(), s.dc,
                          100.0 * s.zero_share, s.bits_used);
            out << buf;
        }
    }
    size_t faults = 0;
    for (const Event& e : a.events) faults += e.note ? 0 : 1;
    for (const std::string& remark : r.remarks) out << "  note: " << remark << "\n";
    out << "  " << faults << (faults == 1 ? " fault" : " faults") << ", "
        << a.events.size() - faults << (a.events.size() - faults == 1 ? " note" : " notes");
    if (a.events_dropped > 0) out << " (" << a.events_dropped << " more not listed)";
    out << "\n";
    for (const Event& e : a.events) out << "  " << EventLine(r, e) << "\n";
}

nlohmann::json ToJson(const Report& r) {
    using nlohmann::json;
    const Analysis& a = r.analysis;
    const double rate = r.format.rate > 0 ? r.format.rate : 1;
    json j;
    j["schema"] = kJsonSchema;
    bool escaped = false;
    j["file"] = JsonText(r.path, &escaped);
    if (escaped) j["file_escaped"] = true;
    j["format"] = {{"name", r.format_name.empty() ? r.format.Name() : r.format_name},
                   {"rate", r.format.rate},
                   {"channels", r.format.channels},
                   {"source", r.format_from_name ? "name" : "header_or_flags"}};
    j["from"] = r.from;
    j["period"] = r.period > 0 ? nlohmann::json(r.period) : nlohmann::json(nullptr);
    j["frames"] = a.frames;
    j["duration_s"] = static_cast<double>(a.frames) / rate;
    j["analysed"] = r.analysed;
    j["remarks"] = r.remarks;
    json channels = json::array();
    for (size_t c = 0; c < a.channels.size(); ++c) {
        const ChannelStats& s = a.channels[c];
        channels.push_back({{"index", c},
                            {"peak", s.peak},
                            {"peak_dbfs", Number(Db(s.peak))},
                            {"rms", s.rms},
                            {"rms_dbfs", Number(Db(s.rms))},
                            {"dc", s.dc},
                            {"zero_share", s.zero_share},
                            {"bits_used", s.bits_used}});
    }
    j["channels"] = channels;
    json events = json::array();
    size_t faults = 0;
    for (const Event& e : a.events) {
        json ev;
        ev["kind"] = KindName(e.kind);
        ev["start"] = e.start;
        ev["end"] = e.end;
        ev["channel"] = e.channel == kAllChannels ? json("all") : json(e.channel);
        ev["start_s"] = static_cast<double>(e.start) / rate;
        ev["end_s"] = static_cast<double>(e.end) / rate;
        ev["confidence"] = e.confidence;
        ev["note"] = e.note;
        ev["detail"] = e.detail;
        json evidence = json::object();
        for (const auto& [name, value] : e.evidence) evidence[name] = Number(value);
        ev["evidence"] = evidence;
        events.push_back(ev);
        faults += e.note ? 0 : 1;
    }
    j["events"] = events;
    j["faults"] = faults;
    j["notes"] = a.events.size() - faults;
    j["events_not_listed"] = a.events_dropped;
    return j;
}

bool WriteJson(const Report& report, const std::string& path, std::string* error) {
    // Any text that is still not UTF-8 (an event's sentence) is replaced, never thrown about.
    const std::string text =
        ToJson(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (path == "-") {
        std::cout << text << std::flush;
        if (!std::cout || std::fflush(stdout) != 0) {
            *error = "cannot write the JSON to stdout";
            return false;
        }
        return true;
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        *error = path + ": cannot write the JSON";
        return false;
    }
    return true;
}

bool HasFaults(const Report& report) {
    for (const Event& e : report.analysis.events) {
        if (!e.note) return true;
    }
    return false;
}

}  // namespace scan
