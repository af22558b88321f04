#include "codec/awc/awc_predictor.h"

#include <utility>

#include "codec/awc/awc_common.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AROK_AWC_AVX2 1
#include <immintrin.h>
#endif

namespace arok::awc {
namespace {

template <unsigned Padded>
void predict_portable(const PredictionJob& job, std::uint64_t length) {
  std::int32_t* window = job.window;
  for (std::uint64_t n = 0; n < length; ++n) {
    window[Padded + n] = add32(predict_sample_fixed<Padded>(job.rev, window + n), mul32(job.residual[n], job.scale));
  }
}

#ifdef AROK_AWC_AVX2

#define AROK_AVX2 __attribute__((target("avx2")))

// One output from its 64-bit sum.
inline std::int32_t finish_sample(std::uint64_t acc, std::int32_t residual, std::int32_t scale) {
  return add32(wrap32(static_cast<std::int64_t>(acc) / kQ23), mul32(residual, scale));
}

inline std::uint64_t product(std::int32_t c, std::int32_t x) { return static_cast<std::uint64_t>(std::int64_t{c} * x); }

// Window samples n + m .. n + m + 3 for tap m, from the window held as
// 4-sample blocks in registers (wv[k] = samples n + 4k .. n + 4k + 3).
template <unsigned M>
AROK_AVX2 __attribute__((always_inline)) inline __m128i tap_samples(const __m128i* wv) {
  if constexpr (M % 4 == 0) {
    return wv[M / 4];
  } else {
    return _mm_alignr_epi8(wv[M / 4 + 1], wv[M / 4], 4 * (M % 4));
  }
}

template <unsigned... M>
AROK_AVX2 __attribute__((always_inline)) inline __m256i tap_sums(const __m128i* wv, const __m256i* c,
                                                                 std::integer_sequence<unsigned, M...>) {
  __m256i acc = _mm256_setzero_si256();
  ((acc = _mm256_add_epi64(acc, _mm256_mul_epi32(_mm256_cvtepi32_epi64(tap_samples<M>(wv)), c[M]))), ...);
  return acc;
}

// One channel, four outputs per step, one per 64-bit lane. Lane j (output
// n + j) needs window[n + j + m] for m < P; for m >= P - j that is an output
// of this same step. The vector part sums every tap whose sample is already
// known (the coefficient is 0 in the lanes where it is not), then the newest
// outputs are folded in one after another. Sums wrap modulo 2^64 in every
// lane, so the order of the additions does not change the result. The window
// stays in registers from step to step: reading back outputs just stored
// would stall on the store.
template <unsigned P>
struct Avx2Channel {
  static constexpr unsigned K = P / 4;
  __m256i c[P];
  __m128i wv[K + 1];
  std::int32_t c1, c2, c3;
  std::int64_t rev[P];
  const std::int32_t* residual;
  std::int32_t scale;
  std::int32_t* window;

  AROK_AVX2 void init(const PredictionJob& job) {
    for (unsigned m = 0; m < P; ++m) {
      rev[m] = job.rev[m];
      const long long v = job.rev[m];
      const long long l1 = m + 1 < P ? v : 0;  // lane 1 knows taps m < P - 1
      const long long l2 = m + 2 < P ? v : 0;
      const long long l3 = m + 3 < P ? v : 0;
      c[m] = _mm256_setr_epi64x(v, l1, l2, l3);
    }
    c1 = static_cast<std::int32_t>(job.rev[P - 1]);
    c2 = static_cast<std::int32_t>(job.rev[P - 2]);
    c3 = static_cast<std::int32_t>(job.rev[P - 3]);
    residual = job.residual;
    scale = job.scale;
    window = job.window;
    for (unsigned k = 0; k < K; ++k) wv[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 4 * k));
    wv[K] = _mm_setzero_si128();  // this step's outputs: masked out by the coefficients
  }

  AROK_AVX2 __attribute__((always_inline)) inline void step(std::uint64_t n) {
    const __m256i acc = tap_sums(wv, c, std::make_integer_sequence<unsigned, P>{});
    const __m128i lo = _mm256_castsi256_si128(acc);
    const __m128i hi = _mm256_extracti128_si256(acc, 1);
    const std::uint64_t a0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo));
    const std::uint64_t a1 = static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1));
    const std::uint64_t a2 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi));
    const std::uint64_t a3 = static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1));
    const std::int32_t* r = residual + n;
    const std::int32_t x0 = finish_sample(a0, r[0], scale);
    const std::int32_t x1 = finish_sample(a1 + product(c1, x0), r[1], scale);
    const std::int32_t x2 = finish_sample(a2 + product(c2, x0) + product(c1, x1), r[2], scale);
    const std::int32_t x3 = finish_sample(a3 + product(c3, x0) + product(c2, x1) + product(c1, x2), r[3], scale);
    const __m128i out = _mm_setr_epi32(x0, x1, x2, x3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(window + P + n), out);
    for (unsigned k = 0; k + 1 < K; ++k) wv[k] = wv[k + 1];
    wv[K - 1] = out;
  }

  // The last length % 4 outputs, one at a time from memory.
  void finish(std::uint64_t from, std::uint64_t length) const {
    for (std::uint64_t n = from; n < length; ++n) {
      window[P + n] = add32(predict_sample_fixed<P>(rev, window + n), mul32(residual[n], scale));
    }
  }
};

template <unsigned P>
AROK_AVX2 void predict_avx2(const PredictionJob& job, std::uint64_t length) {
  Avx2Channel<P> a;
  a.init(job);
  std::uint64_t n = 0;
  for (; n + 4 <= length; n += 4) a.step(n);
  a.finish(n, length);
}

template <unsigned P>
AROK_AVX2 void predict_avx2_pair(const PredictionJob& first, const PredictionJob& second, std::uint64_t length) {
  Avx2Channel<P> a;
  Avx2Channel<P> b;
  a.init(first);
  b.init(second);
  std::uint64_t n = 0;
  for (; n + 4 <= length; n += 4) {
    a.step(n);
    b.step(n);
  }
  a.finish(n, length);
  b.finish(n, length);
}

template <unsigned P>
AROK_AVX2 void predict_avx2_quad(const PredictionJob* jobs, std::uint64_t length) {
  Avx2Channel<P> a, b, c, d;
  a.init(jobs[0]);
  b.init(jobs[1]);
  c.init(jobs[2]);
  d.init(jobs[3]);
  std::uint64_t n = 0;
  for (; n + 4 <= length; n += 4) {
    a.step(n);
    b.step(n);
    c.step(n);
    d.step(n);
  }
  a.finish(n, length);
  b.finish(n, length);
  c.finish(n, length);
  d.finish(n, length);
}

// The vector multiply takes 32-bit factors. Coefficients made from 32-bit
// predictor values always fit; any others take the portable path.
bool fits_vector_path(const PredictionJob& job, unsigned padded) {
  for (unsigned m = 0; m < padded; ++m) {
    if (job.rev[m] != static_cast<std::int32_t>(job.rev[m])) return false;
  }
  return true;
}

template <unsigned P>
void run_avx2(std::span<const PredictionJob> jobs, std::uint64_t length) {
  std::size_t i = 0;
  for (; i + 4 <= jobs.size(); i += 4) predict_avx2_quad<P>(&jobs[i], length);
  for (; i + 2 <= jobs.size(); i += 2) predict_avx2_pair<P>(jobs[i], jobs[i + 1], length);
  if (i < jobs.size()) predict_avx2<P>(jobs[i], length);
}

#endif

}  // namespace

void run_prediction_portable(const PredictionJob& job, unsigned padded, std::uint64_t length) {
  switch (padded) {
    case 4: predict_portable<4>(job, length); return;
    case 8: predict_portable<8>(job, length); return;
    case 12: predict_portable<12>(job, length); return;
    default: predict_portable<16>(job, length); return;
  }
}

void run_predictions(std::span<const PredictionJob> jobs, unsigned padded, std::uint64_t length, CpuLevel level) {
  static_cast<void>(level);  // only the vector build looks at it
#ifdef AROK_AWC_AVX2
  bool vector = level >= CpuLevel::avx2 && cpu_supports(CpuLevel::avx2) &&
                (padded == 4 || padded == 8 || padded == 12 || padded == 16);
  for (const PredictionJob& job : jobs) vector = vector && fits_vector_path(job, padded);
  if (vector) {
    switch (padded) {
      case 4: run_avx2<4>(jobs, length); return;
      case 8: run_avx2<8>(jobs, length); return;
      case 12: run_avx2<12>(jobs, length); return;
      default: run_avx2<16>(jobs, length); return;
    }
  }
#endif
  for (const PredictionJob& job : jobs) run_prediction_portable(job, padded, length);
}

}  // namespace arok::awc
