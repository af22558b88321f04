// The layout ids a carrier's layout instruction can carry: for each, the
// layout the decoder rebuilds, the channels the carrier itself holds, and
// whether the engine's block parser accepts the id. Decoder, engine and
// carrier writer all read this one table.
#pragma once

#include <cstdint>
#include <span>

#include "layout/speaker_channel.h"

namespace arok {

struct CarrierLayoutId {
  std::uint32_t id = 0;
  SpeakerMask decoded = 0;  // the layout rebuilt from the carrier
  SpeakerMask carrier = 0;  // the carrier's own channels; 0 when the id names none
  bool engine = false;      // the engine parses blocks that carry this id
};

// Every known id, in ascending order.
std::span<const CarrierLayoutId> carrier_layout_ids();

// The row of `id`, or nullptr for an id the table does not know.
const CarrierLayoutId* find_carrier_layout_id(std::uint32_t id);

}  // namespace arok
