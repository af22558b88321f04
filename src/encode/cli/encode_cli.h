// arok3d-encode: writes streams of the formats arok3d-decode reads, from a
// source WAV or from a built-in demo signal. One file per command.
#pragma once

#include <string>
#include <vector>

namespace arok::encode_cli {

// A command's arguments start after its name. Returns the exit code:
// 0 success, 1 usage error, 2 input error, 3 encoding error, 4 output error.
using CommandMain = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* summary;
  CommandMain main;
};

// "carrier": hides the immersive layout in the low bits of a bed layout.
int carrier_command(const std::vector<std::string>& args);
void print_carrier_usage();

// Writes "arok3d-encode: " + text + newline to standard error.
void print_message(const std::string& text);

}  // namespace arok::encode_cli
