/*
 * Parses a channel-map sidecar text into channel records and converts packed little-endian PCM
 * into int32 or float samples. The sidecar scan is substring-based rather than a full XML parse:
 * each "<channel " up to the next "/>" is one element, and attributes are found by searching for `
 * name="`. Sample conversion handles 2-byte samples, and every other width is read as 3 bytes.
 */
#include "api/api_support.h"

#include <charconv>

namespace arok {

namespace {

// The value of attribute `name` inside one element's text.
bool attribute(std::string_view element, std::string_view name, std::string& value) {
  // The leading space keeps "name" from matching inside "filename". A value ends at its first
  // double quote.
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = element.find(key);
  if (at == std::string_view::npos) return false;
  const std::size_t begin = at + key.size();
  const std::size_t end = element.find('"', begin);
  if (end == std::string_view::npos) return false;
  value.assign(element.substr(begin, end - begin));
  return true;
}

inline std::int32_t sample_at(const std::uint8_t* p, unsigned bytes) {
  // The int16_t cast supplies the sign, so bytes 00 80 give -32768.
  if (bytes == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  const std::uint32_t u = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  // Bytes FF FF 7F give 8388607; bytes 00 00 80 give -8388608.
  return static_cast<std::int32_t>(u << 8) >> 8;
}

}  // namespace

bool parse_sidecar_channels(std::string_view document, std::vector<SidecarChannel>& channels, std::string& error) {
  channels.clear();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = document.find("<channel ", pos);
    if (at == std::string_view::npos) break;
    // A "<channel " with no later "/>" fails the whole parse.
    const std::size_t end = document.find("/>", at);
    if (end == std::string_view::npos) {
      error = "channel map: unterminated channel element";
      return false;
    }
    const std::string_view element = document.substr(at, end - at);
    SidecarChannel c;
    std::string slot;
    if (!attribute(element, "name", c.name) || !attribute(element, "source", c.source)) {
      error = "channel map: channel element without name or source";
      return false;
    }
    if (attribute(element, "slot", slot)) {
      std::uint32_t v = 0;
      const auto r = std::from_chars(slot.data(), slot.data() + slot.size(), v);
      // The whole value must be consumed, so "12a", an empty value or "-1" is refused. Without a
      // slot attribute, c.slot keeps its default.
      if (r.ec != std::errc() || r.ptr != slot.data() + slot.size()) {
        error = "channel map: slot is not a number";
        return false;
      }
      c.slot = v;
    }
    channels.push_back(std::move(c));
    // The search resumes at this element's closer, so each element is read once.
    pos = end;
  }
  if (channels.empty()) {
    error = "channel map: no channels";
    return false;
  }
  return true;
}

void convert_samples(const std::uint8_t* in, std::size_t samples, unsigned bytes, std::int32_t* out) {
  for (std::size_t i = 0; i < samples; ++i) out[i] = sample_at(in + i * bytes, bytes);
}

void convert_samples(const std::uint8_t* in, std::size_t samples, unsigned bytes, float* out) {
  // Dividing by 2^(bits-1) maps samples into -1.0 up to just below 1.0.
  const float scale = bytes == 2 ? 1.0f / 32768.0f : 1.0f / 8388608.0f;
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(sample_at(in + i * bytes, bytes)) * scale;
}

}  // namespace arok
