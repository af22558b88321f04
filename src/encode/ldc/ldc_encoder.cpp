#include "encode/ldc/ldc_encoder.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/status.h"

namespace arok {
namespace ldc_encode {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

bool write_ones(BitWriter& w, std::uint64_t n) {
  while (n >= 64) {
    if (!w.write_bits(~std::uint64_t{0}, 64)) return false;
    n -= 64;
  }
  return n == 0 || w.write_bits((std::uint64_t{1} << n) - 1, static_cast<unsigned>(n));
}

// Exponential-Golomb prefix length of code under order g.
unsigned expgolomb_q(std::uint32_t code, unsigned g) { return std::bit_width((std::uint64_t{code} >> g) + 1) - 1; }

}  // namespace

std::uint64_t value_bits(const EntropyParams& p, std::uint32_t code) {
  switch (p.t) {
    case 0:
      if (p.w > 32) return kNever;
      if (p.w < 32 && (std::uint64_t{code} >> p.w) != 0) return kNever;
      return p.w;
    case 1: return code == 0 ? 1 : code <= 2 ? 2 : kNever;
    case 2:
      if (p.g > 15) return kNever;
      return (std::uint64_t{code} >> p.g) + 1 + p.g;
    case 3: {
      if (p.g > 15) return kNever;
      const unsigned q = expgolomb_q(code, p.g);
      if (q > 32 - p.g) return kNever;
      return 2ull * q + 1 + p.g;
    }
    default: return kNever;
  }
}

unsigned params_bits(const EntropyParams& p) {
  if (p.t >= 2) return 6;
  if (p.t == 1) return 2;
  return p.w == 0 ? 3 : 8;
}

bool write_params(BitWriter& w, const EntropyParams& p) {
  if (p.t > 3) return false;
  if (!w.write_bits(p.t, 2)) return false;
  if (p.t >= 2) return p.g <= 15 && w.write_bits(p.g, 4);
  if (p.t == 1) return true;
  if (p.w == 0) return w.write_bit(false);
  return p.w <= 32 && w.write_bit(true) && w.write_bits(p.w - 1, 5);
}

bool write_value(BitWriter& w, const EntropyParams& p, std::uint32_t code) {
  // A code word this long is legal but never sensible; refusing it keeps a
  // careless plan from writing hundreds of megabytes of unary bits.
  constexpr std::uint64_t kLongestCodeWord = std::uint64_t{1} << 20;
  if (value_bits(p, code) > kLongestCodeWord) return false;
  switch (p.t) {
    case 0: return w.write_bits(code, p.w);
    case 1:
      if (code == 0) return w.write_bit(false);
      return w.write_bit(true) && w.write_bit(code == 2);
    case 2: {
      const std::uint64_t q = std::uint64_t{code} >> p.g;
      const std::uint64_t low = code & ((std::uint64_t{1} << p.g) - 1);
      // The usual short code word goes out as one field: q ones, the 0, the
      // low bits (the same bits in the same order).
      if (q + 1 + p.g < 64) {
        return w.write_bits(((std::uint64_t{1} << q) - 1) | (low << (q + 1)), static_cast<unsigned>(q + 1 + p.g));
      }
      return write_ones(w, q) && w.write_bit(false) && w.write_bits(low, p.g);
    }
    case 3: {
      const unsigned q = expgolomb_q(code, p.g);
      const std::uint64_t base = ((std::uint64_t{1} << q) - 1) << p.g;
      const std::uint64_t rest = code - base;
      if (2u * q + 1 + p.g < 64) {
        return w.write_bits(((std::uint64_t{1} << q) - 1) | (rest << (q + 1)), 2u * q + 1 + p.g);
      }
      return write_ones(w, q) && w.write_bit(false) && w.write_bits(rest, p.g + q);
    }
    default: return false;
  }
}

}  // namespace ldc_encode

namespace {

using namespace ldc_encode;

struct Choice {
  EntropyParams params;
  std::uint64_t bits = kNever;  // params field plus data
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kNever - b ? kNever : a + b; }

// Running totals from which the cost of every code choice for a list of
// codes follows without another pass over the list.
struct CodeStats {
  std::uint64_t count = 0;
  std::uint64_t nonzero = 0;
  std::uint32_t max = 0;
  std::uint64_t rice[16] = {};  // sum of code >> g
  // sum of 2q for exp-Golomb order g, q = bit_width((code >> g) + 1) - 1
  std::uint64_t golomb[16] = {};

  void merge(const CodeStats& o) {
    count += o.count;
    nonzero += o.nonzero;
    max = std::max(max, o.max);
    for (unsigned g = 0; g < 16; ++g) {
      rice[g] += o.rice[g];
      golomb[g] += o.golomb[g];
    }
  }
};

// The cheapest params for the codes summarised by stats.
Choice best_params(const CodeStats& st) {
  Choice best;
  auto consider = [&](const EntropyParams& p, std::uint64_t data_bits) {
    const std::uint64_t bits = sat_add(params_bits(p), data_bits);
    if (bits < best.bits) best = {p, bits};
  };
  const unsigned width = static_cast<unsigned>(std::bit_width(st.max));
  consider({0, width, 0}, st.count * width);
  if (st.max <= 2) consider({1, 0, 0}, st.count + st.nonzero);
  for (std::uint32_t g = 0; g <= 15; ++g) {
    consider({2, 0, g}, st.rice[g] + st.count * (1 + g));
    // Every code fits when the largest one does (value_bits of the largest,
    // taken inline: its prefix may not exceed 32 - g).
    const unsigned q = static_cast<unsigned>(std::bit_width((std::uint64_t{st.max} >> g) + 1)) - 1;
    if (q <= 32 - g) consider({3, 0, g}, st.golomb[g] + st.count * (1 + g));
  }
  return best;
}

struct SubelementChoice {
  SubelementHeader header;
  std::uint64_t bits = kNever;
};

// The streams of the three sub-element forms of a list of codes. Plain
// values and non-zero magnitudes add up exactly when lists are joined; a zero
// run that crosses the joint counts as two runs, so a merged estimate is
// never below the true cost.
struct FormStats {
  CodeStats plain;    // every code
  CodeStats marks;    // alternating: non-zero codes minus one
  CodeStats runs;     // alternating: the zero run before each mark (and a final one)
  CodeStats signals;  // signaling: non-zero codes and the first zero of each run
  CodeStats skips;    // signaling: further zeros skipped after a zero

  void merge(const FormStats& o) {
    plain.merge(o.plain);
    marks.merge(o.marks);
    runs.merge(o.runs);
    signals.merge(o.signals);
    skips.merge(o.skips);
  }
};

// Builds the CodeStats of a list of codes without a pass over the sixteen
// parameters per code: it keeps per-bit counts of the low bits (from which
// every sum of code >> g follows) and a histogram of (bit width, leading
// ones) (from which every exponential-Golomb prefix length follows), and
// turns them into the same totals at the end.
class CodeStatsBuilder {
 public:
  void add(std::uint32_t code) {
    ++count_;
    if (code == 0) return;  // a zero adds only its count
    ++nonzero_;
    max_ = std::max(max_, code);
    high_ += code >> kLowBits;
    const std::uint32_t low = code & ((1u << kLowBits) - 1);
    nibbles_[0] += low & 0x1111u;
    nibbles_[1] += (low >> 1) & 0x1111u;
    nibbles_[2] += (low >> 2) & 0x1111u;
    nibbles_[3] += (low >> 3) & 0x1111u;
    if (++pending_ == 15) flush();  // a nibble holds at most 15
    const unsigned width = static_cast<unsigned>(std::bit_width(code));
    const unsigned lead = static_cast<unsigned>(std::countl_one(code << (32 - width)));
    ++shape_[width][lead];
  }
  void add_zeros(std::uint64_t n) { count_ += n; }

  CodeStats finish() {
    flush();
    CodeStats st;
    st.count = count_;
    st.nonzero = nonzero_;
    st.max = max_;
    // sum(code >> g) = 2 sum(code >> (g + 1)) + (codes with bit g set).
    static_assert(kLowBits == 15, "rice[15] is the sum of the high parts");
    std::uint64_t shifted = high_;
    st.rice[kLowBits] = shifted;
    for (unsigned g = kLowBits; g-- > 0;) {
      shifted = 2 * shifted + bit_counts_[g];
      st.rice[g] = shifted;
    }
    // Prefix length for order g of a code of width w with L leading ones:
    // max(0, w - g - 1), plus 1 when 1 <= w - g <= L.
    const unsigned top = static_cast<unsigned>(std::bit_width(max_));
    // Filled for widths 1..top only, which is all that is read.
    std::uint64_t at_width[33];
    std::uint64_t at_least[33][33];  // [w][j]: width w with >= j leading ones
    for (unsigned w = 1; w <= top; ++w) {
      std::uint64_t sum = 0;
      for (unsigned l = w + 1; l-- > 1;) {
        sum += shape_[w][l];
        at_least[w][l] = sum;
      }
      at_width[w] = sum;
    }
    for (unsigned g = 0; g < 16; ++g) {
      std::uint64_t q = 0;
      for (unsigned w = g + 1; w <= top; ++w) q += at_width[w] * (w - g - 1) + at_least[w][w - g];
      st.golomb[g] = 2 * q;
    }
    return st;
  }

 private:
  static constexpr unsigned kLowBits = 15;

  void flush() {
    for (unsigned k = 0; k < 4; ++k) {
      for (unsigned n = 0; n < 4; ++n) {
        const unsigned bit = 4 * n + k;
        if (bit < kLowBits) bit_counts_[bit] += (nibbles_[k] >> (4 * n)) & 0xFu;
      }
      nibbles_[k] = 0;
    }
    pending_ = 0;
  }

  std::uint64_t count_ = 0;
  std::uint64_t nonzero_ = 0;
  std::uint32_t max_ = 0;
  std::uint64_t high_ = 0;
  std::uint32_t nibbles_[4] = {};
  unsigned pending_ = 0;
  std::uint64_t bit_counts_[kLowBits] = {};
  std::uint32_t shape_[33][33] = {};
};

// The run-length streams (zero runs, skips) and the signaling count of a
// list of codes, into f; f.plain must already hold the list's plain stats.
void run_stats(std::span<const std::uint32_t> codes, FormStats& f) {
  CodeStatsBuilder runs;
  CodeStatsBuilder skips;
  std::uint64_t written_zeros = 0;
  const std::size_t n = codes.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t r = 0;
    while (i + r < n && codes[i + r] == 0) ++r;
    runs.add(static_cast<std::uint32_t>(r));
    if (r > 0) {
      ++written_zeros;
      // No skip follows a zero that ends the list.
      if (i + 1 < n) skips.add(static_cast<std::uint32_t>(r - 1));
    }
    i += r;
    if (i == n) break;
    ++i;
  }
  f.runs = runs.finish();
  f.skips = skips.finish();
  // The signaling values are the non-zero codes plus one zero per run: the
  // plain totals with a smaller count (zeros add nothing else).
  f.signals = f.plain;
  f.signals.count = f.plain.nonzero + written_zeros;
}

FormStats form_stats(std::span<const std::uint32_t> codes) {
  FormStats f;
  CodeStatsBuilder plain;
  CodeStatsBuilder marks;
  for (std::uint32_t c : codes) {
    plain.add(c);
    if (c != 0) marks.add(c - 1);
  }
  f.plain = plain.finish();
  f.marks = marks.finish();
  run_stats(codes, f);
  return f;
}

SubelementChoice best_subelement(const FormStats& f) {
  SubelementChoice best;
  const Choice plain = best_params(f.plain);
  best.header = {false, false, plain.params, {}};
  best.bits = sat_add(1, plain.bits);
  const Choice alt_first = best_params(f.marks), alt_second = best_params(f.runs);
  std::uint64_t bits = sat_add(2, sat_add(alt_first.bits, alt_second.bits));
  if (bits < best.bits) best = {{true, true, alt_first.params, alt_second.params}, bits};
  const Choice sig_first = best_params(f.signals), sig_second = best_params(f.skips);
  bits = sat_add(2, sat_add(sig_first.bits, sig_second.bits));
  if (bits < best.bits) best = {{true, false, sig_first.params, sig_second.params}, bits};
  return best;
}

SubelementChoice best_subelement(std::span<const std::uint32_t> codes) { return best_subelement(form_stats(codes)); }

// Zigzag codes of the values or of their first differences (wrapping).
std::vector<std::uint32_t> coded_values(std::span<const std::int32_t> values, bool diff) {
  std::vector<std::uint32_t> codes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int32_t v = values[i];
    if (diff && i > 0) {
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(values[i]) - static_cast<std::uint32_t>(values[i - 1]));
    }
    codes[i] = zigzag_encode(v);
  }
  return codes;
}

std::vector<std::uint64_t> working_granules(std::span<const std::uint64_t> granules, bool diff, bool custom,
                                            std::uint64_t m) {
  std::vector<std::uint64_t> work;
  if (diff && !granules.empty() && granules[0] > 1) {
    work.push_back(1);
    work.push_back(granules[0] - 1);
    work.insert(work.end(), granules.begin() + 1, granules.end());
  } else {
    work.assign(granules.begin(), granules.end());
  }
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
  return work;
}

bool write_partition(BitWriter& w, std::span<const std::uint64_t> work, const std::vector<std::uint64_t>& groups,
                     std::string& error) {
  const std::uint64_t k = work.size();
  std::uint64_t total = 0;
  for (std::uint64_t g : groups) {
    if (g == 0) return fail(error, "LDC plan: empty sub-element group");
    total += g;
  }
  if (total != k) return fail(error, "LDC plan: groups do not cover the working granules");
  if (k == 1) return true;
  const bool per_granule = groups.size() == k;
  if (!w.write_bit(!per_granule)) return fail(error, w.error());
  if (per_granule) return true;
  if (k == 2) return true;  // one sub-element over both granules
  const unsigned width = std::bit_width(k - 2);
  const std::uint64_t limit = std::uint64_t{1} << width;
  if (groups.size() > limit) return fail(error, "LDC plan: too many sub-elements");
  if (!w.write_bits(groups.size() - 1, width)) return fail(error, w.error());
  for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
    if (groups[i] > limit) return fail(error, "LDC plan: sub-element group too large");
    if (!w.write_bits(groups[i] - 1, width)) return fail(error, w.error());
  }
  return true;
}

bool write_subelement(BitWriter& w, const SubelementHeader& h, std::span<const std::uint32_t> codes) {
  if (!h.run_length) {
    if (h.first.t == 0 && h.first.w == 0) {
      return std::all_of(codes.begin(), codes.end(), [](std::uint32_t c) { return c == 0; });
    }
    for (std::uint32_t c : codes) {
      if (!write_value(w, h.first, c)) return false;
    }
    return true;
  }
  if (h.alternating) {
    const std::size_t n = codes.size();
    for (std::size_t i = 0; i < n;) {
      std::size_t r = 0;
      while (i + r < n && codes[i + r] == 0) ++r;
      if (!write_value(w, h.second, static_cast<std::uint32_t>(r))) return false;
      i += r;
      if (i == n) break;
      if (!write_value(w, h.first, codes[i] - 1)) return false;
      ++i;
    }
    return true;
  }
  std::size_t i = 0;
  const std::size_t n = codes.size();
  while (i < n) {
    const std::uint32_t v = codes[i++];
    if (!write_value(w, h.first, v)) return false;
    if (v != 0 || i >= n) continue;
    std::size_t r = 0;
    while (i + r < n && codes[i + r] == 0) ++r;
    if (!write_value(w, h.second, static_cast<std::uint32_t>(r))) return false;
    i += r;
  }
  return true;
}

// Cheapest grouping of the working granules into sub-elements: one per
// granule, a single one, and (for moderate granule counts) dynamic
// programming over group ends with groups of at most kMaxSpan granules.
constexpr std::size_t kMaxSpan = 16;
constexpr std::size_t kMaxGranulesForSearch = 64;

struct GroupingResult {
  std::vector<std::uint64_t> groups;
  std::uint64_t bits = kNever;
};

GroupingResult best_grouping(std::span<const std::uint32_t> codes, std::span<const std::uint64_t> work,
                             std::vector<SubelementHeader>* headers);

// The cheapest header of every chosen group, from exact stats: those of its
// granules added up, with the runs scanned over the whole group.
void group_headers(std::span<const std::uint32_t> codes, std::span<const std::uint64_t> work,
                   const std::vector<FormStats>& granule_stats, const std::vector<std::uint64_t>& groups,
                   std::vector<SubelementHeader>& headers) {
  headers.clear();
  std::size_t granule = 0;
  std::uint64_t start = 0;
  for (std::uint64_t g : groups) {
    FormStats f = granule_stats[granule];
    std::uint64_t len = work[granule];
    for (std::uint64_t i = 1; i < g; ++i) {
      f.merge(granule_stats[granule + i]);
      len += work[granule + i];
    }
    if (g > 1) run_stats(codes.subspan(start, len), f);
    headers.push_back(best_subelement(f).header);
    granule += g;
    start += len;
  }
}

GroupingResult best_grouping(std::span<const std::uint32_t> codes, std::span<const std::uint64_t> work,
                             std::vector<SubelementHeader>* headers) {
  const std::size_t k = work.size();
  std::vector<FormStats> granule_stats;
  granule_stats.reserve(k);
  {
    std::uint64_t start = 0;
    for (std::uint64_t size : work) {
      granule_stats.push_back(form_stats(codes.subspan(start, size)));
      start += size;
    }
  }
  // Exact for single granules and for the whole list; merged estimates for
  // the groups in between. Plain values and marks add up exactly over
  // granules, so the whole list's stats need only its runs scanned again.
  std::uint64_t whole_bits = kNever;
  bool whole_known = false;
  std::vector<std::uint64_t> single(k);
  for (std::size_t i = 0; i < k; ++i) single[i] = best_subelement(granule_stats[i]).bits;
  auto cost = [&](std::size_t from, std::size_t to) {
    if (to == from + 1) return single[from];
    if (from == 0 && to == k) {
      if (!whole_known) {
        FormStats whole = granule_stats[0];
        for (std::size_t i = 1; i < k; ++i) whole.merge(granule_stats[i]);
        run_stats(codes, whole);
        whole_bits = best_subelement(whole).bits;
        whole_known = true;
      }
      return whole_bits;
    }
    FormStats merged = granule_stats[from];
    for (std::size_t i = from + 1; i < to; ++i) merged.merge(granule_stats[i]);
    return best_subelement(merged).bits;
  };
  GroupingResult result;
  if (k == 1) {
    result.groups = {1};
    result.bits = cost(0, 1);
    if (headers != nullptr) group_headers(codes, work, granule_stats, result.groups, *headers);
    return result;
  }
  // One per granule.
  {
    std::uint64_t bits = 1;
    for (std::size_t i = 0; i < k; ++i) bits = sat_add(bits, cost(i, i + 1));
    result.groups.assign(k, 1);
    result.bits = bits;
  }
  const unsigned width = k > 2 ? std::bit_width(k - 2) : 0;
  // Single sub-element.
  {
    const std::uint64_t bits = sat_add(1 + width, cost(0, k));
    if (bits < result.bits) result = {{k}, bits};
  }
  if (k > 2 && k <= kMaxGranulesForSearch) {
    // best[j]: cheapest cover of granules [0, j); every group but the last
    // pays width bits for its count.
    std::vector<std::uint64_t> best(k + 1, kNever);
    std::vector<std::size_t> from(k + 1, 0);
    best[0] = 0;
    // Costs of the groups ending at j, built by merging one granule at a time
    // from the end (the merged totals do not depend on the order).
    std::uint64_t span_cost[kMaxSpan];
    for (std::size_t j = 1; j <= k; ++j) {
      const std::size_t lo = j > kMaxSpan ? j - kMaxSpan : 0;
      FormStats merged = granule_stats[j - 1];
      span_cost[j - 1 - lo] = single[j - 1];
      for (std::size_t i = j - 1; i-- > lo;) {
        merged.merge(granule_stats[i]);
        span_cost[i - lo] = (i == 0 && j == k) ? cost(0, k) : best_subelement(merged).bits;
      }
      for (std::size_t i = lo; i < j; ++i) {
        if (best[i] == kNever) continue;
        const std::uint64_t bits = sat_add(best[i], sat_add(width, span_cost[i - lo]));
        if (bits < best[j]) {
          best[j] = bits;
          from[j] = i;
        }
      }
    }
    if (best[k] != kNever) {
      std::vector<std::uint64_t> groups;
      for (std::size_t j = k; j > 0; j = from[j]) groups.push_back(j - from[j]);
      std::reverse(groups.begin(), groups.end());
      // Partition flag and sub-element count; the last group's count is implied
      // (its width was counted above instead of the count field: same size).
      const std::uint64_t bits = sat_add(1, best[k]);
      if (groups.size() < k && groups.size() <= (std::uint64_t{1} << width) && bits < result.bits) {
        result = {std::move(groups), bits};
      }
    }
  }
  if (headers != nullptr) group_headers(codes, work, granule_stats, result.groups, *headers);
  return result;
}

}  // namespace

bool write_ldc_vector(BitWriter& w, std::span<const std::int32_t> values, std::span<const std::uint64_t> granules,
                      const LdcPlan& plan, std::string& error) {
  std::uint64_t n = 0;
  for (std::uint64_t g : granules) {
    if (g == 0) return fail(error, "LDC plan: zero granule size");
    n += g;
  }
  if (n != values.size()) return fail(error, "LDC plan: granules do not add up to the values");
  if (!w.write_bit(plan.diff)) return fail(error, w.error());
  if (n == 0) return true;
  const std::vector<std::uint32_t> codes = coded_values(values, plan.diff);
  const bool all_zero = std::all_of(codes.begin(), codes.end(), [](std::uint32_t c) { return c == 0; });
  if (!plan.active) {
    if (!all_zero) return fail(error, "LDC plan: inactive vector with non-zero values");
    if (!w.write_bit(false)) return fail(error, w.error());
    return true;
  }
  if (!w.write_bit(true) || !w.write_bit(plan.custom)) return fail(error, w.error());
  std::uint64_t m = n;
  if (plan.custom) {
    m = plan.max_count;
    if (n <= 1) return fail(error, "LDC plan: custom count needs at least two values");
    if (m == 0 || m > n) return fail(error, "LDC plan: custom count out of range");
    for (std::uint64_t i = m; i < n; ++i) {
      if (codes[i] != 0) return fail(error, "LDC plan: non-zero value past the custom count");
    }
    if (n == 2) {
      if (m != 1) return fail(error, "LDC plan: a two-value vector can only code one value");
    } else if (!w.write_bits(m - 1, std::bit_width(n - 2))) {
      return fail(error, w.error());
    }
  }
  const std::vector<std::uint64_t> work = working_granules(granules, plan.diff, plan.custom, m);
  const std::vector<std::uint64_t> groups = plan.groups.empty() ? std::vector<std::uint64_t>(work.size(), 1)
                                                                : plan.groups;
  if (!write_partition(w, work, groups, error)) return false;

  // Sub-element lengths in values.
  std::vector<std::uint64_t> lengths;
  {
    std::size_t cursor = 0;
    for (std::uint64_t g : groups) {
      std::uint64_t len = 0;
      for (std::uint64_t j = 0; j < g; ++j) len += work[cursor + j];
      cursor += g;
      lengths.push_back(len);
    }
  }
  const std::span<const std::uint32_t> coded(codes.data(), m);
  std::vector<SubelementHeader> headers = plan.headers;
  if (headers.empty()) {
    std::uint64_t start = 0;
    for (std::uint64_t len : lengths) {
      headers.push_back(best_subelement(coded.subspan(start, len)).header);
      start += len;
    }
  }
  if (headers.size() != lengths.size()) return fail(error, "LDC plan: one header per sub-element needed");
  for (const SubelementHeader& h : headers) {
    bool ok = w.write_bit(h.run_length);
    if (h.run_length) ok = ok && w.write_bit(h.alternating) && write_params(w, h.first) && write_params(w, h.second);
    else ok = ok && write_params(w, h.first);
    if (!ok) return fail(error, "LDC plan: invalid entropy params");
  }
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!write_subelement(w, headers[i], coded.subspan(start, lengths[i]))) {
      return fail(error, "LDC plan: value not representable with sub-element " + std::to_string(i) + "'s code");
    }
    start += lengths[i];
  }
  if (!w.ok()) return fail(error, w.error());
  return true;
}

namespace {

// choose_ldc_plan; with_headers also fills the plan's headers (the ones
// write_ldc_vector would pick itself), from the stats already gathered.
LdcPlan choose_plan(std::span<const std::int32_t> values, std::span<const std::uint64_t> granules, bool with_headers) {
  LdcPlan best_plan;
  const std::uint64_t n = values.size();
  if (n == 0) return best_plan;
  if (std::all_of(values.begin(), values.end(), [](std::int32_t v) { return v == 0; })) {
    best_plan.active = false;
    return best_plan;
  }
  std::uint64_t best_bits = kNever;
  for (bool diff : {false, true}) {
    const std::vector<std::uint32_t> codes = coded_values(values, diff);
    std::uint64_t last = n;
    while (last > 0 && codes[last - 1] == 0) --last;
    for (bool custom : {false, true}) {
      std::uint64_t m = n;
      std::uint64_t overhead = 3;
      if (custom) {
        if (n <= 1 || last == n || last == 0) continue;
        m = last;
        overhead += n == 2 ? 0 : std::bit_width(n - 2);
      }
      const std::vector<std::uint64_t> work = working_granules(granules, diff, custom, m);
      std::vector<SubelementHeader> headers;
      GroupingResult g =
          best_grouping(std::span<const std::uint32_t>(codes.data(), m), work, with_headers ? &headers : nullptr);
      const std::uint64_t bits = sat_add(overhead, g.bits);
      if (bits < best_bits) {
        best_bits = bits;
        best_plan = LdcPlan{};
        best_plan.diff = diff;
        best_plan.custom = custom;
        best_plan.max_count = custom ? m : 0;
        best_plan.groups = std::move(g.groups);
        best_plan.headers = std::move(headers);
      }
    }
  }
  return best_plan;
}

}  // namespace

LdcPlan choose_ldc_plan(std::span<const std::int32_t> values, std::span<const std::uint64_t> granules) {
  return choose_plan(values, granules, false);
}

bool encode_ldc_vector(BitWriter& writer, std::span<const std::int32_t> values, std::span<const std::uint64_t> granules,
                       std::string& error) {
  return write_ldc_vector(writer, values, granules, choose_plan(values, granules, true), error);
}

}  // namespace arok
