#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/lfe/lfe_decoder.h"
#include "encode/lfe/lfe_encoder.h"
#include "lfe_reference.h"

namespace arok {
namespace {

using Samples = std::vector<std::int32_t>;

Samples sine(std::size_t n, double hz, double rate, double amplitude, double phase = 0.0) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int32_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate + phase)));
  return s;
}

// Decodes every unit in order as the driver would, checking that each
// payload is read exactly; returns the streams' outputs back to back.
std::vector<Samples> decode_units(const std::vector<LfeCodedUnit>& units, std::uint32_t factor, std::uint32_t streams) {
  std::vector<LfeInterpolatorState> states;
  std::vector<Samples> out(streams);
  for (std::size_t u = 0; u < units.size(); ++u) {
    const LfeCodedUnit& unit = units[u];
    BitReader reader(unit.payload, 0, unit.payload_bits);
    std::vector<Samples> decoded;
    std::string error;
    EXPECT_TRUE(decode_lfe_stream(reader, unit.frame_length, factor, 0, streams, states, decoded, error))
        << "unit " << u << ": " << error;
    EXPECT_EQ(reader.remaining_bits(), 0u) << "unit " << u;
    if (decoded.size() != streams) return {};
    for (std::uint32_t j = 0; j < streams; ++j) out[j].insert(out[j].end(), decoded[j].begin(), decoded[j].end());
  }
  return out;
}

double error_db(const Samples& a, const Samples& b, std::size_t from, std::size_t to) {
  double e = 0.0, s = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double d = double(a[i]) - double(b[i]);
    e += d * d;
    s += double(a[i]) * double(a[i]);
  }
  return 10.0 * std::log10(e / s);
}

struct Alignment {
  long lag = 0;
  double error = 0.0;
};

// The shift of `decoded` against `source` (decoded[i + lag] ~ source[i])
// within +-max_lag that leaves the least error.
Alignment best_alignment(const Samples& source, const Samples& decoded, std::size_t from, std::size_t to,
                         long max_lag) {
  double power = 0.0;
  for (std::size_t i = from; i < to; ++i) power += double(source[i]) * double(source[i]);
  Alignment best{0, 1e9};
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      const double d = double(decoded[static_cast<std::size_t>(static_cast<long>(i) + lag)]) - double(source[i]);
      e += d * d;
    }
    const double db = 10.0 * std::log10(e / power);
    if (db < best.error) best = {lag, db};
  }
  return best;
}

// The encoder's payloads decode to exactly the interpolation of the samples
// it says it coded, over frames of varying length and at every factor; and
// the decoded LFE follows the source closely, in time with it (within the
// cascades' dispersion: they are minimum-phase).
TEST(LfeRoundTrip, EncodedStreamsDecodeToTheirInterpolation) {
  struct Case {
    std::uint32_t rate, factor, initial_phase;
    unsigned width;
  };
  const Case cases[] = {{16000, 40, 0, 0},    {32000, 80, 17, 0}, {48000, 160, 0, 0},
                        {44100, 160, 96, 16}, {96000, 320, 0, 0}, {192000, 640, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor << " rate " << c.rate);
    // Whole access units, a short one, one met from the queue alone.
    std::vector<std::uint32_t> frames;
    std::size_t total = 0;
    for (int i = 0; total < std::size_t{c.rate}; ++i) {
      const std::uint32_t n = i == 5 ? 100 : i == 6 ? 3 : 1024;
      frames.push_back(n);
      total += n;
    }
    const std::vector<Samples> source = {sine(total, 40.0, c.rate, 4.0e6), sine(total, 90.0, c.rate, 2.0e6, 1.0)};
    LfeEncoderConfig config;
    config.factor = c.factor;
    config.initial_phase = c.initial_phase;
    config.width = c.width;
    std::vector<LfeCodedUnit> units;
    std::string error;
    ASSERT_TRUE(encode_lfe_streams(config, source, frames, units, error)) << error;
    ASSERT_EQ(units.size(), frames.size());

    std::vector<Samples> coded(2);
    for (const auto& u : units) {
      ASSERT_EQ(u.coded.size(), 2u);
      for (int j = 0; j < 2; ++j) coded[j].insert(coded[j].end(), u.coded[j].begin(), u.coded[j].end());
    }
    const std::vector<Samples> decoded = decode_units(units, c.factor, 2);
    ASSERT_EQ(decoded.size(), 2u);
    for (int j = 0; j < 2; ++j) {
      ASSERT_EQ(decoded[j].size(), total);
      EXPECT_EQ(decoded[j], lfe_test::expected_output(coded[j], c.factor, c.initial_phase, total)) << j;
      // Away from the edges the decoded LFE matches the source to within
      // the filters' passband ripple, less than a millisecond off.
      const std::size_t from = c.rate / 5, to = from + c.rate / 4;
      const long max_lag = static_cast<long>(c.rate / 1000);
      const Alignment a = best_alignment(source[j], decoded[j], from, to, max_lag);
      EXPECT_LT(a.error, -30.0) << "stream " << j;
      EXPECT_LT(std::abs(a.lag), max_lag) << "stream " << j;
    }
  }
}

// Without the read-ahead the decoded LFE lags the source by the cascade's
// delay; with it, a tone at the reference frequency (60 Hz at 48 kHz) comes
// out in place.
TEST(LfeRoundTrip, DelayCompensationAlignsOutput) {
  const std::uint32_t rate = 48000, factor = 160;
  const std::size_t total = 96000, from = 10000, to = total - 10000;
  const std::vector<std::uint32_t> frames(total / 1000, 1000);
  const std::vector<Samples> source = {sine(total, 60.0, rate, 3.0e6)};
  std::uint32_t delay = 0;
  ASSERT_TRUE(lfe_cascade_delay(factor, delay));
  EXPECT_GT(delay, 100u);
  EXPECT_LT(delay, 1000u);

  std::vector<Samples> decoded[2];
  for (int compensate = 0; compensate < 2; ++compensate) {
    LfeEncoderConfig config;
    config.factor = factor;
    config.compensate_delay = compensate == 1;
    std::vector<LfeCodedUnit> units;
    std::string error;
    ASSERT_TRUE(encode_lfe_streams(config, source, frames, units, error)) << error;
    decoded[compensate] = decode_units(units, factor, 1);
    ASSERT_EQ(decoded[compensate].size(), 1u);
  }
  const Alignment late = best_alignment(source[0], decoded[0][0], from, to - delay - 2, delay + 2);
  EXPECT_NEAR(late.lag, static_cast<long>(delay), 1);
  EXPECT_LT(late.error, -30.0);
  EXPECT_GT(error_db(source[0], decoded[0][0], from, to), -10.0);
  EXPECT_LT(error_db(source[0], decoded[1][0], from, to), -30.0);
}

TEST(LfeEncode, PayloadLayoutAndWidths) {
  // Factor 160, N = 1024, phase 96: 8 phase bits, then per stream a 4-bit
  // width code and 6 samples of the narrowest width that holds them.
  struct Case {
    Samples values;
    unsigned width;
  };
  const Case cases[] = {{{0, 0, 0, 0, 0, 0}, 1},     {{-1, 0, -1, 0, 0, 0}, 1},    {{1, 0, 0, 0, 0, 0}, 2},
                        {{-2, 1, 0, 0, 0, 0}, 2},    {{255, 0, 0, 0, 0, -256}, 9}, {{-32768, 0, 0, 0, 0, 0}, 16},
                        {{32767, 0, 0, 0, 0, 0}, 16}};
  for (const Case& c : cases) {
    BitWriter w;
    std::string error;
    const std::vector<Samples> coded = {c.values};
    ASSERT_TRUE(write_lfe_payload(w, 1024, 160, 96, coded, error)) << error;
    EXPECT_EQ(w.bit_position(), 8u + 4u + 6u * c.width) << c.width;
    BitReader r(w.bytes(), 0, w.bit_position());
    std::uint32_t phase = 0, code = 0;
    ASSERT_TRUE(r.read_bits(8, phase) && r.read_bits(4, code));
    EXPECT_EQ(phase, 96u);
    EXPECT_EQ(code + 1, c.width);
    for (std::int32_t v : c.values) {
      std::int32_t got = 0;
      ASSERT_TRUE(r.read_signed_bits(c.width, got));
      EXPECT_EQ(got, v);
    }
  }
  // A frame met from the queue alone carries the phase only.
  BitWriter w;
  std::string error;
  const std::vector<Samples> none = {{}, {}};
  ASSERT_TRUE(write_lfe_payload(w, 128, 160, 150, none, error)) << error;
  EXPECT_EQ(w.bit_position(), 8u);
}

TEST(LfeEncode, RejectsInconsistentRequests) {
  std::string error;
  BitWriter w;
  const std::vector<Samples> six = {Samples(6, 0)};
  EXPECT_FALSE(write_lfe_payload(w, 1024, 160, 0, six, error));  // phase 0 needs 7
  EXPECT_FALSE(write_lfe_payload(w, 1024, 160, 160, six, error));
  EXPECT_FALSE(write_lfe_payload(w, 1024, 160, 96, {{Samples{40000, 0, 0, 0, 0, 0}}}, error));
  EXPECT_FALSE(write_lfe_payload(w, 1024, 160, 96, {{Samples{300, 0, 0, 0, 0, 0}}}, error, 8));
  EXPECT_FALSE(write_lfe_payload(w, 1024, 160, 96, {}, error));

  std::vector<LfeCodedUnit> units;
  const std::vector<Samples> one = {Samples(2048, 0)};
  const std::vector<std::uint32_t> frames = {1024, 1024};
  LfeEncoderConfig config;
  EXPECT_TRUE(encode_lfe_streams(config, one, frames, units, error)) << error;
  config.factor = 100;
  EXPECT_FALSE(encode_lfe_streams(config, one, frames, units, error));
  config.factor = 160;
  config.initial_phase = 160;
  EXPECT_FALSE(encode_lfe_streams(config, one, frames, units, error));
  config.initial_phase = 0;
  const std::vector<std::uint32_t> short_frames = {1024, 1000};
  EXPECT_FALSE(encode_lfe_streams(config, one, short_frames, units, error));
  EXPECT_FALSE(encode_lfe_streams(config, {}, frames, units, error));

  std::uint32_t value = 9;
  const std::pair<std::uint32_t, std::uint32_t> header[] = {{40, 0}, {80, 1}, {160, 2}, {320, 3}, {640, 4}};
  for (auto [factor, v] : header) {
    ASSERT_TRUE(lfe_header_value_for_factor(factor, value));
    EXPECT_EQ(value, v);
    EXPECT_EQ(lfe_factor_for_header_value(value), factor);
  }
  EXPECT_FALSE(lfe_header_value_for_factor(1, value));
}

}  // namespace
}  // namespace arok
