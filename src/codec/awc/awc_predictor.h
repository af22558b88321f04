// The AWC linear predictor run over one subblock of one or more channels,
// the inner loop of both AWC decoders.
#pragma once

#include <cstdint>
#include <span>

#include "base/cpu_features.h"

namespace arok::awc {

// One channel's prediction over a subblock. The window holds padded past
// samples, oldest first, followed by room for the new ones:
//   window[padded + n] = wrap32(sum_m rev[m] x window[n + m] / 2^23) + residual[n] x scale
// with the sum taken modulo 2^64, the quotient toward zero, and the final
// product and addition modulo 2^32. rev holds padded coefficients (the layout
// of predictor_window_coefficients).
struct PredictionJob {
  const std::int64_t* rev = nullptr;
  const std::int32_t* residual = nullptr;
  std::int32_t scale = 1;
  std::int32_t* window = nullptr;
};

// Runs every job over `length` new samples; padded is a multiple of 4 from 4
// to 16. Channels are independent, so at CpuLevel::avx2 up to four of them
// run interleaved: each sample waits on the one before it, and the other
// channels fill that wait. Below that level, or for a level this processor
// lacks, every job takes the portable path; the results are the same.
void run_predictions(std::span<const PredictionJob> jobs, unsigned padded, std::uint64_t length, CpuLevel level);

// The same for one job, one sample at a time with plain integer arithmetic.
void run_prediction_portable(const PredictionJob& job, unsigned padded, std::uint64_t length);

}  // namespace arok::awc
