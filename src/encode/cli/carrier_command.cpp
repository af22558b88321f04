// arok3d-encode carrier: mixes a decoded (immersive) layout into a carrier
// bed layout with our carrier writer and saves the carrier as a 24-bit WAV.
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/encode_cli.h"
#include "encode/cli/staged_output.h"
#include "io/pcm_writer.h"
#include "io/wav_reader.h"
#include "layout/layouts.h"
#include "layout/speaker_channel.h"
#include "layout/wave_order.h"
#include "native/carrier_scan.h"
#include "native/native_decoder.h"

namespace arok::encode_cli {

namespace {

// Bounds of the fixed payload depth that --depth accepts, in low bits per sample.
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kMinDepth = 3;
constexpr std::uint32_t kMaxDepth = 14;

// Options of the carrier command with their defaults. Zero in `carrier` or `depth` means "choose
// for me": carrier_command derives the carrier layout, and the writer picks a depth per block.
struct CarrierArgs {
  std::string input;
  std::string output;
  bool demo = false;
  SpeakerMask layout = 0x663F;  // 5.1_4H
  SpeakerMask carrier = 0;      // 0: the bed channels of the layout
  std::uint32_t depth = 0;      // 0: the smallest that holds the source
  std::uint32_t block_length = 1000;
  std::uint64_t first_block = 0;
  double seconds = 10.0;
  std::uint32_t rate = 48000;
};

// Explicit signs are refused because strtoull would take "-1" and wrap it to the largest value.
// Base 0 accepts decimal, "0x" hex and leading-zero octal, so "0x10" gives 16. The whole text must
// be consumed ("12abc" fails), and ERANGE on overflow fails too.
bool parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// Parses as 64 bits first so that values above 32 bits are rejected rather than truncated.
bool parse_u32(const std::string& text, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!parse_u64(text, v) || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// A layout name ("5.1_4H", "7.1.4") or a mask ("0x663F").
bool parse_layout(const std::string& text, SpeakerMask& mask) {
  // A known name wins; otherwise the text must be a nonzero number, so "0" is rejected as a
  // layout.
  if (layout_from_name(text, mask)) return true;
  std::uint32_t v = 0;
  if (!parse_u32(text, v) || v == 0) return false;
  mask = v;
  return true;
}

// The metadata layout id the writer knows for a decoded layout, preferring
// one that names `carrier` as its carrier layout (any carrier when 0); 0
// for none.
std::uint32_t layout_id_for(SpeakerMask mask, SpeakerMask carrier) {
  // Scans ids 1..255 in order and remembers the first whose decoded layout is `mask` as a
  // fallback. With carrier 0, that first match is returned at once. Otherwise the first id whose
  // carrier layout equals `carrier` is returned, or the fallback when none does.
  std::uint32_t first = 0;
  for (std::uint32_t id = 1; id < 256; ++id) {
    if (carrier_writer_layout_for_id(id) != mask) continue;
    if (first == 0) first = id;
    if (carrier == 0 || carrier_layout_for_id(id) == carrier) return id;
  }
  return first;
}

// Speaker names of the slots, space-separated, in the order given.
std::string slot_names(const std::vector<std::uint32_t>& slots) {
  std::string s;
  for (std::uint32_t slot : slots)
    s += (s.empty() ? "" : " ") + std::string(speaker_name(static_cast<SpeakerChannel>(slot)));
  return s;
}

// Each decoded channel gets its own steady chord of two partials, faded in
// and out over 50 ms: smooth enough for every split the carrier makes.
// Frames from .. from + n - 1 of a demo of `total` frames.
void demo_piece(SpeakerMask layout, std::uint64_t from, std::uint64_t n, std::uint64_t total, std::uint32_t rate,
                std::vector<std::vector<std::int32_t>>& out) {
  // The fade is measured in frames: at 48000 Hz it is 2400 frames. `c` counts present channels in
  // ascending slot order and indexes `out`, so `out` needs one vector per channel of the layout.
  const double fade = 0.05 * rate;
  std::uint32_t c = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!mask_has(layout, s)) continue;
    std::vector<std::int32_t>& v = out[c];
    v.resize(n);
    const bool lfe = s == LFE || s == LFE2;
    // Non-LFE channels step up three semitones each: channel 0 is at 110 Hz and channel 4 is at
    // 220 Hz. The second partial is a fifth above. LFE slots keep fixed low partials.
    const double f1 = lfe ? 45.0 : 110.0 * std::pow(2.0, (3.0 * c) / 12.0);
    const double f2 = lfe ? 70.0 : f1 * 1.5;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t j = from + k;
      const double t = static_cast<double>(j) / rate;
      double env = 1.0;
      // Linear ramps over the first and last `fade` frames. The minimum keeps a demo shorter than
      // two fades from jumping where the ramps overlap.
      if (j < fade) env = static_cast<double>(j) / fade;
      if (total - j < fade) env = std::min(env, static_cast<double>(total - j) / fade);
      // The peak is 1.2e6 × 0.9 = 1.08e6, inside the signed 24-bit range. The phase offset `c`
      // keeps equal-frequency partials of different channels apart.
      const double x = 1.2e6 * env * (0.6 * std::sin(2 * kPi * f1 * t + c) + 0.3 * std::sin(2 * kPi * f2 * t));
      v[k] = static_cast<std::int32_t>(std::lround(x));
    }
    ++c;
  }
}

// A 24-bit WAV whose channels are the decoded layout's, in ascending slot
// order, read a piece at a time.
class SourceReader {
 public:
  // Fails unless the file has exactly one channel per decoded channel. The frame count assumes 3
  // bytes per channel, so a trailing partial frame is dropped. The stream is left at the first
  // sample, so the read calls continue from there.
  bool open(const std::string& path, std::uint32_t channels, std::uint64_t& frames, std::uint32_t& rate,
            std::string& error) {
    PcmSource src;
    if (!open_pcm_stream(path, src, stream_, error)) {
      if (error.empty()) error = "cannot read " + path;
      return false;
    }
    if (src.channels != channels) {
      error = path + " has " + std::to_string(src.channels) + " channels; the layout needs " + std::to_string(channels);
      return false;
    }
    path_ = path;
    channels_ = channels;
    frames = src.data_size / (3ull * channels);
    rate = src.sample_rate;
    stream_.seekg(static_cast<std::streamoff>(src.data_offset));
    return true;
  }

  // Reads exactly n frames or fails with a short read. `bytes_` is reused between calls. Channel c
  // starts 3×c bytes into each frame and steps one frame at a time.
  bool read(std::uint64_t n, std::vector<std::vector<std::int32_t>>& out, std::string& error) {
    const std::uint64_t frame = 3ull * channels_;
    bytes_.resize(static_cast<std::size_t>(n * frame));
    stream_.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    if (static_cast<std::uint64_t>(stream_.gcount()) != bytes_.size()) {
      error = "short read from " + path_;
      return false;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
      std::vector<std::int32_t>& v = out[c];
      v.resize(n);
      const std::uint8_t* p = bytes_.data() + 3ull * c;
      for (std::uint64_t f = 0; f < n; ++f, p += frame) {
        // Assembles little-endian 24 bits, then shifts left 8 and arithmetically right 8 to
        // sign-extend. Bytes FF FF FF give 0xFFFFFF, then 0xFFFFFF00, then -1.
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
  std::vector<std::uint8_t> bytes_;
};

// Any parse failure returns false after printing why. Help returns true immediately, so later
// arguments are not examined.
bool parse_args(const std::vector<std::string>& args, CarrierArgs& a, bool& help) {
  help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument as the value of `arg`, advancing the shared index; it fails when
    // `arg` is last.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        print_message("expected a value after " + arg);
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      help = true;
      return true;
    } else if (arg == "--demo") {
      a.demo = true;
    } else if (arg == "-i" || arg == "--input") {
      if (!value(a.input)) return false;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(a.output)) return false;
    } else if (arg == "--layout" || arg == "--carrier") {
      if (!value(v)) return false;
      SpeakerMask m = 0;
      // Besides an unknown name, a mask with bits at or above kSpeakerChannelCount is rejected.
      // This applies to both options.
      if (!parse_layout(v, m) || (m >> kSpeakerChannelCount) != 0) {
        print_message(arg + ": unknown layout " + v);
        return false;
      }
      (arg == "--layout" ? a.layout : a.carrier) = m;
    } else if (arg == "--depth") {
      if (!value(v)) return false;
      if (!parse_u32(v, a.depth) || a.depth < kMinDepth || a.depth > kMaxDepth) {
        print_message("--depth: expected 3..14");
        return false;
      }
    } else if (arg == "--block-length") {
      if (!value(v)) return false;
      if (!parse_u32(v, a.block_length)) {
        print_message("--block-length: expected a number");
        return false;
      }
    } else if (arg == "--first-block") {
      if (!value(v)) return false;
      if (!parse_u64(v, a.first_block)) {
        print_message("--first-block: expected a number");
        return false;
      }
    } else if (arg == "--seconds") {
      if (!value(v)) return false;
      char* end = nullptr;
      a.seconds = std::strtod(v.c_str(), &end);
      // `!(seconds > 0)` also rejects NaN, and strtod's leftover text check rejects "10s".
      if (end == v.c_str() || *end != '\0' || !(a.seconds > 0.0) || a.seconds > 3600.0) {
        print_message("--seconds: expected a duration above 0 and at most 3600");
        return false;
      }
    } else if (arg == "--rate") {
      if (!value(v)) return false;
      if (!parse_u32(v, a.rate) || a.rate < 8000 || a.rate > 384000) {
        print_message("--rate: expected 8000..384000");
        return false;
      }
    } else {
      print_message("unknown argument: " + arg);
      return false;
    }
  }
  if (a.output.empty()) {
    print_message("carrier: -o is required");
    return false;
  }
  // True both when neither source is given and when both are, so exactly one is required.
  if (a.demo == !a.input.empty()) {
    print_message("carrier: give either -i <source.wav> or --demo");
    return false;
  }
  return true;
}

}  // namespace

// `config` is taken by value, so setting the depth does not touch the caller's. `used` reports the
// depth actually written: the fixed one, or the writer's largest per-block depth when depth is 0.
bool write_carrier_at_depth(const std::vector<std::vector<std::int32_t>>& sources, CarrierWriterConfig config,
                            std::uint32_t depth, CarrierWriterResult& result, std::uint32_t& used, std::string& error) {
  // Depth 0: every block at the smallest depth that holds it; fewer hidden
  // bits leave more of the carrier's own audio untouched.
  config.payload_depth = depth;
  if (!write_carrier(sources, config, result, error)) return false;
  used = depth != 0 ? depth : result.max_depth;
  return true;
}

// Packs each interleaved sample into its low three bytes, little-endian; -1 becomes FF FF FF. The
// WAVE channel mask follows the writer's slot order, so the file's header describes the same
// channels.
void carrier_pcm(const CarrierWriterResult& result, std::vector<std::uint8_t>& pcm, std::uint32_t& wave_mask) {
  pcm.resize(result.interleaved.size() * 3);
  for (std::size_t i = 0; i < result.interleaved.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(result.interleaved[i]);
    pcm[3 * i] = static_cast<std::uint8_t>(u);
    pcm[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    pcm[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
  }
  std::vector<SpeakerChannel> order;
  for (std::uint32_t s : result.channel_slots) order.push_back(static_cast<SpeakerChannel>(s));
  wave_mask = wave_channel_mask(order, static_cast<std::uint32_t>(order.size()));
}

namespace {

// Whether a decoder that found `probe` takes the carrier channels for the
// slots the writer put there.
bool check_probe(const CarrierProbe& probe, std::uint32_t channels, const std::vector<std::uint32_t>& slots,
                 std::uint32_t wave_mask, std::string& error) {
  if (!probe.found) {
    error = "the decoder finds no carrier blocks in it";
    return false;
  }
  // Replays the decoder's channel assignment for this probe and mask. The result must list exactly
  // the writer's slots in the same order; a different order or count is a mismatch.
  const ChannelList assigned = stream_input_channels(probe, wave_mask, channels, 0);
  std::vector<std::uint32_t> read_as(assigned.slots.begin(), assigned.slots.begin() + assigned.count);
  if (read_as != slots) {
    error = "its metadata declares another carrier layout, and the decoder would take its channels " +
            slot_names(slots) + " for " + (read_as.empty() ? "nothing" : slot_names(read_as));
    const SpeakerMask declared = probe.carrier_layout_id;
    // When the metadata declares a carrier layout, the message suggests it, by name when it has
    // one and otherwise as a hex mask.
    if (declared != 0) {
      const std::string_view name = layout_name(declared);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(declared));
      error += "; use --carrier " + (name.empty() ? std::string(hex) : std::string(name));
    }
    return false;
  }
  return true;
}

// The scan window rounded down to whole frames. With 8 channels a frame is 24 bytes, so any
// remainder below 24 bytes is dropped.
std::size_t scan_window(std::uint32_t channels) {
  return static_cast<std::size_t>(kNativeScanWindowBytes - kNativeScanWindowBytes % (3ull * channels));
}

}  // namespace

bool check_carrier_declaration(const CarrierWriterResult& result, const std::vector<std::uint8_t>& pcm,
                               std::uint32_t wave_mask, std::string& error) {
  // The decoder's own scan and channel assignment over the very bytes that
  // are about to be written: what it would take each channel for.
  CarrierScanner scanner(result.channels);
  // At most one scan window is fed, or the whole buffer if it is shorter.
  const std::size_t window = std::min(pcm.size(), scan_window(result.channels));
  scanner.feed(std::span<const std::uint8_t>(pcm.data(), window));
  return check_probe(scanner.finish(), result.channels, result.channel_slots, wave_mask, error);
}

void print_message(const std::string& text) {
  const std::string line = "arok3d-encode: " + text + "\n";
  // A single fwrite per message keeps the prefix, text and newline together.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_carrier_usage() {
  std::fputs(
      "Usage: arok3d-encode carrier [--layout L] [--carrier C] (-i SOURCE.wav | --demo) -o CARRIER.wav [options]\n"
      "\n"
      "Mixes the channels of layout L into the bed layout C and hides in the low bits\n"
      "of C's channels what arok3d-decode needs to split them apart again.\n"
      "\n"
      "  --layout L         encoded layout, a name or a mask (default 5.1_4H)\n"
      "  --carrier C        carrier layout (default: the bed channels of L)\n"
      "  -i, --input FILE   24-bit WAV with one channel per channel of L, in ascending\n"
      "                     speaker order (FL FR C LFE LS RS ... HL HR ...)\n"
      "  --demo             use a built-in tonal demo signal instead of an input\n"
      "  -o, --output FILE  carrier WAV to write (24-bit, C's channels)\n"
      "  --seconds S        demo length (default 10)\n"
      "  --rate HZ          demo sample rate (default 48000)\n"
      "  --depth F          low bits per sample that carry data, 3..14 (default: per\n"
      "                     sync block the smallest that holds the source there)\n"
      "  --block-length N   samples per sync block (default 1000)\n"
      "  --first-block N    frame of the first sync block (default 0)\n"
      "\n"
      "Noise-like sources cannot be carried where two or three channels share a\n"
      "carrier channel; the writer refuses them rather than approximate.\n",
      stderr);
}

namespace {

// Frames per piece of the carrier: a few hundred kilobytes of each channel.
constexpr std::uint64_t kPieceFrames = 65536;

// Writes the carrier piece by piece into a staged output. The first scan
// window of it is checked the way the decoder will read it.
int stream_carrier(const CarrierArgs& a, const CarrierWriterConfig& config, SourceReader& reader, std::uint64_t frames,
                   std::uint32_t rate) {
  // Exit codes: 1 for a layout the decoder would read differently, 2 for the source, 3 for the
  // writer, and 4 for the output file.
  const std::uint32_t sources_count = channel_count_of(a.layout);
  CarrierStreamWriter writer;
  std::string error;
  // The total frame count is fixed before any piece is written, both for the writer and for the
  // WAV header below.
  if (!writer.start(config, sources_count, frames, error)) {
    print_message(error);
    return 3;
  }
  const std::uint32_t channels = writer.channels();
  std::vector<SpeakerChannel> order;
  for (std::uint32_t s : writer.channel_slots()) order.push_back(static_cast<SpeakerChannel>(s));
  const std::uint32_t wave_mask = wave_channel_mask(order, channels);

  StagedOutput staged;
  PcmFileWriter out;
  // The WAV goes to the staged temporary path and reaches `a.output` only on commit. Every early
  // return leaves the output unwritten.
  if (!staged.create(a.output, a.input, error) ||
      !out.open(staged.temp_path(), rate, static_cast<std::uint16_t>(channels), frames, error, wave_mask)) {
    print_message(a.output + ": " + error);
    return 4;
  }
  // Messages from the PCM writer name the final path, not the temporary one.
  out.display_path = a.output;
  CarrierScanner scanner(channels);
  const std::size_t window = scan_window(channels);
  std::size_t scanned = 0;
  bool checked = false;
  std::vector<std::vector<std::int32_t>> sources(sources_count);
  std::vector<std::int32_t> interleaved;
  std::vector<std::uint8_t> pcm;
  ProgressLine progress("encoding");
  // The `!checked` term makes a zero-frame carrier still run one empty piece, so the check still
  // happens.
  for (std::uint64_t from = 0; from < frames || !checked;) {
    // The writer chooses where this piece ends given the proposed limit. Past the end, the piece
    // is empty.
    const std::uint64_t end = from < frames ? writer.piece_end(from, from + kPieceFrames) : frames;
    if (a.demo) demo_piece(a.layout, from, end - from, frames, rate, sources);
    else if (!reader.read(end - from, sources, error)) {
      print_message(error);
      return 2;
    }
    if (!writer.write(from, sources, interleaved, error)) {
      print_message(error);
      return 3;
    }
    pcm.resize(interleaved.size() * 3);
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
      const auto u = static_cast<std::uint32_t>(interleaved[i]);
      pcm[3 * i] = static_cast<std::uint8_t>(u);
      pcm[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
      pcm[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
    }
    if (!checked) {
      // Only the first scan window of the carrier is fed to the scanner, spread over as many
      // pieces as it takes. The probe is judged once the window is full or the carrier ends.
      const std::size_t n = std::min(pcm.size(), window - scanned);
      scanner.feed(std::span<const std::uint8_t>(pcm.data(), n));
      scanned += n;
      if (scanned == window || end == frames) {
        checked = true;
        // A failed check returns before this piece is appended, and nothing is committed.
        if (!check_probe(scanner.finish(), channels, writer.channel_slots(), wave_mask, error)) {
          print_message("carrier: " + describe_layout(config.carrier_layout) + " cannot carry " +
                        describe_layout(a.layout) + ": " + error);
          return 1;
        }
      }
    }
    if (!out.append(pcm, error)) {
      print_message(error);
      return 4;
    }
    from = end;
    progress.update(from, frames);
  }
  if (!out.finish(error) || !staged.commit(error)) {
    print_message(error);
    return 4;
  }
  progress.finish();
  // Only in automatic depth mode, and only if the writer reports a nonzero depth. It prints a
  // single value when all blocks agree, else a range such as "depth 5..9".
  if (a.depth == 0 && writer.max_depth() != 0) {
    const std::uint32_t lo = writer.min_depth(), hi = writer.max_depth();
    print_message("depth " + (lo == hi ? std::to_string(hi) : std::to_string(lo) + ".." + std::to_string(hi)) +
                  " (per block the smallest that holds the source)");
  }
  print_message("wrote " + a.output + ": " + describe_layout(config.carrier_layout) + " carrier of " +
                describe_layout(a.layout) + ", " + std::to_string(frames) + " frames at " + std::to_string(rate) +
                " Hz, " + std::to_string(writer.block_count()) + " sync blocks");
  return 0;
}

}  // namespace

int carrier_command(const std::vector<std::string>& args) {
  CarrierArgs a;
  bool help = false;
  // Parse errors print the usage and exit 1; help prints it and exits 0.
  if (!parse_args(args, a, help)) {
    print_carrier_usage();
    return 1;
  }
  if (help) {
    print_carrier_usage();
    return 0;
  }

  CarrierWriterConfig config;
  // A decoded layout without a metadata id cannot be written at all.
  config.layout_id = layout_id_for(a.layout, a.carrier);
  if (config.layout_id == 0) {
    print_message("carrier: no metadata layout id for " + describe_layout(a.layout));
    return 1;
  }
  // Without --carrier: the carrier layout the id declares, else the bed
  // channels of the layout (FL FR C LFE LS RS LB RB).
  const SpeakerMask declared = carrier_layout_for_id(config.layout_id);
  // 0x1BF is the mask of the bed channels listed above. A layout with none of them, and no
  // declared or explicit carrier, ends here with an error.
  config.carrier_layout = a.carrier != 0 ? a.carrier : declared != 0 ? declared : (a.layout & 0x1BFu);
  if (config.carrier_layout == 0) {
    print_message("carrier: layout " + describe_layout(a.layout) + " has no bed channels; give --carrier");
    return 1;
  }
  config.block_length = a.block_length;
  config.first_block = a.first_block;

  config.payload_depth = a.depth;  // 0: per block the smallest that holds it
  const std::uint32_t channels = channel_count_of(a.layout);
  std::uint64_t frames = 0;
  std::uint32_t rate = a.rate;
  std::string error;
  SourceReader reader;
  if (a.demo) {
    // Demo length in frames: 10 s at 48000 Hz is 480000. For an input file, the rate comes from
    // the file and --rate is ignored.
    frames = static_cast<std::uint64_t>(std::llround(a.seconds * a.rate));
  } else if (!reader.open(a.input, channels, frames, rate, error)) {
    print_message(error);
    return 2;
  }
  // The reader stays unopened in demo mode; stream_carrier reads from it only when there is no
  // demo.
  return stream_carrier(a, config, reader, frames, rate);
}

}  // namespace arok::encode_cli
