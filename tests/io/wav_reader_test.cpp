/*
 * Tests the WAV reader and its neighbours: the in-memory header walk, file probing and stream
 * opening, prefix and whole-file reads, container sniffing, and input acquisition. Most cases
 * build RIFF images byte by byte with small little-endian helpers and pass them to
 * parse_wav_header through walk. File-level cases write those images, or sparse, special or
 * writer-made files, into a temp dir. Almost every refusal is checked against its exact message,
 * so changing a reader message means changing the matching expectation here.
 */
#include "io/wav_reader.h"

#include "io/pcm_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace arok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low n bytes of x, least significant first: put(v, 0x1234, 2) appends 0x34 then 0x12,
// and any bytes above n are dropped.
void put(Bytes& v, std::uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Copies exactly four characters, so id must hold at least four.
void put_id(Bytes& v, const char* id) { v.insert(v.end(), id, id + 4); }
// The size field records the unpadded content length; a pad byte follows only when the length is
// odd and pad is set. A 5-byte body takes 8 + 5 + 1 = 14 bytes.
void chunk(Bytes& v, const char* id, const Bytes& content, bool pad = true) {
  put_id(v, id);
  put(v, content.size(), 4);
  v.insert(v.end(), content.begin(), content.end());
  if (pad && (content.size() & 1)) v.push_back(0);
}
const std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Builds a 16-byte fmt body and derives the byte rate and block align from the arguments: 2
// channels of 24 bits at 48000 Hz give block align 6 and byte rate 288000.
Bytes fmt_plain(std::uint16_t tag, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits) {
  Bytes c;
  put(c, tag, 2);
  put(c, ch, 2);
  put(c, rate, 4);
  put(c, rate * ch * bits / 8, 4);
  put(c, ch * bits / 8, 2);
  put(c, bits, 2);
  return c;
}
// Builds a 40-byte extensible body: the 16 plain bytes, the extension size, valid bits, mask and a
// 16-byte sub-format. ext_size only sets the declared extension length; the body keeps its full
// length either way.
Bytes fmt_ext(std::uint16_t ch, std::uint32_t rate, std::uint16_t bits, std::uint16_t valid, std::uint32_t mask,
              std::uint16_t ext_size = 22, bool pcm_guid = true) {
  Bytes c = fmt_plain(0xFFFE, ch, rate, bits);
  put(c, ext_size, 2);
  put(c, valid, 2);
  put(c, mask, 4);
  c.insert(c.end(), kPcmGuid, kPcmGuid + 16);
  if (!pcm_guid) c[c.size() - 16] = 0x03;  // IEEE float sub-format
  return c;
}
// Yields the 12-byte file header with a zero RIFF size field, so walks here never depend on a
// declared total.
Bytes header(const char* magic = "RIFF") {
  Bytes v;
  put_id(v, magic);
  put(v, 0, 4);
  put_id(v, "WAVE");
  return v;
}

struct WalkResult {
  bool ok;
  std::string error;
  PcmSource src;
};
// A file_size of 0 means "use the buffer length", so a call cannot pass a true zero file size.
WalkResult walk(const Bytes& b, std::uint64_t file_size = 0) {
  WalkResult r;
  r.ok = parse_wav_header(b.data(), b.size(), file_size ? file_size : b.size(), r.src, r.error);
  return r;
}

TEST(WavHeaderWalk, AcceptsPlainAndExtensibleWithPaddedChunks) {
  Bytes b = header();
  chunk(b, "junk", Bytes(5, 0xAA));  // odd size: a pad byte follows
  chunk(b, "fmt ", fmt_ext(6, 48000, 24, 24, 0x60F));
  chunk(b, "data", Bytes(18, 1));
  WalkResult r = walk(b);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.src.channels, 6);
  EXPECT_EQ(r.src.sample_rate, 48000u);
  EXPECT_EQ(r.src.channel_mask, 0x60Fu);
  // 12 header + 8 junk header + 5 junk bytes + 1 pad + 8 fmt header + 40 extensible body + 8 data
  // header = 82, so the pad byte must be skipped.
  EXPECT_EQ(r.src.data_offset, 12u + 8 + 6 + 8 + 40 + 8);
  EXPECT_EQ(r.src.data_size, 18u);

  // A BW64 magic with a plain fmt must also parse, and a plain fmt carries no channel mask.
  Bytes p = header("BW64");
  chunk(p, "fmt ", fmt_plain(1, 2, 44100, 24));
  chunk(p, "data", Bytes(6, 0));
  r = walk(p);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.src.channel_mask, 0u);
  EXPECT_EQ(r.src.sample_rate, 44100u);
}

TEST(WavHeaderWalk, OpenEndedDataSizes) {
  // RF64: data size 0xFFFFFFFF comes from ds64.
  Bytes ds64;
  put(ds64, 0, 8);
  // The second 64-bit field carries the data size; it needs more than 32 bits, so any truncation
  // would fail the check.
  put(ds64, 0x123456789ull, 8);
  put(ds64, 0, 8);
  put(ds64, 0, 4);
  Bytes b = header("RF64");
  chunk(b, "ds64", ds64);
  chunk(b, "fmt ", fmt_plain(1, 1, 48000, 24));
  // The data header is written by hand with no payload, so the declared size only has to be
  // resolved, not backed by bytes.
  put_id(b, "data");
  put(b, 0xFFFFFFFFu, 4);
  WalkResult r = walk(b);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.src.data_size, 0x123456789ull);

  // RIFF without ds64: the rest of the file.
  Bytes w = header();
  chunk(w, "fmt ", fmt_plain(1, 1, 48000, 24));
  put_id(w, "data");
  put(w, 0xFFFFFFFFu, 4);
  // Claiming 300 bytes past the buffer makes the data run to the claimed file end: data_size 300.
  r = walk(w, w.size() + 300);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.src.data_size, 300u);
  // With nothing after the data header, the open size cannot be resolved and the walk refuses.
  r = walk(w, w.size());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "oversized data chunk requires ds64 or file size");
}

// An empty data chunk is a length left open only where the RIFF size is
// open too and something follows; a declared empty chunk stays empty.
TEST(WavHeaderWalk, ZeroDataSizeOfAnOpenRiffRunsToTheEnd) {
  struct Case {
    const char* name;
    std::uint32_t riff_size;
    std::uint64_t after;  // bytes after the data chunk header
    bool open_ended;
    std::uint64_t data_size;
  };
  // 36 is the exact RIFF size of this layout (12 + 24 + 8 = 44 bytes, minus 8), so a declared
  // total keeps the zero data size even with 300 bytes following.
  const Case cases[] = {
      {"both zero", 0, 300, true, 300},
      {"riff all ones", 0xFFFFFFFFu, 300, true, 300},
      {"both zero, nothing after", 0, 0, false, 0},
      {"riff size declared", 36, 300, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes w;
    put_id(w, "RIFF");
    put(w, c.riff_size, 4);
    put_id(w, "WAVE");
    chunk(w, "fmt ", fmt_plain(1, 2, 48000, 24));
    put_id(w, "data");
    put(w, 0, 4);
    // The extra bytes exist only in the passed file size; the buffer ends right after the data
    // header.
    const WalkResult r = walk(w, w.size() + c.after);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.src.open_ended, c.open_ended);
    EXPECT_EQ(r.src.data_size, c.data_size);
  }
}

TEST(WavHeaderWalk, MalformedHeadersGiveTheirMessages) {
  const Bytes good_fmt = fmt_plain(1, 2, 48000, 24);
  // 16 bytes, short of the 28-byte ds64 body the RF64 test builds.
  Bytes short_ds64;
  put(short_ds64, 0, 8);
  put(short_ds64, 0, 8);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  std::vector<Case> cases;
  // One byte short of the 12-byte header.
  cases.push_back({"too short", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "not RIFF/WAVE"});
  {
    Bytes b = header();
    // Offset 8 holds the form type, so only the WAVE tag is wrong here.
    std::memcpy(b.data() + 8, "AVI ", 4);
    cases.push_back({"not wave", b, "not RIFF/WAVE"});
  }
  {
    Bytes b = header();
    chunk(b, "fmt ", good_fmt);
    cases.push_back({"no data", b, "no data chunk"});
  }
  {
    Bytes b = header();
    // An all-ones size in a plain RIFF before data is refused instead of being treated as
    // open-ended.
    put_id(b, "LIST");
    put(b, 0xFFFFFFFFu, 4);
    cases.push_back({"64-bit list", b, "unsupported 64-bit chunk before data"});
  }
  {
    Bytes b = header();
    put_id(b, "fmt ");
    put(b, 16, 4);
    // The fmt chunk declares 16 bytes but only 10 follow in the buffer.
    b.insert(b.end(), good_fmt.begin(), good_fmt.begin() + 10);
    cases.push_back({"truncated fmt", b, "truncated chunk"});
  }
  {
    Bytes b = header("RF64");
    chunk(b, "ds64", short_ds64);
    cases.push_back({"short ds64", b, "ds64 chunk truncated"});
  }
  {
    Bytes b = header();
    // 14 bytes, below the 16-byte minimum of a plain fmt body.
    chunk(b, "fmt ", Bytes(14, 0));
    cases.push_back({"tiny fmt", b, "fmt too small"});
  }
  // Every unsupported sample format shares this one message, so the loop below reuses it.
  const char* kFormat = "WAV must be 16-, 24- or 32-bit integer or 32/64-bit float PCM";
  // A valid 40-byte extensible body; its first 18 bytes make the last case, whose tag claims the
  // extension but stops before it.
  const Bytes ext = fmt_ext(2, 48000, 24, 24, 3);
  // Each format sits in an otherwise valid file with a data chunk, so only the format check can
  // fail.
  for (auto [name, fmt] :
       std::vector<std::pair<const char*, Bytes>>{{"8-bit", fmt_plain(1, 2, 48000, 8)},
                                                  {"24-bit float", fmt_plain(3, 2, 48000, 24)},
                                                  {"a-law", fmt_plain(6, 2, 48000, 16)},
                                                  {"ext 20 valid bits", fmt_ext(2, 48000, 24, 20, 3)},
                                                  {"ext float guid", fmt_ext(2, 48000, 24, 24, 3, 22, false)},
                                                  {"ext short extension", fmt_ext(2, 48000, 24, 24, 3, 20)},
                                                  {"ext in 18-byte chunk", Bytes(ext.begin(), ext.begin() + 18)}}) {
    Bytes b = header();
    chunk(b, "fmt ", fmt);
    chunk(b, "data", Bytes(6, 0));
    cases.push_back({name, b, kFormat});
  }
  {
    // A fmt chunk that comes after data does not count: the walk reports it missing.
    Bytes b = header();
    chunk(b, "data", Bytes(6, 0));
    chunk(b, "fmt ", good_fmt);
    cases.push_back({"data before fmt", b, "fmt chunk missing or invalid"});
  }
  for (const auto& c : cases) {
    WalkResult r = walk(c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(WavHeaderWalk, ArbitraryBytesNeverCrash) {
  // Random garbage after a valid magic: any outcome but no out-of-bounds read.
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    // Each 24-bit noise value is cut to its low byte, giving 40 to 89 bytes of garbage after the
    // magic.
    auto noise = test::random_s24(40 + seed % 50, seed);
    Bytes b = header(seed % 2 ? "RIFF" : "RF64");
    for (auto v : noise) b.push_back(static_cast<std::uint8_t>(v));
    // Forcing a known chunk id at offset 12 sends some seeds into the fmt and ds64 parsers; for
    // seeds divisible by both 3 and 5 the ds64 id overwrites the fmt id.
    if (seed % 3 == 0) std::memcpy(b.data() + 12, "fmt ", 4);
    if (seed % 5 == 0) std::memcpy(b.data() + 12, "ds64", 4);
    PcmSource s;
    std::string e;
    // The result is discarded; the case passes as long as the walk returns.
    static_cast<void>(parse_wav_header(b.data(), b.size(), b.size(), s, e));
  }
}

TEST(WavFile, HeaderWalkNeedsDataInFirstMebibyte) {
  test::TempDir dir;
  // Lays out fmt, a junk chunk of the given size, then 600 data bytes, so the data offset grows
  // with junk.
  auto make = [&](const std::string& name, std::size_t junk) {
    Bytes b = header();
    chunk(b, "fmt ", fmt_plain(1, 2, 48000, 24));
    chunk(b, "junk", Bytes(junk, 0));
    chunk(b, "data", Bytes(600, 7));
    test::write_file(dir.file(name), std::string(b.begin(), b.end()));
    return dir.file(name);
  };
  // Data starts at 12 + 24 + 8 + 700000 + 8 = 700052, below 1048576.
  const std::string mid = make("mid.wav", 700000);   // deep, but inside the first MiB
  // Data would start at 1100052, past the first 1048576 bytes the header read covers.
  const std::string far = make("far.wav", 1100000);  // beyond the open prefix
  std::uint64_t off = 0, size = 0;
  std::uint32_t rate = 0;
  std::uint16_t ch = 0;
  std::string err;
  ASSERT_TRUE(probe_wav_file(mid, off, size, rate, ch, err)) << err;
  EXPECT_EQ(off, 12u + 24 + 8 + 700000 + 8);
  EXPECT_EQ(size, 600u);

  PcmSource src;
  std::ifstream stream;
  // open_pcm_stream must agree with probe_wav_file on the data offset and keep the path it opened.
  ASSERT_TRUE(open_pcm_stream(mid, src, stream, err)) << err;
  EXPECT_TRUE(stream.is_open());
  EXPECT_EQ(src.path, mid);
  EXPECT_EQ(src.data_offset, off);

  // The data chunk must start in the first MiB; the header read stops there.
  EXPECT_FALSE(probe_wav_file(far, off, size, rate, ch, err));
  EXPECT_EQ(err, "data chunk does not start within the first 1048576 bytes");
  PcmSource src2;
  std::ifstream stream2;
  EXPECT_FALSE(open_pcm_stream(far, src2, stream2, err));
  EXPECT_EQ(err, "data chunk does not start within the first 1048576 bytes");

  EXPECT_FALSE(probe_wav_file(dir.file("missing.wav"), off, size, rate, ch, err));
  EXPECT_EQ(err, "cannot open file");
  // A 4-byte file is too short for the header and gets the same message as a wrong magic.
  test::write_file(dir.file("short.wav"), "RIFF");
  EXPECT_FALSE(probe_wav_file(dir.file("short.wav"), off, size, rate, ch, err));
  EXPECT_EQ(err, "not RIFF/WAVE");
  Bytes nodata = header();
  chunk(nodata, "fmt ", fmt_plain(1, 2, 48000, 24));
  test::write_file(dir.file("nodata.wav"), std::string(nodata.begin(), nodata.end()));
  EXPECT_FALSE(probe_wav_file(dir.file("nodata.wav"), off, size, rate, ch, err));
  EXPECT_EQ(err, "no data chunk");
}

// However long the file and whatever its chunks claim, the walk reads the
// first MiB once and refuses from there: a big file without a data chunk, and
// a giant chunk in front of the data. (Sparse files: no disk space is used.)
TEST(WavFile, HugeFilesAreRefusedFromTheirFirstMebibyte) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::uint64_t junk_claim;  // size field of the chunk after fmt
    std::uint64_t file_size;
  };
  // The first file has no data at all, only zeros after its small junk chunk; the second claims a
  // junk chunk that would put the next chunk past 2 GiB. Both must fail with the first-MiB message
  // instead of reading further.
  const std::vector<Case> cases = {
      {"no_data_256mib.wav", 16, std::uint64_t{256} << 20},
      {"junk_2gib.wav", 0x80000000u, (std::uint64_t{2} << 30) + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = header();
    chunk(b, "fmt ", fmt_plain(1, 2, 48000, 24));
    put_id(b, "JUNK");
    put(b, c.junk_claim, 4);
    const std::string path = dir.file(c.name);
    test::write_file(path, std::string(b.begin(), b.end()));
    // Extends the file with zeros beyond the written header.
    std::filesystem::resize_file(path, c.file_size);
    std::uint64_t off = 0, size = 0;
    std::uint32_t rate = 0;
    std::uint16_t ch = 0;
    std::string err;
    EXPECT_FALSE(probe_wav_file(path, off, size, rate, ch, err));
    EXPECT_EQ(err, "data chunk does not start within the first 1048576 bytes");
    AcquiredInput in;
    // Acquisition refuses the same files as invalid input, not as an I/O error.
    EXPECT_EQ(acquire_input(path, RawFormat{}, in, err), AcquireStatus::invalid_input);
  }
}

// A pipe would block the open until someone writes, a device never ends:
// both are refused before anything reads from them.
TEST(WavFile, SpecialFilesAreRefusedWithoutBlocking) {
  test::TempDir dir;
  const std::string fifo = dir.file("in.wav");
  // A FIFO with no writer would block an ordinary open, so the calls below must check the file
  // type first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::string err;
    Bytes bytes;
    EXPECT_FALSE(read_file_prefix(path, 512, bytes, err));
    EXPECT_EQ(err, "not a regular file");
    err.clear();
    EXPECT_FALSE(read_whole_file(path, bytes, err));
    EXPECT_EQ(err, "not a regular file");
    std::uint64_t off = 0, size = 0;
    std::uint32_t rate = 0;
    std::uint16_t ch = 0;
    err.clear();
    EXPECT_FALSE(probe_wav_file(path, off, size, rate, ch, err));
    EXPECT_EQ(err, "not a regular file");
    AcquiredInput in;
    // Both the raw and the automatic paths report special files as I/O errors.
    EXPECT_EQ(acquire_input(path, RawFormat{true, 48000, 2}, in, err), AcquireStatus::io_error);
    EXPECT_EQ(acquire_input(path, RawFormat{}, in, err), AcquireStatus::io_error);
  }
}

TEST(WavFile, ReadPrefixAndWholeFile) {
  test::TempDir dir;
  test::write_file(dir.file("f.bin"), "abcdef");
  Bytes b;
  std::string err;
  ASSERT_TRUE(read_file_prefix(dir.file("f.bin"), 4, b, err));
  EXPECT_EQ(std::string(b.begin(), b.end()), "abcd");
  // A request longer than the file returns the whole file, 6 bytes, instead of failing.
  ASSERT_TRUE(read_file_prefix(dir.file("f.bin"), 512, b, err));
  EXPECT_EQ(b.size(), 6u);
  ASSERT_TRUE(read_whole_file(dir.file("f.bin"), b, err));
  EXPECT_EQ(std::string(b.begin(), b.end()), "abcdef");
  EXPECT_FALSE(read_whole_file(dir.file("nope"), b, err));
  EXPECT_EQ(err, "cannot open file");
  EXPECT_FALSE(read_file_prefix(dir.file("nope"), 4, b, err));
  EXPECT_EQ(err, "cannot open file");
}

TEST(ContainerSniff, Patterns) {
  // Builds bytes from a list, zero-padded up to size when size is given.
  auto bytes = [](std::initializer_list<std::uint8_t> l, std::size_t size = 0) {
    Bytes b(l);
    if (b.size() < size) b.resize(size, 0);
    return b;
  };
  // Sync bytes at offsets 4, 196 and 388 follow a 192-byte stride after a 4-byte prefix; the next
  // buffer uses a 188-byte stride from offset 0.
  Bytes m2ts(389, 0);
  m2ts[4] = m2ts[196] = m2ts[388] = 0x47;
  Bytes ts(377, 0);
  ts[0] = ts[188] = ts[376] = 0x47;
  // Only 376 bytes, so the third sync at offset 376 is absent and the stream is not recognised.
  Bytes ts_short(376, 0);
  ts_short[0] = ts_short[188] = 0x47;
  struct Case {
    Bytes b;
    std::string path;
    bool expect;
  } cases[] = {
      {bytes({'f', 'L', 'a', 'C'}), "a.bin", true},
      {bytes({0x1A, 0x45, 0xDF, 0xA3}), "a.bin", true},
      {bytes({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}), "a.bin", true},
      {bytes({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o'}), "a.bin", false},  // 11 bytes
      {m2ts, "a.bin", true},
      {ts, "a.bin", true},
      {ts_short, "a.bin", false},
      {bytes({'D', 'T', 'S', 'H', 'D', 'H', 'D', 'R'}), "a.bin", true},
      {bytes({0x7F, 0xFE, 0x80, 0x01}), "a.bin", true},
      {bytes({0xFF, 0x1F, 0x00, 0xE8}), "a.bin", true},
      {bytes({0x25, 0x20, 0x58, 0x64}), "a.bin", true},
      {bytes({1, 2, 3, 4}), "dir/x.DTS", true},
      {bytes({1, 2, 3, 4}), "dir/x.dtsHD", true},
      {bytes({1, 2, 3, 4}), "dir.dts/x", false},
      {bytes({1, 2, 3, 4}), "dir.dts\\x", false},
      {bytes({1, 2, 3, 4}), "x.wav", false},
  };
  // Extension cases show the match is case-insensitive, covers only the last path component with
  // either separator, and ignores .wav.
  for (const auto& c : cases)
    EXPECT_EQ(needs_external_decode(c.b.data(), c.b.size(), c.path), c.expect) << c.path << " " << c.b.size();
}

TEST(AcquireInput, RawWavAndRefusals) {
  test::TempDir dir;
  std::string err;
  AcquiredInput in;
  // Raw s24le: the whole file is PCM, read through the stream like a WAV's
  // data; the format comes from the options.
  test::write_file(dir.file("raw.pcm"), std::string(12, '\x01'));
  // 12 bytes are two whole frames of 2 channels × 3 bytes, so this raw file is accepted.
  RawFormat raw{true, 48000, 2};
  ASSERT_EQ(acquire_input(dir.file("raw.pcm"), raw, in, err), AcquireStatus::ok) << err;
  EXPECT_TRUE(in.raw);
  EXPECT_EQ(in.source.data_size, 12u);
  ASSERT_TRUE(in.bytes);
  EXPECT_EQ(in.source.data_offset, 0u);
  {
    std::uint8_t got[12];
    ASSERT_TRUE(read_exact_at(*in.bytes, 0, got, sizeof got, err)) << err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 12), std::string(12, '\x01'));
  }
  // Raw that is not whole frames, and raw that starts like FLAC.
  test::write_file(dir.file("odd.pcm"), std::string(10, '\x01'));
  // 10 bytes are not a multiple of the 6-byte frame.
  EXPECT_EQ(acquire_input(dir.file("odd.pcm"), raw, in, err), AcquireStatus::invalid_input);
  EXPECT_EQ(err, "the raw input (10 bytes) is not a whole number of 2-channel 24-bit frames; check --channels");
  test::write_file(dir.file("flac.pcm"), "fLaC" + std::string(8, '\0'));
  // Even with raw set, a file that begins with the FLAC magic is refused instead of being read as
  // PCM.
  EXPECT_EQ(acquire_input(dir.file("flac.pcm"), raw, in, err), AcquireStatus::invalid_input);
  EXPECT_EQ(acquire_input(dir.file("missing"), raw, in, err), AcquireStatus::io_error);

  // A WAV header wins over a .dts name.
  ASSERT_TRUE(test::write_wav24(dir.file("x.dts"), {1, 2, 3, 4, 5, 6}, 3, 48000));
  ASSERT_EQ(acquire_input(dir.file("x.dts"), RawFormat{}, in, err), AcquireStatus::ok) << err;
  EXPECT_FALSE(in.raw);
  EXPECT_EQ(in.source.channels, 3);
  EXPECT_FALSE(in.converted);
  // Unknown bytes are refused.
  test::write_file(dir.file("junk.bin"), std::string(100, 'z'));
  EXPECT_EQ(acquire_input(dir.file("junk.bin"), RawFormat{}, in, err), AcquireStatus::invalid_input);
  // Odd payload size for the channel count.
  ASSERT_TRUE(test::write_wav24(dir.file("ragged.wav"), {1, 2, 3, 4}, 3, 48000));
  EXPECT_EQ(acquire_input(dir.file("ragged.wav"), RawFormat{}, in, err), AcquireStatus::invalid_input);
}

TEST(WavFile, ReadsWhatOurWriterWrites) {
  // 13 channels, odd frame count: odd data size, pad byte, then LIST/INFO.
  test::TempDir dir;
  const auto samples = test::random_s24(13 * 5, 4);
  std::string err;
  ASSERT_TRUE(
      write_pcm24_file(dir.file("o.wav"), 96000, 13, test::pack_s24(samples), err, 0x1FFF, {"comment", "keys"}));
  PcmSource src;
  std::ifstream stream;
  ASSERT_TRUE(open_pcm_stream(dir.file("o.wav"), src, stream, err)) << err;
  EXPECT_EQ(src.channels, 13);
  EXPECT_EQ(src.sample_rate, 96000u);
  EXPECT_EQ(src.channel_mask, 0x1FFFu);
  // 13 channels × 5 frames × 3 bytes = 195 bytes, an odd size that needs the pad byte.
  ASSERT_EQ(src.data_size, samples.size() * 3);
  Bytes pcm(src.data_size);
  // The data is read straight from the reported offset, so any off-by-one in the offset would
  // scramble the unpacked samples.
  stream.seekg(static_cast<std::streamoff>(src.data_offset));
  stream.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  EXPECT_EQ(test::unpack_s24(pcm), samples);
}

}  // namespace
}  // namespace arok
