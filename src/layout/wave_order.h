// WAVE speaker order: the dwChannelMask position of each speaker channel, the
// mask of an order that already follows WAVE order, and the reordering (with
// its sample permutation) that puts any order into WAVE order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

// WAVE speaker bit (0..17) of a channel; nullopt for LFE2, OBJ and unknown ids.
std::optional<std::uint32_t> wave_bit_of(std::uint32_t channel);

// dwChannelMask of the first channel_count entries of order when they already
// are in strictly ascending WAVE order with every channel mapped; else 0.
std::uint32_t wave_channel_mask(std::span<const SpeakerChannel> order, std::uint32_t channel_count);

struct WaveOrder {
  std::vector<SpeakerChannel> order;
  std::vector<std::uint32_t> permutation;  // new position j takes old position permutation[j]
  std::uint32_t mask = 0;
  std::string error;  // empty on success
};

WaveOrder wave_standard_order(std::span<const SpeakerChannel> order, std::uint32_t channel_count);

// Reorders interleaved PCM: new channel j of every frame = old channel
// permutation[j]. Returns an empty buffer when the arguments do not describe
// whole frames or the permutation does not fit the channel count.
std::vector<std::uint8_t> permute_channels(std::span<const std::uint8_t> pcm, std::uint32_t channel_count,
                                           std::uint32_t bytes_per_sample, std::span<const std::uint32_t> permutation);

}  // namespace arok
