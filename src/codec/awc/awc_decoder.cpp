/*
 * Decodes one AWC payload into per-channel 32-bit sample vectors, in a lossless variant and a
 * transparent variant that share most of their framing. Each entry point resets a reusable
 * workspace, checks the geometry, then reads the preamble, LPC order, partition total, subblock
 * lengths and channel-pair lists. For each subblock it reads every channel's reflection
 * coefficients and LDC residual into pending state, then rebuilds all channels together through
 * the predictor. Finally the pair transforms are undone across the whole partition: lifting for
 * lossless, rotation for transparent. Error messages re-read earlier residual headers from saved
 * reader copies, so the success path builds no trace text.
 */
#include "codec/awc/awc_decoder.h"

#include <algorithm>
#include <bit>
#include <new>
#include <string>
#include <utility>

#include "base/status.h"
#include "codec/awc/awc_predictor.h"
#include "codec/ldc/ldc_decoder.h"

namespace arok {
// The workspace's parts: named rather than anonymous, as the workspace that
// holds them is visible outside this file.
namespace awc_decoding {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Where one coded residual sits, kept so that a later failure can quote the
// headers of everything decoded before it. The LDC traces are rebuilt only
// when a message needs them, so the success path builds no text.
struct ResidualRecord {
  std::uint32_t channel;
  std::uint32_t subblock;
  std::uint64_t length;
  std::uint64_t end_bit;
  // A copy of the reader taken just before the residual's LDC vector. Re-reading from it leaves
  // the live reader untouched, and its position() is the start bit that the trace prints.
  BitReader start;
};

// The reader is taken by value, so this re-reads the residual without moving anyone's reader. The
// granule sizes are recomputed from the same subblock, length, segment and order as the original
// decode. A fresh LdcWorkspace is used so the shared one is not disturbed. If the granule sizes
// cannot be computed, the trace is empty.
std::string ldc_trace_at(BitReader reader, std::uint32_t subblock, std::uint64_t length, std::uint64_t segment,
                         std::uint32_t order) {
  std::vector<std::uint64_t> granules;
  std::vector<std::int32_t> values;
  std::string error;
  std::string trace;
  if (awc::subvector_granule_sizes(subblock, length, segment, order, granules)) {
    // Only the header trace is wanted; a failure after it still leaves it.
    LdcWorkspace scratch;
    static_cast<void>(decode_ldc_vector(reader, granules, scratch, values, error, &trace));
  }
  return trace;
}

// Joins one entry per recorded residual with ';', e.g. "ch=0 sub=0 bits=120..340 <trace>;ch=1
// sub=0 bits=340..512 <trace>", in the order the residuals were decoded.
std::string prior_traces(const std::vector<ResidualRecord>& records, std::uint64_t segment, std::uint32_t order) {
  std::string out;
  for (const ResidualRecord& r : records) {
    if (!out.empty()) out += ';';
    out += "ch=" + num(r.channel) + " sub=" + num(r.subblock) + " bits=" + num(r.start.position()) + ".." +
           num(r.end_bit) + ' ' + ldc_trace_at(r.start, r.subblock, r.length, segment, order);
  }
  return out;
}

// Framing shared by both variants, filled as the payload is read.
struct Frame {
  std::uint32_t channels = 0;
  // Samples per channel across all streams; per_stream below is this divided by the geometry
  // factor.
  std::uint32_t frame_length = 0;
  std::uint64_t per_stream = 0;  // Fs
  // The geometry's block_size, or frame_length when that is 0.
  std::uint64_t block = 0;       // B
  // sample_rate / factor / 50, e.g. 48000 / 2 / 50 = 480; it is passed to the granule-size and
  // trace helpers.
  std::uint64_t segment = 0;     // S
  // Read in bit_width(factor - 1) bits; always 0 when factor is 1.
  std::uint32_t preamble = 0;
  // LPC order; it sets how many 6-bit reflection indices each channel with coefficients carries.
  std::uint32_t order = 0;
  // Number of positions each channel actually codes; it never exceeds per_stream, and positions
  // past it stay 0.
  std::uint64_t total = 0;  // T
  std::uint32_t subblocks = 0;
  // One entry per subblock; once read, the entries sum to total.
  std::vector<std::uint64_t> lengths;
};

// One channel of a subblock as read from the payload; its residual is kept
// in the workspace.
struct PendingChannel {
  // Table values for the first `order` entries. They are left stale when has_coefficients is
  // false, since they are then unused.
  std::int32_t reflection[awc::kMaxOrder] = {};
  bool has_coefficients = false;
  // Multiplier for the residual: always 1 for lossless, the decoded error scale for transparent.
  std::int32_t scale = 1;
  // Written by predictor_window_coefficients in reconstruct_subblock. Prediction jobs point at
  // this array, so pending must not be resized while jobs run.
  std::int64_t rev[awc::kMaxOrder] = {};
};

}  // namespace awc_decoding

using namespace awc_decoding;

// Everything one payload decode works in.
struct AwcWorkspace::State {
  Frame frame;
  // Pair lists for every subblock; read_icc_pairs clears and refills them on each payload.
  awc::IccPairLists icc;
  // Per-channel bit depths, indexed by channel. reset zeroes them and read_depths fills every
  // entry.
  std::vector<std::uint32_t> depths;
  // Per channel, nonzero once earlier reconstructed samples may feed the predictor window.
  std::vector<std::uint8_t> history;
  // Granule sizes of the current subblock. They must be computed before any of its residuals are
  // decoded.
  std::vector<std::uint64_t> granules;
  std::vector<ResidualRecord> records;
  // The current subblock, read for every channel before any is rebuilt.
  std::vector<PendingChannel> pending;
  std::vector<std::vector<std::int32_t>> residuals;
  std::vector<std::vector<std::int32_t>> windows;
  std::vector<awc::PredictionJob> jobs;
  std::vector<std::uint32_t> job_channels;

  // Called before any bits are read, so records, lengths and history left by a previous payload
  // cannot leak into this one. residuals and windows are only grown, never shrunk, so their
  // reserved capacity survives.
  void reset(std::uint32_t channel_count) {
    frame.lengths.clear();
    history.assign(channel_count, 0);
    depths.assign(channel_count, 0);
    records.clear();
    pending.resize(channel_count);
    if (residuals.size() < channel_count) residuals.resize(channel_count);
    if (windows.size() < channel_count) windows.resize(channel_count);
  }

  // Reused by every residual decode of the payload; the trace helper uses its own instead.
  LdcWorkspace ldc;
};

AwcWorkspace::AwcWorkspace(CpuLevel level) : level_(level), state_(std::make_unique<State>()) {}
AwcWorkspace::~AwcWorkspace() = default;
// Moving transfers the State pointer, so a moved-from workspace holds no State until it is
// assigned another.
AwcWorkspace::AwcWorkspace(AwcWorkspace&&) noexcept = default;
AwcWorkspace& AwcWorkspace::operator=(AwcWorkspace&&) noexcept = default;

// Only reserves capacity or grows the outer vectors; nothing is shortened. A std::bad_alloc
// becomes an error message instead of an exception.
bool AwcWorkspace::reserve(std::uint32_t channel_count, std::uint32_t frame_length, std::string& error) {
  try {
    State& ws = *state_;
    ws.history.reserve(channel_count);
    ws.depths.reserve(channel_count);
    ws.pending.reserve(channel_count);
    ws.jobs.reserve(channel_count);
    ws.job_channels.reserve(channel_count);
    if (ws.residuals.size() < channel_count) ws.residuals.resize(channel_count);
    if (ws.windows.size() < channel_count) ws.windows.resize(channel_count);
    for (std::uint32_t c = 0; c < channel_count; ++c) {
      ws.residuals[c].reserve(frame_length);
      // Room for a full frame plus kMaxOrder leading history slots, since a window holds the
      // predictor history ahead of the subblock's samples.
      ws.windows[c].reserve(std::size_t{frame_length} + awc::kMaxOrder);
    }
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory for the AWC decoder's buffers channels=" + std::to_string(channel_count) +
                           " frame_length=" + std::to_string(frame_length));
  }
  return true;
}

namespace {

AwcWorkspace::State& prepare_workspace(AwcWorkspace& workspace, std::uint32_t channel_count) {
  AwcWorkspace::State& ws = workspace.state();
  ws.reset(channel_count);
  return ws;
}

// Geometry checks; the transparent variant prefixes its messages.
[[nodiscard]] bool check_geometry(const AwcStreamGeometry& g, std::uint32_t channel_count, std::uint32_t frame_length,
                                  bool transparent, Frame& f, std::string& error) {
  const std::string pre = transparent ? "transparent " : "";
  f.channels = channel_count;
  f.frame_length = frame_length;
  // A zero block_size means one block spans the frame.
  f.block = g.block_size != 0 ? g.block_size : frame_length;
  if (channel_count == 0 || f.block == 0) {
    return fail(error, transparent ? "invalid transparent AWC stream geometry" : "invalid AWC stream geometry");
  }
  // factor 0 would divide by zero; e.g. frame_length 4096 with factor 3 is refused, while factor 2
  // gives per_stream 2048.
  if (g.factor == 0 || frame_length % g.factor != 0) {
    return fail(error, pre + "AWC per-stream frame length is not integral");
  }
  f.per_stream = frame_length / g.factor;
  // Zero when sample_rate / factor is below 50, which the next line refuses.
  f.segment = g.sample_rate / g.factor / 50;
  if (f.segment == 0) return fail(error, pre + "AWC segment_size is zero");
  return true;
}

[[nodiscard]] bool read_preamble(BitReader& reader, const AwcStreamGeometry& g, bool transparent, Frame& f,
                                 std::string& error) {
  const std::string pre = transparent ? "transparent " : "";
  f.preamble = 0;
  // With factor 4 the preamble is bit_width(3) = 2 bits, so 0..3. With factor 1 no bits are read.
  if (g.factor > 1) {
    std::uint32_t v = 0;
    if (!reader.read_bits(std::bit_width(g.factor - 1), v)) return fail(error, pre + "AWC preamble read failed");
    f.preamble = v;
  }
  // A threshold of 0 turns this check off.
  if (g.partition_threshold != 0 && f.preamble >= g.partition_threshold) {
    return fail(error, pre + "AWC preamble exceeds partition threshold");
  }
  return true;
}

// T from B and the preamble; also refuses a partition longer than the
// per-stream frame, which could not be stored.
[[nodiscard]] bool compute_total(const AwcStreamGeometry& g, bool transparent, Frame& f, std::string& error) {
  const std::string pre = transparent ? "transparent " : "";
  // Ceiling of (B - preamble) / factor, e.g. B 4096, preamble 1, factor 4 gives (4095 + 3) / 4 =
  // 1024. A preamble at or past B yields 0, which is refused.
  f.total = f.preamble < f.block ? (f.block - f.preamble + g.factor - 1) / g.factor : 0;
  if (f.total == 0) return fail(error, pre + "AWC partition granule total is zero");
  if (f.total > f.per_stream) {
    return fail(error, pre + "AWC partition total exceeds per-stream frame length partition_total=" + num(f.total) +
                           " frame_length=" + num(f.per_stream));
  }
  return true;
}

// Subblock count (group varint, value + 1 in 32 bits).
enum class CountStatus { ok, read_failed, zero };
[[nodiscard]] CountStatus read_subblock_count(BitReader& reader, Frame& f) {
  std::uint64_t v = 0;
  if (!reader.read_group_varint(3, v)) return CountStatus::read_failed;
  // The 64-bit value is cut to 32 bits, so a coded 0xFFFFFFFF wraps to 0 and is reported as a zero
  // count.
  f.subblocks = static_cast<std::uint32_t>(v + 1);
  return f.subblocks == 0 ? CountStatus::zero : CountStatus::ok;
}

// Subblock lengths splitting T. The list grows only while the running sum
// stays within T, so a huge declared count cannot drive the allocation.
[[nodiscard]] bool read_subblock_lengths(BitReader& reader, Frame& f) {
  f.lengths.clear();
  if (f.subblocks == 1) {
    f.lengths.push_back(f.total);
    return true;
  }
  // Each length but the last is coded as length - 1 in bit_width(T - 1) bits. E.g. T 1024 gives 10
  // bits; codes 299 and 399 give lengths 300 and 400, and the third is 1024 - 700 = 324.
  const unsigned lw = std::bit_width(f.total - 1);
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i + 1 < f.subblocks; ++i) {
    std::uint32_t v = 0;
    if (!reader.read_bits(lw, v)) return false;
    const std::uint64_t len = std::uint64_t{v} + 1;
    sum += len;
    if (sum > f.total) return false;
    f.lengths.push_back(len);
  }
  // The remainder must be at least 1; if the earlier lengths already reach T, the last subblock
  // would be empty, so the read fails.
  if (sum >= f.total) return false;
  f.lengths.push_back(f.total - sum);
  return true;
}

void prepare_output(const Frame& f, std::vector<std::vector<std::int32_t>>& channels) {
  channels.resize(f.channels);
  // Every channel is zero-filled to per_stream, so positions from T onward read as 0.
  for (std::vector<std::int32_t>& ch : channels) ch.assign(f.per_stream, 0);
}

// Rebuilds positions start .. start + length - 1 of every channel from the
// subblock's pending reads. A channel's history says whether the samples
// before start may be used; otherwise they count as 0. The predictions of
// all channels run together (they are independent).
void reconstruct_subblock(AwcWorkspace::State& ws, CpuLevel level, std::uint32_t order, std::uint64_t start,
                          std::uint64_t length, std::vector<std::vector<std::int32_t>>& channels) {
  // The window keeps this many history slots ahead of the subblock; the jobs and the copy below
  // use the same offset.
  const unsigned padded = awc::padded_order(order);
  ws.jobs.clear();
  ws.job_channels.clear();
  for (std::uint32_t c = 0; c < ws.pending.size(); ++c) {
    PendingChannel& p = ws.pending[c];
    const std::int32_t* residual = ws.residuals[c].data();
    std::int32_t* dst = channels[c].data() + start;
    if (!p.has_coefficients) {
      // All reflection coefficients 0: the prediction is 0 whatever the history.
      for (std::uint64_t n = 0; n < length; ++n) dst[n] = awc::mul32(residual[n], p.scale);
      continue;
    }
    std::int32_t a[awc::kMaxOrder] = {};
    // Reflection coefficients become direct-form LPC, which are then rearranged into p.rev for the
    // window-based prediction.
    awc::reflection_to_lpc(p.reflection, order, a);
    awc::predictor_window_coefficients(a, order, p.rev);
    std::vector<std::int32_t>& window = ws.windows[c];
    // Window layout: padded history slots, then `length` slots that run_predictions fills with
    // this subblock's output.
    window.resize(padded + length);
    const bool history = ws.history[c] != 0;
    for (unsigned m = 0; m < padded; ++m) {
      // window[m] is x(m - padded), relative to the subblock's first sample.
      const std::uint64_t back = padded - m;
      // E.g. padded 8 and start 5 with history: slots 0..2 (back 8..6) are before sample 0 and get
      // 0, and slot 3 (back 5) takes channels[c][0].
      window[m] = (history && back <= start) ? channels[c][start - back] : 0;
    }
    // The job holds raw pointers into p.rev, the residual and the window. None of those vectors
    // may be resized until run_predictions returns.
    ws.jobs.push_back({p.rev, residual, p.scale, window.data()});
    ws.job_channels.push_back(c);
  }
  awc::run_predictions(ws.jobs, padded, length, level);
  for (std::uint32_t c : ws.job_channels) {
    const std::vector<std::int32_t>& window = ws.windows[c];
    // Only channels that had a job are copied back; the zero-coefficient channels were already
    // written in place.
    std::copy(window.begin() + padded, window.begin() + padded + static_cast<std::ptrdiff_t>(length),
              channels[c].begin() + static_cast<std::ptrdiff_t>(start));
  }
  // History is turned on for every channel, including those without coefficients, but only after a
  // subblock longer than the padded order. Shorter subblocks leave the flags as they were.
  if (length > padded) std::fill(ws.history.begin(), ws.history.end(), std::uint8_t{1});
}

}  // namespace

namespace awc {

// Builds prefix offsets: the pairs of subblock l are pairs[begin[l] .. begin[l + 1]). Each
// subblock spends one flag bit, and when the flag is set, a count and then (left, right, angle)
// fields for each pair.
bool read_icc_pairs(BitReader& reader, std::uint32_t subblocks, std::uint32_t channel_count, unsigned angle_width,
                    IccPairLists& out, std::string& error) {
  out.pairs.clear();
  out.begin.assign(1, 0);
  // With fewer than two channels, or no subblocks, no bits are read and every subblock gets an
  // empty range.
  if (channel_count < 2 || subblocks == 0) {
    out.begin.assign(std::uint64_t{subblocks} + 1, 0);
    return true;
  }
  // The pair count is coded minus one in bit_width(channel_count - 2) bits. With two channels
  // there are no count bits and the count is 1. E.g. 6 channels: 3 count bits and 3 index bits.
  const unsigned kw = channel_count >= 3 ? std::bit_width(channel_count - 2) : 0;
  const unsigned iw = std::bit_width(channel_count - 1);
  for (std::uint32_t l = 0; l < subblocks; ++l) {
    std::uint32_t flag = 0;
    if (!reader.read_bit(flag)) return fail(error, "AWC ICC pair flag read failed");
    if (flag != 0) {
      std::uint64_t count = 1;
      if (kw != 0) {
        std::uint32_t v = 0;
        if (!reader.read_bits(kw, v)) return fail(error, "AWC ICC pair count read failed");
        count = std::uint64_t{v} + 1;
      }
      // At most channel_count - 1 pairs per subblock; with 6 channels a coded count of 7 (count 8)
      // is refused.
      if (count > channel_count - 1) {
        return fail(error, "AWC ICC pair count out of range span=" + num(channel_count) + " pair_count=" + num(count) +
                               " subblocks=" + num(subblocks) + " sub=" + num(l) + " bit=" + num(reader.position()));
      }
      for (std::uint64_t j = 0; j < count; ++j) {
        // Checks that the whole pair fits before reading any of it: two indices plus the angle.
        if (reader.remaining_bits() < std::uint64_t{angle_width} + 2u * iw) {
          return fail(error, "AWC ICC pair truncated");
        }
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        if (!reader.read_bits(iw, left) || !reader.read_bits(iw, right)) {
          return fail(error, "AWC ICC pair index read failed");
        }
        // Index bits can code past the last channel, e.g. 6 or 7 with 6 channels; those are
        // refused here.
        if (left >= channel_count || right >= channel_count) {
          return fail(error, "AWC ICC pair index out of range span=" + num(channel_count) + " left=" + num(left) +
                                 " right=" + num(right) + " pair=" + num(j) + " bit=" + num(reader.position()));
        }
        std::uint32_t v = 0;
        if (!reader.read_bits(angle_width, v)) return fail(error, "AWC ICC angle parse failed");
        // 4-bit angles are stored plus one (1..16); other widths are stored as read.
        out.pairs.push_back({left, right, angle_width == 4 ? v + 1 : v});
      }
    }
    out.begin.push_back(static_cast<std::uint32_t>(out.pairs.size()));
  }
  return true;
}

}  // namespace awc

namespace {

// Bit-depth mode: 0 nominal depth, 1 one common depth, 2 per channel.
struct DepthMode {
  // bit_width(bit_depth - 1), e.g. 5 bits for a nominal depth of 24; 0 when bit_depth is below 2.
  unsigned width = 0;  // bits of a coded depth
  std::uint32_t mode = 0;
  std::uint32_t common_depth = 0;
};

// Prefix code: 0 selects mode 0; 1 then 1 selects mode 2; 1 then 0 selects mode 1, followed by one
// depth coded minus one. Mode 2's per-channel depths come later, in read_depths.
[[nodiscard]] bool read_depth_mode(BitReader& reader, const AwcStreamGeometry& geometry, DepthMode& d,
                                   std::string& error) {
  d.width = geometry.bit_depth >= 2 ? std::bit_width(geometry.bit_depth - 1u) : 0;
  std::uint32_t bit = 0;
  if (!reader.read_bit(bit)) return fail(error, "AWC bitdepth mode parse failed");
  if (bit == 0) return true;
  if (!reader.read_bit(bit)) return fail(error, "AWC bitdepth mode parse failed");
  if (bit != 0) {
    d.mode = 2;
    return true;
  }
  d.mode = 1;
  std::uint32_t v = 0;
  if (!reader.read_bits(d.width, v)) return fail(error, "AWC bitdepth mode parse failed");
  d.common_depth = v + 1;
  return true;
}

// depths must already hold channel_count entries; reset provides them. Only mode 2 consumes bits
// here, one coded-minus-one depth per channel.
[[nodiscard]] bool read_depths(BitReader& reader, const AwcStreamGeometry& geometry, const DepthMode& d,
                               std::uint32_t channel_count, std::vector<std::uint32_t>& depths, std::string& error) {
  for (std::uint32_t c = 0; c < channel_count; ++c) {
    if (d.mode == 0) {
      depths[c] = geometry.bit_depth;
    } else if (d.mode == 1) {
      depths[c] = d.common_depth;
    } else {
      std::uint32_t v = 0;
      if (!reader.read_bits(d.width, v)) return fail(error, "AWC stream error_scale read failed");
      depths[c] = v + 1;
    }
  }
  return true;
}

// The angle flag's coefficients: `order` 6-bit indices into the reflection
// table. On a failed read, failed_at is the coefficient that could not be read.
[[nodiscard]] bool read_reflections(BitReader& reader, std::uint32_t order, std::int32_t* k, std::uint32_t& failed_at) {
  const auto& table = awc::reflection_table();
  for (std::uint32_t j = 0; j < order; ++j) {
    std::uint32_t index = 0;
    if (!reader.read_bits(6, index)) {
      failed_at = j;
      return false;
    }
    // A 6-bit index can reach only table entries 0..63.
    k[j] = table[index];
  }
  return true;
}

// One channel of lossless subblock s: coefficients and residual, kept
// pending until every channel of the subblock is read.
[[nodiscard]] bool read_lossless_channel(BitReader& reader, AwcWorkspace::State& ws, const DepthMode& d,
                                         std::uint32_t s, std::uint32_t c, std::uint64_t start, std::string& error) {
  const Frame& f = ws.frame;
  const std::uint64_t len = f.lengths[s];
  std::uint32_t flag = 0;
  if (!reader.read_bit(flag)) {
    return fail(error,
                "AWC angle flag read failed sub=" + num(s) + " stream=" + num(c) + " bit=" + num(reader.position()));
  }
  PendingChannel& pending = ws.pending[c];
  std::vector<std::int32_t>& residual = ws.residuals[c];
  pending.has_coefficients = flag != 0;
  std::uint32_t j = 0;
  if (pending.has_coefficients && !read_reflections(reader, f.order, pending.reflection, j)) {
    return fail(error, "AWC angle read failed sub=" + num(s) + " stream=" + num(c) + " coeff=" + num(j) + " bit=" +
                           num(reader.position()) + " prior={" + prior_traces(ws.records, f.segment, f.order) + "}");
  }
  if (!reader.read_bit(flag)) return fail(error, "AWC residual flag read failed");
  if (flag != 0) {
    const BitReader at = reader;
    std::string ldc_error;
    if (!decode_ldc_vector(reader, ws.granules, ws.ldc, residual, ldc_error)) {
      return fail(error, "AWC LDC residual decode failed (sub=" + num(s) + " stream=" + num(c) +
                             " bit=" + num(at.position()) + " stream_start=" + num(start) +
                             " preamble=" + num(f.preamble) + " mode=" + num(d.mode) + " lpc=" + num(f.order) +
                             " subblocks=" + num(f.subblocks) + " sub_len=" + num(len) + " scale=" + num(ws.depths[c]) +
                             " prior={" + prior_traces(ws.records, f.segment, f.order) + "} current={" +
                             ldc_trace_at(at, s, len, f.segment, f.order) + "}): " + ldc_error);
    }
    // Recorded only after a successful decode, so later failure messages can re-read this
    // residual's header from `at`.
    ws.records.push_back({c, s, len, reader.position(), at});
  } else {
    // No coded residual: the subblock's residual is all zeros.
    residual.assign(len, 0);
  }
  // Catches an LDC vector whose sample count differs from the subblock length.
  if (residual.size() != len) return fail(error, "AWC residual sample count mismatch");
  pending.scale = 1;
  return true;
}

// Undoes the channel-pair lifting, subblock by subblock.
[[nodiscard]] bool undo_lifting(const Frame& f, const awc::IccPairLists& icc, const std::vector<std::uint32_t>& depths,
                                std::vector<std::vector<std::int32_t>>& channels, std::string& error) {
  std::uint64_t lifted = 0;
  std::uint64_t start = 0;
  for (std::uint32_t s = 0; s < f.subblocks; ++s) {
    const std::uint64_t len = f.lengths[s];
    for (std::uint32_t p = icc.begin[s]; p < icc.begin[s + 1]; ++p) {
      const IccPair& pair = icc.pairs[p];
      // A 6-bit angle can reach 63; only 0..62 are accepted before lifting_gain is called.
      if (pair.angle > 62) return fail(error, "AWC ICC angle out of range");
      const std::int64_t gain = awc::lifting_gain(pair.angle, depths[pair.left], depths[pair.right]);
      std::int32_t* left = channels[pair.left].data() + start;
      std::int32_t* right = channels[pair.right].data() + start;
      for (std::uint64_t i = 0; i < len; ++i) right[i] = awc::add32(right[i], awc::lifting_delta(gain, left[i]));
    }
    start += len;
    lifted += len;
  }
  if (lifted != start) return fail(error, "AWC ICC sample count mismatch");
  // The subblock lengths were built to sum to T, so this holds for any partition accepted by
  // read_subblock_lengths.
  if (start != f.total) return fail(error, "AWC partition granule count mismatch");
  return true;
}

// Order nibble of the transparent variant; a zero nibble escapes to a second
// one and switches on the per-residual precision bit.
[[nodiscard]] bool read_transparent_order(BitReader& reader, Frame& f, bool& escape, std::string& error) {
  escape = false;
  std::uint32_t nibble = 0;
  if (!reader.read_bits(4, nibble)) return fail(error, "transparent AWC LPC order parse failed");
  if (nibble == 0) {
    escape = true;
    if (!reader.read_bits(4, nibble)) return fail(error, "transparent AWC LPC order parse failed");
  }
  f.order = nibble + 1;
  return true;
}

// What the transparent channel reads need besides the workspace.
struct TransparentParams {
  // A reference, so the caller's geometry must outlive these params.
  const AwcStreamGeometry& geometry;
  bool escape;
  // Used for every residual unless escape is set; then a coded bit replaces it.
  std::uint32_t default_precision;
};

// One channel of transparent subblock s: coefficients, residual and its
// error scale, kept pending until every channel of the subblock is read.
[[nodiscard]] bool read_transparent_channel(BitReader& reader, AwcWorkspace::State& ws, const TransparentParams& tp,
                                            std::uint32_t s, std::uint32_t c, std::string& error) {
  const Frame& f = ws.frame;
  const std::uint64_t len = f.lengths[s];
  // Built only when a message needs it.
  const auto where = [&] { return "sub=" + num(s) + " stream=" + num(c); };
  std::uint32_t flag = 0;
  if (!reader.read_bit(flag)) {
    return fail(error, "transparent AWC angle flag read failed " + where() + " bit=" + num(reader.position()) +
                           " preamble=" + num(f.preamble) + " lpc=" + num(f.order) + " subblocks=" + num(f.subblocks) +
                           " sub_len=" + num(len) + " factor=" + num(tp.geometry.factor));
  }
  PendingChannel& pending = ws.pending[c];
  std::vector<std::int32_t>& residual = ws.residuals[c];
  pending.has_coefficients = flag != 0;
  std::uint32_t j = 0;
  if (pending.has_coefficients && !read_reflections(reader, f.order, pending.reflection, j)) {
    return fail(error, "transparent AWC angle read failed " + where() + " angle=" + num(j) + " bit=" +
                           num(reader.position()) + " prior={" + prior_traces(ws.records, f.segment, f.order) + "}");
  }
  if (!reader.read_bit(flag)) {
    return fail(error, "transparent AWC residual flag read failed " + where() + " bit=" + num(reader.position()));
  }
  std::uint32_t scale = 1;
  if (flag != 0) {
    const BitReader at = reader;
    std::string ldc_error;
    if (!decode_ldc_vector(reader, ws.granules, ws.ldc, residual, ldc_error)) {
      return fail(error, "transparent AWC LDC vector decode failed " + where() + " bit=" + num(at.position()) +
                             " prior={" + prior_traces(ws.records, f.segment, f.order) + "} current={" +
                             ldc_trace_at(at, s, len, f.segment, f.order) + "}: " + ldc_error);
    }
    ws.records.push_back({c, s, len, reader.position(), at});
    std::uint32_t precision = tp.default_precision;
    if (tp.escape && !reader.read_bit(precision)) {
      return fail(error, "transparent AWC error scale precision flag read failed " + where() +
                             " bit=" + num(reader.position()));
    }
    std::uint32_t code = 0;
    if (!reader.read_bits(8, code)) {
      return fail(error,
                  "transparent AWC error_scale_factor read failed " + where() + " bit=" + num(reader.position()));
    }
    // The precision and code are combined by error_scale; a result of 0 is refused just below.
    scale = awc::error_scale(precision, static_cast<std::uint8_t>(code));
    if (scale == 0) return fail(error, "transparent AWC invalid error scale");
  } else {
    // No coded residual leaves the scale at 1 and the residual all zeros.
    residual.assign(len, 0);
  }
  if (residual.size() != len) return fail(error, "transparent AWC residual sample count mismatch");
  pending.scale = static_cast<std::int32_t>(scale);
  return true;
}

// Undoes the channel-pair rotations, subblock by subblock.
[[nodiscard]] bool undo_rotation(const Frame& f, const awc::IccPairLists& icc,
                                 std::vector<std::vector<std::int32_t>>& channels, std::string& error) {
  std::uint64_t rotated = 0;
  std::uint64_t start = 0;
  const auto& rotations = awc::rotation_table();
  for (std::uint32_t s = 0; s < f.subblocks; ++s) {
    const std::uint64_t len = f.lengths[s];
    for (std::uint32_t p = icc.begin[s]; p < icc.begin[s + 1]; ++p) {
      const IccPair& pair = icc.pairs[p];
      // Angles come from 4-bit fields stored plus one, so they range over 1..16.
      const awc::Rotation q = rotations[pair.angle];
      std::int32_t* left = channels[pair.left].data() + start;
      std::int32_t* right = channels[pair.right].data() + start;
      for (std::uint64_t i = 0; i < len; ++i) awc::rotate_sample(q, left[i], right[i]);
    }
    start += len;
    rotated += len;
  }
  if (rotated != start) return fail(error, "transparent AWC ICC sample count mismatch");
  if (start != f.total) return fail(error, "transparent AWC partition granule count mismatch");
  return true;
}

}  // namespace

// Bit order: preamble, depth mode, 4-bit LPC order, subblock count, lengths, ICC pairs with 6-bit
// angles, per-channel depths, then subblock data. On failure, channels may be left partly written.
bool decode_awc_lossless(BitReader& reader, const AwcStreamGeometry& geometry, std::uint32_t channel_count,
                         std::uint32_t frame_length, AwcWorkspace& workspace,
                         std::vector<std::vector<std::int32_t>>& channels, std::string& error,
                         std::vector<std::uint32_t>* bit_depths) {
  AwcWorkspace::State& ws = prepare_workspace(workspace, channel_count);
  Frame& f = ws.frame;
  if (!check_geometry(geometry, channel_count, frame_length, false, f, error)) return false;
  if (!read_preamble(reader, geometry, false, f, error)) return false;
  DepthMode depth;
  if (!read_depth_mode(reader, geometry, depth, error)) return false;

  std::uint32_t v = 0;
  if (!reader.read_bits(4, v)) return fail(error, "AWC LPC order parse failed");
  f.order = v + 1;
  // Checked before compute_total; an order of at least B is refused even when the partition itself
  // would be valid.
  if (f.order >= f.block) return fail(error, "AWC block_size must exceed LPC order");
  if (!compute_total(geometry, false, f, error)) return false;

  switch (read_subblock_count(reader, f)) {
    case CountStatus::read_failed: return fail(error, "AWC subblock VLQ read failed");
    case CountStatus::zero: return fail(error, "AWC zero subblock count");
    case CountStatus::ok: break;
  }
  if (!read_subblock_lengths(reader, f)) {
    return fail(error, "AWC subblock partition read failed (partition_total=" + num(f.total) +
                           " subblocks=" + num(f.subblocks) + " lpc_order=" + num(f.order) +
                           " preamble=" + num(f.preamble) + " bitdepth_mode=" + num(depth.mode) + " bitdepth_width=" +
                           num(depth.mode == 1 ? depth.common_depth : 0) + " block_size=" + num(f.block) +
                           " bit=" + num(reader.position()) + " remaining=" + num(reader.remaining_bits()) + ")");
  }
  {
    std::string pair_error;
    if (!awc::read_icc_pairs(reader, f.subblocks, channel_count, 6, ws.icc, pair_error)) {
      return fail(error, "AWC ICC subblocks=" + num(f.subblocks) + ": " + pair_error);
    }
  }
  // Depths come after the pair lists in the bitstream and must be read before any residual, since
  // the lifting step needs them.
  if (!read_depths(reader, geometry, depth, channel_count, ws.depths, error)) return false;

  prepare_output(f, channels);
  std::uint64_t start = 0;
  for (std::uint32_t s = 0; s < f.subblocks; ++s) {
    const std::uint64_t len = f.lengths[s];
    // Granule sizes depend on the subblock index and length, so they are recomputed before that
    // subblock's channels are read.
    if (!awc::subvector_granule_sizes(s, len, f.segment, f.order, ws.granules)) {
      return fail(error, "AWC subvector_granule_sizes failed");
    }
    for (std::uint32_t c = 0; c < channel_count; ++c)
      if (!read_lossless_channel(reader, ws, depth, s, c, start, error)) return false;
    // Runs only after every channel of the subblock has been read, since the bits of all channels
    // come before any reconstruction.
    reconstruct_subblock(ws, workspace.level(), f.order, start, len, channels);
    start += len;
  }

  if (!undo_lifting(f, ws.icc, ws.depths, channels, error)) return false;
  // The depths reported are the ones used for lifting, whatever the depth mode.
  if (bit_depths != nullptr) bit_depths->assign(ws.depths.begin(), ws.depths.end());
  return true;
}

// Same flow as the lossless decode, but with an escapable order nibble, no depth fields, 4-bit ICC
// angles, per-residual error scales and rotation in place of lifting.
bool decode_awc_transparent(BitReader& reader, const AwcStreamGeometry& geometry, std::uint32_t channel_count,
                            std::uint32_t frame_length, AwcWorkspace& workspace,
                            std::vector<std::vector<std::int32_t>>& channels, std::string& error,
                            std::vector<std::uint32_t>* bit_depths) {
  AwcWorkspace::State& ws = prepare_workspace(workspace, channel_count);
  Frame& f = ws.frame;
  if (!check_geometry(geometry, channel_count, frame_length, true, f, error)) return false;
  if (!read_preamble(reader, geometry, true, f, error)) return false;
  bool escape = false;
  if (!read_transparent_order(reader, f, escape, error)) return false;
  // The transparent variant checks the preamble against B, where the lossless one checks the
  // order.
  if (f.preamble >= f.block) return fail(error, "transparent AWC block_size must exceed preamble");
  if (!compute_total(geometry, true, f, error)) return false;

  {
    // Captured before the count is read, so the message shows where the failed read began.
    const std::uint64_t at = reader.position();
    const std::uint64_t remaining = reader.remaining_bits();
    switch (read_subblock_count(reader, f)) {
      case CountStatus::read_failed:
        return fail(error, "transparent AWC subblock VLQ read failed bit=" + num(at) + " remaining=" + num(remaining) +
                               " preamble=" + num(f.preamble) + " lpc=" + num(f.order) +
                               " factor=" + num(geometry.factor) + " streams=" + num(channel_count));
      case CountStatus::zero: return fail(error, "transparent AWC zero subblock count");
      case CountStatus::ok: break;
    }
  }
  if (!read_subblock_lengths(reader, f)) return fail(error, "transparent AWC subblock partition read failed");
  // A failure message from the pair reader is passed through unchanged.
  if (!awc::read_icc_pairs(reader, f.subblocks, channel_count, 4, ws.icc, error)) return false;

  // The default precision depends only on the nominal bit depth, so it is computed once per
  // payload.
  const TransparentParams tp{geometry, escape, awc::default_scale_precision(geometry.bit_depth)};
  prepare_output(f, channels);
  std::uint64_t start = 0;
  for (std::uint32_t s = 0; s < f.subblocks; ++s) {
    const std::uint64_t len = f.lengths[s];
    if (!awc::subvector_granule_sizes(s, len, f.segment, f.order, ws.granules)) {
      return fail(error, "transparent AWC subvector_granule_sizes failed");
    }
    for (std::uint32_t c = 0; c < channel_count; ++c)
      if (!read_transparent_channel(reader, ws, tp, s, c, error)) return false;
    reconstruct_subblock(ws, workspace.level(), f.order, start, len, channels);
    start += len;
  }

  if (!undo_rotation(f, ws.icc, channels, error)) return false;
  // No depths are coded in this variant, so every channel reports the nominal bit depth.
  if (bit_depths != nullptr) bit_depths->assign(channel_count, geometry.bit_depth);
  return true;
}

}  // namespace arok
