// Render pipeline: the buffer descriptors of one decoder instance, validated
// before every native render, the dematrix renderer, and the point where
// generated (upmixed) slots are requested.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dematrix_renderer.h"
#include "engine/engine_config.h"

namespace arok {

// Fills slots that neither the input nor the dematrix provides (the XinN
// upmixer implements this). `generated` lists the slots to fill, `sources`
// the slots whose output buffers hold the material to derive them from.
// Returns the slots actually filled.
class GeneratedSlotRenderer {
 public:
  virtual ~GeneratedSlotRenderer() = default;
  virtual SpeakerMask render(SpeakerMask generated, SpeakerMask sources, std::int32_t* const* outputs,
                             std::uint32_t frames) = 0;
};

class RenderPipeline {
 public:
  // Keeps both descriptors and the expected format; builds the dematrix when
  // `with_dematrix` (native and bridge paths).
  // `parse_in_background` hands the dematrix's block parsing to a worker
  // thread (see DematrixConfig).
  [[nodiscard]] bool configure(const EngineBufferDescriptor& input, const EngineBufferDescriptor& output,
                               const EngineExpectedFormat& expected, bool with_dematrix, std::string& error,
                               bool parse_in_background = false);

  EngineBufferDescriptor& input() { return input_; }
  EngineBufferDescriptor& output() { return output_; }
  [[nodiscard]] int validate() const { return validate_buffers(&input_, &output_, expected_); }

  // Validates, then dematrixes one block from the input into the output
  // buffers. Returns 0 and the produced-slot mask, or the validation code.
  [[nodiscard]] int render_native(SpeakerMask& produced);

  // The generator is owned by the caller; null detaches it.
  void set_generator(GeneratedSlotRenderer* generator) { generator_ = generator; }
  // Requests the generated slots. Without a generator they stay silent
  // (their output buffers are zeroed) and nothing is reported as filled.
  SpeakerMask render_generated(SpeakerMask generated, SpeakerMask sources);

  std::uint32_t latency_blocks() const { return engine_latency_blocks(input_.frames); }
  const DematrixRenderer& dematrix() const { return dematrix_; }
  [[nodiscard]] bool has_dematrix() const { return with_dematrix_; }

 private:
  EngineBufferDescriptor input_;
  EngineBufferDescriptor output_;
  EngineExpectedFormat expected_;
  bool with_dematrix_ = false;
  DematrixRenderer dematrix_;
  GeneratedSlotRenderer* generator_ = nullptr;
};

}  // namespace arok
