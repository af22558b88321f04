// Access-unit framing plus full and delta schema parses. Input: a flag byte,
// then records of a 16-bit little-endian length and that many bytes. With
// flag bit 0 set each record is a framed access unit (sync word, key,
// scrambled header); otherwise it is a schema blob as such. The first record
// is parsed in full mode, the others in delta mode against its state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "codec/container/access_unit_framer.h"

namespace {

void check(const arok::StreamSchema& s, std::span<const std::uint8_t> blob) {
  if (!s.header_decoded) return;
  if (s.schema_bits != std::uint64_t{blob.size()} * 8) std::abort();
  if (s.complete && s.pdus.size() != s.pdus_declared) std::abort();
  if (s.pdus.size() > s.pdus_declared) std::abort();
  for (const arok::PduRecord& p : s.pdus) {
    // A declared payload is located inside the blob.
    if (p.payload_bits != 0 && s.complete &&
        (p.payload_offset > s.schema_bits || p.payload_bits > s.schema_bits - p.payload_offset))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  if (size < 1) return 0;
  const bool framed = (data[0] & 1u) != 0;
  std::size_t pos = 1;
  SchemaState state;
  std::vector<std::uint8_t> blob;
  for (int unit = 0; unit < 4 && pos + 2 <= size; ++unit) {
    std::size_t len = data[pos] | (std::size_t{data[pos + 1]} << 8);
    pos += 2;
    if (len > size - pos) len = size - pos;
    const std::span<const std::uint8_t> rec(data + pos, len);
    pos += len;
    if (framed) {
      std::vector<SegmentInfo> segments;
      list_segments(rec, segments, [](const std::vector<std::uint8_t>& payload) {
        StreamSchema s;
        if (parse_schema(payload, SchemaMode::full, nullptr, s) != s.header_decoded) std::abort();
        check(s, payload);
      });
      std::string error;
      if (!read_access_unit(rec, blob, error)) {
        if (error.empty()) std::abort();
        continue;
      }
      if (blob.size() > rec.size()) std::abort();
    } else {
      blob.assign(rec.begin(), rec.end());
    }
    StreamSchema s;
    if (parse_schema(blob, unit == 0 ? SchemaMode::full : SchemaMode::delta, &state, s) != s.header_decoded) {
      std::abort();
    }
    check(s, blob);
  }
  return 0;
}
