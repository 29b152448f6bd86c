// The inspector's small signal tools, one home each for both the single-file and the compare
// side: the Hann window, a real FFT that frees itself, decibels with named floors, the median.
#pragma once

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace scan {

inline constexpr double kPi = 3.14159265358979323846;

// Where a window's samples sit on the Hann curve. At their middles (k + 0.5 of len): symmetric,
// no sample weighted 0, for a taper of a piece. At their starts (k of len): the periodic window,
// whose overlapped copies sum to a constant, for a running spectrum.
enum class HannPoints { kMiddles, kStarts };

// The Hann window's weight of sample k of len. The first half of a window twice as long as a
// ramp is that ramp's rise.
double Hann(size_t k, size_t len, HannPoints at = HannPoints::kMiddles);
// All len weights.
std::vector<float> HannWindow(size_t len, HannPoints at = HannPoints::kMiddles);

// A real transform of n points (n even) by kissfft, its configuration freed with it.
enum class FftDirection { kForward, kInverse };
class RealFft {
  public:
    RealFft() = default;  // none (ready() false)
    // Throws std::bad_alloc when kissfft cannot allocate the configuration.
    RealFft(size_t n, FftDirection direction);

    bool ready() const { return cfg_ != nullptr; }
    // Forward: n samples in, n / 2 + 1 bins out.
    void Forward(const float* time, kiss_fft_cpx* bins) const { kiss_fftr(cfg_.get(), time, bins); }
    // Inverse: n / 2 + 1 bins in, n samples out, unscaled (n times the forward's input).
    void Inverse(const kiss_fft_cpx* bins, float* time) const {
        kiss_fftri(cfg_.get(), bins, time);
    }

  private:
    struct Free {
        void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
    };
    std::unique_ptr<kiss_fftr_state, Free> cfg_;
};

// Decibels of an amplitude ratio (20 log10) or of a power ratio (10 log10). A ratio of 0 or less
// has no level: it comes out as the floor the caller names. A positive ratio is never clamped.
inline constexpr double kSilenceDb = -200.0;    // a single file's figures: a level of nothing
inline constexpr double kLaneFloorDb = -120.0;  // the compare lanes' bottom, never a figure
double AmplitudeDb(double ratio, double floor_db);
double PowerDb(double ratio, double floor_db);

// The median of v: its middle element once ordered (the upper of the two middles of an even
// count); 0 for none. Reorders v.
template <typename T>
double Median(std::vector<T>* v) {
    if (v->empty()) return 0.0;
    const auto mid = v->begin() + static_cast<std::ptrdiff_t>(v->size() / 2);
    std::nth_element(v->begin(), mid, v->end());
    return static_cast<double>(*mid);
}
// The same of a copy.
template <typename T>
double Median(std::vector<T> v) {
    return Median(&v);
}

}  // namespace scan
