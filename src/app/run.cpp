#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/options_parse.h"
#include "app/roads.h"
#include "base/interrupt.h"
#include "codec/container/mp4_track_reader.h"
#include "io/channel_map_xml.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"
#include "io/tool_bridge.h"
#include "io/wav_reader.h"
#include "native/native_decoder.h"

namespace arok {

int run_main(int argc, char** argv) {
  // POSIX hands us the arguments as bytes; they are taken as UTF-8 as they
  // are. A null entry becomes an empty text.
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::vector<const char*> ptrs;
  ptrs.reserve(args.size());
  for (const std::string& a : args) ptrs.push_back(a.c_str());
  return run(argc, ptrs.data());
}

namespace {

// The line an interrupt leaves on the console: it replaces an open progress
// line on a terminal, and brings the cursor back that the progress display
// hides.
std::string interrupt_line() {
  std::string line = "\r";
  if (control_sequences_enabled()) line.append(esc::clear_eol);
  if (stderr_is_terminal()) line.append(esc::show_cursor);
  line += status_line("\xE2\x9C\x96", esc::red, "interrupted", color_enabled());
  return line;
}

// A pipe or device as input would block the run or be read only once;
// regular files only. (A missing input is left to the road's own message.)
[[nodiscard]] bool input_is_readable_kind(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  error = "input " + path + " is not a regular file" +
          (S_ISFIFO(st.st_mode)  ? " (a pipe)"
           : S_ISDIR(st.st_mode) ? " (a folder)"
                                 : " (a device)");
  return false;
}

// What standard input keeps for going back: the part of a WAV where its
// data chunk may start, the scan window after it, and the byte after the
// window that tells whether a stream of open length ends with it.
constexpr std::uint64_t kStandardInputKeep = 1048576 + kNativeScanWindowBytes + 8;

// Standard input as the run reads it: as it comes, only its start kept for
// going back, whether its length is declared (a WAV) or learnt at its end
// (raw, a WAV whose lengths were left open, a container for ffmpeg). Only an
// MP4 is first copied whole to an anonymous temporary file: its boxes are
// read out of order.
[[nodiscard]] bool open_standard_input(std::unique_ptr<ByteSource>& out, std::string& error) {
  std::unique_ptr<ByteSource> in = open_stream_source(STDIN_FILENO, kStandardInputName, kStandardInputKeep, error);
  if (!in) return false;
  std::vector<std::uint8_t> head;
  if (!read_source_prefix(*in, 512, head, error)) {
    error = "cannot read standard input: " + error;
    return false;
  }
  if (head.size() >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
    std::unique_ptr<ByteSource> copy = open_spooled_copy(*in, error);
    if (!copy) return false;
    in = std::move(copy);
  }
  out = std::move(in);
  return true;
}

// The file behind a standard stream when it is a regular file (redirected
// from or to a file), for the same-file checks; empty otherwise.
std::string regular_file_behind(int fd, const char* path) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? std::string(path) : std::string();
}

// Whether the input is a codec stream in MP4. Finding out walks its boxes,
// and hostile tables may ask for more memory than there is: that is bad
// input like any other, not a crash.
[[nodiscard]] bool detect_codec_input(const std::string& path, ByteSource* input, bool& codec, std::string& error) {
  try {
    codec = input != nullptr ? is_codec_input(*input) : is_codec_input(path);
    return true;
  } catch (const std::bad_alloc&) {
    error = "input " + (input != nullptr ? std::string(kStandardInputName) : path) +
            ": out of memory while reading its MP4 boxes";
    return false;
  }
}

// The road's outcome; whatever a failed road staged is removed.
int finish_road(int code) {
  if (code != 0) abort_outputs();
  return code;
}

}  // namespace

int run(int argc, const char* const* argv) {
  // The console needs no preparation here: UTF-8 is written as bytes and
  // terminals interpret the escape sequences themselves.
  Options options;
  if (!parse_options(argc, argv, options)) {
    print_banner();
    print_usage();
    return 1;
  }
  if (options.show_help) {
    print_banner();
    print_usage();
    return 0;
  }
  if (options.show_version) {
    std::fwrite(kVersion.data(), 1, kVersion.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }

  set_console_quiet(options.quiet);
  print_banner();
  install_interrupt_handlers(interrupt_line());
  ExternalToolCheck tools;
  tools.start();
  auto tools_ready = [&tools] { return tools.finish([](std::string_view text) { print_error(text); }); };

  // An input the native road reads by itself (a WAV-family or raw file) is
  // opened and scanned while the tool check runs; its outcome is reported
  // only after the check, so what the user sees is unchanged. Anything that
  // may need ffmpeg waits for the check first.
  std::string error;
  const bool from_stdin = options.input_path == "-";
  const bool to_stdout = options.output_path == kStandardOutputPath;
  std::unique_ptr<ByteSource> input;
  if (from_stdin) {
    if (!open_standard_input(input, error)) {
      tools.finish([](std::string_view) {});
      print_error(error);
      return 2;
    }
  } else if (!input_is_readable_kind(options.input_path, error)) {
    tools.finish([](std::string_view) {});
    print_error(error);
    return 2;
  }
  // The paths the user typed; every other name the run makes is written only
  // as a plain file of its own.
  if (options.output_named && !to_stdout) name_output(options.output_path);
  if (!options.xml_path.empty()) name_output(options.xml_path);
  bool codec_input = false;
  if (!options.raw_input && !detect_codec_input(options.input_path, input.get(), codec_input, error)) {
    tools.finish([](std::string_view) {});
    print_error(error);
    return 2;
  }
  const bool native_road = !codec_input;
  if (!to_stdout && !options.probe && is_device_output(options.output_path)) {
    if (options.mono_tracks) {
      tools.finish([](std::string_view) {});
      print_error("--mono-tracks writes files beside the output, and " + options.output_path +
                  " is a device or pipe; give -o a file name");
      return 4;
    }
    if (options.xml_path.empty() && !options.channel_diagram)
      print_warning(options.output_path +
                    " is a device or pipe: it is written directly, and no channel map XML "
                    "is written beside it (--xml names one)");
  }
  // Before anything is opened for writing: nothing a run writes may be its
  // input, and no two of its files may be one file. A standard stream
  // redirected from or to a file counts as that file.
  const bool writes = !options.probe && (!native_road || !options.channel_diagram);
  const std::string input_file = from_stdin ? regular_file_behind(STDIN_FILENO, "/dev/stdin") : options.input_path;
  if (!input_file.empty()) protect_input(input_file);
  if (writes &&
      (!check_distinct_files({{"input", input_file},
                              {to_stdout ? "standard output" : "output",
                               to_stdout ? regular_file_behind(STDOUT_FILENO, "/dev/stdout") : options.output_path},
                              {"channel map XML", channel_map_xml_target(options)}},
                             error) ||
       (!to_stdout && !check_output_place(options.output_path, error)))) {
    tools.finish([](std::string_view) {});
    print_error(error);
    return 4;
  }
  bool overlap = false;
  if (native_road) {
    std::vector<std::uint8_t> head;
    if (input) {
      overlap = read_source_prefix(*input, 512, head, error) && !needs_external_decode(head.data(), head.size(), "");
    } else {
      overlap = !read_file_prefix(options.input_path, 512, head, error) ||
                !needs_external_decode(head.data(), head.size(), options.input_path);
    }
  }
  if (!overlap && !tools_ready()) return 1;

  if (options.probe) {
    if (!native_road) return run_codec_probe_road(options, input.get());
    options.verbose = true;
    return finish_road(run_native_road(options, tools_ready, std::move(input)));
  }
  if (native_road) return finish_road(run_native_road(options, tools_ready, std::move(input)));
  return finish_road(run_codec_decode_road(options, input.get()));
}

}  // namespace arok
