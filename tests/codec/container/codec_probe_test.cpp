/*
 * Builds small MP4 files that carry coded-audio access units and checks the exact text the probe
 * prints for them. five_one_schema builds a schema record and write_schema_blob turns it into
 * bytes. write_file frames those blobs, muxes them and reloads the track, so expected strings can
 * quote the real sample offsets and sizes. probe_text runs probe_codec_input and then
 * format_codec_probe. The tests cover a full report, a header that cannot be decoded, a bed
 * rebuilt from the declared layout, damaged access units and inputs that are not detected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/container/codec_probe.h"
#include "codec/container/mp4_track_reader.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/container/mp4_writer.h"
#include "support/test_support.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a number into decimal text so it can be spliced into the expected report strings.
std::string n(std::uint64_t v) { return std::to_string(v); }

// Builds one bed channel; downmix defaults to off.
BedChannel channel(std::uint32_t id, std::uint32_t stream, bool downmix = false) {
  BedChannel c;
  c.channel_id = id;
  c.audio_stream = stream;
  c.downmix = downmix;
  return c;
}

// Stores the enum as its integer value; the report prints type=0 for AWC and type=2 for LFE.
PduRecord pdu(PduType type, std::uint32_t streams) {
  PduRecord p;
  p.type = static_cast<std::uint32_t>(type);
  p.audio_stream_count = streams;
  return p;
}

// A 5.1 bed: FL FR C LFE LS RS on streams 0 1 2 5 3 4; one lossless AWC PDU
// (5 streams) and one LFE PDU (1 stream).
StreamSchema five_one_schema(bool delta) {
  // The frame length matches samples_per_access_unit in write_file.
  StreamSchema s;
  s.frame_length = 1024;
  s.stream_index_bits = 4;
  // delta selects the reuse_counts form, which needs state from an earlier full-mode blob.
  s.reuse_counts = delta;
  SchemaBed bed;
  // Channel ids 0 to 5 map to streams 0, 1, 2, 5, 3, 4, and channel 2 is marked downmix; the
  // report expects exactly these lists.
  bed.channels = {channel(0, 0), channel(1, 1), channel(2, 2, true), channel(3, 5), channel(4, 3), channel(5, 4)};
  s.beds.push_back(bed);
  SchemaProgram program;
  // One program with a single default-constructed bed reference, reported as bed_references=1.
  program.bed_refs.push_back(ElementRef{});
  s.programs.push_back(program);

  // AWC spans 5 streams and LFE spans 1, so the report lists first_audio_stream 0 and 5.
  PduRecord awc = pdu(PduType::awc, 5);
  awc.lossless = 1;
  PduRecord lfe = pdu(PduType::lfe, 1);
  lfe.lossless = 1;
  lfe.header_value = 3;
  // Twelve payload bits in two bytes: 0xAB and a low nibble of 0x0C, printed as ab0c.
  lfe.payload_bits = 12;
  lfe.payload_data = {0xAB, 0x0C};
  // The delta form carries raw 40-bit payload data. The full form builds the AWC parameter block
  // from preamble 300 and five values, which the full report decodes back.
  if (delta) {
    awc.payload_bits = 40;
    awc.payload_data = {1, 2, 3, 4, 5};
  } else {
    std::string error;
    EXPECT_TRUE(set_awc_parameter_block(awc, 300, {1, 2, 3, 4, 5}, error)) << error;
  }
  s.pdus = {awc, lfe};
  std::string error;
  // Failures are reported through EXPECT rather than ASSERT, because ASSERT cannot be used in a
  // function that returns a value; the schema is returned either way.
  EXPECT_TRUE(finalize_schema(s, error)) << error;
  return s;
}

// Pairs the written file path with its reloaded track, whose sample offsets and sizes the expected
// texts quote.
struct Built {
  std::string path;
  CodecTrack track;
};

Built write_file(const test::TempDir& dir, const std::string& name, const std::vector<Bytes>& blobs,
                 SpeakerMask layout) {
  CodecMp4Settings settings;
  settings.channel_count = 6;
  settings.samples_per_access_unit = 1024;
  // The decoder config is built from the speaker-layout mask that the report echoes as
  // declared_layout.
  settings.decoder_config = make_decoder_config(layout);
  Built b;
  b.path = dir.file(name);
  std::string error;
  EXPECT_TRUE(write_codec_mp4(b.path, settings, frame_access_units(blobs), error)) << error;
  Bytes bytes;
  // Reloading gives the offsets and sizes the muxer actually chose, so expected strings do not
  // hard-code them.
  EXPECT_TRUE(load_codec_track(b.path, bytes, b.track, error)) << error;
  return b;
}

// The probe's return value is checked against expect_ok, and the text is returned either way so
// failure outputs can be compared too.
std::string probe_text(const std::string& path, bool expect_ok = true) {
  CodecProbe probe;
  EXPECT_EQ(probe_codec_input(path, probe), expect_ok);
  return format_codec_probe(probe);
}

TEST(CodecProbe, FullReport) {
  test::TempDir dir("arok_probe_");
  std::string error;
  Bytes blob0, blob1;
  SchemaLayout l0, l1;
  // Separate layouts: l0 describes the full blob quoted in the schema and PDU lines, and l1
  // describes the delta blob quoted in the second_access_unit lines.
  ASSERT_TRUE(write_schema_blob(five_one_schema(false), {}, blob0, error, &l0)) << error;
  ASSERT_TRUE(write_schema_blob(five_one_schema(true), {}, blob1, error, &l1)) << error;
  // One full access unit followed by two delta ones, giving access_units=3.
  const Built f = write_file(dir, "full.mp4", {blob0, blob1, blob1}, 0x663F);

  // The AWC parameter block: 9-bit preamble 300, then five 4-bit values,
  // least significant bit first -> 29 bits in four bytes.
  const std::uint32_t block = 300u | (1u << 9) | (2u << 13) | (3u << 17) | (4u << 21) | (5u << 25);
  // Eight hex digits plus the terminator. The block is 0x0A86432C, printed low byte first as
  // 2c43860a.
  char awc_hex[9];
  std::snprintf(awc_hex, sizeof awc_hex, "%02x%02x%02x%02x", block & 0xFF, (block >> 8) & 0xFF, (block >> 16) & 0xFF,
                block >> 24);

  // Blob sizes are in bytes; schema_bits is the blob length in bits.
  const std::uint64_t bits0 = 8 * blob0.size();
  const std::uint64_t bits1 = 8 * blob1.size();
  // post_schema_bits is schema_bits minus the parser's end bit. The delta AU shows its raw 40-bit
  // payload, while the full AU shows the 29-bit parameter block. The config is 36 zero bytes
  // followed by the two layout bytes 66 3f.
  const std::string expected =
      "koro_cx_detected=1\n"
      "container sample_entry=b7es sample_rate=48000 channels=6 access_units=3 samples_per_access_unit=1024\n"
      "audio_coding awc=lossless awc_pdus=1\n"
      "decoder_config box=kcxd bytes=38 data=" +
      std::string(72, '0') +
      "663f\n"
      "first_access_unit offset=" +
      n(f.track.sample_offsets[0]) + " bytes=" + n(f.track.sample_sizes[0]) +
      " sync_b7ec0ded=1\n"
      "blob_segments count=1 segment0_id=1 segment0_bytes=" +
      n(blob0.size()) +
      "\n"
      "second_access_unit offset=" +
      n(f.track.sample_offsets[1]) + " bytes=" + n(f.track.sample_sizes[1]) +
      " sync_b7ec0ded=1 blob_segments=1 pdus=2 decoded_types=2 complete=1 schema_bits=" + n(bits1) +
      " consumed_bits=" + n(l1.end_bit) + " audio_bit_offset=" + n(l1.audio_bit_offset) +
      " post_schema_bits=" + n(bits1 - l1.end_bit) +
      " types=AWC,LFE\n"
      "second_pdu index=0 type=0 payload_offset=" +
      n(l1.payload_offsets[0]) +
      " payload_bits=40\n"
      "second_pdu index=1 type=2 payload_offset=" +
      n(l1.payload_offsets[1]) +
      " payload_bits=12\n"
      "schema status=header_decoded codec_version=0 codec_profile=0 programs=1 beds=1 object_groups=0 objects=0 "
      "switch_groups=0 audio_bit_offset=" +
      n(l0.audio_bit_offset) +
      " declared_layout=0x663f layout=\"5.1+4H (9.1)\"\n"
      "program index=0 bed_references=1\n"
      "bed index=0 type=channels source=schema channels=6 ids=FL,FR,C,LFE,LS,RS\n"
      "bed index=0 audio_stream_indices=0,1,2,5,3,4\n"
      "bed index=0 layers=0,0,0,0,0,0 downmix=0,0,1,0,0,0\n"
      "audio_streams referenced=6\n"
      "pdus declared=2 decoded_types=2 complete=1 schema_bits=" +
      n(bits0) + " consumed_bits=" + n(l0.end_bit) + " post_schema_bits=" + n(bits0 - l0.end_bit) +
      " types=AWC,LFE\n"
      "pdu index=0 type=AWC first_audio_stream=0 audio_stream_count=5 coding=lossless lossless=1 header_flag1=0 "
      "header_value=0 payload_bits=29 payload_data=" +
      awc_hex +
      " awc_common_preamble=300 awc_stream_parameters=1,2,3,4,5\n"
      "pdu index=1 type=LFE first_audio_stream=5 audio_stream_count=1 header_flag0=1 header_value=3 "
      "payload_bits=12 payload_data=ab0c\n";
  EXPECT_EQ(probe_text(f.path), expected);
}

TEST(CodecProbe, PendingHeaderAndSingleAccessUnit) {
  test::TempDir dir("arok_probe_");
  // codec_version 0, codec_profile 0, X = 0, one skipped bit, then the
  // invalid frame-length index 24.
  BitWriter w;
  // The 2 + 3 + 1 + 5 = 11 bits fill two bytes, which matches segment0_bytes=2.
  w.write_bits(0, 2);
  w.write_bits(0, 3);
  w.write_bits(0, 1);
  w.write_bits(24, 5);
  const Bytes blob = w.take_bytes();
  // A single access unit, so the report has no second_access_unit lines. With the header pending,
  // no PDU is decoded, giving awc=unknown.
  const Built f = write_file(dir, "pending.mp4", {blob}, 0x67BF);
  const std::string expected =
      "koro_cx_detected=1\n"
      "container sample_entry=b7es sample_rate=48000 channels=6 access_units=1 samples_per_access_unit=1024\n"
      "audio_coding awc=unknown awc_pdus=0\n"
      "decoder_config box=kcxd bytes=38 data=" +
      std::string(72, '0') +
      "67bf\n"
      "first_access_unit offset=" +
      n(f.track.sample_offsets[0]) + " bytes=" + n(f.track.sample_sizes[0]) +
      " sync_b7ec0ded=1\n"
      "blob_segments count=1 segment0_id=1 segment0_bytes=2\n"
      "schema status=pending programs=? beds=? object_groups=? objects=? switch_groups=? "
      "declared_layout=0x67bf layout=\"unknown\"\n";
  EXPECT_EQ(probe_text(f.path), expected);
}

TEST(CodecProbe, BedFromDeclaredLayoutWhenBedZeroFails) {
  test::TempDir dir("arok_probe_");
  StreamSchema s = five_one_schema(false);
  // Channel 31 is set in both the bed and the first_bed_channels copy, so the record stays
  // consistent for the writer.
  s.beds[0].channels[1].channel_id = 31;  // beyond 30: the bed cannot be read
  s.first_bed_channels[1].channel_id = 31;
  SchemaWriteOptions options;
  // Bounds checking is turned off so the writer accepts the out-of-range channel id.
  options.check_bounds = false;
  Bytes blob;
  std::string error;
  ASSERT_TRUE(write_schema_blob(s, options, blob, error)) << error;
  const Built f = write_file(dir, "declared.mp4", {blob}, 0x663F);
  const std::string text = probe_text(f.path);
  EXPECT_NE(text.find("schema status=header_decoded "), std::string::npos) << text;
  // The probe falls back to the 0x663F layout, giving ten channels and source=declared_layout.
  EXPECT_NE(text.find("\nprogram index=0 bed_references=1\n"
                      "bed index=0 type=channels source=declared_layout channels=10 "
                      "ids=FL,FR,C,LFE,LS,RS,HL,HR,HLS,HRS\n"),
            std::string::npos)
      << text;
  // No PDU summary line is expected for this file.
  EXPECT_EQ(text.find("pdus declared"), std::string::npos) << text;
}

TEST(CodecProbe, DamagedAccessUnitsLeaveFieldsEmpty) {
  test::TempDir dir("arok_probe_");
  // Access unit 0 without a sync word, access unit 1 framed normally.
  CodecMp4Settings settings;
  // Ten bytes of 0xEE, shorter than the 38-byte configs used elsewhere, so no layout is read from
  // them.
  settings.decoder_config = Bytes(10, 0xEE);
  Bytes blob;
  std::string error;
  ASSERT_TRUE(write_schema_blob(five_one_schema(false), {}, blob, error)) << error;
  std::vector<Bytes> aus = frame_access_units({blob, blob});
  // Clearing the first byte breaks the sync word of access unit 0 only.
  aus[0][0] = 0x00;
  const std::string path = dir.file("damaged.mp4");
  ASSERT_TRUE(write_codec_mp4(path, settings, aus, error)) << error;
  const std::string text = probe_text(path);
  EXPECT_NE(text.find(" sync_b7ec0ded=0\nblob_segments count=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("decoder_config box=kcxd bytes=10 data=eeeeeeeeeeeeeeeeeeee\n"), std::string::npos);
  // Without a full-mode state the delta parse of AU 1 still runs (its own
  // counts), and the schema line says pending with no declared layout.
  EXPECT_NE(text.find("schema status=pending programs=? beds=? object_groups=? objects=? switch_groups=? "
                      "declared_layout=?\n"),
            std::string::npos)
      << text;
}

TEST(CodecProbe, NotDetected) {
  test::TempDir dir("arok_probe_");
  // A missing file and a directory both give the same open error.
  EXPECT_EQ(probe_text(dir.file("missing.mp4"), false), "koro_cx_detected=0\nerror=cannot open input\n");
  EXPECT_EQ(probe_text(dir.path().string(), false), "koro_cx_detected=0\nerror=cannot open input\n");
  const std::string junk = dir.file("junk.mp4");
  // The length 16 is passed explicitly because the embedded zero bytes would end a C string early.
  // The result is a lone ftyp box with no moov, so no track is found.
  ASSERT_TRUE(test::write_file(junk, std::string("\0\0\0\x10"
                                                 "ftypisom\0\0\0\0",
                                                 16)));
  EXPECT_EQ(probe_text(junk, false), "koro_cx_detected=0\nerror=ArokCX b7es audio track not found\n");
}

}  // namespace
}  // namespace arok
