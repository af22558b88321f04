/*
 * Works out which speaker layout a codec stream carries and builds the settings lines printed
 * after a verbose codec probe, without touching the codec.
 */
#include <cstdio>

#include "app/codec_road.h"

namespace arok {

SpeakerMask codec_stream_layout(bool has_declared_layout, SpeakerMask declared_layout, bool has_first_bed,
                                std::span<const std::uint32_t> first_bed_channel_ids) {
  // A declared layout of zero is treated as absent, so the bed is consulted instead.
  if (has_declared_layout && declared_layout != 0) return declared_layout;
  if (!has_first_bed) return 0;
  SpeakerMask mask = 0;
  for (std::uint32_t id : first_bed_channel_ids) {
    // Ids 32 and above set no bit; for example ids {0, 1, 5} give 1 + 2 + 32 = 0x23.
    if (id < 32) mask |= SpeakerMask{1} << id;
  }
  return mask;
}

std::string format_general(float value) {
  char buf[64];
  // %g drops trailing zeros and switches to exponent form for very large or very small magnitudes,
  // so 2.5f prints as 2.5 and 0 as 0.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
  return buf;
}

std::string codec_verbose_settings(const Options& o) {
  std::string out = "dsp_headroom_db=" + format_general(o.dsp_headroom_db) + "\n";
  if (o.output_layout.explicit_request) {
    char hex[16];
    // The mask is written in lower-case hex with no leading zeros, after the literal 0x.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(o.output_layout.mask));
    out += "dsp_output_layout_request=" + o.output_layout.text + " mask=0x" + hex + "\n";
  }
  out += "binaural=" + std::string(o.binaural ? "1" : "0") + " room_preset=" + std::to_string(o.room_preset) +
         " hrtf_preset=" + std::to_string(o.hrtf_preset) + "\n";
  if (o.binaural) {
    out += "binaural_renderer=original_koro_ahp_ir room_preset=" + std::to_string(o.room_preset) +
           " hrtf_bank=" + (o.hrtf_preset == 0 ? "HPv2" : "Generic2") + "\n";
  }
  return out;
}

}  // namespace arok
