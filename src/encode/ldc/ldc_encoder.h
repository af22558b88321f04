// LDC encoder: writes a vector of signed values as one LDC vector, either
// following an explicit plan (tests, tools) or choosing the cheapest plan
// among the code forms it knows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/ldc/ldc_types.h"
#include "encode/bitstream/bit_writer.h"

namespace arok {

// How one vector is written.
struct LdcPlan {
  bool diff = false;    // code first differences
  bool active = true;   // false: the all-zero flag (values must all be 0)
  bool custom = false;  // code only the first max_count values (the rest must be 0)
  std::uint64_t max_count = 0;
  // Sub-elements as numbers of consecutive working granules (the caller's
  // granules, with the first split into [1, s0 - 1] in difference mode, cut
  // to max_count values). Empty: one sub-element per working granule.
  std::vector<std::uint64_t> groups;
  // One per sub-element; empty: each sub-element gets its cheapest header.
  std::vector<SubelementHeader> headers;
};

// Writes values (their count must equal the sum of granules, every granule
// positive) as planned. False with a reason when the plan cannot represent
// the values; the writer may then hold a partial vector.
[[nodiscard]] bool write_ldc_vector(BitWriter& writer, std::span<const std::int32_t> values,
                                    std::span<const std::uint64_t> granules, const LdcPlan& plan, std::string& error);

// Chooses the cheapest plan this encoder knows: plain or difference mode, an
// implied zero tail, per-granule, single or merged sub-elements, and for
// each sub-element the best form and parameters.
LdcPlan choose_ldc_plan(std::span<const std::int32_t> values, std::span<const std::uint64_t> granules);

// choose_ldc_plan + write_ldc_vector.
[[nodiscard]] bool encode_ldc_vector(BitWriter& writer, std::span<const std::int32_t> values,
                                     std::span<const std::uint64_t> granules, std::string& error);

namespace ldc_encode {

inline std::uint32_t zigzag_encode(std::int32_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  return (u << 1) ^ (0u - (u >> 31));
}
// Bits taken by one value under params; UINT64_MAX when it cannot be coded.
std::uint64_t value_bits(const EntropyParams& params, std::uint32_t code);
// Bits of the params field itself.
unsigned params_bits(const EntropyParams& params);
bool write_params(BitWriter& writer, const EntropyParams& params);
bool write_value(BitWriter& writer, const EntropyParams& params, std::uint32_t code);

}  // namespace ldc_encode
}  // namespace arok
