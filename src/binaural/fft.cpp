/*
 * Stores FFT buffers in memory from FFTW's aligned allocator and wraps a forward and an inverse
 * real FFT plan, both built once for one power-of-two length and then run many times on caller
 * buffers. Making and destroying plans both happen under one process-wide mutex. Running a
 * finished plan does not take the lock. init builds its plans on scratch arrays, so later calls
 * run them on other FftArray buffers.
 */
#include "binaural/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace arok {
namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

template <class T>
bool FftArray<T>::reset(std::size_t n) {
  // Release first so that a failed reset leaves the array empty and never holding its old
  // contents.
  release();
  if (n == 0) return true;
  // Guards n * sizeof(T) against wrapping around size_t.
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) return false;
  void* p = fftw_malloc(n * sizeof(T));
  if (p == nullptr) return false;
  // A fresh array starts as all zeros.
  std::memset(p, 0, n * sizeof(T));
  data_ = static_cast<T*>(p);
  size_ = n;
  return true;
}

template <class T>
void FftArray<T>::release() {
  if (data_ != nullptr) fftw_free(data_);
  data_ = nullptr;
  size_ = 0;
}

template class FftArray<double>;
template class FftArray<std::complex<double>>;

RealFft::~RealFft() { destroy(); }

void RealFft::destroy() {
  // Destroying a plan is a planner call, so it takes the same lock as planning.
  std::lock_guard<std::mutex> lock(planner_mutex());
  if (forward_plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
  if (inverse_plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
  forward_plan_ = inverse_plan_ = nullptr;
  n_ = 0;
}

bool RealFft::init(std::size_t n) {
  destroy();
  // For example, 12 is refused because 12 & 11 = 8. The 2^30 cap keeps the static_cast<int>(n)
  // below within int.
  if (n < 2 || (n & (n - 1)) != 0 || n > (std::size_t{1} << 30)) return false;
  // The scratch buffers only shape the plans and are freed on return. Each buffer the plans later
  // run on must come from FftArray too.
  FftArray<double> time(n);
  FftArray<std::complex<double>> freq(n / 2 + 1);
  if (time.empty() || freq.empty()) return false;
  auto* t = time.data();
  auto* f = reinterpret_cast<fftw_complex*>(freq.data());
  const unsigned effort = FFTW_ESTIMATE;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan fwd = fftw_plan_dft_r2c_1d(static_cast<int>(n), t, f, effort | FFTW_PRESERVE_INPUT);
  fftw_plan inv = fftw_plan_dft_c2r_1d(static_cast<int>(n), f, t, effort);
  // If only one plan was built, it is destroyed, and the object stays empty with n_ at 0, as
  // destroy left it.
  if (fwd == nullptr || inv == nullptr) {
    if (fwd != nullptr) fftw_destroy_plan(fwd);
    if (inv != nullptr) fftw_destroy_plan(inv);
    return false;
  }
  forward_plan_ = fwd;
  inverse_plan_ = inv;
  n_ = n;
  return true;
}

void RealFft::forward(const double* in, std::complex<double>* out) const {
  // The r2c execute does not modify its input for a 1-D out-of-place plan.
  fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), const_cast<double*>(in),
                       reinterpret_cast<fftw_complex*>(out));
}

// No 1/n scaling is applied here.
void RealFft::inverse_unscaled(std::complex<double>* in, double* out) const {
  fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_), reinterpret_cast<fftw_complex*>(in), out);
}

}  // namespace arok
