#include "encode/lfe/lfe_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

#include "codec/lfe/lfe_taps.h"

namespace arok {
namespace {

constexpr std::uint32_t kFactors[] = {40, 80, 160, 320, 640};

bool valid_factor(std::uint32_t factor) {
  return factor == 1 || std::find(std::begin(kFactors), std::end(kFactors), factor) != std::end(kFactors);
}

// Samples the decoder reads for a frame: what it needs beyond the queued
// `phase` samples, in whole low-rate samples.
std::uint64_t samples_needed(std::uint32_t frame_length, std::uint32_t factor, std::uint32_t phase) {
  if (phase >= frame_length) return 0;
  return (std::uint64_t{frame_length} - phase + factor - 1) / factor;
}

// Two's-complement width that holds v: the magnitude bits of v (of ~v when
// negative) and the sign bit.
unsigned width_of(std::int32_t v) {
  return static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? ~v : v))) + 1;
}

// Anti-alias filter for taking every factor-th sample: a Blackman-windowed
// sinc cutting off at 0.45 of the low rate, 27 low-rate periods each side
// (about 0.1 of the low rate from flat passband to stopband), DC gain 1.
std::vector<double> decimation_kernel(std::uint32_t factor) {
  const std::int64_t half = std::int64_t{27} * factor;
  const double fc = 0.45 / factor;
  std::vector<double> h(static_cast<std::size_t>(2 * half + 1));
  double sum = 0.0;
  for (std::int64_t n = -half; n <= half; ++n) {
    const double x = static_cast<double>(n);
    const double sinc = n == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    const double a = std::numbers::pi * (x + static_cast<double>(half)) / static_cast<double>(half);
    const double window = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
    const double v = sinc * window;
    h[static_cast<std::size_t>(n + half)] = v;
    sum += v;
  }
  for (double& v : h) v /= sum;
  return h;
}

// The low-passed signal at one position, the signal being 0 outside it.
double filtered_at(const std::vector<std::int32_t>& x, const std::vector<double>& kernel, std::int64_t pos) {
  const std::int64_t half = static_cast<std::int64_t>(kernel.size() / 2);
  const std::int64_t size = static_cast<std::int64_t>(x.size());
  const std::int64_t lo = std::max<std::int64_t>(0, pos - half);
  const std::int64_t hi = std::min<std::int64_t>(size - 1, pos + half);
  double acc = 0.0;
  for (std::int64_t i = lo; i <= hi; ++i) {
    acc += kernel[static_cast<std::size_t>(pos - i + half)] * static_cast<double>(x[static_cast<std::size_t>(i)]);
  }
  return acc;
}

std::int32_t to_low_rate(double full_rate_value) {
  // 24-bit full scale (2^23) becomes 16-bit full scale (2^15).
  const double v = std::nearbyint(full_rate_value / 256.0);
  return static_cast<std::int32_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

bool lfe_header_value_for_factor(std::uint32_t factor, std::uint32_t& header_value) {
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (kFactors[i] == factor) {
      header_value = i;
      return true;
    }
  }
  return false;
}

bool lfe_cascade_delay(std::uint32_t factor, std::uint32_t& delay) {
  std::span<const LfeStageDesign> stages;
  if (!lfe_cascade_design(factor, stages)) return false;
  if (stages.empty()) {
    delay = 0;
    return true;
  }
  // The cascades are minimum-phase, so their delay grows with frequency; a
  // sinusoid is delayed by the phase delay at its own frequency. The
  // reference frequency 0.2 of the coded rate (60 Hz at 48 kHz) sits in the
  // middle of the usual LFE band. The phase is unwrapped by following it up
  // from DC in steps far smaller than half a turn.
  constexpr double kReference = 0.2;  // in units of the coded sample rate
  constexpr int kSteps = 2000;
  auto response = [&](double f) {
    std::complex<double> h = 1.0;
    double rate = 1.0;
    for (const LfeStageDesign& s : stages) {
      rate *= s.factor;
      std::complex<double> stage = 0.0;
      for (std::size_t k = 0; k < s.taps.size(); ++k)
        stage += static_cast<double>(s.taps[k]) * std::polar(1.0, -2.0 * std::numbers::pi * f / rate * double(k));
      h *= stage;
    }
    return h;
  };
  double phase = 0.0;
  std::complex<double> previous = response(0.0);
  for (int i = 1; i <= kSteps; ++i) {
    const std::complex<double> current = response(kReference * i / kSteps);
    phase += std::arg(current / previous);
    previous = current;
  }
  // Phase delay in coded samples, then in output samples.
  const double coded_samples = -phase / (2.0 * std::numbers::pi * kReference);
  delay = static_cast<std::uint32_t>(std::lround(std::max(0.0, coded_samples * factor)));
  return true;
}

bool write_lfe_payload(BitWriter& writer, std::uint32_t frame_length, std::uint32_t factor, std::uint32_t phase,
                       std::span<const std::vector<std::int32_t>> coded, std::string& error, unsigned width) {
  if (factor == 0 || frame_length == 0 || coded.empty()) {
    error = "LFE payload: empty frame, factor or stream list";
    return false;
  }
  if (phase >= factor) {
    error = "LFE payload: phase " + std::to_string(phase) + " not below factor " + std::to_string(factor);
    return false;
  }
  if (width > 16) {
    error = "LFE payload: width above 16";
    return false;
  }
  const std::uint64_t count = samples_needed(frame_length, factor, phase);
  for (std::size_t j = 0; j < coded.size(); ++j) {
    if (coded[j].size() != count) {
      error = "LFE payload: stream " + std::to_string(j) + " holds " + std::to_string(coded[j].size()) +
              " samples, the frame needs " + std::to_string(count);
      return false;
    }
    for (std::int32_t v : coded[j]) {
      if (v < -32768 || v > 32767 || (width != 0 && width_of(v) > width)) {
        error = "LFE payload: sample " + std::to_string(v) + " of stream " + std::to_string(j) +
                " does not fit its width";
        return false;
      }
    }
  }
  writer.write_bits(phase, std::bit_width(factor - 1));
  if (count > 0) {
    for (const std::vector<std::int32_t>& stream : coded) {
      unsigned w = width;
      if (w == 0) {
        w = 1;
        for (std::int32_t v : stream) w = std::max(w, width_of(v));
      }
      writer.write_bits(w - 1, 4);
      for (std::int32_t v : stream) writer.write_signed_bits(v, w);
    }
  }
  if (!writer.ok()) {
    error = "LFE payload: " + writer.error();
    return false;
  }
  return true;
}

bool encode_lfe_streams(const LfeEncoderConfig& config, std::span<const std::vector<std::int32_t>> signals,
                        std::span<const std::uint32_t> frame_lengths, std::vector<LfeCodedUnit>& units,
                        std::string& error) {
  units.clear();
  const std::uint32_t factor = config.factor;
  if (!valid_factor(factor)) {
    error = "LFE encoder: no cascade for factor " + std::to_string(factor);
    return false;
  }
  if (config.initial_phase >= factor) {
    error = "LFE encoder: initial phase not below the factor";
    return false;
  }
  if (config.width > 16) {
    error = "LFE encoder: width above 16";
    return false;
  }
  if (signals.empty()) {
    error = "LFE encoder: no streams";
    return false;
  }
  std::uint64_t total = 0;
  for (std::uint32_t n : frame_lengths) {
    if (n == 0) {
      error = "LFE encoder: empty frame";
      return false;
    }
    total += n;
  }
  for (const auto& s : signals) {
    if (s.size() != total) {
      error = "LFE encoder: signal length " + std::to_string(s.size()) + " differs from the frames' total " +
              std::to_string(total);
      return false;
    }
  }

  std::uint32_t delay = 0;
  if (config.compensate_delay && !lfe_cascade_delay(factor, delay)) {
    error = "LFE encoder: no cascade for factor " + std::to_string(factor);
    return false;
  }
  const std::vector<double> kernel = factor > 1 ? decimation_kernel(factor) : std::vector<double>{1.0};

  // Coded sample k is interpolated into output positions starting at
  // initial_phase + k x factor; taking the input `delay` samples later makes
  // up for the cascade's own delay.
  std::uint64_t next_sample = 0;
  std::uint32_t phase = config.initial_phase;
  units.reserve(frame_lengths.size());
  for (std::uint32_t n : frame_lengths) {
    LfeCodedUnit unit;
    unit.frame_length = n;
    unit.phase = phase;
    const std::uint64_t count = samples_needed(n, factor, phase);
    unit.coded.resize(signals.size());
    for (std::size_t j = 0; j < signals.size(); ++j) {
      unit.coded[j].reserve(count);
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t pos = config.initial_phase + (next_sample + k) * factor + delay;
        unit.coded[j].push_back(to_low_rate(filtered_at(signals[j], kernel, static_cast<std::int64_t>(pos))));
      }
    }
    BitWriter writer;
    if (!write_lfe_payload(writer, n, factor, phase, unit.coded, error, config.width)) return false;
    unit.payload_bits = writer.bit_position();
    unit.payload = writer.take_bytes();
    next_sample += count;
    phase = static_cast<std::uint32_t>(phase + count * factor - n);
    units.push_back(std::move(unit));
  }
  return true;
}

}  // namespace arok
