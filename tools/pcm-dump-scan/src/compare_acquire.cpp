// Acquisition: the delay searched over the whole range, every channel pair on its own (which
// channel of B follows which is not known yet), taken only when two windows agree on it.
#include <algorithm>
#include <cmath>
#include <functional>

#include "compare_track.h"

namespace scan::cmp {

void Tracker::Acquire(int64_t t, int64_t lo, int64_t centre, double pred, Correlator* cor,
                      TrackPoint* tp) {
    Fit fit;
    fit.provisional = PairLinks(cor);
    fit.links = LinksOf(fit.provisional);
    double spread = 0.0;
    cor->Correlate(fit.links, &corr_, &spread);
    fit.line = spread < kLineBins;
    if (fit.line) {
        // A steady tone fits inverted half a period away as well: keep the polarity as it is.
        for (Link& l : fit.links) l.sign = 1.0F;
        for (ChannelLink& l : fit.provisional) l.inverted = false;
        cor->Correlate(fit.links, &corr_, &spread);
    }
    fit.peak = FindPeak(corr_, 0, corr_.size() - 1);
    cor->Plain(&plain_corr_);
    fit.plain = FindPeak(plain_corr_, 0, plain_corr_.size() - 1);
    // A steady tone: the whitened and the plain correlation both repeat every period, and nothing
    // tells the periods apart. (A tone over broadband noise has one whitened peak.)
    fit.ambiguous =
        fit.line && fit.peak.second_ratio >= kRepeatRatio && fit.plain.second_ratio >= kRepeatRatio;
    fit.best_lag = static_cast<double>(lo) + static_cast<double>(fit.peak.index) + fit.peak.offset;
    ScoreMaxima(t, lo, &fit);
    // Only where B matches A as well at another lag: else the exact match decides.
    fit.ambiguous = fit.ambiguous && fit.cands.size() >= 2;
    if (fit.ambiguous) AmbiguousCandidates(lo, &fit);
    tp->second_ratio = fit.ambiguous ? 1.0 : fit.peak.second_ratio;
    tp->ambiguous = fit.ambiguous;
    fit.peak.z = std::max(fit.peak.z, fit.plain.z);
    track_.best_z = std::max(track_.best_z, fit.peak.z);
    if (fit.links.empty() || !(fit.peak.z >= kMinPeakZ || (fit.line && fit.best_rho >= kLineMatch)))
        return;
    if (fit.ambiguous) {
        if (!ambiguous_seen_) track_.candidates = fit.cands;
        ambiguous_seen_ = true;
    }
    // A window that is no copy and no steady tone: its impulse response's delay too (the delay
    // curve's fit decides which of the two it reports).
    if (!fit.line && !fit.ambiguous && fit.best_rho < kExactMatch)
        fit.response =
            ResponsePeak(lo, fit.cands.empty() ? fit.best_lag : fit.cands[0], fit.links, 0.0, cor);
    Agree(centre, pred, fit, tp);
}

// Each pair's own correlation, summed, gives a rough peak; each pair's value there, against the
// strongest, picks the links for now (the reported map comes from the whole file's coherence).
std::vector<ChannelLink> Tracker::PairLinks(Correlator* cor) {
    std::vector<float> total(cor->lags(), 0.0F);
    std::vector<std::vector<float>> each(static_cast<size_t>(ca_ * cb_));
    for (int i = 0; i < ca_; ++i) {
        for (int j = 0; j < cb_; ++j) {
            double pair_spread = 0.0;
            cor->Correlate({Link{i, j, 1.0F}}, &pair_corr_, &pair_spread);
            if (pair_spread < kNarrowBins) cor->Plain(&pair_corr_);
            for (size_t k = 0; k < pair_corr_.size(); ++k) total[k] += std::fabs(pair_corr_[k]);
            each[static_cast<size_t>(i * cb_ + j)] = pair_corr_;
        }
    }
    const Peak rough = FindPeak(total, 0, total.size() - 1);
    std::vector<double> pair_peak(each.size(), 0.0);
    for (size_t p = 0; p < each.size(); ++p) {
        double v = 0.0;
        for (size_t k = rough.index > 0 ? rough.index - 1 : 0;
             k <= std::min(rough.index + 1, total.size() - 1); ++k) {
            if (std::fabs(each[p][k]) > std::fabs(v)) v = each[p][k];
        }
        pair_peak[p] = v;
    }
    double strongest = 0.0;
    for (double v : pair_peak) strongest = std::max(strongest, std::fabs(v));
    std::vector<double> rel(pair_peak.size());
    for (size_t p = 0; p < rel.size(); ++p)
        rel[p] = strongest > 0.0 ? pair_peak[p] / strongest : 0.0;
    std::vector<ChannelLink> provisional = MapChannels(ca_, cb_, rel);
    for (ChannelLink& l : provisional) {
        if (l.a_channel >= 0 && l.correlation < 0.25) l.a_channel = -1;
    }
    return provisional;
}

// The whitened peak can belong to a part of the signal that repeats exactly (a drum sample)
// rather than to the whole, and a narrow-band window's is blunt: the strongest few peaks of both
// correlations are weighed by how well the signals themselves match there.
void Tracker::ScoreMaxima(int64_t t, int64_t lo, Fit* fit) {
    struct Scored {
        const std::vector<float>* c;
        size_t k;
        double rho;
    };
    std::vector<Scored> maxima;
    for (const std::vector<float>* c : {&corr_, &plain_corr_}) {
        std::vector<std::pair<float, size_t>> local;
        const float top = static_cast<float>(c == &corr_ ? fit->peak.value : fit->plain.value);
        for (size_t k = 1; k + 1 < c->size(); ++k) {
            if ((*c)[k] > (*c)[k - 1] && (*c)[k] >= (*c)[k + 1] && (*c)[k] >= 0.3F * top)
                local.emplace_back((*c)[k], k);
        }
        std::sort(local.begin(), local.end(), std::greater<>());
        const size_t keep = c == &corr_ ? 8U : 3U;
        if (local.size() > keep) local.resize(keep);
        for (const auto& m : local) maxima.push_back(Scored{c, m.second, 0.0});
    }
    for (Scored& m : maxima) {
        m.rho = MatchAt(abuf_, wb_, fit->links, t + lo + static_cast<int64_t>(m.k), &bseg_);
        fit->best_rho = std::max(fit->best_rho, m.rho);
    }
    // Only fits that match all but equally (an exact repetition) are candidates: a tone over
    // noise matches nearly as well a period away, and the best match is the delay.
    for (const Scored& m : maxima) {
        if (!EqualMatch(m.rho, fit->best_rho)) continue;
        const double lag = static_cast<double>(lo) +
                           (m.rho >= kExactMatch ? static_cast<double>(m.k) : PeakPlace(*m.c, m.k));
        if (m.rho == fit->best_rho) fit->best_lag = lag;
        if (std::find_if(fit->cands.begin(), fit->cands.end(),
                         [&](double x) { return std::fabs(x - lag) < 1.0; }) == fit->cands.end())
            fit->cands.push_back(lag);
    }
    // Of the fits that match as well, the one nearest zero (a signal that repeats fits at every
    // repetition).
    std::sort(fit->cands.begin(), fit->cands.end(),
              [](double x, double y) { return std::fabs(x) < std::fabs(y); });
}

// A steady tone's candidates: every period the plain correlation repeats at, listed around the
// delay taken, nearest first.
void Tracker::AmbiguousCandidates(int64_t lo, Fit* fit) {
    const double chosen = fit->cands[0];
    fit->cands.clear();
    for (size_t k = 1; k + 1 < plain_corr_.size(); ++k) {
        if (plain_corr_[k] > plain_corr_[k - 1] && plain_corr_[k] >= plain_corr_[k + 1] &&
            plain_corr_[k] >= kRepeatRatio * fit->plain.value)
            fit->cands.push_back(static_cast<double>(lo) + static_cast<double>(k));
    }
    std::sort(fit->cands.begin(), fit->cands.end(), [chosen](double x, double y) {
        return std::fabs(x - chosen) < std::fabs(y - chosen);
    });
}

// A delay is taken when two windows that do not overlap agree on it, or one window holds a copy
// of A (or a steady tone gives no better); a window that none of the last few agrees with is no
// evidence.
void Tracker::Agree(int64_t centre, double pred, const Fit& fit, TrackPoint* tp) {
    // Of equal fits (a steady tone's periods, an exact repetition's), the nearest zero: it leaves
    // the most overlap.
    const double lag = fit.cands.empty() ? fit.best_lag : fit.cands[0];
    // A clear impulse response is good to about a frame wherever the window's energy is; a
    // window without one gives the peak where its energy's group delay puts it (through a
    // minimum-phase high-pass, a voiced window's lies tens of frames late).
    const bool clear = std::isfinite(fit.response);
    // Windows half overlap: only one that shares no frame with this one is a second witness
    // (one short sound that both files happen to hold lies in two neighbours). A window with a
    // clear response and one without measure different things (the stage's peak, the peak where
    // the energy is): only windows alike in this witness each other.
    const size_t here = track_.points.size();
    size_t agree = tries_.size();
    for (size_t k = 0; k < tries_.size(); ++k) {
        const double apart =
            static_cast<double>(centre - track_.points[tries_[k].point].point.a_frame);
        const double theirs = clear ? track_.points[tries_[k].point].response : tries_[k].lag;
        if (here - tries_[k].point >= 2 && tries_[k].clear == clear &&
            std::fabs(theirs - (clear ? fit.response : lag)) <= 2.0 + kMaxDrift * apart)
            agree = k;
    }
    // While a clear response waits among the tries for its witness, windows without one do not
    // outvote it where one of them lies within a minimum-phase stage's reach of it and disagrees:
    // through such a stage, windows of alike sound (a voice's vowels) agree on where their
    // energy's group delay puts the peak, not on the stage's delay. A clear response farther
    // off belongs to no stage between these windows and says nothing of them.
    const double reach = std::max(8.0, kResponseReachS * ra_);
    const auto disputes = [&](const TrackPoint& by, double frame, double window_lag) {
        const double drift = kMaxDrift * std::fabs(frame - static_cast<double>(by.point.a_frame));
        const double off = std::fabs(by.response - window_lag);
        return off > 2.0 + drift && off <= reach + drift;
    };
    for (const Try& c : tries_) {
        if (!c.clear || clear || agree >= tries_.size()) continue;
        const TrackPoint& by = track_.points[c.point];
        bool vetoed = disputes(by, static_cast<double>(centre), lag);
        for (const Try& u : tries_) {
            const double frame = static_cast<double>(track_.points[u.point].point.a_frame);
            if (!u.clear && std::fabs(u.lag - lag) <= 2.0 + kMaxDrift * std::fabs(centre - frame))
                vetoed = vetoed || disputes(by, frame, u.lag);
        }
        if (vetoed) agree = tries_.size();
    }
    tp->point.delay = lag;
    tp->response = fit.response;
    tries_.push_back(Try{here, lag, fit.peak.z, clear});
    // B equal to A over a whole window at one lag (a copy) needs no second witness.
    const bool exact = fit.best_rho >= kExactMatch && fit.cands.size() == 1;
    if (!fit.ambiguous && !exact && agree >= tries_.size() - 1) {
        if (tries_.size() > kAcquireTries) tries_.erase(tries_.begin());
        return;
    }
    const size_t take = tries_.size() - 1;
    const double width = 0.5 * std::max(last_width_, HalfWidth(corr_, fit.peak.index));
    if (track_.any_links &&
        std::fabs(tries_[take].lag - pred) >
            std::max(2.0 + std::fabs(slope_) * static_cast<double>(hop_) * 4, width)) {
        ++segment_;
    }
    track_.any_links = true;
    track_.map = fit.provisional;
    for (size_t k = 0; k < tries_.size(); ++k) {
        const bool with = k == take || (k == agree && agree < tries_.size());
        if (!with || tries_[k].point == here) continue;
        TrackPoint& earlier = track_.points[tries_[k].point];
        earlier.point.valid = true;
        earlier.segment = segment_;
    }
    tp->segment = segment_;
    tp->point.valid = true;
    tp->exact = exact;
    last_delay_ = tries_[take].lag;
    last_centre_ = centre;
    // Two witnesses whose impulse responses are clear (each good to about a frame) and moved
    // by more than such windows scatter: the drift between them steers the search and the
    // reading of B until the windows' own fit knows it.
    if (agree < tries_.size() && !slope_known_ && std::isfinite(fit.response)) {
        const TrackPoint& earlier = track_.points[tries_[agree].point];
        const double apart = static_cast<double>(centre - earlier.point.a_frame);
        const double moved = fit.response - earlier.response;
        if (std::isfinite(earlier.response) && apart > 0.0 &&
            std::fabs(moved) >= kDriftShowsFrames) {
            slope_ = std::clamp(moved / apart, -kMaxDrift, kMaxDrift);
            drift_seen_ = true;
        }
    }
    tries_.clear();
    acquiring_ = false;
}

}  // namespace scan::cmp
