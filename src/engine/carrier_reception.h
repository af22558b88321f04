// Block reception inside the rendering engine: locks onto the sync blocks
// carried simultaneously by every tracked bed channel while audio streams
// through, and parses each channel's block into what the dematrix needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/cpu_features.h"
#include "engine/carrier_crc.h"
#include "layout/speaker_channel.h"

namespace arok {

inline constexpr std::uint32_t kMaxTrackedChannels = 7;    // FL FR C LFE LS RS CS
inline constexpr std::uint32_t kMaxSegmentChannels = 9;    // ... plus LB RB (never decoded)
inline constexpr std::uint32_t kMaxCarrierBlock = 1024;    // longest sync block, samples
inline constexpr std::uint32_t kMaxBlockWords = 432;       // codebook / index stream capacity
inline constexpr std::uint32_t kMaxCodebookEntries = 600;  // N for size code 83
inline constexpr std::uint32_t kNoSlot = 31;               // slot byte 0xFF

// One detected sync block, as seen by the tracker.
struct SegmentChannel {
  std::uint32_t slot = 0;
  bool decode = false;            // false for LB and RB: they always pass through
  std::uint16_t crc = 0;          // from the bit-1 plane of samples 0..15
  bool flag9 = false;             // bit 2 of sample 9
  std::uint32_t audio_depth = 0;  // 24 - payload depth (depth code + 10)
};

struct BlockSegment {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::uint64_t end = 0;   // start + length
  SpeakerMask mask = 0;    // tracked channels
  bool mode_flag = false;  // bit 2 of sample 11
  std::uint32_t channel_count = 0;
  std::array<SegmentChannel, kMaxSegmentChannels> channels{};
};

// Per channel and block; what the dematrix needs, plus the fields kept for
// reporting.
struct ChannelBlockInfo {
  std::uint16_t version = 0;
  std::uint32_t word0 = 0, word1 = 0, word2 = 0;
  std::array<std::uint32_t, 3> slot{kNoSlot, kNoSlot, kNoSlot};
  std::uint32_t slot_count = 0;
  std::array<std::uint32_t, 5> ext{};
  std::uint32_t codebook_size = 0;  // N
  std::uint32_t entry_width = 0;    // W
  bool adaptive_rice = false;
  std::uint32_t rice_k = 0;
  std::uint32_t adol_count = 0;
  SpeakerMask layout = 0;
  std::array<std::uint8_t, 3> slot_scaler{};
  std::uint8_t base_scaler = 0;
  bool has_secondary_gains = false;
  std::uint32_t secondary_gain_count = 0;
  std::array<std::uint8_t, 8> secondary_gain_db{};  // attenuation in dB
  std::array<float, 8> secondary_gain{};            // reporting only
  std::array<std::uint32_t, kMaxBlockWords> codebook{};
  std::uint32_t codebook_words = 0;
  std::uint64_t codebook_bits = 0;
  std::uint32_t index_words = 0;  // the index stream's length in words (decoded in place)
  std::uint64_t index_bits = 0;
  std::uint16_t crc = 0;
  std::uint32_t payload_depth = 0;
  // Residuals decoded from the index stream (only with two or three slots
  // and W > 0): entry values and one codebook index per sample.
  bool has_residuals = false;
  std::array<std::int32_t, 2 * kMaxCodebookEntries> entries{};
  std::array<std::uint16_t, kMaxCarrierBlock> indices{};
};

// Engine-side layout ids (a subset of the metadata table: ids that name a
// layout the engine can rebuild).
SpeakerMask engine_layout_for_id(std::uint32_t id);

// Parses one channel's block from its L contiguous samples. Returns false for
// any invalid block (version, size code, tag, opcode-70 layout, short data,
// codebook or index stream above capacity, CRC, codebook index out of range,
// scalers beyond the gain table, entry width above 32). `level` chooses the
// vector forms of its kernels that run; every level gives the same result.
[[nodiscard]] bool parse_channel_block(const std::int32_t* samples, std::uint32_t length, std::uint32_t audio_depth,
                                       std::uint16_t expected_crc, ChannelBlockInfo& info, CpuLevel level);

// Follows the sync structure of every tracked channel sample by sample.
class CarrierTracker {
 public:
  enum class Event { none, start, abort, end };

  // slots: tracked slots in ascending order (at most kMaxTrackedChannels).
  void reset(const std::uint32_t* slots, std::uint32_t count);
  std::uint32_t tracked_count() const { return count_; }

  // Walks samples [begin, end) of the tracked channels (ch[k] points at the
  // samples of tracked channel k; sample j of the range is at absolute
  // position base + j). Stops right after the first sample that raises an
  // event and returns the index after it (or end). On Event::start, `segment`
  // receives the tracked channels' header facts.
  std::size_t scan(const std::int32_t* const* ch, std::size_t begin, std::size_t end, std::uint64_t base, Event& event,
                   BlockSegment& segment);

 private:
  std::uint32_t count_ = 0;
  std::array<std::uint32_t, kMaxTrackedChannels> slot_{};
  std::array<std::uint16_t, kMaxTrackedChannels> hist1_{};
  std::array<std::uint16_t, kMaxTrackedChannels> hist2_{};
  std::uint16_t all2_ = 0;    // every channel has bit 2 = 1
  std::uint16_t agree2_ = 0;  // every channel agrees on bit 2
  std::uint32_t run_ = 0;
  bool in_block_ = false;
  std::uint64_t block_start_ = 0;
  std::uint32_t block_length_ = 0;
};

}  // namespace arok
