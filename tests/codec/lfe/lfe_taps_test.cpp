#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "codec/lfe/lfe_decoder.h"
#include "codec/lfe/lfe_taps.h"

namespace arok {
namespace {

std::vector<LfeStageDesign> cascade(std::uint32_t factor) {
  std::span<const LfeStageDesign> s;
  EXPECT_TRUE(lfe_cascade_design(factor, s)) << factor;
  return {s.begin(), s.end()};
}

std::string structure(std::uint32_t factor) {
  std::string out;
  for (const auto& s : cascade(factor)) {
    if (!out.empty()) out += ", ";
    out += std::to_string(s.taps.size()) + " x " + std::to_string(s.factor);
  }
  return out;
}

TEST(LfeTaps, CascadeStructures) {
  EXPECT_EQ(structure(1), "");
  EXPECT_EQ(structure(40), "87 x 2, 23 x 2, 15 x 2, 33 x 5");
  EXPECT_EQ(structure(80), "87 x 2, 23 x 2, 15 x 2, 33 x 5, 7 x 2");
  EXPECT_EQ(structure(160), "67 x 2, 27 x 2, 15 x 2, 33 x 5, 7 x 2, 7 x 2");
  EXPECT_EQ(structure(320), "67 x 2, 27 x 2, 15 x 2, 33 x 5, 7 x 2, 7 x 2, 7 x 2");
  EXPECT_EQ(structure(640), "67 x 2, 27 x 2, 15 x 2, 33 x 5, 7 x 2, 7 x 2, 7 x 2, 7 x 2");
  std::span<const LfeStageDesign> s;
  for (std::uint32_t f : {0u, 2u, 10u, 100u, 161u, 1280u}) EXPECT_FALSE(lfe_cascade_design(f, s)) << f;
}

// Longer cascades of a family extend the shorter ones; the two families and
// the four trailing 7-tap stages of 640 are all different filters.
TEST(LfeTaps, FamiliesShareAndDiffer) {
  const auto c40 = cascade(40), c80 = cascade(80), c160 = cascade(160), c320 = cascade(320), c640 = cascade(640);
  auto same = [](const LfeStageDesign& a, const LfeStageDesign& b) {
    return a.factor == b.factor && std::equal(a.taps.begin(), a.taps.end(), b.taps.begin(), b.taps.end());
  };
  for (std::size_t i = 0; i < c40.size(); ++i) EXPECT_TRUE(same(c40[i], c80[i]));
  for (std::size_t i = 0; i < c160.size(); ++i) EXPECT_TRUE(same(c160[i], c320[i]) && same(c160[i], c640[i]));
  for (std::size_t i = 0; i < c320.size(); ++i) EXPECT_TRUE(same(c320[i], c640[i]));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(same(c80[i], c160[i])) << i;
  for (std::size_t a = 4; a < 8; ++a)
    for (std::size_t b = a + 1; b < 8; ++b) EXPECT_FALSE(same(c640[a], c640[b])) << a << " " << b;
}

TEST(LfeTaps, TellingValues) {
  const auto c = cascade(160);
  const auto& first = c[0].taps;
  const float head[] = {0.0122125233f, 0.0876553431f, 0.299147666f, 0.617248237f, 0.799837649f, 0.563655496f};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(first[i], head[i]) << i;
  EXPECT_EQ(first[65], -4.25705639e-06f);
  EXPECT_EQ(first[66], 5.93111565e-07f);

  const auto& x5 = c[3].taps;
  EXPECT_EQ(x5[0], 0.00226445124f);
  EXPECT_EQ(x5[1], 0.013377415f);
  EXPECT_EQ(x5[2], 0.0464085937f);
  EXPECT_EQ(x5[8], 0.953742385f);
  for (std::size_t i = 0; i < x5.size(); ++i) EXPECT_LE(x5[i], x5[8]) << i;

  const float last[] = {0.235777438f, 0.811688185f,   0.913773894f, 0.245373681f,
                        -0.16612944f, -0.0570618957f, 0.0165780969f};
  ASSERT_EQ(c[5].taps.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(c[5].taps[i], last[i]) << i;
}

// Every stage of every cascade: each polyphase branch sums to 1 (so the
// stage's DC gain is its factor and a constant passes unchanged in every
// phase), and the energy sits in the first taps (minimum-phase character).
TEST(LfeTaps, StageGainsAndShape) {
  for (std::uint32_t factor : {40u, 80u, 160u, 320u, 640u}) {
    for (const auto& st : cascade(factor)) {
      const std::size_t n = st.taps.size(), m = st.factor;
      double total = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        double branch = 0.0;
        for (std::size_t k = i; k < n; k += m) branch += st.taps[k];
        EXPECT_NEAR(branch, 1.0, 1e-6) << "factor " << factor << " stage " << n << "x" << m << " phase " << i;
        total += branch;
      }
      EXPECT_NEAR(total, static_cast<double>(m), 1e-6 * static_cast<double>(m));
      double head = 0.0, all = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double e = double{st.taps[k]} * st.taps[k];
        all += e;
        if (k < (n + 1) / 2) head += e;
      }
      EXPECT_GT(head / all, 0.95) << "factor " << factor << " stage " << n << "x" << m;
    }
  }
}

// The whole cascade as one interpolation filter, relative to its DC gain,
// with f in units of the low (coded) sample rate.
double cascade_gain(const std::vector<LfeStageDesign>& stages, double f) {
  double g = 1.0, rate = 1.0;
  for (const auto& st : stages) {
    rate *= st.factor;
    const double w = 2.0 * std::numbers::pi * f / rate;
    std::complex<double> h = 0.0;
    for (std::size_t k = 0; k < st.taps.size(); ++k) h += double{st.taps[k]} * std::polar(1.0, -w * double(k));
    g *= std::abs(h) / st.factor;
  }
  return g;
}

// Low-pass: flat to 0.4 of the coded rate (120 Hz at 48 kHz), and every image
// from 0.6 of the coded rate up to the output Nyquist frequency suppressed.
TEST(LfeTaps, CascadesAreLowPassInterpolators) {
  for (std::uint32_t factor : {40u, 80u, 160u, 320u, 640u}) {
    const auto stages = cascade(factor);
    for (int i = 0; i <= 40; ++i) {
      const double f = 0.4 * i / 40;
      EXPECT_NEAR(20.0 * std::log10(cascade_gain(stages, f)), 0.0, 0.5) << "factor " << factor << " f " << f;
    }
    double worst = 0.0;
    const double top = factor / 2.0;
    for (int i = 0; i <= 6000; ++i) worst = std::max(worst, cascade_gain(stages, 0.6 + (top - 0.6) * i / 6000));
    EXPECT_LT(20.0 * std::log10(worst), -55.0) << "factor " << factor;
  }
}

TEST(LfeFactors, FromSampleRateAndHeaderValue) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {
      {16000, 40},   {24000, 80},   {32000, 80}, {44100, 160}, {48000, 160}, {88200, 320}, {96000, 320},
      {176400, 640}, {192000, 640}, {8000, 1},   {22050, 1},   {0, 1},       {384000, 1}};
  for (auto [rate, factor] : rates) EXPECT_EQ(lfe_interpolation_factor(rate), factor) << rate;
  const std::uint32_t by_value[] = {40, 80, 160, 320, 640, 0, 0};
  for (std::uint32_t v = 0; v < 7; ++v) EXPECT_EQ(lfe_factor_for_header_value(v), by_value[v]) << v;
}

}  // namespace
}  // namespace arok
