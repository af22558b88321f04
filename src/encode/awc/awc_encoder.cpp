/*
 * Encodes one AWC payload of integer channels, either lossless or transparent. Both paths start
 * with plan_layout, which fixes the partition total T, the subblock lengths and one channel-pair
 * list per subblock from the geometry and options. The lossless path lifts channel pairs and
 * writes a header with depth mode, order, subblock split and pairs. It then codes, per subblock
 * and channel, an optional reflection-index predictor and an LDC residual. The transparent path
 * undoes the rotations it will signal and quantises residuals in a closed loop on what the decoder
 * rebuilds, then returns that rebuilt signal after the rotations. Both paths fill an
 * AwcEncodeReport with the payload bits, the pairs and the partition figures.
 */
#include "encode/awc/awc_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/status.h"
#include "encode/ldc/ldc_encoder.h"

namespace arok {
namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// The partition of one payload: what the decoder derives from the geometry
// plus the subblock split the encoder chose.
struct Layout {
  std::uint32_t channels = 0;
  // Samples per stream: frame_length / factor.
  std::uint64_t per_stream = 0;  // Fs
  std::uint64_t block = 0;       // B
  std::uint64_t segment = 0;     // S
  // Samples of each channel that are coded: the block after the preamble, divided by the factor
  // and rounded up.
  std::uint64_t total = 0;       // T
  std::uint32_t preamble = 0;
  std::uint32_t order = 0;
  // Subblock lengths, each nonzero and summing to total.
  std::vector<std::uint64_t> lengths;
  std::vector<std::vector<IccPair>> pairs;  // per subblock
};

// Checks the geometry and options and fills l; every failure goes through fail with one message
// and may leave l partly filled.
bool plan_layout(const AwcStreamGeometry& g, std::uint32_t frame_length,
                 std::span<const std::vector<std::int32_t>> channels, const AwcEncodeOptions& o, Layout& l,
                 std::string& error) {
  l.channels = static_cast<std::uint32_t>(channels.size());
  if (channels.empty() || channels.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(error, "AWC encoder needs at least one channel");
  }
  // A geometry block size of 0 means one block per frame.
  l.block = g.block_size != 0 ? g.block_size : frame_length;
  if (l.block == 0) return fail(error, "AWC encoder: block size is zero");
  if (g.factor == 0 || frame_length % g.factor != 0) {
    return fail(error, "AWC encoder: frame length is not a multiple of the factor");
  }
  l.per_stream = frame_length / g.factor;
  // One fiftieth of the per-stream rate: a 48000 Hz rate at factor 2 gives 480.
  l.segment = g.sample_rate / g.factor / 50;
  if (l.segment == 0) return fail(error, "AWC encoder: segment size is zero");
  l.preamble = o.preamble;
  // The preamble is coded in bit_width(factor - 1) bits: factor 4 gives 2 bits (0..3), and factor
  // 1 gives 0 bits, leaving only preamble 0.
  const unsigned preamble_width = g.factor > 1 ? std::bit_width(g.factor - 1) : 0;
  if (preamble_width < 32 && o.preamble >= (std::uint64_t{1} << preamble_width)) {
    return fail(error, "AWC encoder: preamble does not fit its field");
  }
  if (g.partition_threshold != 0 && o.preamble >= g.partition_threshold) {
    return fail(error, "AWC encoder: preamble not below the partition threshold");
  }
  if (o.lpc_order < 1 || o.lpc_order > awc::kMaxOrder) return fail(error, "AWC encoder: LPC order out of range");
  l.order = o.lpc_order;
  // Worked case: B = 1024, preamble 1, factor 2 gives (1023 + 1) / 2 = 512. A preamble at or
  // beyond B gives 0, which fails below.
  l.total = l.preamble < l.block ? (l.block - l.preamble + g.factor - 1) / g.factor : 0;
  if (l.total == 0 || l.total > l.per_stream) {
    return fail(error,
                "AWC encoder: partition total " + num(l.total) + " does not fit the frame of " + num(l.per_stream));
  }
  // Only the first T samples are read later, so longer channels are accepted.
  for (const std::vector<std::int32_t>& ch : channels) {
    if (ch.size() < l.total) return fail(error, "AWC encoder: channel shorter than the partition total");
  }
  if (!o.subblock_lengths.empty()) {
    std::uint64_t sum = 0;
    for (std::uint64_t len : o.subblock_lengths) {
      if (len == 0) return fail(error, "AWC encoder: empty subblock");
      sum += len;
    }
    if (sum != l.total) return fail(error, "AWC encoder: subblock lengths do not add up to the partition total");
    l.lengths = o.subblock_lengths;
  } else {
    if (o.subblock_count == 0 || o.subblock_count > l.total) {
      return fail(error, "AWC encoder: subblock count out of range");
    }
    // Equal split with the remainder on the last subblock: T = 512 in 3 gives 170, 170, 172.
    const std::uint64_t base = l.total / o.subblock_count;
    l.lengths.assign(o.subblock_count, base);
    l.lengths.back() = l.total - base * (o.subblock_count - 1);
  }
  if (l.lengths.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(error, "AWC encoder: too many subblocks");
  }
  // Empty lists unless pairs are given; in automatic mode the encode functions fill them later.
  l.pairs.assign(l.lengths.size(), {});
  if (o.pair_mode == AwcPairMode::given) {
    if (o.pairs.size() != l.lengths.size()) return fail(error, "AWC encoder: one pair list per subblock expected");
    l.pairs = o.pairs;
  }
  return true;
}

void write_subblocks(BitWriter& w, const Layout& l) {
  // The subblock count minus one goes through write_group_varint with 3. Every length but the last
  // follows as length - 1 in bit_width(T - 1) bits, and the last is implied by T; T = 512 gives
  // 9-bit lengths.
  w.write_group_varint(l.lengths.size() - 1, 3);
  if (l.lengths.size() > 1) {
    const unsigned lw = std::bit_width(l.total - 1);
    for (std::size_t i = 0; i + 1 < l.lengths.size(); ++i) w.write_bits(l.lengths[i] - 1, lw);
  }
}

// Per subblock a presence bit, then the pair count minus one in bit_width(c - 2) bits, then per
// pair two channel indices in bit_width(c - 1) bits and the angle. Rotation angles 1..16 are coded
// as angle - 1 in 4 bits, lifting angles 0..62 in 6 bits. With six channels, counts 1..5 and
// indices each take 3 bits. A failure can leave bits already written.
[[nodiscard]] bool write_pairs(BitWriter& w, const Layout& l, bool rotation, std::string& error) {
  const std::uint32_t c = l.channels;
  // With one channel no pair may exist and nothing is written, not even presence bits.
  if (c < 2) {
    for (const auto& list : l.pairs) {
      if (!list.empty()) return fail(error, "AWC encoder: channel pairs need two channels");
    }
    return true;
  }
  // Two channels allow at most one pair, so no count bits are written.
  const unsigned kw = c >= 3 ? std::bit_width(c - 2) : 0;
  const unsigned iw = std::bit_width(c - 1);
  for (const std::vector<IccPair>& list : l.pairs) {
    w.write_bit(!list.empty());
    if (list.empty()) continue;
    if (list.size() > c - 1) return fail(error, "AWC encoder: more pairs in a subblock than channels - 1");
    if (kw != 0) w.write_bits(list.size() - 1, kw);
    for (const IccPair& p : list) {
      if (p.left >= c || p.right >= c) return fail(error, "AWC encoder: pair channel out of range");
      w.write_bits(p.left, iw);
      w.write_bits(p.right, iw);
      if (rotation) {
        if (p.angle < 1 || p.angle > 16) return fail(error, "AWC encoder: rotation angle out of range");
        w.write_bits(p.angle - 1, 4);
      } else {
        if (p.angle > 62) return fail(error, "AWC encoder: lifting angle out of range");
        w.write_bits(p.angle, 6);
      }
    }
  }
  return true;
}

// Rough coded size of a residual, for choosing between predictor options.
std::uint64_t residual_cost(std::span<const std::int32_t> values) {
  // Only compared between options, never written: each value costs its zigzag code's bit width
  // plus one, so a zero costs 1 bit.
  std::uint64_t bits = 0;
  for (std::int32_t v : values) bits += std::bit_width(ldc_encode::zigzag_encode(v)) + 1;
  return bits;
}

// Sum of squared first differences; fewer than 2 samples give 0.
double difference_energy(const std::int32_t* x, std::uint64_t n) {
  double e = 0;
  for (std::uint64_t i = 1; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - static_cast<double>(x[i - 1]);
    e += d * d;
  }
  return e;
}

// Predictor window of one subblock: padded past samples from `source` (when
// history applies) followed by room for the subblock.
void fill_history(const std::vector<std::int32_t>& source, std::uint64_t start, unsigned padded, bool history,
                  std::vector<std::int32_t>& window, std::uint64_t length) {
  // Entry m holds the past sample `padded - m` places before start. Entries stay zero where
  // history is off or the past does not reach back that far, so start = 0 gives all zeros; the
  // tail of length entries is left for the caller.
  window.assign(padded + length, 0);
  for (unsigned m = 0; m < padded; ++m) {
    const std::uint64_t back = padded - m;
    if (history && back <= start) window[m] = source[start - back];
  }
}

// Turns 6-bit indices into table reflection coefficients, then LPC coefficients, then the form
// predict_sample reads; indices needs at least order entries.
void coefficients_from_indices(const std::vector<std::uint32_t>& indices, std::uint32_t order, std::int64_t* rev) {
  std::int32_t k[awc::kMaxOrder] = {};
  std::int32_t a[awc::kMaxOrder] = {};
  for (std::uint32_t j = 0; j < order; ++j) k[j] = awc::reflection_table()[indices[j]];
  awc::reflection_to_lpc(k, order, a);
  awc::predictor_window_coefficients(a, order, rev);
}

// Samples x[start .. start + length) of y minus their prediction, the past
// taken from y itself (lossless: the decoder rebuilds y exactly).
void lossless_residual(const std::vector<std::int32_t>& y, std::uint64_t start, std::uint64_t length,
                       const std::int64_t* rev, unsigned padded, bool history, std::vector<std::int32_t>& window,
                       std::vector<std::int32_t>& out) {
  // Both the history and the subblock come from y itself, so every prediction uses true samples
  // rather than rebuilt ones.
  fill_history(y, start, padded, history, window, length);
  std::copy(y.begin() + static_cast<std::ptrdiff_t>(start), y.begin() + static_cast<std::ptrdiff_t>(start + length),
            window.begin() + padded);
  out.resize(length);
  for (std::uint64_t n = 0; n < length; ++n) {
    out[n] = awc::sub32(window[padded + n], awc::predict_sample(rev, padded, window.data() + n));
  }
}

void write_indices(BitWriter& w, const std::vector<std::uint32_t>& indices) {
  // All order indices are written, even trailing ones left at 32, each in the 0..63 range
  // nearest_reflection_index yields.
  for (std::uint32_t i : indices) w.write_bits(i, 6);
}

bool write_residual(BitWriter& w, std::span<const std::int32_t> residual, const std::vector<std::uint64_t>& granules,
                    std::string& error) {
  std::string ldc_error;
  // The LDC coder's message is kept behind an AWC prefix.
  if (!encode_ldc_vector(w, residual, granules, ldc_error)) return fail(error, "AWC encoder: " + ldc_error);
  return true;
}

bool all_zero(std::span<const std::int32_t> v) {
  return std::all_of(v.begin(), v.end(), [](std::int32_t x) { return x == 0; });
}

// Second differences: what a predictor leaves of smooth signals, so that a
// pair is judged by the part of its channels that costs bits.
double rough_energy(const std::int32_t* x, std::uint64_t n) {
  // Fewer than 3 samples give 0.
  double e = 0;
  for (std::uint64_t i = 2; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - 2.0 * x[i - 1] + x[i - 2];
    e += d * d;
  }
  return e;
}

// The tangent-table angle whose gain is nearest to target (Q23), 31 (no
// change) when none is.
std::uint32_t nearest_angle(double target, std::uint32_t left_depth, std::uint32_t right_depth) {
  // Only a strictly smaller distance replaces the best, so the lowest angle wins a tie; 31 stays
  // only if no finite distance turns up.
  std::uint32_t best = 31;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::uint32_t a = 0; a < awc::kTangentCount; ++a) {
    const double d = std::fabs(static_cast<double>(awc::lifting_gain(a, left_depth, right_depth)) - target);
    if (d < best_distance) {
      best_distance = d;
      best = a;
    }
  }
  return best;
}

// Per subblock, each channel pair (0,1), (2,3), ... whose right channel loses
// much of its hard-to-predict part when the left is lifted out of it. The
// angles tried: nearest to the least-squares gain over the samples, and
// nearest to it over their second differences (where noise shared under
// different tones shows) with its two neighbours.
void choose_lifting_pairs(const std::vector<std::vector<std::int32_t>>& y, const std::vector<std::uint32_t>& depths,
                          Layout& l) {
  std::uint64_t start = 0;
  std::vector<std::int32_t> lifted;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    const std::uint64_t len = l.lengths[s];
    // Channels pair as (0,1), (2,3), ...; with an odd count the last channel is never paired.
    for (std::uint32_t c = 0; c + 1 < l.channels; c += 2) {
      const std::int32_t* left = y[c].data() + start;
      const std::int32_t* right = y[c + 1].data() + start;
      // Sums for the least-squares gain of right on left, over the samples (slr / sll) and over
      // second differences (dlr / dll); both ratios are scaled to Q23 for nearest_angle.
      double sll = 0, slr = 0, dll = 0, dlr = 0;
      for (std::uint64_t i = 0; i < len; ++i) {
        sll += static_cast<double>(left[i]) * left[i];
        slr += static_cast<double>(left[i]) * right[i];
        if (i < 2) continue;
        const double dl = static_cast<double>(left[i]) - 2.0 * left[i - 1] + left[i - 2];
        const double dr = static_cast<double>(right[i]) - 2.0 * right[i - 1] + right[i - 2];
        dll += dl * dl;
        dlr += dl * dr;
      }
      // A left channel that is silent in this subblock has nothing to lift out.
      if (sll == 0) continue;
      const double plain = rough_energy(right, len);
      // A pair is kept only if it brings the right channel's second-difference energy below 80% of
      // its own.
      double best_energy = 0.8 * plain;
      std::uint32_t chosen = 31;
      const std::uint32_t raw = nearest_angle(slr / sll * static_cast<double>(awc::kQ23), depths[c], depths[c + 1]);
      const std::uint32_t rough =
          dll > 0 ? nearest_angle(dlr / dll * static_cast<double>(awc::kQ23), depths[c], depths[c + 1]) : 31;
      // Neighbours of the rough angle are clamped to 0..62. A candidate with zero gain or equal to
      // the current choice is skipped, and since chosen starts at 31, angle 31 is never tried.
      const std::uint32_t candidates[4] = {raw, rough, rough > 0 ? rough - 1 : rough, rough < 62 ? rough + 1 : rough};
      for (std::uint32_t angle : candidates) {
        const std::int64_t gain = awc::lifting_gain(angle, depths[c], depths[c + 1]);
        if (gain == 0 || angle == chosen) continue;
        lifted.assign(right, right + len);
        for (std::uint64_t i = 0; i < len; ++i) lifted[i] = awc::sub32(lifted[i], awc::lifting_delta(gain, left[i]));
        const double e = rough_energy(lifted.data(), len);
        if (e < best_energy) {
          best_energy = e;
          chosen = angle;
        }
      }
      // At most one pair per channel pair and subblock.
      if (chosen != 31) l.pairs[s].push_back({c, c + 1, chosen});
    }
    start += len;
  }
}

// Pre-rotation values of a pair from its target output (the exact inverse in
// double precision, rounded).
std::int32_t to_sample(double v) {
  // std::round takes halves away from zero (2.5 gives 3, -2.5 gives -3); values beyond the int32
  // range clamp.
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Computes left' = l cos + r sin and right' = r cos - l sin in double, rounds each and writes both
// back in place over [start, start + len).
void unrotate(const IccPair& p, std::vector<std::vector<std::int32_t>>& y, std::uint64_t start, std::uint64_t len) {
  const awc::Rotation q = awc::rotation_table()[p.angle];
  const double c = q.cosine;
  const double s = q.sine;
  for (std::uint64_t i = start; i < start + len; ++i) {
    const double left = y[p.left][i];
    const double right = y[p.right][i];
    y[p.left][i] = to_sample(left * c + right * s);
    y[p.right][i] = to_sample(right * c - left * s);
  }
}

// Transparent pair search: adjacent channels in either role and every
// rotation angle; kept when the two pre-rotation channels are clearly cheaper
// (by the log of their difference energies) than the originals.
void choose_rotation_pairs(const std::vector<std::vector<std::int32_t>>& y, Layout& l) {
  std::uint64_t start = 0;
  std::vector<std::vector<std::int32_t>> trial(l.channels);
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    const std::uint64_t len = l.lengths[s];
    for (std::uint32_t c = 0; c + 1 < l.channels; c += 2) {
      const auto cost = [&](const std::int32_t* a, const std::int32_t* b) {
        // Each channel's cost is log2(1 + difference energy), so only ratios of energy matter.
        return std::log2(1.0 + difference_energy(a, len)) + std::log2(1.0 + difference_energy(b, len));
      };
      // Starting one below the original cost means a rotation must save more than one unit of
      // summed log2 energy to be kept.
      double best_cost = cost(y[c].data() + start, y[c + 1].data() + start) - 1.0;
      IccPair best{0, 0, 0};
      // Both orders (c, c+1) and (c+1, c) are tried with every angle 1..16; trial holds copies of
      // the subblock indexed from 0.
      for (int role = 0; role < 2; ++role) {
        const std::uint32_t a = role == 0 ? c : c + 1;
        const std::uint32_t b = role == 0 ? c + 1 : c;
        for (std::uint32_t angle = 1; angle <= 16; ++angle) {
          trial[a].assign(y[a].begin() + static_cast<std::ptrdiff_t>(start),
                          y[a].begin() + static_cast<std::ptrdiff_t>(start + len));
          trial[b].assign(y[b].begin() + static_cast<std::ptrdiff_t>(start),
                          y[b].begin() + static_cast<std::ptrdiff_t>(start + len));
          unrotate({a, b, angle}, trial, 0, len);
          const double cst = cost(trial[a].data(), trial[b].data());
          if (cst < best_cost) {
            best_cost = cst;
            best = {a, b, angle};
          }
        }
      }
      // Angle 0 marks that nothing won, since real angles start at 1.
      if (best.angle != 0) l.pairs[s].push_back(best);
    }
    start += len;
  }
}

}  // namespace

namespace awc_encode {

std::uint32_t nearest_reflection_index(double k) {
  const double clamped = std::clamp(k, -0.99999, 0.99999);
  // atanh scaled by 8 and centred on 32: k = 0 gives 32, and k = 0.5 gives round(4.39) + 32 = 36.
  // k is clamped first so atanh stays finite, and the index is clamped to 0..63.
  const double i = std::round(std::atanh(clamped) * 8.0) + 32.0;
  return static_cast<std::uint32_t>(std::clamp(i, 0.0, 63.0));
}

bool choose_reflection_indices(std::span<const std::int32_t> samples, std::uint32_t order,
                               std::vector<std::uint32_t>& indices) {
  // Every index starts at 32, the index k = 0 maps to, so a failure or an early stop leaves the
  // rest at 32.
  indices.assign(order, 32);
  // Autocorrelation of the Hann-windowed block: the window keeps the block
  // edges from smearing the spectrum, which matters for tonal material.
  const std::size_t n = samples.size();
  std::vector<double> windowed(n);
  const double pi = 3.14159265358979323846;
  for (std::size_t i = 0; i < n; ++i) {
    windowed[i] = static_cast<double>(samples[i]) *
                  (0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n)));
  }
  double r[awc::kMaxOrder + 1] = {};
  for (std::uint32_t lag = 0; lag <= order; ++lag) {
    double acc = 0;
    for (std::size_t i = lag; i < n; ++i) acc += windowed[i] * windowed[i - lag];
    r[lag] = acc;
  }
  // An empty or all-zero block has no energy: false, with all indices at 32.
  if (!(r[0] > 0)) return false;
  r[0] *= 1.0 + 1e-9;  // a little white noise keeps the recursion well conditioned
  double a[awc::kMaxOrder] = {};
  double next[awc::kMaxOrder] = {};
  double energy = r[0];
  // Levinson-Durbin recursion: each order m adds one reflection coefficient k, updates the
  // predictor a and scales the error energy by 1 - k^2. The clamp on k keeps that factor positive.
  for (std::uint32_t m = 0; m < order; ++m) {
    double acc = r[m + 1];
    for (std::uint32_t j = 0; j < m; ++j) acc -= a[j] * r[m - j];
    // A non-positive or NaN energy stops the recursion, and the remaining indices stay 32.
    if (!(energy > 0)) break;
    const double k = std::clamp(acc / energy, -0.99999, 0.99999);
    for (std::uint32_t j = 0; j < m; ++j) next[j] = a[j] - k * a[m - 1 - j];
    next[m] = k;
    for (std::uint32_t j = 0; j <= m; ++j) a[j] = next[j];
    energy *= 1.0 - k * k;
    indices[m] = nearest_reflection_index(k);
  }
  return true;
}

}  // namespace awc_encode

namespace {

// Depths and the most compact mode that carries them: 0 nominal depth,
// 1 one common depth, 2 per channel.
struct DepthPlan {
  std::vector<std::uint32_t> depths;
  unsigned width = 0;  // bits of a coded depth
  std::uint32_t mode = 0;
};

bool plan_depths(const AwcStreamGeometry& geometry, const AwcEncodeOptions& options, std::uint32_t c_count,
                 DepthPlan& d, std::string& error) {
  d.depths = options.bit_depths;
  if (d.depths.empty()) d.depths.assign(c_count, geometry.bit_depth);
  if (d.depths.size() != c_count) return fail(error, "AWC encoder: one bit depth per channel expected");
  // Depths are coded as depth - 1 in bit_width(nominal - 1) bits: nominal 24 gives 5 bits, so
  // depths 1..32 fit; nominal 1 gives 0 bits and only depth 1.
  d.width = geometry.bit_depth >= 2 ? std::bit_width(geometry.bit_depth - 1u) : 0;
  const std::uint64_t depth_limit = std::uint64_t{1} << d.width;  // depths 1 .. 2^width are codable
  const auto& depths = d.depths;
  const bool all_nominal =
      std::all_of(depths.begin(), depths.end(), [&](std::uint32_t v) { return v == geometry.bit_depth; });
  const bool all_equal = std::all_of(depths.begin(), depths.end(), [&](std::uint32_t v) { return v == depths[0]; });
  // Mode 0 writes no depths and skips the range check, mode 1 writes one depth, mode 2 one per
  // channel.
  d.mode = all_nominal ? 0 : all_equal ? 1 : 2;
  if (d.mode != 0) {
    for (std::uint32_t v : depths) {
      if (v < 1 || v > depth_limit) return fail(error, "AWC encoder: bit depth " + num(v) + " not codable");
    }
  }
  return true;
}

// The first T samples of every channel, the signals the coder works on.
std::vector<std::vector<std::int32_t>> leading_samples(std::span<const std::vector<std::int32_t>> channels,
                                                       const Layout& l) {
  std::vector<std::vector<std::int32_t>> y(l.channels);
  for (std::uint32_t c = 0; c < l.channels; ++c)
    y[c].assign(channels[c].begin(), channels[c].begin() + static_cast<std::ptrdiff_t>(l.total));
  return y;
}

// The forward pair lifting, in reverse order of the decoder's undoing.
bool apply_lifting(std::vector<std::vector<std::int32_t>>& y, const std::vector<std::uint32_t>& depths, const Layout& l,
                   std::string& error) {
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    const std::uint64_t len = l.lengths[s];
    // Within a subblock only, each pair takes lifting_delta of its left channel out of its right,
    // from the last pair to the first.
    for (auto it = l.pairs[s].rbegin(); it != l.pairs[s].rend(); ++it) {
      if (it->left >= l.channels || it->right >= l.channels || it->angle > 62) {
        return fail(error, "AWC encoder: invalid lifting pair");
      }
      const std::int64_t gain = awc::lifting_gain(it->angle, depths[it->left], depths[it->right]);
      for (std::uint64_t i = start; i < start + len; ++i) {
        y[it->right][i] = awc::sub32(y[it->right][i], awc::lifting_delta(gain, y[it->left][i]));
      }
    }
    start += len;
  }
  return true;
}

bool write_lossless_header(BitWriter& writer, const AwcStreamGeometry& geometry, const Layout& l, const DepthPlan& d,
                           std::string& error) {
  // Header order: preamble (factor above 1 only), depth mode as bits 0, 10 or 11 with the common
  // depth after 10, order - 1 in 4 bits, subblock split, lifting pairs, and only then the
  // per-channel depths of mode 2.
  if (geometry.factor > 1) writer.write_bits(l.preamble, std::bit_width(geometry.factor - 1));
  if (d.mode == 0) {
    writer.write_bit(false);
  } else if (d.mode == 1) {
    writer.write_bit(true);
    writer.write_bit(false);
    writer.write_bits(d.depths[0] - 1, d.width);
  } else {
    writer.write_bit(true);
    writer.write_bit(true);
  }
  writer.write_bits(l.order - 1, 4);
  write_subblocks(writer, l);
  if (!write_pairs(writer, l, false, error)) return false;
  if (d.mode == 2) {
    for (std::uint32_t v : d.depths) writer.write_bits(v - 1, d.width);
  }
  return true;
}

// Buffers one coder reuses from channel to channel.
struct LosslessScratch {
  std::vector<std::int32_t> window;
  // Residual of the best predictor so far.
  std::vector<std::int32_t> predicted;
  // Residual of the trial being judged, swapped into predicted when it wins.
  std::vector<std::int32_t> candidate;
  // Indices from the full-order analysis.
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> best_indices;
};

// Whether a predictor beats the plain samples; when it does, its indices are
// in best_indices and its residual in predicted. The coarse coefficient
// table can make the full order worse than a shorter one (the rest sent as
// zero coefficients): a few are tried.
bool choose_lossless_predictor(const std::vector<std::int32_t>& y, std::uint64_t start, std::uint64_t len,
                               const Layout& l, unsigned padded, bool history, LosslessScratch& x) {
  const std::span<const std::int32_t> plain(y.data() + start, len);
  // A block with no energy gets no predictor, and its plain samples are coded.
  if (!awc_encode::choose_reflection_indices(plain, l.order, x.indices)) return false;
  bool use_predictor = false;
  std::uint64_t best_cost = residual_cost(plain);
  std::vector<std::uint32_t> trial;
  // Effective orders rise, capped at l.order, and stop once the full order is reached: order 5
  // tries 2, 4 and 5. Each cost adds 6 bits for every one of the order indices, since all are
  // written.
  for (std::uint32_t effective : {2u, 4u, 8u, 12u, 16u}) {
    const std::uint32_t e = std::min(effective, l.order);
    trial = x.indices;
    std::fill(trial.begin() + e, trial.end(), 32u);
    std::int64_t rev[awc::kMaxOrder] = {};
    coefficients_from_indices(trial, l.order, rev);
    lossless_residual(y, start, len, rev, padded, history, x.window, x.candidate);
    const std::uint64_t cost = residual_cost(x.candidate) + 6u * l.order;
    if (cost < best_cost) {
      best_cost = cost;
      x.best_indices = trial;
      x.predicted.swap(x.candidate);
      use_predictor = true;
    }
    if (e == l.order) break;
  }
  // The table is coarse where tonal material needs it fine (first
  // coefficients near +-1): a neighbour of a rounded index often predicts
  // better, judged by the residual itself.
  for (std::uint32_t m = 0; use_predictor && m < std::min(l.order, 3u); ++m) {
    for (int step : {-1, 1}) {
      // Each trial moves one index of the current best by one step; an accepted move becomes the
      // base of later trials, so moves accumulate.
      trial = x.best_indices;
      const int moved = static_cast<int>(trial[m]) + step;
      if (moved < 0 || moved > 63) continue;
      trial[m] = static_cast<std::uint32_t>(moved);
      std::int64_t rev[awc::kMaxOrder] = {};
      coefficients_from_indices(trial, l.order, rev);
      lossless_residual(y, start, len, rev, padded, history, x.window, x.candidate);
      const std::uint64_t cost = residual_cost(x.candidate) + 6u * l.order;
      if (cost < best_cost) {
        best_cost = cost;
        x.best_indices = trial;
        x.predicted.swap(x.candidate);
      }
    }
  }
  return use_predictor;
}

bool write_lossless_subblocks(BitWriter& writer, const std::vector<std::vector<std::int32_t>>& y, const Layout& l,
                              const AwcEncodeOptions& options, std::string& error) {
  const unsigned padded = awc::padded_order(l.order);
  // history[c] turns on once the channel has coded a subblock longer than the padded order and
  // then stays on; until then its predictor past is zeros.
  std::vector<std::uint8_t> history(l.channels, 0);
  std::vector<std::uint64_t> granules;
  LosslessScratch x;
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    const std::uint64_t len = l.lengths[s];
    // The granule split depends on the subblock index, its length, the segment size and the order;
    // no split fails the encode.
    if (!awc::subvector_granule_sizes(static_cast<std::uint32_t>(s), len, l.segment, l.order, granules)) {
      return fail(error, "AWC encoder: no granule split for subblock " + std::to_string(s));
    }
    for (std::uint32_t c = 0; c < l.channels; ++c) {
      const std::span<const std::int32_t> plain(y[c].data() + start, len);
      const bool use_predictor = options.predict &&
                                 choose_lossless_predictor(y[c], start, len, l, padded, history[c] != 0, x);
      // Per channel: predictor bit, its indices, a coded bit, then the LDC residual only when some
      // value is nonzero.
      writer.write_bit(use_predictor);
      if (use_predictor) write_indices(writer, x.best_indices);
      const std::span<const std::int32_t> residual = use_predictor ? std::span<const std::int32_t>(x.predicted) : plain;
      const bool coded = !all_zero(residual);
      writer.write_bit(coded);
      if (coded && !write_residual(writer, residual, granules, error)) return false;
      if (len > padded) history[c] = 1;
    }
    start += len;
  }
  return true;
}

void fill_report(AwcEncodeReport& report, std::uint64_t payload_bits, Layout& l) {
  report = AwcEncodeReport{};
  report.payload_bits = payload_bits;
  report.preamble = l.preamble;
  report.partition_total = l.total;
  // The preamble must stay below the partition threshold, so preamble p needs a threshold of at
  // least p + 1; preamble 0 needs none.
  report.min_partition_threshold = l.preamble == 0 ? 0 : l.preamble + 1;
  // Pairs are moved out, so l must not be used for pairs afterwards.
  report.pairs = std::move(l.pairs);
  report.subblock_count = l.lengths.size();
}

// The rotations in reverse order, so that the decoder's rotations give the
// targets back.
[[nodiscard]] bool apply_unrotation(std::vector<std::vector<std::int32_t>>& y, const Layout& l, std::string& error) {
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    // Reverse order within each subblock, the opposite of rotate_reconstruction's forward order.
    for (auto it = l.pairs[s].rbegin(); it != l.pairs[s].rend(); ++it) {
      if (it->left >= l.channels || it->right >= l.channels || it->angle < 1 || it->angle > 16) {
        return fail(error, "AWC encoder: invalid rotation pair");
      }
      unrotate(*it, y, start, l.lengths[s]);
    }
    start += l.lengths[s];
  }
  return true;
}

// Residual quantiser of the transparent coder: nearest multiple of the
// error scale, clamped to 32 bits.
struct Quantiser {
  std::uint32_t scale;
  std::int64_t half;

  std::int32_t operator()(std::int64_t d) const {
    // Scale 1 passes the value through wrap32 unquantised.
    if (scale == 1) return awc::wrap32(d);
    // Nearest multiple with ties away from zero: scale 4 (half 2) maps 6 to 2, -6 to -2, 5 to 1
    // and 2 to 1.
    const std::int64_t q = d >= 0 ? (d + half) / scale : -((-d + half) / static_cast<std::int64_t>(scale));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
};

// Buffers one transparent coder reuses from channel to channel.
struct TransparentScratch {
  std::vector<std::int32_t> window;
  // Plain path's quantised samples.
  std::vector<std::int32_t> plain_q;
  // Their reconstruction, each q times the step.
  std::vector<std::int32_t> plain_rec;
  // Quantised residuals of the predictor path; the window tail holds their reconstruction.
  std::vector<std::int32_t> pred_q;
  std::vector<std::uint32_t> indices;
};

// Codes one channel of one subblock and writes what the decoder will rebuild
// into rec. Closed loop: each prediction runs on what the decoder will have
// rebuilt.
bool write_transparent_channel(BitWriter& writer, const std::int32_t* target, std::vector<std::int32_t>& rec,
                               std::uint64_t start, std::uint64_t len, bool history, const Layout& l,
                               const AwcEncodeOptions& options, const Quantiser& quantise, std::uint32_t precision,
                               const std::vector<std::uint64_t>& granules, TransparentScratch& x, std::string& error) {
  const unsigned padded = awc::padded_order(l.order);
  const std::int32_t step = static_cast<std::int32_t>(quantise.scale);
  // Without coefficients the prediction is 0.
  x.plain_q.resize(len);
  x.plain_rec.resize(len);
  // The plain path quantises the target itself, and the value rebuilt for it is q times the step.
  for (std::uint64_t n = 0; n < len; ++n) {
    x.plain_q[n] = quantise(target[n]);
    x.plain_rec[n] = awc::mul32(x.plain_q[n], step);
  }
  bool use_predictor = false;
  // Indices come from the unquantised target, but the window's history comes from rec, the rebuilt
  // earlier subblocks.
  if (options.predict &&
      awc_encode::choose_reflection_indices(std::span<const std::int32_t>(target, len), l.order, x.indices)) {
    std::int64_t rev[awc::kMaxOrder] = {};
    coefficients_from_indices(x.indices, l.order, rev);
    fill_history(rec, start, padded, history, x.window, len);
    x.pred_q.resize(len);
    for (std::uint64_t n = 0; n < len; ++n) {
      const std::int32_t p = awc::predict_sample(rev, padded, x.window.data() + n);
      x.pred_q[n] = quantise(static_cast<std::int64_t>(target[n]) - p);
      // Closed loop: the rebuilt sample enters the window before the next prediction, so later
      // predictions run on rebuilt values, not on the target.
      x.window[padded + n] = awc::add32(p, awc::mul32(x.pred_q[n], step));
    }
    // The predictor is kept only if its residual estimate plus 6 bits per index beats the plain
    // quantised samples.
    use_predictor = residual_cost(x.pred_q) + 6u * l.order < residual_cost(x.plain_q);
  }
  const std::vector<std::int32_t>& q = use_predictor ? x.pred_q : x.plain_q;
  writer.write_bit(use_predictor);
  if (use_predictor) write_indices(writer, x.indices);
  const bool coded = !all_zero(q);
  writer.write_bit(coded);
  // The escape bit and the 8-bit scale code follow the residual only when it is coded.
  if (coded) {
    if (!write_residual(writer, q, granules, error)) return false;
    if (options.escape) writer.write_bit(precision != 0);
    writer.write_bits(options.scale_code, 8);
  }
  // An uncoded residual decodes as prediction + 0, which is what the loop
  // above produced for all-zero codes.
  std::int32_t* out = rec.data() + start;
  if (use_predictor) {
    std::copy(x.window.begin() + padded, x.window.begin() + padded + static_cast<std::ptrdiff_t>(len), out);
  } else {
    std::copy(x.plain_rec.begin(), x.plain_rec.end(), out);
  }
  return true;
}

// What the decoder's rotations will make of the rebuilt signals.
void rotate_reconstruction(std::vector<std::vector<std::int32_t>>& rec, const Layout& l) {
  // Rotations run in list order per subblock, turning rec into the decoder's output.
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    for (const IccPair& p : l.pairs[s]) {
      const awc::Rotation q = awc::rotation_table()[p.angle];
      for (std::uint64_t i = start; i < start + l.lengths[s]; ++i)
        awc::rotate_sample(q, rec[p.left][i], rec[p.right][i]);
    }
    start += l.lengths[s];
  }
}

}  // namespace

bool encode_awc_lossless(BitWriter& writer, const AwcStreamGeometry& geometry, std::uint32_t frame_length,
                         std::span<const std::vector<std::int32_t>> channels, const AwcEncodeOptions& options,
                         AwcEncodeReport& report, std::string& error) {
  Layout l;
  if (!plan_layout(geometry, frame_length, channels, options, l, error)) return false;
  if (l.order >= l.block) return fail(error, "AWC encoder: block size must exceed the LPC order");
  DepthPlan depth;
  if (!plan_depths(geometry, options, l.channels, depth, error)) return false;

  // The predictor works on the signals before the pair lifting.
  std::vector<std::vector<std::int32_t>> y = leading_samples(channels, l);
  // Automatic pairs are chosen on the signals before lifting; given pairs from plan_layout are
  // lifted the same way.
  if (options.pair_mode == AwcPairMode::automatic && l.channels >= 2) choose_lifting_pairs(y, depth.depths, l);
  if (!apply_lifting(y, depth.depths, l, error)) return false;

  // payload_bits counts from here, so bits already in the writer are excluded.
  const std::uint64_t begin_bits = writer.bit_position();
  if (!write_lossless_header(writer, geometry, l, depth, error)) return false;
  if (!write_lossless_subblocks(writer, y, l, options, error)) return false;
  // Writer failures are checked once, after all writes.
  if (!writer.ok()) return fail(error, "AWC encoder: " + writer.error());

  fill_report(report, writer.bit_position() - begin_bits, l);
  report.bit_depths = std::move(depth.depths);
  return true;
}

bool encode_awc_transparent(BitWriter& writer, const AwcStreamGeometry& geometry, std::uint32_t frame_length,
                            std::span<const std::vector<std::int32_t>> channels, const AwcEncodeOptions& options,
                            AwcEncodeReport& report, std::string& error) {
  Layout l;
  if (!plan_layout(geometry, frame_length, channels, options, l, error)) return false;
  const std::uint32_t c_count = l.channels;
  if (!options.escape && l.order < 2) return fail(error, "AWC encoder: order 1 needs the escape form");
  // With the escape form the precision comes from the options, otherwise from the nominal bit
  // depth; anything above 1 is rejected.
  const std::uint32_t precision = options.escape ? options.precision : awc::default_scale_precision(geometry.bit_depth);
  if (precision > 1) return fail(error, "AWC encoder: no error scale for this bit depth without the escape form");
  const std::uint32_t scale = awc::error_scale(precision, options.scale_code);
  // The step is the error scale, and half of it, rounded down, is the rounding offset.
  const Quantiser quantise{scale, scale / 2};

  // Targets before the rotations (undone in reverse order).
  std::vector<std::vector<std::int32_t>> y = leading_samples(channels, l);
  // Rotation pairs are chosen on the targets, which are then unrotated so that the decoder's
  // forward rotations give them back.
  if (options.pair_mode == AwcPairMode::automatic && c_count >= 2) choose_rotation_pairs(y, l);
  if (!apply_unrotation(y, l, error)) return false;

  const std::uint64_t begin_bits = writer.bit_position();
  if (geometry.factor > 1) writer.write_bits(l.preamble, std::bit_width(geometry.factor - 1));
  // The escape form writes four zero bits here; the escape bit and scale code come per coded
  // channel.
  if (options.escape) writer.write_bits(0, 4);
  writer.write_bits(l.order - 1, 4);
  write_subblocks(writer, l);
  if (!write_pairs(writer, l, true, error)) return false;

  // rec spans the full per-stream length, and samples past T stay zero.
  std::vector<std::vector<std::int32_t>> rec(c_count, std::vector<std::int32_t>(l.per_stream, 0));
  const unsigned padded = awc::padded_order(l.order);
  std::vector<std::uint8_t> history(c_count, 0);
  std::vector<std::uint64_t> granules;
  TransparentScratch x;
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < l.lengths.size(); ++s) {
    const std::uint64_t len = l.lengths[s];
    if (!awc::subvector_granule_sizes(static_cast<std::uint32_t>(s), len, l.segment, l.order, granules)) {
      return fail(error, "AWC encoder: no granule split for subblock " + std::to_string(s));
    }
    for (std::uint32_t c = 0; c < c_count; ++c) {
      if (!write_transparent_channel(writer, y[c].data() + start, rec[c], start, len, history[c] != 0, l, options,
                                     quantise, precision, granules, x, error))
        return false;
      // The same history rule as the lossless coder: on after the first subblock longer than the
      // padded order.
      if (len > padded) history[c] = 1;
    }
    start += len;
  }
  if (!writer.ok()) return fail(error, "AWC encoder: " + writer.error());
  // Rotation waits until all subblocks are coded, because the closed loop predicts on the
  // unrotated reconstruction.
  rotate_reconstruction(rec, l);

  fill_report(report, writer.bit_position() - begin_bits, l);
  // The transparent header carries no depths, so each channel reports the nominal depth.
  report.bit_depths.assign(c_count, geometry.bit_depth);
  report.reconstruction = std::move(rec);
  report.error_scale = scale;
  return true;
}

}  // namespace arok
