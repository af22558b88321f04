// Builds whole codec MP4 files with our own encoders for the decode-driver
// tests: a channel bed in bed 0, lossless AWC payloads, optional LFE and
// SASC PDUs, written through the schema writer, the access-unit framer and
// the muxer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "encode/awc/awc_encoder.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/container/mp4_writer.h"
#include "layout/speaker_channel.h"

namespace arok::codec_test {

using Planar = std::vector<std::vector<std::int32_t>>;
using Blob = std::vector<std::uint8_t>;

inline BedChannel bed_channel(std::uint32_t id, std::uint32_t stream, std::uint32_t layer = 0) {
  BedChannel c;
  c.channel_id = id;
  c.audio_stream = stream;
  c.layer = layer;
  return c;
}

// Header fields, program 0 and, unless `channels` is empty, bed 0 with the
// channels, referenced by the program.
inline StreamSchema bed_schema(const std::vector<BedChannel>& channels, std::uint32_t frame_length, bool delta) {
  StreamSchema s;
  s.frame_length = frame_length;
  s.stream_index_bits = 5;
  s.reuse_counts = delta;
  SchemaProgram program;
  if (!channels.empty()) {
    SchemaBed bed;
    bed.channels = channels;
    for (const BedChannel& c : channels) bed.layer_index = std::max(bed.layer_index, c.layer);
    s.beds.push_back(bed);
    program.bed_refs.push_back(ElementRef{});
  }
  s.programs.push_back(program);
  return s;
}

inline PduRecord pdu_of(PduType type, std::uint32_t streams) {
  PduRecord p;
  p.type = static_cast<std::uint32_t>(type);
  p.audio_stream_count = streams;
  return p;
}

// An AWC PDU of the configuration unit: its parameter block.
inline PduRecord awc_config_pdu(std::uint32_t streams, std::uint32_t preamble = 0, std::uint32_t factor = 1) {
  PduRecord p = pdu_of(PduType::awc, streams);
  p.lossless = 1;
  p.header_flag1 = factor == 1 ? 0 : 1;
  p.header_value = factor == 4 ? 1 : 0;
  std::string error;
  if (!set_awc_parameter_block(p, preamble, std::vector<std::uint32_t>(streams, 0), error)) ADD_FAILURE() << error;
  return p;
}

// An AWC lossless PDU carrying `channels` (frame_length / factor samples each).
inline bool lossless_awc_pdu(std::span<const std::vector<std::int32_t>> channels, std::uint32_t sample_rate,
                             unsigned depth, std::uint32_t frame_length, const AwcEncodeOptions& options,
                             PduRecord& pdu, std::string& error, std::uint32_t factor = 1) {
  pdu = pdu_of(PduType::awc, static_cast<std::uint32_t>(channels.size()));
  pdu.lossless = 1;
  pdu.header_flag1 = factor == 1 ? 0 : 1;
  pdu.header_value = factor == 4 ? 1 : 0;
  AwcStreamGeometry g;
  g.block_size = frame_length;
  g.sample_rate = sample_rate;
  g.factor = factor;
  g.bit_depth = static_cast<std::uint8_t>(depth);
  BitWriter w;
  AwcEncodeReport report;
  if (!encode_awc_lossless(w, g, frame_length, channels, options, report, error)) return false;
  pdu.payload_bits = w.bit_position();
  pdu.payload_data = w.take_bytes();
  return true;
}

inline bool schema_blob(StreamSchema s, Blob& blob, std::string& error) {
  if (!finalize_schema(s, error)) return false;
  return write_schema_blob(s, {}, blob, error);
}

struct TrackSpec {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channel_count = 2;
  std::uint16_t sample_size = 24;
  std::uint32_t samples_per_access_unit = 1024;
  std::optional<SpeakerMask> declared_layout;
};

inline bool write_codec_file(const std::string& path, const TrackSpec& t, const std::vector<Blob>& blobs,
                             std::string& error) {
  CodecMp4Settings s;
  s.sample_rate = t.sample_rate;
  s.channel_count = t.channel_count;
  s.sample_size = t.sample_size;
  s.samples_per_access_unit = t.samples_per_access_unit;
  if (t.declared_layout) s.decoder_config = make_decoder_config(*t.declared_layout);
  else s.decoder_config.assign(16, 0);  // too short to declare a layout
  return write_codec_mp4(path, s, frame_access_units(blobs), error);
}

// Correlated multichannel material at a given depth: a shared tone, a tone
// of each channel's own and a little noise, full scale at the peaks.
inline Planar make_material(std::size_t channels, std::size_t frames, unsigned depth, std::uint32_t seed) {
  const double top = static_cast<double>((std::int64_t{1} << (depth - 1)) - 1);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.02, 0.02);
  Planar out(channels, std::vector<std::int32_t>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      double v = 0.55 * std::sin(0.011 * static_cast<double>(i)) +
                 0.3 * std::sin((0.05 + 0.013 * static_cast<double>(c)) * static_cast<double>(i) + c) + noise(rng);
      v = std::clamp(v * 1.2, -1.0, 1.0);
      out[c][i] = static_cast<std::int32_t>(std::llround(v * top));
    }
  // A few exact extremes.
  if (frames > 3)
    for (std::size_t c = 0; c < channels; ++c) {
      out[c][1] = static_cast<std::int32_t>(top);
      out[c][2] = static_cast<std::int32_t>(-top - 1);
    }
  return out;
}

// Samples [first, first + count) of every channel.
inline Planar slice(const Planar& p, std::size_t first, std::size_t count) {
  Planar out;
  for (const auto& ch : p)
    out.emplace_back(ch.begin() + static_cast<std::ptrdiff_t>(first),
                     ch.begin() + static_cast<std::ptrdiff_t>(first + count));
  return out;
}

}  // namespace arok::codec_test
