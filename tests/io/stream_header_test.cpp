// Headers of WAV and Wave64 written into a pipe: what a reader that cannot
// seek needs to find, and our own reader taking them back.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "io/pcm_writer.h"
#include "io/wav_reader.h"

namespace arok {
namespace {

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

TEST(StreamPcmHeader, WavLeavesLengthsOpenAndOurReaderRunsToTheEnd) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t mask;
    OutputMetadata metadata;
  };
  for (const Case& c :
       {Case{"plain stereo", 2, 0, {}}, Case{"5.1 with tags", 6, 0x3F, {"made here", "FL,FR,C,LFE,LS,RS"}}}) {
    SCOPED_TRACE(c.name);
    const auto h = build_stream_pcm_header(false, 48000, c.channels, 24, c.mask, c.metadata);
    ASSERT_GE(h.size(), 44u);
    EXPECT_EQ(std::memcmp(h.data(), "RIFF", 4), 0);
    EXPECT_EQ(le(h, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(h.data() + h.size() - 8, "data", 4), 0);
    EXPECT_EQ(le(h, h.size() - 4, 4), 0xFFFFFFFFu);
    const bool tags = !c.metadata.comment.empty();
    const std::string text(h.begin(), h.end());
    EXPECT_EQ(text.find("LIST") != std::string::npos, tags);
    if (tags) {
      EXPECT_NE(text.find(c.metadata.keywords), std::string::npos);
    }

    // A pipe has no length: the data runs to the end of whatever follows.
    std::vector<std::uint8_t> stream = h;
    stream.resize(h.size() + 6u * c.channels, 0x11);
    PcmSource src;
    std::string error;
    ASSERT_TRUE(parse_wav_header(stream.data(), stream.size(), std::numeric_limits<std::uint64_t>::max(), src, error))
        << error;
    EXPECT_EQ(src.data_offset, h.size());
    EXPECT_TRUE(src.open_ended);
    EXPECT_EQ(src.channels, c.channels);
    EXPECT_EQ(src.sample_rate, 48000u);
    EXPECT_EQ(src.channel_mask, c.mask);
  }
}

TEST(StreamPcmHeader, Wave64TrueSizesWhenKnownElseOpen) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    std::optional<std::uint64_t> data;
    std::uint64_t file_size;  // expected riff size
    std::uint64_t data_size;  // expected data chunk size
  };
  // Header: riff 40 + fmt (24 + 16 or 40) + data header 24.
  const std::vector<Case> cases = {
      {"known, padded", 0, 1001, 104 + 1001 + 7, 24 + 1001},
      {"known, whole", 0x3F, 1200, 128 + 1200, 24 + 1200},
      {"empty", 0, 0, 104, 24},
      {"unknown", 0x3F, std::nullopt, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = build_stream_pcm_header(true, 48000, 6, 24, c.mask, {"tags are not", "written"}, c.data);
    EXPECT_EQ(h.size(), c.mask != 0 ? 128u : 104u);
    EXPECT_EQ(std::memcmp(h.data(), "riff", 4), 0);
    EXPECT_EQ(le(h, 16, 8), c.file_size);
    EXPECT_EQ(le(h, h.size() - 8, 8), c.data_size);
  }
}

}  // namespace
}  // namespace arok
