#include "base/cpu_features.h"

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace arok {
namespace {

// Carry-less multiplication (cpuid leaf 1, ecx bit 1) is not implied by
// SSE4.1: a few processors of that generation lack it.
bool has_pclmul() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0;
#else
  return false;
#endif
}

CpuLevel probe() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("sse4.1") || !has_pclmul()) return CpuLevel::plain;
  if (__builtin_cpu_supports("avx2")) return CpuLevel::avx2;
  return CpuLevel::sse41;
#endif
  return CpuLevel::plain;
}

CpuLevel lower(CpuLevel a, CpuLevel b) noexcept { return static_cast<unsigned>(a) < static_cast<unsigned>(b) ? a : b; }

// The environment's cap; an unknown value is ignored rather than guessed at,
// since a typo must not quietly change which code runs.
CpuLevel environment_cap() noexcept {
  const char* text = std::getenv("AROK_CPU_LEVEL");
  CpuLevel cap = CpuLevel::avx2;
  if (text != nullptr && !parse_cpu_level(text, cap)) cap = CpuLevel::avx2;
  return cap;
}

std::atomic<unsigned> g_cap{static_cast<unsigned>(CpuLevel::avx2)};

}  // namespace

CpuLevel detected_cpu_level() noexcept {
  static const CpuLevel level = probe();
  return level;
}

CpuLevel active_cpu_level() noexcept {
  static const CpuLevel fixed = lower(detected_cpu_level(), environment_cap());
  return lower(fixed, static_cast<CpuLevel>(g_cap.load(std::memory_order_relaxed)));
}

CpuLevel limit_cpu_level(CpuLevel cap) noexcept {
  return static_cast<CpuLevel>(g_cap.exchange(static_cast<unsigned>(cap), std::memory_order_relaxed));
}

std::string_view cpu_level_name(CpuLevel level) noexcept {
  switch (level) {
    case CpuLevel::plain: return "plain";
    case CpuLevel::sse41: return "sse4.1";
    case CpuLevel::avx2: return "avx2";
  }
  return "plain";
}

bool parse_cpu_level(std::string_view text, CpuLevel& out) noexcept {
  for (CpuLevel level : kAllCpuLevels) {
    if (text == cpu_level_name(level)) {
      out = level;
      return true;
    }
  }
  return false;
}

}  // namespace arok
