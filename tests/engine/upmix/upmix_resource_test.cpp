// The embedded parameter sets: layout, the fixed reference values and the
// design rules every set must obey.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "data/resources.h"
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
    const float pre[5] = {0.92894703f, -0.51150596f, 0.40768254f, -0.51150596f, 0.33662954f};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s.prefilter[k], pre[k]);
    EXPECT_EQ(s.room.feed_delay, 506);
    EXPECT_EQ(s.room.cross_mix, 1.0f);
    EXPECT_EQ(s.room.in_b0, 0.34365922f);
    EXPECT_EQ(s.room.in_b1, 0.34365922f);
    EXPECT_EQ(s.room.in_a1, -0.31268156f);
  }
}

TEST(UpmixResource, RoutingCodesWeightsAndGains) {
  const float stereo[6] = {1.1220185f, 1.0219232f, 1.1220185f, 1.1220185f, 1.1220185f, 1.084919f};
  const float surround[12] = {1.1220185f, 1.1220185f, 1.0219232f, 1.0219232f, 1.084919f, 1.0497475f,
                              1.1220185f, 1.084919f,  1.1220185f, 1.1220185f, 1.0f,      1.1220185f};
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
    if (i < 4)
      for (int g = 0; g < 6; ++g) EXPECT_EQ(r.gains[g], stereo[g]) << "G" << g;
    else
      for (int g = 0; g < 12; ++g) EXPECT_EQ(r.gains[6 + g], surround[g]) << "G" << 6 + g;
  }
}

bool has_tap(const SparseTapTable& t, bool left_half, std::int32_t offset, float gain) {
  const std::size_t a = left_half ? 0 : 98, b = left_half ? 98 : 196;
  for (std::size_t i = a; i < b; ++i)
    if (t[i].offset == offset && std::fabs(t[i].gain - gain) < 5e-7f) return true;
  return false;
}

TEST(UpmixResource, TapTablesFollowTheReferenceRowsAndRanges) {
  const UpmixParameterSet s0 = decoded(0), s4 = decoded(4);
  const SparseTapTable& t1 = s0.taps[0];
  EXPECT_TRUE(has_tap(t1, true, 7542, 0.559114f));
  EXPECT_TRUE(has_tap(t1, true, 7413, 0.225165f));
  EXPECT_TRUE(has_tap(t1, true, 3518, 0.127644f));
  EXPECT_TRUE(has_tap(t1, false, 3739, 0.559114f));
  EXPECT_TRUE(has_tap(t1, false, 3605, 0.209652f));
  EXPECT_TRUE(has_tap(t1, false, 7446, 0.115213f));
  EXPECT_EQ(std::count_if(t1.begin(), t1.begin() + 98, [](const SparseTap& t) { return t.gain != 0.0f; }), 66);
  EXPECT_TRUE(has_tap(s0.taps[1], true, 7478, 0.834642f));
  EXPECT_TRUE(has_tap(s0.taps[1], true, 3670, 0.834642f));
  EXPECT_TRUE(has_tap(s0.taps[2], true, 7398, 0.701455f));
  EXPECT_TRUE(has_tap(s0.taps[2], true, 3590, 0.496004f));

  // The surround group's table 1: its strongest taps lie 111..174 samples back.
  for (std::size_t half = 0; half < 2; ++half) {
    std::vector<SparseTap> taps(s4.taps[0].begin() + 98 * half, s4.taps[0].begin() + 98 * (half + 1));
    std::sort(taps.begin(), taps.end(), [](const SparseTap& a, const SparseTap& b) {
      return std::fabs(a.gain) > std::fabs(b.gain);
    });
    for (int k = 0; k < 4; ++k) {
      const int back = taps[k].offset >= 3840 ? 7616 - taps[k].offset : 3808 - taps[k].offset;
      EXPECT_GE(back, 111);
      EXPECT_LE(back, 174);
    }
  }

  // Tables 2 and 3 are shared by all sets; table 1 by the sets of one group.
  std::int32_t lo = 1 << 30, hi = -1;
  for (std::size_t i = 0; i < 8; ++i) {
    const UpmixParameterSet s = decoded(i);
    const UpmixParameterSet& ref = i < 4 ? s0 : s4;
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t k = 0; k < kSparseTapCount; ++k) {
        const SparseTap& a = s.taps[t][k];
        const SparseTap& b = (t == 0 ? ref : s0).taps[t][k];
        EXPECT_TRUE(a.offset == b.offset && a.gain == b.gain) << "set " << i << " table " << t + 1 << " tap " << k;
        lo = std::min(lo, a.offset);
        hi = std::max(hi, a.offset);
        // No tap reads the unused gap between the two halves of the ring.
        EXPECT_TRUE(a.offset < 3808 || a.offset >= 3840);
      }
  }
  EXPECT_EQ(lo, 608);
  EXPECT_EQ(hi, 7547);
  bool differs = false;
  for (std::size_t k = 0; k < kSparseTapCount; ++k)
    differs |= s0.taps[0][k].gain != s4.taps[0][k].gain || s0.taps[0][k].offset != s4.taps[0][k].offset;
  EXPECT_TRUE(differs);
}

TEST(UpmixResource, RoomOutputTables) {
  const char* signs[3][8] = {
      {"++++", "++++", "++--", "++--", "--++", "--++", "----", "----"},
      {"--++", "----", "++++", "++--", "++++", "++--", "--++", "----"},
      {"----", "++++", "--++", "++--", "++--", "--++", "++++", "----"},
  };
  const float own0[8] = {0.016712f, 0.017932f, 0.018135f, 0.018713f, 0.019208f, 0.020200f, 0.020705f, 0.021613f};
  const float cross0[8] = {0.017778f, 0.017996f, 0.018409f, 0.018916f, 0.019885f, 0.020497f, 0.021428f, 0.022380f};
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
        if (i % 4 == 0) {
          EXPECT_NEAR(own, own0[g], 5e-7);
          EXPECT_NEAR(cross, cross0[g], 5e-7);
        }
        if (i % 4 == 2) {
          EXPECT_GE(own, 0.0304f);
          EXPECT_LE(cross, 0.0370f);
        }
      }
    }
  }
}

TEST(UpmixResource, RoomGroupsKeepThePositionRulesAndDecay) {
  const int loop_range[4][2] = {{502, 949}, {854, 1542}, {2147, 4051}, {854, 1542}};
  const int allpass_range[4][2] = {{75, 134}, {284, 546}, {657, 1211}, {284, 546}};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const RoomParameters room = decoded(i).room;
    const std::size_t preset = i % 4;
    std::set<int> loops, allpasses;
    for (int g = 0; g < 16; ++g) {
      const auto& r = room.groups[g];
      EXPECT_EQ(r[1], 0.990234375f);
      EXPECT_EQ(r[2], 0.009765625f);
      EXPECT_EQ(r[10], 0.6180419921875f);
      EXPECT_EQ(r[11], preset == 2 ? 1.0f : 0.0f);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(r[3 + k], r[9 - k]);  // symmetric about r6
      const double mid = r[3] + r[4] + r[5] + r[6] + r[7] + r[8] + r[9];
      const double dc = mid + r[2] * 2.0 * r[0] / (1.0 - r[1]);
      EXPECT_LT(dc, 1.0) << "group " << g;
      EXPECT_GT(dc, mid) << "group " << g;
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
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(room.cross_left[k], w0(k) - 64);
      EXPECT_EQ(room.cross_right[k], w0(8 + k) - 64);
    }
  }
  const auto g0 = decoded(0).room.groups[0];
  const float ref[12] = {0.053626329f, 0.990234375f, 0.009765625f, 0.013543710f, 0.039878339f, 0.067692377f,
                         0.611854076f, 0.067692377f, 0.039878339f, 0.013543710f, 0.6180419921875f, 0.0f};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(g0[k], ref[k]) << "r" << k;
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
