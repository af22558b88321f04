// Engine throughput: a 5.1 carrier holding 5.1_4H in sync blocks of 1000
// samples, dematrixed to 10 channels on one core. The "x_realtime" counter is
// seconds of 48 kHz audio rendered per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "engine/carrier_crc.h"
#include "engine/dematrix_renderer.h"

namespace {

using namespace arok;

// Pairs the carrier writer's output with whether writing succeeded; both benchmarks skip with an
// error when ok is false rather than timing an empty stream.
struct Stream {
  CarrierWriterResult w;
  bool ok = false;
};

const Stream& carrier_stream() {
  // Built once on first call as a function-local static, so both benchmarks share the same
  // 10-second carrier (480000 frames) and its generation time is never inside a timed loop.
  static const Stream s = [] {
    Stream st;
    const SpeakerMask decoded = 0x663F;
    const std::uint64_t frames = 48000 * 10;
    std::vector<std::vector<std::int32_t>> src;
    std::uint32_t c = 0;
    // One source channel per set bit of the decoded mask, in slot order; c counts only kept
    // channels, so each gets its own tone pair, e.g. c=0 gives 60 and 170 Hz, c=1 gives 83 and 211
    // Hz.
    for (std::uint32_t slot = 0; slot < kSpeakerChannelCount; ++slot) {
      if (!(decoded & speaker_bit(slot))) continue;
      std::vector<std::int32_t> v(frames);
      for (std::uint64_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / 48000.0;
        // Peak is at most 1.5e6 x 0.9 = 1.35e6, well inside the 24-bit range of ±8388607.
        v[j] = static_cast<std::int32_t>(1.5e6 * (0.6 * std::sin(2 * M_PI * (60.0 + 23.0 * c) * t) +
                                                  0.3 * std::sin(2 * M_PI * (170.0 + 41.0 * c) * t)));
      }
      src.push_back(std::move(v));
      ++c;
    }
    CarrierWriterConfig cfg;
    cfg.carrier_layout = 0x3F;
    cfg.layout_id = 30;
    cfg.payload_depth = 8;
    cfg.block_length = 1000;
    std::string error;
    st.ok = write_carrier(src, cfg, st.w, error);
    return st;
  }();
  return s;
}

void BM_Dematrix51_4H(benchmark::State& state) {
  const Stream& s = carrier_stream();
  if (!s.ok) {
    state.SkipWithError("carrier writer failed");
    return;
  }
  const std::uint32_t block = static_cast<std::uint32_t>(state.range(0));
  DematrixConfig cfg;
  cfg.block = block;
  cfg.sample_rate = 48000;
  cfg.input_mask = 0x3F;
  cfg.output_mask = 0x663F;
  DematrixRenderer r;
  std::string error;
  if (!r.configure(cfg, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Pre-split the carrier into per-block planar inputs.
  const std::uint64_t blocks = s.w.frames / block;
  std::vector<std::vector<std::int32_t>> planar(6, std::vector<std::int32_t>(blocks * block));
  // The stride of 6 matches the six bits of input_mask 0x3F, one interleaved sample per carrier
  // channel.
  for (std::uint64_t j = 0; j < blocks * block; ++j)
    for (std::uint32_t ch = 0; ch < 6; ++ch) planar[ch][j] = s.w.interleaved[j * 6 + ch];
  std::vector<std::vector<std::int32_t>> out(kSpeakerChannelCount);
  std::array<std::int32_t*, kSpeakerChannelCount> out_ptr{};
  // Only slots in output_mask get buffers; the other out_ptr entries stay null.
  for (std::uint32_t slot = 0; slot < kSpeakerChannelCount; ++slot)
    if (cfg.output_mask & speaker_bit(slot)) {
      out[slot].assign(block, 0);
      out_ptr[slot] = out[slot].data();
    }
  std::array<const std::int32_t*, kSpeakerChannelCount> in_ptr{};
  std::uint64_t b = 0, frames = 0;
  for (auto _ : state) {
    // Cycling with b % blocks wraps back to the start once the loop runs past the last whole
    // block, so every render reads real carrier data.
    for (std::uint32_t ch = 0; ch < 6; ++ch) in_ptr[ch] = planar[ch].data() + (b % blocks) * block;
    benchmark::DoNotOptimize(r.render(in_ptr.data(), out_ptr.data()));
    benchmark::ClobberMemory();
    ++b;
    frames += block;
  }
  // kIsRate divides the seconds of audio by elapsed wall time, giving seconds of audio per second.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 48000.0, benchmark::Counter::kIsRate);
  state.counters["valid_blocks"] = static_cast<double>(r.stats().blocks_valid);
}
// 4000 is a multiple of the carrier's block_length of 1000, 1000 equals it, and 832 is not a
// multiple of it.
BENCHMARK(BM_Dematrix51_4H)->Arg(4000)->Arg(1000)->Arg(832);

// The sync-block CRC over the carrier's first channel in blocks of 1000
// samples, at each processor level this machine has; the plain form is the
// peer. Target: the vector form at least 4x the plain form's blocks/s.
void BM_BlockCrc16(benchmark::State& state) {
  const Stream& s = carrier_stream();
  const auto level = static_cast<CpuLevel>(state.range(0));
  if (!s.ok || !cpu_supports(level)) {
    state.SkipWithError(!s.ok ? "carrier writer failed" : "level not on this processor");
    return;
  }
  constexpr std::uint32_t kBlock = 1000;
  const std::uint64_t blocks = s.w.frames / kBlock;
  std::vector<std::int32_t> fl(blocks * kBlock);
  // Only the first carrier channel is checksummed, taken at stride 6 from the interleaved frames.
  for (std::uint64_t j = 0; j < fl.size(); ++j) fl[j] = s.w.interleaved[j * 6];
  std::uint64_t b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_crc16(fl.data() + (b % blocks) * kBlock, kBlock, level));
    ++b;
  }
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(b), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(cpu_level_name(level)) + (level == CpuLevel::plain ? " (peer)" : " (target: 4x peer)"));
}
BENCHMARK(BM_BlockCrc16)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
