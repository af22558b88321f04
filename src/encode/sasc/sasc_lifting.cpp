#include "encode/sasc/sasc_lifting.h"

#include <algorithm>
#include <array>
#include <limits>

namespace arok {
namespace {

constexpr std::array<std::int32_t, 16> kUpdateTaps = {-54,      928,     -7678,   40666,    -156853, 483108,
                                                      -1341966, 5176153, 5176153, -1341966, 483108,  -156853,
                                                      40666,    -7678,   928,     -54};
constexpr std::array<std::int32_t, 16> kPredictTaps = {
    -27, 464, -3839, 20333, -78427, 241554, -670983, 2588077, 2588077, -670983, 241554, -78427, 20333, -3839, 464, -27};
// The decoder delays its base branch by 15 samples and its enhancement
// branch by 8.
constexpr std::uint64_t kEvenDelay = 15;
constexpr std::uint64_t kOddDelay = 8;

std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// A 16-tap filter over its last 16 inputs, newest weighted by taps[15],
// truncating the Q23 sum toward zero: the decoder's filters, sample for
// sample.
class Filter {
 public:
  explicit Filter(const std::array<std::int32_t, 16>& taps) : taps_(taps) {}
  std::int64_t push(std::int32_t x) {
    history_[position_] = x;
    std::int64_t sum = 0;
    for (std::uint32_t k = 0; k < 16; ++k) sum += std::int64_t{taps_[k]} * history_[(position_ + 1 + k) & 15u];
    position_ = (position_ + 1) & 15u;
    return sum / 8388608;
  }

 private:
  const std::array<std::int32_t, 16>& taps_;
  std::array<std::int32_t, 16> history_{};
  std::uint32_t position_ = 0;
};

// Inverse of one synthesis stage. The synthesis emits, over the whole
// stream, y[0] = 0, y[2j + 1] = odd_j and y[2j + 2] = even_j, where
//   even_j = base_{j-15} + P(enh_{j-30..j-15})    (0 for j < 15)
//   odd_j  = enh_{j-8} - U(even_{j-23..j-8})      (0 for j < 8)
// so for a wanted y the streams follow sample by sample:
//   enh_i  = odd_{i+8} + U(even_{i-15..i})
//   base_i = even_{i+15} - P(enh_{i-15..i})
void analyse_stage(std::span<const std::int32_t> y, std::vector<std::int32_t>& base, std::vector<std::int32_t>& enh) {
  const std::uint64_t n = y.size() / 2;
  auto at = [&](std::uint64_t t) { return t < y.size() ? y[t] : 0; };
  auto even = [&](std::uint64_t j) { return j < kEvenDelay ? 0 : at(2 * j + 2); };
  auto odd = [&](std::uint64_t j) { return j < kOddDelay ? 0 : at(2 * j + 1); };
  Filter update(kUpdateTaps);
  Filter predict(kPredictTaps);
  base.resize(n);
  enh.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    enh[i] = wrap32(std::int64_t{odd(i + kOddDelay)} + update.push(even(i)));
    base[i] = wrap32(std::int64_t{even(i + kEvenDelay)} - predict.push(enh[i]));
  }
}

bool delayed(std::span<const std::int32_t> signal, std::uint64_t delay, std::uint64_t multiple,
             std::vector<std::int32_t>& out, std::string& error) {
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (delay > limit || signal.size() > limit) {
    error = "SASC lifting analysis: signal or delay too long";
    return false;
  }
  std::uint64_t total = delay + signal.size();
  total += (multiple - total % multiple) % multiple;
  out.assign(static_cast<std::size_t>(total), 0);
  std::copy(signal.begin(), signal.end(), out.begin() + static_cast<std::ptrdiff_t>(delay));
  return true;
}

}  // namespace

bool analyse_factor2(std::span<const std::int32_t> signal, std::uint64_t delay, std::vector<std::int32_t>& base,
                     std::vector<std::int32_t>& enhancement, std::string& error) {
  std::vector<std::int32_t> y;
  if (!delayed(signal, delay, 2, y, error)) return false;
  analyse_stage(y, base, enhancement);
  return true;
}

bool analyse_factor4(std::span<const std::int32_t> signal, std::uint64_t delay, std::vector<std::int32_t>& base,
                     std::vector<std::int32_t>& enhancement1, std::vector<std::int32_t>& enhancement2,
                     std::string& error) {
  std::vector<std::int32_t> y;
  if (!delayed(signal, delay, 4, y, error)) return false;
  std::vector<std::int32_t> mid;
  analyse_stage(y, mid, enhancement2);
  analyse_stage(mid, base, enhancement1);
  return true;
}

}  // namespace arok
