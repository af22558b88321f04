// The driver with the other coding tools and outputs: scalable sample rate,
// LFE, binaural rendering and FLAC export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "codec/bitstream/bit_reader.h"
#include "codec/decode/codec_decoder.h"
#include "codec/lfe/lfe_decoder.h"
#include "codec_stream_fixture.h"
#include "encode/lfe/lfe_encoder.h"
#include "codec/sasc/sasc_planner.h"
#include "encode/sasc/sasc_fold.h"
#include "encode/sasc/sasc_lifting.h"
#include "io/output_files.h"
#include "io/wav_reader.h"
#include "support/test_support.h"

namespace arok {
namespace {

using namespace codec_test;
namespace fs = std::filesystem;

struct Wav {
  PcmSource source;
  std::vector<std::int32_t> samples;
};

Wav read_wav(const std::string& path) {
  Wav w;
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(read_whole_file(path, bytes, error)) << error;
  EXPECT_TRUE(parse_wav_header(bytes.data(), bytes.size(), bytes.size(), w.source, error)) << error;
  if (w.source.data_offset + w.source.data_size <= bytes.size()) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(w.source.data_offset);
    w.samples =
        test::unpack_s24(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(w.source.data_size)));
  }
  return w;
}

bool decode(const std::string& input, const std::string& output, std::string& error, bool binaural = false,
            const std::string& format = "wav") {
  CodecDecodeSettings settings;
  settings.input_path = input;
  settings.output_path = output;
  settings.output_format = format;
  settings.headroom_db = 0.0f;
  settings.binaural = binaural;
  CodecDecodeReport report;
  // The decode stages its files; they take their place when the run commits.
  return decode_codec_input(settings, report, error, {}) && commit_outputs(error);
}

// A 48 kHz stereo bed carried as 24 kHz base streams (0, 1) plus one
// enhancement stream each (2, 3). No bed channel names the enhancement
// streams: only the SASC element's stream map does, and their AWC PDU must
// still be decoded for the full rate to come back.
TEST(CodecDecodeScalable, HalfRateBaseAndEnhancementRebuildFullRate) {
  test::TempDir dir;
  const std::uint32_t spau = 512;
  const std::uint32_t units = 3;
  const std::size_t total = std::size_t{spau} * units;
  // Each of the two channels gets 512 × 3 = 1536 frames at the full rate.
  const Planar full = make_material(2, total, 20, 5);
  Planar base(2), enh(2);
  std::string error;
  for (std::size_t c = 0; c < 2; ++c) {
    // Each channel splits into a half-rate base signal and an enhancement signal. Rebuilding from
    // them gives the input back delayed by kSascFactor2ExactDelay frames.
    ASSERT_TRUE(analyse_factor2(full[c], kSascFactor2ExactDelay, base[c], enh[c], error)) << error;
    // Each half must hold at least 768 samples, because the loop below reads 256 samples per
    // access unit (spau / 2) for three units.
    ASSERT_GE(base[c].size(), total / 2);
  }
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1)};
  // The configuration unit and every access unit carry the same SASC element: bed 0, source layer
  // 0, resample factor 2, and one SCG level that enables both of its slots.
  auto sasc_pdu = [] {
    PduRecord p = pdu_of(PduType::sasc, 0);
    p.header_value = kSascElementChannelBed;
    p.element_bed_index = 0;
    p.element_source_layer = 0;
    p.element_resample_factor = 2;
    ScgLevel level;
    level.enabled = {true, true};
    p.scg_levels = {level};
    return p;
  };
  std::vector<Blob> blobs(1);
  StreamSchema config = bed_schema(bed, spau, false);
  // The PDUs are in the same order as in each access unit below: base AWC, enhancement AWC, then
  // SASC. Each access unit fills these same three positions.
  config.pdus = {awc_config_pdu(2, 0, 2), awc_config_pdu(2, 0, 2), sasc_pdu()};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < units; ++au) {
    StreamSchema s = bed_schema(bed, spau, true);
    PduRecord b, e;
    // Access unit au carries half-rate frames au × 256 to au × 256 + 255 of the base streams. The
    // enhancement PDU on the next line takes the same range of the enhancement streams.
    ASSERT_TRUE(lossless_awc_pdu(slice(base, au * spau / 2, spau / 2), 48000, 24, spau, {}, b, error, 2)) << error;
    ASSERT_TRUE(lossless_awc_pdu(slice(enh, au * spau / 2, spau / 2), 48000, 24, spau, {}, e, error, 2)) << error;
    s.pdus = {b, e, sasc_pdu()};
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  TrackSpec track;
  // The track declares the full 48 kHz rate. The output header must report it even though each
  // coded stream holds only half that many samples.
  track.sample_rate = 48000;
  track.samples_per_access_unit = spau;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error)) << error;

  const Wav wav = read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.source.sample_rate, 48000u);
  EXPECT_EQ(wav.source.channel_mask, 3u);
  // Two interleaved channels of 1536 frames each make 3072 samples.
  ASSERT_EQ(wav.samples.size(), 2 * total);
  for (std::size_t i = 0; i < total; ++i)
    for (std::size_t c = 0; c < 2; ++c) {
      // The first kSascFactor2ExactDelay output frames must be zero. After them, frame i must
      // equal source frame i minus the delay, bit for bit.
      const std::int32_t want = i < kSascFactor2ExactDelay ? 0 : full[c][i - kSascFactor2ExactDelay];
      ASSERT_EQ(wav.samples[i * 2 + c], want) << "frame " << i << " channel " << c;
    }
}

// A 7.1+4H bed carried as a stereo base layer plus the channels each fold
// removed: the encoder folds with the plan both ends derive from the schema,
// the driver's SASC step unfolds it back to the original twelve channels.
TEST(CodecDecodeScalable, FoldedBedComesBackWhole) {
  test::TempDir dir;
  const std::uint32_t spau = 480;
  const std::uint32_t units = 3;
  // Streams 0 to 11 in this order, so bed channel k is fed by stream k. The front pair sits in
  // layer 0, the other floor channels and LFE in layer 1, and the height channels in layer 2.
  const std::uint32_t ids[] = {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};
  const std::uint32_t layers[] = {0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  const std::int32_t values[] = {0, -5, -15, -100, -30, -30, -45, -40, -20, -20, -35, -30};
  // Builds the same bed, downmix gains and SASC element for the configuration unit (delta false)
  // and for every access unit (delta true). The schema the plan comes from is therefore the one
  // every unit repeats.
  auto schema = [&](bool delta) {
    std::vector<BedChannel> bed;
    for (std::uint32_t k = 0; k < 12; ++k) {
      BedChannel c = bed_channel(ids[k], k, layers[k]);
      c.value = PrefixedValue{0, values[k]};
      bed.push_back(c);
    }
    // Downmix data sits on the first and the tenth bed channel, with different gain_flags. bed[9]
    // leaves its second gain default.
    bed[0].downmix = true;
    bed[0].downmix_data.gain_flags = 3;
    bed[0].downmix_data.gains = {PrefixedValue{0, -12}, PrefixedValue{0, -31}};
    bed[9].downmix = true;
    bed[9].downmix_data.gain_flags = 1;
    bed[9].downmix_data.gains = {PrefixedValue{0, -17}, PrefixedValue{}};
    StreamSchema s = bed_schema(bed, spau, delta);
    s.values_present = true;
    s.programs[0].bed_refs[0].value = PrefixedValue{0, -10};
    PduRecord sasc = pdu_of(PduType::sasc, 0);
    sasc.header_value = kSascElementChannelBed;
    // The SASC element takes layer 2 as its source, sets the config flag, and uses resample factor
    // 1.
    sasc.element_source_layer = 2;
    sasc.config_flag = true;
    sasc.element_resample_factor = 1;
    s.pdus.push_back(sasc);
    return s;
  };
  std::string error;
  // The plan as the decoder will derive it from the written configuration.
  std::vector<Blob> blobs(1);
  StreamSchema config = schema(false);
  // The AWC configuration PDU goes in front of the SASC element, matching where each access unit
  // below inserts its coded AWC PDU.
  config.pdus.insert(config.pdus.begin(), awc_config_pdu(12));
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  StreamSchema parsed;
  SchemaState state;
  // Parsing the written configuration blob again yields the schema the decoder will see. The plan
  // computed from it is therefore the one the driver unfolds with.
  ASSERT_TRUE(parse_schema(blobs[0], SchemaMode::full, &state, parsed));
  std::vector<SascPlan> plans;
  std::int64_t highest = 0;
  ASSERT_TRUE(plan_sasc(parsed, plans, highest, error)) << error;
  // Two plans come out. Only the second, which must not be empty, is used to fold the carried
  // channels.
  ASSERT_EQ(plans.size(), 2u);
  ASSERT_FALSE(plans[1].empty());

  const Planar original = make_material(12, std::size_t{spau} * units, 20, 21);
  const std::vector<std::uint32_t> bits(12, 24);
  for (std::uint32_t au = 0; au < units; ++au) {
    Planar carried = slice(original, std::size_t{au} * spau, spau);
    // Folds this unit's 24-bit channels in place over frames 0 to spau. The next check shows that
    // channel 0 changed, so a bit-exact output proves the driver's unfold restored it.
    ASSERT_TRUE(fold_sasc_plan(carried, bits, plans[1], 0, spau, 2u, error)) << error;
    ASSERT_NE(carried[0], slice(original, std::size_t{au} * spau, spau)[0]);
    StreamSchema s = schema(true);
    PduRecord a;
    ASSERT_TRUE(lossless_awc_pdu(carried, 48000, 24, spau, {}, a, error)) << error;
    s.pdus.insert(s.pdus.begin(), a);
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  TrackSpec track;
  track.channel_count = 12;
  track.samples_per_access_unit = spau;
  track.declared_layout = 0x67BF;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error)) << error;

  const Wav wav = read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.source.channel_mask, 0x2D63Fu);
  // Output order by WAVE bit, as stream numbers: FL FR C LFE LB RB LS RS HL HR HLS HRS.
  const std::size_t stream_of[] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
  ASSERT_EQ(wav.samples.size(), 12 * original[0].size());
  for (std::size_t i = 0; i < original[0].size(); ++i)
    for (std::size_t c = 0; c < 12; ++c)
      ASSERT_EQ(wav.samples[i * 12 + c], original[stream_of[c]][i]) << "frame " << i << " channel " << c;
}

// An LFE PDU feeds its stream's output channel, with the interpolator state
// carried from one access unit to the next.
TEST(CodecDecodeLfe, LfeStreamReachesItsChannel) {
  test::TempDir dir;
  const std::uint32_t spau = 1024;
  const std::uint32_t units = 4;
  const Planar bed_pcm = make_material(2, std::size_t{spau} * units, 24, 9);
  std::vector<std::int32_t> lfe(std::size_t{spau} * units);
  // A 40 Hz sine with amplitude 3,000,000 at 48 kHz, well inside the 24-bit range.
  for (std::size_t i = 0; i < lfe.size(); ++i)
    lfe[i] = static_cast<std::int32_t>(3000000.0 * std::sin(2.0 * 3.14159265358979 * 40.0 * i / 48000.0));
  LfeEncoderConfig lc;
  // Factor 160 must match the value passed to decode_lfe_stream further down, or the reference
  // decode would not match the driver.
  lc.factor = 160;
  std::vector<LfeCodedUnit> coded;
  const std::vector<std::uint32_t> frames(units, spau);
  std::string error;
  // Encodes one LFE stream into one coded unit per access unit, each covering spau frames.
  ASSERT_TRUE(encode_lfe_streams(lc, std::vector<std::vector<std::int32_t>>{lfe}, frames, coded, error)) << error;

  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(LFE, 2)};
  // Given no unit, the PDU holds one zero byte as an 8-bit payload; the configuration unit uses
  // this form. Access unit au carries coded[au].
  auto lfe_pdu = [](const LfeCodedUnit* unit) {
    PduRecord p = pdu_of(PduType::lfe, 1);
    p.payload_bits = unit ? unit->payload_bits : 8;
    p.payload_data = unit ? unit->payload : std::vector<std::uint8_t>{0};
    return p;
  };
  std::vector<Blob> blobs(1);
  StreamSchema config = bed_schema(bed, spau, false);
  config.pdus = {awc_config_pdu(2), lfe_pdu(nullptr)};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < units; ++au) {
    StreamSchema s = bed_schema(bed, spau, true);
    PduRecord a;
    ASSERT_TRUE(lossless_awc_pdu(slice(bed_pcm, au * spau, spau), 48000, 24, spau, {}, a, error)) << error;
    s.pdus = {a, lfe_pdu(&coded[au])};
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  TrackSpec track;
  track.channel_count = 3;
  track.samples_per_access_unit = spau;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error)) << error;

  // The LFE tool run on its own over the same payloads.
  std::vector<LfeInterpolatorState> states;
  std::vector<std::int32_t> expected_lfe;
  for (const LfeCodedUnit& u : coded) {
    BitReader r(u.payload, 0, u.payload_bits);
    std::vector<std::vector<std::int32_t>> out;
    // Uses the same frame count and factor as the encoder. With one stream, out[0] holds this
    // unit's LFE samples.
    ASSERT_TRUE(decode_lfe_stream(r, spau, 160, 0, 1, states, out, error)) << error;
    expected_lfe.insert(expected_lfe.end(), out[0].begin(), out[0].end());
  }
  const Wav wav = read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.source.channel_mask, 0xBu);
  ASSERT_EQ(wav.samples.size(), 3 * lfe.size());
  double error_energy = 0, energy = 0;
  for (std::size_t i = 0; i < lfe.size(); ++i) {
    // The bed channels pass through bit-exact, and the LFE column must equal the standalone tool's
    // output sample for sample.
    ASSERT_EQ(wav.samples[i * 3], bed_pcm[0][i]);
    ASSERT_EQ(wav.samples[i * 3 + 1], bed_pcm[1][i]);
    ASSERT_EQ(wav.samples[i * 3 + 2], expected_lfe[i]) << i;
    if (i >= spau) {  // past the cascade's start-up
      const double d = static_cast<double>(wav.samples[i * 3 + 2]) - lfe[i];
      error_energy += d * d;
      energy += static_cast<double>(lfe[i]) * lfe[i];
    }
  }
  // And it is the signal that went in, not just the tool's arithmetic.
  EXPECT_LT(error_energy, 0.01 * energy);
}

// A 5.1 bed: returns the MP4 path and the expected 24-bit interleaved PCM in
// output order (FL FR C LFE LS RS).
std::vector<std::int32_t> write_bed51(const std::string& path, std::uint32_t rate, std::uint32_t spau,
                                      std::uint32_t units) {
  // Bed channel k is fed by stream k, so output order is stream order and the returned PCM needs
  // no permutation.
  const std::vector<std::uint32_t> ids = {FL, FR, C, LFE, LS, RS};
  std::vector<BedChannel> bed;
  for (std::uint32_t k = 0; k < 6; ++k) bed.push_back(bed_channel(ids[k], k));
  const Planar pcm = make_material(6, std::size_t{spau} * units, 24, rate);
  std::string error;
  std::vector<Blob> blobs(1);
  StreamSchema config = bed_schema(bed, spau, false);
  config.pdus = {awc_config_pdu(6)};
  EXPECT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < units; ++au) {
    StreamSchema s = bed_schema(bed, spau, true);
    PduRecord a;
    EXPECT_TRUE(lossless_awc_pdu(slice(pcm, au * spau, spau), rate, 24, spau, {}, a, error)) << error;
    s.pdus = {a};
    blobs.emplace_back();
    EXPECT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  TrackSpec track;
  track.sample_rate = rate;
  track.channel_count = 6;
  track.samples_per_access_unit = spau;
  track.declared_layout = 0x3F;
  EXPECT_TRUE(write_codec_file(path, track, blobs, error)) << error;
  std::vector<std::int32_t> out;
  // Interleaves frame by frame and channel by channel, the same layout the decoded WAV data uses.
  for (std::size_t i = 0; i < pcm[0].size(); ++i)
    for (std::size_t c = 0; c < 6; ++c) out.push_back(pcm[c][i]);
  return out;
}

TEST(CodecDecodeBinaural, RendersBlockByBlockAt48k) {
  test::TempDir dir;
  // Three 1024-frame units of a 48 kHz 5.1 bed, so the binaural step needs no rate change.
  const std::vector<std::int32_t> expected = write_bed51(dir.file("in.mp4"), 48000, 1024, 3);
  std::string error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error, true)) << error;
  const Wav wav = read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.source.channels, 2u);
  EXPECT_EQ(wav.source.sample_rate, 48000u);
  EXPECT_EQ(wav.source.channel_mask, 3u);
  // The whole-buffer rendering of the decoded bed agrees with the streamed one.
  std::vector<std::uint8_t> stereo;
  const std::vector<std::uint32_t> ids = {FL, FR, C, LFE, LS, RS};
  // Renders the whole expected bed in one call as the reference, while the driver renders each
  // block as it decodes.
  ASSERT_TRUE(render_binaural_buffer(test::pack_s24(expected), 24, 48000, 6, std::span<const std::uint32_t>(ids), 0, 0,
                                     stereo, error))
      << error;
  const std::vector<std::int32_t> reference = test::unpack_s24(stereo);
  ASSERT_EQ(wav.samples.size(), reference.size());
  std::int32_t worst = 0;
  // Tracks the largest absolute difference between the two renderings. At most one 24-bit step is
  // allowed between them.
  for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(wav.samples[i] - reference[i]));
  EXPECT_LE(worst, 1);
  // Requires real signal in the output, since two silent renderings would agree trivially.
  EXPECT_GT(*std::max_element(wav.samples.begin(), wav.samples.end()), 100000);
  // The decode also writes an XML sidecar next to the output, and it must describe the rendered
  // two-channel result.
  const std::string xml = test::read_file(dir.file("out.xml"));
  EXPECT_NE(xml.find("channelCount=\"2\""), std::string::npos);
  EXPECT_NE(xml.find("source=\"binaural_renderer\""), std::string::npos);
}

TEST(CodecDecodeBinaural, ResamplesOtherRatesTo48kFirst) {
  // The test needs ffmpeg and is skipped, not failed, where ffmpeg is not installed.
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  test::TempDir dir;
  // A 44.1 kHz bed of three 2048-frame units, 6144 input frames in all.
  write_bed51(dir.file("in.mp4"), 44100, 2048, 3);
  std::string error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error, true)) << error;
  const Wav wav = read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.source.channels, 2u);
  EXPECT_EQ(wav.source.sample_rate, 48000u);
  EXPECT_EQ(wav.source.channel_mask, 3u);
  const double frames = static_cast<double>(wav.samples.size()) / 2.0;
  // 6144 × 48000 / 44100 is about 6687.3 frames. The count may differ by up to 16 frames.
  EXPECT_NEAR(frames, 3 * 2048 * 48000.0 / 44100.0, 16);
  const std::string xml = test::read_file(dir.file("out.xml"));
  // The sidecar records both the output rate and the rate of the source.
  EXPECT_NE(xml.find("sampleRate=\"48000\" sourceSampleRate=\"44100\""), std::string::npos) << xml;
}

// FLAC goes through a temporary WAV in the temporary directory, which is
// gone afterwards whether the export worked or not.
TEST(CodecDecodeFlac, ExportsThroughTemporaryWav) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  test::TempDir dir;
  // TEMP points here during both decodes, so any intermediate WAV left behind would appear in this
  // directory.
  test::TempDir temp("arok_flac_tmp_");
  const char* old_temp = std::getenv("TEMP");
  // Keeps the previous TEMP value, or its absence, so the environment can be put back exactly.
  const std::optional<std::string> saved = old_temp ? std::optional<std::string>(old_temp) : std::nullopt;
  ::setenv("TEMP", temp.path().c_str(), 1);

  const std::vector<std::int32_t> expected = write_bed51(dir.file("in.mp4"), 48000, 1024, 2);
  std::string error;
  const bool ok = decode(dir.file("in.mp4"), dir.file("out.flac"), error, false, "flac");
  EXPECT_TRUE(fs::is_empty(temp.path()));
  // An output ffmpeg cannot create: the export fails, the temporary still goes.
  const bool bad = decode(dir.file("in.mp4"), dir.file("no/such/dir/out.flac"), error, false, "flac");
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // TEMP is restored before any ASSERT below. A failing fatal assertion returns from the test and
  // would otherwise leave TEMP naming a directory that is about to be removed.
  if (saved) ::setenv("TEMP", saved->c_str(), 1);
  else ::unsetenv("TEMP");

  ASSERT_TRUE(ok);
  EXPECT_FALSE(bad);
  std::vector<std::int32_t> decoded;
  ASSERT_TRUE(test::ffmpeg_decode_s24(dir.file("out.flac"), decoded, &error)) << error;
  // FLAC is lossless, so ffmpeg's decode of the export must equal the source PCM exactly.
  EXPECT_TRUE(decoded == expected);
  EXPECT_TRUE(fs::exists(dir.file("out.xml")));
}

}  // namespace
}  // namespace arok
