// The carrier written piece by piece, as arok3d-encode writes long sources,
// equals the carrier written whole; and the command's own output equals it
// too, staged so that nothing but the finished file is left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "layout/speaker_channel.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

// Tones per channel, with a stretch of quiet noise in the middle so that
// the smallest depth changes from block to block.
std::vector<std::vector<std::int32_t>> sources(std::size_t channels, std::size_t frames) {
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(frames));
  const auto noise = test::random_s24(channels * frames, 3);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t j = 0; j < frames; ++j) {
      const double t = static_cast<double>(j) / 48000.0;
      const double tone = 9e5 * std::sin(2 * M_PI * (110.0 + 37.0 * c) * t + c);
      const bool noisy = j > frames / 3 && j < frames / 2;
      out[c][j] = static_cast<std::int32_t>(tone) + (noisy ? noise[c * frames + j] / 32 : 0);
    }
  return out;
}

TEST(CarrierStream, PiecesEqualTheWholeCarrier) {
  struct Case {
    const char* name;
    std::uint32_t layout_id;
    std::uint32_t depth;  // 0: per block the smallest
    std::uint32_t block_length;
    std::uint64_t first_block;
    std::uint64_t gap;
    std::uint64_t piece;  // frames asked for per piece
  };
  const Case cases[] = {
      {"fixed depth, blocks end to end", 30, 12, 1000, 0, 0, 4096},
      {"smallest depth per block", 30, 0, 1000, 0, 0, 3000},
      {"pieces just longer than a block", 30, 0, 1000, 0, 0, 1001},
      {"pieces shorter than a block", 30, 0, 1000, 0, 0, 700},
      {"first block late, gaps between blocks", 15, 0, 256, 77, 500, 1000},
      {"one piece", 15, 12, 512, 5, 3, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierWriterConfig cfg;
    cfg.layout_id = c.layout_id;
    cfg.carrier_layout = 0x3F;
    cfg.payload_depth = c.depth;
    cfg.block_length = c.block_length;
    cfg.first_block = c.first_block;
    cfg.gap = c.gap;
    const std::size_t frames = 20011;
    const auto src = sources(channel_count_of(carrier_writer_layout_for_id(c.layout_id)), frames);
    CarrierWriterResult whole;
    std::string error;
    ASSERT_TRUE(write_carrier(src, cfg, whole, error)) << error;

    CarrierStreamWriter writer;
    ASSERT_TRUE(writer.start(cfg, src.size(), frames, error)) << error;
    EXPECT_EQ(writer.channels(), whole.channels);
    EXPECT_EQ(writer.channel_slots(), whole.channel_slots);
    EXPECT_EQ(writer.block_count(), whole.block_starts.size());
    std::vector<std::int32_t> streamed, piece;
    std::vector<std::vector<std::int32_t>> part(src.size());
    for (std::uint64_t from = 0; from < frames;) {
      const std::uint64_t end = writer.piece_end(from, from + c.piece);
      ASSERT_GT(end, from);
      for (std::size_t k = 0; k < src.size(); ++k)
        part[k].assign(src[k].begin() + static_cast<std::ptrdiff_t>(from),
                       src[k].begin() + static_cast<std::ptrdiff_t>(end));
      ASSERT_TRUE(writer.write(from, part, piece, error)) << error;
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      from = end;
    }
    EXPECT_TRUE(streamed == whole.interleaved);
    EXPECT_EQ(writer.min_depth(), whole.min_depth);
    EXPECT_EQ(writer.max_depth(), whole.max_depth);
    if (c.depth == 0) {
      EXPECT_LT(whole.min_depth, whole.max_depth);
    }
  }
}

TEST(CarrierStream, PiecesThatCutABlockAreRefused) {
  CarrierWriterConfig cfg;
  cfg.layout_id = 30;
  cfg.carrier_layout = 0x3F;
  const auto src = sources(10, 5000);
  CarrierStreamWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(cfg, src.size(), 5000, error)) << error;
  EXPECT_EQ(writer.piece_end(0, 1500), 1000u);
  EXPECT_EQ(writer.piece_end(1000, 1500), 2000u);  // a piece starting at a block ends after it
  EXPECT_EQ(writer.piece_end(0, 9000), 5000u);
  std::vector<std::vector<std::int32_t>> part(src.size());
  for (std::size_t k = 0; k < src.size(); ++k) part[k].assign(src[k].begin(), src[k].begin() + 1500);
  std::vector<std::int32_t> out;
  EXPECT_FALSE(writer.write(0, part, out, error));
  EXPECT_NE(error.find("inside a block"), std::string::npos) << error;
  for (std::size_t k = 0; k < src.size(); ++k) part[k].resize(3);
  EXPECT_FALSE(writer.write(4999, part, out, error));  // past the end
}

// The real command over a WAV: the same bytes as the whole writer, the
// decoded layout named, and no temporary file left beside the output; an
// output naming the input is refused and the input kept.
TEST(CarrierCommand, WritesWhatTheWriterWritesAndLeavesNothingElse) {
  const std::string binary = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!fs::exists(binary)) GTEST_SKIP() << "encoder not built: " << binary;
  test::TempDir dir("arok_enc_carrier_");
  const std::size_t frames = 150000;  // more than two pieces of the command
  const auto src = sources(10, frames);
  std::vector<std::int32_t> interleaved(frames * 10);
  for (std::size_t j = 0; j < frames; ++j)
    for (std::size_t c = 0; c < 10; ++c) interleaved[j * 10 + c] = src[c][j];
  const std::string input = dir.file("in.wav");
  ASSERT_TRUE(test::write_wav24(input, interleaved, 10, 48000));
  const std::string output = dir.file("out.wav");
  const test::ProcessResult r = test::run_process({binary, "carrier", "-i", input, "-o", output});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  CarrierWriterConfig cfg;
  cfg.layout_id = 30;
  cfg.carrier_layout = 0x3F;
  cfg.payload_depth = 0;
  CarrierWriterResult whole;
  std::string error;
  ASSERT_TRUE(write_carrier(src, cfg, whole, error)) << error;
  std::vector<std::int32_t> got;
  ASSERT_TRUE(test::ffmpeg_decode_s24(output, got));
  EXPECT_TRUE(got == whole.interleaved);
  const std::string depths = std::to_string(whole.min_depth) + ".." + std::to_string(whole.max_depth);
  EXPECT_NE(r.err.find("depth " + depths), std::string::npos) << r.err;
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::others_read, fs::perms::others_read);

  const std::string before = test::read_file(input);
  const test::ProcessResult same = test::run_process({binary, "carrier", "-i", input, "-o", input});
  EXPECT_EQ(same.exit_code, 4);
  EXPECT_NE(same.err.find("is the input"), std::string::npos) << same.err;
  EXPECT_EQ(test::read_file(input), before);
  const test::ProcessResult bad = test::run_process({binary, "carrier", "-i", dir.file("missing.wav"), "-o", output});
  EXPECT_EQ(bad.exit_code, 2);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "in.wav" || e.path().filename() == "out.wav") << e.path();
  }
  EXPECT_EQ(files, 2u);
}

// Interrupted while it writes, the command exits with 128 + the signal and
// leaves neither the output nor its temporary file.
TEST(CarrierCommand, InterruptLeavesNoFile) {
  const std::string binary = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!fs::exists(binary)) GTEST_SKIP() << "encoder not built: " << binary;
  test::TempDir dir("arok_enc_interrupt_");
  const std::string output = dir.file("long.wav");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    execl(binary.c_str(), binary.c_str(), "carrier", "--demo", "--seconds", "3600", "-o", output.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the staged file exists (the run has started writing).
  bool staged = false;
  for (int i = 0; i < 500 && !staged; ++i) {
    for (const auto& e : fs::directory_iterator(dir.path())) staged = staged || e.path().extension() == ".part";
    if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(staged);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace arok
