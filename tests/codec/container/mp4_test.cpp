/*
 * Checks the MP4 track reader against files from the project's muxer, against boxes hand-built
 * with Mp4BoxWriter, and against hostile, truncated and damaged inputs. The stts, stsz, stsc and
 * stco helpers write sample tables. trak wraps a TrakSpec in hdlr, stsd and stbl boxes, and
 * file_with adds an optional ftyp and one moov. find_codec_track walks a whole file in memory.
 * CodecInputFile reads only box headers and moov boxes from disk, and the last tests require both
 * to produce identical tracks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/container/access_unit_framer.h"
#include "codec/container/mp4_track_reader.h"
#include "encode/container/mp4_writer.h"
#include "support/test_support.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The blobs are deterministic for a given seed, so cases that share a seed compare the same
// content.
std::vector<Bytes> random_blobs(std::size_t count, std::uint32_t seed, std::size_t min_size = 1,
                                std::size_t max_size = 300) {
  std::mt19937 rng(seed);
  std::vector<Bytes> blobs(count);
  for (Bytes& b : blobs) {
    // The range is inclusive; for example, min 90 and max 90 makes every blob exactly 90 bytes.
    b.resize(min_size + rng() % (max_size - min_size + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  }
  return blobs;
}

// ---- Muxer output read back --------------------------------------------------

struct MuxCase {
  const char* name;
  std::function<void(CodecMp4Settings&)> tweak;
  // When set, the blobs are made the same size so the muxer can use a constant-size sample table.
  bool equal_sizes = false;
};

TEST(Mp4Reader, ReadsBackEveryMuxerLayout) {
  const std::vector<MuxCase> cases = {
      {"default", [](CodecMp4Settings&) {}},
      {"moov after mdat", [](CodecMp4Settings& s) { s.moov_first = false; }},
      {"co64", [](CodecMp4Settings& s) { s.force_co64 = true; }},
      {"chunks with padding",
       [](CodecMp4Settings& s) {
         s.samples_per_chunk = 3;
         s.chunk_padding = 17;
       }},
      {"irregular chunks",
       [](CodecMp4Settings& s) {
         // The zero entry makes one empty chunk, which the reader must skip when assigning
         // offsets.
         s.chunk_sample_counts = {2, 0, 3, 1, 1};
         s.chunk_padding = 5;
       }},
      {"constant sizes", [](CodecMp4Settings&) {}, true},
      {"constant sizes listed", [](CodecMp4Settings& s) { s.constant_size_table = false; }, true},
      {"64-bit mdat", [](CodecMp4Settings& s) { s.mdat_header = MdatHeader::kLarge; }},
      {"size-0 mdat", [](CodecMp4Settings& s) { s.mdat_header = MdatHeader::kToEnd; }},
  };
  for (const MuxCase& c : cases) {
    SCOPED_TRACE(c.name);
    CodecMp4Settings s;
    // Non-default rate, channel count, sample size and AU length keep reader defaults from passing
    // by accident.
    s.sample_rate = 44100;
    s.channel_count = 12;
    s.sample_size = 16;
    s.samples_per_access_unit = 960;
    s.decoder_config = make_decoder_config(0x67BF);
    c.tweak(s);
    const auto blobs = random_blobs(7, 42, c.equal_sizes ? 90 : 1, c.equal_sizes ? 90 : 300);
    const auto aus = frame_access_units(blobs);
    Bytes file;
    std::string error;
    ASSERT_TRUE(build_codec_mp4(s, aus, file, error)) << error;

    auto track = find_codec_track(file);
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(track->channel_count, 12);
    EXPECT_EQ(track->sample_size, 16);
    EXPECT_EQ(track->sample_rate, 44100u);
    EXPECT_EQ(track->sample_count, 7u);
    EXPECT_EQ(track->samples_per_access_unit, 960u);
    ASSERT_TRUE(track->has_declared_layout());
    EXPECT_EQ(track->declared_layout(), 0x67BFu);
    EXPECT_EQ(declared_layout_name(track->declared_layout()), "7.1+4H (11.1)");
    ASSERT_EQ(track->access_unit_count(), aus.size());
    for (std::size_t i = 0; i < aus.size(); ++i) {
      // The bounds check against the file size comes before the slice below, which would otherwise
      // read out of range.
      ASSERT_TRUE(track->access_unit_in_file(i, file.size()));
      const auto begin = file.begin() + static_cast<std::ptrdiff_t>(track->sample_offsets[i]);
      EXPECT_EQ(Bytes(begin, begin + track->sample_sizes[i]), aus[i]) << "access unit " << i;
      Bytes blob;
      // Unframing each muxed access unit must return the original blob.
      ASSERT_TRUE(
          read_access_unit(std::span(file).subspan(track->sample_offsets[i], track->sample_sizes[i]), blob, error))
          << error;
      EXPECT_EQ(blob, blobs[i]);
    }
  }
}

TEST(Mp4Reader, FfprobeListsTheMuxedTrack) {
  // The test is skipped rather than failed when the external tool is missing.
  if (!test::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  test::TempDir dir("arok_container_");
  struct Variant {
    const char* name;
    std::function<void(CodecMp4Settings&)> tweak;
  };
  const std::vector<Variant> variants = {
      {"default", [](CodecMp4Settings&) {}},
      {"co64 moov last chunks",
       [](CodecMp4Settings& s) {
         s.force_co64 = true;
         s.moov_first = false;
         s.samples_per_chunk = 4;
         s.chunk_padding = 3;
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    CodecMp4Settings s;
    s.sample_rate = 48000;
    s.channel_count = 10;
    s.samples_per_access_unit = 1024;
    s.decoder_config = make_decoder_config(0x663F);
    v.tweak(s);
    // The same path is rewritten for each variant.
    const std::string path = dir.file("track.mp4");
    std::string error;
    ASSERT_TRUE(write_codec_mp4(path, s, frame_access_units(random_blobs(15, 7)), error)) << error;
    const auto r = test::run_process({"ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_type,codec_tag_string,nb_frames,duration,sample_rate,channels",
                                      "-of", "default=noprint_wrappers=1", path});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("codec_type=audio"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("codec_tag_string=b7es"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sample_rate=48000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channels=10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nb_frames=15"), std::string::npos) << r.out;
    // 15 × 1024 / 48000 = 0.32 seconds.
    EXPECT_NE(r.out.find("duration=0.320000"), std::string::npos) << r.out;  // 15 x 1024 / 48000
    EXPECT_TRUE(is_codec_input(path));
  }
}

// ---- Hand-built boxes ----------------------------------------------------------

void full_box(Mp4BoxWriter& w, const char* type, const std::function<void()>& body) {
  // Opens a full box with version 0 and flags 0, lets the body write its payload, then closes it.
  const auto b = w.begin_full_box(type, 0, 0);
  body();
  w.end_box(b);
}

// Writes an entry count followed by (sample count, delta) pairs.
void stts(Mp4BoxWriter& w, std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
  full_box(w, "stts", [&] {
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (auto [count, delta] : entries) {
      w.u32(count);
      w.u32(delta);
    }
  });
}

// The count field is written as given, independent of how many sizes follow, so tests can declare
// more sizes than are present. A nonzero constant means no list is needed.
void stsz(Mp4BoxWriter& w, std::uint32_t constant, std::uint32_t count, const std::vector<std::uint32_t>& sizes) {
  full_box(w, "stsz", [&] {
    w.u32(constant);
    w.u32(count);
    for (auto s : sizes) w.u32(s);
  });
}

// The count is written as given regardless of entries. Each entry is (first chunk, samples per
// chunk, sample description index 1).
void stsc(Mp4BoxWriter& w, std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  full_box(w, "stsc", [&] {
    w.u32(count);
    for (auto [first, per] : entries) {
      w.u32(first);
      w.u32(per);
      w.u32(1);
    }
  });
}

// wide switches to a co64 box with 64-bit offsets; the count is again written as given.
void stco(Mp4BoxWriter& w, std::uint32_t count, const std::vector<std::uint64_t>& offsets, bool wide = false) {
  full_box(w, wide ? "co64" : "stco", [&] {
    w.u32(count);
    for (auto o : offsets) wide ? w.u64(o) : w.u32(static_cast<std::uint32_t>(o));
  });
}

// By default this describes a sound track with a b7es entry, 2 channels at 48000 Hz, no kcxd
// boxes, and tables for one 10-byte sample at offset 0.
struct TrakSpec {
  const char* handler = "soun";
  const char* entry = "b7es";
  std::uint16_t channels = 2;
  // A 16-bit rate holds 48000. It is shifted into the 16.16 fixed-point field when written.
  std::uint16_t rate = 48000;
  std::vector<Bytes> kcxd;
  std::function<void(Mp4BoxWriter&)> tables = [](Mp4BoxWriter& w) {
    stts(w, {{1, 1024}});
    stsz(w, 0, 1, {10});
    stsc(w, 1, {{1, 1}});
    stco(w, 1, {0});
  };
};

void trak(Mp4BoxWriter& w, const TrakSpec& t) {
  const auto trak = w.begin_box("trak");
  const auto mdia = w.begin_box("mdia");
  // hdlr layout: a 32-bit pre_defined field, the handler type, then 12 zero bytes.
  full_box(w, "hdlr", [&] {
    w.u32(0);
    w.fourcc(t.handler);
    w.zeros(12);
  });
  const auto minf = w.begin_box("minf");
  const auto stbl = w.begin_box("stbl");
  // One audio sample entry: 16 bytes of reserved and index fields, channel count, a sample size of
  // 24, 4 zero bytes, then the rate in 16.16 form.
  full_box(w, "stsd", [&] {
    w.u32(1);
    const auto e = w.begin_box(t.entry);
    w.zeros(16);
    w.u16(t.channels);
    w.u16(24);
    w.zeros(4);
    w.u32(std::uint32_t{t.rate} << 16);
    // Each kcxd is written as a child box of the sample entry; several are allowed so the
    // last-one-wins rule can be tested.
    for (const Bytes& k : t.kcxd) {
      const auto kb = w.begin_box("kcxd");
      w.bytes(k);
      w.end_box(kb);
    }
    w.end_box(e);
  });
  t.tables(w);
  w.end_box(stbl);
  w.end_box(minf);
  w.end_box(mdia);
  w.end_box(trak);
}

// with_ftyp false yields a bare moov, which tests append to another file to make a second moov.
Bytes file_with(const std::vector<TrakSpec>& traks, bool with_ftyp = true) {
  Mp4BoxWriter w;
  if (with_ftyp) {
    const auto f = w.begin_box("ftyp");
    w.fourcc("isom");
    w.u32(0);
    w.end_box(f);
  }
  const auto moov = w.begin_box("moov");
  for (const auto& t : traks) trak(w, t);
  w.end_box(moov);
  return w.take();
}

TEST(Mp4Reader, TrackSelection) {
  TrakSpec other;
  other.entry = "mp4a";
  other.channels = 6;
  TrakSpec codec;
  codec.channels = 12;
  TrakSpec codec2;
  codec2.channels = 14;
  TrakSpec video;
  video.handler = "vide";
  video.channels = 3;

  // The mp4a track is skipped and the b7es track is chosen.
  auto t = find_codec_track(file_with({other, codec}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->channel_count, 12);
  // With two codec tracks, the first one (12 channels) wins.
  t = find_codec_track(file_with({codec, codec2}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->channel_count, 12);
  // The video spec keeps the default b7es entry but is rejected because its handler is not soun.
  EXPECT_FALSE(find_codec_track(file_with({video, other})));
  t = find_codec_track(file_with({video, codec2}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->channel_count, 14);

  // A later moov is searched when the first has no codec track.
  Bytes two = file_with({other});
  // Appending a moov without its own ftyp gives a file whose first moov has no codec track.
  Bytes second = file_with({codec}, false);
  two.insert(two.end(), second.begin(), second.end());
  t = find_codec_track(two);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->channel_count, 12);
}

TEST(Mp4Reader, DecoderConfigurationAndLayout) {
  TrakSpec t;
  // A 37-byte config is one byte too short to hold the layout, so no layout is declared.
  t.kcxd = {Bytes(37, 0)};
  auto track = find_codec_track(file_with({t}));
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->has_declared_layout());

  Bytes config(38, 0);
  // The layout sits big-endian in bytes 36 and 37 of a 38-byte config: 0x66, 0x3F gives 0x663F.
  config[36] = 0x66;
  config[37] = 0x3F;
  // The 40-byte config comes first and the 38-byte one last; the track keeps the last.
  t.kcxd = {Bytes(40, 1), config};  // the last kcxd wins
  track = find_codec_track(file_with({t}));
  ASSERT_TRUE(track);
  ASSERT_TRUE(track->has_declared_layout());
  EXPECT_EQ(track->decoder_config, config);
  EXPECT_EQ(declared_layout_name(track->declared_layout()), "5.1+4H (9.1)");
  EXPECT_EQ(probe_layout_name(0x663F), "5.1+4H (9.1)");
  // The probe name table has no entry for 0x67BF, although declared_layout_name names it. An
  // unknown mask gets "custom".
  EXPECT_EQ(probe_layout_name(0x67BF), "");
  EXPECT_EQ(declared_layout_name(0x1234), "custom");
}

TEST(Mp4Reader, SampleTables) {
  struct Case {
    const char* name;
    std::function<void(Mp4BoxWriter&)> tables;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    std::uint32_t sample_count;
    std::uint32_t duration;
  };
  const std::vector<Case> cases = {
      {"constant size",
       [](Mp4BoxWriter& w) {
         // Constant size 1000, three samples in one chunk at 40: offsets 40, 1040, 2040.
         stts(w, {{3, 512}});
         stsz(w, 1000, 3, {});
         stsc(w, 1, {{1, 3}});
         stco(w, 1, {40});
       },
       {1000, 1000, 1000},
       {40, 1040, 2040},
       3,
       512},
      {"two chunks of two",
       [](Mp4BoxWriter& w) {
         stts(w, {{4, 1024}});
         stsz(w, 0, 4, {10, 20, 30, 40});
         stsc(w, 1, {{1, 2}});
         // Two samples per chunk: 100, 100 + 10 = 110, then 5000, 5000 + 30 = 5030.
         stco(w, 2, {100, 5000});
       },
       {10, 20, 30, 40},
       {100, 110, 5000, 5030},
       4,
       1024},
      {"second entry from chunk 2",
       [](Mp4BoxWriter& w) {
         stts(w, {{5, 1}});
         stsz(w, 0, 5, {1, 2, 3, 4, 5});
         // Chunk 1 holds samples of sizes 1, 2, 3 at 10, 11, 13. From chunk 2 on, one sample each:
         // 20 and 30.
         stsc(w, 2, {{1, 3}, {2, 1}});
         stco(w, 3, {10, 20, 30}, true);
       },
       {1, 2, 3, 4, 5},
       {10, 11, 13, 20, 30},
       5,
       1},
      {"empty chunks skipped",
       [](Mp4BoxWriter& w) {
         stts(w, {{2, 7}});
         stsz(w, 0, 2, {4, 4});
         // Chunk 2 has zero samples, so offset 20 is never used.
         stsc(w, 3, {{1, 1}, {2, 0}, {3, 1}});
         stco(w, 3, {10, 20, 30});
       },
       {4, 4},
       {10, 30},
       2,
       7},
      {"first entry applies from chunk 1",
       [](Mp4BoxWriter& w) {
         stts(w, {{2, 7}});
         stsz(w, 0, 2, {4, 4});
         // first_chunk 5 is still applied from chunk 1, so both samples sit in the chunk at 10:
         // offsets 10 and 14.
         stsc(w, 1, {{5, 2}});
         stco(w, 1, {10});
       },
       {4, 4},
       {10, 14},
       2,
       7},
      {"only the first stts entry",
       [](Mp4BoxWriter& w) {
         // Only the first delta, 960, is used for samples_per_access_unit.
         stts(w, {{1, 960}, {1, 100}});
         stsz(w, 0, 2, {4, 4});
         stsc(w, 1, {{1, 2}});
         stco(w, 1, {10});
       },
       {4, 4},
       {10, 14},
       2,
       960},
      {"stts after stsz sets the count",
       [](Mp4BoxWriter& w) {
         stsz(w, 0, 2, {4, 4});
         // The later stts sets sample_count to 9, although only two sizes exist.
         stts(w, {{9, 960}});
         stsc(w, 1, {{1, 2}});
         stco(w, 1, {10});
       },
       {4, 4},
       {10, 14},
       9,
       960},
      {"sizes beyond the last chunk get no offset",
       [](Mp4BoxWriter& w) {
         stts(w, {{3, 1}});
         stsz(w, 0, 3, {4, 4, 4});
         // Only one chunk of two samples exists, so the third size gets no offset and the offset
         // list is shorter.
         stsc(w, 1, {{1, 2}});
         stco(w, 1, {10});
       },
       {4, 4, 4},
       {10, 14},
       3,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrakSpec t;
    t.tables = c.tables;
    auto track = find_codec_track(file_with({t}));
    ASSERT_TRUE(track);
    EXPECT_EQ(track->sample_sizes, c.sizes);
    EXPECT_EQ(track->sample_offsets, c.offsets);
    EXPECT_EQ(track->sample_count, c.sample_count);
    EXPECT_EQ(track->samples_per_access_unit, c.duration);
  }
}

// ---- Hostile boxes ---------------------------------------------------------------

TEST(Mp4Reader, BoxSizeForms) {
  // A stbl whose stco has size 0 (extends to the end of the stbl) and whose
  // stsz has size 1 with a 64-bit size.
  TrakSpec t;
  t.tables = [](Mp4BoxWriter& w) {
    stts(w, {{2, 1024}});
    // The second argument gives the 64-bit size form; version/flags, a zero constant, count 2 and
    // sizes 5 and 6 follow.
    const auto big = w.begin_box("stsz", true);
    w.u32(0);
    w.u32(0);
    w.u32(2);
    w.u32(5);
    w.u32(6);
    w.end_box(big);
    stsc(w, 1, {{1, 2}});
    // A raw size of 0 makes this stco extend to the end of stbl; version/flags 0, count 1 and
    // offset 77 follow, giving offsets 77 and 77 + 5 = 82.
    w.u32(0);  // size 0
    w.fourcc("stco");
    w.u32(0);
    w.u32(1);
    w.u32(77);
  };
  auto track = find_codec_track(file_with({t}));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->sample_sizes, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(track->sample_offsets, (std::vector<std::uint64_t>{77, 82}));
}

TEST(Mp4Reader, OversizedChildEndsItsParentButKeepsTablesReadSoFar) {
  TrakSpec t;
  t.tables = [](Mp4BoxWriter& w) {
    stts(w, {{2, 1024}});
    stsz(w, 0, 2, {5, 6});
    // This size reaches far past stbl, so the walk of stbl ends here. stts and stsz are kept,
    // while stsc and any offsets are lost.
    w.u32(0x7FFFFFF0);  // far past the end of stbl
    w.fourcc("stsc");
    w.zeros(8);
  };
  auto track = find_codec_track(file_with({t}));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->sample_sizes, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(track->sample_to_chunk.empty());
  EXPECT_TRUE(track->sample_offsets.empty());
}

TEST(Mp4Reader, TablesShorterThanTheirCountsAreIgnored) {
  TrakSpec t;
  t.tables = [](Mp4BoxWriter& w) {
    stts(w, {{2, 1024}});
    // The declared count of 1000 becomes sample_count, but the two-entry list is rejected.
    stsz(w, 0, 1000, {5, 6});
    stsc(w, 0x20000000, {{1, 2}});
    // Both chunk offset tables declare more entries than they hold, and both are rejected.
    stco(w, 5, {10});
    stco(w, 0x40000000, {10, 20}, true);
  };
  auto track = find_codec_track(file_with({t}));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->sample_count, 1000u);
  EXPECT_TRUE(track->sample_sizes.empty());
  EXPECT_TRUE(track->sample_to_chunk.empty());
  EXPECT_TRUE(track->chunk_offsets.empty());
}

TEST(Mp4Reader, HugeConstantSampleCountDoesNotDriveAllocation) {
  TrakSpec t;
  t.tables = [](Mp4BoxWriter& w) {
    // Maximum counts everywhere: one chunk said to hold 0xFFFFFFFF samples of constant size 1.
    stts(w, {{0xFFFFFFFF, 1024}});
    stsz(w, 1, 0xFFFFFFFF, {});
    stsc(w, 1, {{1, 0xFFFFFFFF}});
    stco(w, 1, {0});
  };
  const Bytes file = file_with({t});
  auto track = find_codec_track(file);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->sample_count, 0xFFFFFFFFu);
  // In a small file, the expanded size list is capped by the file size instead of the declared
  // count, with no error.
  EXPECT_LE(track->sample_sizes.size(), file.size());
  EXPECT_EQ(track->sample_offsets.size(), track->sample_sizes.size());
  EXPECT_EQ(track->table_error, "");

  // In a file large enough to hold more units than a constant-size table is
  // taken to describe, the track is refused with the cause instead.
  Bytes large = file;
  // The file is grown by a free box of kMaxConstantSizeUnits + 8 bytes, enough for the declared
  // units to exceed that limit.
  large.resize(file.size() + kMaxConstantSizeUnits + 8);
  const std::uint32_t pad = static_cast<std::uint32_t>(kMaxConstantSizeUnits + 8);
  // The box size is written big-endian, most significant byte first, followed by the type at the
  // next four bytes.
  for (int i = 0; i < 4; ++i) large[file.size() + i] = static_cast<std::uint8_t>(pad >> (24 - 8 * i));
  std::memcpy(large.data() + file.size() + 4, "free", 4);
  track = find_codec_track(large);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->table_error,
            "MP4 sample size table declares 4294967295 access units of one constant size, more than the 2097152 "
            "this decoder accepts from such a table");
  EXPECT_TRUE(track->sample_sizes.empty());
  EXPECT_TRUE(track->sample_offsets.empty());
}

TEST(Mp4Reader, DeepNestingAndDamagedFilesAreSafe) {
  // Thousands of nested mdia boxes: walked without recursion.
  Mp4BoxWriter w;
  const auto moov = w.begin_box("moov");
  const auto trak = w.begin_box("trak");
  std::vector<std::size_t> open;
  // Box handles are kept on a stack and closed innermost first, which gives 20000 properly nested
  // mdia boxes.
  for (int i = 0; i < 20000; ++i) open.push_back(w.begin_box("mdia"));
  while (!open.empty()) {
    w.end_box(open.back());
    open.pop_back();
  }
  w.end_box(trak);
  w.end_box(moov);
  EXPECT_FALSE(find_codec_track(w.take()));

  // Every truncation and a sweep of single-byte damage of a real file.
  CodecMp4Settings s;
  s.samples_per_chunk = 2;
  s.decoder_config = make_decoder_config(0x7FBF);
  Bytes file;
  std::string error;
  ASSERT_TRUE(build_codec_mp4(s, frame_access_units(random_blobs(5, 3, 1, 20)), file, error));
  // Every prefix is tried; any track found has its access units checked against the shortened
  // length n. The results are discarded, so the test only requires that nothing faults.
  for (std::size_t n = 0; n < file.size(); ++n) {
    auto t = find_codec_track(std::span(file).first(n));
    if (t) {
      for (std::size_t i = 0; i < t->access_unit_count(); ++i) (void)t->access_unit_in_file(i, n);
    }
  }
  std::mt19937 rng(5);
  // Each byte is replaced in turn by a random value, then by 0xFF, one position at a time.
  for (std::size_t pos = 0; pos < file.size(); ++pos) {
    Bytes damaged = file;
    damaged[pos] = static_cast<std::uint8_t>(rng());
    (void)find_codec_track(damaged);
    damaged[pos] = 0xFF;
    (void)find_codec_track(damaged);
  }
}

// ---- File-level entry points ---------------------------------------------------

TEST(Mp4Reader, FileEntryPointsAndMessages) {
  test::TempDir dir("arok_container_");
  CodecMp4Settings s;
  s.decoder_config = make_decoder_config(0x01BF);
  std::string error;
  const std::string good = dir.file("good.mp4");
  ASSERT_TRUE(write_codec_mp4(good, s, frame_access_units(random_blobs(3, 1)), error)) << error;
  EXPECT_TRUE(is_codec_input(good));
  Bytes bytes;
  CodecTrack track;
  ASSERT_TRUE(load_codec_track(good, bytes, track, error)) << error;
  EXPECT_EQ(track.access_unit_count(), 3u);

  // A valid moov without a leading ftyp is not a codec input.
  TrakSpec t;
  // find_codec_track accepts the bare moov, while is_codec_input also requires a leading ftyp.
  const std::string no_ftyp = dir.file("no_ftyp.mp4");
  const Bytes raw = file_with({t}, false);
  ASSERT_TRUE(test::write_file(no_ftyp, std::string(raw.begin(), raw.end())));
  EXPECT_TRUE(find_codec_track(raw).has_value());
  EXPECT_FALSE(is_codec_input(no_ftyp));

  const std::string short_file = dir.file("short.mp4");
  // Seven bytes: an 8-byte size header naming a box that the file cannot hold.
  ASSERT_TRUE(test::write_file(short_file, std::string("\0\0\0\x08"
                                                       "fty",
                                                       7)));
  EXPECT_FALSE(is_codec_input(short_file));
  EXPECT_FALSE(is_codec_input(dir.file("missing.mp4")));

  EXPECT_FALSE(load_codec_track(dir.file("missing.mp4"), bytes, track, error));
  EXPECT_EQ(error, "cannot open input");

  TrakSpec video;
  video.handler = "vide";
  const std::string no_track = dir.file("no_track.mp4");
  const Bytes nt = file_with({video});
  ASSERT_TRUE(test::write_file(no_track, std::string(nt.begin(), nt.end())));
  EXPECT_FALSE(load_codec_track(no_track, bytes, track, error));
  EXPECT_EQ(error, "ArokCX b7es audio track not found");

  struct Missing {
    const char* name;
    std::function<void(Mp4BoxWriter&)> tables;
  };
  // Each set leaves out one required table or has zero duration. The file still counts as a codec
  // input, but loading it fails with one shared message.
  const std::vector<Missing> missing = {
      {"no chunk offsets",
       [](Mp4BoxWriter& w) {
         stts(w, {{1, 1024}});
         stsz(w, 0, 1, {10});
         stsc(w, 1, {{1, 1}});
       }},
      {"no sizes",
       [](Mp4BoxWriter& w) {
         stts(w, {{1, 1024}});
         stsc(w, 1, {{1, 1}});
         stco(w, 1, {0});
       }},
      {"zero duration",
       [](Mp4BoxWriter& w) {
         stts(w, {{1, 0}});
         stsz(w, 0, 1, {10});
         stsc(w, 1, {{1, 1}});
         stco(w, 1, {0});
       }},
  };
  for (const Missing& m : missing) {
    TrakSpec spec;
    spec.tables = m.tables;
    const std::string path = dir.file("missing_tables.mp4");
    const Bytes b = file_with({spec});
    ASSERT_TRUE(test::write_file(path, std::string(b.begin(), b.end())));
    EXPECT_TRUE(is_codec_input(path)) << m.name;
    EXPECT_FALSE(load_codec_track(path, bytes, track, error)) << m.name;
    EXPECT_EQ(error, "missing MP4 sample table data") << m.name;
  }
}

// ---- Piecewise file reading ----------------------------------------------------

void expect_same_track(const std::optional<CodecTrack>& got, const std::optional<CodecTrack>& want) {
  // Presence is asserted first; when both are empty there is nothing more to compare.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->is_sound, want->is_sound);
  EXPECT_EQ(got->has_codec_entry, want->has_codec_entry);
  EXPECT_EQ(got->channel_count, want->channel_count);
  EXPECT_EQ(got->sample_size, want->sample_size);
  EXPECT_EQ(got->sample_rate, want->sample_rate);
  EXPECT_EQ(got->sample_count, want->sample_count);
  EXPECT_EQ(got->samples_per_access_unit, want->samples_per_access_unit);
  EXPECT_EQ(got->sample_sizes, want->sample_sizes);
  EXPECT_EQ(got->chunk_offsets, want->chunk_offsets);
  EXPECT_EQ(got->sample_to_chunk, want->sample_to_chunk);
  EXPECT_EQ(got->sample_offsets, want->sample_offsets);
  EXPECT_EQ(got->decoder_config, want->decoder_config);
}

// find_track is expected to return true for every input here, including cuts with no track; the
// optional reports whether a track was found.
std::optional<CodecTrack> track_from_file(const std::string& path, const Bytes& bytes) {
  EXPECT_TRUE(test::write_file(path, std::string(bytes.begin(), bytes.end())));
  CodecInputFile file;
  EXPECT_TRUE(file.open(path));
  EXPECT_EQ(file.size(), bytes.size());
  std::optional<CodecTrack> track;
  EXPECT_TRUE(file.find_track(track));
  return track;
}

// Reading only the box headers and the moov boxes from the file finds the
// same track as the walk over the whole file in memory, for every muxer
// layout, a moov behind a moov without a codec track, every truncation and
// damaged bytes.
TEST(Mp4InputFile, FindsTheSameTrackAsTheWholeFileWalk) {
  test::TempDir dir("arok_container_");
  const std::string path = dir.file("in.mp4");
  const std::vector<MuxCase> layouts = {
      {"default", [](CodecMp4Settings&) {}},
      {"moov after mdat", [](CodecMp4Settings& s) { s.moov_first = false; }},
      {"co64 with padded chunks",
       [](CodecMp4Settings& s) {
         s.force_co64 = true;
         s.samples_per_chunk = 3;
         s.chunk_padding = 17;
       }},
      {"64-bit mdat", [](CodecMp4Settings& s) { s.mdat_header = MdatHeader::kLarge; }},
      {"size-0 mdat",
       [](CodecMp4Settings& s) {
         // The size-0 mdat runs to the end of the file, so the moov is placed ahead of it.
         s.mdat_header = MdatHeader::kToEnd;
         s.moov_first = true;
       }},
  };
  for (const MuxCase& c : layouts) {
    SCOPED_TRACE(c.name);
    CodecMp4Settings s;
    s.decoder_config = make_decoder_config(0x67BF);
    c.tweak(s);
    Bytes file;
    std::string error;
    ASSERT_TRUE(build_codec_mp4(s, frame_access_units(random_blobs(9, 4)), file, error)) << error;
    const auto track = track_from_file(path, file);
    ASSERT_TRUE(track.has_value());
    expect_same_track(track, find_codec_track(file));
  }

  TrakSpec other;
  other.entry = "mp4a";
  TrakSpec codec;
  codec.channels = 12;
  Bytes two = file_with({other});
  const Bytes second = file_with({codec}, false);
  two.insert(two.end(), second.begin(), second.end());
  expect_same_track(track_from_file(path, two), find_codec_track(two));
  // The track comes from the second moov, which holds the 12-channel codec track.
  EXPECT_EQ(track_from_file(path, two)->channel_count, 12);

  CodecMp4Settings s;
  s.samples_per_chunk = 2;
  s.decoder_config = make_decoder_config(0x7FBF);
  Bytes file;
  std::string error;
  ASSERT_TRUE(build_codec_mp4(s, frame_access_units(random_blobs(3, 3, 1, 12)), file, error));
  // The bound is inclusive, so the empty file and the full file are both covered.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "truncated to " << n);
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    expect_same_track(track_from_file(path, cut), find_codec_track(cut));
  }
  std::mt19937 rng(9);
  for (std::size_t pos = 0; pos < file.size(); pos += 3) {
    SCOPED_TRACE(::testing::Message() << "damaged at " << pos);
    Bytes damaged = file;
    // Every third byte is damaged, with a random value on even positions and 0xFF on odd ones.
    damaged[pos] = static_cast<std::uint8_t>(pos % 2 == 0 ? rng() : 0xFF);
    expect_same_track(track_from_file(path, damaged), find_codec_track(damaged));
  }
}

TEST(Mp4InputFile, ReadsAccessUnitsAndRefusesWhatIsNotThere) {
  test::TempDir dir("arok_container_");
  CodecMp4Settings s;
  s.samples_per_chunk = 4;
  s.chunk_padding = 9;
  s.decoder_config = make_decoder_config(0x01BF);
  // Access units larger and smaller than the read window, so that reads are
  // served from the window, refill it, and outgrow it.
  std::vector<Bytes> blobs = random_blobs(12, 8, 1, 3000);
  // 3 << 20 = 3145728 bytes, far beyond the other blobs, to force a read larger than the window.
  blobs[5].resize(3u << 20, 0x5A);
  const auto aus = frame_access_units(blobs);
  const std::string path = dir.file("in.mp4");
  std::string error;
  ASSERT_TRUE(write_codec_mp4(path, s, aus, error)) << error;

  CodecInputFile file;
  ASSERT_TRUE(file.open(path));
  std::optional<CodecTrack> track;
  ASSERT_TRUE(file.find_track(track));
  ASSERT_TRUE(track.has_value());
  ASSERT_EQ(track->access_unit_count(), aus.size());
  // In order, then backwards: the window must not serve stale bytes.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < aus.size(); ++k) {
      // The second pass walks backwards, so a read that hits stale window contents would return
      // wrong bytes.
      const std::size_t i = pass == 0 ? k : aus.size() - 1 - k;
      std::span<const std::uint8_t> au;
      ASSERT_TRUE(file.read(track->sample_offsets[i], track->sample_sizes[i], au)) << i;
      EXPECT_EQ(Bytes(au.begin(), au.end()), aus[i]) << "access unit " << i;
    }
  }
  std::span<const std::uint8_t> bytes;
  // A zero-length read at exactly the end succeeds; the next lines cover one byte too far, a start
  // past the end, and an offset whose sum with the length wraps 64 bits.
  EXPECT_TRUE(file.read(file.size(), 0, bytes));
  EXPECT_FALSE(file.read(file.size() - 4, 5, bytes));
  EXPECT_FALSE(file.read(file.size() + 1, 0, bytes));
  EXPECT_FALSE(file.read(~std::uint64_t{0}, 2, bytes));

  // A file that shrinks after it was opened gives failed reads.
  const std::uint64_t last = track->sample_offsets.back();
  // The file is cut to keep one byte of the last access unit, opened, then cut to 10 bytes while
  // still open, so the size seen at open is no longer true.
  std::filesystem::resize_file(path, last + 1);
  CodecInputFile fresh;
  ASSERT_TRUE(fresh.open(path));
  std::filesystem::resize_file(path, 10);
  EXPECT_FALSE(fresh.read(last, 1, bytes));
  EXPECT_FALSE(fresh.find_track(track));

  CodecInputFile none;
  // A missing path and a directory both fail to open.
  EXPECT_FALSE(none.open(dir.file("missing.mp4")));
  EXPECT_FALSE(none.open(dir.path()));
}

}  // namespace
}  // namespace arok
