/*
 * Checks buffer descriptors, sorts speaker masks into classes, builds the static configuration and
 * the dynamic parameters, and backs the parameter handle's setters. validate_buffers stops at the
 * first failed check and returns that check's code, so one call reports one fault. The handle
 * stores a value only after it passes its check.
 */
#include "engine/engine_config.h"

#include "engine/dematrix_renderer.h"

namespace arok {
namespace {

bool slots_present(const EngineBufferDescriptor& d, SpeakerMask mask) {
  // Only slots in the mask must have a buffer, so an empty mask always passes; unlisted slots may
  // be null.
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if ((mask & speaker_bit(s)) && d.channels[s] == nullptr) return false;
  return true;
}

// 1000 is listed separately because 1000 % 32 is 8; every other count must split into 32-frame
// sub-blocks.
bool frames_ok(std::uint32_t frames) { return frames == 1000 || frames % 32 == 0; }

}  // namespace

int validate_buffers(const EngineBufferDescriptor* input, const EngineBufferDescriptor* output,
                     const EngineExpectedFormat& expected) {
  if (input == nullptr || output == nullptr) return kEngineMissingDescriptor;
  if (input->sample_format != expected.input_format) return kEngineInputFormat;
  if (output->sample_format != expected.output_format) return kEngineOutputFormat;
  if (input->sample_format == kEngineSampleFormatInt24In32 && input->bits_per_sample != 24) return kEngineInputBits;
  if (output->sample_format == kEngineSampleFormatInt24In32 && output->bits_per_sample != 24) return kEngineOutputBits;
  if (!frames_ok(input->frames)) return kEngineInputFrames;
  if (!frames_ok(output->frames)) return kEngineOutputFrames;
  if (input->sample_rate != expected.sample_rate) return kEngineInputRate;
  if (output->sample_rate != expected.sample_rate) return kEngineOutputRate;
  if (!slots_present(*input, expected.input_mask)) return kEngineInputSlot;
  if (!slots_present(*output, expected.output_mask)) return kEngineOutputSlot;
  return kEngineBuffersOk;
}

// Height means slots 9..17; the class below checks height before the lower tiers, so the highest
// tier present decides.
bool engine_mask_has_height(SpeakerMask mask) { return (mask & 0x3FE00u) != 0; }

std::uint32_t engine_mask_class(SpeakerMask mask) {
  mask &= 0x1FFFFFu;  // slots 0..20
  if (engine_mask_has_height(mask)) return 3;
  if (mask & 0x1F0u) return 2;
  if (mask & (speaker_bit(FL) | speaker_bit(FR) | speaker_bit(LFE2))) return 1;
  return 0;
}

EngineStaticConfig make_engine_static_config(std::uint32_t block, SpeakerMask input_mask, SpeakerMask request_mask,
                                             SpeakerMask output_mask) {
  EngineStaticConfig c;
  c.block = block;
  // Integer division drops any remainder: a 1000-frame block gives 31 sub-blocks, with 8 frames
  // left over.
  c.sub_blocks = block / 32;
  c.latency_blocks = engine_latency_blocks(block);
  // The ring holds one block more than the latency; a zero block gives no ring and no instance.
  c.ring_blocks = block == 0 ? 0 : c.latency_blocks + 1;
  c.input_mask = input_mask;
  c.request_mask = request_mask;
  c.output_mask = output_mask;
  c.input_class = engine_mask_class(input_mask);
  c.request_class = engine_mask_class(request_mask);
  c.output_class = engine_mask_class(output_mask);
  c.input_height = engine_mask_has_height(input_mask);
  c.request_height = engine_mask_has_height(request_mask);
  c.output_height = engine_mask_has_height(output_mask);
  c.input_channels = channel_count_of(input_mask);
  c.request_channels = channel_count_of(request_mask);
  c.output_channels = channel_count_of(output_mask);
  c.instance_created = block != 0 ? 1 : 0;
  return c;
}

EngineDynamicParams compute_engine_dynamic_params(const EngineDeviceFlags& devices, std::uint32_t virtualizer_mode,
                                                  std::uint32_t room_preset, std::uint32_t hrtf_preset) {
  EngineDynamicParams p;
  const bool s = devices.stereo_device;
  const bool d = devices.dynamic_headphone;
  // The virtualizer counts as enabled (0) only on a stereo device with mode 0. Otherwise listening
  // mode 0 also needs a stereo device: for example, a non-stereo device with a dynamic headphone
  // gives mode 3.
  if (!s || virtualizer_mode != 0) {
    p.effective_virtualizer = 1;
    p.listening_mode = (s && d) ? 0 : 3;
  } else {
    p.effective_virtualizer = 0;
    p.listening_mode = d ? 0 : 3;
  }
  p.room_preset = room_preset;
  p.hrtf_preset = hrtf_preset;
  return p;
}

bool EngineParameterHandle::set_output_mode(std::uint32_t mode) {
  if (mode != 0 && mode != 1 && mode != 2 && mode != 4) return false;
  output_mode_ = mode;
  return true;
}

bool EngineParameterHandle::set_bit_depth(std::uint32_t format, std::uint32_t bits) {
  // Format 1 is the 24-in-32 format, so only it pairs with 24 bits.
  if (!((format == 0 && bits == 32) || (format == 1 && bits == 24))) return false;
  format_ = format;
  bits_ = bits;
  return true;
}

std::uint32_t EngineParameterHandle::processing_rate(std::uint32_t rate, std::uint32_t policy) {
  // The early return keeps the doubling loop from running on zero. Example: 44100 under policy 2
  // doubles to 88200; 192000 under policy 1 halves twice to 48000.
  if (rate == 0) return policy == 2 ? 96000u : 48000u;
  if (policy == 1) {
    while (rate > 48000) rate /= 2;
  } else if (policy == 2) {
    while (rate > 96000) rate /= 2;
    while (rate <= 48000) rate *= 2;
  }
  return rate;
}

void EngineParameterHandle::set_rate(std::uint32_t decoder_rate, std::uint32_t policy) {
  rate_ = processing_rate(decoder_rate, policy);
}

bool EngineParameterHandle::update(const EngineStaticConfig& stat, const EngineDynamicParams& dyn) {
  static_ = stat;
  // The first call always reports a change, even when the values equal the defaults; static values
  // are stored without comparison.
  const bool changed = !has_dynamic_ || !(dynamic_ == dyn);
  dynamic_ = dyn;
  has_dynamic_ = true;
  return changed;
}

}  // namespace arok
