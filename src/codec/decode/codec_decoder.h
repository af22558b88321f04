// The codec decode driver: turns an MP4 file with a "b7es" track into
// 24-bit PCM blocks and hands them to the output chain shared with the
// native road (finishing steps, binaural rendering, WAV/RF64, Wave64 or
// FLAC, mono tracks), then writes the channel-mapping XML beside the file.
//
// Access unit 0 configures the decode (output channel map, stream count,
// output chain); every later access unit yields samples_per_access_unit
// frames: its PDUs are handed to the coding tools in declaration order, the
// decoded streams are mapped to output channels, scaled to 24 bits,
// attenuated by the headroom gain and passed on.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "base/clip_counts.h"
#include "base/cpu_features.h"
#include "base/progress.h"
#include "codec/bitstream/stream_schema.h"
#include "io/byte_source.h"
#include "io/output_chain.h"
#include "layout/speaker_channel.h"

namespace arok {

// Which decoded audio stream feeds each output channel, in output order.
struct OutputChannelMap {
  std::vector<std::uint32_t> stream_of_channel;
  std::vector<std::uint32_t> channel_ids;  // speaker (or bed channel) id per output channel
  std::uint16_t channel_count = 0;         // 0: no mapping
  std::uint32_t channel_mask = 0;          // WAVE mask; 0 when kept in stream order
};

// WAVE channel-mask bit of codec channel ids 0..15; 0 for any other id.
std::uint32_t codec_wave_bit(std::uint32_t channel_id);

// From bed 0 of the first schema, else from the declared layout's bits
// (streams 0, 1, 2, ...). Sorted by WAVE bit when every id has a distinct
// bit, else kept in the given order with mask 0.
OutputChannelMap build_output_channel_map(const StreamSchema& first_schema, bool has_declared_layout,
                                          SpeakerMask declared_layout);

// "FL", "FR", ... for ids 0..15, "ch<id>" otherwise.
std::string codec_channel_name(std::uint32_t channel_id);

// Checks that a PDU's payload lies inside a blob of blob_bits bits and gives
// its bit range [start, end). Messages: "PDU payload length missing at AU <i>",
// "PDU payload out of bounds at AU <i> offset=<start>".
[[nodiscard]] bool locate_pdu_payload(const PduRecord& pdu, std::uint64_t blob_bits, std::uint64_t access_unit,
                                      std::uint64_t& start, std::uint64_t& end, std::string& error);

// Whether any stream in [first, end) is needed: named by a bed channel (bed 0's
// copy when there are no beds) or an object, or carried as an enhancement
// stream by a SASC PDU. A schema without any bed channel or object uses all.
[[nodiscard]] bool is_stream_range_used(const StreamSchema& schema, std::uint64_t first, std::uint64_t end);

// Largest (first_audio_stream + audio_stream_count) of the PDUs and largest
// audio_stream + 1 of bed channels and objects.
std::uint64_t schema_stream_count(const StreamSchema& schema);

// Partition threshold for the AWC PDU at index k of an audio access unit:
// the preamble value of PDU k of access unit 0 (as the schema state keeps
// it), else of the first schema, when that PDU is an AWC PDU with the same
// stream count; 0 otherwise.
std::uint32_t awc_preamble_value(const SchemaState& state, const StreamSchema& first_schema, std::size_t k,
                                 std::uint32_t audio_stream_count);

// A stream sample at `bits` significant bits brought to 24 bits: shifted up
// below 24, divided (toward zero) above 24 up to 32, unchanged otherwise.
std::int64_t scale_to_24_bits(std::int32_t v, std::uint32_t bits);

// v x gain in single precision, truncated toward zero, clamped to 24 bits.
std::int32_t apply_output_gain(std::int64_t v, float gain);

// How many of the samples pack_output_frames would write the output gain
// clamps to full scale.
std::uint64_t count_gain_clips(std::span<const std::int32_t* const> sources, std::span<const std::uint32_t> bits,
                               std::size_t frames, float gain);

// Interleaves `frames` frames of output samples as 3 little-endian bytes
// each: channel c reads sources[c][0 .. frames-1] at depth bits[c], brought
// to 24 bits (scale_to_24_bits) and passed through apply_output_gain. The
// bytes equal that per-sample form for every input; a gain of exactly 1
// takes an integer path, with a vector form from CpuLevel::sse41 on. out
// holds frames x channels x 3 bytes.
void pack_output_frames(std::span<const std::int32_t* const> sources, std::span<const std::uint32_t> bits,
                        std::size_t frames, float gain, std::uint8_t* out, CpuLevel level);

// 10^(-headroom / 20) in single precision.
float headroom_gain(float headroom_db);

// What a codec decode is asked for: the input, the output file and the
// finishing steps, filled by the run driver from the command line.
struct CodecDecodeSettings {
  std::string input_path;
  ByteSource* input_source = nullptr;  // when set, the input is read through it (input_path names it)
  std::string output_path;
  // Where the channel map XML goes: unset, beside the output; empty, nowhere.
  std::optional<std::string> xml_path;
  std::string output_format = "wav";  // "wav", "w64" or "flac"
  float headroom_db = 0.0f;
  bool binaural = false;
  std::uint32_t room_preset = 0;
  std::uint32_t hrtf_preset = 0;
  std::uint32_t output_bits = 24;  // 24, 16 or 32 (IEEE float)
  bool dither = false;             // 16-bit output: TPDF dither
  // Sees the main output as it is written; once it is finished, the text
  // from sidecar_attributes (when set) joins the sidecar's root element.
  WrittenAudioObserver* observer = nullptr;
  std::function<std::string()> sidecar_attributes;
  std::uint32_t clear_output_lsb = 0;
  bool restore_lfe = false;
  bool mono_tracks = false;
  bool wav_standard = false;
};

struct CodecDecodeReport {
  int exit_code = 2;               // on failure: 2 decoding, 4 finishing or writing
  OutputChainReport output;        // on success
  std::uint64_t gain_clipped = 0;  // samples the output gain clamped
  std::uint32_t source_sample_rate = 0;
  std::string wav_standard_line;  // the verbose line, when a reorder was asked for
};

// One codec stream decoded by pulling: open() demuxes the track and reads
// access unit 0 (the configuration), next_block() then decodes whole access
// units into interleaved 24-bit little-endian frames, headroom gain applied,
// ready for the output chain. The command line and the library both drive
// it. Failures name the cause (no prefix) and are decoding failures.
class CodecStreamDecoder {
 public:
  CodecStreamDecoder();
  ~CodecStreamDecoder();
  CodecStreamDecoder(const CodecStreamDecoder&) = delete;
  CodecStreamDecoder& operator=(const CodecStreamDecoder&) = delete;

  [[nodiscard]] bool open(const std::string& path, float headroom_db, std::string& error,
                          const ProgressCallback& progress = {});
  // The same over any source of known length (a caller's stream).
  [[nodiscard]] bool open(std::unique_ptr<ByteSource> source, float headroom_db, std::string& error,
                          const ProgressCallback& progress = {});
  // The same over a source the caller keeps alive until the decoder closes.
  [[nodiscard]] bool open(ByteSource& source, float headroom_db, std::string& error,
                          const ProgressCallback& progress = {});
  // The next block of whole frames (several access units gathered), valid
  // until the next call; empty at the end of the stream.
  [[nodiscard]] bool next_block(std::span<std::uint8_t>& block, std::string& error);
  bool at_end() const;

  std::uint32_t sample_rate() const;  // of the track
  std::uint32_t samples_per_access_unit() const;
  std::uint64_t total_frames() const;          // every frame next_block gives
  std::uint32_t source_channel_count() const;  // channels of the sample entry
  bool has_declared_layout() const;
  SpeakerMask declared_layout() const;
  const OutputChannelMap& channel_map() const;
  std::uint64_t gain_clipped() const;  // samples the headroom gain clamped so far
  // "lossless", "transparent_near_lossless", "mixed" or "unknown" so far.
  std::string audio_coding() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The output chain settings of a decode (without output path, progress or
// sink) and the map in written order. False with the run's exit code when
// the request cannot be written (FLAC channel limit, WAVE reorder).
[[nodiscard]] bool codec_output_settings(const CodecStreamDecoder& decoder, const CodecDecodeSettings& settings,
                                         OutputChainSettings& chain, OutputChannelMap& written_map,
                                         std::string& wav_standard_line, int& exit_code, std::string& error);

// Decodes settings.input_path to settings.output_path. On failure `error`
// holds one message (without the "ArokCX decode: " prefix the caller
// prints; output failures carry their own prefix such as "WAV: ") and
// report.exit_code the run's exit code.
[[nodiscard]] bool decode_codec_input(const CodecDecodeSettings& settings, CodecDecodeReport& report,
                                      std::string& error, const ProgressCallback& progress);

}  // namespace arok
