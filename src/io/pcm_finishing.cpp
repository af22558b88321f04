#include "io/pcm_finishing.h"

#include <cmath>
#include <vector>

namespace arok {

namespace {

std::int32_t load(const std::uint8_t* p, unsigned bytes) {
  if (bytes == 3) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
  }
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
  return static_cast<std::int32_t>(u ^ 0x8000u) - 0x8000;
}

void store(std::uint8_t* p, unsigned bytes, std::int32_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  if (bytes == 3) p[2] = static_cast<std::uint8_t>(u >> 16);
}

bool is_bed(SpeakerChannel c) {
  return c == FL || c == FR || c == C || c == LS || c == RS || c == LB || c == RB;
}

}  // namespace

void clear_low_bits(std::span<std::uint8_t> pcm, unsigned channels, unsigned bytes, unsigned n) {
  if (n == 0 || channels == 0 || (bytes != 2 && bytes != 3)) return;
  const std::size_t frame = static_cast<std::size_t>(channels) * bytes;
  if (pcm.size() % frame != 0) return;
  if (n >= 31) n = 31;  // every 16/24-bit sample then truncates to 0
  const std::int32_t q = static_cast<std::int32_t>(1u << n);
  for (std::size_t i = 0; i < pcm.size(); i += bytes) {
    const std::int32_t s = load(pcm.data() + i, bytes);
    store(pcm.data() + i, bytes, (s / q) * q);  // division truncates towards zero
  }
}

bool restore_lfe(std::span<std::uint8_t> pcm, unsigned bits, std::uint32_t sample_rate,
                 unsigned channels, std::span<const SpeakerChannel> order, std::string& error,
                 bool& synthesized) {
  synthesized = false;
  if (bits != 16 && bits != 24) {
    error = "restore-lfe: unsupported bit depth";
    return false;
  }
  if (sample_rate == 0 || channels == 0 || order.size() != channels) {
    error = "restore-lfe: invalid channel layout";
    return false;
  }
  const unsigned bytes = bits / 8;
  const std::size_t frame = static_cast<std::size_t>(channels) * bytes;
  if (frame == 0 || pcm.size() % frame != 0) {
    error = "restore-lfe: PCM size is not frame-aligned";
    return false;
  }
  int lfe = -1;
  std::vector<std::size_t> beds;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == LFE) lfe = static_cast<int>(i);
    if (is_bed(order[i])) beds.push_back(i);
  }
  if (lfe < 0) {
    error = "restore-lfe: output has no LFE slot";
    return false;
  }
  if (beds.empty()) {
    error = "restore-lfe: no bed channels available for synthesis";
    return false;
  }
  const std::size_t frames = pcm.size() / frame;
  // 16-bit samples are scaled as if they were 24-bit samples × 256.
  const float scale = bits == 24 ? 1.0f / 8388608.0f : 1.0f / 32768.0f;
  const float threshold = 3e-5f;
  const std::size_t lfe_off = static_cast<std::size_t>(lfe) * bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = static_cast<float>(load(pcm.data() + f * frame + lfe_off, bytes)) * scale;
    if (std::fabs(v) >= threshold) return true;
  }

  const float rate = static_cast<float>(sample_rate < 1 ? 1 : sample_rate);
  const float fc = std::fmin(120.0f, 0.45f * rate);
  const float w0 = 2.0f * static_cast<float>(M_PI) * fc / rate;
  const float cosw = std::cos(w0);
  const float alpha = std::sin(w0) * std::sqrt(2.0f) / 2.0f;
  const float a0 = 1.0f + alpha;
  const float b0 = (1.0f - cosw) / 2.0f / a0;
  const float b1 = (1.0f - cosw) / a0;
  const float b2 = b0;
  const float a1 = -2.0f * cosw / a0;
  const float a2 = (1.0f - alpha) / a0;
  float s1 = 0.0f, s2 = 0.0f;
  const float inv_beds = static_cast<float>(beds.size());
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* fr = pcm.data() + f * frame;
    float sum = 0.0f;
    for (std::size_t b : beds) sum += static_cast<float>(load(fr + b * bytes, bytes)) * scale;
    const float x = sum / inv_beds;
    const float y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    float z = y * 0.31622776f;
    z = z < -1.0f ? -1.0f : (z > 1.0f ? 1.0f : z);
    long v = std::lround(z * 8388607.0f);
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    if (bits == 24) {
      store(fr + lfe_off, 3, static_cast<std::int32_t>(v));
    } else {
      long w = v >= 0 ? (v + 128) / 256 : -((-v + 128) / 256);
      w = w < -32768 ? -32768 : (w > 32767 ? 32767 : w);
      store(fr + lfe_off, 2, static_cast<std::int32_t>(w));
    }
  }
  synthesized = true;
  return true;
}

}  // namespace arok
