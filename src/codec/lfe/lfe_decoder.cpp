#include "codec/lfe/lfe_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "codec/lfe/lfe_taps.h"

namespace arok {
namespace {

// Largest total factor of any cascade design; bounds the working lists.
constexpr std::uint32_t kMaxFactor = 640;

void append_suffix(std::string& error, std::uint32_t factor, std::uint32_t phase, std::uint64_t coded,
                   std::uint32_t stream, std::uint64_t remaining) {
  error += " factor=" + std::to_string(factor) + " phase=" + std::to_string(phase) +
           " residuals=" + std::to_string(coded) + " stream=" + std::to_string(stream) +
           " remaining=" + std::to_string(remaining);
}

// One stage for one input: M outputs. Each phase's sum runs over the input
// and then ever older history, rounding every product and sum to single
// precision in that order, so results do not depend on the compiler.
void run_stage(InterpolationStage& stage, float x, float* out) {
  const std::uint32_t m = stage.factor;
  const std::size_t n = stage.taps.size();
  const float* t = stage.taps.data();
  float* h = stage.history.data();
  const std::size_t hl = stage.history.size();
  for (std::uint32_t i = 0; i < m; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; i + j * m < n; ++j) {
      const float sample = j == 0 ? x : (j <= hl ? h[hl - j] : 0.0f);
      const float product = sample * t[i + j * m];
      sum = sum + product;
    }
    out[i] = sum;
  }
  if (hl > 0) {
    std::copy(h + 1, h + hl, h);
    h[hl - 1] = x;
  }
}

}  // namespace

namespace lfe {

unsigned phase_field_bits(std::uint32_t factor) {
  return factor == 0 ? 0u : static_cast<unsigned>(std::bit_width(factor - 1));
}

std::uint64_t coded_sample_count(std::uint32_t frame_length, std::uint32_t factor, std::uint32_t phase) {
  if (factor == 0 || phase >= frame_length) return 0;
  const std::uint64_t span = std::uint64_t{frame_length} - phase;
  return (span + factor - 1) / factor;
}

bool build_interpolator(LfeInterpolatorState& state, std::uint32_t factor) {
  std::span<const LfeStageDesign> designs;
  bool ok = lfe_cascade_design(factor, designs);
  std::uint64_t product = 1;
  for (const auto& d : designs) product *= d.factor;
  ok = ok && product == factor && factor <= kMaxFactor;
  state.stages.resize(ok ? designs.size() : 0);
  for (std::size_t s = 0; ok && s < designs.size(); ++s) {
    InterpolationStage& stage = state.stages[s];
    stage.factor = designs[s].factor;
    stage.taps.assign(designs[s].taps.begin(), designs[s].taps.end());
    const std::size_t n = stage.taps.size();
    const std::size_t per_phase = (n + stage.factor - 1) / stage.factor;
    stage.history.assign(per_phase > 0 ? per_phase - 1 : 0, 0.0f);
  }
  state.factor = ok ? factor : 0;
  state.queue.clear();
  state.primed = false;
  state.next_phase = 0;
  return ok;
}

void interpolate_sample(LfeInterpolatorState& state, float x, float* out) {
  // Two working lists, swapped stage by stage; the last one is the result.
  std::array<float, kMaxFactor> a{};
  std::array<float, kMaxFactor> b{};
  float* in = a.data();
  float* next = b.data();
  in[0] = x;
  std::size_t count = 1;
  for (InterpolationStage& stage : state.stages) {
    for (std::size_t k = 0; k < count; ++k) run_stage(stage, in[k], next + k * stage.factor);
    count *= stage.factor;
    std::swap(in, next);
  }
  std::copy(in, in + count, out);
}

}  // namespace lfe

bool decode_lfe_stream(BitReader& reader, std::uint32_t frame_length, std::uint32_t factor, std::uint32_t first_stream,
                       std::uint32_t stream_count, std::vector<LfeInterpolatorState>& states,
                       std::vector<std::vector<std::int32_t>>& streams, std::string& error) {
  if (frame_length == 0 || factor == 0 || stream_count == 0) {
    error = "LFE invalid stream geometry";
    return false;
  }
  std::uint32_t phase = 0;
  if (!reader.read_bits(lfe::phase_field_bits(factor), phase)) {
    error = "LFE phase read failed";
    return false;
  }
  if (phase >= factor) {
    error = "LFE phase out of interpolation range";
    return false;
  }
  const std::uint64_t coded = lfe::coded_sample_count(frame_length, factor, phase);
  const std::uint64_t frame = frame_length;

  // States and output vectors are grown stream by stream rather than all at
  // once, so a declared stream count is only ever backed by streams actually
  // decoded; untouched entries would be zeroed states either way.
  const std::uint64_t first = first_stream;
  if (streams.size() > stream_count) streams.resize(stream_count);
  for (std::uint32_t j = 0; j < stream_count; ++j) {
    // Coded samples. All of them must be present before any state changes,
    // so the whole run is checked first and then read value by value.
    unsigned width = 0;
    if (coded > 0) {
      std::uint32_t w = 0;
      if (!reader.read_bits(4, w)) {
        error = "LFE residual width read failed";
        append_suffix(error, factor, phase, coded, j, reader.remaining_bits());
        return false;
      }
      width = w + 1;
      const std::uint64_t available = reader.remaining_bits() / width;
      if (available < coded) {
        // Reading value by value would succeed `available` times and then
        // find fewer than width bits.
        reader.consume(available * width);
        error = "LFE residual truncated";
        append_suffix(error, factor, phase, coded, j, reader.remaining_bits());
        return false;
      }
    }

    if (states.size() <= first + j) states.resize(first + j + 1);
    LfeInterpolatorState& s = states[first + j];
    if (s.factor != factor && !lfe::build_interpolator(s, factor)) {
      error = "LFE interpolation initialization failed";
      return false;
    }
    if (!s.primed) {
      s.queue.assign(phase, 0.0f);
      s.primed = true;
    } else if (s.queue.size() != phase) {
      error = "LFE interpolation phase discontinuity";
      return false;
    }

    const std::size_t base = s.queue.size();
    s.queue.resize(base + coded * factor);
    for (std::uint64_t k = 0; k < coded; ++k) {
      std::int32_t v = 0;
      if (!reader.read_signed_bits(width, v)) {
        error = "LFE residual read failed";
        append_suffix(error, factor, phase, coded, j, reader.remaining_bits());
        return false;
      }
      const float x = static_cast<float>(v) * (1.0f / 32768.0f);
      lfe::interpolate_sample(s, x, s.queue.data() + base + k * factor);
    }

    if (s.queue.size() < frame) {
      error = "LFE interpolation output truncated";
      return false;
    }
    if (streams.size() <= j) streams.resize(j + 1);
    std::vector<std::int32_t>& out = streams[j];
    out.resize(frame_length);
    for (std::size_t i = 0; i < frame_length; ++i) {
      const float v = s.queue[i] * 8388608.0f;
      if (v >= 8388607.0f) {
        out[i] = 8388607;
      } else if (v <= -8388608.0f) {
        out[i] = -8388608;
      } else {
        out[i] = static_cast<std::int32_t>(v);
      }
    }
    s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(frame_length));

    const std::uint64_t next = std::uint64_t{factor} * coded + phase - frame;
    if (next >= factor) {
      error = "LFE interpolation next phase out of range";
      return false;
    }
    s.next_phase = static_cast<std::uint32_t>(next);
  }
  return true;
}

std::uint32_t lfe_interpolation_factor(std::uint32_t sample_rate) {
  switch (sample_rate) {
    case 16000: return 40;
    case 24000:
    case 32000: return 80;
    case 44100:
    case 48000: return 160;
    case 88200:
    case 96000: return 320;
    case 176400:
    case 192000: return 640;
    default: return 1;
  }
}

std::uint32_t lfe_factor_for_header_value(std::uint32_t header_value) {
  static constexpr std::uint32_t kFactors[] = {40, 80, 160, 320, 640};
  return header_value < 5 ? kFactors[header_value] : 0;
}

}  // namespace arok
