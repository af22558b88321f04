#include "io/output_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "base/le_bytes.h"
#include "io/background_writer.h"
#include "io/fd_io.h"
#include "io/file_saver.h"
#include "io/output_files.h"
#include "io/pcm_finishing.h"
#include "io/temp_file.h"
#include "io/tool_bridge.h"
#include "io/tool_pipe.h"

namespace arok {

namespace {

constexpr int kExitDecode = 3;
constexpr int kExitOutput = 4;
constexpr std::uint32_t kBinauralRate = 48000;
// Pieces in which spooled or resampled PCM is read back.
constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
// Finished frames handed to the files' writing threads at a time.
constexpr std::size_t kBatchBytes = std::size_t{1} << 18;

std::string format_prefix(const std::string& format) {
  if (format == "flac") return "FLAC";
  if (format == "w64") return "W64";
  return "WAV";
}

// The file ffmpeg writes a FLAC into: its standard output's own file,
// opened again (seekable) through the descriptor it inherited.
constexpr const char* kChildOutputFile = "/proc/self/fd/1";

// The WAV header ffmpeg reads from its pipe: the same header the one-shot
// writers put in a temporary file, without the trailing LIST chunk (the
// tags travel as -metadata arguments, as they always have).
std::vector<std::uint8_t> pipe_wav_header(std::uint32_t rate, std::uint32_t channels, unsigned bits,
                                          std::uint64_t frames, std::uint32_t mask) {
  const std::uint64_t bytes = frames * channels * (bits / 8);
  return build_pcm_header(choose_pcm_container(bytes, false), rate, static_cast<std::uint16_t>(channels), bits, bytes,
                          mask);
}

// One output file: a PCM writer, or an ffmpeg FLAC encode fed through a pipe.
class Sink {
 public:
  bool open(const std::string& final_path, const std::string& format, std::uint32_t rate, std::uint32_t channels,
            unsigned bits, std::uint64_t frames, bool exact, std::uint32_t mask, const OutputMetadata& metadata,
            bool background, std::string& error) {
    std::string path;
    // Standard output is written as it comes: nothing to stage.
    writer_.to_standard_output = final_path == kStandardOutputPath;
    if (writer_.to_standard_output && format == "flac") {
      error = "FLAC cannot be written to standard output";
      return false;
    }
    if (!writer_.to_standard_output && !stage_output(final_path, path, error)) return false;
    path_ = path;
    flac_ = format == "flac";
    if (flac_) {
      // ffmpeg never opens the staged file by name: it gets the descriptor
      // that created it as its standard output, and opens that descriptor's
      // own file through /proc (a pipe: output could not go back to fill in
      // the stream's length and checksum, and this ffmpeg has no fd:).
      const int out_fd = output_descriptor(path, true);
      if (out_fd < 0) {
        error = "cannot open output file " + final_path + ": " + std::strerror(errno);
        return false;
      }
      // Only our own pipe is read, as a WAV; the muxer is named so that the
      // file is FLAC whatever its name says.
      std::vector<std::string> args = {"-y",  "-v", "error", "-protocol_whitelist", "pipe", "-ignore_length", "1", "-f",
                                       "wav", "-i", "pipe:0"};
      for (std::string& a : flac_output_arguments(kChildOutputFile, metadata, channels, mask))
        args.push_back(std::move(a));
      pipe_.output_to(out_fd);
      const bool started = pipe_.start("ffmpeg", args, true, false, error);
      ::close(out_fd);
      if (!started) return false;
      const std::vector<std::uint8_t> header = pipe_wav_header(rate, channels, bits, frames, mask);
      if (!pipe_.write(header.data(), header.size())) return flac_failed(error);
      return true;
    }
    writer_.metadata = metadata;
    if (!writer_.to_standard_output) writer_.display_path = final_path;
    writer_.exact_length = exact;
    if (!writer_.open_with_bits(path, rate, static_cast<std::uint16_t>(channels), frames, bits, error, mask,
                                format == "w64"))
      return false;
    if (background) appender_ = std::make_unique<BackgroundAppender>(writer_);
    return true;
  }

  // `buffer` may be swapped for another (empty) one.
  bool write(std::vector<std::uint8_t>& buffer, std::size_t size, std::string& error) {
    if (appender_) return appender_->submit(buffer, 0, size, error);
    return append(buffer.data(), size, error);
  }

  // Writes in place, on the calling thread (for a sink opened without a
  // background writer).
  bool append(const std::uint8_t* data, std::size_t size, std::string& error) {
    if (flac_) return pipe_.write(data, size) || flac_failed(error);
    return writer_.append(data, size, error);
  }

  bool finish(std::string& error) {
    if (flac_) {
      pipe_.close_stdin();
      if (pipe_.wait() != 0) return flac_failed(error);
      return true;
    }
    if (appender_ && !appender_->drain(error)) return false;
    appender_.reset();
    return writer_.finish(error);
  }

  // The first half of abort(), for every sink before any writing thread
  // is joined: an encoder is killed, so that a thread blocked writing into
  // it is released.
  void stop() {
    if (flac_) pipe_.terminate();
  }

  void abort() {
    if (flac_) {
      pipe_.terminate();
      pipe_.wait();
      return;
    }
    appender_.reset();  // writes what is still queued
    writer_.abandon();
  }

  // The caller's error prefix names the file: the writer's texts leave it out.
  void name_in_caller_prefix() { writer_.name_in_errors = false; }
  // Before open: the file is made durable as it is written (not a FLAC,
  // which ffmpeg writes).
  void flush_with(DiskFlusher* flusher) { writer_.flusher = flusher; }
  // The file may be rewritten in place once written: its bytes stay in the
  // cache rather than going to disk twice, until resume_writeback() says
  // that it will not be.
  void keep_for_rewrite() { writer_.early_writeback = false; }
  void resume_writeback() { writer_.early_writeback = true; }

  bool rf64() const { return writer_.is_rf64(); }
  bool w64() const { return writer_.is_w64(); }

  // Whether the PCM written so far can be read back and rewritten in place:
  // a PCM file, not a FLAC encode and not a device or pipe.
  bool rewritable() const { return !flac_ && writer_.is_open() && !writer_.is_streaming(); }
  // Everything appended so far reaches the file; nothing may be appended
  // while another descriptor rewrites it.
  bool settle(std::string& error) {
    if (appender_ && !appender_->drain(error)) return false;
    return writer_.flush(error);
  }
  const std::string& path() const { return path_; }
  std::uint64_t data_offset() const { return writer_.data_offset(); }
  std::uint64_t data_bytes() const { return writer_.written_bytes(); }

 private:
  bool flac_failed(std::string& error) {
    pipe_.wait();
    const std::string line = pipe_.last_error_line();
    error = "ffmpeg failed to encode FLAC";
    if (!line.empty()) error += ": " + line;
    return false;
  }

  bool flac_ = false;
  std::string path_;
  PcmFileWriter writer_;
  std::unique_ptr<BackgroundAppender> appender_;
  ToolPipe pipe_;
};

inline std::int32_t load_sample(const std::uint8_t* p, unsigned bytes) { return load_pcm_sample(p, bytes); }

}  // namespace

namespace {

// One 16-bit sample, held at full scale (and counted when it had to be).
inline void store_pcm16(std::int32_t v, std::uint8_t* out, std::uint64_t& clipped) {
  if (v > 32767) {
    v = 32767;
    ++clipped;
  } else if (v < -32768) {
    v = -32768;
    ++clipped;
  }
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  out[0] = static_cast<std::uint8_t>(u);
  out[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

void convert_pcm24_to_pcm16(const std::uint8_t* in, std::size_t samples, std::uint8_t* out, std::uint64_t& clipped) {
  for (std::size_t i = 0; i < samples; ++i) {
    store_pcm16(load_sample(in + 3 * i, 3) / 256, out + 2 * i, clipped);
  }
}

void Tpdf16Dither::convert(const std::uint8_t* in, std::size_t samples, std::uint8_t* out, std::uint64_t& clipped) {
  std::uint64_t x = state_;
  for (std::size_t i = 0; i < samples; ++i) {
    // xorshift64*: cheap, and its low 16 bits are two independent bytes.
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t r = (x * 0x2545F4914F6CDD1Dull) >> 32;
    // The sum of two uniform bytes, centred: triangular over -255..255,
    // i.e. +-1 LSB at 16 bits in 24-bit steps.
    const std::int32_t d = static_cast<std::int32_t>(r & 0xFF) + static_cast<std::int32_t>((r >> 8) & 0xFF) - 255;
    // Rounded to nearest (>> is arithmetic for negative values).
    store_pcm16((load_sample(in + 3 * i, 3) + d + 128) >> 8, out + 2 * i, clipped);
  }
  state_ = x;
}

void convert_pcm24_to_float(const std::uint8_t* in, std::size_t samples, std::uint8_t* out) {
  for (std::size_t i = 0; i < samples; ++i) {
    const float f = static_cast<float>(load_sample(in + 3 * i, 3)) * (1.0f / 8388608.0f);
    std::memcpy(out + 4 * i, &f, 4);  // little-endian host
  }
}

enum class TailConvert { none, dither16, float32 };

struct OutputChain::State {
  OutputChainSettings s;
  Tpdf16Dither dither;
  // The last step before the files, from 24-bit samples.
  TailConvert tail_convert = TailConvert::none;
  std::vector<std::uint8_t> tail_buffer;
  OutputChainReport report;
  unsigned work_bytes = 3;     // bytes per sample after the input conversion
  std::size_t in_frame = 0;    // bytes per frame fed in
  std::size_t work_frame = 0;  // after the input conversion
  std::uint64_t lead = 0;
  std::uint64_t keep = 0;

  // Restore-LFE: the decision, and either a spool replayed through the
  // stages after it, or (when those stages leave the channels as they are)
  // the written files rewritten in place.
  bool spooling = false;
  bool lfe_in_place = false;
  std::uint32_t lfe_channel = 0;  // in decode order
  LfeRestorer lfe;
  std::FILE* spool = nullptr;

  // Resampling through ffmpeg; the stages after it run on `reader`.
  bool resampling = false;
  ToolPipe resampler;
  std::thread reader;
  std::atomic<bool> reader_failed{false};
  std::string reader_error;
  std::uint64_t resample_clipped = 0;  // counted on the reader thread

  // Binaural rendering.
  std::unique_ptr<BinauralRenderer> renderer;
  std::vector<std::uint8_t> binaural_in;  // frames waiting for a full block
  std::size_t binaural_pending = 0;       // bytes of binaural_in in use
  std::vector<std::uint8_t> stereo;
  unsigned render_bytes = 3;  // bytes per sample into the renderer

  // Tail: reorder and sinks. The flusher outlives the files it follows.
  std::uint32_t final_channels = 0;
  unsigned final_bytes = 3;
  DiskFlusher flusher;
  Sink main;
  std::vector<std::unique_ptr<Sink>> tracks;
  std::vector<std::string> track_paths;
  // With mono tracks, one thread writes the main file and the tracks;
  // `column` is that thread's own.
  std::unique_ptr<BackgroundAppender> track_writer;
  std::vector<std::uint8_t> column;
  std::vector<std::uint8_t> converted;      // input conversion scratch
  std::vector<std::uint8_t> post_resample;  // after-resample conversion scratch
  std::vector<std::uint8_t> out;            // frames gathered for the files
  std::size_t batch_bytes = 0;              // whole frames, about kBatchBytes
  std::size_t batch_fill = 0;               // bytes of `out` in use

  bool opened = false;
  bool finished = false;

  ~State() {
    if (spool != nullptr) std::fclose(spool);
  }
};

OutputChain::OutputChain() = default;

OutputChain::~OutputChain() {
  if (state_ && state_->opened && !state_->finished) abort();
}

const OutputChainReport& OutputChain::report() const {
  static const OutputChainReport empty;
  return state_ ? state_->report : empty;
}

namespace {

// Output position j of each frame takes sample p[j] of the same frame. The
// sample size is a template argument so that each copy is a plain move of
// two or three bytes rather than a call.
template <std::size_t B>
void reorder_frames(const std::uint8_t* src, std::size_t frames, const std::vector<std::uint32_t>& p,
                    std::uint8_t* dst) {
  const std::size_t channels = p.size();
  for (std::size_t f = 0; f < frames; ++f, src += channels * B, dst += channels * B)
    for (std::size_t j = 0; j < channels; ++j) std::memcpy(dst + j * B, src + std::size_t{p[j]} * B, B);
}

// Every channel of `frames` frames into a column of its own (channel c at
// dst + c * stride), in one pass over the frames. Three-byte samples move as
// four-byte words whose extra byte is the next sample's, read from the
// frames and overwritten in the column by that sample; the last frame,
// whose words would reach past the frames and the columns, moves three
// bytes at a time.
template <std::size_t B>
void split_channels(const std::uint8_t* src, std::size_t frames, std::size_t channels, std::uint8_t* dst,
                    std::size_t stride) {
  if (frames == 0) return;
  const std::size_t frame = channels * B;
  for (std::size_t f = 0; f + 1 < frames; ++f, src += frame) {
    std::uint8_t* out = dst + f * B;
    for (std::size_t c = 0; c < channels; ++c, out += stride) {
      if constexpr (B == 3) {
        std::uint32_t word;
        std::memcpy(&word, src + c * 3, 4);
        std::memcpy(out, &word, 4);
      } else {
        std::memcpy(out, src + c * B, B);
      }
    }
  }
  std::uint8_t* out = dst + (frames - 1) * B;
  for (std::size_t c = 0; c < channels; ++c, out += stride) std::memcpy(out, src + c * B, B);
}

// Output position j of `frames` frames takes sample p[j] of the same
// frame, or the frames are copied as they are when there is no reorder.
void place_frames(const OutputChain::State& st, const std::uint8_t* src, std::size_t frames, std::uint8_t* dst) {
  const std::size_t frame = std::size_t{st.final_channels} * st.final_bytes;
  if (st.s.permutation.empty()) {
    std::memcpy(dst, src, frames * frame);
  } else {
    (st.final_bytes == 4   ? reorder_frames<4>
     : st.final_bytes == 3 ? reorder_frames<3>
                           : reorder_frames<2>)(src, frames, st.s.permutation, dst);
  }
}

// Hands the gathered frames to the writing thread: the main file's, or with
// mono tracks the one thread that writes the main file and then separates
// the channels into the tracks, so that the decoding thread copies nothing
// for them.
bool flush_batch(OutputChain::State& st, std::string& error) {
  if (st.batch_fill == 0) return true;
  const std::size_t size = st.batch_fill;
  st.batch_fill = 0;
  // The error text comes with the file's name from the writing thread.
  if (st.track_writer) return st.track_writer->submit(st.out, 0, size, error);
  if (!st.main.write(st.out, size, error)) {
    error = format_prefix(st.s.format) + ": " + error;
    return false;
  }
  return true;
}

// The tail: WAVE reorder, then the main file and the mono tracks. `block`
// holds whole frames of the final channel count and bytes per sample. The
// files get the frames in batches: a handoff to a writing thread costs two
// thread wake-ups, far more than a decoded block's copying.
bool tail(OutputChain::State& st, const std::uint8_t* block, std::size_t size, std::string& error) {
  if (size == 0) return true;
  if (st.tail_convert != TailConvert::none) {
    const std::size_t samples = size / 3;
    st.tail_buffer.resize(samples * st.final_bytes);
    if (st.tail_convert == TailConvert::float32) {
      convert_pcm24_to_float(block, samples, st.tail_buffer.data());
    } else {
      st.dither.convert(block, samples, st.tail_buffer.data(), st.report.clips.output);
    }
    block = st.tail_buffer.data();
    size = st.tail_buffer.size();
  }
  if (st.s.observer != nullptr) st.s.observer->add(block, size / (std::size_t{st.final_channels} * st.final_bytes));
  const std::size_t frame = std::size_t{st.final_channels} * st.final_bytes;
  if (st.s.block_sink) {
    st.out.resize(size);
    place_frames(st, block, size / frame, st.out.data());
    return st.s.block_sink(st.out.data(), size, error);
  }
  while (size > 0) {
    // A buffer handed to a writer comes back empty (or as a recycled one).
    if (st.out.size() != st.batch_bytes) st.out.resize(st.batch_bytes);
    const std::size_t n = std::min(size, st.batch_bytes - st.batch_fill);
    place_frames(st, block, n / frame, st.out.data() + st.batch_fill);
    st.batch_fill += n;
    block += n;
    size -= n;
    if (st.batch_fill == st.batch_bytes && !flush_batch(st, error)) return false;
  }
  return true;
}

bool render_pending(OutputChain::State& st, std::string& error) {
  if (st.binaural_pending == 0) return true;
  const std::span<const std::uint8_t> in(st.binaural_in.data(), st.binaural_pending);
  st.binaural_pending = 0;
  if (!render_binaural_block(st.renderer.get(), in, st.stereo, error)) {
    error = "Binaural: " + error;
    return false;
  }
  return tail(st, st.stereo.data(), st.stereo.size(), error);
}

// Binaural rendering in blocks of exactly binaural_block frames (the last
// one shorter), however the input arrives.
bool binaural(OutputChain::State& st, const std::uint8_t* data, std::size_t size, std::string& error) {
  const std::size_t block_bytes = st.binaural_in.size();
  while (size > 0) {
    const std::size_t n = std::min(size, block_bytes - st.binaural_pending);
    std::memcpy(st.binaural_in.data() + st.binaural_pending, data, n);
    st.binaural_pending += n;
    data += n;
    size -= n;
    if (st.binaural_pending == block_bytes && !render_pending(st, error)) return false;
  }
  return true;
}

// After the resampler: 24-bit PCM at 48 kHz, brought to the output depth.
bool after_resample(OutputChain::State& st, const std::uint8_t* data, std::size_t size, std::string& error) {
  if (st.render_bytes == 2) {
    const std::size_t samples = size / 3;
    st.post_resample.resize(samples * 2);
    convert_pcm24_to_pcm16(data, samples, st.post_resample.data(), st.resample_clipped);
    return binaural(st, st.post_resample.data(), st.post_resample.size(), error);
  }
  return binaural(st, data, size, error);
}

// Everything after restore-LFE.
bool downstream(OutputChain::State& st, std::span<std::uint8_t> block, std::string& error) {
  if (!st.s.binaural) return tail(st, block.data(), block.size(), error);
  if (st.resampling) {
    if (st.reader_failed.load()) {
      error = "Binaural: resampling stopped";
      return false;
    }
    if (!st.resampler.write(block.data(), block.size())) {
      error = "Binaural: ffmpeg failed to resample PCM to 48000 Hz";
      return false;
    }
    return true;
  }
  return binaural(st, block.data(), block.size(), error);
}

// Reads the resampler's output for as long as it produces any.
void read_resampled(OutputChain::State& st) {
  const std::size_t frame = std::size_t{st.s.channels} * 3;
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(kPieceBytes / frame * frame + frame);
    std::size_t have = 0;
    for (;;) {
      const long n = st.resampler.read(piece.data() + have, piece.size() - have);
      if (n < 0) {
        st.reader_error = "Binaural: ffmpeg failed to resample PCM to 48000 Hz";
        break;
      }
      if (n == 0) {
        if (have % frame != 0) st.reader_error = "Binaural: binaural resample produced incomplete frames";
        else if (have != 0 && !after_resample(st, piece.data(), have, st.reader_error)) {
        }
        break;
      }
      have += static_cast<std::size_t>(n);
      const std::size_t whole = have / frame * frame;
      if (whole == 0) continue;
      if (!after_resample(st, piece.data(), whole, st.reader_error)) break;
      std::memmove(piece.data(), piece.data() + whole, have - whole);
      have -= whole;
    }
  } catch (const std::bad_alloc&) {
    st.reader_error = "out of memory while rendering binaural audio";
  }
  if (!st.reader_error.empty()) {
    st.reader_failed.store(true);
    // The decoder may be blocked writing into ffmpeg: stopping ffmpeg
    // releases it.
    st.resampler.terminate();
  }
}

// The written files can take the synthesized LFE afterwards when every
// stage after restore-LFE only moves samples: no binaural rendering (it
// mixes the LFE into both ears), a reorder that keeps every channel once,
// and PCM files that can be read back (not FLAC, not a device or pipe).
bool lfe_rewritable_in_place(const OutputChain::State& st) {
  // The files hold converted samples, not the ones restore-LFE works on.
  if (st.s.binaural || st.tail_convert != TailConvert::none || !st.main.rewritable()) return false;
  for (const auto& t : st.tracks)
    if (!t->rewritable()) return false;
  if (!st.s.permutation.empty()) {
    std::vector<bool> seen(st.final_channels, false);
    for (std::uint32_t p : st.s.permutation) {
      if (seen[p]) return false;
      seen[p] = true;
    }
  }
  return true;
}

// The written stream: its rate, its length (an estimate when resampling)
// and the binaural renderer.
struct Written {
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  bool exact = true;
};

bool plan_binaural(OutputChain::State& st, Written& w, std::string& error) {
  const OutputChainSettings& s = st.s;
  st.resampling = s.sample_rate != kBinauralRate;
  st.render_bytes = st.work_bytes;
  if (st.resampling) {
    // The resampled length is known only at its end; the estimate picks
    // the container and the rendering block, the files get the true sizes.
    w.frames = s.keep_frames == kKeepToEnd ? 0 : (s.keep_frames * kBinauralRate + s.sample_rate - 1) / s.sample_rate;
    w.exact = false;
    w.rate = kBinauralRate;
    st.report.resampled = true;
  }
  const std::uint64_t block =
      std::max<std::uint64_t>(1, s.keep_frames == kKeepToEnd ? s.binaural_block : std::min(w.frames, s.binaural_block));
  std::vector<std::uint32_t> ids(s.channel_ids.begin(), s.channel_ids.begin() + s.channels);
  if (!create_binaural_renderer(st.renderer, static_cast<int>(st.render_bytes * 8), kBinauralRate, s.channels,
                                std::span<const std::uint32_t>(ids), s.room_preset, s.hrtf_preset, block, error)) {
    error = "Binaural: " + error;
    return false;
  }
  st.report.binaural_unrendered = st.renderer->info().unrendered_channels;
  st.binaural_in.resize(block * s.channels * st.render_bytes);
  st.final_channels = 2;
  st.final_bytes = st.render_bytes;
  if (s.output_bits == 32) {
    // The renderer writes float itself, unclamped.
    st.renderer->set_float_output(true);
    st.tail_convert = TailConvert::none;
    st.final_bytes = 4;
  }
  return true;
}

// Everything decided before a file is created: the frame sizes, the LFE
// filter, the binaural renderer, and the checks of the settings.
bool plan_chain(OutputChain::State& st, Written& w, std::string& error) {
  const OutputChainSettings& s = st.s;
  // Float blocks fed in go to the files as they are; 24-bit ones are
  // converted last.
  if (s.output_bits == 32 && s.input_bits == 24) {
    st.tail_convert = TailConvert::float32;
  } else if (s.dither && s.output_bits == 16 && s.input_bits == 24) {
    st.tail_convert = TailConvert::dither16;
  }
  // Float input has no integer stages: no low bits to clear, no LFE
  // synthesis, no binaural rendering (those take the 24-bit samples).
  const bool float_in = s.input_bits == 32;
  if (s.channels == 0 || s.sample_rate == 0 || (s.input_bits != 24 && s.input_bits != 16 && !float_in) ||
      (s.output_bits != 24 && s.output_bits != 16 && s.output_bits != 32) ||
      (s.output_bits == 32 && s.input_bits == 16) || (float_in && s.output_bits != 32) ||
      (float_in && (s.clear_lsb != 0 || s.restore_lfe || s.binaural)) || s.channel_ids.size() < s.channels) {
    error = format_prefix(s.format) + ": invalid channels or sample_rate";
    return false;
  }
  if (s.output_bits == 32 && s.format == "flac") {
    error = "FLAC: 32-bit float cannot be stored in FLAC; use --output-format wav or w64 for --output-bits f32";
    return false;
  }
  st.in_frame = std::size_t{s.channels} * (s.input_bits / 8);
  // The decoders produce their output depth themselves; a 24-bit block for a
  // 16-bit output is converted on the way in, as they would have done.
  // Conversions at the tail leave the stages their 24-bit samples.
  st.work_bytes = st.tail_convert != TailConvert::none ? 3 : s.output_bits / 8;  // float in: 4
  st.work_frame = std::size_t{s.channels} * st.work_bytes;
  st.lead = s.lead_frames;
  st.keep = s.keep_frames;

  std::vector<SpeakerChannel> order(s.channels);
  for (std::uint32_t c = 0; c < s.channels; ++c) order[c] = static_cast<SpeakerChannel>(s.channel_ids[c]);
  if (s.restore_lfe) {
    // The restore-LFE texts carry their own "restore-lfe: ".
    if (!st.lfe.configure(st.work_bytes * 8, s.sample_rate, s.channels, order, error)) return false;
    for (std::uint32_t c = 0; c < s.channels; ++c)
      if (order[c] == LFE) st.lfe_channel = c;
  }

  // An input of open length: the files start from no estimate and get their
  // true sizes when they are finished.
  const bool open_length = s.keep_frames == kKeepToEnd;
  w.rate = s.sample_rate;
  w.frames = open_length ? 0 : s.keep_frames;
  w.exact = !open_length;
  st.final_channels = s.channels;
  st.final_bytes = st.work_bytes;
  if (s.binaural && !plan_binaural(st, w, error)) return false;
  if (st.tail_convert == TailConvert::float32) st.final_bytes = 4;
  if (st.tail_convert == TailConvert::dither16) st.final_bytes = 2;
  if (!s.permutation.empty()) {
    bool ok = s.permutation.size() == st.final_channels;
    for (std::uint32_t p : s.permutation) ok = ok && p < st.final_channels;
    if (!ok) {
      error = "wav-standard: PCM remap failed";
      return false;
    }
  }
  if (s.block_sink && s.mono_tracks) {
    error = "output: mono tracks need files";
    return false;
  }
  if (s.mono_tracks && s.track_names.size() < st.final_channels) {
    error = format_prefix(s.format) + ": mono track names missing";
    return false;
  }
  const std::size_t final_frame = std::size_t{st.final_channels} * st.final_bytes;
  st.batch_bytes = std::max<std::size_t>(1, kBatchBytes / final_frame) * final_frame;
  st.report.sample_rate = w.rate;
  st.report.channels = st.final_channels;
  st.report.bits = st.final_bytes * 8;
  if (s.observer != nullptr) {
    std::vector<std::uint32_t> ids(s.channel_ids.begin(), s.channel_ids.begin() + s.channels);
    if (s.binaural) ids = {FL, FR};
    if (!s.observer->start(w.rate, ids, st.final_bytes, error)) return false;
  }
  return true;
}

// The main file, then the mono tracks with the thread that writes them.
bool open_files(OutputChain::State& st, const Written& w, std::string& error) {
  const OutputChainSettings& s = st.s;
  const unsigned bits = st.final_bytes * 8;
  st.main.flush_with(&st.flusher);
  if (!s.block_sink && !st.main.open(s.output_path, s.format, w.rate, st.final_channels, bits, w.frames, w.exact,
                                     s.wave_mask, s.metadata, !s.mono_tracks, error)) {
    error = format_prefix(s.format) + ": " + error;
    return false;
  }
  if (!s.mono_tracks) return true;
  const std::string extension = s.format == "flac" ? ".flac" : s.format == "w64" ? ".w64" : ".wav";
  for (std::uint32_t c = 0; c < st.final_channels; ++c) {
    const std::string path = mono_track_path(s.output_path, s.track_names[c], extension);
    OutputMetadata meta;
    meta.comment = s.metadata.comment;
    meta.keywords = s.track_names[c];
    st.tracks.push_back(std::make_unique<Sink>());
    st.tracks.back()->name_in_caller_prefix();
    st.tracks.back()->flush_with(&st.flusher);
    st.track_paths.push_back(path);
    if (!st.tracks.back()->open(path, s.format, w.rate, 1, bits, w.frames, w.exact, 0, meta, false, error)) {
      error = format_prefix(s.format) + " mono " + path + ": " + error;
      return false;
    }
  }
  st.track_writer =
      std::make_unique<BackgroundAppender>([&st](const std::uint8_t* data, std::size_t size, std::string& error) {
        if (!st.main.append(data, size, error)) {
          error = format_prefix(st.s.format) + ": " + error;
          return false;
        }
        const std::size_t channels = st.tracks.size();
        const std::size_t frames = size / (channels * st.final_bytes);
        const std::size_t column = frames * st.final_bytes;
        if (st.column.size() < channels * column) st.column.resize(channels * column);
        (st.final_bytes == 4   ? split_channels<4>
         : st.final_bytes == 3 ? split_channels<3>
                               : split_channels<2>)(data, frames, channels, st.column.data(), column);
        for (std::size_t c = 0; c < channels; ++c) {
          if (!st.tracks[c]->append(st.column.data() + c * column, column, error)) {
            error = format_prefix(st.s.format) + " mono " + st.track_paths[c] + ": " + error;
            return false;
          }
        }
        return true;
      });
  return true;
}

// Restore-LFE on the written files where they allow it, else through a
// spool.
bool open_lfe_spool(OutputChain::State& st, std::string& error) {
  if (lfe_rewritable_in_place(st)) {
    st.lfe_in_place = true;
    st.main.keep_for_rewrite();
    for (auto& t : st.tracks) t->keep_for_rewrite();
    return true;
  }
  // Anonymous: nothing of it outlives the process, however it ends.
  const int fd = open_anonymous_file(error);
  if (fd < 0) {
    error = "restore-lfe: " + error;
    return false;
  }
  st.spool = ::fdopen(fd, "w+b");
  if (st.spool == nullptr) {
    ::close(fd);
    error = "restore-lfe: cannot open a temporary file";
    return false;
  }
  st.spooling = true;
  return true;
}

// ffmpeg's resampler to 48 kHz, and the thread that takes its output on.
bool start_resampler(OutputChain::State& st, std::string& error) {
  const OutputChainSettings& s = st.s;
  const std::vector<std::string> args = {"-v",
                                         "error",
                                         "-protocol_whitelist",
                                         "pipe",
                                         "-f",
                                         st.work_bytes == 3 ? "s24le" : "s16le",
                                         "-ar",
                                         std::to_string(s.sample_rate),
                                         "-ac",
                                         std::to_string(s.channels),
                                         "-i",
                                         "pipe:0",
                                         "-ar",
                                         std::to_string(kBinauralRate),
                                         "-c:a",
                                         "pcm_s24le",
                                         "-f",
                                         "s24le",
                                         "pipe:1"};
  if (!st.resampler.start("ffmpeg", args, true, true, error)) {
    error = "Binaural: " + error;
    return false;
  }
  st.reader = std::thread([&st] { read_resampled(st); });
  return true;
}

bool open_chain(OutputChain::State& st, std::string& error, int& code) {
  code = kExitOutput;
  Written w;
  if (!plan_chain(st, w, error) || !open_files(st, w, error)) return false;
  if (st.s.restore_lfe && !open_lfe_spool(st, error)) return false;
  return !st.resampling || start_resampler(st, error);
}

// Trim, input conversion, clear low bits, restore-LFE spool; then onwards.
bool feed(OutputChain::State& st, std::span<std::uint8_t> block, std::string& error, int& code) {
  if (block.empty()) return true;
  if (block.size() % st.in_frame != 0) {
    code = kExitDecode;
    error = "decode: PCM frame size mismatch";
    return false;
  }
  std::uint64_t n = block.size() / st.in_frame;
  const std::uint64_t d = std::min(st.lead, n);
  st.lead -= d;
  const std::uint64_t k = std::min(n - d, st.keep);
  st.keep -= k;
  if (k == 0) return true;
  std::span<std::uint8_t> pcm =
      block.subspan(static_cast<std::size_t>(d * st.in_frame), static_cast<std::size_t>(k * st.in_frame));
  st.report.frames_in += k;
  if (st.s.input_bits != st.work_bytes * 8) {
    const std::size_t samples = static_cast<std::size_t>(k) * st.s.channels;
    st.converted.resize(samples * 2);
    convert_pcm24_to_pcm16(pcm.data(), samples, st.converted.data(), st.report.clips.output);
    pcm = std::span<std::uint8_t>(st.converted);
  }
  if (st.s.clear_lsb != 0) clear_low_bits(pcm, st.s.channels, st.work_bytes, st.s.clear_lsb);
  if (st.lfe_in_place && !st.lfe.lfe_present()) {
    st.lfe.observe(pcm);
    // A sounding LFE is never rewritten: the files go to disk as they come.
    if (st.lfe.lfe_present()) {
      st.main.resume_writeback();
      for (auto& t : st.tracks) t->resume_writeback();
    }
  }
  if (st.spooling) {
    st.lfe.observe(pcm);
    if (std::fwrite(pcm.data(), 1, pcm.size(), st.spool) != pcm.size()) {
      error = "restore-lfe: cannot write a temporary file";
      return false;
    }
    return true;
  }
  return downstream(st, pcm, error);
}

bool replay_spool(OutputChain::State& st, std::string& error) {
  report_progress(st.s.progress, "restore lfe", -1);
  const bool synthesize = !st.lfe.lfe_present();
  if (std::fflush(st.spool) != 0 || std::fseek(st.spool, 0, SEEK_SET) != 0) {
    error = "restore-lfe: cannot read a temporary file";
    return false;
  }
  std::vector<std::uint8_t> piece(std::max<std::size_t>(1, kPieceBytes / st.work_frame) * st.work_frame);
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), st.spool);
    if (n == 0) break;
    if (n % st.work_frame != 0) {
      error = "restore-lfe: cannot read a temporary file";
      return false;
    }
    const std::span<std::uint8_t> pcm(piece.data(), n);
    if (synthesize && !st.lfe.synthesize(pcm, error)) return false;
    if (!downstream(st, pcm, error)) return false;
  }
  if (std::ferror(st.spool)) {
    error = "restore-lfe: cannot read a temporary file";
    return false;
  }
  std::fclose(st.spool);
  st.spool = nullptr;
  st.report.lfe_synthesized = synthesize;
  report_progress(st.s.progress, "restore lfe", 100);
  return true;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Restore-LFE on the written files: when the LFE was silent throughout, the
// PCM is read back in pieces, brought back to decode order for the filter
// (which sums the bed channels in that order), and the synthesized channel
// is written over the silent one in the main file and in its mono track.
// The filter sees exactly the samples it would have seen in the stream, so
// the files end up as the spool replay would have written them.
bool rewrite_lfe_in_place(OutputChain::State& st, std::string& error) {
  report_progress(st.s.progress, "restore lfe", -1);
  const bool synthesize = !st.lfe.lfe_present();
  if (synthesize) {
    const std::uint32_t channels = st.final_channels;
    const std::size_t bytes = st.final_bytes;
    const std::size_t frame = std::size_t{channels} * bytes;
    std::uint32_t position = st.lfe_channel;  // of the LFE in the written frames
    for (std::uint32_t j = 0; j < st.s.permutation.size(); ++j)
      if (st.s.permutation[j] == st.lfe_channel) position = j;
    Sink* track = st.s.mono_tracks ? st.tracks[position].get() : nullptr;
    const std::string prefix = format_prefix(st.s.format);
    if (!flush_batch(st, error)) return false;
    if (st.track_writer && !st.track_writer->drain(error)) return false;
    if (!st.main.settle(error)) {
      error = prefix + ": " + error;
      return false;
    }
    if (track != nullptr && !track->settle(error)) {
      error = prefix + " mono " + st.track_paths[position] + ": " + error;
      return false;
    }
    const std::uint64_t total = st.main.data_bytes();
    if (total % frame != 0 || (track != nullptr && track->data_bytes() != total / channels)) {
      error = "restore-lfe: the written output does not match the decoded length";
      return false;
    }
    Descriptor main_fd, track_fd;
    main_fd.fd = output_descriptor(st.main.path(), false);
    if (track != nullptr) track_fd.fd = output_descriptor(track->path(), false);
    if (main_fd.fd < 0 || (track != nullptr && track_fd.fd < 0)) {
      error = std::string("restore-lfe: cannot reopen the output file: ") + std::strerror(errno);
      return false;
    }
    const std::size_t piece_frames = std::max<std::size_t>(1, kPieceBytes / frame);
    std::vector<std::uint8_t> written(piece_frames * frame);
    std::vector<std::uint8_t> decoded(piece_frames * frame);
    std::vector<std::uint8_t> column(piece_frames * bytes);
    const std::uint64_t frames = total / frame;
    const std::uint64_t main_at = st.main.data_offset();
    const std::uint64_t track_at = track != nullptr ? track->data_offset() : 0;
    const std::uint32_t lfe_offset = st.lfe_channel * static_cast<std::uint32_t>(bytes);
    for (std::uint64_t done = 0; done < frames;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_frames, frames - done));
      const std::size_t size = n * frame;
      if (!read_fully_at(main_fd.fd, written.data(), size, main_at + done * frame)) {
        error = "restore-lfe: cannot read back the output file";
        return false;
      }
      std::uint8_t* chain = written.data();
      if (!st.s.permutation.empty()) {
        for (std::size_t f = 0; f < n; ++f)
          for (std::uint32_t j = 0; j < channels; ++j)
            std::memcpy(decoded.data() + f * frame + std::size_t{st.s.permutation[j]} * bytes,
                        written.data() + f * frame + std::size_t{j} * bytes, bytes);
        chain = decoded.data();
      }
      if (!st.lfe.synthesize(std::span<std::uint8_t>(chain, size), error)) return false;
      for (std::size_t f = 0; f < n; ++f) {
        const std::uint8_t* lfe = chain + f * frame + lfe_offset;
        if (chain != written.data())
          std::memcpy(written.data() + f * frame + std::size_t{position} * bytes, lfe, bytes);
        std::memcpy(column.data() + f * bytes, lfe, bytes);
      }
      if (!write_fully_at(main_fd.fd, written.data(), size, main_at + done * frame) ||
          (track != nullptr && !write_fully_at(track_fd.fd, column.data(), n * bytes, track_at + done * bytes))) {
        error = std::string("restore-lfe: cannot write the output file: ") + std::strerror(errno);
        return false;
      }
      done += n;
    }
  }
  st.report.lfe_synthesized = synthesize;
  report_progress(st.s.progress, "restore lfe", 100);
  return true;
}

bool finish_chain(OutputChain::State& st, std::string& error, int& code) {
  if (st.lead != 0 || st.keep != 0) {
    code = kExitDecode;
    error = "decode: native latency drain produced insufficient PCM";
    return false;
  }
  if (st.spooling && !replay_spool(st, error)) return false;
  if (st.lfe_in_place && !rewrite_lfe_in_place(st, error)) return false;
  if (st.resampling) {
    report_progress(st.s.progress, "resampling", -1);
    st.resampler.close_stdin();
    st.reader.join();
    const int rc = st.resampler.wait();
    if (!st.reader_error.empty()) {
      error = st.reader_error;
      return false;
    }
    if (rc != 0) {
      error = "Binaural: ffmpeg failed to resample PCM to 48000 Hz";
      return false;
    }
    st.report.clips.output += st.resample_clipped;
    report_progress(st.s.progress, "resampling", 100);
  }
  if (st.s.binaural) {
    if (!render_pending(st, error)) return false;
    if (st.renderer) st.report.clips.binaural = st.renderer->clipped_samples();
    report_progress(st.s.progress, "encode binaural", 100);
  }
  if (st.s.block_sink) return true;
  if (!flush_batch(st, error)) return false;
  const std::string prefix = format_prefix(st.s.format);
  const std::string stage = st.s.format == "flac" ? "encode flac" : st.s.format == "w64" ? "save w64" : "save wav";
  if (st.track_writer) {
    if (!st.track_writer->drain(error)) return false;
    st.track_writer.reset();
  }
  report_progress(st.s.progress, stage, -1);
  if (!st.main.finish(error)) {
    error = prefix + ": " + error;
    return false;
  }
  st.report.rf64 = st.main.rf64();
  st.report.w64 = st.main.w64();
  report_progress(st.s.progress, stage, 100);
  for (std::size_t c = 0; c < st.tracks.size(); ++c) {
    if (!st.tracks[c]->finish(error)) {
      error = prefix + " mono " + st.track_paths[c] + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace

bool OutputChain::open(const OutputChainSettings& settings, std::string& error) {
  exit_code_ = kExitOutput;
  try {
    state_ = std::make_unique<State>();
    state_->s = settings;
    state_->opened = true;
    if (open_chain(*state_, error, exit_code_)) return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory while preparing the output";
  } catch (const std::system_error&) {
    error = "out of resources while preparing the output";
  }
  abort();
  return false;
}

bool OutputChain::write(std::span<std::uint8_t> block, std::string& error) {
  if (!state_ || state_->finished) {
    error = "output is not open";
    return false;
  }
  try {
    if (feed(*state_, block, error, exit_code_)) return true;
  } catch (const std::bad_alloc&) {
    exit_code_ = kExitOutput;
    error = "out of memory while writing the output";
  }
  // A resampler that stopped explains itself better than the broken pipe.
  if (state_->resampling && state_->reader_failed.load()) {
    if (state_->reader.joinable()) state_->reader.join();
    if (!state_->reader_error.empty()) error = state_->reader_error;
  }
  abort();
  return false;
}

bool OutputChain::end_input_at(std::uint64_t keep_frames, std::string& error) {
  if (!state_ || state_->finished || state_->s.keep_frames != kKeepToEnd) {
    error = "output is not open for an input of open length";
    return false;
  }
  State& st = *state_;
  if (keep_frames < st.report.frames_in) {
    exit_code_ = kExitDecode;
    error = "decode: more PCM arrived than the input holds";
    return false;
  }
  st.keep = keep_frames - st.report.frames_in;
  return true;
}

bool OutputChain::finish(std::string& error) {
  if (!state_ || state_->finished) {
    error = "output is not open";
    return false;
  }
  try {
    if (finish_chain(*state_, error, exit_code_)) {
      state_->finished = true;
      return true;
    }
  } catch (const std::bad_alloc&) {
    exit_code_ = kExitOutput;
    error = "out of memory while writing the output";
  }
  abort();
  return false;
}

void OutputChain::abort() {
  if (!state_ || state_->finished) return;
  State& st = *state_;
  st.finished = true;
  // Every child first, then the threads that read or write them, then the
  // children's pipes and the files: no join waits on a child that waits on
  // us.
  if (st.resampling) st.resampler.terminate();
  if (!st.s.block_sink) st.main.stop();
  for (auto& t : st.tracks) t->stop();
  if (st.reader.joinable()) st.reader.join();
  st.track_writer.reset();  // writes what is still queued
  if (st.resampling) st.resampler.wait();
  if (!st.s.block_sink) st.main.abort();
  for (auto& t : st.tracks) t->abort();
}

}  // namespace arok
