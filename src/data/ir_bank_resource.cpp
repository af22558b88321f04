/*
 * Returns the impulse-response bank embedded between two linker symbols when AROK_HAVE_IR_BLOB is
 * defined, and an empty span otherwise.
 */
#include "data/resources.h"

#if defined(AROK_HAVE_IR_BLOB)
extern "C" const std::uint8_t arok_ir_bank_begin[];
extern "C" const std::uint8_t arok_ir_bank_end[];
#endif

namespace arok {

std::span<const std::uint8_t> ir_bank_resource() {
#if defined(AROK_HAVE_IR_BLOB)
  return {arok_ir_bank_begin, static_cast<std::size_t>(arok_ir_bank_end - arok_ir_bank_begin)};
#else
  return {};
#endif
}

}  // namespace arok
