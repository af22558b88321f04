// A small real-input FFT interface over FFTW3, so the rest of the renderer
// never sees the library. Double precision throughout.
#pragma once

#include <complex>
#include <cstddef>

namespace arok {

// A SIMD-aligned array owned by the FFT library's allocator; the transforms
// below require their arguments to come from here.
template <class T>
class FftArray {
 public:
  FftArray() = default;
  // A refused allocation leaves the array empty(), which its users check.
  explicit FftArray(std::size_t n) { static_cast<void>(reset(n)); }
  ~FftArray() { release(); }
  FftArray(const FftArray&) = delete;
  FftArray& operator=(const FftArray&) = delete;
  FftArray(FftArray&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  FftArray& operator=(FftArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_, size_ = o.size_;
      o.data_ = nullptr, o.size_ = 0;
    }
    return *this;
  }

  // Replaces the contents by n zero-initialised elements; false when out of memory.
  [[nodiscard]] bool reset(std::size_t n);
  void clear() { release(); }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void release();
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Forward and inverse transforms of one power-of-two length n between n real
// samples and the n/2 + 1 non-negative-frequency bins (the others are their
// conjugates). forward: X[k] = sum x[j] e^{-2 pi i jk/n}; inverse_unscaled
// gives n x the inverse, so a round trip multiplies by n (callers fold 1/n
// into whatever they multiply by anyway).
class RealFft {
 public:
  RealFft() = default;
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // n must be a power of two >= 2. The plan is chosen by estimate, never by
  // timing trial runs: a timed choice depends on the machine's load at that
  // moment, and a different plan rounds differently, so the same input
  // could give different output samples from one run to the next.
  // False when planning fails.
  [[nodiscard]] bool init(std::size_t n);
  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // in: size() reals; out: bins() complex. Both from FftArray. in is kept.
  void forward(const double* in, std::complex<double>* out) const;
  // in: bins() complex (overwritten); out: size() reals. Both from FftArray.
  void inverse_unscaled(std::complex<double>* in, double* out) const;

 private:
  void destroy();
  std::size_t n_ = 0;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

extern template class FftArray<double>;
extern template class FftArray<std::complex<double>>;

}  // namespace arok
