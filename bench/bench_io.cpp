// Streaming PCM writer throughput, reported next to a plain file copy of the
// same size on the same disk in the same run ("vs_copy" = writer time / copy
// time; 1.0 means the writer is as fast as the file system allows). Both are
// timed up to fsync. The directory is AROK_BENCH_DIR, else the temp directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/pcm_writer.h"
#include "io/temp_file.h"

namespace {

namespace fs = std::filesystem;

std::string bench_dir() {
  const char* d = std::getenv("AROK_BENCH_DIR");
  return d != nullptr && *d != '\0' ? d : arok::temp_directory();
}

// Both timed operations end with their data on disk, so neither pays for
// the other's deferred write-back.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Args: channels, megabytes of PCM.
void BM_StreamingWriterVsCopy(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const std::uint64_t frame = 3ull * channels;
  const std::uint64_t block_frames = 1536;
  const std::uint64_t total_frames = (static_cast<std::uint64_t>(state.range(1)) << 20) / frame;
  std::vector<std::uint8_t> block(block_frames * frame);
  std::mt19937 rng(1);
  for (auto& b : block) b = static_cast<std::uint8_t>(rng());

  const std::string dir = bench_dir();
  std::string out_path, copy_path, err;
  if (!arok::create_temp_file(dir, "arok_bench_out_", ".wav", out_path, err) ||
      !arok::create_temp_file(dir, "arok_bench_copy_", ".wav", copy_path, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  arok::TempFile out_file(out_path), copy_file(copy_path);
  const arok::SpeakerChannel order[] = {arok::FL, arok::FR, arok::C, arok::LFE, arok::LS, arok::RS, arok::LB, arok::RB};
  double writer_s = 0, copy_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    arok::PcmFileWriter w;
    w.metadata = arok::build_output_metadata(order);
    if (!w.open(out_path, 48000, channels, total_frames, err, 0x63F)) {
      state.SkipWithError(err.c_str());
      return;
    }
    for (std::uint64_t left = total_frames; left > 0;) {
      const std::uint64_t n = left < block_frames ? left : block_frames;
      if (!w.append(block.data(), n * frame, err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      left -= n;
    }
    if (!w.finish(err) || !sync_file(out_path)) {
      state.SkipWithError(err.empty() ? "fsync failed" : err.c_str());
      return;
    }
    const double ws = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::copy_file(out_path, copy_path, fs::copy_options::overwrite_existing, ec);
    if (!ec && !sync_file(copy_path)) ec = std::make_error_code(std::errc::io_error);
    const double cs = seconds_since(t0);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
    state.SetIterationTime(ws);
    writer_s += ws;
    copy_s += cs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_frames * frame));
  state.counters["vs_copy"] = copy_s > 0 ? writer_s / copy_s : 0.0;
  state.counters["copy_MBps"] =
      copy_s > 0 ? static_cast<double>(state.iterations() * total_frames * frame) / copy_s / 1e6 : 0;
}

BENCHMARK(BM_StreamingWriterVsCopy)
    ->Args({8, 64})
    ->Args({16, 256})
    ->Iterations(4)  // a few passes so page-cache warm-up does not dominate
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
