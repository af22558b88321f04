// Shared fixture code for the engine tests: smooth multichannel sources, and
// a driver that feeds a written carrier through the dematrix renderer block
// by block and returns the output aligned to the input (latency removed).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "engine/dematrix_renderer.h"

namespace arok::test {

// One smooth signal per channel of `layout` (ascending slots): two sines of
// channel-dependent frequency. Heights are silent when silent_heights; every
// value is rounded to a multiple of 2^quant_bits.
inline std::vector<std::vector<std::int32_t>> smooth_sources(SpeakerMask layout, std::uint64_t frames, double amplitude,
                                                             bool silent_heights = false,
                                                             std::uint32_t quant_bits = 0) {
  std::vector<std::vector<std::int32_t>> out;
  std::uint32_t c = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!(layout & speaker_bit(s))) continue;
    std::vector<std::int32_t> v(frames, 0);
    const bool height = s >= HL && s <= HRB;
    if (!(silent_heights && height)) {
      const double f1 = 60.0 + 23.0 * c, f2 = 170.0 + 41.0 * c;
      for (std::uint64_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / 48000.0;
        double x = amplitude * (0.6 * std::sin(2 * M_PI * f1 * t + c) + 0.3 * std::sin(2 * M_PI * f2 * t + 0.5 * c));
        const double q = std::ldexp(1.0, static_cast<int>(quant_bits));
        x = std::round(x / q) * q;
        v[j] = static_cast<std::int32_t>(x);
      }
    }
    out.push_back(std::move(v));
    ++c;
  }
  return out;
}

struct EngineRun {
  std::array<std::vector<std::int32_t>, kSpeakerChannelCount> out;
  DematrixStats stats;
  SpeakerMask produced = 0;  // union over all blocks
  bool ok = false;
};

// Decodes interleaved carrier frames (channel_slots[i] = slot of column i)
// with processing block `block`; output mask = carrier slots plus `extra`.
inline EngineRun run_engine_in_mode(const std::vector<std::int32_t>& interleaved,
                                    const std::vector<std::uint32_t>& channel_slots, std::uint64_t frames,
                                    SpeakerMask extra, std::uint32_t block, bool background) {
  EngineRun run;
  const std::uint32_t channels = static_cast<std::uint32_t>(channel_slots.size());
  SpeakerMask in_mask = 0;
  for (std::uint32_t s : channel_slots) in_mask |= speaker_bit(s);
  DematrixConfig cfg;
  cfg.block = block;
  cfg.sample_rate = 48000;
  cfg.input_mask = in_mask;
  cfg.output_mask = in_mask | extra;
  cfg.parse_in_background = background;
  DematrixRenderer r;
  std::string error;
  if (!r.configure(cfg, error)) return run;
  std::array<std::vector<std::int32_t>, kSpeakerChannelCount> in_buf, out_buf;
  std::array<const std::int32_t*, kSpeakerChannelCount> in_ptr{};
  std::array<std::int32_t*, kSpeakerChannelCount> out_ptr{};
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (cfg.input_mask & speaker_bit(s)) {
      in_buf[s].assign(block, 0);
      in_ptr[s] = in_buf[s].data();
    }
    if (cfg.output_mask & speaker_bit(s)) {
      out_buf[s].assign(block, 0);
      out_ptr[s] = out_buf[s].data();
      run.out[s].reserve(frames + 8ull * block);
    }
  }
  const std::uint64_t input_blocks = (frames + block - 1) / block;
  const std::uint64_t calls = input_blocks + r.latency_blocks();
  for (std::uint64_t t = 0; t < calls; ++t) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint32_t s = channel_slots[c];
      for (std::uint32_t j = 0; j < block; ++j) {
        const std::uint64_t fr = t * block + j;
        in_buf[s][j] = fr < frames ? interleaved[fr * channels + c] : 0;
      }
    }
    run.produced |= r.render(in_ptr.data(), out_ptr.data());
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
      if (out_ptr[s]) run.out[s].insert(run.out[s].end(), out_buf[s].begin(), out_buf[s].end());
  }
  const std::uint64_t drop = static_cast<std::uint64_t>(r.latency_blocks()) * block;
  for (auto& v : run.out) {
    if (v.empty()) continue;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
    v.resize(frames);
  }
  run.stats = r.stats();
  run.ok = true;
  return run;
}

// Runs the renderer with blocks parsed in place and again with blocks parsed
// in the background; the two must agree on every sample and counter.
inline EngineRun run_engine(const std::vector<std::int32_t>& interleaved,
                            const std::vector<std::uint32_t>& channel_slots, std::uint64_t frames, SpeakerMask extra,
                            std::uint32_t block) {
  EngineRun run = run_engine_in_mode(interleaved, channel_slots, frames, extra, block, false);
  const EngineRun bg = run_engine_in_mode(interleaved, channel_slots, frames, extra, block, true);
  EXPECT_EQ(bg.ok, run.ok);
  EXPECT_EQ(bg.produced, run.produced);
  EXPECT_EQ(bg.stats.blocks_detected, run.stats.blocks_detected);
  EXPECT_EQ(bg.stats.blocks_aborted, run.stats.blocks_aborted);
  EXPECT_EQ(bg.stats.blocks_valid, run.stats.blocks_valid);
  EXPECT_EQ(bg.stats.blocks_invalid, run.stats.blocks_invalid);
  EXPECT_EQ(bg.stats.last_layout, run.stats.last_layout);
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) EXPECT_TRUE(bg.out[s] == run.out[s]) << "slot " << s;
  return run;
}

inline EngineRun run_engine(const CarrierWriterResult& w, std::uint32_t block) {
  return run_engine(w.interleaved, w.channel_slots, w.frames, w.decoded_layout, block);
}

}  // namespace arok::test
