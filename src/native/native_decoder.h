// The native decoder instance: owns one input (WAV-family file, a temporary
// WAV made by ffmpeg, or raw s24le read in pieces like a WAV), scans it for the carrier,
// picks the native, bridge or legacy-upmix path, prepares the engine and then
// turns the input into interleaved 24- or 16-bit output PCM one block per
// call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clip_counts.h"
#include "base/progress.h"
#include "io/wav_reader.h"
#include "layout/speaker_channel.h"
#include "native/carrier_scan.h"
#include "native/engine_bridge.h"

namespace arok {

// An ordered list of distinct speaker slots.
struct ChannelList {
  SpeakerMask mask = 0;
  std::uint32_t count = 0;
  std::array<SpeakerChannel, kSpeakerChannelCount> slots{};
};

// The set bits (0..26) of `mask` in ascending order, at most n of them.
ChannelList mask_channel_list(SpeakerMask mask, std::uint32_t n);
// The usual channel order for a bare count, completed with the lowest free slots.
ChannelList default_channel_list(std::uint32_t n);
// The slots named by a WAVE dwChannelMask, in bit order; empty unless it
// yields exactly n slots.
ChannelList wave_mask_channel_list(std::uint32_t wave_mask, std::uint32_t n);
// `list` with LB/RB renamed LS/RS when it holds the back pair and no side
// pair and `output_layout` holds the side pair and no back pair; otherwise
// `list` unchanged.
ChannelList surrounds_from_back_pair(const ChannelList& list, SpeakerMask output_layout);

struct NativeStreamInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t output_channels = 0;  // effective output count, or the input count
  std::uint16_t output_bits = 24;
  std::uint32_t wav_channel_mask = 0;
  std::uint32_t block = 0;
};

// Status codes of open and process_block.
enum NativeStatus : int {
  kNativeOk = 0,
  kNativeNotInitialized = 1,
  kNativeInvalidInput = 2,
  kNativeIoError = 3,
  kNativeUnsupportedLayout = 4,
  kNativeInvalidOutputLayout = 5,
};

// Input channel i -> speaker slot for a stream with this scan result, WAVE
// channel mask and channel count; `output_layout` is the layout produced on
// the legacy path (0 otherwise). The encoder checks its carriers with it.
ChannelList stream_input_channels(const CarrierProbe& probe, std::uint32_t wave_mask, std::uint32_t channels,
                                  SpeakerMask output_layout);

// 2 at 88.2 and 96 kHz (the upmixer runs at half the rate), else 1.
std::uint32_t upmix_decimation(std::uint32_t sample_rate);

// Linear gain of a DSP strength 0..15 (1.0 above 15).
float dsp_strength_gain(std::uint32_t strength);

inline constexpr std::uint32_t kNativeDefaultBlock = 832;
inline constexpr std::uint64_t kNativeScanWindowBytes = 67108864;  // 64 MiB

class NativeDecoder {
 public:
  NativeDecoder();
  ~NativeDecoder();
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  // ---- settings (persist across close) ----
  void set_requested_block(std::uint32_t block) { requested_block_ = block; }            // 0 = automatic
  void set_requested_output_channels(std::uint32_t count) { requested_count_ = count; }  // 0 = automatic
  // Explicit output layout; present = false removes it.
  void set_requested_output_mask(SpeakerMask mask, bool present) {
    requested_mask_ = present ? mask : 0;
    requested_mask_present_ = present;
  }
  // Plain PCM without a layout request is passed through in its own
  // layout (the WAVE mask's, else the default for the count) instead of
  // being refused: for outputs such as a binaural rendering that need no
  // new channels.
  void set_plain_passthrough(bool on) { plain_passthrough_ = on; }
  void set_dsp_strength(std::uint32_t strength) { dsp_strength_ = strength; }
  // 24 or 16-bit integers, or 32: IEEE float (full scale 1.0) with the
  // gains applied and nothing clamped, so that what the upmixer or a gain
  // takes past full scale is kept.
  void set_output_bits(std::uint32_t bits) { output_bits_setting_ = bits == 24 || bits == 32 ? bits : 16; }
  // Clamps to 0..24 dB and stores 10^(-x/20); returns the gain.
  float set_headroom_db(double db);
  // These three re-run the engine parameter update while open and then
  // return whether the dynamic parameters changed (false when closed).
  bool set_hrtf_preset(std::uint32_t preset);
  bool set_room_preset(std::uint32_t preset);
  bool set_virtualizer_mode(std::uint32_t mode);
  // Marks the input as raw s24le and sets the requested block (0 means 832).
  void set_raw_format(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t block);
  void set_progress_callback(ProgressCallback progress) { progress_ = std::move(progress); }

  std::uint32_t requested_block() const { return requested_block_; }
  std::uint32_t requested_output_channels() const { return requested_count_; }
  SpeakerMask requested_output_mask() const { return requested_mask_; }
  bool requested_output_mask_present() const { return requested_mask_present_; }
  std::uint32_t dsp_strength() const { return dsp_strength_; }
  float headroom_gain() const { return headroom_gain_; }
  const NativeEngineSettings& engine_settings() const { return engine_settings_; }
  bool raw_input() const { return raw_.enabled; }

  // ---- lifecycle ----
  int open(const std::string& path);
  // The same over any source (a file, standard input, a caller's stream).
  int open(std::unique_ptr<ByteSource> source);
  // Fills `out` with whole interleaved frames; empty at the end of stream.
  // On failure error_message() says why, naming the input.
  int process_block(std::vector<std::uint8_t>& out);
  bool is_finished() const;
  // -1 while the length is not known.
  int progress_percent() const;
  NativeStreamInfo stream_info() const;
  void close();
  static std::string_view status_text(int status);

  // ---- state after open ----
  bool is_open() const { return open_; }
  const CarrierProbe& probe() const { return probe_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t input_channels() const { return input_channels_; }
  std::uint32_t block() const { return block_; }
  std::uint32_t output_channels() const { return output_count_; }  // effective output count
  std::uint32_t output_bits() const { return output_bits_; }
  const ChannelList& input_list() const { return input_list_; }  // input channel i -> slot
  const ChannelList& output_order() const { return output_order_; }
  std::uint32_t wav_channel_mask() const { return wav_channel_mask_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t data_size() const { return data_size_; }
  // Frames of input data; 0 until the length is known (see length_known).
  std::uint64_t total_frames() const { return total_frames_; }
  // False while a stream of open length (a pipe) has not been read to its
  // end: the length is learnt by the block that reaches the end (or by the
  // scan, for an input that ends within its window).
  bool length_known() const { return length_known_; }
  std::uint64_t lead_pad_frames() const { return lead_pad_frames_; }
  std::uint64_t latency_frames() const { return latency_frames_; }
  std::uint32_t drain_blocks() const { return drain_blocks_; }
  bool legacy_upmix() const { return legacy_upmix_; }
  // Set when the input's samples are not 24-bit and are read converted.
  // The report is shared: it outlives the input, so that a caller can read
  // what was converted after the decoder is closed.
  std::shared_ptr<const ConversionReport> input_conversion() const { return input_.conversion; }
  bool xinn_bridge() const { return xinn_bridge_; }
  SpeakerMask bridge_source_layout() const { return bridge_source_; }
  std::uint32_t bridge_decimation() const { return bridge_decimation_; }
  bool converted_to_48k() const { return converted_to_48k_; }
  std::uint32_t rate_before_conversion() const { return rate_before_conversion_; }
  // Every clamped sample of the decode so far (all stages).
  std::uint64_t clipped_samples() const { return clipped_samples_; }
  // The same, by the stage that clamped: dematrix (render), upmixer, gains
  // (a gain that takes a sample past 24 bits; on generated channels the
  // clamp counts as the upmixer's) and the 16-bit
  // conversion (output).
  const ClipCounts& clip_counts() const { return clip_counts_; }
  // After a failed open: the whole message to show ("open: <status text>:
  // <file>: <cause>", or the layout explanation of status 5); after a failed
  // block, "decode: <status text>: <file>: <cause>".
  const std::string& error_message() const { return error_message_; }
  SpeakerMask input_mask() const { return input_mask_; }      // routed input slots (m)
  SpeakerMask request_mask() const { return request_mask_; }  // output-order slots (r)
  SpeakerMask output_mask() const { return output_mask_; }    // slots with an output buffer
  // The engine configuration and the values the verbose report prints.
  const NativeEngineBridge& engine() const { return engine_; }
  const NativeEngineReport& engine_report() const { return engine_.report(); }

 private:
  void reset_input_state();
  // What the steps of an open decide for the ones after them.
  struct OpenPlan {
    std::uint64_t block = kNativeDefaultBlock;
    bool block_requested = false;
    std::uint32_t n_req = 0;        // requested output count
    SpeakerMask explicit_mask = 0;  // requested layout, 0 when none
    SpeakerMask f_mask = 0;         // the layout the legacy upmix makes
    SpeakerMask a_mask = 0;         // the layout asked of the stream
  };
  int open_input(std::unique_ptr<ByteSource> source);
  // Acquisition (WAV family, raw, or a container via ffmpeg) and the scan.
  int acquire_and_scan(std::unique_ptr<ByteSource>& source, OpenPlan& plan);
  int choose_block(OpenPlan& plan);
  // Without a carrier: whether the request is a legacy upmix, and the
  // conversion to 48 kHz it may need. `source` is the caller's input.
  int plan_legacy_upmix(OpenPlan& plan, ByteSource* source);
  int check_rate_and_block(const OpenPlan& plan);
  int decide_output(OpenPlan& plan);
  int assign_channels(const OpenPlan& plan);
  void allocate_buffers();
  int configure_engine();
  void take_source();
  int scan_window();
  int fail_layout(SpeakerMask requested, SpeakerMask stream);
  // Records why open fails (plain words, maybe with the way out) and
  // returns `status`.
  int refuse(int status, std::string cause);
  // `output_layout` is the layout produced on the legacy path (0 otherwise):
  // it decides whether a WAVE back pair stands for the surrounds.
  ChannelList assign_input_channels(SpeakerMask output_layout) const;
  ChannelList choose_output_order(SpeakerMask explicit_mask, std::uint32_t n) const;
  [[nodiscard]] bool read_frames(std::uint64_t frame, std::uint64_t count, std::uint8_t* dst);
  // Reads up to `count` frames at data frame `frame` from a stream of open
  // length; fewer mean its end, which sets the length. A status: an I/O
  // error, or invalid input for an end inside a frame, with cause_ set.
  [[nodiscard]] int read_open_frames(std::uint64_t frame, std::uint64_t count, std::uint8_t* dst, std::uint64_t& got);
  // Records a failed block in error_message() and returns `status`.
  int fail_block(int status);
  // Sets the data length once the end of the stream is seen; false (with
  // cause_ set) when it ends inside a frame.
  [[nodiscard]] bool learn_length(std::uint64_t data_bytes);
  void unpack(const std::uint8_t* bytes, std::uint32_t first, std::uint32_t frames);
  int convert_output(std::vector<std::uint8_t>& out, SpeakerMask generated, std::uint32_t h);

  // settings
  std::uint32_t requested_block_ = 0;
  std::uint32_t requested_count_ = 0;
  SpeakerMask requested_mask_ = 0;
  bool requested_mask_present_ = false;
  std::uint32_t dsp_strength_ = 12;
  std::uint32_t output_bits_setting_ = 24;
  float headroom_gain_ = 1.0f;
  NativeEngineSettings engine_settings_;
  RawFormat raw_;
  ProgressCallback progress_;

  // per input
  bool open_ = false;
  AcquiredInput input_;
  CarrierProbe probe_;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t input_channels_ = 0;
  std::uint32_t frame_bytes_ = 0;
  std::uint32_t block_ = 0;
  std::uint32_t output_count_ = 0;
  std::uint32_t output_bits_ = 24;
  ChannelList input_list_;
  ChannelList output_order_;
  std::uint32_t wav_channel_mask_ = 0;
  std::uint64_t data_offset_ = 0;
  std::uint64_t data_size_ = 0;
  std::uint64_t total_frames_ = 0;
  bool length_known_ = true;
  std::uint64_t lead_pad_frames_ = 0;
  std::uint64_t latency_frames_ = 0;
  std::uint32_t drain_blocks_ = 0;
  std::uint32_t latency_blocks_ = 0;
  std::uint64_t consumed_ = 0;    // frames consumed, pad included
  std::uint64_t read_frame_ = 0;  // next data frame the stream is positioned at
  bool legacy_upmix_ = false;
  bool plain_passthrough_ = false;
  bool passthrough_active_ = false;  // this input is passed through
  bool xinn_bridge_ = false;
  SpeakerMask bridge_source_ = 0;
  std::uint32_t bridge_decimation_ = 1;
  bool converted_to_48k_ = false;
  std::uint32_t rate_before_conversion_ = 0;
  std::uint64_t clipped_samples_ = 0;
  ClipCounts clip_counts_;
  std::string error_message_;
  std::string input_name_;     // the input's name in messages
  std::string command_input_;  // the input as a suggested command names it
  std::string cause_;          // why the running open fails; becomes part of error_message_
  SpeakerMask input_mask_ = 0;
  SpeakerMask request_mask_ = 0;
  SpeakerMask output_mask_ = 0;

  // buffers, all sized at open
  std::vector<std::int32_t> input_storage_;                       // input channels x block
  std::vector<std::int32_t> output_storage_;                      // output slots x block
  std::array<std::int32_t*, kSpeakerChannelCount> input_slot_{};  // routed slot -> buffer
  std::array<std::int32_t*, kSpeakerChannelCount> output_slot_{};
  std::vector<std::int32_t*> channel_buffer_;  // input channel i -> its buffer
  std::vector<std::uint8_t> read_buffer_;      // one block of input bytes
  std::vector<float> gains_;                   // per output channel
  // From the scan: whether the window is the whole data, and per input
  // channel whether every sample in it is zero.
  bool window_is_whole_data_ = false;
  std::vector<std::uint8_t> silent_in_window_;

  NativeEngineBridge engine_;
};

}  // namespace arok
