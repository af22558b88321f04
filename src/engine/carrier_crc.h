// The CRC that guards each channel's sync block: CRC-16/GSM (polynomial
// 0x1021, initial value 0, not reflected, final complement) over the block's
// samples as low/middle/high bytes, with bit 1 of the low byte of samples
// 0..15 counted as 0 (that bit plane carries the CRC itself). Bits above 24
// of each int32 are ignored.
#pragma once

#include <cstdint>

#include "base/cpu_features.h"

namespace arok {

// The plain form: byte tables, twelve bytes (four samples) a step.
[[nodiscard]] std::uint16_t block_crc16(const std::int32_t* samples, std::uint32_t length);

// The same value, by carry-less multiplication where `level` allows it
// (sse4.1 and above, whose detection includes PCLMULQDQ); the plain form
// otherwise.
[[nodiscard]] std::uint16_t block_crc16(const std::int32_t* samples, std::uint32_t length, CpuLevel level);

}  // namespace arok
