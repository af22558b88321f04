// Legacy stereo -> 5.1_4H upmix throughput on one core, reported as a
// multiple of real time (counter "x_realtime"; target at least 150).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/upmix/xinn_upmixer.h"

namespace {

// Setup runs once before the timed loop; only the upmix call and the copy of one block of input
// into it are timed.
void BM_UpmixStereoTo514H(benchmark::State& state) {
  using namespace arok;
  const std::uint32_t rate = 48000;
  const std::uint32_t block = static_cast<std::uint32_t>(state.range(0));
  const SpeakerMask source = speaker_bit(FL) | speaker_bit(FR);
  const SpeakerMask layout = 0x663F;  // 5.1_4H
  XinnUpmixer upmixer;
  const UpmixBuildRequest request{source, upmix_output_mask(source, layout, false), rate, block, 1, 0};
  if (!upmixer.prepare(request)) {
    state.SkipWithError("upmix engine not built");
    return;
  }
  // Only the layout's channels get storage and a slot pointer; every other slot stays null.
  std::array<std::vector<std::int32_t>, kSpeakerChannelCount> storage;
  UpmixSlotBuffers buffers{};
  for (std::uint32_t c = 0; c < kSpeakerChannelCount; ++c) {
    if (!(layout & speaker_bit(c))) continue;
    storage[c].assign(block, 0);
    buffers[c] = storage[c].data();
  }
  // One second of uncorrelated noise at about -20 dBFS, replayed block by block.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.1 * 8388608.0);
  std::vector<std::int32_t> left(rate), right(rate);
  for (std::uint32_t i = 0; i < rate; ++i) {
    left[i] = static_cast<std::int32_t>(noise(rng));
    right[i] = static_cast<std::int32_t>(noise(rng));
  }
  std::uint32_t pos = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    // Wraps before a block would run past the one second of noise: with 832-frame blocks, 57 fit
    // (47424 frames), so the last 576 frames are never replayed.
    if (pos + block > rate) pos = 0;
    // FL and FR are refilled every iteration, so each call gets the next block of noise.
    std::copy(left.begin() + pos, left.begin() + pos + block, storage[FL].begin());
    std::copy(right.begin() + pos, right.begin() + pos + block, storage[FR].begin());
    pos += block;
    upmixer.process(buffers, upmixer.generated_slots(), block);
    benchmark::DoNotOptimize(storage[HL].data());
    frames += block;
  }
  state.SetItemsProcessed(frames);
  // kIsRate divides seconds of audio by elapsed seconds: 48000 frames processed in 0.01 s reads
  // 100.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_UpmixStereoTo514H)->Arg(832)->Arg(1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
