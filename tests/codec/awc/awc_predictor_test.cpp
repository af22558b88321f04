// The predictor kernel at every processor level: the interleaved vector path
// against the plain one-sample-at-a-time path, and both against hand-worked
// values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "codec/awc/awc_common.h"
#include "codec/awc/awc_predictor.h"
#include "support/cpu_levels.h"

namespace arok {
namespace {

// One channel's predictor input and output: `rev` holds `padded` coefficients, `residual` holds
// one value per output sample, and `window` holds `padded` history samples followed by
// `residual.size()` slots that the predictor overwrites.
struct Channel {
  std::vector<std::int64_t> rev;
  std::vector<std::int32_t> residual;
  std::int32_t scale = 1;
  std::vector<std::int32_t> window;  // history, then room for the output
};

// When `wild` is set, about one draw in four picks a boundary value from the table and the rest
// span the full 32-bit range. Otherwise values are uniform in [-100000, 100000], since `rng() %
// 200001` gives 0..200000.
std::int32_t extreme_or_random(std::mt19937& rng, bool wild) {
  static const std::int32_t extremes[] = {
      std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, -1, 1, 8388607, -8388608};
  if (wild && rng() % 4 == 0) return extremes[rng() % std::size(extremes)];
  return wild ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(rng() % 200001) - 100000;
}

// Builds a channel of a given width and length with either arbitrary coefficients and scale (wild)
// or coefficients derived through the codec's own conversion (tame).
Channel random_channel(std::mt19937& rng, unsigned padded, std::uint64_t length, bool wild) {
  Channel ch;
  if (wild) {
    for (unsigned m = 0; m < padded; ++m) ch.rev.push_back(extreme_or_random(rng, true));
    // One time in three the scale is any 32-bit value; otherwise it is 1..4000.
    ch.scale = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() : 1 + rng() % 4000);
  } else {
    // Real predictors: coefficients made from reflection indices.
    const unsigned order = padded - static_cast<unsigned>(rng() % 4);
    std::int32_t k[awc::kMaxOrder];
    // Reflection entries are drawn only from indices 20..43 of the table.
    for (unsigned j = 0; j < order; ++j) k[j] = awc::reflection_table()[20 + rng() % 24];
    std::int32_t a[awc::kMaxOrder];
    awc::reflection_to_lpc(k, order, a);
    // The vector is grown to kMaxOrder so the call has that many slots to write into, then cut
    // back to the width under test.
    ch.rev.resize(awc::kMaxOrder);
    awc::predictor_window_coefficients(a, order, ch.rev.data());
    ch.rev.resize(padded);
  }
  // The window must be `padded + length` long: the history comes first and each output lands after
  // it.
  ch.window.resize(padded + length);
  for (unsigned m = 0; m < padded; ++m) ch.window[m] = extreme_or_random(rng, wild);
  for (std::uint64_t n = 0; n < length; ++n) ch.residual.push_back(extreme_or_random(rng, wild));
  return ch;
}

// The job holds raw pointers into `ch`'s vectors, so it is valid only while those vectors are not
// resized or the channel moved.
awc::PredictionJob job_of(Channel& ch) { return {ch.rev.data(), ch.residual.data(), ch.scale, ch.window.data()}; }

// Every grouping of channels (1 to 9: fours, pairs and singles), every
// width, lengths around multiples of 4, real and wrapping coefficients.
TEST(AwcPredictor, BatchedPathMatchesOneSampleAtATime) {
  // A fixed seed makes every failure reproducible.
  std::mt19937 rng(77);
  for (unsigned padded : {4u, 8u, 12u, 16u}) {
    for (std::uint64_t length : {0ull, 1ull, 3ull, 4ull, 5ull, 8ull, 31ull, 64ull, 130ull}) {
      for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
        for (bool wild : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "padded=" << padded << " length=" << length << " channels=" << count << " wild=" << wild);
          std::vector<Channel> original;
          for (std::size_t c = 0; c < count; ++c) original.push_back(random_channel(rng, padded, length, wild));
          // The one-sample reference is computed once. Each processor level then starts again from
          // `original`, because a run overwrites the windows it is given.
          std::vector<Channel> single = original;
          for (Channel& ch : single) awc::run_prediction_portable(job_of(ch), padded, length);
          test::for_each_cpu_level([&](CpuLevel level) {
            std::vector<Channel> batched = original;
            std::vector<awc::PredictionJob> jobs;
            for (Channel& ch : batched) jobs.push_back(job_of(ch));
            awc::run_predictions(jobs, padded, length, level);
            // ASSERT inside the lambda returns only from the lambda, so the remaining levels still
            // run.
            for (std::size_t c = 0; c < count; ++c) ASSERT_EQ(batched[c].window, single[c].window) << "channel " << c;
          });
        }
      }
    }
  }
}

// A coefficient beyond 32 bits cannot use the vector multiply; the batch
// still gives the exact result.
TEST(AwcPredictor, WideCoefficientStillExact) {
  std::mt19937 rng(5);
  std::vector<Channel> batched;
  for (int c = 0; c < 4; ++c) batched.push_back(random_channel(rng, 8, 40, false));
  // Only channel 2 gets the oversized tap, so a batch mixing it with ordinary channels must still
  // match channel by channel.
  batched[2].rev[3] = std::int64_t{1} << 40;
  std::vector<Channel> single = batched;
  for (Channel& ch : single) awc::run_prediction_portable(job_of(ch), 8, 40);
  test::for_each_cpu_level([&](CpuLevel level) {
    std::vector<Channel> run = batched;
    std::vector<awc::PredictionJob> jobs;
    for (Channel& ch : run) jobs.push_back(job_of(ch));
    awc::run_predictions(jobs, 8, 40, level);
    for (std::size_t c = 0; c < run.size(); ++c) EXPECT_EQ(run[c].window, single[c].window) << "channel " << c;
  });
}

// Hand-worked: a predictor repeating the previous sample integrates the
// residual; one halving it truncates toward zero; the final step wraps.
TEST(AwcPredictor, WorkedValues) {
  struct Case {
    const char* name;
    // Trace for "integrator": history 10, residuals 1, 2, 3 give 11, 13, 16. For "wrapping":
    // 2147483647 + 1 wraps to the minimum, and adding 1 more gives -2147483647.
    std::int64_t last_tap;  // weight of the newest sample; the others are 0
    std::int32_t history;   // the newest past sample
    std::vector<std::int32_t> residual;
    std::int32_t scale;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {"integrator", 8388608, 10, {1, 2, 3, -4, 0, 5, 6}, 1, {11, 13, 16, 12, 12, 17, 23}},
      {"halving toward zero", 4194304, -7, {0, 0, 0, 0, 0}, 1, {-3, -1, 0, 0, 0}},
      {"halving positive", 4194304, 7, {0, 1, 0, 0, 0}, 1, {3, 2, 1, 0, 0}},
      {"scaled residual", 0, 0, {1, -2, 3, 4, 5}, 256, {256, -512, 768, 1024, 1280}},
      {"wrapping",
       8388608,
       2147483647,
       {1, 1, 0, 0, 0},
       1,
       {std::numeric_limits<std::int32_t>::min(), -2147483647, -2147483647, -2147483647, -2147483647}},
  };
  for (const Case& c : cases) {
    for (unsigned padded : {4u, 16u}) {
      SCOPED_TRACE(::testing::Message() << c.name << " padded=" << padded);
      Channel ch;
      // Every tap is zero except the last, and only the newest history slot is non-zero, so
      // exactly one product feeds each prediction. It is checked at widths 4 and 16.
      ch.rev.assign(padded, 0);
      ch.rev[padded - 1] = c.last_tap;
      ch.residual = c.residual;
      ch.scale = c.scale;
      ch.window.assign(padded + c.residual.size(), 0);
      ch.window[padded - 1] = c.history;
      // The untouched copy seeds the batch, while `ch` keeps the portable result that each batched
      // channel is compared against.
      const Channel original = ch;
      awc::run_prediction_portable(job_of(ch), padded, c.residual.size());
      // Only the samples after the history are the outputs listed in `expected`.
      const std::vector<std::int32_t> out(ch.window.begin() + padded, ch.window.end());
      EXPECT_EQ(out, c.expected);
      test::for_each_cpu_level([&](CpuLevel level) {
        // Four copies so that the interleaved path runs.
        std::vector<Channel> batch(4, original);
        std::vector<awc::PredictionJob> jobs;
        for (Channel& b : batch) jobs.push_back(job_of(b));
        awc::run_predictions(jobs, padded, c.residual.size(), level);
        for (const Channel& b : batch) EXPECT_EQ(b.window, ch.window);
      });
    }
  }
}

}  // namespace
}  // namespace arok
