// Schema writer -> parser round trips over tables of schemas and options.
#include <gtest/gtest.h>

#include "codec/bitstream/stream_schema.h"
#include "encode/bitstream/schema_writer.h"
#include "schema_fixtures.h"

namespace arok {
namespace {

using test::all_cases;
using test::expected_parse;
using test::write_or_die;

// Compares section by section so that a failure names what differs.
void expect_same(const StreamSchema& got, const StreamSchema& want, const std::string& what) {
  // Every failure raised below carries the case and option name, so one helper call can serve all
  // the option and mode combinations.
  SCOPED_TRACE(what);
  EXPECT_EQ(got.header_decoded, want.header_decoded);
  EXPECT_EQ(got.complete, want.complete);
  EXPECT_EQ(got.frame_length, want.frame_length);
  EXPECT_EQ(got.metadata_slots, want.metadata_slots);
  EXPECT_EQ(got.header_bit, want.header_bit);
  EXPECT_EQ(got.programs_bit, want.programs_bit);
  EXPECT_EQ(got.audio_bit_offset, want.audio_bit_offset);
  EXPECT_EQ(got.consumed_bits, want.consumed_bits);
  EXPECT_EQ(got.schema_bits, want.schema_bits);
  // Sizes are compared on their own so that a count mismatch is reported apart from any content
  // difference.
  EXPECT_EQ(got.programs.size(), want.programs.size());
  EXPECT_EQ(got.beds.size(), want.beds.size());
  EXPECT_EQ(got.object_groups.size(), want.object_groups.size());
  EXPECT_EQ(got.switch_groups.size(), want.switch_groups.size());
  EXPECT_TRUE(got.programs == want.programs) << "programs";
  // Both loops stop at the smaller of the two sizes, so indexing stays inside both vectors even
  // when the size checks above have already failed.
  for (size_t k = 0; k < std::min(got.beds.size(), want.beds.size()); ++k)
    for (size_t c = 0; c < std::min(got.beds[k].channels.size(), want.beds[k].channels.size()); ++c) {
      // channel_id is checked alone first because EXPECT_EQ prints both values, while the == check
      // on the next lines only reports false.
      EXPECT_EQ(got.beds[k].channels[c].channel_id, want.beds[k].channels[c].channel_id)
          << "bed " << k << " channel " << c;
      EXPECT_TRUE(got.beds[k].channels[c] == want.beds[k].channels[c]) << "bed " << k << " channel " << c;
    }
  // The whole-bed comparison catches fields outside the channel list that the loop above does not
  // reach.
  EXPECT_TRUE(got.beds == want.beds) << "beds";
  EXPECT_TRUE(got.first_bed_channels == want.first_bed_channels);
  EXPECT_EQ(got.first_bed_channel_ends, want.first_bed_channel_ends);
  EXPECT_TRUE(got.object_groups == want.object_groups) << "object groups";
  EXPECT_TRUE(got.switch_groups == want.switch_groups) << "switch groups";
  EXPECT_EQ(got.pdu_types, want.pdu_types);
  // This is ASSERT rather than EXPECT because the loop indexes want.pdus by got's size, and a
  // mismatch would index past the end; ASSERT returns from the helper first.
  ASSERT_EQ(got.pdus.size(), want.pdus.size());
  for (size_t k = 0; k < got.pdus.size(); ++k) EXPECT_TRUE(got.pdus[k] == want.pdus[k]) << "pdu " << k;
  // The final whole-record equality catches any field not named above.
  EXPECT_TRUE(got == want) << "whole record";
}

// Pairs a printable suffix for failure names with the writer options under which each schema case
// is written.
struct OptionCase {
  const char* name;
  SchemaWriteOptions options;
};

// Four option sets: defaults, skipped fields filled, and 0, 1 or 2 extension elements. Every
// schema case is run under each of them.
const OptionCase kOptionCases[] = {
    {"plain", {}},
    {"filled", {.fill_skipped_fields = true, .extension_elements = 0}},
    {"filled_ext2", {.fill_skipped_fields = true, .extension_elements = 2}},
    {"plain_ext1", {.fill_skipped_fields = false, .extension_elements = 1}},
};

TEST(SchemaRoundTrip, FullThenDeltaGiveBackEveryField) {
  for (const auto& c : all_cases()) {
    for (const OptionCase& oc : kOptionCases) {
      // The name, such as "case/filled_ext2", is added to every failure message in this iteration.
      const std::string name = c.name + "/" + oc.name;
      SchemaLayout layout;
      // layout receives the bit positions the writer used, such as header_bit, audio_bit_offset,
      // end_bit and payload_offsets. expected_parse needs them to build the record the parser
      // should return.
      const std::vector<uint8_t> blob = write_or_die(c.schema, oc.options, &layout);
      SchemaState state;
      StreamSchema full;
      // The full-mode parse starts from an empty SchemaState and fills it; the delta parses below
      // depend on that state, so this parse must run first.
      ASSERT_TRUE(parse_schema(blob, SchemaMode::full, &state, full)) << name;
      expect_same(full, expected_parse(c.schema, layout, blob.size(), SchemaMode::full, oc.options.extension_elements),
                  name + " full");

      // The state left for later access units.
      EXPECT_TRUE(state.valid) << name;
      EXPECT_EQ(state.stream_index_bits, c.schema.stream_index_bits) << name;
      EXPECT_EQ(state.values_present, c.schema.values_present) << name;
      EXPECT_EQ(state.extended_layout, c.schema.extended_layout) << name;
      EXPECT_EQ(state.program_count, c.schema.program_count) << name;
      EXPECT_EQ(state.bed_count, c.schema.bed_count) << name;
      EXPECT_EQ(state.object_group_count, c.schema.object_group_count) << name;
      EXPECT_EQ(state.switch_group_count, c.schema.switch_group_count) << name;
      // The state's precision flag is expected true only when the schema has at least one object
      // group and its own flag set; with zero groups it must be false whatever the schema says.
      EXPECT_EQ(state.coordinate_precision, c.schema.object_group_count > 0 && c.schema.coordinate_precision);
      // The offset is compared with the parsed record, not the schema, because the schema input is
      // not the source for it here.
      EXPECT_EQ(state.coordinate_offset, full.coordinate_offset) << name;
      EXPECT_EQ(state.frame_length, c.schema.frame_length) << name;
      EXPECT_EQ(state.pdus_declared, c.schema.pdus.size()) << name;
      EXPECT_TRUE(state.pdus == full.pdus) << name;
      // With no beds the expected count is 0, which keeps beds[0] from being touched on an empty
      // vector.
      EXPECT_EQ(state.first_bed_channel_count, c.schema.beds.empty() ? 0 : c.schema.beds[0].channels.size());
      EXPECT_EQ(state.audio_bit_offset, layout.audio_bit_offset) << name;

      // Delta mode, counts reused from the state: the same schema
      // without the counts, payloads only located.
      StreamSchema delta_in = c.schema;
      // With reuse_counts set, the writer leaves the counts out, so the parser must take them from
      // the state of the full parse.
      delta_in.reuse_counts = true;
      SchemaLayout delta_layout;
      const std::vector<uint8_t> delta_blob = write_or_die(delta_in, oc.options, &delta_layout);
      // Leaving the counts out moves the header end earlier, which shows they really were omitted.
      EXPECT_LT(delta_layout.header_bit, layout.header_bit) << name;
      // A copy is taken so the check after the delta parse can show that the PDUs and the audio
      // offset are unchanged.
      const SchemaState before = state;
      StreamSchema delta;
      ASSERT_TRUE(parse_schema(delta_blob, SchemaMode::delta, &state, delta)) << name;
      expect_same(
          delta,
          expected_parse(delta_in, delta_layout, delta_blob.size(), SchemaMode::delta, oc.options.extension_elements),
          name + " delta");
      EXPECT_TRUE(state.pdus == before.pdus && state.audio_bit_offset == before.audio_bit_offset)
          << name << ": a delta parse must not change the state";

      // Delta mode with explicit counts parses the full blob the same
      // way, payloads only located.
      StreamSchema explicit_delta;
      // The full blob parsed in delta mode keeps its explicit counts; the expected record uses the
      // full layout with delta mode, so payloads are only located and not decoded.
      ASSERT_TRUE(parse_schema(blob, SchemaMode::delta, &state, explicit_delta)) << name;
      expect_same(explicit_delta,
                  expected_parse(c.schema, layout, blob.size(), SchemaMode::delta, oc.options.extension_elements),
                  name + " explicit delta");
    }
  }
}

// Truncating a valid blob anywhere never reads outside it and never claims
// a complete schema unless every declared PDU fitted.
TEST(SchemaRoundTrip, TruncatedBlobsFailCleanly) {
  for (const auto& c : all_cases()) {
    SchemaLayout layout;
    // Skipped fields are filled so that every truncation point falls inside a blob with all
    // optional fields present.
    const std::vector<uint8_t> blob = write_or_die(c.schema, {.fill_skipped_fields = true}, &layout);
    // n runs over every proper prefix, from the empty blob up to one byte short.
    for (size_t n = 0; n < blob.size(); ++n) {
      const std::vector<uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(n));
      SchemaState state;
      StreamSchema s;
      const bool header = parse_schema(cut, SchemaMode::full, &state, s);
      // The return value must match the header_decoded flag for every cut.
      EXPECT_EQ(header, s.header_decoded);
      // For example, with end_bit 100 a 12-byte cut holds 96 bits, so it must not be reported
      // complete.
      EXPECT_FALSE(s.complete && n * 8 < layout.end_bit) << c.name << " at " << n;
      EXPECT_LE(s.consumed_bits, n * 8);
      // A rejected header must leave the state invalid, so later delta parses cannot use it.
      if (!header) {
        EXPECT_FALSE(state.valid);
      }
    }
  }
}

// Flipped bits anywhere: the parse must end cleanly (the sanitizer build
// checks memory), and a header it accepts must be internally consistent.
TEST(SchemaRoundTrip, CorruptedBlobsNeverMisbehave) {
  // A fixed seed makes the flips reproducible. The update wraps modulo 2^32 through uint32_t
  // arithmetic.
  uint32_t seed = 1;
  for (const auto& c : all_cases()) {
    const std::vector<uint8_t> blob = write_or_die(c.schema, {.fill_skipped_fields = true});
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint8_t> bad = blob;
      // The flip count cycles through 1, 2, 3, 4 as trial grows.
      for (int flips = 0; flips < 1 + trial % 4; ++flips) {
        seed = seed * 1664525u + 1013904223u;
        // The low 8 bits are dropped because the low bits of a power-of-two-modulus LCG repeat
        // with short periods. The modulo picks a bit inside the blob.
        const size_t bit = (seed >> 8) % (bad.size() * 8);
        // For example, bit 19 flips byte 2 with mask 0x08.
        bad[bit / 8] = static_cast<uint8_t>(bad[bit / 8] ^ (1u << (bit % 8)));
      }
      SchemaState state;
      StreamSchema s;
      // Only headers the parser accepts are checked for consistency; rejected ones just have to
      // end without memory faults.
      if (!parse_schema(bad, SchemaMode::full, &state, s)) continue;
      EXPECT_LE(s.programs.size(), s.program_count);
      EXPECT_LE(s.beds.size(), s.bed_count);
      EXPECT_LE(s.object_groups.size(), s.object_group_count);
      EXPECT_LE(s.pdus.size(), s.pdus_declared);
      // Only the PDU that ended an incomplete list may name bits
      // beyond the blob.
      const size_t checked = s.complete || s.pdus.empty() ? s.pdus.size() : s.pdus.size() - 1;
      for (size_t k = 0; k < checked; ++k) EXPECT_LE(s.pdus[k].payload_offset + s.pdus[k].payload_bits, s.schema_bits);
    }
  }
}

}  // namespace
}  // namespace arok
