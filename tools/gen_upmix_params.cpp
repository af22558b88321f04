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
// Design rules (everything not fixed by the format's reference values):
//
// Direct taps. A tap offset o reads the pre-filtered left input 7,616 - o
// samples back when o >= 3,840 and the right input 3,808 - o samples back when
// o < 3,808. Every tap of every table reads between 69 and 3,200 samples back
// (offsets 608..7,547; both ends are used), so the direct part of a generated
// channel never contains the undelayed source: the fronts and the generated
// channels stay decorrelated at lag 0 even for strongly correlated material.
// Each side of a table is a few "main" taps that set the character, followed
// by a diffuse tail of sparse taps with random sign whose magnitudes fall off
// exponentially (time constant 900 samples, ~19 ms at 48 kHz) and whose delays
// spread up to 3,200 samples, like early reflections. The tail energy is
// normalised per table so that, with the synthesis gains, a generated channel
// carries about the source level. The right side of a table mirrors the left
// (own and opposite input swapped) but with its own delays, gains and tail, so
// left and right generated channels differ.
//   table 1 (stereo group): surround feed. Own input 74 (right side 69)
//     samples back as the main tap, 66 non-zero taps per side.
//   table 1 (surround group): HC/T feed from a bed. Both inputs equally at
//     111..174 samples back, 48 non-zero taps per side.
//   table 2 (both groups): height feed; both inputs equally at 138 back.
//   table 3 (both groups): rear-height feed; own side favoured at 218 back.
// Tables 2 and 3 are the same in all sets; table 1 depends on the group only.
//
// Room groups. Group g writes its output at W0(g) = 148 + 5,528 g, its allpass
// input at W1 = W0 + 1,248 and its allpass output at W2 = W0 + 5,396; the loop
// reads N(g) = W2 - loop distance, the allpass reads M(g) = W1 - allpass delay,
// the cross taps read W0 - 64. Per preset the 16 loop distances and 16 allpass
// delays are spread geometrically over the preset's range (HOME 502..949 and
// 75..134, CONCERT and CINEMA 854..1,542 and 284..546, LOUNGE 2,147..4,051 and
// 657..1,211), rounded to values prime to 6 except at the ends. Left groups
// (0..7) take the even ranks and right groups (8..15) the odd ranks, so the two
// halves never share a delay; allpass ranks are permuted (5 g mod 16) so loop
// and allpass lengths do not grow together.
//   The loop of a group has the effective length L = loop distance - 29 +
// allpass delay (samples, at 48 kHz). Its seven-tap filter r3..r9 is one fixed
// symmetric low-pass shape scaled to the mid-band pass gain
// 10^(-3 L / (T60 x 48,000)), so every group decays 60 dB in T60 seconds. The
// one-pole branch (r1 = 1 - 1/102.4, r2 = 1 - r1) adds a narrow low-frequency
// lift: r0 is set so that the loop gain at DC, r3 + ... + r9 + 2 r0 r2 /
// (1 - r1), equals 10^(-3 L / (T60low x 48,000)) with T60low = min(4 T60,
// T60 + 1.5 s), which is always below 1. r10 = 0.618... for every allpass;
// r11 (allpass signal into the group output) is 1 for LOUNGE only.
//   T60 (mid band): HOME 0.5 s, CINEMA 0.8 s, LOUNGE 1.0 s, CONCERT 1.8 s; with
// the long LOUNGE loops and its allpass feeding the output, the audible decay
// orders HOME < CINEMA < LOUNGE < CONCERT.
// Output tables. All three tables of a set share one magnitude pattern
// (|T[4i+2]| = |T[4i]|, |T[4i+3]| = |T[4i+1]|, growing with i) and differ only
// by their sign patterns, which make the three room pairs mutually
// decorrelated. HOME uses the reference magnitudes; CONCERT and CINEMA scale
// them so that their steady-state room level for a white-noise feed matches
// HOME within 0.5 dB (measured with the reverberator); LOUNGE maps them
// linearly onto 0.0305..0.0369, which compensates its strongly damped loops.
// Line delays D = 393, 147, 673 and gout = +2 dB for every preset.
//
// The generator is deterministic: the diffuse tails come from a fixed-seed
// generator, so every build embeds the same bytes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

constexpr int kHistory = 7616;        // direct history ring (left half + right half)
constexpr int kRightBase = 3808;      // right samples live half a ring further on
constexpr int kMinDelay = 69;
constexpr int kMaxDelay = 3200;
constexpr double kDesignRate = 48000.0;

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

// splitmix64: a fixed, platform-independent sequence.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t s_;
};

// ---------------------------------------------------------------- direct taps

struct Tap {
  bool own;      // own-side input (left input for a left side)
  int delay;     // samples back
  double gain;
};

struct TailDesign {
  int count;          // number of diffuse taps
  int first_delay;    // delay of the earliest diffuse tap
  int last_delay;     // delay of the latest diffuse tap
  double energy;      // sum of squared tail gains
  std::uint64_t seed;
  bool last_opposite = false;  // force the last tap onto the opposite input
};

bool taken(const std::vector<Tap>& taps, bool own, int delay) {
  for (const Tap& t : taps)
    if (t.own == own && t.delay == delay) return true;
  return false;
}

std::vector<Tap> make_side(std::vector<Tap> mains, const TailDesign& d) {
  Rng rng(d.seed);
  std::vector<Tap> tail;
  const double span = d.last_delay - d.first_delay;
  int previous = d.first_delay - 1;
  for (int i = 0; i < d.count; ++i) {
    const bool last = i == d.count - 1;
    // Spread the delays with a slight bias towards later reflections.
    const double pos = (i + 0.2 + 0.6 * rng.uniform()) / d.count;
    int delay = last ? d.last_delay : d.first_delay + static_cast<int>(std::lround(span * std::pow(pos, 1.15)));
    if (delay <= previous) delay = previous + 1;
    bool own = rng.uniform() < 0.5;
    if (last && d.last_opposite) own = false;
    while (taken(mains, own, delay) || taken(tail, own, delay)) ++delay;
    previous = delay;
    const double envelope = std::exp(-(delay - d.first_delay) / 900.0);
    const double magnitude = envelope * (0.55 + 0.45 * rng.uniform());
    const double sign = rng.uniform() < 0.5 ? -1.0 : 1.0;
    tail.push_back({own, delay, sign * magnitude});
  }
  double e = 0.0;
  for (const Tap& t : tail) e += t.gain * t.gain;
  const double scale = e > 0.0 ? std::sqrt(d.energy / e) : 0.0;
  for (Tap& t : tail) {
    t.gain *= scale;
    mains.push_back(t);
  }
  return mains;
}

// Writes one side (98 taps) of a tap table. `left_side` decides which input is
// the side's own input.
void write_side(SetWriter& w, std::size_t table_off, int first_tap, bool left_side, const std::vector<Tap>& taps) {
  if (taps.size() > 98) {
    std::fprintf(stderr, "gen_upmix_params: too many taps\n");
    std::exit(1);
  }
  std::int32_t last_offset = 7547;
  for (std::size_t i = 0; i < 98; ++i) {
    std::int32_t offset = last_offset;
    float gain = 0.0f;
    if (i < taps.size()) {
      const Tap& t = taps[i];
      if (t.delay < kMinDelay || t.delay > kMaxDelay) {
        std::fprintf(stderr, "gen_upmix_params: tap delay out of range\n");
        std::exit(1);
      }
      const bool reads_left = left_side ? t.own : !t.own;
      offset = reads_left ? kHistory - t.delay : kRightBase - t.delay;
      gain = static_cast<float>(t.gain);
      last_offset = offset;
    }
    const std::size_t off = table_off + 8 * (first_tap + i);
    w.i32(off, offset);
    w.f32(off + 4, gain);
  }
}

struct TableDesign {
  std::vector<Tap> left;
  std::vector<Tap> right;
};

TableDesign stereo_table1() {
  // Own input 74 back, a second own reflection and a weak opposite one; the
  // right side mirrors it with slightly different delays and gains.
  TableDesign t;
  t.left = make_side({{true, 74, 0.559114}, {true, 203, 0.225165}, {false, 290, 0.127644}},
                     {63, 330, kMaxDelay, 0.24, 0x5EED0001, true});
  t.right = make_side({{true, 69, 0.559114}, {true, 203, 0.209652}, {false, 170, 0.115213}, {false, 69, 0.071}},
                      {62, 310, 3180, 0.24, 0x5EED0002});
  return t;
}

TableDesign surround_table1() {
  // Centre-like feeds for HC (left side) and T (right side) from a bed pair.
  TableDesign t;
  t.left = make_side({{true, 111, 0.46}, {false, 117, 0.46}, {true, 174, -0.21}, {false, 166, -0.21}},
                     {44, 230, 3100, 0.15, 0x5EED0011});
  t.right = make_side({{true, 113, 0.46}, {false, 121, 0.46}, {true, 170, -0.21}, {false, 161, -0.21}},
                      {44, 236, 3060, 0.15, 0x5EED0012});
  return t;
}

TableDesign table2() {
  // Height feed: both inputs equally, 138 samples back, on both sides.
  TableDesign t;
  t.left = make_side({{true, 138, 0.834642}, {false, 138, 0.834642}}, {30, 260, 2900, 0.09, 0x5EED0021});
  t.right = make_side({{true, 138, 0.834642}, {false, 138, 0.834642}}, {30, 268, 2860, 0.09, 0x5EED0022});
  return t;
}

TableDesign table3() {
  // Rear-height feed: own side favoured, 218 samples back.
  TableDesign t;
  t.left = make_side({{true, 218, 0.701455}, {false, 218, 0.496004}}, {30, 340, 3000, 0.12, 0x5EED0031});
  t.right = make_side({{true, 218, 0.701455}, {false, 218, 0.496004}}, {30, 352, 2980, 0.12, 0x5EED0032});
  return t;
}

void write_table(SetWriter& w, int table_number, const TableDesign& t) {
  const std::size_t off = kTapTables + kTapTableStride * static_cast<std::size_t>(table_number - 1);
  write_side(w, off, 0, true, t.left);
  write_side(w, off, 98, false, t.right);
}

// ----------------------------------------------------------------------- room

struct Preset {
  int loop_min, loop_max;        // W2(g) - N(g)
  int allpass_min, allpass_max;  // W1(g) - M(g)
  double t60;                    // mid-band reverberation time, seconds
  float r11;
  double magnitude_scale;        // scale of the reference output magnitudes (0 = LOUNGE mapping)
};

// HOME, CONCERT, LOUNGE, CINEMA.
const std::array<Preset, 4> kPresets = {{
    {502, 949, 75, 134, 0.5, 0.0f, 1.0},
    {854, 1542, 284, 546, 1.8, 0.0f, 0.787},
    {2147, 4051, 657, 1211, 1.0, 1.0f, 0.0},
    {854, 1542, 284, 546, 0.8, 0.0f, 1.133},
}};

constexpr float kR1 = 0.990234375f;         // 1 - 1/102.4
constexpr float kR2 = 0.009765625f;         // 1 - r1
constexpr float kR10 = 0.6180419921875f;    // allpass coefficient

// Reference seven-tap loop filter (HOME, group 0); its shape serves every group.
constexpr std::array<double, 7> kLoopKernel = {0.013543710, 0.039878339, 0.067692377, 0.611854076,
                                               0.067692377, 0.039878339, 0.013543710};

// Reference output magnitudes |T[4i]| and |T[4i+1]| (HOME).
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
      if (prime_to_six(n + step)) { best = n + step; break; }
      if (prime_to_six(n - step)) { best = n - step; break; }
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

void write_room(SetWriter& w, int preset_index) {
  const Preset& p = kPresets[preset_index];
  const std::array<int, 16> loops = spread(p.loop_min, p.loop_max);
  const std::array<int, 16> allpasses = spread(p.allpass_min, p.allpass_max);
  const double t60_low = std::min(4.0 * p.t60, p.t60 + 1.5);
  double kernel_sum = 0.0;
  for (double k : kLoopKernel) kernel_sum += k;

  for (int g = 0; g < 16; ++g) {
    const int loop_rank = g < 8 ? 2 * g : 2 * (g - 8) + 1;
    const int allpass_rank = (5 * g) % 16;
    const int loop = loops[loop_rank];
    const int allpass = allpasses[allpass_rank];
    const double length = loop - 29 + allpass;
    const double mid_gain = std::pow(10.0, -3.0 * length / (p.t60 * kDesignRate));
    const double dc_gain = std::pow(10.0, -3.0 * length / (t60_low * kDesignRate));
    const double low_branch = dc_gain - mid_gain;  // = 2 r0 r2 / (1 - r1)

    std::array<float, 12> r{};
    r[0] = static_cast<float>(low_branch * (1.0 - kR1) / (2.0 * kR2));
    r[1] = kR1;
    r[2] = kR2;
    for (int i = 0; i < 7; ++i) r[3 + i] = static_cast<float>(kLoopKernel[i] / kernel_sum * mid_gain);
    r[10] = kR10;
    r[11] = p.r11;
    if (preset_index == 0 && g == 0) {
      // The reference group (its values are what the rule above gives for
      // L = 548 and T60 = 0.5 s, kept exact).
      r[0] = 0.053626329f;
      for (int i = 0; i < 7; ++i) r[3 + i] = static_cast<float>(kLoopKernel[i]);
    }
    for (int i = 0; i < 12; ++i) w.f32(kGroups + 48 * g + 4 * i, r[i]);
    w.i32(kLoopRead + 4 * g, w2(g) - loop);
    w.i32(kAllpassRead + 4 * g, w1(g) - allpass);
  }
  for (int i = 0; i < 8; ++i) {
    w.i32(kCrossLeft + 4 * i, w0(i) - 64);
    w.i32(kCrossRight + 4 * i, w0(8 + i) - 64);
  }
  w.f32(kCrossMix, 1.0f);
  w.f32(kInputFilter, 0.34365922f);
  w.f32(kInputFilter + 4, 0.34365922f);
  w.f32(kInputFilter + 8, -0.31268156f);

  // Output-table magnitudes of this preset.
  std::array<double, 8> own{}, cross{};
  const double lo = kOwnMagnitude[0], hi = kCrossMagnitude[7];
  for (int i = 0; i < 8; ++i) {
    if (p.magnitude_scale > 0.0) {
      own[i] = kOwnMagnitude[i] * p.magnitude_scale;
      cross[i] = kCrossMagnitude[i] * p.magnitude_scale;
    } else {
      own[i] = 0.0305 + (kOwnMagnitude[i] - lo) / (hi - lo) * (0.0369 - 0.0305);
      cross[i] = 0.0305 + (kCrossMagnitude[i] - lo) / (hi - lo) * (0.0369 - 0.0305);
    }
  }
  for (int t = 0; t < 3; ++t) {
    const std::size_t off = kOutputTables + kOutputTableStride * t;
    for (int i = 0; i < 8; ++i) {
      const double mag[4] = {own[i], cross[i], own[i], cross[i]};
      for (int c = 0; c < 4; ++c) {
        const double sign = kSigns[t][i][c] == '-' ? -1.0 : 1.0;
        w.f32(off + 4 * (4 * i + c), static_cast<float>(sign * mag[c]));
      }
    }
    w.i32(off + 128, kLineDelay[t]);
    w.f32(off + 132, kLineGain);
  }
}

// -------------------------------------------------------------------- routing

void write_routing(SetWriter& w) {
  for (int k = 0; k < 3; ++k) {
    w.i32(kRouting + 4 * k, k + 1);        // front pair k -> tap table k + 1
    w.i32(kRouting + 12 + 4 * k, k + 1);   // rear pair k -> tap table k + 1
    w.i32(kRouting + 24 + 4 * k, k + 1);   // room pair k -> output table k
  }
  w.f32(kRouting + 36, 1.0f);         // w_side
  w.f32(kRouting + 40, 0.70710677f);  // w_cs
  w.f32(kRouting + 44, 1.0f);         // w_back
  // G0..G5 serve a stereo source, G6..G17 a surround source; every set holds
  // both halves.
  const std::array<float, 18> gains = {
      1.1220185f, 1.0219232f, 1.1220185f, 1.1220185f, 1.1220185f, 1.084919f,
      1.1220185f, 1.1220185f, 1.0219232f, 1.0219232f, 1.084919f,  1.0497475f,
      1.1220185f, 1.084919f,  1.1220185f, 1.1220185f, 1.0f,       1.1220185f,
  };
  for (int i = 0; i < 18; ++i) w.f32(kRouting + 48 + 4 * i, gains[i]);
}

void write_set(std::uint8_t* p, int group, int preset) {
  SetWriter w(p);
  w.u8(0, 0x01);
  w.f32(kFeedGains, 0.70794576f);
  w.f32(kFeedGains + 4, 0.70794576f);
  w.i32(kDirectStartup, group == 0 ? 74 : 112);
  const float prefilter[5] = {0.92894703f, -0.51150596f, 0.40768254f, -0.51150596f, 0.33662954f};
  for (int i = 0; i < 5; ++i) w.f32(kPrefilter + 4 * i, prefilter[i]);
  w.i32(kFeedDelay, 506);
  write_room(w, preset);
  write_table(w, 1, group == 0 ? stereo_table1() : surround_table1());
  write_table(w, 2, table2());
  write_table(w, 3, table3());
  write_routing(w);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_upmix_params <output path>\n");
    return 2;
  }
  std::vector<std::uint8_t> blob(kSetBytes * kSetCount, 0);
  for (int group = 0; group < 2; ++group)
    for (int preset = 0; preset < 4; ++preset)
      write_set(blob.data() + kSetBytes * static_cast<std::size_t>(4 * group + preset), group, preset);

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
