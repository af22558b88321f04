/*
 * Parses a bit-packed stream schema into a StreamSchema record. The blob holds a header (codec
 * version and profile, metadata slot count, frame length, index widths, element counts), then
 * programs, beds, object groups, switch groups and extension elements, then a counted list of PDUs
 * with their payloads. parse_schema resets the output, wraps the blob in a BitReader and runs
 * SchemaReader::header and then body; each read helper returns false on a short read or a broken
 * limit, and the caller stops while keeping whatever it had already pushed. An optional
 * SchemaState links calls: full mode writes it from the parse, and a header with reuse_counts set
 * takes its counts from it instead of the stream. Delta mode skips payload bits instead of copying
 * them.
 */
#include "codec/bitstream/stream_schema.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "codec/bitstream/schema_tables.h"

namespace arok {

namespace {

// Frame length by 5-bit index. The -1 entries at 2, 8 and 15 are resolved in header() by one extra
// bit, e.g. index 8 with bit 1 gives 800 + 2 = 802. Index 31 is read there as an explicit 12-bit
// value. All other -1 entries are rejected.
constexpr int kFrameLengths[32] = {
    256,  400,  -1,   480,  500,  512,  768,  800,  // 0..7 (2: 400 + 2b)
    -1,   960,  1000, 1001, 1024, 1536, 1600, -1,   // 8..15 (8: 800 + 2b, 15: 1600 + 2b)
    1920, 2000, 2002, 2048, 3072, 3840, 4096, 0,    // 16..23
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,   // 24..30 invalid, 31 explicit
};

// Everything one parse needs besides the output record. Every read helper
// returns false on a failed read or a broken limit; the caller then stops
// and keeps what was completed so far.
class SchemaReader {
 public:
  // The reader and the output record are held by reference, so both must outlive the parser; state
  // may be null.
  SchemaReader(BitReader& r, SchemaMode mode, SchemaState* state, StreamSchema& s)
      : r_(r), mode_(mode), state_(state), s_(s) {}

  // Must run first, because it sets e_ and w_, which nearly every body helper reads.
  bool header();
  // Has no result; success shows as StreamSchema::complete, and a stop leaves the elements read so
  // far in place.
  void body();

 private:
  bool bits(unsigned n, uint32_t& v) { return r_.read_bits(n, v); }
  bool bit(uint32_t& v) { return r_.read_bit(v); }
  // On a failed read b is left unchanged.
  bool flag(bool& b) {
    uint32_t v = 0;
    if (!r_.read_bit(v)) return false;
    b = v != 0;
    return true;
  }
  bool skip(uint64_t n) { return r_.skip_bits(n); }
  bool skip_flagged(unsigned n) {  // 1 bit; when it is 1, n bits skipped
    bool f = false;
    return flag(f) && (!f || skip(n));
  }
  // Compares against remaining_bits() / 8 before multiplying, so a huge n such as 2^61 cannot wrap
  // n * 8 into a small skip.
  bool skip_bytes(uint64_t n) {
    if (n > r_.remaining_bits() / 8) return false;
    return skip(n * 8);
  }
  // Counts 1 bits up to the first 0; more than `limit` 1 bits fail.
  bool unary(uint32_t& v, uint32_t limit = UINT32_MAX - 1) {
    // With limit L, L ones followed by a 0 give L, and an (L+1)-th one fails. For example, limit 3
    // accepts "1110" as 3 and rejects "1111". The default limit keeps n from wrapping.
    uint32_t n = 0;
    for (;;) {
      uint32_t b = 0;
      if (!bit(b)) return false;
      if (b == 0) break;
      if (n == limit) return false;
      ++n;
    }
    v = n;
    return true;
  }
  bool prefixed(unsigned n, PrefixedValue& v) { return r_.read_prefixed_value(n, v); }
  // Count 1 reads 0 bits and yields 0. Count 5 reads 3 bits, so the values 5..7 can appear, and
  // callers must check the result against count.
  bool index(uint32_t count, uint32_t& v) {  // std::bit_width(count - 1) bits
    return bits(count == 0 ? 0 : std::bit_width(count - 1), v);
  }

  bool extension_flag_and_list();
  bool extension_list();
  bool element_ref(uint32_t count, ElementRef& ref);
  bool element_refs(uint32_t count, std::vector<ElementRef>& refs);
  bool program(size_t number, SchemaProgram& p);
  bool program_trailer();
  bool bed(size_t number, SchemaBed& b);
  bool channel_bed(size_t number, SchemaBed& b);
  bool scene_bed(SchemaBed& b);
  bool downmix_data(uint32_t id, BedChannelDownmix& d);
  bool top_entry(bool mono, DownmixTopEntry& t);
  bool object_group(ObjectGroup& g);
  bool object(const ObjectGroup& g, SchemaObject& o);
  bool gain_series(GainSeries& s);
  bool position_series(PositionSeries& s);
  bool zone_series(ZoneSeries& s);
  bool switch_group(SwitchGroup& g);
  bool extension_element();
  void pdu_list();
  bool pdu(uint64_t& sum, PduRecord& p, bool& append);
  bool stream_count(uint64_t& sum, PduRecord& p);
  bool two_bit_group_value(uint32_t& v);
  bool payload(PduRecord& p);
  bool sasc_element(uint64_t sum, PduRecord& p);
  void update_state();

  BitReader& r_;
  SchemaMode mode_;
  // May be null; every access is behind a null check, and update_state is called only after one.
  SchemaState* state_;
  StreamSchema& s_;
  uint32_t e_ = 0;  // stream index width
  uint32_t w_ = 0;  // extension length width
};

bool SchemaReader::header() {
  uint32_t x = 0, i = 0, v = 0;
  // The 3-bit x sets the slot count to 2^x, so x = 3 gives 8 metadata slots for each gain,
  // position and zone series.
  if (!unary(s_.codec_version) || !unary(s_.codec_profile) || !bits(3, x)) return false;
  s_.metadata_slots = 1u << x;
  // Only the largest setting, 128 slots, carries 20 further bits, which are skipped.
  if (x == 7 && !skip(20)) return false;
  if (!skip(1) || !bits(5, i)) return false;
  // Explicit length: 12 bits plus one, giving the range 1..4096.
  if (i == 31) {
    if (!bits(12, v)) return false;
    s_.frame_length = v + 1;
  } else if (i == 2 || i == 8 || i == 15) {
    if (!bit(v)) return false;
    s_.frame_length = (i == 2 ? 400 : i == 8 ? 800 : 1600) + 2 * v;
  } else if (kFrameLengths[i] < 0) {
    return false;
  } else {
    s_.frame_length = static_cast<uint32_t>(kFrameLengths[i]);
  }
  if (!skip(3) || !skip_flagged(12)) return false;
  if (!unary(e_)) return false;
  s_.stream_index_bits = e_;
  // A delta parse against valid state leaves the stored width alone. Full mode, or state not yet
  // valid, overwrites it.
  if (state_ && (mode_ == SchemaMode::full || !state_->valid)) state_->stream_index_bits = e_;
  if (!unary(w_)) return false;
  s_.extension_length_bits = w_;
  if (!skip_flagged(16) || !flag(s_.reuse_counts)) return false;

  // Explicit counts. program_count is 1 unless the layout is extended, where it is unary + 1.
  // switch_group_count is read only for the extended layout and otherwise stays at the reset
  // value.
  if (!s_.reuse_counts) {
    if (!flag(s_.values_present) || !flag(s_.extended_layout)) return false;
    s_.program_count = 1;
    if (s_.extended_layout) {
      if (!unary(s_.program_count)) return false;
      s_.program_count += 1;
    }
    if (!unary(s_.bed_count) || !unary(s_.object_group_count)) return false;
    if (s_.extended_layout && !unary(s_.switch_group_count)) return false;
  } else {
    // Reuse is refused in full mode and without valid state. Coordinate fields are copied too,
    // because body() reads them only when counts are not reused.
    if (mode_ == SchemaMode::full || !state_ || !state_->valid) return false;
    s_.values_present = state_->values_present;
    s_.extended_layout = state_->extended_layout;
    s_.program_count = state_->program_count;
    s_.bed_count = state_->bed_count;
    s_.object_group_count = state_->object_group_count;
    s_.switch_group_count = state_->switch_group_count;
    s_.coordinate_precision = state_->coordinate_precision;
    s_.has_coordinate_offset = state_->has_coordinate_offset;
    s_.coordinate_offset = state_->coordinate_offset;
  }
  s_.header_decoded = true;
  return true;
}

bool SchemaReader::extension_flag_and_list() {
  // A zero extension-length width means no element carries a presence flag or extension list.
  if (w_ == 0) return true;
  bool present = false;
  if (!flag(present)) return false;
  return !present || extension_list();
}

bool SchemaReader::extension_list() {
  uint64_t n = 0;
  // The list holds n + 1 elements, since the loop below runs for k = 0..n.
  if (!r_.read_group_varint(3, n)) return false;
  // Each element takes at least 17 bits; refuse counts the data cannot hold.
  if (n >= r_.remaining_bits()) return false;
  for (uint64_t k = 0; k <= n; ++k) {
    bool has_length = false;
    if (!skip(15) || !skip(1) || !flag(has_length)) return false;
    uint64_t length = 0;
    if (has_length) {
      uint32_t l = 0;
      if (!bits(w_, l)) return false;
      length = l;
    } else {
      if (w_ >= 61) return false;  // 2^w - 1 bytes cannot be in any blob
      // Without an explicit length the element spans 2^w - 1 bytes, e.g. 15 bytes for w = 4.
      length = (uint64_t{1} << w_) - 1;
    }
    if (!skip_bytes(length)) return false;
  }
  return true;
}

bool SchemaReader::element_ref(uint32_t count, ElementRef& ref) {
  // The flag is present only in the extended layout and the value only when values_present is set.
  // The index must be below count, so a count of 0 always fails.
  if (s_.extended_layout && !bit(ref.flag)) return false;
  if (s_.values_present && !prefixed(10, ref.value)) return false;
  return index(count, ref.index) && ref.index < count;
}

bool SchemaReader::element_refs(uint32_t count, std::vector<ElementRef>& refs) {
  uint32_t k = 0;
  // k is read in bit_width(count) bits so that it can equal count. With count 5, 3 bits are read
  // and 6 or 7 is rejected. Count 0 reads no bits and yields an empty list.
  if (!bits(std::bit_width(count), k) || k > count) return false;
  for (uint32_t j = 0; j < k; ++j) {
    ElementRef ref;
    if (!element_ref(count, ref)) return false;
    refs.push_back(ref);
  }
  return true;
}

bool SchemaReader::program(size_t number, SchemaProgram& p) {
  uint32_t ignored = 0;
  // The leading unary value is read only to move past it.
  if (!unary(ignored) || !extension_flag_and_list() || !skip_flagged(4) || !skip(1)) return false;
  uint32_t k = 0;
  if (!bits(std::bit_width(s_.bed_count), k) || k > s_.bed_count) return false;
  // Only the first program's bed reference count is kept in the schema.
  if (number == 0) s_.bed_references = k;
  for (uint32_t j = 0; j < k; ++j) {
    ElementRef ref;
    if (!element_ref(s_.bed_count, ref)) return false;
    p.bed_refs.push_back(ref);
  }
  if (!element_refs(s_.object_group_count, p.group_refs)) return false;
  uint32_t n = 0;
  if (!bits(std::bit_width(s_.switch_group_count), n) || n > s_.switch_group_count) return false;
  // Switch-group references are bare indices, with no flag or value field.
  for (uint32_t j = 0; j < n; ++j) {
    uint32_t idx = 0;
    if (!index(s_.switch_group_count, idx) || idx >= s_.switch_group_count) return false;
    p.switch_group_refs.push_back(idx);
  }
  return program_trailer();
}

// Four optional sections, each gated by one flag. The first skips 7 bits and then three lists of 9
// flagged 11-bit slots, each list behind its own flag. The second is a byte blob whose length is a
// group varint. The third is a bit and a 2-bit value, where 3 is invalid. The fourth is a bed
// index, which is absent when there are fewer than two beds.
bool SchemaReader::program_trailer() {
  bool f = false;
  if (!flag(f)) return false;
  if (f) {
    if (!skip(3) || !skip(2) || !skip(2)) return false;
    for (int list = 0; list < 3; ++list) {
      bool has_slots = false;
      if (!flag(has_slots)) return false;
      if (has_slots)
        for (int slot = 0; slot < 9; ++slot)
          if (!skip_flagged(11)) return false;
    }
  }
  if (!flag(f)) return false;
  if (f) {
    uint64_t n = 0;
    if (!r_.read_group_varint(8, n) || !skip_bytes(n)) return false;
  }
  if (!flag(f)) return false;
  if (f) {
    uint32_t v = 0;
    if (!skip(1) || !bits(2, v) || v == 3) return false;
  }
  if (!flag(f)) return false;
  if (f && s_.bed_count > 1 && !skip(std::bit_width(s_.bed_count - 1))) return false;
  return true;
}

bool SchemaReader::bed(size_t number, SchemaBed& b) {
  if (!extension_flag_and_list()) return false;
  if (s_.extended_layout && !skip_flagged(10)) return false;
  if (!skip_flagged(1) || !bit(b.type)) return false;
  // The single type bit selects the channel-bed or the scene-bed reader.
  return b.type == kChannelBed ? channel_bed(number, b) : scene_bed(b);
}

bool SchemaReader::channel_bed(size_t number, SchemaBed& b) {
  uint32_t layers = 0, f = 0, count = 0;
  // The layer count is 0..3, and a fourth leading 1 fails.
  if (!unary(layers, 3)) return false;
  b.layer_index = layers;
  if (!bit(f)) return false;
  // The two extra bits exist only when the flag is set and the bed has layers.
  if (f && layers > 0 && !skip(2)) return false;
  if (!bits(6, count)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    BedChannel c;
    uint32_t high = 0, low = 0;
    // The id is at most 30, so a unary part above 7 is already invalid.
    if (!unary(high, 7) || !bits(2, low)) return false;
    // For example, high 7 and low 2 give id 30; high 7 and low 3 give 31, which the next line
    // rejects.
    c.channel_id = 4 * high + low;
    if (c.channel_id > 30) return false;
    if (!bits(e_, c.audio_stream)) return false;
    // The layer is read in bit_width(layers) bits, e.g. 2 bits for 3 layers, and may equal layers.
    // With no layers c.layer is not read.
    if (layers > 0 && (!bits(std::bit_width(layers), c.layer) || c.layer > layers)) return false;
    if (s_.values_present && !prefixed(10, c.value)) return false;
    if (!bit(c.flag) || !flag(c.downmix)) return false;
    if (c.downmix && !downmix_data(c.channel_id, c.downmix_data)) return false;
    b.channels.push_back(c);
    // Stores one reader position per channel of the first bed, taken right after that channel
    // ends.
    if (number == 0) s_.first_bed_channel_ends.push_back(r_.position());
  }
  return true;
}

// The two code bits give 4, 9 or 16 components, and exactly that many entries follow. Each entry
// has a 4-bit id below the count and a stream index.
bool SchemaReader::scene_bed(SchemaBed& b) {
  uint32_t a = 0, bb = 0, must_be_zero = 0;
  if (!bit(a) || !bit(bb)) return false;
  const uint32_t components = scene_component_count(a, bb);
  if (components == 0) return false;
  if (!skip(1) || !bit(must_be_zero) || must_be_zero != 0) return false;
  uint32_t seen = 0;
  for (uint32_t k = 0; k < components; ++k) {
    BedChannel c;
    if (!bits(4, c.channel_id) || c.channel_id >= components) return false;
    if (!bits(e_, c.audio_stream)) return false;
    seen |= 1u << c.channel_id;
    b.channels.push_back(c);
  }
  // Since there are exactly components entries and each id is below the count, a full mask means
  // each id appears once. For 4 components the mask must be 0b1111.
  return seen == (components == 16 ? 0xFFFFu : (1u << components) - 1);
}

// An absent entry consumes only its flag. A present one has a 2-bit kind that sets the gain count,
// e.g. mono kind 0 has 4 gains. A kind with count 0 fails.
bool SchemaReader::top_entry(bool mono, DownmixTopEntry& t) {
  if (!flag(t.present)) return false;
  if (!t.present) return true;
  if (!bits(2, t.kind)) return false;
  const uint32_t n = mono ? mono_top_gain_count(t.kind) : stereo_top_gain_count(t.kind);
  if (n == 0) return false;
  for (uint32_t k = 0; k < n; ++k) {
    PrefixedValue g;
    if (!prefixed(8, g)) return false;
    t.gains.push_back(g);
  }
  return true;
}

// The id's table shape decides the layout: id 12 has two mono-top entries, ids 28 and 29 have two
// stereo-top entries, and ids 3, 20 and above 29 read nothing. Otherwise up to two flagged gains
// come first, marked in gain_flags bits 0 and 1, then an optional gain list. For id 4 that is
// gain0, gain1 and a list of 2.
bool SchemaReader::downmix_data(uint32_t id, BedChannelDownmix& d) {
  const DownmixShape shape = downmix_shape(id);
  if (shape.mono_top) return top_entry(true, d.mono_top[0]) && top_entry(true, d.mono_top[1]);
  if (shape.stereo_top) return top_entry(false, d.stereo_top[0]) && top_entry(false, d.stereo_top[1]);
  for (int k = 0; k < 2; ++k) {
    if (!(k == 0 ? shape.gain0 : shape.gain1)) continue;
    bool present = false;
    if (!flag(present)) return false;
    if (present) {
      if (!prefixed(8, d.gains[k])) return false;
      d.gain_flags |= 1u << k;
    }
  }
  if (shape.layout_independent_gains > 0) {
    if (!flag(d.layout_independent_present)) return false;
    if (d.layout_independent_present) {
      for (uint32_t k = 0; k < shape.layout_independent_gains; ++k) {
        PrefixedValue g;
        if (!prefixed(8, g)) return false;
        d.layout_independent_gains.push_back(g);
      }
    }
  }
  return true;
}

// One entry per metadata slot, so on success entries.size() equals metadata_slots. Slot 0 is coded
// and reads neither the coded flag nor the small flag. Later slots read a coded flag and then a
// small flag that picks a 6-bit signed delta or a 10-bit prefixed value. Uncoded entries are still
// pushed.
bool SchemaReader::gain_series(GainSeries& s) {
  for (uint32_t k = 0; k < s_.metadata_slots; ++k) {
    GainSeriesEntry entry;
    if (k == 0) {
      entry.coded = true;
    } else if (!flag(entry.coded)) {
      return false;
    }
    if (entry.coded) {
      if (k > 0 && !flag(entry.small)) return false;
      if (entry.small) {
        if (!r_.read_signed_bits(6, entry.delta)) return false;
      } else if (!prefixed(10, entry.value)) {
        return false;
      }
    }
    s.entries.push_back(entry);
  }
  return true;
}

bool SchemaReader::position_series(PositionSeries& s) {
  // Full-size values use 16 or 8 bits depending on coordinate_precision, which body() sets before
  // any object group is read. Small values always use 4 bits.
  const unsigned full = s_.coordinate_precision ? 16 : 8;
  for (uint32_t k = 0; k < s_.metadata_slots; ++k) {
    PositionSeriesEntry entry;
    if (k == 0) {
      entry.coded = true;
    } else if (!flag(entry.coded)) {
      return false;
    }
    if (entry.coded) {
      if (k > 0 && !flag(entry.small)) return false;
      for (int32_t& v : entry.values)
        if (!r_.read_signed_bits(entry.small ? 4 : full, v)) return false;
    }
    s.entries.push_back(entry);
  }
  return true;
}

bool SchemaReader::zone_series(ZoneSeries& s) {
  for (uint32_t k = 0; k < s_.metadata_slots; ++k) {
    ZoneSeriesEntry entry;
    if (k == 0) {
      entry.coded = true;
    } else if (!flag(entry.coded)) {
      return false;
    }
    // A coded zone entry is 8 bits for each element of values.
    if (entry.coded)
      for (uint32_t& v : entry.values)
        if (!bits(8, v)) return false;
    s.entries.push_back(entry);
  }
  return true;
}

bool SchemaReader::object_group(ObjectGroup& g) {
  if (!extension_flag_and_list() || !skip_flagged(15)) return false;
  if (s_.extended_layout && !skip_flagged(10)) return false;
  // Each series follows the same rule: a carried flag, then a skip flag, then the series only when
  // it is carried and not skipped. Gains exist only when values_present is set.
  if (s_.values_present) {
    if (!flag(g.gains.carried)) return false;
    if (g.gains.carried && (!flag(g.gains.skip) || (!g.gains.skip && !gain_series(g.gains)))) return false;
  }
  if (s_.extended_layout && !skip_flagged(30)) return false;
  if (!flag(g.positions.carried)) return false;
  if (g.positions.carried && (!flag(g.positions.skip) || (!g.positions.skip && !position_series(g.positions))))
    return false;
  if (!flag(g.zones.carried)) return false;
  if (g.zones.carried && (!flag(g.zones.skip) || (!g.zones.skip && !zone_series(g.zones)))) return false;
  if (!skip_flagged(1)) return false;
  uint64_t count = 0;
  // Each object reads at least one flag bit, so a count above the remaining bits could never
  // complete and is refused before the loop.
  if (!r_.read_group_varint(3, count) || count > r_.remaining_bits()) return false;
  for (uint64_t k = 0; k < count; ++k) {
    SchemaObject o;
    if (!object(g, o)) return false;
    g.objects.push_back(std::move(o));
  }
  return true;
}

bool SchemaReader::object(const ObjectGroup& g, SchemaObject& o) {
  bool f = false;
  if (!flag(f)) return false;
  if (f) {
    uint64_t ignored = 0;
    uint32_t v = 0;
    // The varint is discarded, and a 4-bit value above 8 is invalid.
    if (!r_.read_group_varint(8, ignored) || !bits(4, v) || v > 8) return false;
  }
  if (!bits(e_, o.audio_stream) || !skip(1) || !skip(1)) return false;
  PrefixedValue ignored_value;
  if (!prefixed(10, ignored_value)) return false;
  // A series the group does not carry is carried by each object instead, with its own skip flag.
  if (s_.values_present && !g.gains.carried) {
    o.gains.carried = true;
    if (!flag(o.gains.skip) || (!o.gains.skip && !gain_series(o.gains))) return false;
  }
  if (!g.positions.carried) {
    o.positions.carried = true;
    if (!flag(o.positions.skip) || (!o.positions.skip && !position_series(o.positions))) return false;
  }
  if (!g.zones.carried) {
    o.zones.carried = true;
    if (!flag(o.zones.skip) || (!o.zones.skip && !zone_series(o.zones))) return false;
  }
  if (!flag(f)) return false;
  if (f) {
    // Sixteen optional 8-bit prefixed values are read and discarded.
    for (int k = 0; k < 16; ++k) {
      bool present = false;
      if (!flag(present)) return false;
      if (present && !prefixed(8, ignored_value)) return false;
    }
  }
  return true;
}

bool SchemaReader::switch_group(SwitchGroup& g) {
  if (!extension_flag_and_list()) return false;
  uint64_t count = 0;
  // Same bound as for object counts: each element reads at least one bit.
  if (!r_.read_group_varint(3, count) || count > r_.remaining_bits()) return false;
  for (uint64_t k = 0; k < count; ++k) {
    SwitchGroupElement el;
    if (!extension_flag_and_list() || !skip_flagged(15)) return false;
    if (!element_refs(s_.object_group_count, el.group_refs)) return false;
    if (!element_refs(s_.bed_count, el.bed_refs)) return false;
    g.elements.push_back(std::move(el));
  }
  return true;
}

bool SchemaReader::extension_element() {
  uint64_t ignored = 0, length = 0;
  // The first two varints are discarded, and the third gives a byte length that is skipped.
  return r_.read_group_varint(4, ignored) && r_.read_group_varint(4, ignored) && r_.read_group_varint(8, length) &&
         skip_bytes(length);
}

void SchemaReader::body() {
  // Rest of the header.
  if (!index(s_.program_count, s_.program_a) || s_.program_a >= s_.program_count) return;
  if (!index(s_.program_count, s_.program_b) || s_.program_b >= s_.program_count) return;
  // Coordinate fields are read only with explicit counts and at least one object group; otherwise
  // they keep their reset or reused values.
  if (!s_.reuse_counts && s_.object_group_count > 0) {
    if (!flag(s_.coordinate_precision) || !flag(s_.has_coordinate_offset)) return;
    if (s_.has_coordinate_offset)
      for (int32_t& v : s_.coordinate_offset)
        if (!r_.read_signed_bits(s_.coordinate_precision ? 16 : 8, v)) return;
  }
  // In full mode the state takes these fields even when they were not read, so it also takes the
  // reset values.
  if (mode_ == SchemaMode::full && state_) {
    state_->coordinate_precision = s_.coordinate_precision;
    state_->has_coordinate_offset = s_.has_coordinate_offset;
    state_->coordinate_offset = s_.coordinate_offset;
  }
  if (!unary(s_.extension_element_count)) return;

  // header_bit marks where the first program starts.
  s_.header_bit = r_.position();
  for (uint32_t k = 0; k < s_.program_count; ++k) {
    SchemaProgram p;
    if (!program(k, p)) return;
    s_.programs.push_back(std::move(p));
  }
  s_.programs_bit = r_.position();
  for (uint32_t k = 0; k < s_.bed_count; ++k) {
    SchemaBed b;
    if (!bed(k, b)) return;
    if (k == 0) {
      // A copy of the first bed's channels is kept before the bed is moved into beds.
      s_.first_bed_channels = b.channels;
      s_.has_first_bed = true;
    }
    s_.beds.push_back(std::move(b));
  }
  for (uint32_t k = 0; k < s_.object_group_count; ++k) {
    ObjectGroup g;
    if (!object_group(g)) return;
    s_.object_groups.push_back(std::move(g));
  }
  for (uint32_t k = 0; k < s_.switch_group_count; ++k) {
    SwitchGroup g;
    if (!switch_group(g)) return;
    s_.switch_groups.push_back(std::move(g));
  }
  for (uint32_t k = 0; k < s_.extension_element_count; ++k)
    if (!extension_element()) return;
  s_.audio_bit_offset = r_.position();
  pdu_list();
  // Set even when pdu_list stopped early, so it shows where reading ended. An earlier return in
  // body leaves it unset.
  s_.consumed_bits = r_.position();
  // Reached whenever all elements parsed, even if the PDU list failed; update_state consults
  // complete for some fields.
  if (mode_ == SchemaMode::full && state_) update_state();
}

void SchemaReader::pdu_list() {
  uint32_t u = 0, v = 0;
  // The count is the unary part shifted by e bits, plus the e-bit low part. With e = 4, u = 2 and
  // v = 3 that gives 35.
  if (!unary(u) || !bits(e_, v)) return;
  // e <= 32 here (the read of e bits succeeded); the count must fit 32 bits.
  const uint64_t declared = e_ >= 32 ? (u == 0 ? v : UINT64_MAX) : ((uint64_t{u} << e_) | v);
  // An overflowing count is recorded as UINT32_MAX and no PDU is read, so complete stays false.
  if (declared > UINT32_MAX) {
    s_.pdus_declared = UINT32_MAX;
    return;
  }
  s_.pdus_declared = static_cast<uint32_t>(declared);
  uint64_t sum = 0;
  for (uint32_t k = 0; k < s_.pdus_declared; ++k) {
    PduRecord p;
    bool append = false;
    const bool ok = pdu(sum, p, append);
    // A PDU that set append is kept even if it failed partway.
    if (append) s_.pdus.push_back(std::move(p));
    if (!ok) return;
  }
  s_.complete = true;
}

bool SchemaReader::stream_count(uint64_t& sum, PduRecord& p) {
  uint32_t c = 0;
  // c = UINT32_MAX is refused because c + 1 would wrap.
  if (!bits(e_, c) || c == UINT32_MAX) return false;
  if (sum + c + 1 > UINT32_MAX) return false;
  // Streams are numbered consecutively across PDUs. With a running sum of 5 and c = 2, the PDU
  // gets first stream 5 and count 3, and the sum becomes 8.
  p.first_audio_stream = static_cast<uint32_t>(sum);
  p.audio_stream_count = c + 1;
  sum += uint64_t{c} + 1;
  return true;
}

bool SchemaReader::two_bit_group_value(uint32_t& out) {
  uint32_t value = 0;
  for (;;) {
    uint32_t group = 0;
    if (!bits(3, group)) return false;
    // Each 3-bit group adds two value bits, and bit 2 says another group follows. Groups 0b101
    // then 0b010 give 1, then (1 << 2) | 2 = 6.
    value = (value << 2) | (group & 3u);
    if ((group & 4u) == 0) break;
    // Checked before the next group, so the next shift by 2 still fits in 32 bits.
    if (value > kTwoBitGroupLimit) return false;
  }
  out = value;
  return true;
}

bool SchemaReader::pdu(uint64_t& sum, PduRecord& p, bool& append) {
  if (!bits(3, p.type)) return false;
  // The type is recorded before decoding, so a failed PDU still appears in pdu_types.
  s_.pdu_types.push_back(p.type);
  const uint32_t bed_index_bits = s_.bed_count >= 2 ? std::bit_width(s_.bed_count - 1) : 0;
  switch (static_cast<PduType>(p.type)) {
    case PduType::awc:
      if (!stream_count(sum, p) || !bits(1, p.lossless) || !bits(1, p.header_flag1)) return false;
      if (p.header_flag1 && !bits(1, p.header_value)) return false;
      break;
    case PduType::external:
      if (!stream_count(sum, p)) return false;
      break;
    case PduType::lfe:
      if (!stream_count(sum, p) || !bits(1, p.lossless)) return false;
      if (p.lossless) {
        if (!bits(3, p.header_value)) return false;
        // A lossless header value above 4 is invalid, but the record is still appended.
        if (p.header_value > 4) {
          append = true;
          return false;
        }
      }
      break;
    case PduType::pcc:
      // pcc and acc carry no stream count, so the running stream sum does not change.
      if (!bits(bed_index_bits, p.bed_index) || !bits(2, p.source_layer) || !bits(2, p.target_layer)) return false;
      p.header_value = p.source_layer;
      break;
    case PduType::poc:
      if (!stream_count(sum, p) || !bits(bed_index_bits, p.bed_index) || !bits(2, p.target_layer)) return false;
      p.header_value = p.target_layer;
      break;
    case PduType::acc: {
      uint32_t f = 0;
      if (!bits(bed_index_bits, p.bed_index) || !bits(2, p.source_layer) || !bits(2, p.target_layer) || !bit(f))
        return false;
      // The factor is 1 without the flag bit, and 2 or 4 with it, chosen by the following bit.
      p.resample_factor = 1;
      if (f) {
        if (!bit(p.lossless)) return false;
        p.resample_factor = p.lossless ? 4 : 2;
      }
      p.header_value = p.source_layer;
      break;
    }
    // sasc elements have no length-coded payload.
    case PduType::sasc: append = true; return sasc_element(sum, p);
    case PduType::ext: {
      if (!stream_count(sum, p) || !two_bit_group_value(p.header_value) || !two_bit_group_value(p.lossless))
        return false;
      append = true;
      // The second group value, stored in lossless, is a per-stream bit count. Three streams with
      // value 6 skip 18 bits.
      return skip(uint64_t{p.audio_stream_count} * p.lossless);
    }
  }
  append = true;
  return payload(p);
}

bool SchemaReader::payload(PduRecord& p) {
  uint32_t ones = 0;
  // i = ones + 1 is 1..56.
  if (!unary(ones, kMaxPayloadLengthPrefix - 1)) return false;
  const unsigned i = ones + 1;
  // i + 7 bits, the first piece holding the low bits.
  uint64_t v = 0;
  // The i + 7 bits are read in pieces of at most 32 bits with the low bits first, e.g. 37 bits as
  // 32 and then 5.
  for (unsigned done = 0; done < i + 7;) {
    const unsigned piece = std::min(32u, i + 7 - done);
    uint32_t part = 0;
    if (!bits(piece, part)) return false;
    v |= uint64_t{part} << done;
    done += piece;
  }
  // Each prefix covers its own range. For i = 1, v is 0..255 and the length is v + 1, so 1..256.
  // For i = 2 the length is v + 257, so 257..767. At most 2^63 is added, which fits 64 bits.
  p.payload_bits = v + (uint64_t{1} << (i + 7)) - 255;
  p.payload_offset = r_.position();
  // Checked before any allocation so that a declared length cannot reserve more memory than the
  // data holds.
  if (p.payload_bits > r_.remaining_bits()) return false;
  if (mode_ == SchemaMode::delta) return skip(p.payload_bits);

  // The byte count is rounded up; a trailing partial byte holds its n bits as a low-aligned value,
  // e.g. 13 bits give 2 bytes with 5 bits in the second.
  p.payload_data.assign(static_cast<size_t>((p.payload_bits + 7) / 8), 0);
  uint64_t left = p.payload_bits;
  for (uint8_t& byte : p.payload_data) {
    const unsigned n = left >= 8 ? 8u : static_cast<unsigned>(left);
    uint32_t b = 0;
    if (!bits(n, b)) return false;
    byte = static_cast<uint8_t>(b);
    left -= n;
  }
  if (p.type == static_cast<uint32_t>(PduType::awc)) {
    const bool lossless = p.lossless != 0;
    const uint64_t n = p.audio_stream_count;
    const uint64_t expected = lossless ? 4 * n + 9 : 12 * n + 8;
    // Parameters are decoded only when the length matches exactly. Lossless is 9 + 4 per stream
    // and otherwise 8 + 12 per stream, e.g. two lossy streams need 32 bits.
    if (p.payload_bits == expected) {
      BitReader params(p.payload_data, 0, p.payload_bits);
      p.has_awc_parameters = params.read_bits(lossless ? 9 : 8, p.awc_common_preamble);
      for (uint64_t k = 0; p.has_awc_parameters && k < n; ++k) {
        uint32_t q = 0;
        // A failed read clears the flag but keeps parameters already pushed.
        if (!params.read_bits(lossless ? 4 : 12, q)) p.has_awc_parameters = false;
        else p.awc_stream_parameters.push_back(q);
      }
    }
  }
  return true;
}

bool SchemaReader::sasc_element(uint64_t sum, PduRecord& p) {
  // The element type is 0..2, and 3 is invalid.
  if (!bits(2, p.header_value) || p.header_value == 3) return false;
  const uint32_t type = p.header_value;
  const uint32_t groups = s_.object_group_count;
  if (type == kSascElementObjectGroup) {
    if (!index(groups, p.object_group_index) || p.object_group_index >= groups) return false;
  } else {
    const unsigned bed_bits = s_.bed_count > 1 ? std::bit_width(s_.bed_count - 1) : 0;
    if (!bits(bed_bits, p.element_bed_index) || p.element_bed_index >= s_.bed_count) return false;
    if (type == kSascElementChannelBed) {
      uint32_t k = 0;
      // Channel-bed elements also carry a source layer, a config flag and a list of object-group
      // indices whose length is read in bit_width(groups) bits.
      if (!bits(2, p.element_source_layer) || !flag(p.config_flag) || !bits(std::bit_width(groups), k)) return false;
      for (uint32_t j = 0; j < k; ++j) {
        uint32_t g = 0;
        if (!index(groups, g) || g >= groups) return false;
        p.element_object_groups.push_back(g);
      }
      p.channel_bed_metadata = true;
    }
  }
  uint32_t f = 0;
  if (!bit(f)) return false;
  p.element_resample_factor = 1;
  if (f) {
    uint32_t four = 0;
    if (!bit(four)) return false;
    p.element_resample_factor = four ? 4 : 2;
  }
  if (type == kSascElementChannelBed && !flag(p.mode_flag)) return false;

  // The stream list is built from objects and beds already parsed, so the index is checked against
  // the stored vectors.
  if (type == kSascElementObjectGroup) {
    if (p.object_group_index >= s_.object_groups.size()) return false;
    for (const SchemaObject& o : s_.object_groups[p.object_group_index].objects)
      p.element_streams.push_back(o.audio_stream);
  } else {
    if (p.element_bed_index >= s_.beds.size()) return false;
    const SchemaBed& b = s_.beds[p.element_bed_index];
    // The referenced bed's type must match the element type.
    if (b.type != (type == kSascElementChannelBed ? kChannelBed : kSceneBed)) return false;
    for (const BedChannel& c : b.channels)
      if (type == kSascElementBed || c.layer == p.element_source_layer) p.element_streams.push_back(c.audio_stream);
    for (uint32_t g : p.element_object_groups) {
      if (g >= s_.object_groups.size()) return false;
      for (const SchemaObject& o : s_.object_groups[g].objects) p.element_streams.push_back(o.audio_stream);
    }
  }

  uint32_t has_levels = 0, extra = 0;
  if (!bit(has_levels)) return false;
  if (!has_levels) return true;
  if (!bit(extra)) return false;
  const size_t entries = p.element_streams.size();
  // One level, or two when the extra bit is set. Each level has an all-on bit or one bit per
  // stream entry.
  std::vector<ScgLevel> levels(1 + extra);
  uint64_t enabled_total = 0;
  for (ScgLevel& level : levels) {
    uint32_t all = 0;
    if (!bit(all)) return false;
    level.enabled.assign(entries, all != 0);
    if (!all) {
      for (size_t j = 0; j < entries; ++j) {
        uint32_t on = 0;
        if (!bit(on)) return false;
        level.enabled[j] = on != 0;
      }
    }
    enabled_total += static_cast<uint64_t>(std::count(level.enabled.begin(), level.enabled.end(), true));
  }
  if (enabled_total > sum) return false;
  // Enabled entries are numbered from sum - enabled_total upward in level order. With sum 10, a
  // first level enabling 2 of 3 entries and a second enabling all 3, the maps are {5, 6, -1} and
  // {7, 8, 9}.
  int64_t next = static_cast<int64_t>(sum - enabled_total);
  for (ScgLevel& level : levels) {
    level.stream_map.assign(entries, -1);
    for (size_t j = 0; j < entries; ++j)
      if (level.enabled[j]) level.stream_map[j] = static_cast<int32_t>(next++);
  }
  p.scg_levels = std::move(levels);
  return true;
}

void SchemaReader::update_state() {
  SchemaState& st = *state_;
  st.valid = true;
  // These two flags are kept only for a complete parse; counts and the PDU lists are copied even
  // when the PDU list stopped early.
  st.values_present = s_.complete && s_.values_present;
  st.extended_layout = s_.complete && s_.extended_layout;
  st.program_count = s_.program_count;
  st.bed_count = s_.bed_count;
  st.object_group_count = s_.object_group_count;
  st.switch_group_count = s_.switch_group_count;
  st.frame_length = s_.frame_length;
  st.pdus_declared = s_.pdus_declared;
  st.pdu_types = s_.pdu_types;
  st.pdus = s_.pdus;
  st.first_bed_channel_count = static_cast<uint32_t>(s_.first_bed_channels.size());
  st.last_awc_stream_count = 0;
  // Keeps the stream count of the last awc PDU whose count is non-zero, or 0 if there is none.
  for (const PduRecord& p : s_.pdus)
    if (p.type == static_cast<uint32_t>(PduType::awc) && p.audio_stream_count != 0)
      st.last_awc_stream_count = p.audio_stream_count;
  st.audio_bit_offset = s_.audio_bit_offset;
}

}  // namespace

// Returns the raw table entry, so 2, 8, 15 and 31 also give -1.
int frame_length_of_index(uint32_t index) { return index < 32 ? kFrameLengths[index] : -1; }

// Returns false only when the header fails. After that it returns true however far body() got, so
// callers check out.complete.
bool parse_schema(std::span<const uint8_t> blob, SchemaMode mode, SchemaState* state, StreamSchema& out) {
  out = StreamSchema{};
  out.schema_bits = static_cast<uint64_t>(blob.size()) * 8u;
  BitReader reader(blob);
  SchemaReader parser(reader, mode, state, out);
  if (!parser.header()) {
    out.header_decoded = false;
    return false;
  }
  parser.body();
  return true;
}

}  // namespace arok
