/*
 * Tests IrBank, which parses a binaural impulse-response blob, first on synthetic blobs from
 * make_bank and then on the embedded resource. open has to reject every malformed blob with one
 * fixed message and leave the bank closed. select checks the requested rate and room and reduces
 * the HRTF selector to a bank index. channel_index maps a speaker channel to an entry index, and
 * entry returns the byte span for one bank, room, variant and channel, which IrBank::sample reads
 * per ear and sample. The shipped-bank tests check the header and then the direction, mirroring
 * and room cues, measured with the onset and energy helpers.
 */
#include "binaural/ir_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "binaural/bank_fixture.h"
#include "data/resources.h"
#include "layout/speaker_channel.h"

namespace arok {
namespace {

using test::BankSpec;
using test::make_bank;

TEST(IrBank, OpenRejectsMalformedBanks) {
  // The default spec gives the valid blob that most cases start from and corrupt in one place.
  const std::vector<std::uint8_t> good = make_bank({});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // A valid blob cut to its first 79 bytes must still fail.
  cases.push_back({"79 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 79)});
  {
    auto b = good;
    // Overwriting the fourth byte breaks the magic while leaving everything else valid.
    b[3] = 'X';
    cases.push_back({"magic", b});
  }
  {
    BankSpec s;
    s.version = 2;
    cases.push_back({"version 2", make_bank(s)});
  }
  {
    BankSpec s;
    s.length = 48;  // not a multiple of 32
    cases.push_back({"length 48", make_bank(s)});
  }
  {
    BankSpec s;
    s.ids = {0, 1, 2, 3, 4, 5, 9, 10, 13, 14, 18};  // more ids than the header holds
    cases.push_back({"11 channels", make_bank(s)});
  }
  {
    BankSpec s;
    s.variants = 0;
    cases.push_back({"no variant", make_bank(s)});
  }
  {
    auto b = good;
    b.pop_back();  // one byte short of the declared entries
    cases.push_back({"truncated", b});
  }
  {
    auto b = good;
    // A 32-bit count of 0xFFFFFFFF must be caught by comparing it with the actual blob size, not
    // by trusting the count.
    test::put_le32(b, 32, 0xFFFFFFFFu);  // declares far more entries than the blob holds
    cases.push_back({"huge bank count", b});
  }
  {
    auto b = good;
    // Fields this large make the product of the dimensions exceed 64 bits, so the size check must
    // detect the overflow rather than wrap to a small value.
    for (std::size_t at : {16u, 24u, 28u, 32u}) test::put_le32(b, at, 0xFFFFFFE0u);  // size overflows 64 bits
    cases.push_back({"overflowing size", b});
  }
  // Each case gets a fresh bank. The message is the same for every cause, so only the outcome
  // distinguishes them.
  for (const Case& c : cases) {
    IrBank bank;
    std::string error;
    EXPECT_FALSE(bank.open(c.bytes, error)) << c.name;
    EXPECT_EQ(error, "invalid binaural IR resource") << c.name;
    EXPECT_FALSE(bank.is_open()) << c.name;
  }
  // The unmodified blob must open, which shows that each case above fails because of its own
  // defect.
  IrBank bank;
  std::string error;
  EXPECT_TRUE(bank.open(good, error)) << error;
}

TEST(IrBank, SelectChecksRateAndRoomAndReducesTheSelector) {
  BankSpec s;
  s.rooms = 4;
  s.banks = 2;
  const auto bytes = make_bank(s);
  IrBank bank;
  std::string error;
  ASSERT_TRUE(bank.open(bytes, error)) << error;
  std::uint32_t b = 99;
  // b starts at 99 so that a select which set nothing would show up in the later checks.
  EXPECT_FALSE(bank.select(44100, 0, 0, b, error));
  EXPECT_EQ(error, "binaural mode currently requires 48000 Hz");
  // With four rooms only 0 to 3 are valid, so room 4 is the first one rejected.
  EXPECT_FALSE(bank.select(48000, 4, 0, b, error));
  EXPECT_EQ(error, "invalid room preset");
  // Room 3 is the last valid room, and selector 0 maps to bank 0.
  ASSERT_TRUE(bank.select(48000, 3, 0, b, error));
  EXPECT_EQ(b, 0u);
  // Every nonzero selector, including 2 and 77, maps to bank 1. So the selector is not reduced
  // modulo the bank count, because 2 mod 2 would give 0.
  for (std::uint32_t selector : {1u, 2u, 3u, 77u}) {
    ASSERT_TRUE(bank.select(48000, 0, selector, b, error));
    EXPECT_EQ(b, 1u) << selector;
  }

  // A bank at another rate fails even for a 48 kHz request; a bank with one
  // HRTF set serves every selector from set 0.
  BankSpec other;
  other.rate = 44100;
  const auto other_bytes = make_bank(other);
  IrBank at44;
  ASSERT_TRUE(at44.open(other_bytes, error)) << error;
  // The rate stored in the bank is checked as well as the requested rate: 48 kHz against a 44.1
  // kHz bank fails with the same message.
  EXPECT_FALSE(at44.select(48000, 0, 0, b, error));
  EXPECT_EQ(error, "binaural mode currently requires 48000 Hz");
  IrBank single;
  const auto single_bytes = make_bank({});
  ASSERT_TRUE(single.open(single_bytes, error));
  // With a single HRTF set, selector 2 still gets bank 0.
  ASSERT_TRUE(single.select(48000, 0, 2, b, error));
  EXPECT_EQ(b, 0u);
}

TEST(IrBank, ChannelLookupUsesTheLastMatchingId) {
  BankSpec s;
  // Id 0 appears at indices 0 and 2. The expectations below show FL resolving to 2, FR to 1 and
  // LFE to 3, while channels whose id is absent give nullopt.
  s.ids = {0, 1, 0, 3};
  const auto bytes = make_bank(s);
  IrBank bank;
  std::string error;
  ASSERT_TRUE(bank.open(bytes, error)) << error;
  EXPECT_EQ(bank.channel_index(FL), std::optional<std::uint32_t>(2));
  EXPECT_EQ(bank.channel_index(FR), std::optional<std::uint32_t>(1));
  EXPECT_EQ(bank.channel_index(LFE), std::optional<std::uint32_t>(3));
  EXPECT_EQ(bank.channel_index(LC), std::nullopt);
  EXPECT_EQ(bank.channel_index(C), std::nullopt);
}

TEST(IrBank, EntriesAreAddressedAndDeinterleavedExactly) {
  BankSpec s;
  s.length = 96;
  s.banks = 2;
  s.rooms = 3;
  s.variants = 2;
  s.ids = {0, 1, 2};
  // Every sample names its own position: exact in single precision.
  s.value = [](std::uint32_t b, std::uint32_t r, std::uint32_t v, std::uint32_t c, std::uint32_t ear, std::uint32_t j) {
    // The flat index of (b, r, v, c) times 1000, plus 500 for ear 1, plus j, makes every sample
    // unique. The largest value is 35 × 1000 + 500 + 95 = 35595, far below 2^24, so the float
    // holds it exactly.
    return static_cast<float>((((b * 3 + r) * 2 + v) * 3 + c) * 1000 + ear * 500 + j);
  };
  const auto bytes = make_bank(s);
  IrBank bank;
  std::string error;
  ASSERT_TRUE(bank.open(bytes, error)) << error;
  for (std::uint32_t b = 0; b < 2; ++b)
    for (std::uint32_t r = 0; r < 3; ++r)
      for (std::uint32_t v = 0; v < 2; ++v)
        for (std::uint32_t c = 0; c < 3; ++c) {
          const auto entry = bank.entry(b, r, v, c);
          // Each entry holds 96 samples × 2 ears × 4 bytes = 768 bytes.
          ASSERT_EQ(entry.size(), 96u * 2 * 4);
          // The chosen j are the samples on either side of each multiple of 32, plus the last
          // sample, where a mistake in addressing or deinterleaving would show first.
          for (std::uint32_t ear = 0; ear < 2; ++ear)
            for (std::uint32_t j : {0u, 31u, 32u, 63u, 95u})
              EXPECT_EQ(IrBank::sample(entry, ear, j), s.value(b, r, v, c, ear, j));
        }
  // One past the count in any single dimension gives an empty span, not a failure or a
  // neighbouring entry.
  EXPECT_TRUE(bank.entry(2, 0, 0, 0).empty());
  EXPECT_TRUE(bank.entry(0, 3, 0, 0).empty());
  EXPECT_TRUE(bank.entry(0, 0, 2, 0).empty());
  EXPECT_TRUE(bank.entry(0, 0, 0, 3).empty());
}

// ------------------------------------------------------------ shipped bank

int onset(const std::span<const std::uint8_t> entry, std::uint32_t ear, std::uint32_t length) {
  // onset returns the first sample that reaches 5% of the ear's peak magnitude. An all-zero ear
  // has peak 0, so sample 0 already qualifies and the result is 0. The -1 is returned only when
  // length is 0.
  float peak = 0;
  for (std::uint32_t j = 0; j < length; ++j) peak = std::max(peak, std::abs(IrBank::sample(entry, ear, j)));
  for (std::uint32_t j = 0; j < length; ++j)
    if (std::abs(IrBank::sample(entry, ear, j)) >= 0.05f * peak) return static_cast<int>(j);
  return -1;
}

// Sums the squared samples in double precision, so 8192 terms do not lose small tail
// contributions.
double energy(const std::span<const std::uint8_t> entry, std::uint32_t ear, std::uint32_t length) {
  double e = 0;
  for (std::uint32_t j = 0; j < length; ++j) e += std::pow(IrBank::sample(entry, ear, j), 2.0);
  return e;
}

TEST(ShippedIrBank, HeaderAndSize) {
  const auto blob = ir_bank_resource();
  // The 2 × 4 × 4 × 10 = 320 entries of 8192 × 2 × 4 = 65536 bytes account for 20971520 bytes of
  // this size.
  ASSERT_EQ(blob.size(), 20971600u);
  IrBank bank;
  std::string error;
  // open_resource parses the embedded blob itself, so it does not depend on the blob fetched
  // above.
  ASSERT_TRUE(bank.open_resource(error)) << error;
  const IrBankHeader& h = bank.header();
  EXPECT_EQ(h.sample_rate, 48000u);
  EXPECT_EQ(h.ir_length, 8192u);
  EXPECT_EQ(h.channel_count, 10u);
  EXPECT_EQ(h.variant_count, 4u);
  EXPECT_EQ(h.room_count, 4u);
  EXPECT_EQ(h.bank_count, 2u);
  EXPECT_EQ(h.channel_mask, 0x663Fu);
  const std::uint32_t ids[10] = {0, 1, 2, 3, 4, 5, 9, 10, 13, 14};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.channel_ids[i], ids[i]);
}

// Lateral loudspeakers reach the near ear first (at sample 0) and louder;
// mirrored loudspeakers mirror; the two HRTF sets and the four rooms differ.
TEST(ShippedIrBank, DirectionalCuesInEveryBankAndRoom) {
  IrBank bank;
  std::string error;
  ASSERT_TRUE(bank.open_resource(error)) << error;
  const std::uint32_t L = bank.header().ir_length;
  const std::pair<SpeakerChannel, SpeakerChannel> pairs[] = {{FL, FR}, {LS, RS}, {HL, HR}, {HLS, HRS}};
  for (std::uint32_t b = 0; b < 2; ++b)
    for (std::uint32_t r = 0; r < 4; ++r) {
      for (const auto& [left, right] : pairs) {
        // The optional is dereferenced without a check, so every channel named in pairs must exist
        // in the shipped bank.
        const auto l = bank.entry(b, r, 0, *bank.channel_index(left));
        const auto rt = bank.entry(b, r, 0, *bank.channel_index(right));
        // Ear 0 is the left ear. For a left speaker, near is its onset at the left ear and far its
        // onset at the right ear, which must arrive 5 to 40 samples later.
        const int near = onset(l, 0, L), far = onset(l, 1, L);
        EXPECT_EQ(near, 0) << b << r << left;
        EXPECT_GE(far, 5) << b << r << left;
        EXPECT_LE(far, 40) << b << r << left;
        EXPECT_GT(energy(l, 0, L), 1.5 * energy(l, 1, L)) << b << r << left;
        EXPECT_EQ(onset(rt, 1, L), 0) << b << r << right;
        // The mirrored right speaker must arrive at its far (left) ear within one sample of the
        // left speaker's far onset, and its near-ear energy must match within 10%.
        EXPECT_NEAR(onset(rt, 0, L), far, 1) << b << r << right;
        EXPECT_NEAR(energy(rt, 1, L) / energy(l, 0, L), 1.0, 0.1) << b << r << right;
      }
      const auto c = bank.entry(b, r, 0, *bank.channel_index(C));
      EXPECT_EQ(onset(c, 0, L), 0);
      EXPECT_EQ(onset(c, 1, L), 0);
      EXPECT_NEAR(energy(c, 0, L) / energy(c, 1, L), 1.0, 0.1);
      // Variants repeat variant 0.
      const auto c3 = bank.entry(b, r, 3, *bank.channel_index(C));
      // std::equal reads c3 for the full length of c, which relies on all entries having the same
      // size.
      EXPECT_TRUE(std::equal(c.begin(), c.end(), c3.begin()));
    }
  // Sets and rooms are audibly different: compare the FL left ear.
  auto diff = [&](std::uint32_t b1, std::uint32_t r1, std::uint32_t b2, std::uint32_t r2) {
    // Entry channel 0, variant 0, left ear of two presets. The result is the energy of their
    // difference relative to the first preset's energy.
    const auto x = bank.entry(b1, r1, 0, 0), y = bank.entry(b2, r2, 0, 0);
    double d = 0, e = 0;
    for (std::uint32_t j = 0; j < L; ++j) {
      d += std::pow(IrBank::sample(x, 0, j) - IrBank::sample(y, 0, j), 2.0);
      e += std::pow(IrBank::sample(x, 0, j), 2.0);
    }
    return d / e;
  };
  // The two HRTF sets must differ by more than 30% of the energy, and each room must differ from
  // room 0 by more than 10%.
  EXPECT_GT(diff(0, 0, 1, 0), 0.3);
  for (std::uint32_t r = 1; r < 4; ++r) EXPECT_GT(diff(0, 0, 0, r), 0.1) << r;
  // HOME is short: little energy from 43 to 85 ms compared to CONCERT and
  // CINEMA; and every room has faded out well before the end of the bank
  // (a tail cut off there while still audible sounds gated).
  auto between = [&](std::uint32_t r, std::uint32_t from, std::uint32_t to) {
    // Returns the fraction of the C entry's total left-ear energy that lies in samples [from, to).
    // At 48 kHz, samples 2048 to 4096 span about 42.7 to 85.3 ms.
    const auto x = bank.entry(0, r, 0, *bank.channel_index(C));
    double e = 0;
    for (std::uint32_t j = from; j < to; ++j) e += std::pow(IrBank::sample(x, 0, j), 2.0);
    return e / energy(x, 0, L);
  };
  EXPECT_GT(between(kRoomConcert, 2048, 4096), 5 * between(kRoomHome, 2048, 4096));
  EXPECT_GT(between(kRoomCinema, 2048, 4096), 5 * between(kRoomHome, 2048, 4096));
  // The last 1024 samples of every room must hold less than a millionth of the energy.
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_LT(between(r, L - 1024, L), 1e-6) << r;
}

}  // namespace
}  // namespace arok
