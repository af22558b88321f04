// Schema records used by the round-trip and bound tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "encode/bitstream/schema_writer.h"

namespace arok::test {

inline PrefixedValue pv(int32_t v) { return PrefixedValue{0, v}; }
inline PrefixedValue marker() { return PrefixedValue{1, 0}; }

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(seed + 37 * k + (k >> 3));
  return out;
}

// Downmix data for an id, with every part the id allows present (or some
// absent, depending on `variant`).
BedChannelDownmix downmix_for(uint32_t id, int variant);

// Case "beds": every channel id 0..30 with downmix data, layered beds,
// all three scene-bed sizes, programs, a switch group, one object group,
// and every PDU type.
StreamSchema beds_case(uint32_t e, uint32_t w);
// Case "objects": three object groups with group- and object-level series,
// 16-bit coordinates with an offset, four metadata slots, SASC over a group.
StreamSchema objects_case(uint32_t w);
// Case "wide series": 128 metadata slots, 8-bit coordinates, no values.
StreamSchema wide_series_case();
// Case "minimal": e = 0, nothing but two PDUs.
StreamSchema minimal_case();

struct NamedCase {
  std::string name;
  StreamSchema schema;
};
std::vector<NamedCase> all_cases();

// Writes a finalized copy of `s`; fails the test on error.
std::vector<uint8_t> write_or_die(const StreamSchema& s, const SchemaWriteOptions& o, SchemaLayout* layout = nullptr);

// The schema a parse of what `write_schema` wrote from `input` must give.
StreamSchema expected_parse(const StreamSchema& input, const SchemaLayout& layout, size_t blob_bytes, SchemaMode mode,
                            uint32_t extension_elements);

}  // namespace arok::test
