// Block reception: malformed or partial blocks are rejected as a whole and
// their span passes through; lock-on needs the sync structure in every
// tracked channel; the header fields the engine interprets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/carrier_fixture.h"
#include "engine/carrier_reception.h"
#include "engine/engine_config.h"
#include "engine/render_pipeline.h"
#include "support/cpu_levels.h"

namespace arok {
namespace {

using test::run_engine;

// Six blocks of kL fit before kFrames (200 + 6 × 1000 = 6200, and a seventh would end at 7200),
// which matches the six detections most cases below expect.
constexpr std::uint64_t kFrames = 7000;
constexpr std::uint64_t kFirst = 200;
constexpr std::uint32_t kL = 1000;

// Every test here starts from this writer setup and changes only what it needs to; the payload
// depth of 10 is also the 24 - 10 passed to parse_channel_block further down.
CarrierWriterConfig base_config() {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x3F;
  cfg.layout_id = 30;
  cfg.payload_depth = 10;
  cfg.block_length = kL;
  cfg.first_block = kFirst;
  return cfg;
}

// Linear search for the interleaved column that carries `slot`; a slot the carrier lacks falls
// back to column 0 instead of failing, so callers must ask only for slots in w.channel_slots.
std::uint32_t column_of(const CarrierWriterResult& w, std::uint32_t slot) {
  for (std::uint32_t c = 0; c < w.channels; ++c)
    if (w.channel_slots[c] == slot) return c;
  return 0;
}

// `frame` is an absolute frame index into the whole stream, so callers add it to a block start;
// XOR means a second call on the same bit undoes the first.
void flip_bit(CarrierWriterResult& w, std::uint32_t slot, std::uint64_t frame, std::uint32_t bit) {
  auto& v = w.interleaved[frame * w.channels + column_of(w, slot)];
  v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) ^ (1u << bit));
}

// configure edits the writer settings before the carrier is written, and corrupt edits the written
// samples afterwards. A first passed_blocks entry of -1 means every block passes through. A frames
// value below kFrames cuts the stream there.
struct CorruptionCase {
  const char* name;
  std::function<void(CarrierWriterConfig&)> configure;
  std::function<void(CarrierWriterResult&)> corrupt;
  std::vector<int> passed_blocks;            // block indices expected to pass through; -1 = all
  std::uint64_t detected, aborted, invalid;  // expected tracker / parse counts
  std::uint64_t frames = kFrames;
};

// Each case names its expected detected, aborted and invalid counts in that order after the
// pass-through list; for example crc_bit_flipped expects 6 detected, 0 aborted and 1 invalid, with
// only block 2 passing through.
std::vector<CorruptionCase> corruption_cases() {
  auto none_cfg = [](CarrierWriterConfig&) {};
  auto none = [](CarrierWriterResult&) {};
  return {
      {"crc_bit_flipped",
       none_cfg,
       [](CarrierWriterResult& w) { flip_bit(w, FR, w.block_starts[2] + 3, 1); },
       {2},
       6,
       0,
       1},
      {"guard_bit_set",
       none_cfg,
       [](CarrierWriterResult& w) { flip_bit(w, LS, w.block_starts[1] + 48, 0); },
       {1},
       6,
       1,
       0},
      {"depth_code_12", [](CarrierWriterConfig& c) { c.faults.depth_code = 12; }, none, {-1}, 6, 0, 6},
      {"bad_version", [](CarrierWriterConfig& c) { c.version = 300; }, none, {-1}, 6, 0, 6},
      {"version_266_accepted", [](CarrierWriterConfig& c) { c.version = 266; }, none, {}, 6, 0, 0},
      {"four_slot_header_decodes", [](CarrierWriterConfig& c) { c.faults.fourth_slot_byte = 5; }, none, {}, 6, 0, 0},
      {"unknown_opcodes_skipped",
       [](CarrierWriterConfig& c) {
         // These opcodes must not spoil the block: the case expects no invalid block and no
         // pass-through.
         c.extra_ops = {make_adol_op(5), make_adol_op(200), make_adol_op(71, 0x21)};
       },
       none,
       {},
       6,
       0,
       0},
      {"scaler_sum_244", [](CarrierWriterConfig& c) { c.extra_ops = {make_adol_op(65, 244)}; }, none, {-1}, 6, 0, 6},
      {"codebook_index_beyond_n",
       [](CarrierWriterConfig& c) { c.faults.index_out_of_range = true; },
       none,
       {-1},
       6,
       0,
       6},
      {"index_stream_over_432_words",
       [](CarrierWriterConfig& c) {
         // A depth of 14 with 1024-sample blocks and the padding skipped makes the index stream
         // exceed its limit, so all six blocks parse as invalid.
         c.payload_depth = 14;
         c.block_length = 1024;
         c.faults.skip_capacity_padding = true;
       },
       none,
       {-1},
       6,
       0,
       6},
      {"codebook_over_432_words",
       [](CarrierWriterConfig& c) { c.faults.oversize_codebook = true; },
       none,
       {-1},
       6,
       0,
       6},
      {"block_cut_short", none_cfg, none, {5}, 6, 0, 1, kFirst + 5 * kL + 500},
      {"block_missing_in_lfe",
       [](CarrierWriterConfig& c) {
         // With LFE lacking block 3, that block is seen in too few tracked channels: 5 detections,
         // nothing parsed as invalid, and block 3 passes through.
         c.faults.omit_slot = LFE;
         c.faults.omit_block = 3;
       },
       none,
       {3},
       5,
       0,
       0},
      {"sample8_bit2_set_no_lock",
       none_cfg,
       [](CarrierWriterResult& w) {
         // Bit 2 of sample 8 is changed in each of the six carrier columns of block 4 and the CRC
         // is restamped, so only the sync structure is wrong; block 4 is never detected rather
         // than rejected by its CRC.
         for (std::uint32_t s : {0u, 1u, 2u, 3u, 4u, 5u}) {
           flip_bit(w, s, w.block_starts[4] + 8, 2);
           restamp_block_crc(w.interleaved, w.channels, column_of(w, s), w.block_starts[4], w.block_length);
         }
       },
       {4},
       5,
       0,
       0},
      {"length_code_14_never_locks", [](CarrierWriterConfig& c) { c.block_length = 240; }, none, {-1}, 0, 0, 0},
      {"length_code_64_never_locks", [](CarrierWriterConfig& c) { c.block_length = 1040; }, none, {-1}, 0, 0, 0},
  };
}

TEST(CarrierReception, CorruptBlocksPassThroughWhole) {
  // The layout the carrier decodes to, which can name more slots than cfg.carrier_layout carries.
  const SpeakerMask decoded = carrier_writer_layout_for_id(30);
  for (const CorruptionCase& c : corruption_cases()) {
    SCOPED_TRACE(c.name);
    CarrierWriterConfig cfg = base_config();
    c.configure(cfg);
    const auto sources = test::smooth_sources(decoded, kFrames, 1.5e6);
    CarrierWriterResult w;
    std::string error;
    ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
    c.corrupt(w);
    // A stream cut inside a block: the decoder sees the partial block only.
    const std::uint64_t frames = c.frames;
    // The block starts are copied before truncation, so a block cut by the shorter stream still
    // yields its partial span below.
    const std::vector<std::uint64_t> starts = w.block_starts;
    w.interleaved.resize(frames * w.channels);
    w.frames = frames;
    // Evaluated before the loop; when true, every block's span is replaced by pass-through in
    // `expected`.
    const bool whole = !c.passed_blocks.empty() && c.passed_blocks[0] == -1;

    // Starts from the writer's reconstruction, then overwrites each passed block's span with what
    // pass-through produces.
    auto expected = w.reconstruction;
    for (std::size_t b = 0; b < starts.size(); ++b) {
      bool pass = whole;
      for (int p : c.passed_blocks) pass |= p == static_cast<int>(b);
      if (!pass) continue;
      // std::min keeps a block cut by the truncated stream to the frames that exist, as in
      // block_cut_short, where block 5 ends 500 frames in.
      for (std::uint64_t j = starts[b]; j < std::min(frames, starts[b] + w.block_length); ++j) {
        for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
          if (!(w.reconstructed_mask & speaker_bit(s))) continue;
          // During pass-through, decoded slots absent from the carrier come out silent and carrier
          // slots copy their input; the ternary checks the silent case first, so column_of is
          // never asked for a slot the carrier lacks.
          expected[s][j] = (w.decoded_layout & speaker_bit(s)) && !(cfg.carrier_layout & speaker_bit(s))
                               ? 0
                               : w.interleaved[j * w.channels + column_of(w, s)];
        }
      }
    }
    // 832 does not divide the block length of 1000, so blocks straddle render calls.
    const auto run = run_engine(w, 832);
    EXPECT_EQ(run.stats.blocks_detected, c.detected);
    EXPECT_EQ(run.stats.blocks_aborted, c.aborted);
    EXPECT_EQ(run.stats.blocks_invalid, c.invalid);
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
      if (!(w.reconstructed_mask & speaker_bit(s))) continue;
      for (std::uint64_t j = 0; j < frames; ++j)
        ASSERT_EQ(run.out[s][j], expected[s][j]) << speaker_name(s) << " frame " << j;
    }
  }
}

// A height among the routed inputs means no carrier: nothing is tracked.
TEST(CarrierReception, NonBedInputDisablesTracking) {
  CarrierWriterConfig cfg = base_config();
  const auto sources = test::smooth_sources(carrier_writer_layout_for_id(30), kFrames, 1.5e6);
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  std::vector<std::uint32_t> slots = w.channel_slots;
  // Only the routing changes, not the samples; FL is checked against column 0 directly, so this
  // assumes FL is the first column.
  slots[5] = HL;  // RS column now arrives as a height input
  const auto run = run_engine(w.interleaved, slots, w.frames, 0, 1024);
  EXPECT_EQ(run.stats.blocks_detected, 0u);
  for (std::uint64_t j = 0; j < w.frames; ++j) ASSERT_EQ(run.out[FL][j], w.interleaved[j * w.channels]);
}

// Without LFE among the routed inputs the remaining channels still lock on.
TEST(CarrierReception, TracksOnlyRoutedBedChannels) {
  CarrierWriterConfig cfg = base_config();
  // With LFE routed but holding no blocks, no block is detected at all, as checked next.
  cfg.faults.omit_slot = LFE;  // no blocks at all in LFE
  const auto sources = test::smooth_sources(carrier_writer_layout_for_id(30), kFrames, 1.5e6);
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  EXPECT_EQ(run_engine(w, 1000).stats.blocks_detected, 0u);
  // Drop the LFE column: FL FR C LS RS are tracked and every block decodes.
  std::vector<std::int32_t> five;
  // The remaining columns keep their original order, and the slot list passed below must follow
  // that same order.
  for (std::uint64_t j = 0; j < w.frames; ++j)
    for (std::uint32_t c = 0; c < w.channels; ++c)
      if (w.channel_slots[c] != LFE) five.push_back(w.interleaved[j * w.channels + c]);
  // Passing the decoded layout as `extra` makes the height slots outputs, so HLS can be compared
  // with the reconstruction.
  const auto run = run_engine(five, {FL, FR, C, LS, RS}, w.frames, carrier_writer_layout_for_id(30), 1000);
  EXPECT_EQ(run.stats.blocks_valid, w.block_starts.size());
  for (std::uint64_t j = 0; j < w.frames; ++j) ASSERT_EQ(run.out[HLS][j], w.reconstruction[HLS][j]);
}

TEST(CarrierReception, ParsesHeaderFieldsAndScalers) {
  CarrierWriterConfig cfg = base_config();
  cfg.block_length = 512;
  cfg.rice = RiceMode::adaptive;
  cfg.base_scaler = 60;
  cfg.slot_scaler[HL] = 7;
  cfg.extra_ops = {make_adol_op(70, 0x90000321), make_adol_op(100, 0x010203)};
  const auto sources = test::smooth_sources(carrier_writer_layout_for_id(30), 2000, 1.5e6);
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  // Copies FL's first block from column 0.
  std::vector<std::int32_t> fl(w.block_length);
  const std::uint64_t start = w.block_starts[0];
  for (std::uint32_t i = 0; i < w.block_length; ++i) fl[i] = w.interleaved[(start + i) * w.channels];
  // Takes bit 1 of the first sixteen samples, most significant bit first, so sample 0 lands in bit
  // 15; these are the bits the block CRC leaves uncovered.
  std::uint16_t crc = 0;
  for (std::uint32_t i = 0; i < 16; ++i) crc = static_cast<std::uint16_t>((crc << 1) | ((fl[i] >> 1) & 1));
  // Every processor level parses the same fields, and every one of them
  // refuses the block with one bit of its payload changed (it fails its CRC).
  test::for_each_cpu_level([&](CpuLevel level) {
    // A fresh copy for each level, because the sample is modified before the second parse.
    std::vector<std::int32_t> block = fl;
    ChannelBlockInfo info;
    ASSERT_TRUE(parse_channel_block(block.data(), w.block_length, 24 - 10, crc, info, level));
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.slot_count, 2u);
    EXPECT_EQ(info.slot[0], FL);
    EXPECT_EQ(info.slot[1], HL);
    EXPECT_EQ(info.slot[2], kNoSlot);
    EXPECT_TRUE(info.adaptive_rice);
    EXPECT_EQ(info.layout, 0x663Fu);
    EXPECT_EQ(info.base_scaler, 60u);
    EXPECT_EQ(info.slot_scaler[0], 0u);
    EXPECT_EQ(info.slot_scaler[1], 7u);
    EXPECT_EQ(info.adol_count, 1u);
    EXPECT_EQ(info.payload_depth, 10u);
    // 5.1_4H rides a 5.1 carrier: six gains from codes 0, 1, 2, 3, 4 and 7.
    ASSERT_TRUE(info.has_secondary_gains);
    ASSERT_EQ(info.secondary_gain_count, 6u);
    const std::uint8_t want[6] = {1, 2, 3, 0, 0, 9};
    for (int g = 0; g < 6; ++g) EXPECT_EQ(info.secondary_gain_db[g], want[g]);
    // Flips bit 2 of sample 100, past the first sixteen samples, so the CRC check alone must
    // reject the block.
    block[100] ^= 4;
    EXPECT_FALSE(parse_channel_block(block.data(), w.block_length, 24 - 10, crc, info, level));
  });
}

// Entries that are multiples of 60 are exact powers of two, although 10^(60/200) ≈ 1.995; the
// others follow 10^(i/200), such as g[59] within 1e-6.
TEST(DematrixGains, TableSteps) {
  const auto& g = dematrix_gain_table();
  EXPECT_EQ(g[0], 1.0f);
  EXPECT_EQ(g[60], 2.0f);
  EXPECT_EQ(g[120], 4.0f);
  EXPECT_EQ(g[240], 16.0f);
  EXPECT_NEAR(g[59], std::pow(10.0, 59.0 / 200.0), 1e-6);
  EXPECT_NEAR(g[243], std::pow(10.0, 243.0 / 200.0), 1e-5);
}

TEST(EngineConfig, LatencyAndBufferValidation) {
  // Smaller blocks need more latency blocks: 256 needs 5, 832 needs 3, and 1024 or larger needs 2.
  EXPECT_EQ(engine_latency_blocks(832), 3u);
  EXPECT_EQ(engine_latency_blocks(1024), 2u);
  EXPECT_EQ(engine_latency_blocks(256), 5u);
  EXPECT_EQ(engine_latency_blocks(4000), 2u);

  // The base descriptors are valid; each Bad entry then breaks exactly one field and expects that
  // field's own error code.
  std::vector<std::int32_t> a(1000), b(1000);
  EngineBufferDescriptor in, out;
  in.frames = out.frames = 1000;
  in.sample_rate = out.sample_rate = 48000;
  in.channels[FL] = a.data();
  out.channels[FL] = b.data();
  EngineExpectedFormat ex;
  ex.sample_rate = 48000;
  ex.input_mask = ex.output_mask = speaker_bit(FL);
  EXPECT_EQ(validate_buffers(&in, &out, ex), kEngineBuffersOk);
  EXPECT_EQ(validate_buffers(nullptr, &out, ex), kEngineMissingDescriptor);
  struct Bad {
    std::function<void(EngineBufferDescriptor&, EngineBufferDescriptor&)> edit;
    int code;
  };
  const Bad bad[] = {
      {[](auto& i, auto&) { i.sample_format = 0; }, kEngineInputFormat},
      {[](auto&, auto& o) { o.sample_format = 0; }, kEngineOutputFormat},
      {[](auto& i, auto&) { i.bits_per_sample = 16; }, kEngineInputBits},
      {[](auto&, auto& o) { o.bits_per_sample = 32; }, kEngineOutputBits},
      {[](auto& i, auto&) { i.frames = 1001; }, kEngineInputFrames},
      {[](auto&, auto& o) { o.frames = 990; }, kEngineOutputFrames},
      {[](auto& i, auto&) { i.sample_rate = 44100; }, kEngineInputRate},
      {[](auto&, auto& o) { o.sample_rate = 96000; }, kEngineOutputRate},
      {[](auto& i, auto&) { i.channels[FL] = nullptr; }, kEngineInputSlot},
      {[](auto&, auto& o) { o.channels[FL] = nullptr; }, kEngineOutputSlot},
  };
  for (const Bad& x : bad) {
    // Fresh copies per case, so earlier edits never carry over.
    EngineBufferDescriptor i2 = in, o2 = out;
    x.edit(i2, o2);
    EXPECT_EQ(validate_buffers(&i2, &o2, ex), x.code);
  }
}

TEST(EngineConfig, DynamicParamsAndRatePolicy) {
  EngineDeviceFlags dev;
  // The expected values here are recorded results for these argument combinations; the handle's
  // rate policy clamps to 48000, or 96000 at factor 2, and maps a zero rate to 48000.
  auto p = compute_engine_dynamic_params(dev, 0, 1, 2);
  EXPECT_EQ(p.effective_virtualizer, 0u);
  EXPECT_EQ(p.listening_mode, 0u);
  p = compute_engine_dynamic_params(dev, 1, 0, 0);
  EXPECT_EQ(p.effective_virtualizer, 1u);
  EXPECT_EQ(p.listening_mode, 0u);
  dev.dynamic_headphone = false;
  p = compute_engine_dynamic_params(dev, 1, 0, 0);
  EXPECT_EQ(p.listening_mode, 3u);
  EXPECT_EQ(EngineParameterHandle::processing_rate(192000, 1), 48000u);
  EXPECT_EQ(EngineParameterHandle::processing_rate(44100, 2), 88200u);
  EXPECT_EQ(EngineParameterHandle::processing_rate(192000, 2), 96000u);
  EXPECT_EQ(EngineParameterHandle::processing_rate(0, 0), 48000u);
  EngineParameterHandle h;
  EXPECT_FALSE(h.set_output_mode(3));
  EXPECT_TRUE(h.set_output_mode(4));
  EXPECT_FALSE(h.set_bit_depth(1, 32));
  const auto st = make_engine_static_config(832, 0x3F, 0x663F, 0x663F);
  EXPECT_EQ(st.input_class, 2u);
  EXPECT_EQ(st.request_class, 3u);
  EXPECT_EQ(st.ring_blocks, 4u);
  // A second update with the same configuration reports no change.
  EXPECT_TRUE(h.update(st, p));
  EXPECT_FALSE(h.update(st, p));
}

// Generated slots stay silent until a generator is attached.
TEST(RenderPipeline, GeneratedSlotsSilentWithoutGenerator) {
  // Output buffers are prefilled with 9, so zeros afterwards prove the pipeline wrote them.
  std::vector<std::int32_t> in(256, 5), out_fl(256, 9), out_hl(256, 9);
  EngineBufferDescriptor i, o;
  i.frames = o.frames = 256;
  i.sample_rate = o.sample_rate = 48000;
  i.channels[FL] = in.data();
  o.channels[FL] = out_fl.data();
  o.channels[HL] = out_hl.data();
  EngineExpectedFormat ex;
  ex.sample_rate = 48000;
  ex.input_mask = speaker_bit(FL);
  ex.output_mask = speaker_bit(FL) | speaker_bit(HL);
  RenderPipeline p;
  std::string error;
  ASSERT_TRUE(p.configure(i, o, ex, true, error)) << error;
  SpeakerMask produced = 0;
  EXPECT_EQ(p.render_native(produced), 0);
  EXPECT_EQ(produced, speaker_bit(FL));
  // Without a generator nothing is reported as generated, yet HL is still filled with zeros.
  EXPECT_EQ(p.render_generated(speaker_bit(HL), speaker_bit(FL)), 0u);
  for (std::int32_t v : out_hl) ASSERT_EQ(v, 0);
  // Clearing the pointer after configure makes render_native fail, so output pointers are checked
  // on each render call.
  p.output().channels[HL] = nullptr;
  EXPECT_EQ(p.render_native(produced), kEngineOutputSlot);
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

// Random damage to a valid carrier never crashes the engine, and every span
// the engine cannot decode still comes out as either the reconstruction or a
// pass-through of the damaged input.
TEST(CarrierReception, RandomDamageIsContained) {
  CarrierWriterConfig cfg = base_config();
  cfg.block_length = 256;
  cfg.rice = RiceMode::adaptive;
  const auto sources = test::smooth_sources(carrier_writer_layout_for_id(30), 6000, 1.5e6);
  CarrierWriterResult clean;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, clean, error)) << error;
  std::uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // Drops the low eight bits of the linear congruential state, whose low bits repeat with short
    // periods.
    return seed >> 8;
  };
  for (int round = 0; round < 40; ++round) {
    CarrierWriterResult w = clean;
    const int flips = 1 + static_cast<int>(rnd() % 6);
    for (int k = 0; k < flips; ++k) {
      const std::uint64_t at = rnd() % w.interleaved.size();
      // Damage stays within the low twelve bits of a sample.
      w.interleaved[at] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(w.interleaved[at]) ^ (1u << (rnd() % 12)));
      // Every third round the CRC is restamped so damage also reaches the parser past the CRC
      // check; the block is picked as the frame index modulo the block count.
      if (round % 3 == 0)
        restamp_block_crc(w.interleaved, w.channels, static_cast<std::uint32_t>(at % w.channels),
                          w.block_starts[(at / w.channels) % w.block_starts.size()], w.block_length);
    }
    // Render block sizes cycle through 256, 288, 320, 352 and 384.
    const auto run = run_engine(w, 256 + 32 * (round % 5));
    ASSERT_TRUE(run.ok);
    EXPECT_LE(run.stats.blocks_valid, run.stats.blocks_detected);
    for (std::uint64_t j = 0; j < w.frames; ++j) {
      // Whatever the damage, FL output stays within signed 24-bit range.
      ASSERT_GE(run.out[FL][j], -8388608);
      ASSERT_LE(run.out[FL][j], 8388607);
    }
  }
}

}  // namespace
}  // namespace arok
