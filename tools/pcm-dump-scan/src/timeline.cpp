#include "timeline.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dsp.h"

namespace scan {
namespace {

// The layout constants are in pixels. Render stacks the parts from them, and XForFrame and
// MarkerRow report positions from the same values, so a change here moves both together.
constexpr int kLeft = 96;  // room for the lanes' labels
constexpr int kRight = 12;
constexpr int kTitle = 22;
constexpr int kStrip = 34;  // the event strip: labels on top, markers below
constexpr int kLane = 84;
constexpr int kLevelLane = 64;
constexpr int kSpectrumLane = 128;
constexpr int kAxis = 24;
constexpr int kGap = 4;
// The transform length in samples. It yields kFft / 2 + 1 = 513 bins, a figure that the spectrum's
// size and its indexing both rely on.
constexpr int kFft = 1024;
constexpr double kFloorDb = -60.0;  // the level lane's bottom

const Rgb kBackground{255, 255, 255};
const Rgb kLaneBackground{246, 246, 246};
const Rgb kEnvelope{40, 90, 170};
const Rgb kRmsBand{120, 160, 220};
const Rgb kText{30, 30, 30};
const Rgb kGrid{210, 210, 210};
const Rgb kLevel{60, 140, 70};

Rgb Tint(Rgb c) {
    // The colour of an event's band behind a lane's envelope: the marker's, faded.
    return Rgb{static_cast<uint8_t>(255 - (255 - c.r) / 4),
               static_cast<uint8_t>(255 - (255 - c.g) / 4),
               static_cast<uint8_t>(255 - (255 - c.b) / 4)};
}

// A colour ramp for the spectrogram: black, blue, red, yellow, white.
Rgb Heat(double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double stops[][3] = {
        {0, 0, 0}, {20, 20, 140}, {200, 30, 60}, {250, 200, 40}, {255, 255, 255}};
    const double pos = t * 4.0;
    const int i = std::min(3, static_cast<int>(pos));
    const double f = pos - i;
    auto mix = [&](int k) {
        return static_cast<uint8_t>(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * f);
    };
    return Rgb{mix(0), mix(1), mix(2)};
}

std::string TimeLabel(double seconds, double step) {
    char buf[64];
    if (seconds >= 3600.0 || step >= 60.0) {
        const long long s = std::llround(seconds);
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else if (step >= 1.0) {
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    } else if (step >= 0.1) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else if (step >= 0.01) {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    }
    return buf;
}

const char* ShortName(Kind kind) {
    return InfoOf(kind).short_name;
}

}  // namespace

struct Timeline::Impl {
    Format format;
    TimelineOptions options;
    int64_t span = 1;
    int64_t position = 0;  // frames fed
    int channels = 0;
    // Per column and channel: min, max, sum of squares, count.
    std::vector<float> lo, hi;
    std::vector<double> sq;
    std::vector<int64_t> count;
    // The spectrogram: a ring of the channels' mix, and per column the mean power per bin.
    std::vector<float> ring;
    size_t ring_at = 0;
    int64_t step = 0, next_fft = 0;
    std::vector<float> spectrum;  // width * (kFft / 2 + 1)
    std::vector<int> spectrum_count;
    RealFft fft;  // none without a spectrogram
    std::vector<float> window, in;
    std::vector<kiss_fft_cpx> out;

    int Column(int64_t frame) const {
        const int64_t f = std::clamp<int64_t>(frame - options.from, 0, span - 1);
        return static_cast<int>(f * options.width / span);
    }

    void Fft(int column) {
        for (int i = 0; i < kFft; ++i) {
            in[static_cast<size_t>(i)] =
                ring[(ring_at + static_cast<size_t>(i)) % kFft] * window[static_cast<size_t>(i)];
        }
        fft.Forward(in.data(), out.data());
        const size_t bins = kFft / 2 + 1;
        float* col = &spectrum[static_cast<size_t>(column) * bins];
        for (size_t b = 0; b < bins; ++b) col[b] += out[b].r * out[b].r + out[b].i * out[b].i;
        ++spectrum_count[static_cast<size_t>(column)];
    }
};

Timeline::Timeline(const Format& format, const TimelineOptions& options) : impl_(new Impl) {
    Impl& m = *impl_;
    m.format = format;
    m.options = options;
    m.options.width = std::max(options.width, 16);
    if (m.options.to <= m.options.from) m.options.to = m.options.from + 1;
    m.span = m.options.to - m.options.from;
    m.channels = std::max(format.channels, 1);
    const size_t cells = static_cast<size_t>(m.options.width) * static_cast<size_t>(m.channels);
    m.lo.assign(cells, 0.0f);
    m.hi.assign(cells, 0.0f);
    m.sq.assign(cells, 0.0);
    m.count.assign(cells, 0);
    if (options.spectrogram) {
        m.fft = RealFft(kFft, FftDirection::kForward);
        m.ring.assign(kFft, 0.0f);
        m.window = HannWindow(kFft, HannPoints::kStarts);
        m.in.resize(kFft);
        m.out.resize(kFft / 2 + 1);
        m.spectrum.assign(static_cast<size_t>(m.options.width) * (kFft / 2 + 1), 0.0f);
        m.spectrum_count.assign(static_cast<size_t>(m.options.width), 0);
        // A few transforms per column, never fewer than one every eighth of a transform's length.
        m.step = std::max<int64_t>(kFft / 8, m.span / m.options.width / 4);
        m.next_fft = kFft / 2;
    }
}

Timeline::~Timeline() = default;

void Timeline::Feed(const float* interleaved, size_t frames) {
    Impl& m = *impl_;
    const size_t ch = static_cast<size_t>(m.channels);
    for (size_t f = 0; f < frames && m.position < m.span; ++f, ++m.position) {
        const size_t col = static_cast<size_t>(m.position * m.options.width / m.span);
        float mix = 0.0f;
        for (size_t c = 0; c < ch; ++c) {
            const float v = interleaved[f * ch + c];
            const size_t i = col * ch + c;
            if (m.count[i] == 0) {
                m.lo[i] = m.hi[i] = v;
            } else {
                m.lo[i] = std::min(m.lo[i], v);
                m.hi[i] = std::max(m.hi[i], v);
            }
            m.sq[i] += static_cast<double>(v) * v;
            ++m.count[i];
            mix += v;
        }
        if (m.fft.ready()) {
            m.ring[m.ring_at] = mix / static_cast<float>(ch);
            m.ring_at = (m.ring_at + 1) % kFft;
            if (m.position >= m.next_fft) {
                // The transform covers the last kFft frames: it belongs to the column of their
                // middle.
                m.Fft(m.Column(m.options.from + std::max<int64_t>(0, m.position - kFft / 2)));
                m.next_fft += m.step;
            }
        }
    }
}

int Timeline::plot_left() const {
    return kLeft;
}

int Timeline::XForFrame(int64_t frame) const {
    return kLeft + impl_->Column(frame);
}

int Timeline::MarkerRow() const {
    return kTitle + kStrip - 8;
}

Rgb Timeline::ColorFor(Kind kind) {
    const KindInfo& k = InfoOf(kind);
    return {k.red, k.green, k.blue};
}

Canvas Timeline::Render(const std::vector<Event>& events) const {
    const Impl& m = *impl_;
    const int width = m.options.width;
    const int ch = m.channels;
    const int lanes_top = kTitle + kStrip + kGap;
    const int level_top = lanes_top + ch * (kLane + kGap);
    const int spectrum_top = level_top + kLevelLane + kGap;
    const int axis_top = spectrum_top + (m.fft.ready() ? kSpectrumLane + kGap : 0);
    const int height = axis_top + kAxis;
    Canvas canvas(kLeft + width + kRight, height, kBackground);
    const double rate = m.format.rate > 0 ? m.format.rate : 1;

    // Title: the file, its format, the range shown.
    char title[512];
    std::snprintf(title, sizeof title, "%s  %s %d HZ %dCH  %s - %s", m.options.title.c_str(),
                  m.format.Name().c_str(), m.format.rate, m.format.channels,
                  TimeLabel(m.options.from / rate, 0.001).c_str(),
                  TimeLabel(m.options.to / rate, 0.001).c_str());
    canvas.Text(4, 6, title, kText);

    // Lanes' backgrounds and the event bands behind the envelopes.
    for (int c = 0; c < ch; ++c) {
        const int top = lanes_top + c * (kLane + kGap);
        canvas.Fill(kLeft, top, kLeft + width, top + kLane, kLaneBackground);
    }
    canvas.Fill(kLeft, level_top, kLeft + width, level_top + kLevelLane, kLaneBackground);
    auto x_range = [&](const Event& e, int* x0, int* x1) {
        *x0 = XForFrame(e.start);
        *x1 = std::max(*x0, XForFrame(std::max(e.start, e.end - 1)));
    };
    for (const Event& e : events) {
        if (e.end <= m.options.from && e.start < m.options.from) continue;
        if (e.start >= m.options.to) continue;
        int x0, x1;
        x_range(e, &x0, &x1);
        const Rgb tint = Tint(ColorFor(e.kind));
        for (int c = 0; c < ch; ++c) {
            if (e.channel != kAllChannels && e.channel != c) continue;
            const int top = lanes_top + c * (kLane + kGap);
            canvas.Fill(x0 - 1, top, x1 + 2, top + kLane, tint);
        }
    }

    // Envelopes: min to max in each column, the RMS band inside.
    for (int c = 0; c < ch; ++c) {
        const int top = lanes_top + c * (kLane + kGap);
        const int mid = top + kLane / 2;
        auto y_of = [&](double v) {
            return std::clamp(mid - static_cast<int>(std::lround(v * (kLane / 2 - 2))), top,
                              top + kLane - 1);
        };
        canvas.HLine(kLeft, kLeft + width - 1, mid, kGrid);
        for (int x = 0; x < width; ++x) {
            const size_t i =
                static_cast<size_t>(x) * static_cast<size_t>(ch) + static_cast<size_t>(c);
            if (m.count[i] == 0) continue;
            canvas.VLine(kLeft + x, y_of(m.hi[i]), y_of(m.lo[i]), kEnvelope);
            const double rms = std::sqrt(m.sq[i] / static_cast<double>(m.count[i]));
            if (m.count[i] > 4) canvas.VLine(kLeft + x, y_of(rms), y_of(-rms), kRmsBand);
        }
        char label[32];
        std::snprintf(label, sizeof label, "CH %d", c);
        canvas.Text(6, mid - 4, label, kText);
    }

    // The level lane: RMS of all channels per column, in dBFS from -60 to 0.
    {
        for (double db : {-20.0, -40.0}) {
            const int y = level_top + static_cast<int>((db / kFloorDb) * (kLevelLane - 1));
            canvas.HLine(kLeft, kLeft + width - 1, y, kGrid);
        }
        canvas.Text(6, level_top + 4, "LEVEL", kText);
        canvas.Text(6, level_top + 14, "DBFS 0", kText);
        canvas.Text(6, level_top + kLevelLane - 10, "-60", kText);
        for (int x = 0; x < width; ++x) {
            double acc = 0.0;
            int64_t n = 0;
            for (int c = 0; c < ch; ++c) {
                const size_t i =
                    static_cast<size_t>(x) * static_cast<size_t>(ch) + static_cast<size_t>(c);
                acc += m.sq[i];
                n += m.count[i];
            }
            if (n == 0) continue;
            const double rms = std::sqrt(acc / static_cast<double>(n));
            const double db = std::max(kFloorDb, AmplitudeDb(rms, kFloorDb));
            const int y = level_top + static_cast<int>((db / kFloorDb) * (kLevelLane - 1));
            canvas.VLine(kLeft + x, y, level_top + kLevelLane - 1, kLevel);
        }
    }

    // The spectrogram: the channels' mix, 0 Hz at the bottom to half the rate at the top, 90 dB.
    if (m.fft.ready()) {
        canvas.Text(6, spectrum_top + 4, "SPECTRUM", kText);
        char top_label[32];
        std::snprintf(top_label, sizeof top_label, "%.1f KHZ", rate / 2000.0);
        canvas.Text(6, spectrum_top + 14, top_label, kText);
        canvas.Text(6, spectrum_top + kSpectrumLane - 10, "0 HZ", kText);
        const size_t bins = kFft / 2 + 1;
        int last = -1;
        for (int x = 0; x < width; ++x) {
            int src = m.spectrum_count[static_cast<size_t>(x)] > 0 ? x : last;
            if (src < 0) continue;
            last = src;
            const float* col = &m.spectrum[static_cast<size_t>(src) * bins];
            const double n = m.spectrum_count[static_cast<size_t>(src)];
            for (int y = 0; y < kSpectrumLane; ++y) {
                const size_t b0 =
                    static_cast<size_t>((kSpectrumLane - 1 - y) * (bins - 1) / kSpectrumLane);
                const size_t b1 = std::max(
                    b0 + 1, static_cast<size_t>((kSpectrumLane - y) * (bins - 1) / kSpectrumLane));
                double p = 0.0;
                for (size_t b = b0; b < b1; ++b) p = std::max(p, static_cast<double>(col[b]));
                // Full-scale sine with the Hann window: (kFft / 4)^2.
                const double ref = (kFft / 4.0) * (kFft / 4.0);
                const double db = 10.0 * std::log10(p / n / ref + 1e-20);
                canvas.Set(kLeft + x, spectrum_top + y, Heat((db + 90.0) / 90.0));
            }
        }
    }

    // The time axis.
    {
        const double seconds = static_cast<double>(m.span) / rate;
        const double nice[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,  0.2,
                               0.5,   1,     2,     5,    10,   15,   30,   60,
                               120,   300,   600,   900,  1800, 3600, 7200, 14400};
        double step = nice[sizeof nice / sizeof nice[0] - 1];
        for (double s : nice) {
            if (seconds / s <= 10.0) {
                step = s;
                break;
            }
        }
        const double first = std::ceil(m.options.from / rate / step) * step;
        for (double t = first; t <= m.options.to / rate + 1e-9; t += step) {
            const int x = XForFrame(static_cast<int64_t>(std::llround(t * rate)));
            canvas.VLine(x, lanes_top, axis_top + 3, kGrid);
            const std::string label = TimeLabel(t, step);
            const int w = Canvas::TextWidth(label);
            canvas.Text(x + 2 + w > canvas.width() ? x - 2 - w : x + 2, axis_top + 8, label, kText);
        }
    }

    // The event strip: a marker of the event's colour over its frames (three pixels at least), and
    // its name above where there is room.
    canvas.Text(6, kTitle + 4, "EVENTS", kText);
    int label_end = kLeft;
    int hidden = 0;
    for (const Event& e : events) {
        if (e.start >= m.options.to || (e.end <= m.options.from && e.start < m.options.from))
            continue;
        int x0, x1;
        x_range(e, &x0, &x1);
        canvas.Fill(x0 - 1, kTitle + 14, x1 + 2, kTitle + kStrip, ColorFor(e.kind));
        std::string name = ShortName(e.kind);
        if (e.channel != kAllChannels) name += " " + std::to_string(e.channel);
        if (x0 >= label_end) {
            canvas.Text(x0, kTitle + 4, name, ColorFor(e.kind));
            label_end = x0 + Canvas::TextWidth(name) + 6;
        } else {
            ++hidden;
        }
    }
    if (hidden > 0) {
        char more[64];
        std::snprintf(more, sizeof more, "+%d MORE", hidden);
        canvas.Text(kLeft + width - Canvas::TextWidth(more), 6, more, kText);
    }
    return canvas;
}

}  // namespace scan
