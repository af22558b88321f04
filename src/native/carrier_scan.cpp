/*
 * Finds and decodes metadata blocks carried in the low bits of 24-bit PCM channels. A block opens
 * with 16 samples whose bit 0 is set. Bit 1 of those samples holds a CRC-16, bit 2 holds a header
 * giving block length and payload depth, and the payload fills the upper bits as laid out by
 * logical_bit and read by BlockBits. parse_sync_block checks header and CRC, skips fixed fields,
 * then reads tagged instruction lists through parse_adol_instructions into AdolInstruction
 * records. CarrierScanner takes interleaved 24-bit frames in any chunk sizes through feed, keeps a
 * short tail per channel, and finish reports the lowest channel with a decoded block.
 */
#include "native/carrier_scan.h"

#include <algorithm>
#include <array>

#include "layout/carrier_layout_ids.h"
#include "layout/layouts.h"

namespace arok {
namespace {

// Length of the bit-0 run that opens a block, and also the span of the CRC and header planes.
constexpr std::uint32_t kSyncRun = 16;

// Bit `bit` of sample `index` of the channel; a sample beyond the data reads 0.
inline std::uint32_t sample_bit(std::span<const std::int32_t> samples, std::size_t index, std::uint32_t bit) {
  if (index >= samples.size()) return 0;
  return (static_cast<std::uint32_t>(samples[index]) >> bit) & 1u;
}

// Maps logical bit position t of a block onto (sample, bit): the sync run,
// the CRC plane and the bit-2 header plane of samples 0..15 come first, then
// bits f-1..3 of samples 0..15, then every later sample MSB first with the
// guard bit of every 16th sample skipped.
inline std::uint32_t logical_bit(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t f,
                                 std::uint64_t t) {
  if (t < 16) return sample_bit(samples, start + t, 0);
  if (t < 32) return sample_bit(samples, start + (t - 16), 1);
  if (t < 48) return sample_bit(samples, start + (t - 32), 2);
  // This range covers bits f-1..3 of samples 0..15, 16 * (f - 3) bits in all. With f = 14, t = 48
  // is bit 13 of sample 0 and t = 59 is bit 13 of sample 1. When f is 3 the range is empty, so w
  // is never 0 here.
  if (t < 16ull * f) {
    const std::uint64_t u = t - 48;
    const std::uint32_t w = f - 3;
    return sample_bit(samples, start + u / w, f - 1 - static_cast<std::uint32_t>(u % w));
  }
  // One guard bit is skipped for each 16 * f - 1 bits read. With f = 14, t = 236 is bit 1 of
  // sample 16, and t = 237 becomes p = 238, bit 13 of sample 17, passing over the guard bit 0 of
  // sample 16.
  const std::uint64_t p = t + (t - f) / (16ull * f - 1);
  return sample_bit(samples, start + p / f, f - 1 - static_cast<std::uint32_t>(p % f));
}

// Reads bit fields of one block, MSB first, refusing reads past the payload.
class BlockBits {
 public:
  // position is held by reference, so reads advance the caller's counter and
  // parse_adol_instructions can continue where parse_sync_block stopped.
  BlockBits(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t f, std::uint64_t& position,
            std::uint64_t payload_bits)
      : samples_(samples), start_(start), f_(f), pos_(position), payload_(payload_bits) {}

  bool read(std::uint32_t width, std::uint32_t& value) {
    // A read that would pass payload_bits fails without moving the position; the first test keeps
    // the subtraction from wrapping.
    if (pos_ > payload_ || payload_ - pos_ < width) return false;
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < width; ++i) v = (v << 1) | logical_bit(samples_, start_, f_, pos_ + i);
    pos_ += width;
    value = v;
    return true;
  }

 private:
  std::span<const std::int32_t> samples_;
  std::size_t start_;
  std::uint32_t f_;
  std::uint64_t& pos_;
  std::uint64_t payload_;
};

// Operand widths of an opcode; false for an opcode the scanner does not know.
bool operand_widths(std::uint32_t op, std::uint32_t& w1, std::uint32_t& w2) {
  w1 = 0;
  w2 = 0;
  // Opcode 0 takes no operand; parse_adol_instructions ends a list on it.
  if (op == 0) return true;
  if (op == 1 || op == 3 || (op >= 90 && op <= 98)) {
    w1 = 16;
    return true;
  }
  if (op == 2 || op == 4 || op == 30 || op == 31 || op == 65 || op == 71 || (op >= 80 && op <= 88)) {
    w1 = 8;
    return true;
  }
  if (op == 14 || op == 70 || (op >= 110 && op <= 118) || (op >= 128 && op <= 133) || (op >= 140 && op <= 144)) {
    w1 = 32;
    return true;
  }
  if (op >= 100 && op <= 108) {
    w1 = 24;
    return true;
  }
  if (op == 64) {
    w1 = 8;
    w2 = 8;
    return true;
  }
  // An unknown opcode fails the whole block, since its operand width, and so the place of the next
  // opcode, cannot be found.
  return false;
}

std::uint64_t payload_size(std::uint32_t length, std::uint32_t f) {
  // Subtracts the guard bits, one per full 16 samples after the first; e.g. length 32 with f = 14
  // gives 448 - 1 = 447 bits.
  return static_cast<std::uint64_t>(length) * f - (length - 1) / 16;
}

AdolInstruction make_instruction(const RawAdolInstruction& raw, std::uint32_t sync_block_index) {
  AdolInstruction in;
  in.first_sync_block = sync_block_index;
  in.block = raw.block;
  in.tag = raw.tag;
  in.opcode = raw.opcode;
  in.has_value = raw.has_value;
  in.value = raw.value;
  in.value_bits = raw.value_bits;
  in.has_value2 = raw.has_value2;
  in.value2 = raw.value2;
  in.value2_bits = raw.value2_bits;
  in.occurrences = 1;
  const std::uint32_t v = raw.value;
  // Only these opcodes fill decoded fields; the raw operands are copied for every opcode.
  switch (raw.opcode) {
    case 30:
      in.decoded_layout = layout_mask_for_id(v);
      in.has_decoded_layout = in.decoded_layout != 0;
      in.carrier_layout = carrier_layout_for_id(v);
      in.has_carrier_layout = in.carrier_layout != 0;
      break;
    case 64:
      // A first operand above 30 leaves the downmix fields unset, but the instruction is still
      // kept.
      if (v <= 30) {
        in.has_primary_downmix = true;
        in.primary_downmix_ch = static_cast<std::uint8_t>(v);
        in.primary_downmix_scaler = static_cast<std::uint8_t>(raw.value2);
      }
      break;
    case 65:
      in.has_limit_simple_scaler = true;
      in.limit_simple_scaler = static_cast<std::uint8_t>(v);
      break;
    case 70:
      in.has_secondary_downmix = true;
      in.secondary_downmix = v;
      break;
    case 71:
      in.has_koromatic = true;
      // The 8-bit operand splits into a profile in the upper nibble and a mode in the lower
      // nibble.
      in.koromatic_profile = static_cast<std::uint8_t>((v >> 4) & 0xF);
      in.koromatic_mode = static_cast<std::uint8_t>(v & 0xF);
      break;
    case 100:
      in.has_encoder_version = true;
      in.encoder_version = v & 0xFFFFFFu;
      break;
    default:
      if (raw.opcode >= 128 && raw.opcode <= 133) {
        in.has_loudness = true;
        in.loudness_raw = v;
      }
      break;
  }
  return in;
}

void reset_probe(CarrierProbe& p) { p = CarrierProbe{}; }

// Copies only the layout fields; advance merges block counts and instructions separately, so a
// later block never replaces the first block's layout.
void copy_layout_fields(const CarrierProbe& from, CarrierProbe& to) {
  to.koro_layout_id = from.koro_layout_id;
  to.layout = from.layout;
  to.metadata_channels = from.metadata_channels;
  to.carrier_layout_id = from.carrier_layout_id;
  to.carrier_layout = from.carrier_layout;
  to.carrier_channels = from.carrier_channels;
  to.uses_mix3 = from.uses_mix3;
  to.has_closest_without_mix3 = from.has_closest_without_mix3;
  to.koro_closest_without_mix3 = from.koro_closest_without_mix3;
  to.closest_layout = from.closest_layout;
}

}  // namespace

// Compares content only, not block, first_sync_block or occurrences, so a repeat in a later block
// merges into the earlier record.
bool same_instruction(const AdolInstruction& a, const AdolInstruction& b) {
  return a.tag == b.tag && a.opcode == b.opcode && a.has_value == b.has_value && a.value == b.value &&
         a.value_bits == b.value_bits && a.has_value2 == b.has_value2 && a.value2 == b.value2 &&
         a.value2_bits == b.value2_bits;
}

SpeakerMask layout_mask_for_id(std::uint32_t id) {
  const CarrierLayoutId* row = find_carrier_layout_id(id);
  return row != nullptr ? row->decoded : 0;
}

SpeakerMask carrier_layout_for_id(std::uint32_t id) {
  const CarrierLayoutId* row = find_carrier_layout_id(id);
  return row != nullptr ? row->carrier : 0;
}

bool read_sync_header(std::span<const std::int32_t> samples, std::size_t start, std::size_t available, bool exact,
                      SyncHeader& header) {
  if (available < kSyncRun) return false;
  if (start > samples.size() || available > samples.size() - start) return false;
  for (std::uint32_t i = 0; i < kSyncRun; ++i)
    if (sample_bit(samples, start + i, 0) != 1) return false;
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < 8; ++i) n = (n << 1) | sample_bit(samples, start + i, 2);
  // Bit 2 of samples 0..7 forms n, MSB first. n = 61 means 1000 samples, otherwise 16 * (n + 1),
  // so n = 0 gives 16 and n = 255 gives 4096, the longest block.
  const std::uint32_t length = n == 61 ? 1000u : 16u * (n + 1);
  std::uint32_t d = 0;
  for (std::uint32_t i = 12; i < 16; ++i) d = (d << 1) | sample_bit(samples, start + i, 2);
  // Samples 12..15 give d, so payload_depth 14 - d runs from 14 down to 3.
  if (d >= 12) return false;
  // exact demands that the span given be the block itself; otherwise more data may follow the
  // block.
  if (exact ? available != length : available < length) return false;
  // Bit 0 of every 16th sample after the run must be 0, which also breaks the sync run right after
  // sample 15 in any block longer than 16.
  for (std::uint32_t m = 16; m < length; m += 16)
    if (sample_bit(samples, start + m, 0) != 0) return false;
  header.length = length;
  header.payload_depth = 14 - d;
  return true;
}

std::uint16_t carrier_crc16(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t length) {
  // Byte-at-a-time table: t[v] is v * x^16 mod P.
  static constexpr auto kTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 8;
      for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
      t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  std::uint16_t crc = 0;
  auto feed = [&crc](std::uint32_t byte) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFFu]);
  };
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::size_t idx = start + i;
    const std::uint32_t v = idx < samples.size() ? static_cast<std::uint32_t>(samples[idx]) : 0u;
    // Each sample is fed as three bytes, low byte first. In the first 16 samples bit 1 is cleared,
    // since that plane carries the stored CRC itself. Samples past the data count as 0.
    feed(i < kSyncRun ? (v & 0xFDu) : (v & 0xFFu));
    feed((v >> 8) & 0xFFu);
    feed((v >> 16) & 0xFFu);
  }
  // The register starts at 0 and the result is inverted.
  return static_cast<std::uint16_t>(~crc);
}

bool parse_adol_instructions(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t payload_depth,
                             std::uint64_t& position, std::uint64_t payload_bits, std::uint32_t adol_index,
                             std::uint32_t tag, std::vector<RawAdolInstruction>& out) {
  BlockBits bits(samples, start, payload_depth, position, payload_bits);
  for (;;) {
    std::uint32_t op = 0;
    if (!bits.read(8, op)) return false;
    std::uint32_t w1 = 0, w2 = 0;
    if (!operand_widths(op, w1, w2)) return false;
    RawAdolInstruction raw;
    raw.block = adol_index;
    raw.tag = tag;
    raw.opcode = op;
    if (w1 != 0) {
      if (!bits.read(w1, raw.value)) return false;
      raw.has_value = true;
      raw.value_bits = static_cast<std::uint8_t>(w1);
    }
    if (w2 != 0) {
      if (!bits.read(w2, raw.value2)) return false;
      raw.has_value2 = true;
      raw.value2_bits = static_cast<std::uint8_t>(w2);
    }
    out.push_back(raw);
    // Each list ends at opcode 0, which is stored too; a failed read leaves the instructions
    // before it in out.
    if (op == 0) return true;
  }
}

bool parse_sync_block(std::span<const std::int32_t> samples, std::size_t start, std::uint32_t length,
                      std::uint32_t sync_block_index, CarrierProbe& probe) {
  reset_probe(probe);
  SyncHeader header;
  // Exact: length must equal the block length the header encodes.
  if (!read_sync_header(samples, start, length, true, header)) return false;
  std::uint16_t stored = 0;
  // The stored CRC is bit 1 of samples 0..15, MSB first.
  for (std::uint32_t i = 0; i < kSyncRun; ++i)
    stored = static_cast<std::uint16_t>((stored << 1) | sample_bit(samples, start + i, 1));
  if (carrier_crc16(samples, start, length) != stored) return false;

  const std::uint32_t f = header.payload_depth;
  const std::uint64_t payload = payload_size(length, f);
  // Starts after the sync and CRC planes, so the first fields read are the bit-2 header plane,
  // including the length code and depth checked above.
  std::uint64_t pos = 32;
  BlockBits bits(samples, start, f, pos, payload);
  std::uint32_t v = 0;
  // Header fields in stream order; only the ADOL count and the slots matter here.
  static constexpr std::uint32_t kLeading[] = {8, 1, 1, 1, 1, 4, 8, 8, 1, 1, 2, 4, 8};
  // These widths add up to 48 bits and are read only to advance the position.
  for (std::uint32_t w : kLeading)
    if (!bits.read(w, v)) return false;
  std::uint32_t adol_count = 0;
  if (!bits.read(8, adol_count)) return false;
  if (!bits.read(8, v)) return false;
  std::uint32_t slots = 0;
  for (int i = 0; i < 4; ++i) {
    if (!bits.read(8, v)) return false;
    // A slot byte of 0xFF is empty; the count of the others decides the extension words below.
    if (v != 0xFF) ++slots;
  }
  for (int i = 0; i < 4; ++i)
    if (!bits.read(8, v)) return false;
  // A block with all four slots used is rejected.
  if (slots == 4) return false;
  const std::uint32_t ext_words = slots == 2 ? 2 : (slots == 3 ? 5 : 0);
  for (std::uint32_t i = 0; i < ext_words; ++i)
    if (!bits.read(32, v)) return false;
  probe.adol_blocks = adol_count;
  if (adol_count == 0) return false;

  std::vector<RawAdolInstruction> raw;
  for (std::uint32_t m = 0; m < adol_count; ++m) {
    std::uint32_t tag = 0;
    // Every list must carry tag 1; any bad tag or list fails the whole block and clears the
    // probe's instructions.
    if (!bits.read(8, tag) || tag != 1 || !parse_adol_instructions(samples, start, f, pos, payload, m, 1, raw)) {
      probe.instructions.clear();
      return false;
    }
  }
  probe.instructions.reserve(raw.size());
  for (const RawAdolInstruction& r : raw) {
    AdolInstruction in = make_instruction(r, sync_block_index);
    // If several opcode-30 instructions name known layouts, the last one sets the probe's layout.
    if (in.opcode == 30 && in.decoded_layout != 0) {
      probe.koro_layout_id = in.decoded_layout;
      derive_layout_info_into(in.decoded_layout, probe);
    }
    probe.instructions.push_back(in);
  }
  // A block counts only if it names a known layout.
  return probe.koro_layout_id != 0;
}

// One-shot use of the scanner over a whole buffer.
CarrierProbe scan_carrier(std::span<const std::uint8_t> bytes, std::uint32_t channel_count) {
  CarrierScanner scanner(channel_count);
  scanner.feed(bytes);
  return scanner.finish();
}

CarrierScanner::CarrierScanner(std::uint32_t channel_count) : channel_count_(channel_count), channels_(channel_count) {}

void CarrierScanner::feed(std::span<const std::uint8_t> bytes) {
  if (broken_ || channel_count_ == 0) return;
  // Each frame holds one 3-byte sample per channel.
  const std::size_t frame_bytes = 3ull * channel_count_;
  // A partial frame breaks the scanner for good: every later feed is ignored, and finish returns
  // an empty probe.
  if (bytes.size() % frame_bytes != 0) {
    broken_ = true;
    channels_.clear();
    return;
  }
  // Bounded pieces keep each channel's tail buffer small whatever the caller feeds.
  constexpr std::size_t kPieceFrames = 65536;
  const std::size_t frames = bytes.size() / frame_bytes;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kPieceFrames, frames - done);
    feed_frames(bytes.data() + done * frame_bytes, n);
    done += n;
  }
}

void CarrierScanner::feed_frames(const std::uint8_t* bytes, std::size_t frames) {
  const std::size_t frame_bytes = 3ull * channel_count_;
  frames_ += frames;
  for (std::uint32_t i = 0; i < channel_count_; ++i) {
    Channel& c = channels_[i];
    if (c.stopped) continue;
    // Samples before next - 15 can no longer start a block: drop them.
    const std::uint64_t keep = c.next >= kSyncRun - 1 ? c.next - (kSyncRun - 1) : 0;
    // base is the absolute index of samples[0], so dropping samples moves base forward by the same
    // amount.
    if (keep > c.base) {
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep - c.base, c.samples.size()));
      c.samples.erase(c.samples.begin(), c.samples.begin() + static_cast<std::ptrdiff_t>(drop));
      c.base += drop;
    }
    const std::size_t old = c.samples.size();
    c.samples.resize(old + frames);
    std::int32_t* dst = c.samples.data() + old;
    const std::uint8_t* p = bytes + 3ull * i;
    for (std::size_t j = 0; j < frames; ++j, p += frame_bytes) {
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16);
      // Sign-extends the 24-bit little-endian sample by shifting it to the top and back.
      dst[j] = static_cast<std::int32_t>(u << 8) >> 8;
    }
    // A candidate at `next` starts at most 15 samples earlier and spans at
    // most 16 x 256 samples: decide it only once all of those have arrived,
    // so that its outcome is the same as with the whole data in view.
    constexpr std::uint64_t kLongestBlock = 16u * 256u;
    // E.g. with frames_ = 5000 the limit is 905; positions from 905 on wait for more data or for
    // finish.
    if (frames_ >= kLongestBlock) advance(i, frames_ - kLongestBlock + 1);
  }
}

void CarrierScanner::advance(std::uint32_t index, std::uint64_t limit) {
  Channel& c = channels_[index];
  const std::span<const std::int32_t> samples(c.samples);
  const std::uint64_t base = c.base;
  const std::uint64_t end = base + c.samples.size();
  CarrierProbe& result = c.result;
  std::uint64_t j = c.next;
  std::uint32_t run = c.run;
  // j and run resume from the last call, so a sync run split across feeds is still counted.
  while (j < limit) {
    // j - base stays inside samples, because feed_frames drops only samples before next - 15 and
    // limit never exceeds frames_.
    if ((samples[static_cast<std::size_t>(j - base)] & 1) == 0) {
      run = 0;
      ++j;
      continue;
    }
    ++run;
    if (run < kSyncRun) {
      ++j;
      continue;
    }
    // e is the absolute index where the 16-sample run started.
    const std::uint64_t e = j + 1 - kSyncRun;
    const std::size_t rel = static_cast<std::size_t>(e - base);
    SyncHeader header;
    // Non-exact here since more data may follow; parse_sync_block then checks exactly length
    // samples. scratch_ is shared by all candidates and channels and is reset by each parse, and
    // c.decoded becomes the block's sync index.
    if (!read_sync_header(samples, rel, static_cast<std::size_t>(end - e), false, header) ||
        !parse_sync_block(samples, rel, header.length, c.decoded, scratch_)) {
      // On failure run stays at 16 or more, so the next sample with bit 0 set tries a start one
      // place later.
      ++j;
      continue;
    }
    // The first block on a channel sets its layout and position; later blocks add only counts and
    // instructions.
    if (c.decoded == 0) {
      copy_layout_fields(scratch_, result);
      result.carrier_channel = index;
      result.sync_sample = e;
      result.metadata_block = header.length;
      result.found = true;
      // Only the lowest channel with data counts: higher ones can stop.
      for (std::uint32_t k = index + 1; k < channel_count_; ++k) {
        channels_[k].stopped = true;
        channels_[k].samples = {};
      }
    }
    result.adol_blocks += scratch_.adol_blocks;
    ++result.scanned_sync_blocks;
    for (const AdolInstruction& in : scratch_.instructions) {
      bool merged = false;
      for (AdolInstruction& have : result.instructions) {
        // A repeat of an instruction already held raises its occurrences instead of adding a
        // record.
        if (same_instruction(have, in)) {
          ++have.occurrences;
          merged = true;
          break;
        }
      }
      if (!merged) result.instructions.push_back(in);
    }
    ++c.decoded;
    // Resumes after the block, so its own samples are not searched for another start.
    j = e + header.length;
    run = 0;
  }
  c.next = j;
  c.run = run;
}

CarrierProbe CarrierScanner::finish() {
  // With fewer than 16 frames no block can exist.
  if (broken_ || channel_count_ == 0 || frames_ < kSyncRun) return CarrierProbe{};
  for (std::uint32_t i = 0; i < channel_count_; ++i) {
    if (channels_[i].stopped) continue;
    // Decides the candidates feed_frames held back, now with every sample in.
    advance(i, frames_);
    // Channels run in ascending order, so the lowest channel with a decoded block wins.
    if (channels_[i].decoded > 0) return std::move(channels_[i].result);
  }
  return CarrierProbe{};
}

}  // namespace arok
