// The fixed numbers of the waveform coder: coefficient, gain, scale and
// rotation tables, the step-up recursion, the granule layout and the pair
// gains. Expected values are the format's published anchors, worked by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/awc/awc_common.h"
#include "encode/awc/awc_encoder.h"

namespace arok {
namespace {

TEST(AwcTables, ReflectionTableAnchorsAndSymmetry) {
  const auto& r = awc::reflection_table();
  EXPECT_EQ(r[0], -8382982);
  EXPECT_EQ(r[31], -1043149);
  EXPECT_EQ(r[32], 0);
  EXPECT_EQ(r[33], 1043149);
  EXPECT_EQ(r[63], 8381384);
  for (int j = 1; j < 32; ++j) EXPECT_EQ(r[32 + j], -r[32 - j]) << j;
  for (int i = 1; i < 64; ++i) EXPECT_GT(r[i], r[i - 1]) << i;
}

TEST(AwcTables, TangentTableAnchors) {
  const auto& a = awc::tangent_table();
  EXPECT_EQ(a[0], -170754039);
  EXPECT_EQ(a[15], -8388608);
  EXPECT_EQ(a[30], -412106);
  EXPECT_EQ(a[31], 0);
  EXPECT_EQ(a[47], 8388608);
  EXPECT_EQ(a[62], 170754039);
  for (int j = 1; j <= 31; ++j) EXPECT_EQ(a[31 + j], -a[31 - j]) << j;
}

TEST(AwcTables, ErrorScaleTable) {
  const auto& e = awc::error_scale_table();
  for (unsigned i = 0; i < 48; ++i) EXPECT_EQ(e[i], i + 1);
  EXPECT_EQ(e[48], 49u);
  EXPECT_EQ(e[63], 72u);
  EXPECT_EQ(e[64], 73u);
  EXPECT_EQ(e[127], 348u);
  EXPECT_EQ(e[128], 356u);
  EXPECT_EQ(e[200], 2107u);
  EXPECT_EQ(e[254], 7992u);
  EXPECT_EQ(e[255], 16383u);
  for (unsigned i = 1; i < 255; ++i) EXPECT_GT(e[i], e[i - 1]) << i;
  // The precision rule: depth 24 without escape multiplies by 256, 16 does not.
  EXPECT_EQ(awc::error_scale(awc::default_scale_precision(24), 0), 256u);
  EXPECT_EQ(awc::error_scale(awc::default_scale_precision(24), 255), 4194048u);
  EXPECT_EQ(awc::error_scale(awc::default_scale_precision(16), 47), 48u);
  EXPECT_EQ(awc::error_scale(awc::default_scale_precision(20), 47), 0u);
  EXPECT_EQ(awc::error_scale(1, 10), 11u);
}

// The rotation entries are fixed bit patterns: each equals the single-precision
// value named by its 9 significant digits, and only entries 1, 6 and 10
// differ (by at most two units in the last place) from the correctly rounded
// cosine or sine.
TEST(AwcTables, RotationTableReferenceValues) {
  struct Ref {
    const char* cosine;
    const char* sine;
  };
  const Ref refs[17] = {{"1", "0"},
                        {"0.99879545", "0.0490676686"},
                        {"0.99518472", "0.0980171412"},
                        {"0.989176512", "0.146730468"},
                        {"0.980785251", "0.195090324"},
                        {"0.970031261", "0.242980182"},
                        {"0.956940353", "0.290284693"},
                        {"0.941544056", "0.336889863"},
                        {"0.923879504", "0.382683426"},
                        {"0.903989315", "0.427555084"},
                        {"0.881921232", "0.471396744"},
                        {"0.857728601", "0.514102757"},
                        {"0.831469595", "0.555570245"},
                        {"0.803207517", "0.59569931"},
                        {"0.773010433", "0.634393275"},
                        {"0.740951121", "0.671558976"},
                        {"0.707106769", "0.707106769"}};
  const auto& q = awc::rotation_table();
  const double pi = 3.14159265358979323846;
  int differing = 0;
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(q[i].cosine, std::strtof(refs[i].cosine, nullptr)) << i;
    EXPECT_EQ(q[i].sine, std::strtof(refs[i].sine, nullptr)) << i;
    const float c = static_cast<float>(std::cos(i * pi / 64));
    const float s = static_cast<float>(std::sin(i * pi / 64));
    const auto ulps = [](float a, float b) {
      return std::abs(static_cast<long>(std::bit_cast<std::int32_t>(a)) - std::bit_cast<std::int32_t>(b));
    };
    EXPECT_LE(ulps(q[i].cosine, c), 2) << i;
    EXPECT_LE(ulps(q[i].sine, s), 2) << i;
    const bool differs = q[i].cosine != c || q[i].sine != s;
    if (differs) ++differing;
    EXPECT_EQ(differs, i == 1 || i == 6 || i == 10) << i;
  }
  EXPECT_EQ(differing, 3);
}

TEST(AwcTables, RotationOf45DegreesTruncates) {
  std::int32_t left = 1000;
  std::int32_t right = 0;
  awc::rotate_sample(awc::rotation_table()[16], left, right);
  EXPECT_EQ(left, 707);
  EXPECT_EQ(right, 707);
  // Results outside the 32-bit range become the most negative sample.
  left = 2147483647;
  right = 2147483647;
  awc::rotate_sample(awc::rotation_table()[16], left, right);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, INT32_MIN);
  EXPECT_EQ(awc::truncate_sample(-2.9f), -2);
  EXPECT_EQ(awc::truncate_sample(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(awc::truncate_sample(3.0e9f), INT32_MIN);
}

TEST(AwcTables, ReflectionToLpcStepUp) {
  // p = 2, k = [0.5, -0.25] in Q23: a0 = k0 - trunc(k1 x k0 / 2^23)
  // = 4194304 + 1048576 = 5242880, a1 = k1.
  const std::int32_t k[2] = {4194304, -2097152};
  std::int32_t a[2] = {};
  awc::reflection_to_lpc(k, 2, a);
  EXPECT_EQ(a[0], 5242880);
  EXPECT_EQ(a[1], -2097152);
  // p = 3 with a truncated quotient: k = [3, 5, 8388607].
  // m=1: a = [3 - trunc(5*3/2^23) = 3, 5]
  // m=2: a0 = 3 - trunc(8388607*5/2^23) = 3 - 4 = -1; a1 = 5 - trunc(8388607*3/2^23) = 5 - 2 = 3.
  const std::int32_t k3[3] = {3, 5, 8388607};
  std::int32_t a3[3] = {};
  awc::reflection_to_lpc(k3, 3, a3);
  EXPECT_EQ(a3[0], -1);
  EXPECT_EQ(a3[1], 3);
  EXPECT_EQ(a3[2], 8388607);
  // Negative quotients truncate toward zero, never round down.
  const std::int32_t kn[2] = {-3, 5};
  std::int32_t an[2] = {};
  awc::reflection_to_lpc(kn, 2, an);
  EXPECT_EQ(an[0], -3);  // -3 - trunc(-15 / 2^23) = -3 - 0
}

TEST(AwcTables, PredictionWindowAndTruncation) {
  // Order 1, a0 = 0.5: prediction of -3 is trunc(-1.5) = -1 (not -2).
  const std::int32_t a[1] = {4194304};
  std::int64_t rev[16] = {};
  awc::predictor_window_coefficients(a, 1, rev);
  EXPECT_EQ(awc::padded_order(1), 4u);
  EXPECT_EQ(rev[3], 4194304);
  EXPECT_EQ(rev[0] + rev[1] + rev[2], 0);
  const std::int32_t window[4] = {100, 200, 300, -3};
  EXPECT_EQ(awc::predict_sample(rev, 4, window), -1);
  EXPECT_EQ(awc::padded_order(8), 8u);
  EXPECT_EQ(awc::padded_order(9), 12u);
  EXPECT_EQ(awc::padded_order(16), 16u);
}

TEST(AwcTables, SubvectorGranuleSizes) {
  std::vector<std::uint64_t> g;
  ASSERT_TRUE(awc::subvector_granule_sizes(0, 2000, 960, 8, g));
  EXPECT_EQ(g, (std::vector<std::uint64_t>{8, 960, 1032}));
  ASSERT_TRUE(awc::subvector_granule_sizes(1, 1400, 960, 8, g));
  EXPECT_EQ(g, (std::vector<std::uint64_t>{960, 440}));
  ASSERT_TRUE(awc::subvector_granule_sizes(0, 100, 960, 8, g));  // 92 > 8 / 3
  EXPECT_EQ(g, (std::vector<std::uint64_t>{8, 92}));
  ASSERT_TRUE(awc::subvector_granule_sizes(0, 10, 960, 8, g));  // 2 <= 8 / 3
  EXPECT_EQ(g, (std::vector<std::uint64_t>{10}));
  ASSERT_TRUE(awc::subvector_granule_sizes(0, 5, 960, 8, g));
  EXPECT_EQ(g, (std::vector<std::uint64_t>{5}));
  ASSERT_TRUE(awc::subvector_granule_sizes(2, 1920, 960, 8, g));
  EXPECT_EQ(g, (std::vector<std::uint64_t>{960, 960}));
  EXPECT_FALSE(awc::subvector_granule_sizes(0, 0, 960, 8, g));
  EXPECT_FALSE(awc::subvector_granule_sizes(0, 10, 0, 8, g));
}

TEST(AwcTables, LiftingGainFollowsDepths) {
  EXPECT_EQ(awc::lifting_gain(47, 24, 24), 8388608);
  EXPECT_EQ(awc::lifting_gain(31, 24, 16), 0);
  EXPECT_EQ(awc::lifting_gain(47, 24, 16), 32768);
  EXPECT_EQ(awc::lifting_gain(47, 16, 24), 8388608LL * 256);
  EXPECT_EQ(awc::lifting_gain(15, 20, 16), -524288);
  // Step with a negative left sample truncates toward zero.
  EXPECT_EQ(awc::lifting_delta(32768, -255), 0);
  EXPECT_EQ(awc::lifting_delta(32768, -256), -1);
  EXPECT_EQ(awc::lifting_delta(8388608, -7), -7);
}

TEST(AwcTables, NearestReflectionIndex) {
  const auto& r = awc::reflection_table();
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(awc_encode::nearest_reflection_index(static_cast<double>(r[i]) / 8388608.0), i);
  }
  EXPECT_EQ(awc_encode::nearest_reflection_index(1.0), 63u);
  EXPECT_EQ(awc_encode::nearest_reflection_index(-1.0), 0u);
}

}  // namespace
}  // namespace arok
