/*
 * Turns the text of an output-layout option into an OutputLayoutRequest and holds the acceptance
 * tests and error texts of the two decoder roads. parse_output_layout tries a layout name first,
 * then a number read by parse_unsigned_auto, and sorts numbers into masks or legacy counts through
 * legacy_layout_for_count. The codec road checks masks against the ordered kClosestRules table
 * through closest_supported_layout. The native road limits masks to kNativeMaxOutputLayout and
 * lets can_expand_layout decide upmixes. The message builders share describe_layout for their
 * wording.
 */
#include "layout/output_request.h"

#include <array>
#include <cstdint>
#include <optional>

#include "layout/layouts.h"

namespace arok {
namespace {

// Parses an unsigned number the way C's automatic base does ("0x" hex,
// leading "0" octal, else decimal), requiring the whole text to be digits.
// Signs and blanks are not part of the syntax; 64-bit overflow fails.
std::optional<std::uint64_t> parse_unsigned_auto(std::string_view text) {
  // An empty text fails here; parse_output_layout never passes one, since it has already taken
  // empty text as automatic.
  if (text.empty()) return std::nullopt;
  unsigned base = 10;
  std::size_t pos = 0;
  // Requiring more than two characters sends a bare "0x" to the octal branch, where the 'x' then
  // fails. A lone "0" stays decimal and reads as 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    pos = 1;
  }
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters pass the character tests in every base, so this is what rejects 'a' in decimal or
    // '8' in octal.
    if (digit >= base) return std::nullopt;
    // Checks value * base + digit <= UINT64_MAX before computing it; e.g. in base 10 with digit 5,
    // value may be at most 1844674407370955161.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// One entry of kClosestRules: a mask that holds every bit of required maps to result.
struct ClosestRule {
  SpeakerMask required;
  SpeakerMask result;
};

// Searched in order and the first match wins, so a mask meeting several rules gets the earliest
// one's result. E.g. 0x7 fails every rule until {0x7, 0x7}, and 0x3 fails every rule until {0x3,
// 0x3}.
constexpr std::array<ClosestRule, 16> kClosestRules = {{
    {0x7FB7, 0x7FBF},
    {0x67B7, 0x67BF},
    {0x7E37, 0x7E3F},
    {0x7637, 0x763F},
    {0x6637, 0x663F},
    {0x6633, 0x6633},
    {0x633, 0x633},
    {0x1B7, 0x1BF},
    {0x77, 0x7F},
    {0x37, 0x37},
    {0x47, 0x47},
    {0x603, 0x603},
    {0x33, 0x33},
    {0x7, 0x7},
    {0x3, 0x3},
    {0x4, 0x4},
}};

// Bit 30 alone is a layout the codec road's renderer accepts as is.
constexpr SpeakerMask kRendererPassThroughBit = 0x40000000;

// Builds the digits least significant first by inserting each at the front, so 0x7FFF yields
// "7fff". Zero needs its own case because the loop would not run.
std::string hex_lower(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  }
  return out;
}

}  // namespace

// The table is indexed by the count itself, so slot 0 is never returned; e.g. count 2 gives 0x3
// and count 14 gives 0x7FBF.
SpeakerMask legacy_layout_for_count(std::int64_t count) {
  static constexpr std::array<SpeakerMask, 15> kByCount = {0,     0x1,    0x3,    0xB,    0x33,   0x3B,   0x3F,  0x7F,
                                                           0x1BF, 0x6637, 0x663F, 0x763F, 0x67BF, 0x77BF, 0x7FBF};
  if (count < 1 || count > 14) return 0;
  return kByCount[static_cast<std::size_t>(count)];
}

bool parse_output_layout(std::string_view text, OutputLayoutRequest& request, std::string& error) {
  // Resetting first means no field of a previous parse survives, whichever path returns.
  request = OutputLayoutRequest{};
  request.text = std::string(text);
  // These three texts mean automatic: explicit_request and resolved both stay false.
  if (text.empty() || text == "0" || text == "auto") return true;
  request.explicit_request = true;

  SpeakerMask named = 0;
  // A name wins over a numeric reading of the same text.
  if (layout_from_name(text, named)) {
    request.mask = named;
    request.resolved = true;
    request.channel_count = static_cast<std::int32_t>(channel_count_of(named));
    return true;
  }

  const std::optional<std::uint64_t> value = parse_unsigned_auto(text);
  if (!value) {
    error = "unrecognized output layout \"" + std::string(text) +
            "\" (use layout name, 0x mask, or legacy channel count 1..14)";
    return false;
  }
  if (*value > UINT32_MAX) {
    error = "output layout value out of range (uint32 mask expected)";
    return false;
  }

  // Hex input is always a mask, so "0x6" is mask 0x6 while "6" is a legacy count.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // Decimal or octal values above 14 are masks too; e.g. "15" gives mask 0xF with channel_count 4.
  // A zero value such as "00" or "0x0" drops back to automatic.
  if (hex || *value == 0 || *value > 14) {
    request.mask = static_cast<SpeakerMask>(*value);
    if (request.mask != 0) {
      request.resolved = true;
      request.channel_count = static_cast<std::int32_t>(channel_count_of(request.mask));
    } else {
      request.explicit_request = false;
    }
    return true;
  }

  // Only 1..14 gets here. E.g. "010" is octal 8, giving channel_count 8 and mask 0x1BF.
  // channel_count keeps the typed count, not the mask's bit count.
  request.legacy_count = true;
  request.channel_count = static_cast<std::int32_t>(*value);
  request.mask = legacy_layout_for_count(static_cast<std::int64_t>(*value));
  request.resolved = true;
  return true;
}

// Returns the result of the first rule whose required bits are all in mask; bits of mask outside
// the rule's result are dropped.
SpeakerMask closest_supported_layout(SpeakerMask mask) {
  for (const ClosestRule& rule : kClosestRules) {
    if ((mask & rule.required) == rule.required) return rule.result;
  }
  // No rule matched: bit 30 survives alone, and anything else becomes 0.
  return mask & kRendererPassThroughBit;
}

// A mask is supported only when it is its own closest layout. E.g. 0x7FBF maps to itself and
// passes, but 0x7FB7 maps to 0x7FBF and fails. 0x40000000 meets no rule and passes through.
bool is_supported_layout(SpeakerMask mask) { return mask != 0 && closest_supported_layout(mask) == mask; }

std::string invalid_layout_message(SpeakerMask mask) {
  std::string out = "KoroCX: invalid output layout " + describe_layout(mask) +
                    "; not in ObjectRenderer API-supported CICP set (see "
                    "speaker_layout::get_api_supported_layout_cicp)";
  const SpeakerMask closest = closest_supported_layout(mask);
  // The hint is left out when nothing is close or when the closest layout is mask itself.
  if (closest != 0 && closest != mask) out += "; closest supported is " + describe_layout(closest);
  return out;
}

std::string remap_refused_message(SpeakerMask stream_mask, SpeakerMask requested_mask) {
  return "KoroCX: remapping stream layout " + describe_layout(stream_mask) + " to " + describe_layout(requested_mask) +
         " is not supported; omit --dsp-output-channels/--dsp-output-layout or request the stream layout "
         "exactly";
}

bool is_native_output_mask(SpeakerMask mask) { return mask != 0 && mask <= kNativeMaxOutputLayout; }

bool can_expand_layout(SpeakerMask stream_mask, SpeakerMask requested_mask) {
  const SpeakerMask x = stream_mask;
  const SpeakerMask a = requested_mask;
  // Equal layouts need no expansion and count as false.
  if (!is_native_output_mask(x) || !is_native_output_mask(a) || x == a) return false;
  // Every stream speaker must stay in the request; an expansion never drops a channel.
  if ((x & ~a) != 0) return false;
  if (layout_name(x).empty() || layout_name(a).empty()) return false;

  constexpr SpeakerMask kFront = speaker_bit(FL) | speaker_bit(FR);
  constexpr SpeakerMask kSurround = speaker_bit(LS) | speaker_bit(RS);
  // The stream's bed decides which speakers may be added: both the front and surround pairs, the
  // front pair only, or neither.
  SpeakerMask extras = 0xC;  // bed class 0: C, LFE
  if ((x & (kFront | kSurround)) == (kFront | kSurround)) {
    extras = 0x7E0C;  // C, LFE, HL, HR, HC, T, HLS, HRS
  } else if ((x & kFront) == kFront) {
    extras = 0x663C;  // C, LFE, LS, RS, HL, HR, HLS, HRS
  }
  // E.g. stream 0x3 (front pair only) and request 0x3F: 0x3F & ~(0x3 | 0x663C) is 0, so the result
  // is true when both masks have names.
  return (a & ~(x | extras)) == 0;
}

std::string native_layout_message(SpeakerMask requested_mask, SpeakerMask stream_mask, std::uint32_t input_channels) {
  // Plain PCM with no layout request used to read "custom (0x0, 0 ch); exceeds ... 0x7fff", which
  // tells the user nothing true: the input simply has no carrier and upmixing is opt-in.
  if (requested_mask == 0 && stream_mask == 0 && input_channels != 0) {
    return "Codec-v3: no output layout requested for this " + std::to_string(input_channels) +
           "-channel input, which holds no native carrier; plain PCM is upmixed only on request: "
           "--dsp-output-channels 5.1 (2 or 3 input channels), 5.1_4H (2 to 6) or 7.1_4H (8); --binaural renders "
           "the input's own layout";
  }
  std::string out = "Codec-v3: invalid output layout " + describe_layout(requested_mask);
  // Tested before stream_mask, so an out-of-range request reports the limit even when a stream
  // layout is known.
  if (requested_mask == 0 || requested_mask > kNativeMaxOutputLayout) {
    out += "; exceeds KCV3 max_allowed_output_layout 0x" + hex_lower(kNativeMaxOutputLayout) +
           " (bits above channel 14 are not allowed)";
  } else if (stream_mask != 0) {
    out += "; stream encodes " + describe_layout(stream_mask) +
           " \u2014 dematrix cannot expand to a different bed/height set";
  } else if (input_channels != 0) {
    out += "; not supported for this " + std::to_string(input_channels) +
           "-channel input (legacy upmix: 6=5.1, 10=5.1_4H, 12=7.1_4H)";
  }
  return out;
}

}  // namespace arok
