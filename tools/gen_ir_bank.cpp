// gen_ir_bank <output path>
//
// Writes the binaural impulse-response bank that the program embeds: 2 HRTF
// sets x 4 rooms x 4 variants x 10 loudspeakers, stereo responses of 8192
// samples at 48 kHz, in the bank format read by src/binaural/ir_bank.h
// (80-byte header, entries of two ears interleaved in 32-sample blocks).
//
// Design
// ------
// Every response is a binaural room impulse response (BRIR) built from three
// parts, all in double precision and stored as float at the end:
//
//  1. Direct sound: the head-related impulse response (HRIR) of the
//     loudspeaker's direction. Directions (azimuth counter-clockwise from the
//     front, elevation up): FL/FR +-30/0, C 0/0, LS/RS +-110/0, HL/HR +-30/+35,
//     HLS/HRS +-110/+35. Both ears are advanced together so that the earlier
//     ear's onset (first sample reaching 5 % of that ear's peak) falls on
//     sample 0; the interaural delay is kept.
//       Set 0 ("HPv2"): the MIT KEMAR measurements shipped with libmysofa,
//       resampled to 48 kHz and interpolated between measured directions by
//       libmysofa.
//       Set 1 ("Generic2"): a spherical head (radius 8.75 cm, ears at +-90
//       degrees) with the one-pole/one-zero head-shadow filter and the
//       Woodworth-style arrival delay, plus five short pinna echoes whose
//       delays depend on azimuth and elevation. It lacks the measured pinna
//       and torso detail, so it sounds clearly different from set 0.
//     Each set is diffuse-field equalised: a minimum-phase filter undoes
//     the power response common to all directions (ear canal resonance,
//     measuring chain), within +-10 dB, so what remains is directional.
//  2. Early reflections: image sources of a shoebox room up to third order.
//     Each image arrives from its own direction (rendered with the same
//     equalised HRTF set), delayed by its extra path, attenuated by 1/distance and by the
//     wall reflection factor per bounce, and slightly low-passed per bounce.
//  3. Diffuse tail: noise with an exponential decay (RT60 per room), starting
//     after the first reflections with a short fade-in. Below ~400 Hz the two
//     ears share one noise (diffuse fields are coherent at low frequencies),
//     above it each ear has its own; the high band decays faster. The noise
//     differs per loudspeaker so summed channels do not comb-filter. Its
//     energy is set against the direct sound by a per-room direct-to-
//     reverberant ratio.
//
// Rooms (index = --room-preset):
//   0 HOME     5 x 4 x 2.6 m, speakers at 1.8 m, RT60 0.35 s, DRR +6 dB: short
//   1 CONCERT  40 x 25 x 15 m, speakers at 8 m, RT60 2.0 s, DRR -2 dB: long
//   2 LOUNGE   8 x 6 x 3.2 m, speakers at 2.5 m, RT60 0.6 s, DRR +3 dB
//   3 CINEMA   20 x 14 x 7 m, speakers at 5 m, RT60 1.0 s, DRR 0 dB: long
// With 8192 samples (171 ms) the long rooms are cut off while still
// decaying; the renderer fades the last 1024 samples out.
//
// LFE is a centred impulse low-passed at 120 Hz (second-order Butterworth)
// at the level of the centre's direct sound around 200-500 Hz, identical at
// both ears.
// Each (set, room) is scaled so that the centre response carries unit energy
// over both ears, which keeps the rooms and sets at similar loudness.
// Variants 1..3 repeat variant 0. Everything is deterministic (fixed seeds,
// no platform-dependent distributions), so every build writes the same bytes
// for the same libmysofa data.
#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;
constexpr int kLength = 8192;
constexpr int kChannels = 10;
constexpr int kVariants = 4;
constexpr int kRooms = 4;
constexpr int kBanks = 2;
constexpr double kSpeedOfSound = 343.0;

struct Speaker {
  std::uint32_t id;  // speaker-channel id
  double azimuth;    // degrees, counter-clockwise (left positive)
  double elevation;  // degrees, up positive
};
constexpr std::array<Speaker, kChannels> kSpeakers = {{
    {0, 30, 0}, {1, -30, 0}, {2, 0, 0}, {3, 0, 0}, {4, 110, 0}, {5, -110, 0},
    {9, 30, 35}, {10, -30, 35}, {13, 110, 35}, {14, -110, 35},
}};
constexpr int kLfeIndex = 3;
constexpr int kCentreIndex = 2;

struct Room {
  const char* name;
  double size[3];      // x (front), y (left), z (up), metres
  double listener[3];  // head position, facing +x
  double distance;     // loudspeaker distance
  double reflection;   // pressure reflection factor per bounce
  double rt60;         // seconds
  double drr_db;       // direct-to-reverberant energy ratio
  double tail_start;   // seconds
};
constexpr std::array<Room, kRooms> kRoomList = {{
    {"HOME", {5.0, 4.0, 2.6}, {2.8, 2.0, 1.2}, 1.8, 0.75, 0.35, 6.0, 0.010},
    {"CONCERT", {40.0, 25.0, 15.0}, {24.0, 12.5, 2.0}, 8.0, 0.85, 2.0, -2.0, 0.035},
    {"LOUNGE", {8.0, 6.0, 3.2}, {4.5, 3.0, 1.2}, 2.5, 0.8, 0.6, 3.0, 0.015},
    {"CINEMA", {20.0, 14.0, 7.0}, {12.0, 7.0, 2.0}, 5.0, 0.6, 1.0, 0.0, 0.025},
}};

struct Vec3 {
  double x, y, z;
};
Vec3 direction(double az_deg, double el_deg) {
  const double az = az_deg * kPi / 180.0, el = el_deg * kPi / 180.0;
  return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

struct Stereo {
  std::vector<double> ear[2];
};

// ---------------------------------------------------------------- HRTF sets
class HrtfSet {
 public:
  virtual ~HrtfSet() = default;
  // Response for a unit direction in head coordinates (x front, y left, z
  // up), with a common arrival delay before both ears.
  virtual Stereo get(const Vec3& dir) = 0;
};

class KemarSet : public HrtfSet {
 public:
  bool open(const char* path, std::string& error) {
    int err = 0;
    easy_ = mysofa_open(path, static_cast<float>(kRate), &filter_length_, &err);
    if (easy_ == nullptr || filter_length_ <= 0) {
      error = std::string("cannot open HRTF measurements ") + path + " (libmysofa error " + std::to_string(err) + ")";
      return false;
    }
    const float* p = easy_->hrtf->SourcePosition.values;
    radius_ = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
    if (!(radius_ > 0.0)) radius_ = 1.0;
    left_.resize(filter_length_);
    right_.resize(filter_length_);
    return true;
  }
  ~KemarSet() override {
    if (easy_ != nullptr) mysofa_close(easy_);
  }
  Stereo get(const Vec3& d) override {
    float delay_l = 0, delay_r = 0;
    mysofa_getfilter_float(easy_, float(d.x * radius_), float(d.y * radius_), float(d.z * radius_), left_.data(),
                           right_.data(), &delay_l, &delay_r);
    Stereo s;
    const float* src[2] = {left_.data(), right_.data()};
    const int shift[2] = {int(std::lround(delay_l * kRate)), int(std::lround(delay_r * kRate))};
    for (int e = 0; e < 2; ++e) {
      const int off = std::max(0, shift[e]);
      s.ear[e].assign(filter_length_ + off, 0.0);
      for (int i = 0; i < filter_length_; ++i) s.ear[e][i + off] = src[e][i];
    }
    return s;
  }

 private:
  MYSOFA_EASY* easy_ = nullptr;
  int filter_length_ = 0;
  double radius_ = 1.0;
  std::vector<float> left_, right_;
};

class SphericalHeadSet : public HrtfSet {
 public:
  Stereo get(const Vec3& d) override {
    constexpr double kRadius = 0.0875;
    constexpr double kEarAzimuth = 90.0;
    constexpr int kSize = 256;
    constexpr double kBase = 24.0;  // samples of common delay, leaves room for the sinc
    const double w0 = kSpeedOfSound / kRadius;
    const double k2 = 2.0 * kRate;
    Stereo s;
    for (int e = 0; e < 2; ++e) {
      const Vec3 ear = direction(e == 0 ? kEarAzimuth : -kEarAzimuth, 0.0);
      const double cosang = std::clamp(d.x * ear.x + d.y * ear.y + d.z * ear.z, -1.0, 1.0);
      const double theta = std::acos(cosang);  // 0: source on the ear's axis
      // Arrival relative to the head centre.
      const double delay_s = theta < kPi / 2 ? -kRadius / kSpeedOfSound * std::cos(theta)
                                             : kRadius / kSpeedOfSound * (theta - kPi / 2);
      const double delay = kBase + delay_s * kRate;
      // Pinna echoes: delays (in 44.1 kHz samples) from the ear-relative
      // azimuth and the elevation; halved strengths keep the notches mild.
      std::vector<double> x(kSize, 0.0);
      auto add_fractional = [&](double at, double gain) {
        const int centre = int(std::floor(at));
        for (int i = centre - 15; i <= centre + 16; ++i) {
          if (i < 0 || i >= kSize) continue;
          const double t = i - at;
          const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(kPi * t) / (kPi * t);
          const double win = 0.5 + 0.5 * std::cos(kPi * t / 16.5);
          x[i] += gain * sinc * win;
        }
      };
      add_fractional(delay, 1.0);
      const double az_ear = std::atan2(d.y * (e == 0 ? 1 : -1), d.x);  // toward the ear side positive
      const double el = std::asin(std::clamp(d.z, -1.0, 1.0));
      static constexpr double rho[5] = {0.5, -1.0, 0.5, -0.25, 0.25};
      static constexpr double A[5] = {1, 5, 5, 5, 5};
      static constexpr double B[5] = {2, 4, 7, 11, 13};
      static constexpr double D[5] = {1, 0.5, 0.5, 0.5, 0.5};
      for (int n = 0; n < 5; ++n) {
        const double tau = A[n] * std::cos(az_ear / 2) * std::sin(D[n] * (kPi / 2 - el)) + B[n];
        add_fractional(delay + tau * kRate / 44100.0, 0.5 * rho[n]);
      }
      // Head shadow: H(s) = (2 w0 + alpha s) / (2 w0 + s), bilinear transform.
      constexpr double kAlphaMin = 0.1, kThetaMin = 150.0 * kPi / 180.0;
      const double alpha = (1 + kAlphaMin / 2) + (1 - kAlphaMin / 2) * std::cos(theta / kThetaMin * kPi);
      const double b0 = (2 * w0 + alpha * k2) / (2 * w0 + k2);
      const double b1 = (2 * w0 - alpha * k2) / (2 * w0 + k2);
      const double a1 = (2 * w0 - k2) / (2 * w0 + k2);
      std::vector<double>& y = s.ear[e];
      y.assign(kSize, 0.0);
      double x1 = 0, y1 = 0;
      for (int i = 0; i < kSize; ++i) {
        y[i] = b0 * x[i] + b1 * x1 - a1 * y1;
        x1 = x[i];
        y1 = y[i];
      }
    }
    return s;
  }
};

// ---------------------------------------------------------------- helpers
int onset(const std::vector<double>& h) {
  double peak = 0;
  for (double v : h) peak = std::max(peak, std::abs(v));
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (std::abs(h[i]) >= 0.05 * peak) return int(i);
  }
  return 0;
}

// Adds h (advanced by `cut` samples) into out starting at `at`.
void add_at(std::vector<double>& out, const std::vector<double>& h, int at, int cut, double gain) {
  for (std::size_t m = 0; m < h.size(); ++m) {
    const long pos = long(at) + long(m) - cut;
    if (pos >= 0 && pos < long(out.size())) out[pos] += gain * h[m];
  }
}

// RBJ biquad low-pass (Q = 1/sqrt 2: Butterworth).
void lowpass(std::vector<double>& x, double cutoff) {
  const double w = 2 * kPi * cutoff / kRate, q = 1 / std::sqrt(2.0);
  const double alpha = std::sin(w) / (2 * q), cw = std::cos(w);
  const double a0 = 1 + alpha;
  const double b0 = (1 - cw) / 2 / a0, b1 = (1 - cw) / a0, b2 = b0;
  const double a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    v = y;
  }
}

// |H(f)| of a response.
double magnitude_at(const std::vector<double>& h, double f) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double w = 2 * kPi * f * double(i) / kRate;
    re += h[i] * std::cos(w);
    im -= h[i] * std::sin(w);
  }
  return std::sqrt(re * re + im * im);
}

double energy(const std::vector<double>& h) {
  double e = 0;
  for (double v : h) e += v * v;
  return e;
}

// In-place radix-2 complex FFT (n a power of two); inverse without 1/n.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / double(len) * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= wl) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Diffuse-field equaliser of an HRTF set: the inverse of the set's average
// power response over directions all around the head, smoothed to about a
// third of an octave, limited to +-10 dB around its 200 Hz - 4 kHz level,
// as a minimum-phase FIR (real cepstrum). Raw head responses carry the ear
// canal resonance and the measuring system's colour for every direction
// alike; taking the common part out leaves the directional cues and a
// roughly neutral timbre.
std::vector<double> diffuse_field_eq(HrtfSet& set) {
  constexpr std::size_t kN = 4096;
  constexpr std::size_t kTaps = 512;
  std::vector<double> power(kN / 2 + 1, 0.0);
  int count = 0;
  for (int el = -30; el <= 90; el += 30) {
    for (int az = 0; az < 360; az += (el == 90 ? 360 : 30)) {
      const Stereo h = set.get(direction(az, el));
      for (const auto& ear : h.ear) {
        std::vector<std::complex<double>> x(kN);
        for (std::size_t i = 0; i < ear.size() && i < kN; ++i) x[i] = ear[i];
        fft(x, false);
        for (std::size_t k = 0; k <= kN / 2; ++k) power[k] += std::norm(x[k]);
        ++count;
      }
    }
  }
  std::vector<double> smooth(kN / 2 + 1);
  for (std::size_t k = 0; k <= kN / 2; ++k) {
    const std::size_t w = std::max<std::size_t>(1, k / 8);
    double sum = 0;
    std::size_t m = 0;
    for (std::size_t j = (k > w ? k - w : 0); j <= std::min(kN / 2, k + w); ++j, ++m) sum += power[j];
    smooth[k] = sum / double(m) / count;
  }
  auto bin = [](double f) { return std::size_t(f / kRate * kN + 0.5); };
  double ref = 0;
  for (std::size_t k = bin(200); k <= bin(4000); ++k) ref += 0.5 * std::log(smooth[k]);
  ref /= double(bin(4000) - bin(200) + 1);
  // Log magnitude of the inverse, limited, on the full circle.
  std::vector<std::complex<double>> c(kN);
  for (std::size_t k = 0; k <= kN / 2; ++k) {
    const double l = std::clamp(ref - 0.5 * std::log(std::max(smooth[k], 1e-30)), -std::log(3.1623), std::log(3.1623));
    c[k] = l;
    if (k > 0 && k < kN / 2) c[kN - k] = l;
  }
  fft(c, true);  // real cepstrum (times kN)
  for (std::size_t n = 0; n < kN; ++n) {
    double v = c[n].real() / kN;
    if (n > 0 && n < kN / 2) v *= 2;
    else if (n > kN / 2) v = 0;
    c[n] = v;
  }
  fft(c, false);
  for (auto& v : c) v = std::exp(v);
  fft(c, true);
  std::vector<double> eq(kTaps);
  for (std::size_t n = 0; n < kTaps; ++n) {
    const double fade = n < kTaps / 2 ? 1.0 : 0.5 + 0.5 * std::cos(kPi * double(n - kTaps / 2) / double(kTaps / 2));
    eq[n] = c[n].real() / kN * fade;
  }
  return eq;
}

// Causal convolution of x with h, truncated to x's length unless `full`.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h, bool full = false) {
  std::size_t n = 1;
  while (n < x.size() + h.size()) n <<= 1;
  std::vector<std::complex<double>> a(n), b(n);
  for (std::size_t i = 0; i < x.size(); ++i) a[i] = x[i];
  for (std::size_t i = 0; i < h.size(); ++i) b[i] = h[i];
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < n; ++i) a[i] *= b[i];
  fft(a, true);
  std::vector<double> y(full ? x.size() + h.size() - 1 : x.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = a[i].real() / double(n);
  return y;
}

// Deterministic uniform noise in [-1, 1): mt19937_64 is fully specified,
// unlike the standard distributions.
struct Noise {
  explicit Noise(std::uint64_t seed) : g(seed) {}
  double next() { return double(g() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }
  std::mt19937_64 g;
};

// ---------------------------------------------------------------- one BRIR
Stereo make_brir(HrtfSet& set, const std::vector<double>& eq, const Room& room, const Speaker& sp, int speaker_index,
                 int room_index) {
  Stereo out;
  for (auto& e : out.ear) e.assign(kLength, 0.0);

  const Vec3 dir = direction(sp.azimuth, sp.elevation);
  const Stereo direct = set.get(dir);
  const int cut = std::min(onset(direct.ear[0]), onset(direct.ear[1]));
  for (int e = 0; e < 2; ++e) add_at(out.ear[e], direct.ear[e], 0, cut, 1.0);
  double direct_energy = 0;
  for (const auto& e : direct.ear) direct_energy += energy(convolve(e, eq, true));

  // Image sources of the shoebox, up to three bounces.
  const Vec3 src = {room.listener[0] + room.distance * dir.x, room.listener[1] + room.distance * dir.y,
                    room.listener[2] + room.distance * dir.z};
  const double s[3] = {src.x, src.y, src.z};
  for (int ax = -2; ax <= 2; ++ax)
    for (int ux = 0; ux <= 1; ++ux)
      for (int ay = -2; ay <= 2; ++ay)
        for (int uy = 0; uy <= 1; ++uy)
          for (int az = -2; az <= 2; ++az)
            for (int uz = 0; uz <= 1; ++uz) {
              const int a[3] = {ax, ay, az}, u[3] = {ux, uy, uz};
              int order = 0;
              double img[3];
              for (int k = 0; k < 3; ++k) {
                img[k] = 2.0 * a[k] * room.size[k] + (1 - 2 * u[k]) * s[k];
                order += std::abs(a[k]) + std::abs(a[k] - u[k]);
              }
              if (order == 0 || order > 3) continue;
              const Vec3 rel = {img[0] - room.listener[0], img[1] - room.listener[1], img[2] - room.listener[2]};
              const double dist = std::sqrt(rel.x * rel.x + rel.y * rel.y + rel.z * rel.z);
              const int at = int(std::lround((dist - room.distance) / kSpeedOfSound * kRate));
              if (at <= 0 || at >= kLength) continue;
              const double gain = std::pow(room.reflection, order) * room.distance / dist;
              Stereo h = set.get({rel.x / dist, rel.y / dist, rel.z / dist});
              for (int e = 0; e < 2; ++e) {
                // Walls absorb more at high frequencies: a gentle smoothing per bounce.
                for (int b = 1; b < order; ++b) {
                  std::vector<double>& v = h.ear[e];
                  double prev = 0;
                  for (std::size_t i = 0; i < v.size(); ++i) {
                    const double next = i + 1 < v.size() ? v[i + 1] : 0.0;
                    const double cur = v[i];
                    v[i] = 0.25 * prev + 0.5 * cur + 0.25 * next;
                    prev = cur;
                  }
                }
                add_at(out.ear[e], h.ear[e], at, cut, gain);
              }
            }

  // Equalise direct sound and reflections; the causal filter may leave a
  // few near-silent samples before the onset, so realign.
  for (auto& e : out.ear) e = convolve(e, eq);
  const int lead = std::min(onset(out.ear[0]), onset(out.ear[1]));
  for (auto& e : out.ear) {
    e.erase(e.begin(), e.begin() + lead);
    e.resize(kLength, 0.0);
  }

  // Diffuse tail.
  Noise common(0x9e3779b97f4a7c15ULL ^ (std::uint64_t(room_index) << 32) ^ std::uint64_t(speaker_index * 7919 + 1));
  Noise own[2] = {Noise(0xc2b2ae3d27d4eb4fULL + room_index * 131 + speaker_index * 17),
                  Noise(0x165667b19e3779f9ULL + room_index * 137 + speaker_index * 19)};
  const int start = int(room.tail_start * kRate);
  const int ramp = start;
  const double low_decay = 6.907755278982137 / (room.rt60 * kRate);  // ln(1000): 60 dB
  const double high_decay = low_decay / 0.6;
  const double lp = std::exp(-2 * kPi * 400.0 / kRate);  // one-pole split at ~400 Hz
  Stereo tail;
  for (auto& e : tail.ear) e.assign(kLength, 0.0);
  double low_state = 0, own_low[2] = {0, 0};
  for (int i = 0; i < kLength; ++i) {
    const double c = common.next();
    low_state = (1 - lp) * c + lp * low_state;
    for (int e = 0; e < 2; ++e) {
      const double n = own[e].next();
      own_low[e] = (1 - lp) * n + lp * own_low[e];
      const double high = n - own_low[e];
      if (i < start) continue;
      const double fade = i < start + ramp ? std::pow(std::sin(0.5 * kPi * (i - start) / ramp), 2) : 1.0;
      tail.ear[e][i] = fade * (2.0 * low_state * std::exp(-low_decay * i) + high * std::exp(-high_decay * i));
    }
  }
  const double tail_energy = energy(tail.ear[0]) + energy(tail.ear[1]);
  const double tail_gain = std::sqrt(direct_energy * std::pow(10.0, -room.drr_db / 10.0) / tail_energy);
  for (int e = 0; e < 2; ++e)
    for (int i = 0; i < kLength; ++i) out.ear[e][i] += tail_gain * tail.ear[e][i];
  return out;
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_ir_bank <output path>\n");
    return 2;
  }
  KemarSet kemar;
  std::string error;
  if (!kemar.open(AROK_KEMAR_SOFA, error)) {
    std::fprintf(stderr, "gen_ir_bank: %s\n", error.c_str());
    return 1;
  }
  SphericalHeadSet sphere;
  HrtfSet* sets[kBanks] = {&kemar, &sphere};

  constexpr std::size_t kEntryFloats = 2 * std::size_t{kLength};
  constexpr std::size_t kTotal = 80 + std::size_t{kBanks} * kRooms * kVariants * kChannels * kEntryFloats * 4;
  static_assert(kTotal == 20971600);
  std::vector<std::uint8_t> blob(kTotal, 0);
  std::memcpy(blob.data(), "KOROHPIR", 8);
  put_u32(blob, 8, 1);
  put_u32(blob, 12, kRate);
  put_u32(blob, 16, kLength);
  put_u32(blob, 20, kChannels);
  put_u32(blob, 24, kVariants);
  put_u32(blob, 28, kRooms);
  put_u32(blob, 32, kBanks);
  std::uint32_t mask = 0;
  for (int c = 0; c < kChannels; ++c) {
    mask |= 1u << kSpeakers[c].id;
    put_u32(blob, 40 + 4 * c, kSpeakers[c].id);
  }
  put_u32(blob, 36, mask);

  for (int b = 0; b < kBanks; ++b) {
    const std::vector<double> eq = diffuse_field_eq(*sets[b]);
    for (int r = 0; r < kRooms; ++r) {
      std::array<Stereo, kChannels> brirs;
      for (int c = 0; c < kChannels; ++c) {
        if (c == kLfeIndex) continue;
        brirs[c] = make_brir(*sets[b], eq, kRoomList[r], kSpeakers[c], c, r);
      }
      // LFE: a centred impulse through the 120 Hz low-pass, at the level of
      // the centre loudspeaker's direct sound in its flat 200-500 Hz region
      // (measured responses are unreliable further down, and the room's
      // low-frequency modes would make a single frequency a poor reference).
      const std::vector<double> front = convolve(sets[b]->get(direction(0.0, 0.0)).ear[0], eq, true);
      double lf = 0;
      for (int k = 0; k < 7; ++k) lf += magnitude_at(front, 200.0 + 50.0 * k) / 7;
      for (auto& e : brirs[kLfeIndex].ear) {
        e.assign(kLength, 0.0);
        e[0] = lf;
        lowpass(e, 120.0);
      }
      const double centre = energy(brirs[kCentreIndex].ear[0]) + energy(brirs[kCentreIndex].ear[1]);
      const double scale = 1.0 / std::sqrt(centre);
      for (int v = 0; v < kVariants; ++v) {
        for (int c = 0; c < kChannels; ++c) {
          const std::size_t e = ((std::size_t(b) * kRooms + r) * kVariants + v) * kChannels + c;
          const std::size_t base = 80 + e * kEntryFloats * 4;
          for (int ear = 0; ear < 2; ++ear) {
            for (int j = 0; j < kLength; ++j) {
              const std::size_t f = std::size_t{64} * (j / 32) + std::size_t{32} * ear + (j % 32);
              const float x = float(brirs[c].ear[ear][j] * scale);
              std::uint32_t u;
              std::memcpy(&u, &x, 4);
              put_u32(blob, base + f * 4, u);
            }
          }
        }
      }
    }
  }

  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gen_ir_bank: cannot create %s\n", argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "gen_ir_bank: cannot write %s\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
