/*
 * Connects a decoder instance to the rendering engine. configure_static records the static
 * configuration, create_render_pipeline builds the RenderPipeline and hands it the upmix
 * generator, update_engine_parameters recomputes the dynamic parameters and the report, and the
 * render calls forward to the pipeline. The UpmixGenerator lives as long as the bridge, so its
 * upmixer survives close() and pipeline rebuilds and is only reset. Until a pipeline exists,
 * validate_buffers and render_native return kEngineMissingDescriptor and render_upmix returns 0.
 */
#include "native/engine_bridge.h"

namespace arok {

// Feeds the generated slots of a block through the XinN upmixer. The engine
// is built lazily on the first block that needs it and rebuilt by prepare()
// whenever the source or output mask changes.
class NativeEngineBridge::UpmixGenerator final : public GeneratedSlotRenderer {
 public:
  // A slot counts in buffer_slots only when it has a non-null output pointer; that set, the
  // sources and native_path choose the upmixer's output mask. The result keeps only the generated
  // slots the upmixer reports as delivered, or is 0 when prepare fails.
  SpeakerMask render(SpeakerMask generated, SpeakerMask sources, std::int32_t* const* outputs,
                     std::uint32_t frames) override {
    UpmixSlotBuffers buffers{};
    SpeakerMask buffer_slots = 0;
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
      buffers[s] = outputs[s];
      if (outputs[s] != nullptr) buffer_slots |= speaker_bit(s);
    }
    UpmixBuildRequest request;
    request.source = sources;
    request.output = upmix_output_mask(sources, buffer_slots, native_path);
    // A decimation of 0 is read as 1, so the engine rate never divides by zero; for example, 96000
    // Hz with decimation 2 gives an engine rate of 48000 Hz.
    request.decimation = decimation == 0 ? 1 : decimation;
    request.engine_rate = rate / request.decimation;
    request.block_frames = block;
    request.room_preset = room_preset;
    // An engine that cannot be built writes silence into the generated slots.
    const bool built = upmixer.prepare(request);
    upmixer.process(buffers, generated, frames);
    return built ? (generated & upmixer.delivered_slots()) : 0;
  }

  XinnUpmixer upmixer;
  std::uint32_t rate = 0;
  std::uint32_t block = 0;
  std::uint32_t decimation = 1;
  std::uint32_t room_preset = 0;
  bool native_path = false;
};

// generator_ must exist before the body runs, because close() resets its upmixer; running close()
// here gives a new bridge the same defaults as a closed one.
NativeEngineBridge::NativeEngineBridge() : generator_(std::make_unique<UpmixGenerator>()) { close(); }
NativeEngineBridge::~NativeEngineBridge() = default;

const XinnUpmixer& NativeEngineBridge::upmixer() const { return generator_->upmixer; }

// Only the setup and the static configuration change here; no pipeline is built, so open() keeps
// its previous answer.
void NativeEngineBridge::configure_static(const NativeEngineSetup& setup) {
  setup_ = setup;
  report_.static_config =
      make_engine_static_config(setup.block, setup.input_mask, setup.request_mask, setup.output_mask);
}

bool NativeEngineBridge::create_render_pipeline(const NativeEngineSetup& setup, std::string& error) {
  setup_ = setup;
  EngineBufferDescriptor in;
  in.frames = setup.block;
  in.sample_rate = setup.sample_rate;
  in.bits_per_sample = 24;
  in.sample_format = kEngineSampleFormatInt24In32;
  in.channels = setup.inputs;
  EngineBufferDescriptor out = in;
  out.channels = setup.outputs;
  EngineExpectedFormat expected;
  expected.sample_rate = setup.sample_rate;
  expected.input_mask = setup.input_mask;
  expected.output_mask = setup.output_mask;
  pipeline_ = std::make_unique<RenderPipeline>();
  if (!pipeline_->configure(in, out, expected, setup.with_dematrix, error, setup.parse_in_background)) {
    // Dropping the failed pipeline keeps open() false, and later render calls return
    // kEngineMissingDescriptor instead of using a half-configured pipeline.
    pipeline_.reset();
    return false;
  }
  // The reset makes the next render prepare the upmixer again with the new rate, block and
  // decimation stored just below.
  generator_->upmixer.reset();
  // The instance applies its gains to the generated slots and clamps them
  // at its output; headroom can only help if the upmixer has not already
  // cut the overs off.
  generator_->upmixer.set_wide_output(true);
  generator_->rate = setup.sample_rate;
  generator_->block = setup.block;
  generator_->decimation = setup.decimation;
  generator_->native_path = setup.native_path;
  pipeline_->set_generator(generator_.get());
  return true;
}

bool NativeEngineBridge::update_engine_parameters(const NativeEngineSettings& settings) {
  const EngineDynamicParams dyn = compute_engine_dynamic_params(report_.devices, settings.virtualizer_mode,
                                                                settings.room_preset, settings.hrtf_preset);
  // changed compares every dynamic parameter, but only a change of room preset forces the upmixer
  // to be rebuilt.
  const bool changed = !(dyn == report_.dynamic_params);
  if (dyn.room_preset != report_.dynamic_params.room_preset) {
    // The room preset picks the upmixer's parameter set: rebuild on next use.
    generator_->upmixer.reset();
  }
  report_.dynamic_params = dyn;
  generator_->room_preset = settings.room_preset;

  report_.runtime_virtualizer_mode = settings.virtualizer_mode;
  report_.dynamic_request = settings.virtualizer_mode == 0;
  report_.output_audio_bits = (report_.devices.headphone ? 0x0001u : 0u) |
                              (report_.devices.stereo_device ? 0x0100u : 0u);
  report_.target_device = 0;
  report_.is_abr = false;

  const std::uint32_t block = setup_.block;
  // With block 0, meaning no setup has been given, the parameter handle is neither created nor
  // updated; the render descriptor below is still filled.
  if (block != 0) {
    constexpr std::uint32_t kOutputMode = 0;
    // The handle is recreated only when it is missing or its output mode is not 0; otherwise the
    // existing handle just receives the new rate and parameters.
    if (handle_ == nullptr || handle_->output_mode() != kOutputMode) {
      handle_ = std::make_unique<EngineParameterHandle>();
      // Both are settings the handle always accepts (mode 0, 24 bits in
      // format 1); the result of this call is whether anything changed.
      static_cast<void>(handle_->set_output_mode(kOutputMode));
      static_cast<void>(handle_->set_bit_depth(kEngineSampleFormatInt24In32, 24));
    }
    handle_->set_rate(setup_.sample_rate, 0);
    handle_->update(report_.static_config, dyn);
  }

  // Informational render descriptor: sizes in bytes of 24-bit frames.
  NativeRenderDescriptor& r = report_.render;
  r = NativeRenderDescriptor{};
  r.input_rate = setup_.sample_rate;
  r.input_mask = setup_.input_mask;
  r.output_mask = setup_.request_mask;
  r.pruned_output_mask = 0;
  r.input_block = 64;
  r.output_parts = 1;
  r.bits = 24;
  r.pruned_output_count = channel_count_of(r.pruned_output_mask);
  r.pruned_valid = false;
  r.pruned_max_sample = 0;
  r.pipeline_block = block;
  const std::uint32_t in_ch = channel_count_of(setup_.input_mask);
  const std::uint32_t req_ch = channel_count_of(setup_.request_mask);
  const std::uint32_t out_ch = channel_count_of(setup_.output_mask);
  // Each 24-bit sample takes 3 bytes; for example, 64 input frames over 6 input channels give 64 *
  // 6 * 3 = 1152 bytes.
  r.render_bytes = r.input_block * in_ch * 3;
  r.max_output_bytes = block * out_ch * 3;
  r.jni_max_output = static_cast<std::int32_t>(block * req_ch * 3);
  r.pop_return = 0;
  r.output_info = setup_.request_mask;
  r.max_output_info = setup_.output_mask;
  return changed;
}

int NativeEngineBridge::validate_buffers() const {
  if (pipeline_ == nullptr) return kEngineMissingDescriptor;
  return pipeline_->validate();
}

int NativeEngineBridge::render_native(SpeakerMask& produced) {
  produced = 0;
  if (pipeline_ == nullptr) return kEngineMissingDescriptor;
  return pipeline_->render_native(produced);
}

std::uint64_t NativeEngineBridge::take_upmix_clips() { return generator_->upmixer.take_clipped_samples(); }

std::uint64_t NativeEngineBridge::dematrix_clips() const {
  // Gives 0 when there is no pipeline or the pipeline was built without a dematrix.
  return pipeline_ != nullptr && pipeline_->has_dematrix() ? pipeline_->dematrix().clipped_samples() : 0;
}

SpeakerMask NativeEngineBridge::render_upmix(SpeakerMask generated, SpeakerMask sources) {
  if (pipeline_ == nullptr || generated == 0) return 0;
  return pipeline_->render_generated(generated, sources);
}

void NativeEngineBridge::close() {
  handle_.reset();
  pipeline_.reset();
  generator_->upmixer.reset();
  // Draining the clip counter keeps clips from the previous input out of the next take_upmix_clips
  // result.
  generator_->upmixer.take_clipped_samples();
  setup_ = NativeEngineSetup{};
  report_ = NativeEngineReport{};
  // These defaults are set after the report is cleared, so every closed or new bridge reports the
  // same starting dynamic parameters.
  report_.dynamic_params.effective_virtualizer = 1;
  report_.dynamic_params.listening_mode = 2;
  report_.dynamic_params.room_preset = 0;
  report_.dynamic_params.hrtf_preset = 0;
}

}  // namespace arok
