/*
 * Returns the upmix parameter bytes embedded between two linker symbols when AROK_HAVE_UPMIX_BLOB
 * is defined; without it the span is empty.
 */
#include "data/resources.h"

#if defined(AROK_HAVE_UPMIX_BLOB)
extern "C" const std::uint8_t arok_upmix_params_begin[];
extern "C" const std::uint8_t arok_upmix_params_end[];
#endif

namespace arok {

std::span<const std::uint8_t> upmix_parameter_resource() {
#if defined(AROK_HAVE_UPMIX_BLOB)
  return {arok_upmix_params_begin, static_cast<std::size_t>(arok_upmix_params_end - arok_upmix_params_begin)};
#else
  return {};
#endif
}

}  // namespace arok
