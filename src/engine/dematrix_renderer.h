// Dematrix renderer: rebuilds the source channels mixed into each carrier
// channel, block by block with a fixed latency, from the sync blocks the
// reception stage finds; everything outside valid blocks passes through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "engine/carrier_reception.h"
#include "layout/speaker_channel.h"

namespace arok {

// 0.1 dB steps from 0 to 24.3 dB, single precision, with the four exact
// powers of two at 6, 12, 18 and 24 dB.
inline constexpr std::uint32_t kGainTableSize = 244;
const std::array<float, kGainTableSize>& dematrix_gain_table();

// Blocks of delay needed so that the longest sync block (1024 samples) is
// complete before its first sample is rendered: floor((B + 1023) / B).
std::uint32_t dematrix_lookahead_blocks(std::uint32_t block);
// The engine's latency in processing blocks: lookahead + 1.
std::uint32_t engine_latency_blocks(std::uint32_t block);

struct DematrixConfig {
  std::uint32_t block = 0;        // frames per processing block
  std::uint32_t sample_rate = 0;  // informational; the dematrix is rate independent
  SpeakerMask input_mask = 0;     // routed input slots
  SpeakerMask output_mask = 0;    // slots that have an output buffer
  // Parse finished sync blocks on a worker thread while the caller goes on;
  // a block is waited for only when rendering reaches it, which the
  // lookahead usually leaves a whole processing block away. The output is
  // the same either way.
  bool parse_in_background = false;
  // The processor's forms for block parsing, asked once here; every level
  // renders the same output.
  CpuLevel cpu_level = active_cpu_level();
};

// Counters for reports and tests.
struct DematrixStats {
  std::uint64_t blocks_detected = 0;  // lock-ons
  std::uint64_t blocks_aborted = 0;   // guard violations
  std::uint64_t blocks_invalid = 0;   // failed parse, CRC or layout agreement
  std::uint64_t blocks_valid = 0;
  SpeakerMask last_layout = 0;  // agreed layout of the latest valid block
};

class DematrixRenderer {
 public:
  DematrixRenderer();
  ~DematrixRenderer();
  // Not movable: a background worker refers to the instance.
  DematrixRenderer(DematrixRenderer&&) = delete;
  DematrixRenderer(const DematrixRenderer&) = delete;
  DematrixRenderer& operator=(const DematrixRenderer&) = delete;

  // Allocates everything the renderer needs; no allocation happens later.
  [[nodiscard]] bool configure(const DematrixConfig& config, std::string& error);
  // Back to the freshly configured state (empty ring, no blocks).
  void reset();

  // Renders one processing block. inputs/outputs are indexed by speaker slot
  // (27 entries); an input of the routed mask that is null reads as silence,
  // an output slot outside the output mask or null is never written. Every
  // output buffer of the mask is zeroed first. Returns the produced-slot mask.
  SpeakerMask render(const std::int32_t* const* inputs, std::int32_t* const* outputs);

  std::uint32_t latency_blocks() const { return lookahead_ + 1; }
  std::uint32_t ring_blocks() const { return lookahead_ + 2; }
  const DematrixConfig& config() const { return config_; }
  // With background parsing, waits for the blocks still being parsed.
  const DematrixStats& stats() const;
  // Rebuilt samples clamped to 24 bits since configure (or reset).
  std::uint64_t clipped_samples() const { return clipped_samples_; }

 private:
  struct ChannelState {
    std::uint32_t t[4] = {0, 0, 0, 0};  // T1..T4; P, Q, S with two slots
  };
  struct Segment {
    BlockSegment seg;
    bool parsed = true;   // false while the worker parses it (guarded by its mutex)
    bool awaited = true;  // the render side has seen it parsed
    bool valid = false;
    SpeakerMask layout = 0;
    std::uint32_t pool = 0;  // first record in info_pool_
    std::array<ChannelState, kMaxTrackedChannels> state{};
  };

  struct Background;  // the worker thread and its job queue

  void on_start(const BlockSegment& seg);
  void on_end();
  // Parses every decoded channel of the segment; false for an invalid block.
  [[nodiscard]] bool parse_segment(Segment& s, std::int32_t* scratch, SpeakerMask& layout);
  void await(Segment& s);
  void stop_background();
  void copy_span(std::uint64_t pos, std::uint32_t count, std::uint32_t out_offset, std::int32_t* const* outputs,
                 SpeakerMask& produced);
  void dematrix_span(Segment& s, std::uint64_t pos, std::uint32_t count, std::uint32_t out_offset,
                     std::int32_t* const* outputs, SpeakerMask& produced);
  const std::int32_t* ring_at(std::uint32_t slot, std::uint64_t pos) const;

  DematrixConfig config_;
  bool configured_ = false;
  std::uint32_t lookahead_ = 0;
  std::uint64_t ring_len_ = 0;                                   // samples per channel in the ring
  std::array<std::int32_t, kSpeakerChannelCount> ring_index_{};  // slot -> ring channel, -1 none
  std::vector<std::vector<std::int32_t>> ring_;
  std::uint32_t input_count_ = 0;
  std::array<std::uint32_t, kSpeakerChannelCount> input_slots_{};

  CarrierTracker tracker_;
  std::array<std::uint32_t, kMaxTrackedChannels> tracked_{};
  std::uint32_t tracked_count_ = 0;
  bool tracking_ = false;
  bool lb_routed_ = false, rb_routed_ = false;

  std::vector<Segment> queue_;  // ring of segments ordered by start
  std::uint32_t queue_head_ = 0, queue_count_ = 0;
  bool newest_pending_ = false;  // the newest queued segment awaits its end
  std::vector<ChannelBlockInfo> info_pool_;
  std::vector<std::int32_t> scratch_;  // one block of one channel, contiguous
  std::vector<std::int32_t> discard_;  // target for outputs without a buffer

  std::uint64_t blocks_in_ = 0;  // processing blocks received
  std::uint64_t clipped_samples_ = 0;
  DematrixStats stats_;  // the worker counts valid and invalid blocks
  std::unique_ptr<Background> background_;
};

}  // namespace arok
