#include "compare_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace scan {

namespace {

constexpr int kLeft = 110;
constexpr int kRight = 20;
constexpr int kTop = 40;
constexpr int kEnvelopeHeight = 110;
constexpr int kLaneHeight = 80;
constexpr int kGap = 8;
constexpr int kStripHeight = 58;
constexpr int kAxisHeight = 26;

const Rgb kBackground{255, 255, 255};
const Rgb kFrame{190, 190, 190};
const Rgb kGrid{232, 232, 232};
const Rgb kInk{40, 40, 40};
const Rgb kColorA{40, 90, 200};
const Rgb kColorB{220, 120, 30};
const Rgb kDelayColor{20, 130, 60};
const Rgb kGainColor{120, 60, 170};
const Rgb kResidualColor{150, 40, 40};

std::string Num(double v, int digits) {
    return Fixed(v, digits, "-");  // the font has no dash of its own
}

struct Lane {
    int top = 0;
    int height = 0;
    int Y(double v, double lo, double hi) const {
        double f = hi > lo ? (v - lo) / (hi - lo) : 0.5;
        f = std::clamp(f, 0.0, 1.0);
        return top + height - 1 - static_cast<int>(std::lround(f * (height - 1)));
    }
};

void DrawLaneFrame(Canvas* c, const Lane& lane, const std::string& label,
                   const std::string& top_label, const std::string& bottom_label) {
    c->HLine(kLeft - 1, kLeft + kComparePlotWidth, lane.top - 1, kFrame);
    c->HLine(kLeft - 1, kLeft + kComparePlotWidth, lane.top + lane.height, kFrame);
    c->VLine(kLeft - 1, lane.top - 1, lane.top + lane.height, kFrame);
    c->VLine(kLeft + kComparePlotWidth, lane.top - 1, lane.top + lane.height, kFrame);
    c->Text(6, lane.top + lane.height / 2 - 4, label, kInk);
    if (!top_label.empty())
        c->Text(kLeft - 6 - Canvas::TextWidth(top_label), lane.top, top_label, kInk);
    if (!bottom_label.empty()) {
        c->Text(kLeft - 6 - Canvas::TextWidth(bottom_label), lane.top + lane.height - 8,
                bottom_label, kInk);
    }
}

void DrawEnvelope(Canvas* c, const Lane& lane, const Envelope& env, Rgb color) {
    float peak = 1e-6F;
    for (size_t k = 0; k < env.min.size(); ++k) peak = std::max({peak, -env.min[k], env.max[k]});
    c->HLine(kLeft, kLeft + kComparePlotWidth, lane.Y(0.0, -peak, peak), kGrid);
    for (size_t k = 0; k < env.min.size(); ++k) {
        int x = kLeft + static_cast<int>(k);
        c->VLine(x, lane.Y(env.max[k], -peak, peak), lane.Y(env.min[k], -peak, peak) + 1, color);
    }
}

}  // namespace

int CompareColumn(const CompareResult& r, int64_t a_frame) {
    if (r.frames_a <= 0) return kLeft;
    int64_t col = a_frame * kComparePlotWidth / r.frames_a;
    return kLeft + static_cast<int>(std::clamp<int64_t>(col, 0, kComparePlotWidth - 1));
}

Rgb CompareColor(const std::string& kind) {
    if (kind == "delay_change") return Rgb{220, 30, 30};
    if (kind == "level_change") return Rgb{230, 150, 0};
    if (kind == "not_following") return Rgb{190, 0, 190};
    if (kind == "channel_map") return Rgb{0, 150, 150};
    return Rgb{120, 70, 20};  // an event of B alone
}

namespace {

void DrawSummary(Canvas* c, const CompareResult& r, const std::string& a_name,
                 const std::string& b_name) {
    std::string title = "A " + a_name + "   B " + b_name;
    c->Text(6, 6, title, kInk);
    std::string summary;
    if (!r.found) {
        summary = r.too_short != 0 ? "TOO SHORT TO COMPARE" : "NO RELATION FOUND";
    } else if (r.ambiguous) {
        summary = "DELAY AMBIGUOUS: EVERY " + Num(r.period_frames, 1) + " FRAMES OF B";
    } else {
        summary =
            "DELAY " + Num(r.delay_frames, 2) + " FRAMES OF B (" + Num(r.delay_ms, 3) + " MS)";
    }
    if (r.found) {
        summary += "   GAIN " + Num(r.gain_db, 2) + " DB   DRIFT " + Num(r.drift_ppm, 1) + " PPM";
    }
    c->Text(6, 20, summary, kInk);
}

// Delay in frames of B over time.
void DrawDelayLane(Canvas* c, const CompareResult& r, const Lane& delay) {
    const double to_b = r.rate_a > 0 ? static_cast<double>(r.rate_b) / r.rate_a : 1.0;
    double dlo = 0.0, dhi = 0.0;
    bool any = false;
    for (const DelayPoint& p : r.track) {
        double v = p.delay * to_b;
        dlo = any ? std::min(dlo, v) : v;
        dhi = any ? std::max(dhi, v) : v;
        any = true;
    }
    if (dhi - dlo < 2.0) {
        double mid = 0.5 * (dhi + dlo);
        dlo = mid - 1.0;
        dhi = mid + 1.0;
    }
    DrawLaneFrame(c, delay, "DELAY", Num(dhi, 1), Num(dlo, 1));
    int px = -1, py = -1;
    int64_t prev_frame = 0;
    for (const DelayPoint& p : r.track) {
        int x = CompareColumn(r, p.a_frame);
        int y = delay.Y(p.delay * to_b, dlo, dhi);
        // Between two points on either side of a delay change, a step at the change.
        int64_t change = -1;
        for (size_t s = 1; s < r.segments.size(); ++s) {
            if (r.segments[s].a_start > prev_frame && r.segments[s].a_start <= p.a_frame)
                change = r.segments[s].a_start;
        }
        if (px >= 0 && change >= 0) {
            int xc = CompareColumn(r, change);
            c->HLine(px, xc + 1, py, kDelayColor);
            c->VLine(xc, std::min(py, y), std::max(py, y) + 1, kDelayColor);
            c->HLine(xc, x + 1, y, kDelayColor);
        } else if (px >= 0) {
            c->Line(px, py, x, y, kDelayColor);
        }
        prev_frame = p.a_frame;
        c->Fill(x - 1, y - 1, x + 2, y + 2, kDelayColor);
        px = x;
        py = y;
    }
}

void DrawLevelLanes(Canvas* c, const CompareResult& r, const Lane& gain, const Lane& resid) {
    // Gain of B against its overall gain, +-15 dB, with the +-3 dB event lines.
    DrawLaneFrame(c, gain, "GAIN DB", "+15", "-15");
    for (double v : {-3.0, 0.0, 3.0})
        c->HLine(kLeft, kLeft + kComparePlotWidth, gain.Y(v, -15.0, 15.0), kGrid);
    DrawLaneFrame(c, resid, "RESIDUAL DB", "0", "-60");
    // Each column shows the level windows that fall in it, or the one it falls in when they are
    // wider than a column.
    const int64_t block = r.levels.size() > 1 ? r.levels[1].a_frame - r.levels[0].a_frame : 1;
    for (int k = 0; k < kComparePlotWidth && block > 0 && !r.levels.empty(); ++k) {
        int64_t f0 = static_cast<int64_t>(k) * r.frames_a / kComparePlotWidth;
        int64_t f1 = static_cast<int64_t>(k + 1) * r.frames_a / kComparePlotWidth;
        size_t first = std::min(r.levels.size() - 1, static_cast<size_t>(f0 / block));
        size_t last =
            std::min(r.levels.size() - 1, static_cast<size_t>(std::max(f0, f1 - 1) / block));
        float gmin = 99.0F, gmax = -99.0F, rmax = -999.0F;
        for (size_t i = first; i <= last; ++i) {
            const LevelPoint& p = r.levels[i];
            if (p.active) {
                gmin = std::min(gmin, p.gain_db);
                gmax = std::max(gmax, p.gain_db);
            }
            rmax = std::max(rmax, p.residual_db);
        }
        if (gmax >= gmin)
            c->VLine(kLeft + k, gain.Y(gmax, -15.0, 15.0), gain.Y(gmin, -15.0, 15.0) + 1,
                     kGainColor);
        if (rmax > -999.0F)
            c->VLine(kLeft + k, resid.Y(rmax, -60.0, 0.0), resid.top + resid.height,
                     kResidualColor);
    }
}

void DrawEvents(Canvas* c, const CompareResult& r, const Lane& env_a, const Lane& strip) {
    // Events: a line through every lane, a band in the strip, the kind above it.
    DrawLaneFrame(c, strip, "EVENTS", "", "");
    int row = 0;
    for (const CompareEvent& e : r.events) {
        Rgb color = CompareColor(e.kind);
        std::string label = e.b_kind.empty() ? e.kind : "B " + e.b_kind;
        if (e.kind == "channel_map") {
            c->Text(kLeft + 4, strip.top + 4, "CHANNEL MAP " + e.detail, color);
            continue;
        }
        int x0 = CompareColumn(r, e.a_start);
        int x1 = std::max(x0 + 2, CompareColumn(r, e.a_end));
        for (int y = env_a.top; y < strip.top; y += 2) c->Set(x0, y, color);
        c->Fill(x0, strip.top + strip.height - 12, x1, strip.top + strip.height, color);
        c->Text(std::min(x0, kLeft + kComparePlotWidth - Canvas::TextWidth(label)),
                strip.top + 16 + 10 * row, label, color);
        row = (row + 1) % 3;
    }
}

void DrawAxis(Canvas* c, const CompareResult& r, const Lane& strip) {
    // Seconds of A along the bottom.
    const double seconds = r.rate_a > 0 ? static_cast<double>(r.frames_a) / r.rate_a : 0.0;
    double step = 1e-3;
    for (double s :
         {0.001, 0.002, 0.005, 0.01, 0.02, 0.05,  0.1,   0.2,   0.5,    1.0,    2.0,
          5.0,   10.0,  20.0,  30.0, 60.0, 120.0, 300.0, 600.0, 1200.0, 1800.0, 3600.0}) {
        step = s;
        if (seconds / s <= 12.0) break;
    }
    const int axis = strip.top + strip.height + 2;
    for (double t = 0.0; t <= seconds + 1e-9 && step > 0.0; t += step) {
        int x = CompareColumn(r, static_cast<int64_t>(std::llround(t * r.rate_a)));
        c->VLine(x, axis, axis + 5, kInk);
        std::string label = Num(t, step < 0.01 ? 3 : (step < 1.0 ? 2 : 0)) + "S";
        c->Text(std::min(x, kLeft + kComparePlotWidth - Canvas::TextWidth(label)), axis + 8, label,
                kInk);
    }
}

}  // namespace

Canvas DrawComparison(const CompareResult& r, const std::string& a_name, const std::string& b_name,
                      ComparePictureLayout* layout) {
    Lane env_a{kTop, kEnvelopeHeight};
    Lane env_b{env_a.top + env_a.height + kGap, kEnvelopeHeight};
    Lane delay{env_b.top + env_b.height + kGap, kLaneHeight};
    Lane gain{delay.top + delay.height + kGap, kLaneHeight};
    Lane resid{gain.top + gain.height + kGap, kLaneHeight};
    Lane strip{resid.top + resid.height + kGap, kStripHeight};
    const int height = strip.top + strip.height + kAxisHeight;
    Canvas c(kLeft + kComparePlotWidth + kRight, height, kBackground);
    if (layout != nullptr) {
        layout->left = kLeft;
        layout->event_row = strip.top + strip.height - 6;
    }
    DrawSummary(&c, r, a_name, b_name);
    DrawLaneFrame(&c, env_a, "A", "", "");
    DrawLaneFrame(&c, env_b, "B ALIGNED", "", "");
    DrawEnvelope(&c, env_a, r.envelope_a, kColorA);
    DrawEnvelope(&c, env_b, r.envelope_b, kColorB);
    DrawDelayLane(&c, r, delay);
    DrawLevelLanes(&c, r, gain, resid);
    DrawEvents(&c, r, env_a, strip);
    DrawAxis(&c, r, strip);
    return c;
}

}  // namespace scan
