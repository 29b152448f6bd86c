#include "compare_track.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace scan::cmp {

Tracker::Tracker(Reader* a, Reader* b, const CompareSettings& settings)
    : ca_(a->format().channels), cb_(b->format().channels), ra_(a->format().rate), wa_(a), wb_(b) {
    w_ = static_cast<size_t>(std::lround(settings.window_s * ra_));
    const int64_t known = a->frames();
    if (known > 0 && static_cast<int64_t>(w_) * 2 > known)
        w_ = std::max<size_t>(1024, static_cast<size_t>(known / 2));
    w_ = std::max<size_t>(w_, 256);
    hop_ = static_cast<int64_t>(w_ / 2);
    track_.window = static_cast<int64_t>(w_);
    // The search either way is bounded by what the files can hold and by a cap, so that its
    // memory is too.
    m_max_ = std::lround(std::min(settings.max_delay_s, kMaxSearchS) * ra_);
    const int64_t known_b = b->frames();
    if (known > 0 && known_b > 0)
        m_max_ = std::min<int64_t>(m_max_, std::max<int64_t>(known, known_b));
    m_max_ = std::max<int64_t>(m_max_, 16);
    m_track_ = std::min<int64_t>(m_max_, std::max<int64_t>(64, std::lround(kTrackRangeS * ra_)));
    wide_ = std::make_unique<Correlator>(w_, w_ + static_cast<size_t>(2 * m_max_), ca_, cb_);
    narrow_ = std::make_unique<Correlator>(w_, w_ + static_cast<size_t>(2 * m_track_), ca_, cb_);
    // Below about 4 kHz a window is shorter than the pieces used at higher rates: a piece is
    // then the whole window, so that every window still scores the channel map.
    coherence_ = std::make_unique<Coherence>(std::min(w_, kCoherenceLen), ca_, cb_);
    abuf_.assign(static_cast<size_t>(ca_), std::vector<float>(w_));
    sums_.cross.assign(static_cast<size_t>(ca_ * cb_), 0.0);
    sums_.ea.assign(static_cast<size_t>(ca_), 0.0);
    sums_.eb.assign(static_cast<size_t>(cb_), 0.0);
}

Track Tracker::Run() {
    for (int64_t t = 0;; t += hop_) {
        bool a_signal = false;
        if (!ReadA(t, &a_signal)) break;
        const int64_t centre = EnergyCentre(t);
        const double pred = last_delay_ + slope_ * static_cast<double>(centre - last_centre_);
        const int64_t lo = acquiring_ ? -m_max_ : std::lround(pred) - m_track_;
        Correlator* cor = acquiring_ ? wide_.get() : narrow_.get();
        // A drift moves the delay across a window (48 frames at 1,000 ppm over 1 s), which smears
        // the correlation's peak and turns a tone's partials against each other. Once two
        // acquisition windows showed one (and as the windows' fit refines it), B is read along
        // it where it moves the delay by a frame or more across a window.
        warp_ = !acquiring_ && drift_seen_ && std::fabs(slope_) * static_cast<double>(w_) >= 1.0
                    ? slope_
                    : 0.0;
        warp_anchor_ = centre - t + std::llround(pred) - lo;
        const bool b_signal = ReadB(t, lo, acquiring_ ? m_max_ : m_track_, pred, a_signal, cor);
        TrackPoint tp;
        tp.point.a_frame = centre;
        tp.has_signal = a_signal && b_signal;
        tp.segment = segment_;
        if (!tp.has_signal) {
            track_.points.push_back(tp);
            continue;
        }
        for (int c = 0; c < ca_; ++c) cor->SetA(c, abuf_[static_cast<size_t>(c)].data());
        if (acquiring_ || !track_.any_links) {
            Acquire(t, lo, centre, pred, cor, &tp);
        } else if (!Follow(t, lo, centre, pred, cor, &tp)) {
            track_.points.push_back(tp);
            continue;
        } else if (warp_ != 0.0) {
            // A lag L found along the drift is the delay L + warp (L - pred) at the centre.
            tp.point.delay += warp_ * (tp.point.delay - pred);
            tp.response += warp_ * (tp.response - pred);
        }
        const int64_t k = std::llround(tp.point.delay) - lo;
        if (k >= 0 && k < static_cast<int64_t>(corr_.size()))
            tp.width = std::max(1.0, HalfWidth(corr_, static_cast<size_t>(k)));
        if (tp.point.valid) {
            AddValid(t, centre, tp);
        } else if (!acquiring_ && ++invalid_run_ >= 4) {
            acquiring_ = true;
            last_exact_ = std::numeric_limits<double>::quiet_NaN();
            tries_.clear();
            invalid_run_ = 0;
        }
        track_.points.push_back(tp);
    }
    track_.frames_a = wa_.End();
    Finish();
    return std::move(track_);
}

bool Tracker::ReadA(int64_t t, bool* a_signal) {
    wa_.Fill(t + static_cast<int64_t>(w_));
    if (wa_.End() < t + static_cast<int64_t>(w_)) return false;
    wa_.Drop(t);
    *a_signal = false;
    for (int c = 0; c < ca_; ++c) {
        wa_.Copy(c, t, w_, abuf_[static_cast<size_t>(c)].data());
        *a_signal = *a_signal || HasSignal(abuf_[static_cast<size_t>(c)]);
    }
    return true;
}

// The delay found belongs to where the window's (tapered) energy is, not to its middle: under a
// tremolo or in speech that differs by a quarter second, and with a drift by frames.
int64_t Tracker::EnergyCentre(int64_t t) const {
    double sum = 0.0, sw = 0.0;
    for (const std::vector<float>& ch : abuf_) {
        for (size_t k = 0; k < w_; ++k) {
            const double e = static_cast<double>(ch[k]) * ch[k] * Hann(k, w_);
            sum += e * static_cast<double>(k);
            sw += e;
        }
    }
    return sw > 0.0 ? t + std::llround(sum / sw) : t + hop_;
}

bool Tracker::ReadB(int64_t t, int64_t lo, int64_t range, double pred, bool a_signal,
                    Correlator* cor) {
    const int64_t b_from = t + lo;
    const size_t b_len = w_ + static_cast<size_t>(2 * range);
    wb_.Fill(b_from + static_cast<int64_t>(b_len) +
             static_cast<int64_t>(std::ceil(std::fabs(warp_) * static_cast<double>(b_len))) +
             kInterpHalf);
    wb_.Drop(t + std::min<int64_t>(-m_max_, std::lround(pred) - m_track_) - hop_);
    bool b_signal = false;
    bseg_.resize(b_len);
    for (int c = 0; c < cb_; ++c) {
        if (warp_ != 0.0) {
            ReadWarped(c, b_from, warp_anchor_, b_len, bseg_.data());
            warped_.resize(static_cast<size_t>(cb_));
            warped_[static_cast<size_t>(c)] = bseg_;
        } else {
            wb_.Copy(c, b_from, b_len, bseg_.data());
        }
        b_signal = b_signal || HasSignal(bseg_);
        if (a_signal) cor->SetB(c, bseg_.data());
    }
    return b_signal;
}

double Tracker::MatchLag(const std::vector<Link>& links, int64_t t, int64_t lo, size_t k) {
    if (warp_ == 0.0) return MatchAt(abuf_, wb_, links, t + lo + static_cast<int64_t>(k), &bseg_);
    double cross = 0.0, ea = 0.0, eb = 0.0;
    for (const Link& l : links) {
        const std::vector<float>& av = abuf_[static_cast<size_t>(l.a)];
        const std::vector<float>& bv = warped_[static_cast<size_t>(l.b)];
        for (size_t i = 0; i < av.size() && k + i < bv.size(); ++i) {
            cross += static_cast<double>(av[i]) * bv[k + i] * l.sign;
            ea += static_cast<double>(av[i]) * av[i];
            eb += static_cast<double>(bv[k + i]) * bv[k + i];
        }
    }
    return ea > 0.0 && eb > 0.0 ? cross / std::sqrt(ea * eb) : 0.0;
}

void Tracker::ReadWarped(int c, int64_t b_from, int64_t anchor, size_t len, float* out) const {
    // The kernel at 1/1024 of a frame: a phase error under 0.1 degree at 10 kHz.
    constexpr int kPhases = 1024;
    constexpr int kTaps = 2 * kInterpHalf;
    static const std::vector<float> kernel = [] {
        std::vector<float> w(static_cast<size_t>((kPhases + 1) * kTaps));
        for (int p = 0; p <= kPhases; ++p) {
            for (int k = 0; k < kTaps; ++k)
                w[static_cast<size_t>(p * kTaps + k)] = static_cast<float>(
                    Lanczos(static_cast<double>(p) / kPhases - (k + 1 - kInterpHalf)));
        }
        return w;
    }();
    for (size_t j = 0; j < len; ++j) {
        const double x =
            static_cast<double>(j) + warp_ * (static_cast<double>(j) - static_cast<double>(anchor));
        const double whole = std::floor(x);
        const auto phase = static_cast<size_t>(std::lround((x - whole) * kPhases));
        const float* w = kernel.data() + phase * kTaps;
        const int64_t at = b_from + static_cast<int64_t>(whole) + 1 - kInterpHalf;
        float v = 0.0F;
        for (int k = 0; k < kTaps; ++k) v += w[k] * wb_.At(c, at + k);
        out[j] = v;
    }
}

bool Tracker::Follow(int64_t t, int64_t lo, int64_t centre, double pred, Correlator* cor,
                     TrackPoint* tp) {
    const std::vector<Link> links = LinksOf(track_.map);
    double spread = 0.0;
    cor->Correlate(links, &corr_, &spread);
    const bool line = spread < kLineBins;
    // A narrow-band window whose whitened correlation has no clear peak is read from the plain
    // one.
    if (spread < kNarrowBins && FindPeak(corr_, 0, corr_.size() - 1).second_ratio >= 0.5)
        cor->Plain(&corr_);
    const int64_t centre_k = std::lround(pred) - lo;
    // Until the drift is known, the search reaches as far as the largest drift followed can carry
    // the delay since the last window with one.
    const double reach =
        slope_known_
            ? std::fabs(slope_) * static_cast<double>(hop_) * 2.0
            : kMaxDrift * static_cast<double>(std::max<int64_t>(centre - last_centre_, hop_));
    const int64_t r = std::max<int64_t>(3, static_cast<int64_t>(std::ceil(reach)) + 2);
    const size_t from = static_cast<size_t>(std::max<int64_t>(0, centre_k - r));
    const size_t to = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(corr_.size()) - 1, centre_k + r));
    const Peak all = FindPeak(corr_, 0, corr_.size() - 1);
    Peak near = FindPeak(corr_, from, to);
    near.z = ZScore(corr_, near.value);  // the near peak against the whole search
    tp->ambiguous = line && all.second_ratio >= kRepeatRatio;
    tp->second_ratio = tp->ambiguous ? 1.0 : all.second_ratio;
    const double near_rho = MatchLag(links, t, lo, near.index);
    if (all.second_ratio >= 0.5) DecideByMatch(near.index, near_rho, t, lo, links, tp);
    double lag = 0.0;
    bool moved = false;
    if (Moved(t, lo, all, near, from, to, line, links)) {
        moved = true;
        lag = static_cast<double>(lo) + PeakPlace(corr_, all.index);
    } else if (ExactStep(t, lo, near.index, near_rho, links)) {
        moved = true;
        tp->exact = true;
        lag = static_cast<double>(lo) + static_cast<double>(near.index);
    } else if (all.index != near.index &&
               ExactStep(t, lo, all.index, MatchLag(links, t, lo, all.index), links)) {
        moved = true;
        tp->exact = true;
        lag = static_cast<double>(lo) + static_cast<double>(all.index);
    }
    const double smear = std::fabs(slope_ - warp_) * static_cast<double>(w_);
    if (moved) {
        // B lost or gained frames, if the next window says so too.
        tp->point.delay = lag;
        if (!tp->exact && !line) tp->response = ResponsePeak(lo, lag, links, smear, cor);
        if (jump_point_ < 0 || std::fabs(lag - jump_lag_) > 2.0) {
            jump_point_ = static_cast<int64_t>(track_.points.size());
            jump_lag_ = lag;
            return false;
        }
        ++segment_;
        TrackPoint& first = track_.points[static_cast<size_t>(jump_point_)];
        first.point.valid = true;
        first.segment = segment_;
        tp->segment = segment_;
        tp->point.valid = true;
        jump_point_ = -1;
    } else if (near.z >= kMinPeakZ || (line && near_rho >= kLineMatch)) {
        // B equal to A at a whole lag (a copy) is that lag, not an interpolated peak.
        tp->exact = near_rho >= kExactMatch;
        tp->point.delay =
            static_cast<double>(lo) +
            (tp->exact ? static_cast<double>(near.index) : PeakPlace(corr_, near.index, smear));
        if (!tp->exact && !line)
            tp->response = ResponsePeak(lo, tp->point.delay, links, smear, cor);
        tp->point.valid = true;
        jump_point_ = -1;
    }
    if (tp->point.valid) last_width_ = HalfWidth(corr_, near.index);
    return true;
}

// A minimum-phase filter's group delay varies with frequency, so the phase transform's peak sits
// at the group delay where the window's energy is, which moves with the material; the impulse
// response's peak is the stage's own. It is looked for within kResponseReachS and taken where it
// stands out of the response as a correlation's peak must.
double Tracker::ResponsePeak(int64_t lo, double lag, const std::vector<Link>& links, double smear,
                             Correlator* cor) {
    cor->Response(links, &resp_);
    const int64_t k = std::llround(lag) - lo;
    const int64_t reach = std::max<int64_t>(8, std::lround(kResponseReachS * ra_));
    const int64_t last = static_cast<int64_t>(resp_.size()) - 1;
    if (k < 0 || k > last) return std::numeric_limits<double>::quiet_NaN();
    const int64_t from = std::max<int64_t>(0, k - reach), to = std::min(last, k + reach);
    const Peak p = FindPeak(resp_, static_cast<size_t>(from), static_cast<size_t>(to));
    // A narrow-band window's response rings at its carrier, every ring nearly as high as the
    // first: only a peak well above the rest of the reach (and inside it) is the response's.
    float second = 0.0F;
    for (int64_t i = from + 1; i < to; ++i) {
        const size_t u = static_cast<size_t>(i);
        if ((i + 1 < static_cast<int64_t>(p.index) || i > static_cast<int64_t>(p.index) + 1) &&
            resp_[u] > resp_[u - 1] && resp_[u] >= resp_[u + 1])
            second = std::max(second, resp_[u]);
    }
    const bool clear = p.z >= kMinPeakZ && static_cast<int64_t>(p.index) > from &&
                       static_cast<int64_t>(p.index) < to && second < 0.5 * p.value;
    const double refined = static_cast<double>(lo) + PeakPlace(resp_, p.index, smear);
    return clear ? refined : std::numeric_limits<double>::quiet_NaN();
}

void Tracker::DecideByMatch(size_t near, double near_rho, int64_t t, int64_t lo,
                            const std::vector<Link>& links, TrackPoint* tp) {
    // Peaks alike (a line spectrum): the samples' match at the near peak and at the next best one
    // tells them apart, unless both match as well.
    const size_t other = SecondMaximum(corr_, near);
    const double other_rho = other < corr_.size() ? MatchLag(links, t, lo, other) : 0.0;
    if (!EqualMatch(other_rho, near_rho) && near_rho > other_rho) {
        tp->ambiguous = false;
        tp->second_ratio =
            std::clamp((1.0 - near_rho) / std::max(1.0 - other_rho, 1e-12), 0.0, 1.0);
    }
}

// Whether the window's peak moved clear of the predicted delay and of the near peak's own width,
// and matches B better there.
bool Tracker::Moved(int64_t t, int64_t lo, const Peak& all, const Peak& near, size_t from,
                    size_t to, bool line, const std::vector<Link>& links) {
    const bool far = (all.index < from || all.index > to) &&
                     std::fabs(static_cast<double>(all.index) - static_cast<double>(near.index)) >
                         0.5 * HalfWidth(corr_, near.index);
    return far && !line && all.z >= kMinPeakZ && all.second_ratio < 0.5 && !ambiguous_seen_ &&
           all.value > 1.5 * std::max(near.value, 0.0) &&
           MatchLag(links, t, lo, all.index) > MatchLag(links, t, lo, near.index);
}

// A copy of A at a whole lag other than the last window's copy, where that lag holds no copy any
// more: B lost or gained frames there, however few.
bool Tracker::ExactStep(int64_t t, int64_t lo, size_t k, double rho,
                        const std::vector<Link>& links) {
    if (rho < kExactMatch || !std::isfinite(last_exact_) ||
        std::fabs(static_cast<double>(lo + static_cast<int64_t>(k)) - last_exact_) < 0.5)
        return false;
    return MatchAt(abuf_, wb_, links, t + std::llround(last_exact_), &bseg_) < kExactMatch;
}

void Tracker::AddValid(int64_t t, int64_t centre, const TrackPoint& tp) {
    invalid_run_ = 0;
    if (tp.exact) last_exact_ = tp.point.delay;
    UpdateSlope(centre, tp);
    last_delay_ = tp.point.delay;
    last_centre_ = centre;
    // Every fourth window (and the first few) adds to the channel map's coherence.
    if (coherence_->windows() < 8 || (valid_count_ % 4) == 0) AddCoherence(t, centre, tp);
    ++valid_count_;
    AddPairSums(t, tp);
}

// Slope: pooled over the segments seen, each segment's points about its own mean.
void Tracker::UpdateSlope(int64_t centre, const TrackPoint& tp) {
    // The running sums start over with each segment. The segment of the last point summed tells,
    // not the last valid point's: the window that first saw a change of delay is made valid (in
    // the new segment) only when the next one confirms it, and is in no sum.
    if (tp.segment != sums_segment_) {
        if (sn_ >= 2) {
            pooled_num_ += sxy_ - sx_ * sy_ / sn_;
            pooled_den_ += sxx_ - sx_ * sx_ / sn_;
        }
        sx_ = sy_ = sxx_ = sxy_ = 0;
        sn_ = 0;
        sums_segment_ = tp.segment;
    }
    const double x = static_cast<double>(centre);
    sx_ += x;
    sy_ += tp.point.delay;
    sxx_ += x * x;
    sxy_ += x * tp.point.delay;
    ++sn_;
    const double num = pooled_num_ + (sn_ >= 2 ? sxy_ - sx_ * sy_ / sn_ : 0.0);
    const double den = pooled_den_ + (sn_ >= 2 ? sxx_ - sx_ * sx_ / sn_ : 0.0);
    // Drift needs a few seconds of points before it steers the search.
    if (den > 0.0 && den > 4.0 * ra_ * ra_) {
        slope_ = std::clamp(num / den, -kMaxDrift, kMaxDrift);
        slope_known_ = true;
    }
}

void Tracker::AddCoherence(int64_t t, int64_t centre, const TrackPoint& tp) {
    const size_t piece = coherence_->len();
    for (size_t off = 0; off + piece <= w_; off += piece) {
        const double d =
            Aligned(tp) +
            slope_ * static_cast<double>(t + static_cast<int64_t>(off + piece / 2) - centre);
        const int64_t whole = static_cast<int64_t>(std::floor(d));
        coherence_->Add(abuf_, off, wb_, t + static_cast<int64_t>(off) + whole,
                        d - static_cast<double>(whole));
    }
    coherence_->EndWindow();
}

void Tracker::AddPairSums(int64_t t, const TrackPoint& tp) {
    const int64_t lag = std::lround(Aligned(tp));
    bseg_.resize(w_);
    for (int j = 0; j < cb_; ++j) {
        wb_.Copy(j, t + lag, w_, bseg_.data());
        double eb = 0.0;
        for (size_t k = 0; k < w_; ++k) eb += static_cast<double>(bseg_[k]) * bseg_[k];
        sums_.eb[static_cast<size_t>(j)] += eb;
        for (int i = 0; i < ca_; ++i) {
            const std::vector<float>& av = abuf_[static_cast<size_t>(i)];
            double cross = 0.0;
            for (size_t k = 0; k < w_; ++k) cross += static_cast<double>(av[k]) * bseg_[k];
            sums_.cross[static_cast<size_t>(i * cb_ + j)] += cross;
        }
    }
    for (int i = 0; i < ca_; ++i) {
        double ea = 0.0;
        for (float v : abuf_[static_cast<size_t>(i)]) ea += static_cast<double>(v) * v;
        sums_.ea[static_cast<size_t>(i)] += ea;
    }
}

// The reported map and gains, from the whole file's coherence and pair sums.
void Tracker::Finish() {
    if (!track_.any_links) return;
    track_.map = MapChannels(ca_, cb_, coherence_->Scores());
    std::vector<std::pair<int, int>> mapped;
    for (const ChannelLink& l : track_.map) {
        if (l.a_channel >= 0) mapped.emplace_back(l.a_channel, l.b_channel);
    }
    track_.power_gain = coherence_->Gain(mapped);
    track_.gains.assign(static_cast<size_t>(cb_), 1.0);
    for (const ChannelLink& l : track_.map) {
        if (l.a_channel < 0) continue;
        const double ea = sums_.ea[static_cast<size_t>(l.a_channel)];
        if (ea > 0.0) {
            track_.gains[static_cast<size_t>(l.b_channel)] =
                std::fabs(sums_.cross[static_cast<size_t>(l.a_channel * cb_ + l.b_channel)]) / ea;
        }
    }
}

Track TrackDelay(Reader* a, Reader* b, const CompareSettings& settings) {
    return Tracker(a, b, settings).Run();
}

}  // namespace scan::cmp
