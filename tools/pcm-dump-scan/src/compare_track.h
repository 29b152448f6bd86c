// The first pass: the delay in each window of A, found by acquisition (a wide search that two
// windows must agree on) and then followed (a narrow search around the delay predicted), with the
// sums that the channel map and the gains need.
#pragma once

#include <limits>
#include <vector>

#include "compare_channels.h"
#include "compare_correlate.h"
#include "compare_parts.h"

namespace scan::cmp {

class Tracker {
  public:
    Tracker(Reader* a, Reader* b, const CompareSettings& settings);
    Track Run();

  private:
    // An acquisition window not yet agreed on.
    struct Try {
        size_t point;
        double lag;
        double z;
        bool clear;  // the lag is that of a clear impulse response
    };
    // What one acquisition window's correlation gave.
    struct Fit {
        std::vector<Link> links;
        std::vector<ChannelLink> provisional;
        Peak peak, plain;
        bool line = false;
        bool ambiguous = false;
        double best_lag = 0.0;
        double best_rho = -1.0;
        std::vector<double> cands;  // lags that match equally, nearest zero first
        double response = std::numeric_limits<double>::quiet_NaN();  // the impulse response's delay
    };
    // Time-domain pair sums at the delay found, for the gains.
    struct PairSums {
        std::vector<double> cross;  // a * b, [a][b]
        std::vector<double> ea, eb;
    };

    // Reads A's window at t into abuf_; false at A's end.
    bool ReadA(int64_t t, bool* a_signal);
    // Where the window's (tapered) energy is.
    int64_t EnergyCentre(int64_t t) const;
    // Reads B's span from t + lo, `range` either side, into the correlator; whether it has signal.
    bool ReadB(int64_t t, int64_t lo, int64_t range, double pred, bool a_signal, Correlator* cor);
    // B's search span read along a drift: the frame at offset j of it taken from
    // j + warp_ * (j - anchor), so that a window's delay no longer moves across it.
    void ReadWarped(int c, int64_t b_from, int64_t anchor, size_t len, float* out) const;
    // How well B matches A's window at the search's index k (along the drift B is read along).
    double MatchLag(const std::vector<Link>& links, int64_t t, int64_t lo, size_t k);

    // Acquisition (compare_acquire.cpp).
    void Acquire(int64_t t, int64_t lo, int64_t centre, double pred, Correlator* cor,
                 TrackPoint* tp);
    std::vector<ChannelLink> PairLinks(Correlator* cor);
    void ScoreMaxima(int64_t t, int64_t lo, Fit* fit);
    void AmbiguousCandidates(int64_t lo, Fit* fit);
    void Agree(int64_t centre, double pred, const Fit& fit, TrackPoint* tp);

    // Following; false when the window waits for the next one to confirm a move.
    bool Follow(int64_t t, int64_t lo, int64_t centre, double pred, Correlator* cor,
                TrackPoint* tp);
    // For peaks alike: whether the samples' match tells the near peak from the next best.
    void DecideByMatch(size_t near, double near_rho, int64_t t, int64_t lo,
                       const std::vector<Link>& links, TrackPoint* tp);
    bool Moved(int64_t t, int64_t lo, const Peak& all, const Peak& near, size_t from, size_t to,
               bool line, const std::vector<Link>& links);

    // The delay of the stage's impulse response's peak near the search's lag, NaN where the
    // response has no clear peak there.
    double ResponsePeak(int64_t lo, double lag, const std::vector<Link>& links, double smear,
                        Correlator* cor);

    bool ExactStep(int64_t t, int64_t lo, size_t k, double rho, const std::vector<Link>& links);

    void AddValid(int64_t t, int64_t centre, const TrackPoint& tp);
    void UpdateSlope(int64_t centre, const TrackPoint& tp);
    void AddCoherence(int64_t t, int64_t centre, const TrackPoint& tp);
    void AddPairSums(int64_t t, const TrackPoint& tp);
    void Finish();

    const int ca_, cb_;
    const double ra_;
    size_t w_ = 0;
    int64_t hop_ = 0;
    int64_t m_max_ = 0, m_track_ = 0;
    Track track_;
    std::unique_ptr<Correlator> wide_, narrow_;
    std::unique_ptr<Coherence> coherence_;
    StreamWindow wa_, wb_;
    std::vector<std::vector<float>> abuf_;
    std::vector<float> bseg_, corr_, pair_corr_, plain_corr_, resp_;
    PairSums sums_;
    int valid_count_ = 0;

    bool acquiring_ = true;
    std::vector<Try> tries_;
    // A window that found the delay moved, waiting for the next one to confirm it.
    int64_t jump_point_ = -1;
    double jump_lag_ = 0.0;
    double last_width_ = 0.0;  // the last valid window's peak half-width
    int segment_ = 0;
    double last_delay_ = 0.0;
    int64_t last_centre_ = 0;
    double slope_ = 0.0;
    // The drift B is read along while following (0: read as it is).
    double warp_ = 0.0;
    // Two acquisition windows whose impulse responses are clear saw the delay move.
    bool drift_seen_ = false;
    // The offset into B's span where the drift moves nothing: the window's energy centre at
    // the predicted delay.
    int64_t warp_anchor_ = 0;
    std::vector<std::vector<float>> warped_;  // B's span per channel, read along warp_
    bool slope_known_ = false;
    int invalid_run_ = 0;
    bool ambiguous_seen_ = false;
    // The lag of the last window where B was a copy of A, NaN before one.
    double last_exact_ = std::numeric_limits<double>::quiet_NaN();
    // Running sums of the current segment's valid points, for the slope.
    double sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
    int sn_ = 0;
    int sums_segment_ = 0;  // the segment whose points the running sums hold
    double pooled_num_ = 0.0, pooled_den_ = 0.0;
};

}  // namespace scan::cmp
