// Per-channel-id shape of bed-channel downmix data and other small tables
// shared by the schema reader and writer.
#pragma once

#include <cstdint>

namespace arok {

// How the downmix data of a channel-bed channel is laid out for its id.
struct DownmixShape {
  bool mono_top = false;    // id 12: two mono-top entries
  bool stereo_top = false;  // ids 28, 29: two stereo-top entries
  bool gain0 = false;
  bool gain1 = false;
  uint32_t layout_independent_gains = 0;  // list length, 0: no list
};

constexpr DownmixShape downmix_shape(uint32_t id) {
  DownmixShape s;
  if (id == 12) {
    s.mono_top = true;
    return s;
  }
  if (id == 28 || id == 29) {
    s.stereo_top = true;
    return s;
  }
  if (id == 3 || id == 20 || id >= 30) return s;
  s.gain0 = true;
  s.gain1 = id <= 2 || (id >= 4 && id <= 8) || id == 18 || id == 19 || id == 26 || id == 27;
  if (id == 4 || id == 5 || id == 26 || id == 27) s.layout_independent_gains = 2;
  else if ((id >= 6 && id <= 8) || (id >= 15 && id <= 17)) s.layout_independent_gains = 1;
  return s;
}

// Gains of a mono-top entry by kind (0 for the invalid kind 3).
constexpr uint32_t mono_top_gain_count(uint32_t kind) { return kind == 0 ? 4 : kind == 1 ? 3 : kind == 2 ? 1 : 0; }
// Gains of a stereo-top entry by kind (0 for the invalid kind 1).
constexpr uint32_t stereo_top_gain_count(uint32_t kind) { return kind == 0 ? 2 : (kind == 2 || kind == 3) ? 1 : 0; }

// Scene-bed component count by its two code bits (0 for the invalid a=b=1).
constexpr uint32_t scene_component_count(uint32_t a, uint32_t b) {
  return (a == 0 && b == 0) ? 4 : (a == 1 && b == 0) ? 9 : (a == 0 && b == 1) ? 16 : 0;
}

// Largest payload-header prefix (i = 1 + unary).
inline constexpr uint32_t kMaxPayloadLengthPrefix = 56;
// Bound of the 2-bit-group values of EXT PDUs before a further group.
inline constexpr uint32_t kTwoBitGroupLimit = (1u << 30) - 1;

}  // namespace arok
