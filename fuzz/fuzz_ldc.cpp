// LDC vector decode. Input: one byte n (granule count 1 + (n & 7)), n 16-bit
// little-endian granule sizes (1 + value % 4096), then the bit stream, from
// which up to four vectors are decoded back to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/ldc/ldc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 1) return 0;
  const std::size_t n = 1 + (data[0] & 7u);
  if (size < 1 + 2 * n) return 0;
  std::vector<std::uint64_t> granules(n);
  for (std::size_t i = 0; i < n; ++i)
    granules[i] = 1 + ((data[1 + 2 * i] | (std::uint32_t{data[2 + 2 * i]} << 8)) % 4096);
  const std::uint64_t total = std::accumulate(granules.begin(), granules.end(), std::uint64_t{0});
  const std::span<const std::uint8_t> stream(data + 1 + 2 * n, size - 1 - 2 * n);
  BitReader reader(stream);
  std::vector<std::int32_t> values;
  LdcWorkspace workspace;
  for (int v = 0; v < 4; ++v) {
    std::string error, trace;
    const std::uint64_t before = reader.position();
    if (!decode_ldc_vector(reader, granules, workspace, values, error, &trace)) {
      if (error.empty()) std::abort();
      break;
    }
    if (values.size() != total) std::abort();
    if (reader.position() < before || reader.position() > reader.end()) std::abort();
  }
  return 0;
}
