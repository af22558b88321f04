/*
 * Turns argv into an Options record and derives the values other stages read from it. An anonymous
 * Parser walks the arguments once: each option either sets a flag or takes the next argument as
 * its value, and then cross-option checks run and fill in the default output path. Numbers go
 * through convert_unsigned and convert_float, which wrap strtoul and strtof and report how many
 * characters the number used, so text after a number can be refused. Free functions work from a
 * finished Options: the default output name, the effective format, the XML sidecar target, the
 * display name and the usage text. A failure is carried as one message string that the caller
 * either receives or has written to standard error.
 */
#include "app/options_parse.h"

#include "io/channel_map_xml.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/console.h"
#include "layout/output_request.h"

#ifndef AROK_AUTHOR_HANDLE
// Gives usage_text something to print beside the program name when the build defines no handle.
#define AROK_AUTHOR_HANDLE ""
#endif

namespace arok {

namespace {

// Builds the whole line first so the text and its newline go out in one fwrite, then flushes so
// the message is not held back behind later output.
void write_line_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Folds only A–Z byte by byte, so UTF-8 sequences and other bytes pass unchanged whatever the C
// locale is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text counts as not a number; --clear-output-lsb uses this to decide whether the next
// argument is its optional count.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string invalid_number(std::string_view name) {
  std::string m = "Invalid number for ";
  m.append(name);
  return m;
}

// The conversions stop at the first character that is not part of a number;
// a value such as 6dB or 24bit is refused rather than read as 6 or 24, since
// a unit typed after the number may mean something else than we would read.
std::string trailing_text_message(std::string_view name, std::string_view value, std::size_t used) {
  std::string m = invalid_number(name);
  m += ": \"";
  m.append(value);
  m += "\" has trailing text \"";
  m.append(value.substr(used));
  m += "\" (give the number alone)";
  return m;
}

// Extensions the writers produce; anything else would give a file whose
// name says another format than its content.
bool known_output_extension(const std::string& ext) {
  // The caller lower-cases the extension first. An empty extension is accepted, and
  // effective_output_format then treats such a name as "wav".
  return ext.empty() || ext == ".wav" || ext == ".wave" || ext == ".rf64" || ext == ".flac" || ext == ".w64";
}

// The option loop proper; fills `message` on failure.
class Parser {
 public:
  // Keeps references to the caller's Options and message, so it must not outlive them; it writes
  // straight into Options, so after a failure the record may be partly filled.
  Parser(int argc, const char* const* argv, Options& o, std::string& message)
      : argc_(argc), argv_(argv), o_(o), message_(message) {}

  // i_ is a cursor shared with one() and value(), which advance it past any value they consume, so
  // the loop's ++i_ lands on the next unread argument. -h/--help and --version return at once,
  // skipping later arguments and final_checks, so "--help --bogus" still succeeds.
  bool run() {
    for (i_ = 1; i_ < argc_; ++i_) {
      const std::string_view a = arg(i_);
      if (a == "-h" || a == "--help") {
        o_.show_help = true;
        return true;
      }
      if (a == "--version") {
        o_.show_version = true;
        return true;
      }
      if (!one(a)) return false;
    }
    return final_checks();
  }

 private:
  // A null argv entry reads as empty text, which then fails as an unknown argument.
  std::string_view arg(int i) const {
    const char* s = argv_[i];
    return s != nullptr ? std::string_view(s) : std::string_view();
  }

  bool fail(std::string m) {
    message_ = std::move(m);
    return false;
  }

  // Takes the value of the option at i_; fails when it is the last argument.
  bool value(std::string_view option, std::string_view& out) {
    // On success i_ is left on the value itself, and the loop's increment steps past it. An empty
    // argument is a valid value here.
    if (i_ + 1 >= argc_) {
      std::string m = "Expected a value after ";
      m.append(option);
      return fail(std::move(m));
    }
    ++i_;
    out = arg(i_);
    return true;
  }

  // For example, "--block 832x" makes strtoul use 3 characters, and 3 is not 4, so it is refused
  // with trailing text "x" instead of being read as 832.
  bool unsigned_value(std::string_view option, std::uint32_t& out) {
    std::string_view v;
    if (!value(option, v)) return false;
    std::size_t used = 0;
    if (!convert_unsigned(v, out, &used)) return fail(invalid_number(option));
    if (used != v.size()) return fail(trailing_text_message(option, v, used));
    return true;
  }

  // `below` is exclusive: --dsp-strength passes 16, so 0..15 are accepted. On a range failure
  // `out` already holds the refused value.
  bool ranged(std::string_view option, std::uint32_t& out, std::uint32_t below, const char* range_message) {
    if (!unsigned_value(option, out)) return false;
    if (out >= below) return fail(range_message);
    return true;
  }

  // Options that take a value either fail through value() or return the helper's result; flag
  // options fall through to the final return true.
  bool one(std::string_view a) {
    static constexpr std::string_view kLsbEq = "--clear-output-lsb=";
    std::string_view v;
    if (a == "--probe") {
      o_.probe = true;
    } else if (a == "-v" || a == "--verbose") {
      o_.verbose = true;
    } else if (a == "-q" || a == "--quiet") {
      o_.quiet = true;
    } else if (a == "--mono-tracks") {
      o_.mono_tracks = true;
    } else if (a == "--channel-diagram") {
      o_.channel_diagram = true;
    } else if (a == "--binaural") {
      o_.binaural = true;
    } else if (a == "--wav-standard") {
      o_.wav_standard = true;
    } else if (a == "--clear-output-lsb") {
      // The count is optional and defaults to 4. The next argument is taken as the count only when
      // it is all digits, so "--clear-output-lsb -o x" keeps 4 and leaves -o to the loop.
      // "--clear-output-lsb 12" consumes 12 and fails the range check.
      o_.clear_output_lsb = 4;
      if (i_ + 1 < argc_ && all_digits(arg(i_ + 1))) {
        ++i_;
        if (!convert_unsigned(arg(i_), o_.clear_output_lsb)) {
          return fail(invalid_number("--clear-output-lsb"));
        }
        if (o_.clear_output_lsb < 1 || o_.clear_output_lsb > 8) {
          return fail("--clear-output-lsb: expected 1..8");
        }
      }
    } else if (a.substr(0, kLsbEq.size()) == kLsbEq) {
      // With "=" the count is required: "--clear-output-lsb=" alone fails because strtoul reads no
      // digits, and "=3x" fails on its trailing "x".
      const std::string_view n = a.substr(kLsbEq.size());
      std::size_t used = 0;
      if (!convert_unsigned(n, o_.clear_output_lsb, &used)) {
        return fail(invalid_number("--clear-output-lsb"));
      }
      if (used != n.size()) return fail(trailing_text_message("--clear-output-lsb", n, used));
      if (o_.clear_output_lsb < 1 || o_.clear_output_lsb > 8) {
        return fail("--clear-output-lsb: expected 1..8");
      }
    } else if (a == "--dither") {
      o_.dither = true;
    } else if (a == "--loudness") {
      o_.loudness = true;
    } else if (a == "--restore-lfe") {
      o_.restore_lfe = true;
    } else if (a == "--raw") {
      o_.raw_input = true;
    } else if (a == "-i" || a == "--input") {
      if (!value(a, v)) return false;
      o_.input_path.assign(v);
    } else if (a == "-o" || a == "--output") {
      if (!value(a, v)) return false;
      o_.output_path.assign(v);
      o_.output_named = true;
    } else if (a == "--xml") {
      if (!value(a, v)) return false;
      if (v.empty() || v == "-")
        return fail("--xml: expected a file name (the channel map XML never goes to standard output)");
      o_.xml_path.assign(v);
    } else if (a == "--output-format") {
      if (!value(a, v)) return false;
      // Stored lower case so "FLAC" is accepted, and so effective_output_format and
      // default_output_path can compare against lower-case names.
      o_.output_format = ascii_lower(v);
      if (o_.output_format != "wav" && o_.output_format != "flac" && o_.output_format != "w64") {
        return fail("--output-format: expected wav, flac, or w64");
      }
    } else if (a == "--rate") {
      // --rate, --channels and --block accept any 32-bit value, 0 included; a zero rate or channel
      // count is refused only later, in final_checks, when --raw is given.
      return unsigned_value(a, o_.raw_sample_rate);
    } else if (a == "--channels") {
      return unsigned_value(a, o_.raw_channels);
    } else if (a == "--block") {
      return unsigned_value(a, o_.block_size);
    } else if (a == "--dsp-strength") {
      return ranged(a, o_.dsp_strength, 16, "--dsp-strength: expected range 0..15");
    } else if (a == "--dsp-output-channels" || a == "--dsp-output-layout") {
      // Both spellings share parse_output_layout, and its error text is prefixed with the option
      // as the user typed it.
      if (!value(a, v)) return false;
      std::string error;
      if (!parse_output_layout(std::string(v), o_.output_layout, error)) {
        std::string m(a);
        m += ": ";
        m += error;
        return fail(std::move(m));
      }
    } else if (a == "--output-bits") {
      // "f32", in any case, is matched before any number is read, so it sets 32 without the 16/24
      // check, while a numeric 32 is refused. A value of 32 therefore always means float output.
      if (i_ + 1 < argc_ && ascii_lower(arg(i_ + 1)) == "f32") {
        ++i_;
        o_.output_bits = 32;
        return true;
      }
      if (!unsigned_value(a, o_.output_bits)) return false;
      if (o_.output_bits != 16 && o_.output_bits != 24) {
        return fail("--output-bits: expected 16 or 24");
      }
    } else if (a == "--dsp-headroom-db") {
      if (!value(a, v)) return false;
      std::size_t used = 0;
      // "inf" converts without ERANGE and is then refused by the range test below, just as NaN is.
      if (!convert_float(v, o_.dsp_headroom_db, &used)) return fail(invalid_number(a));
      if (used != v.size()) return fail(trailing_text_message(a, v, used));
      // Written so that a NaN ("nan" converts) is refused as well.
      if (!(o_.dsp_headroom_db >= 0.0f && o_.dsp_headroom_db <= 24.0f)) {
        return fail("--dsp-headroom-db: expected range 0..24");
      }
    } else if (a == "--room-preset") {
      return ranged(a, o_.room_preset, 4, "--room-preset: expected range 0..3");
    } else if (a == "--hrtf-preset") {
      return ranged(a, o_.hrtf_preset, 4, "--hrtf-preset: expected range 0..3");
    } else if (a == "--virtualizer-mode") {
      return ranged(a, o_.virtualizer_mode, 2, "--virtualizer-mode: expected range 0..1");
    } else {
      // A bare value with no option in front, such as "song.wav", also ends up here; the input
      // must be given with -i.
      std::string m = "Unknown argument: ";
      m.append(a);
      return fail(std::move(m));
    }
    return true;
  }

  // Order matters. The standard-output checks see the user's -o before any default is filled in,
  // and the extension check runs after, so a defaulted name (always .wav, .flac or .w64) passes.
  // For example, "-i song.mkv" gets "song_decoded.wav", while "-o out.mp3" is refused.
  bool final_checks() {
    if (o_.input_path.empty()) return fail("--input is required");
    // With -i - there is no input name to take a stem from, so an output name is required unless
    // the run writes no file.
    if (o_.input_path == "-" && o_.output_path.empty() && !o_.probe && !o_.channel_diagram)
      return fail("--output is required with -i - (standard input has no name to derive one from)");
    if (o_.output_path == "-") {
      // Standard output carries one WAV or Wave64 stream and nothing else.
      if (o_.output_format == "flac")
        return fail("-o -: FLAC cannot be written to standard output; use --output-format wav or w64");
      if (o_.mono_tracks) return fail("-o -: --mono-tracks writes files; give -o a file name");
    }
    // Probe and channel-diagram runs keep an empty output_path, so later code has to allow an
    // empty path for them.
    if (o_.output_path.empty() && !o_.probe && !o_.channel_diagram) {
      o_.output_path = default_output_path(o_);
    }
    // Checked only without --output-format; with an explicit format, the extension the user gave
    // is left as it is.
    if (o_.output_format.empty() && o_.output_path != "-" && !o_.output_path.empty()) {
      const std::string ext = ascii_lower(std::filesystem::path(o_.output_path).extension().string());
      if (!known_output_extension(ext)) {
        return fail("-o " + o_.output_path + ": " + ext +
                    " is not a format this decoder writes; name the output .wav, .w64 or .flac, or say "
                    "what to write with --output-format wav|w64|flac");
      }
    }
    // A zero value counts as not given, since 0 is both the field default and a value the user
    // could type.
    if (o_.raw_input && (o_.raw_sample_rate == 0 || o_.raw_channels == 0)) {
      return fail("--raw requires --rate and --channels");
    }
    if (o_.dither && o_.output_bits != 16) return fail("--dither: applies to --output-bits 16 only");
    if (o_.dither && o_.clear_output_lsb != 0)
      return fail("--dither: cannot be combined with --clear-output-lsb (the dither fills the bits it clears)");
    // effective_output_format falls back to the extension, so "-o x.flac --output-bits f32" is
    // refused just like an explicit "--output-format flac".
    if (o_.output_bits == 32 && effective_output_format(o_) == "flac" && !o_.probe && !o_.channel_diagram)
      return fail(
          "--output-bits f32: FLAC stores integer samples only; write 32-bit float as .wav or .w64 "
          "(--output-format wav|w64), or keep FLAC with --output-bits 24");
    return true;
  }

  int argc_;
  const char* const* argv_;
  Options& o_;
  std::string& message_;
  // Reset to 1 by run's loop before any use.
  int i_ = 1;
};

}  // namespace

bool convert_unsigned(std::string_view text, std::uint32_t& out, std::size_t* used) {
  // Copied so that strtoul gets NUL-terminated text; a string_view may not end in NUL.
  const std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(begin, &end, 10);
  // Converts in base 10 only. Nothing converted, ERANGE, or a value above the 32-bit limit
  // (possible where unsigned long is 64-bit, as with "4294967296") returns false and leaves `out`
  // untouched.
  if (end == begin || errno == ERANGE) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  if (used != nullptr) *used = static_cast<std::size_t>(end - begin);
  return true;
}

bool convert_float(std::string_view text, float& out, std::size_t* used) {
  const std::string s(text);
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(begin, &end);
  if (end == begin) return false;
  // Only overflow to infinity is refused; an underflowing value with ERANGE is accepted as the
  // small or zero result strtof returns.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  if (used != nullptr) *used = static_cast<std::size_t>(end - begin);
  return true;
}

// Unlike the option loop, this does not check for trailing text: "6dB" yields 6 here.
bool parse_unsigned_option(std::string_view text, std::uint32_t& out, std::string_view name) {
  if (convert_unsigned(text, out)) return true;
  write_line_stderr(invalid_number(name));
  return false;
}

bool parse_float_option(std::string_view text, float& out, std::string_view name) {
  if (convert_float(text, out)) return true;
  write_line_stderr(invalid_number(name));
  return false;
}

bool parse_options(int argc, const char* const* argv, Options& options, std::string& message) {
  // Cleared first, so a success always leaves `message` empty.
  message.clear();
  return Parser(argc, argv, options, message).run();
}

bool parse_options(int argc, const char* const* argv, Options& options) {
  std::string message;
  if (parse_options(argc, argv, options, message)) return true;
  // The one failure message goes to standard error with its newline added.
  write_line_stderr(message);
  return false;
}

// stem() drops only the last extension: "/music/a.b.mkv" with --binaural and --output-format flac
// becomes "/music/a.b_decoded_binaural.flac". With no --output-format the name gets .wav.
std::string default_output_path(const Options& options) {
  namespace fs = std::filesystem;
  // On POSIX the native path form is the UTF-8 text itself.
  const fs::path input(options.input_path);
  std::string name = input.stem().string();
  name += options.binaural ? "_decoded_binaural" : "_decoded";
  if (options.output_format == "flac") {
    name += ".flac";
  } else if (options.output_format == "w64") {
    name += ".w64";
  } else {
    name += ".wav";
  }
  const fs::path parent = input.parent_path();
  // A bare input name gives a bare output name, with no "./" in front, so the file lands in the
  // current directory.
  if (parent.empty()) return name;
  return (parent / fs::path(name)).string();
}

std::string channel_map_xml_target(const Options& options) {
  // --xml wins even when the output is standard output or a device; otherwise the name is made
  // from the output path through channel_map_xml_path.
  if (!options.xml_path.empty()) return options.xml_path;
  if (options.output_path == kStandardOutputPath) return {};
  // Nothing is made beside a device or pipe (/dev/null.xml).
  if (is_device_output(options.output_path)) return {};
  return channel_map_xml_path(options.output_path);
}

std::string output_display_name(const Options& options) {
  return options.output_path == kStandardOutputPath ? std::string("standard output") : options.output_path;
}

// For example, "-o x.FLAC" with no --output-format gives "flac". "-o -", ".rf64", an empty path or
// any other extension gives "wav".
std::string effective_output_format(const Options& options) {
  if (!options.output_format.empty()) return options.output_format;
  const std::string ext = ascii_lower(std::filesystem::path(options.output_path).extension().string());
  if (ext == ".flac") return "flac";
  if (ext == ".w64") return "w64";
  return "wav";
}

std::string usage_text(bool colour) {
  // Captures the colour flag once, so each call below only names a colour and its text.
  auto c = [colour](std::string_view color, std::string_view text) { return colored(color, text, colour); };
  std::string u;
  u += "\n";
  u += c(esc::bright_cyan, "arok3d-decode") + " " + c(esc::bright_magenta, AROK_AUTHOR_HANDLE) +
       " — AROK command-line decoder.\n\n";
  u += c(esc::bright_cyan, "Usage") + ":\n";
  u += "  arok3d-decode -i <input.wav|input.flac|input.mkv|input.mp4|input.m2ts|input.dts|"
       "input.s24le> [-o <output.wav|output.flac|output.w64>] [options]\n";
  u += "  arok3d-decode --probe -i <input>\n";
  u += "  arok3d-decode --channel-diagram -i <input>\n";
  u += c(esc::bright_cyan, "Options") + ":\n";
  u += "  -i, --input FILE\n";
  u += "  -o, --output FILE    output path; default: <input>_decoded.wav or "
       "<input>_decoded_binaural.wav with --binaural (use --output-format flac|w64)\n";
  u += "  -i -, -o -           read standard input (WAV family, --raw, or a container for ffmpeg);\n";
  u += "                       write WAV or w64 to standard output (every message goes to standard error)\n";
  u += "  --xml FILE           write the channel map XML to FILE (default: beside the output file; none "
       "with -o -)\n";
  u += "  --output-format FMT  output format: wav (no channel limit), flac (" + c(esc::red, "MAX 8 channel") +
       "), or w64 (Sony Wave64, no 4 GiB limit)\n";
  u += "  --raw                input is raw interleaved s24le (requires --rate and --channels)\n";
  u += "  --rate HZ            sample rate for --raw\n";
  u += "  --channels N         channel count for --raw\n";
  u += "  --block N            internal block size; default aligns complete frames (832 "
       "fallback)\n";
  u += "  --dsp-strength N     decoder/render strength (0..15; default: 12)\n";
  u += "  --dsp-output-channels LAYOUT  Codec-v3/KoroCX output layout (0/omit = auto)\n";
  u += "                       accepts named layout (5.1_4H, 7.1.4)\n";
  u += "  --output-bits N      output PCM depth: 16 or 24; default: 24\n";
  u += "                       f32: 32-bit IEEE float WAV/W64 (full scale 1.0; no FLAC)\n";
  u += "  --dither             with --output-bits 16: TPDF dither (+-1 LSB, reproducible) instead of truncation\n";
  u += "  --wav-standard       WAV/W64/FLAC: reorder channels to WAVEFORMATEXTENSIBLE speaker "
       "order\n";
  u += "                       and write dwChannelMask\n";
  u += "  --clear-output-lsb [N]  clear low N PCM bits on export (default N=4; range 1..8); " + c(esc::red, "WARNING") +
       "\n";
  u += "                       strips residual sync/ADOL from passthrough channels\n";
  u += "  --mono-tracks        additionally write mono files named <output stem> (FL).wav/.flac/"
       ".w64, etc.\n";
  u += "  --loudness           measure integrated loudness, range and true peak of the output (also in the XML)\n";
  u += "  -q, --quiet          no banner, progress or success line; errors and warnings only\n";
  u += "  --channel-diagram    print structural input-to-output channel diagram (no decode; -o "
       "not required)\n";
  u += "  --probe              print format diagnostics without decoding to a file; -o is not "
       "required\n";
  u += "  --binaural           render decoded channels to HRTF stereo (force 48 kHz)\n";
  u += "  --restore-lfe        (!)experimental: if reconstructed LFE is silent/absent,\n";
  u += "                       synthesize LFE from bed channels (mono sum + 120 Hz LPF, −10 dB);\n";
  u += "  --dsp-headroom-db X  headroom in dB (0..24; default: 0)\n";
  u += "  --room-preset N      room preset 0=HOME,1=CONCERT,2=LOUNGE,3=CINEMA)\n";
  u += "  --hrtf-preset N      HRTF preset (0=HPV2,1=GENERIC_1,2=GENERIC_2,3=GENERIC_3)\n";
  u += "  --virtualizer-mode N virtualization mode (0=ENABLED,1=DISABLED)\n";
  u += "  -v, --verbose\n";

  u += "  -h, --help\n";
  u += "\n";
  u += c(esc::dim, "Requires ffmpeg and ffprobe in PATH.");
  u += "\n";
  return u;
}

// Writes to standard error like every other message, leaving standard output free for the audio
// stream that -o - writes.
void print_usage() {
  const std::string u = usage_text(color_enabled());
  std::fwrite(u.data(), 1, u.size(), stderr);
  std::fflush(stderr);
}

}  // namespace arok
