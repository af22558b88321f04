// arok3d-encode <command> [options]: dispatches to one command.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encode/cli/codec_mode.h"
#include "encode/cli/encode_cli.h"

namespace {

using arok::encode_cli::Command;

// Add further commands here (each lives in its own source file).
const Command kCommands[] = {
    {"carrier", "write a native carrier WAV (immersive layout hidden in a bed layout)",
     arok::encode_cli::carrier_command},
    {"codec", "write a lossless codec MP4 from a 24-bit WAV", arok::encode_cli::codec_command},
};

void print_usage() {
  std::fputs("Usage: arok3d-encode <command> [options]\n\nCommands:\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  %-10s %s\n", c.name, c.summary);
  std::fputs("\n'arok3d-encode <command> --help' describes a command's options.\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return 1;
  }
  const std::string name = argv[1] != nullptr ? argv[1] : "";
  if (name == "-h" || name == "--help") {
    print_usage();
    return 0;
  }
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (const Command& c : kCommands) {
    if (name == c.name) return c.main(args);
  }
  arok::encode_cli::print_message("unknown command: " + name);
  print_usage();
  return 1;
}
