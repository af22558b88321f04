/*
 * Turns multichannel integer PCM into two-ear output by convolving each input channel with a left
 * and a right impulse response from an IR bank, using FFT overlap-add.
 * BinauralRendererAccess::create picks each channel's response once (its own, a back channel's
 * side pair, or a fold of neighbours), fades its end and stores its spectrum pre-scaled by 1/N.
 * BinauralRendererAccess::render is then called once per block, in order: each channel is
 * transformed, multiplied into left and right accumulators, and two inverse transforms plus the
 * carried tail give the block's output. The tails, the dirty length of the time buffer and the
 * clip count persist between blocks, so one renderer serves one stream. The public functions all
 * go through create_from, and render_buffer drives a whole buffer block by block with progress.
 */
#include "binaural/binaural_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "binaural/ir_bank.h"

namespace arok {

namespace {

constexpr const char* kUnsupported = "unsupported PCM format";
constexpr const char* kTooLarge = "binaural block is too large";
constexpr double kSideBackGain = 0.7071067811865476;  // 1/sqrt(2): -3 dB
// The last kFadeLength samples of each response are scaled by (L - j) / 1024. With L = 4096 the
// fade starts at j = 3072 with factor 1, and the final sample j = 4095 keeps 1/1024 of its value
// rather than zero.
constexpr std::int64_t kFadeLength = 1024;            // linear fade-out of every response
constexpr double kFadeStep = 0.0009765625;            // 1 / 1024
// Just below 1, so that v * scale rounds to at most the largest positive code: 0.999999999 * 32767
// is about 32766.99997, which rounds to 32767.
constexpr double kClampHigh = 0.999999999;

// Which bank response and gain an input channel uses: back channels borrow
// the side loudspeakers' responses, 3 dB down.
void response_for(std::uint32_t id, std::uint32_t& bank_id, double& gain) {
  // Any id other than the four back ids uses its own response at unit gain.
  bank_id = id;
  gain = 1.0;
  if (id == LB || id == BL) {
    bank_id = LS;
    gain = kSideBackGain;
  } else if (id == RB || id == BR) {
    bank_id = RS;
    gain = kSideBackGain;
  }
}

// The loudspeakers a channel without a response of its own is heard
// through: its nearest neighbours in the bank (see tools/gen_ir_bank.md,
// "Channels without a response of their own"). Empty for ids that name no
// loudspeaker.
struct Fold {
  std::array<std::uint32_t, 4> ids{};
  std::uint32_t count = 0;
};

Fold fold_for(std::uint32_t id) {
  switch (id) {
    case T: return {{HL, HR, HLS, HRS}, 4};
    case HC: return {{HL, HR}, 2};
    case HCS: return {{HLS, HRS}, 2};
    case HLB: return {{HLS}, 1};
    case HRB: return {{HRS}, 1};
    case CS:
    case BC: return {{LS, RS}, 2};
    case LC: return {{FL, C}, 2};
    case RC: return {{FR, C}, 2};
    case BLS: return {{LS}, 1};
    case BRS: return {{RS}, 1};
    case LFE2: return {{LFE}, 1};
    case OBJ: return {{C}, 1};  // an object without position data: the centre
    default: return {};
  }
}

// The response (ears interleaved as left block, right block of L samples)
// of an input channel, before the fade: its own or its back pair's, else
// its neighbours' summed at equal weight and scaled so that its energy is
// their mean energy (a folded channel is as loud as one neighbour alone,
// whether the neighbours add up in phase or not). False when nothing in
// the bank stands for the channel.
bool channel_response(const IrBank& bank, std::uint32_t bank_index, std::uint32_t room, std::uint32_t id,
                      std::vector<double>& response) {
  // L is the length of one ear's response; the buffer holds both ears back to back, 2 * L values.
  const std::uint32_t L = bank.header().ir_length;
  response.assign(2 * std::size_t{L}, 0.0);
  std::uint32_t bank_id = 0;
  double gain = 1.0;
  response_for(id, bank_id, gain);
  // Looked up by bank_id, so LB finds LS's response and takes the 3 dB gain; when LS is absent,
  // fold_for(LB) is empty and the channel is not rendered.
  if (const std::optional<std::uint32_t> index = bank.channel_index(bank_id)) {
    const std::span<const std::uint8_t> entry = bank.entry(bank_index, room, 0, *index);
    for (std::uint32_t ear = 0; ear < 2; ++ear)
      for (std::uint32_t j = 0; j < L; ++j)
        response[std::size_t{ear} * L + j] = static_cast<double>(IrBank::sample(entry, ear, j)) * gain;
    return true;
  }
  const Fold fold = fold_for(id);
  double mean_energy = 0.0;
  std::uint32_t used = 0;
  // Neighbours missing from the bank are skipped; used counts only those found, and mean_energy
  // sums each found neighbour's energy so that dividing by used gives the mean.
  for (std::uint32_t k = 0; k < fold.count; ++k) {
    const std::optional<std::uint32_t> index = bank.channel_index(fold.ids[k]);
    if (!index) continue;
    const std::span<const std::uint8_t> entry = bank.entry(bank_index, room, 0, *index);
    for (std::uint32_t ear = 0; ear < 2; ++ear) {
      for (std::uint32_t j = 0; j < L; ++j) {
        const double v = static_cast<double>(IrBank::sample(entry, ear, j));
        response[std::size_t{ear} * L + j] += v;
        mean_energy += v * v;
      }
    }
    ++used;
  }
  if (used == 0) return false;
  mean_energy /= used;
  double energy = 0.0;
  for (double v : response) energy += v * v;
  // Two identical neighbours of energy E each sum to energy 4E; the mean is E, so the scale is
  // sqrt(E / 4E) = 0.5. Neighbours that cancel exactly give zero energy and a scale of 0: the
  // channel then has a silent response but still counts as rendered.
  const double scale = energy > 0.0 ? std::sqrt(mean_energy / energy) : 0.0;
  for (double& v : response) v *= scale;
  return true;
}

// Casts each SpeakerChannel to its numeric id, so the SpeakerChannel overloads reuse the id-based
// paths.
std::vector<std::uint32_t> ids_of(std::span<const SpeakerChannel> layout) {
  std::vector<std::uint32_t> ids(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) ids[i] = static_cast<std::uint32_t>(layout[i]);
  return ids;
}

}  // namespace

// The operations below are the renderer's only way in.
struct BinauralRendererAccess {
  static bool create(const IrBank& bank, std::unique_ptr<BinauralRenderer>& renderer, int bits,
                     std::uint32_t sample_rate, std::uint32_t channels, std::span<const std::uint32_t> layout,
                     std::uint32_t room_preset, std::uint32_t hrtf_selector, std::uint64_t max_block,
                     std::string& error);
  static bool render(BinauralRenderer& r, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::string& error);
};

// Signed little-endian samples scaled by 2^(bits-1) into [-1, 1). For 24 bits the sign is extended
// by hand: bytes 00 00 80 give 0x800000, minus 0x1000000 is -8388608, which maps to -1.0. Any
// other width reads as 0.0; create accepts only 16, 24 and 32.
double binaural_pcm_to_double(const std::uint8_t* p, int bits) {
  switch (bits) {
    case 16: {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
      return static_cast<double>(s) * (1.0 / 32768.0);
    }
    case 24: {
      std::int32_t s = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      if (s & 0x800000) s -= 0x1000000;
      return static_cast<double>(s) * (1.0 / 8388608.0);
    }
    case 32: {
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      return static_cast<double>(static_cast<std::int32_t>(u)) * (1.0 / 2147483648.0);
    }
    default: return 0.0;
  }
}

// Returns true only when the value had to be clamped, so the caller can add the result to its clip
// count; an unsupported width writes nothing and returns false. The output scale is 2^(bits-1) -
// 1, so -1.0 becomes -32767 at 16 bits (bytes 01 80), not -32768.
bool binaural_double_to_pcm(double v, int bits, std::uint8_t* p) {
  // NaN cannot come from finite PCM and a finite bank; map it to silence
  // rather than let it reach an integer conversion.
  if (std::isnan(v)) v = 0.0;
  const bool clipped = v < -1.0 || v > kClampHigh;
  v = std::clamp(v, -1.0, kClampHigh);
  double scale = 0.0;
  int bytes = 0;
  switch (bits) {
    case 16: scale = 32767.0, bytes = 2; break;
    case 24: scale = 8388607.0, bytes = 3; break;
    case 32: scale = 2147483647.0, bytes = 4; break;
    default: return false;
  }
  // std::round rounds halves away from zero.
  const auto s = static_cast<std::int64_t>(std::round(v * scale));
  // Converting a negative int64 to uint32 is modular, so its low bytes are the two's complement
  // bytes of the sample.
  const auto u = static_cast<std::uint32_t>(s);  // two's complement bytes of the value
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return clipped;
}

bool BinauralRendererAccess::create(const IrBank& bank, std::unique_ptr<BinauralRenderer>& renderer, int bits,
                                    std::uint32_t sample_rate, std::uint32_t channels,
                                    std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                    std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error) {
  std::uint32_t bank_index = 0;
  // Chooses the bank entry for the rate, room and HRTF; a failure leaves select's own message in
  // error.
  if (!bank.select(sample_rate, room_preset, hrtf_selector, bank_index, error)) return false;
  // The layout must name at least one id per input channel, and a zero block size is refused.
  if ((bits != 16 && bits != 24 && bits != 32) || channels == 0 || channels > layout.size() || max_block == 0) {
    error = kUnsupported;
    return false;
  }
  if (max_block > kBinauralMaxBlockLimit) {
    error = kTooLarge;
    return false;
  }

  const std::uint64_t L = bank.header().ir_length;
  // The smallest power of two covering L + max_block - 1, the length of a block convolved with a
  // response, so the circular transform never wraps. For L = 2048 and max_block = 4096 it needs
  // 6143 and gives n = 8192.
  std::uint64_t n = 1;
  while (n < L + max_block - 1) n *= 2;

  std::unique_ptr<BinauralRenderer> r(new BinauralRenderer());
  BinauralRendererInfo& info = r->info_;
  info.bits = bits;
  info.channels = channels;
  info.bytes_per_sample = static_cast<std::uint32_t>(bits / 8);
  info.max_block = max_block;
  info.ir_length = L;
  info.fft_size = n;

  constexpr const char* kNoMemory = "binaural renderer: out of memory";
  if (!r->fft_.init(n)) {
    error = kNoMemory;
    return false;
  }
  r->bins_ = r->fft_.bins();
  if (!r->time_.reset(n) || !r->spectrum_.reset(r->bins_) || !r->acc_left_.reset(r->bins_) ||
      !r->acc_right_.reset(r->bins_) || !r->out_left_.reset(n) || !r->out_right_.reset(n)) {
    error = kNoMemory;
    return false;
  }
  // Each channel's spectra start empty; a channel whose response cannot be built keeps them empty,
  // and render skips it by that test.
  r->left_spectra_.resize(channels);
  r->right_spectra_.resize(channels);
  // Per ear, the L - 1 samples by which one block's convolution runs past its end, carried into
  // the next block.
  r->left_tail_.assign(L - 1, 0.0);
  r->right_tail_.assign(L - 1, 0.0);

  // The inverse transforms in render are unscaled, so the 1/N is folded into every response
  // spectrum here.
  const double inverse_scale = 1.0 / static_cast<double>(n);
  const std::int64_t fade_start = static_cast<std::int64_t>(L) - kFadeLength;
  std::vector<double> response;
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (!channel_response(bank, bank_index, room_preset, layout[c], response)) {
      // Nothing stands for it: not rendered, and counted for the warning.
      ++info.unrendered_channels;
      continue;
    }
    for (std::uint32_t ear = 0; ear < 2; ++ear) {
      double* t = r->time_.data();
      std::fill(t, t + n, 0.0);
      for (std::uint64_t j = 0; j < L; ++j) {
        double v = response[ear * L + j];
        // Only the last kFadeLength samples fall in the fade; a response shorter than that has a
        // negative fade_start and is faded over its whole length.
        if (static_cast<std::int64_t>(j) >= fade_start) v = static_cast<double>(L - j) * kFadeStep * v;
        t[j] = v;
      }
      FftArray<std::complex<double>>& spectrum = ear == 0 ? r->left_spectra_[c] : r->right_spectra_[c];
      if (!spectrum.reset(r->bins_)) {
        error = kNoMemory;
        return false;
      }
      r->fft_.forward(t, spectrum.data());
      // The inverse transform is unscaled; its 1/N is applied here once.
      for (std::size_t k = 0; k < r->bins_; ++k) spectrum[k] *= inverse_scale;
    }
    ++info.rendered_channels;
  }
  // time_ was scratch for the responses; render relies on zeros past each block's samples, and
  // time_dirty_ = 0 records that no block samples are in it yet.
  std::fill(r->time_.data(), r->time_.data() + n, 0.0);
  r->time_dirty_ = 0;
  renderer = std::move(r);
  return true;
}

bool BinauralRendererAccess::render(BinauralRenderer& r, std::span<const std::uint8_t> input,
                                    std::vector<std::uint8_t>& output, std::string& error) {
  const BinauralRendererInfo& info = r.info_;
  const std::size_t bps = info.bytes_per_sample;
  const std::size_t frame_bytes = bps * info.channels;
  if (input.size() % frame_bytes != 0) {
    error = kUnsupported;
    return false;
  }
  const std::size_t frames = input.size() / frame_bytes;
  if (frames > info.max_block) {
    error = kTooLarge;
    return false;
  }
  // float_output_ writes two 4-byte floats per frame with no clamping; otherwise each ear keeps
  // the input width.
  const std::size_t out_bps = r.float_output_ ? 4 : bps;
  output.resize(frames * 2 * out_bps);
  // An empty block yields empty output and leaves the tails untouched.
  if (frames == 0) return true;

  const std::size_t bins = r.bins_;
  // The complex accumulators are read as interleaved real/imaginary doubles, which
  // std::complex<double> allows; they are cleared on every block.
  double* acc_l = reinterpret_cast<double*>(r.acc_left_.data());
  double* acc_r = reinterpret_cast<double*>(r.acc_right_.data());
  std::fill(acc_l, acc_l + 2 * bins, 0.0);
  std::fill(acc_r, acc_r + 2 * bins, 0.0);

  double* t = r.time_.data();
  // Only the samples a longer earlier block left beyond this block are re-zeroed: after 4096
  // frames then 1000, t[1000..4096) is cleared and the rest of the buffer is already zero.
  if (r.time_dirty_ > frames) std::fill(t + frames, t + r.time_dirty_, 0.0);
  r.time_dirty_ = frames;
  const double* x = reinterpret_cast<const double*>(r.spectrum_.data());
  // Channels are summed in the frequency domain, so each block needs one forward transform per
  // rendered channel but only two inverse transforms in all.
  for (std::uint32_t c = 0; c < info.channels; ++c) {
    if (r.left_spectra_[c].empty()) continue;
    const std::uint8_t* p = input.data() + c * bps;
    for (std::size_t i = 0; i < frames; ++i, p += frame_bytes) t[i] = binaural_pcm_to_double(p, info.bits);
    r.fft_.forward(t, r.spectrum_.data());
    const double* hl = reinterpret_cast<const double*>(r.left_spectra_[c].data());
    const double* hr = reinterpret_cast<const double*>(r.right_spectra_[c].data());
    for (std::size_t k = 0; k < 2 * bins; k += 2) {
      const double xr = x[k], xi = x[k + 1];
      // Complex product (xr + i xi)(hr + i hi), added into the ear's accumulator.
      acc_l[k] += xr * hl[k] - xi * hl[k + 1];
      acc_l[k + 1] += xr * hl[k + 1] + xi * hl[k];
      acc_r[k] += xr * hr[k] - xi * hr[k + 1];
      acc_r[k + 1] += xr * hr[k + 1] + xi * hr[k];
    }
  }
  // Of the n output samples, the first frames belong to this block, and the next L - 1 are
  // overhang for the following blocks.
  r.fft_.inverse_unscaled(r.acc_left_.data(), r.out_left_.data());
  r.fft_.inverse_unscaled(r.acc_right_.data(), r.out_right_.data());

  const double* yl = r.out_left_.data();
  const double* yr = r.out_right_.data();
  const std::size_t tail = r.left_tail_.size();  // L - 1
  double* tl = r.left_tail_.data();
  double* tr = r.right_tail_.data();
  std::uint8_t* o = output.data();
  for (std::size_t i = 0; i < frames; ++i, o += 2 * out_bps) {
    double l = yl[i];
    double rr = yr[i];
    // The tail from earlier blocks overlaps only the first L - 1 outputs; when the block is
    // shorter than the tail, the unused part is moved forward by the loop below.
    if (i < tail) l += tl[i], rr += tr[i];
    if (r.float_output_) {
      const float pair[2] = {static_cast<float>(l), static_cast<float>(rr)};
      std::memcpy(o, pair, 8);  // little-endian host
      continue;
    }
    // The clip count accumulates over every block for the renderer's lifetime; the float path
    // neither clamps nor counts.
    r.clipped_samples_ += static_cast<std::uint64_t>(binaural_double_to_pcm(l, info.bits, o)) +
                          static_cast<std::uint64_t>(binaural_double_to_pcm(rr, info.bits, o + bps));
  }
  // Shift the carry by one block and add this block's overhang. Reading
  // ahead of the write position makes the in-place update safe. N >= L +
  // max_block - 1 keeps j + frames inside the transform.
  for (std::size_t j = 0; j < tail; ++j) {
    // With a tail of 3 and a 2-frame block: tl[0] = tl[2] + y[2], tl[1] = y[3], tl[2] = y[4]; the
    // old tl[2] is read before it is overwritten.
    const std::size_t s = j + frames;
    const double old_l = s < tail ? tl[s] : 0.0;
    const double old_r = s < tail ? tr[s] : 0.0;
    tl[j] = old_l + yl[s];
    tr[j] = old_r + yr[s];
  }
  return true;
}

namespace {

// The local bank lives only until this returns, which suffices because create copies each response
// into spectra held by the renderer. With no opened bank, the built-in resource or the given bytes
// are opened.
bool create_from(const IrBank* opened, std::span<const std::uint8_t> bank_bytes, bool use_resource,
                 std::unique_ptr<BinauralRenderer>& renderer, int bits, std::uint32_t sample_rate,
                 std::uint32_t channels, std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                 std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error) {
  IrBank bank;
  if (opened == nullptr) {
    if (use_resource) {
      if (!bank.open_resource(error)) return false;
    } else {
      // Empty bank bytes are reported as a missing resource rather than passed to open.
      if (bank_bytes.empty()) {
        error = "binaural IR resource not found";
        return false;
      }
      if (!bank.open(bank_bytes, error)) return false;
    }
    opened = &bank;
  }
  return BinauralRendererAccess::create(*opened, renderer, bits, sample_rate, channels, layout, room_preset,
                                        hrtf_selector, max_block, error);
}

bool render_buffer(bool use_resource, std::span<const std::uint8_t> bank_bytes, std::span<const std::uint8_t> input,
                   int bits, std::uint32_t sample_rate, std::uint32_t channels, std::span<const std::uint32_t> layout,
                   std::uint32_t room_preset, std::uint32_t hrtf_selector, std::vector<std::uint8_t>& output,
                   std::string& error, const ProgressCallback& progress) {
  // Widths below 8 bits give bps 0 and are refused here; other widths are checked by create.
  const std::uint64_t bps = bits > 0 ? static_cast<std::uint64_t>(bits) / 8 : 0;
  const std::uint64_t frame_bytes = bps * channels;
  if (bps == 0 || channels == 0 || input.size() % frame_bytes != 0) {
    error = kUnsupported;
    return false;
  }
  const std::uint64_t frames = input.size() / frame_bytes;
  // An empty input still asks for a full block, since create refuses a zero max_block.
  const std::uint64_t block = frames == 0 ? kBinauralBufferBlock : std::min(frames, kBinauralBufferBlock);

  std::unique_ptr<BinauralRenderer> renderer;
  if (!create_from(nullptr, bank_bytes, use_resource, renderer, bits, sample_rate, channels, layout, room_preset,
                   hrtf_selector, block, error)) {
    return false;
  }
  output.clear();
  // Each frame becomes two ear samples of the input width.
  output.reserve(2 * frames * bps);
  std::vector<std::uint8_t> chunk;
  chunk.reserve(2 * block * bps);
  constexpr const char* kStage = "encode binaural";
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t n = std::min(block, frames - done);
    if (!BinauralRendererAccess::render(*renderer, input.subspan(done * frame_bytes, n * frame_bytes), chunk, error)) {
      return false;
    }
    output.insert(output.end(), chunk.begin(), chunk.end());
    done += n;
    // frames is nonzero inside the loop, so the percentage never divides by zero; 100 is reported
    // after the loop even for empty input.
    report_progress(progress, kStage, static_cast<int>(done * 100 / frames));
  }
  report_progress(progress, kStage, 100);
  return true;
}

}  // namespace

// Uses the bank built into the program.
bool create_binaural_renderer(std::unique_ptr<BinauralRenderer>& renderer, int bits, std::uint32_t sample_rate,
                              std::uint32_t channels, std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                              std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error) {
  return create_from(nullptr, {}, true, renderer, bits, sample_rate, channels, layout, room_preset, hrtf_selector,
                     max_block, error);
}

bool create_binaural_renderer(std::unique_ptr<BinauralRenderer>& renderer, int bits, std::uint32_t sample_rate,
                              std::uint32_t channels, std::span<const SpeakerChannel> layout, std::uint32_t room_preset,
                              std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error) {
  const std::vector<std::uint32_t> ids = ids_of(layout);
  return create_binaural_renderer(renderer, bits, sample_rate, channels, std::span<const std::uint32_t>(ids),
                                  room_preset, hrtf_selector, max_block, error);
}

bool create_binaural_renderer_from_bank(std::span<const std::uint8_t> bank_bytes,
                                        std::unique_ptr<BinauralRenderer>& renderer, int bits,
                                        std::uint32_t sample_rate, std::uint32_t channels,
                                        std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                        std::uint32_t hrtf_selector, std::uint64_t max_block, std::string& error) {
  return create_from(nullptr, bank_bytes, false, renderer, bits, sample_rate, channels, layout, room_preset,
                     hrtf_selector, max_block, error);
}

// A null renderer is reported as an error rather than dereferenced.
bool render_binaural_block(BinauralRenderer* renderer, std::span<const std::uint8_t> input,
                           std::vector<std::uint8_t>& output, std::string& error) {
  if (renderer == nullptr) {
    error = "binaural renderer is not initialized";
    return false;
  }
  return BinauralRendererAccess::render(*renderer, input, output, error);
}

bool render_binaural_buffer(std::span<const std::uint8_t> input, int bits, std::uint32_t sample_rate,
                            std::uint32_t channels, std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                            std::uint32_t hrtf_selector, std::vector<std::uint8_t>& output, std::string& error,
                            const ProgressCallback& progress) {
  return render_buffer(true, {}, input, bits, sample_rate, channels, layout, room_preset, hrtf_selector, output, error,
                       progress);
}

bool render_binaural_buffer(std::span<const std::uint8_t> input, int bits, std::uint32_t sample_rate,
                            std::uint32_t channels, std::span<const SpeakerChannel> layout, std::uint32_t room_preset,
                            std::uint32_t hrtf_selector, std::vector<std::uint8_t>& output, std::string& error,
                            const ProgressCallback& progress) {
  const std::vector<std::uint32_t> ids = ids_of(layout);
  return render_buffer(true, {}, input, bits, sample_rate, channels, std::span<const std::uint32_t>(ids), room_preset,
                       hrtf_selector, output, error, progress);
}

bool render_binaural_buffer_from_bank(std::span<const std::uint8_t> bank_bytes, std::span<const std::uint8_t> input,
                                      int bits, std::uint32_t sample_rate, std::uint32_t channels,
                                      std::span<const std::uint32_t> layout, std::uint32_t room_preset,
                                      std::uint32_t hrtf_selector, std::vector<std::uint8_t>& output,
                                      std::string& error, const ProgressCallback& progress) {
  return render_buffer(false, bank_bytes, input, bits, sample_rate, channels, layout, room_preset, hrtf_selector,
                       output, error, progress);
}

}  // namespace arok
