/*
 * Decodes an audio track carried in MP4 into interleaved 24-bit little-endian PCM, and for the
 * command line drives that PCM through the output chain to files and an XML sidecar.
 * CodecStreamDecoder::Impl opens the track and uses access unit 0 only to configure: the output
 * channel map, the SASC plans, the stream buffers and the AWC workspace. Each later unit's PDUs
 * (SASC, LFE, AWC) are decoded in schema order into shared per-stream buffers, and the mapped
 * streams are packed onto the end of out_chunk_. next_block gathers several units per call and
 * trims them to the track's edit list. codec_output_settings turns the decoder's map into
 * OutputChainSettings, and decode_codec_input runs the whole pipeline, calling abort_outputs on
 * failure.
 */
#include "codec/decode/codec_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "binaural/binaural_renderer.h"
#include "codec/awc/awc_decoder.h"
#include "codec/bitstream/bit_reader.h"
#include "codec/container/access_unit_framer.h"
#include "codec/container/mp4_track_reader.h"
#include "codec/decode/codec_channel_map_xml.h"
#include "codec/lfe/lfe_decoder.h"
#include "codec/sasc/sasc_planner.h"
#include "codec/sasc/sasc_sample_rate.h"
#include "io/output_chain.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"
#include "layout/wave_order.h"

namespace arok {

namespace {

// Wave mask bit for each channel id below 16, read through codec_wave_bit. The entries are
// distinct single bits, which lets build_output_channel_map detect a repeated id and sort the
// channels by bit value.
constexpr std::uint32_t kWaveBits[16] = {0x1,  0x2,    0x4,    0x8,    0x200, 0x400,  0x100,   0x10,
                                         0x20, 0x1000, 0x4000, 0x2000, 0x800, 0x8000, 0x20000, 0x10000};

// Upper bound on samples held per access unit, both over all stream buffers
// and over all output channels: far above any real stream, but it keeps a
// hostile declaration (huge stream numbers or access-unit lengths) from
// turning into gigabytes of zeroed buffers.
constexpr std::uint64_t kMaxBufferedSamples = std::uint64_t{1} << 25;

// Suffix that names the failing access unit in error messages; for example 7 gives " at AU 7".
std::string au_text(std::uint64_t i) { return " at AU " + std::to_string(i); }

// Per-stream state of the access-unit loop, kept as parallel vectors so the
// reconstruction tools can see them as spans.
struct StreamBuffers {
  // Decoded samples of each stream for the current access unit. reset sizes them to spau_, and
  // SASC, LFE or AWC decodes fill them.
  std::vector<std::vector<std::int32_t>> samples;
  // Bit depth of each stream's samples. New streams start at 24, and packing passes the depth to
  // scale_to_24_bits.
  std::vector<std::uint32_t> bits;
  // Samples actually written to each stream in this unit; decode_audio_unit requires spau_ for
  // every stream that feeds an output channel.
  std::vector<std::uint64_t> lengths;
  // Per-stream state for decode_sasc_sample_rate. reset leaves it, and bits, untouched, so both
  // carry across access units.
  std::vector<SascRateState> states;

  std::size_t size() const { return samples.size(); }

  // Only ever enlarges the vectors. A smaller count keeps the existing streams, so stream indices
  // from earlier units stay valid.
  void grow(std::size_t count) {
    if (count <= samples.size()) return;
    samples.resize(count);
    bits.resize(count, 24);
    lengths.resize(count, 0);
    states.resize(count);
  }

  // Zeroes every stream to samples_per_access_unit samples and clears its length, so a stream that
  // no PDU writes in this unit reads as silence with length 0.
  void reset(std::size_t samples_per_access_unit) {
    for (std::size_t s = 0; s < samples.size(); ++s) {
      samples[s].assign(samples_per_access_unit, 0);
      lengths[s] = 0;
    }
  }
};

// Builds the diagnostic for a full schema at unit 0 that did not finish. It gives the consumed
// versus declared schema bits, the byte sizes, the section bit offsets, the declared PDU types,
// and each parsed PDU's type, stream count, header value, lossless flag and payload location.
std::string incomplete_full_schema_message(const StreamSchema& s, std::size_t au_bytes, std::size_t blob_bytes) {
  std::string m = "schema PDU vector incomplete at AU 0 bit=" + std::to_string(s.consumed_bits) + "/" +
                  std::to_string(s.schema_bits) + " sample_bytes=" + std::to_string(au_bytes) +
                  " blob_bytes=" + std::to_string(blob_bytes) + " audio_bit=" + std::to_string(s.audio_bit_offset) +
                  " header_bit=" + std::to_string(s.header_bit) + " programs_bit=" + std::to_string(s.programs_bit) +
                  " pdus=" + std::to_string(s.pdus_declared) + " types=" + std::to_string(s.pdu_types.size());
  for (std::uint32_t t : s.pdu_types) m += "," + std::to_string(t);
  m += " channels=";
  for (std::uint64_t e : s.first_bed_channel_ends) m += std::to_string(e) + ",";
  for (const PduRecord& p : s.pdus)
    m += " pdu=" + std::to_string(p.type) + ":" + std::to_string(p.audio_stream_count) + ":" +
         std::to_string(p.header_value) + ":" + std::to_string(p.lossless) + ":" + std::to_string(p.payload_offset) +
         ":" + std::to_string(p.payload_bits);
  return m;
}

// Picks the AWC partition threshold for one PDU. The schema's common preamble is used when the PDU
// carries its own AWC parameters or a payload under 9 bits. Otherwise, when the PDU has streams
// and two payload bytes, it takes the low 9 bits of those bytes read little-endian; bytes 0x35,
// 0x01 give 0x135.
std::uint32_t preamble_of(const PduRecord& pdu) {
  if (pdu.has_awc_parameters || pdu.payload_bits < 9) return pdu.awc_common_preamble;
  if (pdu.audio_stream_count != 0 && pdu.payload_data.size() >= 2)
    return (std::uint32_t{pdu.payload_data[0]} | (std::uint32_t{pdu.payload_data[1]} << 8)) & 0x1FFu;
  return pdu.awc_common_preamble;
}

// True when PDU k exists, is AWC and has exactly count streams. awc_preamble_value uses it so it
// never borrows a preamble from a PDU at the same index that describes different streams.
bool is_awc_with_count(const std::vector<PduRecord>& pdus, std::size_t k, std::uint32_t count) {
  return k < pdus.size() && pdus[k].type == static_cast<std::uint32_t>(PduType::awc) &&
         pdus[k].audio_stream_count == count;
}

}  // namespace

// Returns 0 for ids 16 and up, and build_output_channel_map treats that as unsortable.
std::uint32_t codec_wave_bit(std::uint32_t channel_id) { return channel_id < 16 ? kWaveBits[channel_id] : 0; }

// Ids below 16 get their speaker name; any other id becomes "ch" plus the number, so 20 gives
// "ch20".
std::string codec_channel_name(std::uint32_t channel_id) {
  if (channel_id < 16) return std::string(speaker_name(channel_id));
  return "ch" + std::to_string(channel_id);
}

// Pairs each output channel with the stream that feeds it. The pairs come from the first bed's
// channels when present, else from the declared layout's set bits with streams numbered in bit
// order, so layout 0b1011 yields (0,0), (1,1), (3,2). The pairs are sorted by wave bit, and the
// mask is recorded, only when every id has its own distinct nonzero bit.
OutputChannelMap build_output_channel_map(const StreamSchema& first_schema, bool has_declared_layout,
                                          SpeakerMask declared_layout) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (channel id, stream)
  if (first_schema.has_first_bed && !first_schema.first_bed_channels.empty()) {
    pairs.reserve(first_schema.first_bed_channels.size());
    for (const BedChannel& c : first_schema.first_bed_channels) pairs.emplace_back(c.channel_id, c.audio_stream);
  } else if (has_declared_layout) {
    std::uint32_t stream = 0;
    for (std::uint32_t bit = 0; bit < 16; ++bit)
      if ((declared_layout >> bit) & 1u) pairs.emplace_back(bit, stream++);
  }
  OutputChannelMap map;
  // An empty map, with channel_count 0, makes configure fail. More than 65535 pairs would not fit
  // the 16-bit channel_count.
  if (pairs.empty() || pairs.size() > 65535) return map;

  bool sortable = true;
  std::uint32_t seen = 0;
  for (const auto& [id, stream] : pairs) {
    const std::uint32_t bit = codec_wave_bit(id);
    // An id without a wave bit, or a second channel with the same bit, keeps the schema's order
    // and leaves channel_mask at its default.
    if (bit == 0 || (seen & bit) != 0) {
      sortable = false;
      break;
    }
    seen |= bit;
  }
  if (sortable) {
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return codec_wave_bit(a.first) < codec_wave_bit(b.first); });
    map.channel_mask = seen;
  }
  for (const auto& [id, stream] : pairs) {
    map.channel_ids.push_back(id);
    map.stream_of_channel.push_back(stream);
  }
  map.channel_count = static_cast<std::uint16_t>(pairs.size());
  return map;
}

// Turns a PDU's bit offset and length into the range [start, end) within the blob's bits. With a
// 1000-bit blob, offset 900 and length 200 fail because 200 > 100, while offset 900 and length 100
// give end 1000.
bool locate_pdu_payload(const PduRecord& pdu, std::uint64_t blob_bits, std::uint64_t access_unit, std::uint64_t& start,
                        std::uint64_t& end, std::string& error) {
  if (pdu.payload_bits == 0) {
    error = "PDU payload length missing" + au_text(access_unit);
    return false;
  }
  start = pdu.payload_offset;
  // Compared without forming start + payload_bits, which could wrap.
  if (start > blob_bits || pdu.payload_bits > blob_bits - start) {
    error = "PDU payload out of bounds" + au_text(access_unit) + " offset=" + std::to_string(start);
    return false;
  }
  end = start + pdu.payload_bits;
  return true;
}

// Says whether any bed channel, object or SASC enhancement stream draws from streams first through
// end-1, so that PDUs feeding nothing can be skipped. When beds are present, their channel lists
// are used instead of the first bed's list.
bool is_stream_range_used(const StreamSchema& schema, std::uint64_t first, std::uint64_t end) {
  auto in_range = [&](std::uint64_t s) { return s >= first && s < end; };
  bool any_channel = false;
  auto scan = [&](const std::vector<BedChannel>& channels) {
    for (const BedChannel& c : channels) {
      any_channel = true;
      if (in_range(c.audio_stream)) return true;
    }
    return false;
  };
  if (schema.beds.empty()) {
    if (scan(schema.first_bed_channels)) return true;
  } else {
    for (const SchemaBed& bed : schema.beds)
      if (scan(bed.channels)) return true;
  }
  bool any_object = false;
  for (const ObjectGroup& g : schema.object_groups)
    for (const SchemaObject& o : g.objects) {
      any_object = true;
      if (in_range(o.audio_stream)) return true;
    }
  // Enhancement streams of scalable elements are named by no channel or
  // object, yet the reconstruction needs them decoded.
  if (sasc_enhancement_stream_in_range(schema, first, end)) return true;
  // A schema that names no channels and no objects at all treats every range as used, so no PDU is
  // skipped.
  return !any_channel && !any_object;
}

// Number of stream slots needed: one past the highest stream that any PDU range, bed channel or
// object refers to. A PDU with first stream 4 and count 3 needs 7 slots. The 64-bit sums keep
// large declared values from wrapping.
std::uint64_t schema_stream_count(const StreamSchema& schema) {
  std::uint64_t count = 0;
  for (const PduRecord& p : schema.pdus)
    if (p.audio_stream_count != 0)
      count = std::max<std::uint64_t>(count, std::uint64_t{p.first_audio_stream} + p.audio_stream_count);
  auto channels = [&](const std::vector<BedChannel>& list) {
    for (const BedChannel& c : list) count = std::max<std::uint64_t>(count, std::uint64_t{c.audio_stream} + 1);
  };
  if (schema.beds.empty()) channels(schema.first_bed_channels);
  else
    for (const SchemaBed& bed : schema.beds) channels(bed.channels);
  for (const ObjectGroup& g : schema.object_groups)
    for (const SchemaObject& o : g.objects) count = std::max<std::uint64_t>(count, std::uint64_t{o.audio_stream} + 1);
  return count;
}

// Looks up the threshold for PDU k first in the running schema state, then in the first schema.
// Each lookup uses only the same index with the same stream count. The result is 0 when neither
// gives a nonzero value.
std::uint32_t awc_preamble_value(const SchemaState& state, const StreamSchema& first_schema, std::size_t k,
                                 std::uint32_t audio_stream_count) {
  std::uint32_t p = 0;
  if (is_awc_with_count(state.pdus, k, audio_stream_count)) p = preamble_of(state.pdus[k]);
  if (p == 0 && is_awc_with_count(first_schema.pdus, k, audio_stream_count)) p = preamble_of(first_schema.pdus[k]);
  return p;
}

// Brings a sample of the given depth to 24-bit scale. Depths 1-23 multiply up, depths 25-32 divide
// down, truncating toward zero, and 0, 24 or anything above 32 pass unchanged. A 16-bit 1000
// becomes 256000, and a 32-bit 256 becomes 1.
std::int64_t scale_to_24_bits(std::int32_t v, std::uint32_t bits) {
  if (bits >= 1 && bits < 24) return std::int64_t{v} * (std::int64_t{1} << (24 - bits));
  if (bits > 24 && bits <= 32) return std::int64_t{v} / (std::int64_t{1} << (bits - 24));
  return v;
}

// Scales in single precision and saturates to the signed 24-bit range; 8000000 at gain 1.1 gives
// 8800000, which is clamped to 8388607.
std::int32_t apply_output_gain(std::int64_t v, float gain) {
  const float f = static_cast<float>(v) * gain;
  if (f >= 8388607.0f) return 8388607;
  if (f <= -8388608.0f) return -8388608;
  return static_cast<std::int32_t>(f);  // truncates toward zero
}

namespace {

// Writes the low 24 bits of v, least significant byte first; negative values keep their
// two's-complement pattern.
inline void put24(std::uint8_t* p, std::int32_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
}

// With a gain of exactly 1 the single-precision form reduces to a clamp:
// below 2^24 in magnitude the float holds v exactly, and from 2^24 on it
// rounds to a value beyond the clamp bounds with the sign of v.
inline std::int32_t clamp24(std::int64_t v) {
  // Clamps in 64 bits before narrowing, so scaled values beyond the 32-bit range saturate instead
  // of wrapping.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -8388608, 8388607));
}

// The depths that scale_to_24_bits leaves unchanged, so at unity gain these channels need only a
// clamp.
inline bool keeps_24_bits(std::uint32_t bits) { return bits == 0 || bits == 24 || bits > 32; }

// Frames first .. frames-1. Every frame but the last stores each sample as 4
// bytes, its fourth byte overwritten by the sample that follows; the last
// frame stores exactly 3 bytes per sample so nothing is written past it.
template <typename Convert>
void pack_frames(std::span<const std::int32_t* const> sources, std::size_t first, std::size_t frames, std::uint8_t* out,
                 Convert convert) {
  const std::size_t channels = sources.size();
  // Returns at once when the block packer has already covered every frame.
  if (first >= frames) return;
  // Skips the frames already packed; each frame is channels * 3 bytes.
  out += first * channels * 3;
  for (std::size_t i = first; i + 1 < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c, out += 3) {
      const std::uint32_t u = static_cast<std::uint32_t>(convert(c, sources[c][i]));
      const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16), 0};
      std::memcpy(out, b, 4);
    }
  }
  for (std::size_t c = 0; c < channels; ++c, out += 3) put24(out, convert(c, sources[c][frames - 1]));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AROK_PACK_SSE41 1

// 24-bit streams at unity gain, four channels and four frames at a time:
// the 4 x 4 block is transposed to frame order, clamped, and each frame's four
// samples are packed to 12 bytes. channels is a multiple of 4; the frames
// after the last whole block of four are left to the caller.
__attribute__((target("sse4.1"))) std::size_t pack_clamped_by_four(std::span<const std::int32_t* const> sources,
                                                                   std::size_t frames, std::uint8_t* out) {
  // Frames are channels * 3 bytes apart in the output; channel group c starts c * 3 bytes into its
  // frame.
  const std::size_t channels = sources.size();
  const std::size_t stride = channels * 3;
  const __m128i low = _mm_set1_epi32(-8388608);
  const __m128i high = _mm_set1_epi32(8388607);
  // Byte selector that keeps the low three bytes of each 32-bit lane, giving 12 packed bytes;
  // lanes marked -1 read as zero.
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t i = 0;
  // Only whole blocks of four frames are handled here; the remainder is left for pack_frames.
  for (; i + 4 <= frames; i += 4) {
    std::uint8_t* block = out + i * stride;
    for (std::size_t c = 0; c < channels; c += 4) {
      // Loads frames i to i+3 of four channels. The unpacks below transpose these channel rows
      // into frame rows.
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[c] + i));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[c + 1] + i));
      const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[c + 2] + i));
      const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[c + 3] + i));
      const __m128i a = _mm_unpacklo_epi32(r0, r1);
      const __m128i b = _mm_unpacklo_epi32(r2, r3);
      const __m128i d = _mm_unpackhi_epi32(r0, r1);
      const __m128i e = _mm_unpackhi_epi32(r2, r3);
      // frame[k] holds frame i+k's samples for channels c to c+3.
      const __m128i frame[4] = {_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(d, e),
                                _mm_unpackhi_epi64(d, e)};
      for (std::size_t k = 0; k < 4; ++k) {
        const __m128i v = _mm_shuffle_epi8(_mm_min_epi32(_mm_max_epi32(frame[k], low), high), pack);
        std::uint8_t* p = block + k * stride + c * 3;
        // Stores bytes 0-7, then bytes 8-11 on their own, so each frame group writes exactly 12
        // bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        const std::uint32_t last = static_cast<std::uint32_t>(_mm_extract_epi32(v, 2));
        std::memcpy(p + 8, &last, 4);
      }
    }
  }
  // The number of frames handled, always a multiple of four; 1026 frames returns 1024 and leaves
  // two for pack_frames.
  return i;
}
#endif

}  // namespace

// Packs frames frames from the per-channel sources into interleaved 24-bit bytes at out, which
// must hold frames * channels * 3 bytes. A gain other than 1 scales and saturates through
// apply_output_gain. Unity gain with every depth already at 24 bits only clamps. Any other
// unity-gain case scales each depth and then clamps.
void pack_output_frames(std::span<const std::int32_t* const> sources, std::span<const std::uint32_t> bits,
                        std::size_t frames, float gain, std::uint8_t* out, CpuLevel level) {
  if (gain != 1.0f) {
    pack_frames(sources, 0, frames, out,
                [&](std::size_t c, std::int32_t v) { return apply_output_gain(scale_to_24_bits(v, bits[c]), gain); });
    return;
  }
  // The block packer can run only when no channel needs depth scaling.
  if (std::all_of(bits.begin(), bits.end(), keeps_24_bits)) {
    std::size_t done = 0;
#ifdef AROK_PACK_SSE41
    // Both the caller's level and the runtime CPU check must allow SSE4.1 before the
    // target-specific code runs; the channel count must be a multiple of 4.
    if (sources.size() % 4 == 0 && level >= CpuLevel::sse41 && cpu_supports(CpuLevel::sse41)) {
      done = pack_clamped_by_four(sources, frames, out);
    }
#else
    // Marks level as used when there is no vector path.
    static_cast<void>(level);
#endif
    pack_frames(sources, done, frames, out,
                [](std::size_t, std::int32_t v) { return std::clamp<std::int32_t>(v, -8388608, 8388607); });
    return;
  }
  pack_frames(sources, 0, frames, out,
              [&](std::size_t c, std::int32_t v) { return clamp24(scale_to_24_bits(v, bits[c])); });
}

// Counts the samples that leave the signed 24-bit range after depth scaling and, when gain is not
// 1, after the single-precision gain. emit_frames adds this count to gain_clipped_ before packing.
std::uint64_t count_gain_clips(std::span<const std::int32_t* const> sources, std::span<const std::uint32_t> bits,
                               std::size_t frames, float gain) {
  std::uint64_t clipped = 0;
  for (std::size_t c = 0; c < sources.size(); ++c) {
    const std::int32_t* src = sources[c];
    if (gain == 1.0f) {
      for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t v = scale_to_24_bits(src[i], bits[c]);
        clipped += static_cast<std::uint64_t>(v > 8388607 || v < -8388608);
      }
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        const float f = static_cast<float>(scale_to_24_bits(src[i], bits[c])) * gain;
        clipped += static_cast<std::uint64_t>(f > 8388607.0f || f < -8388608.0f);
      }
    }
  }
  return clipped;
}

// Turns headroom in dB into a linear gain no greater than 1 for the allowed inputs: 0 dB gives 1,
// 6 dB about 0.501, and 20 dB gives 0.1.
float headroom_gain(float headroom_db) {
  return static_cast<float>(std::pow(10.0, -static_cast<double>(headroom_db) / 20.0));
}

// Everything one stream decode owns.
struct CodecStreamDecoder::Impl {
  [[nodiscard]] bool open(const std::string* path, std::unique_ptr<ByteSource> source, ByteSource* borrowed,
                          float headroom_db, std::string& error);
  [[nodiscard]] bool next_block(std::span<std::uint8_t>& block, std::string& error);

  [[nodiscard]] bool configure(const StreamSchema& schema, std::string& error);
  [[nodiscard]] bool grow_streams(const StreamSchema& schema, std::uint64_t au, std::string& error);
  [[nodiscard]] bool decode_audio_unit(const StreamSchema& schema, std::uint64_t au, std::uint32_t frame_length,
                                       std::string& error);
  [[nodiscard]] bool decode_lfe(const PduRecord& pdu, std::size_t k, std::uint64_t au, std::uint32_t frame_length,
                                std::string& error);
  [[nodiscard]] bool decode_awc(const PduRecord& pdu, std::size_t k, std::uint64_t au, std::uint32_t frame_length,
                                std::string& error);
  [[nodiscard]] bool decode_sasc(const PduRecord& pdu, std::size_t k, std::uint64_t au, std::string& error);
  [[nodiscard]] bool decode_next_unit(std::string& error);
  void emit_frames();
  void report(std::string_view stage, int percent) { report_progress(progress_, stage, percent); }

  // Receives stage and percentage updates through report.
  ProgressCallback progress_;
  // Exactly 1 at 0 dB of headroom, which selects the clamp-only packing paths.
  float gain_ = 1.0f;
  CodecInputFile input_;
  CodecTrack track_;
  std::uint32_t spau_ = 0;  // samples per access unit
  // Bit depth from the sample entry, or 24 when it states 0; passed to AWC as the stream bit
  // depth.
  std::uint32_t track_bits_ = 24;
  bool has_declared_layout_ = false;
  SpeakerMask declared_layout_ = 0;
  std::uint64_t next_au_ = 0;  // the next access unit to decode
  // Access units in the track, including unit 0, which configures and adds no output audio.
  std::uint64_t au_count_ = 0;
  // Recorded at open; each unit's location is checked against it before the read.
  std::uint64_t file_size_ = 0;
  // Set only after open has decoded unit 0; next_block refuses to run before then.
  bool opened_ = false;
  // Set by next_block once no presented frames remain; at_end reports it.
  bool ended_ = false;
  // Samples saturated by the gain or clamp over the whole decode.
  std::uint64_t gain_clipped_ = 0;

  // Carried from unit 0 into every delta parse and into the AWC preamble lookup.
  SchemaState schema_state_;
  // The full schema of unit 0, source of the output map and of the fallback preambles.
  StreamSchema first_schema_;
  OutputChannelMap map_;
  StreamBuffers streams_;
  std::vector<LfeInterpolatorState> lfe_states_;
  // SASC plans indexed by PDU position and rebuilt from each unit's schema.
  std::vector<SascPlan> plans_;
  // Which AWC codings any PDU declared, including PDUs whose streams were skipped; audio_coding
  // reports them.
  bool lossless_seen_ = false;
  bool transparent_seen_ = false;

  // Per-access-unit scratch, reused.
  AwcWorkspace awc_workspace_;
  // The current unit's payload after read_access_unit; the PDU decoders address it in bits.
  std::vector<std::uint8_t> blob_;
  // Per-stream output of the last LFE or AWC decode. decode_awc may swap these vectors with stream
  // buffers.
  std::vector<std::vector<std::int32_t>> decoded_;
  std::vector<std::uint32_t> decoded_bits_;
  std::vector<const std::int32_t*> sources_;  // per output channel
  std::vector<std::uint32_t> source_bits_;
  // Whole access units gathered into one large block for the output chain.
  std::vector<std::uint8_t> out_chunk_;
  // Bytes of out_chunk_ filled since next_block started its batch, always a whole number of units.
  std::size_t out_pending_ = 0;

  // The track's edit list as decoded frames: the first edit_lead_ are not
  // presented, then at most edit_keep_ are (the encoder pads the last access
  // unit and says so here). given_ counts the decoded frames handed on or
  // skipped.
  void plan_edit();
  std::uint64_t edit_lead_ = 0;
  // All ones means no limit.
  std::uint64_t edit_keep_ = ~std::uint64_t{0};
  std::uint64_t given_ = 0;
};

// Turns the edit list into decoded-frame counts. With spau_ 1024, media time 2048, and duration
// 1000 at movie timescale 1000 and media timescale 48000: start is 2048, lead 1024, span 48000 and
// keep 48000. A media time below spau_ gives a lead of 0.
void CodecStreamDecoder::Impl::plan_edit() {
  const TrackEdit& e = track_.edit;
  // An absent edit, a negative media time or a zero timescale keeps the defaults, so nothing is
  // skipped or cut.
  if (!e.present || e.media_time < 0 || e.movie_timescale == 0 || e.media_timescale == 0) return;
  // Decoded frame 0 is media time spau_: access unit 0 configures and takes
  // up the first access unit's time.
  const auto media_time = static_cast<std::uint64_t>(e.media_time);
  const std::uint64_t start = std::max<std::uint64_t>(media_time, spau_);
  edit_lead_ = start - spau_;
  if (e.duration == 0) return;  // no stated length: up to the end
  // 128-bit arithmetic, so duration times timescale cannot overflow before the division.
  const unsigned __int128 span = static_cast<unsigned __int128>(e.duration) * e.media_timescale / e.movie_timescale;
  const unsigned __int128 end = media_time + span;
  // A keep beyond 64 bits saturates; an end at or before the start presents nothing.
  edit_keep_ = end > start ? static_cast<std::uint64_t>(std::min<unsigned __int128>(end - start, ~std::uint64_t{0}))
                           : 0;
}

// Checks the headroom, opens the input by path, borrowed source or owned source, finds the track,
// checks the sample tables, and decodes unit 0 to configure. opened_ is set only after all of that
// succeeds, so any failure leaves next_block refusing to run.
bool CodecStreamDecoder::Impl::open(const std::string* path, std::unique_ptr<ByteSource> source, ByteSource* borrowed,
                                    float headroom_db, std::string& error) {
  // NaN, infinity and negative headroom are refused, which keeps gain_ at or below 1.
  if (!std::isfinite(headroom_db) || headroom_db < 0.0f) {
    error = "invalid output headroom";
    return false;
  }
  gain_ = headroom_gain(headroom_db);

  report("demux", -1);
  std::optional<CodecTrack> found;
  const bool opened = path != nullptr       ? input_.open(*path)
                      : borrowed != nullptr ? input_.open(*borrowed)
                                            : input_.open(std::move(source));
  // A failing open or track search is one error; a search that succeeds but finds no track is
  // reported separately below.
  if (!opened || !input_.find_track(found)) {
    error = "cannot open input";
    return false;
  }
  report("demux", 100);
  if (!found) {
    error = "ArokCX b7es audio track not found";
    return false;
  }
  if (!found->table_error.empty()) {
    error = found->table_error;
    return false;
  }
  track_ = std::move(*found);
  if (track_.sample_offsets.empty() || track_.sample_sizes.empty() || track_.samples_per_access_unit == 0) {
    error = "missing MP4 sample table data";
    return false;
  }
  if (track_.sample_rate == 0) {
    error = "the track's sample entry declares a sample rate of 0";
    return false;
  }
  spau_ = track_.samples_per_access_unit;
  plan_edit();
  // A sample size of 0 is taken to mean 24 bits.
  track_bits_ = track_.sample_size == 0 ? 24u : track_.sample_size;
  has_declared_layout_ = track_.has_declared_layout();
  declared_layout_ = has_declared_layout_ ? track_.declared_layout() : 0;
  au_count_ = track_.access_unit_count();
  file_size_ = input_.size();
  // Access unit 0 configures the decode; the first audio follows it.
  if (!decode_next_unit(error)) return false;
  opened_ = true;
  return true;
}

// Decodes access unit next_au_: the configuration for unit 0, else one
// unit of audio appended to out_chunk_.
bool CodecStreamDecoder::Impl::decode_next_unit(std::string& error) {
  // next_au_ advances before any check, so a unit that fails is not tried again.
  const std::uint64_t i = next_au_++;
  // Percentage of units started; unit 50 of 200 reports 25.
  report("decode", static_cast<int>(i * 100 / au_count_));
  if (!track_.access_unit_in_file(static_cast<std::size_t>(i), file_size_)) {
    error = "access unit truncated in MP4 payload";
    return false;
  }
  const std::size_t au_bytes = track_.sample_sizes[i];
  std::span<const std::uint8_t> au;
  if (!input_.read(track_.sample_offsets[i], au_bytes, au)) {
    // The file shrank or failed after it was opened.
    error = "access unit truncated in MP4 payload";
    return false;
  }
  // Unpacks the unit into blob_, the bit buffer that every PDU decoder reads.
  if (!read_access_unit(au, blob_, error)) return false;

  StreamSchema schema;
  // Unit 0 carries the full schema; every later unit is a delta against schema_state_.
  const SchemaMode mode = i == 0 ? SchemaMode::full : SchemaMode::delta;
  if (!parse_schema(blob_, mode, &schema_state_, schema)) {
    error = i == 0 ? "initial schema parse failed" : "delta schema parse failed";
    return false;
  }
  if (!schema.complete) {
    error = i == 0 ? incomplete_full_schema_message(schema, au_bytes, blob_.size())
                   : "delta schema PDU vector incomplete" + au_text(i) +
                         " bit=" + std::to_string(schema.consumed_bits) + "/" + std::to_string(schema.schema_bits);
    return false;
  }
  // The container's duration of a unit is believed only when the unit's
  // own schema agrees with it: a duration out of step would make every unit
  // emit that many frames, most of them silence the stream never held.
  if (schema.frame_length != 0 && schema.frame_length != spau_) {
    error = "access unit duration " + std::to_string(spau_) + " disagrees with the schema's frame length " +
            std::to_string(schema.frame_length) + au_text(i);
    return false;
  }
  if (i == 0) return configure(schema, error);
  // A second delta parse would read the same frame length again: the
  // parse depends only on the blob and the state of access unit 0.
  const std::uint32_t frame_length = schema.frame_length != 0 ? schema.frame_length : spau_;
  // A schema that claims more bits than the blob holds is refused before any PDU is read.
  if (std::uint64_t{blob_.size()} * 8 < schema.consumed_bits) {
    error = "schema consumed more bits than blob size";
    return false;
  }
  if (!decode_audio_unit(schema, i, frame_length, error)) return false;
  // Only a fully decoded unit is appended to out_chunk_.
  emit_frames();
  return true;
}

// Fills out_chunk_ with as many whole units as fit, then returns the part the edit list presents.
// block points into out_chunk_, and the next call overwrites it. A true return with an empty block
// means the stream has ended.
bool CodecStreamDecoder::Impl::next_block(std::span<std::uint8_t>& block, std::string& error) {
  block = {};
  if (!opened_) {
    error = "input is not open";
    return false;
  }
  const std::size_t frame_bytes = std::size_t{map_.channel_count} * 3;
  // End of the presented frames, held at the maximum when lead plus keep would overflow; with the
  // default keep it is the maximum.
  const std::uint64_t presented_end = edit_keep_ > ~std::uint64_t{0} - edit_lead_ ? ~std::uint64_t{0}
                                                                                  : edit_lead_ + edit_keep_;
  // Keeps going while a batch presents nothing, such as a batch wholly inside the edit lead, so
  // the caller sees an empty block only at the end.
  while (!ended_ && block.empty()) {
    out_pending_ = 0;
    const std::size_t au_bytes = frame_bytes * spau_;
    // True once the frames already handed on plus those pending reach the presented end, so no
    // unit past the edit is decoded.
    auto reached = [&] { return given_ + out_pending_ / std::max<std::size_t>(frame_bytes, 1) >= presented_end; };
    // Stops when the chunk has no room for another whole unit; configure sized out_chunk_ to a
    // multiple of one unit's bytes.
    while (next_au_ < au_count_ && !reached() && out_chunk_.size() - out_pending_ >= au_bytes) {
      if (!decode_next_unit(error)) return false;
    }
    const bool last = next_au_ >= au_count_ || reached();
    if (last) {
      report("decode", 100);
      // Refuses a decode that never set up a single stream buffer.
      if (streams_.size() == 0) {
        error = "no decoded audio streams";
        return false;
      }
      // Ends the stream when nothing is pending. Otherwise this batch is returned, and the next
      // call finds nothing and ends.
      if (out_pending_ == 0) ended_ = true;
    }
    // What of these frames the edit list presents.
    const std::uint64_t frames = frame_bytes == 0 ? 0 : out_pending_ / frame_bytes;
    // first and stop are frame offsets within this batch, clamped to it. With given_ 0, 4096
    // frames pending, a lead of 1024 and a presented end of 3000, first is 1024 and stop is 3000,
    // so frames 1024 to 2999 are returned.
    const std::uint64_t first = std::clamp(edit_lead_, given_, given_ + frames) - given_;
    const std::uint64_t stop = std::clamp(presented_end, given_ + first, given_ + frames) - given_;
    given_ += frames;
    block = std::span<std::uint8_t>(out_chunk_.data() + first * frame_bytes, (stop - first) * frame_bytes);
    // Past the presented end, an empty slice ends the stream. A nonempty slice is still returned,
    // and the next call ends.
    if (given_ >= presented_end) ended_ = ended_ || block.empty();
  }
  return true;
}

// Makes room for every stream the schema names, checks the stream count against
// kMaxBufferedSamples / spau_, and zeroes every buffer for the new unit. With spau_ 1024 the limit
// allows 32768 streams.
bool CodecStreamDecoder::Impl::grow_streams(const StreamSchema& schema, std::uint64_t au, std::string& error) {
  const std::uint64_t count = schema_stream_count(schema);
  const std::uint64_t total = std::max<std::uint64_t>(count, streams_.size());
  // spau_ is nonzero since open, so the division is defined; streams kept from earlier units count
  // toward the limit.
  if (total != 0 && total > kMaxBufferedSamples / spau_) {
    error = "audio stream buffers exceed the decoder's limit" + au_text(au) + " streams=" + std::to_string(total);
    return false;
  }
  streams_.grow(static_cast<std::size_t>(count));
  streams_.reset(spau_);
  return true;
}

// Runs once, for unit 0. It builds the output map, the SASC plans, the stream buffers and the AWC
// workspace, and sizes out_chunk_ to about 1 MiB of whole units.
bool CodecStreamDecoder::Impl::configure(const StreamSchema& schema, std::string& error) {
  first_schema_ = schema;
  map_ = build_output_channel_map(first_schema_, has_declared_layout_, declared_layout_);
  if (map_.channel_count == 0) {
    error = "no output channel mapping";
    return false;
  }
  std::int64_t highest = -1;
  if (!plan_sasc(schema, plans_, highest, error)) {
    error = "SASC plan failed: " + error;
    return false;
  }
  // Checks the output frame size, channels times spau_, against the same sample limit as the
  // stream buffers.
  if (std::uint64_t{map_.channel_count} > kMaxBufferedSamples / spau_) {
    error = "output frame buffer exceeds the decoder's limit at AU 0 channels=" + std::to_string(map_.channel_count);
    return false;
  }
  if (!grow_streams(schema, 0, error)) return false;
  if (!awc_workspace_.reserve(static_cast<std::uint32_t>(streams_.size()), spau_, error)) return false;

  // One source pointer and one depth per output channel, refreshed by emit_frames for each unit.
  sources_.assign(map_.channel_count, nullptr);
  source_bits_.assign(map_.channel_count, 24);
  const std::size_t au_bytes = std::size_t{map_.channel_count} * 3 * spau_;
  constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  // At least one unit. With 6 channels and 1024 samples a unit is 18432 bytes, so the chunk holds
  // 56 units, or 1032192 bytes.
  out_chunk_.resize(std::max(au_bytes, kChunkBytes / au_bytes * au_bytes));
  return true;
}

// Refreshes the SASC plans and the stream buffers, then decodes each PDU in schema order into the
// shared stream buffers. Afterwards, every stream that feeds an output channel must hold exactly
// spau_ samples.
bool CodecStreamDecoder::Impl::decode_audio_unit(const StreamSchema& schema, std::uint64_t au,
                                                 std::uint32_t frame_length, std::string& error) {
  std::int64_t highest = -1;
  if (!plan_sasc(schema, plans_, highest, error)) {
    error = "SASC plan update failed" + au_text(au) + ": " + error;
    return false;
  }
  if (!grow_streams(schema, au, error)) return false;
  for (std::size_t k = 0; k < schema.pdus.size(); ++k) {
    const PduRecord& pdu = schema.pdus[k];
    switch (static_cast<PduType>(pdu.type)) {
      case PduType::sasc:
        if (!decode_sasc(pdu, k, au, error)) return false;
        break;
      case PduType::lfe:
        if (!is_stream_range_used(schema, pdu.first_audio_stream,
                                  std::uint64_t{pdu.first_audio_stream} + pdu.audio_stream_count))
          break;
        if (!decode_lfe(pdu, k, au, frame_length, error)) return false;
        break;
      case PduType::awc:
        // The coding is recorded even when the PDU's streams are skipped below.
        if (pdu.lossless == 1) lossless_seen_ = true;
        else transparent_seen_ = true;
        if (pdu.audio_stream_count == 0 ||
            !is_stream_range_used(schema, pdu.first_audio_stream,
                                  std::uint64_t{pdu.first_audio_stream} + pdu.audio_stream_count))
          break;
        if (!decode_awc(pdu, k, au, frame_length, error)) return false;
        break;
      // Other PDU types are not decoded, but any payload they state must still lie inside the
      // blob.
      default:
        if (pdu.payload_bits != 0) {
          std::uint64_t start = 0, end = 0;
          if (!locate_pdu_payload(pdu, blob_.size() * std::uint64_t{8}, au, start, end, error)) return false;
        }
        break;
    }
  }
  // Catches mapped streams that no PDU filled in this unit; reset left their length at 0.
  for (std::uint32_t s : map_.stream_of_channel) {
    if (s >= streams_.size() || streams_.lengths[s] != spau_) {
      error = "output stream is incomplete" + au_text(au) + " stream=" + std::to_string(s);
      return false;
    }
  }
  return true;
}

// Runs the sample-rate stage over all stream buffers, then applies plan k, the plan built for this
// PDU's position in the schema.
bool CodecStreamDecoder::Impl::decode_sasc(const PduRecord& pdu, std::size_t k, std::uint64_t au, std::string& error) {
  const SascStreamSet set{streams_.samples, streams_.lengths, streams_.states};
  if (!decode_sasc_sample_rate(set, pdu, spau_, au, error)) {
    error = "SASC sample-rate decode failed" + au_text(au) + ": " + error;
    return false;
  }
  if (k >= plans_.size()) {
    error = "SASC plan index out of range" + au_text(au);
    return false;
  }
  // Channel-bed PDUs pass a limit of 2 to apply_sasc_plan; all others pass none.
  const std::optional<std::uint32_t> limit = pdu.channel_bed_metadata ? std::optional<std::uint32_t>(2) : std::nullopt;
  if (!apply_sasc_plan(streams_.samples, streams_.bits, plans_[k], 0, spau_, limit, error)) {
    error = "SASC apply failed" + au_text(au) + ": " + error;
    return false;
  }
  return true;
}

// Decodes an LFE payload that must be read to its last bit. Each decoded stream, up to spau_
// samples, is then copied into its slot and marked as 24-bit.
bool CodecStreamDecoder::Impl::decode_lfe(const PduRecord& pdu, std::size_t k, std::uint64_t au,
                                          std::uint32_t frame_length, std::string& error) {
  // A stated count of 0 still decodes one stream.
  const std::uint32_t count = std::max<std::uint32_t>(pdu.audio_stream_count, 1);
  std::uint64_t start = 0, end = 0;
  if (!locate_pdu_payload(pdu, blob_.size() * std::uint64_t{8}, au, start, end, error)) return false;
  BitReader reader(blob_, start, end);
  // Lossless PDUs take the factor from their header value; the others derive it from the track's
  // sample rate.
  const std::uint32_t factor = pdu.lossless != 0 ? lfe_factor_for_header_value(pdu.header_value)
                                                 : lfe_interpolation_factor(track_.sample_rate);
  const std::string at = au_text(au) + " PDU " + std::to_string(k);
  if (!decode_lfe_stream(reader, frame_length, factor, pdu.first_audio_stream, count, lfe_states_, decoded_, error)) {
    error = "LFE decode failed" + at + ": " + error;
    return false;
  }
  if (reader.remaining_bits() != 0) {
    error = "LFE payload under-read" + at + " remaining=" + std::to_string(reader.remaining_bits());
    return false;
  }
  for (std::uint32_t j = 0; j < count && j < decoded_.size(); ++j) {
    const std::uint64_t s = std::uint64_t{pdu.first_audio_stream} + j;
    if (s >= streams_.size()) break;  // only a count of 0 reaches past the declared streams
    const std::vector<std::int32_t>& v = decoded_[j];
    // A shorter decode records a length below spau_, which decode_audio_unit refuses if that
    // stream feeds an output.
    const std::size_t copied = std::min<std::size_t>(spau_, v.size());
    std::copy_n(v.begin(), copied, streams_.samples[s].begin());
    streams_.lengths[s] = copied;
    streams_.bits[s] = 24;
  }
  return true;
}

// Sets up the stream geometry from the PDU header and the track, decodes lossless or transparent
// AWC into decoded_, and requires the payload to be read to its end. Each stream is then moved
// into its slot with the depth the decoder reported.
bool CodecStreamDecoder::Impl::decode_awc(const PduRecord& pdu, std::size_t k, std::uint64_t au,
                                          std::uint32_t frame_length, std::string& error) {
  const bool lossless = pdu.lossless == 1;
  std::uint64_t start = 0, end = 0;
  if (!locate_pdu_payload(pdu, blob_.size() * std::uint64_t{8}, au, start, end, error)) return false;
  BitReader reader(blob_, start, end);
  AwcStreamGeometry g;
  g.block_size = frame_length;
  g.sample_rate = track_.sample_rate;
  // The factor divides each stream's sample count: with spau_ 1024 and factor 4, each stream holds
  // 256 samples.
  g.factor = pdu.header_flag1 == 0 ? 1u : (pdu.header_value == 1 ? 4u : 2u);
  // The bit depth saturates at 255 to fit the 8-bit field.
  g.bit_depth = static_cast<std::uint8_t>(std::min<std::uint32_t>(track_bits_, 255));
  g.partition_threshold =
      static_cast<std::uint16_t>(awc_preamble_value(schema_state_, first_schema_, k, pdu.audio_stream_count));
  const std::string at = au_text(au) + " PDU " + std::to_string(k);
  const bool ok = lossless ? decode_awc_lossless(reader, g, pdu.audio_stream_count, spau_, awc_workspace_, decoded_,
                                                 error, &decoded_bits_)
                           : decode_awc_transparent(reader, g, pdu.audio_stream_count, spau_, awc_workspace_, decoded_,
                                                    error, &decoded_bits_);
  if (!ok) {
    error = (lossless ? "lossless AWC decode failed" : "transparent AWC decode failed") + at + ": " + error;
    return false;
  }
  if (reader.remaining_bits() != 0) {
    error = (lossless ? "lossless AWC payload under-read" : "transparent AWC payload under-read") + at +
            " remaining=" + std::to_string(reader.remaining_bits());
    return false;
  }
  for (std::uint32_t j = 0; j < pdu.audio_stream_count; ++j) {
    const std::uint64_t s = std::uint64_t{pdu.first_audio_stream} + j;
    // spau_ must split evenly into factor parts; 1024 with factor 4 passes, 1000 with factor 3
    // fails.
    if (g.factor == 0 || spau_ % g.factor != 0) {
      error =
          std::string(lossless ? "AWC lossless stream geometry mismatch" : "transparent AWC stream geometry mismatch") +
          au_text(au);
      return false;
    }
    const std::uint64_t expected = spau_ / g.factor;
    if (j >= decoded_.size() || decoded_[j].size() != expected || s >= streams_.size()) {
      error = std::string(lossless ? "AWC lossless stream sample count mismatch"
                                   : "transparent AWC stream sample count mismatch") +
              au_text(au);
      return false;
    }
    if (expected == spau_) streams_.samples[s].swap(decoded_[j]);  // the old buffer becomes the decoder's scratch
    else std::copy(decoded_[j].begin(), decoded_[j].end(), streams_.samples[s].begin());
    streams_.lengths[s] = expected;
    // Without a reported depth, the stream keeps its previous depth.
    if (j < decoded_bits_.size()) streams_.bits[s] = decoded_bits_[j];
  }
  return true;
}

// Points each output channel at its stream's buffer, counts clips, and packs one unit after the
// pending bytes. next_block has already checked that out_chunk_ has room for it.
void CodecStreamDecoder::Impl::emit_frames() {
  const std::size_t channels = map_.channel_count;
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint32_t s = map_.stream_of_channel[c];
    sources_[c] = streams_.samples[s].data();
    source_bits_[c] = streams_.bits[s];
  }
  gain_clipped_ += count_gain_clips(sources_, source_bits_, spau_, gain_);
  const std::size_t au_bytes = channels * 3 * spau_;
  pack_output_frames(sources_, source_bits_, spau_, gain_, out_chunk_.data() + out_pending_, awc_workspace_.level());
  out_pending_ += au_bytes;
}

CodecStreamDecoder::CodecStreamDecoder() : impl_(std::make_unique<Impl>()) {}
CodecStreamDecoder::~CodecStreamDecoder() = default;

bool CodecStreamDecoder::open(const std::string& path, float headroom_db, std::string& error,
                              const ProgressCallback& progress) {
  // Each open overload refuses a decoder that is already open or that has started decoding,
  // including one whose earlier open failed after reading a unit.
  if (impl_->opened_ || impl_->next_au_ != 0) {
    error = "input is already open";
    return false;
  }
  impl_->progress_ = progress;
  return impl_->open(&path, nullptr, nullptr, headroom_db, error);
}

bool CodecStreamDecoder::open(std::unique_ptr<ByteSource> source, float headroom_db, std::string& error,
                              const ProgressCallback& progress) {
  if (impl_->opened_ || impl_->next_au_ != 0) {
    error = "input is already open";
    return false;
  }
  // A null owned source fails with the same message as an input that cannot be opened.
  if (!source) {
    error = "cannot open input";
    return false;
  }
  impl_->progress_ = progress;
  return impl_->open(nullptr, std::move(source), nullptr, headroom_db, error);
}

bool CodecStreamDecoder::open(ByteSource& source, float headroom_db, std::string& error,
                              const ProgressCallback& progress) {
  if (impl_->opened_ || impl_->next_au_ != 0) {
    error = "input is already open";
    return false;
  }
  impl_->progress_ = progress;
  return impl_->open(nullptr, nullptr, &source, headroom_db, error);
}

bool CodecStreamDecoder::next_block(std::span<std::uint8_t>& block, std::string& error) {
  return impl_->next_block(block, error);
}

// True once next_block has returned its last block.
bool CodecStreamDecoder::at_end() const { return impl_->ended_; }
std::uint32_t CodecStreamDecoder::sample_rate() const { return impl_->track_.sample_rate; }
std::uint32_t CodecStreamDecoder::samples_per_access_unit() const { return impl_->spau_; }
// Presented frames: every unit except the configuring unit 0, minus the edit lead, capped by the
// keep. 100 units of 1024 samples with a lead of 512 give 101376 - 512 = 100864.
std::uint64_t CodecStreamDecoder::total_frames() const {
  const std::uint64_t decoded = impl_->au_count_ == 0 ? 0 : (impl_->au_count_ - 1) * std::uint64_t{impl_->spau_};
  const std::uint64_t after_lead = decoded - std::min(decoded, impl_->edit_lead_);
  return std::min(after_lead, impl_->edit_keep_);
}
std::uint32_t CodecStreamDecoder::source_channel_count() const { return impl_->track_.channel_count; }
bool CodecStreamDecoder::has_declared_layout() const { return impl_->has_declared_layout_; }
SpeakerMask CodecStreamDecoder::declared_layout() const { return impl_->declared_layout_; }
const OutputChannelMap& CodecStreamDecoder::channel_map() const { return impl_->map_; }
std::uint64_t CodecStreamDecoder::gain_clipped() const { return impl_->gain_clipped_; }
// Summarises the AWC codings the PDUs declared: both codings give "mixed" and neither gives
// "unknown".
std::string CodecStreamDecoder::audio_coding() const {
  const bool lossless = impl_->lossless_seen_;
  const bool transparent = impl_->transparent_seen_;
  return lossless && transparent ? "mixed"
         : lossless              ? "lossless"
         : transparent           ? "transparent_near_lossless"
                                 : "unknown";
}

// The same finishing steps as the native road, in the same order.
bool codec_output_settings(const CodecStreamDecoder& decoder, const CodecDecodeSettings& o, OutputChainSettings& s,
                           OutputChannelMap& written_map, std::string& wav_standard_line, int& exit_code,
                           std::string& error) {
  const OutputChannelMap& map = decoder.channel_map();
  written_map = map;
  // Every failure below is an output error and returns with exit code 4.
  exit_code = 4;
  const bool flac = o.output_format == "flac";
  // Binaural output writes two channels, so the FLAC limit applies only to speaker output.
  if (flac && !o.binaural && map.channel_count > 8) {
    error = "FLAC: format supports at most 8 channels; use .wav or .w64 output for " +
            std::to_string(map.channel_count) + " channels";
    return false;
  }
  const std::uint32_t rate = decoder.sample_rate();
  const std::uint32_t spau = decoder.samples_per_access_unit();
  s = OutputChainSettings{};
  s.output_path = o.output_path;
  s.format = flac ? "flac" : o.output_format == "w64" ? "w64" : "wav";
  s.sample_rate = rate;
  s.channels = map.channel_count;
  s.input_bits = 24;
  // Any requested depth other than 16 or 32 is written as 24.
  s.output_bits = o.output_bits == 16 ? 16 : o.output_bits == 32 ? 32 : 24;
  s.dither = o.dither;
  s.channel_ids = map.channel_ids;
  // The decoder already trims to the edit list, so the chain skips nothing and keeps exactly
  // total_frames().
  s.lead_frames = 0;
  s.keep_frames = decoder.total_frames();
  s.clear_lsb = o.clear_output_lsb;
  s.restore_lfe = o.restore_lfe;
  s.binaural = o.binaural;
  s.room_preset = o.room_preset;
  s.hrtf_preset = o.hrtf_preset;
  // At the track's own 48 kHz every access unit is rendered as one block
  // (in pieces when it is longer than a renderer takes); resampled audio
  // goes in the blocks of a whole-buffer rendering.
  s.binaural_block = rate == 48000 ? std::min<std::uint64_t>(spau, kBinauralMaxBlockLimit) : kBinauralBufferBlock;
  std::uint32_t mask = map.channel_mask;
  // FLAC names its speakers only by WAVE order and a mask: always reordered.
  if ((o.wav_standard || flac) && !o.binaural) {
    std::vector<SpeakerChannel> order;
    for (std::uint32_t id : map.channel_ids) order.push_back(static_cast<SpeakerChannel>(id));
    // For each written position, the permutation gives the index of the decoded channel placed
    // there.
    const WaveOrder w = flac ? flac_output_order(order, map.channel_count)
                             : wave_standard_order(order, map.channel_count);
    if (!w.error.empty()) {
      error = flac ? flac_refusal(w.error) : "wav-standard: " + w.error;
      return false;
    }
    bool identity = true;
    // An identity permutation leaves the chain's permutation empty and the map in decoded order.
    for (std::size_t j = 0; j < w.permutation.size(); ++j) identity = identity && w.permutation[j] == j;
    if (!identity) {
      // The map follows the written order, for the keywords and the XML.
      for (std::size_t j = 0; j < w.permutation.size(); ++j) {
        written_map.channel_ids[j] = map.channel_ids[w.permutation[j]];
        written_map.stream_of_channel[j] = map.stream_of_channel[w.permutation[j]];
      }
      s.permutation = w.permutation;
    }
    mask = w.mask;
    std::string names;
    for (std::size_t j = 0; j < w.order.size(); ++j)
      names += (j != 0 ? "," : "") + std::string(speaker_name(w.order[j]));
    char hex[16];
    // Mask in lowercase hex without leading zeros.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(w.mask));
    if (o.wav_standard) wav_standard_line = "wav_standard=1 channel_mask=0x" + std::string(hex) + " order=" + names;
  }
  std::string names;
  // Binaural names, tracks and mask describe the rendered stereo pair, not the decoded channels.
  if (o.binaural) {
    names = "FL,FR";
    s.track_names = {"FL", "FR"};
    mask = 3;
  } else {
    for (std::size_t c = 0; c < written_map.channel_ids.size(); ++c) {
      if (c != 0) names += ',';
      names += codec_channel_name(written_map.channel_ids[c]);
      s.track_names.push_back(codec_channel_name(written_map.channel_ids[c]));
    }
  }
  s.metadata.comment = output_comment();
  s.metadata.keywords = names;
  s.wave_mask = mask;
  s.mono_tracks = o.mono_tracks;
  return true;
}

namespace {

// The command line's decode: the pulled blocks through the output chain to
// the files, then the sidecar.
bool run_codec_decode(const CodecDecodeSettings& settings, CodecDecodeReport& report, std::string& error,
                      const ProgressCallback& progress) {
  // Stays 2 unless the output settings or the chain report their own code.
  report.exit_code = 2;
  CodecStreamDecoder decoder;
  // A caller-supplied source takes precedence over the input path and is passed by reference, not
  // handed over.
  const bool opened = settings.input_source != nullptr
                          ? decoder.open(*settings.input_source, settings.headroom_db, error, progress)
                          : decoder.open(settings.input_path, settings.headroom_db, error, progress);
  if (!opened) return false;
  report.source_sample_rate = decoder.sample_rate();

  OutputChainSettings s;
  OutputChannelMap map;
  int code = 2;
  if (!codec_output_settings(decoder, settings, s, map, report.wav_standard_line, code, error)) {
    report.exit_code = code;
    return false;
  }
  s.progress = progress;
  s.observer = settings.observer;
  OutputChain chain;
  if (!chain.open(s, error)) {
    report.exit_code = chain.exit_code();
    return false;
  }
  for (;;) {
    std::span<std::uint8_t> block;
    // A decode error aborts the chain before returning; in every failure decode_codec_input then
    // calls abort_outputs.
    if (!decoder.next_block(block, error)) {
      chain.abort();
      return false;
    }
    // An empty block from a successful next_block means the stream is finished.
    if (block.empty()) break;
    if (!chain.write(block, error)) {
      report.exit_code = chain.exit_code();
      return false;
    }
  }
  // Read after the last block, so it covers every packed unit.
  report.gain_clipped = decoder.gain_clipped();
  if (!chain.finish(error)) {
    report.exit_code = chain.exit_code();
    return false;
  }
  report.output = chain.report();

  CodecChannelMapXmlInput xml;
  if (settings.sidecar_attributes) xml.extra_attributes = settings.sidecar_attributes();
  xml.output_path = settings.output_path;
  xml.input_path = settings.input_path;
  xml.sample_rate = report.output.sample_rate;
  xml.source_sample_rate = decoder.sample_rate();
  xml.bits_per_sample = report.output.bits;
  xml.audio_coding = decoder.audio_coding();
  xml.binaural = settings.binaural;
  xml.source_channel_count = decoder.source_channel_count();
  if (decoder.has_declared_layout())
    xml.source_layout_name = std::string(declared_layout_name(decoder.declared_layout()));
  // An explicit XML path wins; otherwise the path is derived from the output path, and an empty
  // result means no sidecar.
  const std::string xml_path = settings.xml_path.value_or(codec_channel_map_xml_path(settings.output_path));
  if (xml_path.empty()) return true;  // standard output without --xml: no sidecar
  xml.xml_path = xml_path;
  // Sidecar failures count as output errors, exit code 4, with the message marked as from the XML
  // step.
  if (!stage_output(xml_path, xml.write_path, error) || !write_codec_channel_map_xml(xml, map, error)) {
    report.exit_code = 4;
    error = "XML: " + error;
    return false;
  }
  return true;
}

}  // namespace

// Resets the report, runs the decode, and calls abort_outputs on failure. Only std::bad_alloc is
// caught, so any other exception passes to the caller.
bool decode_codec_input(const CodecDecodeSettings& settings, CodecDecodeReport& report, std::string& error,
                        const ProgressCallback& progress) {
  report = CodecDecodeReport{};
  try {
    if (run_codec_decode(settings, report, error, progress)) return true;
    // Nothing of a failed decode reaches the output's place; any earlier
    // file there stays as it was.
    abort_outputs();
    return false;
  } catch (const std::bad_alloc&) {
    abort_outputs();
    report.exit_code = 2;
    error = "out of memory while decoding";
    return false;
  }
}

}  // namespace arok
