// Scalable channel reconstruction (SASC): planning and applying the undo of
// a bed's downmix folds.
//
// A channel bed may travel as a compatible downmix (heights folded into the
// ear-level layer, that folded into stereo) plus the channels each fold
// removed. Both ends derive the fold weights from the bed's layout (the
// downmix rules), a table of default coefficients and the gains in the bed's
// channel metadata; plan_sasc turns a schema into one ordered list of
// weighted steps per PDU and apply_sasc_plan runs such a list backwards over
// the decoded streams of an access unit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/bitstream/stream_schema.h"
#include "codec/sasc/downmix_rules.h"

namespace arok {

inline constexpr std::int64_t kQ23One = 8388608;  // 1.0 in Q23

// One step of a plan: read src_stream, weight it by gain (Q23) and take it
// out of dst_stream; when both are the same stream, the step rescales it.
struct SascPlanEntry {
  std::uint32_t src_stream = 0;
  std::uint32_t dst_stream = 0;
  std::int32_t gain = 0;    // Q23
  std::uint32_t layer = 0;  // fold level that produced the step: 2, 1 or 0
  bool skip = false;        // step disabled (never set by the planner)

  friend bool operator==(const SascPlanEntry&, const SascPlanEntry&) = default;
};

using SascPlan = std::vector<SascPlanEntry>;

// Q23 gain of a value in tenths of a decibel; the marker kind (kind != 0)
// is mute and gives 0. Out-of-range intermediate products saturate at the
// signed 64-bit limits (no real stream comes near them).
std::int64_t db_to_gain_q23(PrefixedValue value);

using DownmixCoefficients = std::array<std::int64_t, kDownmixSlotCount>;
// The 111 default downmix coefficients (Q23), built once.
const DownmixCoefficients& default_downmix_coefficients();

// Where a bed is referenced together with a set of linked object groups:
// either directly by a program or by an element of one of its switch groups.
struct BedReferenceLocation {
  std::uint32_t program = 0;
  bool in_switch_group = false;
  std::uint32_t switch_group = 0;         // schema switch-group index
  std::uint32_t element = 0;              // element within that switch group
  const ElementRef* reference = nullptr;  // the bed's reference (its gain)
};

// Tries program_a, then programs 0, 1, 2, ...: a program matches when it
// references the bed and every linked group; otherwise one of its switch
// groups matches when an element references the bed and every linked group.
[[nodiscard]] bool find_bed_reference(const StreamSchema& schema, std::uint32_t bed_index,
                                      std::span<const std::uint32_t> linked_groups, BedReferenceLocation& location);

// Per-slot metadata of one object, expanded to metadata_slots entries.
struct ObjectMetadata {
  std::vector<std::int64_t> gains;              // Q23
  std::vector<std::array<float, 3>> positions;  // normalised coordinates
  std::vector<std::array<std::uint32_t, 3>> zones;
};

// Expands the object's gain, position and zone series (the group's series
// when the group carries one of that kind). False when the object does not
// exist, metadata_slots is 0, a series has the wrong length or its first
// entry is not coded.
[[nodiscard]] bool resolve_object_metadata(const StreamSchema& schema, std::uint32_t group_index,
                                           std::uint32_t object_index, ObjectMetadata& out);

// Checks every SASC PDU of the schema and rebuilds the plans of those whose
// config flag is set. plans is resized to the PDU count (one list per PDU,
// empty for other types; a SASC PDU with the flag clear keeps its list).
// highest_stream is set to -1: plans never reach beyond the declared
// streams. On failure error holds one message and the plans built so far
// (the failing one possibly partly filled) stay.
[[nodiscard]] bool plan_sasc(const StreamSchema& schema, std::vector<SascPlan>& plans, std::int64_t& highest_stream,
                             std::string& error);

// Runs a plan over samples [start, start + count) of the streams, from the
// last step to the first. A step whose layer is below layer_limit subtracts
// its weighted source from its destination (coefficient adjusted to the two
// streams' bit depths); a self-rescaling step runs only when it is not below
// the limit. No limit acts as 0 (only rescaling). 32-bit results wrap.
[[nodiscard]] bool apply_sasc_plan(std::span<std::vector<std::int32_t>> streams,
                                   std::span<const std::uint32_t> bit_depths, std::span<const SascPlanEntry> plan,
                                   std::uint64_t start, std::uint64_t count, std::optional<std::uint32_t> layer_limit,
                                   std::string& error);

// Whether an SCG level carries its stream map (an element without streams
// needs none).
[[nodiscard]] bool scg_level_has_stream_map(const ScgLevel& level);

// Audio streams named by the SCG stream maps of the schema's SASC PDUs
// (sorted, without repeats): the enhancement streams, which no bed channel
// or object names but which must still be decoded.
std::vector<std::uint32_t> sasc_enhancement_streams(const StreamSchema& schema);
// Whether any of those streams lies in [first, end).
[[nodiscard]] bool sasc_enhancement_stream_in_range(const StreamSchema& schema, std::uint64_t first, std::uint64_t end);

}  // namespace arok
