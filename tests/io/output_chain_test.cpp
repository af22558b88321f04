// The shared output chain fed in blocks of awkward sizes: what reaches the
// files is the trimmed, converted and reordered signal, whatever the
// partition; short or ragged input fails with the decode messages.
#include "io/output_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "io/output_files.h"
#include "io/pcm_finishing.h"
#include "io/wav_reader.h"
#include "support/test_support.h"

namespace arok {
namespace {

TEST(ConvertPcm24To16, TruncatesTowardZero) {
  struct Case {
    std::int32_t in;
    std::int16_t out;
  };
  const Case cases[] = {{0, 0},     {255, 0},         {256, 1},           {-255, 0},       {-256, -1},
                        {-257, -1}, {8388607, 32767}, {-8388608, -32768}, {1000000, 3906}, {-1000000, -3906}};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> in = test::pack_s24({c.in});
    std::uint8_t out[2];
    std::uint64_t clipped = 0;
    convert_pcm24_to_pcm16(in.data(), 1, out, clipped);
    EXPECT_EQ(static_cast<std::int16_t>(out[0] | (out[1] << 8)), c.out) << c.in;
    EXPECT_EQ(clipped, 0u);
  }
}

// The error of a dithered conversion, in 16-bit steps, of a 24-bit sine
// that truncation would quantise in a pattern following the signal.
std::vector<double> dither_error(const std::vector<std::int32_t>& x, std::uint64_t seed) {
  const std::vector<std::uint8_t> in = test::pack_s24(x);
  std::vector<std::uint8_t> out(x.size() * 2);
  std::uint64_t clipped = 0;
  Tpdf16Dither dither(seed);
  // In uneven pieces: the noise continues from one call to the next.
  for (std::size_t at = 0, piece = 1; at < x.size(); at += piece, piece = piece * 3 % 1021 + 1) {
    const std::size_t n = std::min(piece, x.size() - at);
    dither.convert(in.data() + 3 * at, n, out.data() + 2 * at, clipped);
  }
  EXPECT_EQ(clipped, 0u);
  std::vector<double> e(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::int16_t y = static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    e[i] = y - x[i] / 256.0;
  }
  return e;
}

TEST(Tpdf16Dither, NoiseIsTriangularWhiteAndUncorrelatedWithTheSignal) {
  constexpr std::size_t kBlock = 512, kBlocks = 96;
  std::vector<std::int32_t> x(kBlock * kBlocks);
  std::vector<double> sine(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    sine[i] = std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0);
    x[i] = static_cast<std::int32_t>(std::lround(3.3 * 256 * sine[i]));  // a few 16-bit steps
  }
  const std::vector<double> e = dither_error(x, Tpdf16Dither::kSeed);
  // Each error lies within the +-1 step of the dither plus half a step of
  // rounding, averages to zero and has the power of both (1/6 + 1/12).
  double mean = 0, power = 0, with_signal = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_LE(std::abs(e[i]), 1.5);
    mean += e[i];
    power += e[i] * e[i];
    with_signal += e[i] * sine[i];
  }
  mean /= static_cast<double>(e.size());
  power /= static_cast<double>(e.size());
  EXPECT_LT(std::abs(mean), 0.01);
  EXPECT_NEAR(power, 0.25, 0.01);
  // Normalised correlation with the sine: truncation gives -0.69 here.
  const double correlation = with_signal / std::sqrt(power * static_cast<double>(e.size()) * 0.5 * e.size());
  EXPECT_LT(std::abs(correlation), 0.02);
  // Averaged periodogram, in 16 bands: flat within 1 dB.
  std::vector<double> bins(kBlock / 2, 0.0);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t k = 1; k <= kBlock / 2; ++k) {
      double re = 0, im = 0;
      for (std::size_t n = 0; n < kBlock; ++n) {
        const double w = 2 * M_PI * static_cast<double>(k * n) / kBlock;
        re += e[b * kBlock + n] * std::cos(w);
        im -= e[b * kBlock + n] * std::sin(w);
      }
      bins[k - 1] += re * re + im * im;
    }
  }
  std::vector<double> bands(16, 0.0);
  double total = 0;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    bands[k * 16 / bins.size()] += bins[k];
    total += bins[k];
  }
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const double db = 10 * std::log10(bands[i] / (total / 16));
    EXPECT_LT(std::abs(db), 1.0) << "band " << i;
  }
  // The same seed gives the same noise; another seed other noise.
  EXPECT_EQ(dither_error(x, Tpdf16Dither::kSeed), e);
  EXPECT_NE(dither_error(x, 1), e);
}

TEST(Tpdf16Dither, RoundsAndClampsAtFullScale) {
  const std::vector<std::uint8_t> in = test::pack_s24({8388607, -8388608, 8388607 - 100, 0});
  std::uint8_t out[8];
  std::uint64_t clipped = 0;
  Tpdf16Dither dither;
  for (int round = 0; round < 200; ++round) dither.convert(in.data(), 4, out, clipped);
  const auto at = [&](int i) { return static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8)); };
  EXPECT_GE(at(0), 32766);
  EXPECT_GE(at(1), -32768);
  EXPECT_LE(at(1), -32767);
  EXPECT_LE(std::abs(at(3)), 1);
  // Near full scale some of the noise reaches past it: those are clamped
  // and counted, never wrapped.
  EXPECT_GT(clipped, 0u);
  EXPECT_LT(clipped, 800u);
}

TEST(ConvertPcm24ToFloat, ExactAtFullScaleOne) {
  const std::vector<std::int32_t> x = {0, 1, -1, 8388607, -8388608, 4194304, -123457};
  const std::vector<std::uint8_t> in = test::pack_s24(x);
  std::vector<std::uint8_t> out(4 * x.size());
  convert_pcm24_to_float(in.data(), x.size(), out.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    float f;
    std::memcpy(&f, out.data() + 4 * i, 4);
    EXPECT_EQ(static_cast<double>(f) * 8388608.0, static_cast<double>(x[i]));
  }
}

// Samples of a 24-bit WAV (or 16-bit, read at 16-bit scale).
std::vector<std::int32_t> samples_of(const std::string& path, unsigned bits) {
  const std::string bytes = test::read_file(path);
  const std::size_t data = bytes.find("data");
  std::vector<std::int32_t> v;
  if (data == std::string::npos) return v;
  std::uint32_t size = 0;
  std::memcpy(&size, bytes.data() + data + 4, 4);
  const unsigned b = bits / 8;
  for (std::size_t i = data + 8; i + b <= data + 8 + size; i += b) {
    std::int32_t s = static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    if (b == 3) s |= static_cast<std::uint8_t>(bytes[i + 2]) << 16;
    v.push_back(b == 3 ? (s << 8) >> 8 : static_cast<std::int16_t>(s));
  }
  return v;
}

TEST(OutputChain, TrimConvertReorderAndMonoTracksInAnyPartition) {
  test::TempDir dir;
  const std::uint32_t channels = 3;  // C, FL, FR in decode order
  const std::uint64_t lead = 5, keep = 40, fed = 53;
  const std::vector<std::int32_t> source = test::random_s24(fed * channels, 3);
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{53}}) {
    SCOPED_TRACE(piece);
    OutputChainSettings s;
    s.output_path = dir.file("out" + std::to_string(piece) + ".wav");
    s.sample_rate = 48000;
    s.channels = channels;
    s.input_bits = 24;
    s.output_bits = 16;
    s.channel_ids = {C, FL, FR};
    s.lead_frames = lead;
    s.keep_frames = keep;
    s.clear_lsb = 2;
    s.permutation = {1, 2, 0};  // written as FL, FR, C
    s.wave_mask = 0x7;
    s.mono_tracks = true;
    s.track_names = {"FL", "FR", "C"};
    OutputChain chain;
    std::string error;
    ASSERT_TRUE(chain.open(s, error)) << error;
    std::vector<std::uint8_t> bytes = test::pack_s24(source);
    const std::size_t frame = channels * 3;
    for (std::size_t at = 0; at < bytes.size(); at += piece * frame) {
      const std::size_t n = std::min(piece * frame, bytes.size() - at);
      ASSERT_TRUE(chain.write(std::span<std::uint8_t>(bytes.data() + at, n), error)) << error;
    }
    ASSERT_TRUE(chain.finish(error)) << error;
    // The files take their names when the run commits them.
    ASSERT_TRUE(commit_outputs(error)) << error;
    EXPECT_EQ(chain.report().frames_in, keep);
    EXPECT_EQ(chain.report().bits, 16u);

    std::vector<std::int32_t> want;
    for (std::uint64_t f = lead; f < lead + keep; ++f)
      for (std::uint32_t j : s.permutation) want.push_back(source[f * channels + j] / 256 / 4 * 4);
    EXPECT_EQ(samples_of(s.output_path, 16), want);
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::vector<std::int32_t> column;
      for (std::size_t i = c; i < want.size(); i += channels) column.push_back(want[i]);
      const std::string track = dir.file("out" + std::to_string(piece) + " (" + s.track_names[c] + ").wav");
      EXPECT_EQ(samples_of(track, 16), column) << track;
    }
  }
}

TEST(OutputChain, ShortOrRaggedInputFailsWithTheDecodeMessages) {
  test::TempDir dir;
  OutputChainSettings s;
  s.output_path = dir.file("short.wav");
  s.sample_rate = 48000;
  s.channels = 2;
  s.channel_ids = {FL, FR};
  s.lead_frames = 3;
  s.keep_frames = 10;
  std::string error;
  {
    OutputChain chain;
    ASSERT_TRUE(chain.open(s, error)) << error;
    std::vector<std::uint8_t> twelve(12 * 6, 0);
    ASSERT_TRUE(chain.write(twelve, error)) << error;
    EXPECT_FALSE(chain.finish(error));
    EXPECT_EQ(error, "decode: native latency drain produced insufficient PCM");
    EXPECT_EQ(chain.exit_code(), 3);
    abort_outputs();  // as the run does on every failure
  }
  {
    OutputChain chain;
    ASSERT_TRUE(chain.open(s, error)) << error;
    std::vector<std::uint8_t> ragged(7, 0);
    EXPECT_FALSE(chain.write(ragged, error));
    EXPECT_EQ(error, "decode: PCM frame size mismatch");
    EXPECT_EQ(chain.exit_code(), 3);
    abort_outputs();
  }
  // Nothing of the failed runs is left, not even under a temporary name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  {
    s.output_path = dir.file("missing/folder/out.wav");
    OutputChain chain;
    EXPECT_FALSE(chain.open(s, error));
    EXPECT_NE(error.find("WAV: cannot create output file " + s.output_path), std::string::npos) << error;
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_EQ(chain.exit_code(), 4);
  }
}

// An input whose length comes at its end: the chain keeps everything after
// the lead until it is told the count, then only that many; it refuses a
// count below what it already kept.
TEST(OutputChain, LengthLearntAtTheEndKeepsExactlyThatMany) {
  struct Case {
    const char* name;
    std::size_t told_after;  // blocks written before the count is given
    std::uint64_t count;
    bool accepted;
  };
  const Case cases[] = {
      {"told before the last block", 3, 30, true},
      {"told before the first block", 0, 12, true},
      {"told after every block", 4, 37, true},
      {"fewer than already kept", 3, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> got;
    OutputChainSettings s;
    s.sample_rate = 48000;
    s.channels = 1;
    s.channel_ids = {FL};
    s.lead_frames = 3;
    s.keep_frames = kKeepToEnd;
    s.block_sink = [&got](const std::uint8_t* data, std::size_t size, std::string&) {
      got.insert(got.end(), data, data + size);
      return true;
    };
    std::string error;
    OutputChain chain;
    ASSERT_TRUE(chain.open(s, error)) << error;
    // Four blocks of ten frames, each frame's sample its index.
    for (std::size_t b = 0; b <= 4; ++b) {
      if (b == c.told_after) {
        EXPECT_EQ(chain.end_input_at(c.count, error), c.accepted) << error;
        if (!c.accepted) break;
      }
      if (b == 4) break;
      std::vector<std::uint8_t> block;
      for (std::uint32_t i = 0; i < 10; ++i)
        for (int k = 0; k < 3; ++k) block.push_back(static_cast<std::uint8_t>((b * 10 + i) >> (8 * k)));
      ASSERT_TRUE(chain.write(block, error)) << error;
    }
    if (!c.accepted) {
      EXPECT_EQ(chain.exit_code(), 3);
      continue;
    }
    ASSERT_TRUE(chain.finish(error)) << error;
    ASSERT_EQ(got.size(), c.count * 3);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(got[3 * i], i + 3) << i;
  }
}

// Restore-LFE in the chain must write exactly what the chain writes without
// it for input whose LFE was restored beforehand on the whole signal, in
// every mode: the files are patched in place (24/16-bit, reordered, W64,
// mono tracks) or the blocks are spooled and replayed (binaural).
TEST(OutputChain, RestoreLfeEqualsRestoringTheWholeSignalFirst) {
  struct Case {
    const char* name;
    unsigned bits;
    bool silent;  // LFE below the presence threshold throughout
    const char* format;
    bool reorder;
    bool mono;
    bool binaural;
  };
  const Case cases[] = {
      {"silent24_reordered_mono", 24, true, "wav", true, true, false},
      {"silent16_reordered_mono", 16, true, "wav", true, true, false},
      {"silent16_w64_mono", 16, true, "w64", false, true, false},
      {"present24_reordered_mono", 24, false, "wav", true, true, false},
      {"silent24_binaural", 24, true, "wav", false, false, true},
      {"silent16_binaural", 16, true, "wav", false, false, true},
  };
  const std::vector<std::uint32_t> ids = {FL, FR, C, LFE, LS, RS};
  const std::vector<SpeakerChannel> order = {FL, FR, C, LFE, LS, RS};
  const std::uint32_t channels = 6;
  // More than one read-back piece of the in-place rewrite.
  const std::uint64_t frames = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned bytes = c.bits / 8;
    std::vector<std::int32_t> samples = test::random_s24(frames * channels, 11);
    for (std::uint64_t f = 0; f < frames; ++f) {
      std::int32_t& lfe = samples[f * channels + 3];
      // Silent: a little noise under the threshold, which restoring replaces.
      lfe = c.silent ? static_cast<std::int32_t>(f % 101) - 50 : lfe / 8;
      if (bytes == 2)
        for (std::uint32_t ch = 0; ch < channels; ++ch) samples[f * channels + ch] /= 256;
    }
    std::vector<std::uint8_t> input(frames * channels * bytes);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto u = static_cast<std::uint32_t>(samples[i]);
      for (unsigned b = 0; b < bytes; ++b) input[i * bytes + b] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    std::vector<std::uint8_t> restored = input;
    std::string error;
    bool synthesized = false;
    ASSERT_TRUE(restore_lfe(restored, c.bits, 48000, channels, order, error, synthesized)) << error;
    ASSERT_EQ(synthesized, c.silent);

    test::TempDir in_chain, beforehand;
    const std::string extension = std::string(".") + c.format;
    auto run = [&](const test::TempDir& dir, std::vector<std::uint8_t> pcm, bool restore) {
      OutputChainSettings s;
      s.output_path = dir.file("out" + extension);
      s.format = c.format;
      s.sample_rate = 48000;
      s.channels = channels;
      s.input_bits = c.bits;
      s.output_bits = c.bits;
      s.channel_ids = ids;
      s.keep_frames = frames;
      s.restore_lfe = restore;
      s.binaural = c.binaural;
      if (c.reorder) s.permutation = {3, 0, 1, 2, 5, 4};
      s.mono_tracks = c.mono;
      s.track_names = {"A", "B", "C", "D", "E", "F"};
      OutputChain chain;
      std::string err;
      ASSERT_TRUE(chain.open(s, err)) << err;
      const std::size_t block = 37 * channels * bytes;  // ragged against every inner block size
      for (std::size_t at = 0; at < pcm.size(); at += block) {
        const std::size_t n = std::min(block, pcm.size() - at);
        ASSERT_TRUE(chain.write(std::span<std::uint8_t>(pcm.data() + at, n), err)) << err;
      }
      ASSERT_TRUE(chain.finish(err)) << err;
      ASSERT_TRUE(commit_outputs(err)) << err;
      EXPECT_EQ(chain.report().lfe_synthesized, restore && c.silent);
    };
    run(in_chain, input, true);
    run(beforehand, restored, false);

    std::map<std::string, std::string> want, got;
    for (const auto& e : std::filesystem::directory_iterator(beforehand.path()))
      want[e.path().filename().string()] = test::read_file(e.path().string());
    for (const auto& e : std::filesystem::directory_iterator(in_chain.path()))
      got[e.path().filename().string()] = test::read_file(e.path().string());
    EXPECT_EQ(want.size(), c.mono ? 1u + channels : 1u);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes_of] : want) {
      EXPECT_TRUE(got[name] == bytes_of) << name << " differs";
    }
  }
}

// Restore-LFE to PCM files rewrites the written files and needs no space
// for a temporary copy of the decode (a full or missing temporary folder
// does not stop it); binaural output still spools, and says so when it
// cannot.
TEST(OutputChain, RestoreLfeSpoolsOnlyWhereTheFilesCannotBeRewritten) {
  test::TempDir dir;
  const char* old_temp = std::getenv("TEMP");
  const std::string saved = old_temp != nullptr ? old_temp : "";
  ::setenv("TEMP", dir.file("no/such/folder").c_str(), 1);
  struct Case {
    const char* name;
    bool binaural;
    bool mono;
    bool opens;
  };
  const Case cases[] = {
      {"wav", false, false, true},
      {"wav_mono", false, true, true},
      {"binaural", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputChainSettings s;
    s.output_path = dir.file(std::string(c.name) + ".wav");
    s.sample_rate = 48000;
    s.channels = 4;
    s.channel_ids = {FL, FR, C, LFE};
    s.keep_frames = 100;
    s.restore_lfe = true;
    s.binaural = c.binaural;
    s.mono_tracks = c.mono;
    s.track_names = {"a", "b", "c", "d"};
    OutputChain chain;
    std::string error;
    EXPECT_EQ(chain.open(s, error), c.opens) << error;
    if (!c.opens) {
      EXPECT_EQ(error.rfind("restore-lfe: ", 0), 0u) << error;
      abort_outputs();
      continue;
    }
    std::vector<std::uint8_t> pcm = test::pack_s24(test::random_s24(100 * 4, 4));
    for (std::size_t f = 0; f < 100; ++f) std::memset(pcm.data() + f * 12 + 9, 0, 3);  // silent LFE
    ASSERT_TRUE(chain.write(pcm, error)) << error;
    ASSERT_TRUE(chain.finish(error)) << error;
    EXPECT_TRUE(chain.report().lfe_synthesized);
    ASSERT_TRUE(commit_outputs(error)) << error;
  }
  if (old_temp != nullptr) ::setenv("TEMP", saved.c_str(), 1);
  else ::unsetenv("TEMP");
}

}  // namespace
}  // namespace arok
