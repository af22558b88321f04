// arok3d-encode: writes streams of the formats arok3d-decode reads, from a
// source WAV or from a built-in demo signal. One file per command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"

namespace arok::encode_cli {

// A command's arguments start after its name. Returns the exit code:
// 0 success, 1 usage error, 2 input error, 3 encoding error, 4 output error.
using CommandMain = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* summary;
  CommandMain main;
  void (*usage)();  // the command's options, on standard error
};

// "carrier": hides the immersive layout in the low bits of a bed layout.
int carrier_command(const std::vector<std::string>& args);
void print_carrier_usage();

// write_carrier at `depth`, or with depth 0 at the smallest depth (3..14)
// the writer accepts for these sources; `used` gets the depth written.
[[nodiscard]] bool write_carrier_at_depth(const std::vector<std::vector<std::int32_t>>& sources,
                                          CarrierWriterConfig config, std::uint32_t depth, CarrierWriterResult& result,
                                          std::uint32_t& used, std::string& error);
// The carrier as s24le bytes and the WAVE channel mask written with it.
void carrier_pcm(const CarrierWriterResult& result, std::vector<std::uint8_t>& pcm, std::uint32_t& wave_mask);
// True when the decoder, scanning these bytes, assigns every carrier channel
// to the slot the writer put there; otherwise an explanation.
[[nodiscard]] bool check_carrier_declaration(const CarrierWriterResult& result, const std::vector<std::uint8_t>& pcm,
                                             std::uint32_t wave_mask, std::string& error);

// Writes "arok3d-encode: " + text + newline to standard error.
void print_message(const std::string& text);

}  // namespace arok::encode_cli
