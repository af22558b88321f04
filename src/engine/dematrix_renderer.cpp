/*
 * Stores each input block in a per-slot ring, follows the sync blocks of the tracked bed channels
 * with a CarrierTracker, parses each detected block (inline, or on one background thread when
 * configured) and renders output lookahead + 1 blocks late. Detected blocks form a ring of
 * Segments in arrival order: on_start queues one, an abort drops it, on_end parses it, and render
 * consumes from the head, rebuilding the slots a carrier channel holds from its upper bits and
 * decoded residuals while every other span passes through. configure must succeed before render
 * does anything; configure ends in reset, and stats and reset first wait for queued parses.
 */
#include "engine/dematrix_renderer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace arok {
namespace {

// 2^23 - 1; the clamp is symmetric, so -2^23 is never produced.
constexpr std::int64_t kOutMax = 8388607;
// Upper bound accepted for config.block.
constexpr std::uint32_t kMaxProcessingBlock = 1u << 20;

// Scale by the slot's gain (single precision, truncated), shift back up by
// the payload depth, clamp symmetrically. The unity gain skips the float
// round trip: for |x| <= 2^24 it is exact, and any larger x clamps either way.
// A clamp adds one to `clips`.
inline std::int32_t finish(std::int32_t x, float g, bool unity, std::uint32_t shift, std::uint64_t& clips) {
  std::int64_t y;
  if (unity) {
    y = x;
  } else {
    // The float product converts back by truncation toward zero, e.g. 7 * 0.5f gives 3.
    y = static_cast<std::int64_t>(static_cast<float>(x) * g);
  }
  // Multiplying in 64 bits cannot overflow for an int32 x and the shifts used (payload depths of
  // 3..14), e.g. 1000 << 10 = 1024000.
  y *= std::int64_t{1} << shift;
  // Counted before clamping; at most one of the two terms is 1.
  clips += static_cast<std::uint64_t>(y > kOutMax) + static_cast<std::uint64_t>(y < -kOutMax);
  if (y > kOutMax) y = kOutMax;
  if (y < -kOutMax) y = -kOutMax;
  return static_cast<std::int32_t>(y);
}

// Where the rebuilt slots of one carrier channel go, with their gains and
// the clamps counted per slot.
struct SlotOutputs {
  // Each pointer is an output already offset to the span, or the discard buffer for a slot that is
  // unused or not routed.
  std::int32_t* out[3];
  float g[3];
  bool unity[3];
  std::uint64_t clips[3] = {0, 0, 0};
};

// One slot: the carrier's upper part, scaled.
void rebuild_one(const std::int32_t* in, std::uint32_t count, std::uint32_t f, SlotOutputs& o) {
  std::int32_t* const* out = o.out;
  const float* g = o.g;
  const bool* unity = o.unity;
  std::uint64_t* clips = o.clips;
  // Keeps bits f and up, e.g. f = 6 gives 0xFFFFFFC0; the payload bits below are zeroed.
  const std::uint32_t clear = ~((1u << f) - 1u);
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::int32_t a = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[j]) & clear);
    // Shift 0: the kept bits are already in place, unlike the two- and three-slot forms, which
    // work on the carrier shifted down by f.
    out[0][j] = finish(a, g[0], unity[0], 0, clips[0]);
  }
}

// Two slots: samples i0 .. i0 + count - 1 of the block, the prediction state
// (P, Q, S in t[0..2]) carried from the previous span.
void rebuild_two(const std::int32_t* in, std::uint32_t count, std::uint32_t i0, const ChannelBlockInfo& info,
                 std::uint32_t (&t)[4], SlotOutputs& o) {
  std::int32_t* const* out = o.out;
  const float* g = o.g;
  const bool* unity = o.unity;
  std::uint64_t* clips = o.clips;
  const std::uint32_t f = info.payload_depth;
  const std::int32_t* entries = info.entries.data();
  const std::uint16_t* idx = info.indices.data();
  const bool res = info.has_residuals;
  const std::uint32_t* ext = info.ext.data();
  // Locals, not references: the outputs could alias the state otherwise.
  std::uint32_t P = t[0], Q = t[1], S = t[2];
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t i = i0 + j;
    // Arithmetic shift: the carrier's upper part as a signed value.
    const std::uint32_t cp = static_cast<std::uint32_t>(in[j] >> f);
    // This sample's residual is the codebook entry its index selects; without residuals it is 0.
    const std::uint32_t r = res ? static_cast<std::uint32_t>(entries[idx[i]]) : 0u;
    std::uint32_t a, b;
    // From sample 2 on, x = 2P - Q extrapolates one slot linearly and the other gets the rest of
    // the carrier; all arithmetic wraps modulo 2^32. Example: P = 10, Q = 4, cp = 40, r = 3 gives
    // x = 16, y = 24, then P = 21, Q = old S, S = 16.
    if (i >= 2) {
      const std::uint32_t x = 2u * P - Q;
      const std::uint32_t y = cp - x;
      Q = S;
      P = y - r;
      S = x;
      // The predicted value alternates slots: slot 0 on even samples, slot 1 on odd ones.
      if ((i & 1u) == 0) {
        a = x;
        b = y;
      } else {
        a = y;
        b = x;
      }
    } else if (i == 0) {
      b = ext[1] + r;
      a = cp - b;
      Q = a;
    } else {
      a = ext[0] + r;
      b = cp - a;
      P = ext[0];
      S = b;
    }
    out[0][j] = finish(static_cast<std::int32_t>(a), g[0], unity[0], f, clips[0]);
    out[1][j] = finish(static_cast<std::int32_t>(b), g[1], unity[1], f, clips[1]);
  }
  // The state is written back so the next render call continues the same block where this span
  // stopped; spans of a block must therefore be rebuilt in order.
  t[0] = P;
  t[1] = Q;
  t[2] = S;
}

// Three slots: as above with T1..T4 in t[0..3].
void rebuild_three(const std::int32_t* in, std::uint32_t count, std::uint32_t i0, const ChannelBlockInfo& info,
                   std::uint32_t (&t)[4], SlotOutputs& o) {
  std::int32_t* const* out = o.out;
  const float* g = o.g;
  const bool* unity = o.unity;
  std::uint64_t* clips = o.clips;
  const std::uint32_t f = info.payload_depth;
  const std::int32_t* entries = info.entries.data();
  const std::uint16_t* idx = info.indices.data();
  const bool res = info.has_residuals;
  const std::uint32_t n_entries = info.codebook_size;
  const std::uint32_t* ext = info.ext.data();
  std::uint32_t T1 = t[0], T2 = t[1], T3 = t[2], T4 = t[3];
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t i = i0 + j;
    const std::uint32_t cp = static_cast<std::uint32_t>(in[j] >> f);
    std::uint32_t r0 = 0, r1 = 0;
    if (res) {
      // With three slots the entries hold 2N values: the first N give r0, the second N give r1,
      // both chosen by the same index.
      r0 = static_cast<std::uint32_t>(entries[idx[i]]);
      r1 = static_cast<std::uint32_t>(entries[n_entries + idx[i]]);
    }
    std::uint32_t v[3];  // A, B, C before the residual phase
    if (i >= 3) {
      // Which of A, B, C receives x, y and z rotates with the sample's position modulo 3.
      const std::uint32_t phase = i % 3;
      // (X, Y, Z) as indices into v.
      const std::uint32_t xi = phase == 0 ? 0 : (phase == 1 ? 1 : 2);
      const std::uint32_t yi = phase == 0 ? 1 : (phase == 1 ? 2 : 0);
      const std::uint32_t zi = phase == 0 ? 2 : (phase == 1 ? 0 : 1);
      // u becomes T1 for the next sample.
      const std::uint32_t u = 4u * T2 - 3u * T3;
      // 12T2 - 8T3 stays a multiple of 4 even after wrapping, so the signed division is exact and,
      // unlike an unsigned shift, keeps the sign.
      const std::uint32_t y = static_cast<std::uint32_t>(static_cast<std::int32_t>(12u * T2 - 8u * T3) / 4);
      const std::uint32_t x = T1;
      // z takes what remains of the carrier after x, y and both residuals.
      const std::uint32_t z = cp - r1 - T1 - r0 - y;
      v[xi] = x;
      v[yi] = y;
      v[zi] = z;
      T2 = z;
      T3 = T4;
      T4 = x;
      T1 = u;
    } else if (i == 0) {
      // Sample 0 seeds B and C from ext[0] and ext[1]; A is the remainder.
      v[1] = ext[0];
      v[2] = ext[1];
      v[0] = cp - r1 - ext[1] - r0 - ext[0];
      T2 = v[2];
      T4 = v[0];
    } else if (i == 1) {
      v[2] = ext[3];
      v[0] = ext[2];
      v[1] = cp - r1 - r0 - v[0] - v[2];
      T2 = v[0];
      T3 = T4;
      T4 = v[1];
    } else {
      // Sample 2 predicts A as the later samples do, with B from ext[4].
      const std::uint32_t u = 4u * T2 - 3u * T3;
      v[0] = static_cast<std::uint32_t>(static_cast<std::int32_t>(12u * T2 - 8u * T3) / 4);
      v[1] = ext[4];
      v[2] = cp - r1 - r0 - v[1] - v[0];
      T2 = v[1];
      T3 = T4;
      T4 = v[2];
      T1 = u;
    }
    // The two residuals are added back to the two slots other than slot i % 3.
    switch (i % 3) {
      case 0:
        v[1] += r0;
        v[2] += r1;
        break;
      case 1:
        v[0] += r0;
        v[2] += r1;
        break;
      default:
        v[0] += r0;
        v[1] += r1;
        break;
    }
    out[0][j] = finish(static_cast<std::int32_t>(v[0]), g[0], unity[0], f, clips[0]);
    out[1][j] = finish(static_cast<std::int32_t>(v[1]), g[1], unity[1], f, clips[1]);
    out[2][j] = finish(static_cast<std::int32_t>(v[2]), g[2], unity[2], f, clips[2]);
  }
  t[0] = T1;
  t[1] = T2;
  t[2] = T3;
  t[3] = T4;
}

}  // namespace

// Built once on first use: entry i is 10^(i/200), an amplitude gain of i/10 dB, with every 60th
// entry set to the exact power of two it approximates (60 gives 2 rather than about 1.995).
const std::array<float, kGainTableSize>& dematrix_gain_table() {
  static const std::array<float, kGainTableSize> table = [] {
    std::array<float, kGainTableSize> t{};
    const float step = static_cast<float>(std::log(10.0) / 200.0);
    for (std::uint32_t i = 0; i < kGainTableSize; ++i) t[i] = std::exp(static_cast<float>(i) * step);
    t[0] = 1.0f;
    t[60] = 2.0f;
    t[120] = 4.0f;
    t[180] = 8.0f;
    t[240] = 16.0f;
    return t;
  }();
  return table;
}

// ceil(1024 / block), enough whole blocks to hold the longest sync block: 256 gives 4, 1000 gives
// 2, and anything from 1024 up gives 1.
std::uint32_t dematrix_lookahead_blocks(std::uint32_t block) {
  if (block == 0) return 0;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(block) + 1023) / block);
}

// One block more than the lookahead, matching the delay render applies.
std::uint32_t engine_latency_blocks(std::uint32_t block) {
  return block == 0 ? 0 : dematrix_lookahead_blocks(block) + 1;
}

// State shared by the audio thread and the parse thread, every field guarded by `mutex`; `jobs`
// has as many entries as the segment queue, and `busy` marks a job taken off the ring but not yet
// finished, so drain waits for it too.
struct DematrixRenderer::Background {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::vector<Segment*> jobs;  // a ring, oldest first
  std::size_t head = 0;
  std::size_t count = 0;
  bool busy = false;
  bool stop = false;
  std::vector<std::int32_t> scratch;
  std::thread thread;

  // Waits until every queued block is parsed. Call with the lock held.
  void drain(std::unique_lock<std::mutex>& lock) {
    done.wait(lock, [this] { return count == 0 && !busy; });
  }
};

DematrixRenderer::DematrixRenderer() = default;

DematrixRenderer::~DematrixRenderer() { stop_background(); }

// The worker leaves only once its job ring is empty, so queued blocks are still parsed before the
// join.
void DematrixRenderer::stop_background() {
  if (!background_) return;
  {
    std::lock_guard<std::mutex> lock(background_->mutex);
    background_->stop = true;
  }
  background_->work.notify_one();
  if (background_->thread.joinable()) background_->thread.join();
  background_.reset();
}

// Waiting first makes the counters include every block already handed to the worker, which updates
// them under the lock.
const DematrixStats& DematrixRenderer::stats() const {
  if (background_) {
    std::unique_lock<std::mutex> lock(background_->mutex);
    background_->drain(lock);
  }
  return stats_;
}

bool DematrixRenderer::configure(const DematrixConfig& config, std::string& error) {
  // Nothing may be parsing into the buffers about to be replaced.
  stop_background();
  configured_ = false;
  if (config.block == 0 || config.block > kMaxProcessingBlock) {
    error = "dematrix: invalid processing block size";
    return false;
  }
  if ((config.input_mask >> kSpeakerChannelCount) != 0 || (config.output_mask >> kSpeakerChannelCount) != 0) {
    error = "dematrix: channel mask outside the speaker slots";
    return false;
  }
  config_ = config;
  lookahead_ = dematrix_lookahead_blocks(config.block);
  // ring_len_ is a multiple of the block size, so each received block lands contiguously in the
  // ring.
  ring_len_ = static_cast<std::uint64_t>(ring_blocks()) * config.block;

  ring_index_.fill(-1);
  ring_.clear();
  input_count_ = 0;
  tracked_count_ = 0;
  bool non_bed = false;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(config.input_mask & speaker_bit(s))) continue;
    // ring_ is filled in ascending slot order, the same order as input_slots_, which render relies
    // on.
    ring_index_[s] = static_cast<std::int32_t>(ring_.size());
    ring_.emplace_back(ring_len_, 0);
    input_slots_[input_count_++] = s;
    // Slots up to CS are bed channels that may carry a block.
    if (s <= CS) tracked_[tracked_count_++] = s;
    if (s >= HL) non_bed = true;
  }
  // A height or other non-bed input means this is not a carrier layout:
  // nothing is tracked and everything passes through.
  tracking_ = !non_bed && tracked_count_ > 0;
  lb_routed_ = (config.input_mask & speaker_bit(LB)) != 0;
  rb_routed_ = (config.input_mask & speaker_bit(RB)) != 0;

  // Segments alive at once: from the render position to the newest sample,
  // each at least 256 samples long.
  const std::uint64_t capacity = (ring_len_ + kMaxCarrierBlock) / 256 + 4;
  queue_.assign(capacity, Segment{});
  // One ChannelBlockInfo per tracked channel per queue slot; a segment in slot idx uses entries
  // idx * tracked_count_ onward.
  info_pool_.assign(capacity * (tracking_ ? tracked_count_ : 0), ChannelBlockInfo{});
  scratch_.assign(kMaxCarrierBlock, 0);
  discard_.assign(config.block, 0);
  if (config.parse_in_background && tracking_) {
    auto bg = std::make_unique<Background>();
    bg->jobs.assign(queue_.size(), nullptr);
    bg->scratch.assign(kMaxCarrierBlock, 0);
    Background* b = bg.get();
    try {
      // Takes jobs oldest first and parses with the lock released; results and stats are published
      // under the lock, then waiters on `done` are woken.
      bg->thread = std::thread([this, b] {
        std::unique_lock<std::mutex> lock(b->mutex);
        for (;;) {
          b->work.wait(lock, [b] { return b->count > 0 || b->stop; });
          // Woken with nothing queued means stop was set.
          if (b->count == 0) return;
          Segment* seg = b->jobs[b->head];
          b->head = (b->head + 1) % b->jobs.size();
          --b->count;
          b->busy = true;
          lock.unlock();
          SpeakerMask layout = 0;
          const bool ok = parse_segment(*seg, b->scratch.data(), layout);
          lock.lock();
          seg->valid = ok;
          seg->layout = layout;
          seg->parsed = true;
          if (ok) {
            ++stats_.blocks_valid;
            stats_.last_layout = layout;
          } else {
            ++stats_.blocks_invalid;
          }
          b->busy = false;
          b->done.notify_all();
        }
      });
      background_ = std::move(bg);
    } catch (const std::system_error&) {
      // No thread to be had: parse in place, as without the option.
    }
  }
  configured_ = true;
  // Clears the rings, tracker and queue for the new configuration.
  reset();
  return true;
}

void DematrixRenderer::reset() {
  if (background_) {
    std::unique_lock<std::mutex> lock(background_->mutex);
    // No parse may still be writing into the ring or records being cleared.
    background_->drain(lock);
  }
  for (auto& ch : ring_) std::fill(ch.begin(), ch.end(), 0);
  // A count of 0 makes every scan return at once, so nothing is detected when not tracking.
  tracker_.reset(tracked_.data(), tracking_ ? tracked_count_ : 0);
  queue_head_ = 0;
  queue_count_ = 0;
  newest_pending_ = false;
  blocks_in_ = 0;
  clipped_samples_ = 0;
  stats_ = DematrixStats{};
}

// Callers pass spans inside one received block, which starts at a multiple of the block size, so a
// span never crosses the ring's end.
const std::int32_t* DematrixRenderer::ring_at(std::uint32_t slot, std::uint64_t pos) const {
  return ring_[static_cast<std::size_t>(ring_index_[slot])].data() + (pos % ring_len_);
}

void DematrixRenderer::on_start(const BlockSegment& seg) {
  ++stats_.blocks_detected;
  newest_pending_ = false;
  // A full queue drops the block without making it pending, so its end and abort events change
  // nothing.
  if (queue_count_ == queue_.size()) return;  // cannot happen with the sizing above
  const std::uint32_t idx = (queue_head_ + queue_count_) % static_cast<std::uint32_t>(queue_.size());
  Segment& s = queue_[idx];
  s.seg = seg;
  // Marked parsed and awaited so await never blocks on a segment not yet handed to the worker.
  s.parsed = true;
  s.awaited = true;
  s.valid = false;
  s.layout = 0;
  s.pool = idx * tracked_count_;
  s.state = {};
  // Routed LB and RB belong to the block but are never decoded.
  for (std::uint32_t slot : {std::uint32_t{LB}, std::uint32_t{RB}}) {
    if (!(config_.input_mask & speaker_bit(slot))) continue;
    SegmentChannel& c = s.seg.channels[s.seg.channel_count++];
    c = SegmentChannel{};
    c.slot = slot;
    c.decode = false;
  }
  ++queue_count_;
  newest_pending_ = true;
}

void DematrixRenderer::on_end() {
  // Only the newest queued block, whose end the tracker just reached, is parsed; an abort has
  // already dropped it.
  if (!newest_pending_) return;
  newest_pending_ = false;
  const std::uint32_t idx = (queue_head_ + queue_count_ - 1) % static_cast<std::uint32_t>(queue_.size());
  Segment& s = queue_[idx];
  if (background_) {
    // An invalid block stays queued, marked invalid: rendering passes its
    // span through exactly as if it had never been queued.
    {
      std::lock_guard<std::mutex> lock(background_->mutex);
      // Cleared under the lock, so await blocks until the worker sets parsed again.
      s.parsed = false;
      s.awaited = false;
      background_->jobs[(background_->head + background_->count) % background_->jobs.size()] = &s;
      ++background_->count;
    }
    background_->work.notify_one();
    return;
  }
  SpeakerMask layout = 0;
  if (!parse_segment(s, scratch_.data(), layout)) {
    ++stats_.blocks_invalid;
    // The newest segment is at the tail, so dropping it leaves its span to pass through.
    --queue_count_;
    return;
  }
  s.valid = true;
  s.layout = layout;
  ++stats_.blocks_valid;
  stats_.last_layout = layout;
}

bool DematrixRenderer::parse_segment(Segment& s, std::int32_t* scratch, SpeakerMask& layout) {
  layout = 0;
  // Counts decoded channels only, the same numbering dematrix_span uses for the records and
  // states.
  std::uint32_t k = 0;
  for (std::uint32_t c = 0; c < s.seg.channel_count; ++c) {
    const SegmentChannel& ch = s.seg.channels[c];
    if (!ch.decode) continue;
    // Gather the channel's block contiguously (it may wrap around the ring).
    const std::vector<std::int32_t>& ring = ring_[static_cast<std::size_t>(ring_index_[ch.slot])];
    const std::uint64_t at = s.seg.start % ring_len_;
    // Example: a 4096-sample ring, start 3900 and length 512 copy 196 samples from the ring's end
    // and 316 from its beginning into scratch.
    const std::uint64_t first = std::min<std::uint64_t>(s.seg.length, ring_len_ - at);
    const std::int32_t* block = ring.data() + at;
    if (first < s.seg.length) {
      std::memcpy(scratch, ring.data() + at, first * sizeof(std::int32_t));
      std::memcpy(scratch + first, ring.data(), (s.seg.length - first) * sizeof(std::int32_t));
      block = scratch;
    }
    ChannelBlockInfo& info = info_pool_[s.pool + k];
    ++k;
    if (!parse_channel_block(block, s.seg.length, ch.audio_depth, ch.crc, info, config_.cpu_level)) return false;
    if (info.layout != 0) {
      // Channels naming different layouts invalidate the whole block; a channel without a layout
      // constrains nothing.
      if (layout != 0 && layout != info.layout) return false;
      layout = info.layout;
    }
  }
  return true;
}

void DematrixRenderer::await(Segment& s) {
  // Without a background thread every segment stays awaited, so the Background is never reached
  // then.
  if (s.awaited) return;
  std::unique_lock<std::mutex> lock(background_->mutex);
  background_->done.wait(lock, [&s] { return s.parsed; });
  s.awaited = true;
}

void DematrixRenderer::copy_span(std::uint64_t pos, std::uint32_t count, std::uint32_t out_offset,
                                 std::int32_t* const* outputs, SpeakerMask& produced) {
  for (std::uint32_t n = 0; n < input_count_; ++n) {
    const std::uint32_t slot = input_slots_[n];
    // Outputs were zeroed earlier, so an unrouted slot stays silent.
    if (!(config_.output_mask & speaker_bit(slot)) || outputs[slot] == nullptr) continue;
    std::memcpy(outputs[slot] + out_offset, ring_at(slot, pos), count * sizeof(std::int32_t));
    produced |= speaker_bit(slot);
  }
}

void DematrixRenderer::dematrix_span(Segment& s, std::uint64_t pos, std::uint32_t count, std::uint32_t out_offset,
                                     std::int32_t* const* outputs, SpeakerMask& produced) {
  const auto& gains = dematrix_gain_table();
  // The span's offset inside the block, which indexes the per-sample codebook indices.
  const std::uint32_t i0 = static_cast<std::uint32_t>(pos - s.seg.start);
  std::uint32_t k = 0;
  for (std::uint32_t c = 0; c < s.seg.channel_count; ++c) {
    const SegmentChannel& ch = s.seg.channels[c];
    const std::uint32_t own = ch.slot;
    const std::int32_t* in = ring_at(own, pos);
    if (!ch.decode) {
      if ((config_.output_mask & speaker_bit(own)) && outputs[own] != nullptr) {
        std::memcpy(outputs[own] + out_offset, in, count * sizeof(std::int32_t));
        produced |= speaker_bit(own);
      }
      continue;
    }
    const ChannelBlockInfo& info = info_pool_[s.pool + k];
    // Prediction state of this channel in this segment, carried across render calls when the block
    // spans several output blocks.
    ChannelState& st = s.state[k];
    ++k;
    const std::uint32_t slots = info.slot_count;
    if (slots == 0) {
      // Nothing to rebuild: the channel carries only itself.
      if ((config_.output_mask & speaker_bit(own)) && outputs[own] != nullptr) {
        std::memcpy(outputs[own] + out_offset, in, count * sizeof(std::int32_t));
        produced |= speaker_bit(own);
      }
      continue;
    }
    SlotOutputs o;
    // Clamps of the channels that reach an output count; those written to
    // the discard buffer do not.
    bool kept[3] = {false, false, false};
    for (std::uint32_t n = 0; n < 3; ++n) {
      const std::uint32_t slot = info.slot[n];
      const bool has = n < slots && slot < kSpeakerChannelCount && (config_.output_mask & speaker_bit(slot)) &&
                       outputs[slot] != nullptr;
      kept[n] = has;
      // Unneeded slots are still computed, into discard_, which holds one processing block; count
      // never exceeds it.
      o.out[n] = has ? outputs[slot] + out_offset : discard_.data();
      if (has) produced |= speaker_bit(slot);
      // The parser rejects a base plus slot scaler of 244 or more, so gi stays below that; index 0
      // is unity gain.
      const std::uint32_t gi = n < slots ? info.base_scaler + info.slot_scaler[n] : 0;
      o.g[n] = gains[gi];
      o.unity[n] = gi == 0;
    }
    if (slots == 1) rebuild_one(in, count, info.payload_depth, o);
    else if (slots == 2) rebuild_two(in, count, i0, info, st.t, o);
    else rebuild_three(in, count, i0, info, st.t, o);
    for (std::uint32_t n = 0; n < 3; ++n)
      if (kept[n]) clipped_samples_ += o.clips[n];
  }
}

SpeakerMask DematrixRenderer::render(const std::int32_t* const* inputs, std::int32_t* const* outputs) {
  if (!configured_) return 0;
  const std::uint32_t B = config_.block;
  // Zeroed first so any routed output not written below is silence.
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if ((config_.output_mask & speaker_bit(s)) && outputs[s] != nullptr)
      std::memset(outputs[s], 0, B * sizeof(std::int32_t));

  // 1. Receive: store the block in the ring and follow the sync structure.
  const std::uint64_t base = blocks_in_ * B;
  const std::uint64_t ring_off = base % ring_len_;
  for (std::uint32_t n = 0; n < input_count_; ++n) {
    const std::uint32_t slot = input_slots_[n];
    // ring_[n] is the ring of input_slots_[n], as both were filled in ascending slot order.
    std::int32_t* dst = ring_[n].data() + ring_off;
    if (inputs[slot] != nullptr) {
      std::memcpy(dst, inputs[slot], B * sizeof(std::int32_t));
    } else {
      std::memset(dst, 0, B * sizeof(std::int32_t));
    }
  }
  if (tracking_) {
    const std::int32_t* ch[kMaxTrackedChannels];
    for (std::uint32_t k = 0; k < tracked_count_; ++k)
      ch[k] = ring_[static_cast<std::size_t>(ring_index_[tracked_[k]])].data() + ring_off;
    std::size_t j = 0;
    while (j < B) {
      CarrierTracker::Event ev;
      BlockSegment seg;
      // scan stops after each event, so the loop resumes right after it.
      j = tracker_.scan(ch, j, B, base, ev, seg);
      switch (ev) {
        case CarrierTracker::Event::start: on_start(seg); break;
        case CarrierTracker::Event::abort:
          // An abort drops the newest block only if it is still pending, i.e. queued and not yet
          // ended.
          ++stats_.blocks_aborted;
          if (newest_pending_) {
            --queue_count_;
            newest_pending_ = false;
          }
          break;
        case CarrierTracker::Event::end: on_end(); break;
        case CarrierTracker::Event::none: break;
      }
    }
  }
  ++blocks_in_;

  // 2. Render the block received lookahead + 1 blocks ago; before that the
  // ring's initial silence passes through.
  SpeakerMask produced = 0;
  // The first lookahead + 1 calls return the zeroed outputs, standing for the ring's initial
  // silence.
  if (blocks_in_ <= lookahead_ + 1) {
    for (std::uint32_t n = 0; n < input_count_; ++n) {
      const std::uint32_t slot = input_slots_[n];
      if ((config_.output_mask & speaker_bit(slot)) && outputs[slot] != nullptr) produced |= speaker_bit(slot);
    }
    return produced;
  }
  // blocks_in_ has already been incremented: with lookahead 4 and B = 256, the sixth call renders
  // samples 0..255.
  const std::uint64_t r0 = (blocks_in_ - lookahead_ - 2) * B;
  const std::uint64_t r1 = r0 + B;
  std::uint64_t pos = r0;
  const std::uint32_t qsize = static_cast<std::uint32_t>(queue_.size());
  while (pos < r1) {
    // Segments ending at or before pos are done; waiting first matters because on_start reuses
    // their slot and records.
    while (queue_count_ > 0 && queue_[queue_head_].seg.end <= pos) {
      await(queue_[queue_head_]);  // its slot and records are about to be reused
      queue_head_ = (queue_head_ + 1) % qsize;
      --queue_count_;
    }
    if (queue_count_ == 0) {
      copy_span(pos, static_cast<std::uint32_t>(r1 - pos), static_cast<std::uint32_t>(pos - r0), outputs, produced);
      break;
    }
    Segment& s = queue_[queue_head_];
    // The gap before the next segment passes through unchanged.
    if (s.seg.start > pos) {
      const std::uint64_t stop = std::min(r1, s.seg.start);
      copy_span(pos, static_cast<std::uint32_t>(stop - pos), static_cast<std::uint32_t>(pos - r0), outputs, produced);
      pos = stop;
      continue;
    }
    const std::uint64_t stop = std::min(r1, s.seg.end);
    // The head is the newest block and its end has not been scanned yet: it is not parsed, so its
    // span passes through.
    const bool pending = newest_pending_ && queue_count_ == 1;
    if (!pending) await(s);
    if (s.valid && !pending) {
      dematrix_span(s, pos, static_cast<std::uint32_t>(stop - pos), static_cast<std::uint32_t>(pos - r0), outputs,
                    produced);
    } else {
      copy_span(pos, static_cast<std::uint32_t>(stop - pos), static_cast<std::uint32_t>(pos - r0), outputs, produced);
    }
    pos = stop;
  }
  return produced;
}

}  // namespace arok
