// The channel-mapping XML written beside a decoded native stream: for every
// output channel, the loudspeaker it feeds and where its signal came from
// (carrier pass-through, a bed channel feeding the dematrix, the native
// dematrix, the upmixer, or the binaural renderer).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

// The name a sidecar gives the input (`output` false) or the audio file:
// the file name of `path`, or for "-" the stream it stands for, "(standard
// input)" or "(standard output)".
std::string sidecar_file_name(const std::string& path, bool output);

// Everything one sidecar describes. The routing arrays are indexed by
// speaker slot and hold a slot number, or -1 for none.
struct ChannelMapXmlInput {
  std::string input_path;
  std::string output_path;
  std::string write_path;                // where the file is written; empty: channel_map_xml_path(output_path)
  std::string xml_path;                  // the sidecar as the user knows it, for messages; empty: beside output_path
  std::uint32_t sample_rate = 0;         // of the written file
  std::uint32_t source_sample_rate = 0;  // before any resampling; 0: same as sample_rate
  std::uint32_t bits_per_sample = 0;
  std::uint32_t channel_count = 0;
  std::string extra_attributes;        // appended to the root element as they are (e.g. loudness figures)
  SpeakerMask requested_mask = 0;      // the layout the decoder produced
  SpeakerMask source_layout_mask = 0;  // carrier layout of a native stream, else the input mask
  std::vector<SpeakerChannel> output_order;
  SpeakerMask input_mask = 0;
  SpeakerMask native_mask = 0;
  SpeakerMask koromatic_mask = 0;
  SpeakerMask dematrix_sources = 0;
  std::array<std::int32_t, kSpeakerChannelCount> height_from{};  // height -> bed it is rebuilt from
  std::array<std::int32_t, kSpeakerChannelCount> bed_to{};       // bed -> height rebuilt from it
  bool binaural = false;
  bool native_stream = false;  // the input carried native metadata

  ChannelMapXmlInput() {
    height_from.fill(-1);
    bed_to.fill(-1);
  }
};

// The output path with its extension replaced by ".xml" (appended when it
// has none): out.wav -> out.xml, out -> out.xml, my.take.w64 -> my.take.xml.
std::string channel_map_xml_path(const std::string& output_path);

// "&", "<", ">", '"' and "'" become entities; tab, line feed and carriage
// return become character references; any other control character and every
// byte that is not part of valid UTF-8 becomes U+FFFD, so that a file name
// of any bytes still gives well-formed XML.
std::string xml_escape(std::string_view text);

// "5.1 embedded 7.1_4H", "5.1 upmixed 5.1_4H", or the requested layout's
// name ("custom" without one) when the source layout has no other name.
std::string channel_map_source_layout(SpeakerMask source_layout_mask, SpeakerMask requested_mask, bool native_stream);

// The whole document, LF line endings.
std::string format_channel_map_xml(const ChannelMapXmlInput& input);

// Writes the document to write_path, or channel_map_xml_path(output_path)
// when that is empty, replacing any existing file. Messages name the
// sidecar's final path. Messages: "cannot open channel mapping XML: <path>",
// "failed to write channel mapping XML: <path>".
[[nodiscard]] bool write_channel_map_xml(const ChannelMapXmlInput& input, std::string& error);

// Writes `document` to `write_path` (a staged file, through the descriptor
// that created it); failures name `shown` and the cause.
[[nodiscard]] bool write_xml_document(const std::string& write_path, const std::string& shown,
                                      const std::string& document, std::string& error);

}  // namespace arok
