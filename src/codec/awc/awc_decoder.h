// AWC waveform decoders: one call decodes one AWC payload (one access unit's
// worth of samples for a group of channels) from a reader positioned over
// exactly that payload.
//
// Lossless: per-channel linear prediction from quantised reflection
// coefficients, LDC-coded residuals, then integer lifting over channel pairs;
// the PCM comes back bit-exactly at each channel's own depth.
// Transparent: the same framing with quantised residuals (an error scale per
// channel and subblock) and single-precision rotations over channel pairs.
//
// Both return false with one message on malformed input; the output vectors
// are then not meaningful. No decoded state persists between calls: the
// workspace only lends its buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "codec/awc/awc_common.h"
#include "codec/bitstream/bit_reader.h"

namespace arok {

// The buffers an AWC decode works in, owned by the decode run and passed to
// every call, so that decoding one access unit after another allocates
// nothing once they have grown; reserve() at open grows them for the run's
// largest payload up front. It also fixes the processor level the run's
// predictor uses, taken once when the workspace is made. One workspace
// serves one thread at a time.
class AwcWorkspace {
 public:
  explicit AwcWorkspace(CpuLevel level = active_cpu_level());
  ~AwcWorkspace();
  AwcWorkspace(AwcWorkspace&&) noexcept;
  AwcWorkspace& operator=(AwcWorkspace&&) noexcept;
  AwcWorkspace(const AwcWorkspace&) = delete;
  AwcWorkspace& operator=(const AwcWorkspace&) = delete;

  // Room for payloads of up to channel_count channels of frame_length
  // samples. False (error set) when the memory cannot be had.
  [[nodiscard]] bool reserve(std::uint32_t channel_count, std::uint32_t frame_length, std::string& error);
  CpuLevel level() const noexcept { return level_; }

  struct State;  // defined by the decoder
  State& state() noexcept { return *state_; }

 private:
  CpuLevel level_;
  std::unique_ptr<State> state_;
};

// channels: replaced by channel_count vectors of frame_length / factor
// samples each (samples past the coded partition total stay 0); existing
// capacity is reused. bit_depths, when given, receives each channel's depth.
// The caller checks reader.remaining_bits() afterwards.
[[nodiscard]] bool decode_awc_lossless(BitReader& reader, const AwcStreamGeometry& geometry,
                                       std::uint32_t channel_count, std::uint32_t frame_length, AwcWorkspace& workspace,
                                       std::vector<std::vector<std::int32_t>>& channels, std::string& error,
                                       std::vector<std::uint32_t>* bit_depths = nullptr);

// Same arguments; every channel's depth is geometry.bit_depth.
[[nodiscard]] bool decode_awc_transparent(BitReader& reader, const AwcStreamGeometry& geometry,
                                          std::uint32_t channel_count, std::uint32_t frame_length,
                                          AwcWorkspace& workspace, std::vector<std::vector<std::int32_t>>& channels,
                                          std::string& error, std::vector<std::uint32_t>* bit_depths = nullptr);

namespace awc {

// The channel-pair lists of all subblocks: pairs[begin[s] .. begin[s + 1]).
struct IccPairLists {
  std::vector<IccPair> pairs;
  std::vector<std::uint32_t> begin;
};

// Reads the pair lists of n subblocks over C channels with angle width 6
// (lifting angle = value) or 4 (rotation angle = value + 1). On failure error
// holds the bare pair message.
[[nodiscard]] bool read_icc_pairs(BitReader& reader, std::uint32_t subblocks, std::uint32_t channel_count,
                                  unsigned angle_width, IccPairLists& out, std::string& error);

}  // namespace awc
}  // namespace arok
