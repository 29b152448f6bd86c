#include "compare_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scan::cmp {

void LevelPass::Train(TransferEstimate* estimate, int64_t window) {
    training_ = estimate;
    piece_in_.assign(static_cast<size_t>(estimate->inputs()), std::vector<float>(kTransferLen));
    edge_ = result_->rate_a != result_->rate_b ? result_->rate_a / 100 : kInterpHalf;
    const int64_t enough =
        std::lround(kTransferTrainS * result_->rate_a / static_cast<double>(kTransferLen));
    // However little of A that B covers, the estimate reads no further than this.
    const int64_t furthest = std::lround(6.0 * kTransferTrainS * result_->rate_a);
    for (int64_t t = 0; static_cast<int64_t>(estimate->signal_pieces()) < enough && t < furthest;
         t += kSubBlock) {
        wa_.Fill(t + kSubBlock);
        const int64_t end = std::min<int64_t>(t + kSubBlock, wa_.End());
        if (end <= t) break;
        LevelSums sums;
        sums.per_link.assign(3 * links_.size(), 0.0F);
        AddBlock(t, end, &sums);
        DropBefore(t, window);
    }
    training_ = nullptr;
}

void LevelPass::UseModels(std::vector<LinkModel>* models, TransferEstimate* running) {
    modelled_.clear();
    if (models == nullptr || models->size() != links_.size()) return;
    for (const LinkModel& m : *models) modelled_.emplace_back(&m);
    bool filtered = false;
    for (const LinkModel& m : *models) filtered = filtered || m.filtered;
    if (running == nullptr || !filtered) return;
    models_ = models;
    running_ = running;
    piece_in_.assign(static_cast<size_t>(running->inputs()), std::vector<float>(kTransferLen));
}

void LevelPass::DropBefore(int64_t t, int64_t window) {
    // A's filter reaches back too.
    wa_.Drop(t - std::max(window, static_cast<int64_t>(kFilterBlock)));
    double dmin = std::numeric_limits<double>::infinity();
    for (const DelaySegment& seg : result_->segments)
        dmin = std::min(dmin, seg.intercept + result_->slope * static_cast<double>(t));
    wb_.Drop(t + static_cast<int64_t>(std::floor(dmin)) - window - kInterpHalf - 1);
}

std::vector<LevelSums> LevelPass::Run(int64_t block, int64_t window, int columns, int64_t total) {
    std::vector<LevelSums> out;
    StartEnvelopes(columns, total);
    size_t next_change = 1;
    // A resampled B rings for a few milliseconds at its cut ends: they are left out.
    edge_ = result_->rate_a != result_->rate_b ? result_->rate_a / 100 : kInterpHalf;
    for (int64_t t = 0;; t += block) {
        // A through its filter needs the frames one block ahead.
        wa_.Fill(t + block + (modelled_.empty() ? 0 : static_cast<int64_t>(kFilterBlock)));
        int64_t end = std::min(t + block, wa_.End());
        if (end <= t) break;
        while (next_change < result_->segments.size() &&
               result_->segments[next_change].a_start - window <= end + block) {
            Refine(next_change, window);
            ++next_change;
        }
        LevelSums sums;
        sums.per_link.assign(3 * links_.size(), 0.0F);
        AddBlock(t, end, &sums);
        out.push_back(sums);
        DropBefore(t, window);
    }
    result_->overlap_start = std::max<int64_t>(overlap_start_, 0);
    result_->overlap_end = overlap_end_;
    result_->frames_a = wa_.End();
    return out;
}

void LevelPass::StartEnvelopes(int columns, int64_t total) {
    columns_ = columns > 0 && total > 0 ? columns : 0;
    total_ = total;
    for (Envelope* e : {&result_->envelope_a, &result_->envelope_b}) {
        e->min.assign(static_cast<size_t>(columns_), 0.0F);
        e->max.assign(static_cast<size_t>(columns_), 0.0F);
    }
}

void LevelPass::AddBlock(int64_t t, int64_t end, LevelSums* sums) {
    for (int64_t s = t; s < end;) {
        size_t seg = SegmentAt(*result_, static_cast<double>(s));
        int64_t stop = std::min(end, s + kSubBlock);
        if (seg + 1 < result_->segments.size())
            stop = std::min(stop, std::max(s + 1, result_->segments[seg + 1].a_start));
        double d = DelayAt(*result_, seg, 0.5 * static_cast<double>(s + stop));
        // A delay within a few hundredths of a whole frame is taken as whole: the estimate's own
        // error is that large, and whole frames need no interpolation.
        if (std::fabs(d - std::round(d)) < 0.03) d = std::round(d);
        AddSpan(s, stop, d, sums);
        s = stop;
    }
}

void LevelPass::AddSpan(int64_t s, int64_t stop, double d, LevelSums* sums) {
    const double base = std::floor(d);
    const double frac = d - base;
    double weights[2 * kInterpHalf];
    for (int k = 0; k < 2 * kInterpHalf; ++k) weights[k] = Lanczos(frac - (k - kInterpHalf + 1));
    const int64_t shift = static_cast<int64_t>(base);
    wb_.Fill(stop + shift + kInterpHalf + 1);
    for (int64_t f = s; f < stop; ++f) AddFrame(f, f + shift, weights, sums);
}

void LevelPass::AddFrame(int64_t f, int64_t bi, const double* weights, LevelSums* sums) {
    Envelope& env_a = result_->envelope_a;
    Envelope& env_b = result_->envelope_b;
    size_t col = 0;
    if (columns_ > 0) {
        col = static_cast<size_t>(std::min<int64_t>(columns_ - 1, f * columns_ / total_));
        for (const Link& l : links_) {
            float av = wa_.At(l.a, f);
            env_a.min[col] = std::min(env_a.min[col], av);
            env_a.max[col] = std::max(env_a.max[col], av);
        }
    }
    if (bi < edge_ || (wb_.Ended() && bi >= wb_.End() - edge_)) return;
    if (training_ == nullptr) {
        if (overlap_start_ < 0) overlap_start_ = f;
        overlap_end_ = f + 1;
    }
    if (piece_a_.size() != links_.size()) {
        piece_a_.assign(links_.size(), std::vector<float>(piece_gain_.len()));
        piece_b_.assign(links_.size(), std::vector<float>(piece_gain_.len()));
    }
    if (f != piece_next_) piece_fill_ = 0;  // a piece is made of consecutive frames
    size_t li = 0;
    for (const Link& l : links_) {
        double bv = 0.0;
        for (int k = 0; k < 2 * kInterpHalf; ++k)
            bv += weights[k] * wb_.At(l.b, bi + k - kInterpHalf + 1);
        if (columns_ > 0) {
            env_b.min[col] = std::min(env_b.min[col], static_cast<float>(bv));
            env_b.max[col] = std::max(env_b.max[col], static_cast<float>(bv));
        }
        bv *= l.sign;
        // B against A through the stage where it is modelled; the gain's pieces take the
        // reference (A's channel, or the sum a downmix is made of).
        const bool modelled = li < modelled_.size();
        const double ref = modelled ? modelled_[li].Reference(wa_, f) : wa_.At(l.a, f);
        const double av = modelled ? modelled_[li].At(wa_, f) : ref;
        sums->ea += av * av;
        sums->eb += bv * bv;
        sums->cross += av * bv;
        sums->per_link[3 * li] += static_cast<float>(av * av);
        sums->per_link[3 * li + 1] += static_cast<float>(bv * bv);
        sums->per_link[3 * li + 2] += static_cast<float>(av * bv);
        piece_a_[li][piece_fill_] = static_cast<float>(ref);
        piece_b_[li][piece_fill_] = static_cast<float>(bv);
        ++li;
    }
    if (training_ != nullptr || running_ != nullptr) {
        for (size_t i = 0; i < piece_in_.size(); ++i)
            piece_in_[i][piece_fill_] = wa_.At(static_cast<int>(i), f);
    }
    piece_next_ = f + 1;
    if (++piece_fill_ == piece_gain_.len()) EndPiece();
    sums->n += 1.0;
}

void LevelPass::EndPiece() {
    piece_fill_ = 0;
    if (training_ != nullptr) {
        training_->Add(piece_in_, piece_b_);
        return;
    }
    for (size_t k = 0; k < links_.size(); ++k)
        piece_gain_.Add(piece_a_[k].data(), piece_b_[k].data());
    piece_gain_.EndPiece();
    if (running_ == nullptr) return;
    running_->Add(piece_in_, piece_b_);
    if (++since_refresh_ * static_cast<int64_t>(kTransferLen) >=
        std::lround(kTransferRefreshS * result_->rate_a)) {
        running_->Refresh(models_);
        since_refresh_ = 0;
    }
}

// Finds the frame where segment `next` takes over from the one before: the split that makes
// the smallest total error, the old delay before it and the new one after.
void LevelPass::Refine(size_t next, int64_t window) {
    DelaySegment& seg = result_->segments[next];
    int64_t from = std::max<int64_t>(0, seg.a_start - window);
    int64_t to = seg.a_start + window;
    wa_.Fill(to);
    to = std::min(to, wa_.End());
    if (to <= from) return;
    double d_old = DelayAt(*result_, next - 1, static_cast<double>(seg.a_start));
    double d_new = DelayAt(*result_, next, static_cast<double>(seg.a_start));
    int64_t shift_old = std::lround(d_old), shift_new = std::lround(d_new);
    wb_.Fill(to + std::max(shift_old, shift_new) + 1);
    std::vector<double> old_cum(static_cast<size_t>(to - from) + 1, 0.0),
        new_cum(old_cum.size(), 0.0);
    for (int64_t f = from; f < to; ++f) {
        double eo = 0.0, en = 0.0;
        for (const Link& l : links_) {
            double g = gains_[static_cast<size_t>(l.b)];
            double av = g * wa_.At(l.a, f);
            double bo = l.sign * wb_.At(l.b, f + shift_old) - av;
            double bn = l.sign * wb_.At(l.b, f + shift_new) - av;
            eo += bo * bo;
            en += bn * bn;
        }
        size_t k = static_cast<size_t>(f - from);
        old_cum[k + 1] = old_cum[k] + eo;
        new_cum[k + 1] = new_cum[k] + en;
    }
    // Where B lost frames, the stretch of A they held fits neither delay: it is left out, and
    // the split is where that stretch starts.
    const size_t lost = static_cast<size_t>(std::max<int64_t>(0, shift_old - shift_new));
    double best = std::numeric_limits<double>::infinity();
    size_t split = 0;
    for (size_t k = 0; k < old_cum.size(); ++k) {
        double cost =
            old_cum[k] + (new_cum.back() - new_cum[std::min(k + lost, new_cum.size() - 1)]);
        if (cost < best) {
            best = cost;
            split = k;
        }
    }
    seg.a_start = from + static_cast<int64_t>(split);
}

}  // namespace scan::cmp
