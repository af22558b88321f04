// Every output mode of both roads pinned by the hashes of what it writes.
//
// Short inputs are made here by our own encoders (a 5.1_2H carrier in 5.1 for
// the native road, a lossless 5.1 codec stream for the codec road), at 48 and
// 44.1 kHz, with a silent LFE so that restore-LFE has something to do. Each
// row runs the built decoder in one mode and hashes every file it leaves:
// the audio file, the XML sidecar and the mono tracks. FLAC files are hashed
// by their decoded samples and tags, so that a different ffmpeg build that
// packs the same audio differently does not count as a change.
//
// The expected values were recorded from the decoder before its output
// stages were reorganised; the reorganisation must not change a single byte.
// Rows marked `kMended` are outputs that were wrong when recorded (the codec
// road ignored the finishing options, binaural FLAC was refused) and are
// checked for their corrected behaviour by other tests instead.
//
// Re-recording (after an intended change of output, e.g. new upmix or IR
// data): run
//   AROK_PRINT_OUTPUT_HASHES=1 build/release/tests/test_app --gtest_filter='OutputHashes.*'
// and paste the printed rows over kExpected below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 12000;

enum RowKind { kKept, kMended };

struct ExpectedRow {
  const char* key;  // "<road>/<rate>/<mode>/<file>" or ".../exit"
  const char* value;
  RowKind kind;
};

// Recorded before the output stages were reorganised (see the top of the file).
const ExpectedRow kExpected[] = {
#include "output_hashes_expected.inc"
};

struct Mode {
  const char* name;
  const char* extension;  // of the main output
  std::vector<std::string> args;
};

const std::vector<Mode>& modes() {
  static const std::vector<Mode> m = {
      {"wav24", ".wav", {}},
      {"w64", ".w64", {}},
      {"wav16", ".wav", {"--output-bits", "16"}},
      {"flac", ".flac", {}},
      {"binaural", ".wav", {"--binaural"}},
      {"binaural16", ".wav", {"--binaural", "--output-bits", "16"}},
      {"binaural_flac", ".flac", {"--binaural"}},
      {"mono_tracks", ".wav", {"--mono-tracks"}},
      {"mono_tracks16_w64", ".w64", {"--mono-tracks", "--output-bits", "16"}},
      {"restore_lfe", ".wav", {"--restore-lfe"}},
      {"restore_lfe16", ".wav", {"--restore-lfe", "--output-bits", "16"}},
      {"clear_lsb", ".wav", {"--clear-output-lsb", "4"}},
      {"wav_standard", ".wav", {"--wav-standard"}},
  };
  return m;
}

std::string fnv1a(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A tone per channel; the LFE position (index 3 of the ascending slot order
// of both inputs) stays silent.
std::vector<std::vector<std::int32_t>> tones(std::size_t channels, std::uint32_t rate) {
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(kFrames, 0));
  for (std::size_t c = 0; c < channels; ++c) {
    if (c == 3) continue;
    for (std::uint64_t j = 0; j < kFrames; ++j) {
      const double t = static_cast<double>(j) / rate;
      out[c][j] = static_cast<std::int32_t>(
          1.3e6 * (0.6 * std::sin(2 * M_PI * (80.0 + 31.0 * c) * t + c) + 0.3 * std::sin(2 * M_PI * 210.0 * t)));
    }
  }
  return out;
}

class OutputHashes : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    dir_ = std::make_unique<test::TempDir>("arok_hashes_");
  }

  std::string make_native(std::uint32_t rate) {
    CarrierWriterConfig cfg;
    cfg.layout_id = 15;  // 5.1_2H: eight channels, within FLAC's limit
    cfg.carrier_layout = 0x3F;
    cfg.payload_depth = 8;
    cfg.block_length = 1000;
    const auto sources = tones(channel_count_of(carrier_writer_layout_for_id(cfg.layout_id)), rate);
    CarrierWriterResult w;
    std::string error;
    EXPECT_TRUE(write_carrier(sources, cfg, w, error)) << error;
    const std::string path = dir_->file("native" + std::to_string(rate) + ".wav");
    EXPECT_TRUE(test::write_wav24(path, w.interleaved, w.channels, rate));
    return path;
  }

  std::string make_codec(std::uint32_t rate) {
    std::vector<std::uint32_t> ids;
    std::string error;
    EXPECT_TRUE(encode_cli::codec_channel_ids(0, 6, ids, error)) << error;
    const std::string path = dir_->file("codec" + std::to_string(rate) + ".mp4");
    EXPECT_TRUE(encode_cli::write_lossless_codec_mp4(path, rate, ids, tones(6, rate), {}, error)) << error;
    return path;
  }

  // Hash of one output file; FLAC by its samples and tags.
  std::string hash_file(const fs::path& p) {
    if (p.extension() == ".flac") {
      std::vector<std::int32_t> pcm;
      std::string err;
      if (!test::ffmpeg_decode_s24(p.string(), pcm, &err)) return "undecodable";
      const test::ProcessResult tags =
          test::run_process({"ffprobe", "-v", "error", "-show_entries",
                             "format_tags=comment,keywords:stream=channels,sample_rate,bits_per_raw_sample", "-of",
                             "compact", p.string()});
      std::string bytes(reinterpret_cast<const char*>(pcm.data()), pcm.size() * sizeof(std::int32_t));
      return fnv1a(bytes + tags.out);
    }
    return fnv1a(test::read_file(p.string()));
  }

  // Runs one mode in a fresh folder and adds its rows (exit code and one
  // hash per file left behind) to `rows`.
  void run_mode(const std::string& road, std::uint32_t rate, const std::string& input, const Mode& mode,
                std::map<std::string, std::string>& rows) {
    const fs::path out_dir = dir_->path() / (road + std::to_string(rate) + mode.name);
    fs::create_directories(out_dir);
    std::vector<std::string> argv{
        "env", "NO_COLOR=1", "FORCE_COLOR=", binary_,
        "-i",  input,        "-o",           (out_dir / (std::string("out") + mode.extension)).string()};
    argv.insert(argv.end(), mode.args.begin(), mode.args.end());
    const test::ProcessResult r = test::run_process(argv);
    const std::string prefix = road + "/" + std::to_string(rate) + "/" + mode.name + "/";
    rows[prefix + "exit"] = std::to_string(r.started ? r.exit_code : -1);
    for (const auto& entry : fs::directory_iterator(out_dir)) {
      rows[prefix + entry.path().filename().string()] = hash_file(entry.path());
    }
  }

  std::string binary_;
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(OutputHashes, EveryModeOfBothRoadsKeepsItsBytes) {
  std::map<std::string, std::string> rows;
  for (std::uint32_t rate : {48000u, 44100u}) {
    const std::string native = make_native(rate);
    const std::string codec = make_codec(rate);
    for (const Mode& m : modes()) {
      run_mode("native", rate, native, m, rows);
      run_mode("codec", rate, codec, m, rows);
    }
  }

  std::map<std::string, ExpectedRow> expected;
  for (const ExpectedRow& e : kExpected) expected.emplace(e.key, e);

  if (std::getenv("AROK_PRINT_OUTPUT_HASHES") != nullptr) {
    for (const auto& [key, value] : rows) {
      const auto it = expected.find(key);
      const bool mended = it != expected.end() && it->second.kind == kMended;
      std::printf("{\"%s\", \"%s\", %s},\n", key.c_str(), value.c_str(), mended ? "kMended" : "kKept");
    }
    GTEST_SKIP() << "printed the table instead of checking it";
  }

  ASSERT_FALSE(expected.empty());
  for (const auto& [key, row] : expected) {
    if (row.kind == kMended) continue;
    const auto it = rows.find(key);
    if (it == rows.end()) {
      ADD_FAILURE() << key << ": file no longer written";
      continue;
    }
    EXPECT_EQ(it->second, row.value) << key;
  }
  for (const auto& [key, value] : rows) {
    const auto it = expected.find(key);
    // A kept mode writes no file it did not write before.
    if (it == expected.end()) {
      const std::string mode_prefix = key.substr(0, key.rfind('/') + 1);
      bool mode_mended = false;
      for (const auto& [k, r] : expected)
        if (k.rfind(mode_prefix, 0) == 0 && r.kind == kMended) mode_mended = true;
      EXPECT_TRUE(mode_mended) << key << ": new file " << value;
    }
  }
}

}  // namespace
}  // namespace arok
