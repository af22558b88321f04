#include "app/native_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "io/background_writer.h"
#include "io/channel_map_xml.h"
#include "io/file_saver.h"
#include "io/pcm_finishing.h"
#include "io/pcm_writer.h"
#include "io/tool_bridge.h"
#include "layout/wave_order.h"
#include "native/native_decoder.h"

namespace arok {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDecode = 3;
constexpr int kExitOutput = 4;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

std::string joined_names(std::span<const SpeakerChannel> order) {
  std::string s;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) s += ',';
    s += speaker_name(order[i]);
  }
  return s;
}

std::string_view format_prefix(std::string_view format) {
  if (format == "flac") return "FLAC";
  if (format == "w64") return "W64";
  return "WAV";
}

std::string_view format_extension(std::string_view format) {
  if (format == "flac") return ".flac";
  if (format == "w64") return ".w64";
  return ".wav";
}

// Shared state of one export run: everything the finishing steps read and
// the status line helpers that stop the progress display first.
class ExportRun {
 public:
  ExportRun(NativeDecoder& decoder, const Options& options, ProgressDisplay& display,
            const ProgressCallback& progress, std::string_view format, std::span<const SpeakerChannel> order,
            const NativeChannelMasks& masks, const ChannelRouting& routing, bool native_stream,
            SpeakerMask carrier_layout_id)
      : decoder_(decoder),
        options_(options),
        display_(display),
        progress_(progress),
        format_(format),
        order_(order.begin(), order.end()),
        masks_(masks),
        routing_(routing),
        native_stream_(native_stream),
        carrier_layout_id_(carrier_layout_id) {}

  int run();

 private:
  int stream();
  int buffered();
  int fail(int code, const std::string& text, bool close_decoder);
  void verbose(const std::string& line);
  bool write_xml(std::string& error) const;
  void finish_success();

  NativeDecoder& decoder_;
  const Options& options_;
  ProgressDisplay& display_;
  const ProgressCallback& progress_;
  std::string format_;
  std::vector<SpeakerChannel> order_;  // current output order
  NativeChannelMasks masks_;
  const ChannelRouting& routing_;
  bool native_stream_ = false;
  SpeakerMask carrier_layout_id_ = 0;

  std::uint64_t lead_ = 0;
  std::uint64_t total_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t source_rate_ = 0;
  std::uint32_t channels_ = 0;
  std::uint32_t bits_ = 24;
  std::uint32_t wave_mask_ = 0;
  bool have_wave_standard_ = false;
  WaveOrder wave_standard_;  // order, permutation and mask for --wav-standard
  OutputMetadata metadata_;
  std::uint64_t clipped_ = 0;
  ClipCounts clips_;
};

int ExportRun::fail(int code, const std::string& text, bool close_decoder) {
  display_.stop();
  print_error(text);
  if (close_decoder) decoder_.close();
  return code;
}

void ExportRun::verbose(const std::string& line) {
  if (!options_.verbose) return;
  display_.stop();  // never mix with an open progress line
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ExportRun::write_xml(std::string& error) const {
  ChannelMapXmlInput in;
  in.input_path = options_.input_path;
  in.output_path = options_.output_path;
  in.sample_rate = rate_;
  in.source_sample_rate = source_rate_;
  in.bits_per_sample = bits_;
  in.channel_count = channels_;
  in.requested_mask = masks_.requested;
  in.source_layout_mask = native_stream_ ? carrier_layout_id_ : masks_.input;
  in.output_order = order_;
  in.input_mask = masks_.input;
  in.native_mask = masks_.native;
  in.koromatic_mask = masks_.koromatic;
  in.dematrix_sources = routing_.dematrix_sources;
  in.height_from = routing_.height_from;
  in.bed_to = routing_.bed_to;
  in.binaural = options_.binaural;
  in.native_stream = native_stream_;
  return write_channel_map_xml(in, error);
}

void ExportRun::finish_success() {
  display_.stop();
  verbose("bits_per_sample=" + std::to_string(bits_));
  verbose("dsp_clipped_samples=" + std::to_string(clipped_));
  print_clip_lines(clips_, options_.verbose);
  print_success("Done: " + options_.output_path);
  print_clip_warning(clips_);
}

int ExportRun::run() {
  const NativeStreamInfo info = decoder_.stream_info();
  lead_ = decoder_.latency_frames();
  total_ = decoder_.total_frames();
  rate_ = info.sample_rate;
  source_rate_ = info.sample_rate;
  channels_ = info.output_channels;
  bits_ = info.output_bits == 24 ? 24 : 16;

  wave_mask_ = wave_channel_mask(order_, channels_);
  if (options_.wav_standard && !options_.binaural) {
    wave_standard_ = wave_standard_order(order_, channels_);
    if (!wave_standard_.error.empty()) {
      return fail(kExitOutput, "wav-standard: " + wave_standard_.error, true);
    }
    have_wave_standard_ = true;
    verbose("wav_standard=1 channel_mask=0x" + hex(wave_standard_.mask) +
            " order=" + joined_names(wave_standard_.order));
  }

  const bool streaming = native_export_streams(options_, format_) && bits_ == 24;
  if (streaming && have_wave_standard_) {
    // Each block is reordered before it is written, so the file describes
    // the new order from the start.
    order_ = wave_standard_.order;
    wave_mask_ = wave_standard_.mask;
  }
  metadata_ = build_output_metadata(order_);
  report_progress(progress_, "decode", 0);
  return streaming ? stream() : buffered();
}

int ExportRun::stream() {
  const bool w64 = format_ == "w64";
  const std::string prefix = w64 ? "W64: " : "WAV: ";
  PcmFileWriter writer;
  writer.metadata = metadata_;
  std::string error;
  if (!writer.open(options_.output_path, rate_, static_cast<std::uint16_t>(channels_), total_, error, wave_mask_,
                   w64)) {
    return fail(kExitOutput, prefix + error, true);
  }

  const std::uint64_t frame = 3ull * channels_;
  const std::vector<std::uint32_t>& permutation = wave_standard_.permutation;
  const bool permute = have_wave_standard_;
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> reordered;
  // Writing overlaps decoding; the appender is drained before the writer is
  // finished.
  BackgroundAppender appender(writer);
  while (!decoder_.is_finished()) {
    const int status = decoder_.process_block(block);
    if (status != kNativeOk) {
      return fail(kExitDecode, "decode: " + std::string(NativeDecoder::status_text(status)), true);
    }
    if (!block.empty()) {
      if (frame == 0 || block.size() % frame != 0) {
        return fail(kExitDecode, "decode: PCM frame size mismatch", true);
      }
      const std::uint64_t n = block.size() / frame;
      const std::uint64_t d = std::min(lead_, n);
      lead_ -= d;
      const std::uint64_t k = std::min(n - d, total_);
      if (k > 0) {
        std::uint8_t* data = block.data() + d * frame;
        const std::size_t bytes = static_cast<std::size_t>(k * frame);
        std::vector<std::uint8_t>* owner = &block;
        std::size_t offset = static_cast<std::size_t>(d * frame);
        if (permute) {
          // Same reordering as permute_channels, into a buffer that circulates
          // with the appender so that the loop does not allocate.
          if (permutation.size() != channels_) {
            return fail(kExitOutput, "wav-standard: PCM remap failed", true);
          }
          reordered.resize(bytes);
          for (std::uint64_t f = 0; f < k; ++f) {
            const std::uint8_t* src = data + f * frame;
            std::uint8_t* dst = reordered.data() + f * frame;
            for (std::uint32_t j = 0; j < channels_; ++j) {
              const std::uint32_t from = permutation[j];
              if (from >= channels_) return fail(kExitOutput, "wav-standard: PCM remap failed", true);
              std::memcpy(dst + 3ull * j, src + 3ull * from, 3);
            }
          }
          data = reordered.data();
          owner = &reordered;
          offset = 0;
        }
        if (options_.clear_output_lsb != 0) {
          clear_low_bits(std::span<std::uint8_t>(data, bytes), channels_, 3, options_.clear_output_lsb);
        }
        if (!appender.submit(*owner, offset, bytes, error)) return fail(kExitOutput, prefix + error, true);
        total_ -= k;
      }
    }
    report_progress(progress_, "decode", decoder_.progress_percent());
  }
  if (!appender.drain(error)) return fail(kExitOutput, prefix + error, true);
  report_progress(progress_, "decode", 100);
  clipped_ = decoder_.clipped_samples();
  clips_ = decoder_.clip_counts();
  decoder_.close();
  if (lead_ != 0 || total_ != 0) {
    return fail(kExitDecode, "decode: native latency drain produced insufficient PCM", false);
  }

  const std::string stage = w64 ? "save w64" : "save wav";
  report_progress(progress_, stage, -1);
  if (!writer.finish(error)) return fail(kExitOutput, prefix + error, false);
  report_progress(progress_, stage, 100);
  if (writer.is_rf64()) verbose("wav_container=RF64");
  if (writer.is_w64()) verbose("wav_container=W64");
  if (options_.clear_output_lsb != 0) verbose("clear_output_lsb=" + std::to_string(options_.clear_output_lsb));

  const bool xml_ok = write_xml(error);
  display_.stop();
  if (!xml_ok) return fail(kExitOutput, "XML: " + error, false);
  finish_success();
  return kExitOk;
}

int ExportRun::buffered() {
  std::vector<std::uint8_t> pcm;
  std::vector<std::uint8_t> block;
  {
    // One reservation for the whole decode (input plus drain) instead of
    // repeated growth, which would briefly hold two copies. The frame count
    // comes from the input header, which may lie about its size, so only a
    // bounded amount is reserved up front; past it the buffer grows with the
    // audio actually decoded.
    constexpr std::uint64_t kMaxUpfrontReserve = std::uint64_t{256} << 20;
    const std::uint64_t b = bits_ == 24 ? 3 : 2;
    const std::uint64_t expected =
        (lead_ + total_ + decoder_.block()) * b * channels_;
    pcm.reserve(static_cast<std::size_t>(std::min(expected, kMaxUpfrontReserve)));
  }
  while (!decoder_.is_finished()) {
    const int status = decoder_.process_block(block);
    if (status != kNativeOk) {
      return fail(kExitDecode, "decode: " + std::string(NativeDecoder::status_text(status)), true);
    }
    pcm.insert(pcm.end(), block.begin(), block.end());
    report_progress(progress_, "decode", decoder_.progress_percent());
  }
  report_progress(progress_, "decode", 100);
  clipped_ = decoder_.clipped_samples();
  clips_ = decoder_.clip_counts();
  decoder_.close();

  std::uint32_t b = bits_ == 24 ? 3 : 2;
  if (lead_ > 0) {
    const std::uint64_t f = static_cast<std::uint64_t>(b) * channels_;
    const std::uint64_t size = pcm.size();
    if (f == 0 || lead_ > size / f || total_ > (size - lead_ * f) / f) {
      return fail(kExitDecode, "decode: native latency drain produced insufficient PCM", false);
    }
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(lead_ * f));
    pcm.resize(static_cast<std::size_t>(total_ * f));
  }
  if (pcm.empty()) return fail(kExitDecode, "No PCM data.", false);

  if (options_.clear_output_lsb != 0) {
    clear_low_bits(pcm, channels_, b, options_.clear_output_lsb);
    verbose("clear_output_lsb=" + std::to_string(options_.clear_output_lsb));
  }

  std::string error;
  if (options_.restore_lfe) {
    report_progress(progress_, "restore lfe", -1);
    bool synthesized = false;
    // The buffer is still in decode order here (the wav-standard reorder
    // comes later), so the decode order is what locates LFE and the bed.
    if (!restore_lfe(pcm, bits_, rate_, channels_, order_, error, synthesized)) {
      return fail(kExitOutput, error, false);  // the text carries its own "restore-lfe: "
    }
    report_progress(progress_, "restore lfe", 100);
    if (options_.verbose) {
      verbose(std::string("restore_lfe=") + (synthesized ? "synthesized" : "skipped_lfe_present") +
              " (experimental: bed mono + 120 Hz LPF, -10 dB)");
    } else if (synthesized) {
      display_.stop();
      print_success("restore-lfe: synthesized experimental LFE from bed channels");
    }
  }

  if (options_.binaural) {
    if (rate_ != 48000) {
      std::vector<std::uint8_t> resampled;
      if (!resample_pcm(pcm, bits_, channels_, rate_, 48000, resampled, error, progress_)) {
        return fail(kExitOutput, "Binaural: " + error, false);
      }
      verbose("binaural_resample=" + std::to_string(rate_) + "->48000 Hz");
      pcm.swap(resampled);
      rate_ = 48000;
      bits_ = 24;
      b = 3;
    }
    std::vector<std::uint8_t> stereo;
    if (!render_binaural_buffer(pcm, static_cast<int>(bits_), rate_, channels_,
                                std::span<const SpeakerChannel>(order_), options_.room_preset,
                                options_.hrtf_preset, stereo, error, progress_)) {
      return fail(kExitOutput, "Binaural: " + error, false);
    }
    pcm.swap(stereo);
    channels_ = 2;
    order_ = {FL, FR};
    verbose("binaural_renderer=original_koro_ahp_ir room_preset=" + std::to_string(options_.room_preset) +
            " hrtf_bank=" + (options_.hrtf_preset == 0 ? "HPv2" : "Generic2"));
  }

  if (options_.wav_standard && !options_.binaural) {
    if (!have_wave_standard_) {
      wave_standard_ = wave_standard_order(order_, channels_);
      if (!wave_standard_.error.empty()) return fail(kExitOutput, "wav-standard: " + wave_standard_.error, false);
      have_wave_standard_ = true;
    }
    std::vector<std::uint8_t> reordered = permute_channels(pcm, channels_, b, wave_standard_.permutation);
    if (reordered.size() != pcm.size()) return fail(kExitOutput, "wav-standard: PCM remap failed", false);
    pcm.swap(reordered);
    order_ = wave_standard_.order;
    wave_mask_ = wave_standard_.mask;
  } else {
    wave_mask_ = wave_channel_mask(order_, channels_);
  }

  metadata_ = build_output_metadata(order_);
  if (!save_pcm_file(options_.output_path, format_, bits_, rate_, channels_, wave_mask_, pcm, error, progress_,
                     metadata_)) {
    return fail(kExitOutput, std::string(format_prefix(format_)) + ": " + error, false);
  }

  if (!write_xml(error)) return fail(kExitOutput, "XML: " + error, false);

  if (options_.mono_tracks) {
    const std::string_view extension = format_extension(format_);
    for (std::uint32_t i = 0; i < channels_; ++i) {
      const std::string name = mono_track_name(order_, i);
      const std::string path = mono_track_path(options_.output_path, name, extension);
      const std::vector<std::uint8_t> mono = extract_channel(pcm, channels_, i, b);
      OutputMetadata meta;
      meta.comment = metadata_.comment;
      meta.keywords = name;
      if (!save_pcm_file(path, format_, bits_, rate_, 1, 0, mono, error, {}, meta)) {
        return fail(kExitOutput, std::string(format_prefix(format_)) + " mono " + path + ": " + error, false);
      }
    }
  }

  finish_success();
  return kExitOk;
}

}  // namespace

bool native_export_streams(const Options& options, std::string_view format) {
  return (format == "wav" || format == "w64") && options.output_bits == 24 && !options.binaural &&
         !options.restore_lfe && !options.mono_tracks;
}

int export_native_output(NativeDecoder& decoder, const Options& options, ProgressDisplay& display,
                         const ProgressCallback& progress, std::string_view format,
                         std::span<const SpeakerChannel> output_order, const NativeChannelMasks& masks,
                         const ChannelRouting& routing, bool native_stream, SpeakerMask carrier_layout_id) {
  ExportRun run(decoder, options, display, progress, format, output_order, masks, routing, native_stream,
                carrier_layout_id);
  return run.run();
}

}  // namespace arok
