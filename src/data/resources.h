// Embedded data resources of the executable.
#pragma once

#include <cstdint>
#include <span>

namespace arok {

// Resource 101: the upmixer's eight parameter sets (empty if not built in).
std::span<const std::uint8_t> upmix_parameter_resource();

// Resource 102: the binaural impulse-response bank (empty if not built in).
std::span<const std::uint8_t> ir_bank_resource();

}  // namespace arok
