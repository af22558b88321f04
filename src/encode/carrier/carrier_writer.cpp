#include "encode/carrier/carrier_writer.h"
#include "layout/carrier_layout_ids.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

namespace arok {
namespace {

constexpr std::int64_t kOutMax = 8388607;
constexpr std::uint64_t kWordCapacityBits = 32ull * 432;  // codebook / index stream limit
constexpr std::uint32_t kMaxEntries = 600;
constexpr std::int64_t kStateLimit = std::int64_t{1} << 30;

bool tracked_slot(std::uint32_t s) { return s <= CS; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Nearest multiple-of-4 rounding used to steer a forced prediction.
std::int64_t round_div4(std::int64_t v) { return floor_div(v + 2, 4); }

float writer_gain(std::uint32_t i) {
  switch (i) {
    case 0: return 1.0f;
    case 60: return 2.0f;
    case 120: return 4.0f;
    case 180: return 8.0f;
    case 240: return 16.0f;
    default: break;
  }
  const float step = static_cast<float>(std::log(10.0) / 200.0);
  return std::exp(static_cast<float>(i) * step);
}

std::int64_t clamp_out(std::int64_t y) { return std::clamp<std::int64_t>(y, -kOutMax, kOutMax); }

// What the decoder makes of a split value a (two or three slots).
std::int64_t recon_split(std::int64_t a, std::uint32_t gi, std::uint32_t f) {
  std::int64_t y = gi == 0 ? a : static_cast<std::int64_t>(static_cast<float>(a) * writer_gain(gi));
  return clamp_out(y * (std::int64_t{1} << f));
}

// What the decoder makes of a one-slot carrier whose upper part is u.
std::int64_t recon_single(std::int64_t u, std::uint32_t gi, std::uint32_t f) {
  const std::int64_t x = u * (std::int64_t{1} << f);
  std::int64_t y = gi == 0 ? x : static_cast<std::int64_t>(static_cast<float>(x) * writer_gain(gi));
  return clamp_out(y);
}

// The upper-part value whose reconstruction is closest to src.
template <class Recon>
std::int64_t best_target(std::int64_t src, std::uint32_t gi, std::uint32_t f, Recon recon) {
  // Without a gain and away from full scale the reconstruction is a plain
  // shift: the nearest multiple of 2^f, ties to the lower one (as the search
  // below picks them).
  const std::int64_t margin = std::int64_t{2} << f;
  if (gi == 0 && src > margin - kOutMax && src < kOutMax - margin) return (src + (std::int64_t{1} << (f - 1)) - 1) >> f;
  const double scale = static_cast<double>(writer_gain(gi)) * std::ldexp(1.0, static_cast<int>(f));
  const std::int64_t a0 = std::llround(static_cast<double>(src) / scale);
  std::int64_t best = a0;
  std::int64_t best_err = -1;
  for (std::int64_t a = a0 - 1; a <= a0 + 1; ++a) {
    const std::int64_t e = std::llabs(recon(a, gi, f) - src);
    if (best_err < 0 || e < best_err) {
      best_err = e;
      best = a;
    }
  }
  return best;
}

std::uint32_t length_code_for(std::uint32_t length, bool& ok) {
  ok = true;
  if (length == 1000) return 61;
  if (length >= 16 && length <= 4096 && length % 16 == 0 && length != 992) return length / 16 - 1;
  ok = false;
  return 0;
}

// Codebook sizes the size code can express, ascending, with their codes.
struct SizeCode {
  std::uint32_t code;
  std::uint32_t n;
};
std::vector<SizeCode> size_codes() {
  std::vector<SizeCode> v;
  for (std::uint32_t c = 0; c <= 83; ++c) {
    const std::uint32_t n = c < 5 ? 2 * c + 8 : (c <= 15 ? 4 * c : 8 * c - 64);
    v.push_back({c, n});
  }
  std::stable_sort(v.begin(), v.end(), [](const SizeCode& a, const SizeCode& b) { return a.n < b.n; });
  return v;
}

class BitSink {
 public:
  void put(std::uint64_t value, std::uint32_t width) {
    for (std::uint32_t i = width; i-- > 0;) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1u));
  }
  void put_bit(std::uint32_t b) { bits_.push_back(static_cast<std::uint8_t>(b & 1u)); }
  std::size_t size() const { return bits_.size(); }
  void clear() { bits_.clear(); }
  const std::vector<std::uint8_t>& bits() const { return bits_; }

 private:
  std::vector<std::uint8_t> bits_;
};

std::uint32_t rice_bits(std::uint32_t index, std::uint32_t k) { return (index >> k) + 1 + k; }

void put_rice(BitSink& out, std::uint32_t index, std::uint32_t k) {
  for (std::uint32_t q = index >> k; q > 0; --q) out.put_bit(1);
  out.put_bit(0);
  for (std::uint32_t b = 0; b < k; ++b) out.put_bit((index >> b) & 1u);  // least significant first
}

// Residual choice of one carrier channel over one block.
struct BlockSplit {
  std::uint32_t slots = 0;
  std::array<std::int64_t, 5> ext{};
  std::vector<std::int64_t> r0, r1;                // residuals per sample (r1 only with three slots)
  std::array<std::vector<std::int64_t>, 3> value;  // A, B, C as the decoder computes them
};

bool fits_state(std::int64_t v) { return v > -kStateLimit && v < kStateLimit; }

// Two slots: the predicted channel follows 2P - Q; the residual of a sample
// moves the next prediction in steps of 2, so each prediction lands within
// one unit of its target.
bool split_two(const std::vector<std::int64_t>& u, const std::vector<std::int64_t>& ta,
               const std::vector<std::int64_t>& tb, BlockSplit& s) {
  const std::size_t L = u.size();
  s.slots = 2;
  s.r0.assign(L, 0);
  for (auto& v : s.value) v.assign(L, 0);
  auto& A = s.value[0];
  auto& B = s.value[1];
  s.ext[1] = tb[0];
  B[0] = s.ext[1];
  A[0] = u[0] - B[0];
  std::int64_t Q = A[0];
  s.ext[0] = L > 2 ? floor_div(ta[2] + A[0], 2) : ta[1];
  s.r0[1] = ta[1] - s.ext[0];
  A[1] = s.ext[0] + s.r0[1];
  B[1] = u[1] - A[1];
  std::int64_t P = s.ext[0];
  std::int64_t S = B[1];
  for (std::size_t i = 2; i < L; ++i) {
    const std::int64_t x = 2 * P - Q;
    const std::int64_t y = u[i] - x;
    const bool even = (i & 1u) == 0;
    (even ? A : B)[i] = x;
    (even ? B : A)[i] = y;
    std::int64_t r = 0;
    if (i + 1 < L) {
      // Next sample predicts the channel that is y now.
      const std::int64_t target = even ? tb[i + 1] : ta[i + 1];
      r = floor_div(2 * y - S - target, 2);
    }
    s.r0[i] = r;
    Q = S;
    P = y - r;
    S = x;
    if (!fits_state(x) || !fits_state(y) || !fits_state(P)) return false;
  }
  return true;
}

// Three slots: per sample one channel is forced by the prediction 4T2 - 3T3
// made two samples earlier, one is set exactly by a residual, and the third
// takes the remainder; its residual steers the next forced prediction in
// steps of 4.
bool split_three(const std::vector<std::int64_t>& u, const std::array<std::vector<std::int64_t>, 3>& t, BlockSplit& s) {
  const std::size_t L = u.size();
  s.slots = 3;
  s.r0.assign(L, 0);
  s.r1.assign(L, 0);
  for (auto& v : s.value) v.assign(L, 0);
  auto& V = s.value;
  // i = 0: B and C from extension words, A the remainder.
  s.ext[0] = t[1][0];
  s.ext[1] = t[2][0];
  V[1][0] = s.ext[0];
  V[2][0] = s.ext[1];
  V[0][0] = u[0] - V[1][0] - V[2][0];
  // i = 1: A = ext2 + r0 where ext2 also fixes A(3) = 4 ext2 - 3 A(0).
  s.ext[3] = t[2][1];
  s.ext[2] = L > 3 ? round_div4(t[0][3] + 3 * V[0][0]) : t[0][1];
  s.r0[1] = t[0][1] - s.ext[2];
  V[0][1] = s.ext[2] + s.r0[1];
  V[2][1] = s.ext[3];
  V[1][1] = u[1] - V[0][1] - V[2][1];
  if (L < 3) return true;
  // i = 2: A predicted 3 ext2 - 2 A(0) and corrected; B = ext4 + r1 where
  // ext4 fixes B(4) = 4 ext4 - 3 B(1).
  const std::int64_t apred = 3 * s.ext[2] - 2 * V[0][0];
  s.ext[4] = L > 4 ? round_div4(t[1][4] + 3 * V[1][1]) : t[1][2];
  s.r0[2] = t[0][2] - apred;
  s.r1[2] = t[1][2] - s.ext[4];
  V[0][2] = apred + s.r0[2];
  V[1][2] = s.ext[4] + s.r1[2];
  V[2][2] = u[2] - V[0][2] - V[1][2];
  std::int64_t T1 = 4 * s.ext[2] - 3 * V[0][0];
  std::int64_t T2 = s.ext[4];
  std::int64_t T3 = V[1][1];
  std::int64_t T4 = V[2][2];
  for (std::size_t i = 3; i < L; ++i) {
    const std::uint32_t q = static_cast<std::uint32_t>(i % 3);
    const std::uint32_t xi = q;            // forced channel
    const std::uint32_t yi = (q + 1) % 3;  // exact channel
    const std::uint32_t zi = (q + 2) % 3;  // remainder
    const std::int64_t unext = 4 * T2 - 3 * T3;
    const std::int64_t ypred = 3 * T2 - 2 * T3;
    const std::int64_t x = T1;
    const std::int64_t y = t[yi][i];
    const std::int64_t ry = y - ypred;
    const std::int64_t z = u[i] - x - y;
    std::int64_t zpre = z;
    if (i + 2 < L) zpre = round_div4(t[zi][i + 2] + 3 * T4);
    const std::int64_t rz = z - zpre;
    if (q == 1) {
      s.r0[i] = rz;
      s.r1[i] = ry;
    } else {
      s.r0[i] = ry;
      s.r1[i] = rz;
    }
    V[xi][i] = x;
    V[yi][i] = y;
    V[zi][i] = z;
    T2 = zpre;
    T3 = T4;
    T4 = x;
    T1 = unext;
    if (!fits_state(x) || !fits_state(y) || !fits_state(z) || !fits_state(T1) || !fits_state(ry) || !fits_state(rz))
      return false;
  }
  return true;
}

std::uint32_t magnitude_width(std::int64_t v) {
  const std::uint64_t m = static_cast<std::uint64_t>(v < 0 ? -v : v);
  return 1 + static_cast<std::uint32_t>(std::bit_width(m));
}

struct ChannelBlockHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
};

void put_op(BitSink& out, const AdolOp& op) {
  out.put(op.opcode, 8);
  if (op.value_bits) out.put(op.value, op.value_bits);
  if (op.value2_bits) out.put(op.value2, op.value2_bits);
}

// CRC-16 (polynomial 0x1021, initial 0, final inversion), a byte at a time.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
    t[b] = static_cast<std::uint16_t>(crc);
  }
  return t;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

std::uint16_t crc_byte(std::uint16_t crc, std::uint32_t byte) {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFFu]);
}

// CRC of one channel's block: its samples as 3 little-endian bytes, bit 1 of
// samples 0..15 (where the CRC itself goes) taken as 0. `at` gives the sample
// of block position i, or null past the end of the carrier.
template <class SampleAt>
std::uint16_t block_crc(std::uint32_t length, SampleAt at) {
  std::uint16_t crc = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::int32_t* p = at(i);
    const std::uint32_t v = p != nullptr ? static_cast<std::uint32_t>(*p) : 0u;
    crc = crc_byte(crc, i < 16 ? (v & 0xFDu) : (v & 0xFFu));
    crc = crc_byte(crc, (v >> 8) & 0xFFu);
    crc = crc_byte(crc, (v >> 16) & 0xFFu);
  }
  return static_cast<std::uint16_t>(crc ^ 0xFFFFu);
}

// Writes the block's CRC into bit 1 of its first 16 samples.
template <class SampleAt>
void stamp_block_crc(std::uint32_t length, SampleAt at) {
  const std::uint16_t crc = block_crc(length, at);
  for (std::uint32_t i = 0; i < 16 && i < length; ++i) {
    std::int32_t* p = at(i);
    if (p == nullptr) return;
    const std::uint32_t bit = (crc >> (15 - i)) & 1u;
    *p = static_cast<std::int32_t>((static_cast<std::uint32_t>(*p) & ~2u) | (bit << 1));
  }
}

}  // namespace

AdolOp make_adol_op(std::uint32_t opcode, std::uint32_t value, std::uint32_t value2) {
  AdolOp op;
  op.opcode = opcode;
  op.value = value;
  op.value2 = value2;
  const std::uint32_t o = opcode;
  if (o == 1 || o == 3 || (o >= 90 && o <= 98)) op.value_bits = 16;
  else if (o == 2 || o == 4 || o == 30 || o == 31 || o == 65 || o == 71 || (o >= 80 && o <= 88)) op.value_bits = 8;
  else if (o == 14 || o == 70 || (o >= 110 && o <= 118) || (o >= 128 && o <= 133) || (o >= 140 && o <= 144))
    op.value_bits = 32;
  else if (o >= 100 && o <= 108) op.value_bits = 24;
  else if (o == 64) {
    op.value_bits = 8;
    op.value2_bits = 8;
  }
  if (op.value_bits < 32) op.value &= (1u << op.value_bits) - 1u;
  if (op.value2_bits) op.value2 &= 0xFFu;
  return op;
}

SpeakerMask carrier_writer_layout_for_id(std::uint32_t id) {
  const CarrierLayoutId* row = find_carrier_layout_id(id);
  return row != nullptr ? row->decoded : 0;
}

bool default_carrier_mix(SpeakerMask decoded, SpeakerMask carrier, std::vector<CarrierMix>& mix, std::string& error) {
  mix.clear();
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(carrier & speaker_bit(s))) continue;
    CarrierMix m;
    m.carrier = s;
    if (decoded & speaker_bit(s)) m.sources.push_back(s);
    mix.push_back(m);
  }
  // Preferred homes of a channel the carrier does not have, best first.
  auto homes = [](std::uint32_t s) -> std::vector<std::uint32_t> {
    switch (s) {
      case C: return {FL, FR};
      case LFE: return {C};
      case LS: return {FL};
      case RS: return {FR};
      case CS: return {C, LS, RS};
      case LB: return {LS, FL};
      case RB: return {RS, FR};
      case HL: return {FL};
      case HR: return {FR};
      case HC: return {C, FL};
      case T: return {C, FR, FL};
      case HLS: return {LS, FL};
      case HRS: return {RS, FR};
      case HCS: return {CS, C};
      case HLB: return {LB, LS, FL};
      case HRB: return {RB, RS, FR};
      default: return {FL, FR, C};
    }
  };
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(decoded & speaker_bit(s)) || (carrier & speaker_bit(s))) continue;
    bool placed = false;
    for (std::uint32_t h : homes(s)) {
      if (!tracked_slot(h)) continue;
      for (CarrierMix& m : mix) {
        if (m.carrier == h && m.sources.size() < 3) {
          m.sources.push_back(s);
          placed = true;
          break;
        }
      }
      if (placed) break;
    }
    if (!placed) {
      error = "carrier: no carrier channel can hold " + std::string(speaker_name(s));
      return false;
    }
  }
  return true;
}

std::uint16_t carrier_block_crc(const std::vector<std::int32_t>& interleaved, std::uint32_t channels,
                                std::uint32_t channel, std::uint64_t start, std::uint32_t length) {
  return block_crc(length, [&](std::uint32_t i) -> const std::int32_t* {
    const std::uint64_t at = (start + i) * channels + channel;
    return at < interleaved.size() ? &interleaved[at] : nullptr;
  });
}

void restamp_block_crc(std::vector<std::int32_t>& interleaved, std::uint32_t channels, std::uint32_t channel,
                       std::uint64_t start, std::uint32_t length) {
  stamp_block_crc(length, [&](std::uint32_t i) -> std::int32_t* {
    const std::uint64_t at = (start + i) * channels + channel;
    return at < interleaved.size() ? &interleaved[at] : nullptr;
  });
}

namespace {

// What the configuration and the carrier's length fix for the whole carrier.
struct CarrierPlan {
  SpeakerMask decoded = 0;
  SpeakerMask carrier = 0;
  std::uint32_t f = 0;  // payload depth; 0: each block at the smallest that holds it
  std::uint32_t L = 0;  // block length
  std::uint32_t length_code = 0;
  std::uint64_t frames = 0;
  std::uint64_t first_block = 0;  // frame of block 0
  std::uint64_t spacing = 0;      // frames from one block's start to the next
  std::uint64_t block_count = 0;
  std::size_t source_count = 0;
  std::vector<CarrierMix> mix;
  std::array<int, kSpeakerChannelCount> src_of{};  // source index by slot, -1: none
};

bool check_config(std::size_t source_count, std::uint64_t frames, const CarrierWriterConfig& config, CarrierPlan& plan,
                  std::string& error) {
  plan.decoded = carrier_writer_layout_for_id(config.layout_id);
  if (plan.decoded == 0 || (plan.decoded >> kSpeakerChannelCount) != 0) {
    error = "carrier: unsupported layout id";
    return false;
  }
  plan.carrier = config.carrier_layout;
  if (plan.carrier == 0 || (plan.carrier >> kSpeakerChannelCount) != 0) {
    error = "carrier: invalid carrier layout";
    return false;
  }
  plan.f = config.payload_depth;
  if (plan.f != 0 && (plan.f < 3 || plan.f > 14)) {
    error = "carrier: payload depth must be 3..14 (or 0 for the smallest per block)";
    return false;
  }
  bool length_ok = false;
  plan.L = config.block_length;
  plan.length_code = length_code_for(plan.L, length_ok);
  if (!length_ok) {
    error = "carrier: block length cannot be coded";
    return false;
  }
  if (source_count != channel_count_of(plan.decoded)) {
    error = "carrier: source count does not match the decoded layout";
    return false;
  }
  plan.source_count = source_count;
  plan.frames = frames;
  plan.first_block = config.first_block;
  plan.spacing = static_cast<std::uint64_t>(plan.L) + config.gap;
  plan.block_count = 0;
  if (plan.first_block <= frames && frames - plan.first_block >= plan.L)
    plan.block_count =
        std::min<std::uint64_t>((frames - plan.first_block - plan.L) / plan.spacing + 1, config.max_blocks);
  plan.mix = config.mix;
  return !plan.mix.empty() || default_carrier_mix(plan.decoded, plan.carrier, plan.mix, error);
}

// Every carrier channel once, every source once; LB and RB carry only themselves.
[[nodiscard]] bool check_mix(CarrierPlan& plan, std::string& error) {
  plan.src_of.fill(-1);
  int n = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if (plan.decoded & speaker_bit(s)) plan.src_of[s] = n++;
  SpeakerMask seen_sources = 0, seen_carriers = 0;
  for (const CarrierMix& m : plan.mix) {
    if (m.carrier >= kSpeakerChannelCount || !(plan.carrier & speaker_bit(m.carrier)) ||
        (seen_carriers & speaker_bit(m.carrier)) || m.sources.size() > 3) {
      error = "carrier: invalid mix entry";
      return false;
    }
    seen_carriers |= speaker_bit(m.carrier);
    for (std::uint32_t s : m.sources) {
      if (s >= kSpeakerChannelCount || plan.src_of[s] < 0 || (seen_sources & speaker_bit(s))) {
        error = "carrier: invalid mix source";
        return false;
      }
      seen_sources |= speaker_bit(s);
    }
    if (!tracked_slot(m.carrier) && !(m.sources.empty() || (m.sources.size() == 1 && m.sources[0] == m.carrier))) {
      error = "carrier: LB and RB can carry only themselves";
      return false;
    }
  }
  return true;
}

// The result's shape for a whole carrier, everything still silent.
void prepare_result(const CarrierPlan& plan, CarrierWriterResult& result) {
  for (std::uint64_t b = 0; b < plan.block_count; ++b)
    result.block_starts.push_back(plan.first_block + b * plan.spacing);
  const std::uint32_t channels = channel_count_of(plan.carrier);
  result.channels = channels;
  result.frames = plan.frames;
  result.block_length = plan.L;
  result.decoded_layout = plan.decoded;
  result.interleaved.assign(plan.frames * channels, 0);
  result.reconstructed_mask = plan.decoded | plan.carrier;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if (result.reconstructed_mask & speaker_bit(s)) result.reconstruction[s].assign(plan.frames, 0);
}

// One carrier channel: its column, the decoded slots it carries and their gains.
struct CarrierChannel {
  std::uint32_t slot = 0;
  std::uint32_t column = 0;
  std::uint32_t k = 0;  // number of sources
  std::vector<std::uint32_t> slots;
  std::array<std::uint32_t, 3> gi{};
  std::uint32_t last_depth = 3;  // depth of its previous block (smallest-depth mode)
};

bool make_carrier_channel(const CarrierPlan& plan, const CarrierWriterConfig& config, std::uint32_t slot,
                          std::uint32_t column, CarrierChannel& ch, std::string& error) {
  ch.slot = slot;
  ch.column = column;
  const CarrierMix* m = nullptr;
  for (const CarrierMix& cm : plan.mix)
    if (cm.carrier == slot) m = &cm;
  ch.slots = m ? m->sources : std::vector<std::uint32_t>{};
  ch.k = static_cast<std::uint32_t>(ch.slots.size());
  for (std::uint32_t o = 0; o < ch.k; ++o) {
    ch.gi[o] = static_cast<std::uint32_t>(config.base_scaler) + config.slot_scaler[ch.slots[o]];
    if (ch.gi[o] >= 244) {
      error = "carrier: base plus slot scaler must stay below 244";
      return false;
    }
  }
  return true;
}

// One block's residual codebook.
struct Codebook {
  std::vector<std::uint32_t> index;
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  std::vector<std::uint32_t> counts;  // samples per entry
  std::uint32_t width = 0;
  bool any_residual = false;
};

// Working storage of block writing, kept from block to block.
struct BlockScratch {
  std::vector<std::int64_t> u;
  std::array<std::vector<std::int64_t>, 3> t;
  BlockSplit split;
  Codebook cb;
  std::vector<std::pair<std::int64_t, std::int64_t>> keys, sorted, unique_keys;
  std::vector<std::uint32_t> table, slot_of;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (count, index into unique_keys)
  std::vector<std::uint32_t> rank;
  BitSink adol, stream;
};

// Everything one channel block is written from. Sources and output hold the
// frames of one piece, starting at frame `base`.
struct BlockJob {
  const CarrierPlan& plan;
  const CarrierWriterConfig& config;
  const std::vector<std::vector<std::int32_t>>& sources;
  std::uint64_t base;
  CarrierChannel& ch;
  std::int32_t* out;
  std::uint32_t channels;
  CarrierWriterResult* recon;  // whole carriers: what the decoder reproduces
  BlockScratch& scratch;

  std::int64_t src(std::uint32_t o, std::uint64_t frame) const {
    return sources[static_cast<std::size_t>(plan.src_of[ch.slots[o]])][frame - base];
  }
  std::int32_t* sample(std::uint64_t frame) const { return out + (frame - base) * channels + ch.column; }
  void put_sample(std::uint64_t frame, std::int64_t v) const { *sample(frame) = static_cast<std::int32_t>(v); }
};

// Outside blocks the carrier holds the plain mix (bit 0 cleared so that
// audio never imitates a sync run); a decoder passes it through.
void write_plain_mix(const BlockJob& job, std::uint64_t frames) {
  const std::uint32_t slot = job.ch.slot, k = job.ch.k;
  bool unity = true;
  for (std::uint32_t o = 0; o < k; ++o) unity = unity && job.ch.gi[o] == 0;
  for (std::uint64_t j = job.base; j < job.base + frames; ++j) {
    std::int64_t v = 0;
    for (std::uint32_t o = 0; o < k; ++o) {
      if (unity) {
        v += job.src(o, j);
        continue;
      }
      const double g = writer_gain(job.ch.gi[o]);
      v += static_cast<std::int64_t>(std::llround(static_cast<double>(job.src(o, j)) / g));
    }
    if (!tracked_slot(slot) && k == 1) v = job.src(0, j);  // LB / RB: untouched
    v = std::clamp<std::int64_t>(v, -8388608, 8388607);
    if (tracked_slot(slot)) v &= ~std::int64_t{1};
    job.put_sample(j, v);
    if (job.recon != nullptr) job.recon->reconstruction[slot][j] = static_cast<std::int32_t>(v);
  }
}

// Targets in the decoder's domain, the carrier's upper part u and the
// residuals that steer the predicted slots onto their targets.
bool split_block(const BlockJob& job, std::uint64_t start, std::uint32_t f, std::string& error) {
  const std::uint32_t L = job.plan.L, k = job.ch.k;
  const std::int64_t u_max = (std::int64_t{1} << (23 - f)) - 1;
  const std::int64_t u_min = -(std::int64_t{1} << (23 - f));
  auto& t = job.scratch.t;
  auto& u = job.scratch.u;
  BlockSplit& split = job.scratch.split;
  u.assign(L, 0);
  for (std::uint32_t o = 0; o < k; ++o) t[o].assign(L, 0);
  for (std::uint32_t i = 0; i < L; ++i) {
    std::int64_t sum = 0;
    for (std::uint32_t o = 0; o < k; ++o) {
      const std::int64_t s = job.src(o, start + i);
      t[o][i] = k == 1 ? best_target(s, job.ch.gi[o], f, recon_single) : best_target(s, job.ch.gi[o], f, recon_split);
      sum += t[o][i];
    }
    u[i] = std::clamp(sum, u_min, u_max);
  }
  split.slots = k;
  if (k == 2 && !split_two(u, t[0], t[1], split)) {
    error = "carrier: sources too far apart for a two-slot split";
    return false;
  }
  if (k == 3 && !split_three(u, t, split)) {
    error = "carrier: sources too far apart for a three-slot split";
    return false;
  }
  return true;
}

// The distinct keys in ascending order with their counts (s.unique_keys,
// s.order as (count, position)) and each sample's position in s.slot_of.
// Small residual ranges are counted in a table, others sorted.
void count_residuals(BlockScratch& s, std::uint32_t L) {
  std::int64_t lo0 = s.keys[0].first, hi0 = lo0, lo1 = s.keys[0].second, hi1 = lo1;
  for (std::uint32_t i = 1; i < L; ++i) {
    lo0 = std::min(lo0, s.keys[i].first);
    hi0 = std::max(hi0, s.keys[i].first);
    lo1 = std::min(lo1, s.keys[i].second);
    hi1 = std::max(hi1, s.keys[i].second);
  }
  s.unique_keys.clear();
  s.order.clear();
  s.slot_of.resize(L);
  const std::uint64_t w0 = static_cast<std::uint64_t>(hi0 - lo0) + 1, w1 = static_cast<std::uint64_t>(hi1 - lo1) + 1;
  if (w0 <= 4ull * L && w1 <= 4ull * L && w0 * w1 <= 4ull * L) {
    s.table.assign(w0 * w1, 0);
    for (std::uint32_t i = 0; i < L; ++i) {
      s.slot_of[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s.keys[i].first - lo0) * w1 +
                                                static_cast<std::uint64_t>(s.keys[i].second - lo1));
      ++s.table[s.slot_of[i]];
    }
    for (std::uint64_t t = 0; t < s.table.size(); ++t) {
      if (s.table[t] == 0) continue;
      const auto position = static_cast<std::uint32_t>(s.unique_keys.size());
      s.unique_keys.emplace_back(lo0 + static_cast<std::int64_t>(t / w1), lo1 + static_cast<std::int64_t>(t % w1));
      s.order.emplace_back(s.table[t], position);
      s.table[t] = position;
    }
    for (std::uint32_t i = 0; i < L; ++i) s.slot_of[i] = s.table[s.slot_of[i]];
    return;
  }
  s.sorted = s.keys;
  std::sort(s.sorted.begin(), s.sorted.end());
  for (std::size_t i = 0; i < s.sorted.size();) {
    std::size_t j = i;
    while (j < s.sorted.size() && s.sorted[j] == s.sorted[i]) ++j;
    s.order.emplace_back(static_cast<std::uint32_t>(j - i), static_cast<std::uint32_t>(s.unique_keys.size()));
    s.unique_keys.push_back(s.sorted[i]);
    i = j;
  }
  for (std::uint32_t i = 0; i < L; ++i) {
    const auto at = std::lower_bound(s.unique_keys.begin(), s.unique_keys.end(), s.keys[i]);
    s.slot_of[i] = static_cast<std::uint32_t>(at - s.unique_keys.begin());
  }
}

// Distinct residuals (pairs with three slots), most frequent first (equal
// counts in ascending order of the residual), and the index of each sample's
// residual in that list.
bool build_codebook(const BlockJob& job, std::string& error) {
  const std::uint32_t k = job.ch.k, L = job.plan.L;
  BlockScratch& s = job.scratch;
  Codebook& cb = s.cb;
  cb.index.assign(L, 0);
  cb.entries.clear();
  cb.counts.clear();
  cb.width = 0;
  cb.any_residual = false;
  if (k < 2) return true;
  s.keys.resize(L);
  for (std::uint32_t i = 0; i < L; ++i) {
    s.keys[i] = std::make_pair(s.split.r0[i], k == 3 ? s.split.r1[i] : 0);
    if (s.keys[i].first != 0 || s.keys[i].second != 0) cb.any_residual = true;
  }
  count_residuals(s, L);
  std::stable_sort(s.order.begin(), s.order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (s.order.size() > kMaxEntries) {
    error = "carrier: too many distinct residuals in a block (use a smoother source or more payload bits)";
    return false;
  }
  s.rank.assign(s.unique_keys.size(), 0);
  for (std::uint32_t r = 0; r < s.order.size(); ++r) {
    const auto& key = s.unique_keys[s.order[r].second];
    s.rank[s.order[r].second] = r;
    cb.entries.push_back(key);
    cb.counts.push_back(s.order[r].first);
    cb.width = std::max({cb.width, magnitude_width(key.first), magnitude_width(key.second)});
  }
  for (std::uint32_t i = 0; i < L; ++i) cb.index[i] = s.rank[s.slot_of[i]];
  if (cb.width > 32) {
    error = "carrier: residual too large";
    return false;
  }
  return true;
}

// Rice parameters of the index stream: one per 32 samples (adaptive) or one
// for the block, each the cheapest, with the bits the indices then take.
struct RiceChoice {
  std::vector<std::uint32_t> group_k;
  std::uint32_t fixed_k = 0;
  std::uint64_t index_bits = 0;
};

RiceChoice choose_rice(const CarrierWriterConfig& config, const std::vector<std::uint32_t>& index,
                       const std::vector<std::uint32_t>& counts, std::uint32_t L) {
  RiceChoice rc;
  if (config.rice == RiceMode::adaptive) {
    for (std::uint32_t g0 = 0; g0 < L; g0 += 32) {
      std::uint64_t best = ~0ull;
      std::uint32_t best_k = 0;
      for (std::uint32_t kk = 0; kk < 8; ++kk) {
        std::uint64_t bits = 3;
        for (std::uint32_t i = g0; i < std::min(L, g0 + 32); ++i) bits += rice_bits(index[i], kk);
        if (bits < best) {
          best = bits;
          best_k = kk;
        }
      }
      rc.group_k.push_back(best_k);
      rc.index_bits += best;
    }
  } else {
    std::uint64_t best = ~0ull;
    for (std::uint32_t kk = 0; kk < 16; ++kk) {
      if (config.fixed_k >= 0 && kk != static_cast<std::uint32_t>(config.fixed_k)) continue;
      // Entry r is used counts[r] times: its index r costs (r >> k) + 1 + k.
      std::uint64_t bits = static_cast<std::uint64_t>(L) * (1 + kk);
      for (std::uint32_t r = 0; r < counts.size(); ++r) bits += static_cast<std::uint64_t>(counts[r]) * (r >> kk);
      if (bits < best) {
        best = bits;
        rc.fixed_k = kk;
      }
    }
    rc.index_bits = best;
  }
  return rc;
}

// The ADOL blocks: layout id, scalers, the caller's extra instructions.
bool build_adol(const CarrierWriterConfig& config, const CarrierChannel& ch, BitSink& adol, std::uint32_t& adol_count,
                std::string& error) {
  adol_count = 1 + static_cast<std::uint32_t>(config.extra_adol_blocks.size());
  if (adol_count > 15) {
    error = "carrier: at most 15 ADOL blocks";
    return false;
  }
  adol.put(1, 8);
  put_op(adol, make_adol_op(30, config.layout_id));
  for (std::uint32_t o = 0; o < ch.k; ++o)
    if (config.slot_scaler[ch.slots[o]] != 0)
      put_op(adol, make_adol_op(64, ch.slots[o], config.slot_scaler[ch.slots[o]]));
  if (config.base_scaler != 0) put_op(adol, make_adol_op(65, config.base_scaler));
  for (const AdolOp& op : config.extra_ops) put_op(adol, op);
  put_op(adol, make_adol_op(0));
  for (const auto& block : config.extra_adol_blocks) {
    adol.put(1, 8);
    for (const AdolOp& op : block) put_op(adol, op);
    put_op(adol, make_adol_op(0));
  }
  return true;
}

struct CodebookGeometry {
  std::uint32_t size_code = 0;
  std::uint32_t n_entries = 8;
  std::uint32_t entry_w = 0;
  bool oversize = false;
};

// The smallest codebook that holds the entries and leaves an index region
// within the decoder's capacity.
bool place_codebook(const BlockJob& job, const Codebook& cb, bool decodes_residuals, std::uint64_t header_bits,
                    std::uint64_t index_bits, std::uint64_t payload48, CodebookGeometry& geo, std::string& error) {
  static const std::vector<SizeCode> codes = size_codes();
  const std::uint32_t mult = job.ch.k == 3 ? 2 : 1;
  const std::uint32_t min_w = decodes_residuals ? std::max<std::uint32_t>(cb.width, 1) : 0;
  bool placed = false;
  geo.entry_w = min_w;
  for (std::uint32_t w = min_w; w <= 32 && !placed; ++w) {
    for (const SizeCode& sc : codes) {
      if (sc.n < cb.entries.size()) continue;
      const std::uint64_t bits = static_cast<std::uint64_t>(w) * sc.n * mult;
      if (bits > kWordCapacityBits || header_bits + bits + index_bits > payload48) continue;
      const std::uint64_t rest = payload48 - header_bits - bits;
      if (rest > kWordCapacityBits && !job.config.faults.skip_capacity_padding) continue;
      geo.size_code = sc.code;
      geo.n_entries = sc.n;
      geo.entry_w = w;
      placed = true;
      break;
    }
  }
  if (!placed) {
    error = "carrier: block payload cannot hold the residuals (use more payload bits or a smoother source)";
    return false;
  }
  geo.oversize = job.config.faults.oversize_codebook && job.ch.k >= 2;
  if (geo.oversize) {
    geo.size_code = 83;
    geo.n_entries = 600;
    geo.entry_w = 24;
  }
  return true;
}

// Codebook entries in sign and magnitude (plain two's complement at 32 bits),
// then the Rice-coded indices.
void put_codebook_and_indices(const BlockJob& job, const Codebook& cb, const RiceChoice& rice,
                              const CodebookGeometry& geo, bool decodes_residuals, BitSink& stream) {
  const std::uint32_t entry_w = geo.entry_w;
  auto put_entry = [&](std::int64_t v) {
    if (entry_w == 32) {
      stream.put(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 32);
    } else {
      const std::uint64_t mag = static_cast<std::uint64_t>(v < 0 ? -v : v);
      stream.put_bit(v < 0 ? 1 : 0);
      stream.put(mag, entry_w - 1);
    }
  };
  // With entry_w == 0 the decoder takes every residual as 0 and reads no entries.
  if (entry_w == 0 || geo.oversize) return;
  for (std::uint32_t e = 0; e < geo.n_entries; ++e) put_entry(e < cb.entries.size() ? cb.entries[e].first : 0);
  if (job.ch.k == 3)
    for (std::uint32_t e = 0; e < geo.n_entries; ++e) put_entry(e < cb.entries.size() ? cb.entries[e].second : 0);
  if (!decodes_residuals) return;
  for (std::uint32_t i = 0; i < job.plan.L; ++i) {
    std::uint32_t kk = rice.fixed_k;
    if (job.config.rice == RiceMode::adaptive) {
      kk = rice.group_k[i / 32];
      if (i % 32 == 0) stream.put(kk, 3);
    }
    put_rice(stream, job.config.faults.index_out_of_range && i == 5 ? geo.n_entries : cb.index[i], kk);
  }
}

// Lays the bits into the low f bits of the block's samples above u, then
// stamps the block CRC.
void lay_block_bits(const BlockJob& job, std::uint64_t start, std::uint32_t f) {
  const std::uint32_t L = job.plan.L;
  const std::vector<std::int64_t>& u = job.scratch.u;
  const std::vector<std::uint8_t>& bits = job.scratch.stream.bits();
  const std::uint32_t depth_code =
      job.config.faults.depth_code >= 0 ? static_cast<std::uint32_t>(job.config.faults.depth_code) & 0xF : 14 - f;
  std::uint32_t plane2 = (job.plan.length_code << 8) | (0u << 7) | (0u << 6) | (1u << 5) | (0u << 4) | depth_code;
  std::size_t sp = 0;
  auto next_bit = [&]() -> std::uint32_t { return sp < bits.size() ? bits[sp++] : (++sp, 0u); };
  for (std::uint32_t i = 0; i < L; ++i) {
    std::uint32_t low = 0;
    if (i < 16) {
      low |= 1u;
      low |= ((plane2 >> (15 - i)) & 1u) << 2;
      for (std::uint32_t b = f - 1; b >= 3; --b) low |= next_bit() << b;
    } else {
      const std::uint32_t lowest = (i % 16 == 0) ? 1 : 0;
      for (std::uint32_t b = f; b-- > lowest;) low |= next_bit() << b;
    }
    const std::int64_t x = u[i] * (std::int64_t{1} << f) + low;
    job.put_sample(start + i, x);
  }
  stamp_block_crc(L, [&](std::uint32_t i) { return job.sample(start + i); });
}

// The decoder's reconstruction of this block.
void record_reconstruction(const BlockJob& job, std::uint64_t start, std::uint32_t f) {
  if (job.recon == nullptr) return;
  const CarrierChannel& ch = job.ch;
  const std::vector<std::int64_t>& u = job.scratch.u;
  const BlockSplit& split = job.scratch.split;
  auto& rec = job.recon->reconstruction;
  for (std::uint32_t i = 0; i < job.plan.L; ++i) {
    const std::uint64_t j = start + i;
    if (ch.k == 0) {
      rec[ch.slot][j] = *job.sample(j);
      continue;
    }
    // The carrier's own slot is rewritten only if it is one of its sources.
    rec[ch.slot][j] = 0;
    if (ch.k == 1) {
      rec[ch.slots[0]][j] = static_cast<std::int32_t>(recon_single(u[i], ch.gi[0], f));
    } else {
      for (std::uint32_t o = 0; o < ch.k; ++o)
        rec[ch.slots[o]][j] = static_cast<std::int32_t>(recon_split(split.value[o][i], ch.gi[o], f));
    }
  }
}

// One channel's block at payload depth f. Nothing is written unless it fits.
[[nodiscard]] bool write_block(const BlockJob& job, std::uint64_t start, std::uint32_t f, std::string& error) {
  const CarrierWriterConfig& config = job.config;
  const CarrierChannel& ch = job.ch;
  const std::uint32_t L = job.plan.L, k = ch.k;
  BlockScratch& s = job.scratch;

  if (!split_block(job, start, f, error) || !build_codebook(job, error)) return false;
  const Codebook& cb = s.cb;
  const bool decodes_residuals = k >= 2 && cb.any_residual;
  const RiceChoice rice = decodes_residuals ? choose_rice(config, cb.index, cb.counts, L) : RiceChoice{};

  // Header words and ADOL blocks.
  std::array<std::uint32_t, 4> slot_bytes{0xFF, 0xFF, 0xFF, 0xFF};
  for (std::uint32_t o = 0; o < k; ++o) slot_bytes[o] = ch.slots[o];
  if (config.faults.fourth_slot_byte >= 0)
    slot_bytes[3] = static_cast<std::uint32_t>(config.faults.fourth_slot_byte) & 0xFF;
  s.adol.clear();
  std::uint32_t adol_count = 0;
  if (!build_adol(config, ch, s.adol, adol_count, error)) return false;
  const std::uint32_t ext_words = k == 2 ? 2 : (k == 3 ? 5 : 0);
  const std::uint64_t payload48 = static_cast<std::uint64_t>(L) * f - (L - 1) / 16 - 48;
  const std::uint64_t header_bits = 16 + 96 + 32ull * ext_words + s.adol.size();

  CodebookGeometry geo;
  if (!place_codebook(job, cb, decodes_residuals, header_bits, rice.index_bits, payload48, geo, error)) return false;

  ChannelBlockHeader h;
  h.word0 = (config.rice == RiceMode::adaptive && decodes_residuals ? 1u << 30 : 0u) | (rice.fixed_k << 24) |
            (geo.size_code << 16) | (adol_count << 8) | geo.entry_w;
  h.word1 = (slot_bytes[0] << 24) | (slot_bytes[1] << 16) | (slot_bytes[2] << 8) | slot_bytes[3];
  h.word2 = 0;

  BitSink& stream = s.stream;  // from logical position 48
  stream.clear();
  stream.put(config.version, 16);
  stream.put(h.word0, 32);
  stream.put(h.word1, 32);
  stream.put(h.word2, 32);
  for (std::uint32_t e = 0; e < ext_words; ++e)
    stream.put(static_cast<std::uint32_t>(static_cast<std::int32_t>(s.split.ext[e])), 32);
  for (std::uint8_t b : s.adol.bits()) stream.put_bit(b);
  put_codebook_and_indices(job, cb, rice, geo, decodes_residuals, stream);
  if (stream.size() > payload48) {
    error = "carrier: block payload too small";
    return false;
  }

  lay_block_bits(job, start, f);
  record_reconstruction(job, start, f);
  return true;
}

// A block at the configured depth, or else at the smallest depth that holds
// it: the search starts next to the channel's previous block, since
// neighbouring blocks usually need about the same.
[[nodiscard]] bool write_block_at_depth(const BlockJob& job, std::uint64_t start, std::uint32_t& used,
                                        std::string& error) {
  if (job.plan.f != 0) {
    used = job.plan.f;
    return write_block(job, start, job.plan.f, error);
  }
  std::uint32_t f = std::clamp<std::uint32_t>(job.ch.last_depth, kMinPayloadDepth, kMaxPayloadDepth);
  std::string lower_error;
  if (f > kMinPayloadDepth && write_block(job, start, f - 1, lower_error)) {
    --f;
    // A failed attempt writes nothing: the block stays as the last success
    // wrote it, at f.
    while (f > kMinPayloadDepth && write_block(job, start, f - 1, lower_error)) --f;
  } else {
    while (!write_block(job, start, f, error)) {
      if (f == kMaxPayloadDepth) {
        error += " (at every depth up to " + std::to_string(kMaxPayloadDepth) + ")";
        return false;
      }
      ++f;
    }
  }
  job.ch.last_depth = f;
  used = f;
  return true;
}

}  // namespace

struct CarrierStreamWriter::State {
  CarrierWriterConfig config;
  CarrierPlan plan;
  std::vector<CarrierChannel> channels;
  std::vector<std::uint32_t> slots;
  BlockScratch scratch;
  std::uint32_t min_depth = 0;
  std::uint32_t max_depth = 0;
  std::uint64_t blocks_written = 0;
};

CarrierStreamWriter::CarrierStreamWriter() = default;
CarrierStreamWriter::~CarrierStreamWriter() = default;

bool CarrierStreamWriter::start(const CarrierWriterConfig& config, std::size_t source_count, std::uint64_t frames,
                                std::string& error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.config = config;
  if (!check_config(source_count, frames, config, s.plan, error) || !check_mix(s.plan, error)) {
    state_.reset();
    return false;
  }
  std::uint32_t column = 0;
  for (std::uint32_t slot = 0; slot < kSpeakerChannelCount; ++slot) {
    if (!(s.plan.carrier & speaker_bit(slot))) continue;
    s.slots.push_back(slot);
    CarrierChannel ch;
    if (!make_carrier_channel(s.plan, config, slot, column++, ch, error)) {
      state_.reset();
      return false;
    }
    s.channels.push_back(std::move(ch));
  }
  return true;
}

std::uint32_t CarrierStreamWriter::channels() const {
  return state_ ? static_cast<std::uint32_t>(state_->slots.size()) : 0;
}

const std::vector<std::uint32_t>& CarrierStreamWriter::channel_slots() const {
  static const std::vector<std::uint32_t> none;
  return state_ ? state_->slots : none;
}

std::uint64_t CarrierStreamWriter::block_count() const { return state_ ? state_->plan.block_count : 0; }
std::uint32_t CarrierStreamWriter::min_depth() const { return state_ ? state_->min_depth : 0; }
std::uint32_t CarrierStreamWriter::max_depth() const { return state_ ? state_->max_depth : 0; }

std::uint64_t CarrierStreamWriter::piece_end(std::uint64_t from, std::uint64_t want) const {
  if (!state_) return want;
  const CarrierPlan& p = state_->plan;
  if (want >= p.frames) return p.frames;
  if (p.block_count == 0 || want <= p.first_block) return want;
  const std::uint64_t i = (want - p.first_block) / p.spacing;
  if (i >= p.block_count) return want;
  const std::uint64_t b = p.first_block + i * p.spacing;
  if (want == b || want >= b + p.L) return want;
  return b > from ? b : b + p.L;
}

namespace {

bool write_piece(CarrierStreamWriter::State& s, std::uint64_t from,
                 const std::vector<std::vector<std::int32_t>>& sources, std::uint64_t frames, std::int32_t* out,
                 CarrierWriterResult* recon, std::string& error);

}  // namespace

bool CarrierStreamWriter::write(std::uint64_t from, const std::vector<std::vector<std::int32_t>>& sources,
                                std::vector<std::int32_t>& interleaved, std::string& error) {
  if (!state_) {
    error = "carrier: writer not started";
    return false;
  }
  const std::uint64_t frames = sources.empty() ? 0 : sources[0].size();
  interleaved.assign(frames * state_->slots.size(), 0);
  return write_piece(*state_, from, sources, frames, interleaved.data(), nullptr, error);
}

namespace {

bool write_piece(CarrierStreamWriter::State& s, std::uint64_t from,
                 const std::vector<std::vector<std::int32_t>>& sources, std::uint64_t frames, std::int32_t* out,
                 CarrierWriterResult* recon, std::string& error) {
  const CarrierPlan& plan = s.plan;
  if (sources.size() != plan.source_count) {
    error = "carrier: source count does not match the decoded layout";
    return false;
  }
  for (const auto& v : sources) {
    if (v.size() != frames) {
      error = "carrier: sources differ in length";
      return false;
    }
  }
  if (from > plan.frames || frames > plan.frames - from) {
    error = "carrier: piece past the end of the carrier";
    return false;
  }
  const std::uint64_t end = from + frames;
  const auto channels = static_cast<std::uint32_t>(s.slots.size());
  // Blocks that start inside the piece; each must end inside it too.
  std::uint64_t first = 0;
  if (from > plan.first_block) first = (from - plan.first_block + plan.spacing - 1) / plan.spacing;
  for (CarrierChannel& ch : s.channels) {
    const BlockJob job{plan, s.config, sources, from, ch, out, channels, recon, s.scratch};
    write_plain_mix(job, frames);
    if (!tracked_slot(ch.slot)) continue;
    for (std::uint64_t bi = first; bi < plan.block_count; ++bi) {
      const std::uint64_t b = plan.first_block + bi * plan.spacing;
      if (b >= end) break;
      if (b + plan.L > end) {
        error = "carrier: a piece ends inside a block";
        return false;
      }
      if (s.config.faults.omit_slot == static_cast<int>(ch.slot) &&
          (s.config.faults.omit_block < 0 || s.config.faults.omit_block == static_cast<int>(bi)))
        continue;
      std::uint32_t used = 0;
      if (!write_block_at_depth(job, b, used, error)) return false;
      s.min_depth = s.min_depth == 0 ? used : std::min(s.min_depth, used);
      s.max_depth = std::max(s.max_depth, used);
      ++s.blocks_written;
    }
  }
  return true;
}

}  // namespace

bool write_carrier(const std::vector<std::vector<std::int32_t>>& sources, const CarrierWriterConfig& config,
                   CarrierWriterResult& result, std::string& error) {
  result = CarrierWriterResult{};
  const std::uint64_t frames = sources.empty() ? 0 : sources[0].size();
  CarrierStreamWriter writer;
  if (!writer.start(config, sources.size(), frames, error)) return false;
  prepare_result(writer.state_->plan, result);
  result.channel_slots = writer.channel_slots();
  // Outside blocks a decoded-only channel is silent: already zero. Inside
  // blocks that a channel omits on purpose, the decoder sees no block at all;
  // the caller accounts for that.
  if (!write_piece(*writer.state_, 0, sources, frames, result.interleaved.data(), &result, error)) return false;
  result.min_depth = writer.min_depth();
  result.max_depth = writer.max_depth();
  return true;
}

}  // namespace arok
