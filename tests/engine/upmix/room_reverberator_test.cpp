// Room reverberator against a plain reference that keeps its delay memory on
// an endless tape (no ring, no wrap), plus its start-up and symmetry rules.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "data/resources.h"
#include "engine/upmix/room_reverberator.h"

namespace arok {
namespace {

constexpr std::uint32_t kRing = RoomReverberator::kRingSize;

RoomParameters stored_room(std::uint32_t set) {
  UpmixParameterSet s;
  EXPECT_TRUE(load_upmix_parameter_set(upmix_parameter_resource(), set, s));
  return s.room;
}

// Straightforward per-sample reading of the algorithm. Position p at sub-block
// n addresses tape[32 n + p]; nothing is ever overwritten, so every read must
// lie below the write that feeds it (the right line 2 is placed at 94,656,
// its unwrapped position).
class TapeReverberator {
 public:
  TapeReverberator(const RoomParameters& p, std::array<std::int32_t, 3> codes) : p_(p) {
    for (int j = 0; j < 3; ++j) table_[j] = codes[j] >= 1 && codes[j] <= 3 ? p.tables[codes[j] - 1] : RoomOutputTable{};
  }

  void process(const float* xl, const float* xr, RoomReverberator::Outputs& out) {
    if (startup_ < static_cast<std::uint32_t>(p_.feed_delay) / 32) {
      ++startup_;
      for (auto& o : out) o.fill(0.0f);
      return;
    }
    tape_.resize(static_cast<std::size_t>(32) * (n_ + 1) + 2 * kRing, 0.0f);
    float yl[32], yr[32];
    for (int k = 0; k < 32; ++k) {
      const float ul = xl[k] + p_.cross_mix * xr[k];
      const float ur = xr[k] + p_.cross_mix * xl[k];
      yl[k] = p_.in_b0 * ul + p_.in_b1 * u1_[0] - p_.in_a1 * y1_[0];
      yr[k] = p_.in_b0 * ur + p_.in_b1 * u1_[1] - p_.in_a1 * y1_[1];
      u1_ = {ul, ur};
      y1_ = {yl[k], yr[k]};
    }
    for (int j = 0; j < 3; ++j) {
      const std::int64_t d = ((table_[j].delay % kRing) + kRing) % kRing;
      const std::int64_t pos = ((2064 * j - d + 184120) % kRing + kRing) % kRing;
      for (int k = 0; k < 32; ++k) {
        out[2 * j][k] = table_[j].gain_out * at(pos + k);
        out[2 * j + 1][k] = table_[j].gain_out * at((pos + 1032) % kRing + k);
      }
    }
    float al[3][32] = {}, ar[3][32] = {};
    for (int i = 0; i < 8; ++i) {
      for (int half = 0; half < 2; ++half) {
        const int g = i + 8 * half;
        float o[32];
        group(g, half == 0 ? yl : yr, o);
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 32; ++k) {
            if (half == 0) al[j][k] += table_[j].gains[4 * i] * o[k];
            else ar[j][k] += table_[j].gains[4 * i + 3] * o[k];
          }
      }
    }
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 32; ++k) {
          al[j][k] += table_[j].gains[4 * i + 1] * at(wrap(p_.cross_right[i]) + k);
          ar[j][k] += table_[j].gains[4 * i + 2] * at(wrap(p_.cross_left[i]) + k);
        }
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 32; ++k) {
        put(89496 + 2064 * j + k, al[j][k]);
        put(90528 + 2064 * j + k, ar[j][k]);  // unwrapped: line 2 sits at 94,656
      }
    ++n_;
  }

 private:
  static std::int64_t wrap(std::int64_t v) { return ((v % kRing) + kRing) % kRing; }
  float at(std::int64_t pos) const { return tape_[32 * n_ + pos]; }
  void put(std::int64_t pos, float v) { tape_[32 * n_ + pos] = v; }

  void group(int g, const float* in, float* o) {
    const auto& r = p_.groups[g];
    const std::int64_t w0 = 148 + 5528 * g, n = wrap(p_.loop_read[g]), m = wrap(p_.allpass_read[g]);
    float x[64], y[32], w1[32], w2[32];
    for (int k = 0; k < 64; ++k) x[k] = at(n + k);
    for (int k = 0; k < 32; ++k) y[k] = at(m + k);
    for (int k = 0; k < 32; ++k) {
      v_[g] = r[0] * (x[29 + k] + x[30 + k]) + r[1] * v_[g];
      const float t = r[2] * v_[g] + r[3] * x[26 + k] + r[4] * x[27 + k] + r[5] * x[28 + k] + r[6] * x[29 + k] +
                      r[7] * x[30 + k] + r[8] * x[31 + k] + r[9] * x[32 + k];
      o[k] = t + r[10] * r[11] * y[k];
      w1[k] = t + in[k] + r[10] * y[k];
      w2[k] = r[10] * w1[k] - y[k];
    }
    for (int k = 0; k < 32; ++k) {
      put(w0 + k, o[k]);
      put(w0 + 1248 + k, w1[k]);
      put(w0 + 5396 + k, w2[k]);
    }
  }

  RoomParameters p_;
  std::array<RoomOutputTable, 3> table_{};
  std::vector<float> tape_;
  std::int64_t n_ = 0;
  std::uint32_t startup_ = 0;
  std::array<float, 2> u1_{}, y1_{};
  std::array<float, 16> v_{};
};

// Noise bursts with silent gaps, different on the two sides.
void feed(std::mt19937& rng, std::uint32_t sub_block, float* l, float* r) {
  std::normal_distribution<float> nd(0.0f, 0.2f);
  const bool on = (sub_block / 400) % 3 != 2;
  for (int k = 0; k < 32; ++k) {
    l[k] = on ? nd(rng) : 0.0f;
    r[k] = on ? 0.5f * nd(rng) : 0.0f;
  }
}

TEST(RoomReverberator, MatchesTheTapeReferenceAcrossTheRingWrap) {
  struct Case {
    std::uint32_t set;
    std::array<std::int32_t, 3> codes;
  };
  // Presets HOME and LOUNGE (longest delays), all pairs or one pair cleared.
  for (const Case& c : {Case{0, {1, 2, 3}}, Case{2, {3, 0, 1}}, Case{6, {1, 2, 3}}}) {
    SCOPED_TRACE(c.set);
    const RoomParameters params = stored_room(c.set);
    auto dut = std::make_unique<RoomReverberator>();
    dut->configure(params, c.codes);
    TapeReverberator ref(params, c.codes);
    std::mt19937 rng(c.set + 1);
    RoomReverberator::Outputs a, b;
    const std::uint32_t sub_blocks = 3300;  // > 94,640 / 32 after the start-up
    std::uint32_t mismatches = 0;
    double energy = 0.0;
    for (std::uint32_t s = 0; s < sub_blocks; ++s) {
      float l[32], r[32];
      feed(rng, s, l, r);
      dut->process(l, r, a);
      ref.process(l, r, b);
      for (int o = 0; o < 6; ++o)
        for (int k = 0; k < 32; ++k) {
          mismatches += a[o][k] != b[o][k];
          energy += double(a[o][k]) * a[o][k];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(energy, 1.0);
  }
}

TEST(RoomReverberator, BaseWrapsFrom94624To16) {
  auto rv = std::make_unique<RoomReverberator>();
  rv->configure(stored_room(0), {1, 2, 3});
  ASSERT_EQ(rv->startup_sub_blocks(), 15u);
  float zero[32] = {};
  RoomReverberator::Outputs out;
  for (int s = 0; s < 15; ++s) rv->process(zero, zero, out);
  EXPECT_EQ(rv->base(), 0u);  // the start-up does not move the ring
  for (int s = 0; s < 2957; ++s) rv->process(zero, zero, out);
  EXPECT_EQ(rv->base(), 94624u);
  rv->process(zero, zero, out);
  EXPECT_EQ(rv->base(), 16u);
}

double energy_after(RoomReverberator& rv, std::uint32_t impulse_at, std::uint32_t sub_blocks) {
  RoomReverberator::Outputs out;
  double e = 0.0;
  for (std::uint32_t s = 0; s < sub_blocks; ++s) {
    float l[32] = {}, r[32] = {};
    if (s == impulse_at) l[3] = 1.0f;
    rv.process(l, r, out);
    for (const auto& o : out)
      for (float v : o) e += double(v) * v;
  }
  return e;
}

TEST(RoomReverberator, StartUpIgnoresItsFeedAndKeepsOutputsSilent) {
  const RoomParameters params = stored_room(0);
  auto rv = std::make_unique<RoomReverberator>();
  rv->configure(params, {1, 2, 3});
  EXPECT_EQ(energy_after(*rv, 14, 400), 0.0);  // fed during sub-block 14: no trace
  rv->configure(params, {1, 2, 3});
  EXPECT_GT(energy_after(*rv, 15, 400), 0.0);  // fed at the first live sub-block
}

TEST(RoomReverberator, ClearedPairIsSilentWhileOthersWork) {
  auto rv = std::make_unique<RoomReverberator>();
  rv->configure(stored_room(0), {1, 0, 3});
  std::mt19937 rng(5);
  RoomReverberator::Outputs out;
  double e[6] = {};
  for (std::uint32_t s = 0; s < 600; ++s) {
    float l[32], r[32];
    feed(rng, s, l, r);
    rv->process(l, r, out);
    for (int o = 0; o < 6; ++o)
      for (float v : out[o]) e[o] += double(v) * v;
  }
  EXPECT_GT(e[0], 0.0);
  EXPECT_GT(e[1], 0.0);
  EXPECT_EQ(e[2], 0.0);
  EXPECT_EQ(e[3], 0.0);
  EXPECT_GT(e[4], 0.0);
  EXPECT_GT(e[5], 0.0);
}

// The stored sets feed the room with the difference of the two sides: the
// same signal on the right gives exactly the negated room of it on the left,
// and on both sides at once no room at all.
TEST(RoomReverberator, CrossMixFeedsTheDifferenceOfTheSides) {
  const RoomParameters params = stored_room(1);
  std::array<std::unique_ptr<RoomReverberator>, 3> rv;
  for (auto& r : rv) {
    r = std::make_unique<RoomReverberator>();
    r->configure(params, {1, 2, 3});
  }
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 0.3f);
  RoomReverberator::Outputs left, right, both;
  bool negated = true, silent = true;
  double e = 0.0;
  for (std::uint32_t s = 0; s < 500; ++s) {
    float x[32], zero[32] = {};
    for (float& v : x) v = s < 200 ? nd(rng) : 0.0f;
    rv[0]->process(x, zero, left);
    rv[1]->process(zero, x, right);
    rv[2]->process(x, x, both);
    for (int o = 0; o < 6; ++o)
      for (int k = 0; k < 32; ++k) {
        negated &= right[o][k] == -left[o][k];
        silent &= both[o][k] == 0.0f;
        e += double(left[o][k]) * left[o][k];
      }
  }
  EXPECT_TRUE(negated);
  EXPECT_TRUE(silent);
  EXPECT_GT(e, 0.0);
}

// Energy of the tail relative to the steady state, for a noise feed that
// stops: the presets' reverberation times grow HOME < CINEMA < LOUNGE < CONCERT,
// and HOME has fallen by more than 40 dB one second after the feed stops.
TEST(RoomReverberator, PresetTailsDecayInTheExpectedOrder) {
  const std::uint32_t on = 48000 * 2 / 32, after = 48000 * 3 / 2 / 32;
  std::array<double, 4> at_half{}, at_one{};
  for (std::uint32_t preset = 0; preset < 4; ++preset) {
    auto rv = std::make_unique<RoomReverberator>();
    rv->configure(stored_room(preset), {1, 2, 3});
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 0.25f);
    RoomReverberator::Outputs out;
    double steady = 0.0, half = 0.0, one = 0.0;
    for (std::uint32_t s = 0; s < on + after; ++s) {
      float l[32], r[32];
      for (int k = 0; k < 32; ++k) {
        l[k] = s < on ? nd(rng) : 0.0f;
        r[k] = s < on ? nd(rng) : 0.0f;
      }
      rv->process(l, r, out);
      double e = 0.0;
      for (const auto& o : out)
        for (float v : o) e += double(v) * v;
      const std::uint32_t t = s - on;  // sub-blocks after the feed stopped
      if (s >= on - 750 && s < on) steady += e;
      if (s >= on && t >= 750 && t < 900) half += e;   // 0.5 .. 0.6 s
      if (s >= on && t >= 1500 && t < 1650) one += e;  // 1.0 .. 1.1 s
    }
    steady /= 750;
    at_half[preset] = 10 * std::log10(half / 150 / steady);
    at_one[preset] = 10 * std::log10(one / 150 / steady + 1e-300);
  }
  EXPECT_LT(at_one[0], -40.0);
  EXPECT_LT(at_half[0], at_half[3]);  // HOME   < CINEMA
  EXPECT_LT(at_half[3], at_half[2]);  // CINEMA < LOUNGE
  EXPECT_LT(at_half[2], at_half[1]);  // LOUNGE < CONCERT
  for (double v : at_half) EXPECT_LT(v, -10.0);
}

}  // namespace
}  // namespace arok
