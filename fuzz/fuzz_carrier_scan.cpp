// Carrier scan over arbitrary interleaved 24-bit PCM. Input: one byte choosing
// the channel count (1..16) and, in its high bits, a piece size for a second
// scan fed piece by piece, which must give the same probe; then the PCM bytes.
#include <algorithm>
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
  const std::size_t frame = std::size_t{3} * channels;
  if (pcm.size() % frame == 0) {
    static constexpr std::size_t kPieceFrames[16] = {1,  2,  3,   5,   8,    13,   16,   17,
                                                     31, 64, 255, 256, 1000, 1024, 4095, 4097};
    const std::size_t piece = kPieceFrames[(data[0] >> 4) & 0x0Fu] * frame;
    CarrierScanner scanner(channels);
    for (std::size_t at = 0; at < pcm.size(); at += piece)
      scanner.feed(pcm.subspan(at, std::min(piece, pcm.size() - at)));
    const CarrierProbe again = scanner.finish();
    if (again.found != probe.found || again.carrier_channel != probe.carrier_channel ||
        again.sync_sample != probe.sync_sample || again.scanned_sync_blocks != probe.scanned_sync_blocks ||
        again.adol_blocks != probe.adol_blocks || again.instructions.size() != probe.instructions.size() ||
        again.metadata_block != probe.metadata_block || again.koro_layout_id != probe.koro_layout_id)
      std::abort();
    for (std::size_t i = 0; i < probe.instructions.size(); ++i)
      if (!same_instruction(again.instructions[i], probe.instructions[i]) ||
          again.instructions[i].occurrences != probe.instructions[i].occurrences)
        std::abort();
  }
  return 0;
}
