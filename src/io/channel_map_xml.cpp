/*
 * Builds the channel-mapping sidecar as one string and writes it to disk. format_channel_map_xml
 * emits a root element describing files, rates and layout, then one channel element per output
 * channel, whose origin source_attributes picks from the input's masks in a fixed priority order.
 * Every file name and layout string passes through xml_escape, which validates UTF-8 so that
 * arbitrary bytes still yield well-formed XML. write_channel_map_xml resolves the target and the
 * name shown in messages, and write_xml_document writes through the descriptor that
 * output_descriptor returns.
 */
#include "io/channel_map_xml.h"

#include "io/output_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "layout/layouts.h"

namespace arok {

namespace {

// Going through u8string makes the path take the bytes as UTF-8 rather than in the narrow native
// encoding.
std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string file_name_of(const std::string& path) { return utf8_of(fs_path(path).filename()); }

// Lower-case hex with no prefix or padding: a mask of 63 gives "3f". Sixteen bytes hold the at
// most eight digits of any 32-bit value.
std::string hex_lower(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

// Appends ` name="value"` with the value unchanged; callers escape any value not drawn from a
// fixed set of literals.
void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

// Routing entries hold a slot only in [0, kSpeakerChannelCount); -1 marks none.
bool is_slot(std::int32_t v) { return v >= 0 && v < static_cast<std::int32_t>(kSpeakerChannelCount); }

std::string_view native_note(std::uint32_t k) {
  switch (k) {
    case C: return "codec reconstructed center";
    case LFE:
    case LFE2: return "codec reconstructed LFE";
    case LS:
    case RS:
    case CS:
    case LB:
    case RB:
    case BL:
    case BR:
    case BC:
    case BLS:
    case BRS: return "codec reconstructed surround";
    case HL:
    case HR:
    case HC:
    case T:
    case HLS:
    case HRS:
    case HCS:
    case HLB:
    case HRB: return "codec dematrix height";
    default: return "codec reconstructed channel";
  }
}

// The attributes after name/slot for output position with channel k (k is
// kSpeakerChannelCount or above for a position without a speaker slot, which
// belongs to no mask).
void source_attributes(std::string& out, const ChannelMapXmlInput& in, std::uint32_t k) {
  // A binaural output labels every channel, slot or not, as coming from the renderer and ignores
  // the masks.
  if (in.binaural) {
    attribute(out, "source", "binaural_renderer");
    return;
  }
  // Order decides overlaps: a channel present in the input is reported as carrier (dematrix source
  // or pass-through) even when the native or upmix masks also hold it.
  const bool slot = k < kSpeakerChannelCount;
  const bool in_input = slot && mask_has(in.input_mask, k);
  if (in_input && mask_has(in.dematrix_sources, k)) {
    attribute(out, "source", "carrier_dematrix");
    // dematrixHeight appears only when bed_to names a real slot; the note is written either way.
    if (is_slot(in.bed_to[k])) attribute(out, "dematrixHeight", speaker_name(static_cast<std::uint32_t>(in.bed_to[k])));
    attribute(out, "note", "bed recovered by dematrix");
  } else if (in_input) {
    attribute(out, "source", "carrier_passthrough");
  } else if (slot && mask_has(in.native_mask, k)) {
    attribute(out, "source", "native_koro");
    if (is_slot(in.height_from[k]))
      attribute(out, "dematrixFrom", speaker_name(static_cast<std::uint32_t>(in.height_from[k])));
    attribute(out, "note", native_note(k));
  } else if (slot && mask_has(in.koromatic_mask, k)) {
    attribute(out, "source", "koromatic");
    attribute(out, "note", "XinN upmix from decoded bed");
  } else {
    attribute(out, "source", "unknown");
  }
}

}  // namespace

std::string sidecar_file_name(const std::string& path, bool output) {
  if (path == "-") return output ? "(standard output)" : "(standard input)";
  return file_name_of(path);
}

std::string channel_map_xml_path(const std::string& output_path) {
  std::filesystem::path p = fs_path(output_path);
  p.replace_extension(".xml");
  return utf8_of(p);
}

namespace {

// Length of the valid UTF-8 sequence at text[i] that encodes a character
// XML 1.0 allows, or 0.
std::size_t xml_char_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // ASCII below 0x20 is rejected; tab, LF and CR never get here because xml_escape handles them
  // first.
  if (b0 < 0x80) return b0 >= 0x20 ? 1 : 0;
  // 0xC0 and 0xC1 are excluded because they can only begin overlong two-byte forms. For C3 A9 the
  // loop gives cp = (0x03 << 6) | 0x29 = 0xE9, n = 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1Fu;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0Fu;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07u;
  else return 0;
  // A sequence cut off by the end of the text is invalid.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates, the two non-characters XML excludes, and
  // anything beyond the Unicode range.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // i advances by one for an escaped or replaced byte, or by the whole sequence length for a valid
  // character.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      // Kept as references: a parser would turn them into blanks in an
      // attribute value.
      case '\t':
        out += "&#9;";
        ++i;
        continue;
      case '\n':
        out += "&#10;";
        ++i;
        continue;
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      default: break;
    }
    // Replacement is per byte: a trailing E2 82 gives two U+FFFD, because the stray 0x82 is not a
    // lead byte either.
    const std::size_t n = xml_char_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER, one per bad byte
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string channel_map_source_layout(SpeakerMask source_layout_mask, SpeakerMask requested_mask, bool native_stream) {
  std::string requested(layout_name(requested_mask));
  // An empty layout_name means the mask has no name.
  if (requested.empty()) requested = "custom";
  const std::string source(layout_name(source_layout_mask));
  // Example: source "5.1", requested "7.1_4H", native stream → "5.1 embedded 7.1_4H".
  if (source.empty() || source == requested) return requested;
  return source + (native_stream ? " embedded " : " upmixed ") + requested;
}

std::string format_channel_map_xml(const ChannelMapXmlInput& in) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<channelMapping";
  attribute(out, "audioFile", xml_escape(sidecar_file_name(in.output_path, true)));
  attribute(out, "sourceFile", xml_escape(sidecar_file_name(in.input_path, false)));
  attribute(out, "sampleRate", std::to_string(in.sample_rate));
  attribute(out, "sourceSampleRate",
            std::to_string(in.source_sample_rate != 0 ? in.source_sample_rate : in.sample_rate));
  attribute(out, "sourceLayout",
            xml_escape(channel_map_source_layout(in.source_layout_mask, in.requested_mask, in.native_stream)));
  attribute(out, "sourceLayoutMask", "0x" + hex_lower(in.requested_mask));
  attribute(out, "bitsPerSample", std::to_string(in.bits_per_sample));
  // 32 bits are only ever written as IEEE float; integer files keep the
  // attributes they always had.
  if (in.bits_per_sample == 32) attribute(out, "sampleFormat", "float");
  attribute(out, "channelCount", std::to_string(in.channel_count));
  // Inserted verbatim, so its content must already start with a space and be escaped.
  out += in.extra_attributes;
  out += ">\n";
  // Elements follow channel_count, not output_order: with 8 channels and 6 entries, channels 6 and
  // 7 are named "ch6" and "ch7".
  for (std::uint32_t i = 0; i < in.channel_count; ++i) {
    out += "  <channel";
    attribute(out, "index", std::to_string(i));
    // Widened so that i + 1 cannot wrap.
    attribute(out, "number", std::to_string(static_cast<std::uint64_t>(i) + 1));
    // The sentinel makes source_attributes report "unknown" (or binaural) for a channel without a
    // slot.
    std::uint32_t k = kSpeakerChannelCount;  // no speaker slot
    if (i < in.output_order.size() && in.output_order[i] < kSpeakerChannelCount) {
      k = in.output_order[i];
      attribute(out, "slot", std::to_string(k));
      attribute(out, "name", speaker_name(k));
    } else {
      attribute(out, "name", "ch" + std::to_string(i));
    }
    source_attributes(out, in, k);
    out += "/>\n";
  }
  out += "</channelMapping>\n";
  return out;
}

bool write_xml_document(const std::string& write_path, const std::string& shown, const std::string& document,
                        std::string& error) {
  const int fd = output_descriptor(write_path, true);
  // fdopen takes ownership of fd; the descriptor is closed here only when fdopen failed.
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    error = "cannot open channel mapping XML " + shown + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Cleared so that an errno set by fwrite or fflush can be told apart, and captured before fclose
  // can overwrite it.
  errno = 0;
  const bool wrote = std::fwrite(document.data(), 1, document.size(), f) == document.size();
  const bool flushed = std::fflush(f) == 0 && std::ferror(f) == 0;
  const int cause = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !flushed || !closed) {
    // Prefers the write or flush cause, then fclose's errno, then a generic text.
    const int e = cause != 0 ? cause : errno;
    error = "failed to write channel mapping XML " + shown + ": " + (e != 0 ? std::strerror(e) : "write failed");
    return false;
  }
  return true;
}

bool write_channel_map_xml(const ChannelMapXmlInput& input, std::string& error) {
  // path is the name given in messages; write_path, when set, is where the bytes actually go, so a
  // staged file is still reported under the sidecar's final name.
  const std::string path = !input.xml_path.empty() ? input.xml_path : channel_map_xml_path(input.output_path);
  const std::string& target = input.write_path.empty() ? path : input.write_path;
  return write_xml_document(target, path, format_channel_map_xml(input), error);
}

}  // namespace arok
