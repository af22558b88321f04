// arok3d-encode codec: writes a 24-bit WAV as a lossless codec MP4 (one
// channel bed, one lossless AWC PDU per access unit).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace arok::encode_cli {

struct CodecEncodeSettings {
  // Long access units and the full predictor order: the coarse coefficient
  // table needs the order on tonal material, and long units spread each
  // unit's predictor and header.
  std::uint32_t samples_per_access_unit = 4096;
  std::uint32_t lpc_order = 16;
  std::uint32_t subblocks = 1;
  bool channel_pairs = true;  // let the coder look for channel pairs
};

// Codec channel ids of a WAVE channel mask in ascending bit order; with mask
// 0 the usual layout of the channel count (2, 6, 8, 10, 12, 14). False when
// a bit has no codec channel or the count has no default layout.
[[nodiscard]] bool codec_channel_ids(std::uint32_t wave_mask, std::uint32_t channels, std::vector<std::uint32_t>& ids,
                                     std::string& error);

// Planar 24-bit PCM (one vector per channel, equal lengths) as a lossless
// codec MP4: access unit 0 configures, every later one carries
// samples_per_access_unit frames (the last one zero-padded).
[[nodiscard]] bool write_lossless_codec_mp4(const std::string& path, std::uint32_t sample_rate,
                                            std::span<const std::uint32_t> channel_ids,
                                            const std::vector<std::vector<std::int32_t>>& pcm,
                                            const CodecEncodeSettings& settings, std::string& error);

// Reads a 24-bit WAV and writes it with write_lossless_codec_mp4.
[[nodiscard]] bool encode_wav_to_codec_mp4(const std::string& wav_path, const std::string& mp4_path,
                                           const CodecEncodeSettings& settings, std::string& error);

// "codec" command: -i SOURCE.wav -o OUT.mp4 [--frame N] [--order P] [--subblocks S] [--no-pairs].
int codec_command(const std::vector<std::string>& args);
void print_codec_usage();

}  // namespace arok::encode_cli
