// Carrier writer: mixes an immersive layout into an ordinary bed layout and
// hides, in the low bits of the bed channels, the sync blocks a decoder needs
// to split every bed channel back into the channels mixed into it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

enum class RiceMode : std::uint8_t { fixed, adaptive };

// One metadata instruction; widths are in bits (0 = no operand).
struct AdolOp {
  std::uint32_t opcode = 0;
  std::uint32_t value = 0;
  std::uint32_t value2 = 0;
  std::uint8_t value_bits = 0;
  std::uint8_t value2_bits = 0;
};

// An instruction with the operand widths the format defines for its opcode
// (an opcode outside the table gets no operand).
AdolOp make_adol_op(std::uint32_t opcode, std::uint32_t value = 0, std::uint32_t value2 = 0);

// Which decoded channels a carrier channel holds: sources[0] is output A
// (normally the carrier channel itself), then B and C. At most three.
struct CarrierMix {
  std::uint32_t carrier = 0;
  std::vector<std::uint32_t> sources;
};

// Metadata layout id -> decoded layout mask (0 when unknown), as written in
// the layout instruction.
SpeakerMask carrier_writer_layout_for_id(std::uint32_t id);

// The default way to fold a decoded layout into a carrier layout: every
// decoded channel present in the carrier stays in it; every other one joins
// a nearby decodable carrier channel (heights over their bed channel, HC and
// T over C, surrounds over the fronts when the carrier has none). LB and RB
// carry only themselves.
[[nodiscard]] bool default_carrier_mix(SpeakerMask decoded, SpeakerMask carrier, std::vector<CarrierMix>& mix,
                                       std::string& error);

// Knobs that produce malformed streams on purpose (tests of the decoder's
// rejection paths). Defaults write well-formed blocks.
struct CarrierWriterFaults {
  int depth_code = -1;                 // written in place of the true depth code
  int fourth_slot_byte = -1;           // written in place of 0xFF
  int omit_slot = -1;                  // this carrier slot carries no block ...
  int omit_block = -1;                 // ... at this block index (-1: none)
  bool index_out_of_range = false;     // sample 5 of split blocks codes index N
  bool skip_capacity_padding = false;  // let the index region exceed 432 words
  bool oversize_codebook = false;      // split blocks declare 600 entries of 24 bits
};

// Payload depths a block can have.
inline constexpr std::uint32_t kMinPayloadDepth = 3;
inline constexpr std::uint32_t kMaxPayloadDepth = 14;

struct CarrierWriterConfig {
  std::uint32_t layout_id = 30;       // metadata layout id (opcode 30)
  SpeakerMask carrier_layout = 0x3F;  // channels of the carrier PCM, ascending order
  std::uint32_t payload_depth = 8;    // f: low bits per sample holding data, 3..14; 0: per block the smallest that fits
  std::uint32_t block_length = 1000;  // L: 16..4096 in steps of 16 (not 992), or 1000
  std::vector<CarrierMix> mix;        // empty: default_carrier_mix
  std::array<std::uint8_t, kSpeakerChannelCount> slot_scaler{};  // per decoded slot, 0.1 dB units
  std::uint8_t base_scaler = 0;                                  // 0.1 dB units for every dematrixed output
  RiceMode rice = RiceMode::fixed;
  int fixed_k = -1;               // 0..15; -1 chooses the best k per block
  std::uint64_t first_block = 0;  // frame of the first sync block
  std::uint64_t gap = 0;          // frames between consecutive blocks
  std::uint32_t max_blocks = 0xFFFFFFFFu;
  std::uint16_t version = 1;
  std::vector<AdolOp> extra_ops;                       // appended to the first ADOL block
  std::vector<std::vector<AdolOp>> extra_adol_blocks;  // further ADOL blocks (end op added)
  CarrierWriterFaults faults;
};

struct CarrierWriterResult {
  std::uint32_t channels = 0;                // carrier channels per frame
  std::vector<std::uint32_t> channel_slots;  // slot of each interleaved channel
  std::vector<std::int32_t> interleaved;     // 24-bit values, frames * channels
  std::uint64_t frames = 0;
  std::vector<std::uint64_t> block_starts;  // frame of each sync block
  std::uint32_t block_length = 0;
  std::uint32_t min_depth = 0;  // payload depths of the blocks written (0: none)
  std::uint32_t max_depth = 0;
  SpeakerMask decoded_layout = 0;
  // What a decoder reproduces, per slot (decoded layout plus carrier layout):
  // dematrixed inside blocks, the carrier sample for carrier slots outside
  // them, silence for the other slots outside them.
  SpeakerMask reconstructed_mask = 0;
  std::array<std::vector<std::int32_t>, kSpeakerChannelCount> reconstruction;
};

// Writes the carrier. sources: one vector per decoded channel, in ascending
// slot order of the decoded layout, all of the same length, 24-bit values.
[[nodiscard]] bool write_carrier(const std::vector<std::vector<std::int32_t>>& sources,
                                 const CarrierWriterConfig& config, CarrierWriterResult& result, std::string& error);

// The carrier written a piece at a time, for sources too long to hold: the
// caller reads the sources in pieces that cut no block (piece_end) and gets
// each piece of carrier back. Written in order, the pieces equal what
// write_carrier gives for the whole source (without the reconstruction).
class CarrierStreamWriter {
 public:
  CarrierStreamWriter();
  ~CarrierStreamWriter();
  CarrierStreamWriter(const CarrierStreamWriter&) = delete;
  CarrierStreamWriter& operator=(const CarrierStreamWriter&) = delete;

  // Plans a carrier of `frames` frames from `source_count` decoded channels.
  [[nodiscard]] bool start(const CarrierWriterConfig& config, std::size_t source_count, std::uint64_t frames,
                           std::string& error);
  std::uint32_t channels() const;                           // carrier channels per frame
  const std::vector<std::uint32_t>& channel_slots() const;  // slot of each interleaved channel
  std::uint64_t block_count() const;
  // Where a piece that starts at `from` may end, at most `want` (or the end
  // of the carrier): `want` itself unless it cuts a block, else that block's
  // start, or its end when the block starts at `from`.
  std::uint64_t piece_end(std::uint64_t from, std::uint64_t want) const;
  // sources: one vector per decoded channel (ascending slot order) holding
  // frames from .. from + n - 1; interleaved gets the n carrier frames.
  [[nodiscard]] bool write(std::uint64_t from, const std::vector<std::vector<std::int32_t>>& sources,
                           std::vector<std::int32_t>& interleaved, std::string& error);
  // Payload depths of the blocks written so far (0 before the first).
  std::uint32_t min_depth() const;
  std::uint32_t max_depth() const;

  struct State;

 private:
  friend bool write_carrier(const std::vector<std::vector<std::int32_t>>& sources, const CarrierWriterConfig& config,
                            CarrierWriterResult& result, std::string& error);
  std::unique_ptr<State> state_;
};

// CRC of one channel's block in interleaved samples (bit 1 of samples 0..15
// excluded), and rewriting that CRC after a deliberate edit of the block.
std::uint16_t carrier_block_crc(const std::vector<std::int32_t>& interleaved, std::uint32_t channels,
                                std::uint32_t channel, std::uint64_t start, std::uint32_t length);
void restamp_block_crc(std::vector<std::int32_t>& interleaved, std::uint32_t channels, std::uint32_t channel,
                       std::uint64_t start, std::uint32_t length);

}  // namespace arok
