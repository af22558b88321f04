// The embedded parameter sets: layout, fixed fields and the design rules
// every set must obey.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "data/resources.h"
#include "engine/upmix/room_reverberator.h"
#include "engine/upmix/upmix_parameters.h"

namespace arok {
namespace {

std::span<const std::uint8_t> raw_set(std::size_t i) {
  return upmix_parameter_resource().subspan(i * kUpmixSetBytes, kUpmixSetBytes);
}

UpmixParameterSet decoded(std::size_t i) {
  UpmixParameterSet s;
  decode_upmix_parameter_set(raw_set(i).first<kUpmixSetBytes>(), s);
  return s;
}

bool all_zero(std::span<const std::uint8_t> set, std::size_t from, std::size_t to) {
  return std::all_of(set.begin() + from, set.begin() + to, [](std::uint8_t b) { return b == 0; });
}

int w0(int g) { return 148 + 5528 * g; }

// |H(f)| of a biquad y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 at 48 kHz.
double biquad_gain(const std::array<float, 5>& c, double hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);
  const std::complex<double> num = double(c[0]) + double(c[1]) * z1 + double(c[2]) * z1 * z1;
  const std::complex<double> den = 1.0 + double(c[3]) * z1 + double(c[4]) * z1 * z1;
  return std::abs(num / den);
}

TEST(UpmixResource, SizeHeaderAndReservedFields) {
  ASSERT_EQ(upmix_parameter_resource().size(), 190848u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto raw = raw_set(i);
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_TRUE(all_zero(raw, 1, 8));
    EXPECT_TRUE(all_zero(raw, 44, 72));
    EXPECT_TRUE(all_zero(raw, 1048, 1072));
    EXPECT_TRUE(all_zero(raw, 12896, 12904));
    EXPECT_TRUE(all_zero(raw, 23320, 23328));
    const UpmixParameterSet s = decoded(i);
    EXPECT_EQ(s.front_gain, 0.70794576f);
    EXPECT_EQ(s.rear_gain, 0.70794576f);
    EXPECT_EQ(s.direct_startup, i < 4 ? 74 : 112);
    EXPECT_EQ(s.room.feed_delay, 506);
    // The pre-filter is a stable high-pass: no DC reaches a generated
    // channel, the pass band is flat.
    const auto& c = s.prefilter;
    EXPECT_LT(std::fabs(c[4]), 1.0f);
    EXPECT_LT(std::fabs(c[3]), 1.0f + c[4]);
    EXPECT_LT(biquad_gain(c, 0.0), 1e-4);
    EXPECT_NEAR(20 * std::log10(biquad_gain(c, 100.0)), -3.0, 0.3);
    for (double hz : {400.0, 1000.0, 8000.0, 20000.0}) EXPECT_NEAR(biquad_gain(c, hz), 1.0, 0.02) << hz;
    // The room hears the difference of the sides through a filter of unit
    // gain at DC.
    EXPECT_EQ(s.room.cross_mix, -1.0f);
    EXPECT_NEAR((s.room.in_b0 + s.room.in_b1) / (1.0 + s.room.in_a1), 1.0, 1e-6);
    EXPECT_LT(std::fabs(s.room.in_a1), 1.0f);
  }
}

TEST(UpmixResource, RoutingCodesWeightsAndGains) {
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const UpmixRouting r = decoded(i).routing;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r.front[k], k + 1);
      EXPECT_EQ(r.rear[k], k + 1);
      EXPECT_EQ(r.room[k], k + 1);
    }
    EXPECT_EQ(r.w_side, 1.0f);
    EXPECT_EQ(r.w_cs, 0.70710677f);
    EXPECT_EQ(r.w_back, 1.0f);
    // Tap tables and room pairs have unit power, so a synthesis gain above 1
    // would make a generated channel louder than its source.
    for (int g = 0; g < 18; ++g) {
      EXPECT_GE(r.gains[g], 0.0f) << "G" << g;
      EXPECT_LT(r.gains[g], 1.0f) << "G" << g;
    }
  }
}

struct SideTap {
  bool left_input;
  int delay;
  float gain;
};

std::vector<SideTap> side_taps(const SparseTapTable& t, std::size_t half) {
  std::vector<SideTap> out;
  for (std::size_t k = 98 * half; k < 98 * (half + 1); ++k) {
    if (t[k].gain == 0.0f) continue;
    const bool left = t[k].offset >= 3840;
    out.push_back({left, left ? 7616 - t[k].offset : 3808 - t[k].offset, t[k].gain});
  }
  return out;
}

// Power of a side for decorrelated pink noise (1/f from 20 Hz) in both
// inputs, through the pre-filter, relative to the pre-filtered noise itself:
// the integral of S |P|^2 (|H_L|^2 + |H_R|^2) over that of S |P|^2, on a
// 1 Hz grid.
double pink_power(const std::vector<SideTap>& taps, const std::array<float, 5>& prefilter) {
  double num = 0.0, den = 0.0;
  for (int hz = 20; hz < 24000; ++hz) {
    std::complex<double> h[2];
    for (const SideTap& t : taps)
      h[t.left_input ? 0 : 1] += std::polar(double(t.gain), -2.0 * M_PI * hz * t.delay / 48000.0);
    const double weight = std::pow(biquad_gain(prefilter, hz), 2) / hz;
    num += weight * (std::norm(h[0]) + std::norm(h[1]));
    den += weight;
  }
  return num / den;
}

// Every side reads its own input and, at the very same delay, the opposite
// input with a fixed negative ratio: that is what keeps a centred source out
// of the generated channels. Delays end before 40 ms, and each side has unit
// power for decorrelated pink inputs through the set's pre-filter (the levels
// are set on pink).
TEST(UpmixResource, TapTablesPairEqualDelaysAndEndEarly) {
  const UpmixParameterSet s0 = decoded(0), s4 = decoded(4);
  for (const UpmixParameterSet* s : {&s0, &s4})
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t half = 0; half < 2; ++half) {
        SCOPED_TRACE(::testing::Message() << "group " << (s == &s0 ? 0 : 1) << " table " << t + 1 << " side " << half);
        const std::vector<SideTap> taps = side_taps(s->taps[t], half);
        ASSERT_GE(taps.size(), 40u);
        double ratio = 0.0;
        std::set<int> delays;
        for (const SideTap& own : taps) {
          EXPECT_GE(own.delay, 69);
          EXPECT_LE(own.delay, 1900);
          if (own.left_input != (half == 0)) continue;
          EXPECT_TRUE(delays.insert(own.delay).second) << own.delay;
          const auto opp = std::find_if(taps.begin(), taps.end(), [&](const SideTap& o) {
            return o.left_input != own.left_input && o.delay == own.delay;
          });
          ASSERT_NE(opp, taps.end()) << own.delay;
          const double r = opp->gain / own.gain;
          if (ratio == 0.0) ratio = r;
          EXPECT_NEAR(r, ratio, 1e-5);
        }
        EXPECT_EQ(2 * delays.size(), taps.size());
        EXPECT_LE(ratio, -0.25);
        EXPECT_GE(ratio, -0.55);
        EXPECT_NEAR(pink_power(taps, s->prefilter), 1.0, 0.01);
      }

  // Tables 2 and 3 are shared by all sets; table 1 by the sets of one group.
  for (std::size_t i = 0; i < 8; ++i) {
    const UpmixParameterSet s = decoded(i);
    const UpmixParameterSet& ref = i < 4 ? s0 : s4;
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t k = 0; k < kSparseTapCount; ++k) {
        const SparseTap& a = s.taps[t][k];
        const SparseTap& b = (t == 0 ? ref : s0).taps[t][k];
        EXPECT_TRUE(a.offset == b.offset && a.gain == b.gain) << "set " << i << " table " << t + 1 << " tap " << k;
        // No tap reads the unused gap between the two halves of the ring.
        EXPECT_TRUE(a.offset < 3808 || a.offset >= 3840);
      }
  }
  bool differs = false;
  for (std::size_t k = 0; k < kSparseTapCount; ++k)
    differs |= s0.taps[0][k].gain != s4.taps[0][k].gain || s0.taps[0][k].offset != s4.taps[0][k].offset;
  EXPECT_TRUE(differs);
}

// Anti-phase material (L = -R) drives a side hardest. For a sine the side's
// output follows its steady-state response; a logarithmic sweep of duration T
// (20 Hz..20 kHz) has the chirp rate c = w ln(1000) / T, and a tap of delay d
// hears it at the phase -w d + c d^2 / 2, so the output's envelope is the
// response of the same taps at delays d (1 - ln(1000) d / (2 T)). With the
// input peaking at -1 dBFS, the direct part of every generated channel of a
// stereo source must stay under full scale for the sine and for sweeps from
// 2 to 30 s.
TEST(UpmixResource, AntiPhaseSinesAndSweepsStayUnderFullScale) {
  const UpmixParameterSet s = decoded(0);
  const double input_peak = std::pow(10.0, -1.0 / 20.0);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t half = 0; half < 2; ++half) {
      const std::vector<SideTap> taps = side_taps(s.taps[t], half);
      const double gain = s.routing.gains[2 * t];
      for (double seconds : {0.0, 2.0, 3.0, 5.0, 10.0, 30.0}) {
        SCOPED_TRACE(::testing::Message() << "table " << t + 1 << " side " << half << " sweep " << seconds << " s");
        const double kappa = seconds > 0.0 ? std::log(1000.0) / (seconds * 48000.0) : 0.0;
        double peak = 0.0, peak_hz = 0.0;
        for (double hz = 100.0; hz <= 20000.0; hz += 2.0) {
          std::complex<double> h;
          for (const SideTap& tap : taps) {
            const double d = tap.delay * (1.0 - 0.5 * kappa * tap.delay);
            // Anti-phase: the right input carries minus the left one.
            h += std::polar((tap.left_input ? 1.0 : -1.0) * tap.gain, -2.0 * M_PI * hz * d / 48000.0);
          }
          const double v = std::abs(h) * biquad_gain(s.prefilter, hz) * gain * input_peak;
          if (v > peak) peak = v, peak_hz = hz;
        }
        EXPECT_LT(peak, 1.0) << "at " << peak_hz << " Hz";
      }
    }
}

TEST(UpmixResource, RoomOutputTables) {
  const char* signs[3][8] = {
      {"++++", "++++", "++--", "++--", "--++", "--++", "----", "----"},
      {"--++", "----", "++++", "++--", "++++", "++--", "--++", "----"},
      {"----", "++++", "--++", "++--", "++--", "--++", "++++", "----"},
  };
  const std::int32_t delays[3] = {393, 147, 673};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const RoomParameters room = decoded(i).room;
    for (int t = 0; t < 3; ++t) {
      const RoomOutputTable& tab = room.tables[t];
      EXPECT_EQ(tab.delay, delays[t]);
      EXPECT_EQ(tab.gain_out, 1.2589254f);
      for (int g = 0; g < 8; ++g) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(tab.gains[4 * g + c] < 0, signs[t][g][c] == '-') << t << " " << g;
        const float own = std::fabs(tab.gains[4 * g]), cross = std::fabs(tab.gains[4 * g + 1]);
        EXPECT_EQ(std::fabs(tab.gains[4 * g + 2]), own);
        EXPECT_EQ(std::fabs(tab.gains[4 * g + 3]), cross);
        EXPECT_EQ(own, std::fabs(room.tables[0].gains[4 * g]));
        EXPECT_EQ(cross, std::fabs(room.tables[0].gains[4 * g + 1]));
        if (g > 0) {
          EXPECT_GT(own, std::fabs(tab.gains[4 * g - 4]));
          EXPECT_GT(cross, std::fabs(tab.gains[4 * g - 3]));
        }
      }
    }
  }
}

// The room pairs have the same energy in every preset (so the synthesis
// gains set one room level for all of them), measured with the reverberator.
TEST(UpmixResource, RoomEnergyIsAlikeInEveryPreset) {
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto rv = std::make_unique<RoomReverberator>();
    rv->configure(decoded(i).room, {1, 2, 3});
    RoomReverberator::Outputs out{};
    float l[32] = {}, r[32] = {};
    std::array<double, 6> e{};
    const std::uint32_t start = rv->startup_sub_blocks();
    for (std::uint32_t b = 0; b < start + 6 * 48000 / 32; ++b) {
      l[0] = b == start ? 1.0f : 0.0f;
      rv->process(l, r, out);
      for (int o = 0; o < 6; ++o)
        for (float v : out[o]) e[o] += double(v) * v;
    }
    double mean = 0.0;
    for (double v : e) mean += v / 6.0;
    EXPECT_NEAR(10 * std::log10(mean), 0.0, 0.1);
    for (int o = 0; o < 6; ++o) EXPECT_NEAR(10 * std::log10(e[o]), 0.0, 2.0) << "output " << o;
  }
}

TEST(UpmixResource, RoomGroupsKeepThePositionRulesAndDecay) {
  // Delay ranges of the design (HOME, CONCERT, LOUNGE, CINEMA): short enough
  // for a dense tail from 50 ms, longer for the longer rooms.
  const int loop_range[4][2] = {{120, 560}, {150, 1000}, {140, 800}, {130, 680}};
  const int allpass_range[4][2] = {{90, 330}, {120, 500}, {100, 420}, {95, 380}};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const RoomParameters room = decoded(i).room;
    const std::size_t preset = i % 4;
    std::set<int> loops, allpasses;
    for (int g = 0; g < 16; ++g) {
      const auto& r = room.groups[g];
      EXPECT_EQ(r[11], 0.0f);
      EXPECT_GT(r[10], 0.0f);
      EXPECT_LT(r[10], 1.0f);
      EXPECT_GE(r[1], 0.0f);
      EXPECT_LT(r[1], 1.0f);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(r[3 + k], r[9 - k]);  // symmetric about r6
      // Loop gain at DC below 1 (a stable loop) and not above the mid band
      // (bass decays no slower than the middle, apart from the allpass).
      const double mid = r[3] + r[4] + r[5] + r[6] + r[7] + r[8] + r[9];
      const double dc = mid + r[2] * 2.0 * r[0] / (1.0 - r[1]);
      EXPECT_LT(dc, 1.0) << "group " << g;
      EXPECT_LE(dc, mid * 1.0001) << "group " << g;
      EXPECT_GT(mid, 0.0) << "group " << g;
      const int loop = w0(g) + 5396 - room.loop_read[g];
      const int allpass = w0(g) + 1248 - room.allpass_read[g];
      EXPECT_GE(loop, loop_range[preset][0]);
      EXPECT_LE(loop, loop_range[preset][1]);
      EXPECT_GE(allpass, allpass_range[preset][0]);
      EXPECT_LE(allpass, allpass_range[preset][1]);
      loops.insert(loop);
      allpasses.insert(allpass);
    }
    EXPECT_EQ(*loops.begin(), loop_range[preset][0]);
    EXPECT_EQ(*loops.rbegin(), loop_range[preset][1]);
    EXPECT_EQ(*allpasses.begin(), allpass_range[preset][0]);
    EXPECT_EQ(*allpasses.rbegin(), allpass_range[preset][1]);
    EXPECT_EQ(loops.size(), 16u);
    // Cross taps read a group's own past output: at least 64 samples back (a
    // sub-block never reads what it writes) and at most 100 (older output is
    // overwritten by the next group's writes). Their delays differ from tap to
    // tap, so each adds arrivals of its own.
    std::set<int> left_delays, right_delays;
    for (int k = 0; k < 8; ++k) {
      const int dl = w0(k) - room.cross_left[k], dr = w0(8 + k) - room.cross_right[k];
      EXPECT_GE(dl, 64);
      EXPECT_LE(dl, 100);
      EXPECT_GE(dr, 64);
      EXPECT_LE(dr, 100);
      left_delays.insert(dl);
      right_delays.insert(dr);
    }
    EXPECT_EQ(left_delays.size(), 8u);
    EXPECT_EQ(right_delays.size(), 8u);
  }
}

TEST(UpmixResource, LoadingSelectsByTypeAndPresetAndStampsTheMarker) {
  EXPECT_EQ(upmix_parameter_set_index(1, 0), 0u);
  EXPECT_EQ(upmix_parameter_set_index(1, 3), 3u);
  EXPECT_EQ(upmix_parameter_set_index(1, 9), 3u);
  EXPECT_EQ(upmix_parameter_set_index(2, 2), 6u);
  EXPECT_EQ(upmix_parameter_set_index(2, 4), 7u);
  UpmixParameterSet s;
  ASSERT_TRUE(load_upmix_parameter_set(upmix_parameter_resource(), 5, s));
  EXPECT_EQ(s.bytes[0], 0x01);
  EXPECT_EQ(s.bytes[1], 0xA5);
  EXPECT_EQ(0, std::memcmp(s.bytes.data() + 2, raw_set(5).data() + 2, kUpmixSetBytes - 2));
  EXPECT_FALSE(load_upmix_parameter_set(upmix_parameter_resource(), 8, s));
  EXPECT_FALSE(load_upmix_parameter_set(upmix_parameter_resource().first(190847), 0, s));
  EXPECT_FALSE(load_upmix_parameter_set({}, 0, s));
}

}  // namespace
}  // namespace arok
