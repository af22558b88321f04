// The one place that decides which processor-specific code paths run.
//
// Every kernel with a vector form takes a CpuLevel and keeps a plain form
// that gives the same results bit for bit; a decode run, an upmixer or a
// packer asks active_cpu_level() once when it is set up and passes the answer
// down, so one run never mixes paths and a test can run every form on
// purpose.
//
// The active level is the detected one, lowered by either of:
//   - the environment variable AROK_CPU_LEVEL ("plain", "sse4.1", "avx2"),
//     read once, so that the same binary can be run on its plain paths;
//   - limit_cpu_level(), for tests inside one process.
// Neither can raise the level above what the processor has.
//
// The sse4.1 level also requires PCLMULQDQ, which SSE4.1 does not imply on
// every processor: the few that have one without the other (from before
// 2010) run the plain forms. One ordered scale is kept rather than a second
// query beside it, so a kernel still takes a single CpuLevel and a test still
// runs every form by walking the levels.
#pragma once

#include <span>
#include <string_view>

namespace arok {

// Ordered: each level includes the ones below it.
enum class CpuLevel : unsigned {
  plain = 0,  // portable C++ only
  sse41 = 1,  // SSE4.1 with PCLMULQDQ (carry-less multiplication)
  avx2 = 2,   // AVX2 (and everything below)
};

inline constexpr CpuLevel kAllCpuLevels[] = {CpuLevel::plain, CpuLevel::sse41, CpuLevel::avx2};

// What this processor (and build) supports.
[[nodiscard]] CpuLevel detected_cpu_level() noexcept;

// min(detected, environment limit, limit_cpu_level()).
[[nodiscard]] CpuLevel active_cpu_level() noexcept;

// Caps the active level for the rest of the process (or until the next
// call); returns the previous cap. limit_cpu_level(CpuLevel::avx2) lifts the
// cap set by an earlier call but never the environment's.
CpuLevel limit_cpu_level(CpuLevel cap) noexcept;

// Whether code for `level` may run on this processor.
[[nodiscard]] inline bool cpu_supports(CpuLevel level) noexcept {
  return static_cast<unsigned>(level) <= static_cast<unsigned>(detected_cpu_level());
}

// "plain", "sse4.1", "avx2".
[[nodiscard]] std::string_view cpu_level_name(CpuLevel level) noexcept;
// The inverse of cpu_level_name; false for any other text.
[[nodiscard]] bool parse_cpu_level(std::string_view text, CpuLevel& out) noexcept;

}  // namespace arok
