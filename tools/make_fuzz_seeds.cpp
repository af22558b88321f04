// Writes the seed corpora of the fuzz targets (fuzz/seeds/<target>/) from our
// own encoders, in each target's input format (see the comment at the top of
// fuzz/<target>.cpp). Seeds are kept small: a few KB at most, so that the
// mutator spends its time inside the parsers rather than copying audio.
//
//   make_fuzz_seeds <fuzz/seeds directory>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/stream_schema.h"
#include "encode/awc/awc_encoder.h"
#include "encode/bitstream/bit_writer.h"
#include "encode/bitstream/schema_writer.h"
#include "encode/carrier/carrier_writer.h"
#include "encode/container/access_unit_writer.h"
#include "encode/container/mp4_writer.h"
#include "encode/ldc/ldc_encoder.h"
#include "encode/lfe/lfe_encoder.h"
#include "layout/speaker_channel.h"

namespace {

using namespace arok;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Planar = std::vector<std::vector<std::int32_t>>;

// Root of the seed tree, set once by main before any generator runs; put() writes each file under
// g_root/<target>/.
fs::path g_root;
// Counts every call to fail(). Generation keeps going after an error, and main turns a nonzero
// count into exit status 1.
int g_failures = 0;

void fail(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", what.c_str(), error.c_str());
  ++g_failures;
}

// Creates the target directory on every call, which does nothing when it already exists. Truncates
// an existing file so that reruns overwrite seeds. A file that fails to open also shows up here as
// "cannot write", because the stream state is checked only after the write.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail(target + "/" + name, "cannot write");
}

// Writes the low 16 bits of v, low byte first. Higher bits are dropped: 0x12345 gives 45 23. le32
// and le64 build on it, so le32(0x11223344) gives 44 33 22 11.
void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
void le64(Bytes& b, std::uint64_t v) {
  le32(b, static_cast<std::uint32_t>(v));
  le32(b, static_cast<std::uint32_t>(v >> 32));
}
// Copies exactly four characters and no terminator; callers pass four-letter literals such as "fmt
// ".
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Smooth material, one vector per channel, at the given depth.
Planar material(std::size_t channels, std::size_t frames, unsigned depth, double scale = 0.6) {
  // Largest positive value of a signed depth-bit sample: 2^23 - 1 = 8388607 for depth 24. The two
  // sines weigh 0.7 and 0.3, so their sum stays within ±1 and peaks stay within ±scale·top. The
  // channel index shifts both the phase and the second frequency so that channels differ.
  const double top = std::ldexp(1.0, static_cast<int>(depth) - 1) - 1;
  Planar out(channels, std::vector<std::int32_t>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      out[c][i] = static_cast<std::int32_t>(std::lround(
          top * scale *
          (0.7 * std::sin(0.05 * double(i) + double(c)) + 0.3 * std::sin((0.21 + 0.03 * double(c)) * double(i)))));
  return out;
}

// ---- WAV headers ---------------------------------------------------------

Bytes fmt_pcm(std::uint16_t channels, std::uint32_t rate) {
  // A 16-byte PCM fmt chunk: format tag 1, 24-bit samples.
  Bytes b;
  tag(b, "fmt ");
  le32(b, 16);
  le16(b, 1);
  le16(b, channels);
  le32(b, rate);
  // Byte rate is rate·channels·3, for example 48000·2·3 = 288000 for stereo.
  le32(b, rate * channels * 3);
  // Block align is 3 bytes per channel, which is 6 for stereo.
  le16(b, static_cast<std::uint16_t>(channels * 3));
  le16(b, 24);
  return b;
}

// The chunk size is 40: the 16 base bytes, then cbSize, valid bits and the 4-byte mask (8 bytes),
// then the 16-byte subformat.
Bytes fmt_extensible(std::uint16_t channels, std::uint32_t rate, std::uint32_t mask) {
  Bytes b;
  tag(b, "fmt ");
  le32(b, 40);
  // 0xFFFE is the extensible format tag, which tells the parser to read the cbSize extension that
  // follows.
  le16(b, 0xFFFE);
  le16(b, channels);
  le32(b, rate);
  le32(b, rate * channels * 3);
  le16(b, static_cast<std::uint16_t>(channels * 3));
  le16(b, 24);
  // cbSize of 22 counts the valid-bits field, the mask and the 16 subformat bytes.
  le16(b, 22);
  le16(b, 24);
  le32(b, mask);
  const std::uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guid, guid + 16);
  return b;
}

void wav_seeds() {
  // 144 bytes, which is 6 channels · 8 frames · 3 bytes. The i·37 pattern, taken modulo 256,
  // varies every byte. The same block serves each WAV seed whatever channel count its fmt
  // declares.
  const Bytes frames = [] {
    Bytes d;
    for (int i = 0; i < 6 * 8 * 3; ++i) d.push_back(static_cast<std::uint8_t>(i * 37));
    return d;
  }();
  // The RIFF size field counts the "WAVE" tag plus the chunks but not the 8-byte magic and size
  // header. The magic parameter lets the RF64 and BW64 seeds reuse this layout.
  auto riff = [&](const char* magic, const Bytes& chunks) {
    Bytes b;
    tag(b, magic);
    le32(b, static_cast<std::uint32_t>(4 + chunks.size()));
    tag(b, "WAVE");
    append(b, chunks);
    return b;
  };
  // The declared size is independent of the bytes appended. That lets seeds declare 0xFFFFFFFF
  // while still carrying 144 real bytes.
  auto data_chunk = [&](std::uint32_t declared) {
    Bytes b;
    tag(b, "data");
    le32(b, declared);
    append(b, frames);
    return b;
  };
  {
    Bytes c = fmt_pcm(2, 48000);
    append(c, data_chunk(static_cast<std::uint32_t>(frames.size())));
    put("fuzz_wav_header", "pcm_stereo.wav", riff("RIFF", c));
  }
  {
    Bytes c;
    // The chunk declares 5 bytes but 6 follow. The parser must round odd sizes up to even to land
    // on the fmt chunk.
    tag(c, "LIST");  // odd-sized chunk with its pad byte
    le32(c, 5);
    c.insert(c.end(), {'I', 'N', 'F', 'O', 'x', 0});
    // Mask 0x3F has six low bits set, one per declared channel.
    append(c, fmt_extensible(6, 48000, 0x3F));
    append(c, data_chunk(static_cast<std::uint32_t>(frames.size())));
    put("fuzz_wav_header", "extensible_51_list.wav", riff("RIFF", c));
  }
  // The ds64 body is 28 bytes: three 64-bit fields (RIFF size, data size, sample count) and a
  // 32-bit table count of 0. The sample count is 144/18 = 8, since one frame of 6 channels takes
  // 18 bytes. The data chunk declares 0xFFFFFFFF, so its real size has to come from ds64.
  for (const char* magic : {"RF64", "BW64"}) {
    Bytes c;
    tag(c, "ds64");
    le32(c, 28);
    le64(c, 0);
    le64(c, frames.size());
    le64(c, frames.size() / 18);
    le32(c, 0);
    append(c, fmt_extensible(6, 96000, 0x3F));
    append(c, data_chunk(0xFFFFFFFFu));
    put("fuzz_wav_header", std::string(magic) + "_ds64.wav", riff(magic, c));
  }
  {
    // A plain RIFF mono file at 44.1 kHz whose data size is the 0xFFFFFFFF marker, with no ds64
    // chunk to resolve it.
    Bytes c = fmt_pcm(1, 44100);
    append(c, data_chunk(0xFFFFFFFFu));  // open-ended: runs to the end of the file
    put("fuzz_wav_header", "open_ended.wav", riff("RIFF", c));
  }
}

// ---- Carrier PCM -----------------------------------------------------------

// A 5.1 carrier of the 9.1 layout with short sync blocks.
bool carrier(std::uint32_t block_length, std::uint32_t blocks, RiceMode rice, CarrierWriterResult& result) {
  // These settings go to write_carrier unchanged; the seeds differ only in block length, block
  // count and Rice mode.
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;
  cfg.carrier_layout = 0x3F;
  cfg.block_length = block_length;
  cfg.rice = rice;
  cfg.max_blocks = blocks;
  cfg.payload_depth = 12;
  cfg.first_block = 8;
  cfg.slot_scaler[HL] = 15;
  cfg.base_scaler = 3;
  const SpeakerMask decoded = carrier_writer_layout_for_id(cfg.layout_id);
  // Sources span 8 frames on each side of the blocks. For example, L=128 with 2 blocks gives 8 +
  // 256 + 8 = 272 frames.
  const std::uint64_t frames = 8 + std::uint64_t{block_length} * blocks + 8;
  // One source per channel of the layout decoded from layout_id, not of carrier_layout.
  Planar sources(channel_count_of(decoded), std::vector<std::int32_t>(frames));
  for (std::size_t c = 0; c < sources.size(); ++c)  // slow, quiet tones keep the residuals short
    for (std::uint64_t i = 0; i < frames; ++i)
      sources[c][i] = static_cast<std::int32_t>(std::lround(20000.0 * std::sin(0.01 * double(i) + double(c))));
  std::string error;
  // On failure the case is reported and the caller skips it; on success result holds the
  // interleaved carrier.
  if (!write_carrier(sources, cfg, result, error)) {
    fail("carrier L=" + std::to_string(block_length), error);
    return false;
  }
  return true;
}

// Keeps the low three bytes of each two's-complement value, little-endian, so -1 becomes FF FF FF.
// Bits above 24 are dropped.
Bytes s24_bytes(const std::vector<std::int32_t>& interleaved) {
  Bytes b;
  b.reserve(interleaved.size() * 3);
  for (std::int32_t v : interleaved) {
    const auto u = static_cast<std::uint32_t>(v);
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u >> 16));
  }
  return b;
}

void carrier_seeds() {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint32_t blocks;
    RiceMode rice;
  };
  // One seed set per case, each written to three targets: one scan seed and two engine seeds.
  const Case cases[] = {{"l128_fixed", 128, 2, RiceMode::fixed},
                        {"l160_adaptive", 160, 1, RiceMode::adaptive},
                        {"l256_fixed", 256, 1, RiceMode::fixed}};
  for (const Case& c : cases) {
    CarrierWriterResult r;
    if (!carrier(c.length, c.blocks, c.rice, r)) continue;
    const Bytes pcm = s24_bytes(r.interleaved);
    // The scan target's first byte is the channel count minus one, for example 5 for six channels.
    Bytes scan{static_cast<std::uint8_t>(r.channels - 1)};
    append(scan, pcm);
    put("fuzz_carrier_scan", std::string(c.name) + ".bin", scan);
    // Identical PCM goes to both engine seeds; only the leading selector byte differs.
    for (std::uint8_t block_index : {0, 1}) {  // processing blocks of 32 and 256
      Bytes engine{block_index};
      append(engine, pcm);
      put("fuzz_engine", std::string(c.name) + "_b" + std::to_string(block_index) + ".bin", engine);
    }
  }
}

// ---- Codec streams ---------------------------------------------------------

BedChannel bed_channel(std::uint32_t id, std::uint32_t stream, std::uint32_t layer = 0) {
  BedChannel c;
  c.channel_id = id;
  c.audio_stream = stream;
  c.layer = layer;
  return c;
}

// Builds one bed whose layer_index is the highest layer among its channels (layers 0, 1, 2 give
// 2), plus one program that refers to it with a default ElementRef. `delta` sets reuse_counts:
// codec_blobs passes false for the configuration unit and true for the audio units.
StreamSchema bed_schema(const std::vector<BedChannel>& channels, std::uint32_t frame_length, bool delta) {
  StreamSchema s;
  s.frame_length = frame_length;
  s.stream_index_bits = 5;
  s.reuse_counts = delta;
  SchemaBed bed;
  bed.channels = channels;
  for (const BedChannel& c : channels) bed.layer_index = std::max(bed.layer_index, c.layer);
  s.beds.push_back(bed);
  SchemaProgram program;
  program.bed_refs.push_back(ElementRef{});
  s.programs.push_back(program);
  return s;
}

// Declares a lossless AWC PDU over `streams` streams, with parameter block 0 and one zero per
// stream. A failure is recorded, but the PDU is still returned.
PduRecord awc_config_pdu(std::uint32_t streams) {
  PduRecord p;
  p.type = static_cast<std::uint32_t>(PduType::awc);
  p.audio_stream_count = streams;
  p.lossless = 1;
  std::string error;
  if (!set_awc_parameter_block(p, 0, std::vector<std::uint32_t>(streams, 0), error)) fail("awc config", error);
  return p;
}

// Encodes into w with a fixed geometry: 48 kHz, 24-bit, and a block size equal to the frame
// length. `lossless` chooses between the two encoders, which share the same arguments.
bool awc_payload(bool lossless, const Planar& channels, std::uint32_t frame_length, std::uint32_t factor,
                 const AwcEncodeOptions& options, BitWriter& w) {
  AwcStreamGeometry g;
  g.block_size = frame_length;
  g.sample_rate = 48000;
  g.factor = factor;
  g.bit_depth = 24;
  AwcEncodeReport report;
  std::string error;
  const bool ok = lossless ? encode_awc_lossless(w, g, frame_length, channels, options, report, error)
                           : encode_awc_transparent(w, g, frame_length, channels, options, report, error);
  if (!ok) fail("awc payload", error);
  return ok;
}

// Wraps one coded LFE unit. Its header value stays at 0 in codec_blobs, matching the declaration
// in the configuration unit.
PduRecord lfe_pdu(const LfeCodedUnit& unit, std::uint32_t header_value) {
  PduRecord p;
  p.type = static_cast<std::uint32_t>(PduType::lfe);
  p.audio_stream_count = 1;
  p.lossless = 1;  // factor chosen by the header value
  p.header_value = header_value;
  p.payload_bits = unit.payload_bits;
  p.payload_data = unit.payload;
  return p;
}

// A 2.0 + LFE bed: AU 0 configures, AUs 1..n carry lossless AWC and LFE.
bool codec_blobs(std::uint32_t frame, std::uint32_t audio_units, std::vector<Bytes>& blobs) {
  // FL and FR take streams 0 and 1, which the two-stream AWC config covers; the LFE takes stream
  // 2, which the separate LFE declaration covers.
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(LFE, 2)};
  blobs.assign(1, {});
  std::string error;
  StreamSchema config = bed_schema(bed, frame, false);
  config.pdus = {awc_config_pdu(2)};
  PduRecord lfe_decl;
  lfe_decl.type = static_cast<std::uint32_t>(PduType::lfe);
  lfe_decl.audio_stream_count = 1;
  lfe_decl.lossless = 1;
  lfe_decl.header_value = 0;  // factor 40
  // The declaration carries a one-byte zero payload of 8 bits.
  lfe_decl.payload_bits = 8;
  lfe_decl.payload_data = {0};
  config.pdus.push_back(lfe_decl);
  if (!finalize_schema(config, error) || !write_schema_blob(config, {}, blobs[0], error)) {
    fail("config schema", error);
    return false;
  }
  // Material for the whole duration is made once and sliced, so the signal runs on across units:
  // 64·2 = 128 samples for container_seeds.
  const Planar pcm = material(2, std::size_t{frame} * audio_units, 24);
  const Planar lfe = material(1, std::size_t{frame} * audio_units, 24, 0.2);
  LfeEncoderConfig lcfg;
  lcfg.factor = 40;
  std::vector<LfeCodedUnit> units;
  const std::vector<std::uint32_t> frames(audio_units, frame);
  if (!encode_lfe_streams(lcfg, lfe, frames, units, error)) {
    fail("lfe units", error);
    return false;
  }
  for (std::uint32_t au = 0; au < audio_units; ++au) {
    Planar slice(2);
    // AU `au` takes samples [au·frame, (au+1)·frame); with frame 64, AU 1 takes samples 64 to 127.
    for (int c = 0; c < 2; ++c) slice[c].assign(pcm[c].begin() + au * frame, pcm[c].begin() + (au + 1) * frame);
    StreamSchema s = bed_schema(bed, frame, true);
    PduRecord a;
    a.type = static_cast<std::uint32_t>(PduType::awc);
    a.audio_stream_count = 2;
    a.lossless = 1;
    BitWriter w;
    AwcEncodeOptions o;
    o.lpc_order = 4;
    // Factor 1 with LPC order 4 keeps the payload small.
    if (!awc_payload(true, slice, frame, 1, o, w)) return false;
    a.payload_bits = w.bit_position();
    a.payload_data = w.take_bytes();
    // The au-th LFE unit goes with the au-th AWC slice in the same unit.
    s.pdus = {a, lfe_pdu(units[au], 0)};
    // blobs[0] holds the configuration, so audio unit au ends up in blobs[au + 1].
    blobs.emplace_back();
    if (!finalize_schema(s, error) || !write_schema_blob(s, {}, blobs.back(), error)) {
      fail("audio schema", error);
      return false;
    }
  }
  return true;
}

// A record is a 16-bit little-endian length followed by the bytes.
void record(Bytes& out, const Bytes& rec) {
  le16(out, static_cast<std::uint32_t>(rec.size()));
  append(out, rec);
}

void container_seeds() {
  std::vector<Bytes> blobs;
  // Frames of 64 samples and 2 audio units give three blobs: one configuration and two audio.
  if (!codec_blobs(64, 2, blobs)) return;
  const std::vector<Bytes> aus = frame_access_units(blobs);
  struct Case {
    const char* name;
    bool moov_first;
    bool co64;
    std::uint32_t per_chunk;
    MdatHeader mdat;
  };
  const Case cases[] = {{"moov_first.mp4", true, false, 0, MdatHeader::kAuto},
                        {"mdat_first_co64.mp4", false, true, 2, MdatHeader::kLarge},
                        {"chunks_to_end.mp4", true, false, 1, MdatHeader::kToEnd}};
  // The cases vary where moov sits, the offset width, samples per chunk and the mdat header form;
  // every other setting is shared.
  for (const Case& c : cases) {
    CodecMp4Settings s;
    s.sample_rate = 48000;
    // Three channels match the FL, FR and LFE bed that codec_blobs encodes.
    s.channel_count = 3;
    s.samples_per_access_unit = 64;
    s.decoder_config = make_decoder_config(0x0B);
    s.moov_first = c.moov_first;
    s.force_co64 = c.co64;
    s.samples_per_chunk = c.per_chunk;
    s.mdat_header = c.mdat;
    s.constant_size_table = false;
    Bytes file;
    std::string error;
    if (!build_codec_mp4(s, aus, file, error)) {
      fail(c.name, error);
      continue;
    }
    put("fuzz_mp4", c.name, file);
  }
  // Framed access units and raw blobs for the schema target.
  Bytes framed{1}, raw{0};
  for (std::size_t i = 0; i < aus.size(); ++i) {
    record(framed, aus[i]);
    record(raw, blobs[i]);
  }
  put("fuzz_schema", "framed_units.bin", framed);
  put("fuzz_schema", "raw_blobs.bin", raw);
  // A richer schema: objects, switch groups, skipped fields, extensions.
  StreamSchema s;
  s.frame_length = 1024;
  s.stream_index_bits = 6;
  s.extension_length_bits = 3;
  s.values_present = true;
  s.extended_layout = true;
  s.coordinate_precision = true;
  SchemaBed bed;
  // The height channels sit on layer 1, and layer_index is set to match by hand.
  bed.channels = {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(HL, 2, 1), bed_channel(HR, 3, 1)};
  bed.layer_index = 1;
  s.beds.push_back(bed);
  ObjectGroup group;
  group.gains.carried = true;
  group.gains.entries.push_back(GainSeriesEntry{true, false, 0, PrefixedValue{0, -30}});
  SchemaObject obj;
  // Stream indices 0 to 3 belong to the bed channels and 4 to the object.
  obj.audio_stream = 4;
  obj.positions.entries.push_back(PositionSeriesEntry{true, false, {100, -200, 300}});
  obj.zones.entries.push_back(ZoneSeriesEntry{true, {1, 2, 3}});
  group.objects.push_back(obj);
  s.object_groups.push_back(group);
  SchemaProgram program;
  program.bed_refs.push_back(ElementRef{0, 1, PrefixedValue{0, -10}});
  program.group_refs.push_back(ElementRef{0, 0, PrefixedValue{}});
  s.programs.push_back(program);
  PduRecord awc = awc_config_pdu(4);
  PduRecord ext;
  ext.type = static_cast<std::uint32_t>(PduType::external);
  ext.audio_stream_count = 1;
  ext.payload_bits = 24;
  ext.payload_data = {1, 2, 3};
  s.pdus = {awc, ext};
  std::string error;
  SchemaWriteOptions opts;
  // Fills skipped fields and adds two extension elements, so the parser must step over both.
  opts.fill_skipped_fields = true;
  opts.extension_elements = 2;
  Bytes blob;
  if (!finalize_schema(s, error) || !write_schema_blob(s, opts, blob, error)) {
    fail("rich schema", error);
  } else {
    // A leading 0 selects raw-blob mode, as for raw_blobs.bin.
    Bytes rich{0};
    record(rich, blob);
    put("fuzz_schema", "rich_schema.bin", rich);
  }
}

// ---- Coding tools ------------------------------------------------------------

void ldc_seeds() {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> granules;
    std::int32_t amplitude;
    bool sparse;
  };
  // Granule sizes sum to n, for example 16 + 16 + 32 + 64 = 128 for four_granules.
  const Case cases[] = {{"one_granule", {64}, 300, false},
                        {"four_granules", {16, 16, 32, 64}, 5000, false},
                        {"sparse_runs", {32, 32, 64}, 40, true},
                        {"zeros_tail", {8, 8, 8}, 3, true}};
  for (const Case& c : cases) {
    std::uint64_t n = 0;
    for (std::uint64_t g : c.granules) n += g;
    // The header is the granule count minus one, then each granule size minus one as le16.
    // four_granules gives 03, then 15, 15, 31 and 63.
    Bytes seed{static_cast<std::uint8_t>(c.granules.size() - 1)};
    for (std::uint64_t g : c.granules) le16(seed, static_cast<std::uint32_t>(g - 1));
    BitWriter w;
    std::string error;
    // Two vectors are written back to back into one writer; the second is shifted in phase by 1
    // radian.
    for (int v = 0; v < 2; ++v) {
      std::vector<std::int32_t> values(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = c.amplitude * std::sin(0.3 * double(i) + v);
        // Sparse cases keep only every fifth value and zero the rest.
        values[i] = c.sparse && (i % 5 != 0) ? 0 : static_cast<std::int32_t>(std::lround(x));
      }
      // The second sparse vector is also zeroed from its midpoint on: from index 12 of 24 for
      // zeros_tail.
      if (c.sparse && v == 1) std::fill(values.begin() + static_cast<std::ptrdiff_t>(n / 2), values.end(), 0);
      // A failed encode is recorded, but the seed is still written with whatever the writer holds.
      if (!encode_ldc_vector(w, values, c.granules, error)) fail(std::string("ldc ") + c.name, error);
    }
    append(seed, w.bytes());
    put("fuzz_ldc", std::string(c.name) + ".bin", seed);
  }
}

void awc_seeds() {
  struct Case {
    const char* name;
    bool lossless;
    std::uint32_t channels;
    std::uint32_t frame;
    std::uint32_t factor;
    std::uint32_t subblocks;
    AwcPairMode pairs;
    std::uint32_t order;
  };
  const Case cases[] = {{"lossless_mono", true, 1, 128, 1, 1, AwcPairMode::none, 8},
                        {"lossless_pairs", true, 2, 192, 1, 3, AwcPairMode::automatic, 4},
                        {"lossless_factor2", true, 2, 256, 2, 2, AwcPairMode::none, 6},
                        {"transparent_pairs", false, 2, 128, 1, 2, AwcPairMode::automatic, 4},
                        {"transparent_factor4", false, 1, 256, 4, 1, AwcPairMode::none, 3}};
  for (const Case& c : cases) {
    // Input length is frame/factor per channel; lossless_factor2 encodes 256/2 = 128 samples.
    const Planar pcm = material(c.channels, c.frame / c.factor, 24);
    AwcEncodeOptions o;
    o.lpc_order = c.order;
    o.subblock_count = c.subblocks;
    o.pair_mode = c.pairs;
    // Only transparent cases set scale_code.
    if (!c.lossless) o.scale_code = 2;
    BitWriter w;
    if (!awc_payload(c.lossless, pcm, c.frame, c.factor, o, w)) continue;
    // Factors 1 and 2 map to indices 0 and 1; any other factor, here 4, maps to 2.
    const std::uint32_t factor_index = c.factor == 1 ? 0 : c.factor == 2 ? 1 : 2;
    // Bit 0 marks lossless and the factor index sits above it. lossless_factor2 gives 1|(1<<1) =
    // 3; transparent_factor4 gives 0|(2<<1) = 4.
    Bytes seed{static_cast<std::uint8_t>((c.lossless ? 1 : 0) | (factor_index << 1)),
               static_cast<std::uint8_t>(c.channels)};
    le16(seed, c.frame);
    le16(seed, c.frame);  // block size
    seed.push_back(24);
    le16(seed, 0);      // no partition threshold
    seed.push_back(0);  // 48 kHz
    append(seed, w.bytes());
    put("fuzz_awc", std::string(c.name) + ".bin", seed);
  }
}

void lfe_seeds() {
  struct Case {
    const char* name;
    std::uint32_t factor;
    std::uint8_t factor_index;  // the target's table: 1, 40, 80, 160, 320, 640
    std::uint32_t streams;
    std::vector<std::uint32_t> frames;
    std::uint32_t phase;
  };
  const Case cases[] = {{"f160_three_units", 160, 3, 1, {1024, 1024, 1024}, 0},
                        {"f40_two_streams", 40, 1, 2, {256, 200, 256}, 17},
                        {"f1_passthrough", 1, 0, 1, {64, 64}, 0},
                        {"f640_short_frames", 640, 5, 1, {128, 128, 1024}, 600}};
  for (const Case& c : cases) {
    std::uint64_t total = 0;
    for (std::uint32_t f : c.frames) total += f;
    // Signals span the sum of the frame lengths, for example 256 + 200 + 256 = 712 for
    // f40_two_streams.
    const Planar signals = material(c.streams, static_cast<std::size_t>(total), 24, 0.4);
    LfeEncoderConfig cfg;
    cfg.factor = c.factor;
    cfg.initial_phase = c.phase;
    std::vector<LfeCodedUnit> units;
    std::string error;
    if (!encode_lfe_streams(cfg, signals, c.frames, units, error)) {
      fail(std::string("lfe ") + c.name, error);
      continue;
    }
    // The header is the factor index, a zero byte, then the stream count.
    Bytes seed{c.factor_index, 0, static_cast<std::uint8_t>(c.streams)};
    for (const LfeCodedUnit& u : units) {
      // Each unit is written as its frame length, its payload size in bytes, then the payload.
      le16(seed, u.frame_length);
      le16(seed, static_cast<std::uint32_t>(u.payload.size()));
      append(seed, u.payload);
    }
    put("fuzz_lfe", std::string(c.name) + ".bin", seed);
  }
}

// A channel bed with its SASC PDU (plan requested); optionally a sample-rate
// element with enhancement streams.
void sasc_seeds() {
  struct Case {
    const char* name;
    std::vector<BedChannel> channels;
    std::uint32_t source_layer;
    std::uint32_t resample;
    bool downmix_gains;
  };
  const Case cases[] = {
      {"bed_714_layers",
       {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(C, 2, 1), bed_channel(LFE, 3, 1), bed_channel(LS, 4, 1),
        bed_channel(RS, 5, 1), bed_channel(HL, 6, 2), bed_channel(HR, 7, 2)},
       2,
       1,
       true},
      {"bed_51_factor2",
       {bed_channel(FL, 0), bed_channel(FR, 1), bed_channel(C, 2, 1), bed_channel(LS, 3, 1), bed_channel(RS, 4, 1)},
       1,
       2,
       false},
      {"bed_stereo_factor4", {bed_channel(FL, 0), bed_channel(FR, 1)}, 0, 4, false},
  };
  for (const Case& c : cases) {
    StreamSchema s;
    s.frame_length = 256;
    s.stream_index_bits = 5;
    s.values_present = true;
    SchemaBed bed;
    bed.channels = c.channels;
    // As in bed_schema, the bed's layer_index is its highest channel layer.
    for (const BedChannel& ch : c.channels) bed.layer_index = std::max(bed.layer_index, ch.layer);
    // Only the 7.1.4 case sets downmix data: two gains on FL and FR, one on HL. In that case every
    // channel also gets a zero value.
    if (c.downmix_gains) {
      for (BedChannel& ch : bed.channels) {
        if (ch.channel_id == FL || ch.channel_id == FR) {
          ch.downmix = true;
          ch.downmix_data.gain_flags = BedChannelDownmix::kGain0Present | BedChannelDownmix::kGain1Present;
          ch.downmix_data.gains = {PrefixedValue{0, -15}, PrefixedValue{0, -30}};
        }
        if (ch.channel_id == HL) {
          ch.downmix = true;
          ch.downmix_data.gain_flags = BedChannelDownmix::kGain0Present;
          ch.downmix_data.gains[0] = PrefixedValue{0, -45};
        }
        ch.value = PrefixedValue{0, 0};
      }
    }
    s.beds.push_back(bed);
    SchemaProgram program;
    program.bed_refs.push_back(ElementRef{0, 0, PrefixedValue{0, 0}});
    s.programs.push_back(program);
    const std::uint32_t n = static_cast<std::uint32_t>(c.channels.size());
    // The element's streams are those of the channels on its source layer.
    const std::uint32_t element = static_cast<std::uint32_t>(std::count_if(
        c.channels.begin(), c.channels.end(), [&](const BedChannel& ch) { return ch.layer == c.source_layer; }));
    PduRecord awc = awc_config_pdu(n);
    PduRecord sasc;
    sasc.type = static_cast<std::uint32_t>(PduType::sasc);
    sasc.header_value = kSascElementChannelBed;
    sasc.config_flag = true;
    sasc.element_source_layer = c.source_layer;
    sasc.element_resample_factor = c.resample;
    // Resample factor 1 gives no levels, 2 gives one, and any other, here 4, gives two.
    const std::uint32_t levels = c.resample == 1 ? 0 : c.resample == 2 ? 1 : 2;
    for (std::uint32_t l = 0; l < levels; ++l) {
      ScgLevel level;
      // Level 0 enables every even index and level 1 enables all; with 3 element channels level 0
      // is true, false, true.
      for (std::uint32_t k = 0; k < element; ++k) level.enabled.push_back(k % 2 == 0 || l == 1);
      sasc.scg_levels.push_back(level);
    }
    s.pdus = {awc, sasc};
    if (levels != 0) {
      // The enhancement streams follow the bed's own.
      PduRecord enh = awc_config_pdu(element * levels);
      // Inserted after the bed's AWC config, so the order is bed AWC, enhancement AWC, SASC. There
      // are element·levels enhancement streams: 2·2 = 4 for the stereo case.
      s.pdus.insert(s.pdus.begin() + 1, enh);
    }
    std::string error;
    Bytes blob;
    if (!finalize_schema(s, error) || !write_schema_blob(s, {}, blob, error)) {
      fail(std::string("sasc ") + c.name, error);
      continue;
    }
    Bytes seed{1};  // 64-sample frames
    // The seed holds the selector byte, the blob length as le16, the blob, then 256 filler bytes
    // from i·73+11 modulo 256.
    le16(seed, static_cast<std::uint32_t>(blob.size()));
    append(seed, blob);
    for (int i = 0; i < 256; ++i) seed.push_back(static_cast<std::uint8_t>(i * 73 + 11));
    put("fuzz_sasc", std::string(c.name) + ".bin", seed);
  }
}

}  // namespace

// Exit status 2 means wrong usage, 1 means at least one seed failed, and 0 means all were written.
// The generators run in a fixed order and do not depend on one another.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <fuzz/seeds directory>\n");
    return 2;
  }
  g_root = argv[1];
  wav_seeds();
  carrier_seeds();
  container_seeds();
  ldc_seeds();
  awc_seeds();
  lfe_seeds();
  sasc_seeds();
  return g_failures == 0 ? 0 : 1;
}
