// The upmixer's parameter sets (resource 101): byte layout and loading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace arok {

inline constexpr std::size_t kUpmixSetBytes = 23856;
inline constexpr std::size_t kUpmixSetCount = 8;
inline constexpr std::size_t kUpmixResourceBytes = kUpmixSetBytes * kUpmixSetCount;  // 190,848

// Byte offsets of the fields inside one set (little endian, floats single precision).
namespace upmix_offset {
inline constexpr std::size_t kMarker = 0;
inline constexpr std::size_t kFeedGains = 8;       // front gain, rear gain
inline constexpr std::size_t kDirectStartup = 16;  // int32 samples
inline constexpr std::size_t kPrefilter = 20;      // b0 b1 b2 a1 a2
inline constexpr std::size_t kFeedDelay = 40;      // int32 P
inline constexpr std::size_t kRoomGroups = 72;     // 16 x 12 floats
inline constexpr std::size_t kLoopRead = 840;      // 16 x int32 N(g)
inline constexpr std::size_t kAllpassRead = 904;   // 16 x int32 M(g)
inline constexpr std::size_t kCrossLeft = 968;     // 8 x int32 XL(i)
inline constexpr std::size_t kCrossRight = 1000;   // 8 x int32 XR(i)
inline constexpr std::size_t kCrossMix = 1032;     // float a
inline constexpr std::size_t kInputFilter = 1036;  // b0 b1 a1
inline constexpr std::size_t kTapTables = 12904;   // 3 tables
inline constexpr std::size_t kTapTableStride = 3472;
inline constexpr std::size_t kOutputTables = 23328;  // 3 room output tables
inline constexpr std::size_t kOutputTableStride = 136;
inline constexpr std::size_t kRouting = 23736;  // UpmixRouting, 120 bytes
}  // namespace upmix_offset

inline constexpr std::size_t kSparseTapCount = 196;  // 0..97 left, 98..195 right

struct SparseTap {
  std::int32_t offset = 0;  // history-ring offset
  float gain = 0.0f;
};
using SparseTapTable = std::array<SparseTap, kSparseTapCount>;

struct RoomOutputTable {
  std::array<float, 32> gains{};  // T[4i..4i+3] per group pair i
  std::int32_t delay = 0;         // D
  float gain_out = 0.0f;          // gout
};

// The room fields of a set.
struct RoomParameters {
  std::array<std::array<float, 12>, 16> groups{};  // r0..r11 per group
  std::array<std::int32_t, 16> loop_read{};        // N(g)
  std::array<std::int32_t, 16> allpass_read{};     // M(g)
  std::array<std::int32_t, 8> cross_left{};        // XL(i)
  std::array<std::int32_t, 8> cross_right{};       // XR(i)
  float cross_mix = 0.0f;                          // a
  float in_b0 = 0.0f, in_b1 = 0.0f, in_a1 = 0.0f;  // input filter
  std::int32_t feed_delay = 0;                     // P
  std::array<RoomOutputTable, 3> tables{};
};

struct UpmixRouting {
  std::array<std::int32_t, 3> front{};  // tap table 1..3 of front pair k, 0 = none
  std::array<std::int32_t, 3> rear{};   // tap table of rear pair k
  std::array<std::int32_t, 3> room{};   // output table 1..3 (table 0..2) of room pair k, 0 = none
  float w_side = 0.0f, w_cs = 0.0f, w_back = 0.0f;
  std::array<float, 18> gains{};  // G0..G17
};

// One set, decoded. `bytes` is the engine's own copy of the raw set.
struct UpmixParameterSet {
  std::array<std::uint8_t, kUpmixSetBytes> bytes{};
  float front_gain = 0.0f, rear_gain = 0.0f;
  std::int32_t direct_startup = 0;
  std::array<float, 5> prefilter{};  // b0 b1 b2 a1 a2
  RoomParameters room;
  std::array<SparseTapTable, 3> taps{};
  UpmixRouting routing;
};

// Set index for a source type (1 stereo, 2 surround) and room preset; presets
// above 3 use preset 3.
std::uint32_t upmix_parameter_set_index(std::uint32_t source_type, std::uint32_t room_preset);

// Copies set `index` out of the resource, decodes it and stamps the "loaded
// and ready" marker (0x01, 0xA5) into the copy. False when the resource does
// not have exactly 190,848 bytes or the index is out of range.
[[nodiscard]] bool load_upmix_parameter_set(std::span<const std::uint8_t> resource, std::uint32_t index,
                                            UpmixParameterSet& out);

// Decodes the fields of one raw set (used by load_upmix_parameter_set).
void decode_upmix_parameter_set(std::span<const std::uint8_t, kUpmixSetBytes> raw, UpmixParameterSet& out);

}  // namespace arok
