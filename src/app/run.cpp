#include "app/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/options_parse.h"
#include "app/roads.h"
#include "codec/container/mp4_track_reader.h"
#include "io/tool_bridge.h"
#include "io/wav_reader.h"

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

  print_banner();
  ExternalToolCheck tools;
  tools.start();
  auto tools_ready = [&tools] { return tools.finish([](std::string_view text) { print_error(text); }); };

  // An input the native road reads by itself (a WAV-family or raw file) is
  // opened and scanned while the tool check runs; its outcome is reported
  // only after the check, so what the user sees is unchanged. Anything that
  // may need ffmpeg waits for the check first.
  const bool native_road = options.raw_input || !is_codec_input(options.input_path);
  bool overlap = false;
  if (native_road) {
    std::vector<std::uint8_t> head;
    std::string error;
    overlap = !read_file_prefix(options.input_path, 512, head, error) ||
              !needs_external_decode(head.data(), head.size(), options.input_path);
  }
  if (!overlap && !tools_ready()) return 1;

  if (options.probe) {
    if (!native_road) return run_codec_probe_road(options);
    options.verbose = true;
    return run_native_road(options, tools_ready);
  }
  if (native_road) return run_native_road(options, tools_ready);
  return run_codec_decode_road(options);
}

}  // namespace arok
