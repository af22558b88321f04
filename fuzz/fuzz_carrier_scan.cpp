// Carrier scan over arbitrary interleaved 24-bit PCM. Input: one byte choosing
// the channel count (1..16), then the PCM bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/carrier_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 1) return 0;
  const std::uint32_t channels = 1u + (data[0] & 0x0Fu);
  const std::span<const std::uint8_t> pcm(data + 1, size - 1);
  const CarrierProbe probe = scan_carrier(pcm, channels);
  if (probe.found) {
    if (probe.carrier_channel >= channels) std::abort();
    if (pcm.size() % (std::size_t{3} * channels) != 0) std::abort();  // partial frames give no probe
    if (probe.sync_sample >= pcm.size() / (std::size_t{3} * channels)) std::abort();
  }
  return 0;
}
