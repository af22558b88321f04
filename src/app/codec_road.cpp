/*
 * Runs the command line's codec roads: one prints a probe report of the input, the other decodes
 * it to files. The decode road first checks an explicit layout request against the layout the
 * stream declares. It then optionally prints the probe and the settings, and hands a
 * CodecDecodeSettings built from the options to decode_codec_input, with a loudness meter as
 * observer when loudness is asked for. Outputs are committed only after a successful decode and
 * its reports; a failed decode aborts them. Both entry points turn an allocation failure into exit
 * code 2 instead of letting it escape.
 */
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/codec_road.h"
#include "app/console.h"
#include "app/loudness_meter.h"
#include "app/native_reports.h"
#include "app/roads.h"
#include "app/options_parse.h"
#include "codec/container/codec_probe.h"
#include "codec/decode/codec_decoder.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"
#include "layout/output_request.h"

namespace arok {

namespace {

// Takes the layout from the probe's declared layout or its first bed channel ids. The caller
// treats a result of 0 as no layout to match.
SpeakerMask stream_layout_of(const CodecProbe& probe) {
  std::vector<std::uint32_t> ids;
  ids.reserve(probe.schema.first_bed_channels.size());
  for (const BedChannel& ch : probe.schema.first_bed_channels) ids.push_back(ch.channel_id);
  return codec_stream_layout(probe.has_declared_layout, probe.declared_layout, probe.schema.has_first_bed, ids);
}

}  // namespace

// The probe over the given source, else over the input path.
static bool probe_input(const Options& options, ByteSource* input, CodecProbe& probe) {
  return input != nullptr ? probe_codec_input(*input, probe) : probe_codec_input(options.input_path, probe);
}

// The report is printed whether or not the probe succeeded; the exit code is 0 on success and 2
// otherwise.
static int codec_probe_road(const Options& options, ByteSource* input) {
  CodecProbe probe;
  const bool ok = probe_input(options, input, probe);
  print_codec_probe(probe);
  return ok ? 0 : 2;
}

static int codec_decode_road(const Options& options, ByteSource* input) {
  const OutputLayoutRequest& request = options.output_layout;
  if (request.explicit_request) {
    // A request that is unresolved, unsupported or different from the stream's declared layout
    // stops with 2 before anything is written.
    if (!request.resolved) {
      print_error("KoroCX: could not resolve --dsp-output-channels/--dsp-output-layout");
      return 2;
    }
    if (!is_supported_layout(request.mask)) {
      print_error(invalid_layout_message(request.mask));
      return 2;
    }
    CodecProbe probe;
    if (!probe_input(options, input, probe)) {
      print_error("ArokCX probe: " + probe.error);
      return 2;
    }
    const SpeakerMask stream_layout = stream_layout_of(probe);
    if (stream_layout != 0 && stream_layout != request.mask) {
      print_error(remap_refused_message(stream_layout, request.mask));
      return 2;
    }
  }

  if (options.verbose) {
    CodecProbe probe;
    if (!probe_input(options, input, probe)) {
      print_error("ArokCX probe: " + probe.error);
      return 2;
    }
    if (options.output_path == kStandardOutputPath) {
      // Standard output carries the audio: the report goes with the other messages.
      const std::string report = format_codec_probe(probe);
      std::fwrite(report.data(), 1, report.size(), stderr);
    } else {
      print_codec_probe(probe);
    }
    const std::string settings = codec_verbose_settings(options);
    // stdout is flushed before stderr is written, so a probe report printed on stdout comes out
    // ahead of the settings.
    std::fflush(stdout);
    std::fwrite(settings.data(), 1, settings.size(), stderr);
    std::fflush(stderr);
  }

  CodecDecodeSettings settings;
  settings.input_path = options.input_path;
  settings.input_source = input;
  settings.output_path = options.output_path;
  settings.xml_path = channel_map_xml_target(options);
  settings.output_format = effective_output_format(options);
  settings.headroom_db = options.dsp_headroom_db;
  settings.binaural = options.binaural;
  settings.room_preset = options.room_preset;
  settings.hrtf_preset = options.hrtf_preset;
  // Any depth other than 16 or 32 becomes 24.
  settings.output_bits = options.output_bits == 16 ? 16 : options.output_bits == 32 ? 32 : 24;
  settings.dither = options.dither;
  settings.clear_output_lsb = options.clear_output_lsb;
  settings.restore_lfe = options.restore_lfe;
  settings.mono_tracks = options.mono_tracks;
  settings.wav_standard = options.wav_standard;

  LoudnessMeter meter;
  LoudnessFigures loudness;
  bool measured = false;
  // If the decode asks for sidecar attributes, loudness is measured at that moment and embedded;
  // measured tells the end of the road whether that happened.
  if (options.loudness) {
    settings.observer = &meter;
    settings.sidecar_attributes = [&] {
      measured = meter.figures(loudness);
      return measured ? loudness_xml_attributes(loudness) : std::string();
    };
  }
  ProgressDisplay display;
  std::string error;
  CodecDecodeReport report;
  const bool ok = decode_codec_input(settings, report, error, display.callback());
  display.stop();
  // On failure the outputs are aborted and the exit code comes from the decode report.
  if (!ok) {
    abort_outputs();
    print_error("ArokCX decode: " + error);
    return report.exit_code;
  }
  const OutputChainReport& out = report.output;
  if (options.verbose) {
    std::string lines;
    if (!report.wav_standard_line.empty()) lines += report.wav_standard_line + "\n";
    if (out.rf64) lines += "wav_container=RF64\n";
    if (out.w64) lines += "wav_container=W64\n";
    if (options.clear_output_lsb != 0) lines += "clear_output_lsb=" + std::to_string(options.clear_output_lsb) + "\n";
    if (options.restore_lfe) {
      lines += std::string("restore_lfe=") + (out.lfe_synthesized ? "synthesized" : "skipped_lfe_present") +
               " (experimental: bed mono + 120 Hz LPF, -10 dB)\n";
    }
    // Example: a 44100 Hz source prints binaural_resample=44100->48000 Hz.
    if (out.resampled) lines += "binaural_resample=" + std::to_string(report.source_sample_rate) + "->48000 Hz\n";
    lines += "bits_per_sample=" + std::to_string(out.bits) + "\n";
    // The total adds the decoder's gain clips to the chain's clips.
    lines += "dsp_clipped_samples=" + std::to_string(report.gain_clipped + out.clips.total()) + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
  } else if (options.restore_lfe && out.lfe_synthesized) {
    print_success("restore-lfe: synthesized experimental LFE from bed channels");
  }
  if (out.binaural_unrendered != 0) print_warning(binaural_dropped_warning(out.binaural_unrendered));
  // Everything is written: the files replace what was there only now.
  if (!commit_outputs(error)) {
    print_error(error);
    return 4;
  }
  // The gain clips are folded into the chain's counts, so the printed lines and the warning cover
  // both.
  ClipCounts clips = out.clips;
  clips.gain += report.gain_clipped;
  print_clip_lines(clips, options.verbose);
  print_success((options.verbose ? "Done (ArokCX): " : "Done: ") + output_display_name(options));
  print_clip_warning(clips);
  if (options.loudness && !measured) measured = meter.figures(loudness);  // no sidecar was written
  if (measured) print_loudness(loudness, options.verbose);
  return 0;
}

// Only bad_alloc is caught here; other exceptions go on to the caller.
int run_codec_probe_road(const Options& options, ByteSource* input) {
  try {
    return codec_probe_road(options, input);
  } catch (const std::bad_alloc&) {
    print_error("ArokCX probe: out of memory while reading the input");
    return 2;
  }
}

int run_codec_decode_road(const Options& options, ByteSource* input) {
  try {
    return codec_decode_road(options, input);
  } catch (const std::bad_alloc&) {
    // Outputs are aborted before the error is printed, so an out-of-memory failure commits
    // nothing.
    abort_outputs();
    print_error("ArokCX decode: out of memory while reading the input");
    return 2;
  }
}

}  // namespace arok
