// gen_upmix_params <output path>
//
// Writes the upmixer's eight parameter sets (8 x 23,856 = 190,848 bytes) that
// the program embeds as its resource 101. Set index = 4 x group + room preset;
// group 0 serves a stereo source, group 1 a surround (5.x/7.x) source; the
// presets are 0 HOME, 1 CONCERT, 2 LOUNGE, 3 CINEMA.
//
// Byte layout of one set (little endian, floats single precision):
//       0  8 marker bytes 0x01 0x00, then zeros (the engine stamps 0x01 0xA5
//          into its own copy when it loads the set)
//       8  front and rear gain of the surround room feed
//      16  direct start-up length in samples (int32)
//      20  pre-filter b0 b1 b2 a1 a2
//      40  P: room feed delay and room start-up length (int32), 44 zero
//      48  reserved (zero)
//      72  room: 16 group records of 12 floats r0..r11
//     840  N(g) loop read positions, 904 M(g) allpass read positions
//     968  XL(i), 1000 XR(i) cross-tap read positions
//    1032  feed cross-mix a, 1036 input filter b0 b1 a1
//    1048  reserved (zero); 1072..12895 unused (zero)
//   12904  three direct tap tables of 3,472 bytes; each starts with 196 taps
//          of {int32 ring offset, float gain} (0..97 left, 98..195 right)
//   23320  reserved (zero)
//   23328  three room output tables of 136 bytes: 32 floats, int32 D, float gout
//   23736  routing: front/rear/room codes, rear-feed weights, gains G0..G17
//
// Design rules. Every figure below is measured through the decoder by
// tools/soundq/upmix.py, which prints it beside its goal.
//
// Pre-filter. A second-order Butterworth high-pass at 100 Hz, for the direct
// taps and the room feed alike: the generated channels carry no DC and no
// rumble (the fronts keep the bass), and the pink-noise correlation with the
// fronts, which the lowest octaves dominate, stays low.
//
// Direct taps. Each side of a table is a set of delays; at each delay it reads
// its own input with gain g and the opposite input with gain -beta x g (both
// inputs at equal delays). A side therefore carries own - beta x opposite:
//   - material common to both inputs (a centred voice) keeps
//     (1 - beta)^2 / (1 + beta^2) of the side's power, and a source panned
//     hard to the other side beta^2 / (1 + beta^2). beta = 0.5 balances the
//     two for the surrounds (both 7 dB under the side's level); the heights
//     use beta = 0.4 (centre -5.1 dB, hard-panned -8.6 dB): their room is
//     too quiet to lift their level (see Levels), so the direct part alone
//     must reach -12..-6 dB while its centre residue stays under -15 dB.
//   - 49 delays per side (98 taps), one per slot of a 12.5 ms span starting
//     at 4..8.5 ms, jittered inside the slot like velvet noise. The gains
//     come from tools/upmix_taps_design.py (an offline search, numpy and
//     scipy; its table is gen_upmix_params_sides.inc), which shapes each side
//     for four things at once: a low peak gain for a sine and for
//     logarithmic sweeps of 1.5..30 s (see Peaks), low colouration (the
//     spread of the sixth-octave band levels 200 Hz..16 kHz; 0.5..1.4 dB
//     P95 - P5), and a pink-noise correlation with the own front at most 0.3
//     at every lag within 20 ms, so that no tap or cluster of taps stands
//     out. The last tap lands before 21 ms, so from 50 ms on only the room is
//     heard.
//   - Taps are normalised so that a side has unit power for decorrelated
//     pink inputs through the pre-filter (the level goals are judged on
//     pink; sides of equal white-noise power differ by up to 0.3 dB there,
//     each having its own low-frequency response); the synthesis gains set
//     the levels.
// Peaks. An anti-phase input (L = -R) drives a side hardest: it then carries
// (1 + beta) / sqrt(1 + beta^2) of the input's level, 1.34 for the surrounds,
// so at the surround gain a sine peaking at -1 dBFS leaves the side at about
// -6 dBFS times |H(f)|, and a peak of the response more than about 6 dB over
// its mean clamps (8.5 dB for the heights). A sweep is not a sine: a logarithmic sweep of duration T
// has the chirp rate c = w ln(1000) / T, and a tap of delay d hears it at the
// phase -w d + c d^2 / 2, so the envelope follows the steady-state response
// of the same taps at delays d (1 - ln(1000) d / (2 T)). Where the sweep
// moves fast against the tap span (2..19 kHz for a 10 s sweep over the former
// 5..40 ms spans) every sweep rate meets a response with peaks of its own:
// the former sides, searched for a low steady-state peak only, reached +8 to
// +10 dB under some sweep and clamped 1,177 samples of a 10 s anti-phase
// sweep (mostly LS/RS). No choice of gains brought those long spans under
// about +7 dB for all sweep rates together; the peaks of a sparse response
// are the largest of about (bandwidth x span) independent values, and a
// sweep turns the response over by c span^2 / 2 radians, both falling with
// the span. At 12.5 ms the designed sides peak at 4.2..5.1 dB over their mean
// for the sine and every sweep rate, and the anti-phase sweep stays 1.2 dB
// under full scale in the surrounds.
// Every side has its own seed, so all generated channels are mutually
// decorrelated. Tables 2 and 3 are the same in all sets; table 1 depends on
// the group only (the surround group's table 1 feeds HC from its left side
// and T from its right side).
//
// Levels (synthesis gains; stereo source, decorrelated pink, re the fronts):
// surrounds -8.6 dB of direct part only, heights about -10.9 dB (direct
// -9.9 dB before the pre-filter, which takes 1.1 dB of pink, plus the room at
// -35.9 dB re a unit difference signal, about 23 dB under the direct part),
// total power about +1.9 dB over the source (the decoder's phantom centre
// included). The surrounds sit in the narrow window that the goals leave:
// with equal-delay taps a side's level is at most 7 dB above the larger of
// its centre and hard-pan residues, and the goals ask for -15 dB and
// -9..-3 dB, so the surrounds take no room at all (any room raises the
// hard-pan residue more than the level). For the same reason the anti-phase
// output cannot be lowered by the weights: a side's power for L = -R is twice
// its level minus its centre residue, whatever the taps. The heights' room
// is held low for colouration: with loops this short a room output's
// sixth-octave band levels spread over about 15 dB (few modes per band at
// the low end, the loop kernel's damping at the top), and its response is
// coherent with the direct part's, so even small shares show. With a
// surround source the front and rear analyses share each height channel's
// direct power equally.
//
// Room groups. Group g writes its output at W0(g) = 148 + 5,528 g, its allpass
// input at W1 = W0 + 1,248 and its allpass output at W2 = W0 + 5,396; the loop
// reads N(g) = W2 - loop distance, the allpass reads M(g) = W1 - allpass delay.
// Per preset the 16 loop distances and 16 allpass delays are spread
// geometrically over the preset's range, rounded to values prime to 6 except
// at the ends. Left groups (0..7) take the even ranks and right groups
// (8..15) the odd ranks, so the two halves never share a delay; allpass ranks
// are permuted (5 g mod 16) so loop and allpass lengths do not grow together.
//   Echo density. The groups do not feed each other, so a group's echoes lie
// on the lattice n L + m M (n passes through the loop, m turns of its
// allpass); around time t about t k / (L (L + k M)) of them arrive per sample,
// k being the allpass turns that still count (k grows with r10). Ranges are
// therefore short in every preset (loop 120..1,000, allpass 90..500 samples),
// r10 = 0.7, and the seven-tap kernel is broad, so that each pass smears every
// echo over several samples. Measured through the decoder on the broadband
// impulse responses of HL and HR, the normalised echo-density profile (20 ms
// Hann window) has a median of 0.93..1.03 from 50 ms to the end of the usable
// tail (Schroeder decay -40 dB), against 1.00..1.03 for Gaussian noise given
// each room's own decay envelope and spectrum; the goal is 0.8 under this
// reading. The median is the reading because a truly diffuse tail whose
// spectrum rolls off above a few kHz holds only about 100 independent
// samples per window: its profile wanders by about 15 %, and its lowest
// window over 250 ms reads 0.6..0.8, so a minimum would fail real noise.
// Sparse tails fail the median plainly (clicks at 1,000 or 2,000 per second
// read 0.33 and 0.59, long feedback loops 0.01; see the tool's
// --self-check). The cross taps read the other side's groups at
// delays spread over 64..100 samples (the span in which a group's past output
// is still in the ring), in a different order on the two sides, which adds
// arrivals at times of their own. r11 = 0: the allpass's own tap on the
// output added strong early echoes and lowered the density.
//   The loop of a group has the effective length L = loop distance - 29 +
// allpass delay. Its seven-tap filter r3..r9 is one fixed symmetric low-pass
// shape scaled so that its gain at 700 Hz is the mid-band pass gain
// 10^(-3 L / (T60d x 48,000)), so every group decays 60 dB in T60d seconds
// there. At DC the kernel passes 1 % more; the one-pole branch (r1 = 1 -
// 1/102.4, r2 = 1 - r1) stays unused (r0 = 0), so the bass decays at about the
// mid-band rate (measured: T60 in the 31.5 and 63 Hz octaves 0.4..0.9 of the
// 1 kHz value).
//   The allpass inside the loop holds energy near its own resonances, which
// lengthens the measured decay (with delays this short, by a factor of two to
// three); T60d is therefore the nominal T60 times a per-preset trim found by
// measuring the decoder (see kPresets).
//   Nominal mid-band T60: HOME 0.5 s, CINEMA 0.8 s, LOUNGE 1.0 s, CONCERT 1.8 s.
//   The feed cross-mix is -1: the room hears only the difference of the two
// inputs, so a centred source gets no room either.
// Output tables. All three tables of a set share one magnitude pattern
// (|T[4i+2]| = |T[4i]|, |T[4i+3]| = |T[4i+1]|, growing with i) and differ only
// by their sign patterns, which make the three room pairs mutually
// decorrelated. The pattern is scaled per set so that each room output has
// unit energy for a unit impulse on the left feed, measured by running the
// reverberator itself; the synthesis gains then set the room level alike in
// every preset. Line delays D = 393, 147, 673 and gout = +2 dB.
//
// The generator is deterministic (fixed seeds, fixed search), so every build
// embeds the same bytes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <span>
#include <vector>

#include "engine/upmix/room_reverberator.h"
#include "engine/upmix/upmix_parameters.h"

namespace {

constexpr std::size_t kSetBytes = 23856;
constexpr std::size_t kSetCount = 8;

// Offsets within one set.
constexpr std::size_t kFeedGains = 8;
constexpr std::size_t kDirectStartup = 16;
constexpr std::size_t kPrefilter = 20;
constexpr std::size_t kFeedDelay = 40;
constexpr std::size_t kGroups = 72;
constexpr std::size_t kLoopRead = 840;
constexpr std::size_t kAllpassRead = 904;
constexpr std::size_t kCrossLeft = 968;
constexpr std::size_t kCrossRight = 1000;
constexpr std::size_t kCrossMix = 1032;
constexpr std::size_t kInputFilter = 1036;
constexpr std::size_t kTapTables = 12904;
constexpr std::size_t kTapTableStride = 3472;
constexpr std::size_t kOutputTables = 23328;
constexpr std::size_t kOutputTableStride = 136;
constexpr std::size_t kRouting = 23736;

constexpr int kHistory = 7616;    // direct history ring (left half + right half)
constexpr int kRightBase = 3808;  // right samples live half a ring further on
constexpr int kMinDelay = 69;
constexpr int kMaxDelay = 3200;
constexpr double kDesignRate = 48000.0;
constexpr double kPrefilterHz = 100.0;  // direct and room high-pass corner

class SetWriter {
 public:
  explicit SetWriter(std::uint8_t* p) : p_(p) {}
  void u8(std::size_t off, std::uint8_t v) { p_[off] = v; }
  void i32(std::size_t off, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p_[off + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  void f32(std::size_t off, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    i32(off, static_cast<std::int32_t>(u));
  }

 private:
  std::uint8_t* p_;
};

// ---------------------------------------------------------------- direct taps

// One side of a direct pair: at each of its delays it reads the own input with
// gain g and the opposite input with gain -beta x g, so that the side carries
// (own - beta x opposite), delayed and spread.
struct SideDesign {
  std::vector<int> delays;
  std::vector<double> gains;  // own-input gains, unit power
};

// The sides as tools/upmix_taps_design.py designed them (see the design rules).
struct DirectSide {
  std::array<int, 49> delays;
  std::array<double, 49> gains;
};
#include "gen_upmix_params_sides.inc"

SideDesign side(int index) {
  const DirectSide& d = kDirectSides[index];
  return {std::vector<int>(d.delays.begin(), d.delays.end()), std::vector<double>(d.gains.begin(), d.gains.end())};
}

// Writes one side (98 taps) of a tap table: own input +g, opposite input
// -beta x g at each delay; unused taps have gain zero.
void write_side(SetWriter& w, std::size_t table_off, int first_tap, bool left_side, const SideDesign& s, double beta) {
  if (2 * s.delays.size() > 98) {
    std::fprintf(stderr, "gen_upmix_params: too many taps\n");
    std::exit(1);
  }
  // Unit power per side for decorrelated white inputs: own^2 + opposite^2 = 1.
  const double norm = 1.0 / std::sqrt(1.0 + beta * beta);
  std::size_t i = 0;
  auto put = [&](bool reads_left, int delay, double gain) {
    if (delay < kMinDelay || delay > kMaxDelay) {
      std::fprintf(stderr, "gen_upmix_params: tap delay out of range\n");
      std::exit(1);
    }
    const std::size_t off = table_off + 8 * (first_tap + i++);
    w.i32(off, reads_left ? kHistory - delay : kRightBase - delay);
    w.f32(off + 4, static_cast<float>(gain));
  };
  for (std::size_t t = 0; t < s.delays.size(); ++t) {
    put(left_side, s.delays[t], s.gains[t] * norm);
    put(!left_side, s.delays[t], -beta * s.gains[t] * norm);
  }
  while (i < 98) put(left_side, s.delays.back(), 0.0);
}

// ----------------------------------------------------------------------- room

struct Preset {
  int loop_min, loop_max;        // W2(g) - N(g)
  int allpass_min, allpass_max;  // W1(g) - M(g)
  double t60;                    // nominal mid-band reverberation time, seconds
  double t60_trim;               // design T60 / nominal (see the design rules)
  float r11;
};

// HOME, CONCERT, LOUNGE, CINEMA. Short loops and allpasses (2..21 ms), so
// that every preset is dense from 50 ms on; the longer the room, the longer
// its delays (more modes for the longer decay). The trims are nominal /
// measured mid-band T60 of the untrimmed design through the decoder: the
// allpass holds energy near its resonances, and with delays this short it
// holds a good part of the loop's.
const std::array<Preset, 4> kPresets = {{
    {120, 560, 90, 330, 0.5, 0.35, 0.0f},
    {150, 1000, 120, 500, 1.8, 0.50, 0.0f},
    {140, 800, 100, 420, 1.0, 0.40, 0.0f},
    {130, 680, 95, 380, 0.8, 0.40, 0.0f},
}};

constexpr double kLowT60Ratio = 1.0;  // T60 at DC / mid-band T60
constexpr float kR1 = 0.990234375f;   // 1 - 1/102.4
constexpr float kR2 = 0.009765625f;   // 1 - r1
constexpr float kR10 = 0.7f;          // allpass coefficient

// Seven-tap loop filter shape (symmetric about the centre tap), scaled per
// group. Broad rather than peaked: each pass through the loop smears every
// echo over several samples, which is what lets the tail become noise-like
// within a few passes. Its gain is set at 700 Hz (the middle of the 500 Hz
// and 1 kHz octaves that define the mid-band T60); above that it damps, the
// more the higher (about -0.1 dB per pass at 2 kHz, -1.3 dB at 6 kHz).
constexpr std::array<double, 7> kLoopKernel = {0.06, 0.11, 0.155, 0.35, 0.155, 0.11, 0.06};
constexpr double kKernelNormHz = 700.0;

// The kernel's (real, symmetric) gain at `hz`.
double kernel_gain(double hz) {
  const double w = 2.0 * M_PI * hz / kDesignRate;
  return kLoopKernel[3] +
         2.0 * (kLoopKernel[2] * std::cos(w) + kLoopKernel[1] * std::cos(2.0 * w) + kLoopKernel[0] * std::cos(3.0 * w));
}

// Cross-tap delays of group i (left groups) and 8 + i (right groups): spread
// over 64..100 samples (the span in which a group's past output stays in the
// ring before the next group's writes), in a different order on the two
// sides, so that the cross taps add arrivals at times of their own.
int cross_delay_left(int i) { return 64 + 36 * i / 7; }
int cross_delay_right(int i) { return 64 + 36 * ((5 * i) % 8) / 7; }

// Output magnitude pattern |T[4i]| and |T[4i+1]| before the per-preset scale.
constexpr std::array<double, 8> kOwnMagnitude = {0.016712, 0.017932, 0.018135, 0.018713,
                                                 0.019208, 0.020200, 0.020705, 0.021613};
constexpr std::array<double, 8> kCrossMagnitude = {0.017778, 0.017996, 0.018409, 0.018916,
                                                   0.019885, 0.020497, 0.021428, 0.022380};

// Signs of (T[4i], T[4i+1], T[4i+2], T[4i+3]) per output table.
constexpr const char* kSigns[3][8] = {
    {"++++", "++++", "++--", "++--", "--++", "--++", "----", "----"},
    {"--++", "----", "++++", "++--", "++++", "++--", "--++", "----"},
    {"----", "++++", "--++", "++--", "++--", "--++", "++++", "----"},
};
constexpr std::array<std::int32_t, 3> kLineDelay = {393, 147, 673};
constexpr float kLineGain = 1.2589254f;  // +2 dB

int w0(int g) { return 148 + 5528 * g; }
int w1(int g) { return w0(g) + 1248; }
int w2(int g) { return w0(g) + 5396; }

bool prime_to_six(int v) { return v % 2 != 0 && v % 3 != 0; }

// 16 distinct lengths from lo to hi, geometric, interior values prime to 6.
std::array<int, 16> spread(int lo, int hi) {
  std::array<int, 16> out{};
  out[0] = lo;
  out[15] = hi;
  for (int i = 1; i < 15; ++i) {
    const int n = static_cast<int>(std::lround(lo * std::pow(static_cast<double>(hi) / lo, i / 15.0)));
    int best = n;
    for (int step = 0;; ++step) {
      if (prime_to_six(n + step)) {
        best = n + step;
        break;
      }
      if (prime_to_six(n - step)) {
        best = n - step;
        break;
      }
    }
    while (best <= out[i - 1] || !prime_to_six(best)) ++best;
    out[i] = best;
  }
  if (out[14] >= hi) {
    std::fprintf(stderr, "gen_upmix_params: delay range too narrow\n");
    std::exit(1);
  }
  return out;
}

void write_output_tables(SetWriter& w, double scale) {
  for (int t = 0; t < 3; ++t) {
    const std::size_t off = kOutputTables + kOutputTableStride * t;
    for (int i = 0; i < 8; ++i) {
      const double mag[4] = {kOwnMagnitude[i], kCrossMagnitude[i], kOwnMagnitude[i], kCrossMagnitude[i]};
      for (int c = 0; c < 4; ++c) {
        const double sign = kSigns[t][i][c] == '-' ? -1.0 : 1.0;
        w.f32(off + 4 * (4 * i + c), static_cast<float>(sign * mag[c] * scale));
      }
    }
    w.i32(off + 128, kLineDelay[t]);
    w.f32(off + 132, kLineGain);
  }
}

void write_room(SetWriter& w, int preset_index) {
  const Preset& p = kPresets[preset_index];
  const std::array<int, 16> loops = spread(p.loop_min, p.loop_max);
  const std::array<int, 16> allpasses = spread(p.allpass_min, p.allpass_max);
  const double t60 = p.t60 * p.t60_trim;
  const double t60_low = kLowT60Ratio * t60;
  const double kernel_mid = kernel_gain(kKernelNormHz);

  for (int g = 0; g < 16; ++g) {
    const int loop_rank = g < 8 ? 2 * g : 2 * (g - 8) + 1;
    const int allpass_rank = (5 * g) % 16;
    const int loop = loops[loop_rank];
    const int allpass = allpasses[allpass_rank];
    const double length = loop - 29 + allpass;
    const double mid_gain = std::pow(10.0, -3.0 * length / (t60 * kDesignRate));
    const double dc_gain = std::pow(10.0, -3.0 * length / (t60_low * kDesignRate));
    // The kernel passes DC a little above its 700 Hz gain; the low branch
    // adds what remains up to the DC target (never less than zero).
    const double kernel_dc = kernel_gain(0.0) / kernel_mid * mid_gain;
    const double low_branch = std::max(0.0, dc_gain - kernel_dc);  // = 2 r0 r2 / (1 - r1)

    std::array<float, 12> r{};
    r[0] = static_cast<float>(low_branch * (1.0 - kR1) / (2.0 * kR2));
    r[1] = kR1;
    r[2] = kR2;
    for (int i = 0; i < 7; ++i) r[3 + i] = static_cast<float>(kLoopKernel[i] / kernel_mid * mid_gain);
    r[10] = kR10;
    r[11] = p.r11;
    for (int i = 0; i < 12; ++i) w.f32(kGroups + 48 * g + 4 * i, r[i]);
    w.i32(kLoopRead + 4 * g, w2(g) - loop);
    w.i32(kAllpassRead + 4 * g, w1(g) - allpass);
  }
  for (int i = 0; i < 8; ++i) {
    w.i32(kCrossLeft + 4 * i, w0(i) - cross_delay_left(i));
    w.i32(kCrossRight + 4 * i, w0(8 + i) - cross_delay_right(i));
  }
  // The room hears the difference of the two inputs only: material common to
  // both (a centred voice) stays out of the generated channels.
  w.f32(kCrossMix, -1.0f);
  // First-order high shelf (unit gain at DC, pole at 0.3, x 1.6 at Nyquist):
  // it makes up for the loop filter's faster decay at high frequencies, so
  // that the room's long-term spectrum stays flat.
  constexpr double pole = 0.3, nyquist_gain = 1.6;
  const double b0 = ((1.0 - pole) + nyquist_gain * (1.0 + pole)) / 2.0;
  const double b1 = (1.0 - pole) - b0;
  w.f32(kInputFilter, static_cast<float>(b0));
  w.f32(kInputFilter + 4, static_cast<float>(b1));
  w.f32(kInputFilter + 8, static_cast<float>(-pole));
  write_output_tables(w, 1.0);
}

// Mean energy of the six room outputs for a unit impulse on the left feed,
// measured with the reverberator itself over 6 s.
double room_energy(const std::uint8_t* set_bytes) {
  arok::UpmixParameterSet set;
  arok::decode_upmix_parameter_set(std::span<const std::uint8_t, arok::kUpmixSetBytes>(set_bytes, arok::kUpmixSetBytes),
                                   set);
  auto room = std::make_unique<arok::RoomReverberator>();
  room->configure(set.room, {1, 2, 3});
  arok::RoomReverberator::Outputs out{};
  float l[32] = {}, r[32] = {};
  double e = 0.0;
  const std::uint32_t startup = room->startup_sub_blocks();
  for (std::uint32_t b = 0; b < startup + 6 * 48000 / 32; ++b) {
    l[0] = b == startup ? 1.0f : 0.0f;
    room->process(l, r, out);
    for (const auto& ch : out)
      for (float v : ch) e += static_cast<double>(v) * v;
  }
  return e / 6.0;
}

// -------------------------------------------------------------------- routing

// Synthesis gains. The direct tables have unit power for decorrelated white
// inputs and the room pairs unit power per output for a white difference
// signal of unit power; these gains set the levels (see the design rules).
constexpr float kSurroundDirect = 0.42f, kSurroundRoom = 0.0f;
constexpr float kHeightDirect = 0.32f, kHeightRoom = 0.016f;

void write_routing(SetWriter& w) {
  for (int k = 0; k < 3; ++k) {
    w.i32(kRouting + 4 * k, k + 1);       // front pair k -> tap table k + 1
    w.i32(kRouting + 12 + 4 * k, k + 1);  // rear pair k -> tap table k + 1
    w.i32(kRouting + 24 + 4 * k, k + 1);  // room pair k -> output table k
  }
  w.f32(kRouting + 36, 1.0f);         // w_side
  w.f32(kRouting + 40, 0.70710677f);  // w_cs
  w.f32(kRouting + 44, 1.0f);         // w_back
  // G0..G5 serve a stereo source, G6..G17 a surround source; every set holds
  // both halves. With a surround source the front and rear analyses add up
  // (decorrelated), so each takes half the power of a stereo source's direct part.
  const float half = kHeightDirect * 0.70710677f;
  const std::array<float, 18> gains = {
      kSurroundDirect,
      kSurroundRoom,
      kHeightDirect,
      kHeightRoom,
      kHeightDirect,
      kHeightRoom,
      half,
      half,
      kHeightRoom,
      half,
      half,
      kHeightRoom,
      half,
      half,
      kHeightRoom,
      half,
      half,
      kHeightRoom * 0.70710677f,
  };
  for (int i = 0; i < 18; ++i) w.f32(kRouting + 48 + 4 * i, gains[i]);
}

// -------------------------------------------------------------------- sets

// Butterworth high-pass (second order, bilinear transform at 48 kHz).
std::array<float, 5> prefilter() {
  const double k = std::tan(M_PI * kPrefilterHz / kDesignRate);
  const double q = 1.0 / std::sqrt(2.0);
  const double n = 1.0 / (1.0 + k / q + k * k);
  const double b0 = n, b1 = -2.0 * n, b2 = n;
  const double a1 = 2.0 * (k * k - 1.0) * n, a2 = (1.0 - k / q + k * k) * n;
  return {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2), static_cast<float>(a1),
          static_cast<float>(a2)};
}

struct TableDesigns {
  std::array<SideDesign, 2> table[4];  // stereo table 1, surround table 1, table 2, table 3
  double beta[4];
};

// Sides of the four tables (stereo table 1, surround table 1, table 2,
// table 3) in kDirectSides, and their opposite-input weights.
constexpr double kTableBeta[4] = {0.5, 0.5, 0.4, 0.4};

void write_table(SetWriter& w, int table_number, const std::array<SideDesign, 2>& sides, double beta) {
  const std::size_t off = kTapTables + kTapTableStride * static_cast<std::size_t>(table_number - 1);
  write_side(w, off, 0, true, sides[0], beta);
  write_side(w, off, 98, false, sides[1], beta);
}

void write_set(std::uint8_t* p, int group, int preset, const TableDesigns& d) {
  SetWriter w(p);
  w.u8(0, 0x01);
  w.f32(kFeedGains, 0.70794576f);
  w.f32(kFeedGains + 4, 0.70794576f);
  w.i32(kDirectStartup, group == 0 ? 74 : 112);
  const std::array<float, 5> pre = prefilter();
  for (int i = 0; i < 5; ++i) w.f32(kPrefilter + 4 * i, pre[i]);
  w.i32(kFeedDelay, 506);
  write_room(w, preset);
  // Normalise the room outputs (the sign patterns keep the pairs apart).
  write_output_tables(w, 1.0 / std::sqrt(room_energy(p)));
  write_table(w, 1, d.table[group], d.beta[group]);
  write_table(w, 2, d.table[2], d.beta[2]);
  write_table(w, 3, d.table[3], d.beta[3]);
  write_routing(w);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_upmix_params <output path>\n");
    return 2;
  }
  TableDesigns designs;
  for (int t = 0; t < 4; ++t) {
    designs.table[t] = {side(2 * t), side(2 * t + 1)};
    designs.beta[t] = kTableBeta[t];
  }
  std::vector<std::uint8_t> blob(kSetBytes * kSetCount, 0);
  for (int group = 0; group < 2; ++group)
    for (int preset = 0; preset < 4; ++preset)
      write_set(blob.data() + kSetBytes * static_cast<std::size_t>(4 * group + preset), group, preset, designs);

  const std::string path = argv[1];
  const std::string tmp = path + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "gen_upmix_params: cannot write %s\n", tmp.c_str());
    return 1;
  }
  const bool ok = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "gen_upmix_params: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
