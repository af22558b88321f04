// Small schema records for the SASC tests: one channel bed referenced by
// program 0 and one channel-bed SASC PDU with its plan requested.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "layout/speaker_channel.h"

namespace arok::sasc_test {

struct ChannelSpec {
  std::uint32_t id;
  std::uint32_t layer = 0;
  std::int32_t stream = -1;  // -1: the channel's position in the list
};

inline BedChannel make_channel(std::uint32_t id, std::uint32_t stream, std::uint32_t layer) {
  BedChannel c;
  c.channel_id = id;
  c.audio_stream = stream;
  c.layer = layer;
  return c;
}

// Schema with bed 0 = the given channels, program 0 referencing it, and a
// channel-bed SASC PDU (config flag set) over all layers up to source_layer.
inline StreamSchema bed_schema(std::initializer_list<ChannelSpec> channels, std::uint32_t source_layer = 3) {
  StreamSchema s;
  s.header_decoded = true;
  s.complete = true;
  SchemaBed bed;
  bed.type = kChannelBed;
  std::uint32_t position = 0;
  for (const ChannelSpec& c : channels) {
    bed.channels.push_back(make_channel(c.id, c.stream < 0 ? position : static_cast<std::uint32_t>(c.stream), c.layer));
    bed.layer_index = std::max(bed.layer_index, c.layer);
    ++position;
  }
  s.beds.push_back(bed);
  s.first_bed_channels = bed.channels;
  s.has_first_bed = true;
  SchemaProgram program;
  program.bed_refs.push_back(ElementRef{0, 0, {}});
  s.programs.push_back(program);
  s.program_count = 1;
  s.bed_count = 1;
  PduRecord pdu;
  pdu.type = static_cast<std::uint32_t>(PduType::sasc);
  pdu.header_value = kSascElementChannelBed;
  pdu.channel_bed_metadata = true;
  pdu.config_flag = true;
  pdu.element_bed_index = 0;
  pdu.element_source_layer = source_layer;
  pdu.element_resample_factor = 1;
  s.pdus.push_back(pdu);
  s.pdus_declared = 1;
  s.pdu_types = {pdu.type};
  return s;
}

inline BedChannel& channel(StreamSchema& s, std::uint32_t id) {
  for (BedChannel& c : s.beds[0].channels)
    if (c.channel_id == id) return c;
  return s.beds[0].channels.front();
}

inline PduRecord& sasc_pdu(StreamSchema& s) { return s.pdus.back(); }

inline PrefixedValue db(std::int32_t tenths) { return PrefixedValue{0, tenths}; }
inline constexpr PrefixedValue kMute{1, 0};

// round(10^(c / 200) x 2^23), evaluated here in double precision.
inline std::int64_t table_gain(int c) { return std::llround(std::pow(10.0, c / 200.0) * 8388608.0); }

// trunc(a x b / 2^23) for the modest values of the tests.
inline std::int64_t q23(std::int64_t a, std::int64_t b) { return a * b / 8388608; }

}  // namespace arok::sasc_test
