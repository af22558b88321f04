/*
 * Decodes LDC-coded integer vectors from a bit reader. A vector's length is the sum of its
 * granules, and leading flags choose difference mode, an all-zero vector, or a custom maximum
 * coded length. The coded part is then split into subelements, each with its own header, and each
 * value is read under one of four entropy codes: fixed width, a three-symbol small code, Rice, or
 * an exponential-Golomb form. decode_ldc_vector drives the steps in stream order: flags, maximum
 * size, partitions, every subelement header, the subelement data, zigzag decoding and, in
 * difference mode, a running sum. Value reads first try word-at-a-time paths that decode whatever
 * codes fit in one look-ahead word, and otherwise fall back to the bit-serial definition from the
 * same position; the LdcWorkspace vectors are cleared and refilled on each call.
 */
#include "codec/ldc/ldc_decoder.h"

#include <algorithm>
#include <bit>

#include "base/status.h"

namespace arok {
namespace ldc {

// Reads a field of up to 64 bits, low part first.
bool read_wide(BitReader& reader, unsigned width, std::uint64_t& out) {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  // The low part takes min(width, 32) bits and the high part the rest, so a 40-bit field reads 32
  // then 8 bits, and a width of 32 or less reads zero high bits, leaving hi at 0.
  const unsigned lo_bits = std::min(width, 32u);
  // Checking the whole width first makes a field running past the end fail before either part is
  // read.
  if (reader.remaining_bits() < width) return false;
  if (!reader.read_bits(lo_bits, lo) || !reader.read_bits(width - lo_bits, hi)) return false;
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

// The 2-bit type t selects the code: 0 fixed width, 1 the small code, 2 Rice, 3 the
// exponential-Golomb form; types 2 and 3 carry a 4-bit g, so g is 0..15 when read here.
bool read_entropy_params(BitReader& reader, EntropyParams& out) {
  std::uint32_t t = 0;
  if (!reader.read_bits(2, t)) return false;
  EntropyParams p;
  p.t = t;
  if (t >= 2) {
    if (!reader.read_bits(4, p.g)) return false;
  } else if (t == 0) {
    std::uint32_t has_width = 0;
    if (!reader.read_bit(has_width)) return false;
    // With the flag, a 5-bit v gives w = v + 1, so 1..32; without it, w keeps the value a
    // default-constructed EntropyParams has.
    if (has_width) {
      std::uint32_t v = 0;
      if (!reader.read_bits(5, v)) return false;
      p.w = v + 1;
    }
  }
  // out is written only after every field is read, so a failed read leaves the caller's params
  // unchanged.
  out = p;
  return true;
}

// The count has no bound here; each caller checks it against g before shifting by it.
std::uint64_t read_unary_ones(BitReader& reader) {
  // The terminating 0 bit is left unread.
  const std::uint64_t n = reader.count_ones();
  reader.consume(n);
  return n;
}

// Small code, first bit read first: "0" is 0, "10" is 1, "11" is 2.
bool read_small_code(BitReader& reader, std::uint32_t& out) {
  std::uint32_t a = 0;
  if (!reader.read_bit(a)) return false;
  if (a == 0) {
    out = 0;
    return true;
  }
  std::uint32_t b = 0;
  if (!reader.read_bit(b)) return false;
  out = 1 + b;
  return true;
}

namespace {

// The bit-serial definition of a value read; the word-at-a-time paths below
// fall back to it for every case they do not take themselves.
[[nodiscard]] bool read_ldc_value_serial(BitReader& reader, const EntropyParams& params, std::uint32_t& out) {
  switch (params.t) {
    case 0:
      // Type 0 with w 0 codes nothing: every value is 0 and no bits are read.
      if (params.w == 0) {
        out = 0;
        return true;
      }
      // Widths above 32 cannot fit the 32-bit output and fail.
      return params.w <= 32 && reader.read_bits(params.w, out);
    case 1: return read_small_code(reader, out);
    case 2: {
      const std::uint32_t g = params.g;
      const std::uint64_t q = read_unary_ones(reader);
      // Rice: q ones, a 0 stop bit, then g low bits r, value (q << g) | r. The bound keeps q << g
      // inside 32 bits; g = 31 allows only q of 0 or 1. Example: g = 2, q = 2, r = 3 gives 11.
      if (g > 31 || q > (0xFFFFFFFFull >> g)) return false;
      // The stop bit and all g remainder bits must be present before either is read.
      if (reader.remaining_bits() < std::uint64_t{g} + 1) return false;
      std::uint32_t stop = 0;
      std::uint32_t r = 0;
      if (!reader.read_bit(stop) || stop != 0 || !reader.read_bits(g, r)) return false;
      out = static_cast<std::uint32_t>((q << g) | r);
      return true;
    }
    case 3: {
      const std::uint32_t g = params.g;
      const std::uint64_t q = read_unary_ones(reader);
      // Exponential-Golomb form: q ones, a stop bit, then d = g + q bits r; value ((2^q - 1) << g)
      // + r. The bound on q keeps d at most 32 bits.
      if (g > 32 || q > 32 - g) return false;
      const unsigned d = static_cast<unsigned>(g + q);
      if (reader.remaining_bits() < std::uint64_t{d} + 1) return false;
      std::uint32_t stop = 0;
      std::uint32_t r = 0;
      if (!reader.read_bit(stop) || stop != 0 || !reader.read_bits(d, r)) return false;
      // Example: g = 1, q = 2 gives base 3 << 1 = 6 and 3 bits of r, so values 6..13; q = 0 reads
      // a plain g-bit value.
      const std::uint64_t value = (((std::uint64_t{1} << q) - 1) << g) + r;
      // At q = 32 - g the base plus r can pass 2^32 - 1, which is refused.
      if (value > 0xFFFFFFFFull) return false;
      out = static_cast<std::uint32_t>(value);
      return true;
    }
    default: return false;
  }
}

// A value read with the common cases taken from one look-ahead word: a
// code that lies wholly inside the word is decoded and skipped in one step.
// Anything else (a code running past the word or the end, a failure, an
// unusual parameter) goes to the bit-serial definition from the unmoved
// position, so results, positions and failures are the same either way.
[[nodiscard]] inline bool read_ldc_value_fast(BitReader& reader, const EntropyParams& p, std::uint32_t& out) {
  unsigned available = 0;
  switch (p.t) {
    case 0:
      if (p.w == 0) {
        out = 0;
        return true;
      }
      // A fixed width is already a single read_bits call, so it takes no look-ahead path.
      return p.w <= 32 && reader.read_bits(p.w, out);
    case 1: {
      // The next stream bit is bit 0 of the word, and available says how many of its bits are
      // real.
      const std::uint64_t word = reader.peek_available(available);
      // Two bits are required even for the one-bit code "0", so a lone final bit goes through
      // read_small_code.
      if (available >= 2) {
        // "0" = 0, "10" = 1, "11" = 2.
        const unsigned a = static_cast<unsigned>(word & 1u);
        const unsigned b = static_cast<unsigned>((word >> 1) & 1u);
        out = a == 0 ? 0u : 1u + b;
        reader.consume(1u + a);
        return true;
      }
      break;
    }
    case 2: {
      // Larger g goes serial. With g at most 15 and q below 64, q << g stays well inside 32 bits,
      // so no overflow check is needed here.
      if (p.g > 15) break;
      const std::uint64_t word = reader.peek_available(available);
      // Bits past available read as zero, so q never exceeds available; an all-ones window makes
      // bits exceed available and falls back.
      const unsigned q = static_cast<unsigned>(std::countr_one(word));
      const unsigned bits = q + 1 + p.g;
      // When the whole code fits, q < available: bit q is a real stop bit 0.
      if (bits > available) break;
      // Example: g = 3, q = 1 and remainder 5 give (1 << 3) | 5 = 13, consuming 5 bits.
      out =
          static_cast<std::uint32_t>((std::uint64_t{q} << p.g) | ((word >> (q + 1)) & ((std::uint64_t{1} << p.g) - 1)));
      reader.consume(bits);
      return true;
    }
    case 3: {
      if (p.g > 15) break;
      const std::uint64_t word = reader.peek_available(available);
      const unsigned q = static_cast<unsigned>(std::countr_one(word));
      const unsigned d = p.g + q;
      const unsigned bits = q + 1 + d;
      // The q bound matches the serial check. Breaking instead of failing lets the serial read
      // report the error from the unmoved position.
      if (q > 32 - p.g || bits > available) break;
      const std::uint64_t value = (((std::uint64_t{1} << q) - 1) << p.g) +
                                  ((word >> (q + 1)) & ((std::uint64_t{1} << d) - 1));
      // An overflowing value likewise goes to the serial read, which fails on the same value.
      if (value > 0xFFFFFFFFull) break;
      out = static_cast<std::uint32_t>(value);
      reader.consume(bits);
      return true;
    }
    default: break;
  }
  // Every break arrives here with nothing consumed.
  return read_ldc_value_serial(reader, p, out);
}

// Rice codes a word at a time: every code lying wholly inside the look-ahead
// word is decoded from it, then the reader skips them all at once.
[[nodiscard]] bool read_rice_values(BitReader& reader, unsigned g, std::uint32_t* out, std::uint64_t count) {
  // g is at most 15 here (see read_ldc_values), so the mask and shifts stay within 64 bits.
  const std::uint64_t low_mask = (std::uint64_t{1} << g) - 1;
  const EntropyParams params{2, 0, g};
  std::uint64_t i = 0;
  while (i < count) {
    unsigned available = 0;
    const std::uint64_t word = reader.peek_available(available);
    unsigned used = 0;
    while (i < count) {
      const std::uint64_t rest = word >> used;  // zeros past `available`
      const unsigned q = static_cast<unsigned>(std::countr_one(rest));
      const unsigned bits = q + 1 + g;
      // A code not wholly inside the window ends this batch; the codes already decoded are
      // consumed together below.
      if (used + bits > available) break;
      out[i++] = static_cast<std::uint32_t>((std::uint64_t{q} << g) | ((rest >> (q + 1)) & low_mask));
      used += bits;
    }
    // After consuming, the next pass peeks again from the new position, refilling the window.
    if (used != 0) {
      reader.consume(used);
      continue;
    }
    // A code longer than the word, or one running into the end.
    if (!read_ldc_value_serial(reader, params, out[i])) return false;
    ++i;
  }
  return true;
}

// Exponential-Golomb codes a word at a time, as read_rice_values does.
[[nodiscard]] bool read_golomb_values(BitReader& reader, unsigned g, std::uint32_t* out, std::uint64_t count) {
  const EntropyParams params{3, 0, g};
  std::uint64_t i = 0;
  while (i < count) {
    unsigned available = 0;
    const std::uint64_t word = reader.peek_available(available);
    unsigned used = 0;
    while (i < count) {
      const std::uint64_t rest = word >> used;  // zeros past `available`
      const unsigned q = static_cast<unsigned>(std::countr_one(rest));
      if (q > 32 - g) break;  // invalid: the serial read reports it
      const unsigned d = g + q;
      const unsigned bits = q + 1 + d;
      if (used + bits > available) break;
      const std::uint64_t low = (rest >> (q + 1)) & ((std::uint64_t{1} << d) - 1);
      // Same value as the serial form: g = 0, q = 1 and one low bit 1 give base 1 and value 2,
      // over 3 bits.
      const std::uint64_t value = (((std::uint64_t{1} << q) - 1) << g) + low;
      if (value > 0xFFFFFFFFull) break;
      out[i++] = static_cast<std::uint32_t>(value);
      used += bits;
    }
    if (used != 0) {
      reader.consume(used);
      continue;
    }
    if (!read_ldc_value_serial(reader, params, out[i])) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool read_ldc_value(BitReader& reader, const EntropyParams& params, std::uint32_t& out) {
  return read_ldc_value_fast(reader, params, out);
}

// Fills out[0, count), which must hold count values; on failure a prefix of out may already be
// written.
bool read_ldc_values(BitReader& reader, const EntropyParams& params, std::uint32_t* out, std::uint64_t count) {
  // A zero-width fixed code reads nothing and yields count zeros.
  if (params.t == 0 && params.w == 0) {
    std::fill(out, out + count, 0u);
    return true;
  }
  // The batch readers cover every g a 4-bit field can give; any other case reads one value at a
  // time.
  if (params.t == 2 && params.g <= 15) return read_rice_values(reader, params.g, out, count);
  if (params.t == 3 && params.g <= 15) return read_golomb_values(reader, params.g, out, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_ldc_value_fast(reader, params, out[i])) return false;
  }
  return true;
}

// Splits coded_total values into subelement lengths over the granule sizes. Without the partition
// flag, each granule is its own subelement and the lengths are the granules unchanged, not checked
// against coded_total here (decode_subelements checks the sum). With the flag, k = 2 gives one
// subelement of all m; otherwise a part count is read and, for every part but the last, how many
// consecutive granules it spans, and the last part takes what remains.
bool read_partitions(BitReader& reader, std::uint64_t coded_total, std::span<const std::uint64_t> granules,
                     std::vector<std::uint64_t>& lengths, std::string& error) {
  const std::uint64_t m = coded_total;
  const std::uint64_t k = granules.size();
  lengths.clear();
  if (m == 0 || k == 0) {
    error = "empty props/total";
    return false;
  }
  // A single granule needs no flag: one subelement of m.
  if (k == 1) {
    lengths.push_back(m);
    return true;
  }
  std::uint32_t partitioned = 0;
  if (!reader.read_bit(partitioned)) {
    error = "partition flag read failed";
    return false;
  }
  if (partitioned == 0) {
    lengths.assign(granules.begin(), granules.end());
    return true;
  }
  if (k == 2) {
    lengths.push_back(m);
    return true;
  }
  // The part count and each granule count use bit_width(k - 2) bits and store the value minus one;
  // for k = 5, width 2 gives parts 1..4.
  const unsigned width = static_cast<unsigned>(std::bit_width(k - 2));
  std::uint64_t v = 0;
  if (!read_wide(reader, width, v)) {
    error = "partitioned subelement count read failed width=" + std::to_string(width);
    return false;
  }
  const std::uint64_t parts = v + 1;
  if (parts == 0) {
    error = "partitioned subelement count invalid";
    return false;
  }
  std::uint64_t cursor = 0;
  std::uint64_t acc = 0;
  // Only the first parts - 1 parts are coded; the last takes the remainder.
  for (std::uint64_t i = 0; i + 1 < parts; ++i) {
    std::uint64_t c = 0;
    if (!read_wide(reader, width, c)) {
      error = "partitioned prop-count pair read failed i=" + std::to_string(i);
      return false;
    }
    const std::uint64_t count = c + 1;
    // count is at least 1 and may not run past the granules left after cursor.
    if (count == 0 || count > k - cursor) {
      error = "partitioned prop-count out of range count=" + std::to_string(count) + " props=" + std::to_string(k) +
              " cursor=" + std::to_string(cursor);
      return false;
    }
    std::uint64_t len = 0;
    for (std::uint64_t j = 0; j < count; ++j) len += granules[cursor + j];
    // Each coded part must be non-empty and keep the running total within m; testing acc > m - len
    // avoids overflow in acc + len.
    if (len == 0 || len > m || acc > m - len) {
      error = "partitioned length invalid i=" + std::to_string(i) + " len=" + std::to_string(len) +
              " acc=" + std::to_string(acc);
      return false;
    }
    lengths.push_back(len);
    cursor += count;
    acc += len;
  }
  // The last part must be non-empty. Example: granules {4, 4, 4, 4} with m = 16 give width 2; v =
  // 1 means two parts, and c = 1 gives the first part two granules, so the lengths are {8, 8}.
  if (acc >= m) {
    error = "partitioned accumulated exceeds total acc=" + std::to_string(acc);
    return false;
  }
  lengths.push_back(m - acc);
  return true;
}

}  // namespace ldc

namespace {

using ldc::read_ldc_value;

std::string params_text(const SubelementHeader& h) {
  return "t0=" + std::to_string(h.first.t) + " t1=" + std::to_string(h.second.t) + " w0=" + std::to_string(h.first.w) +
         " w1=" + std::to_string(h.second.w) + " g0=" + std::to_string(h.first.g) + " g1=" + std::to_string(h.second.g);
}

std::string at_bit(const BitReader& reader) { return " bit=" + std::to_string(reader.position()); }

// The sub-element forms write zigzag codes into out[0, count).
[[nodiscard]] bool decode_plain(BitReader& reader, const SubelementHeader& h, std::int32_t* out, std::uint64_t count,
                                std::string& error) {
  // Nothing is read: the values stay at the zeros decode_ldc_vector assigned before decoding.
  if (h.first.t == 0 && h.first.w == 0) return true;  // all zeros, nothing coded
  // Zigzag codes are read as unsigned values straight into the output.
  static_assert(sizeof(std::uint32_t) == sizeof(std::int32_t));
  // The batch read writes codes straight into the int32 buffer; zigzag decoding happens afterwards
  // in decode_ldc_vector.
  if (!ldc::read_ldc_values(reader, h.first, reinterpret_cast<std::uint32_t*>(out), count)) {
    error = "LDC entropy decode failed type=" + std::to_string(h.first.t);
    return false;
  }
  return true;
}

// Run-length form: a zero-run length under the second params, then one non-zero value under the
// first, repeated until count; a run of 0 allows adjacent non-zeros, and skipped positions keep
// their zeros. Example with count 5: run 2, value 4, run 0, value 0, run 1 gives codes {0, 0, 5,
// 1, 0}.
[[nodiscard]] bool decode_alternating(BitReader& reader, const SubelementHeader& h, std::int32_t* out,
                                      std::uint64_t count, std::string& error) {
  std::string inner;
  std::uint64_t i = 0;
  while (i < count) {
    std::uint32_t run = 0;
    if (!read_ldc_value(reader, h.second, run)) {
      inner = "index read failed index=" + std::to_string(i) + at_bit(reader);
      break;
    }
    // A run may end exactly at count, which stops without reading a value; a run past count is an
    // error.
    if (run > count - i) {
      inner = "index out of range index=" + std::to_string(i) + " jump=" + std::to_string(run) +
              " count=" + std::to_string(count) + at_bit(reader);
      break;
    }
    i += run;
    if (i == count) break;
    std::uint32_t m = 0;
    if (!read_ldc_value(reader, h.first, m)) {
      inner = "marker read failed index=" + std::to_string(i) + at_bit(reader);
      break;
    }
    // A non-zero value is carried minus one (wraps for the all-ones code).
    out[i] = static_cast<std::int32_t>(m + 1u);
    ++i;
  }
  // Failures set inner and break, so one message carries the header's parameters and the count.
  if (inner.empty()) return true;
  error = "LDC alternating decode failed " + params_text(h) + " count=" + std::to_string(count) + " " + inner;
  return false;
}

// Signaling form: each value is read under the first params, and after each zero that is not last,
// a skip count under the second params adds that many further zeros. Example with count 6: 3, 0,
// skip 2, 7, 0 gives {3, 0, 0, 0, 7, 0}, and no skip is read after the final zero.
[[nodiscard]] bool decode_signaling(BitReader& reader, const SubelementHeader& h, std::int32_t* out,
                                    std::uint64_t count, std::string& error) {
  std::string inner;
  std::uint64_t i = 0;
  while (i < count) {
    std::uint32_t v = 0;
    if (!read_ldc_value(reader, h.first, v)) {
      inner = "marker read failed index=" + std::to_string(i) + at_bit(reader);
      break;
    }
    out[i] = static_cast<std::int32_t>(v);
    ++i;
    if (v != 0 || i >= count) continue;
    std::uint32_t skip = 0;
    if (!read_ldc_value(reader, h.second, skip)) {
      inner = "skip read failed index=" + std::to_string(i) + at_bit(reader);
      break;
    }
    // Skipped positions are not written and rely on the zeros already in the buffer.
    if (skip > count - i) {
      inner = "skip out of range index=" + std::to_string(i) + " skip=" + std::to_string(skip) +
              " count=" + std::to_string(count) + at_bit(reader);
      break;
    }
    i += skip;
  }
  if (inner.empty()) return true;
  error = "LDC signaling decode failed alt=0 " + params_text(h) + " " + inner;
  return false;
}

// The largest subelement: the whole vector, or a coded size when the custom
// flag is set.
[[nodiscard]] bool read_max_subelement(BitReader& reader, std::uint64_t n, std::uint32_t custom, std::uint64_t& m,
                                       std::string& error) {
  m = n;
  if (!custom) return true;
  // A custom size is refused for vectors of 0 or 1 values.
  if (n <= 1) return fail(error, "LDC custom max subelement size with total<=1");
  // For n = 2 the only size is 1, so no bits are read. Otherwise bit_width(n - 2) bits hold m - 1;
  // for n = 10, 4 bits give m 1..16, and anything above 10 fails.
  if (n == 2) {
    m = 1;
    return true;
  }
  const unsigned width = static_cast<unsigned>(std::bit_width(n - 2));
  std::uint64_t v = 0;
  if (!ldc::read_wide(reader, width, v)) {
    return fail(error, "LDC custom max subelement size read failed");
  }
  m = v + 1;
  if (m > n) {
    return fail(error, "LDC custom max subelement size exceeds total total=" + std::to_string(n) +
                           " max=" + std::to_string(m) + " width=" + std::to_string(width));
  }
  return true;
}

// Working granules: in difference mode the first value stands alone; with a
// custom maximum they are cut to cover m values.
void working_granules(std::span<const std::uint64_t> granules, std::uint32_t diff, std::uint32_t custom,
                      std::uint64_t m, std::vector<std::uint64_t>& work) {
  // granules must be non-empty; decode_ldc_vector checks this before calling.
  work.clear();
  // Example: granules {4, 4} in difference mode become {1, 3, 4}, giving the first value, which
  // the running sum leaves as is, a subelement of its own.
  if (diff && granules[0] > 1) {
    work.push_back(1);
    work.push_back(granules[0] - 1);
    work.insert(work.end(), granules.begin() + 1, granules.end());
  } else {
    work.assign(granules.begin(), granules.end());
  }
  // Clipping keeps granules in order until they cover m and drops the rest: with m = 6, {1, 3, 4}
  // becomes {1, 3, 2}.
  if (custom) {
    std::uint64_t remaining = m;
    std::size_t kept = 0;
    while (kept < work.size() && remaining > 0) {
      work[kept] = std::min(work[kept], remaining);
      remaining -= work[kept];
      ++kept;
    }
    work.resize(kept);
  }
}

[[nodiscard]] bool read_subelement_headers(BitReader& reader, std::vector<SubelementHeader>& headers,
                                           std::string& error) {
  // Every header is read, in subelement order, before any coded value: plain subelements carry one
  // parameter set, run-length ones an alternating flag and two sets.
  for (SubelementHeader& h : headers) {
    std::uint32_t bit = 0;
    if (!reader.read_bit(bit)) return fail(error, "LDC subelement run_length flag read failed");
    h.run_length = bit != 0;
    if (!h.run_length) {
      if (!ldc::read_entropy_params(reader, h.first)) {
        return fail(error, "LDC subelement entropy params read failed");
      }
      continue;
    }
    if (!reader.read_bit(bit)) return fail(error, "LDC run_length alternating flag read failed");
    h.alternating = bit != 0;
    if (!ldc::read_entropy_params(reader, h.first)) {
      return fail(error, "LDC run_length first entropy params read failed");
    }
    if (!ldc::read_entropy_params(reader, h.second)) {
      return fail(error, "LDC run_length second entropy params read failed");
    }
  }
  return true;
}

// Trace text giving each subelement's length and both parameter sets as t/w/g, and the bit
// position where the data begins.
std::string header_trace(std::uint32_t diff, std::uint32_t custom, std::uint64_t m,
                         const std::vector<SubelementHeader>& headers, const std::vector<std::uint64_t>& lengths,
                         const BitReader& reader) {
  std::string s = "diff=" + std::to_string(diff) + " active=1 custom=" + std::to_string(custom) +
                  " max=" + std::to_string(m) + " parts=";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const SubelementHeader& h = headers[i];
    if (i) s += ',';
    s += std::to_string(lengths[i]) + ':' + std::to_string(h.first.t) + '/' + std::to_string(h.first.w) + '/' +
         std::to_string(h.first.g) + ':' + std::to_string(h.second.t) + '/' + std::to_string(h.second.w) + '/' +
         std::to_string(h.second.g);
  }
  s += " data@" + std::to_string(reader.position());
  return s;
}

// The coded values of every subelement, back to back, still zigzagged.
[[nodiscard]] bool decode_subelements(BitReader& reader, const std::vector<SubelementHeader>& headers,
                                      const std::vector<std::uint64_t>& lengths, std::uint64_t m, std::int32_t* values,
                                      std::string& error) {
  std::uint64_t produced = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::uint64_t len = lengths[i];
    // Each length must be non-zero and fit in what remains of m, so writes stay inside values[0,
    // m).
    if (len == 0 || len > m - produced) return fail(error, "LDC subelement size mismatch");
    const SubelementHeader& h = headers[i];
    std::int32_t* out = values + produced;
    // A header with run_length clear is plain; otherwise the alternating flag picks between the
    // two run-length forms.
    bool ok = !h.run_length   ? decode_plain(reader, h, out, len, error)
              : h.alternating ? decode_alternating(reader, h, out, len, error)
                              : decode_signaling(reader, h, out, len, error);
    if (!ok) return false;
    produced += len;
  }
  // The lengths must add up to exactly m; lengths taken straight from the granules are checked
  // here.
  if (produced != m) return fail(error, "LDC subelement size mismatch");
  return true;
}

}  // namespace

bool decode_ldc_vector(BitReader& reader, std::span<const std::uint64_t> granules, LdcWorkspace& workspace,
                       std::vector<std::int32_t>& values, std::string& error, std::string* trace) {
  std::uint64_t n = 0;
  for (std::uint64_t s : granules) n += s;

  std::uint32_t diff = 0;
  // The diff flag is read even for an empty vector, so an empty vector still takes one bit.
  if (!reader.read_bit(diff)) return fail(error, "LDC diff flag read failed");
  if (trace) *trace = "diff=" + std::to_string(diff);
  if (n == 0) {
    values.clear();
    return true;
  }
  std::uint32_t active = 0;
  if (!reader.read_bit(active)) return fail(error, "LDC active flag read failed");
  if (trace) *trace += " active=" + std::to_string(active);
  // An inactive vector is all zeros, with no further bits read.
  if (active == 0) {
    values.assign(n, 0);
    return true;
  }
  std::uint32_t custom = 0;
  if (!reader.read_bit(custom)) return fail(error, "LDC custom max subelement flag read failed");
  if (trace) *trace += " custom=" + std::to_string(custom);
  // m, the coded length, is n unless a custom maximum shrinks it; values past m stay zero.
  std::uint64_t m = n;
  if (!read_max_subelement(reader, n, custom, m, error)) return false;

  if (granules.empty()) return fail(error, "LDC diff granule size init failed");
  // The difference split is applied before clipping to m, and the partitions are read over the
  // adjusted granules.
  working_granules(granules, diff, custom, m, workspace.work);
  std::vector<std::uint64_t>& lengths = workspace.lengths;
  {
    std::string partition_error;
    if (!ldc::read_partitions(reader, m, workspace.work, lengths, partition_error)) {
      return fail(error, "LDC subelement granule sizes read failed: " + partition_error);
    }
  }
  std::vector<SubelementHeader>& headers = workspace.headers;
  headers.assign(lengths.size(), SubelementHeader{});
  if (!read_subelement_headers(reader, headers, error)) return false;
  // The full header trace replaces the flag fragment built so far.
  if (trace) *trace = header_trace(diff, custom, m, headers, lengths, reader);

  // This zero fill gives positions skipped by the run-length forms, zero-width plain subelements
  // and everything past m their value.
  values.assign(n, 0);
  if (!decode_subelements(reader, headers, lengths, m, values.data(), error)) return false;
  for (std::int32_t& v : values) v = ldc::zigzag_decode(static_cast<std::uint32_t>(v));
  // Difference mode turns deltas into values with a running sum in unsigned arithmetic, which
  // wraps instead of overflowing: {3, -1, 2} becomes {3, 2, 4}.
  if (diff) {
    for (std::uint64_t i = 1; i < n; ++i) {
      values[i] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(values[i]) + static_cast<std::uint32_t>(values[i - 1]));
    }
  }
  return true;
}

}  // namespace arok
