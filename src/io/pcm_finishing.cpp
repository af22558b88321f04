/*
 * Applies two in-place finishing steps to interleaved little-endian 16- or 24-bit PCM: truncating
 * the low bits of every sample, and filling a silent LFE channel from the bed channels.
 * LfeRestorer keeps the frame offsets, the filter coefficients and two filter state values between
 * calls. configure must run first, then observe over every block, and synthesize only when
 * lfe_present is still false, fed the same blocks in order so the filter state carries across
 * block boundaries. restore_lfe runs that sequence on one whole buffer.
 */
#include "io/pcm_finishing.h"

#include <cmath>
#include <vector>

#include "base/le_bytes.h"

namespace arok {

namespace {

std::int32_t load(const std::uint8_t* p, unsigned bytes) { return load_pcm_sample(p, bytes); }

// Writes the low two or three bytes of v little-endian; for 16-bit the value must already fit, as
// higher bits are dropped.
void store(std::uint8_t* p, unsigned bytes, std::int32_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  if (bytes == 3) p[2] = static_cast<std::uint8_t>(u >> 16);
}

bool is_bed(SpeakerChannel c) { return c == FL || c == FR || c == C || c == LS || c == RS || c == LB || c == RB; }

}  // namespace

void clear_low_bits(std::span<std::uint8_t> pcm, unsigned channels, unsigned bytes, unsigned n) {
  if (n == 0 || channels == 0 || (bytes != 2 && bytes != 3)) return;
  const std::size_t frame = static_cast<std::size_t>(channels) * bytes;
  if (pcm.size() % frame != 0) return;
  if (n >= 31) n = 31;  // every 16/24-bit sample then truncates to 0
  const std::int32_t q = static_cast<std::int32_t>(1u << n);
  // Walks sample by sample rather than frame by frame, as every channel gets the same treatment.
  // Example with n = 4: q = 16, so 37 becomes 32 and -37 becomes -32.
  for (std::size_t i = 0; i < pcm.size(); i += bytes) {
    const std::int32_t s = load(pcm.data() + i, bytes);
    store(pcm.data() + i, bytes, (s / q) * q);  // division truncates towards zero
  }
}

// Records where the LFE and bed samples sit within a frame and designs the filter for this rate;
// it also resets the filter state and the presence flag, so a restorer can be configured again for
// a new stream.
bool LfeRestorer::configure(unsigned bits, std::uint32_t sample_rate, unsigned channels,
                            std::span<const SpeakerChannel> order, std::string& error) {
  if (bits != 16 && bits != 24) {
    error = "restore-lfe: unsupported bit depth";
    return false;
  }
  if (sample_rate == 0 || channels == 0 || order.size() != channels) {
    error = "restore-lfe: invalid channel layout";
    return false;
  }
  bits_ = bits;
  bytes_ = bits / 8;
  frame_ = static_cast<std::size_t>(channels) * bytes_;
  int lfe = -1;
  beds_.clear();
  // If several slots are LFE the last one is used; the byte offset of each bed slot within the
  // frame is kept for summing.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == LFE) lfe = static_cast<int>(i);
    if (is_bed(order[i])) beds_.push_back(i * bytes_);
  }
  if (lfe < 0) {
    error = "restore-lfe: output has no LFE slot";
    return false;
  }
  if (beds_.empty()) {
    error = "restore-lfe: no bed channels available for synthesis";
    return false;
  }
  lfe_offset_ = static_cast<std::size_t>(lfe) * bytes_;
  // 16-bit samples are scaled as if they were 24-bit samples x 256.
  scale_ = bits == 24 ? 1.0f / 8388608.0f : 1.0f / 32768.0f;
  // fc is capped at 0.45 of the rate so the filter stays below the Nyquist frequency at very low
  // rates; at 48000 Hz fc is 120.
  const float rate = static_cast<float>(sample_rate < 1 ? 1 : sample_rate);
  const float fc = std::fmin(120.0f, 0.45f * rate);
  // Second-order Butterworth low-pass coefficients (Q = 1/sqrt 2), all divided by a0; at 48000 Hz
  // w0 is about 0.0157 rad.
  const float w0 = 2.0f * static_cast<float>(M_PI) * fc / rate;
  const float cosw = std::cos(w0);
  const float alpha = std::sin(w0) * std::sqrt(2.0f) / 2.0f;
  const float a0 = 1.0f + alpha;
  b0_ = (1.0f - cosw) / 2.0f / a0;
  b1_ = (1.0f - cosw) / a0;
  b2_ = b0_;
  a1_ = -2.0f * cosw / a0;
  a2_ = (1.0f - alpha) / a0;
  s1_ = s2_ = 0.0f;
  present_ = false;
  return true;
}

void LfeRestorer::observe(std::span<const std::uint8_t> pcm) {
  if (present_ || frame_ == 0) return;
  // 3e-5 of full scale is about 252 on the 24-bit scale and just under 1 on the 16-bit scale, so
  // any nonzero 16-bit LFE sample counts as signal.
  constexpr float kThreshold = 3e-5f;
  // Steps from the LFE slot of one frame to the next, skipping a trailing partial frame; once a
  // loud sample is found, later calls return at once.
  for (std::size_t at = lfe_offset_; at + bytes_ <= pcm.size(); at += frame_) {
    const float v = static_cast<float>(load(pcm.data() + at, bytes_)) * scale_;
    if (std::fabs(v) >= kThreshold) {
      present_ = true;
      return;
    }
  }
}

bool LfeRestorer::synthesize(std::span<std::uint8_t> pcm, std::string& error) {
  if (frame_ == 0 || pcm.size() % frame_ != 0) {
    error = "restore-lfe: PCM size is not frame-aligned";
    return false;
  }
  const std::size_t frames = pcm.size() / frame_;
  const float bed_count = static_cast<float>(beds_.size());
  // Each frame's bed samples are averaged, run through the biquad in transposed direct form II
  // (s1_ and s2_ carry its state across frames and blocks), scaled by 0.316 (-10 dB), clamped and
  // stored in the LFE slot.
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* fr = pcm.data() + f * frame_;
    float sum = 0.0f;
    for (std::size_t b : beds_) sum += static_cast<float>(load(fr + b, bytes_)) * scale_;
    const float x = sum / bed_count;
    const float y = b0_ * x + s1_;
    s1_ = b1_ * x - a1_ * y + s2_;
    s2_ = b2_ * x - a2_ * y;
    float z = y * 0.31622776f;
    z = z < -1.0f ? -1.0f : (z > 1.0f ? 1.0f : z);
    // Clamping z first keeps the rounded value in range; full scale maps to plus or minus 8388607.
    long v = std::lround(z * 8388607.0f);
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    if (bits_ == 24) {
      store(fr + lfe_offset_, 3, static_cast<std::int32_t>(v));
    } else {
      // 16-bit output divides the 24-bit value by 256 rounding halves away from zero: 384 becomes
      // 2, -384 becomes -2, 128 becomes 1.
      long w = v >= 0 ? (v + 128) / 256 : -((-v + 128) / 256);
      w = w < -32768 ? -32768 : (w > 32767 ? 32767 : w);
      store(fr + lfe_offset_, 2, static_cast<std::int32_t>(w));
    }
  }
  return true;
}

// True with synthesized false means the LFE slot already carried signal and the buffer is left
// untouched.
bool restore_lfe(std::span<std::uint8_t> pcm, unsigned bits, std::uint32_t sample_rate, unsigned channels,
                 std::span<const SpeakerChannel> order, std::string& error, bool& synthesized) {
  synthesized = false;
  // The format checks come before the alignment check, and that one before
  // the layout search, as the messages have always been ordered.
  const bool format_ok = (bits == 16 || bits == 24) && sample_rate != 0 && channels != 0 && order.size() == channels;
  // Checked only when the format is valid, so the frame size here is never zero; an invalid format
  // falls through to configure's message.
  if (format_ok && pcm.size() % (static_cast<std::size_t>(channels) * (bits / 8)) != 0) {
    error = "restore-lfe: PCM size is not frame-aligned";
    return false;
  }
  LfeRestorer restorer;
  if (!restorer.configure(bits, sample_rate, channels, order, error)) return false;
  restorer.observe(pcm);
  if (restorer.lfe_present()) return true;
  if (!restorer.synthesize(pcm, error)) return false;
  synthesized = true;
  return true;
}

}  // namespace arok
