// The parsed command line: one record per run, read by every stage.
#pragma once

#include <cstdint>
#include <string>

#include "layout/output_request.h"

namespace arok {

struct Options {
  std::string input_path;
  std::string output_path;    // defaulted after parsing unless probe/channel_diagram; "-" = standard output
  std::string xml_path;       // --xml: where the channel map XML goes (else beside a file output)
  bool output_named = false;  // -o was given (output_path is the user's, not made from the input's name)
  bool raw_input = false;
  bool verbose = false;  // also forced on for a native --probe
  bool quiet = false;    // -q: errors and warnings only
  bool mono_tracks = false;
  bool channel_diagram = false;
  bool binaural = false;
  bool restore_lfe = false;
  bool wav_standard = false;
  std::uint32_t clear_output_lsb = 0;  // 0 = off, else 1..8
  bool show_help = false;
  bool show_version = false;
  bool probe = false;
  std::uint32_t raw_sample_rate = 0;
  std::uint32_t raw_channels = 0;
  std::uint32_t block_size = 0;  // 0 = automatic
  std::uint32_t dsp_strength = 12;
  OutputLayoutRequest output_layout;  // automatic unless requested
  std::uint32_t output_bits = 24;     // 16, 24, or 32 for --output-bits f32 (IEEE float)
  bool dither = false;                // --dither: TPDF dither for 16-bit output
  bool loudness = false;              // --loudness: measure the written output
  std::string output_format;          // lower case: "", "wav", "flac" or "w64"
  float dsp_headroom_db = 0.0f;
  std::uint32_t room_preset = 0;
  std::uint32_t hrtf_preset = 0;
  std::uint32_t virtualizer_mode = 0;
};

}  // namespace arok
