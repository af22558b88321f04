#include "engine/upmix/xinn_upmixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/resources.h"
#include "engine/upmix/room_reverberator.h"

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define AROK_UPMIX_HAVE_MXCSR 1
#endif

namespace arok {
namespace {

constexpr std::uint32_t kN = 32;          // sub-block
constexpr std::uint32_t kHistory = 7616;  // 238 sub-blocks
constexpr std::uint32_t kHistoryBlocks = 238;
constexpr std::uint32_t kRightHalf = 3808;
constexpr std::uint32_t kMirror = kN;          // copy of the first sub-block after the end
constexpr std::uint32_t kMaxFeedDelay = 3776;  // oldest sample every lane of a sub-block still finds
constexpr float kToFloat = 1.0f / 8388608.0f;
constexpr float kToInt = 8388608.0f;
constexpr double kWideTop = 1073741823.0;  // 2^30 - 1: 42 dB above 24-bit full scale

// At 88.2/96 kHz the engine runs at half rate: its sources come down through
// a linear-phase low-pass (the interpolator's taps at half gain) and its
// outputs return to the full rate through a linear-phase 2x interpolator
// (tools/upmix_interp_design.py states the design rules). Each filter's
// centre lies kInterpAdvance half-rate samples (plus the half full-rate
// sample that averaging pairs and repeating samples had) back; the engine
// is read 2 x kInterpAdvance samples early (every direct tap and the room
// feed lie further back than that), so events land where they did before.
constexpr std::uint32_t kInterpAdvance = 27;
constexpr std::uint32_t kHalfRateAdvance = 2 * kInterpAdvance;
constexpr std::uint32_t kInterpPhaseTaps = 2 * kInterpAdvance + 1;
constexpr std::uint32_t kInterpHistory = kInterpPhaseTaps - 1;
constexpr std::uint32_t kDecimHistory = 2 * kInterpPhaseTaps - 2;  // full-rate samples before a sub-block
constexpr float kInterpTaps[2 * kInterpPhaseTaps] = {
#include "engine/upmix/upmix_interp_taps.inc"
};

// Output order of the six synthesised channels per source type.
constexpr std::array<SpeakerChannel, 6> kStereoOutputs = {LS, RS, HL, HR, HLS, HRS};
constexpr std::array<SpeakerChannel, 6> kSurroundOutputs = {HL, HR, HLS, HRS, HC, T};

constexpr SpeakerMask bit(SpeakerChannel c) { return speaker_bit(c); }

// Subnormal results would stall the recursive filters for seconds after the
// input falls silent; flush them for the duration of a block.
class FlushSubnormals {
 public:
#if defined(AROK_UPMIX_HAVE_MXCSR)
  FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ | DAZ
  ~FlushSubnormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

// value x 2^23, rounded to nearest with halves away from zero, clamped to
// [-top - 1, top]: 24 bits, or the wide range of set_wide_output(). A value
// whose rounding lies outside adds one to `clips`. Done in double, where
// adding 0.5 is exact; branch-free so that the loops over a sub-block
// vectorise (a NaN lands on the lower bound).
inline std::int32_t to_sample(float v, double top, std::uint32_t& clips) {
  double d = static_cast<double>(v * kToInt);
  d = d + std::copysign(0.5, d);
  clips += static_cast<std::uint32_t>(d >= top + 1.0) + static_cast<std::uint32_t>(d <= -top - 2.0);
  d = d > -top - 1.0 ? d : -top - 1.0;
  d = d < top ? d : top;
  return static_cast<std::int32_t>(d);
}

bool subnormal(float v) { return std::fpclassify(v) == FP_SUBNORMAL; }

// 32 half-rate samples from the 64 full-rate ones of `in` (null: silence),
// appended to the kDecimHistory older ones kept in `hist`.
void decimate(float* hist, const std::int32_t* in, float* dst) {
  for (std::uint32_t k = 0; k < 2 * kN; ++k) hist[kDecimHistory + k] = in ? static_cast<float>(in[k]) * kToFloat : 0.0f;
  for (std::uint32_t k = 0; k < kN; ++k) {
    const float* x = hist + kDecimHistory + 2 * k + 1;
    float acc = 0.0f;
    for (std::uint32_t j = 0; j < 2 * kInterpPhaseTaps; ++j)
      acc = acc + 0.5f * kInterpTaps[j] * x[-static_cast<std::ptrdiff_t>(j)];
    dst[k] = acc;
  }
  std::memmove(hist, hist + 2 * kN, kDecimHistory * sizeof(float));
}

// 64 full-rate samples from the 32 newest half-rate values of `hist` (after
// kInterpHistory older ones): even outputs through the even taps, odd outputs
// through the odd taps, in a fixed order.
void interpolate(const float* hist, std::int32_t* dst, double top, std::uint32_t& clips) {
  for (std::uint32_t k = 0; k < kN; ++k) {
    const float* x = hist + kInterpHistory + k;
    float even = 0.0f, odd = 0.0f;
    for (std::uint32_t j = 0; j < kInterpPhaseTaps; ++j) {
      even = even + kInterpTaps[2 * j] * x[-static_cast<std::ptrdiff_t>(j)];
      odd = odd + kInterpTaps[2 * j + 1] * x[-static_cast<std::ptrdiff_t>(j)];
    }
    dst[2 * k] = to_sample(even, top, clips);
    dst[2 * k + 1] = to_sample(odd, top, clips);
  }
}

}  // namespace

std::uint32_t upmix_source_type(SpeakerMask s) {
  const SpeakerMask front = bit(FL) | bit(FR);
  const SpeakerMask surround = front | bit(LS) | bit(RS);
  if ((s & surround) == surround) return 2;
  if ((s & front) == front) return 1;
  return 0;
}

SpeakerMask upmix_allowed_set(std::uint32_t source_type) {
  return source_type == 1 ? kUpmixStereoAllowed : source_type == 2 ? kUpmixSurroundAllowed : 0;
}

SpeakerMask upmix_output_mask(SpeakerMask source, SpeakerMask buffer_slots, bool native_path) {
  if (native_path) return buffer_slots;
  return (buffer_slots & upmix_allowed_set(upmix_source_type(source))) | source;
}

namespace {

struct CompactTap {
  std::uint32_t offset;  // reduced modulo the history ring
  float gain;
};

// One side of a direct pair: out(k) = sum over taps of gain x ring[pos + offset + k],
// in tap order. The hottest loop of the upmixer. The AVX2 form is this very
// body compiled for AVX2: eight lanes at a time with the same per-lane
// arithmetic (no fused multiply-add), so the results do not depend on the
// form chosen.
[[gnu::always_inline]] inline void accumulate_taps_body(const CompactTap* taps, std::uint32_t count, const float* ring,
                                                        std::uint32_t pos, float* out) {
  // Four 8-lane accumulators held in registers across the taps.
  typedef float v8 __attribute__((vector_size(32)));
  v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = pos + taps[i].offset;
    if (start >= kHistory) start -= kHistory;
    const float g = taps[i].gain;
    const v8 gv = {g, g, g, g, g, g, g, g};
    const float* src = ring + start;
    v8 x0, x1, x2, x3;
    std::memcpy(&x0, src, sizeof x0);
    std::memcpy(&x1, src + 8, sizeof x1);
    std::memcpy(&x2, src + 16, sizeof x2);
    std::memcpy(&x3, src + 24, sizeof x3);
    a0 += gv * x0;
    a1 += gv * x1;
    a2 += gv * x2;
    a3 += gv * x3;
  }
  const v8 acc[4] = {a0, a1, a2, a3};
  std::memcpy(out, acc, sizeof acc);
}

void accumulate_taps_plain(const CompactTap* taps, std::uint32_t count, const float* ring, std::uint32_t pos,
                           float* out) {
  accumulate_taps_body(taps, count, ring, pos, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AROK_UPMIX_AVX2 1
__attribute__((target("avx2"))) void accumulate_taps_avx2(const CompactTap* taps, std::uint32_t count,
                                                          const float* ring, std::uint32_t pos, float* out) {
  accumulate_taps_body(taps, count, ring, pos, out);
}
#endif

using AccumulateTaps = void (*)(const CompactTap*, std::uint32_t, const float*, std::uint32_t, float*);

AccumulateTaps accumulate_taps_for(CpuLevel level) {
#ifdef AROK_UPMIX_AVX2
  if (level >= CpuLevel::avx2 && cpu_supports(CpuLevel::avx2)) return accumulate_taps_avx2;
#else
  static_cast<void>(level);
#endif
  return accumulate_taps_plain;
}

}  // namespace

struct XinnUpmixer::Engine {
  struct CompactTable {
    std::array<CompactTap, kSparseTapCount> taps{};
    std::uint32_t left = 0;   // taps[0, left) make the left signal
    std::uint32_t count = 0;  // taps[left, count) the right signal
  };
  struct Analysis {
    // Left sub-blocks at 32 (H mod 238), right ones half a ring further on,
    // plus a mirror of the first sub-block so that 32-sample reads never wrap.
    std::array<float, kHistory + kMirror> ring{};
    std::array<float, 2> x1{}, x2{}, y1{}, y2{};
  };

  UpmixParameterSet set;
  RoomReverberator room;
  Analysis front, rear;
  std::array<CompactTable, 3> tables;
  std::array<const CompactTable*, 3> front_pair{};  // null = cleared pair
  std::array<const CompactTable*, 3> rear_pair{};
  bool surround = false;
  bool synth[4] = {};      // stereo: LS/RS HL/HR HLS/HRS; surround: HL/HR HLS/HRS HC T
  std::uint32_t h = 0;     // H mod 238
  std::uint32_t seen = 0;  // sub-blocks processed, saturating at `direct_wait`
  std::uint32_t direct_wait = 0;
  std::uint32_t feed_delay = 0;
  float smoother = 0.0f;
  float smooth_a = 0.0f, smooth_b = 0.0f;
  SpeakerMask source = 0;
  AccumulateTaps accumulate_taps = accumulate_taps_plain;

  // Half-rate outputs of the last sub-blocks per synthesised channel, for the
  // 2x interpolator: the previous kInterpHistory values, then the current 32.
  std::array<std::array<float, kInterpHistory + kN>, 6> interp{};
  // Full-rate source samples per slot for the decimating low-pass: the
  // previous kDecimHistory, then the current 64.
  std::array<std::array<float, kDecimHistory + 2 * kN>, kSpeakerChannelCount> decim{};

  // Per-sub-block scratch.
  float pairs_front[3][2][kN] = {};
  float pairs_rear[3][2][kN] = {};
  RoomReverberator::Outputs room_out{};

  void analyse(Analysis& a, const float* in_l, const float* in_r, const float* gains,
               const std::array<const CompactTable*, 3>& pairs, float (*out)[2][kN], bool direct) {
    const std::array<float, 5>& c = set.prefilter;
    const float* in[2] = {in_l, in_r};
    const std::uint32_t left_pos = kN * h;
    const std::uint32_t right_pos = (kN * h + kRightHalf) % kHistory;
    const std::uint32_t pos[2] = {left_pos, right_pos};
    for (int ch = 0; ch < 2; ++ch) {
      float x1 = a.x1[ch], x2 = a.x2[ch], y1 = a.y1[ch], y2 = a.y2[ch];
      float* dst = a.ring.data() + pos[ch];
      for (std::uint32_t k = 0; k < kN; ++k) {
        const float x = in[ch][k] * gains[k];
        const float y = c[0] * x + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        dst[k] = y;
      }
      a.x1[ch] = x1;
      a.x2[ch] = x2;
      a.y1[ch] = y1;
      a.y2[ch] = y2;
      if (pos[ch] == 0) std::memcpy(a.ring.data() + kHistory, a.ring.data(), kMirror * sizeof(float));
    }
    for (std::uint32_t p = 0; p < 3; ++p) {
      const CompactTable* t = pairs[p];
      if (!t || !direct) {
        std::memset(out[p], 0, sizeof out[p]);
        continue;
      }
      accumulate_taps(t->taps.data(), t->left, a.ring.data(), left_pos, out[p][0]);
      accumulate_taps(t->taps.data() + t->left, t->count - t->left, a.ring.data(), left_pos, out[p][1]);
    }
  }

  // The ring samples of P samples before the current sub-block.
  void feed(const Analysis& a, float* l, float* r) const {
    const std::uint32_t lp = (kN * h + kHistory - feed_delay) % kHistory;
    const std::uint32_t rp = (kN * h + kRightHalf + kHistory - feed_delay) % kHistory;
    std::memcpy(l, a.ring.data() + lp, kN * sizeof(float));
    std::memcpy(r, a.ring.data() + rp, kN * sizeof(float));
  }
};

XinnUpmixer::XinnUpmixer() : XinnUpmixer(upmix_parameter_resource()) {}
XinnUpmixer::XinnUpmixer(std::span<const std::uint8_t> resource, CpuLevel level) : resource_(resource), level_(level) {}
XinnUpmixer::~XinnUpmixer() = default;

void XinnUpmixer::reset() {
  engine_.reset();
  attempted_ = false;
  last_source_ = last_output_ = 0;
  source_type_ = 0;
  generated_ = delivered_ = 0;
  decimation_ = 1;
}

const UpmixParameterSet* XinnUpmixer::parameter_set() const { return engine_ ? &engine_->set : nullptr; }

bool XinnUpmixer::prepare(const UpmixBuildRequest& request) {
  if (attempted_ && request.source == last_source_ && request.output == last_output_) return built();
  return build(request);
}

bool XinnUpmixer::build(const UpmixBuildRequest& request) {
  engine_.reset();
  attempted_ = true;
  last_source_ = request.source;
  last_output_ = request.output;
  source_type_ = 0;
  generated_ = delivered_ = 0;
  decimation_ = 1;

  const std::uint32_t rate = request.engine_rate;
  if (rate != 32000 && rate != 44100 && rate != 48000) return false;
  const std::uint32_t dec = request.decimation;
  if (dec != 1 && dec != 2) return false;
  if (request.block_frames == 0 || request.block_frames % dec != 0 || (request.block_frames / dec) % kN != 0)
    return false;

  const SpeakerMask s = request.source;
  const std::uint32_t type = upmix_source_type(s);
  if (type == 0) return false;
  const SpeakerMask g = request.output & ~s & ~bit(LFE);
  if ((g & ~upmix_allowed_set(type)) != 0) return false;

  auto e = std::make_unique<Engine>();
  e->accumulate_taps = accumulate_taps_for(level_);
  if (!load_upmix_parameter_set(resource_, upmix_parameter_set_index(type, request.room_preset), e->set)) return false;
  const std::int32_t p = e->set.room.feed_delay;
  if (p < 0 || static_cast<std::uint32_t>(p) > kMaxFeedDelay) return false;
  if (dec == 2 && static_cast<std::uint32_t>(p) < kHalfRateAdvance) return false;

  // Clear the codes of pairs that no requested slot needs.
  UpmixRouting routing = e->set.routing;
  auto needs = [g](SpeakerMask m) { return (g & m) != 0; };
  const bool surround = type == 2;
  if (!surround) {
    const bool need[3] = {needs(bit(LS) | bit(RS)), needs(bit(HL) | bit(HR)), needs(bit(HLS) | bit(HRS))};
    for (int k = 0; k < 3; ++k) {
      if (!need[k]) routing.front[k] = routing.room[k] = 0;
      routing.rear[k] = 0;
    }
  } else {
    const bool centre = needs(bit(HC) | bit(T)), high = needs(bit(HL) | bit(HR)), back = needs(bit(HLS) | bit(HRS));
    if (!centre) routing.front[0] = routing.rear[0] = routing.room[0] = 0;
    if (!high) routing.front[1] = routing.rear[2] = routing.room[1] = 0;
    if (!back) routing.front[2] = routing.rear[1] = routing.room[2] = 0;
  }

  // Compact tap tables: only the non-zero taps, offsets reduced to the ring.
  // At half rate they read kHalfRateAdvance samples later (less far back).
  const std::int64_t advance = dec == 2 ? kHalfRateAdvance : 0;
  for (std::size_t t = 0; t < 3; ++t) {
    Engine::CompactTable& ct = e->tables[t];
    ct.count = 0;
    for (std::size_t i = 0; i < kSparseTapCount; ++i) {
      if (i == kSparseTapCount / 2) ct.left = ct.count;
      const SparseTap& tap = e->set.taps[t][i];
      if (tap.gain == 0.0f) continue;
      const std::int64_t m = kHistory;
      const std::int64_t base = i < kSparseTapCount / 2 ? 0 : kRightHalf;
      const std::int64_t back = (((base - tap.offset) % m) + m) % m;  // samples before the current sub-block
      if (back < advance) return false;  // reading early would reach samples not yet written
      ct.taps[ct.count++] = {static_cast<std::uint32_t>((((tap.offset + advance) % m) + m) % m), tap.gain};
    }
  }
  auto bind = [&e](std::int32_t code) -> const Engine::CompactTable* {
    return code >= 1 && code <= 3 ? &e->tables[static_cast<std::size_t>(code - 1)] : nullptr;
  };
  for (int k = 0; k < 3; ++k) {
    e->front_pair[k] = bind(routing.front[k]);
    e->rear_pair[k] = surround ? bind(routing.rear[k]) : nullptr;
  }
  e->set.routing = routing;
  e->room.configure(e->set.room, routing.room);

  // Generator list; when it is empty every output of the source type is made.
  e->surround = surround;
  const auto has = [g](SpeakerChannel a, SpeakerChannel b) { return (g & bit(a)) && (g & bit(b)); };
  bool any = false;
  if (!surround) {
    e->synth[0] = has(LS, RS);
    e->synth[1] = has(HL, HR);
    e->synth[2] = has(HLS, HRS);
    any = e->synth[0] || e->synth[1] || e->synth[2];
  } else {
    e->synth[0] = has(HL, HR);
    e->synth[1] = has(HLS, HRS);
    e->synth[2] = (g & bit(HC)) != 0;
    e->synth[3] = (g & bit(T)) != 0;
    any = e->synth[0] || e->synth[1] || e->synth[2] || e->synth[3];
  }
  if (!any)
    for (bool& f : e->synth) f = true;
  SpeakerMask made = 0;
  const auto& outs = surround ? kSurroundOutputs : kStereoOutputs;
  for (std::size_t i = 0; i < 6; ++i)
    if (e->synth[surround ? (i < 4 ? i / 2 : i - 2) : i / 2]) made |= bit(outs[i]);

  const std::int32_t startup = std::max<std::int32_t>(e->set.direct_startup, 0);
  e->direct_wait = std::min(static_cast<std::uint32_t>(startup) / kN, static_cast<std::uint32_t>(p) / kN);
  e->feed_delay = static_cast<std::uint32_t>(p) - static_cast<std::uint32_t>(advance);
  e->smooth_a = std::pow(10.0f, -1.0f / 16.0f);
  e->smooth_b = 1.0f - e->smooth_a;
  e->source = s;

  engine_ = std::move(e);
  source_type_ = type;
  generated_ = g;
  delivered_ = made & g;
  decimation_ = dec;
  return true;
}

void XinnUpmixer::run_sub_block(const float* const* src, std::array<std::array<float, 32>, 6>& out) {
  Engine& e = *engine_;
  float gains[kN];
  for (std::uint32_t k = 0; k < kN; ++k) {
    e.smoother = e.smooth_a * e.smoother + e.smooth_b * 1.0f;
    gains[k] = e.smoother;
  }
  const bool direct = e.seen >= e.direct_wait;
  e.analyse(e.front, src[0], src[1], gains, e.front_pair, e.pairs_front, direct);

  float feed_l[kN], feed_r[kN];
  e.feed(e.front, feed_l, feed_r);
  if (e.surround) {
    e.analyse(e.rear, src[2], src[3], gains, e.rear_pair, e.pairs_rear, direct);
    float rear_l[kN], rear_r[kN];
    e.feed(e.rear, rear_l, rear_r);
    const float fg = e.set.front_gain, rg = e.set.rear_gain;
    for (std::uint32_t k = 0; k < kN; ++k) {
      feed_l[k] = fg * feed_l[k] + rg * rear_l[k];
      feed_r[k] = fg * feed_r[k] + rg * rear_r[k];
    }
  }
  e.h = e.h + 1 == kHistoryBlocks ? 0 : e.h + 1;
  if (e.seen < e.direct_wait) ++e.seen;

  e.room.process(feed_l, feed_r, e.room_out);

  const std::array<float, 18>& G = e.set.routing.gains;
  const auto& F = e.pairs_front;
  const auto& B = e.pairs_rear;
  const auto& R = e.room_out;
  if (!e.surround) {
    // LS/RS, HL/HR, HLS/HRS: direct pair k and room pair k.
    for (std::uint32_t p = 0; p < 3; ++p) {
      if (!e.synth[p]) continue;
      const float gd = G[2 * p], gr = G[2 * p + 1];
      for (std::uint32_t side = 0; side < 2; ++side)
        for (std::uint32_t k = 0; k < kN; ++k) out[2 * p + side][k] = gd * F[p][side][k] + gr * R[2 * p + side][k];
    }
  } else {
    if (e.synth[0])  // HL/HR
      for (std::uint32_t side = 0; side < 2; ++side)
        for (std::uint32_t k = 0; k < kN; ++k)
          out[side][k] = G[6] * F[1][side][k] + G[7] * B[2][side][k] + G[8] * R[2 + side][k];
    if (e.synth[1])  // HLS/HRS
      for (std::uint32_t side = 0; side < 2; ++side)
        for (std::uint32_t k = 0; k < kN; ++k)
          out[2 + side][k] = G[12] * F[2][side][k] + G[13] * B[1][side][k] + G[14] * R[4 + side][k];
    if (e.synth[2])  // HC
      for (std::uint32_t k = 0; k < kN; ++k) out[4][k] = G[9] * F[0][0][k] + G[10] * B[0][0][k] + G[11] * R[0][k];
    if (e.synth[3])  // T
      for (std::uint32_t k = 0; k < kN; ++k)
        out[5][k] = G[15] * F[0][1][k] + G[16] * B[0][1][k] + G[17] * (R[0][k] + R[1][k]);
  }
}

void XinnUpmixer::process(const UpmixSlotBuffers& buffers, SpeakerMask generated, std::uint32_t frames) {
  const SpeakerMask deliver = engine_ ? delivered_ & generated : 0;
  // Silence every generated slot the engine does not fill.
  for (std::uint32_t c = 0; c < kSpeakerChannelCount; ++c)
    if ((generated & bit(static_cast<SpeakerChannel>(c))) && !(deliver & bit(static_cast<SpeakerChannel>(c))) &&
        buffers[c])
      std::memset(buffers[c], 0, frames * sizeof(std::int32_t));
  if (!engine_ || deliver == 0) return;

  FlushSubnormals flush;
  Engine& e = *engine_;
  const std::uint32_t dec = decimation_;
  const std::uint32_t step = kN * dec;
  const std::uint32_t sub_blocks = frames / step;

  // Source slots: FL, FR, then (surround) the rear sums' inputs.
  float fl[kN], fr[kN], rl[kN], rr[kN];
  const float* src[4] = {fl, fr, rl, rr};
  const auto load = [&](SpeakerChannel c, std::uint32_t at, float* dst) -> bool {
    const std::int32_t* b = (e.source & bit(c)) ? buffers[c] : nullptr;
    if (dec == 1) {
      if (!b) return false;
      for (std::uint32_t k = 0; k < kN; ++k) dst[k] = static_cast<float>(b[at + k]) * kToFloat;
      return true;
    }
    if (!(e.source & bit(c))) return false;
    // A source slot without a buffer is silence, and its history runs out.
    decimate(e.decim[c].data(), b ? b + at : nullptr, dst);
    return true;
  };
  const UpmixRouting& rt = e.set.routing;
  const auto& outs = e.surround ? kSurroundOutputs : kStereoOutputs;
  std::array<std::array<float, 32>, 6> out{};

  for (std::uint32_t s = 0; s < sub_blocks; ++s) {
    const std::uint32_t at = s * step;
    if (!load(FL, at, fl)) std::memset(fl, 0, sizeof fl);
    if (!load(FR, at, fr)) std::memset(fr, 0, sizeof fr);
    if (e.surround) {
      float ls[kN], rs[kN], extra[kN], extra2[kN];
      if (!load(LS, at, ls)) std::memset(ls, 0, sizeof ls);
      if (!load(RS, at, rs)) std::memset(rs, 0, sizeof rs);
      for (std::uint32_t k = 0; k < kN; ++k) {
        rl[k] = rt.w_side * ls[k];
        rr[k] = rt.w_side * rs[k];
      }
      if (e.source & bit(CS)) {
        if (!load(CS, at, extra)) std::memset(extra, 0, sizeof extra);
        for (std::uint32_t k = 0; k < kN; ++k) {
          rl[k] = rl[k] + rt.w_cs * extra[k];
          rr[k] = rr[k] + rt.w_cs * extra[k];
        }
      }
      if (e.source & (bit(LB) | bit(RB))) {
        if (!load(LB, at, extra)) std::memset(extra, 0, sizeof extra);
        if (!load(RB, at, extra2)) std::memset(extra2, 0, sizeof extra2);
        for (std::uint32_t k = 0; k < kN; ++k) {
          rl[k] = rl[k] + rt.w_back * extra[k];
          rr[k] = rr[k] + rt.w_back * extra2[k];
        }
      }
    }
    run_sub_block(src, out);
    if (dec == 2)
      for (std::size_t i = 0; i < 6; ++i)
        std::memcpy(e.interp[i].data() + kInterpHistory, out[i].data(), sizeof out[i]);
    for (std::size_t i = 0; i < 6; ++i) {
      const SpeakerChannel c = outs[i];
      if (!(deliver & bit(c)) || !buffers[c]) continue;
      std::int32_t* dst = buffers[c] + at;
      std::uint32_t clips = 0;
      const double top = wide_output_ ? kWideTop : 8388607.0;
      if (dec == 1) {
        for (std::uint32_t k = 0; k < kN; ++k) dst[k] = to_sample(out[i][k], top, clips);
      } else {
        interpolate(e.interp[i].data(), dst, top, clips);
      }
      clipped_samples_ += clips;
    }
    if (dec == 2)
      for (auto& h : e.interp) std::memmove(h.data(), h.data() + kN, kInterpHistory * sizeof(float));
  }
  const std::uint32_t done = sub_blocks * step;
  if (done < frames)
    for (std::size_t i = 0; i < 6; ++i)
      if ((deliver & bit(outs[i])) && buffers[outs[i]])
        std::memset(buffers[outs[i]] + done, 0, (frames - done) * sizeof(std::int32_t));
}

bool XinnUpmixer::has_subnormal_state() const {
  if (!engine_) return false;
  const Engine& e = *engine_;
  for (const Engine::Analysis* a : {&e.front, &e.rear}) {
    for (float v : a->ring)
      if (subnormal(v)) return true;
    for (const auto* st : {&a->x1, &a->x2, &a->y1, &a->y2})
      for (float v : *st)
        if (subnormal(v)) return true;
  }
  return subnormal(e.smoother) || e.room.has_subnormal_state();
}

}  // namespace arok
