// Finishing steps applied to decoded PCM just before it is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

// Truncates every sample towards zero to a multiple of 2^n (in place).
// No-op for n = 0, channels = 0, bytes per sample other than 2/3, or a
// buffer that is not whole frames.
void clear_low_bits(std::span<std::uint8_t> pcm, unsigned channels, unsigned bytes_per_sample, unsigned n);

// Fills a silent LFE channel with a low-passed (120 Hz) mono sum of the bed
// channels at -10 dB. `synthesized` tells whether anything was written.
[[nodiscard]] bool restore_lfe(std::span<std::uint8_t> pcm, unsigned bits_per_sample, std::uint32_t sample_rate,
                               unsigned channels, std::span<const SpeakerChannel> order, std::string& error,
                               bool& synthesized);

// restore_lfe in pieces, for audio that never sits in memory whole: the
// presence test sees every block first (`observe`), and only once it has
// seen them all does the caller know whether to `synthesize`, which is then
// fed the same blocks again, in order. The result equals restore_lfe on the
// concatenated blocks.
class LfeRestorer {
 public:
  // Same checks and messages as restore_lfe (except the frame alignment,
  // which each block is checked for).
  [[nodiscard]] bool configure(unsigned bits_per_sample, std::uint32_t sample_rate, unsigned channels,
                               std::span<const SpeakerChannel> order, std::string& error);
  // Notes whether the LFE position carries signal anywhere in `pcm`.
  void observe(std::span<const std::uint8_t> pcm);
  bool lfe_present() const { return present_; }
  // Writes the synthesized LFE into the blocks, continuing the filter from
  // the previous block. False with "restore-lfe: PCM size is not
  // frame-aligned" for a partial frame.
  [[nodiscard]] bool synthesize(std::span<std::uint8_t> pcm, std::string& error);

 private:
  unsigned bits_ = 24;
  unsigned bytes_ = 3;
  std::size_t frame_ = 0;
  std::size_t lfe_offset_ = 0;
  std::vector<std::size_t> beds_;
  float scale_ = 0.0f;
  float b0_ = 0.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;
  float s1_ = 0.0f, s2_ = 0.0f;
  bool present_ = false;
};

}  // namespace arok
