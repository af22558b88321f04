// The channel-mapping XML written beside a decoded codec stream: where every
// output channel sits and which decoded audio stream fed it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/decode/codec_decoder.h"

namespace arok {

struct CodecChannelMapXmlInput {
  std::string output_path;               // the decoded audio file
  std::string write_path;                // where the sidecar is written; empty: next to output_path
  std::string xml_path;                  // the sidecar as the user knows it, for messages; empty: next to output_path
  std::string input_path;                // the MP4 file
  std::uint32_t sample_rate = 0;         // of the written file
  std::uint32_t source_sample_rate = 0;  // of the track; 0: same as sample_rate
  std::uint32_t bits_per_sample = 24;    // of the written file
  std::string audio_coding;              // "lossless", "transparent_near_lossless", "mixed", "unknown"
  bool binaural = false;
  std::uint32_t source_channel_count = 0;  // channels of the sample entry
  std::string source_layout_name;          // declared layout's name; empty without one
  std::string extra_attributes;            // appended to the root element as they are
};

// output path with its extension replaced by ".xml" (appended without one),
// the same rule as the native road's channel map.
std::string codec_channel_map_xml_path(const std::string& output_path);

// The native map's escaping (xml_escape): entities, character references
// for tab/LF/CR, U+FFFD for control characters and invalid UTF-8.
std::string escape_xml_text(std::string_view text);

// The sourceLayout text for a map and the track's figures.
std::string codec_source_layout_text(const OutputChannelMap& map, const CodecChannelMapXmlInput& input);

// The whole document.
[[nodiscard]] bool format_codec_channel_map_xml(const CodecChannelMapXmlInput& input, const OutputChannelMap& map,
                                                std::string& document, std::string& error);

// Writes the document next to the output file. Messages: "ArokCX output
// mapping is incomplete", "cannot open channel mapping XML: <path>",
// "failed to write channel mapping XML: <path>".
[[nodiscard]] bool write_codec_channel_map_xml(const CodecChannelMapXmlInput& input, const OutputChannelMap& map,
                                               std::string& error);

}  // namespace arok
