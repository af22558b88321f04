// AWC lossless and transparent decode with fuzzed geometry. Input: a 10-byte
// header, then the payload bits.
//   byte 0     bit 0: lossless; bits 1..2: factor index (1, 2, 4, or a bad 3);
//              bit 3: plain predictor instead of the processor's best
//   byte 1     channel count 0..15
//   bytes 2-3  frame length (le, % 8193)
//   bytes 4-5  block size (le, % 8193; 0 means the frame length)
//   byte 6     bit depth (any value: it comes from the MP4 sample entry)
//   bytes 7-8  partition threshold (le)
//   byte 9     sample rate index
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "codec/awc/awc_decoder.h"
#include "codec/bitstream/bit_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 10) return 0;
  static constexpr std::array<std::uint32_t, 4> kFactors = {1, 2, 4, 3};
  static constexpr std::array<std::uint32_t, 4> kRates = {48000, 96000, 44100, 192000};
  const bool lossless = (data[0] & 1u) != 0;
  AwcStreamGeometry g;
  g.factor = kFactors[(data[0] >> 1) & 3u];
  const std::uint32_t channels = data[1] & 0x0Fu;
  const std::uint32_t frame_length = (data[2] | (std::uint32_t{data[3]} << 8)) % 8193;
  g.block_size = (data[4] | (std::uint32_t{data[5]} << 8)) % 8193;
  if (g.block_size == 0) g.block_size = frame_length;
  g.bit_depth = data[6];
  g.partition_threshold = static_cast<std::uint16_t>(data[7] | (data[8] << 8));
  g.sample_rate = kRates[data[9] & 3u];

  const std::span<const std::uint8_t> payload(data + 10, size - 10);
  BitReader reader(payload);
  std::vector<std::vector<std::int32_t>> out;
  std::vector<std::uint32_t> depths;
  std::string error;
  AwcWorkspace workspace((data[0] & 8u) != 0 ? CpuLevel::plain : active_cpu_level());
  const bool ok = lossless ? decode_awc_lossless(reader, g, channels, frame_length, workspace, out, error, &depths)
                           : decode_awc_transparent(reader, g, channels, frame_length, workspace, out, error, &depths);
  if (!ok) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (out.size() != channels || depths.size() != channels) std::abort();
  for (const auto& ch : out)
    if (ch.size() != frame_length / g.factor) std::abort();
  return 0;
}
