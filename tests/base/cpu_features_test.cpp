// The processor-level switch: names, and a cap that lowers the active level
// but can never raise it above what the processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/cpu_features.h"

namespace arok {
namespace {

TEST(CpuFeatures, NamesRoundTripAndUnknownTextIsRefused) {
  for (CpuLevel level : kAllCpuLevels) {
    CpuLevel parsed = CpuLevel::plain;
    ASSERT_TRUE(parse_cpu_level(cpu_level_name(level), parsed)) << cpu_level_name(level);
    EXPECT_EQ(parsed, level);
  }
  for (const char* text : {"", "AVX2", "sse41", "sse4.2", "avx512", "plain ", "none"}) {
    CpuLevel parsed = CpuLevel::sse41;
    EXPECT_FALSE(parse_cpu_level(text, parsed)) << '"' << text << '"';
    EXPECT_EQ(parsed, CpuLevel::sse41) << "left untouched on refusal";
  }
}

TEST(CpuFeatures, CapLowersTheActiveLevelOnly) {
  const CpuLevel detected = detected_cpu_level();
  const CpuLevel uncapped = active_cpu_level();
  EXPECT_LE(static_cast<unsigned>(uncapped), static_cast<unsigned>(detected));
  EXPECT_TRUE(cpu_supports(CpuLevel::plain));
  const CpuLevel before = limit_cpu_level(CpuLevel::avx2);
  for (CpuLevel cap : kAllCpuLevels) {
    SCOPED_TRACE(std::string(cpu_level_name(cap)));
    limit_cpu_level(cap);
    const unsigned want = std::min(static_cast<unsigned>(cap), static_cast<unsigned>(uncapped));
    EXPECT_EQ(static_cast<unsigned>(active_cpu_level()), want);
    EXPECT_EQ(detected_cpu_level(), detected) << "the detection itself never moves";
  }
  EXPECT_EQ(limit_cpu_level(before), CpuLevel::avx2) << "the previous cap is returned";
  EXPECT_EQ(active_cpu_level(), uncapped);
}

// Vector forms at the sse4.1 level use carry-less multiplication, which
// SSE4.1 does not imply: the level must never be reported without it.
TEST(CpuFeatures, VectorLevelsIncludeCarrylessMultiplication) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  const bool pclmul = __builtin_cpu_supports("pclmul") != 0;
  const bool sse41 = __builtin_cpu_supports("sse4.1") != 0;
  EXPECT_EQ(cpu_supports(CpuLevel::sse41), pclmul && sse41);
  if (cpu_supports(CpuLevel::avx2)) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
  }
#else
  EXPECT_EQ(detected_cpu_level(), CpuLevel::plain);
#endif
}

}  // namespace
}  // namespace arok
