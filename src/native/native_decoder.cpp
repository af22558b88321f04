#include "native/native_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "engine/dematrix_renderer.h"
#include "io/tool_bridge.h"
#include "io/tool_stream.h"
#include "layout/output_request.h"
#include "native/input_refusal.h"

namespace arok {
namespace {

constexpr SpeakerMask kHeightSlots = 0x3FE00;  // HL .. HRB

void push_slot(ChannelList& list, std::uint32_t slot) {
  if (slot >= kSpeakerChannelCount || mask_has(list.mask, slot) || list.count >= kSpeakerChannelCount) return;
  list.slots[list.count++] = static_cast<SpeakerChannel>(slot);
  list.mask |= speaker_bit(slot);
}

std::int32_t load_s24(const std::uint8_t* p) {
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16);
  return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
}

std::uint64_t gcd64(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Clamps of the output conversion, by cause: the gain pushed the value past
// 24 bits, or the 24-to-16-bit step clamped it.
struct OutputClips {
  std::uint64_t gain = 0;
  std::uint64_t depth = 0;
};

// One output sample: v = sample x gain in single precision, clamped,
// truncated toward zero; a clamp counts as a clip. At gain 1 the product is
// the sample itself whenever it is in range (and out of range it clamps
// either way), so the integer form gives the same value as the float one.
inline std::int32_t to_s24(std::int32_t sample, float gain, OutputClips& clips) {
  if (gain == 1.0f) {
    if (sample > 8388607) {
      ++clips.gain;
      return 8388607;
    }
    if (sample < -8388608) {
      ++clips.gain;
      return -8388608;
    }
    return sample;
  }
  float v = static_cast<float>(sample) * gain;
  if (v > 8388607.0f) {
    v = 8388607.0f;
    ++clips.gain;
  } else if (v < -8388608.0f) {
    v = -8388608.0f;
    ++clips.gain;
  }
  return static_cast<std::int32_t>(v);
}

// As to_s24, then v / 256 into 16 bits. At gain 1, v / 256 in single
// precision is exact for a 24-bit sample and C++ division truncates as the
// cast does. A value the gain took past 24 bits is a gain clip; one within
// 24 bits that the 16-bit range cannot hold is a bit-depth clip.
inline std::int32_t to_s16(std::int32_t sample, float gain, OutputClips& clips) {
  if (gain == 1.0f) {
    if (sample > 8388352) {
      ++(sample > 8388607 ? clips.gain : clips.depth);
      return 32767;
    }
    if (sample < -8388608) {
      ++clips.gain;
      return -32768;
    }
    return sample / 256;
  }
  const float scaled = static_cast<float>(sample) * gain;
  float v = scaled / 256.0f;
  if (v > 32767.0f) {
    v = 32767.0f;
    ++(scaled > 8388607.0f ? clips.gain : clips.depth);
  } else if (v < -32768.0f) {
    v = -32768.0f;
    ++(scaled < -8388608.0f ? clips.gain : clips.depth);
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

ChannelList mask_channel_list(SpeakerMask mask, std::uint32_t n) {
  ChannelList list;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount && list.count < n; ++s)
    if (mask_has(mask, s)) push_slot(list, s);
  return list;
}

ChannelList default_channel_list(std::uint32_t n) {
  n = std::min(n, kSpeakerChannelCount);
  ChannelList list;
  auto add_mask = [&](SpeakerMask m) {
    for (std::uint32_t s = 0; s < kSpeakerChannelCount && list.count < n; ++s)
      if (mask_has(m, s)) push_slot(list, s);
  };
  auto add = [&](std::initializer_list<std::uint32_t> slots) {
    for (std::uint32_t s : slots)
      if (list.count < n) push_slot(list, s);
  };
  switch (n) {
    case 0: break;
    case 1: add({FL}); break;
    case 2: add({FL, FR}); break;
    case 3: add({FL, FR, LFE}); break;
    case 4: add({FL, FR, LS, RS}); break;
    case 5: add({FL, FR, LFE, LS, RS}); break;
    case 6: add({FL, FR, C, LFE, LS, RS}); break;
    case 7: add({FL, FR, C, LFE, LS, RS, CS}); break;
    case 9: add_mask(0x6637); break;
    case 10: add_mask(0x663F); break;
    case 11: add_mask(0x763F); break;
    case 12: add_mask(0x67BF); break;
    case 13: add_mask(0x77BF); break;
    case 14: add_mask(0x7FBF); break;
    default: add({FL, FR, C, LFE, LS, RS, LB, RB}); break;
  }
  for (std::uint32_t s = 0; s < kSpeakerChannelCount && list.count < n; ++s) push_slot(list, s);
  return list;
}

ChannelList wave_mask_channel_list(std::uint32_t wave_mask, std::uint32_t n) {
  static constexpr std::uint32_t kWaveBitSlot[18] = {FL, FR, C, LFE, LB, RB, LC,  RC,  CS,
                                                     LS, RS, T, HL,  HC, HR, HLB, HCS, HRB};
  ChannelList list;
  for (std::uint32_t bit = 0; bit < 18 && list.count < n; ++bit)
    if (wave_mask & (1u << bit)) push_slot(list, kWaveBitSlot[bit]);
  if (list.count != n) return ChannelList{};
  return list;
}

std::uint32_t upmix_decimation(std::uint32_t sample_rate) { return sample_rate > 48000 ? 2 : 1; }

float dsp_strength_gain(std::uint32_t strength) {
  static constexpr int kStepDb[15] = {-30, -27, -21, -18, -15, -12, -9, -6, -3, -2, -1, 0, 1, 2, 3};
  if (strength == 0) return 0.0f;
  if (strength > 15) return 1.0f;
  return static_cast<float>(std::pow(10.0, kStepDb[strength - 1] / 20.0));
}

NativeDecoder::NativeDecoder() = default;
NativeDecoder::~NativeDecoder() { close(); }

float NativeDecoder::set_headroom_db(double db) {
  if (!(db >= 0.0)) db = 0.0;  // NaN too
  if (db > 24.0) db = 24.0;
  headroom_gain_ = static_cast<float>(std::pow(10.0, -db / 20.0));
  return headroom_gain_;
}

bool NativeDecoder::set_hrtf_preset(std::uint32_t preset) {
  engine_settings_.hrtf_preset = preset;
  return open_ && engine_.update_engine_parameters(engine_settings_);
}

bool NativeDecoder::set_room_preset(std::uint32_t preset) {
  engine_settings_.room_preset = preset;
  return open_ && engine_.update_engine_parameters(engine_settings_);
}

bool NativeDecoder::set_virtualizer_mode(std::uint32_t mode) {
  engine_settings_.virtualizer_mode = mode;
  return open_ && engine_.update_engine_parameters(engine_settings_);
}

void NativeDecoder::set_raw_format(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t block) {
  raw_.enabled = true;
  raw_.sample_rate = sample_rate;
  raw_.channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(channels, 0xFFFF));
  requested_block_ = block != 0 ? block : kNativeDefaultBlock;
}

std::string_view NativeDecoder::status_text(int status) {
  switch (status) {
    case kNativeOk: return "ok";
    case kNativeNotInitialized: return "decoder not initialized";
    case kNativeInvalidInput: return "invalid or unsupported input";
    case kNativeIoError: return "I/O error";
    case kNativeUnsupportedLayout:
      return "unsupported AROK layout or legacy input needs --dsp-output-channels 6, 8, 10, or 12";
    case kNativeInvalidOutputLayout: return "invalid output layout for this decoder path";
    default: return "unknown error";
  }
}

void NativeDecoder::reset_input_state() {
  open_ = false;
  engine_.close();
  input_.reset();
  probe_ = CarrierProbe{};
  sample_rate_ = 0;
  input_channels_ = 0;
  frame_bytes_ = 0;
  block_ = 0;
  output_count_ = 0;
  output_bits_ = 24;
  input_list_ = ChannelList{};
  output_order_ = ChannelList{};
  wav_channel_mask_ = 0;
  data_offset_ = 0;
  data_size_ = 0;
  total_frames_ = 0;
  length_known_ = true;
  lead_pad_frames_ = 0;
  latency_frames_ = 0;
  drain_blocks_ = 0;
  latency_blocks_ = 0;
  consumed_ = 0;
  read_frame_ = 0;
  legacy_upmix_ = false;
  passthrough_active_ = false;
  xinn_bridge_ = false;
  bridge_source_ = 0;
  bridge_decimation_ = 1;
  converted_to_48k_ = false;
  rate_before_conversion_ = 0;
  clipped_samples_ = 0;
  clip_counts_ = ClipCounts{};
  error_message_.clear();
  input_mask_ = request_mask_ = output_mask_ = 0;
  input_storage_ = {};
  output_storage_ = {};
  input_slot_.fill(nullptr);
  output_slot_.fill(nullptr);
  channel_buffer_ = {};
  read_buffer_ = {};
  gains_ = {};
  window_is_whole_data_ = false;
  silent_in_window_ = {};
}

void NativeDecoder::close() { reset_input_state(); }

int NativeDecoder::scan_window() {
  // The window is read piece by piece and never held: memory stays the same
  // whatever the length of the input.
  std::uint64_t n = std::min<std::uint64_t>(data_size_, kNativeScanWindowBytes);
  n -= n % frame_bytes_;
  window_is_whole_data_ = n == data_size_;
  // A stream of open length may end inside the window: silence is then
  // judged over the whole of it, as for a file of that length.
  const bool track_silence = window_is_whole_data_ || !length_known_;
  silent_in_window_.assign(input_channels_, 1);
  CarrierScanner scanner(input_channels_);
  auto take = [&](const std::uint8_t* bytes, std::size_t size) {
    scanner.feed(std::span<const std::uint8_t>(bytes, size));
    if (!track_silence) return;
    const std::size_t frames = size / frame_bytes_;
    for (std::uint32_t c = 0; c < input_channels_; ++c) {
      if (!silent_in_window_[c]) continue;
      const std::uint8_t* p = bytes + 3u * c;
      std::uint8_t any = 0;
      for (std::size_t i = 0; i < frames; ++i, p += frame_bytes_) any |= p[0] | p[1] | p[2];
      if (any != 0) silent_in_window_[c] = 0;
    }
  };
  {
    const std::uint64_t piece_frames = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / frame_bytes_);
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(n, piece_frames * frame_bytes_)));
    for (std::uint64_t done = 0; done < n;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, piece.size()));
      std::string error;
      if (!length_known_) {
        std::size_t got = 0;
        if (!input_.bytes->read_at(data_offset_ + done, piece.data(), size, got, error))
          return refuse(kNativeIoError, "read error at PCM byte " + std::to_string(done) + ": " + error);
        if (got < size) {
          if (!learn_length(done + got)) return kNativeInvalidInput;
          n = done + got;
          window_is_whole_data_ = true;
        }
        take(piece.data(), got);
        done += got;
        continue;
      }
      if (!read_exact_at(*input_.bytes, data_offset_ + done, piece.data(), size, error)) {
        return refuse(kNativeIoError, "read error at PCM byte " + std::to_string(done) + ": " +
                                          (error == "the input ends early" ? "the file ends early" : error));
      }
      take(piece.data(), size);
      done += size;
    }
    if (!length_known_) {
      // Whether the stream ends right after the window, like a file of
      // exactly its size.
      std::uint8_t next = 0;
      std::size_t got = 0;
      std::string error;
      if (!input_.bytes->read_at(data_offset_ + n, &next, 1, got, error))
        return refuse(kNativeIoError, "read error at PCM byte " + std::to_string(n) + ": " + error);
      if (got == 0) {
        if (!learn_length(n)) return kNativeInvalidInput;
        window_is_whole_data_ = true;
      }
    }
    read_frame_ = n / frame_bytes_;
  }
  probe_ = scanner.finish();
  return kNativeOk;
}

bool NativeDecoder::learn_length(std::uint64_t data_bytes) {
  if (data_bytes % frame_bytes_ != 0) {
    // As an input of this length in a file is refused.
    cause_ = (input_.raw ? "the raw input (" : "the data chunk (") + std::to_string(data_bytes) +
             " bytes) is not a whole number of " + std::to_string(input_channels_) + "-channel 24-bit frames" +
             (input_.raw ? "; check --channels" : "");
    return false;
  }
  data_size_ = data_bytes;
  total_frames_ = data_bytes / frame_bytes_;
  length_known_ = true;
  return true;
}

void NativeDecoder::take_source() {
  const PcmSource& src = input_.source;
  length_known_ = !src.length_unknown;
  data_offset_ = src.data_offset;
  data_size_ = src.data_size;
  sample_rate_ = src.sample_rate;
  input_channels_ = src.channels;
  wav_channel_mask_ = input_.raw ? 0 : src.channel_mask;
  frame_bytes_ = 3u * input_channels_;
}

// Most tools write 5.1 and 5.0 with the back-pair bits of the WAVE mask
// (0x3F, 0x37), where a film mix keeps its surrounds. When the layout we
// produce has side surrounds and no back pair, that pair is the surrounds:
// taking it as LB/RB would drop it from the output and have the upmixer
// invent LS/RS from the fronts instead.
ChannelList surrounds_from_back_pair(const ChannelList& list, SpeakerMask output_layout) {
  const SpeakerMask back = speaker_bit(LB) | speaker_bit(RB);
  const SpeakerMask side = speaker_bit(LS) | speaker_bit(RS);
  if ((list.mask & back) != back || (list.mask & side) != 0) return list;
  if ((output_layout & side) != side || (output_layout & back) != 0) return list;
  ChannelList moved;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const SpeakerChannel s = list.slots[i];
    push_slot(moved, s == LB ? LS : s == RB ? RS : s);
  }
  return moved;
}

ChannelList stream_input_channels(const CarrierProbe& probe, std::uint32_t wave_mask, std::uint32_t n,
                                  SpeakerMask output_layout) {
  const ChannelList wave = wave_mask_channel_list(wave_mask, n);
  if (probe.found && probe.carrier_layout_id != 0 && channel_count_of(probe.carrier_layout_id) == n) {
    if (wave.count == n && wave.mask == probe.carrier_layout_id) return wave;
    return mask_channel_list(probe.carrier_layout_id, n);
  }
  if (probe.koro_layout_id != 0 && channel_count_of(probe.koro_layout_id) == n)
    return mask_channel_list(probe.koro_layout_id, n);
  for (const AdolInstruction& ins : probe.instructions)
    if (ins.has_carrier_layout && channel_count_of(ins.carrier_layout) == n)
      return mask_channel_list(ins.carrier_layout, n);
  if (n != 0 && wave.count == n) return surrounds_from_back_pair(wave, output_layout);
  return default_channel_list(n);
}

ChannelList NativeDecoder::assign_input_channels(SpeakerMask output_layout) const {
  return stream_input_channels(probe_, wav_channel_mask_, input_channels_, output_layout);
}

ChannelList NativeDecoder::choose_output_order(SpeakerMask explicit_mask, std::uint32_t n) const {
  if (explicit_mask != 0) return mask_channel_list(explicit_mask, n);
  if (!probe_.found) return default_channel_list(n);
  if (probe_.koro_layout_id == 0x7FBF && probe_.carrier_layout_id == 0x1BF && n == 10)
    return mask_channel_list(0x7BF, n);
  if (probe_.koro_layout_id == 0) return default_channel_list(n);
  if (n == probe_.metadata_channels) return mask_channel_list(probe_.koro_layout_id, n);
  return default_channel_list(n);
}

int NativeDecoder::refuse(int status, std::string cause) {
  cause_ = std::move(cause);
  return status;
}

int NativeDecoder::fail_layout(SpeakerMask requested, SpeakerMask stream) {
  error_message_ = native_layout_message(requested, stream, input_channels_);
  return kNativeInvalidOutputLayout;
}

int NativeDecoder::open(const std::string& path) {
  std::string error;
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  if (!source) {
    reset_input_state();
    cause_.clear();
    const std::string reason = os_open_reason(path);
    error_message_ = "open: " + std::string(status_text(kNativeIoError)) + ": " + path + ": " +
                     (reason.empty() ? error : reason);
    return kNativeIoError;
  }
  return open(std::move(source));
}

int NativeDecoder::open(std::unique_ptr<ByteSource> source) {
  reset_input_state();
  cause_.clear();
  input_name_ = source ? source->name() : std::string("no input");
  command_input_ = source ? command_input_name(*source) : std::string("-");
  const int status = open_input(std::move(source));
  if (status != kNativeOk) {
    // A refused layout keeps its own explanation; every other refusal says
    // which file and why after the status text, so that the user is never
    // left with "invalid or unsupported input" alone.
    std::string message = error_message_;
    if (status != kNativeInvalidOutputLayout) {
      message = "open: " + std::string(status_text(status)) + ": " + input_name_;
      if (!cause_.empty()) message += ": " + cause_;
    }
    reset_input_state();
    error_message_ = std::move(message);
    return status;
  }
  silent_in_window_ = {};
  open_ = true;
  return kNativeOk;
}

int NativeDecoder::acquire_and_scan(std::unique_ptr<ByteSource>& source, OpenPlan& plan) {
  // Acquisition: WAV family, raw held in memory, or a container via ffmpeg.
  std::string error;
  switch (acquire_input(source, raw_, input_, error, progress_)) {
    case AcquireStatus::ok: break;
    case AcquireStatus::io_error: {
      const std::string* file = source ? source->file_path() : nullptr;
      const std::string reason = file != nullptr ? os_open_reason(*file) : std::string();
      return refuse(kNativeIoError, reason.empty() ? error : reason);
    }
    case AcquireStatus::invalid_input:
      return refuse(kNativeInvalidInput, acquisition_cause(*source, error, raw_.enabled));
  }
  take_source();
  // A stream keeps for going back only what the scan and the step back to
  // the data need: the window and the byte after it.
  input_.bytes->keep_at_most(data_offset_ + kNativeScanWindowBytes + 8);
  if (input_.raw && (sample_rate_ == 0 || input_channels_ == 0))
    return refuse(kNativeInvalidInput, "raw input needs a sample rate and a channel count (--rate, --channels)");

  plan.block_requested = requested_block_ != 0;
  plan.block = plan.block_requested ? requested_block_ : kNativeDefaultBlock;
  if (input_channels_ == 0 || (length_known_ && data_size_ % frame_bytes_ != 0))
    return refuse(kNativeInvalidInput, input_channels_ == 0
                                           ? "0 channels"
                                           : "the PCM data (" + std::to_string(data_size_) +
                                                 " bytes) is not a whole number of " + std::to_string(input_channels_) +
                                                 "-channel 24-bit frames");

  if (const int st = scan_window(); st != kNativeOk) return st;
  // A carrier lives in the low bits of 24-bit samples: converted samples
  // cannot hold one, and whatever the scan made of them is plain PCM.
  if (input_.conversion) probe_ = CarrierProbe{};
  return kNativeOk;
}

int NativeDecoder::choose_block(OpenPlan& plan) {
  // Whole metadata blocks per call; the lead pad lines the first sync block
  // up with the start of a processing block. At 88.2/96 kHz the block also
  // halves into whole upmixer sub-blocks, so that generated channels can be
  // made at every rate.
  if (!plan.block_requested && probe_.metadata_block != 0) {
    const std::uint64_t q = probe_.metadata_block;
    const std::uint64_t unit = 32ull * upmix_decimation(sample_rate_);
    plan.block = q / gcd64(q, unit) * unit;
    if (plan.block == 0 || plan.block > 0xFFFFFFFFull)
      return refuse(kNativeInvalidInput, "the carrier announces metadata blocks of " + std::to_string(q) +
                                             " frames, which give no usable processing block");
    lead_pad_frames_ = (plan.block - probe_.sync_sample % plan.block) % plan.block;
  }
  return kNativeOk;
}

int NativeDecoder::plan_legacy_upmix(OpenPlan& plan, ByteSource* source) {
  plan.n_req = requested_count_;
  plan.explicit_mask = requested_mask_present_ ? requested_mask_ : 0;
  plan.f_mask = 0;
  if (!probe_.found && plain_passthrough_ && plan.explicit_mask == 0 && plan.n_req == 0) {
    // The input's own layout, as the output: nothing generated.
    plan.explicit_mask = assign_input_channels(speaker_bit(LS) | speaker_bit(RS)).mask;
    if (plan.explicit_mask == 0 || channel_count_of(plan.explicit_mask) != input_channels_) return fail_layout(0, 0);
    plan.n_req = input_channels_;
    passthrough_active_ = true;
    return kNativeOk;
  }
  if (!probe_.found) {
    plan.f_mask = plan.explicit_mask != 0 ? plan.explicit_mask : legacy_layout_for_count(plan.n_req);
    const std::uint32_t ch = input_channels_;
    bool upmix = (plan.f_mask == 0x3F && ch >= 2 && ch <= 3) || (plan.f_mask == 0x663F && ch >= 2 && ch <= 6) ||
                 (plan.f_mask == 0x67BF && ch == 8);
    if (!upmix)
      upmix = (plan.n_req == 6 && ch >= 2 && ch <= 3) || (plan.n_req == 10 && ch >= 2 && ch <= 6) ||
              (plan.n_req == 12 && ch == 8);
    const SpeakerMask shown = plan.f_mask != 0 ? plan.f_mask : plan.n_req;
    if (!upmix) return fail_layout(shown, 0);
    if (plan.n_req != 0 && plan.n_req <= ch) return fail_layout(shown, 0);

    // A container keeps its rate, as the same audio in a WAV does: the
    // upmixer works at every supported rate, so converting it to 48 kHz
    // first would only make its output depend on the file's wrapping.
    (void)source;
    legacy_upmix_ = true;
  }
  return kNativeOk;
}

int NativeDecoder::check_rate_and_block(const OpenPlan& plan) {
  // Common checks.
  if (sample_rate_ != 44100 && sample_rate_ != 48000 && sample_rate_ != 88200 && sample_rate_ != 96000)
    return refuse(kNativeInvalidInput, "sample rate " + std::to_string(sample_rate_) +
                                           " Hz is not supported (44100, 48000, 88200 or 96000 Hz); resample first: " +
                                           pcm24_command(command_input_, 48000, raw_));
  if (plan.block % 32 != 0 || (plan.block_requested && plan.block != kNativeDefaultBlock &&
                               (plan.block < 256 || plan.block > 1024 || plan.block == 992))) {
    return refuse(kNativeInvalidInput,
                  "--block " + std::to_string(plan.block) +
                      " is not supported: give a multiple of 32 from 256 to 1024 other than 992, or leave out "
                      "--block and the decoder picks the block itself (whole metadata blocks of the carrier)");
  }
  block_ = static_cast<std::uint32_t>(plan.block);
  return kNativeOk;
}

int NativeDecoder::decide_output(OpenPlan& plan) {
  // Output decision.
  plan.a_mask = plan.explicit_mask;
  if (plan.a_mask == 0 && probe_.found) plan.a_mask = legacy_layout_for_count(plan.n_req);
  SpeakerMask x_mask = 0;
  std::uint32_t y = 0, z = 0;
  if (legacy_upmix_) {
    x_mask = plan.f_mask;
    y = z = plan.n_req;
  } else if (probe_.koro_layout_id == 0x7FBF && probe_.carrier_layout_id == 0x1BF) {
    x_mask = 0x7BF;
    y = 10;
    z = probe_.metadata_channels;
  } else if (!probe_.found) {
    x_mask = plan.explicit_mask;  // a passed-through plain input
    y = z = plan.n_req;
  } else {
    x_mask = probe_.koro_layout_id;
    y = z = probe_.metadata_channels;
  }
  const bool a_present = plan.a_mask != 0 || requested_mask_present_;
  if (a_present && !is_native_output_mask(plan.a_mask)) return fail_layout(plan.a_mask, probe_.koro_layout_id);

  std::uint32_t n = plan.n_req;
  bool explicit_now = plan.explicit_mask != 0;
  if (probe_.found && !legacy_upmix_ && plan.a_mask != 0 && x_mask != 0 && can_expand_layout(x_mask, plan.a_mask)) {
    xinn_bridge_ = true;
    bridge_source_ = x_mask;
    explicit_now = true;
    n = channel_count_of(plan.a_mask);
    bridge_decimation_ = upmix_decimation(sample_rate_);
  }
  output_count_ = n;
  if ((legacy_upmix_ || xinn_bridge_) && block_ % (32 * upmix_decimation(sample_rate_)) != 0) {
    return refuse(kNativeInvalidInput, "at " + std::to_string(sample_rate_) +
                                           " Hz the upmixer works on half-rate blocks, so --block must be a "
                                           "multiple of 64 here (" +
                                           std::to_string(block_) + " is not)");
  }
  const bool accepted = (x_mask == plan.a_mask && plan.a_mask != 0) ||
                        (!explicit_now && n != 0 && (n == y || n == z)) || xinn_bridge_ ||
                        (legacy_upmix_ && plan.n_req != 0 && plan.explicit_mask == 0);
  if (n == 0 && z >= 1 && z <= 27) output_count_ = z;
  if (n != 0 && !accepted) return fail_layout(plan.a_mask != 0 ? plan.a_mask : n, probe_.koro_layout_id);
  if (input_channels_ > kSpeakerChannelCount || output_count_ > kSpeakerChannelCount)
    return refuse(kNativeUnsupportedLayout, std::to_string(std::max(input_channels_, output_count_)) +
                                                " channels; at most 27 speaker channels are supported");
  if (output_count_ == 0) return refuse(kNativeInvalidInput, "no output channels to produce");
  return kNativeOk;
}

int NativeDecoder::assign_channels(const OpenPlan& plan) {
  // Channel assignment.
  output_order_ = choose_output_order(plan.a_mask, output_count_);
  input_list_ = assign_input_channels(probe_.found ? 0 : output_order_.mask);
  if (input_list_.count != input_channels_ || output_order_.count != output_count_)
    return fail_layout(output_order_.mask != 0 ? output_order_.mask : plan.a_mask, probe_.koro_layout_id);

  // A channel that is silent over the whole input is not routed, except a
  // channel the upmixer reads as its source when there is something to
  // generate: without FL or FR it has no stereo source, and without LS or RS
  // it would take a surround bed for a stereo one and invent surrounds that
  // the input holds (silent as they are).
  input_mask_ = input_list_.mask;
  // A passed-through plain input keeps its whole layout: its silent
  // channels are still its channels.
  if (window_is_whole_data_ && !passthrough_active_) {
    SpeakerMask silent = 0;
    for (std::uint32_t c = 0; c < input_channels_; ++c)
      if (silent_in_window_[c]) silent |= speaker_bit(input_list_.slots[c]);
    if ((output_order_.mask & ~input_list_.mask) != 0)
      silent &= ~(speaker_bit(FL) | speaker_bit(FR) | speaker_bit(LS) | speaker_bit(RS));
    if ((input_mask_ & ~silent) != 0) input_mask_ &= ~silent;
  }
  request_mask_ = output_order_.mask;
  output_mask_ = input_mask_ | request_mask_;
  return kNativeOk;
}

void NativeDecoder::allocate_buffers() {
  // Per-slot buffers.
  input_storage_.assign(static_cast<std::size_t>(input_channels_) * block_, 0);
  channel_buffer_.assign(input_channels_, nullptr);
  for (std::uint32_t c = 0; c < input_channels_; ++c) {
    channel_buffer_[c] = input_storage_.data() + static_cast<std::size_t>(c) * block_;
    input_slot_[input_list_.slots[c]] = channel_buffer_[c];
  }
  output_storage_.assign(static_cast<std::size_t>(channel_count_of(output_mask_)) * block_, 0);
  std::size_t next = 0;
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if (mask_has(output_mask_, s)) output_slot_[s] = output_storage_.data() + block_ * next++;
  // Four bytes of slack: unpack() loads every sample as a 32-bit word.
  read_buffer_.assign(static_cast<std::size_t>(block_) * frame_bytes_ + 4, 0);
  gains_.assign(output_count_, 0.0f);
  output_bits_ = output_bits_setting_;
  total_frames_ = length_known_ ? data_size_ / frame_bytes_ : 0;
}

int NativeDecoder::configure_engine() {
  std::string error;
  NativeEngineSetup setup;
  setup.block = block_;
  setup.sample_rate = sample_rate_;
  setup.input_mask = input_mask_;
  setup.request_mask = request_mask_;
  setup.output_mask = output_mask_;
  setup.with_dematrix = !legacy_upmix_;
  setup.native_path = !legacy_upmix_ && !xinn_bridge_;
  // The upmixer runs at 44.1 or 48 kHz; at twice those rates it works on
  // pair averages and repeats each result, on every path that generates.
  setup.decimation = upmix_decimation(sample_rate_);
  setup.parse_in_background = true;  // the block's parsing overlaps the rendering of earlier blocks
  setup.inputs = input_slot_;
  setup.outputs = output_slot_;
  engine_.configure_static(setup);
  if (!engine_.create_render_pipeline(setup, error))
    return refuse(kNativeInvalidInput, "the dematrix cannot be configured: " + error);
  engine_.update_engine_parameters(engine_settings_);

  // Latency of the dematrix, drained after the input ends (a passed-through
  // plain input goes through it too).
  if (legacy_upmix_ || (!probe_.found && !passthrough_active_)) {
    latency_blocks_ = 0;
    latency_frames_ = 0;
    drain_blocks_ = 0;
  } else {
    latency_blocks_ = engine_latency_blocks(block_);
    drain_blocks_ = latency_blocks_;
    latency_frames_ = static_cast<std::uint64_t>(latency_blocks_) * block_ + lead_pad_frames_;
    if (latency_frames_ == 0) drain_blocks_ = 0;
  }

  if (const int code = engine_.validate_buffers(); code != kEngineBuffersOk)
    return refuse(kNativeInvalidInput, "engine buffer check failed (code " + std::to_string(code) + ")");
  for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
    if (mask_has(input_mask_, s) && output_slot_[s] == nullptr)
      return refuse(kNativeInvalidInput, "input channel " + std::string(speaker_name(static_cast<SpeakerChannel>(s))) +
                                             " has no output buffer");
  return kNativeOk;
}

// The steps of an open, in order; each refuses with its own message.
int NativeDecoder::open_input(std::unique_ptr<ByteSource> source) {
  OpenPlan plan;
  if (const int st = acquire_and_scan(source, plan); st != kNativeOk) return st;
  if (const int st = choose_block(plan); st != kNativeOk) return st;
  if (const int st = plan_legacy_upmix(plan, source.get()); st != kNativeOk) return st;
  if (const int st = check_rate_and_block(plan); st != kNativeOk) return st;
  if (const int st = decide_output(plan); st != kNativeOk) return st;
  if (const int st = assign_channels(plan); st != kNativeOk) return st;
  allocate_buffers();
  if (const int st = configure_engine(); st != kNativeOk) return st;

  // Continue reading right after the header.
  consumed_ = 0;
  { read_frame_ = 0; }
  return kNativeOk;
}

bool NativeDecoder::read_frames(std::uint64_t frame, std::uint64_t count, std::uint8_t* dst) {
  if (count == 0) return true;
  const std::uint64_t bytes = count * frame_bytes_;
  const std::uint64_t rel = frame * frame_bytes_;
  if (rel > std::numeric_limits<std::uint64_t>::max() - data_offset_ || bytes > SIZE_MAX) {
    cause_ = "read position out of range";
    return false;
  }
  std::string error;
  if (!read_exact_at(*input_.bytes, data_offset_ + rel, dst, static_cast<std::size_t>(bytes), error)) {
    read_frame_ = std::numeric_limits<std::uint64_t>::max();
    cause_ = "read error at PCM byte " + std::to_string(rel) + ": " +
             (error == "the input ends early" ? "the file ends early" : error);
    return false;
  }
  read_frame_ = frame + count;
  return true;
}

int NativeDecoder::fail_block(int status) {
  error_message_ = "decode: " + std::string(status_text(status)) + ": " + input_name_;
  if (!cause_.empty()) error_message_ += ": " + cause_;
  return status;
}

int NativeDecoder::read_open_frames(std::uint64_t frame, std::uint64_t count, std::uint8_t* dst,
                                    std::uint64_t& got_frames) {
  got_frames = 0;
  const std::uint64_t rel = frame * frame_bytes_;
  const std::size_t bytes = static_cast<std::size_t>(count * frame_bytes_);
  std::size_t got = 0;
  std::string error;
  if (!input_.bytes->read_at(data_offset_ + rel, dst, bytes, got, error)) {
    read_frame_ = std::numeric_limits<std::uint64_t>::max();
    cause_ = "read error at PCM byte " + std::to_string(rel) + ": " + error;
    return input_.bytes->failed_on_input_defect() ? kNativeInvalidInput : kNativeIoError;
  }
  if (got < bytes && !learn_length(rel + got)) return kNativeInvalidInput;
  got_frames = got / frame_bytes_;
  read_frame_ = frame + got_frames;
  return kNativeOk;
}

// `bytes` holds `frames` whole frames and at least one byte after them.
void NativeDecoder::unpack(const std::uint8_t* bytes, std::uint32_t first, std::uint32_t frames) {
  const std::uint32_t ch = input_channels_;
  for (std::uint32_t c = 0; c < ch; ++c) {
    std::int32_t* dst = channel_buffer_[c];
    if (first > 0) std::memset(dst, 0, first * sizeof(std::int32_t));
    const std::uint8_t* p = bytes + 3u * c;
    if constexpr (std::endian::native == std::endian::little) {
      // One 32-bit load per sample; the byte above it is shifted out.
      for (std::uint32_t i = 0; i < frames; ++i, p += frame_bytes_) {
        std::uint32_t u;
        std::memcpy(&u, p, 4);
        dst[first + i] = static_cast<std::int32_t>(u << 8) >> 8;
      }
    } else {
      for (std::uint32_t i = 0; i < frames; ++i, p += frame_bytes_) dst[first + i] = load_s24(p);
    }
    const std::uint32_t end = first + frames;
    if (end < block_) std::memset(dst + end, 0, (block_ - end) * sizeof(std::int32_t));
  }
}

// Output conversion: gains, clamps and the interleaved 24- or 16-bit
// bytes of the block's `h` frames (a whole block while latency is drained).
int NativeDecoder::convert_output(std::vector<std::uint8_t>& out, SpeakerMask generated, std::uint32_t h) {
  const std::uint32_t n = output_count_ != 0 ? output_count_ : input_channels_;
  if (n == 0 || n > output_order_.count) return kNativeInvalidInput;
  const float base = dsp_strength_gain(dsp_strength_) * headroom_gain_;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t slot = output_order_.slots[k];
    if (slot >= kSpeakerChannelCount || output_slot_[slot] == nullptr) return kNativeInvalidInput;
    gains_[k] = mask_has(input_mask_, slot) ? headroom_gain_ : base;
  }
  const std::uint32_t frames = latency_frames_ > 0 ? block_ : h;
  const std::uint32_t sample_bytes = output_bits_ == 16 ? 2 : output_bits_ == 32 ? 4 : 3;
  out.resize(static_cast<std::size_t>(frames) * n * sample_bytes);
  const std::size_t stride = static_cast<std::size_t>(n) * sample_bytes;
  // Counted per output channel, so that the clamps of generated channels
  // (the upmixer's overs, which it leaves to this stage so that headroom
  // can still save them) are told from those the gains cause elsewhere.
  std::array<OutputClips, kSpeakerChannelCount> clipped{};
  bool all_unity = sample_bytes == 3;
  for (std::uint32_t k = 0; k < n && all_unity; ++k) all_unity = gains_[k] == 1.0f;
  if (all_unity && frames > 0) {
    // The common case, frame by frame: each sample is stored as four bytes
    // whose last one the next sample overwrites; the very last sample is
    // stored as three.
    std::array<const std::int32_t*, kSpeakerChannelCount> src{};
    for (std::uint32_t k = 0; k < n; ++k) src[k] = output_slot_[output_order_.slots[k]];
    std::uint8_t* w = out.data();
    const std::size_t total = static_cast<std::size_t>(frames) * n;
    std::size_t written = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (std::uint32_t k = 0; k < n; ++k, w += 3) {
        const std::uint32_t u = static_cast<std::uint32_t>(to_s24(src[k][i], 1.0f, clipped[k]));
        if (std::endian::native == std::endian::little && ++written < total) {
          std::memcpy(w, &u, 4);  // the low three bytes first
        } else {
          w[0] = static_cast<std::uint8_t>(u);
          w[1] = static_cast<std::uint8_t>(u >> 8);
          w[2] = static_cast<std::uint8_t>(u >> 16);
        }
      }
    }
  } else if (sample_bytes == 4) {
    // Float: the product the integer forms truncate, scaled by a power of
    // two (exact), neither clamped nor counted.
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int32_t* src = output_slot_[output_order_.slots[k]];
      const float g = gains_[k];
      std::uint8_t* w = out.data() + static_cast<std::size_t>(k) * sample_bytes;
      for (std::uint32_t i = 0; i < frames; ++i, w += stride) {
        const float v = static_cast<float>(src[i]) * g * (1.0f / 8388608.0f);
        std::memcpy(w, &v, 4);  // little-endian host
      }
    }
  } else {
    // Channel by channel into the interleaved bytes.
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int32_t* src = output_slot_[output_order_.slots[k]];
      const float g = gains_[k];
      std::uint8_t* w = out.data() + static_cast<std::size_t>(k) * sample_bytes;
      for (std::uint32_t i = 0; i < frames; ++i, w += stride) {
        const std::uint32_t u = static_cast<std::uint32_t>(sample_bytes == 3 ? to_s24(src[i], g, clipped[k])
                                                                             : to_s16(src[i], g, clipped[k]));
        w[0] = static_cast<std::uint8_t>(u);
        w[1] = static_cast<std::uint8_t>(u >> 8);
        if (sample_bytes == 3) w[2] = static_cast<std::uint8_t>(u >> 16);
      }
    }
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    (mask_has(generated, output_order_.slots[k]) ? clip_counts_.upmix : clip_counts_.gain) += clipped[k].gain;
    clip_counts_.output += clipped[k].depth;
  }
  clipped_samples_ = clip_counts_.total();
  return kNativeOk;
}

int NativeDecoder::process_block(std::vector<std::uint8_t>& out) {
  out.clear();
  if (!open_) return kNativeNotInitialized;
  const std::uint64_t pad = lead_pad_frames_;
  // A stream of open length: this block's data is read first, and a short
  // read ends the stream there, so that the block comes out as the last
  // block of a file of that length would (and an end on a block boundary
  // adds no empty block).
  bool data_read = false;
  if (!length_known_ && consumed_ + block_ > pad) {
    const std::uint64_t lead = consumed_ < pad ? pad - consumed_ : 0;
    std::uint64_t got = 0;
    if (const int st = read_open_frames(consumed_ + lead - pad, block_ - lead, read_buffer_.data(), got);
        st != kNativeOk)
      return fail_block(st);
    data_read = true;
  }
  const std::uint64_t end = length_known_ ? pad + total_frames_ : std::numeric_limits<std::uint64_t>::max();
  bool drain = false;
  std::uint32_t h = 0;
  if (consumed_ >= end) {
    if (drain_blocks_ == 0) return kNativeOk;
    drain = true;
  } else {
    h = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - consumed_, block_));
  }

  // Input frames: lead pad first, then data.
  std::uint32_t zeros = 0;
  if (!drain && consumed_ < pad) zeros = static_cast<std::uint32_t>(std::min<std::uint64_t>(pad - consumed_, h));
  const std::uint32_t data_frames = h - zeros;
  if (data_frames > 0 && !data_read && !read_frames(consumed_ + zeros - pad, data_frames, read_buffer_.data()))
    return fail_block(input_.bytes->failed_on_input_defect() ? kNativeInvalidInput : kNativeIoError);
  unpack(read_buffer_.data(), zeros, data_frames);
  // Every output buffer starts the block at zero. On the dematrix paths the
  // renderer clears exactly these buffers (its output mask is ours) before
  // it writes, so only the legacy path clears them here.
  if (legacy_upmix_)
    for (std::int32_t* buf : output_slot_)
      if (buf != nullptr) std::memset(buf, 0, block_ * sizeof(std::int32_t));

  // Render.
  SpeakerMask produced = 0;
  if (legacy_upmix_) {
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
      if (mask_has(input_mask_, s)) std::memcpy(output_slot_[s], input_slot_[s], block_ * sizeof(std::int32_t));
  } else {
    if (engine_.render_native(produced) != kEngineBuffersOk) return kNativeInvalidInput;
    clip_counts_.render = engine_.dematrix_clips();
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s)
      if (mask_has(input_mask_ & ~produced, s))
        std::memcpy(output_slot_[s], input_slot_[s], block_ * sizeof(std::int32_t));
  }

  // Generated slots.
  SpeakerMask generated = request_mask_ & ~input_mask_ & ~produced;
  const bool native_path = !legacy_upmix_ && !xinn_bridge_;
  if (native_path) generated &= kHeightSlots;
  if (generated != 0) {
    engine_.render_upmix(generated, xinn_bridge_ ? bridge_source_ : input_mask_);
    clip_counts_.upmix += engine_.take_upmix_clips();
    if (!native_path && mask_has(generated, C) && output_slot_[C] != nullptr) {
      const std::int32_t* l = output_slot_[FL];
      const std::int32_t* r = output_slot_[FR];
      std::int32_t* c = output_slot_[C];
      for (std::uint32_t i = 0; i < block_; ++i) {
        const std::int64_t sum = static_cast<std::int64_t>(l ? l[i] : 0) + (r ? r[i] : 0);
        c[i] = static_cast<std::int32_t>(sum / 2);
      }
    }
  }

  if (const int st = convert_output(out, generated, h); st != kNativeOk) return st;

  if (drain) --drain_blocks_;
  else consumed_ += h;
  return kNativeOk;
}

bool NativeDecoder::is_finished() const {
  if (!open_) return true;
  if (!length_known_) return false;
  return consumed_ >= lead_pad_frames_ + total_frames_ && drain_blocks_ == 0;
}

int NativeDecoder::progress_percent() const {
  if (!open_) return 0;
  if (!length_known_) return -1;
  const std::uint64_t c = total_frames_ + lead_pad_frames_;
  const std::uint64_t l = legacy_upmix_ ? 0 : latency_blocks_;
  const std::uint64_t d = c + l * block_;
  if (d == 0) return 100;
  std::uint64_t f = std::min(consumed_, c);
  if (consumed_ >= c && l > 0) f = c + static_cast<std::uint64_t>(block_) * (l - drain_blocks_);
  const unsigned __int128 pct = static_cast<unsigned __int128>(f) * 100 / d;
  return pct > 100 ? 100 : static_cast<int>(pct);
}

NativeStreamInfo NativeDecoder::stream_info() const {
  NativeStreamInfo info;
  info.sample_rate = sample_rate_;
  info.output_channels = static_cast<std::uint16_t>(output_count_ != 0 ? output_count_ : input_channels_);
  info.output_bits = static_cast<std::uint16_t>(output_bits_);
  info.wav_channel_mask = wav_channel_mask_;
  info.block = block_;
  return info;
}

}  // namespace arok
