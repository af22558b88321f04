// The real FFT against the transform's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "binaural/fft.h"

namespace arok {
namespace {

// Computes bins 0 through n/2 of the DFT by the plain O(n²) sum, the reference the real FFT's half
// spectrum is checked against; for n = 8 that is 5 bins.
std::vector<std::complex<double>> direct_dft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j*k modulo n first keeps the angle within one turn, so cos and sin are not fed
      // large arguments that lose precision as n grows to 512.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

TEST(RealFft, MatchesTheDefinitionAndInvertsTimesN) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (std::size_t n : {2u, 8u, 64u, 512u}) {
    SCOPED_TRACE(n);
    RealFft fft;
    // Each size gets a fresh transform; init must accept every size listed, from 2 to 512.
    ASSERT_TRUE(fft.init(n));
    FftArray<double> time(n), back(n);
    FftArray<std::complex<double>> freq(fft.bins());
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) time.data()[j] = x[j] = dist(rng);
    fft.forward(time.data(), freq.data());
    const auto want = direct_dft(x);
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      // The tolerance grows with n because rounding error accumulates over the n terms of each
      // bin's sum.
      EXPECT_NEAR(freq.data()[k].real(), want[k].real(), 1e-9 * static_cast<double>(n)) << "bin " << k;
      EXPECT_NEAR(freq.data()[k].imag(), want[k].imag(), 1e-9 * static_cast<double>(n)) << "bin " << k;
    }
    // The inverse is unscaled, so the round trip returns each input sample multiplied by n rather
    // than the input itself.
    fft.inverse_unscaled(freq.data(), back.data());
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(back.data()[j], x[j] * static_cast<double>(n), 1e-9 * n);
  }
}

}  // namespace
}  // namespace arok
