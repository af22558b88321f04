/*
 * Runs the room reverberator one 32-sample sub-block at a time on a single float ring, addressed
 * relative to a base that moves forward. configure reduces every stored position modulo the ring,
 * binds each room pair's output table and decides whether the sixteen groups can run as one batch,
 * then clears the state. After start-up, process filters the cross-mixed feeds and reads the six
 * line outputs. It then runs the groups (reads before writes), sums group outputs and cross taps
 * into the active lines, writes those lines and advances the base by 32.
 */
#include "engine/upmix/room_reverberator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace arok {
namespace {

constexpr std::uint32_t kN = RoomReverberator::kSubBlock;

// A true modulo for negative values as well, e.g. v = -10 gives 94630.
std::uint32_t ring_position(std::int64_t v) {
  const std::int64_t m = RoomReverberator::kRingSize;
  return static_cast<std::uint32_t>(((v % m) + m) % m);
}

// Circular intervals [a, a + la) and [b, b + lb) intersect exactly when either start lies inside
// the other interval. For example, a = 94630, la = 32, b = 5 gives (5 + 94640 - 94630) % 94640 =
// 15 < 32, so true.
bool windows_overlap(std::uint32_t a, std::uint32_t la, std::uint32_t b, std::uint32_t lb) {
  const std::uint32_t m = RoomReverberator::kRingSize;
  return (b + m - a) % m < la || (a + m - b) % m < lb;
}

bool subnormal(float v) { return std::fpclassify(v) == FP_SUBNORMAL; }

}  // namespace

void RoomReverberator::configure(const RoomParameters& p, const std::array<std::int32_t, 3>& room_codes) {
  groups_ = p.groups;
  for (std::uint32_t g = 0; g < 16; ++g) {
    loop_read_[g] = ring_position(p.loop_read[g]);
    allpass_read_[g] = ring_position(p.allpass_read[g]);
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    cross_left_[i] = ring_position(p.cross_left[i]);
    cross_right_[i] = ring_position(p.cross_right[i]);
  }
  cross_mix_ = p.cross_mix;
  b0_ = p.in_b0;
  b1_ = p.in_b1;
  a1_ = p.in_a1;
  // A zero or negative P means no start-up delay. P = 100 gives 3 silent sub-blocks (floor
  // division).
  startup_ = p.feed_delay > 0 ? static_cast<std::uint32_t>(p.feed_delay) / kN : 0;
  for (std::uint32_t j = 0; j < 3; ++j) {
    const std::int32_t code = room_codes[j];
    pair_active_[j] = code >= 1 && code <= 3;
    pair_table_[j] = pair_active_[j] ? p.tables[static_cast<std::size_t>(code - 1)] : RoomOutputTable{};
    // A line is read D + 16 samples after it was written.
    const std::int64_t d = ring_position(pair_table_[j].delay);
    // Modulo the ring this equals left_line(j) - 16 - D. For example, j = 0 and D = 0 give 89480,
    // which is 16 below left_line(0) = 89496; an inactive pair has D = 0.
    line_read_[j] = ring_position(static_cast<std::int64_t>(2064) * j - d + 184120);
  }
  // Batch the groups only when no group's loop or allpass read overlaps any
  // group write window (true for every stored set: reads trail their writes).
  batch_groups_ = true;
  for (std::uint32_t g = 0; g < 16 && batch_groups_; ++g) {
    // The loop read spans 64 samples because run_groups uses x[26..63]; the allpass read spans one
    // sub-block.
    const std::uint32_t reads[2][2] = {{loop_read_[g], 64}, {allpass_read_[g], kN}};
    for (const auto& rd : reads)
      for (std::uint32_t h = 0; h < 16; ++h)
        for (std::uint32_t w : {w0(h), w1(h), w2(h)})
          if (windows_overlap(rd[0], rd[1], w, kN)) batch_groups_ = false;
  }
  // Configure always ends in a full state clear, so reconfiguring restarts the start-up silence.
  reset();
}

void RoomReverberator::reset() {
  ring_.fill(0.0f);
  base_ = 0;
  started_ = 0;
  in_u1_.fill(0.0f);
  in_y1_.fill(0.0f);
  lowpass_.fill(0.0f);
}

void RoomReverberator::read(std::uint32_t pos, std::uint32_t n, float* dst) const {
  // pos must be below kRingSize, so one subtraction wraps it; n must not exceed kRingSize because
  // the copy splits at most once.
  std::uint32_t start = base_ + pos;
  if (start >= kRingSize) start -= kRingSize;
  const std::uint32_t first = std::min(n, kRingSize - start);
  std::memcpy(dst, ring_.data() + start, first * sizeof(float));
  if (first < n) std::memcpy(dst + first, ring_.data(), (n - first) * sizeof(float));
}

void RoomReverberator::write(std::uint32_t pos, const float* src) {
  std::uint32_t start = base_ + pos;
  if (start >= kRingSize) start -= kRingSize;
  const std::uint32_t first = std::min(kN, kRingSize - start);
  std::memcpy(ring_.data() + start, src, first * sizeof(float));
  if (first < kN) std::memcpy(ring_.data(), src + first, (kN - first) * sizeof(float));
}

template <std::uint32_t Count>
void RoomReverberator::run_groups(std::uint32_t first, const float* in_left, const float* in_right) {
  float x[Count][64], y[Count][kN];
  // Every read of the batch happens before any write, so within a batch no group sees another's
  // writes from this sub-block.
  for (std::uint32_t j = 0; j < Count; ++j) {
    read(loop_read_[first + j], 64, x[j]);
    read(allpass_read_[first + j], kN, y[j]);
  }

  // Low-pass branch, r0 (X[29+k] + X[30+k]) + r1 v(k-1); the groups' chains
  // run side by side.
  float s[kN][Count], v[Count][kN], r0[Count], r1[Count], state[Count];
  for (std::uint32_t j = 0; j < Count; ++j) {
    r0[j] = groups_[first + j][0];
    r1[j] = groups_[first + j][1];
    state[j] = lowpass_[first + j];
  }
  for (std::uint32_t j = 0; j < Count; ++j)
    for (std::uint32_t k = 0; k < kN; ++k) s[k][j] = r0[j] * (x[j][29 + k] + x[j][30 + k]);
  // Sample index outer and group inner: each group's recursion stays in order while the groups
  // advance side by side.
  for (std::uint32_t k = 0; k < kN; ++k)
    for (std::uint32_t j = 0; j < Count; ++j) {
      state[j] = s[k][j] + r1[j] * state[j];
      v[j][k] = state[j];
    }
  for (std::uint32_t j = 0; j < Count; ++j) lowpass_[first + j] = state[j];

  float o[Count][kN], ap_in[Count][kN], ap_out[Count][kN], in[2][kN];
  std::memcpy(in[0], in_left, sizeof in[0]);
  std::memcpy(in[1], in_right, sizeof in[1]);
  for (std::uint32_t j = 0; j < Count; ++j) {
    const std::array<float, 12>& r = groups_[first + j];
    const float r2 = r[2], r3 = r[3], r4 = r[4], r5 = r[5], r6 = r[6], r7 = r[7], r8 = r[8], r9 = r[9];
    const float r10 = r[10], direct_y = r[10] * r[11];
    // Groups 0..7 take the left feed, 8..15 the right feed.
    const float* feed = in[first + j < 8 ? 0 : 1];
    const float* xj = x[j];
    const float* yj = y[j];
    const float* vj = v[j];
    for (std::uint32_t k = 0; k < kN; ++k) {
      const float t = r2 * vj[k] + r3 * xj[26 + k] + r4 * xj[27 + k] + r5 * xj[28 + k] + r6 * xj[29 + k] +
                      r7 * xj[30 + k] + r8 * xj[31 + k] + r9 * xj[32 + k];
      o[j][k] = t + direct_y * yj[k];
      ap_in[j][k] = t + feed[k] + r10 * yj[k];
      ap_out[j][k] = r10 * ap_in[j][k] - yj[k];
    }
  }
  // Kept for process, which mixes group outputs into the lines after all groups have run.
  for (std::uint32_t j = 0; j < Count; ++j) std::memcpy(group_out_[first + j].data(), o[j], sizeof o[j]);
  for (std::uint32_t j = 0; j < Count; ++j) {
    const std::uint32_t g = first + j;
    write(w0(g), o[j]);
    write(w1(g), ap_in[j]);
    write(w2(g), ap_out[j]);
  }
}

void RoomReverberator::process(const float* feed_left, const float* feed_right, Outputs& out) {
  // started_ stops at startup_, so it never overflows; ring, filters and base stay untouched while
  // silent.
  if (started_ < startup_) {
    ++started_;
    for (auto& o : out) o.fill(0.0f);
    return;
  }

  // Cross-mix and first-order input filter.
  float yl[kN], yr[kN];
  {
    // Filter state lives in locals for the loop and is stored back afterwards; y = b0 u + b1 u[-1]
    // - a1 y[-1] per side.
    float u1l = in_u1_[0], y1l = in_y1_[0], u1r = in_u1_[1], y1r = in_y1_[1];
    for (std::uint32_t k = 0; k < kN; ++k) {
      const float ul = feed_left[k] + cross_mix_ * feed_right[k];
      const float ur = feed_right[k] + cross_mix_ * feed_left[k];
      y1l = b0_ * ul + b1_ * u1l - a1_ * y1l;
      y1r = b0_ * ur + b1_ * u1r - a1_ * y1r;
      u1l = ul;
      u1r = ur;
      yl[k] = y1l;
      yr[k] = y1r;
    }
    in_u1_ = {u1l, u1r};
    in_y1_ = {y1l, y1r};
  }

  // Line outputs leave before this sub-block writes anything.
  for (std::uint32_t j = 0; j < 3; ++j) {
    auto& left = out[2 * j];
    auto& right = out[2 * j + 1];
    if (!pair_active_[j]) {
      left.fill(0.0f);
      right.fill(0.0f);
      continue;
    }
    const float gout = pair_table_[j].gain_out;
    // The right line is read 1032 samples after the left one, matching right_line(j) -
    // left_line(j) = 1032.
    std::uint32_t right_pos = line_read_[j] + 1032;
    if (right_pos >= kRingSize) right_pos -= kRingSize;
    read(line_read_[j], kN, left.data());
    read(right_pos, kN, right.data());
    for (std::uint32_t k = 0; k < kN; ++k) {
      left[k] = gout * left[k];
      right[k] = gout * right[k];
    }
  }

  if (batch_groups_) {
    run_groups<16>(0, yl, yr);
  } else {
    // Unbatched, the groups run in the order 0, 8, 1, 9, ..., so a later group can read what an
    // earlier one wrote this sub-block.
    for (std::uint32_t i = 0; i < 8; ++i) {
      run_groups<1>(i, yl, yr);
      run_groups<1>(8 + i, yl, yr);
    }
  }
  float acc_l[3][kN] = {}, acc_r[3][kN] = {};
  for (std::uint32_t i = 0; i < 8; ++i) {
    for (std::uint32_t j = 0; j < 3; ++j) {
      if (!pair_active_[j]) continue;
      // Per group pair i, gains[4i] weights left group i and gains[4i+3] right group 8 + i;
      // gains[4i+1] and gains[4i+2] weight the cross taps below.
      const float tl = pair_table_[j].gains[4 * i];
      const float tr = pair_table_[j].gains[4 * i + 3];
      const float* ol = group_out_[i].data();
      const float* orr = group_out_[8 + i].data();
      for (std::uint32_t k = 0; k < kN; ++k) acc_l[j][k] += tl * ol[k];
      for (std::uint32_t k = 0; k < kN; ++k) acc_r[j][k] += tr * orr[k];
    }
  }

  // Cross taps: each group's output of 64 samples earlier into the other side.
  float c[kN];
  // These reads come after run_groups, so where a cross position overlaps a group write window
  // they see this sub-block's writes.
  for (std::uint32_t i = 0; i < 8; ++i) {
    read(cross_right_[i], kN, c);
    for (std::uint32_t j = 0; j < 3; ++j) {
      if (!pair_active_[j]) continue;
      const float t = pair_table_[j].gains[4 * i + 1];
      for (std::uint32_t k = 0; k < kN; ++k) acc_l[j][k] += t * c[k];
    }
    read(cross_left_[i], kN, c);
    for (std::uint32_t j = 0; j < 3; ++j) {
      if (!pair_active_[j]) continue;
      const float t = pair_table_[j].gains[4 * i + 2];
      for (std::uint32_t k = 0; k < kN; ++k) acc_r[j][k] += t * c[k];
    }
  }

  for (std::uint32_t j = 0; j < 3; ++j) {
    if (!pair_active_[j]) continue;  // an inactive line stays all zero
    write(left_line(j), acc_l[j]);
    write(right_line(j), acc_r[j]);
  }

  // 94640 is not a multiple of 32, so the base takes unaligned values, e.g. 94624 + 32 wraps to
  // 16; the split copies in read and write cope with that.
  base_ += kN;
  if (base_ >= kRingSize) base_ -= kRingSize;
}

// Checks the persistent state only; the per-sub-block group_out_ scratch is not examined.
bool RoomReverberator::has_subnormal_state() const {
  for (float v : ring_)
    if (subnormal(v)) return true;
  for (float v : in_u1_)
    if (subnormal(v)) return true;
  for (float v : in_y1_)
    if (subnormal(v)) return true;
  for (float v : lowpass_)
    if (subnormal(v)) return true;
  return false;
}

}  // namespace arok
