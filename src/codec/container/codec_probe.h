// The codec probe report: a structural description of a codec input (track,
// decoder configuration, first two access units, the first schema) printed
// to standard output as label=value lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "codec/container/access_unit_framer.h"
#include "io/byte_source.h"
#include "layout/speaker_channel.h"

namespace arok {

struct CodecProbe {
  bool detected = false;
  std::string sample_entry;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t access_units = 0;
  std::uint32_t samples_per_access_unit = 0;
  std::vector<std::uint8_t> decoder_config;
  bool has_declared_layout = false;
  SpeakerMask declared_layout = 0;
  std::string layout_name;  // only for the three masks the probe names

  std::uint64_t first_offset = 0;
  std::uint32_t first_bytes = 0;
  bool first_sync = false;
  std::vector<SegmentInfo> first_segments;
  StreamSchema schema;  // access unit 0, full mode

  std::uint64_t second_offset = 0;
  std::uint32_t second_bytes = 0;
  bool second_sync = false;
  std::vector<SegmentInfo> second_segments;
  std::uint32_t second_pdus_declared = 0;
  bool second_complete = false;
  std::vector<std::uint32_t> second_types;
  std::vector<PduRecord> second_pdus;
  std::uint64_t second_schema_bits = 0;
  std::uint64_t second_consumed_bits = 0;
  std::uint64_t second_audio_bit_offset = 0;

  std::string error;  // set when not detected
};

// Fills probe from the file at input_path. False (with probe.error) only when the
// file cannot be read ("cannot open input") or holds no codec track
// ("ArokCX b7es audio track not found"); damaged access units only leave
// fields empty.
[[nodiscard]] bool probe_codec_input(const std::string& input_path, CodecProbe& probe);
// The same over a source of known length, read from byte 0.
[[nodiscard]] bool probe_codec_input(ByteSource& source, CodecProbe& probe);

// The report text, exactly as print_codec_probe writes it.
std::string format_codec_probe(const CodecProbe& probe);

// Writes the report to standard output.
void print_codec_probe(const CodecProbe& probe);

}  // namespace arok
