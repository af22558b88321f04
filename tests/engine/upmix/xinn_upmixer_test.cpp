// XinN upmixer: engine building, generator list, start-up, decimation,
// rebuilds, and the sound of the generated channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "data/resources.h"
#include "engine/upmix/xinn_upmixer.h"
#include "support/cpu_levels.h"

namespace arok {
namespace {

constexpr SpeakerMask bit(SpeakerChannel c) { return speaker_bit(c); }
constexpr SpeakerMask kStereo = 0x3;
constexpr SpeakerMask k51 = 0x3F;
constexpr SpeakerMask k514H = 0x663F;

using Signal = std::vector<std::int32_t>;
using Slots = std::map<SpeakerChannel, Signal>;

struct Job {
  SpeakerMask source = kStereo;
  SpeakerMask buffers = k514H;  // slots with an output buffer
  SpeakerMask generated = ~0u;  // G per block (~0: O minus S minus LFE)
  std::uint32_t engine_rate = 48000;
  std::uint32_t block = 832;
  std::uint32_t decimation = 1;
  std::uint32_t preset = 0;
};

UpmixBuildRequest request_of(const Job& j) {
  return {j.source, upmix_output_mask(j.source, j.buffers, false), j.engine_rate, j.block, j.decimation, j.preset};
}

// Runs whole signals through the upmixer block by block, the way the decoder
// instance does: fresh (zeroed) buffers, source slots filled, then process.
std::array<Signal, kSpeakerChannelCount> run(XinnUpmixer& up, const Job& job, const Slots& in,
                                             std::size_t first_block = 0, std::size_t blocks = ~std::size_t{0}) {
  const std::size_t frames = in.begin()->second.size();
  std::array<Signal, kSpeakerChannelCount> out;
  std::array<Signal, kSpeakerChannelCount> buf;
  UpmixSlotBuffers ptr{};
  const SpeakerMask all = job.buffers | job.source;
  for (std::uint32_t c = 0; c < kSpeakerChannelCount; ++c)
    if (all & speaker_bit(c)) {
      buf[c].assign(job.block, 0);
      ptr[c] = buf[c].data();
      out[c].assign(frames, 0);
    }
  const UpmixBuildRequest rq = request_of(job);
  for (std::size_t b = first_block; b * job.block < frames && b - first_block < blocks; ++b) {
    const std::size_t at = b * job.block;
    for (auto& v : buf) std::fill(v.begin(), v.end(), 0);
    for (const auto& [slot, sig] : in) std::copy(sig.begin() + at, sig.begin() + at + job.block, buf[slot].begin());
    // An engine that cannot be built writes silence: the outputs show it.
    static_cast<void>(up.prepare(rq));
    const SpeakerMask g = job.generated == ~0u ? (rq.output & ~rq.source & ~bit(LFE)) : job.generated;
    up.process(ptr, g, job.block);
    for (std::uint32_t c = 0; c < kSpeakerChannelCount; ++c)
      if (ptr[c]) std::copy(buf[c].begin(), buf[c].end(), out[c].begin() + at);
  }
  return out;
}

Signal noise(std::size_t n, double rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, rms * 8388608.0);
  Signal s(n);
  for (auto& v : s) v = static_cast<std::int32_t>(std::lround(std::clamp(nd(rng), -8388608.0, 8388607.0)));
  return s;
}

double energy(const Signal& s, std::size_t a, std::size_t b) {
  double e = 0.0;
  for (std::size_t i = a; i < b; ++i) e += double(s[i]) * s[i];
  return e;
}

bool silent(const Signal& s) {
  return std::all_of(s.begin(), s.end(), [](std::int32_t v) { return v == 0; });
}

// A writable copy of the program's resource for sets with test-specific taps.
class CustomResource {
 public:
  CustomResource() : bytes_(upmix_parameter_resource().begin(), upmix_parameter_resource().end()) {}
  std::span<const std::uint8_t> span() const { return bytes_; }
  void put_i32(std::size_t set, std::size_t off, std::int32_t v) {
    std::memcpy(bytes_.data() + set * kUpmixSetBytes + off, &v, 4);  // little-endian host
  }
  void put_f32(std::size_t set, std::size_t off, float v) {
    std::memcpy(bytes_.data() + set * kUpmixSetBytes + off, &v, 4);
  }
  void clear_taps(std::size_t set) {
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t i = 0; i < kSparseTapCount; ++i) put_f32(set, tap_off(t, i) + 4, 0.0f);
  }
  void tap(std::size_t set, std::size_t table, std::size_t index, std::int32_t offset, float gain) {
    put_i32(set, tap_off(table - 1, index), offset);
    put_f32(set, tap_off(table - 1, index) + 4, gain);
  }
  void clear_room(std::size_t set) {
    for (std::size_t k = 0; k < 3; ++k) put_i32(set, upmix_offset::kRouting + 24 + 4 * k, 0);
  }

 private:
  static std::size_t tap_off(std::size_t table, std::size_t i) {
    return upmix_offset::kTapTables + upmix_offset::kTapTableStride * table + 8 * i;
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(XinnUpmixer, SourceTypesAndOutputMasks) {
  EXPECT_EQ(upmix_source_type(kStereo), 1u);
  EXPECT_EQ(upmix_source_type(0x7), 1u);
  EXPECT_EQ(upmix_source_type(0x33), 2u);
  EXPECT_EQ(upmix_source_type(0x63F), 2u);
  EXPECT_EQ(upmix_source_type(0x31), 0u);  // FL, LS, RS: no front pair
  EXPECT_EQ(upmix_output_mask(kStereo, k514H, false), kStereo | 0x6630);
  EXPECT_EQ(upmix_output_mask(k51, 0x67BF, false), k51 | 0x6600);
  EXPECT_EQ(upmix_output_mask(k51, 0x67BF, true), 0x67BFu);
}

TEST(XinnUpmixer, BuildAcceptsOnlySupportedConfigurations) {
  struct Case {
    const char* what;
    UpmixBuildRequest rq;
    bool built;
  };
  const SpeakerMask o2 = kStereo | 0x6630, o5 = k51 | 0x6600;
  const Case cases[] = {
      {"stereo 48k", {kStereo, o2, 48000, 832, 1, 0}, true},
      {"stereo 44.1k", {kStereo, o2, 44100, 1024, 1, 0}, true},
      {"stereo 32k", {kStereo, o2, 32000, 256, 1, 0}, true},
      {"surround", {k51, o5, 48000, 832, 1, 3}, true},
      {"96k bridge", {k51, o5, 48000, 1664, 2, 0}, true},
      {"engine rate 96k", {kStereo, o2, 96000, 832, 1, 0}, false},
      {"engine rate 88.2k", {kStereo, o2, 88200, 832, 1, 0}, false},
      {"block 1000", {kStereo, o2, 48000, 1000, 1, 0}, false},
      {"4000 frames at 96k", {k51, o5, 48000, 4000, 2, 0}, false},
      {"no front pair", {bit(FL), bit(FL) | 0x30, 48000, 832, 1, 0}, false},
      {"C outside the stereo set", {kStereo, kStereo | bit(C) | bit(LS) | bit(RS), 48000, 832, 1, 0}, false},
      {"LS/RS outside the surround set", {0x33 | bit(HL), 0x3F | bit(HL), 48000, 832, 1, 0}, false},
      {"LFE never counts as generated", {kStereo, kStereo | bit(LFE) | bit(HL), 48000, 832, 1, 0}, true},
  };
  for (const Case& c : cases) {
    XinnUpmixer up;
    EXPECT_EQ(up.build(c.rq), c.built) << c.what;
    EXPECT_EQ(up.built(), c.built) << c.what;
  }
  const UpmixBuildRequest ok{kStereo, o2, 48000, 832, 1, 0};
  std::vector<std::uint8_t> short_blob(upmix_parameter_resource().begin(), upmix_parameter_resource().end() - 1);
  EXPECT_FALSE(XinnUpmixer(std::span<const std::uint8_t>{}).build(ok));
  EXPECT_FALSE(XinnUpmixer(short_blob).build(ok));
}

TEST(XinnUpmixer, UnbuiltEngineSilencesGeneratedSlotsAndPassesNothingElse) {
  Job job;
  job.engine_rate = 96000;  // not supported: no engine
  const std::size_t n = 832 * 8;
  const Slots in = {{FL, noise(n, 0.1, 1)}, {FR, noise(n, 0.1, 2)}};
  XinnUpmixer up;
  const auto out = run(up, job, in);
  EXPECT_FALSE(up.built());
  for (SpeakerChannel c : {LS, RS, HL, HR, HLS, HRS}) EXPECT_TRUE(silent(out[c])) << speaker_name(c);
}

TEST(XinnUpmixer, LonePairMembersFollowTheGeneratorList) {
  struct Case {
    SpeakerMask source, extra;
    std::vector<SpeakerChannel> sounding, quiet;
  };
  const Case cases[] = {
      {kStereo, bit(HL), {HL}, {}},
      {kStereo, bit(HL) | bit(LS) | bit(RS), {LS, RS}, {HL}},
      {kStereo, bit(HRS) | bit(HL) | bit(HR), {HL, HR}, {HRS}},
      {0x33, bit(HL), {HL}, {}},
      {0x33, bit(HL) | bit(HC), {HC}, {HL}},
      {0x33, bit(HLS) | bit(HRS) | bit(HR), {HLS, HRS}, {HR}},
      {0x33, bit(T) | bit(HL) | bit(HR), {T, HL, HR}, {}},
  };
  const std::size_t n = 832 * 24;
  for (const Case& c : cases) {
    Job job;
    job.source = c.source;
    job.buffers = c.source | c.extra;
    Slots in = {{FL, noise(n, 0.1, 1)}, {FR, noise(n, 0.1, 2)}};
    if (c.source & bit(LS)) {
      in[LS] = noise(n, 0.1, 3);
      in[RS] = noise(n, 0.1, 4);
    }
    XinnUpmixer up;
    const auto out = run(up, job, in);
    ASSERT_TRUE(up.built());
    for (SpeakerChannel s : c.sounding) EXPECT_GT(energy(out[s], 0, n), 0.0) << speaker_name(s);
    for (SpeakerChannel s : c.quiet) EXPECT_TRUE(silent(out[s])) << speaker_name(s);
  }
}

TEST(XinnUpmixer, DirectPartWaitsTwoOrThreeSubBlocksAfterABuild) {
  // One tap reading the input one sample back makes the start-up visible.
  CustomResource res;
  res.clear_taps(0);
  res.clear_room(0);
  res.tap(0, 1, 0, 7615, 1.0f);  // LS <- FL one sample back
  res.clear_taps(4);
  res.clear_room(4);
  res.tap(4, 2, 0, 7615, 1.0f);  // HL <- FL one sample back
  const std::size_t n = 832 * 2;
  struct Case {
    SpeakerMask source, buffers;
    SpeakerChannel probe;
    std::size_t silent_frames;
  };
  for (const Case& c :
       {Case{kStereo, kStereo | bit(LS) | bit(RS), LS, 64}, Case{0x33, 0x33 | bit(HL) | bit(HR), HL, 96}}) {
    Job job;
    job.source = c.source;
    job.buffers = c.buffers;
    Slots in;
    for (SpeakerChannel s : {FL, FR, LS, RS})
      if (c.source & bit(s)) in[s] = Signal(n, 1000000);
    XinnUpmixer up(res.span());
    const auto out = run(up, job, in);
    for (std::size_t i = 0; i < c.silent_frames; ++i) ASSERT_EQ(out[c.probe][i], 0) << i;
    EXPECT_NE(out[c.probe][c.silent_frames], 0);
  }
}

TEST(XinnUpmixer, TapOffsetsReadTheRightInputAndDelayAcrossTheRing) {
  // LS reads FL d samples back, RS reads FR d samples back. Once the smoother
  // has settled, changing d only shifts the output, wherever the ring wraps.
  auto make = [](std::int32_t d) {
    CustomResource res;
    res.clear_taps(0);
    res.clear_room(0);
    res.tap(0, 1, 0, 7616 - d, 0.5f);
    res.tap(0, 1, 98, 3808 - d, 0.5f);
    return res;
  };
  const std::size_t n = 832 * 40;
  const Slots in = {{FL, noise(n, 0.1, 11)}, {FR, noise(n, 0.1, 12)}};
  const Slots swapped = {{FL, in.at(FR)}, {FR, in.at(FL)}};
  Job job;
  job.buffers = kStereo | bit(LS) | bit(RS);
  const CustomResource r100 = make(100), r3700 = make(3700);
  XinnUpmixer a(r100.span()), b(r3700.span()), c(r100.span());
  const auto near = run(a, job, in), far = run(b, job, in), sw = run(c, job, swapped);
  std::size_t compared = 0;
  for (std::size_t i = 6000; i < n; ++i) {
    ASSERT_EQ(far[LS][i], near[LS][i - 3600]) << i;
    ASSERT_EQ(far[RS][i], near[RS][i - 3600]) << i;
    ASSERT_EQ(sw[LS][i], near[RS][i]) << i;
    ++compared;
  }
  EXPECT_GT(energy(near[LS], 6000, n), 0.0);
  EXPECT_GT(compared, 3u * 7616u);
}

// A linear sweep from 20 Hz to `top` Hz at `rate`, at `level` of full scale
// (as much time near the top as anywhere else), sampled `shift` samples late.
Signal sweep(std::size_t n, double rate, double top, double level, double shift = 0.0) {
  Signal s(n);
  const double span = static_cast<double>(n) / rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) + shift) / rate;
    const double phase = 2.0 * M_PI * (20.0 * t + (top - 20.0) * t * t / (2.0 * span));
    s[i] = static_cast<std::int32_t>(std::lround(level * 8388607.0 * std::sin(phase)));
  }
  return s;
}

// Energy of s[at, at + n) below `lo` and above `hi` (fractions of the rate),
// through a Blackman-Harris window (sidelobes below -92 dB).
std::pair<double, double> band_energies(const Signal& s, std::size_t at, std::size_t n, double lo, double hi) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
    x[i] = s[at + i] * (0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t));
  }
  std::vector<double> c(n), sn(n);  // cos and sin of 2 pi m / n
  for (std::size_t m = 0; m < n; ++m) {
    c[m] = std::cos(2.0 * M_PI * static_cast<double>(m) / static_cast<double>(n));
    sn[m] = std::sin(2.0 * M_PI * static_cast<double>(m) / static_cast<double>(n));
  }
  double below = 0.0, above = 0.0;
  for (std::size_t bin = 0; bin <= n / 2; ++bin) {
    const double f = static_cast<double>(bin) / static_cast<double>(n);
    if (f >= lo && f <= hi) continue;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0, m = 0; i < n; ++i, m = (m + bin) % n) {
      re += x[i] * c[m];
      im -= x[i] * sn[m];
    }
    if (f < lo) below += re * re + im * im;
    if (f > hi) above += re * re + im * im;
  }
  return {below, above};
}

// At 96 kHz the engine runs at 48 kHz on low-passed, decimated sources, each
// sample centred between a pair of 96 kHz ones; its outputs come back to
// 96 kHz through the interpolator. The same sweep sampled at 48 kHz on those
// centres gives the engine's own output: repeating its samples is what the
// bridge used to write.
TEST(XinnUpmixer, BridgeAt96kHzInterpolatesTheEngineOutputWithoutImagesOrShift) {
  const std::size_t n48 = 832 * 40;
  Slots in48, in96;
  in48[FL] = sweep(n48, 48000.0, 20000.0, 0.25, 0.25);
  in48[FR] = sweep(n48, 48000.0, 20000.0, 0.2, 0.25);
  in96[FL] = sweep(2 * n48, 96000.0, 20000.0, 0.25);
  in96[FR] = sweep(2 * n48, 96000.0, 20000.0, 0.2);
  Job j48;
  Job j96 = j48;
  j96.block = 1664;
  j96.decimation = 2;
  XinnUpmixer a, b;
  const auto o48 = run(a, j48, in48), o96 = run(b, j96, in96);
  ASSERT_TRUE(b.built());
  for (SpeakerChannel s : {LS, RS, HL, HR}) {
    SCOPED_TRACE(speaker_name(s));
    ASSERT_GT(energy(o48[s], 0, n48), 0.0);
    Signal repeated(2 * n48);
    for (std::size_t i = 0; i < n48; ++i) repeated[2 * i] = repeated[2 * i + 1] = o48[s][i];
    // Images above 24 kHz against the channel below 20 kHz, window by window
    // along the sweep (past the engine's start-up).
    double worst_new = 0.0, worst_old = 0.0;
    for (std::size_t at = 8192; at + 2048 <= 2 * n48; at += 4096) {
      const auto [in_new, img_new] = band_energies(o96[s], at, 2048, 20.0 / 96.0, 24.0 / 96.0);
      const auto [in_old, img_old] = band_energies(repeated, at, 2048, 20.0 / 96.0, 24.0 / 96.0);
      if (in_new <= 0.0) continue;
      worst_new = std::max(worst_new, img_new / in_new);
      worst_old = std::max(worst_old, img_old / in_old);
    }
    const double new_db = -10.0 * std::log10(worst_new), old_db = -10.0 * std::log10(worst_old);
    RecordProperty("image_rejection_db_" + std::string(speaker_name(s)), std::to_string(new_db));
    std::printf("%s: images %.1f dB below the channel (repeating samples: %.1f dB)\n", speaker_name(s).data(), new_db,
                old_db);
    EXPECT_GE(new_db, 70.0);
    EXPECT_LT(old_db, 40.0);  // the measurement sees what repeating samples left
    // Alignment: the output follows the band-limited reconstruction of the
    // engine's output at the instants repeating samples centred on (half a
    // 96 kHz sample after each engine sample), not shifted by the filter.
    double err = 0.0, sig = 0.0;
    constexpr int kHalf = 512;  // Hann-windowed sinc, +-512 engine samples
    for (std::size_t n = 2 * 4096; n < 2 * (n48 - 1024); n += 5) {
      const double t = (static_cast<double>(n) - 0.5) / 2.0;  // in engine samples
      const auto k0 = static_cast<std::ptrdiff_t>(std::floor(t));
      double ref = 0.0;
      for (std::ptrdiff_t k = k0 - kHalf + 1; k <= k0 + kHalf; ++k) {
        const double d = t - static_cast<double>(k);
        const double sinc = d == 0.0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
        ref += o48[s][static_cast<std::size_t>(k)] * sinc * (0.5 + 0.5 * std::cos(M_PI * d / kHalf));
      }
      err += (o96[s][n] - ref) * (o96[s][n] - ref);
      sig += ref * ref;
    }
    EXPECT_LT(10.0 * std::log10(err / sig), -50.0);
  }
  // 4,000-frame blocks at 96 kHz leave 2,000 engine frames: no engine.
  Job j4000 = j96;
  j4000.block = 4000;
  Slots in4000;
  for (const auto& [s, sig] : in96) in4000[s] = Signal(sig.begin(), sig.begin() + 40000);
  XinnUpmixer c;
  const auto o4000 = run(c, j4000, in4000);
  EXPECT_FALSE(c.built());
  EXPECT_TRUE(silent(o4000[HL]));
}

// Sources above 24 kHz at 96 kHz must not fold down into the half-rate
// engine: a 30 kHz tone (which averaging pairs would have passed at -5 dB,
// folded to 18 kHz) against the 18 kHz tone it would fold onto.
TEST(XinnUpmixer, BridgeAt96kHzKeepsSourcesAbove24kHzOutOfTheEngine) {
  const std::size_t n = 1664 * 24;
  const auto run_tone = [n](double hz) {
    Slots in;
    Signal tone(n);
    for (std::size_t i = 0; i < n; ++i)
      tone[i] = static_cast<std::int32_t>(std::lround(0.25 * 8388607.0 * std::sin(2.0 * M_PI * hz * i / 96000.0)));
    in[FL] = tone;
    in[FR] = Signal(n, 0);
    Job j;
    j.block = 1664;
    j.decimation = 2;
    XinnUpmixer up;
    return run(up, j, in);
  };
  const auto in_band = run_tone(18000.0), above = run_tone(30000.0);
  for (SpeakerChannel s : {LS, RS, HL, HR}) {
    SCOPED_TRACE(speaker_name(s));
    const double e_in = energy(in_band[s], n / 2, n), e_above = energy(above[s], n / 2, n);
    ASSERT_GT(e_in, 0.0);
    const double db = 10.0 * std::log10(e_in / std::max(e_above, 1e-3));
    std::printf("%s: 30 kHz source %.1f dB below the 18 kHz one\n", speaker_name(s).data(), db);
    EXPECT_GT(db, 70.0);
  }
}

// An impulse through the engine at 96 kHz peaks where repeating samples put
// it: on the pair that held the 48 kHz engine's peak.
TEST(XinnUpmixer, BridgeAt96kHzImpulseLandsWhereItDidBefore) {
  CustomResource res;
  const std::size_t set = upmix_parameter_set_index(1, 0);
  res.clear_taps(set);
  res.clear_room(set);
  res.tap(set, 1, 0, -300, 1.0f);  // table 1, left: 300 engine samples back
  const std::size_t n48 = 832 * 4;
  Slots in48;
  in48[FL] = Signal(n48, 0);
  in48[FR] = Signal(n48, 0);
  in48[FL][1000] = 4000000;
  Slots in96;
  for (const auto& [s, sig] : in48) {
    Signal twice(2 * n48);
    for (std::size_t i = 0; i < n48; ++i) twice[2 * i] = twice[2 * i + 1] = sig[i];
    in96[s] = twice;
  }
  Job j48;
  Job j96 = j48;
  j96.block = 1664;
  j96.decimation = 2;
  XinnUpmixer a(res.span()), b(res.span());
  const auto o48 = run(a, j48, in48), o96 = run(b, j96, in96);
  for (SpeakerChannel s : {LS}) {
    SCOPED_TRACE(speaker_name(s));
    const auto peak = [](const Signal& v) {
      return static_cast<std::size_t>(
          std::max_element(v.begin(), v.end(),
                           [](std::int32_t x, std::int32_t y) { return std::abs(x) < std::abs(y); }) -
          v.begin());
    };
    const std::size_t p48 = peak(o48[s]), p96 = peak(o96[s]);
    ASSERT_NE(o48[s][p48], 0);
    EXPECT_TRUE(p96 == 2 * p48 || p96 == 2 * p48 + 1) << p48 << " " << p96;
    // Against what repeating samples wrote, the new output matches best
    // unshifted: the filter's own delay is compensated exactly.
    const auto match = [&](int lag) {
      double r = 0.0;
      for (std::size_t n = 64; n + 64 < o96[s].size(); ++n)
        r += double(o96[s][n]) * o48[s][(static_cast<std::size_t>(static_cast<int>(n) + lag)) / 2];
      return r;
    };
    const double r0 = match(0);
    EXPECT_GT(r0, 0.0);
    for (int lag : {-3, -2, -1, 1, 2, 3}) EXPECT_LT(match(lag), r0) << lag;
  }
}

TEST(XinnUpmixer, ProcessingIsIndependentOfTheBlockSize) {
  const std::size_t n = 4096 * 12;
  const Slots in = {{FL, noise(n, 0.1, 31)}, {FR, noise(n, 0.1, 32)}};
  Job a, b;
  a.block = 256;
  b.block = 1024;
  XinnUpmixer ua, ub;
  const auto oa = run(ua, a, in), ob = run(ub, b, in);
  for (SpeakerChannel s : {LS, RS, HL, HR, HLS, HRS}) EXPECT_EQ(oa[s], ob[s]) << speaker_name(s);
}

// The tap kernel has a vector form per processor level; every level must
// give the plain form's samples exactly, for stereo and surround sources.
TEST(XinnUpmixer, EveryProcessorLevelGivesThePlainOutput) {
  const std::size_t n = 832 * 24;  // whole blocks, as run() needs
  struct Case {
    const char* name;
    SpeakerMask source;
    Slots in;
  };
  const Case cases[] = {
      {"stereo", kStereo, {{FL, noise(n, 0.2, 41)}, {FR, noise(n, 0.2, 42)}}},
      {"surround",
       k51,
       {{FL, noise(n, 0.2, 43)}, {FR, noise(n, 0.2, 44)}, {LS, noise(n, 0.1, 45)}, {RS, noise(n, 0.1, 46)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.source = c.source;
    XinnUpmixer plain(upmix_parameter_resource(), CpuLevel::plain);
    const auto want = run(plain, job, c.in);
    ASSERT_TRUE(plain.built());
    bool any_signal = false;
    for (SpeakerChannel s : {HL, HR, HLS, HRS}) any_signal = any_signal || !silent(want[s]);
    ASSERT_TRUE(any_signal) << "the comparison needs generated signal";
    test::for_each_cpu_level([&](CpuLevel level) {
      XinnUpmixer up(upmix_parameter_resource(), level);
      const auto got = run(up, job, c.in);
      for (std::uint32_t slot = 0; slot < kSpeakerChannelCount; ++slot) {
        EXPECT_EQ(got[slot], want[slot]) << speaker_name(static_cast<SpeakerChannel>(slot));
      }
    });
  }
}

TEST(XinnUpmixer, RoomPresetsAboveThreeUseCinema) {
  const std::size_t n = 832 * 120;
  const Slots in = {{FL, noise(n, 0.1, 41)}, {FR, noise(n, 0.1, 42)}};
  std::array<std::array<Signal, kSpeakerChannelCount>, 3> out;
  const std::uint32_t presets[3] = {3, 7, 0};
  for (int i = 0; i < 3; ++i) {
    Job job;
    job.preset = presets[i];
    XinnUpmixer up;
    out[i] = run(up, job, in);
  }
  EXPECT_EQ(out[0][LS], out[1][LS]);
  EXPECT_EQ(out[0][HL], out[1][HL]);
  EXPECT_NE(out[0][HL], out[2][HL]);  // the heights carry the room
}

TEST(XinnUpmixer, MaskChangeRebuildsFromZeroState) {
  const std::size_t n = 832 * 40;
  const Slots in = {{FL, noise(n, 0.1, 51)}, {FR, noise(n, 0.1, 52)}};
  Job first, second;
  first.buffers = kStereo | bit(LS) | bit(RS);
  second.buffers = k514H;
  XinnUpmixer up, fresh;
  run(up, first, in, 0, 20);
  const auto after = run(up, second, in, 20);  // O changed: rebuilt at block 20
  const auto ref = run(fresh, second, in, 20);
  EXPECT_EQ(after[LS], ref[LS]);
  EXPECT_EQ(after[HL], ref[HL]);
  EXPECT_GT(energy(after[LS], 832 * 20, n), 0.0);

  // Same S and O: the engine keeps running (a changed preset waits for a rebuild).
  XinnUpmixer cont, split;
  const auto whole = run(cont, second, in);
  run(split, second, in, 0, 20);
  Job other = second;
  other.preset = 1;
  const auto rest = run(split, other, in, 20);
  for (std::size_t i = 832 * 20; i < n; ++i) ASSERT_EQ(rest[HL][i], whole[HL][i]) << i;
}

TEST(XinnUpmixer, SurroundSourceFeedsTheRearAnalysisFromSidesAndBacks) {
  const std::size_t n = 832 * 12;
  Job job;
  job.source = 0x1B3;  // FL FR LS RS LB RB
  job.buffers = job.source | 0x6600;
  Slots in = {{FL, Signal(n)}, {FR, Signal(n)},         {LS, Signal(n)},
              {RS, Signal(n)}, {LB, noise(n, 0.1, 61)}, {RB, Signal(n)}};
  XinnUpmixer up;
  auto out = run(up, job, in);
  EXPECT_GT(energy(out[HL], 0, n), 0.0);
  EXPECT_GT(energy(out[HLS], 0, n), 0.0);

  // With only own-side rear taps (table 3 -> HL/HR) each rear side reaches
  // its own height: RB alone sounds in HR only, CS in both.
  CustomResource res;
  res.clear_taps(4);
  res.clear_room(4);
  res.tap(4, 3, 0, 7616 - 200, 0.5f);
  res.tap(4, 3, 98, 3808 - 200, 0.5f);
  job.buffers = job.source | bit(CS) | bit(HL) | bit(HR);
  job.source |= bit(CS);
  for (auto [slot, left, right] : {std::tuple{RB, false, true}, std::tuple{CS, true, true}}) {
    Slots one = {{FL, Signal(n)}, {FR, Signal(n)}, {LS, Signal(n)}, {RS, Signal(n)},
                 {LB, Signal(n)}, {RB, Signal(n)}, {CS, Signal(n)}};
    one[slot] = noise(n, 0.1, 63);
    XinnUpmixer custom(res.span());
    out = run(custom, job, one);
    EXPECT_EQ(energy(out[HL], 0, n) > 0.0, left) << speaker_name(slot);
    EXPECT_EQ(energy(out[HR], 0, n) > 0.0, right) << speaker_name(slot);
  }

  // C takes no part in the analysis.
  Job bed;
  bed.source = k51;
  const Slots only_c = {{FL, Signal(n)}, {FR, Signal(n)}, {C, noise(n, 0.1, 62)}, {LS, Signal(n)}, {RS, Signal(n)}};
  XinnUpmixer up2;
  out = run(up2, bed, only_c);
  for (SpeakerChannel s : {HL, HR, HLS, HRS}) EXPECT_TRUE(silent(out[s])) << speaker_name(s);
}

TEST(XinnUpmixer, LeavesSlotsOutsideTheGeneratedMaskUntouched) {
  // Native path: heights the dematrix produced are not in G for that block.
  Job job;
  job.source = k51;
  UpmixSlotBuffers ptr{};
  std::array<Signal, kSpeakerChannelCount> buf;
  for (std::uint32_t c = 0; c < kSpeakerChannelCount; ++c)
    if (k514H & speaker_bit(c)) {
      buf[c] = noise(832, 0.1, 70 + c);
      ptr[c] = buf[c].data();
    }
  const Signal hls = buf[HLS];
  XinnUpmixer up;
  ASSERT_TRUE(up.prepare({k51, k514H, 48000, 832, 1, 0}));
  up.process(ptr, bit(HL) | bit(HR), 832);
  EXPECT_EQ(buf[HLS], hls);
}

// Sound of a stereo upmix to 5.1_4H (HOME), per kind of source (white
// noise): levels of the generated channels against the fronts within the
// design windows; a centred source, and the opposite side of a hard-panned
// one, well below what decorrelated material gives in the same channel (the
// exact -15 dB goals are stated for pink noise and checked through the
// decoder by tools/soundq/upmix.py); no correlation with the fronts at lag 0,
// no clipping, a room tail that dies away, and no subnormal state after a
// long silence.
TEST(XinnUpmixer, StereoUpmixSoundsRight) {
  const std::uint32_t rate = 48000;
  const std::size_t on = 832 * 231;  // ~4 s of noise
  struct Case {
    const char* what;
    double common, left_only, right_only;  // weights of a shared and two own noises
    bool long_silence;
  };
  const Case cases[] = {
      {"decorrelated", 0.0, 1.0, 1.0, true},
      {"centred (L = R)", 1.0, 0.0, 0.0, false},
      {"hard left", 0.0, 1.0, 0.0, false},
      {"partly correlated", std::sqrt(0.6), std::sqrt(0.4), std::sqrt(0.4), false},
  };
  std::map<SpeakerChannel, double> decorrelated_db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Then silence: ~26 s once (long enough for the state to decay to zero), 2 s otherwise.
    const std::size_t n = on + 832 * (c.long_silence ? 60 * 25 : 120);
    std::mt19937 rng(81);
    std::normal_distribution<double> nd(0.0, 1.0);
    Signal fl(n, 0), fr(n, 0);
    const double amp = 0.12 * 8388608.0;  // about -18 dBFS
    for (std::size_t i = 0; i < on; ++i) {
      const double common = nd(rng), a = nd(rng), b = nd(rng);
      fl[i] = static_cast<std::int32_t>(amp * (c.common * common + c.left_only * a));
      fr[i] = static_cast<std::int32_t>(amp * (c.common * common + c.right_only * b));
    }
    Job job;
    XinnUpmixer up;
    const auto out = run(up, job, {{FL, fl}, {FR, fr}});
    const std::size_t a = rate, b = on;  // steady state
    const double front = std::max(energy(fl, a, b), energy(fr, a, b));
    const bool hard_left = c.common == 0.0 && c.right_only == 0.0;
    for (SpeakerChannel s : {LS, RS, HL, HR, HLS, HRS}) {
      SCOPED_TRACE(speaker_name(s));
      const Signal& y = out[s];
      const double ey = energy(y, a, b);
      const double level_db = 10 * std::log10(ey / front);
      const bool surround = s == LS || s == RS;
      const bool right_side = s == RS || s == HR || s == HRS;
      if (c.left_only == 1.0 && c.right_only == 1.0) {
        EXPECT_GE(level_db, surround ? -9.0 : -12.0);
        EXPECT_LE(level_db, surround ? -3.0 : -6.0);
        decorrelated_db[s] = level_db;
      }
      // A side reads own - beta x opposite at equal delays (beta 0.5 for the
      // surrounds, 0.3 for the heights), so a centred source keeps
      // (1 - beta)^2 / (1 + beta^2) of the direct power (-7 and -3.5 dB) and
      // the opposite side of a hard-panned one beta^2 / (1 + beta^2) (-7 and
      // -10.8 dB); the room hears neither a centred source nor, in the
      // surrounds, anything at all.
      if (c.common == 1.0) {
        EXPECT_LE(level_db, decorrelated_db.at(s) - (surround ? 6.5 : 3.0));
      }
      if (hard_left && right_side) {
        EXPECT_LE(level_db, decorrelated_db.at(s) - 5.0);
      }
      if (hard_left && !right_side) {
        EXPECT_GT(level_db, decorrelated_db.at(s) - 2.0);
      }
      for (SpeakerChannel f : {FL, FR}) {
        const Signal& x = f == FL ? fl : fr;
        if (energy(x, a, b) == 0.0) continue;
        double xy = 0.0;
        for (std::size_t i = a; i < b; ++i) xy += double(x[i]) * y[i];
        EXPECT_LT(std::fabs(xy / std::sqrt(ey * energy(x, a, b))), 0.2) << speaker_name(f);
      }
      std::int32_t peak = 0;
      for (std::int32_t v : y) peak = std::max(peak, std::abs(v));
      EXPECT_LT(peak, 8388607);
      // The tail 1 s after the burst, against the steady state (per sample).
      const double tail = energy(y, on + rate, on + rate + rate / 10) / (rate / 10);
      EXPECT_LT(10 * std::log10(tail / (ey / (b - a)) + 1e-300), -40.0);
      // After the long silence the state has decayed to exact zeros.
      if (c.long_silence) {
        EXPECT_TRUE(std::all_of(y.end() - 832, y.end(), [](std::int32_t v) { return v == 0; }));
      }
    }
    if (c.long_silence) {
      EXPECT_FALSE(up.has_subnormal_state());
    }
  }
}

}  // namespace
}  // namespace arok
