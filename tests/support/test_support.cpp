/*
 * Test helpers: scratch directories removed on destruction, child programs run through pipes with
 * their output captured, whole-file reads and writes, a 24-bit WAV writer, an ffmpeg-based
 * decoder, and conversions between 24-bit samples and bytes. ffmpeg_decode_s24 builds on TempDir,
 * run_process and read_file: ffmpeg writes raw 32-bit samples into a scratch file, which is then
 * read back and scaled down. write_wav24 builds the whole file in memory and hands it to
 * write_file.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace arok::test {

namespace {

// TEMP, TMP and TMPDIR are tried in that order; the first that is non-empty and names an existing
// directory wins, otherwise /tmp.
std::filesystem::path system_temp() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0' && std::filesystem::is_directory(v)) return v;
  }
  return "/tmp";
}

// Appends the low `bytes` bytes of v, least significant first; v = 0x123456 with bytes = 3 appends
// 56 34 12.
void put_le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (system_temp() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // If mkdtemp fails, path_ stays empty, so the destructor removes nothing and file() returns just
  // the name.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

ProcessResult run_process(const std::vector<std::string>& argv) {
  ProcessResult r;
  if (argv.empty()) return r;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies on fds 1 and 2 do not carry
  // the flag, so only those survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write ends, or read would never see EOF and the loop below would
  // never end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  r.started = true;
  // Both pipes are drained together, so a child that fills one pipe cannot stall while the other
  // is being waited on.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Reaps the child, retrying only when interrupted by a signal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
  return r;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped rather than taken as the current directory.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (ok) *ok = false;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (ok) *ok = true;
  return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_wav24(const std::string& path, const std::vector<std::int32_t>& interleaved, unsigned channels,
                 unsigned sample_rate, std::uint32_t channel_mask) {
  if (channels == 0) return false;
  // The extensible header is used when a mask is given or there are more than two channels, which
  // makes the fmt chunk 40 bytes instead of 16.
  const bool ext = channel_mask != 0 || channels > 2;
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(interleaved.size()) * 3;
  const std::uint32_t fmt_size = ext ? 40 : 16;
  std::string s;
  s.reserve(static_cast<size_t>(data_bytes) + 80);
  s += "RIFF";
  // RIFF size is "WAVE" plus both chunks with their 8-byte headers plus any pad byte; one stereo
  // frame gives 4 + 24 + 14 = 42.
  put_le(s, 4 + (8 + fmt_size) + (8 + data_bytes) + (data_bytes & 1), 4);
  s += "WAVEfmt ";
  put_le(s, fmt_size, 4);
  put_le(s, ext ? 0xFFFE : 1, 2);
  put_le(s, channels, 2);
  put_le(s, sample_rate, 4);
  put_le(s, static_cast<std::uint64_t>(sample_rate) * channels * 3, 4);
  put_le(s, channels * 3, 2);
  put_le(s, 24, 2);
  if (ext) {
    // cbSize 22, followed by 24 valid bits per sample.
    put_le(s, 22, 2);
    put_le(s, 24, 2);
    put_le(s, channel_mask, 4);
    // KSDATAFORMAT_SUBTYPE_PCM
    static const unsigned char guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    s.append(reinterpret_cast<const char*>(guid), 16);
  }
  s += "data";
  put_le(s, data_bytes, 4);
  for (std::int32_t v : interleaved) put_le(s, static_cast<std::uint32_t>(v), 3);
  // RIFF chunks are padded to an even size; this is needed whenever the sample count is odd.
  if (data_bytes & 1) s.push_back('\0');
  return write_file(path, s);
}

bool ffmpeg_decode_s24(const std::string& path, std::vector<std::int32_t>& interleaved, std::string* err) {
  TempDir dir("arok_ffdec_");
  const std::string raw = dir.file("out.raw");
  ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a:0", "-f", "s32le",
                                 "-c:a", "pcm_s32le", raw});
  if (!r.started || r.exit_code != 0) {
    if (err) *err = r.err;
    return false;
  }
  bool ok = false;
  std::string bytes = read_file(raw, &ok);
  if (!ok) return false;
  // A trailing partial 4-byte sample is dropped.
  interleaved.resize(bytes.size() / 4);
  for (size_t i = 0; i < interleaved.size(); ++i) {
    std::uint32_t u = 0;
    std::memcpy(&u, bytes.data() + 4 * i, 4);  // little-endian host
    // The arithmetic shift keeps the sign: 0xFFFFFF00 becomes -1.
    interleaved[i] = static_cast<std::int32_t>(u) >> 8;
  }
  return true;
}

std::vector<std::uint8_t> pack_s24(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 3);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(samples[i]);
    out[3 * i] = static_cast<std::uint8_t>(u);
    out[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    out[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
  }
  return out;
}

std::vector<std::int32_t> unpack_s24(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int32_t> out(bytes.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t u = bytes[3 * i] | (bytes[3 * i + 1] << 8) |
                            (static_cast<std::uint32_t>(bytes[3 * i + 2]) << 16);
    // Sign-extends 24 bits: 0xFFFFFF becomes 0x7FFFFF - 0x800000 = -1, and 0x000001 becomes 1.
    out[i] = static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
  }
  return out;
}

std::vector<std::int32_t> random_s24(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> out(count);
  // The low 24 bits, 0 to 0xFFFFFF, are shifted to the range -8388608 to 8388607.
  for (auto& v : out) v = static_cast<std::int32_t>(rng() & 0xFFFFFFu) - 0x800000;
  return out;
}

}  // namespace arok::test
