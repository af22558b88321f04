/*
 * Tests the LDC vector decoder and encoder. Hand-built bit strings pin down the header flags, the
 * value codes, the partition fields, the run-length forms and the exact text of each failure the
 * decoder reports. Round trips then encode with explicit or chosen plans and decode from a
 * misaligned start. They check that trailing bits stay unread, that every truncated stream fails,
 * and that a workspace reused after failures still decodes correctly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/ldc/ldc_decoder.h"
#include "encode/ldc/ldc_encoder.h"

namespace arok {
namespace {

// A raw bit string built field by field (first listed field first).
struct Field {
  // Only the low `width` bits are written, most significant first, so {6, 3} puts 1, 1, 0 in the
  // stream.
  std::uint64_t value;
  unsigned width;
};

// take_bytes pads to whole bytes, so the exact bit count is passed back through `total` for the
// reader's end bound; a failed write is flagged but decoding still proceeds.
std::vector<std::uint8_t> bits_of(std::initializer_list<Field> fields, std::uint64_t* total = nullptr) {
  BitWriter w;
  for (const Field& f : fields) EXPECT_TRUE(w.write_bits(f.value, f.width));
  if (total) *total = w.bit_position();
  return w.take_bytes();
}

// The reader position is kept so tests can check how many bits a decode consumed, including on
// success where it must stop exactly at the last field.
struct Decoded {
  bool ok = false;
  std::vector<std::int32_t> values;
  std::string error;
  std::uint64_t position = 0;
};

// A fresh LdcWorkspace each call keeps cases independent; reuse of a workspace is tested
// separately in expect_round_trip.
Decoded decode(const std::vector<std::uint8_t>& bytes, std::uint64_t end_bit,
               const std::vector<std::uint64_t>& granules) {
  BitReader reader(bytes, 0, end_bit);
  Decoded d;
  LdcWorkspace workspace;
  d.ok = decode_ldc_vector(reader, granules, workspace, d.values, d.error);
  d.position = reader.position();
  return d;
}

// ---- Hand-built streams: the header rules and the value codes -------------

TEST(LdcDecode, EmptyAndInactiveVectorsConsumeOnlyTheirFlags) {
  std::uint64_t n = 0;
  // The bits are 1, 0, 1: a diff flag, then an active flag, then a spare bit that neither decode
  // should reach.
  auto bytes = bits_of({{1, 1}, {0, 1}, {1, 1}}, &n);
  // With no granules the decoder reads only the leading flag and returns no values, so the
  // position is 1.
  Decoded empty = decode(bytes, n, {});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.position, 1u);

  // Diff 1, active 0: the vector is inactive and yields granule total 3 + 2 = 5 zeros after two
  // flag bits.
  Decoded inactive = decode(bytes, n, {3, 2});
  ASSERT_TRUE(inactive.ok) << inactive.error;
  EXPECT_EQ(inactive.values, std::vector<std::int32_t>(5, 0));
  EXPECT_EQ(inactive.position, 2u);
}

TEST(LdcDecode, ValueCodesFollowTheirBitPatterns) {
  struct Case {
    EntropyParams params;
    std::vector<std::uint32_t> bits;  // in reading order
    std::uint32_t expected;
  };
  // Params are type, width, parameter: type 0 reads `width` plain bits, 1 is the small code (0,
  // 10, 11 for 0, 1, 2), 2 is Rice, 3 is exp-Golomb. For Rice g=2, the ones before the 0 give q =
  // 2, then two bits 01 give r = 1, so 2 * 4 + 1 = 9.
  const std::vector<Case> cases = {
      {{2, 0, 2}, {1, 1, 0, 1, 0}, 9},  // Rice g=2: q=2, r=1
      {{3, 0, 0}, {0}, 0},              // exp-Golomb order 0
      {{3, 0, 0}, {1, 0, 1}, 2},
      {{3, 0, 2}, {1, 0, 1, 1, 0}, 4 + 3},  // q=1: (2^1-1)<<2 + r(3 bits)=0b011
      {{1, 0, 0}, {0}, 0},
      {{1, 0, 0}, {1, 0}, 1},
      {{1, 0, 0}, {1, 1}, 2},
      {{0, 5, 0}, {1, 0, 1, 0, 1}, 21},
      {{0, 0, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (std::uint32_t b : c.bits) w.write_bit(b != 0);
    const auto bytes = w.take_bytes();
    BitReader reader(bytes, 0, c.bits.size());
    // Starting from 99 makes a read that never stores a value fail the comparison, including the
    // zero-width case that reads no bits.
    std::uint32_t v = 99;
    ASSERT_TRUE(ldc::read_ldc_value(reader, c.params, v)) << "t=" << c.params.t;
    EXPECT_EQ(v, c.expected) << "t=" << c.params.t << " g=" << c.params.g;
    // Each code must consume exactly its listed bits, no more, since the reader's end bound equals
    // the bit count.
    EXPECT_EQ(reader.position(), c.bits.size());
  }
}

TEST(LdcDecode, CustomCountWidthsFollowTheTotal) {
  // N = 2: no count bits, M = 1; the second value is an implied zero.
  // Header: diff 0, active 1, custom 1; one granule -> no partition bit;
  // plain t0 w=2 (bits 0,0 | 1 | 00001); value code 2 (+1).
  std::uint64_t n = 0;
  auto bytes = bits_of({{0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 2}, {1, 1}, {1, 5}, {2, 2}}, &n);
  Decoded d = decode(bytes, n, {2});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.values, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(d.position, n);

  // N = 6: 3 count bits; 6 means M = 7 > 6.
  bytes = bits_of({{0, 1}, {1, 1}, {1, 1}, {6, 3}}, &n);
  d = decode(bytes, n, {6});
  // With N = 6 the count field is 3 bits, so the read 6 taken as M - 1 cannot be rejected by width
  // alone; the range check must catch it.
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "LDC custom max subelement size exceeds total total=6 max=7 width=3");
}

TEST(LdcDecode, DifferenceModeSplitsTheFirstGranuleAndSumsCodes) {
  // Granules [3]: in difference mode the working granules are [1, 2], so a
  // partition flag is read (0: one sub-element per granule).
  // Codes 2, 2, 1 -> +1, +1, -1 -> running sum 1, 2, 1.
  std::uint64_t n = 0;
  auto bytes = bits_of({{1, 1},
                        {1, 1},
                        {0, 1},
                        {0, 1},  // diff, active, custom, partition
                        {0, 1},
                        {0, 2},
                        {1, 1},
                        {1, 5},  // sub 0: plain t0 w=2
                        {0, 1},
                        {0, 2},
                        {1, 1},
                        {1, 5},  // sub 1: plain t0 w=2
                        {2, 2},
                        {2, 2},
                        {1, 2}},
                       &n);
  // The final position equal to n shows the decoder reads three value codes, one per working
  // granule value, and nothing past them.
  Decoded d = decode(bytes, n, {3});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.values, (std::vector<std::int32_t>{1, 2, 1}));
  EXPECT_EQ(d.position, n);

  // Granules [1, 2] are used unchanged in difference mode: same bits decode.
  d = decode(bytes, n, {1, 2});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.values, (std::vector<std::int32_t>{1, 2, 1}));
}

TEST(LdcDecode, PartitionFieldWidthsFollowTheGranuleCount) {
  // K = 5 granules of 1: counts are 2 bits wide (bit length of 3).
  // partitioned 1, P-1 = 1 (2 bits), first count-1 = 2 (2 bits) -> [3, 2].
  std::uint64_t n = 0;
  auto bytes = bits_of({{1, 1}, {1, 2}, {2, 2}}, &n);
  BitReader reader(bytes, 0, n);
  std::vector<std::uint64_t> lengths;
  std::string error;
  const std::vector<std::uint64_t> granules = {1, 1, 1, 1, 1};
  // Only the first sub-element's count is read; the last one gets what the granules leave, 5 - 3 =
  // 2.
  ASSERT_TRUE(ldc::read_partitions(reader, 5, granules, lengths, error)) << error;
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(reader.position(), n);

  // Two granules: partitioned 1 gives one sub-element, 0 gives both granules.
  const std::vector<std::uint64_t> two = {4, 6};
  // Both calls share r2, so the second starts at the 0 bit; with two granules each call reads just
  // one partition flag and no counts.
  bytes = bits_of({{1, 1}, {0, 1}}, &n);
  BitReader r2(bytes, 0, n);
  ASSERT_TRUE(ldc::read_partitions(r2, 10, two, lengths, error));
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{10}));
  ASSERT_TRUE(ldc::read_partitions(r2, 10, two, lengths, error));
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{4, 6}));
}

TEST(LdcDecode, RunLengthFormsStopExactlyAtTheEnd) {
  // Alternating, length 4, first run 4: all zeros, nothing more read.
  // Header bits: diff 0, active 1, custom 0, rl 1, alt 1, first t1, second t0 w=3.
  std::uint64_t n = 0;
  // The first run of 4 fills the whole sub-element of 4, so the decoder must not read a magnitude
  // after it; position n proves that.
  auto bytes = bits_of({{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {0, 2}, {1, 1}, {2, 5}, {4, 3}}, &n);
  Decoded d = decode(bytes, n, {4});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.values, std::vector<std::int32_t>(4, 0));
  EXPECT_EQ(d.position, n);

  // Signaling, values 3, 0 then end of the sub-element: no skip after the zero.
  bytes = bits_of({{0, 1},
                   {1, 1},
                   {0, 1},
                   {1, 1},
                   {0, 1},
                   {1, 2},
                   {0, 2},
                   {1, 1},
                   {2, 5},
                   {3, 2} /* small code 2 = "1 1" */,
                   {0, 1}},
                  &n);
  d = decode(bytes, n, {2});
  ASSERT_TRUE(d.ok) << d.error;
  // Small code "1 1" is value code 2, which maps to +1 as in the difference-mode test; the
  // following 0 bit is the zero, and because it fills the sub-element no skip field follows.
  EXPECT_EQ(d.values, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(d.position, n);
}

// ---- Every message of the failure table ------------------------------------

TEST(LdcDecode, FailureMessages) {
  // Common run-length header: rl 1, alt a, first t1, second t0 w=3 -> 12 bits
  // after the 3 flag bits, so the data starts at bit 15.
  auto rl_header = [](unsigned alt) {
    // `alt` picks alternating (1) or signaling (0); the bit positions in the messages below count
    // from this 15-bit header.
    return std::vector<Field>{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {alt, 1}, {1, 2}, {0, 2}, {1, 1}, {2, 5}};
  };
  // A copy of the header is extended, so each case builds its own stream from the shared prefix.
  auto with = [](std::vector<Field> a, std::initializer_list<Field> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<Field> fields;
    std::vector<std::uint64_t> granules;
    std::string expected;
  };
  // Cases follow the decoder's reading order: flags, custom count, partition fields, sub-element
  // headers, then value data. Each stream is cut short or holds a value that fails one check, and
  // messages are compared whole, numbers included. For example, with five unit granules the first
  // pair gives 4 granules (cursor=4), so a second count of 4 overruns props=5.
  const std::vector<Case> cases = {
      {{}, {3}, "LDC diff flag read failed"},
      {{{0, 1}}, {3}, "LDC active flag read failed"},
      {{{0, 1}, {1, 1}}, {3}, "LDC custom max subelement flag read failed"},
      {{{0, 1}, {1, 1}, {1, 1}}, {1}, "LDC custom max subelement size with total<=1"},
      {{{0, 1}, {1, 1}, {1, 1}, {0, 2}}, {6}, "LDC custom max subelement size read failed"},
      {{{0, 1}, {1, 1}, {1, 1}, {6, 3}}, {6}, "LDC custom max subelement size exceeds total total=6 max=7 width=3"},
      {{{0, 1}, {1, 1}, {0, 1}}, {2, 2}, "LDC subelement granule sizes read failed: partition flag read failed"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}},
       {1, 1, 1, 1, 1},
       "LDC subelement granule sizes read failed: partitioned subelement count read failed width=2"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 2}},
       {1, 1, 1, 1, 1},
       "LDC subelement granule sizes read failed: partitioned prop-count pair read failed i=0"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {3, 2}},
       {1, 1, 1, 1, 1},
       "LDC subelement granule sizes read failed: partitioned prop-count out of range count=4 props=5 "
       "cursor=4"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 2}, {0, 2}},
       {0, 1, 1, 1, 1},
       "LDC subelement granule sizes read failed: partitioned length invalid i=0 len=0 acc=0"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {0, 2}},
       {1, 1, 1, 1, 1},
       "LDC subelement granule sizes read failed: partitioned accumulated exceeds total acc=5"},
      {{{0, 1}, {1, 1}, {0, 1}}, {3}, "LDC subelement run_length flag read failed"},
      {{{0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}}, {3}, "LDC subelement entropy params read failed"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}}, {3}, "LDC run_length alternating flag read failed"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {2, 2}, {0, 3}},
       {3},
       "LDC run_length first entropy params read failed"},
      {{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {0, 2}},
       {3},
       "LDC run_length second entropy params read failed"},
      // Plain Rice g=0 with no data left.
      {{{0, 1}, {1, 1}, {0, 1}, {0, 1}, {2, 2}, {0, 4}}, {3}, "LDC entropy decode failed type=2"},
      // Alternating: a 3-bit run of 5 in a sub-element of 4.
      {with(rl_header(1), {{5, 3}}),
       {4},
       "LDC alternating decode failed t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 count=4 "
       "index out of range index=0 jump=5 count=4 bit=18"},
      // Alternating: the run field is cut short (position stays at 15).
      {with(rl_header(1), {{0, 2}}),
       {4},
       "LDC alternating decode failed t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 count=4 index read failed index=0 bit=15"},
      // Alternating: run 1, then no magnitude.
      {with(rl_header(1), {{1, 3}}),
       {4},
       "LDC alternating decode failed t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 count=4 marker read failed index=1 bit=18"},
      // Signaling: value 0, then a skip of 5 with 3 values left.
      {with(rl_header(0), {{0, 1}, {5, 3}}),
       {4},
       "LDC signaling decode failed alt=0 t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 "
       "skip out of range index=1 skip=5 count=4 bit=19"},
      {with(rl_header(0), {}),
       {4},
       "LDC signaling decode failed alt=0 t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 marker read failed index=0 bit=15"},
      {with(rl_header(0), {{0, 1}, {0, 1}}),
       {4},
       "LDC signaling decode failed alt=0 t0=1 t1=0 w0=0 w1=3 g0=0 g1=0 skip read failed index=1 bit=16"},
      // A zero granule in an unpartitioned list gives an empty sub-element.
      {{{0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 4}, {0, 4}, {0, 4}}, {2, 0, 1}, "LDC subelement size mismatch"},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (const Field& f : c.fields) ASSERT_TRUE(w.write_bits(f.value, f.width));
    const std::uint64_t end = w.bit_position();
    const auto bytes = w.take_bytes();
    Decoded d = decode(bytes, end, c.granules);
    // Failing is not enough: the error text must match exactly, so wording and reported fields are
    // part of the contract.
    EXPECT_FALSE(d.ok) << c.expected;
    EXPECT_EQ(d.error, c.expected);
  }
}

// ---- Encoder -> decoder round trips ----------------------------------------

struct RoundTrip {
  const char* name;
  std::vector<std::int32_t> values;
  std::vector<std::uint64_t> granules;
  // Handed to write_ldc_vector as is; expect_round_trip passes a null plan instead when the
  // encoder should choose.
  LdcPlan plan;
};

// The braces fill run-length, alternating, first params, second params in that order; plain uses
// only the first set.
SubelementHeader plain(EntropyParams p) { return {false, false, p, {}}; }
SubelementHeader alternating(EntropyParams first, EntropyParams second) { return {true, true, first, second}; }
SubelementHeader signaling(EntropyParams first, EntropyParams second) { return {true, false, first, second}; }

// Empty `groups` means one sub-element per working granule. Difference mode splits a first granule
// longer than 1, so granules {10, 14} need three headers while {1, 23} needs two. `max_count`
// bounds how many leading values a custom count carries, with the rest implied zeros.
LdcPlan plan_with(std::vector<SubelementHeader> headers, std::vector<std::uint64_t> groups = {}, bool diff = false,
                  bool custom = false, std::uint64_t max_count = 0) {
  LdcPlan p;
  p.headers = std::move(headers);
  p.groups = std::move(groups);
  p.diff = diff;
  p.custom = custom;
  p.max_count = max_count;
  return p;
}

// The 3 leading bits make the vector start off a byte boundary, and the 6 trailing bits must
// remain unread, so the reader has to end at end - 6.
void expect_round_trip(const std::vector<std::int32_t>& values, const std::vector<std::uint64_t>& granules,
                       const LdcPlan* plan, const std::string& name) {
  BitWriter w;
  w.write_bits(0x5, 3);  // a misaligned start
  std::string error;
  // A null plan exercises the encoder's own plan choice instead of a given one.
  const bool written = plan ? write_ldc_vector(w, values, granules, *plan, error)
                            : encode_ldc_vector(w, values, granules, error);
  ASSERT_TRUE(written) << name << ": " << error;
  w.write_bits(0x2B, 6);  // trailing data must be left alone
  const std::uint64_t end = w.bit_position();
  const auto bytes = w.take_bytes();

  BitReader reader(bytes, 3, end);
  std::vector<std::int32_t> out;
  std::string trace;
  LdcWorkspace workspace;
  ASSERT_TRUE(decode_ldc_vector(reader, granules, workspace, out, error, &trace)) << name << ": " << error;
  EXPECT_EQ(out, values) << name << " trace: " << trace;
  EXPECT_EQ(reader.position(), end - 6) << name;

  // Every shortened stream must fail rather than produce a vector.
  for (std::uint64_t cut = 3; cut < end - 6; ++cut) {
    BitReader shortened(bytes, 3, cut);
    std::vector<std::int32_t> ignored;
    std::string e;
    // Each cut ends the stream early somewhere in the vector, and the decoder has to report
    // failure at every cut, never a shorter or padded result.
    EXPECT_FALSE(decode_ldc_vector(shortened, granules, workspace, ignored, e)) << name << " cut at " << cut;
  }
  // The workspace a failure left behind decodes the whole vector again.
  BitReader again(bytes, 3, end);
  ASSERT_TRUE(decode_ldc_vector(again, granules, workspace, out, error)) << name << ": " << error;
  EXPECT_EQ(out, values) << name;
}

TEST(LdcRoundTrip, ExplicitPlansCoverEveryForm) {
  const std::vector<std::int32_t> small = {0, -1, 1, 0, 0, 1, -1, 0};
  const std::vector<std::int32_t> mixed = {12, -7, 0, 3, 100, -100, 5, 0, 0, 1, -2, 40};
  const std::vector<std::int32_t> sparse = {0, 0, 0, 9, 0, 0, 0, 0, -4, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
  const std::vector<std::int32_t> sparse_tail = {0, 0, 0, 9, 0, 0, 0, 0, -4, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 7};
  // INT32_MIN and INT32_MAX test the 32-bit plain width and the widest exp-Golomb codes.
  const std::vector<std::int32_t> extremes = {std::numeric_limits<std::int32_t>::min(), 0,
                                              std::numeric_limits<std::int32_t>::max(), -1, 1};
  std::vector<std::int32_t> ramp;
  for (int i = 0; i < 24; ++i) ramp.push_back(1000 + 37 * i - (i % 3));
  const std::vector<std::int32_t> tail_zero = {5, -3, 2, 8, 0, 0, 0, 0, 0, 0};
  std::vector<std::int32_t> grouped;
  // Eight zeros, then 300 - 50i for i = 8..11 (-100 down to -250), then eight values alternating
  // between 1 and -1.
  for (int i = 0; i < 20; ++i) grouped.push_back(i < 8 ? 0 : (i < 12 ? 300 - 50 * i : (i % 2 ? 1 : -1)));

  // In "partition grouped", groups {2, 1, 2} over granules of 4 give a zero-width sub-element for
  // the eight zeros, a 10-bit one for -100..-250, and signaling small codes for the plus or minus
  // ones.
  const std::vector<RoundTrip> cases = {
      {"plain fixed width", mixed, {12}, plan_with({plain({0, 8, 0})})},
      {"plain 32-bit width", extremes, {5}, plan_with({plain({0, 32, 0})})},
      {"plain small code", small, {8}, plan_with({plain({1, 0, 0})})},
      {"plain rice", mixed, {12}, plan_with({plain({2, 0, 3})})},
      {"plain exp-golomb", mixed, {12}, plan_with({plain({3, 0, 1})})},
      {"exp-golomb extremes", extremes, {5}, plan_with({plain({3, 0, 0})})},
      {"zero-width sub-element", sparse, {3, 5, 12}, plan_with({plain({0, 0, 0}), plain({0, 5, 0}), plain({2, 0, 1})})},
      {"alternating ends in zeros", sparse, {20}, plan_with({alternating({2, 0, 2}, {3, 0, 0})})},
      {"alternating ends non-zero", sparse_tail, {20}, plan_with({alternating({0, 5, 0}, {2, 0, 1})})},
      {"alternating extremes", extremes, {5}, plan_with({alternating({0, 32, 0}, {1, 0, 0})})},
      {"signaling ends in zero", sparse, {20}, plan_with({signaling({3, 0, 1}, {0, 4, 0})})},
      {"signaling ends non-zero", sparse_tail, {20}, plan_with({signaling({2, 0, 2}, {3, 0, 2})})},
      {"signaling dense", small, {8}, plan_with({signaling({1, 0, 0}, {1, 0, 0})})},
      {"difference mode", ramp, {10, 14}, plan_with({plain({0, 16, 0}), plain({3, 0, 4}), plain({2, 0, 5})}, {}, true)},
      {"difference mode, unit first granule",
       ramp,
       {1, 23},
       plan_with({plain({0, 16, 0}), plain({2, 0, 5})}, {}, true)},
      {"custom count", tail_zero, {4, 6}, plan_with({plain({0, 5, 0})}, {}, false, true, 4)},
      {"custom count over granules",
       tail_zero,
       {2, 2, 6},
       plan_with({plain({0, 4, 0}), plain({2, 0, 2})}, {}, false, true, 4)},
      {"custom count of two values", {6, 0}, {2}, plan_with({plain({0, 4, 0})}, {}, false, true, 1)},
      {"custom with difference mode", {3, 3, 3, 3, 3}, {5}, plan_with({plain({0, 3, 0})}, {}, true, true, 1)},
      {"partition single over two", mixed, {5, 7}, plan_with({plain({3, 0, 2})}, {2})},
      {"partition per granule", mixed, {5, 7}, plan_with({plain({0, 8, 0}), plain({2, 0, 3})})},
      {"partition grouped",
       grouped,
       {4, 4, 4, 4, 4},
       plan_with({plain({0, 0, 0}), plain({0, 10, 0}), signaling({1, 0, 0}, {1, 0, 0})}, {2, 1, 2})},
      {"partition one over many", grouped, {4, 4, 4, 4, 4}, plan_with({plain({3, 0, 3})}, {5})},
      {"partition with difference mode",
       ramp,
       {8, 8, 8},
       plan_with({plain({0, 11, 0}), alternating({2, 0, 3}, {1, 0, 0})}, {1, 3}, true)},
  };
  for (const RoundTrip& c : cases) expect_round_trip(c.values, c.granules, &c.plan, c.name);

  // An inactive plan carries only zeros: four of them, and an empty vector with no granules.
  LdcPlan inactive;
  inactive.active = false;
  expect_round_trip({0, 0, 0, 0}, {4}, &inactive, "inactive");
  expect_round_trip({}, {}, &inactive, "empty");
}

// Each write must fail: the small code cannot carry 5, an inactive plan cannot carry the 1, and
// max_count 2 leaves the third value, 1, outside the counted span.
TEST(LdcRoundTrip, PlansThatCannotCarryTheValuesAreRefused) {
  BitWriter w;
  std::string error;
  EXPECT_FALSE(write_ldc_vector(w, std::vector<std::int32_t>{5}, std::vector<std::uint64_t>{1},
                                plan_with({plain({1, 0, 0})}), error));
  BitWriter w2;
  LdcPlan inactive;
  inactive.active = false;
  EXPECT_FALSE(write_ldc_vector(w2, std::vector<std::int32_t>{0, 1}, std::vector<std::uint64_t>{2}, inactive, error));
  BitWriter w3;
  EXPECT_FALSE(write_ldc_vector(w3, std::vector<std::int32_t>{1, 1, 1}, std::vector<std::uint64_t>{3},
                                plan_with({plain({0, 2, 0})}, {}, false, true, 2), error));
}

// The fixed seed makes the 120 rounds repeatable; six value styles rotate by round over 1 to 9
// granules of 1 to 24 values.
TEST(LdcRoundTrip, ChosenPlansReproduceVaried) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 120; ++round) {
    std::vector<std::uint64_t> granules;
    const int k = 1 + static_cast<int>(rng() % 9);
    std::uint64_t n = 0;
    for (int i = 0; i < k; ++i) {
      granules.push_back(1 + rng() % 24);
      n += granules.back();
    }
    std::vector<std::int32_t> values(n, 0);
    const unsigned style = round % 6;
    std::int32_t level = static_cast<std::int32_t>(rng() % 2000) - 1000;
    for (std::uint64_t i = 0; i < n; ++i) {
      switch (style) {
        case 0: values[i] = static_cast<std::int32_t>(rng() % 7) - 3; break;                           // small
        case 1: values[i] = rng() % 5 == 0 ? static_cast<std::int32_t>(rng() % 200) - 100 : 0; break;  // sparse
        case 2:
          level += static_cast<std::int32_t>(rng() % 9) - 4;
          values[i] = level;
          break;                                                                                      // smooth
        // The raw 32-bit draw converted to int32 covers the full signed range, negatives included.
        case 3: values[i] = static_cast<std::int32_t>(rng()); break;                                  // full range
        case 4: values[i] = i < n / 3 ? static_cast<std::int32_t>(rng() % 50000) - 25000 : 0; break;  // zero tail
        default: values[i] = (i / 7) % 2 ? static_cast<std::int32_t>(rng() % 3) - 1 : 0; break;       // bursts
      }
    }
    expect_round_trip(values, granules, nullptr, "random round " + std::to_string(round));
  }
}

TEST(LdcRoundTrip, ChosenPlanUsesTheCheapForms) {
  // A mostly-zero vector should take far fewer bits than fixed-width values.
  std::vector<std::int32_t> sparse(256, 0);
  sparse[10] = 3000;
  sparse[200] = -2;
  BitWriter w;
  std::string error;
  ASSERT_TRUE(encode_ldc_vector(w, sparse, std::vector<std::uint64_t>{64, 64, 64, 64}, error)) << error;
  // 256 values with only two non-zero must fit in under 80 bits, well below any fixed width per
  // value.
  EXPECT_LT(w.bit_position(), 80u);
  // A ramp should use difference mode.
  std::vector<std::int32_t> ramp(64);
  for (int i = 0; i < 64; ++i) ramp[i] = 100000 + 3 * i;
  // A step of 3 makes the differences small and constant, so the chosen plan should turn on
  // difference mode.
  EXPECT_TRUE(choose_ldc_plan(ramp, std::vector<std::uint64_t>{64}).diff);
}

}  // namespace
}  // namespace arok
