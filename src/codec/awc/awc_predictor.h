// The AWC linear predictor run over one subblock of one or more channels,
// the inner loop of both AWC decoders.
#pragma once

#include <cstdint>
#include <span>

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
// to 16. Channels are independent, so on processors with vector
// instructions up to four of them run interleaved: each sample waits on the
// one before it, and the other channels fill that wait.
void run_predictions(std::span<const PredictionJob> jobs, unsigned padded, std::uint64_t length);

// The same for one job, one sample at a time with plain integer arithmetic.
void run_prediction_portable(const PredictionJob& job, unsigned padded, std::uint64_t length);

// Whether run_predictions has a vector path on this processor.
bool prediction_has_vector_path();

}  // namespace arok::awc
