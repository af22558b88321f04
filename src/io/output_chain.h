// The finishing stages every decoded signal goes through on its way to disk,
// shared by both decoders, fed block by block so that nothing ever holds the
// whole signal:
//
//   latency trim -> bit-depth conversion -> clear low bits -> restore LFE
//   -> [resample to 48 kHz -> bit-depth conversion] -> binaural rendering
//   -> [dither to 16 bits, or float] -> WAVE reorder -> sinks (main file,
//   mono tracks)
//
// The sinks write WAV/RF64 or Wave64 through the PCM writers, or FLAC by
// streaming a WAV into one ffmpeg encode per file. Resampling streams the
// PCM through ffmpeg; the stages after it run on a thread that reads
// ffmpeg's output while the decoder keeps feeding its input.
//
// Restoring the LFE depends on the whole LFE channel (it fills the channel
// only when it is silent throughout). Where the stages after it only move
// samples, the blocks go straight to the files while the presence test sees
// them, and a silent LFE is then synthesized into the written files in
// place; otherwise (binaural, FLAC, outputs that cannot be read back) the
// blocks are spooled to a temporary file and replayed through the remaining
// stages once the decision is known.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clip_counts.h"
#include "base/progress.h"
#include "binaural/binaural_renderer.h"
#include "io/pcm_writer.h"

namespace arok {

// Sees the main output's samples as they are written (loudness metering):
// whole frames in the written form, before the WAVE reorder, from the
// thread that writes them (the resampler's reader when there is one).
class WrittenAudioObserver {
 public:
  virtual ~WrittenAudioObserver() = default;
  // `channel_ids`: speaker id of each channel of the frames (codec ids
  // above the speaker range are neither); bytes per sample 2 or 3
  // (integers) or 4 (IEEE float). False stops the chain with `error`.
  virtual bool start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids, unsigned bytes_per_sample,
                     std::string& error) = 0;
  virtual void add(const std::uint8_t* frames, std::size_t count) = 0;
};

// keep_frames of an input whose length is learnt only at its end (a pipe):
// everything is kept until end_input_at() gives the count.
inline constexpr std::uint64_t kKeepToEnd = ~std::uint64_t{0};

struct OutputChainSettings {
  std::string output_path;
  std::string format = "wav";      // "wav", "w64" or "flac"
  std::uint32_t sample_rate = 0;   // of the blocks fed in
  std::uint32_t channels = 0;      // of the blocks fed in
  std::uint32_t input_bits = 24;   // 24 or 16: bits of the blocks fed in
  std::uint32_t output_bits = 24;  // 24, 16, or 32 (IEEE float): bits of the written files
  // 24 to 16 bits with TPDF dither instead of truncation (see Tpdf16Dither).
  // With dither or a float output the stages work on 24-bit samples and the
  // conversion to the written form is the last step before the files
  // (input_bits must then be 24).
  bool dither = false;
  // Speaker id of each channel of the blocks fed in (decode order): finds
  // the LFE and bed channels and the binaural responses. Codec ids above
  // the speaker range are neither.
  std::vector<std::uint32_t> channel_ids;

  std::uint64_t lead_frames = 0;  // dropped from the front
  std::uint64_t keep_frames = 0;  // then kept; the rest is dropped

  std::uint32_t clear_lsb = 0;  // low bits cleared, 0 = none
  bool restore_lfe = false;
  bool binaural = false;
  std::uint32_t room_preset = 0;
  std::uint32_t hrtf_preset = 0;
  // Frames per binaural rendering call (at 48 kHz). The overlap-add output
  // depends on the partition only by rounding, so a road keeps the block it
  // has always rendered with.
  std::uint64_t binaural_block = kBinauralBufferBlock;

  // WAVE reorder of the final channels: output position j takes channel
  // permutation[j]. Empty: no reorder.
  std::vector<std::uint32_t> permutation;
  std::uint32_t wave_mask = 0;  // of the main file
  OutputMetadata metadata;      // of the main file
  bool mono_tracks = false;
  // One name per written channel (after binaural and reorder), for the mono
  // tracks' file names and keywords.
  std::vector<std::string> track_names;

  ProgressCallback progress;
  WrittenAudioObserver* observer = nullptr;  // not owned; outlives the chain

  // In place of the files: each finished block (whole frames of the final
  // channels, little-endian at the final depth) goes to this function,
  // from the resampler's reader thread when there is one. Returning false
  // stops the chain with the function's error. No file is created (mono
  // tracks are refused); output_path, metadata and wave_mask are unused.
  std::function<bool(const std::uint8_t* data, std::size_t size, std::string& error)> block_sink;
};

// What the chain did, for the verbose lines and the XML.
struct OutputChainReport {
  std::uint32_t sample_rate = 0;  // of the written files
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  bool resampled = false;
  bool lfe_synthesized = false;
  std::uint32_t binaural_unrendered = 0;  // channels the binaural rendering could not place
  bool rf64 = false;
  bool w64 = false;
  std::uint64_t frames_in = 0;  // after the trim
  ClipCounts clips;             // output: bit-depth conversion
};

class OutputChain {
 public:
  OutputChain();
  ~OutputChain();  // an unfinished chain is aborted
  OutputChain(const OutputChain&) = delete;
  OutputChain& operator=(const OutputChain&) = delete;

  // Creates the output files and starts the tools. On failure `error` holds
  // the whole status text (with its prefix, e.g. "WAV: ") and exit_code()
  // the run's exit code.
  bool open(const OutputChainSettings& settings, std::string& error);
  // One block of whole frames in the input format. The chain may change
  // the bytes in place.
  bool write(std::span<std::uint8_t> block, std::string& error);
  // For a chain opened with kKeepToEnd: the count of frames to keep after
  // the lead, once the input's length is known. False when more than that
  // has already been kept.
  bool end_input_at(std::uint64_t keep_frames, std::string& error);
  // Flushes every stage and closes every file. Fails with "decode: native
  // latency drain produced insufficient PCM" (exit code 3) when fewer than
  // lead + keep frames arrived.
  bool finish(std::string& error);
  // Stops the tools and closes the files; nothing more is written.
  void abort();

  int exit_code() const { return exit_code_; }
  const OutputChainReport& report() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  int exit_code_ = 4;
};

// 24-bit samples as 32-bit IEEE float, full scale 1.0: every 24-bit value is
// exact in a float, so an integer read back is the sample itself.
void convert_pcm24_to_float(const std::uint8_t* in, std::size_t samples, std::uint8_t* out);

// 24-bit to 16-bit as the decoders do it: the sample divided by 256,
// truncated toward zero, limited to the 16-bit range (each limit counted in
// `clipped`). `out` may be `in`.
void convert_pcm24_to_pcm16(const std::uint8_t* in, std::size_t samples, std::uint8_t* out, std::uint64_t& clipped);

// 24-bit to 16-bit with triangular (TPDF) dither of +-1 LSB of the 16-bit
// output, rounded to nearest: the error is then a steady white noise that
// no longer follows the signal. The noise comes from a fixed seed, so the
// same input always gives the same file; one instance per output stream,
// fed its samples in order.
class Tpdf16Dither {
 public:
  static constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;
  explicit Tpdf16Dither(std::uint64_t seed = kSeed) : state_(seed) {}
  // Same contract as convert_pcm24_to_pcm16.
  void convert(const std::uint8_t* in, std::size_t samples, std::uint8_t* out, std::uint64_t& clipped);

 private:
  std::uint64_t state_;
};

}  // namespace arok
