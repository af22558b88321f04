// Requested output layouts ("--dsp-output-channels" / "--dsp-output-layout"):
// parsing, and the acceptance tests and messages of the two decoder roads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "layout/speaker_channel.h"

namespace arok {

struct OutputLayoutRequest {
  bool explicit_request = false;   // false: automatic
  bool legacy_count = false;       // the text was a legacy channel count 1..14
  std::int32_t channel_count = 0;  // the count given, or the bits of mask
  SpeakerMask mask = 0;
  bool resolved = false;  // mask is valid
  std::string text;       // as typed
};

// Parses a layout name, a numeric mask ("0x..", octal with a leading 0, or
// decimal) or a legacy channel count. On failure fills error and returns false.
[[nodiscard]] bool parse_output_layout(std::string_view text, OutputLayoutRequest& request, std::string& error);

// Layout meant by a legacy channel count 1..14; 0 for any other count.
SpeakerMask legacy_layout_for_count(std::int64_t count);

// Codec road: nearest layout its object renderer supports (0 when none).
SpeakerMask closest_supported_layout(SpeakerMask mask);
[[nodiscard]] bool is_supported_layout(SpeakerMask mask);
std::string invalid_layout_message(SpeakerMask mask);
std::string remap_refused_message(SpeakerMask stream_mask, SpeakerMask requested_mask);

// Native road: masks up to channel 14 only.
inline constexpr SpeakerMask kNativeMaxOutputLayout = 0x7FFF;
[[nodiscard]] bool is_native_output_mask(SpeakerMask mask);
// Whether the upmixer can grow the layout a stream encodes into the request.
[[nodiscard]] bool can_expand_layout(SpeakerMask stream_mask, SpeakerMask requested_mask);
std::string native_layout_message(SpeakerMask requested_mask, SpeakerMask stream_mask, std::uint32_t input_channels);

}  // namespace arok
