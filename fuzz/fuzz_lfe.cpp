// LFE decode across several access units with persistent interpolator
// states. Input: byte 0 factor index (1, 40, 80, 160, 320, 640, or the bad
// 0 and 7), byte 1 first stream (0..3), byte 2 stream count (0..3), then up
// to eight records of a 16-bit frame length (le, % 4097), a 16-bit payload
// length (le) and the payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/lfe/lfe_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 3) return 0;
  static constexpr std::array<std::uint32_t, 8> kFactors = {1, 40, 80, 160, 320, 640, 0, 7};
  const std::uint32_t factor = kFactors[data[0] & 7u];
  const std::uint32_t first = data[1] & 3u;
  const std::uint32_t count = data[2] & 3u;
  std::vector<LfeInterpolatorState> states;
  std::vector<std::vector<std::int32_t>> streams;
  std::size_t pos = 3;
  for (int unit = 0; unit < 8 && pos + 4 <= size; ++unit) {
    const std::uint32_t frame = (data[pos] | (std::uint32_t{data[pos + 1]} << 8)) % 4097;
    std::size_t len = data[pos + 2] | (std::size_t{data[pos + 3]} << 8);
    pos += 4;
    if (len > size - pos) len = size - pos;
    BitReader reader(std::span<const std::uint8_t>(data + pos, len));
    pos += len;
    std::string error;
    if (!decode_lfe_stream(reader, frame, factor, first, count, states, streams, error)) {
      if (error.empty()) std::abort();
      continue;  // the driver would stop; go on to exercise states after a failure
    }
    if (streams.size() != count || states.size() < first + count) std::abort();
    for (const auto& s : streams) {
      if (s.size() != frame) std::abort();
      for (std::int32_t v : s)
        if (v < -8388608 || v > 8388607) std::abort();
    }
    for (std::uint32_t j = 0; j < count; ++j)
      if (states[first + j].queue.size() >= factor) std::abort();
  }
  return 0;
}
