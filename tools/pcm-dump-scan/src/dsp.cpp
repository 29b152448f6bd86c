#include "dsp.h"

#include <cmath>
#include <new>

namespace scan {

double Hann(size_t k, size_t len, HannPoints at) {
    const double offset = at == HannPoints::kMiddles ? 0.5 : 0.0;
    return 0.5 -
           0.5 * std::cos(2.0 * kPi * (static_cast<double>(k) + offset) / static_cast<double>(len));
}

std::vector<float> HannWindow(size_t len, HannPoints at) {
    std::vector<float> w(len);
    for (size_t k = 0; k < len; ++k) w[k] = static_cast<float>(Hann(k, len, at));
    return w;
}

RealFft::RealFft(size_t n, FftDirection direction)
    : cfg_(kiss_fftr_alloc(static_cast<int>(n), direction == FftDirection::kInverse ? 1 : 0,
                           nullptr, nullptr)) {
    if (cfg_ == nullptr) throw std::bad_alloc();
}

double AmplitudeDb(double ratio, double floor_db) {
    return ratio > 0.0 ? 20.0 * std::log10(ratio) : floor_db;
}

double PowerDb(double ratio, double floor_db) {
    return ratio > 0.0 ? 10.0 * std::log10(ratio) : floor_db;
}

}  // namespace scan
