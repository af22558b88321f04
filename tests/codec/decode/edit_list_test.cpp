// A track's edit list says which decoded frames it presents: the encoder
// pads the last access unit and declares the real length there. The decoder
// presents exactly the span named (decoded frame 0 being the media time
// after the configuration unit) and ignores edits it cannot place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/decode/codec_decoder.h"
#include "codec_stream_fixture.h"
#include "support/test_support.h"

namespace arok {
namespace {

using namespace codec_test;

constexpr std::uint32_t kSpau = 256;
constexpr std::uint32_t kUnits = 5;  // decoded frames: 1280

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(CodecEditList, PresentsTheNamedSpan) {
  std::vector<BedChannel> bed{bed_channel(0, 0), bed_channel(1, 1)};
  const Planar pcm = make_material(2, std::size_t{kSpau} * kUnits, 24, 9);
  std::vector<Blob> blobs(1);
  std::string error;
  StreamSchema config = bed_schema(bed, kSpau, false);
  config.pdus = {awc_config_pdu(2)};
  ASSERT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < kUnits; ++au) {
    const Planar frame = slice(pcm, std::size_t{au} * kSpau, kSpau);
    StreamSchema s = bed_schema(bed, kSpau, true);
    PduRecord p;
    ASSERT_TRUE(lossless_awc_pdu(frame, 48000, 24, kSpau, {}, p, error)) << error;
    s.pdus.push_back(p);
    blobs.emplace_back();
    ASSERT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }

  struct Case {
    const char* name;
    bool edit;
    std::int32_t media_time;
    std::uint32_t duration;      // at the movie timescale, which is the media's here
    std::uint64_t first, count;  // the decoded frames presented
  };
  const Case cases[] = {
      {"no edit list: every decoded frame", false, 0, 0, 0, 1280},
      {"padding declared", true, kSpau, 1000, 0, 1000},
      {"a later start and a shorter span", true, kSpau + 100, 500, 100, 500},
      {"an edit counting the configuration unit", true, 0, 1280 + kSpau, 0, 1280},
      {"an empty edit is not placed", true, -1, 700, 0, 1280},
      {"no duration: up to the end", true, kSpau + 300, 0, 300, 980},
      {"longer than the media", true, kSpau, 5000, 0, 1280},
  };
  test::TempDir dir("arok_edit_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecMp4Settings s;
    s.sample_rate = 48000;
    s.channel_count = 2;
    s.samples_per_access_unit = kSpau;
    s.decoder_config = make_decoder_config(0x3);
    if (c.edit) s.presented_frames = 1;  // rewritten below
    std::vector<std::uint8_t> file;
    ASSERT_TRUE(build_codec_mp4(s, frame_access_units(blobs), file, error)) << error;
    if (c.edit) {
      const std::uint8_t elst[4] = {'e', 'l', 's', 't'};
      const auto at = std::search(file.begin(), file.end(), elst, elst + 4);
      ASSERT_NE(at, file.end());
      const auto p = static_cast<std::size_t>(at - file.begin());
      put_be32(file, p + 12, c.duration);  // after type, version/flags and the entry count
      put_be32(file, p + 16, static_cast<std::uint32_t>(c.media_time));
    }
    const std::string path = dir.file("edit.mp4");
    ASSERT_TRUE(test::write_file(path, std::string(file.begin(), file.end())));

    CodecStreamDecoder d;
    ASSERT_TRUE(d.open(path, 0.0f, error)) << error;
    EXPECT_EQ(d.total_frames(), c.count);
    std::vector<std::uint8_t> bytes;
    for (;;) {
      std::span<std::uint8_t> block;
      ASSERT_TRUE(d.next_block(block, error)) << error;
      if (block.empty()) break;
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    const std::vector<std::int32_t> got = test::unpack_s24(bytes);
    ASSERT_EQ(got.size(), 2 * c.count);
    std::size_t wrong = 0;
    for (std::uint64_t i = 0; i < c.count; ++i)
      for (std::size_t k = 0; k < 2; ++k) wrong += got[2 * i + k] != pcm[k][c.first + i];
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace arok
