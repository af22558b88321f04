/*
 * Tests the binaural renderer, which convolves each input loudspeaker channel with a pair of ear
 * responses from an IR bank and sums the results into two-channel PCM. Synthetic banks from
 * make_bank are checked against reference_render, a direct time-domain convolution. The shipped
 * bank is probed with single impulses to check interaural timing and level, back-channel mapping
 * and the folding of channels that have no response. A created renderer keeps convolution tails
 * between calls, so blocks must go through one renderer in order. Failure cases check the exact
 * error text and that renderers, state and outputs stay unchanged.
 */
#include "binaural/binaural_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "binaural/bank_fixture.h"

namespace arok {
namespace {

using test::BankSpec;
using test::make_bank;

// ------------------------------------------------------------ PCM helpers

void put_sample(std::vector<std::uint8_t>& b, std::size_t index, std::int64_t v, int bits) {
  // Writes the low bits/8 bytes of v, least significant first, into sample slot index. Negative
  // values come out two's complement because the cast to uint64 keeps the bit pattern and the
  // shifts drop the upper bytes.
  const int bytes = bits / 8;
  for (int i = 0; i < bytes; ++i)
    b[index * bytes + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

// Reads a little-endian sample of bits/8 bytes and sign-extends it to 64 bits.
std::int64_t get_sample(const std::vector<std::uint8_t>& b, std::size_t index, int bits) {
  const int bytes = bits / 8;
  std::uint64_t u = 0;
  for (int i = 0; i < bytes; ++i) u |= std::uint64_t{b[index * bytes + i]} << (8 * i);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  // XOR with the sign bit, then subtract it: at 24 bits, u = 0x800000 gives 0 - 8388608 =
  // -8388608, and u = 0x7FFFFF gives 0xFFFFFF - 0x800000 = 8388607.
  return static_cast<std::int64_t>(u ^ sign) - static_cast<std::int64_t>(sign);
}

// Interleaved PCM with `frames` frames of `channels` zero samples.
std::vector<std::uint8_t> silence(std::size_t frames, std::uint32_t channels, int bits) {
  // Bytes per sample are bits/8, so 24-bit audio takes 3 bytes and 32-bit takes 4.
  return std::vector<std::uint8_t>(frames * channels * (bits / 8), 0);
}

// Uniform noise with a fixed seed, so repeated calls build identical buffers.
std::vector<std::uint8_t> noise(std::size_t frames, std::uint32_t channels, int bits, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  auto pcm = silence(frames, channels, bits);
  // Full scale is 2^(bits-1). An amplitude of 0.2 at 24 bits keeps samples within about ±1677722,
  // far from clipping.
  const double full = std::ldexp(1.0, bits - 1);
  for (std::size_t i = 0; i < frames * channels; ++i) put_sample(pcm, i, std::llround(d(rng) * full), bits);
  return pcm;
}

// Largest difference between two PCM buffers of the same format, in LSB.
std::int64_t max_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int bits) {
  // If the sizes differ, this records a failure and then compares only the common prefix.
  EXPECT_EQ(a.size(), b.size());
  std::int64_t worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()) / (bits / 8); ++i)
    worst = std::max(worst, std::abs(get_sample(a, i, bits) - get_sample(b, i, bits)));
  return worst;
}

// Feeds in through one renderer in blocks that cycle through the list, each counted in frames and
// turned into bytes by frame_bytes. The last block is cut to what remains. Each call's output
// replaces chunk and is appended to out.
std::vector<std::uint8_t> render_in_blocks(BinauralRenderer* r, const std::vector<std::uint8_t>& in,
                                           std::size_t frame_bytes, const std::vector<std::size_t>& blocks) {
  std::vector<std::uint8_t> out, chunk;
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    const std::size_t n = std::min(blocks[i % blocks.size()] * frame_bytes, in.size() - at);
    std::string error;
    // Every call continues from the tails left by the previous one, so the order of the calls
    // matters.
    EXPECT_TRUE(render_binaural_block(r, std::span(in).subspan(at, n), chunk, error)) << error;
    out.insert(out.end(), chunk.begin(), chunk.end());
    at += n;
  }
  return out;
}

// Channel order of the 5.1 and 7.1 layouts. Tests index into them by position, so LS is 4 and LB
// is 6 in k71.
const std::vector<SpeakerChannel> k51 = {FL, FR, C, LFE, LS, RS};
const std::vector<SpeakerChannel> k71 = {FL, FR, C, LFE, LS, RS, LB, RB};

// ------------------------------------------------------------ conversions

TEST(BinauralSamples, ScalingClampingAndRounding) {
  struct Case {
    double value;
    int bits;
    std::int64_t expected;
  };
  // These cases pin the output conversion: the value is clamped to [-1, 0.999999999], scaled by
  // 2^(bits-1)-1 and rounded half away from zero. For example 1.5 at 32 bits becomes
  // 0.999999999*2147483647, about 2147483644.85, which rounds to 2147483645. -1.5 gives
  // -(2^(bits-1)-1), never the most negative code. NaN gives 0.
  const Case cases[] = {
      {1.5, 24, 8388607}, {-1.5, 24, -8388607},     {0.999999999, 24, 8388607},
      {-1.0, 16, -32767}, {1.5, 16, 32767},         {0.5, 16, 16384},  // 16383.5 rounds away from zero
      {-0.5, 16, -16384}, {1.5, 32, 2147483645},    {-1.5, 32, -2147483647},
      {0.0, 24, 0},       {1.0 / 8388607.0, 24, 1}, {std::nan(""), 24, 0},
  };
  for (const Case& c : cases) {
    // Four bytes fit every tested width up to 32 bits.
    std::vector<std::uint8_t> b(4, 0);
    binaural_double_to_pcm(c.value, c.bits, b.data());
    EXPECT_EQ(get_sample(b, 0, c.bits), c.expected) << c.value << " @" << c.bits;
  }
  const std::uint8_t min24[3] = {0x00, 0x00, 0x80}, max16[2] = {0xFF, 0x7F}, m1_32[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Input conversion divides by 2^(bits-1), not 2^(bits-1)-1. The most negative code maps to
  // exactly -1.0, and the largest positive code maps to just under 1.
  EXPECT_EQ(binaural_pcm_to_double(min24, 24), -1.0);
  EXPECT_EQ(binaural_pcm_to_double(max16, 16), 32767.0 / 32768.0);
  EXPECT_EQ(binaural_pcm_to_double(m1_32, 32), -1.0 / 2147483648.0);
}

// ------------------------------------------------------------ synthetic bank

// Reference: direct time-domain convolution with the tapered, weighted
// responses, summed per ear, converted like the renderer's output.
std::vector<std::uint8_t> reference_render(const BankSpec& s, const std::vector<std::uint32_t>& layout,
                                           const std::vector<std::uint8_t>& in, int bits) {
  const std::uint32_t channels = static_cast<std::uint32_t>(layout.size());
  const std::size_t frames = in.size() / (channels * (bits / 8));
  const std::int64_t L = s.length;
  std::vector<double> y[2] = {std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
  for (std::uint32_t c = 0; c < channels; ++c) {
    std::uint32_t id = layout[c];
    double g = 1.0;
    // Back channels have no response of their own here. They use the side response scaled by
    // sqrt(0.5), which is -3 dB.
    if (id == LB || id == BL) id = LS, g = std::sqrt(0.5);
    if (id == RB || id == BR) id = RS, g = std::sqrt(0.5);
    // An id missing from the bank's id list is skipped and adds nothing. With duplicate ids, the
    // last match wins.
    int index = -1;
    for (std::size_t i = 0; i < s.ids.size(); ++i)
      if (s.ids[i] == id) index = static_cast<int>(i);
    if (index < 0) continue;
    for (std::uint32_t ear = 0; ear < 2; ++ear) {
      std::vector<double> h(L);
      for (std::int64_t j = 0; j < L; ++j) {
        // Reads only bank 0, room 0, variant 0. This matches renderers created with room 0 and
        // HRTF selector 0.
        h[j] = static_cast<double>(s.value(0, 0, 0, index, ear, static_cast<std::uint32_t>(j))) * g;
        // Linear fade over the last 1024 taps. Tap L-1024 keeps factor 1 and tap L-1 gets 1/1024.
        // When L = 64, every tap is faded and tap 0 gets 64/1024.
        if (j >= L - 1024) h[j] *= static_cast<double>(L - j) / 1024.0;
      }
      for (std::size_t i = 0; i < frames; ++i) {
        double acc = 0;
        // Taps that would reach before frame 0 are skipped, the zero history of a fresh renderer.
        for (std::int64_t j = 0; j < L && j <= static_cast<std::int64_t>(i); ++j)
          acc += h[j] * static_cast<double>(get_sample(in, (i - j) * channels + c, bits)) / std::ldexp(1.0, bits - 1);
        y[ear][i] += acc;
      }
    }
  }
  std::vector<std::uint8_t> out(frames * 2 * (bits / 8));
  // Same output scale and clamp as the conversion cases above.
  const double scale = std::ldexp(1.0, bits - 1) - 1;
  for (std::size_t i = 0; i < frames; ++i)
    for (int ear = 0; ear < 2; ++ear)
      put_sample(out, 2 * i + ear, std::llround(std::clamp(y[ear][i], -1.0, 0.999999999) * scale), bits);
  return out;
}

// The table is held by shared_ptr, so copies of the BankSpec lambda keep it alive. It is indexed
// only by channel and ear, so every bank, room and variant reads the same values. Its size,
// 10*2*length, covers the ten default ids.
BankSpec random_bank(std::uint32_t length, unsigned seed) {
  BankSpec s;
  s.length = length;
  auto table = std::make_shared<std::vector<float>>(10 * 2 * length);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  for (float& v : *table) v = d(rng);
  s.value = [table, length](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t c, std::uint32_t ear,
                            std::uint32_t j) { return (*table)[(c * 2 + ear) * length + j]; };
  return s;
}

// The FFT overlap-add equals direct convolution for every format, blocks
// shorter and longer than the response, back channels through the side
// responses at -3 dB, and an id that names no loudspeaker silent.
TEST(BinauralRenderer, MatchesDirectConvolution) {
  struct Case {
    std::uint32_t length;
    int bits;
    std::uint64_t max_block;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {1088, 24, 256, {256, 17, 100, 3}},  // fade covers part of the response; blocks < L
      {64, 16, 300, {300, 1, 129}},        // whole response faded; blocks > L
      {96, 32, 64, {64, 5}},
  };
  // FL, LFE and C have responses. LB and RB fold onto LS and RS, and id 40 matches nothing. That
  // gives five rendered channels and one unrendered.
  const std::vector<std::uint32_t> layout = {FL, LB, 40, RB, LFE, C};
  for (const Case& c : cases) {
    const BankSpec spec = random_bank(c.length, c.length);
    const auto bank = make_bank(spec);
    std::unique_ptr<BinauralRenderer> r;
    std::string error;
    ASSERT_TRUE(create_binaural_renderer_from_bank(bank, r, c.bits, 48000, 6, layout, 0, 0, c.max_block, error))
        << error;
    EXPECT_EQ(r->info().rendered_channels, 5u);
    EXPECT_EQ(r->info().unrendered_channels, 1u);
    std::uint64_t n = 1;
    while (n < c.length + c.max_block - 1) n *= 2;
    EXPECT_EQ(r->info().fft_size, n);
    const auto in = noise(2500, 6, c.bits, 0.2, 7);
    const auto out = render_in_blocks(r.get(), in, 6 * (c.bits / 8), c.blocks);
    // One LSB of slack allows for floating-point rounding in the FFT path.
    EXPECT_LE(max_diff(out, reference_render(spec, layout, in, c.bits), c.bits), 1) << c.length;
  }
}

TEST(BinauralRenderer, CreationErrorsLeaveThePreviousRendererInPlace) {
  BankSpec s;
  s.rooms = 4;
  const auto bank = make_bank(s);
  const std::vector<std::uint32_t> stereo = {FL, FR};
  std::unique_ptr<BinauralRenderer> r;
  std::string error;
  ASSERT_TRUE(create_binaural_renderer_from_bank(bank, r, 24, 48000, 2, stereo, 0, 0, 4096, error)) << error;
  BinauralRenderer* const previous = r.get();

  auto bad_bank = bank;
  // Corrupting the first byte of the bank header must make the whole resource invalid.
  bad_bank[0] = 'X';
  struct Case {
    std::span<const std::uint8_t> bank;
    int bits;
    std::uint32_t rate, channels, room;
    std::uint64_t max_block;
    const char* message;
  };
  const Case cases[] = {
      {{}, 24, 48000, 2, 0, 4096, "binaural IR resource not found"},
      {bad_bank, 24, 48000, 2, 0, 4096, "invalid binaural IR resource"},
      {bank, 24, 44100, 2, 0, 4096, "binaural mode currently requires 48000 Hz"},
      {bank, 24, 48000, 2, 4, 4096, "invalid room preset"},
      {bank, 20, 48000, 2, 0, 4096, "unsupported PCM format"},
      {bank, 8, 48000, 2, 0, 4096, "unsupported PCM format"},
      {bank, 24, 48000, 0, 0, 4096, "unsupported PCM format"},
      {bank, 24, 48000, 3, 0, 4096, "unsupported PCM format"},  // layout lists only two ids
      {bank, 24, 48000, 2, 0, 0, "unsupported PCM format"},
      {bank, 24, 48000, 2, 0, kBinauralMaxBlockLimit + 1, "binaural block is too large"},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(create_binaural_renderer_from_bank(c.bank, r, c.bits, 48000 == c.rate ? 48000 : c.rate, c.channels,
                                                    stereo, c.room, 0, c.max_block, error));
    EXPECT_EQ(error, c.message);
    // A failed creation must neither reset r nor replace what it points to.
    EXPECT_EQ(r.get(), previous);
  }
  // Room 3 is valid in a four-room bank; a new renderer replaces the old.
  ASSERT_TRUE(create_binaural_renderer_from_bank(bank, r, 16, 48000, 2, stereo, 3, 2, 16, error)) << error;
  EXPECT_EQ(r->info().bits, 16);
  EXPECT_EQ(r->info().max_block, 16u);
}

// a and b get the same input. b also gets failing and empty calls in between, so equal later
// output shows that those calls left its tails alone.
TEST(BinauralRenderer, BlockSizesAndFailedBlocksKeepState) {
  const BankSpec spec = random_bank(2048, 3);
  const auto bank = make_bank(spec);
  const std::vector<std::uint32_t> stereo = {FL, FR};
  std::string error;
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(render_binaural_block(nullptr, silence(3, 2, 24), out, error));
  EXPECT_EQ(error, "binaural renderer is not initialized");

  std::unique_ptr<BinauralRenderer> a, b;
  ASSERT_TRUE(create_binaural_renderer_from_bank(bank, a, 24, 48000, 2, stereo, 0, 0, 4096, error)) << error;
  ASSERT_TRUE(create_binaural_renderer_from_bank(bank, b, 24, 48000, 2, stereo, 0, 0, 4096, error)) << error;
  const auto first = noise(3, 2, 24, 0.5, 1);
  const auto second = noise(4096, 2, 24, 0.5, 2);

  std::vector<std::uint8_t> out_a, out_b;
  ASSERT_TRUE(render_binaural_block(a.get(), first, out_a, error));
  // 3 frames × 2 ears × 3 bytes.
  EXPECT_EQ(out_a.size(), 18u);  // 3 stereo frames of 3 bytes
  ASSERT_TRUE(render_binaural_block(b.get(), first, out_b, error));

  // Failures on b must not disturb its tails.
  std::vector<std::uint8_t> untouched = {9};
  // 4097 frames is one more than the 4096 this renderer was created for.
  EXPECT_FALSE(render_binaural_block(b.get(), silence(4097, 2, 24), untouched, error));
  EXPECT_EQ(error, "binaural block is too large");
  // 10 bytes is not a whole number of 6-byte stereo 24-bit frames.
  EXPECT_FALSE(render_binaural_block(b.get(), std::vector<std::uint8_t>(10, 1), untouched, error));
  EXPECT_EQ(error, "unsupported PCM format");
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{9});
  // An empty block succeeds and leaves the output empty, even though out_b held data.
  ASSERT_TRUE(render_binaural_block(b.get(), {}, out_b, error));
  EXPECT_TRUE(out_b.empty());

  ASSERT_TRUE(render_binaural_block(a.get(), second, out_a, error));
  ASSERT_TRUE(render_binaural_block(b.get(), second, out_b, error));
  EXPECT_EQ(out_a, out_b);
  // 4096 frames × 2 ears × 3 bytes.
  EXPECT_EQ(out_a.size(), 4096u * 6);
}

TEST(BinauralRenderer, OutputIsClampedToFullScale) {
  BankSpec s;
  // Only channel 0, tap 0 is nonzero: +1.5 to the left ear and -1.5 to the right. With length 2048
  // the fade starts at tap 1024, so tap 0 keeps its full value.
  s.length = 2048;  // response start untouched by the fade
  s.value = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t c, std::uint32_t ear, std::uint32_t j) {
    return c == 0 && j == 0 ? (ear == 0 ? 1.5f : -1.5f) : 0.0f;
  };
  const auto bank = make_bank(s);
  auto in = silence(2, 1, 24);
  put_sample(in, 0, 8388607, 24);
  // Frame 0 is the largest positive code and frame 1 is exactly -1.0. Each ear's output is ±1.5
  // times these, so every sample must clamp to ±8388607.
  put_sample(in, 1, -8388608, 24);
  std::vector<std::uint8_t> out;
  std::string error;
  const std::vector<std::uint32_t> mono = {FL};
  ASSERT_TRUE(render_binaural_buffer_from_bank(bank, in, 24, 48000, 1, mono, 0, 0, out, error)) << error;
  // 2 frames × 2 ears × 3 bytes.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(get_sample(out, 0, 24), 8388607);
  EXPECT_EQ(get_sample(out, 1, 24), -8388607);
  EXPECT_EQ(get_sample(out, 2, 24), -8388607);
  EXPECT_EQ(get_sample(out, 3, 24), 8388607);
}

// ------------------------------------------------------------ buffer rendering

TEST(BinauralBuffer, ErrorsEmptyInputAndProgress) {
  // out starts non-empty so a successful call must replace its contents.
  std::vector<std::uint8_t> out = {1, 2};
  std::string error;
  std::vector<int> percents;
  auto progress = [&](std::string_view stage, int p) {
    EXPECT_EQ(stage, "encode binaural");
    percents.push_back(p);
  };
  const std::vector<SpeakerChannel> stereo = {FL, FR};
  // 10 bytes do not form whole 6-byte frames.
  EXPECT_FALSE(render_binaural_buffer(std::vector<std::uint8_t>(10, 0), 24, 48000, 2, stereo, 0, 0, out, error));
  EXPECT_EQ(error, "unsupported PCM format");
  EXPECT_FALSE(render_binaural_buffer(silence(4, 2, 24), 0, 48000, 2, stereo, 0, 0, out, error));
  EXPECT_EQ(error, "unsupported PCM format");
  EXPECT_FALSE(render_binaural_buffer(silence(4, 2, 24), 24, 48000, 0, stereo, 0, 0, out, error));
  EXPECT_EQ(error, "unsupported PCM format");
  EXPECT_FALSE(render_binaural_buffer(silence(4, 2, 24), 24, 44100, 2, stereo, 0, 0, out, error));
  EXPECT_EQ(error, "binaural mode currently requires 48000 Hz");
  EXPECT_FALSE(render_binaural_buffer(silence(4, 2, 24), 24, 48000, 2, stereo, 4, 0, out, error));
  EXPECT_EQ(error, "invalid room preset");

  // Empty input succeeds and still reports 100 exactly once.
  ASSERT_TRUE(render_binaural_buffer({}, 24, 48000, 2, stereo, 0, 0, out, error, progress)) << error;
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(percents, std::vector<int>{100});

  percents.clear();
  ASSERT_TRUE(render_binaural_buffer(silence(10000, 2, 16), 16, 48000, 2, stereo, 0, 0, out, error, progress));
  EXPECT_EQ(out.size(), 10000u * 4);
  // The exact sequence of reported percentages for 10000 frames, with 100 reported twice at the
  // end.
  EXPECT_EQ(percents, (std::vector<int>{40, 81, 100, 100}));
}

// Whole-buffer rendering equals block-by-block rendering of any blocking up
// to rounding, and keeps the frame count.
TEST(BinauralBuffer, EqualsBlockByBlockRendering) {
  const auto in = noise(20000, 6, 24, 0.2, 11);
  std::vector<std::uint8_t> whole;
  std::string error;
  ASSERT_TRUE(render_binaural_buffer(in, 24, 48000, 6, k51, kRoomCinema, 0, whole, error)) << error;
  EXPECT_EQ(whole.size(), 20000u * 2 * 3);
  for (std::uint64_t max_block : {4096u, 480u}) {
    std::unique_ptr<BinauralRenderer> r;
    ASSERT_TRUE(create_binaural_renderer(r, 24, 48000, 6, std::span(k51), kRoomCinema, 0, max_block, error)) << error;
    // 18 bytes per frame is 6 channels × 3 bytes. The blocks mix the maximum, a single frame, an
    // odd 333 and half the maximum.
    const auto blocks = render_in_blocks(r.get(), in, 18, {max_block, 1, 333, max_block / 2});
    EXPECT_LE(max_diff(whole, blocks, 24), 1) << max_block;
  }
}

// ------------------------------------------------------------ shipped bank

struct EarResponse {
  // ear[0] is the left ear and ear[1] the right; FrontChannelsCarryInterauralCues relies on this.
  std::vector<double> ear[2];
};

// Renders a single impulse in channel `at` of `layout` through the shipped bank.
EarResponse impulse_response(const std::vector<SpeakerChannel>& layout, std::size_t at, std::uint32_t room,
                             std::uint32_t hrtf) {
  const std::uint32_t channels = static_cast<std::uint32_t>(layout.size());
  auto in = silence(4000, channels, 32);
  // 1 << 29 is 0.25 of the 32-bit input full scale 2^31, so the ear responses stay well below
  // clipping.
  put_sample(in, 100 * channels + at, 1 << 29, 32);  // 0.25 full scale at frame 100
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(render_binaural_buffer(in, 32, 48000, channels, layout, room, hrtf, out, error)) << error;
  EarResponse r;
  // Each output frame is 8 bytes: two ears of 4 bytes. Dividing by 2^31-1 undoes the output scale.
  for (std::size_t i = 0; i < out.size() / 8; ++i)
    for (int e = 0; e < 2; ++e) r.ear[e].push_back(static_cast<double>(get_sample(out, 2 * i + e, 32)) / 2147483647.0);
  return r;
}

// Index of the first sample reaching 5% of the peak. For an all-zero signal the threshold is zero,
// so index 0 is returned; -1 comes only from an empty vector.
int onset(const std::vector<double>& x) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) >= 0.05 * peak) return static_cast<int>(i);
  return -1;
}

double peak(const std::vector<double>& x) {
  double p = 0;
  for (double v : x) p = std::max(p, std::abs(v));
  return p;
}

TEST(BinauralShippedBank, FrontChannelsCarryInterauralCues) {
  for (std::uint32_t hrtf : {0u, 1u}) {
    for (std::uint32_t room : {kRoomHome, kRoomCinema}) {
      const EarResponse fl = impulse_response(k51, 0, room, hrtf);
      const EarResponse fr = impulse_response(k51, 1, room, hrtf);
      const EarResponse c = impulse_response(k51, 2, room, hrtf);
      // FL: the left ear hears it first (at the impulse) and louder.
      EXPECT_EQ(onset(fl.ear[0]), 100);
      // The far ear must start more than 4 samples after the near ear.
      EXPECT_GT(onset(fl.ear[1]), onset(fl.ear[0]) + 4);
      // A peak ratio above 1.5 is about 3.5 dB louder at the near ear.
      EXPECT_GT(peak(fl.ear[0]), 1.5 * peak(fl.ear[1]));
      // FR mirrors FL.
      EXPECT_EQ(onset(fr.ear[1]), 100);
      EXPECT_NEAR(onset(fr.ear[0]), onset(fl.ear[1]), 1);
      EXPECT_NEAR(peak(fr.ear[1]) / peak(fl.ear[0]), 1.0, 0.1);
      // C reaches both ears together at nearly the same level.
      EXPECT_EQ(onset(c.ear[0]), onset(c.ear[1]));
      // The level difference between the ears must stay within ±1 dB.
      EXPECT_NEAR(20 * std::log10(peak(c.ear[0]) / peak(c.ear[1])), 0.0, 1.0);
    }
  }
  // The two HRTF selectors give different results; selectors 2 and 1 the same.
  const EarResponse h0 = impulse_response(k51, 0, kRoomHome, 0);
  const EarResponse h1 = impulse_response(k51, 0, kRoomHome, 1);
  const EarResponse h2 = impulse_response(k51, 0, kRoomHome, 2);
  // Whole left-ear vectors are compared sample by sample.
  EXPECT_NE(h0.ear[0], h1.ear[0]);
  EXPECT_EQ(h1.ear[0], h2.ear[0]);
}

TEST(BinauralShippedBank, LayoutChannelsMapToTheirResponses) {
  // Every 5.1 channel, LFE included, is heard.
  for (std::size_t ch = 0; ch < k51.size(); ++ch) {
    const EarResponse r = impulse_response(k51, ch, kRoomHome, 0);
    // 1e-4 is tiny next to the 0.25 impulse; it only shows the channel reaches an ear at all.
    EXPECT_GT(peak(r.ear[0]) + peak(r.ear[1]), 1e-4) << ch;
  }
  // 7.1 back channels: the side responses at -3 dB.
  const EarResponse ls = impulse_response(k71, 4, kRoomLounge, 0);
  const EarResponse lb = impulse_response(k71, 6, kRoomLounge, 0);
  const EarResponse rs = impulse_response(k71, 5, kRoomLounge, 0);
  const EarResponse rb = impulse_response(k71, 7, kRoomLounge, 0);
  for (int e = 0; e < 2; ++e)
    for (std::size_t i = 0; i < ls.ear[e].size(); ++i) {
      // 2e-9 is about four LSB of the 32-bit output after division by 2^31-1.
      ASSERT_NEAR(lb.ear[e][i], ls.ear[e][i] * std::sqrt(0.5), 2e-9) << i;
      ASSERT_NEAR(rb.ear[e][i], rs.ear[e][i] * std::sqrt(0.5), 2e-9) << i;
    }
  EXPECT_GT(peak(ls.ear[0]), 0.01);
}

// Sum of squares over both ears, used as the level of a response.
double energy(const EarResponse& r) {
  double e = 0;
  for (int k = 0; k < 2; ++k)
    for (double v : r.ear[k]) e += v * v;
  return e;
}

// A loudspeaker without a response of its own is heard through its
// neighbours, as loud (both ears, white signal: the responses' energy) as
// one of them alone; an id that names no loudspeaker stays silent and is
// counted.
TEST(BinauralShippedBank, ChannelsWithoutAResponseAreFoldedIntoTheirNeighboursAtEqualPower) {
  struct Case {
    SpeakerChannel folded;
    std::vector<SpeakerChannel> neighbours;
  };
  // Each folded channel and the neighbours whose responses it borrows.
  const std::vector<Case> cases = {
      {T, {HL, HR, HLS, HRS}}, {HC, {HL, HR}}, {HCS, {HLS, HRS}}, {CS, {LS, RS}},
      {LC, {FL, C}},           {RC, {FR, C}},  {HLB, {HLS}},      {LFE2, {LFE}},
  };
  for (std::uint32_t hrtf : {0u, 1u}) {
    for (std::uint32_t room : {kRoomHome, kRoomConcert}) {
      for (const Case& c : cases) {
        std::vector<SpeakerChannel> layout = c.neighbours;
        layout.push_back(c.folded);
        // The folded channel is placed after its neighbours, so its index is layout.size() - 1.
        const EarResponse folded = impulse_response(layout, layout.size() - 1, room, hrtf);
        double mean = 0;
        EarResponse together;  // the same signal in every neighbour at once
        for (std::size_t k = 0; k < c.neighbours.size(); ++k) {
          const EarResponse one = impulse_response(layout, k, room, hrtf);
          // Average energy of a single neighbour heard alone, the reference level for the folded
          // channel.
          mean += energy(one) / static_cast<double>(c.neighbours.size());
          for (int e = 0; e < 2; ++e) {
            together.ear[e].resize(one.ear[e].size());
            // Sample-wise sum of all neighbours' responses, sized to each neighbour's output.
            for (std::size_t i = 0; i < one.ear[e].size(); ++i) together.ear[e][i] += one.ear[e][i];
          }
        }
        // The folded channel's energy must be within ±1 dB of one neighbour's.
        const double db = 10 * std::log10(energy(folded) / mean);
        EXPECT_NEAR(db, 0.0, 1.0) << speaker_name(c.folded) << " room " << room << " hrtf " << hrtf;
        // Its sound is the neighbours' together, only scaled.
        const double scale = peak(folded.ear[0]) / peak(together.ear[0]);
        for (int e = 0; e < 2; ++e)
          for (std::size_t i = 0; i < folded.ear[e].size(); i += 97)
            ASSERT_NEAR(folded.ear[e][i], together.ear[e][i] * scale, 1e-6) << speaker_name(c.folded) << " " << i;
      }
    }
  }
  // An id beyond the speakers: silent, and the renderer says so.
  const std::vector<std::uint32_t> ids = {FL, FR, 40};
  std::unique_ptr<BinauralRenderer> r;
  std::string error;
  // Raw uint32 ids allow a value with no speaker name. The renderer must count it as unrendered
  // and still succeed.
  ASSERT_TRUE(create_binaural_renderer(r, 24, 48000, 3, std::span<const std::uint32_t>(ids), 0, 0, 256, error));
  EXPECT_EQ(r->info().rendered_channels, 2u);
  EXPECT_EQ(r->info().unrendered_channels, 1u);
}

}  // namespace
}  // namespace arok
