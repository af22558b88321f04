// XinN upmixer: generates surround and height channels that a source does not
// carry (surround and heights from a stereo bed, heights from a surround bed).
// Each generated channel is a direct part, made by sparse delay-tap filters
// over a short history of the pre-filtered source, plus a room part from the
// RoomReverberator. Processing runs in 32-sample sub-blocks, single precision.
//
// Use by the decoder instance:
//   open:      nothing to do (the engine is built lazily); call reset() on close.
//   per block: prepare() with the block's source mask S and output mask O
//              (rebuilds from zero state only when S or O changed), then
//              process() with the 27 slot buffers and the generated slots G.
//   A failed build leaves the engine unbuilt; process() then writes silence
//   into the generated slots and decoding continues.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/cpu_features.h"
#include "engine/upmix/upmix_parameters.h"
#include "layout/speaker_channel.h"

namespace arok {

inline constexpr SpeakerMask kUpmixStereoAllowed = 0x6630;    // LS RS HL HR HLS HRS
inline constexpr SpeakerMask kUpmixSurroundAllowed = 0x7E00;  // HL HR HC T HLS HRS

// 2 (surround) when S holds FL, FR, LS and RS; 1 (stereo) when it holds FL and
// FR; 0 (no upmix) otherwise.
std::uint32_t upmix_source_type(SpeakerMask source);
// Slots a source type may generate (0 for type 0).
SpeakerMask upmix_allowed_set(std::uint32_t source_type);
// The output mask O handed to the engine: on the native path every slot with
// an output buffer; on the legacy and bridge paths the buffer slots in the
// allowed set of S's source type, plus S.
SpeakerMask upmix_output_mask(SpeakerMask source, SpeakerMask buffer_slots, bool native_path);

struct UpmixBuildRequest {
  SpeakerMask source = 0;          // S
  SpeakerMask output = 0;          // O
  std::uint32_t engine_rate = 0;   // 32000, 44100 or 48000 (decoder rate / decimation)
  std::uint32_t block_frames = 0;  // processing block at the decoder rate
  std::uint32_t decimation = 1;    // 2 on the bridge path at 96 kHz
  std::uint32_t room_preset = 0;   // 0 HOME, 1 CONCERT, 2 LOUNGE, 3 CINEMA; above 3 = 3
};

// One buffer per speaker slot (24-bit values in 32-bit integers), null where
// the slot has no buffer.
using UpmixSlotBuffers = std::array<std::int32_t*, kSpeakerChannelCount>;

class XinnUpmixer {
 public:
  XinnUpmixer();  // uses the program's resource 101
  // level: the processor level of the tap kernels, fixed for the upmixer's
  // life (the outputs are the same at every level).
  explicit XinnUpmixer(std::span<const std::uint8_t> resource, CpuLevel level = active_cpu_level());
  ~XinnUpmixer();
  XinnUpmixer(const XinnUpmixer&) = delete;
  XinnUpmixer& operator=(const XinnUpmixer&) = delete;

  // Builds the engine for (S, O) from zero state. False (engine unbuilt) for
  // an engine rate other than 32/44.1/48 kHz, a block that does not divide
  // into 32-sample sub-blocks at the engine rate, source type 0, a generated
  // slot outside the allowed set, or a missing or mis-sized resource.
  [[nodiscard]] bool build(const UpmixBuildRequest& request);
  // Builds on the first call and whenever S or O differs from the last
  // attempt; otherwise keeps the running engine. Returns built().
  [[nodiscard]] bool prepare(const UpmixBuildRequest& request);
  // Destroys the engine and forgets the last attempt.
  void reset();

  // Reads the buffers of S's slots and writes the slots of `generated` (G)
  // for `frames` frames at the decoder rate. Slots of G that the engine does
  // not deliver, and frames beyond the last whole sub-block, are set to zero.
  void process(const UpmixSlotBuffers& buffers, SpeakerMask generated, std::uint32_t frames);

  [[nodiscard]] bool built() const { return engine_ != nullptr; }
  std::uint32_t source_type() const { return source_type_; }
  // G of the built engine: O minus S minus LFE.
  SpeakerMask generated_slots() const { return generated_; }
  // Slots that carry signal (the synthesised outputs within G).
  SpeakerMask delivered_slots() const { return delivered_; }
  // The engine's copy of its parameter set (nullptr when unbuilt).
  const UpmixParameterSet* parameter_set() const;
  // With `wide`, generated samples are clamped to +-2^30 instead of 24 bits,
  // so that a caller applying headroom afterwards can still bring overs back
  // into range (it clamps, and counts, at its own output). Kept across
  // rebuilds and reset().
  void set_wide_output(bool wide) { wide_output_ = wide; }
  // Generated samples clamped (to 24 bits, or the wide range). Kept across rebuilds and reset();
  // take_clipped_samples() hands the count over and starts again from 0.
  std::uint64_t clipped_samples() const { return clipped_samples_; }
  std::uint64_t take_clipped_samples() {
    const std::uint64_t n = clipped_samples_;
    clipped_samples_ = 0;
    return n;
  }
  // True when any value of the engine state is a subnormal float.
  [[nodiscard]] bool has_subnormal_state() const;

 private:
  struct Engine;
  void run_sub_block(const float* const* src, std::array<std::array<float, 32>, 6>& out);

  std::span<const std::uint8_t> resource_;
  CpuLevel level_;
  std::unique_ptr<Engine> engine_;
  bool attempted_ = false;
  SpeakerMask last_source_ = 0, last_output_ = 0;
  std::uint32_t source_type_ = 0;
  SpeakerMask generated_ = 0;
  SpeakerMask delivered_ = 0;
  std::uint32_t decimation_ = 1;
  std::uint64_t clipped_samples_ = 0;
  bool wide_output_ = false;
};

}  // namespace arok
