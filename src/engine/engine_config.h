// The engine's configuration model: buffer descriptors and their validation,
// the static configuration fixed at open, the dynamic parameters and the
// parameter handle that stores and checks them.
#pragma once

#include <array>
#include <cstdint>

#include "layout/speaker_channel.h"

namespace arok {

inline constexpr std::uint32_t kEngineSampleFormatInt24In32 = 1;  // 24-bit values in int32

// One per direction: 27 channel pointers indexed by speaker slot.
struct EngineBufferDescriptor {
  std::uint32_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 24;
  std::uint32_t sample_format = kEngineSampleFormatInt24In32;
  std::array<std::int32_t*, kSpeakerChannelCount> channels{};
};

// What validate_buffers checks the descriptors against.
struct EngineExpectedFormat {
  std::uint32_t input_format = kEngineSampleFormatInt24In32;
  std::uint32_t output_format = kEngineSampleFormatInt24In32;
  std::uint32_t sample_rate = 0;
  SpeakerMask input_mask = 0;   // every slot must have an input buffer
  SpeakerMask output_mask = 0;  // every slot must have an output buffer
};

// Validation results (0 = valid).
enum EngineBufferError : int {
  kEngineBuffersOk = 0,
  kEngineMissingDescriptor = 3,
  kEngineInputBits = 122,
  kEngineOutputBits = 123,
  kEngineInputFrames = 124,
  kEngineOutputFrames = 125,
  kEngineInputRate = 126,
  kEngineOutputRate = 127,
  kEngineInputFormat = 128,
  kEngineOutputFormat = 129,
  kEngineInputSlot = 135,
  kEngineOutputSlot = 136,
};

// Checks in this order: presence, sample formats, bits (format 1 only), frame
// counts (multiple of 32, or exactly 1000), rates, slot buffers.
[[nodiscard]] int validate_buffers(const EngineBufferDescriptor* input, const EngineBufferDescriptor* output,
                                   const EngineExpectedFormat& expected);

// 3 if the mask holds a height (slots 9..17), else 2 with any of slots 4..8,
// else 1 with FL, FR or LFE2, else 0; only slots 0..20 count.
std::uint32_t engine_mask_class(SpeakerMask mask);
[[nodiscard]] bool engine_mask_has_height(SpeakerMask mask);

struct EngineStaticConfig {
  std::uint32_t block = 0;
  std::uint32_t sub_blocks = 0;
  std::uint32_t latency_blocks = 0;
  std::uint32_t ring_blocks = 0;
  SpeakerMask input_mask = 0;
  SpeakerMask request_mask = 0;
  SpeakerMask output_mask = 0;
  std::uint32_t input_class = 0, request_class = 0, output_class = 0;
  bool input_height = false, request_height = false, output_height = false;
  std::uint32_t input_channels = 0, request_channels = 0, output_channels = 0;
  std::uint32_t instance_created = 0;
  std::uint32_t output_mode = 0;
  std::uint32_t hdmi_carrier = 1;
  std::uint32_t hdmi_quality = 3;
};

EngineStaticConfig make_engine_static_config(std::uint32_t block, SpeakerMask input_mask, SpeakerMask request_mask,
                                             SpeakerMask output_mask);

struct EngineDeviceFlags {
  bool headphone = true;
  bool stereo_device = true;
  bool dynamic_headphone = true;
};

struct EngineDynamicParams {
  std::uint32_t effective_virtualizer = 1;  // 0 = enabled, 1 = disabled
  std::uint32_t listening_mode = 2;
  std::uint32_t room_preset = 0;
  std::uint32_t hrtf_preset = 0;
  bool operator==(const EngineDynamicParams&) const = default;
};

EngineDynamicParams compute_engine_dynamic_params(const EngineDeviceFlags& devices, std::uint32_t virtualizer_mode,
                                                  std::uint32_t room_preset, std::uint32_t hrtf_preset);

// Stores and validates the parameters; it carries no processing of its own.
class EngineParameterHandle {
 public:
  // Output modes 0, 1, 2 and 4 are accepted.
  [[nodiscard]] bool set_output_mode(std::uint32_t mode);
  // (format 0, 32 bits) or (format 1, 24 bits).
  [[nodiscard]] bool set_bit_depth(std::uint32_t format, std::uint32_t bits);
  // Processing rate for a decoder rate under a rate policy (1: halve while
  // above 48000; 2: halve while above 96000, double while at most 48000;
  // otherwise unchanged). 0 = no rate known.
  static std::uint32_t processing_rate(std::uint32_t decoder_rate, std::uint32_t policy);
  void set_rate(std::uint32_t decoder_rate, std::uint32_t policy);
  // Stores the parameters; returns whether the dynamic ones changed.
  bool update(const EngineStaticConfig& stat, const EngineDynamicParams& dyn);

  std::uint32_t output_mode() const { return output_mode_; }
  std::uint32_t rate() const { return rate_; }
  const EngineStaticConfig& static_config() const { return static_; }
  const EngineDynamicParams& dynamic_params() const { return dynamic_; }

 private:
  std::uint32_t output_mode_ = 0;
  std::uint32_t format_ = kEngineSampleFormatInt24In32;
  std::uint32_t bits_ = 24;
  std::uint32_t rate_ = 48000;
  EngineStaticConfig static_;
  EngineDynamicParams dynamic_;
  bool has_dynamic_ = false;
};

}  // namespace arok
