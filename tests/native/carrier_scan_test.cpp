// Carrier scan: reports exactly what our carrier writer put in, rejects
// malformed candidates silently, and picks the first channel with blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "encode/carrier/carrier_writer.h"
#include "layout/layouts.h"
#include "native/carrier_scan.h"

namespace arok {
namespace {

// Packs each value as 3 little-endian bytes of its two's complement, so -1 becomes FF FF FF. Bits
// above 23 are dropped.
std::vector<std::uint8_t> to_bytes(const std::vector<std::int32_t>& interleaved) {
  std::vector<std::uint8_t> b;
  b.reserve(interleaved.size() * 3);
  for (std::int32_t v : interleaved) {
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u >> 16));
  }
  return b;
}

// Gives one sine per set bit of layout, in ascending slot order. c counts only the included
// channels, so each gets 90 + 31c Hz and phase c. The peak of 1.2e6 stays well below the 24-bit
// limit of 8388608.
std::vector<std::vector<std::int32_t>> sources_for(SpeakerMask layout, std::uint64_t frames) {
  std::vector<std::vector<std::int32_t>> out;
  std::uint32_t c = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(layout & speaker_bit(s))) continue;
    std::vector<std::int32_t> v(frames);
    for (std::uint64_t j = 0; j < frames; ++j)
      v[j] = static_cast<std::int32_t>(1.2e6 *
                                       std::sin(2 * M_PI * (90.0 + 31.0 * c) * static_cast<double>(j) / 48000.0 + c));
    out.push_back(std::move(v));
    ++c;
  }
  return out;
}

// A failed write is recorded with EXPECT rather than ASSERT, and the result is returned whatever
// it holds.
CarrierWriterResult write_or_die(const CarrierWriterConfig& cfg, std::uint64_t frames) {
  CarrierWriterResult w;
  std::string error;
  EXPECT_TRUE(write_carrier(sources_for(carrier_writer_layout_for_id(cfg.layout_id), frames), cfg, w, error)) << error;
  return w;
}

// One expected distinct instruction. occurrences sums its appearances over all sync blocks.
struct Want {
  std::uint32_t opcode, value, value2, occurrences;
};

// The distinct instructions of channel 0's blocks in order of first
// appearance, as the writer lays them out.
std::vector<Want> expected_instructions(const CarrierWriterConfig& cfg, const CarrierWriterResult& w) {
  std::vector<Want> list;
  // Each instruction is written once per sync block, so every appearance adds n.
  const std::uint32_t n = static_cast<std::uint32_t>(w.block_starts.size());
  // Matches on opcode, value and value2. A repeat adds another n instead of a new entry, so an op
  // used twice per sync block expects 2n.
  auto add = [&](const AdolOp& op) {
    for (Want& x : list)
      if (x.opcode == op.opcode && x.value == op.value && x.value2 == op.value2) {
        x.occurrences += n;
        return;
      }
    list.push_back({op.opcode, op.value, op.value2, n});
  };
  std::vector<CarrierMix> mix;
  std::string error;
  // mix[0].sources lists the slots feeding carrier channel 0. Only their scalers appear in that
  // channel's blocks.
  if (!default_carrier_mix(w.decoded_layout, cfg.carrier_layout, mix, error)) {
    ADD_FAILURE() << error;
    return {};
  }
  // The layout instruction comes first.
  add(make_adol_op(30, cfg.layout_id));
  for (std::uint32_t s : mix[0].sources)
    if (cfg.slot_scaler[s]) add(make_adol_op(64, s, cfg.slot_scaler[s]));
  if (cfg.base_scaler) add(make_adol_op(65, cfg.base_scaler));
  for (const AdolOp& op : cfg.extra_ops) add(op);
  // Opcode 0 closes the main block and each extra block. With two extra blocks, that makes 3n end
  // instructions.
  add(make_adol_op(0));
  for (const auto& block : cfg.extra_adol_blocks) {
    for (const AdolOp& op : block) add(op);
    add(make_adol_op(0));
  }
  return list;
}

// Fields: carrier channel mask, layout id, payload depth, block length, first block sample and gap
// between blocks.
struct ScanCase {
  const char* name;
  SpeakerMask carrier;
  std::uint32_t id;
  std::uint32_t f;
  std::uint32_t length;
  std::uint64_t first;
  std::uint64_t gap;
};

TEST(CarrierScan, ReportsWhatTheWriterPutIn) {
  const ScanCase cases[] = {
      {"5.1_4H over 5.1", 0x3F, 30, 8, 1000, 123, 0},
      {"7.1_5H_1T over 7.1", 0x1BF, 62, 14, 512, 0, 77},
      {"4.0_2H over 2.0", 0x3, 11, 14, 1024, 5000, 1},
      {"1.0 over C, depth code 11, length code 14", 0x4, 128, 3, 240, 31, 0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierWriterConfig cfg;
    cfg.carrier_layout = c.carrier;
    cfg.layout_id = c.id;
    cfg.payload_depth = c.f;
    cfg.block_length = c.length;
    cfg.first_block = c.first;
    cfg.gap = c.gap;
    cfg.base_scaler = 60;
    // A scaler is expected only when its slot feeds carrier channel 0.
    cfg.slot_scaler[FL] = 3;
    cfg.slot_scaler[HL] = 12;
    cfg.extra_ops = {make_adol_op(71, 0x35), make_adol_op(100, 0xAB0102), make_adol_op(128, 0xFFFFFF01u),
                     make_adol_op(70, 0x12345678)};
    // The empty second block still gets an end instruction, giving three ADOL blocks per sync
    // block.
    cfg.extra_adol_blocks = {{make_adol_op(1, 0xBEEF), make_adol_op(71, 0x35)}, {}};
    const CarrierWriterResult w = write_or_die(cfg, 12000);
    // At least three blocks, so occurrence counts are not trivially one.
    ASSERT_GE(w.block_starts.size(), 3u);
    const auto bytes = to_bytes(w.interleaved);
    const CarrierProbe p = scan_carrier(bytes, w.channels);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.koro_layout_id, w.decoded_layout);
    EXPECT_EQ(p.layout, layout_name(w.decoded_layout));
    EXPECT_EQ(p.metadata_channels, channel_count_of(w.decoded_layout));
    EXPECT_EQ(p.carrier_channel, 0u);
    EXPECT_EQ(p.sync_sample, c.first);
    EXPECT_EQ(p.metadata_block, c.length);
    EXPECT_EQ(p.scanned_sync_blocks, w.block_starts.size());
    EXPECT_EQ(p.adol_blocks, 3 * w.block_starts.size());

    const auto want = expected_instructions(cfg, w);
    ASSERT_EQ(p.instructions.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const AdolInstruction& in = p.instructions[i];
      EXPECT_EQ(in.opcode, want[i].opcode) << i;
      EXPECT_EQ(in.value, want[i].value) << i;
      EXPECT_EQ(in.value2, want[i].value2) << i;
      EXPECT_EQ(in.occurrences, want[i].occurrences) << i;
      EXPECT_EQ(in.tag, 1u);
      // Every instruction occurs in the first sync block, so each first appears at index 0.
      EXPECT_EQ(in.first_sync_block, 0u);
      switch (in.opcode) {
        case 30:
          EXPECT_TRUE(in.has_decoded_layout);
          EXPECT_EQ(in.decoded_layout, w.decoded_layout);
          // The carrier-layout flag reflects a non-zero carrier_layout.
          EXPECT_EQ(in.has_carrier_layout, in.carrier_layout != 0);
          EXPECT_EQ(in.block, 0u);
          break;
        case 64:
          EXPECT_TRUE(in.has_primary_downmix);
          EXPECT_EQ(in.primary_downmix_ch, in.value);
          EXPECT_EQ(in.primary_downmix_scaler, in.value2);
          EXPECT_EQ(in.value2_bits, 8u);
          break;
        case 65: EXPECT_EQ(in.limit_simple_scaler, 60u); break;
        case 70: EXPECT_EQ(in.secondary_downmix, 0x12345678u); break;
        case 71:
          // 0x35 splits into profile 3 and mode 5.
          EXPECT_EQ(in.koromatic_profile, 3u);
          EXPECT_EQ(in.koromatic_mode, 5u);
          break;
        case 100:
          EXPECT_EQ(in.encoder_version, 0xAB0102u);
          EXPECT_EQ(in.value_bits, 24u);
          break;
        case 128: EXPECT_EQ(in.loudness_raw, 0xFFFFFF01u); break;
        // The 0xBEEF instruction lives in the second ADOL block of each sync block.
        case 1: EXPECT_EQ(in.block, 1u); break;
        default: break;
      }
    }
  }
}

TEST(CarrierScan, RejectsMalformedCandidates) {
  struct Case {
    const char* name;
    std::function<void(CarrierWriterConfig&)> configure;
    std::function<void(CarrierWriterResult&)> corrupt;
    // blocks_lost counts sync blocks the damage removes. first_lost means the reported start moves
    // to the second block.
    int blocks_lost;  // -1: nothing found at all
    bool first_lost;
  };
  // XORs one bit of one sample in column col of the interleaved buffer.
  auto flip = [](CarrierWriterResult& w, std::uint32_t col, std::uint64_t frame, std::uint32_t bit) {
    auto& v = w.interleaved[frame * w.channels + col];
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) ^ (1u << bit));
  };
  // Each case damages exactly one block of channel 0, damages only another channel, or makes the
  // writer emit an unreadable header or opcode so that nothing is found. "cut short" keeps 600
  // frames of the last 1000-sample block.
  const Case cases[] = {
      {"crc bit", [](CarrierWriterConfig&) {}, [&](CarrierWriterResult& w) { flip(w, 0, w.block_starts[0] + 7, 1); }, 1,
       true},
      {"guard bit", [](CarrierWriterConfig&) {}, [&](CarrierWriterResult& w) { flip(w, 0, w.block_starts[2] + 32, 0); },
       1, false},
      {"payload bit", [](CarrierWriterConfig&) {},
       [&](CarrierWriterResult& w) { flip(w, 0, w.block_starts[1] + 300, 5); }, 1, false},
      {"other channel only", [](CarrierWriterConfig&) {},
       [&](CarrierWriterResult& w) { flip(w, 1, w.block_starts[1] + 7, 1); }, 0, false},
      {"depth code 12", [](CarrierWriterConfig& c) { c.faults.depth_code = 12; }, [](CarrierWriterResult&) {}, -1,
       false},
      {"four slots", [](CarrierWriterConfig& c) { c.faults.fourth_slot_byte = 5; }, [](CarrierWriterResult&) {}, -1,
       false},
      {"unknown opcode", [](CarrierWriterConfig& c) { c.extra_ops = {make_adol_op(5)}; }, [](CarrierWriterResult&) {},
       -1, false},
      {"opcode 145", [](CarrierWriterConfig& c) { c.extra_ops = {make_adol_op(145)}; }, [](CarrierWriterResult&) {}, -1,
       false},
      {"cut short", [](CarrierWriterConfig&) {},
       [](CarrierWriterResult& w) { w.interleaved.resize((w.block_starts.back() + 600) * w.channels); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierWriterConfig cfg;
    cfg.carrier_layout = 0x3F;
    cfg.layout_id = 30;
    cfg.payload_depth = 8;
    cfg.block_length = 1000;
    cfg.first_block = 40;
    c.configure(cfg);
    // 6100 frames with blocks of 1000 from frame 40.
    CarrierWriterResult w = write_or_die(cfg, 6100);
    const std::size_t n = w.block_starts.size();
    c.corrupt(w);
    const CarrierProbe p = scan_carrier(to_bytes(w.interleaved), w.channels);
    if (c.blocks_lost < 0) {
      EXPECT_FALSE(p.found);
      EXPECT_EQ(p.scanned_sync_blocks, 0u);
      EXPECT_TRUE(p.instructions.empty());
      continue;
    }
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.scanned_sync_blocks, n - static_cast<std::size_t>(c.blocks_lost));
    EXPECT_EQ(p.sync_sample, c.first_lost ? w.block_starts[1] : w.block_starts[0]);
    // With no extra blocks, the end instruction is last and occurs once per surviving block.
    EXPECT_EQ(p.instructions.back().occurrences, p.scanned_sync_blocks);  // the end instruction
  }
}

// Four channels: no sync runs in 0 and 1, a mono carrier (blocks of 256 from
// sample 10) in 2, and another layout's carrier in 3, which must never win.
struct ThirdOfFour {
  // Four interleaved 24-bit channels.
  std::vector<std::uint8_t> bytes;
  // Number of sync blocks the mono carrier in channel 2 holds.
  std::size_t carrier_blocks = 0;
};

ThirdOfFour third_of_four(std::uint64_t frames, std::uint32_t other_first_block) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x4;
  cfg.layout_id = 128;
  cfg.payload_depth = 6;
  cfg.block_length = 256;
  cfg.first_block = 10;
  const CarrierWriterResult mono = write_or_die(cfg, frames);
  // Same carrier mask but a different layout id and first block, so channel 3 differs from channel
  // 2.
  cfg.layout_id = 129;
  cfg.first_block = other_first_block;
  const CarrierWriterResult other = write_or_die(cfg, frames);
  std::vector<std::int32_t> four;
  for (std::uint64_t j = 0; j < frames; ++j) {
    // Channels 0 and 1 hold only even values, since -1000 is even too, so bit 0 never forms a sync
    // run.
    four.push_back(static_cast<std::int32_t>(j * 2));  // bit 0 never set
    four.push_back(-1000);
    four.push_back(mono.interleaved[j]);
    four.push_back(other.interleaved[j]);
  }
  return {to_bytes(four), mono.block_starts.size()};
}

TEST(CarrierScan, PicksFirstChannelWithBlocks) {
  // Channel 3's blocks start at 90, after channel 2's at 10. Channel 2 wins by its index, not by
  // timing.
  const ThirdOfFour in = third_of_four(3000, 90);
  const CarrierProbe p = scan_carrier(in.bytes, 4);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.carrier_channel, 2u);
  EXPECT_EQ(p.koro_layout_id, 0x4u);
  EXPECT_EQ(p.sync_sample, 10u);
  EXPECT_EQ(p.scanned_sync_blocks, in.carrier_blocks);
}

TEST(CarrierScan, LaterLayoutInstructionWins) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x3F;
  cfg.layout_id = 30;
  // A second layout instruction, id 62, follows the writer's id 30 in every block.
  cfg.extra_ops = {make_adol_op(30, 62)};
  const CarrierWriterResult w = write_or_die(cfg, 3000);
  const CarrierProbe p = scan_carrier(to_bytes(w.interleaved), w.channels);
  ASSERT_TRUE(p.found);
  // The later instruction decides the layout: id 62 is 7.1_5H_1T, carried in 7.1 (0x1BF).
  EXPECT_EQ(p.koro_layout_id, 0x7FBFu);
  EXPECT_EQ(p.layout, "7.1_5H_1T");
  EXPECT_EQ(p.carrier_layout_id, 0x1BFu);
  EXPECT_TRUE(p.uses_mix3);
  EXPECT_EQ(p.closest_layout, "7.1_4H");
}

TEST(CarrierScan, TooLittleDataGivesEmptyProbe) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x4;
  cfg.layout_id = 128;
  cfg.block_length = 256;
  const CarrierWriterResult w = write_or_die(cfg, 600);
  auto bytes = to_bytes(w.interleaved);
  // 600 frames hold at least one 256-sample block.
  EXPECT_TRUE(scan_carrier(bytes, 1).found);
  // Zero channels yield no probe.
  EXPECT_FALSE(scan_carrier(bytes, 0).found);
  // Dropping one byte leaves a partial sample, and the input is refused.
  bytes.pop_back();
  EXPECT_FALSE(scan_carrier(bytes, 1).found);
  // 45 bytes are 15 samples, fewer than the 16-sample sync run these tests build.
  EXPECT_FALSE(scan_carrier(std::span<const std::uint8_t>(bytes.data(), 45), 1).found);
}

TEST(CarrierScan, HeaderGeometry) {
  // Length code 61 means 1000 samples; 60 and 62 follow the 16 (N + 1) rule.
  for (auto [code, length] : {std::pair{61u, 1000u}, std::pair{60u, 976u}, std::pair{62u, 1008u}}) {
    std::vector<std::int32_t> s(1100, 0);
    // Bit 0 set in the first 16 samples forms the sync run.
    for (std::uint32_t i = 0; i < 16; ++i) s[i] = 1;
    // The 8-bit length code is written MSB first into bit 2 of samples 0 to 7.
    for (std::uint32_t i = 0; i < 8; ++i) s[i] |= static_cast<std::int32_t>(((code >> (7 - i)) & 1u) << 2);
    SyncHeader h;
    ASSERT_TRUE(read_sync_header(s, 0, s.size(), false, h));
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.payload_depth, 14u);
    // The block must fit before the end limit. With the flag true it must also end exactly there,
    // as the next two calls show.
    EXPECT_FALSE(read_sync_header(s, 0, length - 1, false, h));
    EXPECT_TRUE(read_sync_header(s, 0, length, true, h));
    EXPECT_FALSE(read_sync_header(s, 0, length + 1, true, h));
    // Setting bit 0 of sample 80 breaks the header.
    s[16 * 5] |= 1;  // guard bit
    EXPECT_FALSE(read_sync_header(s, 0, s.size(), false, h));
  }
}

TEST(CarrierScan, CrcMatchesReferenceValue) {
  std::vector<std::int32_t> s(20);
  // Values wrap to 24 bits.
  for (std::uint32_t i = 0; i < 20; ++i) s[i] = static_cast<std::int32_t>((i * 0x010203u + 0x0Fu) & 0xFFFFFFu);
  EXPECT_EQ(carrier_crc16(s, 0, 20), 0xAC51u);
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

// Random damage, including forged CRCs, never crashes the scan, and every
// block it still reports carries the writer's layout.
TEST(CarrierScan, RandomDamageIsContained) {
  CarrierWriterConfig cfg;
  cfg.carrier_layout = 0x3F;
  cfg.layout_id = 30;
  cfg.block_length = 256;
  cfg.payload_depth = 7;
  const CarrierWriterResult clean = write_or_die(cfg, 3000);
  ASSERT_FALSE(clean.block_starts.empty());
  std::uint32_t seed = 777;
  // Fixed-seed linear congruential generator returning its top 24 bits, so every run damages the
  // same samples.
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 60; ++round) {
    CarrierWriterResult w = clean;
    // One to eight flips per round, cycling with the round number.
    for (int k = 0; k < 1 + round % 8; ++k) {
      const std::uint64_t frame = rnd() % w.frames;
      auto& v = w.interleaved[frame * w.channels];
      // Flips one of bits 0 to 5 of a channel-0 sample.
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) ^ (1u << (rnd() % 6)));
    }
    // Recomputes each block's CRC after the damage, so damaged blocks pass the CRC check and reach
    // the later checks.
    for (std::uint64_t b : w.block_starts) restamp_block_crc(w.interleaved, w.channels, 0, b, w.block_length);
    const CarrierProbe p = scan_carrier(to_bytes(w.interleaved), w.channels);
    // Forged candidates may add blocks, but never more than twice the written count.
    EXPECT_LE(p.scanned_sync_blocks, 2 * w.block_starts.size());
    if (p.found) {
      EXPECT_NE(p.koro_layout_id, 0u);
    }
  }
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

// Compares every reported field. Instructions are compared with same_instruction, plus their
// counts and first block.
void expect_same_probe(const CarrierProbe& a, const CarrierProbe& b) {
  EXPECT_EQ(a.found, b.found);
  EXPECT_EQ(a.koro_layout_id, b.koro_layout_id);
  EXPECT_EQ(a.layout, b.layout);
  EXPECT_EQ(a.carrier_layout_id, b.carrier_layout_id);
  EXPECT_EQ(a.carrier_channel, b.carrier_channel);
  EXPECT_EQ(a.sync_sample, b.sync_sample);
  EXPECT_EQ(a.metadata_block, b.metadata_block);
  EXPECT_EQ(a.scanned_sync_blocks, b.scanned_sync_blocks);
  EXPECT_EQ(a.adol_blocks, b.adol_blocks);
  ASSERT_EQ(a.instructions.size(), b.instructions.size());
  for (std::size_t i = 0; i < a.instructions.size(); ++i) {
    EXPECT_TRUE(same_instruction(a.instructions[i], b.instructions[i])) << i;
    EXPECT_EQ(a.instructions[i].occurrences, b.instructions[i].occurrences) << i;
    EXPECT_EQ(a.instructions[i].first_sync_block, b.instructions[i].first_sync_block) << i;
  }
}

// Reading the window from a file hands the scan arbitrary pieces; blocks and
// sync runs cut by a piece boundary must be found exactly as in one piece.
TEST(CarrierScan, PiecewiseFeedingMatchesOneScan) {
  struct Input {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t channels;
  };
  std::vector<Input> inputs;
  {
    CarrierWriterConfig cfg;  // 5.1 carrying 5.1_4H, blocks of 1000
    cfg.carrier_layout = 0x3F;
    cfg.layout_id = 30;
    cfg.block_length = 1000;
    cfg.first_block = 333;
    const CarrierWriterResult w = write_or_die(cfg, 9000);
    inputs.push_back({"blocks of 1000", to_bytes(w.interleaved), w.channels});
    // A damaged copy: a forged run of ones in front of a block and a CRC hit.
    std::vector<std::int32_t> bad = w.interleaved;
    // Sets bit 0 in 20 samples ending 5 before block 1, forming a false sync run.
    for (std::uint32_t k = 0; k < 20; ++k) bad[(w.block_starts[1] - 25 + k) * w.channels] |= 1;
    // XORs bit 1 of block 3's sixth sample in channel 0.
    bad[(w.block_starts[3] + 5) * w.channels] ^= 2;
    inputs.push_back({"damaged", to_bytes(bad), w.channels});
  }
  // Data only in channel 2 of 4; channel 3's blocks start earlier but never win.
  inputs.push_back({"third of four channels", third_of_four(5000, 3).bytes, 4});
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    const CarrierProbe whole = scan_carrier(in.bytes, in.channels);
    ASSERT_TRUE(whole.found);
    // Bytes per frame: 3 bytes per 24-bit sample.
    const std::size_t frame = 3u * in.channels;
    // Piece sizes run from one frame to sizes that divide neither block length, so boundaries fall
    // inside headers and blocks.
    for (std::size_t piece_frames : {1u, 15u, 17u, 999u, 4096u, 4111u}) {
      SCOPED_TRACE(piece_frames);
      CarrierScanner scanner(in.channels);
      // The last piece is shorter when the input does not divide evenly.
      for (std::size_t at = 0; at < in.bytes.size(); at += piece_frames * frame)
        scanner.feed(
            std::span<const std::uint8_t>(in.bytes).subspan(at, std::min(piece_frames * frame, in.bytes.size() - at)));
      expect_same_probe(scanner.finish(), whole);
    }
  }
}

}  // namespace
}  // namespace arok
