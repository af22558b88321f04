// Writes stream schemas (full or delta mode) from the same records the
// parser produces, so that encoders and tests can build a StreamSchema and
// serialise it, payloads included.
//
// Typical use by a codec stream encoder:
//   StreamSchema s;  s.frame_length = 1024; s.stream_index_bits = 5; ...
//   s.beds / s.programs / s.object_groups / s.switch_groups as wanted;
//   PduRecord awc; awc.type = 0; awc.audio_stream_count = 2; awc.lossless = 1;
//   awc.payload_bits = bits; awc.payload_data = bytes; s.pdus.push_back(awc);
//   finalize_schema(s, error);            // counts, stream numbers, SASC maps
//   write_schema_blob(s, {}, blob, error);
// A delta-mode schema is the same record with reuse_counts set (the counts
// and coordinate fields are then left out and must equal the first one's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "encode/bitstream/bit_writer.h"

namespace arok {

struct SchemaWriteOptions {
  // Give every field the decoder reads but discards non-zero content and
  // take every optional discarded branch (extension lists when w > 0,
  // program trailers, object extras, ...), so that their widths are
  // exercised. Off: those fields are zero and the branches not taken.
  bool fill_skipped_fields = false;
  // Number of extension elements written after the switch groups.
  uint32_t extension_elements = 0;
  // Frame-length index to use; -1 picks the table entry, the 400/800/1600
  // + 2b forms, or the explicit 12-bit form, in that order.
  int frame_length_index = -1;
  // Refuse records that break a bound the parser enforces (indices below
  // their counts, layers, channel ids, SASC stream totals, ...). Tests turn
  // this off to write schemas the parser must reject; field widths are
  // always enforced.
  bool check_bounds = true;
};

// Where the writer put things, for checking a parser against.
struct SchemaLayout {
  uint64_t header_bit = 0;
  uint64_t programs_bit = 0;
  uint64_t audio_bit_offset = 0;
  uint64_t end_bit = 0;
  std::vector<uint64_t> first_bed_channel_ends;
  std::vector<uint64_t> payload_offsets;  // one per PDU, 0 without payload
};

// Fills what a parse would derive from the rest of a record:
// program/bed/object-group/switch-group counts from the vectors, bed 0's
// copy and bed_references, pdus_declared and pdu_types, every PDU's
// first_audio_stream, header_value of PCC/POC/ACC, the ACC factor bit,
// SASC channel_bed_metadata, element_streams and stream_map, and each
// object's `carried` series flags. Fails (with a reason) when a SASC element
// names a missing or wrong-type bed or group, or its levels enable more
// streams than were declared before it.
[[nodiscard]] bool finalize_schema(StreamSchema& schema, std::string& error);

// Sets an AWC PDU's payload to its parameter block (preamble 9 bits and 4
// bits per stream when lossless, 8 and 12 bits when transparent) and the
// matching has_awc_parameters fields. audio_stream_count and lossless must
// be set; stream_parameters has one entry per stream.
[[nodiscard]] bool set_awc_parameter_block(PduRecord& pdu, uint32_t preamble,
                                           const std::vector<uint32_t>& stream_parameters, std::string& error);

// Appends the schema to `out` (which may already hold bits; positions in
// `layout` are relative to the writer's start). Returns false with a reason
// when the record cannot be written.
[[nodiscard]] bool write_schema(const StreamSchema& schema, const SchemaWriteOptions& options, BitWriter& out,
                                SchemaLayout* layout, std::string& error);

// The schema alone as a blob (zero-padded to whole bytes).
[[nodiscard]] bool write_schema_blob(const StreamSchema& schema, const SchemaWriteOptions& options,
                                     std::vector<uint8_t>& blob, std::string& error, SchemaLayout* layout = nullptr);

// Payload length code: bits 1.. of the 1 + unary prefix and i + 7 value
// bits. Exposed for encoders that write payload headers of their own.
[[nodiscard]] bool write_payload_length(BitWriter& out, uint64_t payload_bits, std::string& error);

}  // namespace arok
