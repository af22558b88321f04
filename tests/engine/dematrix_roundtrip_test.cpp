// Round trips: carriers written by our own writer decode through the engine
// bit-exactly to the reconstruction the writer records, and that
// reconstruction stays close to (or equals) the sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/carrier_fixture.h"
#include "layout/layouts.h"

namespace arok {
namespace {

using test::run_engine;
using test::smooth_sources;

struct RoundTripCase {
  const char* name;
  SpeakerMask carrier;
  std::uint32_t layout_id;
  std::uint32_t f;
  std::uint32_t block_length;
  RiceMode rice;
  int fixed_k;
  std::uint8_t base;
  std::uint8_t height_scaler;  // opcode-64 scaler for every height slot
  std::uint32_t processing_block;
  std::uint64_t gap;
  double amplitude = 1.5e6;  // of the smooth sources; lower for the shallowest payloads
};

const RoundTripCase kCases[] = {
    {"c20_4p0_2h_fixed_1000", 0x3, 11, 14, 1000, RiceMode::fixed, -1, 0, 0, 832, 0},
    {"c20_4p0_2h_adaptive_512", 0x3, 11, 14, 512, RiceMode::adaptive, -1, 0, 0, 1024, 40},
    {"c51_5p1_4h_fixed_1000", 0x3F, 30, 8, 1000, RiceMode::fixed, -1, 0, 0, 832, 0},
    {"c51_5p1_4h_adaptive_256", 0x3F, 30, 8, 256, RiceMode::adaptive, -1, 0, 0, 256, 17},
    {"c51_5p1_4h_base60_1024", 0x3F, 30, 8, 1024, RiceMode::fixed, 2, 60, 0, 4000, 0},
    {"c51_5p1_4h_scalers_768", 0x3F, 30, 9, 768, RiceMode::adaptive, -1, 30, 25, 1000, 5},
    {"c51_5p1_5h_1t_three_slot_1000", 0x3F, 50, 14, 1000, RiceMode::fixed, -1, 0, 0, 832, 0},
    {"c51_5p1_5h_1t_adaptive_1008", 0x3F, 50, 14, 1008, RiceMode::adaptive, -1, 60, 0, 2016, 3},
    {"c71_7p1_4h_fixed_1000", 0x1BF, 54, 8, 1000, RiceMode::fixed, -1, 0, 0, 4000, 0},
    {"c71_7p1_4h_adaptive_640", 0x1BF, 54, 7, 640, RiceMode::adaptive, -1, 60, 10, 320, 9},
    {"c71_7p1_5h_1t_fixed_1000", 0x1BF, 62, 14, 1000, RiceMode::fixed, -1, 60, 0, 832, 0},
    {"c71_7p1_5h_1t_adaptive_1024", 0x1BF, 62, 14, 1024, RiceMode::adaptive, -1, 0, 0, 1024, 100},
    // The remaining payload depths (each packs its fields differently), with
    // the Rice codes at their extremes: k = 0, whose unary runs pass 32 bits,
    // and the widest remainders.
    {"c51_5p1_4h_f3_fixed_1000", 0x3F, 30, 3, 1000, RiceMode::fixed, -1, 0, 0, 832, 0, 1.5e4},
    {"c51_5p1_4h_f4_adaptive_1000", 0x3F, 30, 4, 1000, RiceMode::adaptive, -1, 0, 0, 832, 0, 3e4},
    {"c51_5p1_4h_f5_k0_1000", 0x3F, 30, 5, 1000, RiceMode::fixed, 0, 0, 0, 832, 0, 6e4},
    {"c51_5p1_4h_f6_adaptive_1008", 0x3F, 30, 6, 1008, RiceMode::adaptive, -1, 0, 0, 1024, 7, 1e5},
    {"c51_5p1_4h_f10_k8_1000", 0x3F, 30, 10, 1000, RiceMode::fixed, 8, 0, 0, 832, 0},
    {"c51_5p1_4h_f11_adaptive_1000", 0x3F, 30, 11, 1000, RiceMode::adaptive, -1, 0, 0, 832, 0},
    {"c51_5p1_4h_f12_k0_1000", 0x3F, 30, 12, 1000, RiceMode::fixed, 0, 0, 0, 832, 0},
    {"c51_5p1_4h_f13_k10_512", 0x3F, 30, 13, 512, RiceMode::fixed, 10, 0, 0, 256, 40},
};

CarrierWriterConfig config_for(const RoundTripCase& c) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = c.carrier;
  cfg.layout_id = c.layout_id;
  cfg.payload_depth = c.f;
  cfg.block_length = c.block_length;
  cfg.rice = c.rice;
  cfg.fixed_k = c.fixed_k;
  cfg.base_scaler = c.base;
  for (std::uint32_t s = HL; s <= HRB; ++s) cfg.slot_scaler[s] = c.height_scaler;
  cfg.first_block = 123;
  cfg.gap = c.gap;
  return cfg;
}

bool inside_block(const CarrierWriterResult& w, std::uint64_t j) {
  for (std::uint64_t b : w.block_starts)
    if (j >= b && j < b + w.block_length) return true;
  return false;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EngineReproducesWriterReconstruction) {
  const RoundTripCase& c = GetParam();
  const CarrierWriterConfig cfg = config_for(c);
  const SpeakerMask decoded = carrier_writer_layout_for_id(c.layout_id);
  const std::uint64_t frames = 9000;
  const auto sources = smooth_sources(decoded, frames, c.amplitude);
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  ASSERT_GE(w.block_starts.size(), 5u);

  const auto run = run_engine(w, c.processing_block);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.stats.blocks_valid, w.block_starts.size());
  EXPECT_EQ(run.stats.blocks_invalid, 0u);
  EXPECT_EQ(run.stats.last_layout, decoded);
  EXPECT_EQ(run.produced, w.reconstructed_mask);

  // Bit-exact against the writer's record, every slot, every frame.
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(w.reconstructed_mask & speaker_bit(s))) continue;
    ASSERT_EQ(run.out[s].size(), frames);
    for (std::uint64_t j = 0; j < frames; ++j)
      ASSERT_EQ(run.out[s][j], w.reconstruction[s][j]) << speaker_name(s) << " frame " << j;
  }

  // Inside blocks the reconstruction stays within a few carrier units of the
  // sources: one unit of 2^f scaled by the largest gain, times four for the
  // forced three-slot predictions.
  const double unit = std::ldexp(1.0, static_cast<int>(c.f)) * dematrix_gain_table()[c.base + c.height_scaler];
  std::uint32_t n = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(decoded & speaker_bit(s))) continue;
    const auto& src = sources[n++];
    for (std::uint64_t j = 0; j < frames; ++j) {
      if (!inside_block(w, j)) continue;
      ASSERT_LE(std::abs(static_cast<double>(w.reconstruction[s][j]) - src[j]), 4.0 * unit + 2.0)
          << speaker_name(s) << " frame " << j;
    }
  }

  // LB and RB pass through untouched, low bits included.
  for (std::uint32_t s : {std::uint32_t{LB}, std::uint32_t{RB}}) {
    if (!(c.carrier & speaker_bit(s))) continue;
    std::uint32_t idx = 0;
    for (std::uint32_t t = 0; t < s; ++t)
      if (decoded & speaker_bit(t)) ++idx;
    for (std::uint64_t j = 0; j < frames; ++j) ASSERT_EQ(run.out[s][j], sources[idx][j]);
  }
}

INSTANTIATE_TEST_SUITE_P(Carriers, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

// Sources whose split the equations can represent exactly (bed on a grid of
// 4 carrier units, silent heights, unity gains) come back exactly inside
// blocks; outside blocks the carrier channels carry the plain mix with its
// low bits and the heights are silent.
TEST(RoundTripExact, RepresentableSourcesComeBackExactly) {
  struct Exact {
    SpeakerMask carrier;
    std::uint32_t id;
    std::uint32_t f;
  };
  for (const Exact& e : {Exact{0x3F, 30, 8}, Exact{0x3F, 50, 12}, Exact{0x1BF, 62, 12}, Exact{0x3, 11, 14}}) {
    SCOPED_TRACE(e.id);
    CarrierWriterConfig cfg;
    cfg.carrier_layout = e.carrier;
    cfg.layout_id = e.id;
    cfg.payload_depth = e.f;
    cfg.block_length = 1000;
    cfg.first_block = 500;
    cfg.gap = 64;
    const SpeakerMask decoded = carrier_writer_layout_for_id(e.id);
    const std::uint64_t frames = 6000;
    const auto sources = smooth_sources(decoded, frames, 1.5e6, true, e.f + 2);
    CarrierWriterResult w;
    std::string error;
    ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
    const auto run = run_engine(w, 832);
    std::uint32_t n = 0;
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
      if (!(decoded & speaker_bit(s))) continue;
      const auto& src = sources[n++];
      for (std::uint64_t j = 0; j < frames; ++j) {
        ASSERT_EQ(run.out[s][j], w.reconstruction[s][j]);
        if (inside_block(w, j)) {
          ASSERT_EQ(run.out[s][j], src[j]) << speaker_name(s) << " frame " << j;
        } else if (!(e.carrier & speaker_bit(s))) {
          ASSERT_EQ(run.out[s][j], 0) << speaker_name(s) << " frame " << j;
        }
      }
    }
    // Outside blocks the carrier passes through with its low bits.
    for (std::uint32_t c = 0; c < w.channels; ++c) {
      const std::uint32_t s = w.channel_slots[c];
      for (std::uint64_t j = 0; j < 500; ++j) ASSERT_EQ(run.out[s][j], w.interleaved[j * w.channels + c]);
    }
  }
}

// Full-scale sources with a 6 dB base gain clip symmetrically at +-8,388,607.
TEST(RoundTripExact, ScaledOutputsClampSymmetrically) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x3F;
  cfg.layout_id = 30;
  cfg.payload_depth = 8;
  cfg.block_length = 1000;
  cfg.base_scaler = 60;
  const SpeakerMask decoded = carrier_writer_layout_for_id(30);
  const std::uint64_t frames = 4000;
  auto sources = test::smooth_sources(decoded, frames, 1.0e6);
  // C (index 2) one-slot at full scale both ways.
  for (std::uint64_t j = 0; j < frames; ++j) sources[2][j] = (j / 50) % 2 ? 8388607 : -8388608;
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  const auto run = run_engine(w, 1024);
  bool saw_max = false, saw_min = false;
  for (std::uint64_t j = 0; j < frames; ++j) {
    ASSERT_EQ(run.out[C][j], w.reconstruction[C][j]);
    if (!inside_block(w, j)) continue;
    ASSERT_GE(run.out[C][j], -8388607);
    saw_max |= run.out[C][j] == 8388607;
    saw_min |= run.out[C][j] == -8388607;
  }
  EXPECT_TRUE(saw_max);
  EXPECT_TRUE(saw_min);
}

// Rare large residuals under k = 0 put codebook indices past 32, so their
// unary runs are longer than a 32-bit word: every block still decodes and
// matches the writer exactly.
TEST(RoundTripExact, UnaryRunsLongerThanAWord) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x3F;
  cfg.layout_id = 30;
  cfg.payload_depth = 12;
  cfg.block_length = 1000;
  cfg.fixed_k = 0;
  cfg.first_block = 100;
  const SpeakerMask decoded = carrier_writer_layout_for_id(30);
  const std::uint64_t frames = 6000;
  auto sources = smooth_sources(decoded, frames, 1.5e6);
  // Every 23rd frame a step from 61 sizes: many distinct residuals, each rare.
  for (auto& src : sources)
    for (std::uint64_t j = 0; j < frames; j += 23) src[j] += static_cast<std::int32_t>(1e5 * ((j * 7919) % 61) / 61);
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  const auto run = run_engine(w, 832);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.stats.blocks_valid, w.block_starts.size());
  EXPECT_EQ(run.stats.blocks_invalid, 0u);
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(w.reconstructed_mask & speaker_bit(s))) continue;
    for (std::uint64_t j = 0; j < frames; ++j)
      ASSERT_EQ(run.out[s][j], w.reconstruction[s][j]) << speaker_name(s) << " frame " << j;
  }
}

}  // namespace
}  // namespace arok
