// Finishing steps applied to decoded PCM just before it is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "layout/speaker_channel.h"

namespace arok {

// Truncates every sample towards zero to a multiple of 2^n (in place).
// No-op for n = 0, channels = 0, bytes per sample other than 2/3, or a
// buffer that is not whole frames.
void clear_low_bits(std::span<std::uint8_t> pcm, unsigned channels, unsigned bytes_per_sample,
                    unsigned n);

// Fills a silent LFE channel with a low-passed (120 Hz) mono sum of the bed
// channels at -10 dB. `synthesized` tells whether anything was written.
bool restore_lfe(std::span<std::uint8_t> pcm, unsigned bits_per_sample, std::uint32_t sample_rate,
                 unsigned channels, std::span<const SpeakerChannel> order, std::string& error,
                 bool& synthesized);

}  // namespace arok
