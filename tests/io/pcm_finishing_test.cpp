/*
 * Tests the PCM finishing steps on interleaved little-endian 16-bit and 24-bit samples.
 * clear_low_bits zeroes the low bits of each sample. LFE restoration fills an LFE slot that
 * nothing reaches above a threshold with a low-passed copy, 10 dB down, of the mean of the bed
 * channels. restore_lfe does this on a whole buffer. LfeRestorer splits the same work into observe
 * calls over every piece, a lfe_present check and then synthesize calls, and must give identical
 * bytes.
 */
#include "io/pcm_finishing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_support.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low two bytes of each value, little-endian, in sample order.
Bytes pack16(const std::vector<std::int32_t>& s) {
  Bytes b;
  for (auto v : s) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}
std::vector<std::int32_t> unpack16(const Bytes& b) {
  std::vector<std::int32_t> s;
  // Each byte pair is read back as signed through int16_t; an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) s.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
  return s;
}

TEST(ClearLowBits, TruncatesTowardsZero) {
  Bytes b = test::pack_s24({17, -17, 15, -15, -8388608, 8388607});
  // The arguments are buffer, channels, bytes per sample and bits. Clearing acts on magnitude: 17
  // and -17 become 16 and -16, and 15 and -15 drop to 0. 8388607 (0x7FFFFF) becomes 8388592, and
  // -8388608 has no low bits set, so it stays.
  clear_low_bits(b, 2, 3, 4);
  EXPECT_EQ(test::unpack_s24(b), (std::vector<std::int32_t>{16, -16, 0, 0, -8388608, 8388592}));
  Bytes c = pack16({-1, 1, -300, 300, -32768, 32767});
  // Eight bits on 16-bit samples: -300 becomes -256 and 32767 becomes 32512 (0x7F00).
  clear_low_bits(c, 3, 2, 8);
  EXPECT_EQ(unpack16(c), (std::vector<std::int32_t>{0, 0, -256, 256, -32768, 32512}));
  Bytes d = test::pack_s24({-1, 5, -8388608, 8388607});
  // With 23 bits cleared only -8388608, whose magnitude is 2^23, survives; clearing all 24 bits
  // zeroes it too.
  clear_low_bits(d, 1, 3, 23);
  EXPECT_EQ(test::unpack_s24(d), (std::vector<std::int32_t>{0, 0, -8388608, 0}));
  clear_low_bits(d, 1, 3, 24);
  EXPECT_EQ(test::unpack_s24(d), (std::vector<std::int32_t>{0, 0, 0, 0}));
  // Ignored: N = 0, bad sample size, ragged buffer, no channels.
  const Bytes orig = test::pack_s24({17, -17, 15, -15});
  // Each tuple is channels, bytes per sample and bits; with 3 channels the 12 bytes do not fill
  // whole 9-byte frames.
  for (auto [ch, bytes, n] : {std::tuple{2u, 3u, 0u}, {2u, 4u, 4u}, {3u, 3u, 4u}, {0u, 3u, 4u}}) {
    Bytes e = orig;
    clear_low_bits(e, ch, bytes, n);
    EXPECT_EQ(e, orig) << ch << " " << bytes << " " << n;
  }
}

TEST(RestoreLfe, RefusalsLeaveTheBufferAlone) {
  const SpeakerChannel l51[] = {FL, FR, C, LFE, LS, RS};
  const SpeakerChannel l50[] = {FL, FR, C, LS, RS};
  // Only LFE, a height and CS: none of them count as bed, so nothing can be averaged.
  const SpeakerChannel no_bed[] = {LFE, HL, CS};
  struct Case {
    unsigned bits;
    std::uint32_t rate;
    unsigned channels;
    std::span<const SpeakerChannel> order;
    std::size_t bytes;
    const char* error;
  } cases[] = {
      {20, 48000, 6, l51, 18, "restore-lfe: unsupported bit depth"},
      {24, 0, 6, l51, 18, "restore-lfe: invalid channel layout"},
      {24, 48000, 0, {}, 18, "restore-lfe: invalid channel layout"},
      {24, 48000, 5, l51, 15, "restore-lfe: invalid channel layout"},
      {24, 48000, 6, l51, 17, "restore-lfe: PCM size is not frame-aligned"},
      {24, 48000, 5, l50, 30, "restore-lfe: output has no LFE slot"},
      {16, 48000, 3, no_bed, 12, "restore-lfe: no bed channels available for synthesis"},
  };
  for (const auto& c : cases) {
    Bytes b(c.bytes, 0x11);
    const Bytes orig = b;
    std::string err;
    // The flag starts true, so every refusal must reset it to false as well as leave the bytes as
    // they were.
    bool synth = true;
    EXPECT_FALSE(restore_lfe(b, c.bits, c.rate, c.channels, c.order, err, synth)) << c.error;
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(synth);
    EXPECT_EQ(b, orig);
  }
}

TEST(RestoreLfe, PresenceThreshold) {
  const SpeakerChannel order[] = {C, LFE};
  for (auto [lfe_value, expect_synth] : {std::pair{252, false}, {-252, false}, {251, true}}) {
    std::vector<std::int32_t> s(2 * 1000, 0);
    for (std::size_t f = 0; f < 1000; ++f) s[2 * f] = 1000000;
    // C holds 1000000 throughout and LFE is silent except at frame 700. A magnitude of 252 keeps
    // the channel in either sign, while 251 still leads to synthesis.
    s[2 * 700 + 1] = lfe_value;
    Bytes b = test::pack_s24(s);
    std::string err;
    bool synth = false;
    ASSERT_TRUE(restore_lfe(b, 24, 48000, 2, order, err, synth)) << err;
    EXPECT_EQ(synth, expect_synth) << lfe_value;
    if (!expect_synth) {
      // Only a kept LFE is checked to leave the whole buffer unchanged.
      EXPECT_EQ(test::unpack_s24(b), s);
    }
  }
}

// Steady state of a DC bed: unity low-pass gain times -10 dB, over the mean
// of the bed channels (CS and heights do not count). The single-precision
// coefficients move the DC gain by a few parts in 10^4.
TEST(RestoreLfe, DcSettlesAtMinusTenDbOfTheBedMean) {
  const SpeakerChannel order[] = {FL, FR, C, LFE, CS, HL};
  const std::size_t frames = 48000;
  std::vector<std::int32_t> s(6 * frames, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    s[6 * f + 0] = 3000000;
    s[6 * f + 1] = 1000000;
    s[6 * f + 2] = -1000000;
    s[6 * f + 4] = 8000000;
    s[6 * f + 5] = -8000000;
  }
  Bytes b = test::pack_s24(s);
  std::string err;
  bool synth = false;
  ASSERT_TRUE(restore_lfe(b, 24, 48000, 6, order, err, synth)) << err;
  EXPECT_TRUE(synth);
  const auto out = test::unpack_s24(b);
  // 0.31622776 is 10^(-10/20). The bed mean is (3000000 + 1000000 - 1000000) / 3 = 1000000, taken
  // as a fraction of 2^23 and scaled back by 8388607, which gives about 316227.
  const double expect = 0.31622776 * (1000000.0 / 8388608.0) * 8388607.0;
  EXPECT_NEAR(out[6 * (frames - 1) + 3], expect, expect * 2e-3);
  // LFE at frame 0 is smaller than at frame 100, so the output climbs from silence instead of
  // starting at the settled value.
  EXPECT_LT(std::abs(out[3]), std::abs(out[6 * 100 + 3]));  // rises from silence
  // Every slot except LFE at index 3 passes through unchanged.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i % 6 != 3) {
      ASSERT_EQ(out[i], s[i]) << i;
    }

  // 16-bit: the same curve at 1/256 scale.
  std::vector<std::int32_t> s16(2 * frames);
  for (std::size_t f = 0; f < frames; ++f) s16[2 * f] = 10000;
  Bytes b16 = pack16(s16);
  const SpeakerChannel cl[] = {C, LFE};
  ASSERT_TRUE(restore_lfe(b16, 16, 48000, 2, cl, err, synth)) << err;
  // A lone C bed of 10000 settles near 3162.
  EXPECT_NEAR(unpack16(b16)[2 * frames - 1], 0.31622776 * 10000.0, 0.31622776 * 10000.0 * 2e-3);
}

// The cut-off is 120 Hz, or 0.45 x rate for very low rates: a sine at the
// cut-off passes at -3 dB (Butterworth) on top of the -10 dB gain.
TEST(RestoreLfe, CutoffFrequency) {
  // At a rate of 200 the cut-off is 0.45 x 200 = 90 Hz, below the 120 Hz used at 44100.
  for (auto [rate, fc] : {std::pair{44100u, 120.0}, {200u, 90.0}}) {
    const std::size_t frames = rate * 20;
    std::vector<std::int32_t> s(2 * frames, 0);
    for (std::size_t f = 0; f < frames; ++f)
      s[2 * f] = static_cast<std::int32_t>(std::lround(4000000.0 * std::sin(2 * M_PI * fc * f / rate)));
    Bytes b = test::pack_s24(s);
    const SpeakerChannel order[] = {FL, LFE};
    std::string err;
    bool synth = false;
    ASSERT_TRUE(restore_lfe(b, 24, rate, 2, order, err, synth)) << err;
    const auto out = test::unpack_s24(b);
    double in_e = 0, out_e = 0;
    // Energy is summed over the second half only, after the filter settles; the RMS ratio should
    // be near 0.316 / √2 ≈ 0.224.
    for (std::size_t f = frames / 2; f < frames; ++f) {
      in_e += static_cast<double>(s[2 * f]) * s[2 * f];
      out_e += static_cast<double>(out[2 * f + 1]) * out[2 * f + 1];
    }
    EXPECT_NEAR(std::sqrt(out_e / in_e), 0.31622776 / std::sqrt(2.0), 0.01) << rate;
  }
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

// The restorer fed in pieces gives the bytes restore_lfe gives for the
// whole buffer, wherever the pieces split it, at both depths.
TEST(LfeRestorer, PiecesEqualTheWholeBuffer) {
  const std::vector<SpeakerChannel> order = {FL, FR, C, LFE, LS, RS};
  for (unsigned bits : {24u, 16u}) {
    SCOPED_TRACE(bits);
    const unsigned bytes = bits / 8;
    const std::size_t frames = 5003;
    std::vector<std::uint8_t> pcm(frames * order.size() * bytes);
    const std::vector<std::int32_t> noise = test::random_s24(pcm.size() / bytes, 11);
    for (std::size_t i = 0; i < noise.size(); ++i) {
      // The LFE slot stays zero so synthesis happens; for 16-bit output the 24-bit noise is
      // shifted down 8 bits to fit.
      const std::int32_t v = (i % order.size() == 3) ? 0 : (bits == 16 ? noise[i] >> 8 : noise[i]);
      for (unsigned b = 0; b < bytes; ++b) pcm[i * bytes + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    std::vector<std::uint8_t> whole = pcm;
    bool synthesized = false;
    std::string error;
    ASSERT_TRUE(restore_lfe(whole, bits, 44100, 6, order, error, synthesized)) << error;
    ASSERT_TRUE(synthesized);

    const std::size_t frame = order.size() * bytes;
    // Pieces are 1, 7 and 4096 frames long, plus the whole buffer; 5003 frames divide by neither 7
    // nor 4096, so the last piece is short.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, frames}) {
      SCOPED_TRACE(piece);
      std::vector<std::uint8_t> streamed = pcm;
      LfeRestorer r;
      ASSERT_TRUE(r.configure(bits, 44100, 6, order, error)) << error;
      // Every piece is observed before any is synthesized. Whatever synthesize keeps between calls
      // must make the joined output equal one pass over the whole buffer.
      for (std::size_t at = 0; at < streamed.size(); at += piece * frame)
        r.observe(std::span<const std::uint8_t>(streamed).subspan(at, std::min(piece * frame, streamed.size() - at)));
      ASSERT_FALSE(r.lfe_present());
      for (std::size_t at = 0; at < streamed.size(); at += piece * frame)
        ASSERT_TRUE(r.synthesize(
            std::span<std::uint8_t>(streamed).subspan(at, std::min(piece * frame, streamed.size() - at)), error));
      EXPECT_TRUE(streamed == whole);
    }
  }
}

// One loud LFE sample in the last piece is enough to keep the channel.
TEST(LfeRestorer, PresenceAnywhereInAnyPiece) {
  const std::vector<SpeakerChannel> order = {C, LFE};
  std::vector<std::uint8_t> pcm(1000 * 2 * 3, 0);
  // The LFE sample of the last frame, slot 1 of frame 999, starts at byte (999 * 2 + 1) * 3 =
  // 5997; setting only its low byte gives the value 252.
  const std::size_t last_lfe = (999 * 2 + 1) * 3;
  pcm[last_lfe] = 252 & 0xFF;  // 252 / 2^23 is just above the threshold
  LfeRestorer r;
  std::string error;
  ASSERT_TRUE(r.configure(24, 48000, 2, order, error)) << error;
  // The first 3000 bytes are frames 0 to 499, all silent, so nothing is present yet.
  r.observe(std::span<const std::uint8_t>(pcm).first(3000));
  EXPECT_FALSE(r.lfe_present());
  r.observe(std::span<const std::uint8_t>(pcm).subspan(3000));
  EXPECT_TRUE(r.lfe_present());
  std::vector<std::uint8_t> partial(5, 0);
  // Five bytes are not a whole 6-byte frame, so synthesize refuses.
  EXPECT_FALSE(r.synthesize(partial, error));
  EXPECT_EQ(error, "restore-lfe: PCM size is not frame-aligned");
}

}  // namespace
}  // namespace arok
