// The inspector's shared signal tools: the two ways of sampling the Hann window, the transform's
// scale, where each dB floor applies, and which middle the median takes.
#include "dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace scan {
namespace {

TEST(Dsp, HannPointsSampleTheCurveWhereTheySay) {
    constexpr size_t kLen = 16;
    // At their starts: 0 at the first sample, 1 at the middle, and periodic (w[k] == w[len - k]).
    const std::vector<float> starts = HannWindow(kLen, HannPoints::kStarts);
    EXPECT_EQ(starts[0], 0.0F);
    EXPECT_FLOAT_EQ(starts[kLen / 2], 1.0F);
    for (size_t k = 1; k < kLen; ++k) EXPECT_FLOAT_EQ(starts[k], starts[kLen - k]) << k;
    // At their middles: mirror-symmetric, and no sample left out.
    const std::vector<float> middles = HannWindow(kLen);
    for (size_t k = 0; k < kLen; ++k) {
        EXPECT_GT(middles[k], 0.0F) << k;
        EXPECT_FLOAT_EQ(middles[k], middles[kLen - 1 - k]) << k;
    }
}

TEST(Dsp, InverseOfForwardIsTheInputTimesItsLength) {
    constexpr size_t kN = 48;
    const RealFft forward(kN, FftDirection::kForward);
    const RealFft inverse(kN, FftDirection::kInverse);
    ASSERT_TRUE(forward.ready() && inverse.ready());
    EXPECT_FALSE(RealFft().ready());
    std::vector<float> x(kN), back(kN);
    for (size_t k = 0; k < kN; ++k) x[k] = static_cast<float>(std::sin(0.3 * k) + 0.1 * k);
    std::vector<kiss_fft_cpx> bins(kN / 2 + 1);
    forward.Forward(x.data(), bins.data());
    inverse.Inverse(bins.data(), back.data());
    for (size_t k = 0; k < kN; ++k) EXPECT_NEAR(back[k], x[k] * kN, 1e-3) << k;
}

TEST(Dsp, DbFloorStandsForNoneOnly) {
    struct Case {
        double got, want;
    } cases[] = {
        {AmplitudeDb(0.01, kSilenceDb), -40.0},
        {PowerDb(0.01, kLaneFloorDb), -20.0},
        {AmplitudeDb(0.0, kSilenceDb), kSilenceDb},
        {PowerDb(-1.0, kLaneFloorDb), kLaneFloorDb},
        // A positive ratio below the floor keeps its level.
        {PowerDb(1e-20, kLaneFloorDb), -200.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.want);
}

TEST(Dsp, MedianTakesTheUpperMiddle) {
    std::vector<float> odd{5.0F, 1.0F, 3.0F};
    EXPECT_EQ(Median(&odd), 3.0);
    const std::vector<double> even{4.0, 1.0, 3.0, 2.0};
    EXPECT_EQ(Median(even), 3.0);
    EXPECT_EQ(even, (std::vector<double>{4.0, 1.0, 3.0, 2.0}));  // the copy was ordered
    EXPECT_EQ(Median(std::vector<double>{}), 0.0);
}

}  // namespace
}  // namespace scan
