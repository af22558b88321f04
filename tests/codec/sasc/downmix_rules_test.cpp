/*
 * Checks the downmix planner, which turns a source speaker mask and a target mask into an ordered
 * list of fold rules (source channel, target channel, slot) and reports the mask it reached. Fixed
 * cases compare whole rule lists, order included, against hand-derived expectations, and failure
 * cases require a false result with the reached mask reset to zero. A replay helper then applies
 * each plan bit by bit over every named layout and the standard targets, so that planner output is
 * checked for consistency and not only against fixed tables.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codec/sasc/downmix_rules.h"
#include "layout/layouts.h"
#include "layout/speaker_channel.h"

namespace arok {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in DownmixRule's
// own namespace rather than in the unnamed namespace below; failing EXPECT_EQ calls on rule
// vectors then print each rule as {source->target (slot)}.
void PrintTo(const DownmixRule& r, std::ostream* os) {
  *os << "{" << r.source << "->" << r.target << " (" << r.slot << ")}";
}

namespace {

// Short aliases so that the channels without speaker enum names (the 26/27 pair, the 28/29 top
// pair and mono) line up with the named channels in the case table.
constexpr std::uint32_t P26 = kDownmixPairLeft;
constexpr std::uint32_t P27 = kDownmixPairRight;
constexpr std::uint32_t T28 = kDownmixTopLeft;
constexpr std::uint32_t T29 = kDownmixTopRight;
constexpr std::uint32_t MONO = kDownmixMono;
// Target mask used for every mono case below; it is also set in the "mono into ..." source masks,
// where the mono channel is folded out.
constexpr std::uint32_t kMonoMask = 0x40000000;

using Rules = std::vector<DownmixRule>;

// One planning case: a label for SCOPED_TRACE, the two masks, and the exact rule sequence
// expected, compared in order.
struct PlanCase {
  const char* what;
  std::uint32_t source;
  std::uint32_t target;
  Rules rules;
};

// Expected fold lists, worked out from the fold definitions by hand.
const PlanCase kPlanCases[] = {
    {"5.1 to 2.0", 0x3F, 0x3, {{LS, FL, 82}, {RS, FR, 83}, {LFE, FL, 104}, {LFE, FR, 105}, {C, FL, 96}, {C, FR, 97}}},
    {"5.1_2H to 5.1", 0x63F, 0x3F, {{HL, FL, 52}, {HR, FR, 53}}},
    {"7.1 to 5.1", 0x1BF, 0x3F, {{LB, LS, 69}, {RB, RS, 70}}},
    {"7.1_4H to 2.0",
     0x67BF,
     0x3,
     {{HLS, LS, 43},
      {HRS, RS, 44},
      {HL, FL, 52},
      {HR, FR, 53},
      {LB, FL, 75},
      {RB, FR, 76},
      {LS, FL, 82},
      {RS, FR, 83},
      {LFE, FL, 104},
      {LFE, FR, 105},
      {C, FL, 96},
      {C, FR, 97}}},
    {"7.1_4H_1T to 7.1_4H", 0x77BF, 0x67BF, {{T, HL, 20}, {T, HR, 21}, {T, HLS, 22}, {T, HRS, 23}}},
    {"5.1 to C", 0x3F, 0x4, {{LS, FL, 82}, {RS, FR, 83}, {LFE, C, 110}, {FL, C, 102}, {FR, C, 103}}},
    {"5.1 to C+LFE", 0x3F, 0xC, {{LS, FL, 82}, {RS, FR, 83}, {FL, C, 102}, {FR, C, 103}}},
    {"5.0 to mono", 0x37, kMonoMask, {{LS, FL, 82}, {RS, FR, 83}, {FL, MONO, 102}, {FR, MONO, 103}, {C, MONO, 98}}},
    {"5.1+LFE2 to 2.0",
     0x10003F,
     0x3,
     {{LS, FL, 82}, {RS, FR, 83}, {LFE2, FL, 107}, {LFE, FR, 108}, {C, FL, 96}, {C, FR, 97}}},
    {"LCRS to 4.0", 0x47, 0x33, {{CS, LB, 77}, {CS, RB, 78}, {LB, LS, 69}, {RB, RS, 70}, {C, FL, 96}, {C, FR, 97}}},

    // Lower layer.
    {"NHK_22.2 to 5.1", 0xFFFFFF, 0x3F, {{BC, C, 58},   {BL, FL, 61},  {BR, FR, 62},  {T, FL, 28},     {T, FR, 29},
                                         {T, LS, 30},   {T, RS, 31},   {HLB, LB, 38}, {HRB, RB, 39},   {HCS, CS, 40},
                                         {HLS, LS, 43}, {HRS, RS, 44}, {HC, C, 51},   {HL, FL, 52},    {HR, FR, 53},
                                         {CS, LB, 77},  {CS, RB, 78},  {LB, LS, 69},  {RB, RS, 70},    {LC, FL, 92},
                                         {RC, FR, 93},  {LC, C, 94},   {RC, C, 95},   {LFE2, LFE, 106}}},
    {"Cube to 4.0_4H", 0x3606600, 0x6633, {{BLS, LS, 54}, {BRS, RS, 55}, {BL, FL, 61}, {BR, FR, 62}}},
    {"Cube+FL/FR to 2.0_4H+BL/BR", 0x3606603, 0x606603, {{BLS, BL, 56}, {BRS, BR, 57}}},
    {"Cube+FL/FR to 4.0_4H+BL/BR", 0x3606603, 0x606633, {{BLS, LS, 54}, {BRS, RS, 55}}},
    {"BC into BL/BR", 0xE06603, 0x606603, {{BC, BL, 59}, {BC, BR, 60}}},

    // Top pair 28/29 and top centre.
    {"9.1_4H_2T to 7.1_4H",
     0x3C0067BF,
     0x67BF,
     {{T28, HL, 2},
      {T29, HR, 3},
      {T28, HLS, 4},
      {T29, HRS, 5},
      {P26, FL, 65},
      {P27, FR, 66},
      {P26, LS, 67},
      {P27, RS, 68}}},
    {"7.1_4H_2T to 7.1_2H", 0x300067BF, 0x7BF, {{T28, HL, 6}, {T29, HR, 7}, {HLS, LS, 43}, {HRS, RS, 44}}},
    {"5.1_4H_2T to 5.1",
     0x3000663F,
     0x3F,
     {{T28, FL, 8},
      {T29, FR, 9},
      {T28, LS, 10},
      {T29, RS, 11},
      {HLS, LS, 43},
      {HRS, RS, 44},
      {HL, FL, 52},
      {HR, FR, 53}}},
    {"top pair to 3.0", 0x30000007, 0x7, {{T28, FL, 12}, {T29, FR, 13}}},
    {"T into top pair", 0x300077BF, 0x300067BF, {{T, T28, 14}, {T, T29, 15}}},
    {"5.1_4H_1T to 5.1_2H", 0x763F, 0x63F, {{T, HC, 16}, {HLS, LS, 43}, {HRS, RS, 44}, {HC, HL, 49}, {HC, HR, 50}}},
    {"7.1_4H_1T to 5.1",
     0x77BF,
     0x3F,
     {{T, FL, 28},
      {T, FR, 29},
      {T, LS, 30},
      {T, RS, 31},
      {HLS, LS, 43},
      {HRS, RS, 44},
      {HL, FL, 52},
      {HR, FR, 53},
      {LB, LS, 69},
      {RB, RS, 70}}},
    {"TestMix3.0 to 2.0", 0x1804, 0x3, {{T, C, 24}, {HC, C, 51}, {C, FL, 96}, {C, FR, 97}}},

    // Rear heights.
    {"HCS/HLB/HRB to 7.1_4H", 0x3E7BF, 0x67BF, {{HCS, HLB, 41}, {HCS, HRB, 42}, {HLB, HLS, 36}, {HRB, HRS, 37}}},
    {"HLB/HRB to 7.1_4H+HCS", 0x3E7BF, 0xE7BF, {{HLB, HLS, 32}, {HRB, HRS, 33}, {HLB, HCS, 34}, {HRB, HCS, 35}}},
    {"rear heights to 7.1_2H",
     0x3E7BF,
     0x7BF,
     {{HCS, CS, 40}, {HLB, LB, 38}, {HRB, RB, 39}, {HLS, LS, 43}, {HRS, RS, 44}, {CS, LB, 77}, {CS, RB, 78}}},
    {"heights to 2.0_2H",
     0x3E603,
     0x603,
     {{HCS, HLB, 41}, {HCS, HRB, 42}, {HLB, HLS, 36}, {HRB, HRS, 37}, {HLS, HL, 47}, {HRS, HR, 48}}},

    // Centre surround, back pair and sides.
    {"5.1_2H to 3.1_2H", 0x63F, 0x60F, {{LS, FL, 84}, {RS, FR, 85}, {LS, HL, 86}, {RS, HR, 87}}},
    {"7.1+CS to 6.1", 0x1FF, 0x7F, {{LB, LS, 71}, {RB, RS, 72}, {LB, CS, 73}, {RB, CS, 74}}},
    {"7.1 to LCRS",
     0x1BF,
     0x47,
     {{LB, LS, 69}, {RB, RS, 70}, {LS, CS, 88}, {RS, CS, 89}, {LFE, FL, 104}, {LFE, FR, 105}}},
    {"LCRS to 2.0", 0x47, 0x3, {{CS, FL, 79}, {CS, FR, 80}, {C, FL, 96}, {C, FR, 97}}},
    {"LCRS to C", 0x47, 0x4, {{CS, C, 81}, {FL, C, 102}, {FR, C, 103}}},
    {"LCRS to mono", 0x47, kMonoMask, {{CS, MONO, 81}, {FL, MONO, 102}, {FR, MONO, 103}, {C, MONO, 98}}},

    // Pair 26/27 and LC/RC.
    {"pair 26/27 to 2.0", 0x0C000003, 0x3, {{P26, FL, 63}, {P27, FR, 64}}},
    {"LC/RC to 3.0", 0xC0007, 0x7, {{LC, FL, 92}, {RC, FR, 93}, {LC, C, 94}, {RC, C, 95}}},
    {"LC/RC to 2.0", 0xC0007, 0x3, {{LC, FL, 90}, {RC, FR, 91}, {C, FL, 96}, {C, FR, 97}}},

    // Low-frequency channels and mono.
    {"5.1+LFE2 to 5.1", 0x10003F, 0x3F, {{LFE2, LFE, 106}}},
    {"5.1+LFE2 to C",
     0x10003F,
     0x4,
     {{LS, FL, 82}, {RS, FR, 83}, {LFE2, C, 109}, {LFE, C, 110}, {FL, C, 102}, {FR, C, 103}}},
    {"5.1+LFE2 to mono",
     0x10003F,
     kMonoMask,
     {{LS, FL, 82},
      {RS, FR, 83},
      {LFE2, MONO, 109},
      {LFE, MONO, 110},
      {FL, MONO, 102},
      {FR, MONO, 103},
      {C, MONO, 98}}},
    {"0.1 to mono", 0x8, kMonoMask, {{LFE, MONO, 110}}},
    {"mono into 2.0", 0x40000003, 0x3, {{MONO, FL, 99}, {MONO, FR, 100}}},
    {"mono into 3.0", 0x40000007, 0x7, {{MONO, C, 101}}},
    {"mono into C", 0x40000004, 0x4, {{MONO, C, 101}}},
    {"C into mono", 0x4, kMonoMask, {{C, MONO, 98}}},
    {"equal masks", 0x67BF, 0x67BF, {}},
};

// Every table case must succeed and report exactly its target mask as reached.
TEST(PlanDownmixRules, ExactRuleLists) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.what);
    // The output vector is pre-filled and reached is set to a sentinel, so a planner that appends
    // to old rules or leaves reached untouched fails the comparison.
    Rules rules = {{1, 2, 3}};  // stale content must be cleared
    std::uint32_t reached = 0xDEAD;
    ASSERT_TRUE(plan_downmix_rules(c.source, c.target, rules, reached));
    EXPECT_EQ(reached, c.target);
    EXPECT_EQ(rules, c.rules);
  }
}

// The all-ones 31-bit source folded down to stereo gives the longest plan tested here, with 32
// rules, so it bounds what kDownmixMaxRules must allow.
TEST(PlanDownmixRules, FullSourceToStereoNeeds32Rules) {
  Rules rules;
  std::uint32_t reached = 0;
  ASSERT_TRUE(plan_downmix_rules(0x7FFFFFFF, 0x3, rules, reached));
  EXPECT_EQ(rules.size(), 32u);
  EXPECT_EQ(reached, 0x3u);
}

// Each case must return false and zero reached even though it starts at 0xDEAD, so callers can
// rely on reached being zero after a failure.
TEST(PlanDownmixRules, Failures) {
  const struct {
    const char* what;
    std::uint32_t source;
    std::uint32_t target;
  } kCases[] = {
      {"strict subset of the target", 0x3F, 0x67BF},
      {"front left alone is no fold target", 0x3F, 0x1},
      {"heights alone are no fold target", 0x67BF, 0x600},
      {"heights and lower layer are no fold target", 0x3606600, 0x606600},
      {"target channels the source cannot produce", 0x3606600, 0x3F},
      {"source without LFE cannot give 5.1", 0x1B7, 0x3F},
      {"zero target", 0x3, 0},
      {"zero source", 0, 0x3},
      {"LFE2 kept while the target lacks LFE2 and LFE", 0x10003F, 0x100037},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Rules rules;
    std::uint32_t reached = 0xDEAD;
    EXPECT_FALSE(plan_downmix_rules(c.source, c.target, rules, reached));
    EXPECT_EQ(reached, 0u);
  }
  // Two empty masks are trivially equal.
  Rules rules;
  std::uint32_t reached = 0xDEAD;
  EXPECT_TRUE(plan_downmix_rules(0, 0, rules, reached));
  EXPECT_TRUE(rules.empty());
  EXPECT_EQ(reached, 0u);
}

// Replays a plan one rule at a time: every rule must fold a channel that is
// present at that point (or is being split over several targets) into a
// different one, and the result must be the target exactly.
void expect_plan_replays(std::uint32_t source, std::uint32_t target, const Rules& rules) {
  EXPECT_LE(rules.size(), kDownmixMaxRules);
  std::uint32_t mask = source;
  std::uint32_t folded = 0;
  for (const DownmixRule& r : rules) {
    EXPECT_LE(r.source, kDownmixMaxChannelId);
    EXPECT_LE(r.target, kDownmixMaxChannelId);
    EXPECT_LT(r.slot, kDownmixSlotCount);
    EXPECT_NE(r.source, r.target);
    // A channel counts as present if it is still in the mask or has already been folded once; the
    // second case allows splits, e.g. for 5.1 to 2.0, LFE->FL clears the LFE bit and LFE->FR then
    // passes only because LFE is in folded.
    EXPECT_TRUE((mask | folded) & (1u << r.source)) << "rule folds absent channel " << r.source;
    folded |= 1u << r.source;
    // Each fold removes the source bit and adds the target bit, which may already be set (LS->FL
    // leaves FL set), so the final mask equals the target only if every extra channel was folded
    // away.
    mask = (mask & ~(1u << r.source)) | (1u << r.target);
  }
  // On mismatch the message shows, in hex, the bits left over and the bits the plan failed to
  // produce.
  EXPECT_EQ(mask, target) << std::hex << "left over 0x" << (mask & ~target) << ", missing 0x" << (target & ~mask);
}

// Success is predicted from the layout mask alone, and every successful plan is then replayed, so
// each named layout checks the planner's internal consistency as well as its result.
TEST(PlanDownmixRules, EveryNamedLayoutToStandardTargets) {
  // 2.0, C and mono can be reached from every named layout. 5.1 needs LFE
  // (only LFE2 could stand in, and no named layout has LFE2 without LFE),
  // the front and surround pairs (no named layout with LFE lacks the front
  // pair, and nothing but the front pair feeds it when the target keeps C)
  // and a centre, which only C itself or the height centre HC provide here.
  const struct {
    const char* name;
    std::uint32_t target;
  } kTargets[] = {{"5.1", 0x3F}, {"2.0", 0x3}, {"1.0", 0x4}, {"mono", kMonoMask}};
  for (const auto& target : kTargets) {
    for (const NamedLayout& layout : named_layouts()) {
      SCOPED_TRACE(std::string(layout.name) + " to " + target.name);
      // Only the 5.1 target can fail: 0x3B is 0x3F without its centre bit 0x4, so the layout must
      // hold FL, FR, LFE, LS and RS, plus either C or HC to produce the centre.
      const bool expect_ok = target.target != 0x3F ||
                             ((layout.mask & 0x3B) == 0x3B && (layout.mask & (speaker_bit(C) | speaker_bit(HC))) != 0);
      Rules rules;
      std::uint32_t reached = 0xDEAD;
      const bool ok = plan_downmix_rules(layout.mask, target.target, rules, reached);
      // ASSERT stops this target's loop on the first misprediction, so one planner change does not
      // flood the log with a failure for every later layout.
      ASSERT_EQ(ok, expect_ok);
      if (!ok) {
        EXPECT_EQ(reached, 0u);
        continue;
      }
      EXPECT_EQ(reached, target.target);
      expect_plan_replays(layout.mask, target.target, rules);
      // A layout that already equals the target must yield an empty plan rather than folds that
      // cancel out.
      if (layout.mask == target.target) {
        EXPECT_TRUE(rules.empty());
      }
    }
  }
}

}  // namespace
}  // namespace arok
