// The library interface against the command line: streams made by our
// encoders, decoded once by arok3d-decode to a file and once through the C
// functions, must give the same samples, channels and channel map; and every
// misuse of the interface answers with its status and a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "arok3d/arok3d.h"
#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 9000;

// What a decode gives: the samples as int32 and what the stream says.
struct Decoded {
  arok3d_status status = AROK3D_OK;
  std::string error;
  arok3d_stream_info info{};
  std::vector<arok3d_channel_info> channels;
  std::vector<std::int32_t> samples;
};

// The request fields a case changes.
struct RequestChange {
  const char* layout = nullptr;
  std::uint32_t bits = 24;
  bool binaural = false;
  std::uint32_t room = 0;
  double headroom = 0.0;
};

Decoded api_decode(const std::string& path, const RequestChange& change, std::size_t block = 4096,
                   bool alternate_float = false) {
  Decoded out;
  arok3d_decoder* d = nullptr;
  out.status = arok3d_create(&d);
  if (out.status != AROK3D_OK) return out;
  arok3d_request request;
  arok3d_request_init(&request);
  request.layout = change.layout;
  request.bits = change.bits;
  request.binaural = change.binaural ? 1 : 0;
  request.room_preset = change.room;
  request.headroom_db = change.headroom;
  out.status = arok3d_open_file(d, path.c_str(), &request);
  if (out.status == AROK3D_OK) {
    out.info.struct_size = sizeof out.info;
    out.status = arok3d_get_info(d, &out.info);
  }
  for (std::uint32_t c = 0; out.status == AROK3D_OK && c < out.info.channels; ++c) {
    arok3d_channel_info ch{};
    ch.struct_size = sizeof ch;
    out.status = arok3d_get_channel(d, c, &ch);
    out.channels.push_back(ch);
  }
  std::vector<std::int32_t> ints(block * AROK3D_MAX_CHANNELS);
  std::vector<float> floats(block * AROK3D_MAX_CHANNELS);
  const double scale = std::ldexp(1.0, static_cast<int>(out.info.bits) - 1);
  for (bool use_float = false; out.status == AROK3D_OK; use_float = alternate_float && !use_float) {
    std::size_t frames = 0;
    out.status = use_float ? arok3d_read_float(d, floats.data(), block, &frames)
                           : arok3d_read_int32(d, ints.data(), block, &frames);
    if (out.status != AROK3D_OK || frames == 0) break;
    const std::size_t n = frames * out.info.channels;
    for (std::size_t i = 0; i < n; ++i) {
      // A float is exactly the integer over 2^(bits-1): scaling back is exact.
      out.samples.push_back(use_float ? static_cast<std::int32_t>(static_cast<double>(floats[i]) * scale) : ints[i]);
    }
  }
  out.error = arok3d_last_error(d);
  arok3d_destroy(d);
  return out;
}

// A WAV file's data chunk as samples, read directly (not through a tool).
bool read_wav(const std::string& path, std::vector<std::int32_t>& samples, unsigned& bits, unsigned& channels,
              unsigned& rate) {
  const std::string b = test::read_file(path);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return false;
  std::size_t at = 12;
  auto u16 = [&](std::size_t p) { return unsigned(std::uint8_t(b[p])) | unsigned(std::uint8_t(b[p + 1])) << 8; };
  auto u32 = [&](std::size_t p) { return u16(p) | u16(p + 2) << 16; };
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = u16(at + 10);
      rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data") {
      const unsigned bytes = bits / 8;
      samples.clear();
      for (std::size_t p = at + 8; p + bytes <= at + 8 + size && p + bytes <= b.size(); p += bytes) {
        std::int32_t v = 0;
        for (unsigned k = 0; k < bytes; ++k) v |= std::int32_t(std::uint8_t(b[p + k])) << (8 * k);
        samples.push_back((v << (32 - bits)) >> (32 - bits));
      }
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

class ApiDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("arok_api_");
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    // A lossless 5.1 codec stream.
    std::vector<std::vector<std::int32_t>> planar(6, std::vector<std::int32_t>(kFrames));
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (std::uint32_t c = 0; c < 6; ++c)
        planar[c][j] = c == 3
                           ? 0
                           : static_cast<std::int32_t>(
                                 2.1e6 * std::sin(2 * M_PI * (90.0 + 41.0 * c) * static_cast<double>(j) / 48000.0 + c));
    std::vector<std::uint32_t> ids;
    std::string error;
    if (!encode_cli::codec_channel_ids(0, 6, ids, error)) return;
    encode_cli::CodecEncodeSettings settings;
    settings.samples_per_access_unit = 1000;
    codec_ = dir_->file("codec.mp4");
    if (!encode_cli::write_lossless_codec_mp4(codec_, 48000, ids, planar, settings, error)) codec_.clear();

    // 5.1_2H carriers in a 5.1 bed, at 48 and 44.1 kHz.
    for (std::uint32_t rate : {48000u, 44100u}) {
      CarrierWriterConfig cfg;
      cfg.layout_id = 15;
      cfg.carrier_layout = 0x3F;
      std::vector<std::vector<std::int32_t>> p(8, std::vector<std::int32_t>(kFrames));
      for (std::uint64_t j = 0; j < kFrames; ++j)
        for (std::uint32_t c = 0; c < 8; ++c)
          p[c][j] = c == 3 ? 0 : static_cast<std::int32_t>(1.2e6 * std::sin(0.01 * (c + 1) * j));
      CarrierWriterResult w;
      if (!write_carrier(p, cfg, w, error)) continue;
      const std::string path = dir_->file("native" + std::to_string(rate) + ".wav");
      if (test::write_wav24(path, w.interleaved, w.channels, rate)) (rate == 48000 ? native48_ : native44_) = path;
    }
    // Plain 5.1 PCM without a carrier: the legacy road.
    legacy_ = dir_->file("legacy.wav");
    if (!test::write_wav24(legacy_, test::random_s24(kFrames * 6, 7), 6, 48000, 0x3F)) legacy_.clear();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    ASSERT_FALSE(codec_.empty());
    ASSERT_FALSE(native48_.empty());
    ASSERT_FALSE(native44_.empty());
    ASSERT_FALSE(legacy_.empty());
  }

  static test::ProcessResult cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "NO_COLOR=1", "FORCE_COLOR=", binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv);
  }

  static test::TempDir* dir_;
  static std::string binary_;
  static std::string codec_, native48_, native44_, legacy_;
};

test::TempDir* ApiDecode::dir_ = nullptr;
std::string ApiDecode::binary_, ApiDecode::codec_, ApiDecode::native48_, ApiDecode::native44_, ApiDecode::legacy_;

TEST_F(ApiDecode, EqualsTheCommandLineSampleForSample) {
  struct Case {
    const char* name;
    const std::string* input;
    std::vector<std::string> args;
    RequestChange change;
    arok3d_road road;
  };
  const Case cases[] = {
      {"native", &native48_, {}, {}, AROK3D_ROAD_NATIVE},
      {"native-16", &native48_, {"--output-bits", "16"}, {nullptr, 16}, AROK3D_ROAD_NATIVE},
      {"native-headroom", &native48_, {"--dsp-headroom-db", "6"}, {nullptr, 24, false, 0, 6.0}, AROK3D_ROAD_NATIVE},
      {"legacy-upmix", &legacy_, {"--dsp-output-layout", "5.1_4H"}, {"5.1_4H"}, AROK3D_ROAD_LEGACY},
      {"codec", &codec_, {}, {}, AROK3D_ROAD_CODEC},
      {"codec-16", &codec_, {"--output-bits", "16"}, {nullptr, 16}, AROK3D_ROAD_CODEC},
      {"binaural-48k", &native48_, {"--binaural", "--room-preset", "2"}, {nullptr, 24, true, 2}, AROK3D_ROAD_NATIVE},
      {"binaural-44k", &native44_, {"--binaural"}, {nullptr, 24, true}, AROK3D_ROAD_NATIVE},
      {"binaural-codec", &codec_, {"--binaural", "--output-bits", "16"}, {nullptr, 16, true}, AROK3D_ROAD_CODEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needs_tool = c.change.binaural && c.input == &native44_;
    if (needs_tool && !test::have_program("ffmpeg")) continue;
    const std::string out = dir_->file(std::string(c.name) + ".wav");
    std::vector<std::string> args{"-i", *c.input, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::ProcessResult r = cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::int32_t> want;
    unsigned bits = 0, channels = 0, rate = 0;
    ASSERT_TRUE(read_wav(out, want, bits, channels, rate));

    const Decoded got = api_decode(*c.input, c.change);
    ASSERT_EQ(got.status, AROK3D_OK) << got.error;
    EXPECT_EQ(got.info.road, c.road);
    EXPECT_EQ(got.info.channels, channels);
    EXPECT_EQ(got.info.bits, bits);
    EXPECT_EQ(got.info.sample_rate, rate);
    EXPECT_EQ(got.samples.size(), want.size());
    EXPECT_TRUE(got.samples == want) << "samples differ from the command line's";
    if (got.info.frames_known) {
      EXPECT_EQ(got.info.frames * channels, want.size());
    }
    if (c.change.binaural) {
      EXPECT_STREQ(got.info.layout_name, "binaural");
    }
    EXPECT_EQ(c.input == &native44_ && c.change.binaural, got.info.frames_known == 0);

    // The channel map the sidecar gives, channel by channel.
    std::vector<SidecarChannel> sidecar;
    std::string error;
    ASSERT_TRUE(parse_sidecar_channels(test::read_file(dir_->file(std::string(c.name) + ".xml")), sidecar, error))
        << error;
    ASSERT_EQ(sidecar.size(), got.channels.size());
    for (std::size_t i = 0; i < sidecar.size(); ++i) {
      EXPECT_EQ(got.channels[i].index, i);
      EXPECT_EQ(sidecar[i].name, got.channels[i].name) << i;
      EXPECT_EQ(sidecar[i].source, got.channels[i].origin) << i;
      EXPECT_EQ(sidecar[i].slot, got.channels[i].speaker) << i;
    }
  }
}

// The frames do not depend on how many are asked for at once nor on the
// sample type: one frame at a time, 4097 at a time, int32 and float taking
// turns all give the whole-block int32 decode.
TEST_F(ApiDecode, BlockSizeAndSampleTypeDoNotChangeTheFrames) {
  struct Case {
    const std::string* input;
    RequestChange change;
  };
  // The last case is resampled on the chain's own thread while the caller
  // takes the output a frame at a time.
  const Case cases[] = {{&native48_, {nullptr, 24}},
                        {&native48_, {nullptr, 16}},
                        {&codec_, {nullptr, 24}},
                        {&codec_, {nullptr, 16}},
                        {&native44_, {nullptr, 16, true}}};
  for (const Case& c : cases) {
    if (c.change.binaural && !test::have_program("ffmpeg")) continue;
    const std::string* input = c.input;
    const RequestChange& change = c.change;
    {
      SCOPED_TRACE(*input + " bits " + std::to_string(change.bits));
      const Decoded whole = api_decode(*input, change, 65536);
      ASSERT_EQ(whole.status, AROK3D_OK) << whole.error;
      ASSERT_FALSE(whole.samples.empty());
      for (std::size_t block : {std::size_t{1}, std::size_t{4097}}) {
        const Decoded part = api_decode(*input, change, block, true);
        ASSERT_EQ(part.status, AROK3D_OK) << part.error;
        EXPECT_TRUE(part.samples == whole.samples) << "block " << block;
      }
    }
  }
}

// The pids of this process's children still alive.
std::vector<int> child_processes() {
  std::vector<int> pids;
  const std::string me = std::to_string(::getpid());
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(e.path().string() + "/stat");
    // pid (comm) state ppid ...: the comm may hold blanks, the last ')' ends it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == me)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// A handle destroyed in the middle of a resampled decode stops its ffmpeg
// and its thread: no child is left behind.
TEST_F(ApiDecode, DestroyMidStreamLeavesNoChildProcess) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  ASSERT_TRUE(child_processes().empty());
  arok3d_decoder* d = nullptr;
  ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
  arok3d_request request;
  arok3d_request_init(&request);
  request.binaural = 1;
  ASSERT_EQ(arok3d_open_file(d, native44_.c_str(), &request), AROK3D_OK) << arok3d_last_error(d);
  EXPECT_FALSE(child_processes().empty());  // the resampler runs
  std::int32_t pcm[2 * 100];
  std::size_t frames = 0;
  ASSERT_EQ(arok3d_read_int32(d, pcm, 100, &frames), AROK3D_OK) << arok3d_last_error(d);
  EXPECT_EQ(frames, 100u);
  arok3d_destroy(d);
  EXPECT_TRUE(child_processes().empty());
}

// Runs `work` on a thread of its own and waits up to `seconds` for it. A
// hang cannot be undone from here: the test program then ends at once
// rather than hang the suite.
void finishes_within(int seconds, const char* what, const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread([&work, &done] {
    work();
    done.set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << seconds << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// A handle whose resampler is waiting for input (nothing read yet, or
// paused half way) is destroyed from another thread: the call returns at
// once, and neither ffmpeg nor a zombie of it is left.
TEST_F(ApiDecode, DestroyAfterAPauseReturnsAtOnceOnAnyThread) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const std::size_t read_first : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE("frames read before the pause: " + std::to_string(read_first));
    arok3d_decoder* d = nullptr;
    ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
    arok3d_request request;
    arok3d_request_init(&request);
    request.binaural = 1;
    ASSERT_EQ(arok3d_open_file(d, native44_.c_str(), &request), AROK3D_OK) << arok3d_last_error(d);
    std::vector<std::int32_t> pcm(2 * 1000);
    for (std::size_t done = 0; done < read_first;) {
      std::size_t frames = 0;
      ASSERT_EQ(arok3d_read_int32(d, pcm.data(), 1000, &frames), AROK3D_OK) << arok3d_last_error(d);
      ASSERT_GT(frames, 0u);
      done += frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Before any read the resampler waits for its input; after some reads
    // of this short input it may already have had all of it and ended.
    if (read_first == 0) {
      EXPECT_FALSE(child_processes().empty());
    }
    const auto start = std::chrono::steady_clock::now();
    finishes_within(10, "arok3d_destroy", [d] { arok3d_destroy(d); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(child_processes().empty());
  }
}

// The thread that opens a handle may end before the handle is read: the
// children it started belong to the process, not to that thread.
TEST_F(ApiDecode, HandleOpenedOnAThreadThatExitsStillDecodes) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const Decoded alone = api_decode(native44_, {nullptr, 24, true});
  ASSERT_EQ(alone.status, AROK3D_OK) << alone.error;
  ASSERT_FALSE(alone.samples.empty());
  arok3d_decoder* d = nullptr;
  ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
  arok3d_status opened = AROK3D_OK;
  std::thread loader([&] {
    arok3d_request request;
    arok3d_request_init(&request);
    request.binaural = 1;
    opened = arok3d_open_file(d, native44_.c_str(), &request);
  });
  loader.join();
  ASSERT_EQ(opened, AROK3D_OK) << arok3d_last_error(d);
  // Long enough for a parent-death signal tied to that thread to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::int32_t> samples, pcm(2 * 4096);
  arok3d_status st = AROK3D_OK;
  for (std::size_t frames = 1; st == AROK3D_OK && frames != 0;) {
    st = arok3d_read_int32(d, pcm.data(), 4096, &frames);
    samples.insert(samples.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  }
  EXPECT_EQ(st, AROK3D_OK) << arok3d_last_error(d);
  EXPECT_TRUE(samples == alone.samples);
  arok3d_destroy(d);
}

// A child holds its three standard descriptors and nothing else: not a
// file the host opened without close-on-exec, not a pipe of another child.
TEST_F(ApiDecode, ChildrenHoldOnlyTheirStandardDescriptors) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int host_fd = ::open(native48_.c_str(), O_RDONLY);  // deliberately inheritable
  ASSERT_GE(host_fd, 0);
  arok3d_decoder* d = nullptr;
  ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
  arok3d_request request;
  arok3d_request_init(&request);
  request.binaural = 1;
  ASSERT_EQ(arok3d_open_file(d, native44_.c_str(), &request), AROK3D_OK) << arok3d_last_error(d);
  const std::vector<int> children = child_processes();
  ASSERT_FALSE(children.empty());
  for (int pid : children) {
    std::vector<std::string> fds;
    std::string targets;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      // ffmpeg may still be starting: the loader holds a library it maps
      // for a moment, gone again by the time it is looked at, or not. Those
      // are the child's own, not ours.
      if (ec || (target.find(".so") != std::string::npos && target.rfind("/usr/lib", 0) == 0)) continue;
      fds.push_back(e.path().filename().string());
      targets += fds.back() + " -> " + target + "\n";
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "pid " << pid << "\n" << targets;
  }
  arok3d_destroy(d);
  ::close(host_fd);
}

// Several handles at once on several threads give what each gives alone.
TEST_F(ApiDecode, HandlesOnSeveralThreadsMatchASingleThreadedDecode) {
  struct Job {
    std::string input;
    RequestChange change;
    Decoded alone, threaded;
  };
  std::vector<Job> jobs = {{native48_, {}, {}, {}},
                           {codec_, {}, {}, {}},
                           {legacy_, {"5.1_4H"}, {}, {}},
                           {native48_, {nullptr, 16, true}, {}, {}},
                           {codec_, {nullptr, 24, true}, {}, {}}};
  for (Job& j : jobs) j.alone = api_decode(j.input, j.change, 1000);
  std::vector<std::thread> threads;
  for (Job& j : jobs) threads.emplace_back([&j] { j.threaded = api_decode(j.input, j.change, 777); });
  for (std::thread& t : threads) t.join();
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.input);
    ASSERT_EQ(j.alone.status, AROK3D_OK) << j.alone.error;
    ASSERT_EQ(j.threaded.status, AROK3D_OK) << j.threaded.error;
    EXPECT_FALSE(j.alone.samples.empty());
    EXPECT_TRUE(j.threaded.samples == j.alone.samples);
  }
}

// An input held in memory, read through the callbacks; `fail_after` makes
// reads past that offset fail, `unknown_size` hides the length.
struct MemoryInput {
  std::string bytes;
  std::uint64_t position = 0;
  std::uint64_t fail_after = UINT64_MAX;
  bool unknown_size = false;

  static std::int64_t read(void* user, void* buffer, std::size_t size) {
    auto* m = static_cast<MemoryInput*>(user);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, m->bytes.size() - std::min<std::uint64_t>(m->position, m->bytes.size())));
    if (m->position + n > m->fail_after) return -1;
    std::memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return static_cast<std::int64_t>(n);
  }
  static int seek(void* user, std::uint64_t offset) {
    auto* m = static_cast<MemoryInput*>(user);
    if (offset > m->bytes.size()) return -1;
    m->position = offset;
    return 0;
  }
  static std::int64_t size(void* user) {
    auto* m = static_cast<MemoryInput*>(user);
    return m->unknown_size ? -1 : static_cast<std::int64_t>(m->bytes.size());
  }
  arok3d_io io() { return arok3d_io{&read, &seek, &size, this}; }
};

Decoded api_decode_io(MemoryInput& input, const char* name, const RequestChange& change) {
  Decoded out;
  arok3d_decoder* d = nullptr;
  out.status = arok3d_create(&d);
  if (out.status != AROK3D_OK) return out;
  arok3d_request request;
  arok3d_request_init(&request);
  request.layout = change.layout;
  request.bits = change.bits;
  request.binaural = change.binaural ? 1 : 0;
  const arok3d_io io = input.io();
  out.status = arok3d_open_io(d, &io, name, &request);
  if (out.status == AROK3D_OK) {
    out.info.struct_size = sizeof out.info;
    out.status = arok3d_get_info(d, &out.info);
  }
  std::vector<std::int32_t> pcm(1000 * AROK3D_MAX_CHANNELS);
  while (out.status == AROK3D_OK) {
    std::size_t frames = 0;
    out.status = arok3d_read_int32(d, pcm.data(), 1000, &frames);
    if (out.status != AROK3D_OK || frames == 0) break;
    out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + frames * out.info.channels);
  }
  out.error = arok3d_last_error(d);
  arok3d_destroy(d);
  return out;
}

TEST_F(ApiDecode, CallbackInputEqualsFileInput) {
  struct Case {
    const std::string* input;
    RequestChange change;
  };
  const Case cases[] = {{&native48_, {}}, {&codec_, {}}, {&legacy_, {"5.1_4H"}}, {&codec_, {nullptr, 16, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.input);
    const Decoded file = api_decode(*c.input, c.change);
    ASSERT_EQ(file.status, AROK3D_OK) << file.error;
    MemoryInput memory;
    memory.bytes = test::read_file(*c.input);
    const Decoded io = api_decode_io(memory, "memory input", c.change);
    ASSERT_EQ(io.status, AROK3D_OK) << io.error;
    EXPECT_EQ(io.info.road, file.info.road);
    EXPECT_EQ(io.info.channels, file.info.channels);
    EXPECT_STREQ(io.info.source_layout, file.info.source_layout);
    EXPECT_FALSE(io.samples.empty());
    EXPECT_TRUE(io.samples == file.samples);
  }
}

TEST_F(ApiDecode, CallbackInputFailuresNameTheInput) {
  struct Case {
    const char* name;
    const std::string* input;
    std::uint64_t fail_after;
    bool unknown_size;
    arok3d_status open_status;  // the decoders read the head (and this short stream) at open
  };
  // However the readers above take a failed read (a short header, a broken
  // stream), it is the input that failed.
  const Case cases[] = {
      {"unknown size", &native48_, UINT64_MAX, true, AROK3D_ERROR_IO},
      {"native read error", &native48_, 100000, false, AROK3D_ERROR_IO},
      {"native read error in the header", &native48_, 100, false, AROK3D_ERROR_IO},
      {"codec read error", &codec_, 20000, false, AROK3D_ERROR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInput memory;
    memory.bytes = test::read_file(*c.input);
    memory.fail_after = c.fail_after;
    memory.unknown_size = c.unknown_size;
    const Decoded d = api_decode_io(memory, "stream-under-test", {});
    EXPECT_EQ(d.status, c.open_status) << d.error << " samples " << d.samples.size() << " pos " << memory.position;
    EXPECT_NE(d.error.find("stream-under-test"), std::string::npos) << d.error;
  }
  // Reads that start failing once the input is open (the native road reads
  // its data again while it decodes; the short codec stream is read whole
  // at open).
  for (const std::string* input : {&native48_}) {
    SCOPED_TRACE(*input);
    MemoryInput memory;
    memory.bytes = test::read_file(*input);
    arok3d_decoder* d = nullptr;
    ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
    const arok3d_io io = memory.io();
    ASSERT_EQ(arok3d_open_io(d, &io, "stream-under-test", nullptr), AROK3D_OK) << arok3d_last_error(d);
    memory.fail_after = 0;
    std::vector<std::int32_t> pcm(4096 * AROK3D_MAX_CHANNELS);
    arok3d_status status = AROK3D_OK;
    for (std::size_t frames = 1; status == AROK3D_OK && frames != 0;)
      status = arok3d_read_int32(d, pcm.data(), 4096, &frames);
    EXPECT_EQ(status, AROK3D_ERROR_IO) << arok3d_last_error(d);
    EXPECT_NE(std::string(arok3d_last_error(d)).find("stream-under-test"), std::string::npos) << arok3d_last_error(d);
    arok3d_destroy(d);
  }
  // Missing callbacks are refused before anything is read.
  arok3d_decoder* h = nullptr;
  ASSERT_EQ(arok3d_create(&h), AROK3D_OK);
  MemoryInput memory;
  arok3d_io io = memory.io();
  io.seek = nullptr;
  EXPECT_EQ(arok3d_open_io(h, &io, "x", nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_open_io(h, nullptr, "x", nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  arok3d_destroy(h);
}

// Inputs and requests the library refuses: the status, and a message that
// names the input and the cause.
TEST_F(ApiDecode, RefusedInputsAndRequestsSayWhy) {
  const std::string garbage = dir_->file("garbage.wav");
  ASSERT_TRUE(test::write_file(garbage, std::string(5000, '\x5a')));
  const std::string missing = dir_->file("missing.wav");
  struct Case {
    const char* name;
    std::string path;
    RequestChange change;
    arok3d_status status;
    std::vector<std::string> words;  // each appears in the message
  };
  const Case cases[] = {
      {"missing", missing, {}, AROK3D_ERROR_IO, {missing, "No such file"}},
      {"folder", dir_->path().string(), {}, AROK3D_ERROR_IO, {dir_->path().string(), "not a regular file"}},
      {"garbage", garbage, {}, AROK3D_ERROR_INVALID_INPUT, {garbage}},
      {"bits", native48_, {nullptr, 20}, AROK3D_ERROR_INVALID_ARGUMENT, {native48_, "bits"}},
      {"room", native48_, {nullptr, 24, true, 9}, AROK3D_ERROR_INVALID_ARGUMENT, {"room_preset"}},
      {"headroom", native48_, {nullptr, 24, false, 0, 30.0}, AROK3D_ERROR_INVALID_ARGUMENT, {"headroom_db"}},
      {"negative headroom", native48_, {nullptr, 24, false, 0, -1.0}, AROK3D_ERROR_INVALID_ARGUMENT, {"headroom_db"}},
      {"nan headroom",
       native48_,
       {nullptr, 24, false, 0, std::nan("")},
       AROK3D_ERROR_INVALID_ARGUMENT,
       {"headroom_db"}},
      {"layout name", native48_, {"9.9_9Q"}, AROK3D_ERROR_INVALID_ARGUMENT, {"layout"}},
      {"codec remap", codec_, {"7.1_4H"}, AROK3D_ERROR_UNSUPPORTED, {codec_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = api_decode(c.path, c.change);
    EXPECT_EQ(d.status, c.status) << d.error;
    EXPECT_TRUE(d.samples.empty());
    for (const std::string& w : c.words) EXPECT_NE(d.error.find(w), std::string::npos) << d.error;
  }
}

TEST_F(ApiDecode, CallsOutOfOrderAndNullArguments) {
  arok3d_decoder* d = nullptr;
  ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
  std::int32_t pcm[64];
  std::size_t frames = 99;
  arok3d_stream_info info{};
  info.struct_size = sizeof info;
  arok3d_channel_info ch{};
  ch.struct_size = sizeof ch;

  // Before open.
  EXPECT_EQ(arok3d_read_int32(d, pcm, 1, &frames), AROK3D_ERROR_STATE);
  EXPECT_EQ(frames, 0u);
  EXPECT_NE(std::string(arok3d_last_error(d)).find("no input is open"), std::string::npos);
  EXPECT_EQ(arok3d_get_info(d, &info), AROK3D_ERROR_STATE);
  EXPECT_EQ(arok3d_get_channel(d, 0, &ch), AROK3D_ERROR_STATE);

  // NULL arguments.
  EXPECT_EQ(arok3d_create(nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_open_file(nullptr, native48_.c_str(), nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_open_file(d, nullptr, nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(arok3d_last_error(d)).find("path is NULL"), std::string::npos);
  EXPECT_EQ(arok3d_read_int32(nullptr, pcm, 1, &frames), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_get_info(nullptr, &info), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(arok3d_last_error(nullptr), "");
  EXPECT_EQ(arok3d_clipped_samples(nullptr), 0u);
  arok3d_destroy(nullptr);
  arok3d_request bad;
  arok3d_request_init(&bad);
  bad.struct_size = 4;
  EXPECT_EQ(arok3d_open_file(d, native48_.c_str(), &bad), AROK3D_ERROR_INVALID_ARGUMENT);

  // A refused request leaves the handle unopened: it may still open.
  ASSERT_EQ(arok3d_open_file(d, native48_.c_str(), nullptr), AROK3D_OK) << arok3d_last_error(d);
  EXPECT_EQ(arok3d_open_file(d, native48_.c_str(), nullptr), AROK3D_ERROR_STATE);
  EXPECT_NE(std::string(arok3d_last_error(d)).find("already opened"), std::string::npos);
  EXPECT_EQ(arok3d_read_int32(d, pcm, 1, nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_read_int32(d, nullptr, 1, &frames), AROK3D_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arok3d_get_info(d, nullptr), AROK3D_ERROR_INVALID_ARGUMENT);
  arok3d_stream_info small{};
  EXPECT_EQ(arok3d_get_info(d, &small), AROK3D_ERROR_INVALID_ARGUMENT);  // struct_size unset
  ASSERT_EQ(arok3d_get_info(d, &info), AROK3D_OK);
  EXPECT_EQ(arok3d_get_channel(d, info.channels, &ch), AROK3D_ERROR_INVALID_ARGUMENT);

  // Reading to the end, then once more: still the end.
  std::vector<std::int32_t> all(4096 * info.channels);
  std::uint64_t total = 0;
  for (;;) {
    ASSERT_EQ(arok3d_read_int32(d, all.data(), 4096, &frames), AROK3D_OK) << arok3d_last_error(d);
    if (frames == 0) break;
    total += frames;
  }
  EXPECT_EQ(total, info.frames);
  EXPECT_EQ(arok3d_read_int32(d, all.data(), 4096, &frames), AROK3D_OK);
  EXPECT_EQ(frames, 0u);
  arok3d_destroy(d);

  // After a failed open only the message is left.
  ASSERT_EQ(arok3d_create(&d), AROK3D_OK);
  const std::string missing = dir_->file("nothing-here.wav");
  EXPECT_EQ(arok3d_open_file(d, missing.c_str(), nullptr), AROK3D_ERROR_IO);
  EXPECT_EQ(arok3d_read_int32(d, pcm, 1, &frames), AROK3D_ERROR_IO);
  EXPECT_EQ(arok3d_open_file(d, native48_.c_str(), nullptr), AROK3D_ERROR_STATE);
  arok3d_destroy(d);
}

TEST_F(ApiDecode, VersionAndStatusTexts) {
  EXPECT_STREQ(arok3d_version(), AROK3D_VERSION_STRING);
  EXPECT_EQ(arok3d_version_number(),
            (std::uint32_t{AROK3D_VERSION_MAJOR} << 16) | (AROK3D_VERSION_MINOR << 8) | AROK3D_VERSION_PATCH);
  // Every status has its own text.
  std::vector<std::string> texts;
  for (int s = AROK3D_OK; s <= AROK3D_ERROR_OUT_OF_MEMORY; ++s) {
    const std::string t = arok3d_status_text(static_cast<arok3d_status>(s));
    EXPECT_FALSE(t.empty());
    for (const std::string& other : texts) EXPECT_NE(t, other);
    texts.push_back(t);
  }
  EXPECT_STREQ(arok3d_status_text(AROK3D_OK), "ok");
  EXPECT_STREQ(arok3d_status_text(AROK3D_ERROR_INVALID_INPUT), "invalid input");
}

}  // namespace
}  // namespace arok
