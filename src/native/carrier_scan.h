// Carrier scan: finds the channel of interleaved 24-bit PCM whose low bits
// carry sync blocks, decodes every valid block there and summarises the
// layout and the metadata instructions it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

// One distinct metadata instruction seen in the carrier.
struct AdolInstruction {
  std::uint32_t first_sync_block = 0;
  std::uint32_t block = 0;
  std::uint32_t tag = 0;
  std::uint32_t opcode = 0;
  bool has_value = false;
  std::uint32_t value = 0;
  std::uint8_t value_bits = 0;
  bool has_value2 = false;
  std::uint32_t value2 = 0;
  std::uint8_t value2_bits = 0;

  bool has_decoded_layout = false;
  SpeakerMask decoded_layout = 0;
  bool has_carrier_layout = false;
  SpeakerMask carrier_layout = 0;
  bool has_primary_downmix = false;
  std::uint8_t primary_downmix_ch = 0;
  std::uint8_t primary_downmix_scaler = 0;
  bool has_limit_simple_scaler = false;
  std::uint8_t limit_simple_scaler = 0;
  bool has_secondary_downmix = false;
  std::uint32_t secondary_downmix = 0;
  bool has_koromatic = false;
  std::uint8_t koromatic_profile = 0;
  std::uint8_t koromatic_mode = 0;
  bool has_encoder_version = false;
  std::uint32_t encoder_version = 0;
  bool has_loudness = false;
  std::uint32_t loudness_raw = 0;

  std::uint32_t occurrences = 0;
};

// Two instructions are the same when their raw fields agree (the derived
// fields follow from those).
bool same_instruction(const AdolInstruction& a, const AdolInstruction& b);

struct CarrierProbe {
  bool found = false;
  SpeakerMask koro_layout_id = 0;
  std::string layout;
  std::uint32_t metadata_channels = 0;
  SpeakerMask carrier_layout_id = 0;
  std::string carrier_layout;
  std::uint32_t carrier_channels = 0;
  bool uses_mix3 = false;
  bool has_closest_without_mix3 = false;
  SpeakerMask koro_closest_without_mix3 = 0;
  std::string closest_layout;
  std::uint32_t carrier_channel = 0;
  std::uint64_t sync_sample = 0;
  std::uint32_t metadata_block = 0;
  std::uint32_t scanned_sync_blocks = 0;
  std::uint32_t adol_blocks = 0;
  std::vector<AdolInstruction> instructions;
};

// Metadata layout id -> decoded layout mask (0 when the id is unknown).
SpeakerMask layout_mask_for_id(std::uint32_t id);
// Metadata layout id -> carrier layout mask (0 when the id names none).
SpeakerMask carrier_layout_for_id(std::uint32_t id);

// Sync-run geometry of a candidate block start.
struct SyncHeader {
  std::uint32_t length = 0;         // L, samples
  std::uint32_t payload_depth = 0;  // f, bits per sample
};

// Tests the sync run and the header geometry at `start`. With exact false
// the block must fit in `available` samples; with exact true `available`
// must equal its length.
[[nodiscard]] bool read_sync_header(std::span<const std::int32_t> samples, std::size_t start, std::size_t available,
                                    bool exact, SyncHeader& header);

// A raw instruction as read from an ADOL block, before merging.
struct RawAdolInstruction {
  std::uint32_t block = 0;
  std::uint32_t tag = 0;
  std::uint32_t opcode = 0;
  bool has_value = false;
  std::uint32_t value = 0;
  std::uint8_t value_bits = 0;
  bool has_value2 = false;
  std::uint32_t value2 = 0;
  std::uint8_t value2_bits = 0;
};

// Reads the instructions of one ADOL block (after its tag) from the block's
// logical bit stream. `position` advances; fails on an unknown opcode or a
// short read. The bit source is the sync block at samples[start .. start+L).
[[nodiscard]] bool parse_adol_instructions(std::span<const std::int32_t> samples, std::size_t start,
                                           std::uint32_t payload_depth, std::uint64_t& position,
                                           std::uint64_t payload_bits, std::uint32_t adol_index, std::uint32_t tag,
                                           std::vector<RawAdolInstruction>& out);

// Validates one sync block and fills the probe with its layout fields, its
// ADOL count and its (unmerged) instruction list. True only for a valid
// block with a known layout instruction.
[[nodiscard]] bool parse_sync_block(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t length,
                                    std::uint32_t sync_block_index, CarrierProbe& probe);

// CRC-16 (poly 0x1021, init 0, MSB first, inverted) over the block's L
// samples as low/middle/high bytes, with the CRC's own carrier bit (bit 1 of
// samples 0..15) cleared.
std::uint16_t carrier_crc16(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t length);

// Scans interleaved 24-bit little-endian PCM (whole frames). Never fails; a
// probe with found == false means no sync block was decoded.
CarrierProbe scan_carrier(std::span<const std::uint8_t> bytes, std::uint32_t channel_count);

// The same scan fed piece by piece, so a caller can read the window from a
// file without holding it. Every channel is scanned in one pass over the
// data, each keeping only the tail a block starting there could still need;
// a channel stops once a lower channel has decoded a block (the lowest
// channel with data wins, as in scan_carrier). finish() returns exactly the
// probe scan_carrier gives for the concatenation of everything fed.
class CarrierScanner {
 public:
  explicit CarrierScanner(std::uint32_t channel_count);

  // `bytes` must hold whole frames; a partial frame makes the probe empty.
  void feed(std::span<const std::uint8_t> bytes);
  CarrierProbe finish();

 private:
  struct Channel {
    std::vector<std::int32_t> samples;  // samples base .. base + size - 1 of the channel
    std::uint64_t base = 0;
    std::uint64_t next = 0;  // next sample to examine
    std::uint32_t run = 0;   // ones in bit 0 ending just before `next`
    std::uint32_t decoded = 0;
    bool stopped = false;
    CarrierProbe result;
  };

  void advance(std::uint32_t index, std::uint64_t limit);
  void feed_frames(const std::uint8_t* bytes, std::size_t frames);

  std::uint32_t channel_count_ = 0;
  std::uint64_t frames_ = 0;
  bool broken_ = false;
  CarrierProbe scratch_;
  std::vector<Channel> channels_;
};

}  // namespace arok
