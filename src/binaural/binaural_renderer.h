// Binaural rendering: every loudspeaker channel is convolved with the left-
// and right-ear responses of that loudspeaker (from the IR bank) and the
// results are summed per ear. FFT overlap-add in double precision; input and
// output are interleaved little-endian PCM of 16, 24 or 32 bits at 48 kHz.
//
// Two ways to use it:
//  - a whole decoded buffer at once:   render_binaural_buffer(...)
//  - streaming, block by block:        create_binaural_renderer(...) once,
//                                      then render_binaural_block(...) for
//                                      each consecutive block.
// Every operation returns false and sets `error` on failure; the caller
// prefixes it ("Binaural: ").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "binaural/fft.h"
#include "binaural/ir_bank.h"  // IrRoom presets
#include "layout/speaker_channel.h"

namespace arok {

// Figures of a renderer.
struct BinauralRendererInfo {
  int bits = 0;                // 16, 24 or 32
  std::uint32_t channels = 0;  // input channels
  std::uint32_t bytes_per_sample = 0;
  std::uint64_t max_block = 0;            // largest block render_binaural_block accepts
  std::uint64_t ir_length = 0;            // L from the bank
  std::uint64_t fft_size = 0;             // N: smallest power of two >= L + max_block - 1
  std::uint32_t rendered_channels = 0;    // channels heard, through a response or a fold
  std::uint32_t unrendered_channels = 0;  // channels nothing in the bank stands for
};

// One renderer per run and PCM format; its overlap-add tails carry the
// convolution from one block to the next. Made only by
// create_binaural_renderer; owned through std::unique_ptr.
class BinauralRenderer {
 public:
  ~BinauralRenderer() = default;
  BinauralRenderer(const BinauralRenderer&) = delete;
  BinauralRenderer& operator=(const BinauralRenderer&) = delete;
  const BinauralRendererInfo& info() const { return info_; }
  // Output samples clamped to full scale so far.
  std::uint64_t clipped_samples() const { return clipped_samples_; }
  // From the next block on, the output is 32-bit IEEE float (full scale
  // 1.0, two per frame), neither clamped nor counted: a float file keeps
  // what an integer one would have to clip.
  void set_float_output(bool on) { float_output_ = on; }

 private:
  BinauralRenderer() = default;
  friend struct BinauralRendererAccess;

  BinauralRendererInfo info_;
  std::uint64_t clipped_samples_ = 0;
  bool float_output_ = false;
  RealFft fft_;
  std::size_t bins_ = 0;
  // Per input channel: the responses' spectra (bins_ each, with the inverse
  // transform's 1/N folded in); empty for a channel without a response.
  std::vector<FftArray<std::complex<double>>> left_spectra_;
  std::vector<FftArray<std::complex<double>>> right_spectra_;
  std::vector<double> left_tail_;  // L - 1 overlap-add carry
  std::vector<double> right_tail_;
  // Work buffers, allocated at creation.
  FftArray<double> time_;
  std::size_t time_dirty_ = 0;  // leading samples of time_ that may be non-zero
  FftArray<std::complex<double>> spectrum_;
  FftArray<std::complex<double>> acc_left_;
  FftArray<std::complex<double>> acc_right_;
  FftArray<double> out_left_;
  FftArray<double> out_right_;
};

// Largest block render_binaural_buffer uses (keeps the FFT at 16384 points).
inline constexpr std::uint64_t kBinauralBufferBlock = 4096;
// Largest max_block a renderer accepts: bounds the memory a declared block
// size can make the renderer allocate (the FFT length grows with it).
inline constexpr std::uint64_t kBinauralMaxBlockLimit = 65536;

// Creates a renderer reading resource 102 and, on success, replaces
// `renderer` by it (the old one is destroyed); on failure `renderer` is left
// untouched.
//   bits         16, 24 or 32 (input and output alike)
//   sample_rate  must be 48000
//   channels     input channel count, 1..layout.size()
//   layout       one speaker id per input channel in interleaving order (may be
//                longer than `channels`); LB/BL use the LS response and RB/BR
//                the RS response at -3 dB; other speakers without a response
//                (T, HC, CS, ...) are folded into their neighbours' responses
//                at equal power; ids that name no loudspeaker are silent and
//                counted in info().unrendered_channels
//   room_preset  0 HOME, 1 CONCERT, 2 LOUNGE, 3 CINEMA
//   hrtf_selector 0 selects the "HPv2" set, anything else "Generic2"
//   max_block    largest frame count later given to render_binaural_block
// Messages: "binaural IR resource not found", "invalid binaural IR resource",
// "binaural mode currently requires 48000 Hz", "invalid room preset",
// "unsupported PCM format", "binaural block is too large" (max_block above
// kBinauralMaxBlockLimit).
[[nodiscard]] bool create_binaural_renderer(std::unique_ptr<BinauralRenderer>& renderer, int bits,
                                            std::uint32_t sample_rate, std::uint32_t channels,
                                            std::span<const SpeakerChannel> layout, std::uint32_t room_preset,
                                            std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error);
// Same, for callers holding plain channel ids (codec ids 0..25 are speaker ids).
[[nodiscard]] bool create_binaural_renderer(std::unique_ptr<BinauralRenderer>& renderer, int bits,
                                            std::uint32_t sample_rate, std::uint32_t channels,
                                            std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                            std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error);
// Same, reading the responses from a bank held in memory instead of resource
// 102 (an empty span reads as "binaural IR resource not found").
[[nodiscard]] bool create_binaural_renderer_from_bank(std::span<const std::uint8_t> bank_bytes,
                                                      std::unique_ptr<BinauralRenderer>& renderer, int bits,
                                                      std::uint32_t sample_rate, std::uint32_t channels,
                                                      std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                                      std::uint32_t hrtf_selector, std::uint64_t max_block,
                                                      std::string& error);

// Renders one block: `input` holds whole interleaved frames (at most
// max_block) of the renderer's format, consecutive with the previous block;
// `output` is replaced by as many stereo frames (left, right) in the same
// format. Messages: "binaural renderer is not initialized" (null renderer),
// "unsupported PCM format", "binaural block is too large". A failed call
// leaves the renderer's state unchanged. No allocation apart from `output`
// (none at all when it already has the capacity).
[[nodiscard]] bool render_binaural_block(BinauralRenderer* renderer, std::span<const std::uint8_t> input,
                                         std::vector<std::uint8_t>& output, std::string& error);

// Renders a complete buffer with a temporary renderer in blocks of at most
// 4096 frames; the output has exactly the input's frame count (the tail after
// the last frame is dropped). Progress is reported as ("encode binaural", %),
// ending with 100 (also for an empty buffer).
[[nodiscard]] bool render_binaural_buffer(std::span<const std::uint8_t> input, int bits, std::uint32_t sample_rate,
                                          std::uint32_t channels, std::span<const SpeakerChannel> layout,
                                          std::uint32_t room_preset, std::uint32_t hrtf_selector,
                                          std::vector<std::uint8_t>& output, std::string& error,
                                          const ProgressCallback& progress = {});
[[nodiscard]] bool render_binaural_buffer(std::span<const std::uint8_t> input, int bits, std::uint32_t sample_rate,
                                          std::uint32_t channels, std::span<const std::uint32_t> layout,
                                          std::uint32_t room_preset, std::uint32_t hrtf_selector,
                                          std::vector<std::uint8_t>& output, std::string& error,
                                          const ProgressCallback& progress = {});
// Same, from a bank held in memory.
[[nodiscard]] bool render_binaural_buffer_from_bank(std::span<const std::uint8_t> bank_bytes,
                                                    std::span<const std::uint8_t> input, int bits,
                                                    std::uint32_t sample_rate, std::uint32_t channels,
                                                    std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                                    std::uint32_t hrtf_selector, std::vector<std::uint8_t>& output,
                                                    std::string& error, const ProgressCallback& progress = {});

// The sample conversions the renderer uses. pcm_to_double: s x 2^-(bits-1)
// from `bits / 8` little-endian bytes. double_to_pcm: clamp to
// [-1.0, 0.999999999], scale by 2^(bits-1) - 1, round half away from zero,
// write `bits / 8` little-endian bytes. bits must be 16, 24 or 32.
// double_to_pcm returns whether the value was clamped.
double binaural_pcm_to_double(const std::uint8_t* p, int bits);
bool binaural_double_to_pcm(double v, int bits, std::uint8_t* p);

}  // namespace arok
