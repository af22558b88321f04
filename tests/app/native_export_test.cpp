// The native road end to end through the built decoder: carriers made by our
// carrier writer decode to what the writer says a decoder reproduces, in every
// output format and depth, with the channel diagram, the probe report and the
// XML sidecar; the finishing steps (wav-standard, binaural, clear-LSB,
// restore-LFE, mono tracks) and the documented failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

// At 48000 Hz this is half a second per carrier; make(), expected() and every size check use it,
// so each carrier must hold exactly this many frames.
constexpr std::uint64_t kFrames = 24000;  // 24 sync blocks of 1000

// A tonal source per decoded channel (ascending slot order).
std::vector<std::vector<std::int32_t>> tonal_sources(SpeakerMask layout, std::uint64_t frames) {
  std::vector<std::vector<std::int32_t>> out;
  // c counts only the channels present in the layout, so a channel's tones depend on its position
  // among them, not on its slot number.
  std::uint32_t c = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
    if (!mask_has(layout, s)) continue;
    std::vector<std::int32_t> v(frames);
    for (std::uint64_t j = 0; j < frames; ++j) {
      const double t = static_cast<double>(j) / 48000.0;
      // The peak is at most 1.4e6 * (0.6 + 0.3) = 1.26e6, far inside the 24-bit range of ±8388607;
      // channel c = 2, for example, mixes 128 Hz and 264 Hz.
      v[j] = static_cast<std::int32_t>(1.4e6 * (0.6 * std::sin(2 * M_PI * (70.0 + 29.0 * c) * t + c) +
                                                0.3 * std::sin(2 * M_PI * (190.0 + 37.0 * c) * t)));
    }
    out.push_back(std::move(v));
    ++c;
  }
  return out;
}

// A carrier made in-process: its 24-bit WAV path, the writer's result (the interleaved carrier PCM
// and the per-speaker reconstruction a decoder should reproduce), and the sources in ascending
// slot order.
struct CarrierFile {
  std::string path;
  CarrierWriterResult w;
  std::vector<std::vector<std::int32_t>> sources;
};

// exit_code stays -1 when the process could not be started.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Column of a decoded file: the samples of output position k.
std::vector<std::int32_t> column(const std::vector<std::int32_t>& pcm, std::uint32_t channels, std::uint32_t k) {
  std::vector<std::int32_t> c;
  for (std::size_t i = k; i < pcm.size(); i += channels) c.push_back(pcm[i]);
  return c;
}

// Little-endian reads of a RIFF/WAVE header: the dwChannelMask (0 for plain
// PCM) and whether the file starts with the given four bytes.
std::uint32_t wave_mask_of(const std::string& bytes) {
  // Chunks start after the 12-byte "RIFF", size, "WAVE" header; each has a 4-byte id and a 4-byte
  // size.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0) {
      std::uint16_t tag = 0;
      std::memcpy(&tag, bytes.data() + at + 8, 2);
      // Only WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE) with a body of at least 40 bytes carries a
      // channel mask; plain PCM yields 0.
      if (tag != 0xFFFE || size < 40) return 0;
      std::uint32_t mask = 0;
      // The mask sits 20 bytes into the fmt body, after the format tag, channels, rate, byte rate,
      // block align, bits, cbSize and valid bits.
      std::memcpy(&mask, bytes.data() + at + 8 + 20, 4);
      return mask;
    }
    // A chunk with an odd size is followed by one pad byte, which must be skipped to reach the
    // next chunk id.
    at += 8 + size + (size & 1);
  }
  return 0;
}

// The carriers are built once per suite and only read by the tests; each test gets its own fresh
// output directory, so counts and emptiness checks see that test's files alone.
class NativeExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dir_ must exist before make() runs, since every carrier WAV is written into it.
    dir_ = std::make_unique<test::TempDir>("arok_native_export_");
    // 5.1_4H over 5.1, 7.1_4H over 7.1, and 4.0_2H over 4.0 (six output
    // channels, small enough for flac).
    make("c514", 30, 0x3F);
    make("c714", 54, 0x1BF);
    make("c402", 10, 0x33);
  }
  static void TearDownTestSuite() {
    carriers_.clear();
    dir_.reset();
  }

  static void make(const std::string& name, std::uint32_t layout_id, SpeakerMask carrier) {
    CarrierFile f;
    CarrierWriterConfig cfg;
    cfg.layout_id = layout_id;
    cfg.carrier_layout = carrier;
    cfg.payload_depth = 8;
    cfg.block_length = 1000;
    f.sources = tonal_sources(carrier_writer_layout_for_id(layout_id), kFrames);
    std::string error;
    // An ASSERT here returns from make() alone; the carrier is then never stored, and the size
    // check in SetUp fails every test instead of running them on a missing carrier.
    ASSERT_TRUE(write_carrier(f.sources, cfg, f.w, error)) << name << ": " << error;
    f.path = dir_->file(name + ".wav");
    ASSERT_TRUE(test::write_wav24(f.path, f.w.interleaved, f.w.channels, 48000));
    // Stored only after both writes succeed, so carriers_ holds only complete carriers.
    carriers_[name] = std::move(f);
  }

  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    // Three carriers prove that all three make() calls in SetUpTestSuite completed.
    ASSERT_EQ(carriers_.size(), 3u);
    out_ = std::make_unique<test::TempDir>("arok_native_out_");
  }

  Outcome decode(const std::vector<std::string>& args) const {
    // env sets NO_COLOR and empties FORCE_COLOR, keeping the status lines free of colour codes so
    // the tests can match them as plain text.
    std::vector<std::string> argv{"env", "NO_COLOR=1", "FORCE_COLOR=", binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult r = test::run_process(argv);
    // A process that failed to start reports -1, which never equals any expected exit code.
    return {r.started ? r.exit_code : -1, r.out, r.err};
  }

  // Interleaved expected PCM (24-bit scale) for the given output order.
  static std::vector<std::int32_t> expected(const CarrierFile& f, const std::vector<SpeakerChannel>& order) {
    std::vector<std::int32_t> pcm;
    pcm.reserve(kFrames * order.size());
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (SpeakerChannel s : order) pcm.push_back(f.w.reconstruction[s][j]);
    return pcm;
  }

  // Reads through ffmpeg at 24-bit scale, so WAV, W64 and FLAC outputs of any depth compare
  // against the same expectation.
  static std::vector<std::int32_t> decoded(const std::string& path) {
    std::vector<std::int32_t> pcm;
    std::string err;
    EXPECT_TRUE(test::ffmpeg_decode_s24(path, pcm, &err)) << path << ": " << err;
    return pcm;
  }

  std::string probe_layout(const std::string& path) const {
    const test::ProcessResult r = test::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "stream=channels,channel_layout", "-of", "default=nw=1", path});
    return r.out;
  }

  std::string out(const std::string& name) const { return out_->file(name); }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::map<std::string, CarrierFile> carriers_;
  std::string binary_;
  std::unique_ptr<test::TempDir> out_;
};

// These orders are the encoded output order; the wave-standard order for 7.1_4H puts LB and RB
// before LS and RS.
const std::vector<SpeakerChannel> k514Order{FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
const std::vector<SpeakerChannel> k714Order{FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};

// The headline case: ten channels equal to what the carrier holds, in
// their encoded order, with the WAVE mask, metadata, XML and status lines.
TEST_F(NativeExport, FiveOneCarrierDecodesToItsTenChannels) {
  const CarrierFile& f = carriers_.at("c514");
  // The ampersand and space in the name check that the XML escapes audioFile as "film &amp;
  // co.wav".
  const std::string wav = out("film & co.wav");
  const Outcome r = decode({"-i", f.path, "-o", wav, "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // All status and verbose output goes to standard error; standard output must stay empty.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\nbits_per_sample=24\ndsp_clipped_samples=0\ndsp_clipped_samples_render=0\n"
                       "dsp_clipped_samples_upmix=0\ndsp_clipped_samples_gain=0\ndsp_clipped_samples_binaural=0\n"
                       "dsp_clipped_samples_output=0\n✔ Done: " +
                       wav + "\n"),
            std::string::npos)
      << r.err;
  // A plain .wav output prints no container line; only W64 output does.
  EXPECT_EQ(r.err.find("wav_container="), std::string::npos);

  const std::vector<std::int32_t> got = decoded(wav);
  ASSERT_EQ(got.size(), kFrames * 10);
  EXPECT_TRUE(got == expected(f, k514Order));
  // What the carrier holds is the source, up to the carrier's quantisation.
  for (std::uint32_t k = 0; k < 10; ++k) {
    const std::vector<std::int32_t> c = column(got, 10, k);
    std::int64_t worst = 0;
    for (std::uint64_t j = 0; j < kFrames; ++j)
      worst = std::max<std::int64_t>(worst, std::llabs(static_cast<std::int64_t>(c[j]) - f.sources[k][j]));
    EXPECT_LE(worst, 1024) << speaker_name(k514Order[k]);
  }

  const std::string bytes = test::read_file(wav);
  EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(wave_mask_of(bytes), 0x2D60Fu);  // already in WAVE order
  const std::string keywords = "FL,FR,C,LFE,LS,RS,HL,HR,HLS,HRS";
  // The IKEY INFO chunk: its 4-byte little-endian size is the text length plus its NUL, 31 + 1 =
  // 32, written as one byte and three zero bytes, which works while the text is shorter than 255
  // characters.
  EXPECT_NE(bytes.find("IKEY" + std::string(1, char(keywords.size() + 1)) + std::string("\0\0\0", 3) + keywords +
                       std::string(1, '\0')),
            std::string::npos);

  const std::string xml_path = out("film & co.xml");
  const std::string xml = test::read_file(xml_path);
  const std::string want_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channelMapping audioFile=\"film &amp; co.wav\" sourceFile=\"c514.wav\" sampleRate=\"48000\" "
      "sourceSampleRate=\"48000\" sourceLayout=\"5.1 embedded 5.1_4H\" sourceLayoutMask=\"0x663f\" "
      "bitsPerSample=\"24\" channelCount=\"10\">\n"
      "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"carrier_dematrix\" "
      "dematrixHeight=\"HL\" note=\"bed recovered by dematrix\"/>\n";
  EXPECT_EQ(xml.substr(0, want_head.size()), want_head) << xml;
  EXPECT_NE(xml.find("  <channel index=\"2\" number=\"3\" slot=\"2\" name=\"C\" source=\"carrier_passthrough\"/>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("  <channel index=\"6\" number=\"7\" slot=\"9\" name=\"HL\" source=\"native_koro\" "
                     "dematrixFrom=\"FL\" note=\"codec dematrix height\"/>\n"),
            std::string::npos);
  // "</channelMapping>\n" is 18 characters, so this compares the exact end of the document.
  EXPECT_EQ(xml.substr(xml.size() - 18), "</channelMapping>\n");
  if (test::have_program("xmllint")) {
    const test::ProcessResult lint = test::run_process({"xmllint", "--noout", xml_path});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
  }
}

TEST_F(NativeExport, ChannelDiagramAndProbeWriteNoFile) {
  const CarrierFile& f = carriers_.at("c514");
  const std::string wav = out("never.wav");
  const std::string diagram =
      "channel_diagram 5.1 -> 5.1_4H:\n"
      "  carrier FL + codec -> FL [dematrix bed], HL [native AROK]\n"
      "  carrier FR + codec -> FR [dematrix bed], HR [native AROK]\n"
      "  carrier C -> C [passthrough]\n"
      "  carrier LFE -> LFE [passthrough]\n"
      "  carrier LS + codec -> LS [dematrix bed], HLS [native AROK]\n"
      "  carrier RS + codec -> RS [dematrix bed], HRS [native AROK]\n"
      "  carrier FL + codec -> HL [native AROK dematrix]\n"
      "  carrier FR + codec -> HR [native AROK dematrix]\n"
      "  carrier LS + codec -> HLS [native AROK dematrix]\n"
      "  carrier RS + codec -> HRS [native AROK dematrix]\n";

  // --channel-diagram without -o prints the diagram as the last thing on standard error and exits
  // 0.
  const Outcome d = decode({"--channel-diagram", "-i", f.path});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  // Guards the substr below, which would otherwise be given an out-of-range start.
  ASSERT_GE(d.err.size(), diagram.size());
  EXPECT_EQ(d.err.substr(d.err.size() - diagram.size()), diagram) << d.err;

  // --probe with -o writes nothing: the report alone is produced, and neither the WAV nor its XML
  // may exist afterwards.
  const Outcome p = decode({"--probe", "-i", f.path, "-o", wav, "--dsp-output-channels", "5.1.4"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // Each fragment starts with a newline so it can only match at the start of a line; some end
  // mid-line where values vary between runs.
  const char* lines[] = {
      "\ndecode_channel_modes input_layout=5.1 requested_layout=5.1_4H effective_layout=5.1_4H "
      "carrier_passthrough=ch0(FL),ch1(FR),ch2(C),ch3(LFE),ch4(LS),ch5(RS) "
      "native=ch6(HL),ch7(HR),ch8(HLS),ch9(HRS) koromatic=none",
      "\nsample_rate=48000 channels=10 block=4000\n",
      "\nkoro_layout_id=26175 layout=5.1_4H metadata_channels=10 carrier_layout_id=63 carrier_layout=5.1 "
      "carrier_channels=6 uses_mix3=0 ",
      " metadata_block=1000 scanned_sync_blocks=",
      "\n  adol first_sync_block=0 block=0 tag=",
      "\ndsp_strength=12 gain=1\ndsp_output_channels_request=5.1.4\ndsp_output_layout_mask=0x663f\n"
      "dsp_headroom_db=0\n"
      "native_input_mask=0x3f requested_output_mask=0x663f effective_output_mask=0x663f\n"
      "native_input_dim=2 requested_output_dim=3 effective_output_dim=3\n"
      "native_height input=0 requested=1 effective=1\n"
      "runtime_virtualizer_mode=0 effective_virtualizer_mode=0 room_preset=0 hrtf_preset=0 target_device=0 "
      "is_abr=0 listening_mode=0 output_audio_bits=0x101\n"
      "runtime_devices headphone=1 stereo_device=1 dynamic_request=1 dynamic_headphone=1\n"
      "b7eeng_static block=4000 output_mode=0 hdmi_carrier=1 hdmi_quality=3 instance_created=1\n"
      "b7eeng_render input_rate=48000 input_mask=0x3f output_mask=0x663f pruned_output_mask=0x0 ",
      "\ndynamic_params effective_virtualizer=0 listening_mode=0 room_preset=0 hrtf_preset=0\n"};
  for (const char* line : lines) EXPECT_NE(p.err.find(line), std::string::npos) << line << "\n---\n" << p.err;
  EXPECT_EQ(p.err.find("channel_diagram"), std::string::npos);
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(out("never.xml")));

  // With both switches the diagram follows the report.
  const Outcome both = decode({"--probe", "--channel-diagram", "-i", f.path});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  const std::size_t report = both.err.find("dynamic_params effective_virtualizer=");
  ASSERT_NE(report, std::string::npos);
  // The diagram must end standard error, and the probe report must start before it.
  EXPECT_EQ(both.err.find(diagram), both.err.size() - diagram.size());
  EXPECT_LT(report, both.err.size() - diagram.size());
  // Neither run may leave any file in this test's output directory.
  EXPECT_TRUE(fs::is_empty(out_->path()));
}

// Every container and depth carries the same PCM; flac is refused above 8
// channels before anything is decoded.
TEST_F(NativeExport, ContainersAndDepths) {
  // magic is the first four bytes the output must start with; sixteen selects the truncated
  // expectation.
  struct Case {
    const char* carrier;
    const char* file;
    std::vector<std::string> extra;
    const char* magic;
    bool sixteen;
    const char* verbose_line;  // must appear (nullptr: "wav_container=" must not)
  };
  // The 4.0_2H layout has six output channels, within FLAC's limit of eight.
  const std::vector<SpeakerChannel> k402{FL, FR, LS, RS, HL, HR};
  const Case cases[] = {
      {"c514", "a.wav", {}, "RIFF", false, nullptr},
      {"c514", "b.w64", {}, "riff", false, "\nwav_container=W64\n"},
      {"c514", "c.wav", {"--output-format", "w64"}, "riff", false, "\nwav_container=W64\n"},
      {"c514", "d.wav", {"--output-bits", "16"}, "RIFF", true, nullptr},
      {"c514", "e.w64", {"--output-bits", "16"}, "riff", true, nullptr},
      {"c402", "f.flac", {}, "fLaC", false, nullptr},
      {"c402", "g.flac", {"--output-bits", "16"}, "fLaC", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const CarrierFile& f = carriers_.at(c.carrier);
    const std::string path = out(c.file);
    std::vector<std::string> args{"-i", f.path, "-o", path, "-v"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome r = decode(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(path).compare(0, 4, c.magic), 0);
    EXPECT_NE(r.err.find(std::string("\nbits_per_sample=") + (c.sixteen ? "16" : "24") + "\n"), std::string::npos);
    if (c.verbose_line) {
      EXPECT_NE(r.err.find(c.verbose_line), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("wav_container="), std::string::npos) << r.err;
    }
    const std::vector<SpeakerChannel>& order = std::string(c.carrier) == "c402" ? k402 : k514Order;
    std::vector<std::int32_t> want = expected(f, order);
    if (c.sixteen)
      for (std::int32_t& v : want) v = (v / 256) * 256;  // truncation toward zero
    EXPECT_TRUE(decoded(path) == want);
    // Each output gets an XML sidecar with the same stem, whatever the container.
    EXPECT_TRUE(fs::exists(out_->path() / fs::path(c.file).replace_extension(".xml")));
  }

  const std::string flac = out("twelve.flac");
  // The 12-channel 7.1_4H carrier into FLAC must be refused with exit 4 before any output file or
  // sidecar is created.
  const Outcome refused = decode({"-i", carriers_.at("c714").path, "-o", flac});
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_NE(refused.err.find("✖ FLAC: format supports at most 8 channels; use .wav or .w64 output for 12 "
                             "channels\n"),
            std::string::npos)
      << refused.err;
  // No "decode" text shows the refusal happens before decoding starts.
  EXPECT_EQ(refused.err.find("decode"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(flac));
  EXPECT_FALSE(fs::exists(out("twelve.xml")));
}

// --wav-standard puts 7.1_4H into WAVE order with its mask, as ffprobe sees
// it; without it the encoded order has no mask. With --binaural the output
// is FL/FR with mask 0x3 and binaural XML lines.
TEST_F(NativeExport, WavStandardOrderAndBinaural) {
  const CarrierFile& f = carriers_.at("c714");
  const std::string plain = out("plain.wav");
  ASSERT_EQ(decode({"-i", f.path, "-o", plain}).exit_code, 0);
  // Without --wav-standard the output is plain PCM in the encoded order, so no mask is found.
  EXPECT_EQ(wave_mask_of(test::read_file(plain)), 0u);
  EXPECT_TRUE(decoded(plain) == expected(f, k714Order));

  // WAVE order for 7.1_4H, as written by --wav-standard, with LB and RB moved ahead of LS and RS.
  const std::vector<SpeakerChannel> wave{FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS};
  for (const char* bits : {"24", "16"}) {  // streaming and buffered export
    SCOPED_TRACE(bits);
    const std::string std_wav = out(std::string("std") + bits + ".wav");
    const Outcome r = decode({"-i", f.path, "-o", std_wav, "--wav-standard", "--output-bits", bits, "-v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\nwav_standard=1 channel_mask=0x2d63f order=FL,FR,C,LFE,LB,RB,LS,RS,HL,HR,HLS,HRS\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(wave_mask_of(test::read_file(std_wav)), 0x2D63Fu);
    // ffprobe reads the mask back as the matching named layout, which shows that the mask and the
    // channel order agree.
    EXPECT_EQ(probe_layout(std_wav),
              "channels=12\nchannel_layout=12 channels (FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR)\n");
    std::vector<std::int32_t> want = expected(f, wave);
    if (std::string(bits) == "16")
      for (std::int32_t& v : want) v = (v / 256) * 256;
    EXPECT_TRUE(decoded(std_wav) == want);
    const std::string xml = test::read_file(out(std::string("std") + bits + ".xml"));
    // In the XML, index is the output position and slot is the speaker's slot, so reordering shows
    // as index and slot differing.
    EXPECT_NE(xml.find("  <channel index=\"4\" number=\"5\" slot=\"7\" name=\"LB\" source=\"carrier_passthrough\"/>\n"
                       "  <channel index=\"5\" number=\"6\" slot=\"8\" name=\"RB\" source=\"carrier_passthrough\"/>\n"
                       "  <channel index=\"6\" number=\"7\" slot=\"4\" name=\"LS\" source=\"carrier_dematrix\" "
                       "dematrixHeight=\"HLS\" note=\"bed recovered by dematrix\"/>\n"),
              std::string::npos)
        << xml;
  }

  const std::string bin = out("bin.wav");
  const Outcome b = decode({"-i", carriers_.at("c514").path, "-o", bin, "--wav-standard", "--binaural", "-v"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // --binaural takes precedence: --wav-standard is accepted but not reported, and the output is
  // stereo.
  EXPECT_EQ(b.err.find("wav_standard=1"), std::string::npos);
  EXPECT_NE(b.err.find("\nbinaural_renderer=original_koro_ahp_ir room_preset=0 hrtf_bank=HPv2\n"), std::string::npos);
  EXPECT_EQ(wave_mask_of(test::read_file(bin)), 0x3u);
  EXPECT_EQ(probe_layout(bin), "channels=2\nchannel_layout=stereo\n");
  const std::vector<std::int32_t> stereo = decoded(bin);
  // Only the length is checked; the binaural PCM is not compared with any expectation.
  ASSERT_EQ(stereo.size(), kFrames * 2);
  const std::string xml = test::read_file(out("bin.xml"));
  EXPECT_NE(xml.find("bitsPerSample=\"24\" channelCount=\"2\">\n"
                     "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"binaural_renderer\"/>\n"
                     "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"binaural_renderer\"/>\n"
                     "</channelMapping>\n"),
            std::string::npos)
      << xml;
}

// The buffered finishing steps: low bits cleared toward zero, restore-LFE
// leaving a present LFE alone, and mono tracks after the main file and XML.
TEST_F(NativeExport, BufferedFinishingAndMonoTracks) {
  const CarrierFile& f = carriers_.at("c514");
  const std::string wav = out("mix.wav");
  const Outcome r = decode({"-i", f.path, "-o", wav, "--clear-output-lsb", "--restore-lfe", "--mono-tracks", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // clear_output_lsb=4 means four low bits are cleared, a step of 16.
  const std::size_t clear = r.err.find("\nclear_output_lsb=4\n");
  const std::size_t lfe =
      r.err.find("\nrestore_lfe=skipped_lfe_present (experimental: bed mono + 120 Hz LPF, -10 dB)\n");
  ASSERT_NE(clear, std::string::npos) << r.err;
  ASSERT_NE(lfe, std::string::npos) << r.err;
  // Clearing the low bits is reported before the restore-LFE step.
  EXPECT_LT(clear, lfe);

  std::vector<std::int32_t> want = expected(f, k514Order);
  // Toward zero again: -20 becomes -16 and 20 becomes 16.
  for (std::int32_t& v : want) v = (v / 16) * 16;
  const std::vector<std::int32_t> got = decoded(wav);
  EXPECT_TRUE(got == want);
  for (std::uint32_t k = 0; k < k514Order.size(); ++k) {
    const std::string name(speaker_name(k514Order[k]));
    // Each mono track is named after the main file with the speaker name in parentheses.
    const std::string track = out("mix (" + name + ").wav");
    ASSERT_TRUE(fs::exists(track)) << track;
    const std::string bytes = test::read_file(track);
    EXPECT_EQ(wave_mask_of(bytes), 0u);
    // The track's IKEY holds just its speaker name; "LFE", for example, gives a size byte of 4.
    const std::string key = std::string("IKEY") + char(name.size() + 1) + std::string("\0\0\0", 3) + name + '\0';
    EXPECT_NE(bytes.find(key), std::string::npos) << name;
    // Each mono track equals the matching column of the main file, so it carries the cleared low
    // bits too.
    EXPECT_TRUE(decoded(track) == column(got, 10, k)) << name;
  }
  // Main file, XML and ten tracks, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_->path()), fs::directory_iterator{}), 12);
}

// A data chunk that claims more frames than the file holds, cut beyond the
// 64 MiB that open scans: open succeeds, the decode comes up short and fails
// with exit code 3 and one error line, in both export modes.
TEST_F(NativeExport, ShortDecodeFailsWithExit3) {
  const CarrierFile& f = carriers_.at("c514");
  // 3800000 frames * 6 channels * 3 bytes = 68,400,000 bytes declared in the data chunk.
  constexpr std::uint64_t kDeclared = 3800000;  // 68.4 MB of 5.1 frames
  // 3760000 frames * 18 bytes = 67,680,000 bytes, more than 64 MiB (67,108,864), so the shortfall
  // lies beyond what open scans.
  constexpr std::uint64_t kPresent = 3760000;   // still more than 64 MiB
  std::vector<std::int32_t> samples(kDeclared * 6, 0);
  // The carrier occupies the start and the rest is silence; only the declared length matters here.
  std::copy(f.w.interleaved.begin(), f.w.interleaved.end(), samples.begin());
  const std::string cut = out("cut.wav");
  ASSERT_TRUE(test::write_wav24(cut, samples, 6, 48000));
  // Frees the roughly 91 MB sample buffer before the decoder runs.
  samples = {};
  ASSERT_EQ(fs::file_size(cut) % 2, 0u);
  // Removes (3800000 - 3760000) * 18 = 720000 bytes, an even count, so the file keeps the even
  // length asserted above.
  fs::resize_file(cut, fs::file_size(cut) - (kDeclared - kPresent) * 18);
  for (const char* bits : {"24", "16"}) {
    SCOPED_TRACE(bits);
    const Outcome r = decode({"-i", cut, "-o", out("cut_out.wav"), "--output-bits", bits});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    const std::size_t line = r.err.find("✖ decode: I/O error\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    // The error line must be the last line of standard error, with nothing printed after it.
    EXPECT_EQ(r.err.find('\n', line), r.err.size() - 1) << r.err;
    // A failed decode leaves no XML sidecar, in both the streaming and the buffered mode.
    EXPECT_FALSE(fs::exists(out("cut_out.xml")));
  }
}

// The companion encoder: a source WAV (channels in ascending speaker order)
// becomes the same carrier as our writer makes in-process, and its demo
// carrier decodes to the ten channels of 5.1_4H.
TEST_F(NativeExport, EncoderCliWritesDecodableCarriers) {
  const std::string encoder = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!fs::exists(encoder)) GTEST_SKIP() << "encoder not built";
  const CarrierFile& f = carriers_.at("c514");
  std::vector<std::int32_t> source;
  // The source WAV is interleaved frame by frame with the ten channels in ascending slot order,
  // the order write_carrier took them in.
  for (std::uint64_t j = 0; j < kFrames; ++j)
    for (const auto& ch : f.sources) source.push_back(ch[j]);
  const std::string src = out("src.wav");
  ASSERT_TRUE(test::write_wav24(src, source, 10, 48000));
  const std::string carrier = out("carrier.wav");
  const test::ProcessResult enc = test::run_process(
      {encoder, "carrier", "--layout", "5.1_4H", "--carrier", "5.1", "--depth", "8", "-i", src, "-o", carrier});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  std::vector<std::int32_t> carrier_pcm;
  ASSERT_TRUE(test::ffmpeg_decode_s24(carrier, carrier_pcm));
  // The encoder's carrier must match the in-process writer's PCM sample for sample.
  EXPECT_TRUE(carrier_pcm == f.w.interleaved);
  EXPECT_EQ(wave_mask_of(test::read_file(carrier)), 0x60Fu);

  const std::string demo = out("demo.wav");
  const test::ProcessResult d = test::run_process({encoder, "carrier", "--demo", "--seconds", "2", "-o", demo});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  const Outcome r = decode({"-i", demo, "-o", out("demo_out.wav")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(probe_layout(out("demo_out.wav")),
            "channels=10\nchannel_layout=10 channels (FL+FR+FC+LFE+SL+SR+TFL+TFR+TBL+TBR)\n");

  // Usage errors and a noise source the carrier cannot hold.
  EXPECT_EQ(test::run_process({encoder, "carrier", "--demo"}).exit_code, 1);
  EXPECT_EQ(test::run_process({encoder, "carrier", "-i", src, "--layout", "7.1_4H", "-o", out("x.wav")}).exit_code, 2);
  // Overwrites src.wav with 40000 random samples, 4000 frames of ten channels.
  ASSERT_TRUE(test::write_wav24(src, test::random_s24(10 * 4000, 7), 10, 48000));
  const test::ProcessResult noise = test::run_process({encoder, "carrier", "-i", src, "-o", out("n.wav")});
  EXPECT_EQ(noise.exit_code, 3) << noise.err;
  // The encoder prefixes its error with its name and the subcommand.
  EXPECT_NE(noise.err.find("arok3d-encode: carrier: "), std::string::npos) << noise.err;
}

}  // namespace
}  // namespace arok
