// AWC waveform encoders: the lossless coder (integer prediction from
// quantised reflection coefficients, LDC residuals, integer lifting over
// channel pairs) and the transparent near-lossless coder (quantised residuals
// with an error scale, single-precision rotations over channel pairs).
//
// One call codes one AWC payload: the planar samples of the PDU's streams for
// one access unit. The payload bits are appended to the caller's writer; the
// report says what the surrounding stream must declare for the decoder to
// read them back (the preamble and the partition threshold it needs, the bit
// depths, and for the transparent coder the exact samples it will produce).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/awc/awc_common.h"
#include "encode/bitstream/bit_writer.h"

namespace arok {

enum class AwcPairMode {
  none,       // no channel pairs
  automatic,  // the encoder looks for pairs worth coding, per subblock
  given,      // AwcEncodeOptions::pairs, one list per subblock
};

struct AwcEncodeOptions {
  // Predictor order 1..16 (lossless: below the block size). Transparent:
  // order 1 needs the escape form.
  std::uint32_t lpc_order = 8;
  // Offset value written when factor > 1 (0 .. factor - 1); it shortens the
  // coded partition: T = ceil((B - preamble) / factor).
  std::uint32_t preamble = 0;
  // Subblocks: explicit lengths summing to T, or else an even split of T into
  // subblock_count parts (the last takes the remainder).
  std::vector<std::uint64_t> subblock_lengths;
  std::uint32_t subblock_count = 1;
  // Channel pairs. Lossless angles index the tangent table (0..62, 31 = no
  // change); transparent angles are rotations 1..16 (x pi / 64).
  AwcPairMode pair_mode = AwcPairMode::none;
  std::vector<std::vector<IccPair>> pairs;
  // false: every channel is sent without predictor coefficients.
  bool predict = true;

  // Lossless only: each channel's declared depth (empty: geometry.bit_depth
  // for every channel). Equal depths use the compact depth modes.
  std::vector<std::uint32_t> bit_depths;

  // Transparent only. Without escape the precision follows the geometry's
  // depth (16: table value, 24: table value x 256; other depths need the
  // escape). With escape every coded residual carries `precision` (0: x256,
  // 1: table value).
  bool escape = false;
  std::uint32_t precision = 1;
  std::uint8_t scale_code = 0;  // error-scale table index for every coded residual
};

struct AwcEncodeReport {
  std::uint64_t payload_bits = 0;     // bits appended to the writer
  std::uint32_t preamble = 0;         // as written
  std::uint64_t partition_total = 0;  // T: leading samples coded per channel; the rest decode as 0
  // The decoder's geometry.partition_threshold must be 0 or at least this
  // (preamble + 1); 0 here when the preamble is 0.
  std::uint32_t min_partition_threshold = 0;
  std::vector<std::uint32_t> bit_depths;    // per channel, as the decoder reports them
  std::vector<std::vector<IccPair>> pairs;  // per subblock, as written
  std::uint64_t subblock_count = 0;
  // Transparent: the samples the decoder will produce (frame_length / factor
  // per channel). Lossless: empty (the decoder reproduces the input's first
  // T samples exactly).
  std::vector<std::vector<std::int32_t>> reconstruction;
  std::uint32_t error_scale = 0;  // transparent: the quantiser step of coded residuals
};

// channels: channel_count planar vectors of at least T samples each (usually
// frame_length / factor). frame_length and geometry are what the decoder
// will be given. False with a reason when the options cannot be coded; the
// writer may then hold a partial payload.
[[nodiscard]] bool encode_awc_lossless(BitWriter& writer, const AwcStreamGeometry& geometry, std::uint32_t frame_length,
                                       std::span<const std::vector<std::int32_t>> channels,
                                       const AwcEncodeOptions& options, AwcEncodeReport& report, std::string& error);

[[nodiscard]] bool encode_awc_transparent(BitWriter& writer, const AwcStreamGeometry& geometry,
                                          std::uint32_t frame_length,
                                          std::span<const std::vector<std::int32_t>> channels,
                                          const AwcEncodeOptions& options, AwcEncodeReport& report, std::string& error);

namespace awc_encode {

// Reflection coefficients (as table indices) of an order-p predictor for the
// samples, by autocorrelation and the Levinson recursion, each coefficient
// quantised to the nearest table entry. False when the signal is silent.
[[nodiscard]] bool choose_reflection_indices(std::span<const std::int32_t> samples, std::uint32_t order,
                                             std::vector<std::uint32_t>& indices);

// Table index whose reflection coefficient is nearest to k (|k| < 1).
std::uint32_t nearest_reflection_index(double k);

}  // namespace awc_encode
}  // namespace arok
