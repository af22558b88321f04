// Test-side model of LFE interpolation: each stage filters the complete coded
// sequence at once (zero-stuffed convolution), rather than one sample at a
// time through histories and a queue as the decoder does. The arithmetic
// per output value is the same (single-precision products summed from the
// newest input back), so the results must agree bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/lfe/lfe_taps.h"

namespace arok::lfe_test {

inline std::vector<float> interpolate_sequence(const std::vector<std::int32_t>& coded, std::uint32_t factor) {
  std::span<const LfeStageDesign> stages;
  if (!lfe_cascade_design(factor, stages)) return {};
  std::vector<float> x;
  for (std::int32_t v : coded) x.push_back(static_cast<float>(v) / 32768.0f);
  for (const LfeStageDesign& st : stages) {
    const std::size_t m = st.factor, n = st.taps.size();
    std::vector<float> y(x.size() * m);
    for (std::size_t k = 0; k < x.size(); ++k) {
      for (std::size_t i = 0; i < m; ++i) {
        float sum = 0.0f;
        for (std::size_t j = 0; i + j * m < n; ++j) {
          const float s = k >= j ? x[k - j] : 0.0f;
          const float p = s * st.taps[i + j * m];
          sum = sum + p;
        }
        y[k * m + i] = sum;
      }
    }
    x = std::move(y);
  }
  return x;
}

inline std::int32_t to_pcm24(float f) {
  const double v = static_cast<double>(f) * 8388608.0;
  if (v >= 8388607.0) return 8388607;
  if (v <= -8388608.0) return -8388608;
  return static_cast<std::int32_t>(v);
}

// Decoder output expected over a run of access units: `phase` leading zeros
// (the primed queue), then the interpolated coded sequence, cut into frames.
inline std::vector<std::int32_t> expected_output(const std::vector<std::int32_t>& coded, std::uint32_t factor,
                                                 std::uint32_t initial_phase, std::size_t total) {
  std::vector<std::int32_t> out(initial_phase, 0);
  for (float f : interpolate_sequence(coded, factor)) out.push_back(to_pcm24(f));
  if (out.size() < total) return {};  // the frames need more than was coded
  out.resize(total);
  return out;
}

}  // namespace arok::lfe_test
