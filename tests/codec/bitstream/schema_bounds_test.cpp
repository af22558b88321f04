// Schema fields at and past their limits: hand-built bit sequences (written
// field by field, independently of the schema writer) and writer output
// with bounds checking turned off.
#include <bit>
#include <gtest/gtest.h>

#include <functional>

#include "codec/bitstream/stream_schema.h"
#include "encode/bitstream/bit_writer.h"
#include "encode/bitstream/schema_writer.h"
#include "schema_fixtures.h"

namespace arok {
namespace {

using test::marker;
using test::pv;

// Writes n zero bits, used as filler behind a field.
void zeros(BitWriter& w, unsigned n) {
  for (unsigned k = 0; k < n; ++k) w.write_bit(false);
}

// n ones and then a closing zero, so unary(w, 0) is a single 0 bit.
void unary(BitWriter& w, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) w.write_bit(true);
  w.write_bit(false);
}

// The defaults give the plain layout with e = 2, one program and no beds, object groups or switch
// groups.
struct HandHeader {
  uint32_t e = 2;
  bool values_present = false;
  bool extended = false;
  uint32_t programs = 1;
  uint32_t beds = 0;
  uint32_t groups = 0;
  uint32_t switch_groups = 0;
};

// Header (frame length 1024, one metadata slot, w = 0) and empty programs,
// written field by field.
void hand_header_and_programs(BitWriter& w, const HandHeader& h) {
  // Fields go in the order the parser reads them; a change here must match the parser exactly or
  // every hand-built case shifts.
  unary(w, 0);          // codec_version
  unary(w, 0);          // codec_profile
  w.write_bits(0, 3);   // X
  w.write_bits(1, 1);   // skipped
  w.write_bits(12, 5);  // frame length index: 1024
  w.write_bits(5, 3);   // skipped
  w.write_bit(false);   // no 12-bit field
  unary(w, h.e);
  unary(w, 0);         // w
  w.write_bit(false);  // no 16-bit field
  w.write_bit(false);  // reuse_counts
  w.write_bit(h.values_present);
  w.write_bit(h.extended);
  // The program count appears only in the extended layout, stored as programs - 1.
  if (h.extended) unary(w, h.programs - 1);
  unary(w, h.beds);
  unary(w, h.groups);
  if (h.extended) unary(w, h.switch_groups);
  // With one program, bit_width(0) is 0, so both program indices take no bits.
  w.write_bits(0, std::bit_width(h.programs - 1));  // program_a
  w.write_bits(0, std::bit_width(h.programs - 1));  // program_b
  // The precision and offset flags exist only when there is at least one object group.
  if (h.groups > 0) w.write_bits(0, 2);             // precision, offset flags
  unary(w, 0);                                      // extension elements
  // Each program's reference fields take their widths from the matching totals, so with no beds,
  // groups or switch groups they take no bits.
  for (uint32_t p = 0; p < h.programs; ++p) {
    unary(w, 0);
    w.write_bits(0, 2);  // 4-bit flag, skipped bit
    w.write_bits(0, std::bit_width(h.beds));
    w.write_bits(0, std::bit_width(h.groups));
    w.write_bits(0, std::bit_width(h.switch_groups));
    w.write_bits(0, 4);  // trailer flags
  }
}

// The local state is used when the caller passes none; parse_schema's result must equal
// header_decoded.
StreamSchema parse_full(const std::vector<uint8_t>& blob, SchemaState* state = nullptr) {
  StreamSchema s;
  SchemaState local;
  // The result says whether the header was read, as header_decoded does.
  EXPECT_EQ(parse_schema(blob, SchemaMode::full, state ? state : &local, s), s.header_decoded);
  return s;
}

TEST(SchemaHeader, HandBuiltHeaderWithWideSlotsAndExplicitFrameLength) {
  BitWriter w;
  unary(w, 0);
  unary(w, 0);
  w.write_bits(7, 3);  // X = 7: 20 extra bits follow
  w.write_bits(0xFFFFF, 20);
  w.write_bits(1, 1);
  // Index 31 means an explicit 12-bit length stored as length - 1, so 1919 gives the 1920 checked
  // below.
  w.write_bits(31, 5);  // explicit frame length
  w.write_bits(1919, 12);
  w.write_bits(7, 3);
  w.write_bit(true);  // 12-bit field present
  w.write_bits(0xABC, 12);
  unary(w, 2);  // e = 2
  unary(w, 0);
  w.write_bit(true);  // 16-bit field present
  w.write_bits(0xFFFF, 16);
  w.write_bits(0, 2);  // reuse 0, values_present 0
  w.write_bit(false);  // extended 0
  unary(w, 0);
  unary(w, 0);
  unary(w, 0);  // extension elements
  // The header ends after the extension-element count, and the programs end after the single
  // program's trailer, where the PDU list starts.
  const uint64_t header_end = w.bit_position();
  unary(w, 0);  // program: skipped unary
  w.write_bits(0, 2);
  w.write_bits(0, 4);  // trailer
  const uint64_t programs_end = w.bit_position();
  // u = 1 (bits 1, 0) and v = 3 (bits 1, 1): 7 PDUs, all EXT with one
  // stream and zero-valued 2-bit-group values.
  w.write_bits(1, 2);
  w.write_bits(3, 2);
  for (int k = 0; k < 7; ++k) {
    w.write_bits(7, 3);
    w.write_bits(0, 2);
    w.write_bits(0, 3);
    w.write_bits(0, 3);
  }
  ASSERT_TRUE(w.ok());
  const StreamSchema s = parse_full(w.bytes());
  EXPECT_TRUE(s.header_decoded);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.metadata_slots, 128u);
  EXPECT_EQ(s.frame_length, 1920u);
  EXPECT_EQ(s.header_bit, header_end);
  EXPECT_EQ(s.programs_bit, programs_end);
  EXPECT_EQ(s.audio_bit_offset, programs_end);
  EXPECT_EQ(s.pdus_declared, 7u);
  ASSERT_EQ(s.pdus.size(), 7u);
  // Each PDU has one stream, so the seventh starts at stream 6.
  EXPECT_EQ(s.pdus[6].first_audio_stream, 6u);
  EXPECT_EQ(s.pdus[6].payload_bits, 0u);
  // consumed_bits covers every bit written, so nothing trails the list.
  EXPECT_EQ(s.consumed_bits, w.bit_position());
}

TEST(SchemaHeader, FrameLengthIndices) {
  struct Case {
    int index;
    uint32_t frame_length;
    bool ok;
    uint32_t want;
  };
  // The parser refuses indices 24, 27 and 30, then decodes no header and leaves the state invalid;
  // index 31 covers explicit lengths from 1 to 4096.
  const Case cases[] = {
      {2, 402, true, 402},    {2, 400, true, 400},    {8, 802, true, 802},    {15, 1602, true, 1602},
      {31, 1920, true, 1920}, {31, 1, true, 1},       {31, 4096, true, 4096}, {23, 0, true, 0},
      {0, 256, true, 256},    {12, 1024, true, 1024}, {22, 4096, true, 4096}, {11, 1001, true, 1001},
      {24, 0, false, 0},      {27, 0, false, 0},      {30, 0, false, 0},
  };
  for (const Case& c : cases) {
    StreamSchema in = test::minimal_case();
    in.frame_length = c.frame_length;
    // Bounds checking follows c.ok, so the writer emits the rejected indices instead of refusing
    // them.
    const std::vector<uint8_t> blob = test::write_or_die(in, {.frame_length_index = c.index, .check_bounds = c.ok});
    StreamSchema out;
    SchemaState state;
    EXPECT_EQ(parse_schema(blob, SchemaMode::full, &state, out), c.ok) << c.index;
    EXPECT_EQ(out.header_decoded, c.ok) << c.index;
    if (c.ok) {
      EXPECT_EQ(out.frame_length, c.want) << c.index;
    }
    EXPECT_EQ(state.valid, c.ok) << c.index;
  }
}

TEST(SchemaHeader, ReuseCountsNeedsAValidStateInDeltaMode) {
  StreamSchema first = test::objects_case(0);
  const std::vector<uint8_t> full_blob = test::write_or_die(first, {});
  StreamSchema reuse = first;
  reuse.reuse_counts = true;
  const std::vector<uint8_t> reuse_blob = test::write_or_die(reuse, {});

  StreamSchema out;
  SchemaState state;
  EXPECT_FALSE(parse_schema(reuse_blob, SchemaMode::full, &state, out));  // never in full mode
  EXPECT_FALSE(out.header_decoded);
  // Delta mode with no state at all fails outright.
  EXPECT_FALSE(parse_schema(reuse_blob, SchemaMode::delta, nullptr, out));
  EXPECT_FALSE(parse_schema(reuse_blob, SchemaMode::delta, &state, out));  // state not valid yet
  EXPECT_FALSE(state.valid);
  EXPECT_EQ(state.stream_index_bits, first.stream_index_bits);  // stored while invalid

  ASSERT_TRUE(parse_schema(full_blob, SchemaMode::full, &state, out));
  ASSERT_TRUE(state.valid);
  // Once a full parse has made the state valid, the same reuse blob decodes, with object group
  // fields that match the first record.
  ASSERT_TRUE(parse_schema(reuse_blob, SchemaMode::delta, &state, out));
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.object_group_count, 3u);
  EXPECT_TRUE(out.coordinate_precision);
  EXPECT_EQ(out.coordinate_offset, (std::array<int32_t, 3>{-32768, 0, 32767}));
}

TEST(SchemaHeader, ProgramIndexOutOfRangeEndsAfterTheHeader) {
  StreamSchema in = test::beds_case(5, 0);  // three programs: 2-bit indices
  in.program_a = 3;
  const std::vector<uint8_t> blob = test::write_or_die(in, {.check_bounds = false});
  SchemaState state;
  StreamSchema out;
  // The parse still returns true because the header was read, but it stops at the bad index with
  // no programs and consumed_bits 0.
  EXPECT_TRUE(parse_schema(blob, SchemaMode::full, &state, out));
  EXPECT_TRUE(out.header_decoded);
  EXPECT_FALSE(out.complete);
  EXPECT_TRUE(out.programs.empty());
  EXPECT_EQ(out.consumed_bits, 0u);
  EXPECT_FALSE(state.valid);  // the PDU list was never reached
  // stream_index_bits is recorded from the header even though the state stays invalid.
  EXPECT_EQ(state.stream_index_bits, 5u);
}

// Structures that break a bound: the parse keeps what came before and ends
// incomplete.
TEST(SchemaBounds, WriterBuiltViolationsEndTheParse) {
  // Each case edits one field of a valid five-bed record, writes it without bounds checking and
  // states what the parse kept.
  struct Case {
    const char* name;
    std::function<void(StreamSchema&)> edit;
    std::function<void(const StreamSchema&)> check;
  };
  // The bed list stops at the faulty bed n while every program survives, so the programs are read
  // before the beds.
  auto beds_kept = [](size_t n) {
    return [n](const StreamSchema& s) {
      EXPECT_EQ(s.beds.size(), n);
      EXPECT_EQ(s.programs.size(), s.program_count);
    };
  };
  const Case cases[] = {
      {"bed layer index 4", [](StreamSchema& s) { s.beds[1].layer_index = 4; }, beds_kept(1)},
      {"channel layer above the bed's",
       [](StreamSchema& s) {
         s.beds[1].layer_index = 2;
         s.beds[1].channels[3].layer = 3;
       },
       beds_kept(1)},
      {"channel id 31", [](StreamSchema& s) { s.beds[2].channels[0].channel_id = 31; }, beds_kept(2)},
      {"scene component out of range", [](StreamSchema& s) { s.beds[3].channels[2].channel_id = 9; }, beds_kept(3)},
      {"scene component repeated", [](StreamSchema& s) { s.beds[5].channels[3].channel_id = 1; }, beds_kept(5)},
      {"mono-top kind 3",
       [](StreamSchema& s) {
         auto& t = s.beds[1].channels[0].downmix_data.mono_top[1];
         t.kind = 3;
         t.gains.clear();
       },
       beds_kept(1)},
      {"stereo-top kind 1",
       [](StreamSchema& s) {
         // This fault lies in the first bed itself, at its 29th channel, so no bed is kept.
         auto& t = s.beds[0].channels[28].downmix_data.stereo_top[0];
         t.kind = 1;
         t.gains.clear();
       },
       [](const StreamSchema& s) {
         EXPECT_TRUE(s.beds.empty());
         EXPECT_FALSE(s.has_first_bed);
         // The ends of the channels read before the failure stay.
         EXPECT_EQ(s.first_bed_channel_ends.size(), 28u);
       }},
      {"bed reference index", [](StreamSchema& s) { s.programs[1].bed_refs[0].index = 6; },
       [](const StreamSchema& s) { EXPECT_EQ(s.programs.size(), 1u); }},
      {"bed reference count above bed_count",
       [](StreamSchema& s) {
         // Seven references, more than the six beds this record has.
         s.programs[2].bed_refs.assign(7, ElementRef{0, 0, pv(1)});
       },
       [](const StreamSchema& s) { EXPECT_EQ(s.programs.size(), 2u); }},
      {"switch group reference",
       [](StreamSchema& s) {
         // With three switch groups, reference 3 is out of range; the failure comes in program 0,
         // so no program is kept.
         s.switch_groups.resize(3);
         s.switch_group_count = 3;
         s.programs[0].switch_group_refs = {3};
       },
       [](const StreamSchema& s) { EXPECT_TRUE(s.programs.empty()); }},
      {"switch element bed reference", [](StreamSchema& s) { s.switch_groups[0].elements[1].bed_refs[0].index = 7; },
       [](const StreamSchema& s) {
         // The object groups are kept and the switch groups are not, so the switch groups are read
         // after the object groups.
         EXPECT_EQ(s.object_groups.size(), 1u);
         EXPECT_TRUE(s.switch_groups.empty());
       }},
      {"LFE header value 5", [](StreamSchema& s) { s.pdus[4].header_value = 5; },
       [](const StreamSchema& s) {
         ASSERT_EQ(s.pdus.size(), 5u);  // appended as far as read
         EXPECT_EQ(s.pdus[4].header_value, 5u);
         // The payload length was never reached, so payload_bits stays 0.
         EXPECT_EQ(s.pdus[4].payload_bits, 0u);
         EXPECT_EQ(s.pdu_types.size(), 5u);
       }},
      {"SASC element type 3", [](StreamSchema& s) { s.pdus[12].header_value = 3; },
       [](const StreamSchema& s) {
         ASSERT_EQ(s.pdus.size(), 13u);
         EXPECT_EQ(s.pdus[12].header_value, 3u);
       }},
      {"SASC channel bed on a scene bed", [](StreamSchema& s) { s.pdus[12].element_bed_index = 4; },
       [](const StreamSchema& s) {
         ASSERT_EQ(s.pdus.size(), 13u);
         EXPECT_TRUE(s.pdus[12].element_streams.empty());
         // channel_bed_metadata keeps the value from the record, while no element streams are
         // read.
         EXPECT_TRUE(s.pdus[12].channel_bed_metadata);
       }},
      {"SASC scene element on a channel bed", [](StreamSchema& s) { s.pdus[13].element_bed_index = 1; },
       [](const StreamSchema& s) { EXPECT_EQ(s.pdus.size(), 14u); }},
      {"SASC levels enable more streams than declared",
       [](StreamSchema& s) {
         s.pdus[12].scg_levels = {ScgLevel{{true, true, true}, {}}, ScgLevel{{true, true, true}, {}}};
         s.pdus.erase(s.pdus.begin() + 1, s.pdus.begin() + 12);  // only 2 streams before it
         // Two full levels of three need six earlier streams, more than PDU 0 provides.
         s.pdus.resize(2);
       },
       [](const StreamSchema& s) {
         ASSERT_EQ(s.pdus.size(), 2u);
         // The three element streams are read before the level check fails, and no level is kept.
         EXPECT_EQ(s.pdus[1].element_streams.size(), 3u);
         EXPECT_TRUE(s.pdus[1].scg_levels.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSchema in = test::beds_case(5, 0);
    c.edit(in);
    // The declared count follows the edited list, so only the planted fault stops the parse.
    in.pdus_declared = static_cast<uint32_t>(in.pdus.size());
    // With bounds checking off the writer emits the out-of-range value instead of refusing it.
    const std::vector<uint8_t> blob = test::write_or_die(in, {.check_bounds = false});
    SchemaState state;
    StreamSchema out;
    // parse_schema returns true in every case because the header decodes.
    ASSERT_TRUE(parse_schema(blob, SchemaMode::full, &state, out));
    EXPECT_TRUE(out.header_decoded);
    EXPECT_FALSE(out.complete);
    c.check(out);
  }
}

TEST(SchemaBounds, IncompleteFullParseStillFillsTheStateWithoutFlags) {
  StreamSchema in = test::beds_case(5, 0);
  in.pdus[4].header_value = 5;
  const std::vector<uint8_t> blob = test::write_or_die(in, {.check_bounds = false});
  SchemaState state;
  StreamSchema out;
  // The LFE header value 5 at PDU 4 stops the list, yet the full parse still fills the state.
  ASSERT_TRUE(parse_schema(blob, SchemaMode::full, &state, out));
  ASSERT_FALSE(out.complete);
  EXPECT_TRUE(state.valid);
  EXPECT_FALSE(state.values_present);
  EXPECT_FALSE(state.extended_layout);
  // state.pdus holds the five PDUs read, while pdus_declared keeps the full declared count.
  EXPECT_EQ(state.pdus.size(), 5u);
  EXPECT_EQ(state.pdus_declared, in.pdus.size());
  EXPECT_EQ(state.last_awc_stream_count, 1u);  // the third AWC PDU has one stream
  // The bed totals come from the bed section, which comes before the PDU list and was read whole.
  EXPECT_EQ(state.bed_count, 6u);
  EXPECT_EQ(state.first_bed_channel_count, 31u);
}

// Blob with hand-written header and programs, for fields the writer never
// produces.
std::vector<uint8_t> hand_blob(const HandHeader& h, const std::function<void(BitWriter&)>& rest) {
  // Header and programs are written by hand, then rest writes the section under test; a writer
  // error fails the test, but the bytes are still returned.
  BitWriter w;
  hand_header_and_programs(w, h);
  rest(w);
  EXPECT_TRUE(w.ok()) << w.error();
  return w.bytes();
}

TEST(SchemaBounds, DeclaredCountsBeyondTheDataFailBeforeAllocating) {
  // An object group declaring 2^40 objects.
  {
    const auto blob = hand_blob({.groups = 1}, [](BitWriter& w) {
      w.write_bits(0, 1);  // no 15-bit field
      w.write_bits(0, 3);  // p, z flags, flag
      // Three-bit groups carry two payload bits each, so 2^40 (41 significant bits) takes 21
      // groups.
      w.write_group_varint(uint64_t{1} << 40, 3);
      // Sixty-four bits are far fewer than 2^40 objects could occupy.
      zeros(w, 64);
    });
    const StreamSchema s = parse_full(blob);
    EXPECT_TRUE(s.header_decoded);
    EXPECT_FALSE(s.complete);
    EXPECT_TRUE(s.object_groups.empty());
  }
  // A switch group declaring more elements than bits left.
  {
    const auto blob = hand_blob({.extended = true, .switch_groups = 1}, [](BitWriter& w) {
      // 1000 has ten significant bits, so it takes five 2-bit groups.
      w.write_group_varint(1000, 3);
      zeros(w, 200);
    });
    const StreamSchema s = parse_full(blob);
    EXPECT_FALSE(s.complete);
    EXPECT_TRUE(s.switch_groups.empty());
  }
  // 2^35 declared PDUs (e = 32, u = 8) cannot be counted in 32 bits.
  {
    const auto blob = hand_blob({.e = 32}, [](BitWriter& w) {
      unary(w, 8);
      w.write_bits(0, 32);
      w.write_bits(0, 64);
    });
    const StreamSchema s = parse_full(blob);
    EXPECT_FALSE(s.complete);
    // The count is refused before any PDU is read.
    EXPECT_TRUE(s.pdus.empty());
  }
}

TEST(SchemaPdus, HandBuiltPduFailures) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> list;
    bool complete;
    size_t pdus;
    std::function<void(const StreamSchema&)> check;
  };
  // A payload length is a unary i followed by 7 + i bits on a base of 1, 257 or 769 for i = 1, 2
  // or 3, as the writer codes below show.
  const Case cases[] = {
      {"payload prefix of 56 is the longest accepted",
       [](BitWriter& w) {
         unary(w, 0);
         w.write_bits(1, 2);  // one PDU
         w.write_bits(1, 3);  // external
         w.write_bits(0, 2);  // c = 0
         // Fifty-six ones and a zero make i = 57; the length bits that should follow are absent,
         // so the PDU is kept with payload_bits 0.
         unary(w, 56);        // i = 57
       },
       false, 1, [](const StreamSchema& s) { EXPECT_EQ(s.pdus[0].payload_bits, 0u); }},
      {"payload past the end of the blob",
       [](BitWriter& w) {
         unary(w, 0);
         w.write_bits(1, 2);
         w.write_bits(2, 3);    // LFE
         w.write_bits(0, 3);    // c = 0, flag 0
         unary(w, 1);           // i = 2
         // With i = 2 the length is 257 + 511 = 768 bits, but only 100 follow, so the length is
         // kept and the data left empty.
         w.write_bits(511, 9);  // 768 bits
         zeros(w, 100);
       },
       false, 1,
       [](const StreamSchema& s) {
         EXPECT_EQ(s.pdus[0].payload_bits, 768u);
         EXPECT_TRUE(s.pdus[0].payload_data.empty());
       }},
      {"EXT 2-bit-group value beyond 2^30 - 1 before another group",
       [](BitWriter& w) {
         unary(w, 0);
         w.write_bits(2, 2);  // two PDUs
         w.write_bits(7, 3);
         w.write_bits(0, 2);
         for (int k = 0; k < 15; ++k) w.write_bits(7, 3);  // 30 one bits, continuing
         // 3 is 011, payload 3 with no continuation, giving 32 one bits (0xFFFFFFFF); this is
         // accepted because the value was only 2^30 - 1 when the group was added.
         w.write_bits(3, 3);                               // 32 bits: still fine
         w.write_bits(0, 3);
         w.write_bits(7, 3);
         w.write_bits(0, 2);
         // After sixteen continuing groups the value is past 2^30 - 1 and another group is due, so
         // the second PDU fails and only the first is kept.
         for (int k = 0; k < 16; ++k) w.write_bits(7, 3);  // exceeds before the 17th
         zeros(w, 64);
       },
       false, 1,
       [](const StreamSchema& s) {
         EXPECT_EQ(s.pdus[0].header_value, 0xFFFFFFFFu);
         // Both types were recorded, the second before its value failed.
         EXPECT_EQ(s.pdu_types.size(), 2u);
       }},
      {"EXT stream data running out",
       [](BitWriter& w) {
         unary(w, 0);
         w.write_bits(1, 2);
         w.write_bits(7, 3);
         w.write_bits(3, 2);  // 4 streams
         w.write_bits(0, 3);  // value a = 0
         w.write_bits(4, 3);  // ext bits: 2 groups
         // Group 100 continues with payload 0 and group 010 stops with payload 2, giving lossless
         // 2.
         w.write_bits(2, 3);  // (0 << 2) | 2 ... = 2
         w.write_bits(0, 5);  // 8 bits needed, 5 present
       },
       false, 1,
       [](const StreamSchema& s) {
         EXPECT_EQ(s.pdus[0].lossless, 2u);
         EXPECT_EQ(s.pdus[0].audio_stream_count, 4u);
       }},
      {"ACC resample factors and zero-width bed index",
       [](BitWriter& w) {
         unary(w, 0);
         w.write_bits(3, 2);  // three PDUs
         // Resample code: a 0 flag gives factor 1, a 1 flag then 0 gives 2, and 1 then 1 gives 4.
         for (uint32_t f = 0; f < 3; ++f) {
           w.write_bits(5, 3);  // ACC, bed_count 0: no bed index bits
           w.write_bits(f, 2);  // source layer
           w.write_bits(3 - f, 2);
           w.write_bit(f != 0);
           if (f != 0) w.write_bit(f == 2);
           // A single 0 is unary i = 1, so eight zero bits mean 1 + 0 = 1 payload bit.
           w.write_bits(0, 1);  // i = 1
           w.write_bits(0, 8);  // 1 payload bit
           w.write_bit(true);
         }
       },
       true, 3,
       [](const StreamSchema& s) {
         const uint32_t factors[] = {1, 2, 4};
         for (uint32_t k = 0; k < 3; ++k) {
           EXPECT_EQ(s.pdus[k].resample_factor, factors[k]);
           EXPECT_EQ(s.pdus[k].lossless, k == 2 ? 1u : 0u);
           EXPECT_EQ(s.pdus[k].source_layer, k);
           EXPECT_EQ(s.pdus[k].header_value, k);
           EXPECT_EQ(s.pdus[k].target_layer, 3 - k);
           EXPECT_EQ(s.pdus[k].audio_stream_count, 0u);
           EXPECT_EQ(s.pdus[k].payload_bits, 1u);
           EXPECT_EQ(s.pdus[k].payload_data, std::vector<uint8_t>{1});
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares the default header, so each list starts at the same bit.
    const auto blob = hand_blob({.e = 2}, c.list);
    const StreamSchema s = parse_full(blob);
    ASSERT_TRUE(s.header_decoded);
    EXPECT_EQ(s.complete, c.complete);
    ASSERT_EQ(s.pdus.size(), c.pdus);
    c.check(s);
  }
}

TEST(SchemaPdus, StreamNumberingAndAwcParameterBlocks) {
  StreamSchema in;
  in.frame_length = 1024;
  in.stream_index_bits = 3;
  in.programs.resize(1);
  PduRecord lfe;
  lfe.type = static_cast<uint32_t>(PduType::lfe);
  lfe.audio_stream_count = 1;
  lfe.payload_bits = 8;
  lfe.payload_data = {0x5A};
  PduRecord awc;
  awc.type = static_cast<uint32_t>(PduType::awc);
  awc.audio_stream_count = 2;
  awc.lossless = 1;
  awc.payload_bits = 17;  // 9-bit preamble + 2 x 4 bits
  awc.payload_data = {0x2B, 0xE3, 0x01};
  in.pdus = {lfe, awc};
  std::string error;
  // finalize_schema fills the counts from the records; the writer rejects a record whose counts
  // differ.
  ASSERT_TRUE(finalize_schema(in, error)) << error;
  SchemaLayout layout;
  // layout receives the payload offsets that the delta parse is compared with below.
  const auto blob = test::write_or_die(in, {}, &layout);

  SchemaState state;
  StreamSchema full;
  ASSERT_TRUE(parse_schema(blob, SchemaMode::full, &state, full));
  ASSERT_TRUE(full.complete);
  ASSERT_EQ(full.pdus.size(), 2u);
  // The LFE PDU holds stream 0, so the AWC streams start at 1.
  EXPECT_EQ(full.pdus[1].first_audio_stream, 1u);
  EXPECT_EQ(full.pdus[1].audio_stream_count, 2u);
  EXPECT_TRUE(full.pdus[1].has_awc_parameters);
  // Bits 0..8 (0x2B and bit 0 of 0xE3), 9..12 and 13..16 of the payload.
  EXPECT_EQ(full.pdus[1].awc_common_preamble, 0x12Bu);
  // Bits 1 to 4 of 0xE3 are 1, 0, 0, 0, giving 0x1; bits 5 to 7 and bit 0 of 0x01 are all ones,
  // giving 0xF.
  EXPECT_EQ(full.pdus[1].awc_stream_parameters, (std::vector<uint32_t>{0x1, 0xF}));
  EXPECT_EQ(state.last_awc_stream_count, 2u);

  StreamSchema delta;
  // In delta mode the AWC blocks are not decoded and the payload is only located, by its length
  // and offset.
  ASSERT_TRUE(parse_schema(blob, SchemaMode::delta, &state, delta));
  EXPECT_FALSE(delta.pdus[1].has_awc_parameters);
  EXPECT_TRUE(delta.pdus[1].payload_data.empty());
  EXPECT_EQ(delta.pdus[1].payload_bits, 17u);
  EXPECT_EQ(delta.pdus[1].payload_offset, layout.payload_offsets[1]);
}

// The example of the level mapping: three element streams, two levels with
// every entry enabled, ten streams declared before the element.
TEST(SchemaPdus, SascLevelsTakeTheLastDeclaredStreams) {
  // Two levels of three need six earlier streams, so 10 and 6 succeed and 5 fails.
  for (uint32_t before : {10u, 6u, 5u}) {
    SCOPED_TRACE(before);
    StreamSchema in;
    in.stream_index_bits = 4;
    in.programs.resize(1);
    ObjectGroup g;
    g.objects.resize(3);
    for (uint32_t k = 0; k < 3; ++k) {
      g.objects[k].audio_stream = k;
      g.objects[k].positions.carried = g.objects[k].positions.skip = true;
      g.objects[k].zones.carried = g.objects[k].zones.skip = true;
    }
    in.object_groups.push_back(g);
    PduRecord ext;
    ext.type = static_cast<uint32_t>(PduType::external);
    ext.audio_stream_count = before;
    ext.payload_bits = 1;
    ext.payload_data = {0};
    PduRecord sasc;
    sasc.type = static_cast<uint32_t>(PduType::sasc);
    sasc.header_value = kSascElementObjectGroup;
    sasc.element_resample_factor = 4;
    sasc.scg_levels = {ScgLevel{{true, true, true}, {}}, ScgLevel{{true, true, true}, {}}};
    in.pdus = {ext, sasc};
    in.program_count = 1;
    in.object_group_count = 1;
    in.pdus_declared = 2;
    const auto blob = test::write_or_die(in, {.check_bounds = false});
    const StreamSchema s = parse_full(blob);
    ASSERT_EQ(s.pdus.size(), 2u);
    EXPECT_EQ(s.pdus[1].element_streams, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(s.pdus[1].element_resample_factor, 4u);
    if (before >= 6) {
      EXPECT_TRUE(s.complete);
      ASSERT_EQ(s.pdus[1].scg_levels.size(), 2u);
      const int32_t b = static_cast<int32_t>(before);
      // Level 0 takes b - 6 to b - 4 and level 1 the last three; for b = 10 that is 4, 5, 6 and
      // then 7, 8, 9.
      EXPECT_EQ(s.pdus[1].scg_levels[0].stream_map, (std::vector<int32_t>{b - 6, b - 5, b - 4}));
      EXPECT_EQ(s.pdus[1].scg_levels[1].stream_map, (std::vector<int32_t>{b - 3, b - 2, b - 1}));
    } else {
      // With 5 earlier streams, element_streams is still read, but no level is kept and the parse
      // ends incomplete.
      EXPECT_FALSE(s.complete);
      EXPECT_TRUE(s.pdus[1].scg_levels.empty());
    }
  }
}

TEST(SchemaWriterCodes, PduCountAndPayloadLengthBits) {
  // e = 2, seven PDUs: unary 1 (bits 1, 0) and v = 3 (bits 1, 1).
  StreamSchema in = test::minimal_case();
  in.stream_index_bits = 2;
  // Seven copies of PDU 1 give seven PDUs.
  in.pdus.assign(7, in.pdus[1]);
  std::string error;
  ASSERT_TRUE(finalize_schema(in, error));
  SchemaLayout layout;
  const auto blob = test::write_or_die(in, {}, &layout);
  BitReader r(blob, layout.audio_bit_offset, BitReader::kToEnd);
  uint32_t bits = 0;
  ASSERT_TRUE(r.read_bits(4, bits));
  // Read low bit first, those bits give 1 + 4 + 8 = 13.
  EXPECT_EQ(bits, 0b1101u);  // reading order 1, 0, 1, 1

  struct Case {
    uint64_t payload_bits;
    std::vector<int> code;
  };
  // 1 is a 0 and then eight zero bits, 256 a 0 and then 255, 257 starts the 1, 0 prefix with nine
  // zero bits, and 769 starts 1, 1, 0 with ten.
  const Case cases[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {256, {0, 1, 1, 1, 1, 1, 1, 1, 1}},
      {257, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {768, {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {769, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    ASSERT_TRUE(write_payload_length(w, c.payload_bits, error)) << error;
    ASSERT_EQ(w.bit_position(), c.code.size()) << c.payload_bits;
    BitReader rr(w.bytes());
    for (size_t k = 0; k < c.code.size(); ++k) {
      uint32_t b = 0;
      ASSERT_TRUE(rr.read_bit(b));
      EXPECT_EQ(static_cast<int>(b), c.code[k]) << c.payload_bits << " bit " << k;
    }
  }
  BitWriter w;
  // A zero-length payload has no code.
  EXPECT_FALSE(write_payload_length(w, 0, error));
}

TEST(SchemaWriter, RefusesInconsistentRecords) {
  struct Case {
    const char* name;
    std::function<void(StreamSchema&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"counts", [](StreamSchema& s) { s.bed_count = 2; },
       "schema writer: counts differ from the records (call finalize_schema)"},
      {"slots", [](StreamSchema& s) { s.metadata_slots = 3; },
       "schema writer: metadata_slots is not a power of two up to 128"},
      {"frame length", [](StreamSchema& s) { s.frame_length = 4097; }, "schema writer: frame length cannot be coded"},
      {"channel id", [](StreamSchema& s) { s.beds[0].channels[0].channel_id = 31; },
       "schema writer: channel id above 30"},
      {"bed reference", [](StreamSchema& s) { s.programs[0].bed_refs[0].index = 6; },
       "schema writer: bed reference out of range"},
      {"payload data", [](StreamSchema& s) { s.pdus[3].payload_data.clear(); },
       "schema writer: payload_data shorter than payload_bits"},
      {"stream width", [](StreamSchema& s) { s.beds[0].channels[0].audio_stream = 32; },
       "schema writer: bit writer: value does not fit its field"},
      {"LFE header", [](StreamSchema& s) { s.pdus[4].header_value = 5; }, "schema writer: LFE header_value above 4"},
  };
  // Each case edits one field of a valid five-bed record, so the message names that field alone;
  // stream 32 fails inside the bit writer because this record uses five-bit stream indices (0 to
  // 31).
  for (const Case& c : cases) {
    StreamSchema s = test::beds_case(5, 0);
    c.edit(s);
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_FALSE(write_schema_blob(s, {}, blob, error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
}

}  // namespace
}  // namespace arok
