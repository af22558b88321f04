// Pieces of the codec road that do not need the codec itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/options.h"
#include "layout/speaker_channel.h"

namespace arok {

// The layout a codec stream carries: its declared layout when present and
// non-zero, else the channels of bed 0 (ids of 32 and above ignored), else 0.
SpeakerMask codec_stream_layout(bool has_declared_layout, SpeakerMask declared_layout, bool has_first_bed,
                                std::span<const std::uint32_t> first_bed_channel_ids);

// The settings lines printed after the verbose codec probe report.
std::string codec_verbose_settings(const Options& options);

// Float in the general form with up to six significant digits ("0", "2.5").
std::string format_general(float value);

}  // namespace arok
