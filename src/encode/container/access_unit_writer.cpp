/*
 * Builds access-unit segments: a fixed four-byte sync word and the key in clear, then a varint id,
 * a varint length and the payload, each byte XORed with the key by one running counter. The
 * counter starts at 0 after the key and carries from the header into the payload, so a reader must
 * descramble in the same order.
 */
#include "encode/container/access_unit_writer.h"

namespace arok {

void append_scrambled_varint(std::vector<std::uint8_t>& out, std::uint32_t value, const SegmentKey& key,
                             std::uint32_t& n, unsigned min_bytes) {
  // Counts the 7-bit groups the value needs: 300 needs 2 (300 >> 7 is 2, 300 >> 14 is 0); five
  // groups cover all 32 bits.
  unsigned groups = 1;
  while (groups < 5 && (value >> (7 * groups)) != 0) ++groups;
  if (min_bytes > groups) groups = min_bytes > 5 ? 5 : min_bytes;
  for (unsigned i = groups; i-- > 0;) {
    const unsigned shift = 7 * i;
    std::uint8_t byte = static_cast<std::uint8_t>(shift < 32 ? (value >> shift) & 0x7F : 0);
    // Every group but the last has the continuation bit set, so before scrambling the last byte is
    // the only one below 0x80.
    if (i != 0) byte |= 0x80;
    out.push_back(static_cast<std::uint8_t>(byte ^ key[n & 3]));
    ++n;
  }
}

void append_segment(std::vector<std::uint8_t>& out, std::uint32_t id, std::span<const std::uint8_t> payload,
                    const SegmentKey& key) {
  out.insert(out.end(), {0xB7, 0xEC, 0x0D, 0xED});
  out.insert(out.end(), key.begin(), key.end());
  // Header and payload share this counter, so payload byte k uses key[(header bytes + k) mod 4].
  std::uint32_t n = 0;
  append_scrambled_varint(out, id, key, n);
  append_scrambled_varint(out, static_cast<std::uint32_t>(payload.size()), key, n);
  out.reserve(out.size() + payload.size());
  for (std::uint8_t b : payload) {
    out.push_back(static_cast<std::uint8_t>(b ^ key[n & 3]));
    ++n;
  }
}

std::vector<std::uint8_t> frame_access_unit(std::span<const std::uint8_t> blob, const SegmentKey& key) {
  std::vector<std::uint8_t> out;
  append_segment(out, 1, blob, key);
  return out;
}

SegmentKey access_unit_key(std::uint32_t index) {
  // A simple mixing step: keys differ between neighbouring access units and
  // are rarely zero, so a missing descrambling step cannot go unnoticed.
  std::uint32_t x = index * 0x9E3779B9u + 0x7F4A7C15u;
  // Each xor-shift folds high bits into low ones; the result's four bytes form the key, low byte
  // first.
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
          static_cast<std::uint8_t>(x >> 24)};
}

}  // namespace arok
