/*
 * Splits a requested speaker mask between channels the dematrix recovers from the stream and
 * channels the upmixer adds, and pairs each height channel with the bed channel it is drawn from.
 */
#include "app/channel_routing.h"

namespace arok {

ChannelModes compute_channel_modes(bool carrier_found, SpeakerMask decoded_layout, SpeakerMask input_mask,
                                   SpeakerMask requested_mask) {
  ChannelModes modes;
  const SpeakerMask m = input_mask;
  const SpeakerMask r = requested_mask;
  const SpeakerMask h = decoded_layout;
  if (carrier_found) {
    modes.native = r & ~m;
    // A request beyond what the stream encodes: the extra channels come from
    // the upmixer, only the encoded ones from the dematrix.
    if (r != 0 && h != 0 && (h & ~r) == 0 && h != r) {
      modes.koromatic = r & ~h;
      modes.native = h & ~m;
    }
  } else {
    modes.koromatic = r & ~m;
  }
  return modes;
}

ChannelRouting compute_channel_routing(SpeakerMask native_mask, SpeakerMask input_mask) {
  ChannelRouting routing;
  for (const DematrixPair& p : kDematrixPairs) {
    // Pairs naming a slot past the speaker count are skipped, so the arrays are never indexed out
    // of range.
    if (p.height >= kSpeakerChannelCount || p.bed >= kSpeakerChannelCount) continue;
    if ((native_mask & speaker_bit(p.height)) == 0 || (input_mask & speaker_bit(p.bed)) == 0) {
      continue;
    }
    routing.height_from[p.height] = static_cast<std::int32_t>(p.bed);
    routing.bed_to[p.bed] = static_cast<std::int32_t>(p.height);
    routing.dematrix_sources |= speaker_bit(p.bed);
  }
  return routing;
}

}  // namespace arok
