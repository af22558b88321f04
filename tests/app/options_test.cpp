/*
 * These tests exercise the command-line parser through a helper that puts a program name in front
 * of the arguments and builds a C-style argv. Table-driven tests check two things: each bad
 * argument list fails with one exact message, and each good list sets the expected Options fields.
 * Separate tests cover the defaults, the derived default output path, how the output format is
 * resolved, the low-level number converters, the forms that print to stderr, and the exact usage
 * text in plain and coloured form.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/options_parse.h"

namespace arok {
namespace {

// Holds one parse result: whether it succeeded, the error message and the filled Options, so cases
// can check any of them.
struct Parsed {
  bool ok = false;
  std::string message;
  Options options;
};

// Takes args by value so the program name can be inserted without touching the caller's vector.
Parsed parse(std::vector<std::string> args) {
  // The program name sits in the argv[0] slot, so the case tables list only the real arguments.
  args.insert(args.begin(), "arok3d-decode");
  std::vector<const char*> argv;
  // The pointers refer into args, which lives until parse returns, so they stay valid through the
  // call. The insert happens before this loop because inserting afterwards could reallocate and
  // leave these pointers dangling.
  for (const std::string& a : args) argv.push_back(a.c_str());
  Parsed p;
  // This form returns the message through an out-parameter instead of printing it, so the text can
  // be compared exactly.
  p.ok = parse_options(static_cast<int>(argv.size()), argv.data(), p.options, p.message);
  return p;
}

// Pairs an argument list with the one message its failure must give.
struct FailCase {
  std::vector<std::string> args;
  std::string message;
};

// The messages are compared in full. Any change to wording, quoting or punctuation in the parser
// must be mirrored here, and a failure that builds up more than one message will not match.
TEST(ParseOptions, FailuresGiveExactlyOneExactMessage) {
  const std::vector<FailCase> cases = {
      {{}, "--input is required"},
      {{"-o", "b.wav"}, "--input is required"},
      {{"-i", "a.wav", "--clear-output-lsb", "9"}, "--clear-output-lsb: expected 1..8"},
      {{"-i", "a.wav", "--clear-output-lsb", "0"}, "--clear-output-lsb: expected 1..8"},
      {{"-i", "a.wav", "--clear-output-lsb="}, "Invalid number for --clear-output-lsb"},
      {{"-i", "a.wav", "--clear-output-lsb=x"}, "Invalid number for --clear-output-lsb"},
      {{"-i", "a.wav", "--clear-output-lsb=12"}, "--clear-output-lsb: expected 1..8"},
      {{"-i", "a.wav", "--clear-output-lsb", "99999999999"}, "Invalid number for --clear-output-lsb"},
      {{"-i", "a.wav", "--clear-output-lsbX"}, "Unknown argument: --clear-output-lsbX"},
      {{"-i", "a.wav", "--rate", "48000", "--raw"}, "--raw requires --rate and --channels"},
      {{"-i", "a.wav", "--channels", "6", "--raw"}, "--raw requires --rate and --channels"},
      {{"-i", "a.wav", "--raw", "--rate", "0", "--channels", "2"}, "--raw requires --rate and --channels"},
      {{"--bogus", "--help"}, "Unknown argument: --bogus"},
      {{"-i", "a.wav", "-x"}, "Unknown argument: -x"},
      {{"-i", "a.wav", "--Probe"}, "Unknown argument: --Probe"},
      {{"-i", "a.wav", "-vo"}, "Unknown argument: -vo"},
      {{"-i", "a.wav", "--dsp-headroom-db", "24.5"}, "--dsp-headroom-db: expected range 0..24"},
      {{"-i", "a.wav", "--dsp-headroom-db", "-1"}, "--dsp-headroom-db: expected range 0..24"},
      {{"-i", "a.wav", "--dsp-headroom-db", "nan"}, "--dsp-headroom-db: expected range 0..24"},
      {{"-i", "a.wav", "--dsp-headroom-db", "dB"}, "Invalid number for --dsp-headroom-db"},
      {{"-i", "a.wav", "--dsp-headroom-db", "1e99"}, "Invalid number for --dsp-headroom-db"},
      {{"-i", "a.wav", "--output-bits", "20"}, "--output-bits: expected 16 or 24"},
      {{"-i", "a.wav", "--output-bits", "x24"}, "Invalid number for --output-bits"},
      {{"-i", "a.wav", "--dsp-strength", "16"}, "--dsp-strength: expected range 0..15"},
      {{"-i", "a.wav", "--room-preset", "4"}, "--room-preset: expected range 0..3"},
      {{"-i", "a.wav", "--hrtf-preset", "4"}, "--hrtf-preset: expected range 0..3"},
      {{"-i", "a.wav", "--virtualizer-mode", "2"}, "--virtualizer-mode: expected range 0..1"},
      {{"-i", "a.wav", "--output-format", "mp3"}, "--output-format: expected wav, flac, or w64"},
      {{"-i", "a.wav", "--rate", ""}, "Invalid number for --rate"},
      {{"-i", "a.wav", "--rate", "4294967296"}, "Invalid number for --rate"},
      {{"-i", "a.wav", "--block", "-1"}, "Invalid number for --block"},
      {{"-i", "a.wav", "-o"}, "Expected a value after -o"},
      {{"-i"}, "Expected a value after -i"},
      {{"--input"}, "Expected a value after --input"},
      {{"-i", "a.wav", "--dsp-output-layout"}, "Expected a value after --dsp-output-layout"},
      {{"-i", "a.wav", "--dsp-strength"}, "Expected a value after --dsp-strength"},
      {{"-i", "a.wav", "--dsp-headroom-db"}, "Expected a value after --dsp-headroom-db"},
      {{"-i", "a.wav", "--dsp-output-channels", "5.1+4H"},
       "--dsp-output-channels: unrecognized output layout \"5.1+4H\" (use layout name, 0x mask, "
       "or legacy channel count 1..14)"},
      {{"-i", "a.wav", "--dsp-output-layout", "0x100000000"},
       "--dsp-output-layout: output layout value out of range (uint32 mask expected)"},
      // A number followed by anything is refused, naming the option and the
      // text that would otherwise have been ignored.
      {{"-i", "a.wav", "--dsp-headroom-db", "6dB"},
       "Invalid number for --dsp-headroom-db: \"6dB\" has trailing text \"dB\" (give the number alone)"},
      {{"-i", "a.wav", "--output-bits", "24bit"},
       "Invalid number for --output-bits: \"24bit\" has trailing text \"bit\" (give the number alone)"},
      {{"-i", "a.wav", "--raw", "--rate", "48000Hz", "--channels", "2"},
       "Invalid number for --rate: \"48000Hz\" has trailing text \"Hz\" (give the number alone)"},
      {{"-i", "a.wav", "--channels", "2 "},
       "Invalid number for --channels: \"2 \" has trailing text \" \" (give the number alone)"},
      {{"-i", "a.wav", "--room-preset", "1.5"},
       "Invalid number for --room-preset: \"1.5\" has trailing text \".5\" (give the number alone)"},
      {{"-i", "a.wav", "--clear-output-lsb=4x"},
       "Invalid number for --clear-output-lsb: \"4x\" has trailing text \"x\" (give the number alone)"},
      // Float and dither: where they cannot apply, the message says what would.
      {{"-i", "a.wav", "--dither"}, "--dither: applies to --output-bits 16 only"},
      {{"-i", "a.wav", "--output-bits", "f32", "--dither"}, "--dither: applies to --output-bits 16 only"},
      {{"-i", "a.wav", "--output-bits", "16", "--dither", "--clear-output-lsb", "2"},
       "--dither: cannot be combined with --clear-output-lsb (the dither fills the bits it clears)"},
      {{"-i", "a.wav", "--output-bits", "f32", "-o", "x.flac"},
       "--output-bits f32: FLAC stores integer samples only; write 32-bit float as .wav or .w64 (--output-format "
       "wav|w64), or keep FLAC with --output-bits 24"},
      {{"-i", "a.wav", "--output-bits", "f32", "--output-format", "flac"},
       "--output-bits f32: FLAC stores integer samples only; write 32-bit float as .wav or .w64 (--output-format "
       "wav|w64), or keep FLAC with --output-bits 24"},
      {{"-i", "a.wav", "--output-bits", "32"}, "--output-bits: expected 16 or 24"},
      {{"-i", "a.wav", "--output-bits", "f64"}, "Invalid number for --output-bits"},
      // An output named for a format the writers do not produce.
      {{"-i", "a.wav", "-o", "x.mp3"},
       "-o x.mp3: .mp3 is not a format this decoder writes; name the output .wav, .w64 or .flac, or say what "
       "to write with --output-format wav|w64|flac"},
      {{"-i", "a.wav", "-o", "dir/take.AIFF"},
       "-o dir/take.AIFF: .aiff is not a format this decoder writes; name the output .wav, .w64 or .flac, or "
       "say what to write with --output-format wav|w64|flac"},
      // The first error ends parsing: a later help switch is never reached.
      {{"-i", "a.wav", "--output-bits", "8", "--help"}, "--output-bits: expected 16 or 24"},
  };
  // Each case runs on its own, so a mismatch in one still lets the rest report.
  for (const FailCase& c : cases) {
    std::string joined;
    // Bracketing each argument makes empty values and stray spaces visible in the trace. For
    // example, "2 " shows as [2 ].
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const Parsed p = parse(c.args);
    // The case must fail. The message is then checked exactly, which also proves that only one
    // message was produced.
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, c.message);
  }
}

// Pairs an argument list with a check on the Options it produces. The check is a callable so each
// case can test just the fields it is about.
struct OkCase {
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
};

// Every case must parse cleanly before its check runs.
TEST(ParseOptions, SuccessfulParsesSetTheRightFields) {
  const std::vector<OkCase> cases = {
      {{"-i", "a.wav", "--clear-output-lsb", "-o", "b.wav"},
       [](const Options& o) {
         // A bare --clear-output-lsb followed by "-o" takes the default of 4 and leaves "-o b.wav"
         // to be read as usual.
         EXPECT_EQ(o.clear_output_lsb, 4u);
         EXPECT_EQ(o.output_path, "b.wav");
       }},
      {{"-i", "a.wav", "--clear-output-lsb"}, [](const Options& o) { EXPECT_EQ(o.clear_output_lsb, 4u); }},
      {{"-i", "a.wav", "--clear-output-lsb", "7"}, [](const Options& o) { EXPECT_EQ(o.clear_output_lsb, 7u); }},
      // A next argument that is not all digits stays in place for the loop.
      {{"--clear-output-lsb", "-i", "a.wav"},
       [](const Options& o) {
         EXPECT_EQ(o.clear_output_lsb, 4u);
         EXPECT_EQ(o.input_path, "a.wav");
       }},
      {{"-i", "a.wav", "--clear-output-lsb=8"}, [](const Options& o) { EXPECT_EQ(o.clear_output_lsb, 8u); }},
      {{"-i", "a.wav", "--output-format", "FLAC"},
       [](const Options& o) {
         // The format name is folded to lower case. The default output path then takes the input
         // stem plus "_decoded" and this format's extension.
         EXPECT_EQ(o.output_format, "flac");
         EXPECT_EQ(o.output_path, "a_decoded.flac");
       }},
      {{"-i", "x.mp4", "--probe"},
       [](const Options& o) {
         // A probe gets no derived output path, so the field stays empty.
         EXPECT_TRUE(o.probe);
         EXPECT_EQ(o.output_path, "");
       }},
      {{"-i", "x.mp4", "--channel-diagram"}, [](const Options& o) { EXPECT_EQ(o.output_path, ""); }},
      {{"--help", "--bogus"}, [](const Options& o) { EXPECT_TRUE(o.show_help); }},
      {{"--version"},
       [](const Options& o) {
         EXPECT_TRUE(o.show_version);
         // --version alone succeeds without an input path, unlike the required-input failures in
         // the failure table.
         EXPECT_EQ(o.input_path, "");
       }},
      {{"-i", "a.wav", "--dsp-headroom-db", " 3.5"}, [](const Options& o) { EXPECT_EQ(o.dsp_headroom_db, 3.5f); }},
      {{"-i", "a.wav", "--dsp-headroom-db", "24"}, [](const Options& o) { EXPECT_EQ(o.dsp_headroom_db, 24.0f); }},
      {{"-i", "a.wav", "--raw", "--rate", "48000", "--channels", " +8", "--block", "0"},
       [](const Options& o) {
         // The raw-input fields are set together; a leading space and plus sign are accepted in
         // "+8". A block size of 0 is accepted, whereas -1 fails as an invalid number.
         EXPECT_TRUE(o.raw_input);
         EXPECT_EQ(o.raw_sample_rate, 48000u);
         EXPECT_EQ(o.raw_channels, 8u);
         EXPECT_EQ(o.block_size, 0u);
       }},
      {{"-i", "a.wav", "--output-bits", "F32", "-o", "x.w64"},
       [](const Options& o) {
         // "F32" is matched regardless of case and stored as 32 bits. Dither stays off because it
         // is refused with float output.
         EXPECT_EQ(o.output_bits, 32u);
         EXPECT_FALSE(o.dither);
       }},
      {{"-i", "a.wav", "--dither", "--output-bits", "16", "-q"},
       [](const Options& o) {
         // --dither given before --output-bits 16 still passes, so the dither check runs after all
         // arguments are read.
         EXPECT_EQ(o.output_bits, 16u);
         EXPECT_TRUE(o.dither);
         EXPECT_TRUE(o.quiet);
       }},
      // A probe writes nothing, so float with a .flac name does not matter.
      {{"-i", "a.wav", "--output-bits", "f32", "-o", "x.flac", "--probe"},
       [](const Options& o) { EXPECT_EQ(o.output_bits, 32u); }},
      // Output names the writers stand behind; an explicit format makes any
      // name acceptable (the user said what the file holds).
      {{"-i", "a.wav", "-o", "x.mp3", "--output-format", "wav"},
       [](const Options& o) { EXPECT_EQ(o.output_path, "x.mp3"); }},
      {{"-i", "a.wav", "-o", "x.RF64"}, [](const Options& o) { EXPECT_EQ(o.output_path, "x.RF64"); }},
      {{"-i", "a.wav", "-o", "x.wave"}, [](const Options& o) { EXPECT_EQ(o.output_path, "x.wave"); }},
      {{"-i", "a.wav", "-o", "x"}, [](const Options& o) { EXPECT_EQ(o.output_path, "x"); }},
      {{"-i", "a.wav", "-o", "dir.mp3/x.w64"}, [](const Options& o) { EXPECT_EQ(o.output_path, "dir.mp3/x.w64"); }},
      {{"-i", "a.wav", "-o", "-"}, [](const Options& o) { EXPECT_EQ(o.output_path, "-"); }},
      // A value is taken verbatim even when it looks like an option.
      {{"-i", "a.wav", "-o", "-v"},
       [](const Options& o) {
         // "-v" is consumed as -o's value, so verbose is never set.
         EXPECT_EQ(o.output_path, "-v");
         EXPECT_FALSE(o.verbose);
       }},
      // The later occurrence wins.
      {{"-i", "a.wav", "-i", "b.wav", "--dsp-strength", "3", "--dsp-strength", "15"},
       [](const Options& o) {
         // Repeated options overwrite: the input path and the strength both keep their last value.
         EXPECT_EQ(o.input_path, "b.wav");
         EXPECT_EQ(o.dsp_strength, 15u);
       }},
      {{"--input", "a.wav", "--output", "o.w64", "--verbose", "--mono-tracks", "--channel-diagram", "--binaural",
        "--restore-lfe", "--wav-standard", "--output-bits", "16", "--room-preset", "3", "--hrtf-preset", "2",
        "--virtualizer-mode", "1"},
       [](const Options& o) {
         // --output is the long form of -o. The six switches are checked in a single expression,
         // so a failure does not say which one is off.
         EXPECT_EQ(o.output_path, "o.w64");
         EXPECT_TRUE(o.verbose && o.mono_tracks && o.channel_diagram && o.binaural && o.restore_lfe && o.wav_standard);
         EXPECT_EQ(o.output_bits, 16u);
         EXPECT_EQ(o.room_preset, 3u);
         EXPECT_EQ(o.hrtf_preset, 2u);
         EXPECT_EQ(o.virtualizer_mode, 1u);
       }},
      {{"-i", "a.wav", "--dsp-output-channels", "7.1.4"},
       [](const Options& o) {
         // The typed text is kept alongside the resolved mask, and the request is marked both
         // explicit and resolved.
         EXPECT_TRUE(o.output_layout.explicit_request);
         EXPECT_TRUE(o.output_layout.resolved);
         EXPECT_EQ(o.output_layout.mask, 0x67BFu);
         EXPECT_EQ(o.output_layout.text, "7.1.4");
       }},
      // A later "auto" resets an earlier request.
      {{"-i", "a.wav", "--dsp-output-layout", "10", "--dsp-output-channels", "auto"},
       [](const Options& o) { EXPECT_FALSE(o.output_layout.explicit_request); }},
  };
  for (const OkCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << p.message;
    c.check(p.options);
  }
}

TEST(ParseOptions, DefaultsBeforeParsing) {
  const Options o;
  // These defaults hold before any parsing. A bare --clear-output-lsb uses 4, not this 0, which
  // means "off".
  EXPECT_EQ(o.dsp_strength, 12u);
  EXPECT_EQ(o.output_bits, 24u);
  EXPECT_EQ(o.clear_output_lsb, 0u);
  EXPECT_EQ(o.dsp_headroom_db, 0.0f);
  EXPECT_FALSE(o.output_layout.explicit_request);
}

// The default output path keeps the input's directory and every dot in the stem but the last. It
// adds "_decoded", plus "_binaural" when --binaural is set, and then the output format's
// extension, with wav used when no format is given.
TEST(DefaultOutputPath, StemSuffixExtensionAndDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"-i", "film.mkv"}, "film_decoded.wav"},
      {{"-i", "/rips/film.mkv", "--binaural"}, "/rips/film_decoded_binaural.wav"},
      {{"-i", "rips/a.b.c.wav", "--output-format", "w64"}, "rips/a.b.c_decoded.w64"},
      // The format option counts whatever its position.
      {{"--output-format", "flac", "-i", "in/x.s24le", "--binaural"}, "in/x_decoded_binaural.flac"},
      {{"-i", ".hidden"}, ".hidden_decoded.wav"},
      {{"-i", "noext"}, "noext_decoded.wav"},
      {{"-i", "dir/Klänge.wav"}, "dir/Klänge_decoded.wav"},
  };
  for (const Case& c : cases) {
    // The expected path is used as the trace, since it tells the cases apart.
    SCOPED_TRACE(c.expected);
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.options.output_path, c.expected);
  }
}

// An explicit format always wins. Otherwise the extension of the last path component is used,
// case-insensitively, and anything unknown, missing or empty falls back to wav. That is why
// "dir.flac/out" gives wav.
TEST(EffectiveOutputFormat, ExplicitFormatWinsElseExtension) {
  struct Case {
    std::string format, output, expected;
  };
  const std::vector<Case> cases = {
      {"", "out.FLAC", "flac"},    {"", "out.w64", "w64"},      {"", "out.W64", "w64"}, {"", "out.wav", "wav"},
      {"", "out", "wav"},          {"", "out.mp3", "wav"},      {"", "", "wav"},        {"w64", "out.flac", "w64"},
      {"flac", "out.wav", "flac"}, {"", "dir.flac/out", "wav"},
  };
  for (const Case& c : cases) {
    // Options is filled directly, bypassing parse_options, so the check against -o extensions does
    // not run and names such as out.mp3 are allowed here.
    Options o;
    o.output_format = c.format;
    o.output_path = c.output;
    EXPECT_EQ(effective_output_format(o), c.expected) << c.format << " " << c.output;
  }
}

TEST(NumberConversion, UnsignedAndFloatRules) {
  std::uint32_t u = 7;
  // The full uint32 range is accepted, up to 4294967295.
  EXPECT_TRUE(convert_unsigned("4294967295", u));
  EXPECT_EQ(u, 4294967295u);
  std::size_t used = 0;
  // Leading blanks are skipped and reading stops at the first non-digit. used counts what was
  // read: two spaces plus two digits gives 4. Trailing text alone does not make this converter
  // fail.
  EXPECT_TRUE(convert_unsigned("  12abc", u, &used));
  EXPECT_EQ(u, 12u);
  EXPECT_EQ(used, 4u);
  u = 7;
  EXPECT_FALSE(convert_unsigned("abc", u));
  EXPECT_FALSE(convert_unsigned("", u));
  EXPECT_FALSE(convert_unsigned("4294967296", u));
  // Values beyond even 64 bits are refused rather than wrapped.
  EXPECT_FALSE(convert_unsigned("99999999999999999999999", u));
  // u was reset to 7 before the four failing calls, so this shows that none of them wrote to it.
  EXPECT_EQ(u, 7u);  // untouched on failure
  float f = 0;
  // The float converter also reads a leading number and ignores what follows it. A lone "." fails,
  // and 1e40 fails because it exceeds the float range.
  EXPECT_TRUE(convert_float(" 1.5x", f));
  EXPECT_EQ(f, 1.5f);
  EXPECT_FALSE(convert_float(".", f));
  EXPECT_FALSE(convert_float("1e40", f));
}

// The public forms print their message to stderr, one line per failure. A successful call prints
// nothing, so the captured text holds exactly the two failure lines.
TEST(NumberConversion, PublicFormsPrintTheMessage) {
  std::uint32_t u = 0;
  float f = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_unsigned_option("x", u, "--rate"));
  EXPECT_FALSE(parse_float_option("", f, "--dsp-headroom-db"));
  EXPECT_TRUE(parse_unsigned_option("5", u, "--rate"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid number for --rate\nInvalid number for --dsp-headroom-db\n");
}

TEST(ParseOptions, PublicFormPrintsOneLine) {
  // argc is 5 because the program name counts as an argument.
  const char* argv[] = {"arok3d-decode", "-i", "a.wav", "--output-bits", "20"};
  Options o;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_options(5, argv, o));
  // Only the single error line is printed, ended by a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--output-bits: expected 16 or 24\n");
}

TEST(UsageText, PlainTextIsExact) {
  const std::string u = usage_text(false);
  // The author handle macro is spliced into the heading. The heading is then compared as an exact
  // prefix of the text.
  const std::string head = std::string("\narok3d-decode ") + AROK_AUTHOR_HANDLE +
                           " — AROK command-line decoder.\n\nUsage:\n"
                           "  arok3d-decode -i <input.wav|input.flac|input.mkv|input.mp4|"
                           "input.m2ts|input.dts|input.s24le> [-o <output.wav|output.flac|"
                           "output.w64>] [options]\n"
                           "  arok3d-decode --probe -i <input>\n"
                           "  arok3d-decode --channel-diagram -i <input>\n"
                           "Options:\n"
                           "  -i, --input FILE\n";
  EXPECT_EQ(u.substr(0, head.size()), head);
  EXPECT_NE(u.find("\n  --output-format FMT  output format: wav (no channel limit), flac (MAX 8 "
                   "channel), or w64 (Sony Wave64, no 4 GiB limit)\n"),
            std::string::npos);
  // The option's text wraps onto an indented second line, and the test fixes that layout.
  EXPECT_NE(u.find("\n  --clear-output-lsb [N]  clear low N PCM bits on export (default N=4; "
                   "range 1..8); WARNING\n                       strips residual sync/ADOL from "
                   "passthrough channels\n"),
            std::string::npos);
  // The minus sign is a Unicode character, not an ASCII hyphen, and the plain text keeps it.
  EXPECT_NE(u.find("(mono sum + 120 Hz LPF, \u221210 dB);\n"), std::string::npos);
  const std::string tail =
      "  --virtualizer-mode N virtualization mode (0=ENABLED,1=DISABLED)\n"
      "  -v, --verbose\n  -h, --help\n\nRequires ffmpeg and ffprobe in PATH.\n";
  // Guards the substr below, which would otherwise start before position 0.
  ASSERT_GE(u.size(), tail.size());
  EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
  // The synonym is accepted but not listed.
  EXPECT_EQ(u.find("--dsp-output-layout"), std::string::npos);
  // The pipe forms and --xml are listed.
  EXPECT_NE(u.find("\n  -i -, -o -           read standard input"), std::string::npos);
  // The long option and its description are padded to a fixed column, so the spacing here must
  // match the text exactly.
  EXPECT_NE(u.find("\n  --xml FILE           write the channel map XML to FILE"), std::string::npos);
  // 43 items (with -q, f32, --dither, --loudness): 42 newlines before the last item, plus our final newline.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 44);
  // The plain form must contain no escape character, so no colour codes leak into it.
  EXPECT_EQ(u.find('\033'), std::string::npos);
}

TEST(UsageText, ColourMarksWrapOnlyTheirWords) {
  const std::string u = usage_text(true);
  // The handle macro is joined here by string-literal concatenation, so it must expand to a string
  // literal.
  EXPECT_NE(u.find("\n\033[96marok3d-decode\033[0m \033[95m" AROK_AUTHOR_HANDLE "\033[0m — AROK"), std::string::npos);
  EXPECT_NE(u.find("\n\033[96mUsage\033[0m:\n"), std::string::npos);
  EXPECT_NE(u.find("\n\033[96mOptions\033[0m:\n"), std::string::npos);
  // Colour wraps only the marked words. The parentheses and the following text stay outside the
  // escape codes.
  EXPECT_NE(u.find("flac (\033[31mMAX 8 channel\033[0m), or w64"), std::string::npos);
  EXPECT_NE(u.find("range 1..8); \033[31mWARNING\033[0m\n"), std::string::npos);
  // The closing requirement line is dimmed rather than coloured, and the blank line before it
  // stays outside the codes.
  EXPECT_NE(u.find("\n\n\033[2mRequires ffmpeg and ffprobe in PATH.\033[0m"), std::string::npos);
}

}  // namespace
}  // namespace arok
