// Saving a complete PCM buffer as wav, w64 or flac, and mono-track helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "io/pcm_writer.h"
#include "layout/speaker_channel.h"

namespace arok {

// `format` is "wav", "w64" or anything else for flac (via a temporary WAV and
// ffmpeg). 24-bit buffers use the 24-bit writer, all others the 16-bit one.
[[nodiscard]] bool save_pcm_file(const std::string& output_path, std::string_view format, unsigned bits_per_sample,
                                 std::uint32_t sample_rate, unsigned channels, std::uint32_t channel_mask,
                                 std::span<const std::uint8_t> pcm, std::string& error,
                                 const ProgressCallback& progress, const OutputMetadata& metadata);

// "<dir>/<stem> (<channel>)<extension>".
std::string mono_track_path(const std::string& output_path, std::string_view channel_name, std::string_view extension);

// The name of mono track i: the short name of order[i], or "ch<i>" when the
// order is shorter or names it "?".
std::string mono_track_name(std::span<const SpeakerChannel> order, std::size_t i);

// Every frame's bytes of one channel; empty for invalid arguments.
std::vector<std::uint8_t> extract_channel(std::span<const std::uint8_t> pcm, unsigned channels, unsigned channel,
                                          unsigned bytes_per_sample);

}  // namespace arok
