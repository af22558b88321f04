// arok3d-encode <command> [options]: dispatches to one command.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "encode/cli/codec_mode.h"
#include "encode/cli/encode_cli.h"

namespace {

using arok::encode_cli::Command;

// Add further commands here (each lives in its own source file).
const Command kCommands[] = {
    {"carrier", "write a native carrier WAV (immersive layout hidden in a bed layout)",
     arok::encode_cli::carrier_command, arok::encode_cli::print_carrier_usage},
    {"codec", "write a lossless codec MP4 from a 24-bit WAV", arok::encode_cli::codec_command,
     arok::encode_cli::print_codec_usage},
};

// Lists each command in table order; the name is padded to ten columns so the summaries line up.
void print_usage() {
  std::fputs("Usage: arok3d-encode <command> [options]\n\nCommands:\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  %-10s %s\n", c.name, c.summary);
  std::fputs("\n'arok3d-encode <command> --help' describes a command's options.\n", stderr);
}

// --help: every command with its options.
void print_help() {
  // The general usage comes first, then each command's own options, each block after a blank line.
  print_usage();
  for (const Command& c : kCommands) {
    std::fputs("\n", stderr);
    c.usage();
  }
  std::fputs(
      "\nBoth commands read their source a piece at a time (memory does not grow\n"
      "with its length), show progress on a terminal, and write the output under a\n"
      "temporary name beside it, moved into place only when whole.\n"
      "Exit codes: 0 success, 1 usage, 2 input, 3 encoding, 4 output; 128+N on signal N.\n",
      stderr);
}

}  // namespace

// A missing command or an unknown name is a usage error (1); help returns 0 without running any
// command.
int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return 1;
  }
  // A null argv entry becomes an empty name, which matches no command and ends in the
  // unknown-command message.
  const std::string name = argv[1] != nullptr ? argv[1] : "";
  if (name == "-h" || name == "--help") {
    print_help();
    return 0;
  }
  // Handlers are installed only once a command may run, so plain help never needs them.
  arok::install_interrupt_handlers("arok3d-encode: interrupted; no output written");
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (const Command& c : kCommands) {
    // The first entry whose name matches runs, and its exit code is returned unchanged.
    if (name == c.name) return c.main(args);
  }
  arok::encode_cli::print_message("unknown command: " + name);
  print_usage();
  return 1;
}
