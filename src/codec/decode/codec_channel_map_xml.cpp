/*
 * Builds the channel-mapping XML sidecar for a decoded codec stream and writes it to disk.
 * format_codec_channel_map_xml checks the map, then fills the root element: the layout text comes
 * from codec_source_layout_text and the mask from the map's channel ids. It then adds one channel
 * element per output channel, or two fixed binaural ones. write_codec_channel_map_xml formats the
 * document and hands it to write_xml_document.
 */
#include "codec/decode/codec_channel_map_xml.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "codec/container/mp4_track_reader.h"
#include "io/channel_map_xml.h"

namespace arok {

namespace {

// Gives lowercase hex with no prefix or leading zeros, so 0x7FBF becomes "7fbf"; the buffer holds
// the at most eight digits of a 32-bit value plus the terminator.
std::string hex_lower(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

// Returns ` name="value"` with a leading space. The value is not escaped here, so callers escape
// any text that may hold markup.
std::string attribute(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

// Sets bit `id` for each channel id, so ids 0, 1 and 2 give 0x7. Ids above 31 do not fit a 32-bit
// mask and are dropped, and a duplicate id sets the same bit again.
std::uint32_t source_mask_of(const OutputChannelMap& map) {
  std::uint32_t mask = 0;
  for (std::uint32_t id : map.channel_ids)
    if (id <= 31) mask |= std::uint32_t{1} << id;
  return mask;
}

// The common layout implied by a sample entry's channel count; empty for other counts such as 1, 5
// or 12.
std::string_view carrier_name(std::uint32_t channels) {
  switch (channels) {
    case 2: return "2.0";
    case 3: return "2.1";
    case 4: return "4.0";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return "";
  }
}

}  // namespace

std::string codec_channel_map_xml_path(const std::string& output_path) { return channel_map_xml_path(output_path); }

std::string escape_xml_text(std::string_view text) { return xml_escape(text); }

std::string codec_source_layout_text(const OutputChannelMap& map, const CodecChannelMapXmlInput& input) {
  // Without a declared layout name, the name comes from the mask of the map's own channels.
  std::string name = input.source_layout_name.empty() ? std::string(declared_layout_name(source_mask_of(map)))
                                                      : input.source_layout_name;
  // A custom layout is named by its channel count, e.g. "10ch". Binaural output with an empty map
  // uses the sample entry's count instead.
  if (name == "custom") {
    const std::uint32_t count = (input.binaural && map.channel_count == 0) ? input.source_channel_count
                                                                           : map.channel_count;
    name = std::to_string(count) + "ch";
  }
  const std::string_view carrier = carrier_name(input.source_channel_count);
  // A carrier that names a different layout prefixes it: 8 channels with "6ch" give "7.1 embedded
  // 6ch". A matching name is returned alone.
  if (!carrier.empty() && carrier != name) return std::string(carrier) + " embedded " + name;
  return name;
}

bool format_codec_channel_map_xml(const CodecChannelMapXmlInput& input, const OutputChannelMap& map,
                                  std::string& document, std::string& error) {
  // Non-binaural output needs one id and one stream per channel, because the loop below indexes
  // both vectors up to channel_count.
  if (!input.binaural &&
      (map.channel_ids.size() != map.channel_count || map.stream_of_channel.size() != map.channel_count)) {
    error = "ArokCX output mapping is incomplete";
    return false;
  }
  const std::uint32_t source_rate = input.source_sample_rate == 0 ? input.sample_rate : input.source_sample_rate;
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d += "<channelMapping";
  d += attribute("audioFile", escape_xml_text(sidecar_file_name(input.output_path, true)));
  d += attribute("sourceFile", escape_xml_text(sidecar_file_name(input.input_path, false)));
  d += attribute("decoder", "ArokCX");
  d += attribute("audioCoding", input.audio_coding);
  d += attribute("sampleRate", std::to_string(input.sample_rate));
  d += attribute("sourceSampleRate", std::to_string(source_rate));
  d += attribute("sourceLayout", escape_xml_text(codec_source_layout_text(map, input)));
  d += attribute("sourceLayoutMask", "0x" + hex_lower(source_mask_of(map)));
  d += attribute("bitsPerSample", std::to_string(input.bits_per_sample));
  if (input.bits_per_sample == 32) d += attribute("sampleFormat", "float");  // 32 bits: IEEE float only
  // Binaural output always declares two channels, whatever the map holds.
  d += attribute("channelCount", std::to_string(input.binaural ? 2u : unsigned{map.channel_count}));
  // Appended unescaped and without a separator, so these attributes need their own leading space.
  d += input.extra_attributes;
  d += ">\n";
  if (input.binaural) {
    d += "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"binaural_renderer\"/>\n";
    d += "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"binaural_renderer\"/>\n";
  } else {
    for (std::size_t i = 0; i < map.channel_count; ++i) {
      d += "  <channel";
      d += attribute("index", std::to_string(i));
      d += attribute("number", std::to_string(i + 1));
      d += attribute("slot", std::to_string(map.channel_ids[i]));
      d += attribute("name", codec_channel_name(map.channel_ids[i]));
      d += attribute("source", "native_korocx");
      d += attribute("audioStream", std::to_string(map.stream_of_channel[i]));
      d += "/>\n";
    }
  }
  d += "</channelMapping>\n";
  document = std::move(d);
  return true;
}

bool write_codec_channel_map_xml(const CodecChannelMapXmlInput& input, const OutputChannelMap& map,
                                 std::string& error) {
  std::string document;
  if (!format_codec_channel_map_xml(input, map, document, error)) return false;
  // xml_path is the name shown in messages, while write_path, when set, is where the bytes
  // actually go.
  const std::string path = !input.xml_path.empty() ? input.xml_path : codec_channel_map_xml_path(input.output_path);
  return write_xml_document(input.write_path.empty() ? path : input.write_path, path, document, error);
}

}  // namespace arok
