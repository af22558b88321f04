#include "engine/carrier_reception.h"
#include "layout/carrier_layout_ids.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace arok {
namespace {

constexpr std::uint64_t kMaxWordBits = 32ull * kMaxBlockWords;

inline std::uint32_t low_mask(std::uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

// The payload's words plus two zero words for readers that look ahead, and
// room for the packer's last eight-byte stores.
constexpr std::uint32_t kMaxPayloadWords = (kMaxCarrierBlock * 14 + 31) / 32 + 6;

// MSB-first bit writer into a byte stream, without a branch per field: the
// `pending` (< 8) bits not yet whole bytes sit in the low bits of `acc`, and
// every put stores eight bytes of which only the whole ones are kept, so one
// put takes up to 56 bits.
class ByteStreamWriter {
 public:
  explicit ByteStreamWriter(unsigned char* out) : out_(out) {}

  // 1 <= bits <= 56; `chunk` has no bits above them.
  void put(std::uint64_t chunk, std::uint32_t bits) {
    acc_ = (acc_ << bits) | chunk;
    pending_ += bits;
    store(acc_ << (64 - pending_));
    at_ += pending_ >> 3;
    pending_ &= 7;
  }

  // The pending bits, then zeros through sixteen bytes.
  void finish() {
    store(pending_ > 0 ? acc_ << (64 - pending_) : 0);
    const std::uint64_t zero = 0;
    std::memcpy(out_ + at_ + 8, &zero, 8);
  }

 private:
  void store(std::uint64_t left_aligned) {
    if constexpr (std::endian::native == std::endian::little) left_aligned = __builtin_bswap64(left_aligned);
    std::memcpy(out_ + at_, &left_aligned, 8);
  }

  unsigned char* out_;
  std::size_t at_ = 0;
  std::uint64_t acc_ = 0;
  std::uint32_t pending_ = 0;
};

// Packs a block's logical bit stream from position 48 on into 32-bit words,
// MSB first: bits f-1..3 of samples 0..15, then bits f-1..0 of every later
// sample with the guard bit (bit 0 of every 16th sample) left out. Returns
// the number of payload bits; the two words after the last are zero.
// `words` holds kMaxPayloadWords.
std::uint64_t pack_payload(const std::int32_t* s, std::uint32_t length, std::uint32_t f, std::uint32_t* words) {
  ByteStreamWriter out(reinterpret_cast<unsigned char*>(words));
  auto u = [s](std::uint32_t i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(s[i])); };
  const std::uint32_t head = length < 16 ? length : 16;
  const std::uint64_t m3 = low_mask(f - 3), m1 = low_mask(f - 1), m0 = low_mask(f);
  // Four samples a put: at most 4 * 14 bits.
  auto four = [&](std::uint32_t i, std::uint64_t first) {
    return (first << (3 * f)) | ((u(i + 1) & m0) << (2 * f)) | ((u(i + 2) & m0) << f) | (u(i + 3) & m0);
  };
  if (f > 3) {
    std::uint32_t i = 0;
    for (; i + 4 <= head; i += 4) {
      const std::uint32_t w = f - 3;
      out.put((((u(i) >> 3) & m3) << (3 * w)) | (((u(i + 1) >> 3) & m3) << (2 * w)) | (((u(i + 2) >> 3) & m3) << w) |
                  ((u(i + 3) >> 3) & m3),
              4 * w);
    }
    for (; i < head; ++i) out.put((u(i) >> 3) & m3, f - 3);
  }
  std::uint32_t g = 16;
  for (; g + 16 <= length; g += 16) {
    out.put(four(g, (u(g) >> 1) & m1), 4 * f - 1);
    for (std::uint32_t i = g + 4; i < g + 16; i += 4) out.put(four(i, u(i) & m0), 4 * f);
  }
  if (g < length) {
    out.put((u(g) >> 1) & m1, f - 1);
    for (std::uint32_t i = g + 1; i < length; ++i) out.put(u(i) & m0, f);
  }
  out.finish();
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * f - (length - 1) / 16 - 48;
  // The byte stream as host words: the first byte is a word's top byte.
  const std::uint32_t used = static_cast<std::uint32_t>((bits + 31) / 32) + 2;
  if constexpr (std::endian::native == std::endian::little)
    for (std::uint32_t w = 0; w < used; ++w) words[w] = __builtin_bswap32(words[w]);
  return bits;
}

// Field reader over packed payload words; refuses reads past the payload.
class PayloadReader {
 public:
  PayloadReader(const std::uint32_t* words, std::uint64_t total) : w_(words), total_(total) {}

  std::uint64_t remaining() const { return total_ - pos_; }
  std::uint64_t position() const { return pos_; }

  bool read(std::uint32_t n, std::uint32_t& value) {
    if (n == 0) {
      value = 0;
      return true;
    }
    if (total_ - pos_ < n) return false;
    value = peek32() >> (32 - n);
    pos_ += n;
    return true;
  }

 private:
  std::uint32_t peek32() const {
    const std::uint64_t w = pos_ >> 5;
    const std::uint32_t off = static_cast<std::uint32_t>(pos_ & 31);
    const std::uint64_t both = (static_cast<std::uint64_t>(w_[w]) << 32) | w_[w + 1];
    return static_cast<std::uint32_t>((both << off) >> 32);
  }

  const std::uint32_t* w_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

// Reads `bits` bits into 32-bit words, the last partial word left-aligned.
bool read_words(PayloadReader& r, std::uint64_t bits, std::uint32_t* words, std::uint32_t& count) {
  count = 0;
  while (bits > 0) {
    const std::uint32_t n = bits >= 32 ? 32u : static_cast<std::uint32_t>(bits);
    std::uint32_t v = 0;
    if (!r.read(n, v)) return false;
    words[count++] = n == 32 ? v : (v << (32 - n));
    bits -= n;
  }
  return true;
}

std::uint32_t codebook_size_for(std::uint32_t code) {
  if (code < 5) return 2 * code + 8;
  if (code <= 15) return 4 * code;
  return 8 * code - 64;
}

// Carrier layout of a decoded layout, for the secondary gains.
SpeakerMask secondary_carrier_for(SpeakerMask layout) {
  switch (layout) {
    case 0x4:
    case 0x3:
    case 0x804:
    case 0x1804: return 0x4;
    case 0x7:
    case 0x33:
    case 0x37:
    case 0x47:
    case 0x633: return 0x3;
    case 0x3F: return 0xB;
    case 0x6633: return 0x33;
    case 0x77:
    case 0x1B7:
    case 0x6637:
    case 0x7637:
    case 0x7E37: return 0x37;
    case 0x7F:
    case 0x1BF:
    case 0x63F:
    case 0x663F:
    case 0x763F:
    case 0x7E3F: return 0x3F;
    case 0x67B7:
    case 0x77B7:
    case 0x7FB7: return 0x1B7;
    case 0x7BF:
    case 0x67BF:
    case 0x77BF:
    case 0x7FBF: return 0x1BF;
    default: return 0;
  }
}

enum class OpClass : std::uint8_t {
  none,
  end,
  skip8,
  skip16,
  skip24,
  skip32,
  layout,
  slot_scaler,
  base_scaler,
  secondary
};

OpClass op_class(std::uint32_t op) {
  if (op == 0) return OpClass::end;
  if (op == 1 || op == 3 || (op >= 90 && op <= 98)) return OpClass::skip16;
  if (op == 2 || op == 4 || op == 31 || op == 71 || (op >= 80 && op <= 88)) return OpClass::skip8;
  if (op == 14 || (op >= 110 && op <= 118) || (op >= 128 && op <= 133) || (op >= 140 && op <= 145))
    return OpClass::skip32;
  if (op >= 100 && op <= 108) return OpClass::skip24;
  if (op == 30) return OpClass::layout;
  if (op == 64) return OpClass::slot_scaler;
  if (op == 65) return OpClass::base_scaler;
  if (op == 70) return OpClass::secondary;
  return OpClass::none;
}

bool read_adol_block(PayloadReader& r, ChannelBlockInfo& info) {
  std::uint32_t tag = 0;
  if (!r.read(8, tag)) return false;
  std::uint32_t v = 0, v2 = 0;
  if (tag == 2) {
    if (!r.read(24, v)) return false;
    const std::uint32_t skip = (v >> 16) & 0xFF;
    for (std::uint32_t i = 0; i < skip; ++i)
      if (!r.read(32, v2)) return false;
    return true;
  }
  if (tag != 1) return false;
  for (;;) {
    std::uint32_t op = 0;
    if (!r.read(8, op)) return false;
    switch (op_class(op)) {
      case OpClass::end: return true;
      case OpClass::none: break;
      case OpClass::skip8:
        if (!r.read(8, v)) return false;
        break;
      case OpClass::skip16:
        if (!r.read(16, v)) return false;
        break;
      case OpClass::skip24:
        if (!r.read(24, v)) return false;
        break;
      case OpClass::skip32:
        if (!r.read(32, v)) return false;
        break;
      case OpClass::layout:
        if (!r.read(8, v)) return false;
        info.layout = engine_layout_for_id(v);
        break;
      case OpClass::slot_scaler:
        if (!r.read(8, v) || !r.read(8, v2)) return false;
        for (std::uint32_t s = 0; s < 3; ++s)
          if (info.slot[s] == v) info.slot_scaler[s] = static_cast<std::uint8_t>(v2);
        break;
      case OpClass::base_scaler:
        if (!r.read(8, v)) return false;
        info.base_scaler = static_cast<std::uint8_t>(v);
        break;
      case OpClass::secondary: {
        if (!r.read(32, v)) return false;
        const SpeakerMask carrier = secondary_carrier_for(info.layout);
        if (carrier == 0) return false;
        static constexpr std::uint32_t kSix[6] = {0, 1, 2, 3, 4, 7};
        const bool eight = carrier == 0x1B7 || carrier == 0x1BF;
        info.secondary_gain_count = eight ? 8 : 6;
        for (std::uint32_t g = 0; g < info.secondary_gain_count; ++g) {
          const std::uint32_t code = eight ? g : kSix[g];
          const std::uint32_t db = (v >> (4 * code)) & 0xF;
          info.secondary_gain_db[g] = static_cast<std::uint8_t>(db);
          info.secondary_gain[g] = std::pow(10.0f, -static_cast<float>(db) / 20.0f);
        }
        info.has_secondary_gains = true;
        break;
      }
    }
  }
}

// `width` (1..32) bits of a word array from bit p, MSB first; bits past the
// stored words read 0.
inline std::uint32_t word_bits(const std::uint32_t* words, std::uint32_t count, std::uint64_t p, std::uint32_t width) {
  const std::uint64_t w = p >> 5;
  const std::uint32_t off = static_cast<std::uint32_t>(p & 31);
  const std::uint64_t hi = w < count ? words[w] : 0u;
  const std::uint64_t lo = w + 1 < count ? words[w + 1] : 0u;
  const std::uint64_t both = (hi << 32) | lo;
  return static_cast<std::uint32_t>(((both << off) & 0xFFFFFFFF00000000ull) >> (64 - width));
}

constexpr std::array<std::uint8_t, 256> kReversedByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = 0;
    for (std::uint32_t b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

// Decodes the block's codebook entries and one codebook index per sample.
// The index stream is read in place: it runs from bit `index_start` of the
// packed payload (`count` words) to its end, and bits past the stored words
// read as zero.
bool decode_residuals(std::uint32_t length, ChannelBlockInfo& info, const std::uint32_t* words, std::uint32_t count,
                      std::uint64_t index_start) {
  const std::uint32_t n = info.codebook_size;
  const std::uint32_t w = info.entry_width;
  const std::uint32_t entries = info.slot_count == 3 ? 2 * n : n;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint32_t raw =
        word_bits(info.codebook.data(), info.codebook_words, static_cast<std::uint64_t>(w) * e, w);
    std::int32_t value;
    if (w == 32) {
      value = static_cast<std::int32_t>(raw);
    } else {
      const std::int32_t mag = static_cast<std::int32_t>(raw & low_mask(w - 1));
      value = ((raw >> (w - 1)) & 1u) ? -mag : mag;
    }
    info.entries[e] = value;
  }
  // The index stream through a 64-bit window, MSB first: `cache` holds the
  // next `have` bits left-aligned, zeros below them.
  std::uint64_t cache = 0;
  std::uint32_t have = 0;
  std::uint64_t next_word = index_start >> 5;
  auto refill = [&] {
    while (have <= 32) {
      const std::uint64_t word = next_word < count ? words[next_word] : 0u;
      ++next_word;
      cache |= word << (32 - have);
      have += 32;
    }
  };
  auto consume = [&](std::uint32_t bits) {
    cache <<= bits;
    have -= bits;
  };
  refill();
  consume(static_cast<std::uint32_t>(index_start & 31));
  // The k bits after the unary run, first read least significant.
  auto remainder = [](std::uint64_t bits, std::uint32_t mask) {
    const std::uint32_t top = static_cast<std::uint32_t>(bits >> 48);
    const std::uint32_t reversed = kReversedByte[top >> 8] |
                                   (static_cast<std::uint32_t>(kReversedByte[top & 0xFFu]) << 8);
    return reversed & mask;
  };
  std::uint32_t k = info.rice_k;
  std::uint32_t k_mask = low_mask(k);
  for (std::uint32_t i = 0; i < length; ++i) {
    if (info.adaptive_rice && (i & 31u) == 0) {
      refill();
      k = static_cast<std::uint32_t>(cache >> 61);
      k_mask = low_mask(k);
      consume(3);
    }
    // The usual code, whole inside the window after one refill (which leaves
    // at least 33 bits): fewer than 32 ones, the 0 and k bits. Leaving out
    // the unary run's own bound changes nothing: an index whose q * 2^k is
    // already N or more fails the final check just the same.
    refill();
    const std::uint32_t lead = static_cast<std::uint32_t>(std::countl_one(cache));
    if (lead + 1 + k <= 32) {
      const std::uint32_t r = remainder(cache << (lead + 1), k_mask);
      consume(lead + 1 + k);
      const std::uint64_t index = (static_cast<std::uint64_t>(lead) << k) + r;
      if (index >= n) return false;
      info.indices[i] = static_cast<std::uint16_t>(index);
      continue;
    }
    std::uint64_t q = 0;
    for (;;) {
      refill();
      // At most 32 at a time, as a word-at-a-time reader would see them.
      const std::uint32_t ones = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::countl_one(cache)), 32u);
      q += ones;
      consume(ones);
      if ((q << k) >= n) return false;  // the index can no longer be below N
      if (ones < 32) break;
    }
    consume(1);  // the terminating 0
    std::uint32_t r = 0;
    if (k > 0) {
      // k bits, the first read being the least significant.
      refill();
      r = remainder(cache, k_mask);
      consume(k);
    }
    const std::uint64_t index = (q << k) + r;
    if (index >= n) return false;
    info.indices[i] = static_cast<std::uint16_t>(index);
  }
  info.has_residuals = true;
  return true;
}

}  // namespace

SpeakerMask engine_layout_for_id(std::uint32_t id) {
  const CarrierLayoutId* row = find_carrier_layout_id(id);
  return row != nullptr && row->engine ? row->decoded : 0;
}

bool parse_channel_block(const std::int32_t* samples, std::uint32_t length, std::uint32_t audio_depth,
                         std::uint16_t expected_crc, ChannelBlockInfo& info, CpuLevel level) {
  info.has_residuals = false;
  info.layout = 0;
  info.slot_scaler = {};
  info.base_scaler = 0;
  info.has_secondary_gains = false;
  info.secondary_gain_count = 0;
  info.ext = {};
  info.crc = expected_crc;
  if (length < 16 || length > kMaxCarrierBlock) return false;
  // Depth codes 12..15 leave fewer than 3 payload bits: not a valid block.
  if (audio_depth < 10 || audio_depth > 21) return false;
  const std::uint32_t f = 24 - audio_depth;
  info.payload_depth = f;
  if (static_cast<std::uint64_t>(length) * f - (length - 1) / 16 < 48) return false;

  std::uint32_t packed[kMaxPayloadWords];
  const std::uint64_t payload_bits = pack_payload(samples, length, f, packed);
  const std::uint32_t packed_words = static_cast<std::uint32_t>((payload_bits + 31) / 32);
  PayloadReader r(packed, payload_bits);
  std::uint32_t v = 0;
  if (!r.read(16, v)) return false;
  info.version = static_cast<std::uint16_t>(v);
  if (!(v < 256 || (v < 512 && (v & 0xFF) <= 10))) return false;
  if (!r.read(32, info.word0) || !r.read(32, info.word1) || !r.read(32, info.word2)) return false;
  const std::uint32_t size_code = (info.word0 >> 16) & 0xFF;
  if (size_code > 83) return false;
  info.codebook_size = codebook_size_for(size_code);
  info.entry_width = info.word0 & 0xFF;
  info.adol_count = (info.word0 >> 8) & 0xF;
  info.adaptive_rice = ((info.word0 >> 30) & 1u) != 0;
  info.rice_k = (info.word0 >> 24) & 0xF;
  info.slot_count = 0;
  for (std::uint32_t s = 0; s < 3; ++s) {
    const std::uint32_t byte = (info.word1 >> (24 - 8 * s)) & 0xFF;
    info.slot[s] = byte == 0xFF ? kNoSlot : byte;
    if (byte <= 30) ++info.slot_count;
  }
  const std::uint32_t ext_words = info.slot_count == 2 ? 2 : (info.slot_count == 3 ? 5 : 0);
  for (std::uint32_t i = 0; i < ext_words; ++i)
    if (!r.read(32, info.ext[i])) return false;
  for (std::uint32_t m = 0; m < info.adol_count; ++m)
    if (!read_adol_block(r, info)) return false;

  info.codebook_bits = static_cast<std::uint64_t>(info.entry_width) * info.codebook_size *
                       (info.slot_count == 3 ? 2u : 1u);
  if (info.codebook_bits > kMaxWordBits) return false;
  if (!read_words(r, info.codebook_bits, info.codebook.data(), info.codebook_words)) return false;
  // The index stream is the rest of the payload; it is decoded from the
  // packed words below, without a copy.
  info.index_bits = r.remaining();
  if (info.index_bits > kMaxWordBits) return false;
  info.index_words = static_cast<std::uint32_t>((info.index_bits + 31) / 32);
  const std::uint64_t index_start = r.position();

  if (block_crc16(samples, length, level) != expected_crc) return false;

  for (std::uint32_t s = 0; s < 3; ++s)
    if (s < info.slot_count && info.base_scaler + info.slot_scaler[s] >= 244u) return false;
  if (info.slot_count >= 2 && info.entry_width > 0) {
    if (info.entry_width > 32) return false;
    if (!decode_residuals(length, info, packed, packed_words, index_start)) return false;
  }
  return true;
}

void CarrierTracker::reset(const std::uint32_t* slots, std::uint32_t count) {
  count_ = count > kMaxTrackedChannels ? kMaxTrackedChannels : count;
  for (std::uint32_t k = 0; k < count_; ++k) slot_[k] = slots[k];
  hist1_ = {};
  hist2_ = {};
  all2_ = 0;
  agree2_ = 0;
  run_ = 0;
  in_block_ = false;
  block_start_ = 0;
  block_length_ = 0;
}

std::size_t CarrierTracker::scan(const std::int32_t* const* ch, std::size_t begin, std::size_t end, std::uint64_t base,
                                 Event& event, BlockSegment& segment) {
  event = Event::none;
  if (count_ == 0) return end;
  std::size_t j = begin;
  while (j < end) {
    if (in_block_) {
      // Inside a block only the guard samples and the last sample matter; the
      // histories are refilled by the 16-sample run any next block needs.
      const std::uint64_t p = base + j - block_start_;
      const std::uint64_t next_guard = (p + 15) & ~std::uint64_t{15};
      const std::uint64_t last = block_length_ - 1;
      const std::uint64_t target = next_guard < last ? next_guard : last;
      const std::uint64_t skip = target - p;
      if (skip >= end - j) return end;
      j += static_cast<std::size_t>(skip);
      if (target == last) {
        in_block_ = false;
        run_ = 0;
        event = Event::end;
        return j + 1;
      }
      std::int32_t any = 0;
      for (std::uint32_t k = 0; k < count_; ++k) any |= ch[k][j];
      if ((any & 1) == 0) {
        ++j;
        continue;
      }
      in_block_ = false;
      run_ = 0;
      event = Event::abort;
      // The aborting sample is then taken as an ordinary sample outside a block.
    }

    std::uint32_t and_all = 0xFFFFFFFFu, or_all = 0;
    for (std::uint32_t k = 0; k < count_; ++k) {
      const std::uint32_t x = static_cast<std::uint32_t>(ch[k][j]);
      and_all &= x;
      or_all |= x;
    }
    const bool one = (and_all & 1u) != 0;
    const bool zero = (or_all & 1u) == 0;
    if (zero && run_ >= 16 && event == Event::none) {
      const std::uint32_t n = (hist2_[0] >> 8) & 0xFFu;
      const bool length_ok = n >= 15 && n <= 63;  // 256..1016, 1000 for 61, 1024 for 63
      const bool s8_zero = ((agree2_ >> 7) & 1u) && !((all2_ >> 7) & 1u);
      const bool s10_one = ((all2_ >> 5) & 1u) != 0;
      const bool agree = (agree2_ & 0xFFB0u) == 0xFFB0u;
      if (length_ok && s8_zero && s10_one && agree) {
        const std::uint32_t length = n == 61 ? 1000u : 16u * (n + 1);
        const std::uint64_t pos = base + j;
        segment = BlockSegment{};
        segment.start = pos - 16;
        segment.length = length;
        segment.end = segment.start + length;
        segment.mode_flag = ((hist2_[0] >> 4) & 1u) != 0;
        segment.channel_count = count_;
        for (std::uint32_t k = 0; k < count_; ++k) {
          SegmentChannel& c = segment.channels[k];
          c.slot = slot_[k];
          c.decode = true;
          c.crc = hist1_[k];
          c.flag9 = ((hist2_[k] >> 6) & 1u) != 0;
          c.audio_depth = (hist2_[k] & 0xFu) + 10;
          segment.mask |= speaker_bit(slot_[k]);
        }
        in_block_ = true;
        block_start_ = segment.start;
        block_length_ = length;
        run_ = 0;
        event = Event::start;
        return j + 1;
      }
    }
    if (one) {
      if (run_ < 0xFFFFu) ++run_;
    } else {
      run_ = 0;
    }
    const std::uint32_t all_bit2 = (and_all >> 2) & 1u;
    const std::uint32_t any_bit2 = (or_all >> 2) & 1u;
    all2_ = static_cast<std::uint16_t>((all2_ << 1) | all_bit2);
    agree2_ = static_cast<std::uint16_t>((agree2_ << 1) | (all_bit2 == any_bit2 ? 1u : 0u));
    for (std::uint32_t k = 0; k < count_; ++k) {
      const std::uint32_t x = static_cast<std::uint32_t>(ch[k][j]);
      hist1_[k] = static_cast<std::uint16_t>((hist1_[k] << 1) | ((x >> 1) & 1u));
      hist2_[k] = static_cast<std::uint16_t>((hist2_[k] << 1) | ((x >> 2) & 1u));
    }
    ++j;
    if (event != Event::none) return j;
  }
  return end;
}

}  // namespace arok
