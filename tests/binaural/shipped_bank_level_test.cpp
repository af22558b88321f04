// Level goals of the shipped impulse-response bank, on programme-like input:
// dense uncorrelated pink noise at -20 dBFS RMS on the eleven full-range
// channels of 7.1 with four heights must render without a clamped sample,
// peak at most -1 dBFS, and sound equally loud in every room and HRTF preset
// (within +-1 dB of their mean). The full measurement, with direction cues,
// tonal balance and room figures, is tools/soundq/binaural.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "layout/speaker_channel.h"

namespace arok {
namespace {

constexpr int kBits = 24;
constexpr std::size_t kFrames = 48000 * 3;
constexpr double kFullScale = 8388608.0;

// 7.1 with four heights; the LFE stays silent.
const std::vector<std::uint32_t> kLayout = {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};

// Pink noise (-3 dB per octave over the audio band) of unit RMS: white
// Gaussian noise through a three-pole approximation of the 1/f slope.
std::vector<double> pink(std::size_t frames, std::mt19937_64& rng) {
  std::normal_distribution<double> white;
  static constexpr double b[4] = {0.049922035, -0.095993537, 0.050612699, -0.004408786};
  static constexpr double a[4] = {1, -2.494956002, 2.017265875, -0.522189400};
  constexpr std::size_t kSettle = 4800;
  std::vector<double> y(frames + kSettle), x(frames + kSettle);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = white(rng);
    double v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= std::size_t(k)) v += b[k] * x[i - k];
      if (k > 0 && i >= std::size_t(k)) v -= a[k] * y[i - k];
    }
    y[i] = v;
  }
  y.erase(y.begin(), y.begin() + kSettle);
  double ms = 0;
  for (double v : y) ms += v * v;
  const double scale = 1.0 / std::sqrt(ms / double(frames));
  for (double& v : y) v *= scale;
  return y;
}

std::vector<std::uint8_t> programme() {
  std::mt19937_64 rng(17);
  std::vector<std::uint8_t> pcm(kFrames * kLayout.size() * 3, 0);
  for (std::size_t c = 0; c < kLayout.size(); ++c) {
    if (kLayout[c] == LFE) continue;
    const std::vector<double> x = pink(kFrames, rng);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto s = static_cast<std::int32_t>(std::lround(0.1 * x[i] * kFullScale));  // -20 dBFS RMS
      std::uint8_t* p = &pcm[(i * kLayout.size() + c) * 3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * k));
    }
  }
  return pcm;
}

double sample(const std::vector<std::uint8_t>& pcm, std::size_t index) {
  const std::uint8_t* p = &pcm[index * 3];
  std::int32_t s = p[0] | (p[1] << 8) | (p[2] << 16);
  if (s & 0x800000) s -= 0x1000000;
  return s;
}

// Programme loudness of stationary stereo in LKFS: the standard frequency
// weighting at 48 kHz, mean square summed over both ears (stationary noise
// needs no gating).
double loudness(const std::vector<std::uint8_t>& stereo) {
  static constexpr double b[2][3] = {{1.53512485958697, -2.69169618940638, 1.19839281085285}, {1.0, -2.0, 1.0}};
  static constexpr double a[2][3] = {{1.0, -1.69065929318241, 0.73248077421585},
                                     {1.0, -1.99004745483398, 0.99007225036621}};
  const std::size_t frames = stereo.size() / 6;
  double total = 0;
  for (int ear = 0; ear < 2; ++ear) {
    double s[2][4] = {};
    double sum = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      double v = sample(stereo, 2 * i + ear) / kFullScale;
      for (int k = 0; k < 2; ++k) {
        const double y = b[k][0] * v + b[k][1] * s[k][0] + b[k][2] * s[k][1] - a[k][1] * s[k][2] - a[k][2] * s[k][3];
        s[k][1] = s[k][0], s[k][0] = v, s[k][3] = s[k][2], s[k][2] = y;
        v = y;
      }
      sum += v * v;
    }
    total += sum / double(frames);
  }
  return -0.691 + 10 * std::log10(total);
}

TEST(ShippedBankLevel, PinkProgrammeNeverClampsAndPresetsMatchInLoudness) {
  const std::vector<std::uint8_t> input = programme();
  struct Result {
    std::uint32_t room, hrtf;
    double peak_db, loudness;
  };
  std::vector<Result> results;
  for (std::uint32_t hrtf : {0u, 1u}) {
    for (std::uint32_t room = 0; room < 4; ++room) {
      std::vector<std::uint8_t> out;
      std::string error;
      ASSERT_TRUE(render_binaural_buffer(input, kBits, 48000, static_cast<std::uint32_t>(kLayout.size()), kLayout, room,
                                         hrtf, out, error))
          << error;
      ASSERT_EQ(out.size(), kFrames * 6);
      double peak = 0;
      std::size_t clamped = 0;
      for (std::size_t i = 0; i < 2 * kFrames; ++i) {
        const double v = std::abs(sample(out, i));
        peak = std::max(peak, v);
        if (v >= kFullScale - 1) ++clamped;
      }
      const std::string tag = "room " + std::to_string(room) + " hrtf " + std::to_string(hrtf);
      EXPECT_EQ(clamped, 0u) << tag;
      const double peak_db = 20 * std::log10(peak / kFullScale);
      EXPECT_LE(peak_db, -1.0) << tag;
      // Far from silent too: a bank scaled down to nothing would pass the above.
      EXPECT_GE(peak_db, -12.0) << tag;
      results.push_back({room, hrtf, peak_db, loudness(out)});
    }
  }
  double mean = 0;
  for (const Result& r : results) mean += r.loudness / double(results.size());
  for (const Result& r : results)
    EXPECT_NEAR(r.loudness, mean, 1.0) << "room " << r.room << " hrtf " << r.hrtf << " peak " << r.peak_db;
}

}  // namespace
}  // namespace arok
