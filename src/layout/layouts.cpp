/*
 * Maps channel layout masks to names and back, and derives the carrier facts of a decoded layout.
 * User text is normalised, then matched first against the alias table and then against each named
 * layout's normalised name. layout_name and describe_layout go the other way, from a mask to its
 * name. derive_layout_info reads three constant tables in turn: the three-channel-mix list, the
 * decoded-to-carrier table, and the closest layout without that mix. No state is kept between
 * calls.
 */
#include "layout/layouts.h"

#include <array>
#include <cstdio>

namespace arok {
namespace {

// layout_name scans this table in order and takes the first row with an equal mask. Names keep
// their display case and are normalised only when they are matched against user text.
constexpr std::array<NamedLayout, 75> kNamedLayouts = {{
    {"2.0", 0x3},
    {"1.0", 0x4},
    {"3.0", 0x7},
    {"0.1", 0x8},
    {"2.1", 0xB},
    {"1.1", 0xC},
    {"3.1", 0xF},
    {"4.0", 0x33},
    {"5.0", 0x37},
    {"4.1", 0x3B},
    {"5.1", 0x3F},
    {"LCRS", 0x47},
    {"6.0", 0x77},
    {"6.1", 0x7F},
    {"7.0_no_C", 0x1B3},
    {"7.0", 0x1B7},
    {"7.1_no_C", 0x1BB},
    {"7.1", 0x1BF},
    {"2.0_2H", 0x603},
    {"3.0_2H", 0x607},
    {"2.1_2H", 0x60B},
    {"3.1_2H", 0x60F},
    {"4.0_2H", 0x633},
    {"5.0_2H", 0x637},
    {"4.1_2H", 0x63B},
    {"5.1_2H", 0x63F},
    {"7.0_2H_no_C", 0x7B3},
    {"7.0_2H", 0x7B7},
    {"7.1_2H_no_C", 0x7BB},
    {"7.1_2H", 0x7BF},
    {"3.0_3H", 0xE07},
    {"3.1_3H", 0xE0F},
    {"4.0_4H", 0x6633},
    {"5.0_4H", 0x6637},
    {"4.1_4H", 0x663B},
    {"5.1_4H", 0x663F},
    {"7.0_4H_no_C", 0x67B3},
    {"7.0_4H", 0x67B7},
    {"7.1_4H_no_C", 0x67BB},
    {"7.1_4H", 0x67BF},
    {"4.0_5H", 0x6E33},
    {"5.0_5H", 0x6E37},
    {"4.1_5H", 0x6E3B},
    {"5.1_5H", 0x6E3F},
    {"7.0_5H_no_C", 0x6FB3},
    {"7.0_5H", 0x6FB7},
    {"7.1_5H_no_C", 0x6FBB},
    {"7.1_5H", 0x6FBF},
    {"4.0_4H_1T", 0x7633},
    {"5.0_4H_1T", 0x7637},
    {"4.1_4H_1T", 0x763B},
    {"5.1_4H_1T", 0x763F},
    {"7.0_4H_1T_no_C", 0x77B3},
    {"7.0_4H_1T", 0x77B7},
    {"7.1_4H_1T_no_C", 0x77BB},
    {"7.1_4H_1T", 0x77BF},
    {"4.0_5H_1T", 0x7E33},
    {"5.0_5H_1T", 0x7E37},
    {"4.1_5H_1T", 0x7E3B},
    {"5.1_5H_1T", 0x7E3F},
    {"7.0_5H_1T_no_C", 0x7FB3},
    {"7.0_5H_1T", 0x7FB7},
    {"7.1_5H_1T_no_C", 0x7FBB},
    {"7.1_5H_1T", 0x7FBF},
    {"5.1_4H_2T", 0x3000663F},
    {"7.1_4H_2T", 0x300067BF},
    {"5.1_5H_2T", 0x30006E3F},
    {"7.1_5H_2T", 0x30006FBF},
    {"9.1_4H_2T", 0x3C0067BF},
    {"9.1_5H_2T", 0x3C006FBF},
    {"NHK_22.2", 0xFFFFFF},
    {"NHK_22.0", 0xEFFFF7},
    {"Cube", 0x3606600},
    {"TestMix2.0", 0x804},
    {"TestMix3.0", 0x1804},
}};

// These are compared verbatim with the normalised key, so each alias must be written as
// normalize_layout_name would produce it: "7.1.4" becomes "7.1_4". Several aliases share a mask,
// such as "8.0" and "koro8.0" for 0x6633.
constexpr std::array<LayoutAlias, 41> kAliases = {{
    {"2.0", 0x3},          {"stereo", 0x3},       {"1.0", 0x4},          {"mono", 0x4},        {"3.0", 0x7},
    {"0.1", 0x8},          {"2.1", 0xB},          {"1.1", 0xC},          {"3.1", 0xF},         {"4.0", 0x33},
    {"5.0", 0x37},         {"4.1", 0x3B},         {"5.1", 0x3F},         {"lcrs", 0x47},       {"6.0", 0x77},
    {"6.1", 0x7F},         {"7.0", 0x1B7},        {"7.1", 0x1BF},        {"2.0_2h", 0x603},    {"4.0_2h", 0x633},
    {"5.1_2h", 0x63F},     {"7.1_2h", 0x7BF},     {"4.0_4h", 0x6633},    {"8.0", 0x6633},      {"koro8.0", 0x6633},
    {"5.0_4h", 0x6637},    {"5.1_4h", 0x663F},    {"5.1_4", 0x663F},     {"9.1", 0x663F},      {"koro9.1", 0x663F},
    {"7.1_4h", 0x67BF},    {"7.1_4", 0x67BF},     {"11.1", 0x67BF},      {"koro11.1", 0x67BF}, {"5.1_4h_1t", 0x763F},
    {"7.1_4h_1t", 0x77BF}, {"5.1_5h_1t", 0x7E3F}, {"7.1_5h_1t", 0x7FBF}, {"7.1_5", 0x7FBF},    {"13.1", 0x7FBF},
    {"koro13.1", 0x7FBF},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only, so the result does not depend on the locale.
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decoded layouts whose carrier needs the three-channel mix.
constexpr std::array<SpeakerMask, 13> kMix3Layouts = {0x37,   0x3F,   0x47,   0x633,  0x1804, 0x7637, 0x763F,
                                                      0x77B7, 0x77BF, 0x7E37, 0x7E3F, 0x7FB7, 0x7FBF};

// Shared by two tables: in kClosestWithoutMix3 the second field holds the closest decoded layout
// rather than a carrier.
struct CarrierEntry {
  SpeakerMask decoded;
  SpeakerMask carrier;
};

constexpr std::array<CarrierEntry, 29> kCarrierLayouts = {{
    {0x3, 0x4},      {0x4, 0x4},     {0x804, 0x4},    {0x1804, 0x4},   {0x7, 0x3},      {0x33, 0x3},
    {0x37, 0x3},     {0x47, 0x3},    {0x633, 0x3},    {0x3F, 0xB},     {0x77, 0x37},    {0x1B7, 0x37},
    {0x6637, 0x37},  {0x7637, 0x37}, {0x7E37, 0x37},  {0x7F, 0x3F},    {0x1BF, 0x3F},   {0x63F, 0x3F},
    {0x663F, 0x3F},  {0x763F, 0x3F}, {0x7E3F, 0x3F},  {0x7BF, 0x1BF},  {0x67BF, 0x1BF}, {0x77BF, 0x1BF},
    {0x7FBF, 0x1BF}, {0x6633, 0x33}, {0x67B7, 0x1B7}, {0x77B7, 0x1B7}, {0x7FB7, 0x1B7},
}};

// Closest layout without the three-channel mix; 0x3F (5.1) has none.
constexpr std::array<CarrierEntry, 12> kClosestWithoutMix3 = {{
    {0x37, 0x33},
    {0x47, 0x33},
    {0x633, 0x33},
    {0x1804, 0x804},
    {0x7637, 0x6637},
    {0x7E37, 0x6637},
    {0x763F, 0x663F},
    {0x7E3F, 0x663F},
    {0x77B7, 0x67B7},
    {0x7FB7, 0x67B7},
    {0x77BF, 0x67BF},
    {0x7FBF, 0x67BF},
}};

}  // namespace

std::span<const NamedLayout> named_layouts() { return kNamedLayouts; }

std::span<const LayoutAlias> layout_aliases() { return kAliases; }

std::string_view layout_name(SpeakerMask mask) {
  for (const NamedLayout& entry : kNamedLayouts) {
    if (entry.mask == mask) return entry.name;
  }
  return {};
}

std::string normalize_layout_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = to_lower_ascii(text[i]);
    if (c == ' ' || c == '\t' || c == '+') continue;
    // The test looks for any '.' already in the output, including one kept because no digit
    // followed it: "a.b.1" gives "a.b_1".
    if (c == '.' && i + 1 < text.size() && is_digit(text[i + 1])) {
      out.push_back(out.find('.') == std::string::npos ? '.' : '_');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool layout_from_name(std::string_view text, SpeakerMask& mask) {
  const std::string key = normalize_layout_name(text);
  // Text made only of blanks and '+' normalises to an empty key and is refused before any table is
  // searched.
  if (key.empty()) return false;
  for (const LayoutAlias& alias : kAliases) {
    if (alias.alias == key) {
      mask = alias.mask;
      return true;
    }
  }
  // Names are normalised on each comparison: the text "7.0.2H_no_C" and the name "7.0_2H_no_C"
  // both become "7.0_2h_no_c" and match.
  for (const NamedLayout& entry : kNamedLayouts) {
    if (normalize_layout_name(entry.name) == key) {
      mask = entry.mask;
      return true;
    }
  }
  return false;
}

std::string describe_layout(SpeakerMask mask) {
  const std::string_view name = layout_name(mask);
  // 48 bytes hold the longest tail, a 32-bit mask in hex and a 32-bit count in decimal, with room
  // to spare.
  char tail[48];
  std::snprintf(tail, sizeof tail, " (0x%x, %u ch)", static_cast<unsigned>(mask),
                static_cast<unsigned>(channel_count_of(mask)));
  std::string out(name.empty() ? std::string_view("custom") : name);
  out += tail;
  return out;
}

// Every field is cleared before the lookups, so a decoded mask missing from a table leaves that
// part empty instead of keeping a previous call's value. Example: 0x7E3F is in the mix list, its
// carrier is 0x3F ("5.1"), and its closest layout without the mix is 0x663F ("5.1_4H").
void derive_layout_info(SpeakerMask decoded, LayoutInfo& info) {
  if (decoded == 0) return;
  info.layout = std::string(layout_name(decoded));
  info.metadata_channels = channel_count_of(decoded);
  info.carrier_layout_id = 0;
  info.carrier_layout.clear();
  info.carrier_channels = 0;
  info.has_closest_without_mix3 = false;
  info.koro_closest_without_mix3 = 0;
  info.closest_layout.clear();

  info.uses_mix3 = false;
  for (SpeakerMask m : kMix3Layouts) {
    if (m == decoded) info.uses_mix3 = true;
  }

  // The first matching row gives the carrier; a decoded mask with no row keeps carrier id 0 and an
  // empty name.
  for (const CarrierEntry& entry : kCarrierLayouts) {
    if (entry.decoded == decoded) {
      info.carrier_layout_id = entry.carrier;
      info.carrier_layout = std::string(layout_name(entry.carrier));
      info.carrier_channels = channel_count_of(entry.carrier);
      break;
    }
  }

  // Only layouts that use the mix get a closest layout. 0x3F uses the mix but has no row, so
  // has_closest_without_mix3 stays false.
  if (!info.uses_mix3) return;
  SpeakerMask closest = 0;
  for (const CarrierEntry& entry : kClosestWithoutMix3) {
    // The scan has no break, so if a decoded mask had two rows the last one would win.
    if (entry.decoded == decoded) closest = entry.carrier;
  }
  if (closest != 0) {
    info.has_closest_without_mix3 = true;
    info.koro_closest_without_mix3 = closest;
    info.closest_layout = std::string(layout_name(closest));
  }
}

}  // namespace arok
