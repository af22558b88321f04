// The codec decode driver end to end: MP4 files made by our encoders and
// muxer are decoded to WAV and compared with the source PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/decode/codec_channel_map_xml.h"
#include "codec/decode/codec_decoder.h"
#include "codec_stream_fixture.h"
#include "encode/lfe/lfe_encoder.h"
#include "io/output_files.h"
#include "io/wav_reader.h"
#include "support/cpu_levels.h"
#include "support/test_support.h"

namespace arok {
namespace {

using namespace codec_test;
namespace fs = std::filesystem;

// A decoded output file: the parsed WAV header plus the data chunk unpacked from 24-bit samples.
struct DecodedWav {
  PcmSource source;
  std::vector<std::int32_t> samples;  // interleaved
};

// Fails with a message when the data chunk claims more bytes than the file holds, so callers can
// ASSERT on the result rather than index past the samples.
bool read_output_wav(const std::string& path, DecodedWav& out, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!read_whole_file(path, bytes, error)) return false;
  if (!parse_wav_header(bytes.data(), bytes.size(), bytes.size(), out.source, error)) return false;
  if (out.source.data_offset + out.source.data_size > bytes.size()) {
    error = "data chunk runs past the file";
    return false;
  }
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(out.source.data_offset);
  out.samples =
      test::unpack_s24(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(out.source.data_size)));
  return true;
}

// The same driver call as in the tools tests, with headroom exposed. commit_outputs runs only
// after decode_codec_input succeeds.
bool decode(const std::string& input, const std::string& output, std::string& error, float headroom = 0.0f,
            bool binaural = false, const std::string& format = "wav") {
  CodecDecodeSettings settings;
  settings.input_path = input;
  settings.output_path = output;
  settings.output_format = format;
  settings.headroom_db = headroom;
  settings.binaural = binaural;
  CodecDecodeReport report;
  // The decode stages its files; they take their place when the run commits.
  return decode_codec_input(settings, report, error, {}) && commit_outputs(error);
}

// A bed whose channels sit in the file in `ids` order, fed by a permutation
// of the streams, coded by two lossless AWC PDUs that split the streams.
struct LosslessFile {
  std::vector<BedChannel> bed;
  Planar pcm;  // per stream, every audio unit back to back
};

bool make_lossless_file(const std::string& path, const std::vector<std::uint32_t>& ids, const TrackSpec& track,
                        unsigned depth, std::uint32_t audio_units, const AwcEncodeOptions& options, LosslessFile& file,
                        std::string& error) {
  const std::uint32_t n = static_cast<std::uint32_t>(ids.size());
  const std::uint32_t spau = track.samples_per_access_unit;
  file.bed.clear();
  // Bed channel k reads stream (k × 5 + 3) mod n. For n = 6 that gives streams 3, 2, 1, 0, 5, 4,
  // so the output has to undo a real permutation.
  for (std::uint32_t k = 0; k < n; ++k) file.bed.push_back(bed_channel(ids[k], (k * 5 + 3) % n));
  // pcm is indexed by stream number, not by bed position.
  file.pcm = make_material(n, std::size_t{spau} * audio_units, depth, n * 31 + depth);
  // The first AWC PDU codes streams 0 to split − 1 and the second the rest. For n = 12 that is 6
  // and 6; for n = 1 split is 1 and there is no second PDU.
  const std::uint32_t split = std::max<std::uint32_t>(1, n / 2);

  std::vector<Blob> blobs(1);
  StreamSchema config = bed_schema(file.bed, spau, false);
  config.pdus = {awc_config_pdu(split)};
  // A second configuration PDU appears only when streams remain, so the configuration lists the
  // same PDUs as each access unit.
  if (split < n) config.pdus.push_back(awc_config_pdu(n - split));
  if (!schema_blob(config, blobs[0], error)) return false;
  for (std::uint32_t au = 0; au < audio_units; ++au) {
    const Planar frame = slice(file.pcm, std::size_t{au} * spau, spau);
    StreamSchema s = bed_schema(file.bed, spau, true);
    PduRecord a, b;
    // subspan(0, split) of the planar frame selects its first split streams.
    if (!lossless_awc_pdu(std::span(frame).subspan(0, split), track.sample_rate, depth, spau, options, a, error))
      return false;
    s.pdus.push_back(a);
    if (split < n) {
      if (!lossless_awc_pdu(std::span(frame).subspan(split), track.sample_rate, depth, spau, options, b, error))
        return false;
      s.pdus.push_back(b);
    }
    blobs.emplace_back();
    if (!schema_blob(s, blobs.back(), error)) return false;
  }
  return write_codec_file(path, track, blobs, error);
}

// Interleaved 24-bit output expected for a channel order.
std::vector<std::int32_t> expected_output(const LosslessFile& f, const std::vector<std::uint32_t>& order,
                                          unsigned depth) {
  // For each output id, finds the stream its bed channel reads. An id missing from the bed adds
  // nothing, and a repeated id adds one entry per match.
  std::vector<std::uint32_t> stream_of;
  for (std::uint32_t id : order)
    for (const BedChannel& c : f.bed)
      if (c.channel_id == id) stream_of.push_back(c.audio_stream);
  const std::size_t frames = f.pcm.empty() ? 0 : f.pcm[0].size();
  std::vector<std::int32_t> out;
  out.reserve(frames * order.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t s : stream_of) out.push_back(f.pcm[s][i] * (1 << (24 - depth)));
  return out;
}

// One parameterised round trip: a bed layout, its expected WAVE order and mask, and the track and
// encoder settings.
struct RoundTripCase {
  const char* name;
  std::vector<std::uint32_t> ids;    // bed 0 in file order
  std::vector<std::uint32_t> order;  // expected output order
  std::uint32_t mask;
  std::uint32_t rate;
  unsigned depth;
  std::uint32_t spau;
  std::uint32_t audio_units;
  // subblocks and pairs are passed to the AWC encoder through AwcEncodeOptions.
  std::uint32_t subblocks;
  AwcPairMode pairs;
};

// The cases cover file orders that differ from output order, depths 16 and 24, rates 32, 44.1 and
// 48 kHz, and 1 to 3 subblocks. One case uses seven short units of 256 frames.
const RoundTripCase kRoundTrips[] = {
    {"bed51_16bit_44k1",
     {FL, FR, C, LFE, LS, RS},
     {FL, FR, C, LFE, LS, RS},
     0x60F,
     44100,
     16,
     1024,
     3,
     1,
     AwcPairMode::none},
    {"bed714_24bit_48k",
     {HL, FL, LS, FR, C, HRS, LFE, RS, LB, RB, HR, HLS},
     {FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS},
     0x2D63F,
     48000,
     24,
     1024,
     3,
     2,
     AwcPairMode::automatic},
    {"bed714_16bit_32k_three_subblocks",
     {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS},
     {FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS},
     0x2D63F,
     32000,
     16,
     2048,
     2,
     3,
     AwcPairMode::automatic},
    {"bed131_24bit_44k1",
     {T, HC, FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS},
     {FL, FR, C, LFE, LB, RB, LS, RS, T, HL, HC, HR, HLS, HRS},
     0x2FE3F,
     44100,
     24,
     2048,
     2,
     1,
     AwcPairMode::none},
    {"bed131_16bit_48k_short_units",
     {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HC, T, HLS, HRS},
     {FL, FR, C, LFE, LB, RB, LS, RS, T, HL, HC, HR, HLS, HRS},
     0x2FE3F,
     48000,
     16,
     256,
     7,
     2,
     AwcPairMode::automatic},
};

class LosslessRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LosslessRoundTrip, DecodesBitExactlyInWaveOrder) {
  const RoundTripCase& tc = GetParam();
  test::TempDir dir;
  TrackSpec track;
  track.sample_rate = tc.rate;
  // The track's channel count and sample size follow the case, so the header checks below test the
  // driver against them.
  track.channel_count = static_cast<std::uint16_t>(tc.ids.size());
  track.sample_size = static_cast<std::uint16_t>(tc.depth);
  track.samples_per_access_unit = tc.spau;
  AwcEncodeOptions options;
  options.subblock_count = tc.subblocks;
  options.pair_mode = tc.pairs;
  LosslessFile file;
  std::string error;
  ASSERT_TRUE(make_lossless_file(dir.file("in.mp4"), tc.ids, track, tc.depth, tc.audio_units, options, file, error))
      << error;
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(decode(dir.file("in.mp4"), out, error)) << error;

  DecodedWav wav;
  ASSERT_TRUE(read_output_wav(out, wav, error)) << error;
  EXPECT_EQ(wav.source.channels, tc.ids.size());
  EXPECT_EQ(wav.source.sample_rate, tc.rate);
  EXPECT_EQ(wav.source.channel_mask, tc.mask);
  const std::vector<std::int32_t> expected = expected_output(file, tc.order, tc.depth);
  ASSERT_EQ(wav.samples.size(), expected.size());
  // Whole-vector equality: every sample is bit-exact and in the order the case lists.
  EXPECT_TRUE(wav.samples == expected);

  bool ok = false;
  const std::string xml = test::read_file(dir.file("out.xml"), &ok);
  ASSERT_TRUE(ok);
  // The sidecar must report lossless coding and the case's channel count.
  EXPECT_NE(xml.find("audioCoding=\"lossless\""), std::string::npos);
  EXPECT_NE(xml.find("channelCount=\"" + std::to_string(tc.ids.size()) + "\""), std::string::npos);
}

// Each instantiated test is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Beds, LosslessRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return info.param.name; });

// A Wave64 request must produce Wave64 bytes with the same samples, not a
// RIFF file under a ".w64" name.
TEST(CodecDecode, Wave64RequestWritesWave64) {
  test::TempDir dir;
  TrackSpec track;
  track.sample_rate = 48000;
  track.channel_count = 2;
  track.sample_size = 24;
  track.samples_per_access_unit = 1024;
  AwcEncodeOptions options;
  LosslessFile file;
  std::string error;
  ASSERT_TRUE(make_lossless_file(dir.file("in.mp4"), {FL, FR}, track, 24, 2, options, file, error)) << error;
  // The "w64" format is requested together with the .w64 name.
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.w64"), error, 0.0f, false, "w64")) << error;
  const std::string bytes = test::read_file(dir.file("out.w64"));
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), "riff");  // Wave64 starts with the lower-case "riff" GUID
  // The sample comparison runs only where ffmpeg can read the file back. The header check above
  // runs everywhere.
  if (test::have_program("ffmpeg")) {
    std::vector<std::int32_t> via_ffmpeg;
    ASSERT_TRUE(test::ffmpeg_decode_s24(dir.file("out.w64"), via_ffmpeg, &error)) << error;
    EXPECT_TRUE(via_ffmpeg == expected_output(file, {FL, FR}, 24));
  }
}

// Only the configuration unit: an empty file in the writer's empty form,
// and no coding seen.
TEST(CodecDecode, ConfigurationUnitAloneGivesEmptyOutput) {
  test::TempDir dir;
  TrackSpec track;
  // Two channels are declared, and no access unit follows the configuration blob.
  track.channel_count = 2;
  std::vector<Blob> blobs(1);
  StreamSchema config = bed_schema({bed_channel(FL, 0), bed_channel(FR, 1)}, 1024, false);
  config.pdus = {awc_config_pdu(2)};
  std::string error;
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error)) << error;
  DecodedWav wav;
  ASSERT_TRUE(read_output_wav(dir.file("out.wav"), wav, error)) << error;
  // The output has zero data bytes but still a two-channel header.
  EXPECT_EQ(wav.source.data_size, 0u);
  EXPECT_EQ(wav.source.channels, 2u);
  // Without a coded access unit the sidecar reports audioCoding "unknown".
  EXPECT_NE(test::read_file(dir.file("out.xml")).find("audioCoding=\"unknown\""), std::string::npos);
}

// Without bed 0 the declared layout maps streams 0, 1, 2, ... to its bits;
// without either there is nothing to write.
TEST(CodecDecode, DeclaredLayoutMapsStreamsWhenThereIsNoBed) {
  test::TempDir dir;
  const std::uint32_t spau = 512;
  TrackSpec track;
  track.channel_count = 6;
  track.samples_per_access_unit = spau;
  track.declared_layout = 0x3F;
  const Planar pcm = make_material(6, spau * 2, 24, 7);
  std::vector<Blob> blobs(1);
  // No bed channels are given, so the output mapping has to come from track.declared_layout.
  StreamSchema config = bed_schema({}, spau, false);
  config.pdus = {awc_config_pdu(6)};
  std::string error;
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < 2; ++au) {
    StreamSchema s = bed_schema({}, spau, true);
    PduRecord p;
    ASSERT_TRUE(lossless_awc_pdu(slice(pcm, au * spau, spau), 48000, 24, spau, {}, p, error)) << error;
    s.pdus = {p};
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error)) << error;
  DecodedWav wav;
  ASSERT_TRUE(read_output_wav(dir.file("out.wav"), wav, error)) << error;
  EXPECT_EQ(wav.source.channel_mask, 0x60Fu);
  ASSERT_EQ(wav.samples.size(), 6u * spau * 2);
  for (std::size_t i = 0; i < spau * 2; ++i)
    for (std::size_t c = 0; c < 6; ++c) ASSERT_EQ(wav.samples[i * 6 + c], pcm[c][i]) << i << " " << c;
  // 0x3F has no name of its own: the literal "custom" path gives 6ch.
  EXPECT_NE(test::read_file(dir.file("out.xml")).find("sourceLayout=\"5.1 embedded 6ch\""), std::string::npos);

  // With the layout removed and still no bed channels, the driver has no mapping and fails with
  // this exact message.
  track.declared_layout.reset();
  ASSERT_TRUE(write_codec_file(dir.file("none.mp4"), track, blobs, error)) << error;
  EXPECT_FALSE(decode(dir.file("none.mp4"), dir.file("none.wav"), error));
  EXPECT_EQ(error, "no output channel mapping");
}

// An AWC PDU whose streams feed nothing is not decoded, so even a payload
// the decoder would refuse passes; once a bed channel names its stream the
// payload is decoded and fails.
TEST(CodecDecode, AwcPduOfUnusedStreamsIsSkipped) {
  const std::uint32_t spau = 256;
  const Planar pcm = make_material(2, spau, 24, 3);
  std::string error;
  PduRecord good;
  ASSERT_TRUE(lossless_awc_pdu(pcm, 48000, 24, spau, {}, good, error)) << error;
  // A lossless AWC PDU whose three 0xFF bytes the decoder refuses as a payload.
  PduRecord junk = pdu_of(PduType::awc, 1);
  junk.lossless = 1;
  junk.payload_bits = 24;
  junk.payload_data = {0xFF, 0xFF, 0xFF};

  // Runs once with the junk PDU's stream unnamed and once with a second bed naming stream 2.
  for (bool used : {false, true}) {
    SCOPED_TRACE(used);
    test::TempDir dir;
    std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1)};
    // Both the configuration and the access unit get the extra bed, so the two schemas agree on
    // which streams are used.
    auto with_second_bed = [&](StreamSchema s) {
      if (used) {
        SchemaBed extra;
        extra.channels = {bed_channel(C, 2)};
        s.beds.push_back(extra);
      }
      return s;
    };
    std::vector<Blob> blobs(2);
    StreamSchema config = with_second_bed(bed_schema(bed, spau, false));
    // The second configuration PDU covers one stream, stream 2. Only the extra bed names it.
    config.pdus = {awc_config_pdu(2), awc_config_pdu(1)};
    ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
    StreamSchema s = with_second_bed(bed_schema(bed, spau, true));
    // In access unit 1, good codes streams 0 and 1 and junk codes stream 2.
    s.pdus = {good, junk};
    ASSERT_TRUE(schema_blob(s, blobs[1], error)) << error;
    TrackSpec track;
    track.samples_per_access_unit = spau;
    ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
    const bool ok = decode(dir.file("in.mp4"), dir.file("out.wav"), error);
    if (!used) {
      ASSERT_TRUE(ok) << error;
      DecodedWav wav;
      ASSERT_TRUE(read_output_wav(dir.file("out.wav"), wav, error)) << error;
      ASSERT_EQ(wav.samples.size(), 2u * spau);
      // Frame 5 of each channel shows that the good PDU decoded even though the junk PDU sits
      // beside it.
      EXPECT_EQ(wav.samples[2 * 5], pcm[0][5]);
      EXPECT_EQ(wav.samples[2 * 5 + 1], pcm[1][5]);
    } else {
      EXPECT_FALSE(ok);
      // The message must begin with the AU and PDU index. rfind at position 0 tests only the
      // prefix.
      EXPECT_EQ(error.rfind("lossless AWC decode failed at AU 1 PDU 1: ", 0), 0u) << error;
    }
  }
}

// Headroom and bit-depth scaling of one full-scale access unit.
TEST(CodecDecode, HeadroomAttenuatesFullScale) {
  test::TempDir dir;
  const std::uint32_t spau = 64;
  // One channel of 64 samples at the 24-bit maximum, with the minimum at index 1 and 1000 at index
  // 2.
  Planar pcm(1, std::vector<std::int32_t>(spau, 8388607));
  pcm[0][1] = -8388608;
  pcm[0][2] = 1000;
  std::vector<Blob> blobs(2);
  std::string error;
  StreamSchema config = bed_schema({bed_channel(C, 0)}, spau, false);
  config.pdus = {awc_config_pdu(1)};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  StreamSchema s = bed_schema({bed_channel(C, 0)}, spau, true);
  PduRecord p;
  AwcEncodeOptions o;
  // LPC order 2 is passed to the encoder for this unit.
  o.lpc_order = 2;
  ASSERT_TRUE(lossless_awc_pdu(pcm, 48000, 24, spau, o, p, error)) << error;
  s.pdus = {p};
  ASSERT_TRUE(schema_blob(s, blobs[1], error)) << error;
  TrackSpec track;
  track.channel_count = 1;
  track.samples_per_access_unit = spau;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;
  ASSERT_TRUE(decode(dir.file("in.mp4"), dir.file("out.wav"), error, 6.0f)) << error;
  DecodedWav wav;
  ASSERT_TRUE(read_output_wav(dir.file("out.wav"), wav, error)) << error;
  ASSERT_EQ(wav.samples.size(), spau);
  // The gain for 6 dB is about 0.501187. 8388607 × gain ≈ 4204262.7, truncated toward zero to
  // 4204262. −8388608 gives about −4204263.2, which becomes −4204263, and 1000 becomes 501.
  EXPECT_EQ(wav.samples[0], 4204262);
  EXPECT_EQ(wav.samples[1], -4204263);
  EXPECT_EQ(wav.samples[2], 501);

  // Negative, infinite and NaN headroom are each rejected with a fixed message.
  for (float bad : {-0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(decode(dir.file("in.mp4"), dir.file("bad.wav"), error, bad));
    EXPECT_EQ(error, "invalid output headroom");
  }
}

// Damaged access units (flipped bits anywhere in the schema or the payloads)
// end in a message or, where the damage is harmless, in a decode; never in
// a crash (the suite also runs under the sanitizers).
TEST(CodecDecode, DamagedAccessUnitsFailCleanly) {
  test::TempDir dir;
  const std::uint32_t spau = 128;
  const Planar pcm = make_material(3, spau, 24, 13);
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(LFE, 2)};
  std::vector<Blob> blobs(2);
  std::string error;
  StreamSchema config = bed_schema(bed, spau, false);
  // The LFE configuration PDU carries a 9-bit payload of two zero bytes.
  config.pdus = {awc_config_pdu(2, 1), pdu_of(PduType::lfe, 1)};
  config.pdus[1].payload_bits = 9;
  config.pdus[1].payload_data = {0, 0};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  StreamSchema s = bed_schema(bed, spau, true);
  PduRecord a;
  AwcEncodeOptions o;
  o.subblock_count = 2;
  o.pair_mode = AwcPairMode::automatic;
  // AWC codes the first two streams with two subblocks and automatic pairing, while the LFE PDU
  // supplies stream 2.
  ASSERT_TRUE(lossless_awc_pdu(Planar(pcm.begin(), pcm.begin() + 2), 48000, 24, spau, o, a, error)) << error;
  BitWriter lfe_bits;
  const std::vector<std::vector<std::int32_t>> lfe_coded = {{1234}};
  // Codes a single LFE value, 1234, for this unit with factor 160.
  ASSERT_TRUE(write_lfe_payload(lfe_bits, spau, 160, 0, lfe_coded, error)) << error;
  s.pdus = {a, pdu_of(PduType::lfe, 1)};
  s.pdus[1].payload_bits = lfe_bits.bit_position();
  s.pdus[1].payload_data = lfe_bits.take_bytes();
  ASSERT_TRUE(schema_blob(s, blobs[1], error)) << error;
  TrackSpec track;
  track.channel_count = 3;
  track.samples_per_access_unit = spau;

  // A fixed seed makes the damage pattern the same on every run.
  std::mt19937 rng(2024);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Blob> damaged = blobs;
    // Every third round damages the configuration blob; the other rounds damage the access unit.
    Blob& target = damaged[round % 3 == 0 ? 0 : 1];
    // Between one and four bit flips, cycling with the round number.
    const int flips = 1 + round % 4;
    for (int f = 0; f < flips; ++f) {
      // damaged is a fresh copy each round and the truncation comes after the flips, so the blob
      // is never empty when a bit is drawn.
      const std::size_t bit = rng() % (target.size() * 8);
      target[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    // Every seventh round also cuts the blob to a random length from 0 up to its full size.
    if (round % 7 == 0) target.resize(rng() % (target.size() + 1));
    // Round 299 uses the undamaged blobs. Because error is cleared before each decode, the check
    // after the loop sees only this control's result.
    if (round == 299) damaged = blobs;  // the control: undamaged, it decodes
    ASSERT_TRUE(write_codec_file(dir.file("d.mp4"), track, damaged, error)) << error;
    error.clear();
    if (!decode(dir.file("d.mp4"), dir.file("d.wav"), error)) {
      ++failures;
      EXPECT_FALSE(error.empty()) << "round " << round;
    }
  }
  EXPECT_TRUE(error.empty()) << error;
  // More than 100 of the 299 damaged rounds must fail, which shows the damage actually reaches the
  // decoder.
  EXPECT_GT(failures, 100);
}

// A failing access unit, after earlier large writes went to disk, leaves no
// partial file: the output written so far is removed and a previous file of
// the same name stays exactly as it was.
TEST(CodecDecode, FailureLeavesThePreviousOutputAndNoPartialFile) {
  test::TempDir dir;
  // 4096 frames × 4 channels × 3 bytes is 49152 bytes per unit.
  const std::uint32_t spau = 4096;  // 48 KiB of 4-channel output per access unit
  // The good units occupy blob indices 1 to 29, after the configuration at index 0.
  const std::uint32_t good_units = 29;
  const Planar pcm = make_material(4, std::size_t{spau} * good_units, 24, 5);
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(LS, 2), bed_channel(RS, 3)};
  std::vector<Blob> blobs(1);
  std::string error;
  StreamSchema config = bed_schema(bed, spau, false);
  config.pdus = {awc_config_pdu(4)};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < good_units; ++au) {
    StreamSchema s = bed_schema(bed, spau, true);
    PduRecord p;
    ASSERT_TRUE(lossless_awc_pdu(slice(pcm, std::size_t{au} * spau, spau), 48000, 24, spau, {}, p, error)) << error;
    s.pdus = {p};
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  // Access unit 30 breaks off in its payload; 31 would be fine again.
  blobs.push_back(blobs[1]);
  // Index 30 is access unit 1 cut to half its bytes, and index 31 is a whole copy of unit 2.
  blobs.back().resize(blobs.back().size() / 2);
  blobs.push_back(blobs[2]);
  TrackSpec track;
  track.channel_count = 4;
  track.samples_per_access_unit = spau;
  ASSERT_TRUE(write_codec_file(dir.file("in.mp4"), track, blobs, error)) << error;

  // An existing out.wav with known content, which must survive the failed run.
  ASSERT_TRUE(test::write_file(dir.file("out.wav"), "previous"));
  EXPECT_FALSE(decode(dir.file("in.mp4"), dir.file("out.wav"), error));
  EXPECT_NE(error.find("at AU 30"), std::string::npos) << error;
  EXPECT_EQ(test::read_file(dir.file("out.wav")), "previous");
  std::vector<std::string> names;
  // Lists the directory: no staged, partial or sidecar file may remain beside the input and the
  // old output.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.mp4", "out.wav"}));
}

TEST(CodecDecodeArithmetic, GainAndDepthScaling) {
  // 6 dB of headroom is 10^(−6/20), about 0.5011872.
  const float g6 = headroom_gain(6.0f);
  EXPECT_FLOAT_EQ(g6, 0.5011872f);
  EXPECT_EQ(apply_output_gain(8388607, g6), 4204262);
  EXPECT_EQ(apply_output_gain(-8388608, g6), -4204263);
  EXPECT_EQ(headroom_gain(0.0f), 1.0f);
  // Clamped after the gain, never wrapped.
  EXPECT_EQ(apply_output_gain(std::int64_t{1} << 40, 1.0f), 8388607);
  EXPECT_EQ(apply_output_gain(-(std::int64_t{1} << 40), 1.0f), -8388608);
  EXPECT_EQ(apply_output_gain(-3, 0.5f), -1);  // toward zero

  struct Case {
    std::int32_t v;
    std::uint32_t bits;
    std::int64_t out;
  };
  // Depths below 24 shift up (1000 at 16 gives 256000). Depths above 24 divide toward zero (−7 at
  // 26 is −1.75, giving −1; −300 at 32 gives −1). Depths 0 and 33 leave the value as it is.
  const Case cases[] = {{1000, 16, 256000},
                        {-7, 26, -1},
                        {7, 26, 1},
                        {-1000, 16, -256000},
                        {5, 24, 5},
                        {5, 0, 5},
                        {5, 33, 5},
                        {-300, 32, -1},
                        {1, 1, 8388608},
                        {-8388608, 20, -134217728},
                        {INT32_MIN, 32, -8388608}};
  for (const Case& c : cases) EXPECT_EQ(scale_to_24_bits(c.v, c.bits), c.out) << c.v << " @" << c.bits;
}

// The packed output against the per-sample form for every path, at every
// processor level: gain 1 with
// 24-bit streams, gain 1 with other depths, and a real attenuation; edge
// values around the clamp bounds and the float precision limit.
TEST(CodecDecodeArithmetic, PackedFramesMatchPerSampleForm) {
  // Values at and just past the 24-bit clamp bounds, at 2^24 and 2^25 where float gain stops being
  // exact, plus the int32 extremes.
  const std::int32_t edges[] = {0,
                                1,
                                -1,
                                8388607,
                                -8388608,
                                8388608,
                                -8388609,
                                16777215,
                                16777216,
                                -16777217,
                                33554431,
                                1 << 30,
                                std::numeric_limits<std::int32_t>::max(),
                                std::numeric_limits<std::int32_t>::min(),
                                4194303,
                                -4194304,
                                1000,
                                -7};
  struct Case {
    const char* name;
    std::vector<std::uint32_t> bits;
    float gain;
    std::size_t frames;
  };
  // Depths 0, 33 and 40 are mixed in with valid ones. The frame counts 303, 3, 1 and 0 cover
  // partial groups of four and empty input.
  const std::vector<Case> cases = {
      {"unity 24-bit", {24, 24, 0, 24, 40, 24, 24, 24}, 1.0f, 300},
      {"unity 24-bit, frames past whole fours", {24, 24, 24, 0}, 1.0f, 303},
      {"unity 24-bit, twelve channels", std::vector<std::uint32_t>(12, 24), 1.0f, 7},
      {"unity 24-bit, fewer than four frames", {24, 24, 24, 24}, 1.0f, 3},
      {"unity mixed depths", {16, 24, 26, 1, 23, 25, 32, 33, 8, 31}, 1.0f, 300},
      {"headroom 6", {24, 16, 26, 24}, headroom_gain(6.0f), 300},
      {"gain above 1", {24, 20}, 1.5f, 64},
      {"one frame", {24, 16, 24}, 1.0f, 1},
      {"no frames", {24, 24}, 1.0f, 0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t channels = c.bits.size();
    std::vector<std::vector<std::int32_t>> streams(channels, std::vector<std::int32_t>(c.frames));
    for (auto& s : streams)
      for (std::size_t i = 0; i < c.frames; ++i)
        s[i] = i % 3 == 0 ? edges[rng() % std::size(edges)] : static_cast<std::int32_t>(rng()) >> (rng() % 16);
    std::vector<const std::int32_t*> sources;
    for (const auto& s : streams) sources.push_back(s.data());
    // Three bytes per sample, all channels interleaved.
    const std::size_t size = c.frames * channels * 3;
    // Runs the same input through every processor level the helper enumerates.
    test::for_each_cpu_level([&](CpuLevel level) {
      // Eight 0xA5 guard bytes follow the frames to catch writes past the end.
      std::vector<std::uint8_t> out(size + 8, 0xA5);  // guard bytes after the frames
      pack_output_frames(sources, c.bits, c.frames, c.gain, out.data(), level);
      for (std::size_t i = 0; i < c.frames; ++i) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
          // The per-sample reference: scale to 24 bits first, then apply the gain with its clamp.
          const std::int32_t want = apply_output_gain(scale_to_24_bits(streams[ch][i], c.bits[ch]), c.gain);
          const std::uint8_t* p = out.data() + (i * channels + ch) * 3;
          // Places bytes p[0] to p[2] in bits 8 to 31 of a word, then shifts right by 8 so the top
          // byte's sign extends.
          const std::int32_t got = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24) >>
                                   8;
          ASSERT_EQ(got, want) << "frame " << i << " channel " << ch << " value " << streams[ch][i];
        }
      }
      for (std::size_t k = size; k < out.size(); ++k) ASSERT_EQ(out[k], 0xA5) << "written past the frames";
    });
  }
}

TEST(CodecDecodeHelpers, LocatePduPayload) {
  struct Case {
    std::uint64_t offset, bits, blob_bits;
    bool ok;
    const char* error;
  };
  // The payload must satisfy offset + bits ≤ blob_bits. 3 + 5 = 8 fits and 3 + 6 = 9 does not.
  const Case cases[] = {
      {0, 8, 8, true, ""},
      {3, 5, 8, true, ""},
      {3, 6, 8, false, "PDU payload out of bounds at AU 4 offset=3"},
      {9, 1, 8, false, "PDU payload out of bounds at AU 4 offset=9"},
      {8, 0, 8, false, "PDU payload length missing at AU 4"},
      {~std::uint64_t{0} - 2, 8, 64, false, "PDU payload out of bounds at AU 4 offset=18446744073709551613"},
      {16, ~std::uint64_t{0} - 4, 64, false, "PDU payload out of bounds at AU 4 offset=16"},
  };
  for (const Case& c : cases) {
    PduRecord p = pdu_of(PduType::pcc, 0);
    p.payload_offset = c.offset;
    p.payload_bits = c.bits;
    std::uint64_t start = 0, end = 0;
    std::string error;
    EXPECT_EQ(locate_pdu_payload(p, c.blob_bits, 4, start, end, error), c.ok) << c.offset;
    if (c.ok) {
      EXPECT_EQ(start, c.offset);
      EXPECT_EQ(end, c.offset + c.bits);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(CodecDecodeHelpers, OutputChannelMap) {
  StreamSchema s;
  s.has_first_bed = true;
  // Sorted by WAVE bit: LB/RB (0x10, 0x20) come before LS/RS (0x200, 0x400).
  s.first_bed_channels = {bed_channel(RS, 0), bed_channel(LB, 1), bed_channel(FL, 2),
                          bed_channel(LS, 3), bed_channel(RB, 4), bed_channel(CS, 5)};
  OutputChannelMap m = build_output_channel_map(s, true, 0x3F);
  EXPECT_EQ(m.channel_ids, (std::vector<std::uint32_t>{FL, LB, RB, CS, LS, RS}));
  // stream_of_channel[i] is the stream that feeds output channel i; for example FL comes from
  // stream 2.
  EXPECT_EQ(m.stream_of_channel, (std::vector<std::uint32_t>{2, 1, 4, 5, 3, 0}));
  EXPECT_EQ(m.channel_mask, 0x731u);
  EXPECT_EQ(m.channel_count, 6u);

  // A repeated bit or an id without one keeps the bed's order, mask 0.
  for (std::uint32_t odd : {std::uint32_t{FL}, std::uint32_t{16}, std::uint32_t{28}}) {
    s.first_bed_channels = {bed_channel(FR, 0), bed_channel(FL, 1), bed_channel(odd, 2)};
    m = build_output_channel_map(s, false, 0);
    EXPECT_EQ(m.channel_ids, (std::vector<std::uint32_t>{FR, FL, odd}));
    EXPECT_EQ(m.stream_of_channel, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(m.channel_mask, 0u);
  }
  // Ids without a name fall back to "ch" followed by the number.
  EXPECT_EQ(codec_channel_name(28), "ch28");
  EXPECT_EQ(codec_channel_name(HCS), "HCS");

  // Declared layout: ascending bits, streams in that order; only 16 bits count.
  s.first_bed_channels.clear();
  // Only the low 16 bits, 0x67BF, count. Its twelve set bits give twelve channels fed by streams
  // in ascending bit order.
  m = build_output_channel_map(s, true, 0x80067BF);
  EXPECT_EQ(m.channel_ids, (std::vector<std::uint32_t>{FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS}));
  EXPECT_EQ(m.stream_of_channel, (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11}));
  EXPECT_EQ(m.channel_mask, 0x2D63Fu);
  s.has_first_bed = false;
  // Without bed 0, a false flag ignores the layout and a layout of 0 has no bits, so both give
  // zero channels.
  EXPECT_EQ(build_output_channel_map(s, false, 0x3F).channel_count, 0u);
  EXPECT_EQ(build_output_channel_map(s, true, 0).channel_count, 0u);
}

TEST(CodecDecodeHelpers, StreamRangeUse) {
  StreamSchema s;
  // Ranges are half-open: (5, 6) asks about stream 5 alone.
  EXPECT_TRUE(is_stream_range_used(s, 5, 6));  // nothing named: everything is used
  s.has_first_bed = true;
  s.first_bed_channels = {bed_channel(FL, 0), bed_channel(FR, 3)};
  EXPECT_TRUE(is_stream_range_used(s, 3, 4));
  // The range 1 to 3 covers streams 1 and 2, and neither 0 nor 3 falls in it.
  EXPECT_FALSE(is_stream_range_used(s, 1, 3));
  // With beds present their channels count, not bed 0's copy alone.
  SchemaBed b;
  b.channels = {bed_channel(C, 7)};
  s.beds = {b};
  EXPECT_TRUE(is_stream_range_used(s, 7, 8));
  // Once beds is filled, bed 0's copy (streams 0 and 3) no longer counts.
  EXPECT_FALSE(is_stream_range_used(s, 0, 4));
  ObjectGroup g;
  g.objects.resize(1);
  g.objects[0].audio_stream = 9;
  s.object_groups = {g};
  EXPECT_TRUE(is_stream_range_used(s, 8, 10));
  EXPECT_FALSE(is_stream_range_used(s, 10, 40));
  // Enhancement streams of a SASC element are used although nothing names them.
  PduRecord sasc = pdu_of(PduType::sasc, 0);
  ScgLevel level;
  level.enabled = {true, false};
  // Slot 0 maps to stream 12 and is enabled. The disabled slot holds −1.
  level.stream_map = {12, -1};
  sasc.scg_levels = {level};
  s.pdus = {sasc};
  EXPECT_TRUE(is_stream_range_used(s, 10, 13));
  EXPECT_FALSE(is_stream_range_used(s, 13, 40));
  // The count follows the named streams up to 9, giving 10. The enhancement stream 12 does not
  // raise it.
  EXPECT_EQ(schema_stream_count(s), 10u);
}

TEST(CodecDecodeHelpers, AwcPreambleLookup) {
  SchemaState state;
  StreamSchema first;
  PduRecord block = awc_config_pdu(2, 300);
  PduRecord coded = pdu_of(PduType::awc, 2);
  coded.payload_bits = 40;
  coded.payload_data = {0x34, 0xF3, 0, 0, 0};  // low 9 bits of 0xF334: 0x134
  PduRecord lfe = pdu_of(PduType::lfe, 2);
  state.pdus = {block, coded, lfe};
  first.pdus = state.pdus;
  // For the configuration PDU the lookup returns the value it was built with.
  EXPECT_EQ(awc_preamble_value(state, first, 0, 2), 300u);
  // For a coded AWC PDU the value is read from the start of its payload.
  EXPECT_EQ(awc_preamble_value(state, first, 1, 2), 0x134u);
  EXPECT_EQ(awc_preamble_value(state, first, 1, 3), 0u);  // stream count differs
  EXPECT_EQ(awc_preamble_value(state, first, 2, 2), 0u);  // not AWC
  EXPECT_EQ(awc_preamble_value(state, first, 7, 2), 0u);  // no such PDU
  // A zero from the state falls back to the first schema.
  state.pdus[0] = awc_config_pdu(2, 0);
  EXPECT_EQ(awc_preamble_value(state, first, 0, 2), 300u);
}

}  // namespace
}  // namespace arok
