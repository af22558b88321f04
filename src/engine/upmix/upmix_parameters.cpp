/*
 * Decodes one raw upmix parameter set from little-endian bytes into typed fields at the fixed
 * upmix_offset positions, and selects and loads one set from the eight-set resource. Values are
 * assembled byte by byte and floats are bit-copied through memcpy, so neither host byte order nor
 * source alignment matters.
 */
#include "engine/upmix/upmix_parameters.h"

#include <algorithm>
#include <cstring>

namespace arok {
namespace {

std::int32_t get_i32(const std::uint8_t* p, std::size_t off) {
  // Little-endian assembly in unsigned arithmetic, then a cast to signed, so the top bit becomes
  // the sign.
  const std::uint32_t u = static_cast<std::uint32_t>(p[off]) | (static_cast<std::uint32_t>(p[off + 1]) << 8) |
                          (static_cast<std::uint32_t>(p[off + 2]) << 16) |
                          (static_cast<std::uint32_t>(p[off + 3]) << 24);
  return static_cast<std::int32_t>(u);
}

float get_f32(const std::uint8_t* p, std::size_t off) {
  const auto u = static_cast<std::uint32_t>(get_i32(p, off));
  float f;
  // Bit-for-bit reinterpretation; no numeric conversion happens.
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

std::uint32_t upmix_parameter_set_index(std::uint32_t source_type, std::uint32_t room_preset) {
  // Every source type other than 2, including 0, selects the first group of four sets. For
  // example, type 2 with preset 5 gives 4 + 3 = 7.
  const std::uint32_t group = source_type == 2 ? 1 : 0;
  return 4 * group + std::min<std::uint32_t>(room_preset, 3);
}

void decode_upmix_parameter_set(std::span<const std::uint8_t, kUpmixSetBytes> raw, UpmixParameterSet& out) {
  namespace o = upmix_offset;
  const std::uint8_t* p = raw.data();
  // The whole raw set is copied first, so `bytes` also keeps fields that are not decoded.
  std::memcpy(out.bytes.data(), p, kUpmixSetBytes);
  out.front_gain = get_f32(p, o::kFeedGains);
  out.rear_gain = get_f32(p, o::kFeedGains + 4);
  out.direct_startup = get_i32(p, o::kDirectStartup);
  for (std::size_t i = 0; i < 5; ++i) out.prefilter[i] = get_f32(p, o::kPrefilter + 4 * i);

  RoomParameters& room = out.room;
  room.feed_delay = get_i32(p, o::kFeedDelay);
  for (std::size_t g = 0; g < 16; ++g) {
    for (std::size_t i = 0; i < 12; ++i) room.groups[g][i] = get_f32(p, o::kRoomGroups + 48 * g + 4 * i);
    room.loop_read[g] = get_i32(p, o::kLoopRead + 4 * g);
    room.allpass_read[g] = get_i32(p, o::kAllpassRead + 4 * g);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    room.cross_left[i] = get_i32(p, o::kCrossLeft + 4 * i);
    room.cross_right[i] = get_i32(p, o::kCrossRight + 4 * i);
  }
  room.cross_mix = get_f32(p, o::kCrossMix);
  room.in_b0 = get_f32(p, o::kInputFilter);
  room.in_b1 = get_f32(p, o::kInputFilter + 4);
  room.in_a1 = get_f32(p, o::kInputFilter + 8);
  for (std::size_t t = 0; t < 3; ++t) {
    // Each output table holds 32 gains, then the delay at +128 and gain_out at +132, within a
    // stride of 136 bytes.
    const std::size_t base = o::kOutputTables + o::kOutputTableStride * t;
    for (std::size_t i = 0; i < 32; ++i) room.tables[t].gains[i] = get_f32(p, base + 4 * i);
    room.tables[t].delay = get_i32(p, base + 128);
    room.tables[t].gain_out = get_f32(p, base + 132);
  }

  for (std::size_t t = 0; t < 3; ++t) {
    const std::size_t base = o::kTapTables + o::kTapTableStride * t;
    for (std::size_t i = 0; i < kSparseTapCount; ++i) {
      // Each tap is an 8-byte pair (int32 offset, float gain); 196 taps fill 1568 bytes of the
      // table stride.
      out.taps[t][i].offset = get_i32(p, base + 8 * i);
      out.taps[t][i].gain = get_f32(p, base + 8 * i + 4);
    }
  }

  UpmixRouting& r = out.routing;
  // Routing layout: front codes at +0, rear at +12, room at +24, the three weights at +36..+44,
  // and 18 gains from +48 to the end of the 120 bytes.
  for (std::size_t k = 0; k < 3; ++k) {
    r.front[k] = get_i32(p, o::kRouting + 4 * k);
    r.rear[k] = get_i32(p, o::kRouting + 12 + 4 * k);
    r.room[k] = get_i32(p, o::kRouting + 24 + 4 * k);
  }
  r.w_side = get_f32(p, o::kRouting + 36);
  r.w_cs = get_f32(p, o::kRouting + 40);
  r.w_back = get_f32(p, o::kRouting + 44);
  for (std::size_t i = 0; i < 18; ++i) r.gains[i] = get_f32(p, o::kRouting + 48 + 4 * i);
}

bool load_upmix_parameter_set(std::span<const std::uint8_t> resource, std::uint32_t index, UpmixParameterSet& out) {
  // On rejection `out` is left unmodified.
  if (resource.size() != kUpmixResourceBytes || index >= kUpmixSetCount) return false;
  decode_upmix_parameter_set(resource.subspan(kUpmixSetBytes * index).first<kUpmixSetBytes>(), out);
  // Stamped after decoding, so only the copy carries the marker, never the resource.
  out.bytes[0] = 0x01;
  out.bytes[1] = 0xA5;
  return true;
}

}  // namespace arok
