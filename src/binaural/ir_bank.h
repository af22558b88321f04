// The binaural impulse-response bank: a read-only blob of head-related room
// impulse responses (one stereo pair per bank, room, variant and loudspeaker).
//
// Format (all integers unsigned 32-bit little-endian, samples little-endian
// IEEE single precision):
//   0  "KOROHPIR"      8  version (1)       12 sample rate (Hz)
//   16 IR length L     20 channel count C   24 variant count V
//   28 room count R    32 bank count B      36 channel mask
//   40 C channel ids (SpeakerChannel values; room for 10)
//   80 B x R x V x C entries of 2 x L floats, entry number
//      ((bank x R + room) x V + variant) x C + channel index.
// Inside an entry the ears are interleaved in blocks of 32 samples: sample j
// of ear k (0 left, 1 right) is float 64 x (j / 32) + 32 x k + (j mod 32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace arok {

inline constexpr std::size_t kIrBankHeaderBytes = 80;
inline constexpr std::uint32_t kIrBankMaxChannels = 10;
inline constexpr std::uint32_t kIrBankEarBlock = 32;
inline constexpr std::uint32_t kBinauralSampleRate = 48000;

// Room presets of the bank (the --room-preset values).
enum IrRoom : std::uint32_t { kRoomHome = 0, kRoomConcert = 1, kRoomLounge = 2, kRoomCinema = 3 };

// Bank 0 is the "HPv2" HRTF set, bank 1 "Generic2".
std::uint32_t ir_bank_for_selector(std::uint32_t hrtf_selector);

struct IrBankHeader {
  std::uint32_t version = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t ir_length = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t variant_count = 0;
  std::uint32_t room_count = 0;
  std::uint32_t bank_count = 0;
  std::uint32_t channel_mask = 0;
  std::uint32_t channel_ids[kIrBankMaxChannels] = {};
};

// A validated view of a bank. It does not own the bytes: the embedded
// resource lives as long as the process; a caller-supplied span must outlive
// the IrBank.
class IrBank {
 public:
  // Opens resource 102 of the program. Messages: "binaural IR resource not
  // found", "invalid binaural IR resource".
  [[nodiscard]] bool open_resource(std::string& error);
  // Opens a bank held in memory (tests, tools). Message: "invalid binaural IR
  // resource" (also for a bank shorter than its declared entries).
  [[nodiscard]] bool open(std::span<const std::uint8_t> data, std::string& error);

  [[nodiscard]] bool is_open() const { return !data_.empty(); }
  const IrBankHeader& header() const { return header_; }

  // Checks a rendering rate and room preset and reduces the HRTF selector to
  // the bank used (falling back to bank 0 when the bank has no second set).
  // Messages: "binaural mode currently requires 48000 Hz", "invalid room preset".
  [[nodiscard]] bool select(std::uint32_t sample_rate, std::uint32_t room_preset, std::uint32_t hrtf_selector,
                            std::uint32_t& bank, std::string& error) const;

  // Channel index of a speaker id: the last position holding it; none if absent.
  std::optional<std::uint32_t> channel_index(std::uint32_t channel_id) const;

  // Raw bytes of one entry (2 x L interleaved floats); empty when the
  // address is out of range.
  std::span<const std::uint8_t> entry(std::uint32_t bank, std::uint32_t room, std::uint32_t variant,
                                      std::uint32_t channel_index) const;

  // Sample j of ear k (0 left, 1 right) of an entry returned by entry().
  static float sample(std::span<const std::uint8_t> entry, std::uint32_t ear, std::uint32_t j);

 private:
  std::span<const std::uint8_t> data_;
  IrBankHeader header_;
};

}  // namespace arok
