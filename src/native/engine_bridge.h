// The decoder instance's side of the rendering engine: fills the engine's
// configuration records from the instance's settings and open decisions,
// owns the engine objects, validates the buffers and calls the renderers in
// order for each block. It also keeps the values the verbose report prints.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine_config.h"
#include "engine/render_pipeline.h"
#include "engine/upmix/xinn_upmixer.h"
#include "layout/speaker_channel.h"

namespace arok {

// Settings of the parameter handle that only show up in reports.
struct NativeEngineSettings {
  std::uint32_t virtualizer_mode = 0;  // 0 = enabled, 1 = disabled
  std::uint32_t room_preset = 0;       // 0..3: HOME, CONCERT, LOUNGE, CINEMA
  std::uint32_t hrtf_preset = 0;       // 0..3: HPV2, GENERIC_1, GENERIC_2, GENERIC_3
};

// The "b7eeng_render" values: printed, not used for processing.
struct NativeRenderDescriptor {
  std::uint32_t input_rate = 0;
  SpeakerMask input_mask = 0;
  SpeakerMask output_mask = 0;
  SpeakerMask pruned_output_mask = 0;
  std::uint32_t input_block = 64;
  std::uint32_t output_parts = 1;
  std::uint32_t bits = 24;
  std::uint32_t pruned_output_count = 0;
  bool pruned_valid = false;
  std::uint32_t pruned_max_sample = 0;
  std::uint32_t pipeline_block = 0;
  std::uint32_t render_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::int32_t jni_max_output = 0;
  std::int32_t pop_return = 0;
  std::uint32_t output_info = 0;
  std::uint32_t max_output_info = 0;
};

// Everything the verbose report reads from the engine side in one place.
struct NativeEngineReport {
  EngineStaticConfig static_config;    // "b7eeng_static", masks, dims, heights
  EngineDynamicParams dynamic_params;  // "dynamic_params"
  EngineDeviceFlags devices;           // "runtime_devices"
  bool dynamic_request = false;        // virtualizer mode 0
  std::uint32_t runtime_virtualizer_mode = 0;
  std::uint32_t target_device = 0;
  bool is_abr = false;
  std::uint32_t output_audio_bits = 0;  // 0x0001 headphone | 0x0100 stereo device
  NativeRenderDescriptor render;        // "b7eeng_render"
};

// What the bridge needs to know about one open input.
struct NativeEngineSetup {
  std::uint32_t block = 0;
  std::uint32_t sample_rate = 0;
  SpeakerMask input_mask = 0;        // routed input slots
  SpeakerMask request_mask = 0;      // slots of the output order
  SpeakerMask output_mask = 0;       // slots with an output buffer
  bool with_dematrix = false;        // native and bridge paths
  bool native_path = false;          // native path without bridge (upmix output mask rule)
  std::uint32_t decimation = 1;      // 2 on the bridge at 96 kHz
  bool parse_in_background = false;  // sync blocks parsed on a worker thread
  // Per-slot buffers owned by the decoder instance (null = no buffer).
  std::array<std::int32_t*, kSpeakerChannelCount> inputs{};
  std::array<std::int32_t*, kSpeakerChannelCount> outputs{};
};

class NativeEngineBridge {
 public:
  NativeEngineBridge();
  ~NativeEngineBridge();
  NativeEngineBridge(const NativeEngineBridge&) = delete;
  NativeEngineBridge& operator=(const NativeEngineBridge&) = delete;

  // Static configuration from the masks and the block.
  void configure_static(const NativeEngineSetup& setup);
  // Both buffer descriptors and the expected format; builds the dematrix
  // when asked. False only when the dematrix cannot be configured.
  [[nodiscard]] bool create_render_pipeline(const NativeEngineSetup& setup, std::string& error);
  // Recomputes the dynamic parameters, pushes static and dynamic values into
  // the parameter handle (re-created when the output mode changes) and the
  // render descriptor. Returns whether the dynamic parameters changed.
  bool update_engine_parameters(const NativeEngineSettings& settings);
  // 0 or an engine buffer error code (EngineBufferError).
  int validate_buffers() const;
  // Validate, then dematrix one block; `produced` gets the produced slots.
  int render_native(SpeakerMask& produced);
  // Runs the upmixer for the generated slots G from the source slots S
  // (through the render pipeline's generator hook). Returns the slots filled.
  SpeakerMask render_upmix(SpeakerMask generated, SpeakerMask sources);
  // Samples clamped by the upmixer since the last call (counted once each).
  std::uint64_t take_upmix_clips();
  // Samples clamped by the dematrix since the pipeline was created.
  std::uint64_t dematrix_clips() const;

  // Destroys every engine object and resets the dynamic parameters.
  void close();

  bool open() const { return pipeline_ != nullptr; }
  const NativeEngineReport& report() const { return report_; }
  const RenderPipeline* pipeline() const { return pipeline_.get(); }
  const EngineParameterHandle* parameter_handle() const { return handle_.get(); }
  const XinnUpmixer& upmixer() const;

 private:
  class UpmixGenerator;

  NativeEngineSetup setup_;
  NativeEngineReport report_;
  std::unique_ptr<EngineParameterHandle> handle_;
  std::unique_ptr<RenderPipeline> pipeline_;
  std::unique_ptr<UpmixGenerator> generator_;
};

}  // namespace arok
