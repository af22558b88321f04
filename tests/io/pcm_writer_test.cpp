/*
 * Checks the PCM writers byte by byte and through outside readers. choose_pcm_container picks
 * RIFF, RF64 or Wave64 from a data size, and build_pcm_header and build_list_info_chunk lay out
 * the chunks. write_pcm24_file and write_pcm16_file write a whole buffer at once. PcmFileWriter
 * streams instead: open with a declared or estimated frame count, then frame-aligned appends, then
 * finish, which settles the sizes. ffmpeg, ffprobe and sox read the results back when they are
 * installed; otherwise those tests skip.
 */
#include "io/pcm_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io/wav_reader.h"
#include "support/test_support.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four raw bytes at a byte offset as a host-order integer; the headers are little-endian, so
// these offsets assume a little-endian host.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint64_t u64_at(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// 0xFFFF0000 data bytes is the largest size still written as RIFF, and one byte more switches to
// RF64. The Wave64 flag wins whatever the size.
TEST(PcmContainerChoice, RiffUpToLimitThenRf64NeverForWave64) {
  EXPECT_EQ(choose_pcm_container(0xFFFF0000ull, false), PcmContainer::riff);
  EXPECT_EQ(choose_pcm_container(0xFFFF0001ull, false), PcmContainer::rf64);
  EXPECT_EQ(choose_pcm_container(0x200000000ull, true), PcmContainer::w64);
  // The RF64 header for a >4 GiB payload carries the 64-bit sizes.
  const std::uint64_t big = 0x1'0000'0002ull * 6;
  Bytes h = build_pcm_header(PcmContainer::rf64, 48000, 2, 24, big, 0);
  std::string s(h.begin(), h.end());
  // 48 bytes for the RF64 header and ds64 chunk, 24 for a plain 16-byte fmt chunk with its header,
  // and 8 for the data chunk header.
  ASSERT_EQ(s.size(), 48u + 24 + 8);
  EXPECT_EQ(s.substr(0, 4), "RF64");
  // The 32-bit RIFF and data sizes hold the all-ones marker, and the true sizes sit in ds64: the
  // data size at 28, then the frame count at 36.
  EXPECT_EQ(u32_at(s, 4), 0xFFFFFFFFu);
  EXPECT_EQ(s.substr(12, 4), "ds64");
  EXPECT_EQ(u64_at(s, 28), big);
  EXPECT_EQ(u64_at(s, 36), big / 6);
  EXPECT_EQ(u32_at(s, s.size() - 4), 0xFFFFFFFFu);
  // And our own reader takes the data size from ds64.
  PcmSource src;
  std::string err;
  // The buffer holds only the header, so the data size the reader reports can only come from the
  // ds64 chunk.
  ASSERT_TRUE(parse_wav_header(h.data(), h.size(), h.size(), src, err)) << err;
  EXPECT_EQ(src.data_size, big);
}

TEST(PcmFileWriterLayout, RiffSizesPadAndListInfo) {
  test::TempDir dir;
  // 13 channels, 1 frame: odd data size, pad byte before LIST.
  const Bytes pcm = test::pack_s24(test::random_s24(13, 1));
  OutputMetadata meta{"hello", "FL,FR,C"};  // 7 chars: size 8, no extra pad
  std::string err;
  ASSERT_TRUE(write_pcm24_file(dir.file("a.wav"), 48000, 13, pcm, err, 0x3FFF, meta)) << err;
  std::string f = test::read_file(dir.file("a.wav"));
  // 12 bytes of RIFF header, then an fmt chunk of 8 plus 40. The mask is nonzero, so the
  // extensible body of 40 bytes is written instead of 16.
  const std::size_t data_hdr = 12 + 8 + 40;
  EXPECT_EQ(f.substr(data_hdr, 4), "data");
  EXPECT_EQ(u32_at(f, data_hdr + 4), 39u);
  EXPECT_EQ(f[data_hdr + 8 + 39], '\0');
  // The data chunk takes 8 bytes of header plus 39 data bytes and 1 pad byte.
  const std::size_t list = data_hdr + 8 + 40;
  ASSERT_EQ(f.substr(list, 4), "LIST");
  // ICMT: 8 + 6 + pad 0 ("hello\0" = 6, even); IKEY: 8 + 8.
  EXPECT_EQ(u32_at(f, list + 4), 4u + 14 + 16);
  EXPECT_EQ(f.substr(list + 8, 4), "INFO");
  EXPECT_EQ(f.substr(list + 12, 4), "ICMT");
  EXPECT_EQ(u32_at(f, list + 16), 6u);
  EXPECT_EQ(f.substr(list + 20, 6), std::string("hello\0", 6));
  EXPECT_EQ(f.substr(list + 26, 4), "IKEY");
  EXPECT_EQ(u32_at(f, list + 30), 8u);
  // The file ends right after the LIST chunk, and the RIFF size counts everything after its own
  // first 8 bytes.
  EXPECT_EQ(f.size(), list + 8 + 4 + 14 + 16);
  EXPECT_EQ(u32_at(f, 4), f.size() - 8);

  // Keywords of even length get one pad byte; an empty comment writes no ICMT.
  Bytes l = build_list_info_chunk({"", "FL,C"});
  // 8 bytes of LIST header and 4 of "INFO", then IKEY: 8 of header plus "FL,C" with its NUL (5),
  // padded to 6.
  ASSERT_EQ(l.size(), 12u + 8 + 5 + 1);
  EXPECT_EQ(std::string(l.begin() + 12, l.begin() + 16), "IKEY");
  // Empty metadata yields no chunk at all, so the writers can append the result unconditionally.
  EXPECT_TRUE(build_list_info_chunk({}).empty());

  // Empty metadata: no LIST, RIFF size = data + 36 (plain) or + 60 (extensible).
  const Bytes st = test::pack_s24({1, 2, 3, 4});
  ASSERT_TRUE(write_pcm24_file(dir.file("p.wav"), 48000, 2, st, err));
  f = test::read_file(dir.file("p.wav"));
  // Two stereo frames are 12 data bytes after the 44-byte plain header.
  EXPECT_EQ(f.size(), 44u + 12);
  EXPECT_EQ(u32_at(f, 4), 12u + 36);
  // Mask 3 makes the fmt body 40 bytes instead of 16, so the RIFF size grows by 24, from 36 to 60.
  ASSERT_TRUE(write_pcm24_file(dir.file("e.wav"), 48000, 2, st, err, 3));
  f = test::read_file(dir.file("e.wav"));
  EXPECT_EQ(u32_at(f, 4), 12u + 60);
}

TEST(PcmFileWriterLayout, Wave64OneMonoFrame) {
  test::TempDir dir;
  std::string err;
  const Bytes pcm = test::pack_s24({-2});
  // The metadata is passed but Wave64 output carries no LIST chunk, as the file size asserted
  // below shows.
  ASSERT_TRUE(write_pcm24_file(dir.file("m.w64"), 44100, 1, pcm, err, 0, {"c", "k"}, true)) << err;
  std::string f = test::read_file(dir.file("m.w64"));
  // The 40-byte riff header (GUID, 64-bit size, wave GUID) plus a 40-byte fmt chunk puts the data
  // GUID at byte 80.
  const std::size_t data_guid = 64 + 16;
  ASSERT_EQ(f.size(), data_guid + 24 + 8);  // 3 data bytes + 5 zero bytes, no LIST
  // Wave64 sizes include their own 24-byte headers. The riff size is the whole file, fmt at byte
  // 56 is 24 + 16, and data is 24 + 3.
  EXPECT_EQ(u64_at(f, 16), f.size());
  EXPECT_EQ(u64_at(f, 56), 40u);
  EXPECT_EQ(u64_at(f, data_guid + 16), 27u);
  // The sample -2 appears as three little-endian bytes, and five zeros pad the data chunk to an
  // 8-byte boundary.
  EXPECT_EQ(f.substr(data_guid + 24, 8), std::string("\xFE\xFF\xFF\0\0\0\0\0", 8));
}

TEST(PcmFileWriterStreaming, ErrorsAndStates) {
  test::TempDir dir;
  std::string err;
  PcmFileWriter w;
  EXPECT_FALSE(w.open(dir.file("x.wav"), 0, 2, 1, err));
  EXPECT_EQ(err, "invalid channels or sample_rate");
  EXPECT_FALSE(w.open(dir.file("x.wav"), 48000, 0, 1, err));
  EXPECT_EQ(err, "invalid channels or sample_rate");
  // 30000 channels of 3 bytes make a 90000-byte block, which does not fit the 16-bit block align
  // field, so open refuses it.
  EXPECT_FALSE(w.open(dir.file("x.wav"), 48000, 30000, 1, err));  // block align overflows
  EXPECT_EQ(err, "invalid channels or sample_rate");
  EXPECT_FALSE(w.open(dir.file("no/such/dir.wav"), 48000, 2, 1, err));
  EXPECT_EQ(err, "cannot open output file " + dir.file("no/such/dir.wav") + ": No such file or directory");
  // An append on a writer that was never opened reports the frame-alignment error, not a separate
  // not-open error.
  EXPECT_FALSE(w.append(Bytes(6).data(), 6, err));
  EXPECT_EQ(err, "PCM24 stream write is not frame-aligned");
  // finish with nothing open succeeds, so callers can call it on every path.
  EXPECT_TRUE(w.finish(err));  // nothing open: nothing to do

  // Two frames are declared for stereo 24-bit, so 12 bytes is the whole stream. Every later append
  // is checked against that total as well as the frame size.
  ASSERT_TRUE(w.open(dir.file("x.wav"), 48000, 2, 2, err)) << err;
  EXPECT_TRUE(w.append(Bytes{}, err));
  EXPECT_FALSE(w.append(Bytes(5), err));
  EXPECT_EQ(err, "PCM24 stream write is not frame-aligned");
  ASSERT_TRUE(w.append(Bytes(12), err));
  EXPECT_FALSE(w.append(Bytes(6), err));  // one frame more than declared
  EXPECT_EQ(err, "PCM24 stream write is not frame-aligned");
  EXPECT_TRUE(w.finish(err)) << err;

  // Only one of the two declared frames arrives, so finish fails and the writer ends closed all
  // the same.
  ASSERT_TRUE(w.open(dir.file("y.wav"), 48000, 2, 2, err));
  ASSERT_TRUE(w.append(Bytes(6), err));
  EXPECT_FALSE(w.finish(err));
  EXPECT_EQ(err, "PCM24 stream ended before the declared frame count");
  EXPECT_FALSE(w.is_open());

  // Whole-file writers check the frame size first: 7 bytes is not a multiple of 6, and 6 is not a
  // multiple of the 4-byte 16-bit stereo frame.
  EXPECT_FALSE(write_pcm24_file(dir.file("z.wav"), 48000, 2, Bytes(7), err));
  EXPECT_EQ(err, "PCM size not aligned to frame");
  EXPECT_FALSE(write_pcm16_file(dir.file("z.wav"), 48000, 2, Bytes(6), err));
  EXPECT_EQ(err, "PCM size not aligned to frame");
  EXPECT_FALSE(write_pcm16_file(dir.file("z.wav"), 0, 2, Bytes(8), err));
  EXPECT_EQ(err, "invalid channels or sample_rate");
}

// A device that refuses every byte stands for a full disk: the failure
// names the file (the user's name when the writer fills a staged file) and
// the cause, whether it surfaces on a large append or only when the last
// buffered bytes are flushed at finish.
TEST(PcmFileWriterStreaming, WriteFailuresNameTheFileAndTheCause) {
  // Writes to /dev/full always fail with ENOSPC, which is the cause string every case expects.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    bool w64;
    std::size_t frames;        // declared and appended, of 2 x 24-bit
    const char* display_path;  // "" = the path given to open
    bool name_in_errors;
    bool fails_on_append;
    std::string expected;
  };
  const std::string full = "No space left on device";
  // 1 << 18 stereo frames are 1.5 MiB, which fails while appending. 4 or 3 frames stay buffered
  // until finish flushes them.
  const std::vector<Case> cases = {
      {"large append", false, 1 << 18, "/music/o.wav", true, true, "write failed: /music/o.wav: " + full},
      {"large append, opened path", false, 1 << 18, "", true, true, "write failed: /dev/full: " + full},
      {"small WAV, at finish", false, 4, "/music/o.wav", true, false, "write failed: /music/o.wav: " + full},
      {"small Wave64, at finish", true, 3, "/music/o.w64", true, false, "write failed: /music/o.w64: " + full},
      {"name left to the caller", false, 1 << 18, "/music/o.wav", false, true, "write failed: " + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmFileWriter w;
    w.display_path = c.display_path;
    w.name_in_errors = c.name_in_errors;
    std::string err;
    ASSERT_TRUE(w.open("/dev/full", 48000, 2, c.frames, err, 0, c.w64)) << err;
    const Bytes pcm(c.frames * 6, 0x11);
    // When the small append succeeds, the failure must come from finish instead, and err then
    // holds that message.
    const bool appended = w.append(pcm, err);
    EXPECT_EQ(appended, !c.fails_on_append);
    if (appended) {
      EXPECT_FALSE(w.finish(err));
    }
    EXPECT_EQ(err, c.expected);
  }
}

TEST(OutputMetadataTest, CommentAndKeywords) {
  // The keywords list the speaker names in the given order, joined by commas with no spaces.
  const SpeakerChannel order[] = {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
  OutputMetadata m = build_output_metadata(order);
  EXPECT_EQ(m.keywords, "FL,FR,C,LFE,LS,RS,HL,HR,HLS,HRS");
  EXPECT_EQ(m.comment.rfind("Decoded by arok3d-decode 0.5.9, author ", 0), 0u);
}

// Files from our writers read back by ffmpeg and sox: identical samples, and
// the channel layout ffprobe derives from the mask.
struct ReadbackCase {
  // A case name becomes the test name suffix; file is the name inside the temp directory, and a
  // space in it checks quoting.
  const char* name;
  const char* file;
  bool w64;
  bool force_rf64;
  unsigned channels;
  // The WAV channel mask; 0 asks for a plain fmt chunk, which ffprobe reports as an unknown
  // layout.
  std::uint32_t mask;
  const char* ffprobe_layout;
  const char* sox_type;
};

class WriterReadback : public ::testing::TestWithParam<ReadbackCase> {};

TEST_P(WriterReadback, IndependentReadersSeeTheSameSamples) {
  const ReadbackCase& c = GetParam();
  if (!test::have_program("ffprobe") || !test::have_program("sox")) GTEST_SKIP() << "tools missing";
  test::TempDir dir;
  const std::size_t frames = 1001;  // odd: exercises padding
  const auto samples = test::random_s24(frames * c.channels, c.channels * 7 + c.mask);
  const std::string path = dir.file(c.file);
  std::string err;
  PcmFileWriter w;
  w.metadata = {"note", "FL,FR"};
  w.force_rf64 = c.force_rf64;
  ASSERT_TRUE(w.open(path, 48000, static_cast<std::uint16_t>(c.channels), frames, err, c.mask, c.w64));
  // 1001 frames are far below the RIFF limit, so RF64 appears only when forced.
  EXPECT_EQ(w.is_rf64(), c.force_rf64);
  const Bytes pcm = test::pack_s24(samples);
  // 500 frames' worth of bytes, so the two appends split the stream on a frame boundary.
  const std::size_t half = (frames / 2) * c.channels * 3;
  ASSERT_TRUE(w.append(pcm.data(), half, err)) << err;
  ASSERT_TRUE(w.append(pcm.data() + half, pcm.size() - half, err)) << err;
  ASSERT_TRUE(w.finish(err)) << err;

  std::vector<std::int32_t> ff;
  ASSERT_TRUE(test::ffmpeg_decode_s24(path, ff, &err)) << err;
  EXPECT_EQ(ff, samples);

  auto probe = test::run_process({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=channels,channel_layout,bits_per_sample,sample_rate", "-of",
                                  "compact=p=0:nk=0", path});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find(std::string("channel_layout=") + c.ffprobe_layout + "|"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("bits_per_sample=24"), std::string::npos) << probe.out;

  const std::string raw = dir.file("sox.raw");
  auto sox = test::run_process({"sox", "-t", c.sox_type, path, "-t", "s32", raw});
  ASSERT_EQ(sox.exit_code, 0) << sox.err;
  const std::string bytes = test::read_file(raw);
  ASSERT_EQ(bytes.size(), samples.size() * 4);
  std::vector<std::int32_t> sx(samples.size());
  for (std::size_t i = 0; i < sx.size(); ++i) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    // sox writes s32 with the 24-bit sample in the top bits, so an arithmetic shift by 8 gives the
    // signed 24-bit value back.
    sx[i] = v >> 8;
  }
  EXPECT_EQ(sx, samples);
}

// The last lambda names each instance after ReadbackCase::name, so every name must be a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Formats, WriterReadback,
                         ::testing::Values(ReadbackCase{"riff51", "a b.wav", false, false, 6, 0x3F, "5.1", "wav"},
                                           ReadbackCase{"riffplain", "plain.wav", false, false, 2, 0, "unknown", "wav"},
                                           ReadbackCase{"rf64_71", "big.wav", false, true, 8, 0x63F, "7.1", "wav"},
                                           ReadbackCase{"w64_51side", "x.w64", true, false, 6, 0x60F, "5.1(side)",
                                                        "w64"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PcmWriter16, ReadBackByFfmpeg) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP();
  test::TempDir dir;
  // The 16-bit extremes, zero and -1 check the two's-complement byte packing below.
  std::vector<std::int32_t> s = {-32768, 32767, 0, -1, 1234, -4321};
  Bytes pcm;
  for (auto v : s) {
    pcm.push_back(static_cast<std::uint8_t>(v));
    pcm.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  std::string err;
  // The same six samples as two 3-channel frames go through both containers.
  for (bool w64 : {false, true}) {
    const std::string p = dir.file(w64 ? "s.w64" : "s.wav");
    ASSERT_TRUE(write_pcm16_file(p, 44100, 3, pcm, err, 0x7, {"c", ""}, w64)) << err;
    std::vector<std::int32_t> ff;
    ASSERT_TRUE(test::ffmpeg_decode_s24(p, ff, &err)) << err;
    ASSERT_EQ(ff.size(), s.size());
    // ffmpeg_decode_s24 yields 24-bit values, so each 16-bit sample returns scaled by 256.
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(ff[i], s[i] * 256) << i;
  }
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

// A writer opened with only an estimate of its length writes the sizes of
// what it was given, in each container, so that independent readers see
// exactly those frames.
TEST(PcmFileWriterOpenLength, SizesFollowWhatWasWritten) {
  struct Case {
    const char* name;
    bool w64;
    bool rf64;
    std::uint64_t estimate;
    std::size_t frames;
  };
  // The estimates are above and below the 61 frames actually written; the writer must ignore the
  // estimate when it writes the sizes.
  const Case cases[] = {
      {"riff_fewer", false, false, 100, 61},
      {"riff_more", false, false, 10, 61},
      {"rf64", false, true, 100, 61},
      {"w64", true, false, 100, 61},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int32_t> samples = test::random_s24(c.frames * 3, 5);
    const std::vector<std::uint8_t> pcm = test::pack_s24(samples);
    const std::string path = dir.file(std::string(c.name) + (c.w64 ? ".w64" : ".wav"));
    PcmFileWriter w;
    w.exact_length = false;
    w.force_rf64 = c.rf64;
    std::string error;
    ASSERT_TRUE(w.open(path, 48000, 3, c.estimate, error, 0, c.w64)) << error;
    // 30 frames of 3 channels are 270 bytes; the rest follows in a second append.
    ASSERT_TRUE(w.append(std::span<const std::uint8_t>(pcm).first(30 * 9), error)) << error;
    ASSERT_TRUE(w.append(std::span<const std::uint8_t>(pcm).subspan(30 * 9), error)) << error;
    std::string bad;
    // Even with an open length, a 4-byte append is not a whole 9-byte frame and is refused without
    // disturbing the stream.
    EXPECT_FALSE(w.append(std::span<const std::uint8_t>(pcm).first(4), bad));  // still whole frames only
    ASSERT_TRUE(w.finish(error)) << error;
    std::vector<std::int32_t> back;
    // The skip happens only after the first file has been written, so the writer part runs even
    // without ffmpeg.
    if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    ASSERT_TRUE(test::ffmpeg_decode_s24(path, back));
    EXPECT_TRUE(back == samples) << back.size() << " samples read back";
    const std::string bytes = test::read_file(path);
    if (!c.w64 && !c.rf64) {
      std::uint32_t riff = 0;
      std::memcpy(&riff, bytes.data() + 4, 4);
      EXPECT_EQ(riff, bytes.size() - 8);
    }
  }
}

// A file begun as RIFF from a low estimate that outgrows RIFF becomes, at
// finish, the very RF64 file a writer that knew the length would have
// written (the limit is lowered here to keep the file small); a file that
// does not outgrow it stays RIFF.
TEST(PcmFileWriterOpenLength, OutgrowingRiffBecomesTheRf64OfKnownLength) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::size_t frames;
    std::uint32_t mask;
    bool rf64;
  };
  const Case cases[] = {
      {"outgrows, odd data size", 3, 61, 0, true},
      {"outgrows, extensible", 6, 400, 0x3F, true},
      {"stays within", 3, 20, 0, false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> pcm = test::pack_s24(test::random_s24(c.frames * c.channels, 9));
    OutputMetadata meta{"a comment", "FL,FR"};
    const std::string grown = dir.file("grown.wav"), known = dir.file("known.wav");
    std::string error;
    PcmFileWriter w;
    w.exact_length = false;
    // 30 frames of data bytes as the RIFF limit: 61 and 400 frames exceed it, and 20 frames do
    // not.
    w.riff_max_data_bytes = 3 * 30 * c.channels;  // 30 frames
    w.metadata = meta;
    ASSERT_TRUE(w.open(grown, 48000, c.channels, 0, error, c.mask)) << error;
    // Appends come in blocks of 7 frames, so the limit is crossed in the middle of a block.
    for (std::size_t at = 0; at < pcm.size(); at += std::size_t{3} * c.channels * 7) {
      const std::size_t n = std::min<std::size_t>(pcm.size() - at, std::size_t{3} * c.channels * 7);
      ASSERT_TRUE(w.append(pcm.data() + at, n, error)) << error;
    }
    ASSERT_TRUE(w.finish(error)) << error;
    EXPECT_EQ(w.is_rf64(), c.rf64);

    // Reference writer: exact frame count and RF64 forced exactly when the grown file should have
    // switched, to match its bytes.
    PcmFileWriter k;
    k.force_rf64 = c.rf64;
    k.metadata = meta;
    ASSERT_TRUE(k.open(known, 48000, c.channels, c.frames, error, c.mask)) << error;
    ASSERT_TRUE(k.append(pcm.data(), pcm.size(), error)) << error;
    ASSERT_TRUE(k.finish(error)) << error;
    const std::string a = test::read_file(grown), b = test::read_file(known);
    EXPECT_EQ(a.substr(0, 4), c.rf64 ? "RF64" : "RIFF");
    // Byte equality covers the header, the data, the pad byte and the LIST chunk.
    EXPECT_TRUE(a == b) << a.size() << " bytes against " << b.size();
  }
}

// Files of many megabytes, appended in ragged blocks that cross the stream
// buffer and page boundaries everywhere: the file holds every byte as
// appended, and the data region starts where the writer says (the restore-LFE
// rewrite reads and writes there).
TEST(PcmFileWriterStreaming, LongFilesKeepEveryByte) {
  test::TempDir dir;
  for (bool w64 : {false, true}) {
    SCOPED_TRACE(w64 ? "w64" : "wav");
    const std::uint16_t channels = 5;    // 15-byte frames: blocks never meet the page grid
    const std::size_t frames = 1500000;  // about 22 MB
    const std::vector<std::uint8_t> pcm = test::pack_s24(test::random_s24(frames * channels, 9));
    const std::string path = dir.file(w64 ? "long.w64" : "long.wav");
    PcmFileWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path, 48000, channels, frames, error, 0, w64)) << error;
    const std::size_t frame = channels * 3u;
    std::size_t at = 0;
    for (std::size_t k = 0; at < pcm.size(); ++k) {
      // Block lengths run from 1 to 40000 frames of 15 bytes in a scattered order, so block ends
      // land at varied offsets.
      const std::size_t n = std::min(pcm.size() - at, frame * (1 + (k * 7919) % 40000));
      ASSERT_TRUE(w.append(pcm.data() + at, n, error)) << error;
      at += n;
    }
    // data_offset is read before finish; the assertions below check that finish does not move the
    // data.
    const std::uint64_t offset = w.data_offset();
    ASSERT_TRUE(w.finish(error)) << error;
    const std::string bytes = test::read_file(path);
    ASSERT_GE(bytes.size(), offset + pcm.size());
    EXPECT_TRUE(std::memcmp(bytes.data() + offset, pcm.data(), pcm.size()) == 0);
    if (!w64) {
      // In WAV the 4-byte "data" tag and 32-bit size sit just before the data.
      EXPECT_EQ(bytes.compare(offset - 8, 4, "data"), 0);
      EXPECT_EQ(u32_at(bytes, offset - 4), pcm.size());
    } else {
      // Wave64 stores a 64-bit data size that counts the 24-byte chunk header.
      EXPECT_EQ(u64_at(bytes, offset - 8), pcm.size() + 24);
    }
  }
}

}  // namespace
}  // namespace arok
