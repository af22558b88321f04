// LDC: the entropy code of the waveform coders' prediction residuals.
//
// A vector of N signed values (N = sum of the caller's granule sizes) is coded
// as: a difference-mode flag, an "active" flag (inactive = all zeros), an
// optional count M of leading coded values (the rest are zero), a partition of
// the M values into sub-elements built from granules, one code choice per
// sub-element (plain, alternating run-length or signaling run-length), then
// the sub-elements' data. Values travel zigzag-mapped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/ldc/ldc_types.h"

namespace arok {

// The lists one vector decode works in. A vector is decoded per channel and
// subblock, so whoever runs a decode keeps one of these for the whole run
// and passes it to every call: once the lists have grown to the run's
// largest vector, decoding allocates nothing. Not shared between threads.
struct LdcWorkspace {
  std::vector<std::uint64_t> work;     // working granules
  std::vector<std::uint64_t> lengths;  // sub-element lengths
  std::vector<SubelementHeader> headers;
};

// Decodes one vector. On success values holds N integers and the reader is
// just after the vector; on failure error holds the reason and the reader's
// position is unspecified. When trace is given it receives a short
// description of the header read (for the callers' failure messages).
[[nodiscard]] bool decode_ldc_vector(BitReader& reader, std::span<const std::uint64_t> granules,
                                     LdcWorkspace& workspace, std::vector<std::int32_t>& values, std::string& error,
                                     std::string* trace = nullptr);

// The building blocks, exposed for tests and tools.
namespace ldc {

// Reads a field of up to 64 bits, low 32 bits first.
[[nodiscard]] bool read_wide(BitReader& reader, unsigned width, std::uint64_t& out);

// Zigzag code to signed value: 0, 1, 2, 3, 4 -> 0, -1, 1, -2, 2.
inline std::int32_t zigzag_decode(std::uint32_t c) { return static_cast<std::int32_t>((c >> 1) ^ (0u - (c & 1u))); }

[[nodiscard]] bool read_entropy_params(BitReader& reader, EntropyParams& out);
// Counts 1 bits up to (not including) the first 0 bit or the end. Never fails.
std::uint64_t read_unary_ones(BitReader& reader);
[[nodiscard]] bool read_small_code(BitReader& reader, std::uint32_t& out);
[[nodiscard]] bool read_ldc_value(BitReader& reader, const EntropyParams& params, std::uint32_t& out);
// count values with one code choice into out[0, count). False at the first
// value that cannot be read; out then holds the values read before it and
// the reader stands where that failed read left it, as with read_ldc_value
// called count times.
[[nodiscard]] bool read_ldc_values(BitReader& reader, const EntropyParams& params, std::uint32_t* out,
                                   std::uint64_t count);
// Sub-element lengths for M coded values over the working granules G.
// On failure error holds the partition message (without the LDC prefix).
[[nodiscard]] bool read_partitions(BitReader& reader, std::uint64_t coded_total,
                                   std::span<const std::uint64_t> granules, std::vector<std::uint64_t>& lengths,
                                   std::string& error);

}  // namespace ldc
}  // namespace arok
