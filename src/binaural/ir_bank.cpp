/*
 * Checks a response bank held in a byte span and looks up entries inside it without copying. open
 * reads the little-endian header fields. It refuses a wrong magic or version, and any layout whose
 * declared entries would not fit in the span. Only then does it keep the span and header, so entry
 * and sample work only from counts that have passed these checks. select checks the rate and room
 * and picks a bank. channel_index finds the slot of a speaker id, and sample undoes the 32-sample
 * interleaving of the two ears.
 */
#include "binaural/ir_bank.h"

#include <bit>
#include <cstring>

#include "data/resources.h"

namespace arok {
namespace {

// Built byte by byte, so the result does not depend on host byte order or alignment.
std::uint32_t read_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr char kMagic[8] = {'K', 'O', 'R', 'O', 'H', 'P', 'I', 'R'};
constexpr const char* kInvalid = "invalid binaural IR resource";

// Bytes in one entry, and in the whole body; false on overflow.
bool body_bytes(const IrBankHeader& h, std::uint64_t& entry_bytes, std::uint64_t& total) {
  // L is 32-bit, so L x 2 ears x 4 bytes fits 64 bits without a check.
  entry_bytes = std::uint64_t{h.ir_length} * 2 * sizeof(float);
  std::uint64_t entries = 0;
  // For example, B=2, R=4, V=1, C=10 and L=4096 give 80 entries x 32768 bytes = 2621440 bytes,
  // plus 80 for the header.
  if (__builtin_mul_overflow(std::uint64_t{h.bank_count}, std::uint64_t{h.room_count}, &entries) ||
      __builtin_mul_overflow(entries, std::uint64_t{h.variant_count}, &entries) ||
      __builtin_mul_overflow(entries, std::uint64_t{h.channel_count}, &entries) ||
      __builtin_mul_overflow(entries, entry_bytes, &total) ||
      __builtin_add_overflow(total, std::uint64_t{kIrBankHeaderBytes}, &total)) {
    return false;
  }
  return true;
}

}  // namespace

std::uint32_t ir_bank_for_selector(std::uint32_t hrtf_selector) { return hrtf_selector == 0 ? 0 : 1; }

bool IrBank::open_resource(std::string& error) {
  const std::span<const std::uint8_t> blob = ir_bank_resource();
  // An empty resource is reported as missing, not as invalid.
  if (blob.data() == nullptr || blob.empty()) {
    error = "binaural IR resource not found";
    return false;
  }
  return open(blob, error);
}

bool IrBank::open(std::span<const std::uint8_t> data, std::string& error) {
  // Cleared first, so a failed open leaves the bank closed.
  data_ = {};
  header_ = IrBankHeader{};
  if (data.data() == nullptr || data.size() < kIrBankHeaderBytes) {
    error = kInvalid;
    return false;
  }
  const std::uint8_t* p = data.data();
  IrBankHeader h;
  h.version = read_u32le(p + 8);
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || h.version != 1) {
    error = kInvalid;
    return false;
  }
  h.sample_rate = read_u32le(p + 12);
  h.ir_length = read_u32le(p + 16);
  h.channel_count = read_u32le(p + 20);
  h.variant_count = read_u32le(p + 24);
  h.room_count = read_u32le(p + 28);
  h.bank_count = read_u32le(p + 32);
  h.channel_mask = read_u32le(p + 36);
  // All ten id slots are read whatever C is; they end at byte 80, inside the checked header.
  for (std::uint32_t i = 0; i < kIrBankMaxChannels; ++i) h.channel_ids[i] = read_u32le(p + 40 + 4 * i);

  // The structure must be addressable: ear blocks of 32 samples, at most the
  // ten channel ids the header has room for, variant 0 and bank 0 present,
  // and every declared entry inside the blob.
  std::uint64_t entry_bytes = 0;
  std::uint64_t total = 0;
  // A room count of zero passes here; select then refuses every preset.
  if (h.ir_length == 0 || h.ir_length % kIrBankEarBlock != 0 || h.channel_count == 0 ||
      h.channel_count > kIrBankMaxChannels || h.variant_count == 0 || h.bank_count == 0 ||
      !body_bytes(h, entry_bytes, total) || data.size() < total) {
    error = kInvalid;
    return false;
  }
  data_ = data;
  header_ = h;
  return true;
}

bool IrBank::select(std::uint32_t sample_rate, std::uint32_t room_preset, std::uint32_t hrtf_selector,
                    std::uint32_t& bank, std::string& error) const {
  // Both the bank's rate and the requested rate must be 48000.
  if (header_.sample_rate != kBinauralSampleRate || sample_rate != kBinauralSampleRate) {
    error = "binaural mode currently requires 48000 Hz";
    return false;
  }
  if (room_preset >= header_.room_count) {
    error = "invalid room preset";
    return false;
  }
  bank = ir_bank_for_selector(hrtf_selector);
  // With only one bank, selector 5 maps to bank 1 and then falls back to 0.
  if (bank >= header_.bank_count) bank = 0;
  return true;
}

std::optional<std::uint32_t> IrBank::channel_index(std::uint32_t channel_id) const {
  std::optional<std::uint32_t> found;
  // There is no break, so a duplicated id returns its last position.
  for (std::uint32_t i = 0; i < header_.channel_count && i < kIrBankMaxChannels; ++i) {
    if (header_.channel_ids[i] == channel_id) found = i;
  }
  return found;
}

std::span<const std::uint8_t> IrBank::entry(std::uint32_t bank, std::uint32_t room, std::uint32_t variant,
                                            std::uint32_t channel_index) const {
  const IrBankHeader& h = header_;
  if (!is_open() || bank >= h.bank_count || room >= h.room_count || variant >= h.variant_count ||
      channel_index >= h.channel_count) {
    return {};
  }
  // Bounded by the validated counts, so this cannot overflow.
  const std::uint64_t e = ((std::uint64_t{bank} * h.room_count + room) * h.variant_count + variant) * h.channel_count +
                          channel_index;
  const std::uint64_t entry_bytes = std::uint64_t{h.ir_length} * 2 * sizeof(float);
  // This stays inside data_ because open checked the total size.
  return data_.subspan(kIrBankHeaderBytes + e * entry_bytes, entry_bytes);
}

float IrBank::sample(std::span<const std::uint8_t> entry, std::uint32_t ear, std::uint32_t j) {
  // For example, j=40 and ear 1 give 64 + 32 + 8 = 104.
  const std::size_t index = std::size_t{64} * (j / 32) + std::size_t{32} * ear + (j % 32);
  // An index past the entry, including any index into an empty entry, reads as 0.
  if ((index + 1) * sizeof(float) > entry.size()) return 0.0f;
  return std::bit_cast<float>(read_u32le(entry.data() + index * sizeof(float)));
}

}  // namespace arok
