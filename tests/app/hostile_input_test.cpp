// Hostile input against the built decoder: a small valid carrier WAV and a
// small valid codec MP4, each cut short at many offsets and with single bits
// flipped at many positions. Whatever the damage, every run must end with
// exit code 0 or one of the documented failure codes (1..4) and a status
// line, never by a signal or a hang, and must leave its temporary directory
// empty.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/decode/codec_stream_fixture.h"
#include "encode/carrier/carrier_writer.h"
#include "encode/container/mp4_writer.h"
#include "support/test_support.h"

extern char** environ;

namespace arok {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRunTimeoutSeconds = 60;  // generous: sanitizer builds are slow

struct Outcome {
  bool started = false;
  bool timed_out = false;
  bool signalled = false;
  int signal = 0;
  int exit_code = -1;
  std::string err;
  std::vector<std::string> leftovers;  // entries left in the run's temp directory
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

class HostileInput : public testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe"))
      GTEST_SKIP() << "ffmpeg/ffprobe not on PATH (the decoder refuses to start without them)";
  }

  // One decoder run in flight: its directory, its temp directory and what
  // it was given.
  struct Job {
    pid_t pid = -1;
    fs::path dir;
    fs::path tmp;
    std::string what;
    std::chrono::steady_clock::time_point deadline;
  };

  // Starts the decoder on `input` (written to a fresh directory) with TEMP,
  // TMP and TMPDIR pointing at an empty directory of its own.
  bool start(const Bytes& input, const std::string& input_name, const std::string& what, Job& job) {
    job.dir = dir_.path() / ("run" + std::to_string(runs_++));
    job.tmp = job.dir / "tmp";
    job.what = what;
    std::error_code ec;
    fs::create_directories(job.tmp, ec);
    if (ec || !write_bytes(job.dir / input_name, input)) {
      ADD_FAILURE() << "cannot prepare " << job.dir;
      return false;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "TEMP" && name != "TMP" && name != "TMPDIR" && name != "NO_COLOR" && name != "FORCE_COLOR")
        env.push_back(entry);
    }
    for (const char* var : {"TEMP=", "TMP=", "TMPDIR="}) env.push_back(var + job.tmp.string());
    env.push_back("NO_COLOR=1");
    std::vector<std::string> args = {binary_, "-i", (job.dir / input_name).string(), "-o",
                                     (job.dir / "out.wav").string()};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path err = job.dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&job.pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      return false;
    }
    job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
    return true;
  }

  // Polls a job; true when it has ended (then `o` holds the outcome).
  bool poll(Job& job, Outcome& o) {
    int status = 0;
    const pid_t w = ::waitpid(job.pid, &status, WNOHANG);
    if (w == 0) {
      if (std::chrono::steady_clock::now() <= job.deadline) return false;
      o.timed_out = true;
      ::kill(job.pid, SIGKILL);
      while (::waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else if (w < 0) {
      if (errno == EINTR) return false;
      ADD_FAILURE() << "waitpid failed";
      return true;
    }
    o.started = true;
    if (!o.timed_out) {
      if (WIFSIGNALED(status)) {
        o.signalled = true;
        o.signal = WTERMSIG(status);
      } else {
        o.exit_code = WEXITSTATUS(status);
      }
    }
    o.err = slurp(job.dir / "stderr");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(job.tmp, ec))
      o.leftovers.push_back(entry.path().filename().string());
    fs::remove_all(job.dir, ec);
    return true;
  }

  // Runs every input, a few at a time (each run spends most of its time
  // starting ffmpeg and ffprobe for the tool check), and checks each outcome.
  void run_batch(const std::vector<std::pair<Bytes, std::string>>& inputs, const std::string& input_name) {
    constexpr std::size_t kParallel = 4;
    std::vector<Job> active;
    std::size_t next = 0;
    while (next < inputs.size() || !active.empty()) {
      while (next < inputs.size() && active.size() < kParallel) {
        Job job;
        if (start(inputs[next].first, input_name, inputs[next].second, job)) active.push_back(std::move(job));
        ++next;
      }
      bool ended = false;
      for (std::size_t i = 0; i < active.size();) {
        Outcome o;
        if (poll(active[i], o)) {
          expect_orderly(o, active[i].what);
          active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
          ended = true;
        } else {
          ++i;
        }
      }
      if (!ended) {
        const struct timespec pause = {0, 5'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }

  // The whole contract for one damaged input.
  void expect_orderly(const Outcome& o, const std::string& what) {
    if (!o.started) return;  // already reported
    EXPECT_FALSE(o.timed_out) << what << ": no exit within " << kRunTimeoutSeconds << " s";
    EXPECT_FALSE(o.signalled) << what << ": killed by signal " << o.signal << "\n" << o.err;
    if (!o.timed_out && !o.signalled) {
      EXPECT_TRUE(o.exit_code >= 0 && o.exit_code <= 4) << what << ": exit code " << o.exit_code << "\n" << o.err;
      // A failure is reported as one error line ("✖ " and its text).
      if (o.exit_code != 0) {
        EXPECT_NE(o.err.find("\xE2\x9C\x96 "), std::string::npos) << what << "\n" << o.err;
      }
      // Sanitizer reports end the run with their own exit code, but say so
      // here as well in case a recoverable one slips through.
      EXPECT_EQ(o.err.find("runtime error:"), std::string::npos) << what << "\n" << o.err;
      EXPECT_EQ(o.err.find("AddressSanitizer"), std::string::npos) << what << "\n" << o.err;
    }
    EXPECT_TRUE(o.leftovers.empty()) << what << ": left " << o.leftovers.size() << " file(s) in the temp directory, "
                                     << (o.leftovers.empty() ? "" : o.leftovers.front());
    ++checked_;
    last_err_ = o.err;
    if (o.exit_code >= 0 && o.exit_code <= 4) ++codes_[o.exit_code];
  }

  // Offsets to cut at: every `stride`-th byte of the first `head` bytes,
  // then `spread` more spaced evenly over the rest (never the full length).
  static std::vector<std::size_t> cut_offsets(std::size_t size, std::size_t head, std::size_t stride,
                                              std::size_t spread) {
    std::set<std::size_t> cuts;
    for (std::size_t i = 0; i < std::min(head, size); i += stride) cuts.insert(i);
    for (std::size_t k = 0; k < spread && size > head; ++k) cuts.insert(head + (size - head) * k / spread);
    cuts.insert(size - 1);
    return {cuts.begin(), cuts.end()};
  }

  // Bit positions to flip: `head` positions in the first `head_bytes`
  // bytes and `spread` more over the rest, from a fixed generator.
  static std::vector<std::size_t> flip_bits(std::size_t size, std::size_t head_bytes, std::size_t head,
                                            std::size_t spread, std::uint32_t seed) {
    std::vector<std::size_t> bits;
    std::uint64_t x = seed;
    auto next = [&] {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<std::size_t>(x >> 33);
    };
    const std::size_t hb = std::min(head_bytes, size);
    for (std::size_t k = 0; k < head && hb > 0; ++k) bits.push_back(next() % (hb * 8));
    for (std::size_t k = 0; k < spread && size > hb; ++k) bits.push_back(hb * 8 + next() % ((size - hb) * 8));
    return bits;
  }

  struct Damage {
    std::size_t head = 0;        // bytes cut densely ...
    std::size_t stride = 1;      // ... at this step
    std::size_t cut_spread = 0;  // cuts over the rest
    std::size_t flip_head_bytes = 0;
    std::size_t flip_head = 0;    // flips inside the first flip_head_bytes
    std::size_t flip_spread = 0;  // flips over the rest
  };

  void run_all(const Bytes& valid, const std::string& name, const Damage& d) {
    run_batch({{valid, "intact " + name}}, name);
    ASSERT_EQ(codes_[0], 1) << "the intact input must decode:\n" << last_err_;
    std::vector<std::pair<Bytes, std::string>> inputs;
    for (std::size_t cut : cut_offsets(valid.size(), d.head, d.stride, d.cut_spread))
      inputs.emplace_back(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)),
                          name + " cut at " + std::to_string(cut));
    for (std::size_t bit : flip_bits(valid.size(), d.flip_head_bytes, d.flip_head, d.flip_spread, 0x5EED)) {
      Bytes damaged = valid;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      inputs.emplace_back(std::move(damaged), name + " bit " + std::to_string(bit) + " flipped");
    }
    run_batch(inputs, name);
    std::ostringstream s;
    s << checked_ << " runs; exit codes:";
    for (const auto& [code, n] : codes_) s << " " << code << "x" << n;
    RecordProperty("outcomes", s.str());
    std::printf("[          ] %s\n", s.str().c_str());
  }

  std::string binary_;
  test::TempDir dir_{"arok_hostile_"};
  int runs_ = 0;
  int checked_ = 0;
  std::string last_err_;
  std::map<int, int> codes_;
};

// A 5.1 carrier of the 9.1 layout in a WAVE_FORMAT_EXTENSIBLE file: three
// sync blocks of 256 frames.
Bytes carrier_wav() {
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;
  cfg.carrier_layout = 0x3F;
  cfg.payload_depth = 12;
  cfg.block_length = 256;
  cfg.first_block = 64;
  cfg.max_blocks = 3;
  const SpeakerMask decoded = carrier_writer_layout_for_id(cfg.layout_id);
  const std::size_t frames = 64 + 3 * 256 + 128;
  std::vector<std::vector<std::int32_t>> sources(channel_count_of(decoded), std::vector<std::int32_t>(frames));
  for (std::size_t c = 0; c < sources.size(); ++c)
    for (std::size_t i = 0; i < frames; ++i)
      sources[c][i] =
          static_cast<std::int32_t>(20000.0 * std::sin(0.01 * static_cast<double>(i) + static_cast<double>(c)));
  CarrierWriterResult result;
  std::string error;
  EXPECT_TRUE(write_carrier(sources, cfg, result, error)) << error;
  test::TempDir scratch;
  const std::string path = scratch.file("carrier.wav");
  EXPECT_TRUE(test::write_wav24(path, result.interleaved, result.channels, 48000, 0x3F));
  const std::string bytes = test::read_file(path);
  return Bytes(bytes.begin(), bytes.end());
}

// A stereo bed in lossless AWC: the configuration unit and three audio
// units of 256 samples.
Bytes codec_mp4() {
  using namespace codec_test;
  constexpr std::uint32_t kSpau = 256;
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1)};
  const Planar pcm = make_material(2, kSpau * 3, 24, 7);
  std::vector<Blob> blobs(1);
  std::string error;
  StreamSchema config = bed_schema(bed, kSpau, false);
  config.pdus = {awc_config_pdu(2)};
  EXPECT_TRUE(schema_blob(config, blobs[0], error)) << error;
  for (std::uint32_t au = 0; au < 3; ++au) {
    const Planar frame = slice(pcm, std::size_t{au} * kSpau, kSpau);
    StreamSchema s = bed_schema(bed, kSpau, true);
    PduRecord pdu;
    AwcEncodeOptions options;
    options.lpc_order = 4;
    EXPECT_TRUE(lossless_awc_pdu(frame, 48000, 24, kSpau, options, pdu, error)) << error;
    s.pdus.push_back(pdu);
    blobs.emplace_back();
    EXPECT_TRUE(schema_blob(s, blobs.back(), error)) << error;
  }
  CodecMp4Settings settings;
  settings.sample_rate = 48000;
  settings.channel_count = 2;
  settings.samples_per_access_unit = kSpau;
  settings.decoder_config = make_decoder_config(0x3);
  settings.samples_per_chunk = 2;
  Bytes file;
  EXPECT_TRUE(build_codec_mp4(settings, frame_access_units(blobs), file, error)) << error;
  return file;
}

TEST_F(HostileInput, CarrierWavCutAndBitFlipped) {
  const Bytes wav = carrier_wav();
  ASSERT_GT(wav.size(), 1000u);
  // Every header byte, then the PCM; flips favour the header and the
  // carrier bits of the sync blocks (the low bits of every sample).
  run_all(wav, "carrier.wav",
          {.head = 72, .stride = 2, .cut_spread = 20, .flip_head_bytes = 72, .flip_head = 12, .flip_spread = 20});
}

TEST_F(HostileInput, CodecMp4CutAndBitFlipped) {
  const Bytes mp4 = codec_mp4();
  ASSERT_GT(mp4.size(), 200u);
  // The header boxes come first (moov before mdat): cut densely there.
  const std::size_t moov_end = std::min<std::size_t>(mp4.size(), 400);
  run_all(mp4, "stream.mp4",
          {.head = moov_end,
           .stride = 6,
           .cut_spread = 16,
           .flip_head_bytes = moov_end,
           .flip_head = 16,
           .flip_spread = 16});
}

}  // namespace
}  // namespace arok
