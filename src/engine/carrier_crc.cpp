#include "engine/carrier_crc.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AROK_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace arok {
namespace {

// The generator with its x^16 term.
constexpr std::uint32_t kGenerator = 0x11021u;

// t[n][v] = v * x^(16+8n) mod P: the CRC of byte v followed by n zero bytes.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 12>;

constexpr CrcTables make_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
    t[0][i] = static_cast<std::uint16_t>(c);
  }
  for (std::uint32_t n = 1; n < 12; ++n)
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint16_t c = t[n - 1][i];
      t[n][i] = static_cast<std::uint16_t>(((c << 8) & 0xFFFFu) ^ t[0][c >> 8]);
    }
  return t;
}

constexpr CrcTables kTables = make_tables();

// Continues the CRC state `crc` (before the final complement) over samples
// [begin, length), twelve bytes (four samples) at a time: the state after
// bytes b0..b11 is the XOR of t[11][hi ^ b0], t[10][lo ^ b1] and t[11-m][bm]
// for m = 2..11.
std::uint32_t crc_by_tables(const std::int32_t* samples, std::uint32_t begin, std::uint32_t length, std::uint32_t crc) {
  const CrcTables& tables = kTables;
  // Bit 1 of the first 16 samples carries the CRC itself and counts as 0.
  auto sample = [samples](std::uint32_t i) {
    return static_cast<std::uint32_t>(samples[i]) & (i < 16 ? 0xFFFFFDu : 0xFFFFFFu);
  };
  std::uint32_t i = begin;
  for (; i + 3 < length; i += 4) {
    const std::uint32_t a = sample(i), b = sample(i + 1), c = sample(i + 2), d = sample(i + 3);
    crc = static_cast<std::uint32_t>(tables[11][(crc >> 8) ^ (a & 0xFFu)]) ^
          tables[10][(crc & 0xFFu) ^ ((a >> 8) & 0xFFu)] ^ tables[9][(a >> 16) & 0xFFu] ^ tables[8][b & 0xFFu] ^
          tables[7][(b >> 8) & 0xFFu] ^ tables[6][(b >> 16) & 0xFFu] ^ tables[5][c & 0xFFu] ^
          tables[4][(c >> 8) & 0xFFu] ^ tables[3][(c >> 16) & 0xFFu] ^ tables[2][d & 0xFFu] ^
          tables[1][(d >> 8) & 0xFFu] ^ tables[0][(d >> 16) & 0xFFu];
  }
  for (; i < length; ++i) {
    const std::uint32_t v = sample(i);
    crc = static_cast<std::uint32_t>(tables[2][(crc >> 8) ^ (v & 0xFFu)]) ^
          tables[1][(crc & 0xFFu) ^ ((v >> 8) & 0xFFu)] ^ tables[0][(v >> 16) & 0xFFu];
  }
  return crc;
}

#ifdef AROK_CRC_CLMUL

// The vector form treats the byte stream as one polynomial, first bit
// highest, and keeps accumulators that are congruent to it modulo P; only
// the last step multiplies by x^16 and reduces. Sixteen samples (64 bytes in
// memory) give 48 stream bytes, three 128-bit chunks, and each chunk position
// has its own accumulator, so three carry-less multiplication chains run side
// by side.

// x^k mod P, degree below 16.
constexpr std::uint64_t x_power_mod(unsigned k) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000u) r ^= kGenerator;
  }
  return r;
}

// Byte shuffles from four loaded vectors of four samples (v0..v3) to the
// three chunks: chunk c takes its bytes from v[c] and v[c+1]. A chunk's
// stream byte j (j = 0 first) goes to register byte 15 - j, so that the first
// stream bit is the register's bit 127; stream byte k is memory byte
// 4 * (k / 3) + k % 3 of the 64 (the top byte of every sample is skipped).
struct ChunkShuffles {
  std::array<std::array<std::int8_t, 16>, 3> from_own{};
  std::array<std::array<std::int8_t, 16>, 3> from_next{};
};

constexpr ChunkShuffles make_shuffles() {
  ChunkShuffles s{};
  for (unsigned c = 0; c < 3; ++c)
    for (unsigned p = 0; p < 16; ++p) {
      const unsigned k = 16 * c + 15 - p;
      const unsigned m = 4 * (k / 3) + k % 3;
      const bool own = m / 16 == c;
      s.from_own[c][p] = own ? static_cast<std::int8_t>(m % 16) : std::int8_t{-128};
      s.from_next[c][p] = own ? std::int8_t{-128} : static_cast<std::int8_t>(m % 16);
    }
  return s;
}

constexpr ChunkShuffles kShuffles = make_shuffles();

#define AROK_CLMUL __attribute__((target("sse4.1,pclmul")))

// x * x^d mod-P-congruent, from k = (x^d mod P, x^(d+64) mod P): the high half
// times x^(d+64) plus the low half times x^d. Each product has at most 79
// bits, so the sum stays inside 128.
AROK_CLMUL __attribute__((always_inline)) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

template <unsigned D>
AROK_CLMUL __attribute__((always_inline)) inline __m128i fold_constants() {
  constexpr std::uint64_t low = x_power_mod(D), high = x_power_mod(D + 64);
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The three chunks of sixteen samples at s; `keep` clears bits of every
// sample first (bit 1 of the opening sixteen).
AROK_CLMUL __attribute__((always_inline)) inline void load_chunks(const std::int32_t* s, __m128i keep,
                                                                  const __m128i* own, const __m128i* next,
                                                                  __m128i* chunk) {
  const auto* p = reinterpret_cast<const __m128i*>(s);
  const __m128i v0 = _mm_and_si128(_mm_loadu_si128(p), keep);
  const __m128i v1 = _mm_and_si128(_mm_loadu_si128(p + 1), keep);
  const __m128i v2 = _mm_and_si128(_mm_loadu_si128(p + 2), keep);
  const __m128i v3 = _mm_and_si128(_mm_loadu_si128(p + 3), keep);
  chunk[0] = _mm_or_si128(_mm_shuffle_epi8(v0, own[0]), _mm_shuffle_epi8(v1, next[0]));
  chunk[1] = _mm_or_si128(_mm_shuffle_epi8(v1, own[1]), _mm_shuffle_epi8(v2, next[1]));
  chunk[2] = _mm_or_si128(_mm_shuffle_epi8(v2, own[2]), _mm_shuffle_epi8(v3, next[2]));
}

// length >= 16.
AROK_CLMUL std::uint16_t crc_by_clmul(const std::int32_t* samples, std::uint32_t length) {
  __m128i own[3], next[3];
  for (unsigned c = 0; c < 3; ++c) {
    own[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffles.from_own[c].data()));
    next[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffles.from_next[c].data()));
  }
  const std::uint32_t groups = length / 16;
  __m128i acc[3];
  load_chunks(samples, _mm_set1_epi32(~2), own, next, acc);
  const __m128i step = fold_constants<3 * 128>();  // one group further on
  const __m128i all = _mm_set1_epi32(-1);
  for (std::uint32_t g = 1; g < groups; ++g) {
    __m128i chunk[3];
    load_chunks(samples + 16 * g, all, own, next, chunk);
    acc[0] = _mm_xor_si128(fold(acc[0], step), chunk[0]);
    acc[1] = _mm_xor_si128(fold(acc[1], step), chunk[1]);
    acc[2] = _mm_xor_si128(fold(acc[2], step), chunk[2]);
  }
  // acc0 * x^256 + acc1 * x^128 + acc2.
  const __m128i chunk_step = fold_constants<128>();
  __m128i a = _mm_xor_si128(fold(acc[0], chunk_step), acc[1]);
  a = _mm_xor_si128(fold(a, chunk_step), acc[2]);
  // To 64 bits: the high half times x^64 twice (79 bits, then 64).
  constexpr std::uint64_t k64 = x_power_mod(64);
  const __m128i x64 = _mm_set_epi64x(0, static_cast<long long>(k64));
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, x64, 0x01), _mm_move_epi64(a));
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, x64, 0x01), _mm_move_epi64(a));
  const auto b = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a));
  // b * x^16 mod P: the CRC of its eight bytes from a zero state.
  std::uint32_t crc = 0;
  for (unsigned m = 0; m < 8; ++m) crc ^= kTables[7 - m][(b >> (56 - 8 * m)) & 0xFFu];
  return static_cast<std::uint16_t>(~crc_by_tables(samples, 16 * groups, length, crc));
}

#endif

}  // namespace

std::uint16_t block_crc16(const std::int32_t* samples, std::uint32_t length) {
  return static_cast<std::uint16_t>(~crc_by_tables(samples, 0, length, 0));
}

std::uint16_t block_crc16(const std::int32_t* samples, std::uint32_t length, CpuLevel level) {
#ifdef AROK_CRC_CLMUL
  if (level >= CpuLevel::sse41 && length >= 16 && cpu_supports(CpuLevel::sse41)) return crc_by_clmul(samples, length);
#else
  (void)level;
#endif
  return block_crc16(samples, length);
}

}  // namespace arok
