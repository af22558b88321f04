// Named channel layouts: the name table, user-typed name lookup, the one-line
// description used in messages, and the carrier facts implied by a decoded
// native layout.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "layout/speaker_channel.h"

namespace arok {

struct NamedLayout {
  std::string_view name;
  SpeakerMask mask;
};

struct LayoutAlias {
  std::string_view alias;  // already in normalised form
  SpeakerMask mask;
};

// The 75 named layouts, in table order (lookups take the first match).
std::span<const NamedLayout> named_layouts();
// The 41 name aliases, in table order; they are tried before the names.
std::span<const LayoutAlias> layout_aliases();

// Name of the named layout with exactly this mask, or "" when it has none.
std::string_view layout_name(SpeakerMask mask);

// Lower-cases, drops blanks and '+', and turns every '.'-before-a-digit after
// the first into '_' ("7.1.4H" -> "7.1_4h").
std::string normalize_layout_name(std::string_view text);

// Looks a user-typed name up among the aliases, then the named layouts.
// Returns false (mask untouched) when nothing matches.
[[nodiscard]] bool layout_from_name(std::string_view text, SpeakerMask& mask);

// "<name or custom> (0x<hex mask>, <n> ch)", e.g. "7.1_4H (0x67bf, 12 ch)".
std::string describe_layout(SpeakerMask mask);

// Carrier facts derived from a decoded native layout; the field names are
// those of the carrier probe, which assign_layout_info fills.
struct LayoutInfo {
  std::string layout;
  std::uint32_t metadata_channels = 0;
  SpeakerMask carrier_layout_id = 0;
  std::string carrier_layout;
  std::uint32_t carrier_channels = 0;
  bool uses_mix3 = false;
  bool has_closest_without_mix3 = false;
  SpeakerMask koro_closest_without_mix3 = 0;
  std::string closest_layout;
};

// Recomputes every field of info from the decoded mask; a zero mask leaves
// info unchanged.
void derive_layout_info(SpeakerMask decoded, LayoutInfo& info);

// Copies the derived fields into any record that carries fields of the same
// names (the carrier probe).
template <class Record>
void assign_layout_info(const LayoutInfo& info, Record& out) {
  out.layout = info.layout;
  out.metadata_channels = info.metadata_channels;
  out.carrier_layout_id = info.carrier_layout_id;
  out.carrier_layout = info.carrier_layout;
  out.carrier_channels = info.carrier_channels;
  out.uses_mix3 = info.uses_mix3;
  out.has_closest_without_mix3 = info.has_closest_without_mix3;
  out.koro_closest_without_mix3 = info.koro_closest_without_mix3;
  out.closest_layout = info.closest_layout;
}

// Same as derive_layout_info, applied to such a record directly.
template <class Record>
void derive_layout_info_into(SpeakerMask decoded, Record& out) {
  if (decoded == 0) return;
  LayoutInfo info;
  derive_layout_info(decoded, info);
  assign_layout_info(info, out);
}

}  // namespace arok
