// Small pieces of the C interface that need no decoder: reading the channel
// list back out of a channel-mapping document, and turning queued PCM bytes
// into the caller's samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arok {

inline constexpr std::uint32_t kNoSpeakerSlot = 0xFFFFFFFFu;

struct SidecarChannel {
  std::uint32_t slot = kNoSpeakerSlot;  // the "slot" attribute, when there is one
  std::string name;
  std::string source;
};

// The <channel> elements of a channel-mapping document, in document order.
// False when an element lacks its name or source or the document has none.
[[nodiscard]] bool parse_sidecar_channels(std::string_view document, std::vector<SidecarChannel>& channels,
                                          std::string& error);

// `samples` little-endian signed samples of `bytes` (2 or 3) bytes each:
// as int32 their value, as float their value / 2^(8 bytes - 1).
void convert_samples(const std::uint8_t* in, std::size_t samples, unsigned bytes, std::int32_t* out);
void convert_samples(const std::uint8_t* in, std::size_t samples, unsigned bytes, float* out);

}  // namespace arok
