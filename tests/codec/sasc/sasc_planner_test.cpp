/*
 * Checks the SASC planner: decibel-to-Q23 gain conversion, the default downmix coefficient table,
 * the per-PDU plans plan_sasc builds for channel beds, bed-reference lookup, object metadata
 * resolution and the enhancement-stream helpers. Each test builds a StreamSchema with the shared
 * schema helpers, changes one part of it, and compares the resulting SascPlan entries or the exact
 * error text with expected values. All planning goes through the plan wrapper, which also checks
 * the highest-layer output. Gains are Q23 fixed point, in which 8388608 is the 0 dB weight.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codec/sasc/sasc_planner.h"
#include "sasc_schema_fixture.h"

namespace arok {

// Defined in arok rather than the anonymous namespace so that GoogleTest finds it by
// argument-dependent lookup next to SascPlanEntry. A failing comparison of plans then prints each
// entry as {src->dst gain=... layer=...}.
void PrintTo(const SascPlanEntry& e, std::ostream* os) {
  *os << "{" << e.src_stream << "->" << e.dst_stream << " gain=" << e.gain << " layer=" << e.layer
      << (e.skip ? " skip" : "") << "}";
}

namespace {

using namespace sasc_test;

// The Q23 weight for 0 dB, as DecibelConversion checks.
constexpr std::int32_t kZeroDb = 8388608;
// The value db_to_gain_q23 gives for db(-30). db counts tenths of a decibel, so this is -3 dB, the
// weight of the layer-0 folds expected below.
constexpr std::int32_t kMinus3Db = 5938680;

// Seeds highest with 99 so the check shows that plan_sasc wrote it; every schema planned in this
// file must leave it at -1.
bool plan(const StreamSchema& s, std::vector<SascPlan>& plans, std::string& error) {
  std::int64_t highest = 99;
  const bool ok = plan_sasc(s, plans, highest, error);
  EXPECT_EQ(highest, -1);
  return ok;
}

// Expects planning to fail and hands back the message, so callers compare the text exactly.
std::string plan_error(const StreamSchema& s) {
  std::vector<SascPlan> plans;
  std::string error;
  EXPECT_FALSE(plan(s, plans, error));
  return error;
}

// Keeps only the last PDU's plan. The empty check guards back() when planning produced no list,
// turning a failure into an expectation mismatch instead of a crash.
SascPlan plan_of(const StreamSchema& s) {
  std::vector<SascPlan> plans;
  std::string error;
  EXPECT_TRUE(plan(s, plans, error)) << error;
  return plans.empty() ? SascPlan{} : plans.back();
}

// 7.1+4H, FL/FR in layer 0, the rest of 7.1 in layer 1, heights in layer 2;
// stream k carries the k-th listed channel.
StreamSchema bed_7_1_4h() {
  // List order fixes the stream numbers used by the expected plans: FL is stream 0, C stream 2,
  // LFE stream 3, LS stream 4, HL stream 8, HLS stream 10.
  return bed_schema(
      {{FL, 0}, {FR, 0}, {C, 1}, {LFE, 1}, {LS, 1}, {RS, 1}, {LB, 1}, {RB, 1}, {HL, 2}, {HR, 2}, {HLS, 2}, {HRS, 2}});
}

// Codes -256..256 span -25.6 to +25.6 dB; db(-30) is -3 dB and db(-45) is -4.5 dB.
TEST(SascGain, DecibelConversion) {
  EXPECT_EQ(db_to_gain_q23(db(0)), 8388608);
  EXPECT_EQ(db_to_gain_q23(db(-60)), 4204263);  // not 4194304
  EXPECT_EQ(db_to_gain_q23(db(-30)), 5938680);
  EXPECT_EQ(db_to_gain_q23(db(-45)), 4996776);
  EXPECT_EQ(db_to_gain_q23(db(-256)), 440240);
  EXPECT_EQ(db_to_gain_q23(db(256)), 159841630);
  EXPECT_EQ(db_to_gain_q23(kMute), 0);
  EXPECT_EQ(db_to_gain_q23(PrefixedValue{1, 55}), 0);
  // Beyond +-25.6 dB the conversion steps by the table's end values first.
  EXPECT_EQ(db_to_gain_q23(db(-300)), 440240LL * table_gain(-44) / 8388608);
  // -51.2 dB is exactly two steps by the table's end: 440240 squared over 2^23.
  EXPECT_EQ(db_to_gain_q23(db(-512)), 440240LL * 440240 / 8388608);
  // +60 dB takes two +25.6 dB steps and then the +8.8 dB entry.
  EXPECT_EQ(db_to_gain_q23(db(600)), q23(q23(159841630, 159841630), table_gain(88)));
  // Every table entry rounds the same in double precision (no tie is close).
  for (int c = -256; c <= 256; ++c) EXPECT_EQ(db_to_gain_q23(db(c)), table_gain(c)) << c;
  // Absurd values neither hang nor overflow.
  EXPECT_EQ(db_to_gain_q23(db(std::numeric_limits<std::int32_t>::min())), 0);
  // Very large positive codes saturate at the int64 maximum instead of wrapping, while the int32
  // minimum decays to 0.
  EXPECT_EQ(db_to_gain_q23(db(std::numeric_limits<std::int32_t>::max())), std::numeric_limits<std::int64_t>::max());
}

TEST(SascGain, DefaultCoefficients) {
  // The table is indexed by slot number; the spot checks pin chosen slots, and the counts below
  // pin how the remaining values are distributed.
  const DownmixCoefficients& k = default_downmix_coefficients();
  const std::pair<int, std::int64_t> expected[] = {
      {0, 8388608},  {2, 5938680},  {16, 8388608}, {17, 4996776},  {20, 4204263}, {27, 4996776},
      {31, 4204263}, {41, 5938680}, {67, 0},       {68, 0},        {81, 8388608}, {86, 0},
      {87, 0},       {96, 5938680}, {98, 8388608}, {105, 5938680}, {110, 8388608}};
  for (const auto& [slot, value] : expected) EXPECT_EQ(k[static_cast<std::size_t>(slot)], value) << slot;
  // Tallies 0 dB, -3 dB, the -4.5 or -6 dB pair, and zero entries; changing the default of any
  // counted slot shifts one of these totals.
  int counts[4] = {};
  for (std::int64_t v : k) {
    if (v == 8388608) ++counts[0];
    if (v == 5938680) ++counts[1];
    if (v == 4996776 || v == 4204263) ++counts[2];
    if (v == 0) ++counts[3];
  }
  EXPECT_EQ(counts[0], 49);
  EXPECT_EQ(counts[1], 42);
  EXPECT_EQ(counts[2], 16);
  EXPECT_EQ(counts[3], 4);
}

// Heights fold into 7.1 at layer 1 (3D to 2D), 7.1 into stereo at layer 0
// (2D to 1D); no linked groups, so layer 2 plans nothing.
TEST(SascPlanner, SevenOneFourHeightsToStereo) {
  // Layer-1 height folds come first: HLS/HRS into LS/RS (streams 10, 11 into 4, 5), then HL/HR
  // into FL/FR, all at unity. Layer 0 then folds LB/RB, LS/RS, LFE and C at -3 dB, with LFE and C
  // each going into both front streams.
  const SascPlan expected = {
      {10, 4, kZeroDb, 1, false},  {11, 5, kZeroDb, 1, false},  {8, 0, kZeroDb, 1, false},
      {9, 1, kZeroDb, 1, false},   {6, 0, kMinus3Db, 0, false}, {7, 1, kMinus3Db, 0, false},
      {4, 0, kMinus3Db, 0, false}, {5, 1, kMinus3Db, 0, false}, {3, 0, kMinus3Db, 0, false},
      {3, 1, kMinus3Db, 0, false}, {2, 0, kMinus3Db, 0, false}, {2, 1, kMinus3Db, 0, false},
  };
  // The whole plan is compared, so order matters: apply runs the steps from last to first and
  // undoes the stereo fold before the height fold.
  EXPECT_EQ(plan_of(bed_7_1_4h()), expected);
}

TEST(SascPlanner, StereoBedPlansNothing) {
  // Two front channels need no fold, so the plan is empty.
  EXPECT_TRUE(plan_of(bed_schema({{FL}, {FR}})).empty());
  // Channels above the PDU's source layer are not part of the plan.
  EXPECT_TRUE(plan_of(bed_schema({{FL, 0}, {FR, 0}, {C, 1}, {LS, 1}, {RS, 1}}, 0)).empty());
}

// Channel values, downmix gains and 3d-to-2d / 2d-to-1d gains combine into
// the weights as the fold levels say.
TEST(SascPlanner, GainsShapeTheWeights) {
  StreamSchema s = bed_7_1_4h();
  // With values on, each weight also carries the source level minus the destination level: HLS at
  // 0 dB going into LS at -3 dB gives the table_gain(30) factor.
  s.values_present = true;
  channel(s, C).value = db(-15);
  channel(s, LS).value = db(-30);
  channel(s, HL).value = db(-10);
  BedChannel& fl = channel(s, FL);
  fl.downmix = true;
  fl.downmix_data.gain_flags = 3;
  // gain_flags 3 sends both gains; at HL below, flag 1 sends only gain0. For FL they scale folds
  // into FL, and for LS they act when LS is the source.
  fl.downmix_data.gains = {db(-20), db(-40)};  // g3d[FL], g2d[FL]
  BedChannel& ls = channel(s, LS);
  ls.downmix = true;
  ls.downmix_data.gain_flags = 3;
  ls.downmix_data.gains = {db(-5), db(-25)};  // g3d[LS], 2d-to-1d slot 82
  BedChannel& hl = channel(s, HL);
  hl.downmix = true;
  hl.downmix_data.gain_flags = 1;
  hl.downmix_data.gains = {db(-15), {}};  // 3d-to-2d slot 52
  const SascPlan p = plan_of(s);
  // The same twelve folds as the plain 7.1.4 plan; only the weights change.
  ASSERT_EQ(p.size(), 12u);
  // HLS -> LS: slot 43 (0 dB) x g3d[LS], source 30 tenths above LS.
  EXPECT_EQ(p[0].gain, q23(table_gain(30), q23(kZeroDb, table_gain(-5))));
  // HL -> FL: slot 52 from HL's gain0, x g3d[FL], HL 1 dB below FL.
  EXPECT_EQ(p[2].gain, q23(table_gain(-10), q23(table_gain(-15), table_gain(-20))));
  // Neither HR nor FR carries a value or downmix data, so this weight stays exactly unity.
  EXPECT_EQ(p[3].gain, q23(kZeroDb, table_gain(0)));  // HR -> FR untouched
  // LB -> FL: slot 75 x g2d[FL].
  EXPECT_EQ(p[4].gain, q23(kZeroDb, q23(kMinus3Db, table_gain(-40))));
  // LS -> FL: slot 82 from LS's gain1, x g2d[FL], LS 3 dB below FL.
  EXPECT_EQ(p[6].gain, q23(table_gain(-30), q23(table_gain(-25), table_gain(-40))));
  // No edited channel is involved, so RS keeps the plain -3 dB.
  EXPECT_EQ(p[7].gain, kMinus3Db);                                               // RS -> FR
  // C at -1.5 dB against FL at 0 dB gives table_gain(-15), and the -3 dB slot is scaled by FL's
  // g2d of -4 dB.
  EXPECT_EQ(p[10].gain, q23(table_gain(-15), q23(kMinus3Db, table_gain(-40))));  // C -> FL
  // FR has no g2d, so only C's level scales the -3 dB slot.
  EXPECT_EQ(p[11].gain, q23(table_gain(-15), kMinus3Db));                        // C -> FR
}

// Without values_present the stored values are not read: every channel is 0 dB.
TEST(SascPlanner, ValuesIgnoredWithoutValuesPresent) {
  // Three channels on the stream order FL, FR, C.
  StreamSchema s = bed_schema({{FL}, {FR}, {C}});
  channel(s, C).value = db(-100);
  channel(s, FL).value = kMute;
  const SascPlan p = plan_of(s);
  // Only C folds, into FL and FR. Because values are ignored, FL's mute marker does not raise the
  // destination-mute error that Messages checks.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].gain, kMinus3Db);
}

// Mono-top entry 1 sets slots 24..31; T folds into C with slot 24 when the
// bed goes to stereo.
TEST(SascPlanner, MonoTopKinds) {
  struct Case {
    std::uint32_t kind;
    std::vector<PrefixedValue> gains;
    std::int64_t slot24;
  };
  const std::int64_t a = table_gain(-10), b = table_gain(-20), c = table_gain(-30), d = table_gain(-40);
  // Kind 0 sums its four gains and halves the sum (4194304 is 0.5 in Q23), kind 1 scales the sum
  // of three by 4843165, and kind 2 uses its single gain as it is.
  const Case cases[] = {
      {0, {db(-10), db(-20), db(-30), db(-40)}, q23(a + b + c + d, 4194304)},
      {1, {db(-10), db(-20), db(-30)}, q23(a + b + c, 4843165)},
      {2, {db(-10)}, a},
  };
  for (const Case& k : cases) {
    StreamSchema s = bed_schema({{FL}, {FR}, {C}, {T}});
    BedChannel& t = channel(s, T);
    t.downmix = true;
    // mono_top[1] is the entry that sets slots 24..31; only its kind and gain list change between
    // cases.
    t.downmix_data.mono_top[1] = {true, k.kind, k.gains};
    const SascPlan p = plan_of(s);
    // Three folds: T into C (stream 3 into 2), then C into FL and FR; only the first uses slot 24.
    ASSERT_EQ(p.size(), 3u) << k.kind;
    EXPECT_EQ(p[0], (SascPlanEntry{3, 2, static_cast<std::int32_t>(k.slot24), 0, false})) << k.kind;
  }
}

// Stereo-top high entries set slot 12 (id 28) or 13 (id 29).
TEST(SascPlanner, StereoTopHighKinds) {
  StreamSchema s = bed_schema({{FL}, {FR}, {kDownmixTopLeft}, {kDownmixTopRight}});
  channel(s, kDownmixTopLeft).downmix = true;
  channel(s, kDownmixTopLeft).downmix_data.stereo_top[1] = {true, 2, {db(-20)}};
  channel(s, kDownmixTopRight).downmix = true;
  channel(s, kDownmixTopRight).downmix_data.stereo_top[1] = {true, 0, {db(-10), db(-30)}};
  channel(s, kDownmixTopRight).downmix_data.stereo_top[0] = {true, 3, {db(-50)}};  // low slots only
  const SascPlan p = plan_of(s);
  // Only the two top channels fold into FL and FR.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (SascPlanEntry{2, 0, static_cast<std::int32_t>(table_gain(-20)), 0, false}));
  // High kind 0 sums its two gains and scales the sum by 5931642; the low entry on the same
  // channel leaves this weight alone.
  EXPECT_EQ(p[1].gain, q23(table_gain(-10) + table_gain(-30), 5931642));
}

// Layout-independent gain of CS lands in slots 77 and 78 (CS -> LB, RB).
TEST(SascPlanner, LayoutIndependentGains) {
  // CS alone sits in layer 1, so its folds into LB and RB come first, and the layout-independent
  // gain is their whole weight.
  StreamSchema s = bed_schema({{FL}, {FR}, {C}, {LS}, {RS}, {CS, 1}, {LB}, {RB}});
  BedChannel& cs = channel(s, CS);
  cs.downmix = true;
  cs.downmix_data.layout_independent_present = true;
  cs.downmix_data.layout_independent_gains = {db(-35)};
  const SascPlan p = plan_of(s);
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], (SascPlanEntry{5, 6, static_cast<std::int32_t>(table_gain(-35)), 1, false}));
  EXPECT_EQ(p[1], (SascPlanEntry{5, 7, static_cast<std::int32_t>(table_gain(-35)), 1, false}));
}

// A rule between two channels of one stream rescales that stream and
// changes the weights of later rules that read or write it.
TEST(SascPlanner, SharedStreamBecomesSelfScaling) {
  // FL and LS share stream 0.
  const StreamSchema s = bed_schema({{FL, 0, 0}, {FR, 0, 1}, {C, 0, 3}, {LS, 0, 0}, {RS, 0, 2}});
  // The LS-to-FL rule becomes the self-entry 0 -> 0 at -3 dB. The later C-to-FL weight is divided
  // by that entry's gain (times 2^23 over kMinus3Db), which undoes the rescaling of the shared
  // stream.
  const SascPlan expected = {
      {0, 0, kMinus3Db, 0, false},                                                                 // LS -> FL
      {2, 1, kMinus3Db, 0, false},                                                                 // RS -> FR
      {3, 0, static_cast<std::int32_t>(q23(kMinus3Db, kZeroDb) * 8388608 / kMinus3Db), 0, false},  // C -> FL
      {3, 1, kMinus3Db, 0, false},                                                                 // C -> FR
  };
  EXPECT_EQ(plan_of(s), expected);
}

// Linked object groups drop the LFE channels from the bed's own fold
// targets: layer 2 folds them into the front pair.
TEST(SascPlanner, EmptyLinkedGroupsFoldLfeAtLayerTwo) {
  StreamSchema s = bed_schema({{FL}, {FR}, {LFE}});
  // One empty object group, referenced by program 0 and listed as the PDU's linked group, is
  // enough to make the bed linked.
  s.object_groups.resize(1);
  s.programs[0].group_refs.push_back(ElementRef{0, 0, {}});
  sasc_pdu(s).element_object_groups = {0};
  // LFE is stream 2; both of its folds are tagged layer 2, and FL and FR need nothing.
  const SascPlan expected = {{2, 0, kMinus3Db, 2, false}, {2, 1, kMinus3Db, 2, false}};
  EXPECT_EQ(plan_of(s), expected);
}

TEST(SascPlanner, ConfigFlagClearKeepsEarlierPlan) {
  StreamSchema s = bed_7_1_4h();
  std::vector<SascPlan> plans;
  std::string error;
  ASSERT_TRUE(plan(s, plans, error)) << error;
  // The schema holds a single PDU, so plans[0] is its plan.
  const SascPlan first = plans[0];
  ASSERT_FALSE(first.empty());
  // A later schema without the flag (and with a layout that would plan
  // otherwise) keeps the list; other PDU types get empty lists.
  sasc_pdu(s).config_flag = false;
  // Cut to FL and FR, the bed would plan nothing if planned afresh, so a kept non-empty list shows
  // the earlier plan survives.
  s.beds[0].channels.resize(2);
  PduRecord awc;
  // A default PduRecord at the front stands for another PDU type; plans gets a matching stale
  // entry that planning must clear.
  s.pdus.insert(s.pdus.begin(), awc);
  plans.insert(plans.begin(), SascPlan{{1, 2, 3, 0, false}});
  ASSERT_TRUE(plan(s, plans, error)) << error;
  // plans stays aligned with s.pdus by index.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_TRUE(plans[0].empty());
  EXPECT_EQ(plans[1], first);
}

TEST(SascPlanner, BedReferenceThroughSwitchGroup) {
  StreamSchema s = bed_schema({{FL}, {FR}, {C}});
  s.object_groups.resize(2);
  // Program 0 loses its direct bed reference, so the search has to reach program 1.
  s.programs[0].bed_refs.clear();
  SchemaProgram second;
  second.bed_refs.push_back(ElementRef{0, 0, {}});  // bed, but not group 1
  second.group_refs.push_back(ElementRef{0, 0, {}});
  // Program 1 selects switch group 0.
  second.switch_group_refs = {0};
  s.programs.push_back(second);
  SwitchGroupElement other, match;
  other.bed_refs.push_back(ElementRef{0, 0, {}});
  match.bed_refs.push_back(ElementRef{0, 0, db(-3)});
  // match references the bed and groups 0 and 1, so it covers the linked set {1, 0} even though
  // the order differs; other references the bed but no group.
  match.group_refs = {ElementRef{0, 0, {}}, ElementRef{1, 0, {}}};
  s.switch_groups.push_back(SwitchGroup{{other, match}});
  const std::vector<std::uint32_t> linked = {1, 0};
  BedReferenceLocation where;
  // Program 1's own bed_refs entry lacks group 1, so the match comes from switch-group element 1.
  ASSERT_TRUE(find_bed_reference(s, 0, linked, where));
  EXPECT_EQ(where.program, 1u);
  EXPECT_TRUE(where.in_switch_group);
  EXPECT_EQ(where.element, 1u);
  // The result points into the schema itself, so callers read the matched ElementRef, here the one
  // carrying db(-3).
  EXPECT_EQ(where.reference, &s.switch_groups[0].elements[1].bed_refs[0]);
  // program_a is tried first.
  s.program_a = 1;
  // With program_a = 1 and no linked groups, program 1's direct reference is found before this new
  // one in program 0.
  s.programs[0].bed_refs.push_back(ElementRef{0, 0, {}});
  ASSERT_TRUE(find_bed_reference(s, 0, {}, where));
  EXPECT_EQ(where.program, 1u);
  EXPECT_FALSE(where.in_switch_group);
  // No program references bed 1.
  EXPECT_FALSE(find_bed_reference(s, 1, {}, where));
}

TEST(SascPlanner, ObjectMetadataResolution) {
  StreamSchema s;
  s.values_present = true;
  s.metadata_slots = 4;
  s.coordinate_precision = false;
  ObjectGroup g;
  SchemaObject o;
  // Four slots: an absolute -1 dB, an uncoded slot that repeats it, a delta of -5 tenths that
  // gives -1.5 dB, and the mute marker.
  o.gains = {
      true, false, {{true, false, 0, db(-10)}, {false, false, 0, {}}, {true, true, -5, {}}, {true, false, 0, kMute}}};
  // With coordinate_precision off, coordinates are integers over 127. The delta in slot 1 adds to
  // slot 0, giving {120, 1, -127}, and uncoded slot 2 repeats that, which positions[2] checks.
  o.positions = {
      true,
      false,
      {{true, false, {127, 0, -127}}, {true, true, {-7, 1, 0}}, {false, false, {}}, {true, false, {0, 0, 0}}}};
  // With no zone entries, all four slots resolve to {0, 0, 0}.
  o.zones = {true, true, {}};
  g.objects.push_back(o);
  s.object_groups.push_back(g);
  ObjectMetadata m;
  ASSERT_TRUE(resolve_object_metadata(s, 0, 0, m));
  EXPECT_EQ(m.gains, (std::vector<std::int64_t>{table_gain(-10), table_gain(-10), table_gain(-15), 0}));
  ASSERT_EQ(m.positions.size(), 4u);
  EXPECT_EQ(m.positions[0], (std::array<float, 3>{1.0f, 0.0f, -1.0f}));
  EXPECT_EQ(m.positions[2], (std::array<float, 3>{120.0f / 127.0f, 1.0f / 127.0f, -1.0f}));
  EXPECT_EQ(m.zones, (std::vector<std::array<std::uint32_t, 3>>(4, {0, 0, 0})));
  // A small change after the mute marker keeps it muted.
  s.object_groups[0].objects[0].gains.entries = {{true, false, 0, kMute}, {true, true, 12, {}}, {}, {}};
  ASSERT_TRUE(resolve_object_metadata(s, 0, 0, m));
  EXPECT_EQ(m.gains, (std::vector<std::int64_t>(4, 0)));
  // The group's series wins over the object's.
  s.object_groups[0].zones = {true, false, {{true, {1, 2, 3}}, {}, {}, {}}};
  ASSERT_TRUE(resolve_object_metadata(s, 0, 0, m));
  EXPECT_EQ(m.zones[3], (std::array<std::uint32_t, 3>{1, 2, 3}));
  // Failures: object out of range, no slots, wrong length, entry 0 absent.
  EXPECT_FALSE(resolve_object_metadata(s, 0, 1, m));
  EXPECT_FALSE(resolve_object_metadata(s, 1, 0, m));
  StreamSchema t = s;
  t.metadata_slots = 0;
  EXPECT_FALSE(resolve_object_metadata(t, 0, 0, m));
  t = s;
  t.object_groups[0].objects[0].positions.entries.pop_back();
  EXPECT_FALSE(resolve_object_metadata(t, 0, 0, m));
  t = s;
  // Entry 0 must be coded, since later entries are read relative to it.
  t.object_groups[0].zones.entries[0].coded = false;
  EXPECT_FALSE(resolve_object_metadata(t, 0, 0, m));
  // Without values the gains are zero whatever the series says.
  t = s;
  t.values_present = false;
  t.object_groups[0].objects[0].gains.entries.clear();
  ASSERT_TRUE(resolve_object_metadata(t, 0, 0, m));
  EXPECT_EQ(m.gains, (std::vector<std::int64_t>(4, 0)));
}

// Every planner message, each from a schema record broken in one place.
TEST(SascPlanner, Messages) {
  using Edit = void (*)(StreamSchema&);
  struct Case {
    const char* message;
    Edit edit;
  };
  // Capture-free lambdas convert to the Edit pointer, so the table can be static; each case
  // changes one thing in the shared bed.
  static const Case cases[] = {
      {"SASC channel_bed metadata missing from schema",
       [](StreamSchema& s) { sasc_pdu(s).channel_bed_metadata = false; }},
      {"SASC SCG stream assignment level mismatch",
       [](StreamSchema& s) {
         sasc_pdu(s).element_streams = {0, 1, 2};
         sasc_pdu(s).scg_levels = {ScgLevel{{true, true, true}, {7, 8, 9}}, ScgLevel{{true, false, true}, {}}};
       }},
      {"SASC SCG channel mask size mismatch",
       [](StreamSchema& s) {
         sasc_pdu(s).element_streams = {0, 1, 2};
         // One mask bit against three element streams.
         sasc_pdu(s).scg_levels = {ScgLevel{{true}, {5, -1, -1}}};
       }},
      {"SASC SCG stream assignment size mismatch",
       [](StreamSchema& s) {
         sasc_pdu(s).element_streams = {0, 1, 2};
         // Three mask bits but only one assigned stream.
         sasc_pdu(s).scg_levels = {ScgLevel{{true, false, false}, {5}}};
       }},
      {"SASC SCG stream assignment mask mismatch",
       [](StreamSchema& s) {
         sasc_pdu(s).element_streams = {0, 1, 2};
         // Channel 1 is masked off yet is assigned stream 6, while -1 marks a channel with no
         // stream.
         sasc_pdu(s).scg_levels = {ScgLevel{{true, false, false}, {5, 6, -1}}};
       }},
      {"SASC channel_bed requires explicit schema channels",
       [](StreamSchema& s) {
         s.beds.clear();
         // No beds and no first-bed flag.
         s.has_first_bed = false;
       }},
      {"SASC channel-bed reference location not found", [](StreamSchema& s) { s.programs[0].bed_refs.clear(); }},
      {"SASC bed index out of range", [](StreamSchema& s) { s.beds.clear(); }},
      {"SASC channel-bed cannot reference ambisonics", [](StreamSchema& s) { s.beds[0].type = kSceneBed; }},
      {"SASC channel-bed layout is empty", [](StreamSchema& s) { s.beds[0].channels.clear(); }},
      {"SASC channel-bed layout is empty",
       [](StreamSchema& s) {
         // Every channel moves to layer 1 while the PDU's source layer is 0, leaving nothing in
         // range.
         for (BedChannel& c : s.beds[0].channels) c.layer = 1;
         sasc_pdu(s).element_source_layer = 0;
       }},
      {"SASC channel-bed layout is invalid", [](StreamSchema& s) { s.beds[0].channels[1].channel_id = 31; }},
      {"SASC channel-bed layout is invalid", [](StreamSchema& s) { s.beds[0].channels[1].channel_id = FL; }},
      {"SASC configured plan requires a channel-bed PDU (header value 1); "
       "planning for object groups and ambisonics is not available",
       [](StreamSchema& s) {
         s.object_groups.resize(1);
         sasc_pdu(s).header_value = kSascElementObjectGroup;
       }},
      {"SASC configured plan requires a channel-bed PDU (header value 1); "
       "planning for object groups and ambisonics is not available",
       [](StreamSchema& s) {
         s.beds[0].type = kSceneBed;
         sasc_pdu(s).header_value = kSascElementBed;
       }},
      {"SASC object group index out of range",
       [](StreamSchema& s) {
         sasc_pdu(s).header_value = kSascElementObjectGroup;
         // The schema has no object groups, so index 0 is out of range.
         sasc_pdu(s).object_group_index = 0;
       }},
      {"SASC object metadata resolution failed",
       [](StreamSchema& s) {
         s.object_groups.resize(1);
         s.object_groups[0].objects.resize(1);  // series without entries
         sasc_pdu(s).header_value = kSascElementObjectGroup;
         sasc_pdu(s).config_flag = false;
       }},
      {"SASC mono-top kind unsupported",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // Kind 3 lies outside the kinds 0 to 2 that MonoTopKinds accepts.
         channel(s, C).downmix_data.mono_top[0] = {true, 3, {db(0)}};
       }},
      {"SASC mono-top kind0 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // Kind 0 needs four gains, as in MonoTopKinds.
         channel(s, C).downmix_data.mono_top[1] = {true, 0, {db(0)}};
       }},
      {"SASC mono-top kind1 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // Kind 1 needs three gains.
         channel(s, C).downmix_data.mono_top[0] = {true, 1, {db(0)}};
       }},
      {"SASC mono-top kind2 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // Kind 2 needs one gain.
         channel(s, C).downmix_data.mono_top[0] = {true, 2, {}};
       }},
      {"SASC stereo-top low kind unsupported",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // Low kinds 0, 2 and 3 are accepted; 1 is not.
         channel(s, C).downmix_data.stereo_top[0] = {true, 1, {db(0)}};
       }},
      {"SASC stereo-top high kind unsupported",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         channel(s, C).downmix_data.stereo_top[1] = {true, 3, {db(0)}};
       }},
      {"SASC stereo-top low kind0 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         channel(s, C).downmix_data.stereo_top[0] = {true, 0, {db(0)}};
       }},
      {"SASC stereo-top low kind2 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         channel(s, C).downmix_data.stereo_top[0] = {true, 2, {db(0), db(0)}};
       }},
      {"SASC stereo-top low kind3 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         channel(s, C).downmix_data.stereo_top[0] = {true, 3, {}};
       }},
      {"SASC stereo-top high kind0 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // High kind 0 takes two gains, as in StereoTopHighKinds; three is rejected.
         channel(s, C).downmix_data.stereo_top[1] = {true, 0, {db(0), db(0), db(0)}};
       }},
      {"SASC stereo-top high kind2 gain count mismatch",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         // High kind 2 takes a single gain.
         channel(s, C).downmix_data.stereo_top[1] = {true, 2, {}};
       }},
      {"SASC layout-independent gains unsupported for channel 2",
       [](StreamSchema& s) {
         channel(s, C).downmix = true;
         channel(s, C).downmix_data.layout_independent_present = true;
         // C (id 2) is not among the channels that accept layout-independent gains.
         channel(s, C).downmix_data.layout_independent_gains = {db(0)};
       }},
      {"SASC channel downmix gain1 missing",
       [](StreamSchema& s) {
         channel(s, HL).downmix = true;  // makes the bed 3D
         channel(s, LS).downmix = true;
         channel(s, LS).downmix_data.gain_flags = 2;  // gain1 without gain0: a one-entry list
         channel(s, LS).downmix_data.gains = {db(0), db(-10)};
       }},
      {"SASC Downmixer plan failed layer=1 source=1536 target=0 output=0",
       [](StreamSchema& s) {
         // Two heights alone in layer 0 cannot be reduced; the message gives the layer and the
         // source, target and output layouts as numbers.
         s.beds[0].channels = {make_channel(HL, 0, 0), make_channel(HR, 1, 0)};
       }},
      {"SASC downmix rule channel is unavailable",
       [](StreamSchema& s) {
         // CS folds through LB/RB, which the bed lacks.
         s.beds[0].channels = {make_channel(LS, 0, 0), make_channel(RS, 1, 0), make_channel(CS, 2, 0)};
       }},
      {"SASC downmix coefficient is unavailable",
       [](StreamSchema& s) {
         // LS shares FL's stream and is muted: the stream's gain drops to 0
         // and C can no longer be taken out of it.
         s.values_present = true;
         s.beds[0].channels = {make_channel(FL, 0, 0), make_channel(FR, 1, 0), make_channel(C, 2, 0),
                               make_channel(LS, 0, 0), make_channel(RS, 3, 0)};
         // The LS on stream 0 is the one muted.
         s.beds[0].channels[3].value = kMute;
       }},
      {"SASC destination channel gain is mute",
       [](StreamSchema& s) {
         s.values_present = true;
         channel(s, FR).value = kMute;
       }},
      {"SASC bed reference gain is mute",
       [](StreamSchema& s) {
         s.values_present = true;
         // The program's bed reference is muted while a linked group is present.
         s.programs[0].bed_refs[0].value = kMute;
         s.object_groups.resize(1);
         s.programs[0].group_refs.push_back(ElementRef{0, 0, {}});
         sasc_pdu(s).element_object_groups = {0};
       }},
      {"SASC linked object group index out of range",
       [](StreamSchema& s) {
         s.programs[0].group_refs.push_back(ElementRef{4, 0, {}});
         // Group 4 is listed, but the schema has no object groups.
         sasc_pdu(s).element_object_groups = {4};
       }},
      {"SASC linked object metadata resolution failed",
       [](StreamSchema& s) {
         s.object_groups.resize(1);
         // Two objects whose series have no entries.
         s.object_groups[0].objects.resize(2);
         s.programs[0].group_refs.push_back(ElementRef{0, 0, {}});
         sasc_pdu(s).element_object_groups = {0};
       }},
      {"SASC panning gains for linked objects are not implemented",
       [](StreamSchema& s) {
         s.object_groups.resize(1);
         SchemaObject o;
         // The object has positions and zones, which would need panning gains.
         o.positions = {true, true, {}};
         o.zones = {true, true, {}};
         s.object_groups[0].objects.push_back(o);
         s.programs[0].group_refs.push_back(ElementRef{0, 0, {}});
         sasc_pdu(s).element_object_groups = {0};
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from the same seven-channel bed with heights, so the bed is 3D unless an
    // edit replaces its channels.
    StreamSchema s = bed_schema({{FL}, {FR}, {C}, {LS}, {RS}, {HL}, {HR}});
    c.edit(s);
    EXPECT_EQ(plan_error(s), c.message);
  }
}

TEST(SascPlanner, LayoutIndependentGainCounts) {
  for (std::uint32_t id : {4u, 5u, 6u, 7u, 8u, 15u, 16u, 17u, 26u, 27u}) {
    // Ids 4, 5, 26 and 27 take two layout-independent gains and the others take one; one extra
    // gain must be rejected, with the id in the message.
    const std::size_t wanted = (id == 4 || id == 5 || id == 26 || id == 27) ? 2 : 1;
    StreamSchema s = bed_schema({{FL}, {FR}, {id}});
    BedChannel& c = channel(s, id);
    c.downmix = true;
    c.downmix_data.layout_independent_present = true;
    c.downmix_data.layout_independent_gains.assign(wanted + 1, db(0));
    EXPECT_EQ(plan_error(s), "SASC layout-independent gain count mismatch for channel " + std::to_string(id));
  }
}

// The layer-limit mend: streams named only by SCG stream maps still count
// as used.
TEST(SascPlanner, EnhancementStreamsAreNamed) {
  StreamSchema s = bed_schema({{FL}, {FR}});
  sasc_pdu(s).element_streams = {0, 1};
  // The level maps name streams 4, 6 and 5; -1 names nothing.
  sasc_pdu(s).scg_levels = {ScgLevel{{true, false}, {4, -1}}, ScgLevel{{true, true}, {6, 5}}};
  PduRecord other = sasc_pdu(s);
  // A second PDU repeats stream 4, which appears only once in the result.
  other.scg_levels = {ScgLevel{{false, true}, {-1, 4}}};
  s.pdus.push_back(other);
  s.pdus.push_back(PduRecord{});  // AWC: no stream maps
  // The result is sorted, holds no duplicates and leaves out the element streams 0 and 1.
  EXPECT_EQ(sasc_enhancement_streams(s), (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_TRUE(sasc_enhancement_stream_in_range(s, 4, 5));
  EXPECT_TRUE(sasc_enhancement_stream_in_range(s, 0, 7));
  // The range is half-open: 4 lies in [4, 5) but not in [0, 4), and nothing is named in [7, 100).
  EXPECT_FALSE(sasc_enhancement_stream_in_range(s, 0, 4));
  EXPECT_FALSE(sasc_enhancement_stream_in_range(s, 7, 100));
}

}  // namespace
}  // namespace arok
