// gen_ir_bank <output path>
// gen_ir_bank --measured <output path>
//
// Writes the binaural impulse-response bank that the program embeds: 2 HRTF
// sets x 4 rooms x 4 variants x 10 loudspeakers, stereo responses of 8192
// samples at 48 kHz, in the bank format read by src/binaural/ir_bank.h
// (80-byte header, entries of two ears interleaved in 32-sample blocks).
// With --measured it writes instead the measured head responses it starts
// from, for the sound-quality tool (tools/soundq/binaural.py).
//
// The design rules, the goals they serve and the figures measured against
// them are in gen_ir_bank.md beside this file. In short, every response is
// direct sound + image-source reflections + a diffuse tail, from one HRTF
// set (0: the MIT KEMAR measurements shipped with libmysofa, interpolated
// with time alignment; 1: the same set smoothed into a generic one),
// diffuse-field equalised, flattened in tonal balance per room, high-passed
// at 15 Hz, faded out by 139 ms, and scaled to equal loudness per preset.
// Everything is deterministic (fixed seeds, no platform-dependent
// distributions), so every build writes the same bytes for the same
// libmysofa data.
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
constexpr int kHrir = 1024;        // working length of one head response
constexpr int kPre = 64;           // leading zeros: room to advance a response when aligning
constexpr int kDirectWindow = 96;  // 2 ms from the onset: what counts as direct sound
constexpr int kFadeStart = 3072;   // every response is faded out from here...
constexpr int kFadeEnd = 6656;     // ...to zero here, before the renderer's own fade

struct Speaker {
  std::uint32_t id;  // speaker-channel id
  double azimuth;    // degrees, counter-clockwise (left positive)
  double elevation;  // degrees, up positive
};
constexpr std::array<Speaker, kChannels> kSpeakers = {{
    {0, 30, 0},
    {1, -30, 0},
    {2, 0, 0},
    {3, 0, 0},
    {4, 110, 0},
    {5, -110, 0},
    {9, 30, 35},
    {10, -30, 35},
    {13, 110, 35},
    {14, -110, 35},
}};
constexpr int kLfeIndex = 3;
constexpr int kCentreIndex = 2;
constexpr int kLsIndex = 4;
constexpr int kRsIndex = 5;

struct Room {
  const char* name;
  double size[3];      // x (front), y (left), z (up), metres
  double listener[3];  // head position, facing +x
  double distance;     // loudspeaker distance
  double reflection;   // pressure reflection factor per bounce
  double rt60;         // seconds, below the 2 kHz split; above it the tail decays 1.6x faster
  double drr_db;       // direct-to-reverberant energy ratio
  double tail_start;   // seconds
};
constexpr std::array<Room, kRooms> kRoomList = {{
    {"HOME", {5.0, 4.0, 2.8}, {2.8, 2.0, 1.1}, 1.8, 0.7, 0.35, 6.0, 0.010},
    {"CONCERT", {40.0, 25.0, 15.0}, {24.0, 12.5, 4.0}, 8.0, 0.8, 2.0, -2.0, 0.035},
    {"LOUNGE", {8.0, 6.0, 3.2}, {4.5, 3.0, 1.2}, 2.5, 0.75, 0.6, 3.0, 0.015},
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

double energy(const std::vector<double>& h) {
  double e = 0;
  for (double v : h) e += v * v;
  return e;
}

// In-place radix-2 complex FFT (n a power of two); inverse without 1/n.
// The products are written out in real arithmetic: std::complex's operator*
// checks every product for NaN and calls a library routine on it, which made
// this loop most of the generator's run time. For finite values the results
// are the same to the bit, and so is the bank. The twiddles of a stage come
// from the same running product as before, computed once per stage instead
// of once per block.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<double> wr(n / 2 + 1), wi(n / 2 + 1);
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / double(len) * (inverse ? 1 : -1);
    const double cr = std::cos(ang), ci = std::sin(ang);
    double pr = 1, pi = 0;
    const std::size_t half = len / 2;
    for (std::size_t k = 0; k < half; ++k) {
      wr[k] = pr, wi[k] = pi;
      const double nr = pr * cr - pi * ci;
      pi = pr * ci + pi * cr;
      pr = nr;
    }
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double>* lo = &a[i];
      std::complex<double>* hi = &a[i + half];
      for (std::size_t k = 0; k < half; ++k) {
        const double ur = lo[k].real(), ui = lo[k].imag();
        const double hr = hi[k].real(), hj = hi[k].imag();
        const double vr = hr * wr[k] - hj * wi[k];
        const double vi = hr * wi[k] + hj * wr[k];
        lo[k] = {ur + vr, ui + vi};
        hi[k] = {ur - vr, ui - vi};
      }
    }
  }
}

using Spectrum = std::vector<std::complex<double>>;

Spectrum spectrum_of(const std::vector<double>& x, std::size_t n) {
  Spectrum a(n);
  for (std::size_t i = 0; i < x.size() && i < n; ++i) a[i] = x[i];
  fft(a, false);
  return a;
}

// Causal convolution of x with h, truncated to x's length unless `full`.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h, bool full = false) {
  std::size_t n = 1;
  while (n < x.size() + h.size()) n <<= 1;
  Spectrum a = spectrum_of(x, n), b = spectrum_of(h, n);
  for (std::size_t i = 0; i < n; ++i) a[i] *= b[i];
  fft(a, true);
  std::vector<double> y(full ? x.size() + h.size() - 1 : x.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = a[i].real() / double(n);
  return y;
}

// x delayed by d samples (d may be negative or fractional), same length:
// a linear phase ramp on a transform twice as long, so nothing wraps round
// as long as the shift stays within the leading zeros.
std::vector<double> shifted(const std::vector<double>& x, double d) {
  std::size_t n = 1;
  while (n < 2 * x.size()) n <<= 1;
  Spectrum a = spectrum_of(x, n);
  for (std::size_t k = 0; k < n; ++k) {
    const double f = k <= n / 2 ? double(k) : double(k) - double(n);
    a[k] *= std::polar(1.0, -2 * kPi * f * d / double(n));
  }
  a[n / 2] = a[n / 2].real();
  fft(a, true);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = a[i].real() / double(n);
  return y;
}

// Lag (in samples, to 1/16 sample) by which b runs behind a: the peak of
// their cross-correlation, interpolated by zero-padding the cross spectrum.
// With a cutoff, only what lies below it counts (a steep Gaussian roll-off),
// and every bin counts alike (phase transform): below 1.5 kHz this is the
// interaural delay the ear uses for lateralisation, and no filter common to
// both ears changes it.
double lag_of(const std::vector<double>& a, const std::vector<double>& b, int max_lag = 48, double cutoff = 0.0) {
  constexpr std::size_t kN = kHrir * 2, kUp = 16;
  const Spectrum A = spectrum_of(a, kN), B = spectrum_of(b, kN);
  Spectrum c(kN * kUp);
  for (std::size_t k = 0; k < kN / 2; ++k) {
    const double f = double(k) * kRate / double(kN);
    c[k] = std::conj(A[k]) * B[k];
    if (k > 0) c[kN * kUp - k] = std::conj(A[kN - k]) * B[kN - k];
    if (cutoff > 0) {
      const double w = std::exp(-std::pow(f / cutoff, 4));
      c[k] *= w / std::max(std::abs(c[k]), 1e-30);
      if (k > 0) c[kN * kUp - k] *= w / std::max(std::abs(c[kN * kUp - k]), 1e-30);
    }
  }
  fft(c, true);
  const long span = long(max_lag) * kUp;
  long best = 0;
  double peak = -1e300;
  for (long t = -span; t <= span; ++t) {
    const double v = c[std::size_t((t + long(kN * kUp)) % long(kN * kUp))].real();
    if (v > peak) peak = v, best = t;
  }
  auto at = [&](long t) { return c[std::size_t((t + long(kN * kUp)) % long(kN * kUp))].real(); };
  const double y0 = at(best - 1), y1 = at(best), y2 = at(best + 1);
  const double den = y0 - 2 * y1 + y2;
  const double frac = den != 0 ? 0.5 * (y0 - y2) / den : 0.0;
  return (double(best) + frac) / double(kUp);
}

// Minimum-phase response (n taps) of a log-magnitude given on bins 0..kN/2
// of a kN-point transform (real cepstrum, folded).
std::vector<double> minimum_phase(const std::vector<double>& log_mag, std::size_t kN, std::size_t n) {
  Spectrum c(kN);
  for (std::size_t k = 0; k <= kN / 2; ++k) {
    c[k] = log_mag[k];
    if (k > 0 && k < kN / 2) c[kN - k] = log_mag[k];
  }
  fft(c, true);
  for (std::size_t i = 0; i < kN; ++i) {
    double v = c[i].real() / double(kN);
    if (i > 0 && i < kN / 2) v *= 2;
    else if (i > kN / 2) v = 0;
    c[i] = v;
  }
  fft(c, false);
  for (auto& v : c) v = std::exp(v);
  fft(c, true);
  std::vector<double> h(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double fade = i < n / 2 ? 1.0 : 0.5 + 0.5 * std::cos(kPi * double(i - n / 2) / double(n / 2));
    h[i] = c[i].real() / double(kN) * fade;
  }
  return h;
}

// Log magnitude smoothed over a Gaussian window in log frequency whose
// standard deviation is `octaves` (power averaged, so notches fill in the
// way a broader ear would hear them); bins below `floor_hz` keep the
// window's width at that frequency.
std::vector<double> smoothed_log_power(const Spectrum& s, std::size_t kN, double octaves, double floor_hz) {
  const std::size_t bins = kN / 2 + 1;
  std::vector<double> out(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    const double f = std::max(double(k) * kRate / double(kN), floor_hz);
    const double lo = f * std::pow(2.0, -3 * octaves), hi = f * std::pow(2.0, 3 * octaves);
    double sum = 0, wsum = 0;
    for (std::size_t j = std::size_t(lo * kN / kRate); j < bins && double(j) * kRate / double(kN) <= hi; ++j) {
      const double fj = std::max(double(j) * kRate / double(kN), 1.0);
      const double o = std::log2(fj / f) / octaves;
      const double w = std::exp(-0.5 * o * o);
      sum += w * std::norm(s[j]);
      wsum += w;
    }
    out[k] = 0.5 * std::log(std::max(sum / std::max(wsum, 1e-30), 1e-30));
  }
  return out;
}

// Deterministic uniform noise in [-1, 1): mt19937_64 is fully specified,
// unlike the standard distributions.
struct Noise {
  explicit Noise(std::uint64_t seed) : g(seed) {}
  double next() { return double(g() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }
  std::mt19937_64 g;
};

// Second-order Butterworth high-pass (RBJ, Q = 1/sqrt 2).
void highpass(std::vector<double>& x, double cutoff) {
  const double w = 2 * kPi * cutoff / kRate, q = 1 / std::sqrt(2.0);
  const double alpha = std::sin(w) / (2 * q), cw = std::cos(w);
  const double a0 = 1 + alpha;
  const double b0 = (1 + cw) / 2 / a0, b1 = -(1 + cw) / a0, b2 = b0;
  const double a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    v = y;
  }
}

// Energy after the loudness-measurement weighting at 48 kHz (a high-shelf
// of about +4 dB above 2 kHz and a high-pass near 40 Hz), so that presets
// are matched in loudness rather than in raw energy.
double weighted_energy(const std::vector<double>& h) {
  static constexpr double b[2][3] = {{1.53512485958697, -2.69169618940638, 1.19839281085285}, {1.0, -2.0, 1.0}};
  static constexpr double a[2][3] = {{1.0, -1.69065929318241, 0.73248077421585},
                                     {1.0, -1.99004745483398, 0.99007225036621}};
  std::vector<double> x = h;
  x.resize(h.size() + 4800, 0.0);  // the high-pass rings on
  for (int s = 0; s < 2; ++s) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b[s][0] * v + b[s][1] * x1 + b[s][2] * x2 - a[s][1] * y1 - a[s][2] * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
  return energy(x);
}

// Interaural delay of a pair in samples (right ear behind left positive).
constexpr double kItdCutoff = 1500.0;
double interaural_lag(const Stereo& s) { return lag_of(s.ear[0], s.ear[1], 64, kItdCutoff); }

// ---------------------------------------------------------------- HRTF tables
// A set of head responses on the measuring grid: rings of constant
// elevation, each with its azimuths. Every response is kHrir samples long
// with kPre leading zeros, and keeps its measured arrival delay.
struct Measurement {
  double azimuth;    // degrees, 0..360 counter-clockwise
  double elevation;  // degrees
  Stereo h;
};

class HrtfTable {
 public:
  std::vector<Measurement> m;

  void index() {
    rings_.clear();
    for (std::size_t i = 0; i < m.size(); ++i) {
      auto it = std::find_if(rings_.begin(), rings_.end(),
                             [&](const Ring& r) { return std::abs(r.elevation - m[i].elevation) < 0.01; });
      if (it == rings_.end()) {
        rings_.push_back({m[i].elevation, {}});
        it = rings_.end() - 1;
      }
      it->members.push_back(int(i));
    }
    std::sort(rings_.begin(), rings_.end(), [](const Ring& a, const Ring& b) { return a.elevation < b.elevation; });
    for (Ring& r : rings_)
      std::sort(r.members.begin(), r.members.end(), [&](int a, int b) { return m[a].azimuth < m[b].azimuth; });
  }

  // The measured response closest in angle.
  const Stereo& nearest(const Vec3& d) const {
    std::size_t best = 0;
    double best_dot = -2;
    for (std::size_t i = 0; i < m.size(); ++i) {
      const Vec3 v = direction(m[i].azimuth, m[i].elevation);
      const double dot = v.x * d.x + v.y * d.y + v.z * d.z;
      if (dot > best_dot) best_dot = dot, best = i;
    }
    return m[best].h;
  }

  // Measured neighbours of a direction with bilinear weights: the two rings
  // around the elevation, and on each the two azimuths around the azimuth.
  std::vector<std::pair<int, double>> neighbours(double az, double el) const {
    az = std::fmod(std::fmod(az, 360.0) + 360.0, 360.0);
    el = std::clamp(el, rings_.front().elevation, rings_.back().elevation);
    std::size_t hi = 0;
    while (hi + 1 < rings_.size() && rings_[hi].elevation < el) ++hi;
    const std::size_t lo = hi > 0 && rings_[hi].elevation > el ? hi - 1 : hi;
    const double span = rings_[hi].elevation - rings_[lo].elevation;
    const double w_hi = span > 0 ? (el - rings_[lo].elevation) / span : 1.0;
    std::vector<std::pair<int, double>> out;
    const std::size_t rings[2] = {lo, hi};
    for (int k = lo == hi ? 1 : 0; k < 2; ++k) {
      const std::size_t r = rings[k];
      const double wr = lo == hi ? 1.0 : (r == hi ? w_hi : 1.0 - w_hi);
      if (wr <= 1e-9) continue;
      const std::vector<int>& mem = rings_[r].members;
      if (mem.size() == 1) {
        out.push_back({mem[0], wr});
        continue;
      }
      std::size_t j = 0;
      while (j < mem.size() && m[mem[j]].azimuth <= az + 1e-9) ++j;
      const int a = mem[(j + mem.size() - 1) % mem.size()], b = mem[j % mem.size()];
      double da = az - m[a].azimuth, gap = m[b].azimuth - m[a].azimuth;
      if (da < 0) da += 360;
      if (gap <= 0) gap += 360;
      const double wb = da / gap;
      if (1 - wb > 1e-9) out.push_back({a, wr * (1 - wb)});
      if (wb > 1e-9) out.push_back({b, wr * wb});
    }
    return out;
  }

  // Response for any direction. Neighbours are time-aligned ear by ear to
  // the strongest one before they are averaged, and the average is then
  // moved to the weighted mean of their delays: averaging unaligned
  // responses would comb-filter (notches of 8-10 dB) wherever their delays
  // differ by a fraction of a period.
  Stereo at(double az, double el) const {
    const auto nb = neighbours(az, el);
    std::size_t ref = 0;
    for (std::size_t i = 1; i < nb.size(); ++i)
      if (nb[i].second > nb[ref].second) ref = i;
    Stereo s;
    for (int e = 0; e < 2; ++e) {
      const std::vector<double>& r = m[nb[ref].first].h.ear[e];
      std::vector<double> sum(kHrir, 0.0);
      double total = 0, mean_lag = 0;
      for (const auto& [idx, w] : nb) {
        const std::vector<double>& x = m[idx].h.ear[e];
        const double lag = idx == nb[ref].first ? 0.0 : lag_of(r, x);
        const std::vector<double> y = lag == 0.0 ? x : shifted(x, -lag);
        for (int i = 0; i < kHrir; ++i) sum[i] += w * y[i];
        mean_lag += w * lag;
        total += w;
      }
      for (double& v : sum) v /= total;
      s.ear[e] = std::abs(mean_lag) > 1e-9 ? shifted(sum, mean_lag / total) : sum;
    }
    // The broadband alignment keeps the spectrum; the interaural delay is
    // then set to the weighted mean of the neighbours' own.
    if (nb.size() > 1) {
      double itd = 0;
      for (const auto& [idx, w] : nb) itd += w * interaural_lag(m[idx].h);
      const double d = itd - interaural_lag(s);
      s.ear[0] = shifted(s.ear[0], -0.5 * d);  // half each: mirrored directions stay mirrored
      s.ear[1] = shifted(s.ear[1], 0.5 * d);
    }
    return s;
  }

 private:
  struct Ring {
    double elevation;
    std::vector<int> members;
  };
  std::vector<Ring> rings_;
};

// The measured set as libmysofa delivers it at 48 kHz (loudness-normalised,
// not interpolated).
bool load_measured(const char* path, HrtfTable& table, std::string& error) {
  int err = 0, length = 0;
  MYSOFA_EASY* easy = mysofa_open(path, float(kRate), &length, &err);
  if (easy == nullptr || length <= 0 || length + kPre > kHrir || easy->hrtf->R != 2) {
    error = std::string("cannot open HRTF measurements ") + path + " (libmysofa error " + std::to_string(err) + ")";
    if (easy != nullptr) mysofa_close(easy);
    return false;
  }
  const MYSOFA_HRTF* h = easy->hrtf;
  const unsigned n = h->N;
  table.m.resize(h->M);
  for (unsigned i = 0; i < h->M; ++i) {
    const float* p = h->SourcePosition.values + 3 * i;
    const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
    Measurement& m = table.m[i];
    m.azimuth = std::fmod(std::atan2(double(p[1]), double(p[0])) * 180.0 / kPi + 360.0, 360.0);
    m.elevation = std::round(std::asin(std::clamp(double(p[2]) / r, -1.0, 1.0)) * 180.0 / kPi * 100.0) / 100.0;
    for (int e = 0; e < 2; ++e) {
      m.h.ear[e].assign(kHrir, 0.0);
      const float* ir = h->DataIR.values + (std::size_t(i) * 2 + e) * n;
      for (unsigned j = 0; j < n; ++j) m.h.ear[e][kPre + j] = ir[j];
    }
  }
  mysofa_close(easy);
  table.index();
  return true;
}

// The generic set: every measured response reduced to its power spectrum
// smoothed over about half an octave (standard deviation kGenericOctaves),
// rebuilt minimum-phase and put back at the measured response's arrival
// time. The broad cues (head shadow, the pinna's front/back and elevation
// tilt) survive; the narrow notches that make a set individual do not.
constexpr double kGenericOctaves = 0.2;

HrtfTable generic_from(const HrtfTable& measured) {
  HrtfTable g = measured;
  for (Measurement& m : g.m) {
    for (auto& ear : m.h.ear) {
      const std::vector<double> logp = smoothed_log_power(spectrum_of(ear, kHrir), kHrir, kGenericOctaves, 300.0);
      std::vector<double> mp = minimum_phase(logp, kHrir, 384);
      mp.resize(kHrir, 0.0);
      ear = shifted(mp, lag_of(mp, ear, 400));
    }
    // Keep the measured interaural delay exactly.
    const double d = interaural_lag(measured.m[&m - g.m.data()].h) - interaural_lag(m.h);
    m.h.ear[0] = shifted(m.h.ear[0], -0.5 * d);  // half each: mirrored directions stay mirrored
    m.h.ear[1] = shifted(m.h.ear[1], 0.5 * d);
  }
  g.index();
  return g;
}

// Diffuse-field equaliser of a set: the inverse of its power response
// averaged over all measured directions and both ears, smoothed over a
// third of an octave and limited to +-kEqLimitDb around its 500 Hz - 2 kHz
// level, as a minimum-phase FIR. Raw head responses carry the ear canal
// resonance and the measuring chain's colour (its loudspeaker fails below
// ~150 Hz) for every direction alike; taking the common part out leaves
// what is directional and a roughly neutral timbre.
constexpr double kEqLimitDb = 24.0;

std::vector<double> diffuse_field_eq(const HrtfTable& set) {
  constexpr std::size_t kN = 8192;
  Spectrum mean(kN / 2 + 1);
  std::vector<double> power(kN / 2 + 1, 0.0);
  for (const Measurement& m : set.m)
    for (const auto& ear : m.h.ear) {
      const Spectrum s = spectrum_of(ear, kN);
      for (std::size_t k = 0; k <= kN / 2; ++k) power[k] += std::norm(s[k]);
    }
  for (std::size_t k = 0; k <= kN / 2; ++k) mean[k] = std::sqrt(power[k] / double(2 * set.m.size()));
  const std::vector<double> logp = smoothed_log_power(mean, kN, 1.0 / 6.0, 20.0);
  auto bin = [](double f) { return std::size_t(f / kRate * kN + 0.5); };
  double ref = 0;
  for (std::size_t k = bin(500); k <= bin(2000); ++k) ref += logp[k];
  ref /= double(bin(2000) - bin(500) + 1);
  const double limit = kEqLimitDb / 20.0 * std::log(10.0);
  std::vector<double> inv(kN / 2 + 1);
  for (std::size_t k = 0; k <= kN / 2; ++k) inv[k] = std::clamp(ref - logp[k], -limit, limit);
  return minimum_phase(inv, kN, 2048);
}

// Minimum-phase filter that flattens a power response given per bin of a
// kN-point transform: smoothed over a sixth of an octave, referred to its
// 500 Hz - 2 kHz level, limited to +-limit_db, and left alone below 20 Hz
// and above 18 kHz.
std::vector<double> flattening_filter(const std::vector<double>& power, std::size_t kN, double limit_db) {
  Spectrum mag(kN / 2 + 1);
  for (std::size_t k = 0; k <= kN / 2; ++k) mag[k] = std::sqrt(power[k]);
  const std::vector<double> logp = smoothed_log_power(mag, kN, 1.0 / 12.0, 20.0);
  auto bin = [&](double f) { return std::size_t(f / kRate * double(kN) + 0.5); };
  double ref = 0;
  for (std::size_t k = bin(500); k <= bin(2000); ++k) ref += logp[k];
  ref /= double(bin(2000) - bin(500) + 1);
  const double limit = limit_db / 20.0 * std::log(10.0);
  std::vector<double> inv(kN / 2 + 1);
  for (std::size_t k = 0; k <= kN / 2; ++k) {
    const std::size_t kk = std::clamp(k, bin(20), bin(18000));
    inv[k] = std::clamp(ref - logp[kk], -limit, limit);
  }
  return minimum_phase(inv, kN, 4096);
}

// ---------------------------------------------------------------- one BRIR
// Directions spread evenly over the sphere (golden-angle spiral) from which
// the diffuse tail arrives.
constexpr int kDiffuseDirections = 128;
constexpr std::size_t kDiffuseFft = 16384;

struct StereoSpectrum {
  Spectrum ear[2];
};

// Spectra of the nearest measured responses to the diffuse directions.
std::vector<StereoSpectrum> diffuse_spectra(const HrtfTable& set) {
  std::vector<StereoSpectrum> out(kDiffuseDirections);
  for (int k = 0; k < kDiffuseDirections; ++k) {
    const double z = 1.0 - (2.0 * k + 1.0) / kDiffuseDirections;
    const double phi = k * kPi * (3.0 - std::sqrt(5.0));
    const double rxy = std::sqrt(std::max(0.0, 1 - z * z));
    const Stereo& h = set.nearest({rxy * std::cos(phi), rxy * std::sin(phi), z});
    for (int e = 0; e < 2; ++e) out[k].ear[e] = spectrum_of(h.ear[e], kDiffuseFft);
  }
  return out;
}

struct Brir {
  Stereo early;  // direct sound and image-source reflections, onset at 0
  Stereo tail;   // diffuse tail, before its level is set
};

Brir make_brir(const HrtfTable& set, const std::vector<StereoSpectrum>& diffuse, const Room& room, const Speaker& sp,
               int speaker_index, int room_index, int bank_index) {
  Brir out;
  for (auto& e : out.early.ear) e.assign(kLength, 0.0);
  for (auto& e : out.tail.ear) e.assign(kLength, 0.0);

  const Vec3 dir = direction(sp.azimuth, sp.elevation);
  const Stereo direct = set.at(sp.azimuth, sp.elevation);
  const int cut = std::min(onset(direct.ear[0]), onset(direct.ear[1]));
  for (int e = 0; e < 2; ++e) add_at(out.early.ear[e], direct.ear[e], 0, cut, 1.0);

  // Image sources of the shoebox, up to three bounces, each from the
  // nearest measured direction.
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
              Stereo h = set.nearest({rel.x / dist, rel.y / dist, rel.z / dist});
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
                add_at(out.early.ear[e], h.ear[e], at, cut, gain);
              }
            }

  // Diffuse tail: independent decaying noise from kDiffuseDirections
  // directions, each through that direction's head response, so the two
  // ears get the interaural coherence and the timbre of a real diffuse
  // field. Split at 2 kHz: the upper band decays 1.6 times faster, as air
  // and walls absorb it more.
  const int start = int(room.tail_start * kRate);
  const int ramp = start;
  const double low_decay = 6.907755278982137 / (room.rt60 * kRate);  // ln(1000): 60 dB
  const double high_decay = low_decay * 1.6;
  const double lp = std::exp(-2 * kPi * 2000.0 / kRate);
  std::vector<double> noise(kLength);
  std::array<Spectrum, 2> acc = {Spectrum(kDiffuseFft), Spectrum(kDiffuseFft)};
  for (int k = 0; k < kDiffuseDirections; ++k) {
    Noise rng(0x9e3779b97f4a7c15ULL ^ (std::uint64_t(bank_index) << 48) ^ (std::uint64_t(room_index) << 40) ^
              (std::uint64_t(speaker_index) << 32) ^ std::uint64_t(k * 7919 + 1));
    double low = 0;
    for (int i = 0; i < kLength; ++i) {
      const double n = rng.next();
      low = (1 - lp) * n + lp * low;
      const double high = n - low;
      const double fade = i < start          ? 0.0
                          : i < start + ramp ? std::pow(std::sin(0.5 * kPi * (i - start) / ramp), 2)
                                             : 1.0;
      noise[i] = fade * (low * std::exp(-low_decay * i) + high * std::exp(-high_decay * i));
    }
    const Spectrum x = spectrum_of(noise, kDiffuseFft);
    for (int e = 0; e < 2; ++e)
      for (std::size_t i = 0; i < kDiffuseFft; ++i) acc[e][i] += x[i] * diffuse[k].ear[e][i];
  }
  for (int e = 0; e < 2; ++e) {
    fft(acc[e], true);
    for (int i = 0; i < kLength; ++i) out.tail.ear[e][i] = acc[e][std::size_t(i + cut)].real() / double(kDiffuseFft);
  }
  return out;
}

// The end of every response: a cosine-squared fade from kFadeStart to zero
// at kFadeEnd.
void fade_out(std::vector<double>& e) {
  for (int i = kFadeStart; i < int(e.size()); ++i)
    e[i] *= i >= kFadeEnd ? 0.0 : std::pow(std::cos(0.5 * kPi * (i - kFadeStart) / (kFadeEnd - kFadeStart)), 2);
}

// Energy in [from, to) of both ears.
double energy_between(const Stereo& s, int from, int to) {
  double e = 0;
  for (const auto& ear : s.ear)
    for (int i = std::max(0, from); i < std::min(to, int(ear.size())); ++i) e += ear[i] * ear[i];
  return e;
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Writes the measured set for the sound-quality tool: "AROKHRTF", u32
// count, u32 length, then per measurement f32 azimuth, f32 elevation and
// the left and right responses (f32 each), all little-endian.
int dump_measured(const HrtfTable& t, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gen_ir_bank: cannot create %s\n", path);
    return 1;
  }
  bool ok = std::fwrite("AROKHRTF", 1, 8, f) == 8;
  const std::uint32_t head[2] = {std::uint32_t(t.m.size()), std::uint32_t(kHrir)};
  ok = ok && std::fwrite(head, 4, 2, f) == 2;
  for (const Measurement& m : t.m) {
    std::vector<float> rec;
    rec.push_back(float(m.azimuth));
    rec.push_back(float(m.elevation));
    for (const auto& ear : m.h.ear)
      for (double v : ear) rec.push_back(float(v));
    ok = ok && std::fwrite(rec.data(), 4, rec.size(), f) == rec.size();
  }
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "gen_ir_bank: cannot write %s\n", path);
    std::remove(path);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the bank
constexpr std::size_t kEntryFloats = 2 * std::size_t{kLength};
constexpr std::size_t kTotal = 80 + std::size_t{kBanks} * kRooms * kVariants * kChannels * kEntryFloats * 4;
static_assert(kTotal == 20971600);

using RoomBrirs = std::array<Stereo, kChannels>;

// The 80-byte header: magic, version, rate, length, the counts of channels,
// variants, rooms and banks, the channel mask and each channel's id.
void put_header(std::vector<std::uint8_t>& blob) {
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
}

// One loudspeaker's response in one room: the direct sound and reflections
// plus the diffuse tail at the room's direct-to-reverberant ratio.
Stereo speaker_brir(const HrtfTable& set, const std::vector<double>& eq, const std::vector<StereoSpectrum>& diffuse,
                    const Room& room, int c, int r, int b) {
  Brir parts = make_brir(set, diffuse, room, kSpeakers[c], c, r, b);
  // Equalise, then realign: the causal filter may leave a few
  // near-silent samples before the onset.
  for (auto* s : {&parts.early, &parts.tail})
    for (auto& e : s->ear) e = convolve(e, eq);
  const int lead = std::min(onset(parts.early.ear[0]), onset(parts.early.ear[1]));
  for (auto* s : {&parts.early, &parts.tail})
    for (auto& e : s->ear) {
      e.erase(e.begin(), e.begin() + lead);
      e.resize(kLength, 0.0);
      fade_out(e);
    }
  // Tail level: direct (first kDirectWindow samples) over everything
  // after it equals the room's direct-to-reverberant ratio.
  const double direct = energy_between(parts.early, 0, kDirectWindow);
  const double reflections = energy_between(parts.early, kDirectWindow, kLength);
  const double tail = energy_between(parts.tail, kDirectWindow, kLength);
  const double wanted = direct * std::pow(10.0, -room.drr_db / 10.0);
  // Where the image sources alone would exceed it (small, live
  // rooms) they are lowered to half of the reverberant energy.
  const double keep = reflections > 0.5 * wanted ? std::sqrt(0.5 * wanted / reflections) : 1.0;
  const double g = std::sqrt((wanted - keep * keep * reflections) / tail);
  for (auto& e : parts.early.ear)
    for (int i = kDirectWindow; i < kLength; ++i) e[i] *= keep;
  Stereo out;
  for (int e = 0; e < 2; ++e) {
    out.ear[e].resize(kLength);
    for (int i = 0; i < kLength; ++i) out.ear[e][i] = parts.early.ear[e][i] + g * parts.tail.ear[e][i];
  }
  return out;
}

// Tonal balance: uncorrelated programme on every loudspeaker should sound
// neither dark nor bright, so one common filter flattens the power sum of
// all responses (the layout's back pair counted at their -3 dB). Being
// common to all, it leaves every interaural and directional difference as
// it is.
void flatten_tonal_balance(RoomBrirs& brirs) {
  constexpr std::size_t kN = 16384;
  std::vector<double> power(kN / 2 + 1, 0.0);
  for (int c = 0; c < kChannels; ++c) {
    if (c == kLfeIndex) continue;
    const double w = (c == kLsIndex || c == kRsIndex) ? 1.5 : 1.0;
    for (const auto& e : brirs[c].ear) {
      const Spectrum s = spectrum_of(e, kN);
      for (std::size_t k = 0; k <= kN / 2; ++k) power[k] += w * std::norm(s[k]);
    }
  }
  const std::vector<double> flat = flattening_filter(power, kN, 12.0);
  for (int c = 0; c < kChannels; ++c) {
    if (c == kLfeIndex) continue;
    for (auto& e : brirs[c].ear) e = convolve(e, flat);
  }
}

// Nothing below the audio band: a fourth-order 15 Hz high-pass keeps the
// equalisers' low-frequency lift away from DC and rumble. Then the fade-out:
// every response reaches zero at kFadeEnd, so no tail is cut off while still
// audible.
void highpass_and_fade(RoomBrirs& brirs) {
  for (int c = 0; c < kChannels; ++c) {
    if (c == kLfeIndex) continue;
    for (auto& e : brirs[c].ear) {
      highpass(e, 15.0);
      highpass(e, 15.0);
      fade_out(e);
    }
  }
}

// LFE: the centre's response through a 120 Hz low-pass, 10 dB above the
// centre in the 30-80 Hz band, the playback convention for the effects
// channel.
void make_lfe(RoomBrirs& brirs) {
  constexpr std::size_t kN = 65536;
  for (int e = 0; e < 2; ++e) {
    brirs[kLfeIndex].ear[e] = brirs[kCentreIndex].ear[e];
    lowpass(brirs[kLfeIndex].ear[e], 120.0);
    lowpass(brirs[kLfeIndex].ear[e], 120.0);
  }
  double pc = 0, pl = 0;
  for (int e = 0; e < 2; ++e) {
    const Spectrum sc = spectrum_of(brirs[kCentreIndex].ear[e], kN);
    const Spectrum sl = spectrum_of(brirs[kLfeIndex].ear[e], kN);
    for (std::size_t k = std::size_t(30.0 * kN / kRate); k <= std::size_t(80.0 * kN / kRate); ++k) {
      pc += std::norm(sc[k]);
      pl += std::norm(sl[k]);
    }
  }
  const double g = std::sqrt(10.0 * pc / pl);
  for (auto& e : brirs[kLfeIndex].ear)
    for (double& v : e) v *= g;
}

// Loudness: every preset gives uncorrelated programme on the eleven
// loudspeakers of 7.1 with four heights (LFE silent) the same weighted power
// per ear, low enough that pink noise at -20 dBFS RMS on all of them peaks
// below -1 dBFS. Returns the gain that reaches it.
double loudness_scale(const RoomBrirs& brirs) {
  constexpr double kTargetWeightedEnergy = 2.0;
  double sum = 0;
  for (int c = 0; c < kChannels; ++c) {
    if (c == kLfeIndex) continue;
    const double w = (c == kLsIndex || c == kRsIndex) ? 1.5 : 1.0;
    for (const auto& e : brirs[c].ear) sum += w * weighted_energy(e) / 2.0;
  }
  return std::sqrt(kTargetWeightedEnergy / sum);
}

// Stores one room's responses, scaled, as every variant's entries: the two
// ears interleaved in 32-sample blocks of little-endian floats.
void put_room(std::vector<std::uint8_t>& blob, const RoomBrirs& brirs, double scale, int b, int r) {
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

// Every room of one HRTF set into the blob.
void put_bank(std::vector<std::uint8_t>& blob, const HrtfTable& set, int b) {
  const std::vector<double> eq = diffuse_field_eq(set);
  const std::vector<StereoSpectrum> diffuse = diffuse_spectra(set);
  for (int r = 0; r < kRooms; ++r) {
    const Room& room = kRoomList[r];
    RoomBrirs brirs;
    for (int c = 0; c < kChannels; ++c) {
      if (c != kLfeIndex) brirs[c] = speaker_brir(set, eq, diffuse, room, c, r, b);
    }
    flatten_tonal_balance(brirs);
    highpass_and_fade(brirs);
    make_lfe(brirs);
    put_room(blob, brirs, loudness_scale(brirs), b, r);
  }
}

int write_blob(const std::vector<std::uint8_t>& blob, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gen_ir_bank: cannot create %s\n", path);
    return 1;
  }
  const bool ok = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "gen_ir_bank: cannot write %s\n", path);
    std::remove(path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc == 3 && std::strcmp(argv[1], "--measured") == 0;
  if (argc != 2 && !dump) {
    std::fprintf(stderr, "usage: gen_ir_bank <output path>\n       gen_ir_bank --measured <output path>\n");
    return 2;
  }
  HrtfTable measured;
  std::string error;
  if (!load_measured(AROK_KEMAR_SOFA, measured, error)) {
    std::fprintf(stderr, "gen_ir_bank: %s\n", error.c_str());
    return 1;
  }
  if (dump) return dump_measured(measured, argv[2]);
  const HrtfTable generic = generic_from(measured);
  const HrtfTable* sets[kBanks] = {&measured, &generic};

  std::vector<std::uint8_t> blob(kTotal, 0);
  put_header(blob);
  for (int b = 0; b < kBanks; ++b) put_bank(blob, *sets[b], b);
  return write_blob(blob, argv[1]);
}
