// Samples clamped to full scale, counted by the stage that clamped them, so
// that a run can say where it clipped.
#pragma once

#include <cstdint>

namespace arok {

struct ClipCounts {
  std::uint64_t upmix = 0;     // generated channels (upmixer, room reverberator)
  std::uint64_t render = 0;    // native render/dematrix output
  std::uint64_t gain = 0;      // headroom and output gains
  std::uint64_t binaural = 0;  // binaural rendering
  std::uint64_t output = 0;    // bit-depth conversion of the written PCM

  std::uint64_t total() const { return upmix + render + gain + binaural + output; }
  ClipCounts& operator+=(const ClipCounts& o) {
    upmix += o.upmix;
    render += o.render;
    gain += o.gain;
    binaural += o.binaural;
    output += o.output;
    return *this;
  }
};

}  // namespace arok
