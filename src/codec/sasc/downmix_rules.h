// Downmix rule planner: which channel folds into which, in which order and
// with which default-coefficient slot, when a channel layout is folded into a
// smaller one. SASC reconstruction undoes exactly these folds, so the rule
// list and its order are part of the bitstream contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arok {

// Codec channel ids: 0..25 are SpeakerChannel values; 26/27 are a left/right
// pair, 28/29 a left/right pair of top channels, 30 the mono channel.
inline constexpr std::uint32_t kDownmixPairLeft = 26;
inline constexpr std::uint32_t kDownmixPairRight = 27;
inline constexpr std::uint32_t kDownmixTopLeft = 28;
inline constexpr std::uint32_t kDownmixTopRight = 29;
inline constexpr std::uint32_t kDownmixMono = 30;
inline constexpr std::uint32_t kDownmixMaxChannelId = 30;

inline constexpr std::uint32_t kDownmixSlotCount = 111;  // coefficient slots 0..110
inline constexpr std::size_t kDownmixMaxRules = 52;

struct DownmixRule {
  std::uint32_t source = 0;  // channel id mixed away
  std::uint32_t target = 0;  // channel id it is mixed into
  std::uint32_t slot = 0;    // default-coefficient slot 0..110

  friend bool operator==(const DownmixRule&, const DownmixRule&) = default;
};

// Plans the fold of source_mask into target_mask (bit i = channel id i).
// rules is cleared and reached set to 0 first. On success rules holds the
// ordered fold and reached == target_mask; on failure reached is 0 and rules
// must be ignored.
[[nodiscard]] bool plan_downmix_rules(std::uint32_t source_mask, std::uint32_t target_mask,
                                      std::vector<DownmixRule>& rules, std::uint32_t& reached);

}  // namespace arok
