// The built decoder in the output modes the codec road used to ignore, and
// under too little memory.
//
// A lossless codec stream reproduces its source exactly, so every finishing
// step can be checked against the source signal: 16-bit output is the source
// divided by 256 (toward zero, as the native decoder converts), cleared low
// bits are the source truncated, mono tracks are its columns, and the
// restored LFE is what restore_lfe makes of the source.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "io/pcm_finishing.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 9000;
constexpr std::uint32_t kChannels = 6;  // 5.1: FL FR C LFE LS RS

// Interleaved 5.1 tones with a silent LFE (index 3).
std::vector<std::int32_t> source_pcm() {
  std::vector<std::int32_t> pcm(kFrames * kChannels, 0);
  for (std::uint64_t j = 0; j < kFrames; ++j)
    for (std::uint32_t c = 0; c < kChannels; ++c)
      if (c != 3)
        pcm[j * kChannels + c] = static_cast<std::int32_t>(
            2.1e6 * std::sin(2 * M_PI * (90.0 + 41.0 * c) * static_cast<double>(j) / 48000.0 + c) - 37 * c);
  return pcm;
}

class OutputModes : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    dir_ = std::make_unique<test::TempDir>("arok_modes_");
    source_ = source_pcm();
    std::vector<std::vector<std::int32_t>> planar(kChannels, std::vector<std::int32_t>(kFrames));
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (std::uint32_t c = 0; c < kChannels; ++c) planar[c][j] = source_[j * kChannels + c];
    std::vector<std::uint32_t> ids;
    std::string error;
    ASSERT_TRUE(encode_cli::codec_channel_ids(0, kChannels, ids, error)) << error;
    codec_ = dir_->file("in.mp4");
    // 9000 frames in access units of 1000: no padding at the end.
    encode_cli::CodecEncodeSettings settings;
    settings.samples_per_access_unit = 1000;
    ASSERT_TRUE(encode_cli::write_lossless_codec_mp4(codec_, 48000, ids, planar, settings, error)) << error;
  }

  // A 5.1_2H carrier in 5.1 (eight output channels) with a silent LFE.
  std::string make_native(std::uint32_t rate) {
    CarrierWriterConfig cfg;
    cfg.layout_id = 15;
    cfg.carrier_layout = 0x3F;
    std::vector<std::vector<std::int32_t>> planar(8, std::vector<std::int32_t>(kFrames));
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (std::uint32_t c = 0; c < 8; ++c)
        planar[c][j] = c == 3 ? 0 : static_cast<std::int32_t>(1.2e6 * std::sin(0.01 * (c + 1) * j));
    CarrierWriterResult w;
    std::string error;
    EXPECT_TRUE(write_carrier(planar, cfg, w, error)) << error;
    const std::string path = dir_->file("native" + std::to_string(rate) + ".wav");
    EXPECT_TRUE(test::write_wav24(path, w.interleaved, w.channels, rate));
    return path;
  }

  test::ProcessResult decode(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "NO_COLOR=1", "FORCE_COLOR=", binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv);
  }

  // Bits per sample from a WAV header (offset 34 of the fmt chunk at 12).
  static unsigned wav_bits(const std::string& bytes) {
    std::uint16_t bits = 0;
    if (bytes.size() >= 36) std::memcpy(&bits, bytes.data() + 34, 2);
    return bits;
  }

  std::string binary_;
  std::unique_ptr<test::TempDir> dir_;
  std::vector<std::int32_t> source_;
  std::string codec_;
};

TEST_F(OutputModes, CodecRoadAppliesTheFinishingSteps) {
  // Each sample of the source truncated toward zero to a multiple of q
  // (the 16-bit output is that at q = 256, read back at 24-bit scale).
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned bits;
    std::int32_t q;
  };
  const Case cases[] = {
      {"sixteen", {"--output-bits", "16"}, 16, 256},
      {"clear", {"--clear-output-lsb", "4"}, 24, 16},
      {"standard", {"--wav-standard"}, 24, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_->file(std::string(c.name) + ".wav");
    std::vector<std::string> args{"-i", codec_, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::ProcessResult r = decode(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_bits(test::read_file(out)), c.bits);
    std::vector<std::int32_t> got;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out, got));
    std::vector<std::int32_t> want(source_);
    for (std::int32_t& v : want) v = v / c.q * c.q;
    EXPECT_TRUE(got == want) << "samples differ";
    EXPECT_NE(test::read_file(dir_->file(std::string(c.name) + ".xml"))
                  .find("bitsPerSample=\"" + std::to_string(c.bits) + "\""),
              std::string::npos);
  }
}

TEST_F(OutputModes, CodecRoadRestoresLfeAndWritesMonoTracks) {
  for (unsigned bits : {24u, 16u}) {
    SCOPED_TRACE(bits);
    const std::string out = dir_->file("lfe" + std::to_string(bits) + ".w64");
    const test::ProcessResult r =
        decode({"-i", codec_, "-o", out, "--restore-lfe", "--mono-tracks", "--output-bits", std::to_string(bits)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("restore-lfe: synthesized experimental LFE from bed channels"), std::string::npos) << r.err;

    // The expected signal: the source at the output depth, then restored.
    std::vector<std::uint8_t> pcm;
    for (std::int32_t v : source_) {
      const std::int32_t s = bits == 16 ? v / 256 : v;
      pcm.push_back(static_cast<std::uint8_t>(s));
      pcm.push_back(static_cast<std::uint8_t>(s >> 8));
      if (bits == 24) pcm.push_back(static_cast<std::uint8_t>(s >> 16));
    }
    const std::vector<SpeakerChannel> order = {FL, FR, C, LFE, LS, RS};
    bool synthesized = false;
    std::string error;
    ASSERT_TRUE(restore_lfe(pcm, bits, 48000, kChannels, order, error, synthesized)) << error;
    ASSERT_TRUE(synthesized);
    std::vector<std::int32_t> want;
    for (std::size_t i = 0; i < pcm.size(); i += bits / 8) {
      std::int32_t s = bits == 16
                           ? static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)) * 256
                           : (static_cast<std::int32_t>((pcm[i] | (pcm[i + 1] << 8) | (pcm[i + 2] << 16)) << 8) >> 8);
      want.push_back(s);
    }
    std::vector<std::int32_t> got;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out, got));
    EXPECT_TRUE(got == want) << "main file differs";

    const char* names[] = {"FL", "FR", "C", "LFE", "LS", "RS"};
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      const std::string track = dir_->file("lfe" + std::to_string(bits) + " (" + names[c] + ").w64");
      std::vector<std::int32_t> mono;
      ASSERT_TRUE(test::ffmpeg_decode_s24(track, mono)) << track;
      std::vector<std::int32_t> column;
      for (std::size_t i = c; i < want.size(); i += kChannels) column.push_back(want[i]);
      EXPECT_TRUE(mono == column) << track;
    }
  }
}

// 16 bits are honoured after binaural rendering, with or without the
// resampling to 48 kHz; both roads give headphone stereo.
TEST_F(OutputModes, BinauralSixteenBitsOnBothRoadsAndRates) {
  const std::string native44 = make_native(44100);
  for (const std::string& input : {codec_, native44}) {
    SCOPED_TRACE(input);
    const std::string out16 = dir_->file("b16.wav");
    const std::string out24 = dir_->file("b24.wav");
    ASSERT_EQ(decode({"-i", input, "-o", out16, "--binaural", "--output-bits", "16"}).exit_code, 0);
    ASSERT_EQ(decode({"-i", input, "-o", out24, "--binaural"}).exit_code, 0);
    EXPECT_EQ(wav_bits(test::read_file(out16)), 16u);
    std::vector<std::int32_t> a, b;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out16, a));
    ASSERT_TRUE(test::ffmpeg_decode_s24(out24, b));
    ASSERT_EQ(a.size(), b.size());
    // Rendering the 16-bit signal differs from rendering the 24-bit one by
    // the quantisation only, summed over the channels and amplified by the
    // responses: a few 16-bit steps, against full-scale audio.
    std::int32_t worst = 0;
    std::int32_t peak = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::abs(a[i] - b[i]));
      peak = std::max(peak, std::abs(b[i]));
    }
    EXPECT_LE(worst, 16 * 256);
    EXPECT_GT(peak, 100 * 256);
  }
}

// A decoder run with a small address-space limit (set in the child before
// exec) either finishes or reports the shortage on one status line with its
// exit code: never an abort.
// Below about 28 MiB the program cannot even be loaded, and ffmpeg, which
// inherits the limit, cannot start below about 64 MiB (the run then ends at
// the tool check with exit code 1).
TEST_F(OutputModes, OutOfMemoryIsAMessageAndAnExitCode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  const std::string out = dir_->file("oom.wav");
  const std::string native = make_native(48000);
  bool saw_message = false;
  for (int limit_mib : {28, 32, 40, 48, 64, 96}) {
    for (const std::string& input : {native, codec_})
      for (const char* mode : {"--restore-lfe", "--binaural", "--mono-tracks"}) {
        SCOPED_TRACE(std::to_string(limit_mib) + " MiB " + mode + " " + input);
        int err_pipe[2];
        ASSERT_EQ(::pipe(err_pipe), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::dup2(err_pipe[1], 2);
          ::close(err_pipe[0]);
          ::close(err_pipe[1]);
          const rlimit lim{static_cast<rlim_t>(limit_mib) << 20, static_cast<rlim_t>(limit_mib) << 20};
          ::setrlimit(RLIMIT_AS, &lim);
          ::execl(binary_.c_str(), binary_.c_str(), "-i", input.c_str(), "-o", out.c_str(), mode,
                  static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(err_pipe[1]);
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        ::close(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
        const int code = WEXITSTATUS(status);
        if (code == 127) continue;  // too little memory to start the program at all
        EXPECT_TRUE(code >= 0 && code <= 4) << code << "\n" << err;
        if (code != 0) {
          EXPECT_NE(err.find("✖ "), std::string::npos) << err;
        }
        if (err.find("out of memory while") != std::string::npos) saw_message = true;
      }
  }
  EXPECT_TRUE(saw_message);
  // No helper left behind.
  EXPECT_EQ(test::run_process({"pgrep", "-P", std::to_string(::getpid())}).out, "");
}

// MP4 files whose tables declare far more than they hold, made sparse so
// that their apparent size would allow it: the probe answers with the cause
// and exit code 2, in well under a second and 64 MiB, also under an
// address-space limit (512 MiB: ffmpeg, which the tool check starts, needs
// about 384 MiB of address space to start at all).
TEST_F(OutputModes, Mp4TablesAreBoundedByWhatTheFileHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  const std::string valid = test::read_file(codec_);
  auto box_at = [&valid](const char* type) {
    const std::size_t at = valid.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at == std::string::npos ? std::size_t{0} : at - 4;  // where the box's size field starts
  };
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t apparent;  // the sparse file's size
    std::string cause;       // empty: the probe succeeds
  };
  std::vector<Case> cases;
  {
    std::string b = valid;  // one-byte units, 2^32 - 1 of them
    put32(b, box_at("stsz") + 12, 1);
    put32(b, box_at("stsz") + 16, 0xFFFFFFFFu);
    cases.push_back({"stsz constant 1, count 0xFFFFFFFF", b, 400u << 20,
                     "MP4 sample size table declares 4294967295 access units of one constant size, more than the "
                     "2097152 this decoder accepts from such a table"});
  }
  {
    std::string b = valid;  // as many units as the file could hold, all in the first chunk
    put32(b, box_at("stsz") + 12, 1);
    put32(b, box_at("stsz") + 16, 400u << 20);
    put32(b, box_at("stsc") + 20, 0xFFFFFFFFu);
    cases.push_back({"stsc 0xFFFFFFFF per chunk", b, 400u << 20,
                     "MP4 sample size table declares 419430400 access units of one constant size, more than the "
                     "2097152 this decoder accepts from such a table"});
  }
  {
    // The movie box declared to run 1.5 GB on, to the end of the file: only
    // what it really holds (the track) is read.
    std::string b = valid;
    const std::size_t moov = box_at("moov");
    const std::uint64_t apparent = moov + (std::uint64_t{3} << 29);
    put32(b, moov, static_cast<std::uint32_t>(apparent - moov));
    cases.push_back({"moov declared 1.5 GB", b, apparent, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->file("hostile.mp4");
    ASSERT_TRUE(test::write_file(path, c.bytes));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.apparent)), 0);
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err_pipe[1], 1);  // the probe's report, where its error line goes
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      const rlimit lim{rlim_t{512} << 20, rlim_t{512} << 20};  // ffmpeg itself needs about 384 MiB here
      ::setrlimit(RLIMIT_AS, &lim);
      ::execl(binary_.c_str(), binary_.c_str(), "--probe", "-i", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
    if (c.cause.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
      EXPECT_NE(err.find("koro_cx_detected=1"), std::string::npos) << err;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 2) << err;
      EXPECT_NE(err.find("error=" + path + ": " + c.cause), std::string::npos) << err;
    }
    // Of the run and the tools it waited for; processor time, so that a
    // busy machine does not count.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at most";
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    EXPECT_LT(cpu, 1.0);
  }
}

// A run whose writes fail midway (a file-size limit set in the child, as
// a full disk would) in the modes that write several files or rewrite what
// they wrote: a message naming the file and the cause, exit code 4, and nothing left behind, neither
// in the output folder nor in the temporary one, nor any helper process.
TEST_F(OutputModes, FailedWritesLeaveNothingBehind) {
  const std::string native = make_native(48000);
  const fs::path temp = dir_->path() / "temp";
  fs::create_directories(temp);
  const std::vector<std::vector<std::string>> modes = {{"--mono-tracks"},
                                                       {"--restore-lfe"},
                                                       {"--mono-tracks", "--restore-lfe"},
                                                       {"--mono-tracks", "--output-bits", "16"}};
  for (const std::string& input : {native, codec_}) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(input + " " + mode[0] + (mode.size() > 1 ? " " + mode[1] : ""));
      const fs::path out_dir = dir_->path() / "out";
      fs::remove_all(out_dir);
      fs::create_directories(out_dir);
      const std::string out = (out_dir / "o.wav").string();
      std::vector<std::string> args = {binary_, "-i", input, "-o", out};
      args.insert(args.end(), mode.begin(), mode.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int err_pipe[2];
      ASSERT_EQ(::pipe(err_pipe), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        ::setenv("TEMP", temp.c_str(), 1);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
        const rlimit lim{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(err_pipe[1]);
      std::string err;
      char buf[4096];
      for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
      ::close(err_pipe[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
      EXPECT_EQ(WEXITSTATUS(status), 4) << err;
      EXPECT_NE(err.find("write failed"), std::string::npos) << err;
      // The message names the file (by the name the user gave, in the
      // output folder) and the cause.
      EXPECT_NE(err.find(out_dir.string() + "/o"), std::string::npos) << err;
      EXPECT_NE(err.find(": File too large"), std::string::npos) << err;
      EXPECT_TRUE(fs::is_empty(out_dir));
      EXPECT_TRUE(fs::is_empty(temp));
    }
  }
  EXPECT_EQ(test::run_process({"pgrep", "-P", std::to_string(::getpid())}).out, "");
}

}  // namespace
}  // namespace arok
