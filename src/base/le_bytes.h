// Little-endian fields and PCM samples as the WAVE family stores them.
#pragma once

#include <cstdint>

namespace arok {

inline std::uint16_t read_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A signed 24-bit (bytes == 3) or 16-bit (otherwise) little-endian sample.
inline std::int32_t load_pcm_sample(const std::uint8_t* p, unsigned bytes) {
  if (bytes == 3) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
  }
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
  return static_cast<std::int32_t>(u ^ 0x8000u) - 0x8000;
}

}  // namespace arok
