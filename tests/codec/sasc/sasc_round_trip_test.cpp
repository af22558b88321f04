// A 7.1+4H bed carried as a stereo base layer plus enhancement layers: the
// schema goes through the writer and the parser, both ends plan from it,
// the encoder folds the bed and the decoder's plan unfolds it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "codec/sasc/sasc_planner.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/sasc/sasc_fold.h"
#include "sasc_schema_fixture.h"

namespace arok {
namespace {

using namespace sasc_test;
using Streams = std::vector<std::vector<std::int32_t>>;

constexpr std::size_t kFrame = 480;

// Channels in stream order, with their layer, gain and downmix data.
StreamSchema scalable_bed_schema() {
  StreamSchema s;
  s.frame_length = kFrame;
  s.stream_index_bits = 4;
  s.values_present = true;
  SchemaProgram program;
  program.bed_refs.push_back(ElementRef{0, 0, db(-10)});
  s.programs.push_back(program);
  SchemaBed bed;
  bed.layer_index = 2;
  const std::uint32_t ids[] = {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};
  const std::uint32_t layers[] = {0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  const std::int32_t values[] = {0, -5, -15, -100, -30, -30, -45, -40, -20, -20, -35, -30};
  for (std::uint32_t k = 0; k < 12; ++k) {
    BedChannel c = make_channel(ids[k], k, layers[k]);
    c.value = db(values[k]);
    bed.channels.push_back(c);
  }
  BedChannel& fl = bed.channels[0];
  fl.downmix = true;
  fl.downmix_data.gain_flags = 3;
  fl.downmix_data.gains = {db(-12), db(-31)};
  BedChannel& ls = bed.channels[4];
  ls.downmix = true;
  ls.downmix_data.gain_flags = 3;
  ls.downmix_data.gains = {db(-7), db(-22)};
  ls.downmix_data.layout_independent_present = true;
  ls.downmix_data.layout_independent_gains = {db(-3), db(-9)};
  BedChannel& hr = bed.channels[9];
  hr.downmix = true;
  hr.downmix_data.gain_flags = 1;
  hr.downmix_data.gains = {db(-17), {}};
  s.beds.push_back(bed);
  PduRecord awc;
  awc.type = static_cast<std::uint32_t>(PduType::awc);
  awc.audio_stream_count = 12;
  awc.lossless = 1;
  std::string error;
  EXPECT_TRUE(set_awc_parameter_block(awc, 5, std::vector<std::uint32_t>(12, 3), error)) << error;
  s.pdus.push_back(awc);
  PduRecord sasc;
  sasc.type = static_cast<std::uint32_t>(PduType::sasc);
  sasc.header_value = kSascElementChannelBed;
  sasc.element_source_layer = 2;
  sasc.config_flag = true;
  sasc.element_resample_factor = 1;
  s.pdus.push_back(sasc);
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

StreamSchema written_and_parsed(const StreamSchema& s) {
  std::vector<std::uint8_t> blob;
  std::string error;
  EXPECT_TRUE(write_schema_blob(s, {}, blob, error)) << error;
  StreamSchema parsed;
  SchemaState state;
  EXPECT_TRUE(parse_schema(blob, SchemaMode::full, &state, parsed));
  EXPECT_TRUE(parsed.complete);
  return parsed;
}

Streams random_bed(std::uint32_t seed, const std::vector<std::uint32_t>& bits) {
  std::mt19937 rng(seed);
  Streams s(12, std::vector<std::int32_t>(kFrame));
  for (std::size_t c = 0; c < 12; ++c) {
    const std::int32_t top = (1 << (bits[c] - 1)) - 1;
    std::uniform_int_distribution<std::int32_t> d(-top - 1, top);
    for (std::int32_t& v : s[c]) v = d(rng);
  }
  return s;
}

TEST(SascRoundTrip, SevenOneFourHeightsFromStereoBase) {
  const StreamSchema schema = written_and_parsed(scalable_bed_schema());
  ASSERT_EQ(schema.pdus.size(), 2u);
  std::vector<SascPlan> plans;
  std::int64_t highest = 0;
  std::string error;
  ASSERT_TRUE(plan_sasc(schema, plans, highest, error)) << error;
  ASSERT_EQ(plans.size(), 2u);
  const SascPlan& plan = plans[1];
  ASSERT_EQ(plan.size(), 12u);  // 4 height folds (layer 1), 8 ear-level folds (layer 0)

  // Heights at 20 bits, the rest at 24: the weights cross bit depths.
  std::vector<std::uint32_t> bits(12, 24);
  for (std::size_t c = 8; c < 12; ++c) bits[c] = 20;
  for (std::uint32_t frame = 0; frame < 3; ++frame) {
    const Streams original = random_bed(100 + frame, bits);
    Streams carried = original;
    ASSERT_TRUE(fold_sasc_plan(carried, bits, plan, 0, kFrame, 2u, error)) << error;
    // The base layer is a stereo downmix of everything; 7.1 holds the heights.
    EXPECT_NE(carried[0], original[0]);
    EXPECT_NE(carried[4], original[4]);
    for (std::size_t c : {2, 3, 6, 7, 8, 9, 10, 11}) EXPECT_EQ(carried[c], original[c]) << c;

    // Without a layer limit only self-rescaling runs: nothing here.
    Streams unlimited = carried;
    ASSERT_TRUE(apply_sasc_plan(unlimited, bits, plan, 0, kFrame, std::nullopt, error)) << error;
    EXPECT_EQ(unlimited, carried);

    Streams decoded = carried;
    ASSERT_TRUE(apply_sasc_plan(decoded, bits, plan, 0, kFrame, 2u, error)) << error;
    EXPECT_EQ(decoded, original);
  }
}

// Layer 2 steps are outside the driver's limit: a bed with linked (empty)
// object groups folds its LFE at layer 2, which the decoder leaves alone.
TEST(SascRoundTrip, LayerTwoStepsStayFolded) {
  StreamSchema s = bed_schema({{FL}, {FR}, {LFE}, {LS, 1}, {RS, 1}});
  s.object_groups.resize(1);
  s.programs[0].group_refs.push_back(ElementRef{0, 0, {}});
  sasc_pdu(s).element_object_groups = {0};
  std::vector<SascPlan> plans;
  std::int64_t highest = 0;
  std::string error;
  ASSERT_TRUE(plan_sasc(s, plans, highest, error)) << error;
  const SascPlan& plan = plans[0];
  const std::vector<std::uint32_t> bits(5, 24);
  Streams original = {{100, 200}, {-300, 400}, {1000, -1000}, {50, 60}, {-70, 80}};
  Streams carried = original;
  ASSERT_TRUE(fold_sasc_plan(carried, bits, plan, 0, 2, 3u, error)) << error;
  Streams decoded = carried;
  ASSERT_TRUE(apply_sasc_plan(decoded, bits, plan, 0, 2, 2u, error)) << error;
  EXPECT_NE(decoded, original);
  ASSERT_TRUE(apply_sasc_plan(decoded, bits, plan, 0, 2, 3u, error)) << error;
  EXPECT_NE(decoded, original);  // layers 0 and 1 were already undone once
  decoded = carried;
  ASSERT_TRUE(apply_sasc_plan(decoded, bits, plan, 0, 2, 3u, error)) << error;
  EXPECT_EQ(decoded, original);
}

// Self-rescaling steps are undone by the fold where a sample exists that
// rescales to the wanted value.
TEST(SascRoundTrip, SelfRescalingInverse) {
  const std::vector<std::uint32_t> bits(1, 24);
  std::string error;
  for (std::int32_t gain : {8388608 / 3, 5938680, 8388608}) {
    const SascPlan plan = {{0, 0, gain, 2, false}};
    Streams original = {{0, 1, -1, 8388607, -8388608, 12345, -777}};
    Streams carried = original;
    ASSERT_TRUE(fold_sasc_plan(carried, bits, plan, 0, 7, 2u, error)) << error;
    ASSERT_TRUE(apply_sasc_plan(carried, bits, plan, 0, 7, 2u, error)) << error;
    EXPECT_EQ(carried, original) << gain;
  }
  // A gain above 1.0 skips values: the fold says so instead of guessing.
  Streams odd = {{1}};
  EXPECT_FALSE(fold_sasc_plan(odd, bits, SascPlan{{0, 0, 3 * 8388608, 2, false}}, 0, 1, 2u, error));
}

}  // namespace
}  // namespace arok
