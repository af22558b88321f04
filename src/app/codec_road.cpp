#include <cstdio>
#include <string>
#include <vector>

#include "app/codec_road.h"
#include "app/console.h"
#include "app/roads.h"
#include "app/options_parse.h"
#include "codec/container/codec_probe.h"
#include "codec/decode/codec_decoder.h"
#include "io/output_files.h"
#include "layout/output_request.h"

namespace arok {

namespace {

SpeakerMask stream_layout_of(const CodecProbe& probe) {
  std::vector<std::uint32_t> ids;
  ids.reserve(probe.schema.first_bed_channels.size());
  for (const BedChannel& ch : probe.schema.first_bed_channels) ids.push_back(ch.channel_id);
  return codec_stream_layout(probe.has_declared_layout, probe.declared_layout,
                             probe.schema.has_first_bed, ids);
}

}  // namespace

int run_codec_probe_road(const Options& options) {
  CodecProbe probe;
  const bool ok = probe_codec_input(options, probe);
  print_codec_probe(probe);
  return ok ? 0 : 2;
}

int run_codec_decode_road(const Options& options) {
  const OutputLayoutRequest& request = options.output_layout;
  if (request.explicit_request) {
    if (!request.resolved) {
      print_error("KoroCX: could not resolve --dsp-output-channels/--dsp-output-layout");
      return 2;
    }
    if (!is_supported_layout(request.mask)) {
      print_error(invalid_layout_message(request.mask));
      return 2;
    }
    CodecProbe probe;
    if (!probe_codec_input(options, probe)) {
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
    if (!probe_codec_input(options, probe)) {
      print_error("ArokCX probe: " + probe.error);
      return 2;
    }
    print_codec_probe(probe);
    const std::string settings = codec_verbose_settings(options);
    std::fflush(stdout);
    std::fwrite(settings.data(), 1, settings.size(), stderr);
    std::fflush(stderr);
  }

  ProgressDisplay display;
  std::string error;
  const bool ok = decode_codec_input(options, options.output_path, error, options.dsp_headroom_db,
                                     options.binaural, options.room_preset, options.hrtf_preset,
                                     effective_output_format(options), display.callback());
  display.stop();
  if (!ok) {
    print_error("ArokCX decode: " + error);
    return 2;
  }
  // Everything is written: the files replace what was there only now.
  if (!commit_outputs(error)) {
    print_error(error);
    return 4;
  }
  print_success((options.verbose ? "Done (ArokCX): " : "Done: ") + options.output_path);
  return 0;
}

}  // namespace arok
