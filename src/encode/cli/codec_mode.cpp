/*
 * Codes a 24-bit WAV losslessly with AWC into a codec MP4 holding a single bed. codec_channel_ids
 * turns the WAV's channel mask, or a default for its channel count, into codec channel ids.
 * CodecEncoder first writes a configuration access unit. Each add then drops all-zero low bits,
 * AWC-codes one unit and appends it wrapped in a schema blob, and finish declares how many frames
 * are real so padding is trimmed. WavFrames supplies planar units from the file, and
 * encode_wav_frames drives the loop and maps failures to exit codes. codec_command parses options
 * and writes through a staged output.
 */
#include "encode/cli/codec_mode.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <fstream>

#include "codec/bitstream/stream_schema.h"
#include "encode/awc/awc_encoder.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/cli/encode_cli.h"
#include "encode/cli/staged_output.h"
#include "encode/container/mp4_writer.h"
#include "io/wav_reader.h"
#include "layout/speaker_channel.h"

namespace arok::encode_cli {

namespace {

// WAVE channel-mask bit of codec channel ids 0..15 (the decoder sorts its
// output by these bits).
constexpr std::uint32_t kWaveBits[16] = {0x1,  0x2,    0x4,    0x8,    0x200, 0x400,  0x100,   0x10,
                                         0x20, 0x1000, 0x4000, 0x2000, 0x800, 0x8000, 0x20000, 0x10000};

// Reverse lookup in kWaveBits: 0x200 gives id 4. Returns 16 for a bit with no codec id.
std::uint32_t id_of_wave_bit(std::uint32_t bit) {
  for (std::uint32_t id = 0; id < 16; ++id)
    if (kWaveBits[id] == bit) return id;
  return 16;
}

// Fallback WAVE masks by channel count; 0 means there is no default. For 6 channels, 0x60F is bits
// 0x1, 0x2, 0x4, 0x8, 0x200 and 0x400, which are codec ids 0..5.
std::uint32_t default_mask(std::uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 6: return 0x60F;     // 5.1
    case 8: return 0x63F;     // 7.1
    case 10: return 0x2D60F;  // 5.1+4H
    case 12: return 0x2D63F;  // 7.1+4H
    case 14: return 0x2FE3F;  // 7.1+5H+T
    default: return 0;
  }
}

// One bed whose k-th channel is coded as audio stream k, plus one program that references it.
// Stream indices get bit_width(count) bits, so 6 channels use 3. `delta` sets reuse_counts: false
// for the configuration unit, true for the audio units.
StreamSchema bed_schema(std::span<const std::uint32_t> ids, std::uint32_t frame_length, bool delta) {
  StreamSchema s;
  s.frame_length = frame_length;
  s.stream_index_bits = std::bit_width(ids.size());
  s.reuse_counts = delta;
  SchemaBed bed;
  for (std::uint32_t k = 0; k < ids.size(); ++k) {
    BedChannel c;
    c.channel_id = ids[k];
    c.audio_stream = k;
    bed.channels.push_back(c);
  }
  s.beds.push_back(bed);
  SchemaProgram program;
  program.bed_refs.push_back(ElementRef{});
  s.programs.push_back(program);
  return s;
}

// Low bits that are zero in every sample of a channel (0 for silence: a
// silent channel costs two bits whatever its depth).
std::uint32_t wasted_bits(const std::vector<std::int32_t>& v) {
  std::uint32_t any = 0;
  for (std::int32_t x : v) any |= static_cast<std::uint32_t>(x);
  // The lowest set bit of the OR of all samples. Two's complement keeps negative samples' trailing
  // zeros, so 16-bit audio stored as multiples of 256 gives 8. The count is capped at 23.
  return any == 0 ? 0 : std::min<std::uint32_t>(static_cast<std::uint32_t>(std::countr_zero(any)), 23);
}

// A 24-bit WAV read an access unit's frames at a time, planar.
class WavFrames {
 public:
  // Fails on a file without channels. Frames assume 3 bytes per channel, so a trailing partial
  // frame is dropped. The stream is left at the first sample for read.
  bool open(const std::string& path, PcmSource& src, std::string& error) {
    if (!open_pcm_stream(path, src, stream_, error)) {
      if (error.empty()) error = "cannot read " + path;
      return false;
    }
    if (src.channels == 0) {
      error = path + " has no channels";
      return false;
    }
    path_ = path;
    channels_ = src.channels;
    frames_ = src.data_size / (3ull * src.channels);
    stream_.seekg(static_cast<std::streamoff>(src.data_offset));
    return true;
  }
  std::uint64_t frames() const { return frames_; }

  // The next n frames into out[c][0 .. n-1].
  bool read(std::size_t n, std::vector<std::vector<std::int32_t>>& out, std::string& error) {
    const std::size_t frame = 3u * channels_;
    bytes_.resize(n * frame);
    stream_.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    if (static_cast<std::size_t>(stream_.gcount()) != bytes_.size()) {
      error = "short read from " + path_;
      return false;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
      const std::uint8_t* p = bytes_.data() + 3u * c;
      std::int32_t* v = out[c].data();
      for (std::size_t f = 0; f < n; ++f, p += frame) {
        // Little-endian 24 bits sign-extended through a left shift of 8 and an arithmetic right
        // shift of 8.
        const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
        v[f] = static_cast<std::int32_t>(u << 8) >> 8;
      }
    }
    return true;
  }

 private:
  std::ifstream stream_;
  std::string path_;
  std::uint32_t channels_ = 0;
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Codes access units one at a time into an MP4 written as it goes.
class CodecEncoder {
 public:
  // The rate must fit 1..65535 and units must be longer than the predictor order. The channel
  // layout keeps only ids below 16. The configuration unit carries a lossless AWC block with a
  // zero parameter per channel. Failures before the MP4 is opened leave write_failed_ false, so
  // callers report them as coding errors.
  bool open(const std::string& path, std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids,
            const CodecEncodeSettings& settings, std::string& error) {
    const std::size_t channels = channel_ids.size();
    if (channels == 0) {
      error = "no channels";
      return false;
    }
    if (sample_rate == 0 || sample_rate > 65535) {
      error = "sample rate " + std::to_string(sample_rate) + " cannot be carried (1..65535 Hz)";
      return false;
    }
    spau_ = settings.samples_per_access_unit;
    if (spau_ <= settings.lpc_order) {
      error = "access units must be longer than the predictor order";
      return false;
    }
    ids_.assign(channel_ids.begin(), channel_ids.end());
    SpeakerMask layout = 0;
    for (std::uint32_t id : channel_ids) layout |= id < 16 ? SpeakerMask{1} << id : 0;
    StreamSchema config = bed_schema(channel_ids, spau_, false);
    PduRecord block;
    block.type = static_cast<std::uint32_t>(PduType::awc);
    block.audio_stream_count = static_cast<std::uint32_t>(channels);
    block.lossless = 1;
    if (!set_awc_parameter_block(block, 0, std::vector<std::uint32_t>(channels, 0), error)) return false;
    config.pdus = {block};
    std::vector<std::uint8_t> blob;
    if (!finalize_schema(config, error) || !write_schema_blob(config, {}, blob, error)) return false;

    geometry_.block_size = spau_;
    geometry_.sample_rate = sample_rate;
    geometry_.bit_depth = 24;
    options_.lpc_order = settings.lpc_order;
    options_.subblock_count = settings.subblocks;
    options_.pair_mode = settings.channel_pairs ? AwcPairMode::automatic : AwcPairMode::none;

    CodecMp4Settings m;
    m.sample_rate = sample_rate;
    m.channel_count = static_cast<std::uint16_t>(channels);
    m.sample_size = 24;
    m.samples_per_access_unit = spau_;
    m.decoder_config = make_decoder_config(layout);
    write_failed_ = !writer_.open(path, m, error) || !put_unit(blob, error);
    return !write_failed_;
  }

  // One access unit of audio: spau frames per channel (zero-padded at the
  // end of the source); the samples are shifted in place.
  bool add(std::vector<std::vector<std::int32_t>>& frame, std::string& error) {
    // Low bits that every sample of a channel leaves zero (16-bit sources
    // in 24-bit files) are not coded: the channel is sent at a smaller
    // depth and the decoder shifts it back.
    options_.bit_depths.assign(frame.size(), 24);
    // A shift of 8 sends that channel at depth 16. The caller's samples are modified in place.
    bool reduced = false;
    for (std::size_t c = 0; c < frame.size(); ++c) {
      const std::uint32_t shift = wasted_bits(frame[c]);
      if (shift == 0) continue;
      for (std::int32_t& v : frame[c]) v >>= shift;
      options_.bit_depths[c] = 24 - shift;
      reduced = true;
    }
    // With no channel reduced, no per-channel depths are passed at all.
    if (!reduced) options_.bit_depths.clear();
    BitWriter w;
    AwcEncodeReport report;
    if (!encode_awc_lossless(w, geometry_, spau_, frame, options_, report, error)) return false;
    // Each unit gets its own schema blob with reuse_counts on, carrying the AWC payload and its
    // exact bit length.
    StreamSchema s = bed_schema(ids_, spau_, true);
    PduRecord p;
    p.type = static_cast<std::uint32_t>(PduType::awc);
    p.audio_stream_count = static_cast<std::uint32_t>(frame.size());
    p.lossless = 1;
    p.payload_bits = w.bit_position();
    p.payload_data = w.take_bytes();
    s.pdus = {std::move(p)};
    blob_.clear();
    if (!finalize_schema(s, error) || !write_schema_blob(s, {}, blob_, error)) return false;
    write_failed_ = !put_unit(blob_, error);
    return !write_failed_;
  }
  // Whether the last failure was the output's (not the coding's).
  bool write_failed() const { return write_failed_; }

  // The source had `frames` frames: the padding of the last unit is declared.
  bool finish(std::uint64_t frames, std::string& error) {
    // Padding in the last unit is declared through the presented frame count before the file is
    // finished.
    writer_.set_presented_frames(frames);
    write_failed_ = !writer_.finish(error);
    return !write_failed_;
  }

 private:
  bool put_unit(const std::vector<std::uint8_t>& blob, std::string& error) {
    // Units are keyed by a running count: the configuration unit is 0 and the first audio unit is
    // 1.
    const std::vector<std::uint8_t> au = frame_access_unit(blob, access_unit_key(units_++));
    return writer_.append(au, error);
  }

  std::uint32_t spau_ = 0;
  std::vector<std::uint32_t> ids_;
  AwcStreamGeometry geometry_;
  AwcEncodeOptions options_;
  CodecMp4StreamWriter writer_;
  std::vector<std::uint8_t> blob_;
  std::uint32_t units_ = 0;
  bool write_failed_ = false;
};

}  // namespace

bool codec_channel_ids(std::uint32_t wave_mask, std::uint32_t channels, std::vector<std::uint32_t>& ids,
                       std::string& error) {
  // A mask in the WAV wins over the default. Ids come out in ascending WAVE bit order, not id
  // order: 7.1 (0x63F) gives 0, 1, 2, 3, 7, 8, 4, 5.
  const std::uint32_t mask = wave_mask != 0 ? wave_mask : default_mask(channels);
  if (mask == 0) {
    error = "no default layout for " + std::to_string(channels) + " channels; give the WAV a channel mask";
    return false;
  }
  ids.clear();
  for (std::uint32_t b = 0; b < 32; ++b) {
    const std::uint32_t bit = std::uint32_t{1} << b;
    if ((mask & bit) == 0) continue;
    const std::uint32_t id = id_of_wave_bit(bit);
    // Any mask bit outside kWaveBits fails, named in hex.
    if (id >= 16) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(bit));
      error = std::string("channel mask bit ") + hex + " has no codec channel";
      return false;
    }
    ids.push_back(id);
  }
  // The mask must name as many channels as the WAV carries.
  if (ids.size() != channels) {
    error = "channel mask names " + std::to_string(ids.size()) + " channels, the WAV has " + std::to_string(channels);
    return false;
  }
  return true;
}

bool write_lossless_codec_mp4(const std::string& path, std::uint32_t sample_rate,
                              std::span<const std::uint32_t> channel_ids,
                              const std::vector<std::vector<std::int32_t>>& pcm, const CodecEncodeSettings& settings,
                              std::string& error) {
  // In-memory variant: the length of channel 0 sets the frame count, and each unit copies up to
  // spau samples and zero-fills the rest. With no frames, only the configuration unit is written.
  const std::size_t channels = channel_ids.size();
  if (channels == 0 || pcm.size() != channels) {
    error = "channel ids and PCM channels differ";
    return false;
  }
  CodecEncoder encoder;
  if (!encoder.open(path, sample_rate, channel_ids, settings, error)) return false;
  const std::uint32_t spau = settings.samples_per_access_unit;
  const std::size_t frames = pcm[0].size();
  std::vector<std::vector<std::int32_t>> frame(channels, std::vector<std::int32_t>(spau));
  for (std::size_t first = 0; first < frames; first += spau) {
    const std::size_t n = std::min<std::size_t>(spau, frames - first);
    for (std::size_t c = 0; c < channels; ++c) {
      std::copy_n(pcm[c].begin() + static_cast<std::ptrdiff_t>(first), n, frame[c].begin());
      std::fill(frame[c].begin() + static_cast<std::ptrdiff_t>(n), frame[c].end(), 0);
    }
    if (!encoder.add(frame, error)) return false;
  }
  return encoder.finish(frames, error);
}

// The WAV's frames coded into `mp4_path`, an access unit at a time.
// exit_code: 2 when the source fails, 3 when the coding does, 4 the output.
bool encode_wav_frames(WavFrames& wav, const PcmSource& src, const std::string& mp4_path,
                       const CodecEncodeSettings& settings, bool show_progress, std::string& error,
                       int* exit_code = nullptr) {
  // With no exit_code pointer, codes go to a local sink. The code is raised as each stage starts,
  // so an early return reports the stage that failed.
  int unused = 0;
  int& code = exit_code != nullptr ? *exit_code : unused;
  code = 2;
  std::vector<std::uint32_t> ids;
  if (!codec_channel_ids(src.channel_mask, src.channels, ids, error)) return false;
  CodecEncoder encoder;
  code = 3;
  if (!encoder.open(mp4_path, src.sample_rate, ids, settings, error)) {
    if (encoder.write_failed()) code = 4;
    return false;
  }
  const std::uint32_t spau = settings.samples_per_access_unit;
  const std::uint64_t frames = wav.frames();
  std::vector<std::vector<std::int32_t>> frame(src.channels, std::vector<std::int32_t>(spau));
  ProgressLine progress("encoding");
  for (std::uint64_t first = 0; first < frames; first += spau) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(spau, frames - first));
    // The buffers are re-zeroed every unit because add shifts them in place and the last unit
    // needs zero padding past n.
    for (auto& v : frame) v.assign(spau, 0);
    if (!wav.read(n, frame, error)) {
      code = 2;
      return false;
    }
    if (!encoder.add(frame, error)) {
      code = encoder.write_failed() ? 4 : 3;
      return false;
    }
    if (show_progress) progress.update(first + n, frames);
  }
  if (!encoder.finish(frames, error)) {
    code = 4;
    return false;
  }
  code = 0;
  progress.finish();
  return true;
}

// Writes straight to mp4_path, without staging or progress; failures are reported only through the
// return value and `error`.
bool encode_wav_to_codec_mp4(const std::string& wav_path, const std::string& mp4_path,
                             const CodecEncodeSettings& settings, std::string& error) {
  WavFrames wav;
  PcmSource src;
  return wav.open(wav_path, src, error) && encode_wav_frames(wav, src, mp4_path, settings, false, error);
}

void print_codec_usage() {
  std::fputs(
      "Usage: arok3d-encode codec -i SOURCE.wav -o OUT.mp4 [options]\n"
      "  -i, --input FILE   24-bit WAV; its channel mask (or, without one, the usual\n"
      "                     layout of its channel count) names the bed's channels\n"
      "  -o, --output FILE  codec MP4 to write (lossless AWC, one bed)\n"
      "  --frame N          samples per access unit (default 4096); the last access\n"
      "                     unit is padded with silence and an edit list says so, so\n"
      "                     that decoders give exactly the source's frames\n"
      "  --order P          predictor order 1..16 (default 16)\n"
      "  --subblocks S      subblocks per access unit (default 1)\n"
      "  --no-pairs         code every channel on its own\n"
      "Low bits that are zero in a whole access unit of a channel (16-bit audio in\n"
      "24-bit words) are not coded, and silent channels cost a few bits per unit.\n",
      stderr);
}

int codec_command(const std::vector<std::string>& args) {
  std::string input, output;
  CodecEncodeSettings settings;
  // Digits only and at most 9 characters, so stoul cannot overflow. The value must then fall in
  // low..high; --frame 4097 fails.
  auto number = [](const std::string& text, std::uint32_t low, std::uint32_t high, std::uint32_t& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(text);
    if (v < low || v > high) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-h" || a == "--help") {
      print_codec_usage();
      return 0;
    } else if ((a == "-i" || a == "--input") && has_value) {
      input = args[++i];
    } else if ((a == "-o" || a == "--output") && has_value) {
      output = args[++i];
    } else if (a == "--frame" && has_value && number(args[i + 1], 2, 4096, settings.samples_per_access_unit)) {
      ++i;
    } else if (a == "--order" && has_value && number(args[i + 1], 1, 16, settings.lpc_order)) {
      ++i;
    } else if (a == "--subblocks" && has_value && number(args[i + 1], 1, 64, settings.subblocks)) {
      ++i;
    } else if (a == "--no-pairs") {
      settings.channel_pairs = false;
    } else {
      print_message("codec: bad argument: " + a);
      print_codec_usage();
      return 1;
    }
  }
  if (input.empty() || output.empty()) {
    print_message("codec: give -i <source.wav> and -o <out.mp4>");
    print_codec_usage();
    return 1;
  }
  WavFrames wav;
  PcmSource src;
  std::string error;
  if (!wav.open(input, src, error)) {
    print_message("codec: " + error);
    return 2;
  }
  std::vector<std::uint32_t> ids;
  if (!codec_channel_ids(src.channel_mask, src.channels, ids, error)) {
    print_message("codec: " + error);
    return 2;
  }
  // Output goes to a temporary path and replaces `output` only on commit, so failed runs leave it
  // untouched.
  StagedOutput staged;
  if (!staged.create(output, input, error)) {
    print_message("codec: " + error);
    return 4;
  }
  int code = 0;
  if (!encode_wav_frames(wav, src, staged.temp_path(), settings, true, error, &code)) {
    // Only output failures (code 4) prefix the message with the output path.
    print_message("codec: " + (code == 4 ? output + ": " : std::string()) + error);
    return code;
  }
  if (!staged.commit(error)) {
    print_message("codec: " + error);
    return 4;
  }
  return 0;
}

}  // namespace arok::encode_cli
