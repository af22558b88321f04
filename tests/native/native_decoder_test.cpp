// Decoder instance: carriers made by our writer come back through every
// acquisition road (WAV family, raw, ffmpeg containers) with the encoded
// layout, latency and block rules; legacy inputs take the upmix path; and
// hostile files end with their status, no crash and no leftover temp file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/encode_cli.h"
#include "layout/layouts.h"
#include "layout/output_request.h"
#include "native/native_decoder.h"
#include "support/test_support.h"

namespace arok {
namespace {

using test::TempDir;

constexpr SpeakerMask k514H = 0x663F;  // 5.1_4H

// Smooth sources for every channel of `layout`; with `exact` the bed sits
// on a coarse grid and heights are silent, so that the dematrix can give
// them back without error.
std::vector<std::vector<std::int32_t>> sources_for(SpeakerMask layout, std::uint64_t frames, bool exact = false) {
  std::vector<std::vector<std::int32_t>> out;
  std::uint32_t c = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!mask_has(layout, s)) continue;
    std::vector<std::int32_t> v(frames, 0);
    const bool height = s >= HL && s <= HRB;
    if (!(exact && height)) {
      for (std::uint64_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / 48000.0;
        double x = 1.4e6 * (0.6 * std::sin(2 * M_PI * (70.0 + 29.0 * c) * t + c) +
                            0.3 * std::sin(2 * M_PI * (190.0 + 37.0 * c) * t));
        if (exact) x = std::round(x / 1024.0) * 1024.0;
        v[j] = static_cast<std::int32_t>(x);
      }
    }
    out.push_back(std::move(v));
    ++c;
  }
  return out;
}

struct Carrier {
  CarrierWriterResult w;
  std::vector<std::vector<std::int32_t>> sources;
};

Carrier make_carrier(std::uint64_t frames, std::uint32_t block_length, std::uint64_t first_block, bool exact = false) {
  Carrier c;
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;  // 5.1_4H over a 5.1 carrier
  cfg.carrier_layout = 0x3F;
  cfg.payload_depth = 8;
  cfg.block_length = block_length;
  cfg.first_block = first_block;
  c.sources = sources_for(k514H, frames, exact);
  std::string error;
  EXPECT_TRUE(write_carrier(c.sources, cfg, c.w, error)) << error;
  return c;
}

struct Decode {
  int status = -1;
  std::vector<std::int32_t> pcm;  // interleaved, latency dropped, total_frames kept
  std::uint32_t channels = 0;
  std::uint64_t calls = 0;
  std::uint64_t latency = 0;
  std::uint64_t total = 0;
  int last_progress = -1;
  bool progress_monotonic = true;
};

// What the export does: call until finished, drop the latency, keep the
// input's frame count.
Decode decode_all(NativeDecoder& d) {
  Decode r;
  r.channels = d.stream_info().output_channels;
  r.latency = d.latency_frames();
  r.total = d.total_frames();
  const unsigned bytes = d.output_bits() == 16 ? 2 : 3;
  std::vector<std::uint8_t> all, block;
  int prev = d.progress_percent();
  while (!d.is_finished()) {
    const int st = d.process_block(block);
    ++r.calls;
    if (st != 0) {
      r.status = st;
      return r;
    }
    all.insert(all.end(), block.begin(), block.end());
    const int p = d.progress_percent();
    if (p < prev) r.progress_monotonic = false;
    prev = p;
    if (r.calls > 1000000) return r;
  }
  r.last_progress = prev;
  r.status = 0;
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(bytes) * r.channels;
  const std::uint64_t frames = all.size() / frame_bytes;
  if (frames < r.latency + r.total) {
    r.status = -2;  // the drain came up short
    return r;
  }
  for (std::uint64_t i = r.latency * r.channels; i < (r.latency + r.total) * r.channels; ++i) {
    const std::uint8_t* p = all.data() + i * bytes;
    std::int32_t v = bytes == 3 ? static_cast<std::int32_t>((p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8
                                : static_cast<std::int16_t>(p[0] | (p[1] << 8));
    r.pcm.push_back(v);
  }
  return r;
}

std::vector<SpeakerChannel> order_of(const NativeDecoder& d) {
  const ChannelList& l = d.output_order();
  return {l.slots.begin(), l.slots.begin() + l.count};
}

// Column k of an interleaved buffer.
std::vector<std::int32_t> column(const std::vector<std::int32_t>& pcm, std::uint32_t channels, std::uint32_t k) {
  std::vector<std::int32_t> v;
  for (std::size_t i = k; i < pcm.size(); i += channels) v.push_back(pcm[i]);
  return v;
}

// Files with a name in the temporary folder: ours have none at any time.
std::size_t count_temp_files(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Points the tool bridge's temp files into a directory of the test's own.
class ScopedTempEnv {
 public:
  explicit ScopedTempEnv(const std::string& dir) {
    if (const char* v = std::getenv("TEMP")) old_ = v, had_ = true;
    setenv("TEMP", dir.c_str(), 1);
  }
  ~ScopedTempEnv() {
    if (had_) setenv("TEMP", old_.c_str(), 1);
    else unsetenv("TEMP");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// ---------------------------------------------------------------------------

TEST(ChannelLists, BuildersFollowTheirOrders) {
  struct Case {
    const char* what;
    ChannelList list;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"default 3", default_channel_list(3), {FL, FR, LFE}},
      {"default 4", default_channel_list(4), {FL, FR, LS, RS}},
      {"default 5", default_channel_list(5), {FL, FR, LFE, LS, RS}},
      {"default 8", default_channel_list(8), {FL, FR, C, LFE, LS, RS, LB, RB}},
      {"default 10", default_channel_list(10), {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS}},
      {"default 14", default_channel_list(14), {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HC, T, HLS, HRS}},
      {"default 16 completes",
       default_channel_list(16),
       {FL, FR, C, LFE, LS, RS, LB, RB, CS, HL, HR, HC, T, HLS, HRS, HCS}},
      {"default 30 caps", default_channel_list(30), {}},
      {"mask cut", mask_channel_list(0x663F, 4), {FL, FR, C, LFE}},
      {"mask ignores bits 27+", mask_channel_list(0xF8000003u, 27), {FL, FR}},
      {"wave 5.1 back", wave_mask_channel_list(0x3F, 6), {FL, FR, C, LFE, LB, RB}},
      {"wave 5.1 side", wave_mask_channel_list(0x60F, 6), {FL, FR, C, LFE, LS, RS}},
      {"wave heights", wave_mask_channel_list(0x2D60F, 10), {FL, FR, C, LFE, LS, RS, HL, HR, HLB, HRB}},
      {"wave too few bits", wave_mask_channel_list(0x3F, 7), {}},
      {"wave stops after n", wave_mask_channel_list(0x3F, 5), {FL, FR, C, LFE, LB}},
      {"wave high bits skipped", wave_mask_channel_list(0xC0003, 2), {FL, FR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "default 30 caps") {
      EXPECT_EQ(c.list.count, 27u);
      EXPECT_EQ(c.list.mask, 0x7FFFFFFu);
      continue;
    }
    ASSERT_EQ(c.list.count, c.want.size());
    SpeakerMask m = 0;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.list.slots[i], c.want[i]) << i;
      m |= speaker_bit(c.want[i]);
    }
    EXPECT_EQ(c.list.mask, m);
  }
}

TEST(NativeDecoderSettings, GainsAndStatusTexts) {
  EXPECT_EQ(dsp_strength_gain(0), 0.0f);
  EXPECT_EQ(dsp_strength_gain(12), 1.0f);
  EXPECT_EQ(dsp_strength_gain(16), 1.0f);
  EXPECT_NEAR(dsp_strength_gain(1), std::pow(10.0, -30 / 20.0), 1e-7);
  EXPECT_NEAR(dsp_strength_gain(2), std::pow(10.0, -27 / 20.0), 1e-7);
  EXPECT_NEAR(dsp_strength_gain(3), std::pow(10.0, -21 / 20.0), 1e-7);  // no -24 step
  EXPECT_NEAR(dsp_strength_gain(15), std::pow(10.0, 3 / 20.0), 1e-6);

  NativeDecoder d;
  EXPECT_EQ(d.set_headroom_db(0), 1.0f);
  EXPECT_NEAR(d.set_headroom_db(6), std::pow(10.0, -6 / 20.0), 1e-7);
  EXPECT_NEAR(d.set_headroom_db(40), std::pow(10.0, -24 / 20.0), 1e-7);
  EXPECT_EQ(d.set_headroom_db(-3), 1.0f);

  EXPECT_EQ(NativeDecoder::status_text(0), "ok");
  EXPECT_EQ(NativeDecoder::status_text(1), "decoder not initialized");
  EXPECT_EQ(NativeDecoder::status_text(2), "invalid or unsupported input");
  EXPECT_EQ(NativeDecoder::status_text(3), "I/O error");
  EXPECT_EQ(NativeDecoder::status_text(4),
            "unsupported AROK layout or legacy input needs --dsp-output-channels 6, 8, 10, or 12");
  EXPECT_EQ(NativeDecoder::status_text(5), "invalid output layout for this decoder path");
  EXPECT_EQ(NativeDecoder::status_text(6), "unknown error");

  std::vector<std::uint8_t> out;
  EXPECT_EQ(d.process_block(out), 1);
  EXPECT_TRUE(d.is_finished());
  EXPECT_EQ(d.progress_percent(), 0);
}

// The 5.1 carrier of a 5.1_4H stream with 1000-sample metadata blocks that
// start at frame 123: automatic block 4000, a lead pad that puts the first
// sync block on a block boundary, ten channels in the encoded order and
// exactly the writer's reconstruction.
TEST(NativeDecoderCarrier, FiveOneCarrierDecodesTenChannels) {
  TempDir dir;
  const Carrier c = make_carrier(9123, 1000, 123);
  ASSERT_EQ(c.w.block_starts.front(), 123u);
  const std::string path = dir.file("carrier.wav");
  ASSERT_TRUE(test::write_wav24(path, c.w.interleaved, 6, 48000, 0x60F));

  NativeDecoder d;
  ASSERT_EQ(d.open(path), 0) << d.error_message();
  EXPECT_TRUE(d.probe().found);
  EXPECT_EQ(d.probe().koro_layout_id, k514H);
  EXPECT_EQ(d.block(), 4000u);
  EXPECT_EQ(d.lead_pad_frames(), 3877u);
  EXPECT_EQ(d.drain_blocks(), 2u);
  EXPECT_EQ(d.latency_frames(), 2u * 4000 + 3877);
  EXPECT_FALSE(d.legacy_upmix());
  EXPECT_FALSE(d.xinn_bridge());
  EXPECT_EQ(d.input_mask(), 0x3Fu);
  EXPECT_EQ(d.request_mask(), k514H);
  EXPECT_EQ(d.output_mask(), k514H);
  const std::vector<SpeakerChannel> want{FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
  EXPECT_EQ(order_of(d), want);
  const NativeStreamInfo info = d.stream_info();
  EXPECT_EQ(info.sample_rate, 48000u);
  EXPECT_EQ(info.output_channels, 10u);
  EXPECT_EQ(info.output_bits, 24u);
  EXPECT_EQ(info.wav_channel_mask, 0x60Fu);
  EXPECT_EQ(info.block, 4000u);

  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.calls, 4u + 2u);  // (3877 + 9123) / 4000 rounded up, then two drain calls
  EXPECT_EQ(r.last_progress, 100);
  EXPECT_TRUE(r.progress_monotonic);
  EXPECT_EQ(d.clipped_samples(), 0u);
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::uint32_t s = want[k];
    const std::vector<std::int32_t> got = column(r.pcm, 10, k);
    ASSERT_EQ(got.size(), 9123u);
    // Heights before the first sync block are synthesised from the bed.
    const std::uint64_t from = (s >= HL) ? 123 : 0;
    for (std::uint64_t j = from; j < got.size(); ++j)
      ASSERT_EQ(got[j], c.w.reconstruction[s][j]) << speaker_name(s) << " frame " << j;
  }
  d.close();
  EXPECT_TRUE(d.is_finished());
  EXPECT_EQ(d.stream_info().output_bits, 24u);
  EXPECT_FALSE(d.probe().found);
}

// Sources the split represents exactly come back exactly; 832-sample
// metadata blocks from frame 0 keep the 832 block, so the latency is 3 x 832
// with no pad and three drain calls follow the input.
TEST(NativeDecoderCarrier, ExactSourcesAndLatencyOfThreeBlocks) {
  TempDir dir;
  const Carrier c = make_carrier(832 * 8, 832, 0, true);
  const std::string path = dir.file("exact.wav");
  ASSERT_TRUE(test::write_wav24(path, c.w.interleaved, 6, 48000));
  NativeDecoder d;
  ASSERT_EQ(d.open(path), 0);
  EXPECT_EQ(d.block(), 832u);
  EXPECT_EQ(d.lead_pad_frames(), 0u);
  EXPECT_EQ(d.latency_frames(), 2496u);
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.calls, 8u + 3u);
  ASSERT_EQ(r.pcm.size(), 832u * 8 * 10);
  const std::vector<SpeakerChannel> order = order_of(d);
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::vector<std::int32_t> got = column(r.pcm, 10, k);
    // Sources are in ascending slot order, as is the output order here.
    EXPECT_EQ(got, c.sources[k]) << speaker_name(order[k]);
  }
}

// The same carrier through every acquisition road gives the same PCM.
TEST(NativeDecoderAcquisition, EveryInputFormGivesIdenticalPcm) {
  if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const Carrier c = make_carrier(8000, 1000, 0);
  const std::string wav = dir.file("c.wav");
  ASSERT_TRUE(test::write_wav24(wav, c.w.interleaved, 6, 48000, 0x3F));

  auto ff = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult p = test::run_process(argv);
    ASSERT_EQ(p.exit_code, 0) << p.err;
  };
  const std::string rf64 = dir.file("c_rf64.wav"), bw64 = dir.file("c_bw64.wav"), raw = dir.file("c.s24"),
                    flac = dir.file("c.flac"), mka = dir.file("c.mka");
  ff({"-c:a", "pcm_s24le", "-rf64", "always", rf64});
  ff({"-c:a", "flac", flac});
  ff({"-c:a", "flac", mka});
  // BW64 is the RF64 structure under another name.
  std::string bytes = test::read_file(rf64);
  ASSERT_EQ(bytes.substr(0, 4), "RF64");
  bytes.replace(0, 4, "BW64");
  ASSERT_TRUE(test::write_file(bw64, bytes));
  const std::vector<std::uint8_t> packed = test::pack_s24(c.w.interleaved);
  ASSERT_TRUE(test::write_file(raw, std::string(packed.begin(), packed.end())));

  NativeDecoder ref;
  ASSERT_EQ(ref.open(wav), 0);
  const Decode want = decode_all(ref);
  ASSERT_EQ(want.status, 0);
  ASSERT_EQ(want.pcm.size(), 8000u * 10);

  struct Input {
    const char* name;
    std::string path;
    bool raw;
  };
  for (const Input& in : {Input{"rf64", rf64, false}, Input{"bw64", bw64, false}, Input{"raw", raw, true},
                          Input{"flac", flac, false}, Input{"mka", mka, false}}) {
    SCOPED_TRACE(in.name);
    NativeDecoder d;
    if (in.raw) d.set_raw_format(48000, 6, 0);
    ASSERT_EQ(d.open(in.path), 0) << d.error_message();
    EXPECT_EQ(d.block(), in.raw ? 832u : 4000u);
    EXPECT_EQ(d.stream_info().output_channels, 10u);
    const Decode r = decode_all(d);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pcm, want.pcm);
    d.close();
    EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
  }
}

// Requested blocks and rates the instance refuses or accepts.
TEST(NativeDecoderChecks, BlocksAndRates) {
  TempDir dir;
  const Carrier c = make_carrier(4000, 1000, 0);
  const std::string path48 = dir.file("c48.wav"), path32 = dir.file("c32.wav");
  ASSERT_TRUE(test::write_wav24(path48, c.w.interleaved, 6, 48000));
  ASSERT_TRUE(test::write_wav24(path32, c.w.interleaved, 6, 32000));
  struct Case {
    std::uint32_t block;
    const std::string* path;
    int status;
  };
  for (const Case& k : {Case{992, &path48, 2}, Case{224, &path48, 2}, Case{1056, &path48, 2}, Case{1000, &path48, 2},
                        Case{960, &path48, 0}, Case{256, &path48, 0}, Case{0, &path32, 2}, Case{832, &path32, 2}}) {
    SCOPED_TRACE(k.block);
    NativeDecoder d;
    d.set_requested_block(k.block);
    EXPECT_EQ(d.open(*k.path), k.status);
    if (k.status == 0) {
      EXPECT_EQ(d.block(), k.block);
      EXPECT_EQ(d.lead_pad_frames(), 0u);
    } else {
      EXPECT_FALSE(d.is_open());
    }
  }
}

// Output requests against a native 5.1_4H stream: the encoded count, a
// larger reachable layout (bridge), and refusals.
TEST(NativeDecoderChecks, OutputRequestsOnACarrier) {
  TempDir dir;
  const Carrier c = make_carrier(8000, 1000, 0);
  const std::string path = dir.file("c.wav");
  ASSERT_TRUE(test::write_wav24(path, c.w.interleaved, 6, 48000));

  {  // 5.1_5H_1T adds HC and T: the upmixer makes them from the decoded bed.
    NativeDecoder d;
    d.set_requested_output_mask(0x7E3F, true);
    d.set_requested_output_channels(12);
    ASSERT_EQ(d.open(path), 0) << d.error_message();
    EXPECT_TRUE(d.xinn_bridge());
    EXPECT_EQ(d.bridge_source_layout(), k514H);
    EXPECT_EQ(d.bridge_decimation(), 1u);
    EXPECT_EQ(d.output_channels(), 12u);
    const Decode r = decode_all(d);
    ASSERT_EQ(r.status, 0);
    NativeDecoder plain;
    ASSERT_EQ(plain.open(path), 0);
    const Decode base = decode_all(plain);
    const std::vector<SpeakerChannel> order = order_of(d);
    const std::vector<SpeakerChannel> base_order = order_of(plain);
    for (std::uint32_t k = 0; k < order.size(); ++k) {
      const auto got = column(r.pcm, 12, k);
      bool found = false;
      for (std::uint32_t b = 0; b < base_order.size(); ++b)
        if (base_order[b] == order[k]) {
          EXPECT_EQ(got, column(base.pcm, 10, b)) << speaker_name(order[k]);
          found = true;
        }
      if (!found) {  // HC, T
        std::int64_t energy = 0;
        for (std::int32_t v : got) energy += std::abs(v);
        EXPECT_GT(energy, 0) << speaker_name(order[k]);
      }
    }
  }
  struct Refusal {
    const char* what;
    SpeakerMask mask;
    std::uint32_t count;
    int status;
  };
  for (const Refusal& k :
       {Refusal{"7.1_4H cannot grow from 5.1_4H", 0x67BF, 12, 5}, Refusal{"mask above channel 14", 0x10003, 3, 5},
        Refusal{"count that is not the stream's", 0, 8, 5}, Refusal{"the stream's count", 0, 10, 0}}) {
    SCOPED_TRACE(k.what);
    NativeDecoder d;
    d.set_requested_output_mask(k.mask, k.mask != 0);
    d.set_requested_output_channels(k.count);
    EXPECT_EQ(d.open(path), k.status);
    if (k.status == 5) {
      EXPECT_EQ(d.error_message().rfind("Codec-v3: invalid output layout ", 0), 0u);
    }
    if (k.status == 0) {
      EXPECT_EQ(d.output_channels(), 10u);
    }
  }
}

std::vector<std::int32_t> stereo_signal(std::uint64_t frames) {
  std::vector<std::int32_t> v(frames * 2);
  for (std::uint64_t j = 0; j < frames; ++j) {
    const double t = static_cast<double>(j) / 48000.0;
    v[2 * j] = static_cast<std::int32_t>(2.0e6 * std::sin(2 * M_PI * 220 * t) + 3);
    v[2 * j + 1] = static_cast<std::int32_t>(1.5e6 * std::sin(2 * M_PI * 330 * t + 1) - 2);
  }
  return v;
}

TEST(NativeDecoderLegacy, StereoUpmixToFiveOneFourH) {
  TempDir dir;
  const std::uint64_t frames = 20000;
  const std::vector<std::int32_t> in = stereo_signal(frames);
  const std::string path = dir.file("st.wav");
  ASSERT_TRUE(test::write_wav24(path, in, 2, 48000));

  {  // No request: refused as a layout problem, not as an unsupported layout.
    NativeDecoder d;
    EXPECT_EQ(d.open(path), 5);
    EXPECT_EQ(d.error_message(), native_layout_message(0, 0, 2));
    d.set_requested_output_channels(2);
    EXPECT_EQ(d.open(path), 5);
    EXPECT_EQ(d.error_message(), native_layout_message(legacy_layout_for_count(2), 0, 2));
  }
  NativeDecoder d;
  d.set_requested_output_channels(10);
  ASSERT_EQ(d.open(path), 0) << d.error_message();
  EXPECT_TRUE(d.legacy_upmix());
  EXPECT_EQ(d.latency_frames(), 0u);
  EXPECT_EQ(d.block(), 832u);
  const std::vector<SpeakerChannel> want{FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
  ASSERT_EQ(order_of(d), want);
  EXPECT_EQ(d.input_mask(), 0x3u);
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.calls, (frames + 831) / 832);
  ASSERT_EQ(r.pcm.size(), frames * 10);
  for (std::uint64_t j = 0; j < frames; ++j) {
    const std::int32_t* f = &r.pcm[j * 10];
    ASSERT_EQ(f[0], in[2 * j]);
    ASSERT_EQ(f[1], in[2 * j + 1]);
    ASSERT_EQ(f[2], (in[2 * j] + in[2 * j + 1]) / 2) << j;
    ASSERT_EQ(f[3], 0);
  }
  for (std::uint32_t k = 4; k < 10; ++k) {
    std::int64_t energy = 0;
    for (std::int32_t v : column(r.pcm, 10, k)) energy += std::abs(v);
    EXPECT_GT(energy, 0) << speaker_name(want[k]);
  }

  // Strength 0 silences everything that is not a routed input.
  NativeDecoder q;
  q.set_requested_output_channels(10);
  q.set_dsp_strength(0);
  ASSERT_EQ(q.open(path), 0);
  const Decode z = decode_all(q);
  ASSERT_EQ(z.status, 0);
  for (std::uint64_t j = 0; j < frames; ++j) {
    ASSERT_EQ(z.pcm[j * 10], in[2 * j]);
    for (std::uint32_t k = 2; k < 10; ++k) ASSERT_EQ(z.pcm[j * 10 + k], 0);
  }
}

// A silent channel is not routed; at 96 kHz without conversion the upmixer
// runs at half the rate.
TEST(NativeDecoderLegacy, PruningAndHighRate) {
  TempDir dir;
  const std::uint64_t frames = 4000;
  const std::vector<std::int32_t> st = stereo_signal(frames);
  std::vector<std::int32_t> three(frames * 3, 0);
  for (std::uint64_t j = 0; j < frames; ++j) three[3 * j] = st[2 * j], three[3 * j + 1] = st[2 * j + 1];
  const std::string p3 = dir.file("three.wav"), p96 = dir.file("st96.wav");
  ASSERT_TRUE(test::write_wav24(p3, three, 3, 48000));
  ASSERT_TRUE(test::write_wav24(p96, st, 2, 96000));

  NativeDecoder d;
  d.set_requested_output_channels(6);
  ASSERT_EQ(d.open(p3), 0) << d.error_message();
  EXPECT_EQ(d.input_list().mask, 0xBu);  // FL FR LFE
  EXPECT_EQ(d.input_mask(), 0x3u);       // LFE is silent throughout

  NativeDecoder h;
  h.set_requested_output_channels(10);
  ASSERT_EQ(h.open(p96), 0) << h.error_message();
  EXPECT_TRUE(h.legacy_upmix());
  EXPECT_FALSE(h.converted_to_48k());
  EXPECT_EQ(h.sample_rate(), 96000u);
  const Decode r = decode_all(h);
  ASSERT_EQ(r.status, 0);
  // The upmixer runs at half the rate and its channels are interpolated
  // back (the engine's tests measure the filters): the bed passes through,
  // and every generated channel carries signal.
  std::array<bool, 10> heard{};
  for (std::uint64_t j = 0; j < frames; ++j) {
    ASSERT_EQ(r.pcm[j * 10], st[2 * j]);
    for (std::uint32_t k = 4; k < 10; ++k) heard[k] = heard[k] || r.pcm[j * 10 + k] != 0;
  }
  for (std::uint32_t k = 4; k < 10; ++k) EXPECT_TRUE(heard[k]) << k;
}

// Containerised legacy input above 48 kHz keeps its rate and decodes to
// exactly what the same audio in a WAV gives; the temporary files go when
// the instance closes.
TEST(NativeDecoderLegacy, ContainerAt96kDecodesAsTheSameWav) {
  if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const std::vector<std::int32_t> st = stereo_signal(9600);
  const std::string wav = dir.file("st96.wav"), flac = dir.file("st96.flac");
  ASSERT_TRUE(test::write_wav24(wav, st, 2, 96000));
  const test::ProcessResult p =
      test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "flac", flac});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  NativeDecoder w;
  w.set_requested_output_channels(10);
  ASSERT_EQ(w.open(wav), 0) << w.error_message();
  const Decode want = decode_all(w);
  ASSERT_EQ(want.status, 0);
  NativeDecoder d;
  d.set_requested_output_channels(10);
  ASSERT_EQ(d.open(flac), 0) << d.error_message();
  EXPECT_TRUE(d.legacy_upmix());
  EXPECT_FALSE(d.converted_to_48k());
  EXPECT_EQ(d.sample_rate(), 96000u);
  EXPECT_EQ(d.total_frames(), 9600u);
  EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);  // the container streams
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.pcm == want.pcm);
  std::int64_t energy = 0;
  for (std::int32_t v : column(r.pcm, 10, 6)) energy += std::abs(v);  // HL from the upmixer
  EXPECT_GT(energy, 0);
  d.close();
  w.close();
  EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
}

// 24-bit full scale passes unchanged; in 16-bit output anything above
// 8,388,352 clips.
TEST(NativeDecoderOutput, ConversionAndClipCount) {
  TempDir dir;
  std::vector<std::int32_t> in(64 * 2, 0);
  in[0] = 8388607;
  in[2] = 8388352;
  in[4] = -8388608;
  in[6] = 8388353;
  in[1] = 1000;
  in[3] = -1000;
  const std::string path = dir.file("fs.wav");
  ASSERT_TRUE(test::write_wav24(path, in, 2, 48000));
  for (std::uint32_t bits : {24u, 16u}) {
    SCOPED_TRACE(bits);
    NativeDecoder d;
    d.set_requested_output_channels(6);
    d.set_dsp_strength(0);
    d.set_output_bits(bits);
    ASSERT_EQ(d.open(path), 0);
    const Decode r = decode_all(d);
    ASSERT_EQ(r.status, 0);
    const std::vector<std::int32_t> fl = column(r.pcm, 6, 0);
    if (bits == 24) {
      EXPECT_EQ(fl[0], 8388607);
      EXPECT_EQ(fl[2], -8388608);
      EXPECT_EQ(d.clipped_samples(), 0u);
    } else {
      EXPECT_EQ(fl[0], 32767);
      EXPECT_EQ(fl[1], 32767);
      EXPECT_EQ(fl[2], -32768);
      EXPECT_EQ(fl[3], 32767);
      EXPECT_EQ(column(r.pcm, 6, 1)[0], 3);   // 1000 / 256 truncated
      EXPECT_EQ(column(r.pcm, 6, 1)[1], -3);  // toward zero, not down
      EXPECT_EQ(d.clipped_samples(), 2u);     // 8388607 and 8388353
    }
  }
  NativeDecoder g;  // headroom applies to pass-through channels
  g.set_requested_output_channels(6);
  g.set_headroom_db(6);
  ASSERT_EQ(g.open(path), 0);
  const Decode r = decode_all(g);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.pcm[0], static_cast<std::int32_t>(8388607.0f * g.headroom_gain()));
  EXPECT_EQ(r.pcm[1], static_cast<std::int32_t>(1000.0f * g.headroom_gain()));
}

// Hostile inputs end with a status; nothing is left in the temp directory.
TEST(NativeDecoderHostile, DocumentedStatusNoLeftovers) {
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const Carrier c = make_carrier(4000, 1000, 0);
  const std::string good = dir.file("good.wav");
  ASSERT_TRUE(test::write_wav24(good, c.w.interleaved, 6, 48000));
  const std::string bytes = test::read_file(good);
  const std::size_t data_pos = bytes.find("data");
  ASSERT_NE(data_pos, std::string::npos);
  auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };

  struct Case {
    const char* name;
    std::string content;
    int open_status;    // from open
    int decode_status;  // from process_block, when open succeeds
  };
  std::vector<Case> cases;
  cases.push_back({"truncated data chunk", bytes.substr(0, bytes.size() - 3000), 3, 0});
  {
    std::string s = bytes;  // data size that the file does not hold, larger than the scan window
    put32(s, data_pos + 4, 0xFFFFFF00u - 0xFFFFFF00u % 18);
    put32(s, 4, 0xFFFFFFF0u);
    cases.push_back({"lying data size", s, 3, 0});
  }
  {
    std::string s = bytes;  // zero channels
    s[22] = 0;
    s[23] = 0;
    cases.push_back({"zero channels", s, 2, 0});
  }
  {
    std::string s = bytes;  // a 2 MiB junk chunk pushes data beyond the first MiB
    std::string junk = "junk";
    std::string size(4, '\0');
    put32(size, 0, 2u << 20);
    junk += size + std::string(2u << 20, '\0');
    s.insert(data_pos, junk);
    cases.push_back({"data beyond first MiB", s, 2, 0});
  }
  cases.push_back({"container nobody reads", std::string("fLaC") + std::string(5000, '\x5a'), 2, 0});
  cases.push_back({"empty file", std::string(), 2, 0});
  cases.push_back({"not a file", "", 3, 0});

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file(std::string("h_") + std::to_string(&k - cases.data()) + ".bin");
    if (std::string(k.name) != "not a file") {
      ASSERT_TRUE(test::write_file(path, k.content));
    }
    NativeDecoder d;
    EXPECT_EQ(d.open(path), k.open_status);
    EXPECT_FALSE(d.is_open());
    std::vector<std::uint8_t> out;
    EXPECT_EQ(d.process_block(out), 1);
    d.close();
    EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
  }

  {  // A file that loses its tail after open fails the block that reaches past the end.
    const Carrier longer = make_carrier(20000, 1000, 0);
    const std::string p = dir.file("shrinks.wav");
    ASSERT_TRUE(test::write_wav24(p, longer.w.interleaved, 6, 48000));
    NativeDecoder d;
    ASSERT_EQ(d.open(p), 0);
    std::filesystem::resize_file(p, std::filesystem::file_size(p) - 18 * 9000);
    std::vector<std::uint8_t> out;
    int st = 0;
    std::uint64_t calls = 0;
    while (!d.is_finished() && (st = d.process_block(out)) == 0) ++calls;
    EXPECT_EQ(st, 3);
    EXPECT_EQ(calls, 2u);  // 8000 of the remaining 11000 frames are whole blocks
    EXPECT_TRUE(out.empty());
  }
}

TEST(NativeEngineBridge, ReportedValuesAndPresetUpdates) {
  TempDir dir;
  const Carrier c = make_carrier(4000, 1000, 0);
  const std::string path = dir.file("c.wav");
  ASSERT_TRUE(test::write_wav24(path, c.w.interleaved, 6, 48000));
  NativeDecoder d;
  ASSERT_EQ(d.open(path), 0);
  const NativeEngineReport& r = d.engine_report();
  EXPECT_EQ(r.static_config.block, 4000u);
  EXPECT_EQ(r.static_config.sub_blocks, 125u);
  EXPECT_EQ(r.static_config.latency_blocks, 2u);
  EXPECT_EQ(r.static_config.ring_blocks, 3u);
  EXPECT_EQ(r.static_config.input_class, 2u);
  EXPECT_EQ(r.static_config.request_class, 3u);
  EXPECT_TRUE(r.static_config.request_height);
  EXPECT_FALSE(r.static_config.input_height);
  EXPECT_EQ(r.static_config.instance_created, 1u);
  EXPECT_EQ(r.dynamic_params.effective_virtualizer, 0u);
  EXPECT_EQ(r.dynamic_params.listening_mode, 0u);
  EXPECT_EQ(r.output_audio_bits, 0x0101u);
  EXPECT_TRUE(r.dynamic_request);
  EXPECT_EQ(r.render.input_rate, 48000u);
  EXPECT_EQ(r.render.input_mask, 0x3Fu);
  EXPECT_EQ(r.render.output_mask, k514H);
  ASSERT_NE(d.engine().parameter_handle(), nullptr);
  EXPECT_EQ(d.engine().parameter_handle()->rate(), 48000u);

  EXPECT_TRUE(d.set_hrtf_preset(2));
  EXPECT_FALSE(d.set_hrtf_preset(2));
  EXPECT_EQ(r.dynamic_params.hrtf_preset, 2u);
  EXPECT_TRUE(d.set_virtualizer_mode(1));
  EXPECT_EQ(r.dynamic_params.effective_virtualizer, 1u);
  EXPECT_EQ(r.dynamic_params.listening_mode, 0u);
  EXPECT_FALSE(r.dynamic_request);
  d.close();
  EXPECT_EQ(d.engine_report().dynamic_params.effective_virtualizer, 1u);
  EXPECT_EQ(d.engine_report().dynamic_params.listening_mode, 2u);
  EXPECT_EQ(d.engine_report().dynamic_params.hrtf_preset, 0u);
  EXPECT_EQ(d.engine_settings().hrtf_preset, 2u);  // the setting persists
  EXPECT_FALSE(d.set_room_preset(1));              // closed: nothing to update
}

TEST(NativeEngineBridge, MissingBufferFailsValidation) {
  std::vector<std::int32_t> a(256), b(256);
  NativeEngineSetup s;
  s.block = 256;
  s.sample_rate = 48000;
  s.input_mask = 0x3;
  s.request_mask = 0x3;
  s.output_mask = 0x3;
  s.inputs[FL] = a.data();
  s.inputs[FR] = b.data();
  s.outputs[FL] = a.data();  // FR has no output buffer
  NativeEngineBridge bridge;
  std::string error;
  bridge.configure_static(s);
  ASSERT_TRUE(bridge.create_render_pipeline(s, error)) << error;
  EXPECT_EQ(bridge.validate_buffers(), kEngineOutputSlot);
  SpeakerMask produced = 0;
  EXPECT_EQ(bridge.render_native(produced), kEngineOutputSlot);
  bridge.close();
  EXPECT_EQ(bridge.validate_buffers(), kEngineMissingDescriptor);
}

// At 96 kHz the bridge's upmixer runs on half-rate blocks: the automatic
// block of metadata blocks of 1000 becomes 8000 (4000 would halve into
// 2000, no whole number of sub-blocks), so HC and T are made; a requested
// block that does not halve into sub-blocks is refused with its reason.
TEST(NativeDecoderCarrier, BridgeAt96kMakesTheRequestedChannels) {
  TempDir dir;
  const Carrier c = make_carrier(24000, 1000, 0);
  const std::string path = dir.file("c96.wav");
  ASSERT_TRUE(test::write_wav24(path, c.w.interleaved, 6, 96000));

  NativeDecoder d;
  d.set_requested_output_mask(0x7E3F, true);  // 5.1_5H_1T
  d.set_requested_output_channels(12);
  ASSERT_EQ(d.open(path), 0) << d.error_message();
  EXPECT_TRUE(d.xinn_bridge());
  EXPECT_EQ(d.bridge_decimation(), 2u);
  EXPECT_EQ(d.block(), 8000u);
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  const std::vector<SpeakerChannel> order = order_of(d);
  for (SpeakerChannel generated : {HC, T}) {
    const auto k = static_cast<std::size_t>(std::find(order.begin(), order.end(), generated) - order.begin());
    ASSERT_LT(k, order.size());
    bool heard = false;
    for (std::uint64_t f = 0; f < r.total; ++f) heard = heard || r.pcm[f * r.channels + k] != 0;
    EXPECT_TRUE(heard) << speaker_name(generated);
  }

  NativeDecoder odd;
  odd.set_requested_output_mask(0x7E3F, true);
  odd.set_requested_output_channels(12);
  odd.set_requested_block(800);
  EXPECT_EQ(odd.open(path), kNativeInvalidInput);
  EXPECT_NE(odd.error_message().find(path + ": at 96000 Hz the upmixer works on half-rate blocks"), std::string::npos)
      << odd.error_message();
}

// Every (layout, carrier) pair the encoder accepts comes back through the
// decoder exactly as the writer says a decoder rebuilds it; the pairs whose
// metadata would declare another carrier are refused.
TEST(CarrierPairs, EveryAcceptedPairRoundTrips) {
  std::vector<SpeakerMask> layouts;
  for (std::uint32_t id = 1; id < 256; ++id) {
    const SpeakerMask m = carrier_writer_layout_for_id(id);
    if (m != 0 && std::find(layouts.begin(), layouts.end(), m) == layouts.end()) layouts.push_back(m);
  }
  const SpeakerMask carriers[] = {0x4, 0x3, 0xB, 0x7, 0x33, 0x37, 0x3F, 0x1B7, 0x1BF};
  TempDir dir;
  int accepted = 0;
  for (SpeakerMask layout : layouts) {
    for (SpeakerMask carrier : carriers) {
      SCOPED_TRACE(describe_layout(layout) + " in " + describe_layout(carrier));
      std::uint32_t id = 0;
      for (std::uint32_t i = 1; i < 256 && id == 0; ++i)
        if (carrier_writer_layout_for_id(i) == layout && carrier_layout_for_id(i) == carrier) id = i;
      for (std::uint32_t i = 1; i < 256 && id == 0; ++i)
        if (carrier_writer_layout_for_id(i) == layout) id = i;
      CarrierWriterConfig cfg;
      cfg.layout_id = id;
      cfg.carrier_layout = carrier;
      const auto sources = sources_for(layout, 6000);
      CarrierWriterResult w;
      std::uint32_t depth = 0;
      std::string error;
      if (!encode_cli::write_carrier_at_depth(sources, cfg, 0, w, depth, error)) continue;
      std::vector<std::uint8_t> pcm;
      std::uint32_t wave_mask = 0;
      encode_cli::carrier_pcm(w, pcm, wave_mask);
      const bool declared = encode_cli::check_carrier_declaration(w, pcm, wave_mask, error);
      if (carrier == carrier_layout_for_id(id)) {
        EXPECT_TRUE(declared) << error;  // the declared pair itself
      }
      if (!declared) continue;
      ++accepted;

      const std::string path = dir.file("pair.wav");
      ASSERT_TRUE(test::write_wav24(path, test::unpack_s24(pcm), w.channels, 48000, wave_mask));
      NativeDecoder d;
      ASSERT_EQ(d.open(path), 0) << d.error_message();
      ASSERT_EQ(d.input_list().count, w.channels);
      for (std::uint32_t c = 0; c < w.channels; ++c) EXPECT_EQ(d.input_list().slots[c], w.channel_slots[c]);
      const Decode r = decode_all(d);
      ASSERT_EQ(r.status, 0);
      const ChannelList& order = d.output_order();
      for (std::uint32_t k = 0; k < order.count; ++k) {
        const std::uint32_t slot = order.slots[k];
        if (!mask_has(w.reconstructed_mask, slot)) continue;
        std::vector<std::int32_t> got;
        for (std::uint64_t f = 0; f < r.total; ++f) got.push_back(r.pcm[f * r.channels + k]);
        EXPECT_EQ(got, w.reconstruction[slot]) << speaker_name(static_cast<SpeakerChannel>(slot));
      }
    }
  }
  EXPECT_GT(accepted, 0);

  // Pairs that used to be written with metadata naming another carrier.
  const std::pair<SpeakerMask, SpeakerMask> refused[] = {{0x67BF, 0x1B7}, {0x6633, 0x1BF}, {0x633, 0x3F}};
  for (const auto& [layout, carrier] : refused) {
    SCOPED_TRACE(describe_layout(layout) + " in " + describe_layout(carrier));
    CarrierWriterConfig cfg;
    for (std::uint32_t i = 1; i < 256 && cfg.layout_id == 30; ++i)
      if (carrier_writer_layout_for_id(i) == layout) cfg.layout_id = i;
    cfg.carrier_layout = carrier;
    CarrierWriterResult w;
    std::uint32_t depth = 0;
    std::string error;
    ASSERT_TRUE(encode_cli::write_carrier_at_depth(sources_for(layout, 6000), cfg, 0, w, depth, error)) << error;
    std::vector<std::uint8_t> pcm;
    std::uint32_t wave_mask = 0;
    encode_cli::carrier_pcm(w, pcm, wave_mask);
    EXPECT_FALSE(encode_cli::check_carrier_declaration(w, pcm, wave_mask, error));
    EXPECT_NE(error.find("the decoder would take its channels"), std::string::npos) << error;
  }
}

// Without --depth the encoder takes the smallest depth the writer accepts:
// noise in shared carrier channels needs more than the quiet tones do.
TEST(CarrierPairs, SmallestDepthThatHoldsTheSource) {
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;  // 5.1_4H in 5.1: heights share the bed channels
  cfg.carrier_layout = 0x3F;
  std::vector<std::vector<std::int32_t>> noisy = sources_for(k514H, 6000);
  const auto noise = test::random_s24(6000 * 10, 7);
  for (std::size_t c = 0; c < noisy.size(); ++c)
    for (std::size_t i = 0; i < 6000; ++i) noisy[c][i] = noise[c * 6000 + i] / 16;  // about -24 dBFS
  CarrierWriterResult w;
  std::uint32_t depth = 0;
  std::string error;
  ASSERT_TRUE(encode_cli::write_carrier_at_depth(noisy, cfg, 0, w, depth, error)) << error;
  EXPECT_GT(depth, 8u);  // the old fixed default refused it
  EXPECT_EQ(w.block_starts.empty(), false);
  CarrierWriterResult smaller;
  std::uint32_t used = 0;
  EXPECT_FALSE(encode_cli::write_carrier_at_depth(noisy, cfg, depth - 1, smaller, used, error));

  // The quiet tones fit at a smaller depth than the noise.
  std::uint32_t tone_depth = 0;
  ASSERT_TRUE(encode_cli::write_carrier_at_depth(sources_for(k514H, 6000), cfg, 0, w, tone_depth, error)) << error;
  EXPECT_LT(tone_depth, depth);
}

// Without a fixed depth every block gets the smallest that holds it: quiet
// tones and then noise give blocks of several depths in one carrier, and the
// decoder follows each block's own depth.
TEST(CarrierPairs, DepthChangesFromBlockToBlock) {
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;  // 5.1_4H in 5.1
  cfg.carrier_layout = 0x3F;
  cfg.payload_depth = 0;
  constexpr std::size_t kFrames = 12000;
  std::vector<std::vector<std::int32_t>> sources = sources_for(k514H, kFrames);
  const auto noise = test::random_s24(kFrames * 10, 11);
  for (std::size_t c = 0; c < sources.size(); ++c)
    for (std::size_t i = kFrames / 2; i < kFrames; ++i) sources[c][i] = noise[c * kFrames + i] / 16;
  CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(write_carrier(sources, cfg, w, error)) << error;
  EXPECT_LT(w.min_depth, w.max_depth);
  EXPECT_GT(w.max_depth, 8u);

  TempDir dir;
  const std::string path = dir.file("depths.wav");
  ASSERT_TRUE(test::write_wav24(path, w.interleaved, w.channels, 48000, 0x60F));
  NativeDecoder d;
  ASSERT_EQ(d.open(path), 0) << d.error_message();
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  const ChannelList& order = d.output_order();
  for (std::uint32_t k = 0; k < order.count; ++k) {
    const std::uint32_t slot = order.slots[k];
    std::vector<std::int32_t> got;
    for (std::uint64_t f = 0; f < r.total; ++f) got.push_back(r.pcm[f * r.channels + k]);
    EXPECT_EQ(got, w.reconstruction[slot]) << speaker_name(static_cast<SpeakerChannel>(slot));
  }
}

// ---------------------------------------------------------------------------
// Streams read once (a pipe): the length comes at the end.

// A pipe whose far end a thread fills with `bytes` and then closes.
class PipeFeed {
 public:
  explicit PipeFeed(std::string bytes) {
    std::signal(SIGPIPE, SIG_IGN);              // a reader that stops early must not end the test
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;  // no child process may hold the write end
    thread_ = std::thread([this, b = std::move(bytes)] {
      for (std::size_t done = 0; done < b.size();) {
        const ssize_t n = ::write(fds_[1], b.data() + done, std::min<std::size_t>(b.size() - done, 65536));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds_[1]);
    });
  }
  ~PipeFeed() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (thread_.joinable()) thread_.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // A source over the read end keeping its first `keep` bytes.
  std::unique_ptr<ByteSource> source(std::uint64_t keep) {
    std::string error;
    std::unique_ptr<ByteSource> s = open_stream_source(fds_[0], kStandardInputName, keep, error);
    EXPECT_TRUE(s) << error;
    return s;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

constexpr std::uint64_t kWholeWindowKeep = 1048576 + kNativeScanWindowBytes + 8;

void set_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The text after the input's name in an open refusal.
std::string cause_of(const std::string& message, const std::string& name) {
  const std::size_t at = message.find(name + ": ");
  return at == std::string::npos ? message : message.substr(at + name.size() + 2);
}

// An 88.2/96 kHz container on a stream keeps its rate, as its file does:
// the same samples as the file itself, and nothing named in the temp folder.
TEST(NativeDecoderStream, ContainerAt96kOnAStreamDecodesAsItsFile) {
  if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const std::vector<std::int32_t> st = stereo_signal(96000);
  const std::string wav = dir.file("st96.wav"), flac = dir.file("st96.flac");
  ASSERT_TRUE(test::write_wav24(wav, st, 2, 96000));
  const test::ProcessResult p =
      test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "flac", flac});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  NativeDecoder from_file;
  from_file.set_requested_output_channels(10);
  ASSERT_EQ(from_file.open(flac), 0) << from_file.error_message();
  const Decode want = decode_all(from_file);
  ASSERT_EQ(want.status, 0);
  ASSERT_FALSE(want.pcm.empty());

  PipeFeed feed(test::read_file(flac));
  NativeDecoder from_stream;
  from_stream.set_requested_output_channels(10);
  ASSERT_EQ(from_stream.open(feed.source(kWholeWindowKeep)), 0) << from_stream.error_message();
  EXPECT_FALSE(from_stream.converted_to_48k());
  EXPECT_EQ(from_stream.sample_rate(), 96000u);
  EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
  const Decode got = decode_all(from_stream);
  ASSERT_EQ(got.status, 0);
  EXPECT_TRUE(got.pcm == want.pcm);
  from_stream.close();
  EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
}

TEST(NativeDecoderStream, OpenLengthStreamsDecodeAsTheirFiles) {
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const Carrier c = make_carrier(8000, 1000, 0);
  const std::string wav = dir.file("c.wav");
  ASSERT_TRUE(test::write_wav24(wav, c.w.interleaved, 6, 48000, 0x3F));
  NativeDecoder ref;
  ASSERT_EQ(ref.open(wav), 0) << ref.error_message();
  const Decode want = decode_all(ref);
  ASSERT_EQ(want.status, 0);
  ASSERT_EQ(want.pcm.size(), 8000u * 10);

  const std::string declared = test::read_file(wav);
  const std::size_t data = declared.find("data");
  ASSERT_NE(data, std::string::npos);
  // As writers into a pipe leave the lengths: all ones, or zeros.
  std::string ones = declared, zeros = declared;
  set_le32(ones, 4, 0xFFFFFFFFu);
  set_le32(ones, data + 4, 0xFFFFFFFFu);
  set_le32(zeros, 4, 0);
  set_le32(zeros, data + 4, 0);
  const std::string raw = declared.substr(data + 8);

  struct Case {
    const char* name;
    std::string bytes;
    bool raw;
  };
  for (const Case& k : {Case{"declared length", declared, false}, Case{"lengths all ones", ones, false},
                        Case{"lengths zero", zeros, false}, Case{"raw", raw, true}}) {
    SCOPED_TRACE(k.name);
    PipeFeed feed(k.bytes);
    NativeDecoder d;
    if (k.raw) d.set_raw_format(48000, 6, 0);
    ASSERT_EQ(d.open(feed.source(kWholeWindowKeep)), 0) << d.error_message();
    // It ended within the scan window: known from the open on, as a file.
    EXPECT_TRUE(d.length_known());
    EXPECT_EQ(d.total_frames(), 8000u);
    const Decode r = decode_all(d);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.pcm == want.pcm);
    EXPECT_EQ(r.last_progress, 100);
  }
}

TEST(NativeDecoderStream, EndInsideAFrameIsRefusedAsTheFileIs) {
  TempDir dir;
  const Carrier c = make_carrier(4000, 1000, 0);
  const std::string wav = dir.file("c.wav");
  ASSERT_TRUE(test::write_wav24(wav, c.w.interleaved, 6, 48000, 0x3F));
  std::string ones = test::read_file(wav);
  const std::size_t data = ones.find("data");
  set_le32(ones, 4, 0xFFFFFFFFu);
  set_le32(ones, data + 4, 0xFFFFFFFFu);
  struct Case {
    const char* name;
    std::string bytes;
    bool raw;
    const char* cause;
  };
  const std::string short_wav = ones.substr(0, ones.size() - 2);
  const std::string short_raw = ones.substr(data + 8, ones.size() - data - 8 - 5);
  for (const Case& k :
       {Case{"open-length wav", short_wav, false, "is not a whole number of 6-channel 24-bit frames"},
        Case{"raw", short_raw, true, "is not a whole number of 6-channel 24-bit frames; check --channels"}}) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.file(std::string("short_") + (k.raw ? "raw.s24" : "open.wav"));
    ASSERT_TRUE(test::write_file(path, k.bytes));
    NativeDecoder from_file;
    if (k.raw) from_file.set_raw_format(48000, 6, 0);
    EXPECT_EQ(from_file.open(path), kNativeInvalidInput);
    PipeFeed feed(k.bytes);
    NativeDecoder from_pipe;
    if (k.raw) from_pipe.set_raw_format(48000, 6, 0);
    EXPECT_EQ(from_pipe.open(feed.source(kWholeWindowKeep)), kNativeInvalidInput);
    const std::string cause = cause_of(from_pipe.error_message(), kStandardInputName);
    EXPECT_NE(cause.find(k.cause), std::string::npos) << from_pipe.error_message();
    EXPECT_EQ(cause, cause_of(from_file.error_message(), path));
  }
}

// A 96 kHz container read from a stream that keeps only what ffprobe looks
// at: it keeps its rate, never goes back, and FLAC being lossless, the
// samples are those of the file.
TEST(NativeDecoderStream, ContainerAt96kFromAStreamKeepsItsRateWithoutGoingBack) {
  if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  TempDir tmp("arok_instance_tmp_");
  ScopedTempEnv env(tmp.path().string());
  const std::string wav = dir.file("st96.wav"), flac = dir.file("st96.flac");
  // Noise, so that the FLAC stays large: 12 s at 96 kHz.
  ASSERT_TRUE(test::write_wav24(wav, test::random_s24(2 * 96000 * 12, 3), 2, 96000));
  const test::ProcessResult p =
      test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "flac", flac});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  const std::string bytes = test::read_file(flac);
  constexpr std::uint64_t kKeep = 3 << 20;
  ASSERT_GT(bytes.size(), 2 * kKeep);  // a second read from the start would fail

  NativeDecoder ref;
  ref.set_requested_output_channels(10);
  ASSERT_EQ(ref.open(flac), 0) << ref.error_message();
  const Decode want = decode_all(ref);
  ASSERT_EQ(want.status, 0);

  PipeFeed feed(bytes);
  NativeDecoder d;
  d.set_requested_output_channels(10);
  ASSERT_EQ(d.open(feed.source(kKeep)), 0) << d.error_message();
  EXPECT_FALSE(d.converted_to_48k());
  EXPECT_EQ(d.sample_rate(), 96000u);
  const Decode r = decode_all(d);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.total, want.total);
  EXPECT_TRUE(r.pcm == want.pcm);
  d.close();
  ref.close();
  EXPECT_EQ(count_temp_files(tmp.path().string()), 0u);
}

}  // namespace
}  // namespace arok
