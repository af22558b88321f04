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

// Channel mask every FLAC reader assumes for `channels` when the file
// carries no WAVEFORMATEXTENSIBLE_CHANNEL_MASK tag; 0 where there is none
// (5 and 6 channels, whose default readers disagree on, and above 8).
std::uint32_t flac_default_mask(std::uint32_t channels);

// The order a FLAC file is written in: WAVE order, so that its mask (the
// tag, or FLAC's default for the count) names every channel. Unlike
// wave_standard_order it never moves a channel to a WAVE position that is
// not its own: such a file would send that channel to the wrong loudspeaker.
// Errors: more than 8 channels, a channel without a WAVE position, two
// channels sharing one position.
WaveOrder flac_output_order(std::span<const SpeakerChannel> order, std::uint32_t channel_count);

// The message refusing a FLAC output for flac_output_order's `reason`,
// naming the formats that can hold the layout.
std::string flac_refusal(const std::string& reason);

// Reorders interleaved PCM: new channel j of every frame = old channel
// permutation[j]. Returns an empty buffer when the arguments do not describe
// whole frames or the permutation does not fit the channel count.
std::vector<std::uint8_t> permute_channels(std::span<const std::uint8_t> pcm, std::uint32_t channel_count,
                                           std::uint32_t bytes_per_sample, std::span<const std::uint32_t> permutation);

}  // namespace arok
