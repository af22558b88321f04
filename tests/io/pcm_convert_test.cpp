/*
 * Checks the conversion of little-endian 16-bit, 32-bit, float and double samples to signed 24-bit
 * values, first one sample at a time through convert_to_s24 and then through the ByteSource that
 * make_pcm24_conversion wraps around a file. The single-sample cases pin the rounding and clipping
 * rules. The source test builds its expected samples with convert_to_s24 itself, so both paths
 * must agree. It then reads the wrapped source back in uneven pieces to check offsets and the
 * shared clip count.
 */
#include "io/pcm_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/le_bytes.h"

namespace arok {
namespace {

// Returns the low `bytes` bytes of v in little-endian order; le(0x7FFF, 2) gives 0xFF, 0x7F, which
// is the layout convert_to_s24 reads.
std::vector<std::uint8_t> le(std::uint64_t v, unsigned bytes) {
  std::vector<std::uint8_t> b(bytes);
  for (unsigned i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
// Copies the raw IEEE bits of the float, then lays them out little-endian through le; f64 does the
// same with 8 bytes.
std::vector<std::uint8_t> f32(float f) {
  std::uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  return le(u, 4);
}
std::vector<std::uint8_t> f64(double d) {
  std::uint64_t u = 0;
  std::memcpy(&u, &d, 8);
  return le(u, 8);
}

TEST(PcmConvert, RoundingAndFullScale) {
  const SampleFormat s16{16, false}, s32{32, false}, fl{32, true}, db{64, true};
  // One 24-bit step as a fraction of full scale, 1/2^23, so a float or double of k * step should
  // convert to k.
  const double step = 1.0 / 8388608.0;
  struct Case {
    const char* name;
    SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::int32_t want;
    bool clipped;
  } cases[] = {
      {"16 max", s16, le(0x7FFF, 2), 0x7FFF00, false},
      {"16 min", s16, le(0x8000, 2), -8388608, false},
      {"16 -1", s16, le(0xFFFF, 2), -256, false},
      {"32 low bits below half", s32, le(0x0000017F, 4), 1, false},
      {"32 half rounds up", s32, le(0x00000180, 4), 2, false},
      {"32 minus half rounds up", s32, le(0xFFFFFF80, 4), 0, false},
      {"32 just under the top", s32, le(0x7FFFFF7F, 4), 8388607, false},
      {"32 rounds past the top", s32, le(0x7FFFFF80, 4), 8388607, true},
      {"32 min", s32, le(0x80000000, 4), -8388608, false},
      {"float 0.5 step", fl, f32(static_cast<float>(0.5 * step)), 1, false},
      {"float -0.5 step", fl, f32(static_cast<float>(-0.5 * step)), 0, false},
      {"float -1", fl, f32(-1.0f), -8388608, false},
      {"float +1", fl, f32(1.0f), 8388607, true},
      {"float 1.5", fl, f32(1.5f), 8388607, true},
      {"float -1.5", fl, f32(-1.5f), -8388608, true},
      {"float inf", fl, f32(std::numeric_limits<float>::infinity()), 8388607, true},
      {"float nan", fl, f32(std::numeric_limits<float>::quiet_NaN()), 0, true},
      {"double a 24-bit value", db, f64(-1234567 * step), -1234567, false},
      {"double 0.49 step", db, f64(0.49 * step), 0, false},
  };
  // Wider inputs drop 8 bits and round halves upward. For example, 0x180 is 384 / 256 = 1.5 and
  // becomes 2, and 0xFFFFFF80 is -0.5 and becomes 0. 0x7FFFFF80 rounds to 8388608, one past the
  // top, so it is held at 8388607 and flagged.
  for (const Case& c : cases) {
    // Starts from the opposite of the expected flag, so a case passes only if convert_to_s24 both
    // sets and clears it.
    bool clipped = !c.clipped;
    EXPECT_EQ(convert_to_s24(c.bytes.data(), c.format, clipped), c.want) << c.name;
    EXPECT_EQ(clipped, c.clipped) << c.name;
  }
}

// Samples behind a header, read back at odd offsets and again: the bytes
// are the converted samples, and each clip is counted once.
class Bytes final : public ByteSource {
 public:
  // Reads copy from the vector starting at offset, come back shorter at the end and empty past it,
  // and always return true, so the vector behaves as a file of that length.
  explicit Bytes(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string&) override {
    got = offset >= b_.size() ? 0 : std::min<std::size_t>(size, b_.size() - offset);
    if (got != 0) std::memcpy(dst, b_.data() + offset, got);
    return true;
  }
  std::optional<std::uint64_t> size() const override { return b_.size(); }
  const std::string& name() const override { return name_; }

 private:
  std::vector<std::uint8_t> b_;
  std::string name_ = "mem";
};

TEST(PcmConvert, SourceReadsAnywhereAndCountsOnce) {
  // Every thousandth sample is 2.0, beyond full scale, which makes 40 clips among 40000 samples;
  // the rest is a half-scale sine.
  std::vector<std::uint8_t> file(44, 0xEE);  // a header that is not read
  std::vector<std::int32_t> want;
  for (int i = 0; i < 40000; ++i) {
    const float f = i % 1000 == 0 ? 2.0f : static_cast<float>(std::sin(i * 0.01) * 0.5);
    const auto b = f32(f);
    file.insert(file.end(), b.begin(), b.end());
    bool c = false;
    want.push_back(convert_to_s24(b.data(), SampleFormat{32, true}, c));
  }
  auto report = std::make_shared<ConversionReport>();
  std::unique_ptr<ByteSource> src =
      make_pcm24_conversion(std::make_unique<Bytes>(file), 44, SampleFormat{32, true}, report);
  // The 44 header bytes are not counted: 40000 four-byte floats become 40000 three-byte samples,
  // 120000 bytes.
  ASSERT_EQ(src->size(), std::optional<std::uint64_t>(40000u * 3));
  // The ten spare bytes past the end make the last request come back short, and that ends the
  // loop.
  std::vector<std::uint8_t> all(40000 * 3 + 10);
  std::size_t got = 0;
  std::string err;
  // In pieces of odd sizes, then the start again.
  for (std::size_t at = 0; at < all.size();) {
    // 7001 is not a multiple of 3, so most pieces start or end inside a sample.
    const std::size_t n = std::min<std::size_t>(7001, all.size() - at);
    ASSERT_TRUE(src->read_at(at, all.data() + at, n, got, err));
    at += got;
    if (got < n) break;
  }
  std::vector<std::uint8_t> again(1000);
  // Reading from offset 1 again must give the same bytes as before and must not add to the clip
  // count, which still has to be 40 below.
  ASSERT_TRUE(src->read_at(1, again.data(), again.size(), got, err));
  ASSERT_EQ(got, again.size());
  EXPECT_EQ(0, std::memcmp(again.data(), all.data() + 1, again.size()));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(load_pcm_sample(&all[3 * i], 3), want[i]) << i;
  EXPECT_EQ(report->clipped.load(), 40u);
}

}  // namespace
}  // namespace arok
