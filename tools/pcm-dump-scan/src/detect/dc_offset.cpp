// DC offset: a channel's mean away from zero, for the whole file or from a point on, judged on
// the means of 50 ms blocks. A mean is the whole stream's: the verdict is the end's. In a live
// stream the blocks so far are judged the same way each second; a fault that three judgements in
// a row agree on (its start) is told as going on, as a note, for the end to confirm or withdraw:
// a few seconds of bass hold a mean that the whole stream does not.
#include <algorithm>
#include <cmath>

#include "detect/detector.h"

namespace scan::detect {
namespace {

constexpr double kDcThreshold = 0.003;  // -50 dBFS
// Below this (-40 dBFS) an offset is common in program material itself (a synthesiser's samples,
// a bass note's asymmetry) and harmless: it is said as a note.
constexpr double kDcFault = 0.01;
constexpr int64_t kMinSide = 20;      // 50 ms blocks (a second) each side of a step
constexpr size_t kMaxBlocks = 16384;  // blocks kept per channel (13 minutes of 50 ms)
constexpr size_t kLiveEvery = 20;     // blocks between a live stream's judgements
constexpr int kLiveAgree = 3;         // judgements in a row that agree on a verdict's start

class DcOffset : public Detector {
  public:
    explicit DcOffset(const Context& ctx)
        : block_(std::max(1, ctx.rate() / 20)),
          means_(static_cast<size_t>(ctx.channels())),
          squares_(static_cast<size_t>(ctx.channels())),
          acc_(static_cast<size_t>(ctx.channels()), 0.0),
          acc_sq_(static_cast<size_t>(ctx.channels()), 0.0),
          verdict_(static_cast<size_t>(ctx.channels()), -1),
          agree_(static_cast<size_t>(ctx.channels()), 0),
          opened_(static_cast<size_t>(ctx.channels()), -1) {}

    void Analyse(Context& ctx, int64_t from, int64_t to) override {
        for (int64_t f = from; f < to; ++f) {
            for (int c = 0; c < ctx.channels(); ++c) {
                const double v = ctx.X(c, f);
                acc_[static_cast<size_t>(c)] += v;
                acc_sq_[static_cast<size_t>(c)] += v * v;
            }
            if (++fill_ == block_) {
                for (size_t c = 0; c < acc_.size(); ++c) {
                    means_[c].push_back(static_cast<float>(acc_[c] / block_));
                    squares_[c].push_back(static_cast<float>(acc_sq_[c] / block_));
                    acc_[c] = acc_sq_[c] = 0.0;
                }
                fill_ = 0;
                if (means_[0].size() >= kMaxBlocks) Coarsen();
                if (ctx.live() && means_[0].size() % kLiveEvery == 0) JudgeSoFar(ctx);
            }
        }
    }

    void Finish(Context& ctx) override {
        for (int c = 0; c < ctx.channels(); ++c) {
            const Context::ChannelSums& s = ctx.sums(c);
            const double dc = s.finite > 0 ? s.sum / static_cast<double>(s.finite) : 0.0;
            Event ev;
            if (Judge(ctx, c, ctx.fed(), dc, &ev)) ctx.Add(std::move(ev));
        }
    }

  private:
    // Halves the blocks' number by doubling their length, so that memory stays bounded on any
    // length of file (a step is then placed to the longer block).
    void Coarsen() {
        for (auto* all : {&means_, &squares_}) {
            for (std::vector<float>& m : *all) {
                for (size_t i = 0; 2 * i + 1 < m.size(); ++i)
                    m[i] = 0.5f * (m[2 * i] + m[2 * i + 1]);
                m.resize(m.size() / 2);
            }
        }
        block_ *= 2;
        min_side_ = std::max<int64_t>(1, min_side_ / 2);
    }

    // An offset below kDcFault is a note; so is one that follows the sound's level, and one in a
    // sound that never falls quiet enough to tell (`untold`).
    static void Grade(Event* ev, double offset, bool follows, bool untold = false) {
        if (offset >= kDcFault && !follows && !untold) return;
        ev->note = true;
        ev->detail += offset < kDcFault ? "; below -40 dBFS, as program material itself can be"
                      : follows ? "; it follows the sound's level, as the sound's own asymmetry "
                                  "does, not a fixed offset"
                                : "; the sound never falls to within 12 dB of it, where a fixed "
                                  "offset could be told from the sound's own mean: cannot tell";
    }

    // The level of block b about its mean: the sound, without the offset.
    double Level(int c, int64_t b) const {
        const double m = means_[static_cast<size_t>(c)][static_cast<size_t>(b)];
        const double sq = squares_[static_cast<size_t>(c)][static_cast<size_t>(b)];
        return std::sqrt(std::max(0.0, sq - m * m));
    }
    double MeanLevel(int c, int64_t from, int64_t to) const {
        double acc = 0.0;
        for (int64_t b = from; b < to; ++b) acc += Level(c, b);
        return to > from ? acc / static_cast<double>(to - from) : 0.0;
    }

    // A fault's offset is added to the sound whatever it plays: it stays where the sound is quiet
    // (in digital silence too). A sound's own mean (a synthesiser's asymmetric waveform, a
    // sample's offset) comes and goes with it. The sound is quiet where every channel is (a
    // channel low-passed to a bass is quiet while the sound goes on). Over the `blocks` ordered by
    // their loudest channel's level: that level in their quietest quarter, and channel c's means
    // in their quietest and loudest quarters.
    void QuietAndLoud(int c, int64_t blocks, double* quiet_level_out, double* quiet_dc,
                      double* loud_dc) const {
        std::vector<std::pair<float, float>> by_level;  // (level, mean)
        for (int64_t b = 0; b < blocks; ++b) {
            double level = 0.0;
            for (size_t k = 0; k < means_.size(); ++k) {
                level = std::max(level, Level(static_cast<int>(k), b));
            }
            by_level.emplace_back(static_cast<float>(level),
                                  means_[static_cast<size_t>(c)][static_cast<size_t>(b)]);
        }
        std::sort(by_level.begin(), by_level.end());
        const size_t quarter = std::max<size_t>(1, by_level.size() / 4);
        double quiet_level = 0.0, loud_level = 0.0, quiet = 0.0, loud = 0.0;
        for (size_t i = 0; i < quarter && i < by_level.size(); ++i) {
            quiet_level += by_level[i].first;
            quiet += by_level[i].second;
            loud_level += by_level[by_level.size() - 1 - i].first;
            loud += by_level[by_level.size() - 1 - i].second;
        }
        *quiet_level_out = quiet_level / static_cast<double>(quarter);
        *quiet_dc = quiet / static_cast<double>(quarter);
        *loud_dc = loud / static_cast<double>(quarter);
    }

    // The whole blocks so far, judged as the end would judge them.
    void JudgeSoFar(Context& ctx) {
        const int64_t blocks = static_cast<int64_t>(means_[0].size());
        if (blocks < 2 * min_side_) return;
        for (int c = 0; c < ctx.channels(); ++c) {
            const std::vector<float>& m = means_[static_cast<size_t>(c)];
            double sum = 0.0;
            for (float v : m) sum += v;
            Event ev;
            const bool found =
                Judge(ctx, c, blocks * block_, sum / static_cast<double>(blocks), &ev);
            const int64_t start = found ? ev.start : -1;
            const size_t i = static_cast<size_t>(c);
            agree_[i] = start == verdict_[i] ? agree_[i] + 1 : 1;
            verdict_[i] = start;
            // An offset below the fault's level so far is not told (a note can wait for the end);
            // one at it is told as a note: whether it is a fault, only the whole stream's mean can
            // say.
            if (found && !ev.note && agree_[i] >= kLiveAgree && start != opened_[i]) {
                opened_[i] = start;
                ev.detail += "; so far: the stream's end judges it";
                ev.note = true;
                ctx.Open(std::move(ev));
            }
        }
    }

    // Channel c's verdict over its blocks, `frames` of them, whose mean is `dc`.
    bool Judge(const Context& ctx, int c, int64_t frames, double dc, Event* out) const {
        const std::vector<float>& m = means_[static_cast<size_t>(c)];
        const int64_t blocks = static_cast<int64_t>(m.size());
        const int64_t first = ctx.first_frame();
        // A step: the split that best separates the blocks' means, each side a second at least.
        int64_t best = -1;
        double best_score = 0.0, best_before = 0.0, best_after = 0.0;
        if (blocks >= 2 * min_side_) {
            std::vector<double> prefix(static_cast<size_t>(blocks) + 1, 0.0);
            for (int64_t b = 0; b < blocks; ++b) {
                prefix[static_cast<size_t>(b) + 1] =
                    prefix[static_cast<size_t>(b)] + m[static_cast<size_t>(b)];
            }
            for (int64_t k = min_side_; k <= blocks - min_side_; ++k) {
                const double before = prefix[static_cast<size_t>(k)] / static_cast<double>(k);
                const double after =
                    (prefix[static_cast<size_t>(blocks)] - prefix[static_cast<size_t>(k)]) /
                    static_cast<double>(blocks - k);
                const double score =
                    std::fabs(after - before) *
                    std::sqrt(static_cast<double>(k) * static_cast<double>(blocks - k));
                if (score > best_score) {
                    best_score = score;
                    best = k;
                    best_before = before;
                    best_after = after;
                }
            }
        }
        // Low frequencies move the mean of a block too (bass, pink noise): an offset counts only
        // where it holds in nearly every block, each with the offset's sign and at least half
        // its size.
        auto steady = [&](int64_t from, int64_t to, double offset) {
            if (to <= from) return false;
            int64_t held = 0;
            for (int64_t b = from; b < to; ++b) {
                const double v = m[static_cast<size_t>(b)];
                held += (v > 0) == (offset > 0) && std::fabs(v) >= 0.5 * std::fabs(offset);
            }
            return held >= (to - from) * 9 / 10;
        };
        const double lo = std::min(std::fabs(best_before), std::fabs(best_after));
        const double hi = std::max(std::fabs(best_before), std::fabs(best_after));
        const bool rises = std::fabs(best_after) > std::fabs(best_before);
        const bool step = best >= 0 && std::fabs(best_after - best_before) > kDcThreshold &&
                          lo < 0.5 * hi && hi > kDcThreshold &&
                          (rises ? steady(best, blocks, best_after) : steady(0, best, best_before));
        if (step) {
            const int64_t at = first + best * block_;
            Event ev;
            ev.kind = Kind::kDcOffset;
            ev.start = rises ? at : first;
            ev.end = rises ? first + frames : at;
            ev.channel = c;
            ev.confidence = 0.8;
            ev.evidence.emplace_back("dc_before", best_before);
            ev.evidence.emplace_back("dc_after", best_after);
            ev.evidence.emplace_back("step_at", static_cast<double>(at));
            ev.evidence.emplace_back("resolution_frames", block_);
            ev.detail =
                rises ? "the mean steps away from zero here" : "the mean is off zero until here";
            // Where the sound itself gets louder by 6 dB or more on the offset's side (a chord
            // whose mean fades out with it), the mean follows the level.
            const double level_on = rises ? MeanLevel(c, best, blocks) : MeanLevel(c, 0, best);
            const double level_off = rises ? MeanLevel(c, 0, best) : MeanLevel(c, best, blocks);
            ev.evidence.emplace_back(
                "level_ratio_db", AmplitudeDb(level_on / std::max(level_off, 1e-12), kSilenceDb));
            Grade(&ev, std::fabs(best_after - best_before), level_on > 2.0 * level_off);
            *out = std::move(ev);
            return true;
        }
        if (std::fabs(dc) > kDcThreshold && steady(0, blocks, dc)) {
            Event ev;
            ev.kind = Kind::kDcOffset;
            ev.start = first;
            ev.end = first + frames;
            ev.channel = c;
            ev.confidence = std::min(0.99, 0.6 + 0.1 * std::log2(std::fabs(dc) / kDcThreshold));
            ev.evidence.emplace_back("dc", dc);
            ev.evidence.emplace_back("dc_dbfs", AmplitudeDb(std::fabs(dc), kSilenceDb));
            ev.detail = "the whole file's mean is off zero";
            // Told apart only where the sound falls to within 12 dB of the offset (a pause, a
            // note's end): there a fixed offset stands, and the sound's own mean is gone.
            double quiet_level = 0.0, quiet_dc = 0.0, loud_dc = 0.0;
            QuietAndLoud(c, blocks, &quiet_level, &quiet_dc, &loud_dc);
            const bool told = quiet_level <= 4.0 * std::fabs(dc);
            ev.evidence.emplace_back("dc_where_quiet", quiet_dc);
            ev.evidence.emplace_back("quiet_level_dbfs", AmplitudeDb(quiet_level, kSilenceDb));
            Grade(&ev, std::fabs(dc), told && std::fabs(quiet_dc) < 0.5 * std::fabs(loud_dc),
                  !told);
            *out = std::move(ev);
            return true;
        }
        return false;
    }

    int block_;                                // frames per block (50 ms, or a doubling of it)
    int64_t min_side_ = kMinSide;              // blocks each side of a step
    std::vector<std::vector<float>> means_;    // per channel, per block
    std::vector<std::vector<float>> squares_;  // per channel, per block: the mean square
    std::vector<double> acc_, acc_sq_;
    int fill_ = 0;
    // A live stream's: per channel, the last judgement's start (-1: none), how many judgements
    // in a row gave it, and the start opened.
    std::vector<int64_t> verdict_;
    std::vector<int> agree_;
    std::vector<int64_t> opened_;
};

}  // namespace

std::unique_ptr<Detector> MakeDcOffset(Context& ctx, Links& /*links*/) {
    return std::make_unique<DcOffset>(ctx);
}

}  // namespace scan::detect
