// The stream schema at the start of every codec access unit's blob: header,
// programs, beds, object groups, switch groups, extension elements and the
// PDU list. Fields the decoder does not act on are read (their widths
// decide where everything else lies) but not kept.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/bitstream/pdu_record.h"

namespace arok {

// Reference from a program or switch-group element to a bed or object group.
struct ElementRef {
  uint32_t index = 0;
  uint32_t flag = 0;    // read only with extended_layout
  PrefixedValue value;  // read only with values_present
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

struct SchemaProgram {
  std::vector<ElementRef> bed_refs;
  std::vector<ElementRef> group_refs;
  std::vector<uint32_t> switch_group_refs;
  friend bool operator==(const SchemaProgram&, const SchemaProgram&) = default;
};

// Mono-top (channel 12) or stereo-top (channels 28, 29) downmix entry.
struct DownmixTopEntry {
  bool present = false;
  uint32_t kind = 0;
  std::vector<PrefixedValue> gains;  // gains in tenths of a decibel
  friend bool operator==(const DownmixTopEntry&, const DownmixTopEntry&) = default;
};

// Downmix data of one channel-bed channel; which parts can occur depends on
// the channel id. All gains are in tenths of a decibel.
struct BedChannelDownmix {
  static constexpr uint32_t kGain0Present = 1;
  static constexpr uint32_t kGain1Present = 2;
  uint32_t gain_flags = 0;
  // gains[k] holds gain k when bit k of gain_flags is set, else {0, 0}.
  std::array<PrefixedValue, 2> gains{};
  bool layout_independent_present = false;
  std::vector<PrefixedValue> layout_independent_gains;
  std::array<DownmixTopEntry, 2> mono_top{};    // channel 12
  std::array<DownmixTopEntry, 2> stereo_top{};  // channels 28, 29: low, high
  friend bool operator==(const BedChannelDownmix&, const BedChannelDownmix&) = default;
};

struct BedChannel {
  // Channel bed: speaker position 0..30. Scene bed: component index 0..15.
  uint32_t channel_id = 0;
  uint32_t audio_stream = 0;
  uint32_t layer = 0;
  PrefixedValue value;  // read only with values_present
  uint32_t flag = 0;
  bool downmix = false;
  BedChannelDownmix downmix_data;  // filled when downmix is set
  friend bool operator==(const BedChannel&, const BedChannel&) = default;
};

inline constexpr uint32_t kChannelBed = 0;
inline constexpr uint32_t kSceneBed = 1;

struct SchemaBed {
  uint32_t type = kChannelBed;
  // Channel bed: the bed's layer index L (0..3); channel layers are <= L.
  uint32_t layer_index = 0;
  // Channel bed: speakers in file order. Scene bed: 4, 9 or 16 components.
  std::vector<BedChannel> channels;
  friend bool operator==(const SchemaBed&, const SchemaBed&) = default;
};

// Series entries: entry 0 of a series is always coded; later entries are
// coded only when `coded` (absent entries carry nothing).
struct GainSeriesEntry {
  bool coded = false;
  bool small = false;
  int32_t delta = 0;    // small: 6-bit two's complement
  PrefixedValue value;  // not small: prefixed(10)
  friend bool operator==(const GainSeriesEntry&, const GainSeriesEntry&) = default;
};
struct PositionSeriesEntry {
  bool coded = false;
  bool small = false;  // small: three 4-bit deltas, else three full values
  std::array<int32_t, 3> values{};
  friend bool operator==(const PositionSeriesEntry&, const PositionSeriesEntry&) = default;
};
struct ZoneSeriesEntry {
  bool coded = false;
  std::array<uint32_t, 3> values{};
  friend bool operator==(const ZoneSeriesEntry&, const ZoneSeriesEntry&) = default;
};

// A metadata series at group or object level. `carried` says that the
// series' skip bit is part of the stream at this level; with `skip` set no
// entries follow (the series means default values); otherwise there are
// metadata_slots entries.
template <class Entry>
struct MetadataSeries {
  bool carried = false;
  bool skip = false;
  std::vector<Entry> entries;
  friend bool operator==(const MetadataSeries&, const MetadataSeries&) = default;
};

using GainSeries = MetadataSeries<GainSeriesEntry>;
using PositionSeries = MetadataSeries<PositionSeriesEntry>;
using ZoneSeries = MetadataSeries<ZoneSeriesEntry>;

struct SchemaObject {
  uint32_t audio_stream = 0;
  // Carried only when the group does not carry a series of the same kind
  // (gains additionally only with values_present).
  GainSeries gains;
  PositionSeries positions;
  ZoneSeries zones;
  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

struct ObjectGroup {
  // Group-level series; `carried` is the group's g, p and z flag.
  GainSeries gains;
  PositionSeries positions;
  ZoneSeries zones;
  std::vector<SchemaObject> objects;
  friend bool operator==(const ObjectGroup&, const ObjectGroup&) = default;
};

struct SwitchGroupElement {
  std::vector<ElementRef> group_refs;
  std::vector<ElementRef> bed_refs;
  friend bool operator==(const SwitchGroupElement&, const SwitchGroupElement&) = default;
};

struct SwitchGroup {
  std::vector<SwitchGroupElement> elements;
  friend bool operator==(const SwitchGroup&, const SwitchGroup&) = default;
};

enum class SchemaMode { full, delta };

// One parsed schema. Bit positions are those of the mode the schema was
// parsed in (each parse has its own record).
struct StreamSchema {
  bool header_decoded = false;
  bool complete = false;
  uint32_t codec_version = 0;
  uint32_t codec_profile = 0;
  uint32_t frame_length = 0;           // 0: not stated
  uint32_t metadata_slots = 1;         // 2^X
  uint32_t stream_index_bits = 0;      // e, width of audio stream indices
  uint32_t extension_length_bits = 0;  // w, width of extension-list lengths
  bool reuse_counts = false;
  bool values_present = false;
  bool extended_layout = false;
  bool coordinate_precision = false;  // 16-bit (true) or 8-bit coordinates
  bool has_coordinate_offset = false;
  std::array<int32_t, 3> coordinate_offset{};
  uint32_t program_count = 0;
  uint32_t bed_count = 0;
  uint32_t object_group_count = 0;
  uint32_t switch_group_count = 0;
  uint32_t program_a = 0;
  uint32_t program_b = 0;
  uint32_t extension_element_count = 0;
  std::vector<SchemaProgram> programs;
  std::vector<SchemaBed> beds;
  std::vector<BedChannel> first_bed_channels;  // copy of bed 0's channels
  bool has_first_bed = false;
  uint32_t bed_references = 0;  // program 0's bed reference count
  std::vector<ObjectGroup> object_groups;
  std::vector<SwitchGroup> switch_groups;
  uint32_t pdus_declared = 0;
  std::vector<uint32_t> pdu_types;  // every type code read
  std::vector<PduRecord> pdus;
  // Bit positions (64-bit so that no blob size can wrap them).
  std::vector<uint64_t> first_bed_channel_ends;  // after each bed-0 channel
  uint64_t schema_bits = 0;                      // 8 x blob length
  uint64_t consumed_bits = 0;                    // where the PDU list ended or stopped; 0 if not reached
  uint64_t header_bit = 0;                       // where the programs start
  uint64_t programs_bit = 0;                     // where the beds start
  uint64_t audio_bit_offset = 0;                 // where the PDU list starts

  friend bool operator==(const StreamSchema&, const StreamSchema&) = default;
};

// What a full-mode parse leaves for the delta-mode parses that follow.
struct SchemaState {
  bool valid = false;
  uint32_t stream_index_bits = 0;
  bool values_present = false;
  bool extended_layout = false;
  uint32_t program_count = 0;
  uint32_t bed_count = 0;
  uint32_t object_group_count = 0;
  uint32_t switch_group_count = 0;
  bool coordinate_precision = false;
  bool has_coordinate_offset = false;
  std::array<int32_t, 3> coordinate_offset{};
  uint32_t frame_length = 0;
  uint32_t pdus_declared = 0;
  std::vector<uint32_t> pdu_types;
  std::vector<PduRecord> pdus;
  uint32_t first_bed_channel_count = 0;
  uint32_t last_awc_stream_count = 0;
  uint64_t audio_bit_offset = 0;
};

// Parses the schema at bit 0 of `blob`. Returns false (header_decoded false)
// only when the header cannot be read; otherwise true, with `complete`
// telling whether every declared PDU was read. Produces no messages.
// `state` may be null. A full-mode parse that reaches the PDU list fills the
// state; delta mode reads it when the header's reuse_counts bit is set.
[[nodiscard]] bool parse_schema(std::span<const uint8_t> blob, SchemaMode mode, SchemaState* state, StreamSchema& out);

// Frame length of a 5-bit frame-length index that needs no further bits
// (every index except 2, 8, 15, 31 and the invalid 24..30); -1 otherwise.
int frame_length_of_index(uint32_t index);

}  // namespace arok
