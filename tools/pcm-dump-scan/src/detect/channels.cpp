// Channels: one silent for the whole file or far below the loudest, or exact zeros from a point
// on while another goes on. In a layout of 3 or more channels the third on (surround, LFE) are
// only a note, unless one of them carried sound and was cut dead.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

class Channels : public Detector {
  public:
    void Analyse(Context& /*ctx*/, int64_t /*from*/, int64_t /*to*/) override {}

    void Finish(Context& ctx) override {
        const int64_t first = ctx.first_frame();
        const int64_t total = ctx.fed();
        const int n = ctx.channels();
        double loudest = 0.0;
        for (int c = 0; c < n; ++c) loudest = std::max(loudest, ctx.ChannelRms(c));
        for (int c = 0; c < n; ++c) {
            const bool surround = n >= 3 && c >= 2;  // a 5.1 or 7.1 layout's other channels
            const Context::ChannelSums& s = ctx.sums(c);
            const double rms = ctx.ChannelRms(c);
            // Silent for the whole file, or far below the others.
            if (loudest > 0.0 && (s.peak == 0.0 || rms < loudest * 0.01)) {
                Event ev;
                ev.kind = Kind::kSilentChannel;
                ev.start = first;
                ev.end = first + total;
                ev.channel = c;
                ev.note = surround;
                ev.confidence = s.peak == 0.0 ? 0.95 : 0.7;
                ev.evidence.emplace_back("rms_dbfs", AmplitudeDb(rms, kSilenceDb));
                ev.evidence.emplace_back("below_loudest_db", AmplitudeDb(loudest, kSilenceDb) -
                                                                 AmplitudeDb(rms, kSilenceDb));
                ev.detail =
                    s.peak == 0.0 ? "exact zeros all through" : "far below the other channels";
                if (surround) ev.detail += "; a quiet surround or LFE channel is common";
                ctx.Add(std::move(ev));
                continue;
            }
            // Silent from a point on (the frame after its last non-zero one), while another
            // channel goes on sounding (a stray step or two is not sound).
            const int64_t stop = s.last_nonzero + 1;
            if (s.last_nonzero < 0 || first + total - stop < ctx.rate()) continue;
            bool others = false;
            for (int o = 0; o < n; ++o) {
                others = others || (o != c && ctx.sums(o).last_sound >= stop + ctx.rate() / 2);
            }
            if (!others) continue;
            Event ev;
            ev.kind = Kind::kSilentChannel;
            ev.start = stop;
            ev.end = first + total;
            ev.channel = c;
            // A surround channel whose sound fades out before its zeros may be a mix's choice; one
            // that stops dead, within 5 ms of a sample 16 steps of the bits used or more, was cut
            // while the others went on.
            const bool cut = s.last_sound >= 0 && stop - s.last_sound <= ctx.window();
            ev.note = surround && !cut;
            ev.confidence = 0.9;
            ev.evidence.emplace_back("silent_frames", static_cast<double>(first + total - stop));
            ev.detail = "exact zeros from here on while other channels go on";
            if (ev.note) ev.detail += "; a surround channel's sound fades out before them";
            ctx.Add(std::move(ev));
        }
    }
};

}  // namespace

std::unique_ptr<Detector> MakeChannels(Context& /*ctx*/, Links& /*links*/) {
    return std::make_unique<Channels>();
}

}  // namespace scan::detect
