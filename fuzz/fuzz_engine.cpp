// The engine's block reception (tracker and block parse) and the dematrix fed
// arbitrary PCM for a fixed 5.1 carrier layout, once with blocks parsed in
// place and once with blocks parsed in the background; both must render the
// same samples. Input: one byte choosing the processing block size, then
// interleaved s24le frames of FL FR C LFE LS RS.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/dematrix_renderer.h"

namespace {

constexpr std::uint32_t kChannels = 6;

std::int32_t s24(const std::uint8_t* p) {
  const std::uint32_t u = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  return static_cast<std::int32_t>(u << 8) >> 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 1) return 0;
  static constexpr std::array<std::uint32_t, 4> kBlocks = {32, 256, 1000, 1024};
  const std::uint32_t block = kBlocks[data[0] & 3u];
  const std::uint8_t* pcm = data + 1;
  const std::size_t frames = (size - 1) / (3 * kChannels);

  // Configuring allocates the renderer's pools; do it once per block size
  // and start every input from the reset state, as a reopened input would.
  static std::array<std::array<DematrixRenderer, 2>, kBlocks.size()> renderers;
  static std::array<bool, kBlocks.size()> configured{};
  std::array<DematrixRenderer, 2>& pair = renderers[data[0] & 3u];
  if (!configured[data[0] & 3u]) {
    for (int mode = 0; mode < 2; ++mode) {
      DematrixConfig cfg;
      cfg.block = block;
      cfg.sample_rate = 48000;
      cfg.input_mask = 0x3F;
      cfg.output_mask = (SpeakerMask{1} << kSpeakerChannelCount) - 1;  // every slot has a buffer
      cfg.parse_in_background = mode == 1;
      std::string error;
      if (!pair[static_cast<std::size_t>(mode)].configure(cfg, error)) std::abort();
    }
    configured[data[0] & 3u] = true;
  }
  for (DematrixRenderer& r : pair) r.reset();

  std::array<std::vector<std::int32_t>, kSpeakerChannelCount> in_buf;
  std::array<std::array<std::vector<std::int32_t>, kSpeakerChannelCount>, 2> out_buf;
  std::array<const std::int32_t*, kSpeakerChannelCount> in_ptr{};
  std::array<std::array<std::int32_t*, kSpeakerChannelCount>, 2> out_ptr{};
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    for (int mode = 0; mode < 2; ++mode) {
      out_buf[mode][s].assign(block, 0);
      out_ptr[mode][s] = out_buf[mode][s].data();
    }
    if (s < kChannels) {
      in_buf[s].assign(block, 0);
      in_ptr[s] = in_buf[s].data();
    }
  }
  const std::size_t calls = (frames + block - 1) / block + pair[0].latency_blocks();
  for (std::size_t t = 0; t < calls; ++t) {
    for (std::uint32_t c = 0; c < kChannels; ++c)
      for (std::uint32_t j = 0; j < block; ++j) {
        const std::size_t fr = t * block + j;
        in_buf[c][j] = fr < frames ? s24(pcm + (fr * kChannels + c) * 3) : 0;
      }
    const SpeakerMask produced = pair[0].render(in_ptr.data(), out_ptr[0].data());
    if (pair[1].render(in_ptr.data(), out_ptr[1].data()) != produced) std::abort();
    // Every rendered value stays a 24-bit sample held in 32 bits.
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
      if (out_buf[0][s] != out_buf[1][s]) std::abort();
      for (std::int32_t v : out_buf[0][s])
        if (v < -(1 << 23) || v >= (1 << 23)) std::abort();
    }
  }
  const DematrixStats& st = pair[0].stats();
  if (st.blocks_valid + st.blocks_invalid + st.blocks_aborted > st.blocks_detected) std::abort();
  const DematrixStats& bg = pair[1].stats();
  if (bg.blocks_valid != st.blocks_valid || bg.blocks_invalid != st.blocks_invalid ||
      bg.blocks_detected != st.blocks_detected || bg.last_layout != st.last_layout)
    std::abort();
  return 0;
}
