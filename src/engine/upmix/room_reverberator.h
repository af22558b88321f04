// Room reverberator: the diffuse "room" part of the upmixer's generated
// channels. Sixteen feedback groups (comb with damping filter and allpass in
// the loop; eight fed from the left feed, eight from the right) are mixed with
// fixed signs into six delay lines, all held in one ring.
#pragma once

#include <array>
#include <cstdint>

#include "engine/upmix/upmix_parameters.h"

namespace arok {

class RoomReverberator {
 public:
  static constexpr std::uint32_t kRingSize = 94640;
  static constexpr std::uint32_t kSubBlock = 32;

  // Room outputs of one sub-block: index 2 j + side, i.e. R0L, R0R, R1L, R1R, R2L, R2R.
  using Outputs = std::array<std::array<float, kSubBlock>, 6>;

  // Binds the parameters and, per room pair j, its output table: code k in
  // 1..3 selects table k - 1, any other code an all-zero table (silent pair).
  // Clears all state (ring, filters, base, start-up counter).
  void configure(const RoomParameters& params, const std::array<std::int32_t, 3>& room_codes);
  void reset();

  // One 32-sample sub-block. During the first floor(P / 32) sub-blocks after
  // configure/reset the outputs are zero and no state changes.
  void process(const float* feed_left, const float* feed_right, Outputs& out);

  std::uint32_t base() const { return base_; }
  std::uint32_t startup_sub_blocks() const { return startup_; }
  // True when any value of the state is a subnormal float.
  [[nodiscard]] bool has_subnormal_state() const;

 private:
  void read(std::uint32_t pos, std::uint32_t n, float* dst) const;
  void write(std::uint32_t pos, const float* src);
  // Runs groups [first, first + Count): all their reads, then all their
  // writes. Used for all 16 at once when no group reads what another group
  // writes in the same sub-block (then the order cannot matter), else one by one.
  template <std::uint32_t Count>
  void run_groups(std::uint32_t first, const float* in_left, const float* in_right);

  // Fixed write positions.
  static constexpr std::uint32_t w0(std::uint32_t g) { return 148 + 5528 * g; }
  static constexpr std::uint32_t w1(std::uint32_t g) { return w0(g) + 1248; }
  static constexpr std::uint32_t w2(std::uint32_t g) { return w0(g) + 5396; }
  static constexpr std::uint32_t left_line(std::uint32_t j) { return 89496 + 2064 * j; }
  static constexpr std::uint32_t right_line(std::uint32_t j) { return (90528 + 2064 * j) % kRingSize; }

  std::array<float, kRingSize> ring_{};
  std::uint32_t base_ = 0;
  std::uint32_t started_ = 0;  // sub-blocks seen during start-up
  std::uint32_t startup_ = 0;  // floor(P / 32)

  // Parameters with positions reduced modulo the ring.
  std::array<std::array<float, 12>, 16> groups_{};
  std::array<std::uint32_t, 16> loop_read_{};
  std::array<std::uint32_t, 16> allpass_read_{};
  std::array<std::uint32_t, 8> cross_left_{};
  std::array<std::uint32_t, 8> cross_right_{};
  float cross_mix_ = 0.0f, b0_ = 0.0f, b1_ = 0.0f, a1_ = 0.0f;
  std::array<RoomOutputTable, 3> pair_table_{};  // table bound to room pair j
  std::array<bool, 3> pair_active_{};
  std::array<std::uint32_t, 3> line_read_{};  // left line read position of pair j

  // Filter states.
  std::array<float, 2> in_u1_{}, in_y1_{};
  std::array<float, 16> lowpass_{};
  bool batch_groups_ = false;
  std::array<std::array<float, kSubBlock>, 16> group_out_{};  // o of each group, this sub-block
};

}  // namespace arok
