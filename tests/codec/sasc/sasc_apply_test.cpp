#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec/sasc/sasc_planner.h"

namespace arok {
namespace {

using Streams = std::vector<std::vector<std::int32_t>>;

constexpr std::int32_t kHalf = 4194304;

bool apply(Streams& streams, const std::vector<std::uint32_t>& bits, const SascPlan& plan,
           std::optional<std::uint32_t> limit, std::string& error, std::uint64_t start = 0, std::uint64_t count = 4) {
  return apply_sasc_plan(streams, bits, plan, start, count, limit, error);
}

// One entry of each kind per layer: subtractions 1 -> 0 at layers 0, 1, 2
// and self-rescalings of streams 2 (layer 2) and 3 (layer 0).
TEST(SascApply, LayerLimitSelectsSteps) {
  const SascPlan plan = {
      {1, 0, kHalf, 2, false}, {1, 0, 2 * kHalf, 1, false}, {1, 0, kHalf / 2, 0, false},
      {2, 2, kHalf, 2, false}, {3, 3, kHalf, 0, false},
  };
  const std::vector<std::uint32_t> bits(4, 24);
  const Streams input = {{1000, -1000, 7, 0}, {400, -400, 9, 1}, {100, -101, 3, 8}, {50, 51, -52, 0}};
  struct Case {
    std::optional<std::uint32_t> limit;
    Streams expected;
  };
  const Case cases[] = {
      // Limit 2: layers 1 and 0 subtract (x1.0 and x0.25), layer 2 rescales.
      {2u, {{500, -500, -4, -1}, input[1], {50, -50, 1, 4}, input[3]}},
      // No limit: only rescaling, at every layer.
      {std::nullopt, {input[0], input[1], {50, -50, 1, 4}, {25, 25, -26, 0}}},
      // Limit 1: layer 0 subtracts; layers 1 and 2 would only rescale.
      {1u, {{900, -900, 5, 0}, input[1], {50, -50, 1, 4}, input[3]}},
      // Limit 3: everything subtracts, nothing rescales.
      {3u, {{300, -300, -8, -1}, input[1], input[2], input[3]}},
  };
  for (const Case& c : cases) {
    Streams s = input;
    std::string error;
    ASSERT_TRUE(apply(s, bits, plan, c.limit, error)) << error;
    EXPECT_EQ(s, c.expected) << (c.limit ? static_cast<int>(*c.limit) : -1);
  }
}

// Steps run from the last to the first, so a chain of folds comes apart in
// the right order: stream 2 was folded into 1, then 1 into 0.
TEST(SascApply, StepsRunBackwards) {
  const SascPlan plan = {{2, 1, 8388608, 0, false}, {1, 0, 8388608, 0, false}};
  Streams s = {{10 + 3 + 1}, {3 + 1}, {1}};
  std::string error;
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>(3, 24), plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s, (Streams{{10}, {3}, {1}}));
}

TEST(SascApply, RangeAndSkip) {
  const SascPlan plan = {{1, 0, 8388608, 0, false}, {1, 0, 8388608, 0, true}};
  Streams s = {{10, 10, 10, 10, 10}, {1, 2, 3, 4, 5}};
  std::string error;
  ASSERT_TRUE(apply(s, {24, 24}, plan, 2u, error, 1, 3)) << error;
  EXPECT_EQ(s[0], (std::vector<std::int32_t>{10, 8, 7, 6, 10}));
  // Nothing runs (and nothing is checked) for an empty plan or range.
  SascPlan bad = {{9, 9, 0, 0, false}};
  ASSERT_TRUE(apply(s, {}, bad, 2u, error, 0, 0));
  ASSERT_TRUE(apply(s, {}, {}, 2u, error));
}

// Coefficients follow the bit depths: a 16-bit destination of a 24-bit
// source takes 1/256 of the weight, a 24-bit destination of a 16-bit source
// 256 times it.
TEST(SascApply, BitDepthAdjustment) {
  const SascPlan plan = {{1, 0, 8388608, 0, false}};
  std::string error;
  Streams s = {{1000}, {25600 + 255}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{16, 24}, plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], 1000 - 100);  // truncation toward zero
  s = {{1000}, {-25600 - 255}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{16, 24}, plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], 1000 + 100);
  s = {{100000}, {100}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{24, 16}, plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], 100000 - 25600);
  // Odd gains lose their low bits before the product when shifted down.
  const SascPlan odd = {{1, 0, 8388608 + 255, 0, false}};
  s = {{0}, {1 << 20}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{16, 24}, odd, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], -(1 << 20) / 256);
  // Extreme but legal depth gaps neither overflow nor misbehave.
  s = {{5}, {std::numeric_limits<std::int32_t>::min()}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{64, 1}, plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], 5);  // 2^23 x 2^63 x 2^31 / 2^23 = 2^94: 0 modulo 2^32
  s = {{5}, {std::numeric_limits<std::int32_t>::max()}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{0, 63}, plan, 0, 1, 2u, error)) << error;
  EXPECT_EQ(s[0][0], 5);
}

TEST(SascApply, ResultsWrapToThirtyTwoBits) {
  std::string error;
  Streams s = {{std::numeric_limits<std::int32_t>::max()}, {1 << 23}};
  ASSERT_TRUE(
      apply_sasc_plan(s, std::vector<std::uint32_t>{24, 24}, SascPlan{{1, 0, -8388608, 0, false}}, 0, 1, 2u, error));
  EXPECT_EQ(s[0][0], std::numeric_limits<std::int32_t>::min() + (1 << 23) - 1);
  s = {{std::numeric_limits<std::int32_t>::min()}};
  ASSERT_TRUE(apply_sasc_plan(s, std::vector<std::uint32_t>{24},
                              SascPlan{{0, 0, std::numeric_limits<std::int32_t>::min(), 2, false}}, 0, 1, 2u, error));
  EXPECT_EQ(s[0][0], 0);  // 2^31 x 2^31 / 2^23 = 2^39
}

TEST(SascApply, Messages) {
  struct Case {
    const char* message;
    SascPlanEntry entry;
    std::vector<std::uint32_t> bits;
  };
  const Case cases[] = {
      {"SASC dst stream out of range", {0, 3, 1, 0, false}, {24, 24, 24}},
      {"SASC dst stream slice out of range", {0, 2, 1, 0, false}, {24, 24, 24}},
      {"SASC dst stream out of range", {3, 3, 1, 5, false}, {24, 24, 24}},  // checked for inactive steps too
      {"SASC src stream out of range", {7, 0, 1, 0, false}, {24, 24, 24}},
      {"SASC src stream slice out of range", {2, 0, 1, 0, false}, {24, 24, 24}},
      {"SASC stream bitdepth out of range", {1, 0, 1, 0, false}, {24}},
      {"SASC stream bitdepth delta out of range", {1, 0, 1, 0, false}, {0, 64, 24}},
      {"SASC stream bitdepth delta out of range", {1, 0, 1, 0, false}, {70, 6, 24}},
  };
  for (const Case& c : cases) {
    Streams s = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2}};
    std::string error;
    EXPECT_FALSE(apply(s, c.bits, SascPlan{c.entry}, 2u, error));
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace arok
