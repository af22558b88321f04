#include "encode/cli/codec_mode.h"

#include <bit>
#include <cstdio>
#include <fstream>

#include "codec/bitstream/stream_schema.h"
#include "encode/awc/awc_encoder.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/cli/encode_cli.h"
#include "encode/container/mp4_writer.h"
#include "io/wav_reader.h"
#include "layout/speaker_channel.h"

namespace arok::encode_cli {

namespace {

// WAVE channel-mask bit of codec channel ids 0..15 (the decoder sorts its
// output by these bits).
constexpr std::uint32_t kWaveBits[16] = {0x1,  0x2,    0x4,    0x8,    0x200, 0x400,  0x100,   0x10,
                                         0x20, 0x1000, 0x4000, 0x2000, 0x800, 0x8000, 0x20000, 0x10000};

std::uint32_t id_of_wave_bit(std::uint32_t bit) {
  for (std::uint32_t id = 0; id < 16; ++id)
    if (kWaveBits[id] == bit) return id;
  return 16;
}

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

bool read_wav(const std::string& path, std::vector<std::vector<std::int32_t>>& out, PcmSource& src,
              std::string& error) {
  std::ifstream stream;
  if (!open_pcm_stream(path, src, stream, error)) {
    if (error.empty()) error = "cannot read " + path;
    return false;
  }
  if (src.channels == 0) {
    error = path + " has no channels";
    return false;
  }
  const std::uint64_t frame = 3ull * src.channels;
  const std::uint64_t frames = src.data_size / frame;
  out.assign(src.channels, std::vector<std::int32_t>(static_cast<std::size_t>(frames)));
  stream.seekg(static_cast<std::streamoff>(src.data_offset));
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(frame) * 4096);
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t n = std::min<std::uint64_t>(4096, frames - done);
    stream.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n * frame));
    if (static_cast<std::uint64_t>(stream.gcount()) != n * frame) {
      error = "short read from " + path;
      return false;
    }
    for (std::uint64_t f = 0; f < n; ++f)
      for (std::uint32_t c = 0; c < src.channels; ++c) {
        const std::uint8_t* p = chunk.data() + f * frame + 3ull * c;
        std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
        if (u & 0x800000u) u |= 0xFF000000u;
        out[c][static_cast<std::size_t>(done + f)] = static_cast<std::int32_t>(u);
      }
    done += n;
  }
  return true;
}

}  // namespace

bool codec_channel_ids(std::uint32_t wave_mask, std::uint32_t channels, std::vector<std::uint32_t>& ids,
                       std::string& error) {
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
    if (id >= 16) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(bit));
      error = std::string("channel mask bit ") + hex + " has no codec channel";
      return false;
    }
    ids.push_back(id);
  }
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
  const std::size_t channels = channel_ids.size();
  if (channels == 0 || pcm.size() != channels) {
    error = "channel ids and PCM channels differ";
    return false;
  }
  if (sample_rate == 0 || sample_rate > 65535) {
    error = "sample rate " + std::to_string(sample_rate) + " cannot be carried (1..65535 Hz)";
    return false;
  }
  const std::uint32_t spau = settings.samples_per_access_unit;
  if (spau <= settings.lpc_order) {
    error = "access units must be longer than the predictor order";
    return false;
  }
  SpeakerMask layout = 0;
  for (std::uint32_t id : channel_ids) layout |= id < 16 ? SpeakerMask{1} << id : 0;
  const std::size_t frames = pcm[0].size();
  const std::size_t units = (frames + spau - 1) / spau;

  std::vector<std::vector<std::uint8_t>> blobs(1);
  StreamSchema config = bed_schema(channel_ids, spau, false);
  PduRecord block;
  block.type = static_cast<std::uint32_t>(PduType::awc);
  block.audio_stream_count = static_cast<std::uint32_t>(channels);
  block.lossless = 1;
  if (!set_awc_parameter_block(block, 0, std::vector<std::uint32_t>(channels, 0), error)) return false;
  config.pdus = {block};
  if (!finalize_schema(config, error) || !write_schema_blob(config, {}, blobs[0], error)) return false;

  AwcStreamGeometry g;
  g.block_size = spau;
  g.sample_rate = sample_rate;
  g.bit_depth = 24;
  AwcEncodeOptions options;
  options.lpc_order = settings.lpc_order;
  options.subblock_count = settings.subblocks;
  options.pair_mode = settings.channel_pairs ? AwcPairMode::automatic : AwcPairMode::none;
  std::vector<std::vector<std::int32_t>> frame(channels, std::vector<std::int32_t>(spau));
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t first = u * spau;
    const std::size_t n = std::min<std::size_t>(spau, frames - first);
    for (std::size_t c = 0; c < channels; ++c) {
      std::copy_n(pcm[c].begin() + static_cast<std::ptrdiff_t>(first), n, frame[c].begin());
      std::fill(frame[c].begin() + static_cast<std::ptrdiff_t>(n), frame[c].end(), 0);
    }
    BitWriter w;
    AwcEncodeReport report;
    if (!encode_awc_lossless(w, g, spau, frame, options, report, error)) return false;
    StreamSchema s = bed_schema(channel_ids, spau, true);
    PduRecord p;
    p.type = static_cast<std::uint32_t>(PduType::awc);
    p.audio_stream_count = static_cast<std::uint32_t>(channels);
    p.lossless = 1;
    p.payload_bits = w.bit_position();
    p.payload_data = w.take_bytes();
    s.pdus = {std::move(p)};
    blobs.emplace_back();
    if (!finalize_schema(s, error) || !write_schema_blob(s, {}, blobs.back(), error)) return false;
  }

  CodecMp4Settings m;
  m.sample_rate = sample_rate;
  m.channel_count = static_cast<std::uint16_t>(channels);
  m.sample_size = 24;
  m.samples_per_access_unit = spau;
  m.decoder_config = make_decoder_config(layout);
  return write_codec_mp4(path, m, frame_access_units(blobs), error);
}

bool encode_wav_to_codec_mp4(const std::string& wav_path, const std::string& mp4_path,
                             const CodecEncodeSettings& settings, std::string& error) {
  std::vector<std::vector<std::int32_t>> pcm;
  PcmSource src;
  if (!read_wav(wav_path, pcm, src, error)) return false;
  std::vector<std::uint32_t> ids;
  if (!codec_channel_ids(src.channel_mask, src.channels, ids, error)) return false;
  return write_lossless_codec_mp4(mp4_path, src.sample_rate, ids, pcm, settings, error);
}

void print_codec_usage() {
  std::fputs(
      "Usage: arok3d-encode codec -i SOURCE.wav -o OUT.mp4 [options]\n"
      "  -i, --input FILE   24-bit WAV; its channel mask (or, without one, the usual\n"
      "                     layout of its channel count) names the bed's channels\n"
      "  -o, --output FILE  codec MP4 to write (lossless)\n"
      "  --frame N          samples per access unit (default 1024); the last access\n"
      "                     unit is padded with silence\n"
      "  --order P          predictor order 1..16 (default 8)\n"
      "  --subblocks S      subblocks per access unit (default 1)\n"
      "  --no-pairs         code every channel on its own\n",
      stderr);
}

int codec_command(const std::vector<std::string>& args) {
  std::string input, output;
  CodecEncodeSettings settings;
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
  std::vector<std::vector<std::int32_t>> pcm;
  PcmSource src;
  std::string error;
  if (!read_wav(input, pcm, src, error)) {
    print_message("codec: " + error);
    return 2;
  }
  std::vector<std::uint32_t> ids;
  if (!codec_channel_ids(src.channel_mask, src.channels, ids, error)) {
    print_message("codec: " + error);
    return 2;
  }
  if (!write_lossless_codec_mp4(output, src.sample_rate, ids, pcm, settings, error)) {
    print_message("codec: " + error);
    return 3;
  }
  return 0;
}

}  // namespace arok::encode_cli
