// Small helpers shared by every test folder: scratch directories, running
// child programs, whole-file I/O and a quick 24-bit WAV writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace arok::test {

// A fresh, uniquely named directory under the system temp directory,
// removed recursively (best effort) when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "arok_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  bool started = false;  // false when the program could not be run at all
  int exit_code = -1;    // exit status; 128+signal when killed by a signal
  std::string out;       // captured stdout
  std::string err;       // captured stderr
};

// Runs argv[0] (searched in PATH) with the given arguments, no shell, stdin
// from /dev/null, capturing stdout and stderr completely.
ProcessResult run_process(const std::vector<std::string>& argv);

// True when `name` can be found as an executable in PATH.
bool have_program(const std::string& name);

// Whole file as bytes; empty string and ok=false when it cannot be read.
std::string read_file(const std::string& path, bool* ok = nullptr);
bool write_file(const std::string& path, const std::string& bytes);

// Writes a 24-bit little-endian PCM WAV (WAVE_FORMAT_EXTENSIBLE when
// channel_mask != 0 or channels > 2) from interleaved samples in the 24-bit
// range (values are truncated to their low 24 bits).
bool write_wav24(const std::string& path, const std::vector<std::int32_t>& interleaved, unsigned channels,
                 unsigned sample_rate, std::uint32_t channel_mask = 0);

// Decodes any audio file ffmpeg understands to interleaved signed 32-bit
// samples scaled to 24-bit range (via ffmpeg -f s32le, then >> 8).
// Returns false when ffmpeg fails.
bool ffmpeg_decode_s24(const std::string& path, std::vector<std::int32_t>& interleaved, std::string* err = nullptr);

// Interleaved samples <-> little-endian 24-bit PCM bytes.
std::vector<std::uint8_t> pack_s24(const std::vector<std::int32_t>& samples);
std::vector<std::int32_t> unpack_s24(const std::vector<std::uint8_t>& bytes);

// Deterministic pseudo-random 24-bit samples (full range), for fixtures.
std::vector<std::int32_t> random_s24(std::size_t count, std::uint32_t seed);

}  // namespace arok::test
