// Command-line parsing, usage text and the values derived from several options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/options.h"

namespace arok {

// Parses argv[1..argc-1] (UTF-8) into `options`. Returns true on success, also
// when it stopped early at -h/--help/--version. On failure the one message has
// already been written to standard error.
[[nodiscard]] bool parse_options(int argc, const char* const* argv, Options& options);
// Same, but the failure message (without newline) goes to `message` instead.
[[nodiscard]] bool parse_options(int argc, const char* const* argv, Options& options, std::string& message);

// The usage text, with colour marks when `colour`.
std::string usage_text(bool colour);
// Writes the usage text to standard error (colour by the console rule).
void print_usage();

// <input stem>_decoded[_binaural].<wav|flac|w64> beside the input.
std::string default_output_path(const Options& options);

// "flac", "w64" or "wav": the explicit --output-format, else the output
// path's extension.
std::string effective_output_format(const Options& options);

// Where the channel map XML goes: --xml FILE, else beside a file output;
// empty (no sidecar) for standard output without --xml.
std::string channel_map_xml_target(const Options& options);

// The output as messages name it: its path, or "standard output".
std::string output_display_name(const Options& options);

// Standard unsigned-long / float conversions of an option value; on failure
// "Invalid number for <name>" is written to standard error.
[[nodiscard]] bool parse_unsigned_option(std::string_view text, std::uint32_t& out, std::string_view name);
[[nodiscard]] bool parse_float_option(std::string_view text, float& out, std::string_view name);
// Conversions only: no message. `used`, when given, receives how many
// characters of `text` the number took (the option parser refuses a value
// with anything after its number).
[[nodiscard]] bool convert_unsigned(std::string_view text, std::uint32_t& out, std::size_t* used = nullptr);
[[nodiscard]] bool convert_float(std::string_view text, float& out, std::size_t* used = nullptr);

}  // namespace arok
