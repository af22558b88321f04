/*
 * Couples buffer validation, the optional dematrix renderer and an optional caller-owned generator
 * into one render path. configure stores the descriptors before any other step. render_native
 * validates each block before dematrixing it, and render_generated hands slot filling to the
 * generator when one is attached.
 */
#include "engine/render_pipeline.h"

#include <cstring>

namespace arok {

bool RenderPipeline::configure(const EngineBufferDescriptor& input, const EngineBufferDescriptor& output,
                               const EngineExpectedFormat& expected, bool with_dematrix, std::string& error,
                               bool parse_in_background) {
  input_ = input;
  output_ = output;
  expected_ = expected;
  with_dematrix_ = with_dematrix;
  // Without a dematrix the descriptors are still stored, but dematrix_ is left unconfigured and
  // configure cannot fail.
  if (!with_dematrix) return true;
  DematrixConfig dc;
  dc.block = input.frames;
  dc.sample_rate = input.sample_rate;
  dc.input_mask = expected.input_mask;
  dc.output_mask = expected.output_mask;
  dc.parse_in_background = parse_in_background;
  return dematrix_.configure(dc, error);
}

int RenderPipeline::render_native(SpeakerMask& produced) {
  // Cleared first, so a failed validation or the no-dematrix path reports nothing produced.
  produced = 0;
  const int code = validate();
  if (code != kEngineBuffersOk) return code;
  if (!with_dematrix_) return kEngineBuffersOk;
  produced = dematrix_.render(input_.channels.data(), output_.channels.data());
  return kEngineBuffersOk;
}

SpeakerMask RenderPipeline::render_generated(SpeakerMask generated, SpeakerMask sources) {
  if (generator_ != nullptr) return generator_->render(generated, sources, output_.channels.data(), output_.frames);
  // In the fallback, only slots in `generated` that have a non-null buffer are zeroed, for
  // output_.frames samples each; `sources` is ignored.
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if ((generated & speaker_bit(s)) && output_.channels[s] != nullptr)
      std::memset(output_.channels[s], 0, output_.frames * sizeof(std::int32_t));
  return 0;
}

}  // namespace arok
