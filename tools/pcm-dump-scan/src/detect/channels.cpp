// Channels: one silent for the whole file or far below the loudest, or exact zeros from a point
// on while another goes on. In a layout of 3 or more channels the third on (surround, LFE) are
// only a note, unless one of them carried sound and was cut dead.
//
// In a live stream a channel of exact zeros for a second while another carries sound is opened
// at once, from its last non-zero frame on (from the first frame if it never had one): the end,
// and whether the whole stream holds it, only the stream's end can tell.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

class Channels : public Detector {
  public:
    explicit Channels(const Context& ctx) : opened_(static_cast<size_t>(ctx.channels()), -1) {}

    void Analyse(Context& ctx, int64_t /*from*/, int64_t to) override {
        if (!ctx.live()) return;
        const int64_t now = ctx.first_frame() + ctx.fed();
        for (int c = 0; c < ctx.channels(); ++c) {
            const Context::ChannelSums& s = ctx.sums(c);
            const int64_t stop = s.last_nonzero < 0 ? ctx.first_frame() : s.last_nonzero + 1;
            if (stop == opened_[static_cast<size_t>(c)] || now - stop < ctx.rate() ||
                !OthersSound(ctx, c, stop))
                continue;
            opened_[static_cast<size_t>(c)] = stop;
            Event ev = FromHere(ctx, c, stop, std::max(stop + 1, to));
            if (s.last_nonzero < 0) {
                ev.note = ctx.channels() >= 3 && c >= 2;
                ev.detail = "exact zeros all through";
            }
            ctx.Open(std::move(ev));
        }
    }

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
            if (!OthersSound(ctx, c, stop)) continue;
            ctx.Add(FromHere(ctx, c, stop, first + total));
        }
    }

  private:
    // Whether another channel goes on sounding (a stray step or two is not sound) half a second
    // past `stop`.
    static bool OthersSound(const Context& ctx, int c, int64_t stop) {
        for (int o = 0; o < ctx.channels(); ++o) {
            if (o != c && ctx.sums(o).last_sound >= stop + ctx.rate() / 2) return true;
        }
        return false;
    }

    // Channel c silent from `stop` to `end`.
    static Event FromHere(const Context& ctx, int c, int64_t stop, int64_t end) {
        const Context::ChannelSums& s = ctx.sums(c);
        const bool surround = ctx.channels() >= 3 && c >= 2;
        Event ev;
        ev.kind = Kind::kSilentChannel;
        ev.start = stop;
        ev.end = end;
        ev.channel = c;
        // A surround channel whose sound fades out before its zeros may be a mix's choice; one
        // that stops dead, within 5 ms of a sample 16 steps of the bits used or more, was cut
        // while the others went on.
        const bool cut = s.last_sound >= 0 && stop - s.last_sound <= ctx.window();
        ev.note = surround && !cut;
        ev.confidence = 0.9;
        ev.evidence.emplace_back("silent_frames", static_cast<double>(end - stop));
        ev.detail = "exact zeros from here on while other channels go on";
        if (ev.note) ev.detail += "; a surround channel's sound fades out before them";
        return ev;
    }

    std::vector<int64_t> opened_;  // per channel, where its silence was last opened
};

}  // namespace

std::unique_ptr<Detector> MakeChannels(Context& ctx, Links& /*links*/) {
    return std::make_unique<Channels>(ctx);
}

}  // namespace scan::detect
