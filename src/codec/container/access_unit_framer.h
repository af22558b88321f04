// Access-unit framing: synchronisation word, per-segment key, scrambled
// varint header and payload descrambling.
//
// Segment layout: B7 EC 0D ED, a 4-byte key, then the id varint, the length
// varint and the payload, every byte from offset 8 on XORed with the key used
// cyclically (the key counter restarts in each segment).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace arok {

inline constexpr std::array<std::uint8_t, 4> kAccessUnitSync = {0xB7, 0xEC, 0x0D, 0xED};
inline constexpr std::uint32_t kCodedAudioSegmentId = 1;

struct SegmentInfo {
  std::uint32_t id = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

// True when the bytes start with the synchronisation word.
[[nodiscard]] bool starts_with_sync(std::span<const std::uint8_t> bytes);

// Reads one scrambled varint at cursor (advanced) with key counter n
// (advanced), not reading at or past limit. False when the bytes run out or a
// fifth byte still says "more follows".
[[nodiscard]] bool read_scrambled_varint(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::size_t limit,
                                         const std::uint8_t key[4], std::uint32_t& n, std::uint32_t& value);

// Decoder path: checks the sync word, reads the first segment's header and
// descrambles its payload into blob (storage reused). Bytes after the first
// segment are ignored. Errors: "missing B7EC0DED sync", "segment varint decode
// failed", "expected XOR segment id 1", "segment payload truncated".
[[nodiscard]] bool read_access_unit(std::span<const std::uint8_t> access_unit, std::vector<std::uint8_t>& blob,
                                    std::string& error);

// Probe path: walks every segment of the access unit, appending {id, length}
// records, and hands the descrambled payload of each coded-audio segment (id
// 1) to on_coded_audio. Stops silently at the first position without a sync
// word or with an unreadable header. Never fails.
using CodedAudioSink = std::function<void(const std::vector<std::uint8_t>& payload)>;
void list_segments(std::span<const std::uint8_t> access_unit, std::vector<SegmentInfo>& segments,
                   const CodedAudioSink& on_coded_audio);

}  // namespace arok
