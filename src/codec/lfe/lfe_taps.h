// The fixed interpolation cascades that raise a low-rate LFE channel back to
// the output rate.
//
// Each stage upsamples by its factor M with a minimum-phase low-pass FIR whose
// polyphase branches each sum to 1, so a stage's DC gain is M and a constant
// input comes out unchanged in every phase. The tap values are format
// constants (designed by tools/lfe_taps_design.py, then frozen).
#pragma once

#include <cstdint>
#include <span>

namespace arok {

struct LfeStageDesign {
  std::uint32_t factor = 0;
  std::span<const float> taps;
};

// The stages for a total interpolation factor, in application order: factor 1
// has no stage (samples pass through); 40, 80, 160, 320 and 640 have their
// cascades. Returns false for any other factor.
[[nodiscard]] bool lfe_cascade_design(std::uint32_t factor, std::span<const LfeStageDesign>& stages);

}  // namespace arok
