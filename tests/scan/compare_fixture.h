// Test material for the compare mode: a speech-like signal defined in continuous time, so that a
// second take of it can be made at any rate, delay and clock speed exactly.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace scan_test {

// Many partials of random frequency and phase under a syllable envelope: bursts of 80-400 ms
// with soft edges and exact-zero pauses between them.
class Program {
  public:
    Program(uint32_t seed, double seconds, double max_hz = 9000.0) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int k = 0; k < kPartials; ++k) {
            double hz = 80.0 * std::pow(max_hz / 80.0, unit(rng));
            partials_.push_back(
                {2.0 * M_PI * hz, 2.0 * M_PI * unit(rng), 1.0 / std::sqrt(hz / 80.0)});
        }
        double norm = 0.0;
        for (const Partial& p : partials_) norm += p.amp * p.amp;
        for (Partial& p : partials_) p.amp *= 0.25 / std::sqrt(norm / 2.0);
        for (double t = 0.05; t < seconds;) {
            double len = 0.08 + 0.32 * unit(rng);
            bursts_.push_back({t, len, 0.3 + 0.7 * unit(rng)});
            t += len + 0.03 + 0.25 * unit(rng);
        }
    }

    // n frames of the signal at times t0 + n * step (seconds).
    std::vector<float> Render(double t0, double step, size_t n) const {
        std::vector<double> sum(n, 0.0);
        for (const Partial& p : partials_) {
            std::complex<double> z = std::polar(1.0, p.omega * t0 + p.phase);
            const std::complex<double> rot = std::polar(1.0, p.omega * step);
            for (size_t i = 0; i < n; ++i) {
                sum[i] += p.amp * z.imag();
                z *= rot;
                if ((i & 1023) == 1023) z /= std::abs(z);
            }
        }
        std::vector<float> out(n);
        size_t b = 0;
        for (size_t i = 0; i < n; ++i) {
            double t = t0 + step * static_cast<double>(i);
            while (b < bursts_.size() && bursts_[b].start + bursts_[b].len < t) ++b;
            double env = 0.0;
            if (b < bursts_.size() && t >= bursts_[b].start) {
                double x = (t - bursts_[b].start) / bursts_[b].len;
                env = bursts_[b].level * std::pow(std::sin(M_PI * x), 0.5);
            }
            out[i] = static_cast<float>(sum[i] * env);
        }
        return out;
    }

  private:
    static constexpr int kPartials = 240;
    struct Partial {
        double omega, phase, amp;
    };
    struct Burst {
        double start, len, level;
    };
    std::vector<Partial> partials_;
    std::vector<Burst> bursts_;
};

}  // namespace scan_test
