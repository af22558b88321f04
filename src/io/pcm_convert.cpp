/*
 * Converts PCM samples (16-, 24- or 32-bit integer, 32- or 64-bit float) to signed 24-bit,
 * clamping out-of-range values and flagging them as clipped. convert_to_s24() handles one sample.
 * Pcm24Conversion wraps a source whose samples start at data_offset and serves them as a stream of
 * 3-byte samples, low byte first. It maps each requested output byte back to the input sample
 * holding it and adds clips to a shared ConversionReport.
 */
#include "io/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace arok {

namespace {

constexpr std::int32_t kMax24 = 8388607;
constexpr std::int32_t kMin24 = -8388608;

// The first test is negated so that NaN fails it as well as values below the range. Only NaN then
// yields 0; anything else out of range is pinned to the nearer limit.
std::int32_t hold(double scaled, bool& clipped) {
  // NaN has no level: it is silence, and counted as a clip.
  if (!(scaled >= kMin24)) {
    clipped = true;
    return std::isnan(scaled) ? 0 : kMin24;
  }
  if (scaled > kMax24) {
    clipped = true;
    return kMax24;
  }
  return static_cast<std::int32_t>(scaled);
}

}  // namespace

std::string describe_sample_format(const SampleFormat& format) {
  return std::to_string(format.bits) + "-bit " + (format.is_float ? "float" : "integer");
}

std::int32_t convert_to_s24(const std::uint8_t* p, const SampleFormat& format, bool& clipped) {
  clipped = false;
  if (!format.is_float) {
    // The sample is built low byte first and taken as signed, then scaled by 256 so full scale
    // matches 24-bit: 0x7FFF gives 32767 * 256 = 8388352.
    if (format.bits == 16) return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) * 256;
    if (format.bits == 24) {
      const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
      // Sign extension by flipping and subtracting the sign bit: 0xFFFFFF gives 0x7FFFFF -
      // 0x800000 = -1.
      return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
    }
    std::uint32_t u = 0;
    std::memcpy(&u, p, 4);
    const std::int64_t v = static_cast<std::int32_t>(u);
    // The shift is a floor on the signed value, so the lowest input gives (-2147483648 + 128) >> 8
    // = -8388608. That is still in range, so only the upper bound needs a check: 0x7FFFFFFF rounds
    // to 8388608 and is clipped.
    const std::int64_t r = (v + 128) >> 8;  // nearest, halves upward
    if (r > kMax24) {
      clipped = true;
      return kMax24;
    }
    return static_cast<std::int32_t>(r);
  }
  double x = 0;
  if (format.bits == 32) {
    float f = 0;
    std::memcpy(&f, p, 4);
    x = f;
  } else {
    std::memcpy(&x, p, 8);
  }
  // The same rounding as for integers: a 32-bit integer sample and its
  // float value give the same 24-bit sample.
  return hold(std::floor(x * 8388608.0 + 0.5), clipped);
}

namespace {

class Pcm24Conversion final : public ByteSource {
 public:
  Pcm24Conversion(std::unique_ptr<ByteSource> inner, std::uint64_t data_offset, const SampleFormat& format,
                  std::shared_ptr<ConversionReport> report)
      : inner_(std::move(inner)), data_offset_(data_offset), format_(format), report_(std::move(report)) {}

  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string& error) override {
    got = 0;
    const std::uint32_t width = format_.bytes();
    auto* out = static_cast<std::uint8_t*>(dst);
    while (got < size) {
      const std::uint64_t at = offset + got;
      // Example: offset 7 with size 4 gives first 2 and skip 1, so want is (4 + 1 + 2) / 3 = 2
      // input samples. It copies the last two bytes of sample 2, then the first two of sample 3.
      const std::uint64_t first = at / 3;
      const std::size_t skip = static_cast<std::size_t>(at % 3);
      const std::size_t want = std::min<std::size_t>(kPieceSamples, (size - got + skip + 2) / 3);
      std::size_t in_got = 0;
      scratch_.resize(kPieceSamples * 8);  // once: the largest width
      if (!inner_->read_at(data_offset_ + first * width, scratch_.data(), want * width, in_got, error)) return false;
      const std::size_t samples = in_got / width;
      std::size_t done = 0;
      for (std::size_t i = 0; i < samples && got < size; ++i, ++done) {
        bool clipped = false;
        const std::int32_t v = convert_to_s24(scratch_.data() + i * width, format_, clipped);
        // A clip is counted only for samples at or past counted_, so rereading a range does not
        // count its clips twice.
        if (clipped && first + i >= counted_) report_->clipped.fetch_add(1, std::memory_order_relaxed);
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16)};
        const std::size_t from = i == 0 ? skip : 0;
        const std::size_t n = std::min<std::size_t>(3 - from, size - got);
        std::memcpy(out + got, bytes + from, n);
        got += n;
      }
      counted_ = std::max<std::uint64_t>(counted_, first + done);
      // A short inner read is the end of the input: the call succeeds with got below size.
      if (samples < want) return true;  // the end of the input
    }
    return true;
  }

  std::optional<std::uint64_t> size() const override {
    const std::optional<std::uint64_t> n = inner_->size();
    if (!n || *n < data_offset_) return std::nullopt;
    // Only whole input samples after data_offset count, each giving 3 bytes; a trailing partial
    // sample is dropped.
    return (*n - data_offset_) / format_.bytes() * 3;
  }
  const std::string& name() const override { return inner_->name(); }
  const std::string* file_path() const override { return inner_->file_path(); }
  void keep_at_most(std::uint64_t offset) override {
    // The offset is rounded up to whole input samples: output offset 4 keeps data_offset + 2 *
    // width input bytes.
    inner_->keep_at_most(data_offset_ + (offset + 2) / 3 * format_.bytes());
  }
  bool failed_on_input_defect() const override { return inner_->failed_on_input_defect(); }

 private:
  static constexpr std::size_t kPieceSamples = 16384;
  std::unique_ptr<ByteSource> inner_;
  std::uint64_t data_offset_;
  SampleFormat format_;
  std::shared_ptr<ConversionReport> report_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t counted_ = 0;  // samples before this one were counted
};

}  // namespace

std::unique_ptr<ByteSource> make_pcm24_conversion(std::unique_ptr<ByteSource> inner, std::uint64_t data_offset,
                                                  const SampleFormat& format,
                                                  std::shared_ptr<ConversionReport> report) {
  return std::make_unique<Pcm24Conversion>(std::move(inner), data_offset, format, std::move(report));
}

}  // namespace arok
