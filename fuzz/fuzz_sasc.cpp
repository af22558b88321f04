// SASC planning and apply on fuzzed schemas. Input: byte 0 (bits 0..1 frame
// length 16/64/256/1024), a 16-bit little-endian blob length, the schema
// blob (parsed in full mode), then bytes that fill the decoded streams, their
// sample counts and their bit depths for two access units.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "codec/sasc/sasc_planner.h"
#include "codec/sasc/sasc_sample_rate.h"

namespace {

using namespace arok;

// Caps the stream count taken from the schema; a schema naming more returns before any per-stream
// vectors are sized, so memory stays bounded at 64 streams of at most 1024 samples.
constexpr std::uint64_t kMaxStreams = 64;

// Streams the schema names anywhere (as the decode driver sizes them).
std::uint64_t named_streams(const StreamSchema& s) {
  // Holds one past the highest stream index seen, not how many distinct streams appear: a schema
  // naming only stream 5 gives 6.
  std::uint64_t count = 0;
  auto take = [&](std::uint64_t v) { count = std::max(count, v); };
  for (const PduRecord& p : s.pdus) {
    // A PDU with first stream 3 and count 2 covers streams 3 and 4, so it contributes 5; the sum
    // is taken in 64 bits so that it cannot wrap.
    if (p.audio_stream_count != 0) take(std::uint64_t{p.first_audio_stream} + p.audio_stream_count);
    for (std::uint32_t e : p.element_streams) take(std::uint64_t{e} + 1);
    for (const ScgLevel& l : p.scg_levels)
      for (std::int32_t m : l.stream_map)
        if (m >= 0) take(std::uint64_t(m) + 1);
  }
  for (const SchemaBed& b : s.beds)
    for (const BedChannel& c : b.channels) take(std::uint64_t{c.audio_stream} + 1);
  for (const ObjectGroup& g : s.object_groups)
    for (const SchemaObject& o : g.objects) take(std::uint64_t{o.audio_stream} + 1);
  return count;
}

// Feeds the bytes after the blob cyclically. With n = 3 it yields p[0], p[1], p[2], p[0] and so
// on, and with no bytes it yields 0, so any tail can fill any number of streams.
struct Material {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t i = 0;
  std::uint8_t next() { return n == 0 ? 0 : p[i++ % n]; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::array<std::uint32_t, 4> kFrames = {16, 64, 256, 1024};
  const std::uint32_t frame = kFrames[data[0] & 3u];
  std::size_t len = data[1] | (std::size_t{data[2]} << 8);
  // Clamped so that the blob and the material both stay inside the input.
  if (len > size - 3) len = size - 3;
  const std::span<const std::uint8_t> blob(data + 3, len);
  Material m{data + 3 + len, size - 3 - len};

  StreamSchema schema;
  if (!parse_schema(blob, SchemaMode::full, nullptr, schema) || !schema.header_decoded) return 0;
  (void)sasc_enhancement_streams(schema);
  std::vector<SascPlan> plans;
  std::int64_t highest = 0;
  std::string error;
  // A refused plan must explain itself; an accepted one must give one plan per PDU and leave
  // highest at -1.
  if (!plan_sasc(schema, plans, highest, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (plans.size() != schema.pdus.size() || highest != -1) std::abort();
  const std::uint64_t count = named_streams(schema);
  // Per-stream state is sized only once the plans have been checked against this bound.
  if (count > kMaxStreams) return 0;
  for (const SascPlan& plan : plans)
    for (const SascPlanEntry& e : plan)
      if (e.src_stream >= count || e.dst_stream >= count) std::abort();  // plans stay inside the schema

  std::vector<std::vector<std::int32_t>> streams(count);
  std::vector<std::uint64_t> counts(count);
  std::vector<std::uint32_t> depths(count);
  // Rate states persist across both access units, so the second decode sees what the first left
  // behind.
  std::vector<SascRateState> states(count);
  for (int au = 0; au < 2; ++au) {
    for (std::size_t s = 0; s < count; ++s) {
      const std::uint8_t c = m.next();
      // The low two bits pick the sample count. With a frame of 256, 0 gives 256, 1 gives 128, 2
      // gives 64 and 3 gives 0.
      counts[s] = (c & 3u) == 3 ? 0 : frame >> (c & 3u);
      const std::uint8_t d = m.next();
      // Below 128 the depth is 16 or 24, chosen by the low bit; from 128 up it is d - 128,
      // anything from 0 to 127.
      depths[s] = d < 128 ? 16u + 8u * (d & 1u) : d - 128u;
      // Each buffer is always a full frame of zeros, and only the first counts[s] samples are
      // filled.
      streams[s].assign(frame, 0);
      for (std::uint64_t i = 0; i < counts[s]; ++i) {
        const std::uint32_t v = m.next() | (std::uint32_t{m.next()} << 8) | (std::uint32_t{m.next()} << 16);
        // Shifting left by 8 and then arithmetically right by 8 sign-extends bit 23, so 0xFFFFFF
        // becomes -1.
        streams[s][i] = static_cast<std::int32_t>(v << 8) >> 8;
      }
    }
    const SascStreamSet set{streams, counts, states};
    for (std::size_t k = 0; k < schema.pdus.size(); ++k) {
      const PduRecord& pdu = schema.pdus[k];
      if (pdu.type != static_cast<std::uint32_t>(PduType::sasc)) continue;
      error.clear();
      if (!decode_sasc_sample_rate(set, pdu, frame, static_cast<std::uint64_t>(au), error)) {
        if (error.empty()) std::abort();
        continue;
      }
      // Only PDUs with channel bed metadata get a limit of 2.
      const std::optional<std::uint32_t> limit = pdu.channel_bed_metadata ? std::optional<std::uint32_t>(2)
                                                                          : std::nullopt;
      // A refusal from apply must carry a message; an accepted apply is not checked further.
      if (!apply_sasc_plan(streams, depths, plans[k], 0, frame, limit, error) && error.empty()) std::abort();
    }
  }
  return 0;
}
