/*
 * Runs the native decoder into the output chain and finishes the export. ExportRun holds one run's
 * state. run() reads the stream facts from the decoder and, when needed, prepares a WAVE-standard
 * order. stream() then feeds process_block output into chain.write until the decoder finishes.
 * After that it finishes the chain, writes the channel-map XML and commits the outputs. Every
 * failure goes through fail, which aborts the outputs, stops the progress display, prints the
 * error and returns exit code 3 for decoding, 4 for output, or the chain's own code. The free
 * functions build the chain settings and the XML input from the options.
 */
#include "app/native_export.h"

#include "app/loudness_meter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/loudness_meter.h"
#include "app/native_reports.h"
#include "app/options_parse.h"
#include "binaural/binaural_renderer.h"
#include "io/output_chain.h"
#include "io/channel_map_xml.h"
#include "io/file_saver.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"
#include "layout/wave_order.h"
#include "native/native_decoder.h"

namespace arok {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDecode = 3;
constexpr int kExitOutput = 4;

// Lower-case hex without a 0x prefix; callers add the prefix.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

// Speaker names joined by commas, with no spaces.
std::string joined_names(std::span<const SpeakerChannel> order) {
  std::string s;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) s += ',';
    s += speaker_name(order[i]);
  }
  return s;
}

// Shared state of one export run: everything the finishing steps read and
// the status line helpers that stop the progress display first.
class ExportRun {
 public:
  // Options, display, progress callback and routing are held by reference and must outlive the
  // run. The order is copied because stream() replaces it with the written order.
  ExportRun(NativeDecoder& decoder, const Options& options, ProgressDisplay& display, const ProgressCallback& progress,
            std::string_view format, std::span<const SpeakerChannel> order, const NativeChannelMasks& masks,
            const ChannelRouting& routing, bool native_stream, SpeakerMask carrier_layout_id)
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
  int fail(int code, const std::string& text, bool close_decoder);
  void verbose(const std::string& line);
  [[nodiscard]] bool write_xml(std::string& error) const;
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

  // lead_ is the decoder latency in frames, passed to the chain as its lead. total_ is the number
  // of frames to keep, or kKeepToEnd while the length is unknown.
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
  std::shared_ptr<const ConversionReport> conversion_;  // set when the input was read converted
  ClipCounts clips_;
  LoudnessMeter meter_;
  bool measured_ = false;
  LoudnessFigures loudness_;
};

int ExportRun::fail(int code, const std::string& text, bool close_decoder) {
  // Outputs are aborted and the display stopped before the message, so the error never lands on an
  // open progress line. close_decoder is false on the paths that run after the decoder was closed.
  abort_outputs();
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
  ChannelMapXmlInput in = native_channel_map_input(options_, rate_, source_rate_, bits_, channels_, masks_, routing_,
                                                   order_, native_stream_, carrier_layout_id_);
  // Loudness attributes are added only when the meter actually produced figures.
  if (measured_) in.extra_attributes = loudness_xml_attributes(loudness_);
  const std::string path = channel_map_xml_target(options_);
  if (path.empty()) return true;  // standard output or a device without --xml: no sidecar
  in.xml_path = path;
  // stage_output fills in.write_path, the path the XML is written to.
  if (!stage_output(path, in.write_path, error)) return false;
  return write_channel_map_xml(in, error);
}

void ExportRun::finish_success() {
  // The display is stopped before any report line, so nothing follows an open progress line.
  display_.stop();
  verbose("bits_per_sample=" + std::to_string(bits_));
  verbose("dsp_clipped_samples=" + std::to_string(clipped_));
  print_clip_lines(clips_, options_.verbose);
  print_success("Done: " + output_display_name(options_));
  print_clip_warning(clips_);
  if (conversion_) {
    const std::uint64_t held = conversion_->clipped.load();
    // held counts input samples clamped during conversion; it is read only after decoding has
    // finished.
    if (held != 0)
      print_warning(std::to_string(held) + (held == 1 ? " input sample was" : " input samples were") +
                    " beyond 24-bit full scale and held there (+8388607 or -8388608) when converted from " +
                    describe_sample_format(conversion_->from));
  }
  if (measured_) print_loudness(loudness_, options_.verbose);
}

int ExportRun::run() {
  conversion_ = decoder_.input_conversion();
  const NativeStreamInfo info = decoder_.stream_info();
  lead_ = decoder_.latency_frames();
  // kKeepToEnd tells the chain to keep everything when the stream length is not known yet.
  total_ = decoder_.length_known() ? decoder_.total_frames() : kKeepToEnd;
  rate_ = info.sample_rate;
  source_rate_ = info.sample_rate;
  channels_ = info.output_channels;
  // Decoder widths other than 24 or 32 are treated as 16; for example, 20 becomes 16.
  bits_ = info.output_bits == 24 || info.output_bits == 32 ? info.output_bits : 16;

  wave_mask_ = wave_channel_mask(order_, channels_);
  // A FLAC file names its speakers only by WAVE order and a mask, so it is
  // always written that way, --wav-standard or not.
  const bool flac = format_ == "flac";
  // A binaural rendering writes stereo FL/FR, so no speaker reordering applies to it.
  if ((options_.wav_standard || flac) && !options_.binaural) {
    wave_standard_ = flac ? flac_output_order(order_, channels_) : wave_standard_order(order_, channels_);
    if (!wave_standard_.error.empty()) {
      return fail(kExitOutput, flac ? flac_refusal(wave_standard_.error) : "wav-standard: " + wave_standard_.error,
                  true);
    }
    have_wave_standard_ = true;
    // The verbose line appears only when --wav-standard was asked for, not when FLAC forces the
    // order.
    if (options_.wav_standard)
      verbose("wav_standard=1 channel_mask=0x" + hex(wave_standard_.mask) +
              " order=" + joined_names(wave_standard_.order));
  }
  // Reporting 0 before the first block opens the decode stage on the display.
  report_progress(progress_, "decode", 0);
  return stream();
}

int ExportRun::stream() {
  std::vector<SpeakerChannel> final_order;
  // final_order receives the order the written files will hold; it becomes order_ once the chain
  // has finished.
  OutputChainSettings s = native_chain_settings(options_, format_, order_, rate_, channels_, bits_, lead_, total_,
                                                have_wave_standard_ ? &wave_standard_ : nullptr, final_order);
  s.progress = progress_;
  // The meter observes the samples only when loudness was requested.
  if (options_.loudness) s.observer = &meter_;

  std::string error;
  OutputChain chain;
  if (!chain.open(s, error)) return fail(chain.exit_code(), error, true);

  std::vector<std::uint8_t> block;
  // Without a length there is no percentage: one spinner until the end.
  int shown = 0;
  try {
    while (!decoder_.is_finished()) {
      // The flag is read before process_block so that the block which reveals the length can be
      // detected below.
      const bool length_known = decoder_.length_known();
      const int status = decoder_.process_block(block);
      if (status != kNativeOk) {
        chain.abort();
        return fail(kExitDecode, "decode: " + std::string(NativeDecoder::status_text(status)), true);
      }
      // The block that met the end of a stream of open length tells the
      // chain where the audio stops.
      if (!length_known && decoder_.length_known() && !chain.end_input_at(decoder_.total_frames(), error))
        return fail(chain.exit_code(), error, true);
      if (!chain.write(block, error)) return fail(chain.exit_code(), error, true);
      const int percent = decoder_.progress_percent();
      // Only changed percentages are reported. shown starts at 0, matching the 0 reported in
      // run().
      if (percent != shown) report_progress(progress_, "decode", percent);
      shown = percent;
    }
  } catch (const std::bad_alloc&) {
    chain.abort();
    return fail(kExitDecode, "decode: out of memory while decoding", true);
  }
  // 100 closes the decode stage line even if the last block reported less.
  report_progress(progress_, "decode", 100);
  clips_ = decoder_.clip_counts();
  // The decoder is closed here, so every failure below passes false.
  decoder_.close();

  if (!chain.finish(error)) return fail(chain.exit_code(), error, false);
  // measured_ is true only when loudness was requested and the backend produced figures.
  measured_ = options_.loudness && meter_.figures(loudness_);
  const OutputChainReport& r = chain.report();
  // The modes that once held the whole decode refused an empty one.
  if (r.frames_in == 0 && !native_export_streams(options_, format_)) {
    return fail(kExitDecode, "No PCM data.", false);
  }
  // Clips counted by the decoder and by the chain add up to the total that is reported.
  clips_ += r.clips;
  clipped_ = clips_.total();

  // The container lines belong to the plain 24-bit wav/w64 mode, the one
  // mode that always streamed; the others have never printed them.
  if (native_export_streams(options_, format_)) {
    if (r.rf64) verbose("wav_container=RF64");
    if (r.w64) verbose("wav_container=W64");
  }
  if (options_.clear_output_lsb != 0) verbose("clear_output_lsb=" + std::to_string(options_.clear_output_lsb));
  if (options_.restore_lfe) {
    if (options_.verbose) {
      verbose(std::string("restore_lfe=") + (r.lfe_synthesized ? "synthesized" : "skipped_lfe_present") +
              " (experimental: bed mono + 120 Hz LPF, -10 dB)");
    } else if (r.lfe_synthesized) {
      display_.stop();
      print_success("restore-lfe: synthesized experimental LFE from bed channels");
    }
  }
  if (r.binaural_unrendered != 0) {
    display_.stop();
    print_warning(binaural_dropped_warning(r.binaural_unrendered));
  }
  if (options_.binaural) {
    if (r.resampled) verbose("binaural_resample=" + std::to_string(rate_) + "->48000 Hz");
    verbose("binaural_renderer=original_koro_ahp_ir room_preset=" + std::to_string(options_.room_preset) +
            " hrtf_bank=" + (options_.hrtf_preset == 0 ? "HPv2" : "Generic2"));
  }
  // The chain's report replaces the decode facts so that the XML describes what was written; a
  // binaural run resampled to 48000 Hz records 48000 and 2 channels.
  rate_ = r.sample_rate;
  bits_ = r.bits;
  channels_ = r.channels;
  order_ = final_order;

  // The XML is staged before the outputs are committed, and either failure gives exit code 4.
  if (!write_xml(error)) return fail(kExitOutput, "XML: " + error, false);
  if (!commit_outputs(error)) return fail(kExitOutput, error, false);
  finish_success();
  return kExitOk;
}

}  // namespace

OutputChainSettings native_chain_settings(const Options& options, std::string_view format,
                                          std::span<const SpeakerChannel> order, std::uint32_t rate,
                                          std::uint32_t channels, std::uint32_t bits, std::uint64_t lead,
                                          std::uint64_t total, const WaveOrder* wave_standard,
                                          std::vector<SpeakerChannel>& final_order) {
  // What the written files hold: the stereo rendering, the reordered
  // channels, or the decode order.
  final_order.assign(order.begin(), order.end());
  // By default the mask follows the decode order.
  std::uint32_t final_mask = wave_channel_mask(order, channels);
  if (options.binaural) {
    // Binaural takes precedence over a WAVE-standard order: the files always hold FL and FR.
    final_order = {FL, FR};
    final_mask = wave_channel_mask(final_order, 2);
  } else if (wave_standard != nullptr) {
    final_order = wave_standard->order;
    final_mask = wave_standard->mask;
  }

  OutputChainSettings s;
  s.output_path = options.output_path;
  s.format = std::string(format);
  s.sample_rate = rate;
  s.channels = channels;
  s.input_bits = bits;
  // The requested width is used only for 32-bit or dithered output; otherwise output keeps the
  // input width. A 16-bit request without dither already gets 16 bits from the decoder, while a
  // dithered 16-bit request gets 24 in and 16 out.
  s.output_bits = options.output_bits == 32 || options.dither ? options.output_bits : bits;
  s.dither = options.dither;
  // Channel ids stay in decode order; reordering comes from the permutation set below.
  s.channel_ids.assign(order.begin(), order.end());
  s.lead_frames = lead;
  s.keep_frames = total;
  s.clear_lsb = options.clear_output_lsb;
  s.restore_lfe = options.restore_lfe;
  s.binaural = options.binaural;
  s.room_preset = options.room_preset;
  s.hrtf_preset = options.hrtf_preset;
  s.binaural_block = kBinauralBufferBlock;
  if (wave_standard != nullptr) s.permutation = wave_standard->permutation;
  s.wave_mask = final_mask;
  s.metadata = build_output_metadata(final_order);
  s.mono_tracks = options.mono_tracks;
  // One track name per written channel: 2 for binaural, otherwise the decoded channel count.
  for (std::size_t i = 0; i < (options.binaural ? 2u : channels); ++i)
    s.track_names.push_back(mono_track_name(final_order, i));
  return s;
}

ChannelMapXmlInput native_channel_map_input(const Options& options, std::uint32_t rate, std::uint32_t source_rate,
                                            std::uint32_t bits, std::uint32_t channels, const NativeChannelMasks& masks,
                                            const ChannelRouting& routing, std::span<const SpeakerChannel> order,
                                            bool native_stream, SpeakerMask carrier_layout_id) {
  ChannelMapXmlInput in;
  in.input_path = options.input_path;
  in.output_path = options.output_path;
  in.sample_rate = rate;
  in.source_sample_rate = source_rate;
  in.bits_per_sample = bits;
  in.channel_count = channels;
  in.requested_mask = masks.requested;
  // A native stream records its carrier layout id as the source layout; other inputs record their
  // input mask.
  in.source_layout_mask = native_stream ? carrier_layout_id : masks.input;
  in.output_order.assign(order.begin(), order.end());
  in.input_mask = masks.input;
  in.native_mask = masks.native;
  in.koromatic_mask = masks.koromatic;
  in.dematrix_sources = routing.dematrix_sources;
  in.height_from = routing.height_from;
  in.bed_to = routing.bed_to;
  in.binaural = options.binaural;
  in.native_stream = native_stream;
  return in;
}

std::uint32_t native_decoder_output_bits(const Options& options) {
  if (options.output_bits == 32) {
    // Float straight from the decoder keeps what the upmixer and the gains
    // take past full scale; the integer stages start from 24-bit samples.
    return options.clear_output_lsb == 0 && !options.restore_lfe && !options.binaural ? 32 : 24;
  }
  // 16 bits come straight from the decoder only without dither; a dithered request and any other
  // width get 24.
  return options.output_bits == 16 && !options.dither ? 16 : 24;
}

bool native_export_streams(const Options& options, std::string_view format) {
  // Only plain 24-bit wav or w64, with no binaural, restore-lfe or mono tracks, counts as the
  // streaming mode.
  return (format == "wav" || format == "w64") && options.output_bits == 24 && !options.binaural &&
         !options.restore_lfe && !options.mono_tracks;
}

int export_native_output(NativeDecoder& decoder, const Options& options, ProgressDisplay& display,
                         const ProgressCallback& progress, std::string_view format,
                         std::span<const SpeakerChannel> output_order, const NativeChannelMasks& masks,
                         const ChannelRouting& routing, bool native_stream, SpeakerMask carrier_layout_id) {
  // Each call builds a fresh ExportRun, so no state carries over between exports.
  ExportRun run(decoder, options, display, progress, format, output_order, masks, routing, native_stream,
                carrier_layout_id);
  return run.run();
}

}  // namespace arok
