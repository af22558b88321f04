// A small in-memory IR bank for tests: any geometry, any sample values.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace arok::test {

struct BankSpec {
  std::uint32_t version = 1;
  std::uint32_t rate = 48000;
  std::uint32_t length = 64;
  std::uint32_t variants = 1;
  std::uint32_t rooms = 1;
  std::uint32_t banks = 1;
  std::vector<std::uint32_t> ids = {0, 1, 2, 3, 4, 5, 9, 10, 13, 14};
  // value(bank, room, variant, channel index, ear, sample)
  std::function<float(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> value =
      [](auto...) { return 0.0f; };
};

inline void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes the bank format independently of the reader: ears interleaved in
// 32-sample blocks, entries in (bank, room, variant, channel) order.
inline std::vector<std::uint8_t> make_bank(const BankSpec& s) {
  const std::size_t c = s.ids.size();
  const std::size_t entry_floats = 2 * std::size_t{s.length};
  std::vector<std::uint8_t> b(80 + std::size_t{s.banks} * s.rooms * s.variants * c * entry_floats * 4, 0);
  std::memcpy(b.data(), "KOROHPIR", 8);
  put_le32(b, 8, s.version);
  put_le32(b, 12, s.rate);
  put_le32(b, 16, s.length);
  put_le32(b, 20, static_cast<std::uint32_t>(c));
  put_le32(b, 24, s.variants);
  put_le32(b, 28, s.rooms);
  put_le32(b, 32, s.banks);
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < c && i < 10; ++i) {
    mask |= 1u << (s.ids[i] & 31);
    put_le32(b, 40 + 4 * i, s.ids[i]);
  }
  put_le32(b, 36, mask);
  std::size_t at = 80;
  for (std::uint32_t bank = 0; bank < s.banks; ++bank)
    for (std::uint32_t room = 0; room < s.rooms; ++room)
      for (std::uint32_t v = 0; v < s.variants; ++v)
        for (std::uint32_t ch = 0; ch < c; ++ch) {
          for (std::uint32_t blk = 0; blk < s.length / 32; ++blk)
            for (std::uint32_t ear = 0; ear < 2; ++ear)
              for (std::uint32_t k = 0; k < 32; ++k, at += 4)
                put_le32(b, at, std::bit_cast<std::uint32_t>(s.value(bank, room, v, ch, ear, blk * 32 + k)));
        }
  return b;
}

}  // namespace arok::test
