#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/container/access_unit_framer.h"
#include "encode/container/access_unit_writer.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

const SegmentKey kKey = {0x5A, 0xC3, 0x17, 0xE8};

// Sync word, key, then the given plain header/payload bytes scrambled with
// the key (counter starting at 0 after the 8-byte header).
Bytes segment_from_plain(const Bytes& plain, const SegmentKey& key = kKey) {
  Bytes out = {0xB7, 0xEC, 0x0D, 0xED, key[0], key[1], key[2], key[3]};
  for (std::size_t k = 0; k < plain.size(); ++k) out.push_back(static_cast<std::uint8_t>(plain[k] ^ key[k % 4]));
  return out;
}

struct ReadResult {
  bool ok;
  Bytes blob;
  std::string error;
};

ReadResult read(const Bytes& au) {
  ReadResult r;
  r.blob = {9, 9, 9};
  r.ok = read_access_unit(au, r.blob, r.error);
  return r;
}

TEST(AccessUnitFramer, HeaderEdgeCases) {
  struct Case {
    const char* name;
    Bytes au;
    std::string error;  // empty: success
  };
  Bytes payload128(128);
  for (std::size_t i = 0; i < payload128.size(); ++i) payload128[i] = static_cast<std::uint8_t>(i * 7);
  Bytes long_length = {0x01, 0x81, 0x00};
  long_length.insert(long_length.end(), payload128.begin(), payload128.end());

  const std::vector<Case> cases = {
      {"seven bytes", {0xB7, 0xEC, 0x0D, 0xED, 0, 0, 0}, "missing B7EC0DED sync"},
      {"wrong sync", {0xB7, 0xEC, 0x0D, 0xEE, 0, 0, 0, 0, 1, 0}, "missing B7EC0DED sync"},
      {"header only", segment_from_plain({}), "segment varint decode failed"},
      {"length missing", segment_from_plain({0x01}), "segment varint decode failed"},
      {"five continuation bytes", segment_from_plain({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "segment varint decode failed"},
      {"id 2 before the length check", segment_from_plain({0x02, 0x7F}), "expected XOR segment id 1"},
      {"id of two bytes", segment_from_plain({0x80, 0x01, 0x00}), ""},
      {"payload truncated", segment_from_plain({0x01, 0x05, 1, 2, 3, 4}), "segment payload truncated"},
      {"empty payload", segment_from_plain({0x01, 0x00}), ""},
      {"length 128, key from index 3", segment_from_plain(long_length), ""},
  };
  for (const Case& c : cases) {
    ReadResult r = read(c.au);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.error, c.error) << c.name;
    }
  }
  EXPECT_TRUE(read(segment_from_plain({0x01, 0x00})).blob.empty());
  EXPECT_EQ(read(segment_from_plain(long_length)).blob, payload128);
}

TEST(AccessUnitFramer, FifthVarintByteDropsTheHighBits) {
  // A length of 35 one bits keeps only its low 32: 0xFFFFFFFF, far too long.
  Bytes plain = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  ReadResult r = read(segment_from_plain(plain));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "segment payload truncated");
  std::vector<SegmentInfo> segments;
  // A 5-byte id varint whose value wraps to 1 is the coded-audio segment.
  list_segments(segment_from_plain({0x90, 0x80, 0x80, 0x80, 0x01, 0x00}), segments, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].id, 1u);
}

TEST(AccessUnitFramer, WriterAndReaderAgree) {
  for (std::uint32_t size : {0u, 1u, 3u, 4u, 5u, 127u, 128u, 300u, 16384u, 70000u}) {
    Bytes blob(size);
    for (std::uint32_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + size);
    const Bytes au = frame_access_unit(blob, access_unit_key(size));
    ReadResult r = read(au);
    ASSERT_TRUE(r.ok) << size << ": " << r.error;
    EXPECT_EQ(r.blob, blob) << size;
    // Scrambling really happened: the payload bytes are not stored in clear.
    if (size >= 16) {
      EXPECT_FALSE(std::equal(blob.begin(), blob.end(), au.end() - size));
    }
  }
  // Padded varints (leading 0x80 groups) carry the same value.
  Bytes au = {0xB7, 0xEC, 0x0D, 0xED, kKey[0], kKey[1], kKey[2], kKey[3]};
  std::uint32_t n = 0;
  append_scrambled_varint(au, 1, kKey, n, 3);
  append_scrambled_varint(au, 2, kKey, n, 5);
  au.push_back(static_cast<std::uint8_t>(0xAA ^ kKey[n % 4]));
  au.push_back(static_cast<std::uint8_t>(0xBB ^ kKey[(n + 1) % 4]));
  ReadResult r = read(au);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.blob, (Bytes{0xAA, 0xBB}));
}

TEST(AccessUnitFramer, ListSegmentsWalksEverySegment) {
  Bytes au;
  const Bytes schema = {1, 2, 3, 4, 5};
  const Bytes other = {9, 8, 7};
  append_segment(au, 1, schema, kKey);
  append_segment(au, 5, other, {1, 2, 3, 4});
  append_segment(au, 1, other, {0, 0, 0, 1});
  au.insert(au.end(), {0xB7, 0xEC, 0x0D});  // a partial header ends the walk silently

  std::vector<SegmentInfo> segments;
  std::vector<Bytes> parsed;
  list_segments(au, segments, [&](const Bytes& payload) { parsed.push_back(payload); });
  EXPECT_EQ(segments, (std::vector<SegmentInfo>{{1, 5}, {5, 3}, {1, 3}}));
  EXPECT_EQ(parsed, (std::vector<Bytes>{schema, other}));

  // A segment whose payload does not fit stops the walk without a record;
  // garbage after a segment stops it too.
  Bytes bad;
  append_segment(bad, 5, other, kKey);
  Bytes tail = segment_from_plain({0x01, 0x40, 1, 2});
  bad.insert(bad.end(), tail.begin(), tail.end());
  segments.clear();
  list_segments(bad, segments, {});
  EXPECT_EQ(segments, (std::vector<SegmentInfo>{{5, 3}}));

  Bytes junk;
  append_segment(junk, 1, schema, kKey);
  junk.insert(junk.end(), 12, 0x00);
  segments.clear();
  list_segments(junk, segments, {});
  EXPECT_EQ(segments, (std::vector<SegmentInfo>{{1, 5}}));

  // read_access_unit ignores everything after the first segment.
  ReadResult r = read(au);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.blob, schema);
}

}  // namespace
}  // namespace arok
