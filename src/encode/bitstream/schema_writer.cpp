/*
 * Serialises a StreamSchema into a BitWriter in a fixed order: header, programs, beds, object
 * groups, switch groups, extension elements, then the PDU count and each PDU. The file-local
 * Writer holds one run's schema, options, output and layout. Its put helpers wrap BitWriter calls
 * and copy the first BitWriter error into the caller's error string. SchemaLayout receives bit
 * offsets measured from where this run began. finalize_schema derives the counts, carried flags
 * and SASC stream maps that the writer later checks, so it must run first. When
 * fill_skipped_fields is set, the fields the layout discards get non-zero patterns instead of
 * zeros.
 */
#include "encode/bitstream/schema_writer.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "codec/bitstream/schema_tables.h"

namespace arok {

namespace {

// These are unsigned copies of the enum values, so finalize_schema can compare them with
// PduRecord::type directly.
constexpr uint32_t kAwc = static_cast<uint32_t>(PduType::awc);
constexpr uint32_t kLfe = static_cast<uint32_t>(PduType::lfe);
constexpr uint32_t kPcc = static_cast<uint32_t>(PduType::pcc);
constexpr uint32_t kPoc = static_cast<uint32_t>(PduType::poc);
constexpr uint32_t kAcc = static_cast<uint32_t>(PduType::acc);
constexpr uint32_t kSasc = static_cast<uint32_t>(PduType::sasc);
constexpr uint32_t kExt = static_cast<uint32_t>(PduType::ext);

class Writer {
 public:
  // start_ is the output position when the writer is built. pos() is measured from it, so layout
  // offsets stay relative to this schema even if out already holds bits.
  Writer(const StreamSchema& s, const SchemaWriteOptions& o, BitWriter& w, SchemaLayout& layout, std::string& error)
      : s_(s), o_(o), w_(w), layout_(layout), error_(error), start_(w.bit_position()) {}

  bool run();

 private:
  // Only the first message is kept, so a later failure in a caller cannot hide the real cause.
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool put(uint64_t v, unsigned n) {
    if (!w_.write_bits(v, n)) return fail("schema writer: " + w_.error());
    return true;
  }
  bool put_flag(bool b) { return put(b ? 1 : 0, 1); }
  // Writes n one-bits and then a zero, so 3 becomes 1,1,1,0 and costs n + 1 bits.
  bool put_unary(uint64_t n) {
    for (uint64_t k = 0; k < n; ++k)
      if (!put(1, 1)) return false;
    return put(0, 1);
  }
  bool put_prefixed(const PrefixedValue& v, unsigned n) {
    if (!w_.write_prefixed_value(v, n)) return fail("schema writer: " + w_.error());
    return true;
  }
  bool put_signed(int64_t v, unsigned n) {
    if (!w_.write_signed_bits(v, n)) return fail("schema writer: " + w_.error());
    return true;
  }
  bool put_gvarint(uint64_t v, unsigned g) {
    if (!w_.write_group_varint(v, g)) return fail("schema writer: " + w_.error());
    return true;
  }
  // The width is bit_width(count - 1): count 5 gives 3 bits, and count 1 or 0 gives none. Without
  // check_bounds, an index too wide for that width still fails inside write_bits.
  bool put_index(uint32_t v, uint32_t count, const char* what) {
    if (o_.check_bounds && v >= count) return fail(std::string("schema writer: ") + what + " out of range");
    return put(v, count == 0 ? 0 : std::bit_width(count - 1));
  }
  // The width is bit_width(bound), so bound 4 gives 3 bits and allows the values 0..4.
  bool put_count(uint64_t n, uint32_t bound, const char* what) {
    if (o_.check_bounds && n > bound) return fail(std::string("schema writer: ") + what + " above its bound");
    return put(n, std::bit_width(bound));
  }
  uint64_t pos() const { return w_.bit_position() - start_; }
  bool fill() const { return o_.fill_skipped_fields; }
  // Discarded field of n bits: a recognisable non-zero pattern when filling.
  bool filler(unsigned n) {
    // The pattern is masked to n bits. Its low bit is set, so even a 1-bit filler is non-zero.
    const uint64_t pattern = 0x5A5A5A5A5A5A5A5Bull;
    return put(fill() && n > 0 ? pattern & ((n >= 64 ? ~0ull : (1ull << n) - 1)) : 0, n);
  }
  // A flag that, when set, is followed by n discarded bits.
  bool flagged_filler(unsigned n) { return put_flag(fill()) && (!fill() || filler(n)); }

  bool header();
  bool frame_length();
  bool extension_flag_and_list();
  bool element_ref(const ElementRef& r, uint32_t count, const char* what);
  bool element_refs(const std::vector<ElementRef>& refs, uint32_t count, const char* what);
  bool program(const SchemaProgram& p);
  bool program_trailer();
  bool bed(size_t number, const SchemaBed& b);
  bool downmix(uint32_t id, const BedChannelDownmix& d);
  bool top_entry(bool mono, const DownmixTopEntry& t);
  bool object_group(const ObjectGroup& g);
  bool object(const ObjectGroup& g, const SchemaObject& o);
  bool gain_series(const GainSeries& s);
  bool position_series(const PositionSeries& s);
  bool zone_series(const ZoneSeries& s);
  template <class Series, class Body>
  bool series(const Series& s, bool expected_carried, Body body);
  bool switch_group(const SwitchGroup& g);
  bool pdu(const PduRecord& p);
  bool stream_count(const PduRecord& p);
  bool two_bit_group_value(uint32_t v);
  bool sasc(const PduRecord& p);
  bool payload(const PduRecord& p);

  const StreamSchema& s_;
  const SchemaWriteOptions& o_;
  BitWriter& w_;
  SchemaLayout& layout_;
  std::string& error_;
  uint64_t start_;
  // e_ is the width of the stream-index fields, and w_bits_ is the width of the extension lengths.
  // header() sets both, and the beds, objects, extension lists and PDUs written later all depend
  // on them.
  uint32_t e_ = 0;
  uint32_t w_bits_ = 0;
};

// An explicit option index wins. Otherwise the first exact match in the index table is used. If
// there is none, 402, 802 and 1602 take indices 2, 8 and 15 with their +2 bit set, and any other
// length in 1..4096 uses escape index 31. Example: 1000, when not in the table, is written as
// index 31 followed by 999 in 12 bits.
bool Writer::frame_length() {
  const uint32_t fl = s_.frame_length;
  int index = o_.frame_length_index;
  if (index < 0) {
    for (uint32_t i = 0; i < 32 && index < 0; ++i)
      if (frame_length_of_index(i) == static_cast<int>(fl)) index = static_cast<int>(i);
    if (index < 0) {
      if (fl == 402) index = 2;
      else if (fl == 802) index = 8;
      else if (fl == 1602) index = 15;
      else if (fl >= 1 && fl <= 4096) index = 31;
      else return fail("schema writer: frame length cannot be coded");
    }
  }
  if (index > 31) return fail("schema writer: frame length index above 31");
  if (!put(static_cast<uint32_t>(index), 5)) return false;
  if (index == 31) {
    if (fl < 1 || fl > 4096) return fail("schema writer: frame length outside 1..4096");
    return put(fl - 1, 12);
  }
  // Indices 2, 8 and 15 carry one extra bit that chooses between base and base + 2, whatever the
  // table holds.
  if (index == 2 || index == 8 || index == 15) {
    const uint32_t base = index == 2 ? 400 : index == 8 ? 800 : 1600;
    if (fl != base && fl != base + 2) return fail("schema writer: frame length does not match its index");
    return put(fl == base + 2 ? 1 : 0, 1);
  }
  // Other indices add no bits. Their match with the table is checked only under check_bounds.
  if (o_.check_bounds && frame_length_of_index(static_cast<uint32_t>(index)) != static_cast<int>(fl))
    return fail("schema writer: frame length does not match its index");
  return true;
}

bool Writer::header() {
  uint32_t x = 0;
  while (x < 8 && (1u << x) != s_.metadata_slots) ++x;
  if (x == 8) return fail("schema writer: metadata_slots is not a power of two up to 128");
  if (!put_unary(s_.codec_version) || !put_unary(s_.codec_profile) || !put(x, 3)) return false;
  if (x == 7 && !filler(20)) return false;
  if (!filler(1) || !frame_length() || !filler(3) || !flagged_filler(12)) return false;
  e_ = s_.stream_index_bits;
  w_bits_ = s_.extension_length_bits;
  // Both widths are limited to 32, which keeps later shifts by e_ defined.
  if (e_ > 32) return fail("schema writer: stream_index_bits above 32");
  if (w_bits_ > 32) return fail("schema writer: extension_length_bits above 32");
  if (!put_unary(e_) || !put_unary(w_bits_) || !flagged_filler(16) || !put_flag(s_.reuse_counts)) return false;

  // The counts must match the vectors, because the reader sizes its loops from the coded counts.
  if (s_.program_count != s_.programs.size() || s_.bed_count != s_.beds.size() ||
      s_.object_group_count != s_.object_groups.size() || s_.switch_group_count != s_.switch_groups.size())
    return fail("schema writer: counts differ from the records (call finalize_schema)");
  // With reuse_counts, none of the counts or layout flags are coded. The program indices below
  // still use program_count for their width.
  if (!s_.reuse_counts) {
    if (!put_flag(s_.values_present) || !put_flag(s_.extended_layout)) return false;
    if (s_.extended_layout) {
      if (s_.program_count < 1) return fail("schema writer: program_count must be at least 1");
      // program_count is coded minus one, because it is at least 1 here.
      if (!put_unary(s_.program_count - 1)) return false;
    } else if (s_.program_count != 1) {
      return fail("schema writer: program_count must be 1 without extended_layout");
    }
    if (!put_unary(s_.bed_count) || !put_unary(s_.object_group_count)) return false;
    if (s_.extended_layout) {
      if (!put_unary(s_.switch_group_count)) return false;
    } else if (s_.switch_group_count != 0) {
      return fail("schema writer: switch groups need extended_layout");
    }
  }
  if (!put_index(s_.program_a, s_.program_count, "program_a") ||
      !put_index(s_.program_b, s_.program_count, "program_b"))
    return false;
  if (!s_.reuse_counts && s_.object_group_count > 0) {
    if (!put_flag(s_.coordinate_precision) || !put_flag(s_.has_coordinate_offset)) return false;
    // Each offset component takes 16 signed bits with coordinate_precision, and 8 otherwise.
    if (s_.has_coordinate_offset)
      for (int32_t v : s_.coordinate_offset)
        if (!put_signed(v, s_.coordinate_precision ? 16 : 8)) return false;
  }
  // This count must agree with the loop in run() that writes the same number of extension
  // elements.
  return put_unary(o_.extension_elements);
}

bool Writer::extension_flag_and_list() {
  // With a zero extension-length width, not even the presence flag is written.
  if (w_bits_ == 0) return true;
  if (!put_flag(fill())) return false;
  if (!fill()) return true;
  // Two elements: one with an explicit length, one with the implied
  // 2^w - 1 bytes when that stays small.
  if (!put_gvarint(1, 3)) return false;
  for (int k = 0; k < 2; ++k) {
    // The implied length 2^w - 1 is used only when w_bits_ is at most 4, which caps it at 15
    // filler bytes. For example, w_bits_ 3 gives 7 bytes.
    const bool explicit_length = k == 0 || w_bits_ > 4;
    if (!filler(15) || !filler(1) || !put_flag(explicit_length)) return false;
    const uint64_t length = explicit_length ? 1 : (uint64_t{1} << w_bits_) - 1;
    if (explicit_length && !put(length, w_bits_)) return false;
    for (uint64_t b = 0; b < length; ++b)
      if (!filler(8)) return false;
  }
  return true;
}

bool Writer::element_ref(const ElementRef& r, uint32_t count, const char* what) {
  // Each field of a reference is present only when its schema flag is set, so readers must use the
  // same flags.
  if (s_.extended_layout && !put(r.flag, 1)) return false;
  if (s_.values_present && !put_prefixed(r.value, 10)) return false;
  return put_index(r.index, count, what);
}

bool Writer::element_refs(const std::vector<ElementRef>& refs, uint32_t count, const char* what) {
  if (!put_count(refs.size(), count, what)) return false;
  for (const ElementRef& r : refs)
    if (!element_ref(r, count, what)) return false;
  return true;
}

bool Writer::program(const SchemaProgram& p) {
  // A leading unary value of 2 when filling, or 0 otherwise, then the extension list, a flagged
  // 4-bit filler and a 1-bit filler.
  if (!put_unary(fill() ? 2 : 0) || !extension_flag_and_list() || !flagged_filler(4) || !filler(1)) return false;
  if (!element_refs(p.bed_refs, s_.bed_count, "bed reference")) return false;
  if (!element_refs(p.group_refs, s_.object_group_count, "group reference")) return false;
  // Switch group references are bare indices, without the flag or prefixed value that bed and
  // group references carry.
  if (!put_count(p.switch_group_refs.size(), s_.switch_group_count, "switch group reference count")) return false;
  for (uint32_t r : p.switch_group_refs)
    if (!put_index(r, s_.switch_group_count, "switch group reference")) return false;
  return program_trailer();
}

// The trailer has four optional sections, each behind a flag that equals fill(). Without filling
// it is four zero bits.
bool Writer::program_trailer() {
  if (!put_flag(fill())) return false;
  if (fill()) {
    if (!filler(3) || !filler(2) || !filler(2)) return false;
    // Lists 0 and 2 carry nine slots, and list 1 none. Even slots are present with 11 filler bits
    // each, so five of the nine slots carry data.
    for (int list = 0; list < 3; ++list) {
      const bool slots = list != 1;
      if (!put_flag(slots)) return false;
      if (slots)
        for (int slot = 0; slot < 9; ++slot) {
          const bool present = slot % 2 == 0;
          if (!put_flag(present) || (present && !filler(11))) return false;
        }
    }
  }
  if (!put_flag(fill())) return false;
  if (fill()) {
    // A group-varint byte count of 3 (8-bit groups), followed by exactly three filler bytes.
    if (!put_gvarint(3, 8)) return false;
    for (int b = 0; b < 3; ++b)
      if (!filler(8)) return false;
  }
  if (!put_flag(fill())) return false;
  if (fill() && (!filler(1) || !put(2, 2))) return false;
  if (!put_flag(fill())) return false;
  // The last filler has the width of a bed index, and is skipped when there is at most one bed.
  if (fill() && s_.bed_count > 1 && !filler(std::bit_width(s_.bed_count - 1))) return false;
  return true;
}

bool Writer::top_entry(bool mono, const DownmixTopEntry& t) {
  if (!put_flag(t.present)) return false;
  if (!t.present) return true;
  // The kind decides through the mono or stereo table how many 8-bit prefixed gains follow; a
  // count of 0 marks an invalid kind.
  const uint32_t n = mono ? mono_top_gain_count(t.kind) : stereo_top_gain_count(t.kind);
  if (!put(t.kind, 2)) return false;
  if (n == 0 && o_.check_bounds) return fail("schema writer: invalid downmix top kind");
  if (t.gains.size() != n) return fail("schema writer: downmix top gain count does not match its kind");
  for (const PrefixedValue& g : t.gains)
    if (!put_prefixed(g, 8)) return false;
  return true;
}

bool Writer::downmix(uint32_t id, const BedChannelDownmix& d) {
  // The channel id picks one of three layouts: a mono-top pair, a stereo-top pair, or up to two
  // optional gains plus optional layout-independent gains.
  const DownmixShape shape = downmix_shape(id);
  if (shape.mono_top) return top_entry(true, d.mono_top[0]) && top_entry(true, d.mono_top[1]);
  if (shape.stereo_top) return top_entry(false, d.stereo_top[0]) && top_entry(false, d.stereo_top[1]);
  for (int k = 0; k < 2; ++k) {
    if (!(k == 0 ? shape.gain0 : shape.gain1)) continue;
    // Bit k of gain_flags decides whether gain k is written; it is only consulted for gains the
    // shape allows.
    const bool present = (d.gain_flags >> k) & 1u;
    if (!put_flag(present) || (present && !put_prefixed(d.gains[k], 8))) return false;
  }
  if (shape.layout_independent_gains > 0) {
    if (!put_flag(d.layout_independent_present)) return false;
    if (d.layout_independent_present) {
      if (d.layout_independent_gains.size() != shape.layout_independent_gains)
        return fail("schema writer: layout-independent gain count does not match the channel id");
      for (const PrefixedValue& g : d.layout_independent_gains)
        if (!put_prefixed(g, 8)) return false;
    }
  }
  return true;
}

bool Writer::bed(size_t number, const SchemaBed& b) {
  if (!extension_flag_and_list()) return false;
  // Bed index number 0 alone records its channel end positions into the layout, further down.
  if (s_.extended_layout && !flagged_filler(10)) return false;
  if (!flagged_filler(1) || !put(b.type, 1)) return false;
  if (b.type == kChannelBed) {
    // The layer index is limited to 3 under check_bounds and to 31 otherwise. It is written in
    // unary, so it costs up to 32 bits.
    if (b.layer_index > (o_.check_bounds ? 3u : 31u)) return fail("schema writer: bed layer index above 3");
    if (!put_unary(b.layer_index) || !put_flag(fill()) || (fill() && b.layer_index > 0 && !filler(2))) return false;
    // The channel count field is 6 bits wide, so more than 63 channels fails in write_bits.
    if (!put(b.channels.size(), 6)) return false;
    for (const BedChannel& c : b.channels) {
      if (c.channel_id > (o_.check_bounds ? 30u : 31u)) return fail("schema writer: channel id above 30");
      // The channel id is split into a unary high part and 2 low bits. Example: id 13 is written
      // as 1,1,1,0 and then 1.
      if (!put_unary(c.channel_id >> 2) || !put(c.channel_id & 3u, 2) || !put(c.audio_stream, e_)) return false;
      if (b.layer_index > 0) {
        if (o_.check_bounds && c.layer > b.layer_index) return fail("schema writer: channel layer above the bed's");
        // The layer width is bit_width(layer_index), so layer index 3 gives 2-bit layers.
        if (!put(c.layer, std::bit_width(b.layer_index))) return false;
      } else if (c.layer != 0) {
        return fail("schema writer: channel layer in a layer-0 bed");
      }
      if (s_.values_present && !put_prefixed(c.value, 10)) return false;
      if (!put(c.flag, 1) || !put_flag(c.downmix)) return false;
      if (c.downmix && !downmix(c.channel_id, c.downmix_data)) return false;
      if (number == 0) layout_.first_bed_channel_ends.push_back(pos());
    }
    return true;
  }
  const size_t n = b.channels.size();
  // Scene beds code their component count as two flags: 4 gives 0,0, 9 gives 1,0, and 16 gives
  // 0,1. A filler bit and a zero bit follow.
  if (n != 4 && n != 9 && n != 16) return fail("schema writer: scene bed needs 4, 9 or 16 components");
  if (!put(n == 9 ? 1 : 0, 1) || !put(n == 16 ? 1 : 0, 1) || !filler(1) || !put(0, 1)) return false;
  for (const BedChannel& c : b.channels) {
    if (o_.check_bounds && c.channel_id >= n) return fail("schema writer: scene component out of range");
    if (!put(c.channel_id, 4)) return false;
    if (!put(c.audio_stream, e_)) return false;
  }
  return true;
}

bool Writer::gain_series(const GainSeries& s) {
  // Entry 0 is always a full 10-bit prefixed value. A later entry writes a coded flag (just that
  // flag if it is not coded), then a small flag, then either a 6-bit signed delta or a full value.
  for (size_t k = 0; k < s.entries.size(); ++k) {
    const GainSeriesEntry& e = s.entries[k];
    if (k > 0) {
      if (!put_flag(e.coded)) return false;
      if (!e.coded) continue;
      if (!put_flag(e.small)) return false;
    }
    if (k > 0 && e.small) {
      if (!put_signed(e.delta, 6)) return false;
    } else if (!put_prefixed(e.value, 10)) {
      return false;
    }
  }
  return true;
}

bool Writer::position_series(const PositionSeries& s) {
  const unsigned full = s_.coordinate_precision ? 16 : 8;
  for (size_t k = 0; k < s.entries.size(); ++k) {
    const PositionSeriesEntry& e = s.entries[k];
    if (k > 0) {
      if (!put_flag(e.coded)) return false;
      if (!e.coded) continue;
      if (!put_flag(e.small)) return false;
    }
    // Small entries write every value as a 4-bit signed number. Full entries use 16 bits with
    // coordinate_precision and 8 without.
    const bool small = k > 0 && e.small;
    for (int32_t v : e.values)
      if (!put_signed(v, small ? 4 : full)) return false;
  }
  return true;
}

bool Writer::zone_series(const ZoneSeries& s) {
  for (size_t k = 0; k < s.entries.size(); ++k) {
    const ZoneSeriesEntry& e = s.entries[k];
    // Zone entries have no small form; every coded entry is a run of 8-bit values.
    if (k > 0) {
      if (!put_flag(e.coded)) return false;
      if (!e.coded) continue;
    }
    for (uint32_t v : e.values)
      if (!put(v, 8)) return false;
  }
  return true;
}

template <class Series, class Body>
bool Writer::series(const Series& s, bool expected_carried, Body body) {
  // expected_carried comes from the caller's context. For objects this is the complement of the
  // group's flag, which finalize_schema has already stored.
  if (s.carried != expected_carried)
    return fail("schema writer: series carried flag inconsistent (call finalize_schema)");
  if (!s.carried) return true;
  if (!put_flag(s.skip)) return false;
  if (s.skip) return true;
  // metadata_slots is a power of two from 1 to 128, checked in header(), so this length check also
  // guarantees entries[0] exists.
  if (s.entries.size() != s_.metadata_slots) return fail("schema writer: series length differs from metadata_slots");
  if (o_.check_bounds && !s.entries[0].coded) return fail("schema writer: series entry 0 must be coded");
  return body(s);
}

bool Writer::object_group(const ObjectGroup& g) {
  if (!extension_flag_and_list() || !flagged_filler(15)) return false;
  if (s_.extended_layout && !flagged_filler(10)) return false;
  // The group writes its own carried flag before each series, so the series check at this level
  // always passes.
  if (s_.values_present) {
    if (!put_flag(g.gains.carried)) return false;
    if (!series(g.gains, g.gains.carried, [&](const GainSeries& x) { return gain_series(x); })) return false;
  } else if (g.gains.carried) {
    return fail("schema writer: group gains need values_present");
  }
  if (s_.extended_layout && !flagged_filler(30)) return false;
  if (!put_flag(g.positions.carried) ||
      !series(g.positions, g.positions.carried, [&](const PositionSeries& x) { return position_series(x); }))
    return false;
  if (!put_flag(g.zones.carried) ||
      !series(g.zones, g.zones.carried, [&](const ZoneSeries& x) { return zone_series(x); }))
    return false;
  // The object count is a group varint with 3-bit groups.
  if (!flagged_filler(1) || !put_gvarint(g.objects.size(), 3)) return false;
  for (const SchemaObject& o : g.objects)
    if (!object(g, o)) return false;
  return true;
}

bool Writer::object(const ObjectGroup& g, const SchemaObject& o) {
  if (!put_flag(fill())) return false;
  if (fill() && (!put_gvarint(300, 8) || !put(5, 4))) return false;
  if (!put(o.audio_stream, e_) || !filler(1) || !filler(1)) return false;
  // A 10-bit prefixed value: -17 when filling, and 0 otherwise.
  if (!put_prefixed(PrefixedValue{0, fill() ? -17 : 0}, 10)) return false;
  // Object series carry no flag of their own. They are present exactly when the group's matching
  // series is not carried, which is how finalize_schema sets them.
  if (!series(o.gains, s_.values_present && !g.gains.carried, [&](const GainSeries& x) { return gain_series(x); }))
    return false;
  if (!series(o.positions, !g.positions.carried, [&](const PositionSeries& x) { return position_series(x); }))
    return false;
  if (!series(o.zones, !g.zones.carried, [&](const ZoneSeries& x) { return zone_series(x); })) return false;
  if (!put_flag(fill())) return false;
  if (fill())
    for (int k = 0; k < 16; ++k) {
      // When filling, every third slot of sixteen is present (slots 0, 3, …, 15, six in all), each
      // with the value k - 8.
      const bool present = k % 3 == 0;
      if (!put_flag(present) || (present && !put_prefixed(PrefixedValue{0, k - 8}, 8))) return false;
    }
  return true;
}

bool Writer::switch_group(const SwitchGroup& g) {
  // The element count is a group varint with 3-bit groups; each element then has its own extension
  // list and group and bed references.
  if (!extension_flag_and_list() || !put_gvarint(g.elements.size(), 3)) return false;
  for (const SwitchGroupElement& el : g.elements) {
    if (!extension_flag_and_list() || !flagged_filler(15)) return false;
    if (!element_refs(el.group_refs, s_.object_group_count, "switch group reference to an object group")) return false;
    if (!element_refs(el.bed_refs, s_.bed_count, "switch group reference to a bed")) return false;
  }
  return true;
}

bool Writer::stream_count(const PduRecord& p) {
  if (p.audio_stream_count < 1) return fail("schema writer: a stream-producing PDU needs audio_stream_count >= 1");
  // The count is coded minus one in e_ bits, so with e_ = 0 only a single stream can be coded.
  return put(p.audio_stream_count - 1, e_);
}

// Two payload bits per 3-bit group, with bit 2 set on every group except the last, most
// significant first. Example: 9 is written as 6 and then 1. The cap of 16 groups covers 32 bits.
bool Writer::two_bit_group_value(uint32_t v) {
  unsigned groups = 1;
  while (groups < 16 && (v >> (2 * groups)) != 0) ++groups;
  for (unsigned k = groups; k-- > 0;)
    if (!put(((v >> (2 * k)) & 3u) | (k > 0 ? 4u : 0u), 3)) return false;
  return true;
}

bool Writer::sasc(const PduRecord& p) {
  const uint32_t type = p.header_value;
  if (!put(type, 2)) return false;
  // Under check_bounds, type 3 fails. Otherwise nothing follows the 2-bit type. SASC PDUs never
  // write a payload length or payload in any case.
  if (type == 3) return o_.check_bounds ? fail("schema writer: SASC element description type 3") : true;
  const uint32_t groups = s_.object_group_count;
  if (type == kSascElementObjectGroup) {
    if (!put_index(p.object_group_index, groups, "SASC object group index")) return false;
  } else {
    // A bed index is coded only when there are at least two beds. With a single bed it must be 0,
    // and with none it may only be 0 when check_bounds is off.
    if (s_.bed_count > 1) {
      if (!put_index(p.element_bed_index, s_.bed_count, "SASC bed index")) return false;
    } else if (p.element_bed_index != 0 || (o_.check_bounds && s_.bed_count == 0)) {
      return fail("schema writer: SASC bed index out of range");
    }
    if (type == kSascElementChannelBed) {
      if (!put(p.element_source_layer, 2) || !put_flag(p.config_flag)) return false;
      // The linked-group count uses bit_width(groups) bits. Example: 3 groups give 2 bits, so at
      // most 3 links.
      if (p.element_object_groups.size() >= (uint64_t{1} << std::bit_width(groups)))
        return fail("schema writer: too many SASC object groups");
      if (!put(p.element_object_groups.size(), std::bit_width(groups))) return false;
      for (uint32_t g : p.element_object_groups)
        if (!put_index(g, groups, "SASC linked object group")) return false;
    }
  }
  const uint32_t f = p.element_resample_factor;
  if (f != 1 && f != 2 && f != 4) return fail("schema writer: SASC resample factor must be 1, 2 or 4");
  // The resample factor takes one or two flags: 1 gives 0, 2 gives 1,0, and 4 gives 1,1. The same
  // coding is used for ACC.
  if (!put_flag(f != 1) || (f != 1 && !put_flag(f == 4))) return false;
  if (type == kSascElementChannelBed && !put_flag(p.mode_flag)) return false;
  if (!put_flag(!p.scg_levels.empty())) return false;
  if (p.scg_levels.empty()) return true;
  if (p.scg_levels.size() > 2) return fail("schema writer: at most two SCG levels");
  if (!put_flag(p.scg_levels.size() == 2)) return false;
  for (const ScgLevel& level : p.scg_levels) {
    if (o_.check_bounds && level.enabled.size() != p.element_streams.size())
      return fail("schema writer: SCG level size differs from element_streams");
    // A level whose flags are all set is coded with a single 1. Otherwise a 0 is written, followed
    // by one flag per element stream.
    const bool all = std::all_of(level.enabled.begin(), level.enabled.end(), [](bool b) { return b; });
    if (!put_flag(all)) return false;
    if (!all)
      for (bool b : level.enabled)
        if (!put_flag(b)) return false;
  }
  return true;
}

bool Writer::payload(const PduRecord& p) {
  if (!write_payload_length(w_, p.payload_bits, error_)) return false;
  // The offset is taken after the length prefix, so it points at the first payload data bit.
  layout_.payload_offsets.back() = pos();
  if (p.payload_data.size() < (p.payload_bits + 7) / 8)
    return fail("schema writer: payload_data shorter than payload_bits");
  uint64_t left = p.payload_bits;
  // Whole bytes are written LSB-first. The last byte is masked to the bits that remain, so 12 bits
  // give one 8-bit chunk and one 4-bit chunk.
  for (size_t k = 0; left > 0; ++k) {
    const unsigned n = left >= 8 ? 8u : static_cast<unsigned>(left);
    if (!put(p.payload_data[k] & ((1u << n) - 1), n)) return false;
    left -= n;
  }
  return true;
}

bool Writer::pdu(const PduRecord& p) {
  // Every PDU gets an entry first. SASC and ext PDUs return before payload() and keep offset 0.
  layout_.payload_offsets.push_back(0);
  if (!put(p.type, 3)) return false;
  // A bed index takes no bits when there are fewer than two beds.
  const uint32_t bed_bits = s_.bed_count >= 2 ? std::bit_width(s_.bed_count - 1) : 0;
  switch (static_cast<PduType>(p.type)) {
    case PduType::awc:
      if (!stream_count(p) || !put(p.lossless, 1) || !put(p.header_flag1, 1)) return false;
      if (p.header_flag1 && !put(p.header_value, 1)) return false;
      break;
    case PduType::external:
      if (!stream_count(p)) return false;
      break;
    case PduType::lfe:
      if (!stream_count(p) || !put(p.lossless, 1)) return false;
      if (p.lossless) {
        if (o_.check_bounds && p.header_value > 4) return fail("schema writer: LFE header_value above 4");
        if (!put(p.header_value, 3)) return false;
      }
      break;
    case PduType::pcc:
      if (!put(p.bed_index, bed_bits) || !put(p.source_layer, 2) || !put(p.target_layer, 2)) return false;
      break;
    case PduType::poc:
      if (!stream_count(p) || !put(p.bed_index, bed_bits) || !put(p.target_layer, 2)) return false;
      break;
    case PduType::acc: {
      const uint32_t f = p.resample_factor;
      if (f != 1 && f != 2 && f != 4) return fail("schema writer: ACC resample factor must be 1, 2 or 4");
      if (!put(p.bed_index, bed_bits) || !put(p.source_layer, 2) || !put(p.target_layer, 2)) return false;
      if (!put_flag(f != 1) || (f != 1 && !put_flag(f == 4))) return false;
      break;
    }
    case PduType::sasc: return sasc(p);
    case PduType::ext: {
      if (!stream_count(p) || !two_bit_group_value(p.header_value) || !two_bit_group_value(p.lossless)) return false;
      // The ext PDU ends with audio_stream_count × lossless single bits. When filling they
      // alternate 0,1; otherwise they are zeros.
      const uint64_t skipped = uint64_t{p.audio_stream_count} * p.lossless;
      for (uint64_t k = 0; k < skipped; ++k)
        if (!put(fill() ? (k & 1u) : 0u, 1)) return false;
      return true;
    }
  }
  return payload(p);
}

bool Writer::run() {
  if (!header()) return false;
  // header_bit is the position after the header, and programs_bit the position after all programs.
  layout_.header_bit = pos();
  for (const SchemaProgram& p : s_.programs)
    if (!program(p)) return false;
  layout_.programs_bit = pos();
  for (size_t k = 0; k < s_.beds.size(); ++k)
    if (!bed(k, s_.beds[k])) return false;
  for (const ObjectGroup& g : s_.object_groups)
    if (!object_group(g)) return false;
  for (const SwitchGroup& g : s_.switch_groups)
    if (!switch_group(g)) return false;
  for (uint32_t k = 0; k < o_.extension_elements; ++k) {
    // Two 4-bit-group values, a byte count and the bytes.
    const uint64_t length = fill() ? 2 : 0;
    if (!put_gvarint(fill() ? 300 : 0, 4) || !put_gvarint(k, 4) || !put_gvarint(length, 8)) return false;
    for (uint64_t b = 0; b < length; ++b)
      if (!filler(8)) return false;
  }
  layout_.audio_bit_offset = pos();
  // Count: unary high part, e-bit low part.
  const uint64_t n = s_.pdus.size();
  if (s_.pdus_declared != n)
    return fail("schema writer: pdus_declared differs from the records (call finalize_schema)");
  // The PDU count is split at e_ bits. Example: e_ = 4 and 37 PDUs give unary 2 (1,1,0) and then 5
  // in 4 bits.
  const uint64_t low_mask = e_ >= 32 ? ~uint64_t{0} : (uint64_t{1} << e_) - 1;
  const uint64_t high = e_ >= 64 ? 0 : n >> e_;
  if (!put_unary(high) || !put(n & low_mask, e_)) return false;
  for (const PduRecord& p : s_.pdus)
    if (!pdu(p)) return false;
  // end_bit is set only when the whole schema was written.
  layout_.end_bit = pos();
  return true;
}

}  // namespace

// Codes a payload length as a unary prefix i (i - 1 ones and a zero) followed by payload_bits -
// base in i + 7 bits.
bool write_payload_length(BitWriter& out, uint64_t payload_bits, std::string& error) {
  if (payload_bits < 1) {
    error = "schema writer: a payload needs at least one bit";
    return false;
  }
  // Prefix i covers [2^(i+7) - 255, 2^(i+8) - 256].
  for (unsigned i = 1; i <= kMaxPayloadLengthPrefix; ++i) {
    const uint64_t base = (uint64_t{1} << (i + 7)) - 255;
    const uint64_t span = uint64_t{1} << (i + 7);
    // When payload_bits is below base, the unsigned subtraction wraps to a large number and fails
    // this test, so the ascending scan picks the first range that fits.
    if (payload_bits - base < span) {
      // Individual write results are ignored, because the writer's latched state is checked once
      // below.
      for (unsigned k = 1; k < i; ++k) out.write_bits(1, 1);
      out.write_bits(0, 1);
      out.write_bits(payload_bits - base, i + 7);
      if (!out.ok()) {
        error = "schema writer: " + out.error();
        return false;
      }
      return true;
    }
  }
  error = "schema writer: payload too long to code";
  return false;
}

// Derives every redundant schema field from the records. write_schema rejects a schema where these
// disagree.
bool finalize_schema(StreamSchema& s, std::string& error) {
  s.program_count = static_cast<uint32_t>(s.programs.size());
  s.bed_count = static_cast<uint32_t>(s.beds.size());
  s.object_group_count = static_cast<uint32_t>(s.object_groups.size());
  s.switch_group_count = static_cast<uint32_t>(s.switch_groups.size());
  s.has_first_bed = !s.beds.empty();
  s.first_bed_channels = s.has_first_bed ? s.beds[0].channels : std::vector<BedChannel>{};
  s.bed_references = s.programs.empty() ? 0 : static_cast<uint32_t>(s.programs[0].bed_refs.size());
  for (ObjectGroup& g : s.object_groups)
    for (SchemaObject& o : g.objects) {
      // Object series are carried exactly when the group does not carry them; gains also need
      // values_present.
      o.gains.carried = s.values_present && !g.gains.carried;
      o.positions.carried = !g.positions.carried;
      o.zones.carried = !g.zones.carried;
    }
  s.pdus_declared = static_cast<uint32_t>(s.pdus.size());
  s.pdu_types.clear();
  // sum counts the streams of stream-producing PDUs in record order. Each such PDU's
  // first_audio_stream is the count before it.
  uint64_t sum = 0;
  for (PduRecord& p : s.pdus) {
    s.pdu_types.push_back(p.type);
    if (pdu_type_produces_streams(p.type)) {
      p.first_audio_stream = static_cast<uint32_t>(sum);
      sum += p.audio_stream_count;
    }
    if (p.type == kPcc || p.type == kAcc) p.header_value = p.source_layer;
    if (p.type == kPoc) p.header_value = p.target_layer;
    if (p.type == kAcc) p.lossless = p.resample_factor == 4 ? 1 : 0;
    if (p.type != kSasc) continue;
    p.channel_bed_metadata = p.header_value == kSascElementChannelBed;
    p.element_streams.clear();
    // An element's streams are, in order: the audio streams of a group's objects, or the streams
    // of a bed's channels (a channel bed keeps only channels on element_source_layer) followed by
    // the objects of each linked group.
    if (p.header_value == kSascElementObjectGroup) {
      if (p.object_group_index >= s.object_groups.size()) {
        error = "SASC element names a missing object group";
        return false;
      }
      for (const SchemaObject& o : s.object_groups[p.object_group_index].objects)
        p.element_streams.push_back(o.audio_stream);
    } else if (p.header_value == kSascElementChannelBed || p.header_value == kSascElementBed) {
      const bool channel = p.header_value == kSascElementChannelBed;
      if (p.element_bed_index >= s.beds.size() ||
          s.beds[p.element_bed_index].type != (channel ? kChannelBed : kSceneBed)) {
        error = "SASC element names a missing bed or one of the wrong type";
        return false;
      }
      for (const BedChannel& c : s.beds[p.element_bed_index].channels)
        if (!channel || c.layer == p.element_source_layer) p.element_streams.push_back(c.audio_stream);
      for (uint32_t g : p.element_object_groups) {
        if (g >= s.object_groups.size()) {
          error = "SASC element links a missing object group";
          return false;
        }
        for (const SchemaObject& o : s.object_groups[g].objects) p.element_streams.push_back(o.audio_stream);
      }
    } else {
      error = "SASC element description type 3";
      return false;
    }
    uint64_t enabled = 0;
    for (ScgLevel& level : p.scg_levels) {
      if (level.enabled.size() != p.element_streams.size()) {
        error = "SCG level size differs from the element's streams";
        return false;
      }
      enabled += static_cast<uint64_t>(std::count(level.enabled.begin(), level.enabled.end(), true));
    }
    // Only streams declared by PDUs before this SASC count toward sum.
    if (enabled > sum) {
      error = "SCG levels enable more streams than were declared before the element";
      return false;
    }
    // Enabled streams get the last indices among those declared so far, level by level; disabled
    // ones get -1. Example: sum 10 with levels enabling 2 and 1 streams maps them to 7, 8 and then
    // 9.
    int32_t next = static_cast<int32_t>(sum - enabled);
    for (ScgLevel& level : p.scg_levels) {
      level.stream_map.assign(level.enabled.size(), -1);
      for (size_t j = 0; j < level.enabled.size(); ++j)
        if (level.enabled[j]) level.stream_map[j] = next++;
    }
  }
  return true;
}

bool set_awc_parameter_block(PduRecord& pdu, uint32_t preamble, const std::vector<uint32_t>& stream_parameters,
                             std::string& error) {
  // audio_stream_count and lossless must already be set, because they fix the number and width of
  // the fields.
  if (stream_parameters.size() != pdu.audio_stream_count) {
    error = "AWC parameter block needs one parameter per stream";
    return false;
  }
  const bool lossless = pdu.lossless != 0;
  BitWriter w;
  // The preamble is 9 bits and each parameter 4 bits when lossless; otherwise 8 and 12 bits. Two
  // non-lossless streams give 8 + 24 = 32 bits.
  w.write_bits(preamble, lossless ? 9 : 8);
  for (uint32_t q : stream_parameters) w.write_bits(q, lossless ? 4 : 12);
  if (!w.ok()) {
    error = "AWC parameter block: " + w.error();
    return false;
  }
  pdu.payload_bits = w.bit_position();
  pdu.payload_data = w.take_bytes();
  pdu.has_awc_parameters = true;
  pdu.awc_common_preamble = preamble;
  pdu.awc_stream_parameters = stream_parameters;
  return true;
}

bool write_schema(const StreamSchema& schema, const SchemaWriteOptions& options, BitWriter& out, SchemaLayout* layout,
                  std::string& error) {
  // The layout is reset before any check, so a caller's layout never keeps values from an earlier
  // run.
  SchemaLayout local;
  SchemaLayout& l = layout ? *layout : local;
  l = SchemaLayout{};
  if (!out.ok()) {
    error = "schema writer: the bit writer has already failed";
    return false;
  }
  // error is cleared only once the output is known to be usable; otherwise it holds the failure
  // reason.
  error.clear();
  Writer w(schema, options, out, l, error);
  return w.run();
}

bool write_schema_blob(const StreamSchema& schema, const SchemaWriteOptions& options, std::vector<uint8_t>& blob,
                       std::string& error, SchemaLayout* layout) {
  // A fresh writer makes every layout offset an absolute bit position in the blob. blob is left
  // unchanged on failure.
  BitWriter w;
  if (!write_schema(schema, options, w, layout, error)) return false;
  blob = w.take_bytes();
  return true;
}

}  // namespace arok
