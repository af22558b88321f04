/*
 * Builds the schema fixtures that the bitstream tests write and parse back: several hand-built
 * StreamSchema cases, downmix data for bed channels, and the schema a parse of a written blob
 * should yield. Each case builder fills a StreamSchema field by field with small local helpers,
 * then calls finalize_schema. A failure there is recorded through EXPECT_TRUE, which does not stop
 * the test, and the schema is still returned. all_cases labels each builder's output so tests can
 * loop over them. write_or_die wraps write_schema_blob the same way, and expected_parse merges an
 * input schema with the SchemaLayout that the writer reported.
 */
#include "schema_fixtures.h"

#include <gtest/gtest.h>

#include "codec/bitstream/schema_tables.h"

namespace arok::test {

// The result depends on downmix_shape(id). A mono-top or stereo-top shape fills only that array
// and returns at once. Any other shape sets gain0, gain1 and layout-independent gains as the shape
// allows, with `variant` deciding which are left out. For a mono-top id, variant 0 gives kinds 0
// and 1, and variant 1 gives only kind 2.
BedChannelDownmix downmix_for(uint32_t id, int variant) {
  BedChannelDownmix d;
  const DownmixShape shape = downmix_shape(id);
  if (shape.mono_top) {
    // Kinds 0 (4 gains) and 1 (3 gains), or 2 (1 gain) and absent.
    const uint32_t kinds[2] = {variant % 2 == 0 ? 0u : 2u, 1u};
    for (int k = 0; k < 2; ++k) {
      // Odd variants stop after the first entry, so mono_top[1] keeps its default state. Gain
      // values are g*10-256+k, so k=1, g=2 gives -235.
      if (variant % 2 == 1 && k == 1) break;
      d.mono_top[k].present = true;
      d.mono_top[k].kind = kinds[k];
      for (uint32_t g = 0; g < mono_top_gain_count(kinds[k]); ++g)
        d.mono_top[k].gains.push_back(pv(static_cast<int32_t>(g * 10) - 256 + k));
    }
    return d;
  }
  if (shape.stereo_top) {
    // Both stereo-top entries are always present. The first entry's kind follows parity, and the
    // second's gain 0 is a marker while the rest are 256-g.
    const uint32_t kinds[2] = {variant % 2 == 0 ? 0u : 3u, 2u};
    for (int k = 0; k < 2; ++k) {
      d.stereo_top[k].present = true;
      d.stereo_top[k].kind = kinds[k];
      for (uint32_t g = 0; g < stereo_top_gain_count(kinds[k]); ++g)
        d.stereo_top[k].gains.push_back(g == 0 && k == 1 ? marker() : pv(256 - static_cast<int32_t>(g)));
    }
    return d;
  }
  // variant % 3 picks what drops out: 2 omits gain0, 1 omits gain1, and 0 keeps both. For example,
  // id 4 with variant 5 has no gain0, a marker for gain1, and no layout-independent gains, because
  // 5 is odd.
  if (shape.gain0 && variant % 3 != 2) {
    d.gain_flags |= BedChannelDownmix::kGain0Present;
    d.gains[0] = pv(-static_cast<int32_t>(id) - 1);
  }
  if (shape.gain1 && variant % 3 != 1) {
    d.gain_flags |= BedChannelDownmix::kGain1Present;
    d.gains[1] = variant % 2 ? marker() : pv(static_cast<int32_t>(id) * 7);
  }
  if (shape.layout_independent_gains > 0 && variant % 2 == 0) {
    d.layout_independent_present = true;
    for (uint32_t g = 0; g < shape.layout_independent_gains; ++g)
      d.layout_independent_gains.push_back(pv(static_cast<int32_t>(g) - 3));
  }
  return d;
}

namespace {

// Layer defaults to 0, as the scene beds and most fixture channels need.
BedChannel channel(uint32_t id, uint32_t stream, uint32_t layer = 0) {
  BedChannel c;
  c.channel_id = id;
  c.audio_stream = stream;
  c.layer = layer;
  return c;
}

// Streams are numbered consecutively in list order, not by channel id. Order {8, 0, 7} from stream
// 5 maps channel 8 to stream 5, channel 0 to 6 and channel 7 to 7.
SchemaBed scene(const std::vector<uint32_t>& order, uint32_t first_stream) {
  SchemaBed b;
  b.type = kSceneBed;
  for (size_t k = 0; k < order.size(); ++k)
    b.channels.push_back(channel(order[k], first_stream + static_cast<uint32_t>(k)));
  return b;
}

PduRecord pdu(PduType type, uint32_t streams = 0) {
  PduRecord p;
  p.type = static_cast<uint32_t>(type);
  p.audio_stream_count = streams;
  return p;
}

// The byte count is rounded up and the unused high bits of the last byte are cleared. For 300 bits
// this gives 38 bytes with the last masked to 0x0F. For 256 bits nothing is masked, and 0 bits
// leaves the vector empty without touching back().
PduRecord with_payload(PduRecord p, uint64_t bits, uint8_t seed) {
  p.payload_bits = bits;
  p.payload_data = pattern_bytes(static_cast<size_t>((bits + 7) / 8), seed);
  if (bits % 8) p.payload_data.back() &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  return p;
}

ScgLevel level(std::vector<bool> enabled) {
  ScgLevel l;
  l.enabled = std::move(enabled);
  return l;
}

template <class Entry>
MetadataSeries<Entry> carried_series(std::vector<Entry> entries) {
  MetadataSeries<Entry> s;
  s.carried = true;
  s.entries = std::move(entries);
  return s;
}

// The series is marked carried and skipped with no entries, unlike carried_series, which leaves
// skip unset.
template <class Entry>
MetadataSeries<Entry> skipped_series() {
  MetadataSeries<Entry> s;
  s.carried = true;
  s.skip = true;
  return s;
}

// Full entries hold a PrefixedValue with the second flag false. Small entries hold the plain
// integer with that flag true and an empty PrefixedValue.
GainSeriesEntry gain_full(PrefixedValue v) { return GainSeriesEntry{true, false, 0, v}; }
GainSeriesEntry gain_small(int32_t d) { return GainSeriesEntry{true, true, d, {}}; }
PositionSeriesEntry pos_full(int32_t a, int32_t b, int32_t c) { return PositionSeriesEntry{true, false, {a, b, c}}; }
PositionSeriesEntry pos_small(int32_t a, int32_t b, int32_t c) { return PositionSeriesEntry{true, true, {a, b, c}}; }
ZoneSeriesEntry zone(uint32_t a, uint32_t b, uint32_t c) { return ZoneSeriesEntry{true, {a, b, c}}; }

}  // namespace

// `e` becomes stream_index_bits and `w` becomes extension_length_bits, so all_cases can run the
// same content at several widths.
StreamSchema beds_case(uint32_t e, uint32_t w) {
  StreamSchema s;
  s.codec_version = 2;
  s.codec_profile = 1;
  s.frame_length = 1024;
  s.metadata_slots = 1;
  s.stream_index_bits = e;
  s.extension_length_bits = w;
  s.values_present = true;
  s.extended_layout = true;

  // Bed 0: every speaker position, each with its downmix data.
  SchemaBed all;
  // Ids 0..30 each use the stream equal to the id. Multiples of 5 get a marker value and odd ids
  // set flag. Ids 6, 13, 20 and 27 have no downmix, and the others pass their id as the variant.
  for (uint32_t id = 0; id <= 30; ++id) {
    BedChannel c = channel(id, id);
    c.value = id % 5 == 0 ? marker() : pv(static_cast<int32_t>(id) * 33 - 500);
    c.flag = id & 1u;
    c.downmix = id % 7 != 6;
    if (c.downmix) c.downmix_data = downmix_for(id, static_cast<int>(id));
    all.channels.push_back(c);
  }
  s.beds.push_back(all);
  // Bed 1: layer-3 bed whose channels use 2-bit layer fields.
  SchemaBed layered;
  layered.layer_index = 3;
  // Id 12 appears twice and id 20 carries no downmix. Streams run 31 down to 27, and layers cycle
  // 0,1,2,3,0.
  const uint32_t ids[] = {12, 28, 29, 20, 12};
  for (uint32_t k = 0; k < 5; ++k) {
    BedChannel c = channel(ids[k], 31 - k, k % 4);
    c.downmix = ids[k] != 20;
    if (c.downmix) c.downmix_data = downmix_for(ids[k], static_cast<int>(k));
    c.value = pv(static_cast<int32_t>(k));
    layered.channels.push_back(c);
  }
  s.beds.push_back(layered);
  // Bed 2: layer-1 bed (1-bit layer fields).
  SchemaBed one;
  one.layer_index = 1;
  one.channels = {channel(0, 3, 1), channel(1, 4, 0)};
  s.beds.push_back(one);
  // These three scene beds have 9, 16 and 4 channels, on streams 5..13, 1..16 and 27..30.
  s.beds.push_back(scene({8, 0, 7, 1, 6, 2, 5, 3, 4}, 5));
  s.beds.push_back(scene({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 1));
  s.beds.push_back(scene({0, 1, 2, 3}, 27));

  ObjectGroup g;
  g.objects.resize(2);
  g.objects[0].audio_stream = 17;
  g.objects[1].audio_stream = 18;
  for (SchemaObject& o : g.objects) {
    o.gains = carried_series<GainSeriesEntry>({gain_full(pv(-40))});
    o.positions = carried_series<PositionSeriesEntry>({pos_full(-128, 0, 127)});
    o.zones = skipped_series<ZoneSeriesEntry>();
  }
  s.object_groups.push_back(g);

  SchemaProgram p0;
  // The bed refs point at beds 0, 2 and 5, and the last one is a scene bed.
  p0.bed_refs = {ElementRef{0, 1, pv(-30)}, ElementRef{2, 0, marker()}, ElementRef{5, 1, pv(1024)}};
  p0.group_refs = {ElementRef{0, 0, pv(0)}};
  p0.switch_group_refs = {0};
  SchemaProgram p1;
  p1.bed_refs = {ElementRef{3, 0, pv(-1024)}};
  s.programs = {p0, p1, SchemaProgram{}};
  s.program_a = 2;
  s.program_b = 1;

  SwitchGroup sg;
  sg.elements.resize(2);
  sg.elements[0].bed_refs = {ElementRef{1, 1, pv(5)}};
  sg.elements[0].group_refs = {ElementRef{0, 0, pv(-5)}};
  sg.elements[1].bed_refs = {ElementRef{4, 0, pv(0)}, ElementRef{0, 1, marker()}};
  s.switch_groups.push_back(sg);

  std::string error;
  PduRecord awc_lossless = pdu(PduType::awc, 2);
  awc_lossless.lossless = 1;
  awc_lossless.header_flag1 = 1;
  awc_lossless.header_value = 1;
  // Every parameter list given to set_awc_parameter_block has as many values as the record's
  // stream count, here 2, and 3 on the next call.
  EXPECT_TRUE(set_awc_parameter_block(awc_lossless, 0x1A5, {3, 15}, error)) << error;
  PduRecord awc_transparent = pdu(PduType::awc, 3);
  EXPECT_TRUE(set_awc_parameter_block(awc_transparent, 0xC3, {0xABC, 1, 0xFFF}, error)) << error;
  PduRecord awc_coded = with_payload(pdu(PduType::awc, 1), 300, 7);
  awc_coded.lossless = 1;
  PduRecord external = with_payload(pdu(PduType::external, 1), 1, 1);
  PduRecord lfe4 = with_payload(pdu(PduType::lfe, 1), 256, 9);
  lfe4.lossless = 1;
  lfe4.header_value = 4;
  PduRecord lfe = with_payload(pdu(PduType::lfe, 2), 257, 11);
  PduRecord pcc = with_payload(pdu(PduType::pcc), 768, 13);
  pcc.bed_index = 5;
  pcc.source_layer = 1;
  pcc.target_layer = 3;
  PduRecord poc = with_payload(pdu(PduType::poc, 2), 769, 15);
  poc.bed_index = 2;
  poc.target_layer = 2;
  std::vector<PduRecord> accs;
  // This makes three acc records for factors 1, 2 and 4, with payloads of 9, 10 and 12 bits seeded
  // by the factor, and bed_index equal to the factor.
  for (uint32_t f : {1u, 2u, 4u}) {
    PduRecord acc = with_payload(pdu(PduType::acc), 8 + f, static_cast<uint8_t>(f));
    acc.bed_index = f;
    acc.source_layer = 2;
    acc.target_layer = 1;
    acc.resample_factor = f;
    accs.push_back(acc);
  }
  PduRecord ext = pdu(PduType::ext, 2);
  ext.header_value = 1234567;
  ext.lossless = 5;  // ext_stream_bits
  // Streams before the SASC elements: 2+3+1+1+1+2+2+2 = 14.
  PduRecord sasc_bed = pdu(PduType::sasc);
  sasc_bed.header_value = kSascElementChannelBed;
  sasc_bed.element_bed_index = 1;
  sasc_bed.element_source_layer = 2;
  sasc_bed.config_flag = true;
  sasc_bed.mode_flag = true;
  sasc_bed.element_object_groups = {0};
  sasc_bed.element_resample_factor = 2;
  sasc_bed.scg_levels = {level({true, true, true}), level({true, false, true})};
  PduRecord sasc_scene = pdu(PduType::sasc);
  sasc_scene.header_value = kSascElementBed;
  sasc_scene.element_bed_index = 3;
  sasc_scene.element_resample_factor = 4;
  sasc_scene.scg_levels = {level({false, true, false, true, true, false, false, false, true})};
  PduRecord sasc_group = pdu(PduType::sasc);
  sasc_group.header_value = kSascElementObjectGroup;
  sasc_group.object_group_index = 0;
  sasc_group.element_resample_factor = 1;
  // expected_parse matches layout.payload_offsets to pdus by position, so reordering this list
  // changes which offset each record is checked against.
  s.pdus = {awc_lossless, awc_transparent, awc_coded, external, lfe4, lfe, pcc, poc};
  s.pdus.insert(s.pdus.end(), accs.begin(), accs.end());
  s.pdus.push_back(ext);
  s.pdus.push_back(sasc_bed);
  s.pdus.push_back(sasc_scene);
  s.pdus.push_back(sasc_group);
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

StreamSchema objects_case(uint32_t w) {
  StreamSchema s;
  s.frame_length = 402;
  s.metadata_slots = 4;
  s.stream_index_bits = 4;
  s.extension_length_bits = w;
  s.values_present = true;
  s.coordinate_precision = true;
  s.has_coordinate_offset = true;
  // The offset uses both 16-bit extremes and zero.
  s.coordinate_offset = {-32768, 0, 32767};

  SchemaBed b;
  b.channels = {channel(0, 0), channel(1, 1)};
  s.beds.push_back(b);

  // Group 0 carries gains and a skipped zone series; its objects carry
  // their own positions.
  ObjectGroup g0;
  // Every carried, non-skipped series in these cases has one entry per metadata slot: four here,
  // one in beds_case and 128 in wide_series_case.
  g0.gains =
      carried_series<GainSeriesEntry>({gain_full(pv(-60)), GainSeriesEntry{}, gain_small(-32), gain_full(marker())});
  g0.zones = skipped_series<ZoneSeriesEntry>();
  for (uint32_t k = 0; k < 3; ++k) {
    SchemaObject o;
    o.audio_stream = 2 + k;
    o.positions.carried = true;
    // Only the middle object skips its position series. The other two carry four entries,
    // including one default entry.
    if (k == 1) {
      o.positions.skip = true;
    } else {
      o.positions.entries = {pos_full(-32768, 100, 32767), pos_small(-8, 7, 0), PositionSeriesEntry{},
                             pos_full(1, 2, 3)};
    }
    g0.objects.push_back(o);
  }
  s.object_groups.push_back(g0);
  // Group 1 carries nothing: every object has its own series.
  ObjectGroup g1;
  for (uint32_t k = 0; k < 2; ++k) {
    SchemaObject o;
    o.audio_stream = 5 + k;
    o.gains = k == 0 ? carried_series<GainSeriesEntry>(
                           {gain_full(pv(1024)), gain_small(31), gain_small(0), GainSeriesEntry{}})
                     : skipped_series<GainSeriesEntry>();
    o.positions = carried_series<PositionSeriesEntry>(
        {pos_full(5, 6, 7), pos_full(-1, -1, -1), pos_small(1, 1, 1), pos_small(-1, 0, 1)});
    o.zones = carried_series<ZoneSeriesEntry>({zone(9, 9, 9), zone(8, 8, 8), zone(7, 7, 7), zone(6, 6, 6)});
    g1.objects.push_back(o);
  }
  s.object_groups.push_back(g1);
  // sasc_empty and the program's first group ref both use index 2, the group with no objects.
  s.object_groups.push_back(ObjectGroup{});  // a group without objects

  SchemaProgram p;
  p.bed_refs = {ElementRef{0, 0, pv(-10)}};
  p.group_refs = {ElementRef{2, 0, pv(3)}, ElementRef{0, 0, marker()}, ElementRef{1, 0, pv(0)}};
  s.programs.push_back(p);

  std::string error;
  PduRecord awc = pdu(PduType::awc, 7);
  awc.lossless = 1;
  EXPECT_TRUE(set_awc_parameter_block(awc, 511, {0, 1, 2, 3, 4, 5, 15}, error)) << error;
  PduRecord sasc = pdu(PduType::sasc);
  sasc.header_value = kSascElementObjectGroup;
  sasc.object_group_index = 1;
  sasc.element_resample_factor = 2;
  sasc.scg_levels = {level({true, false})};
  PduRecord sasc_empty = pdu(PduType::sasc);
  sasc_empty.header_value = kSascElementObjectGroup;
  sasc_empty.object_group_index = 2;
  sasc_empty.element_resample_factor = 4;
  // Two levels with empty enabled lists are attached to the group that has no objects.
  sasc_empty.scg_levels = {level({}), level({})};
  s.pdus = {awc, sasc, sasc_empty};
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

StreamSchema wide_series_case() {
  StreamSchema s;
  s.frame_length = 1920;
  s.metadata_slots = 128;
  s.stream_index_bits = 3;
  s.extended_layout = true;
  ObjectGroup g;
  g.positions.carried = true;
  for (uint32_t k = 0; k < 128; ++k) {
    // Entries cycle by k % 3 after a full first entry. For example, k=3 gives small(-8,7,3), k=4
    // gives full(-60,1,-1), and k=5 gives a default entry.
    if (k == 0) g.positions.entries.push_back(pos_full(-128, 127, 0));
    else if (k % 3 == 0) g.positions.entries.push_back(pos_small(-8, 7, static_cast<int32_t>(k % 8)));
    else if (k % 3 == 1) g.positions.entries.push_back(pos_full(static_cast<int32_t>(k) - 64, 1, -1));
    else g.positions.entries.push_back(PositionSeriesEntry{});
  }
  SchemaObject o;
  o.audio_stream = 7;
  // There are 128 default zone entries, and only the first and last are filled in.
  o.zones = carried_series<ZoneSeriesEntry>(std::vector<ZoneSeriesEntry>(128));
  o.zones.entries[0] = zone(1, 2, 3);
  o.zones.entries[127] = zone(4, 5, 6);
  g.objects.push_back(o);
  s.object_groups.push_back(g);
  s.programs.resize(1);
  // The ref's PrefixedValue is value-initialized rather than built with pv or marker.
  s.programs[0].group_refs = {ElementRef{0, 1, {}}};
  s.pdus = {with_payload(pdu(PduType::external, 8), 40, 3)};
  std::string error;
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

StreamSchema minimal_case() {
  StreamSchema s;
  // Zero frame length and zero stream-index bits run alongside one empty program. The 2-bit lfe
  // payload keeps only the low 2 bits of its byte.
  s.frame_length = 0;
  s.metadata_slots = 1;
  s.stream_index_bits = 0;
  s.programs.resize(1);
  PduRecord lfe = with_payload(pdu(PduType::lfe, 1), 2, 5);
  PduRecord ext = pdu(PduType::ext, 1);
  ext.lossless = 3;
  s.pdus = {lfe, ext};
  std::string error;
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

std::vector<NamedCase> all_cases() {
  // The beds case runs at three (e, w) pairs and the objects case at two widths, and each label
  // encodes its arguments.
  return {
      {"beds_e5_w0", beds_case(5, 0)}, {"beds_e6_w2", beds_case(6, 2)}, {"beds_e5_w7", beds_case(5, 7)},
      {"objects_w0", objects_case(0)}, {"objects_w3", objects_case(3)}, {"wide_series", wide_series_case()},
      {"minimal", minimal_case()},
  };
}

// `layout` may be null, as the header's default allows. The blob is returned even when writing
// fails, since EXPECT_TRUE does not abort.
std::vector<uint8_t> write_or_die(const StreamSchema& s, const SchemaWriteOptions& o, SchemaLayout* layout) {
  std::vector<uint8_t> blob;
  std::string error;
  EXPECT_TRUE(write_schema_blob(s, o, blob, error, layout)) << error;
  return blob;
}

// The result starts from a copy of `input` and only adds what the parse reports. schema_bits
// counts whole bytes, so 40 bytes gives 320, while consumed_bits comes from layout.end_bit.
// layout.payload_offsets must have an entry for every record in input.pdus, because it is indexed
// without bounds checks.
StreamSchema expected_parse(const StreamSchema& input, const SchemaLayout& layout, size_t blob_bytes, SchemaMode mode,
                            uint32_t extension_elements) {
  StreamSchema x = input;
  x.header_decoded = true;
  x.complete = true;
  x.extension_element_count = extension_elements;
  x.schema_bits = blob_bytes * 8;
  x.consumed_bits = layout.end_bit;
  x.header_bit = layout.header_bit;
  x.programs_bit = layout.programs_bit;
  x.audio_bit_offset = layout.audio_bit_offset;
  x.first_bed_channel_ends = layout.first_bed_channel_ends;
  for (size_t k = 0; k < x.pdus.size(); ++k) {
    PduRecord& p = x.pdus[k];
    p.payload_offset = layout.payload_offsets[k];
    // In delta mode the expected records carry no payload bytes and no AWC parameter data, so a
    // delta-mode parse is compared without them.
    if (mode == SchemaMode::delta) {
      p.payload_data.clear();
      p.has_awc_parameters = false;
      p.awc_common_preamble = 0;
      p.awc_stream_parameters.clear();
    }
  }
  return x;
}

}  // namespace arok::test
