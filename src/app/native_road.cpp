/*
 * Runs the native decode road. It sets up a NativeDecoder from the parsed options, opens the input
 * and prints notices and reports. It answers probe and diagram requests without writing anything,
 * checks the mono-track paths, and then hands the open decoder to export_native_output. The exit
 * codes are: 1 when tools_ready answers false, 2 for an open failure or for running out of memory
 * while opening, 4 for the FLAC channel limit or clashing paths, 0 after a probe or diagram, and
 * otherwise whatever the export returns. configure_native_decoder must run before open, and every
 * early return closes the decoder first.
 */
#include <algorithm>
#include <new>
#include <span>
#include <string>

#include "app/channel_routing.h"
#include "app/console.h"
#include "app/native_export.h"
#include "app/native_reports.h"
#include "app/options_parse.h"
#include "app/roads.h"
#include "io/channel_map_xml.h"
#include "io/file_saver.h"
#include "io/output_files.h"
#include "layout/speaker_channel.h"
#include "native/native_decoder.h"

namespace arok {

// Hands the parsed options to the decoder instance, in the order the
// instance expects them.
NativeChannelPlan native_channel_plan(const NativeDecoder& decoder) {
  // The three masks come straight from the decoder. The native and koromatic split is derived from
  // the probe result and the input and requested masks, and the routing from the native and input
  // masks. The order span points into the decoder's own list and uses the same clamp as order_of.
  const CarrierProbe& probe = decoder.probe();
  NativeChannelPlan plan;
  NativeChannelMasks& masks = plan.masks;
  masks.input = decoder.input_mask();
  masks.requested = decoder.request_mask();
  masks.effective = decoder.output_mask();
  const ChannelModes modes = compute_channel_modes(probe.found, probe.koro_layout_id, masks.input, masks.requested);
  masks.native = modes.native;
  masks.koromatic = modes.koromatic;
  plan.routing = compute_channel_routing(modes.native, masks.input);
  const ChannelList& list = decoder.output_order();
  plan.order = std::span<const SpeakerChannel>(list.slots.data(), std::min<std::size_t>(list.count, list.slots.size()));
  return plan;
}

// A legacy channel count sets the count and clears the mask. A mask request sets the mask, flags
// it only when nonzero, and derives the count from it. No explicit resolved request resets both to
// 0. The block size is forwarded only when nonzero, and raw input also gets it together with its
// rate and channel count.
void configure_native_decoder(NativeDecoder& decoder, const Options& options) {
  decoder.set_dsp_strength(options.dsp_strength);
  // Headphones need no new channels: plain PCM is rendered in its own layout.
  decoder.set_plain_passthrough(options.binaural);
  const OutputLayoutRequest& request = options.output_layout;
  if (request.explicit_request && request.resolved) {
    if (request.legacy_count) {
      decoder.set_requested_output_channels(static_cast<std::uint32_t>(request.channel_count));
      decoder.set_requested_output_mask(0, false);
    } else {
      decoder.set_requested_output_mask(request.mask, request.mask != 0);
      decoder.set_requested_output_channels(channel_count_of(request.mask));
    }
  } else {
    decoder.set_requested_output_channels(0);
    decoder.set_requested_output_mask(0, false);
  }
  // Float output and dither start from the 24-bit samples; the output
  // chain converts them last.
  decoder.set_output_bits(native_decoder_output_bits(options));
  decoder.set_headroom_db(options.dsp_headroom_db);
  decoder.set_room_preset(options.room_preset);
  decoder.set_hrtf_preset(options.hrtf_preset);
  decoder.set_virtualizer_mode(options.virtualizer_mode);
  if (options.block_size != 0) decoder.set_requested_block(options.block_size);
  if (options.raw_input) {
    decoder.set_raw_format(options.raw_sample_rate, options.raw_channels, options.block_size);
  }
}

namespace {

// Only 16-bit integer input is described as widened exactly by an 8-bit shift; every other format
// is described as rounded to 24 bits.
std::string conversion_notice(const ConversionReport& conversion) {
  const SampleFormat& from = conversion.from;
  const std::string how = from.bits == 16 && !from.is_float ? "each sample shifted up 8 bits, exactly"
                                                            : "rounded to the nearest 24-bit value, held at full scale";
  return "input is " + describe_sample_format(from) + " PCM: read as 24-bit (" + how +
         "); such input cannot hold a native carrier (a carrier lives in 24-bit samples): decoded as plain PCM";
}

int native_road(Options& options, const std::function<bool()>& tools_ready, std::unique_ptr<ByteSource> input) {
  ProgressDisplay display;
  NativeDecoder decoder;
  // Progress is wired before open, so open and its input scan can report through the display.
  decoder.set_progress_callback(display.callback());
  configure_native_decoder(decoder, options);

  // tools_ready is checked after open whatever open returned, so a false answer wins over an open
  // error and gives exit 1.
  const int status = input ? decoder.open(std::move(input)) : decoder.open(options.input_path);
  if (tools_ready && !tools_ready()) {
    display.stop();
    decoder.close();
    return 1;
  }
  if (status != kNativeOk) {
    display.stop();
    // The decoder's own message is preferred, and the status text is only the fallback.
    if (!decoder.error_message().empty()) {
      print_error(decoder.error_message());
    } else {
      print_error("open: " + std::string(NativeDecoder::status_text(status)));
    }
    decoder.close();
    return 2;
  }

  const NativeStreamInfo info = decoder.stream_info();
  if (const std::shared_ptr<const ConversionReport> conversion = decoder.input_conversion()) {
    display.stop();
    print_warning(conversion_notice(*conversion));
  }
  // Notices never share a line with a progress line left open by open().
  if ((decoder.xinn_bridge() && decoder.bridge_decimation() > 1) ||
      (decoder.legacy_upmix() && decoder.converted_to_48k())) {
    display.stop();
  }
  // At most one rate notice is printed, and the bridge notice takes precedence. For example, a
  // 96000 Hz host with decimation 2 reports 48000 Hz.
  if (decoder.xinn_bridge() && decoder.bridge_decimation() > 1) {
    print_warning("Arok-Matic/XinN: host " + std::to_string(info.sample_rate) + " Hz downsampled to " +
                  std::to_string(info.sample_rate / decoder.bridge_decimation()) +
                  " Hz for XinN (pair-average bridge);");
  } else if (decoder.legacy_upmix() && decoder.converted_to_48k()) {
    print_warning("Arok-Matic/XinN: input " + std::to_string(decoder.rate_before_conversion()) +
                  " Hz FFmpeg-downsampled to 48000 Hz before XinN (legacy, no metadata)");
  }

  const std::string format = effective_output_format(options);
  // The binaural rendering is stereo whatever the decoded layout.
  if (!options.probe && !options.channel_diagram && format == "flac" && !options.binaural && info.output_channels > 8) {
    display.stop();
    print_error("FLAC: format supports at most 8 channels; use .wav or .w64 output for " +
                std::to_string(info.output_channels) + " channels");
    decoder.close();
    return 4;
  }

  const CarrierProbe& probe = decoder.probe();
  // The plan's order span is valid only while the decoder stays open, which holds until
  // export_native_output closes it.
  const NativeChannelPlan plan = native_channel_plan(decoder);
  const NativeChannelMasks& masks = plan.masks;
  const ChannelRouting& routing = plan.routing;
  const std::span<const SpeakerChannel> order = plan.order;

  if (options.verbose) {
    display.stop();
    print_verbose_report(decoder, options, masks);
  }
  // Probe and diagram runs stop here with 0 and write no files; the verbose report above still
  // prints when asked.
  if (options.probe || options.channel_diagram) {
    display.stop();
    if (options.channel_diagram) {
      print_channel_diagram(info.output_channels, order, masks.input, masks.native, masks.koromatic, routing);
    }
    decoder.close();
    return 0;
  }

  if (options.mono_tracks) {
    // The track names are known only now; none of the tracks may be the
    // input, the output, the sidecar or another track.
    std::vector<RunFile> files = {{"input", options.input_path},
                                  {"output", options.output_path},
                                  {"channel map XML", channel_map_xml_target(options)}};
    // The track extension follows the effective format, and anything other than flac or w64 gets
    // .wav.
    const std::string extension = format == "flac" ? ".flac" : format == "w64" ? ".w64" : ".wav";
    const std::vector<SpeakerChannel> stereo = {FL, FR};
    const std::span<const SpeakerChannel> names = options.binaural ? std::span<const SpeakerChannel>(stereo) : order;
    // A binaural run writes two tracks named from FL and FR; otherwise there is one track per
    // output channel, named from the decode order.
    const std::uint32_t tracks = options.binaural ? 2u : info.output_channels;
    for (std::uint32_t i = 0; i < tracks; ++i)
      files.push_back({"mono track", mono_track_path(options.output_path, mono_track_name(names, i), extension)});
    std::string error;
    if (!check_distinct_files(files, error)) {
      display.stop();
      print_error(error);
      decoder.close();
      return 4;
    }
  }

  // The media length in seconds is given to the display only when the rate is nonzero, which
  // avoids a division by zero.
  if (decoder.sample_rate() > 0)
    display.set_media_seconds(static_cast<double>(decoder.total_frames()) / decoder.sample_rate());
  const ProgressCallback progress = display.callback();
  // The sidecar names the carrier the file holds, which the layout id's own
  // carrier need not be (an encoder may choose another).
  return export_native_output(decoder, options, display, progress, format, order, masks, routing, probe.found,
                              decoder.input_list().mask);
}

}  // namespace

// Only std::bad_alloc is caught here. It calls abort_outputs before the message and returns 2, the
// same code as an open failure.
int run_native_road(Options& options, const std::function<bool()>& tools_ready, std::unique_ptr<ByteSource> input) {
  // The export reports its own shortages with its own exit codes; what is
  // left is opening and scanning the input.
  try {
    return native_road(options, tools_ready, std::move(input));
  } catch (const std::bad_alloc&) {
    abort_outputs();
    print_error("open: out of memory while opening the input");
    return 2;
  }
}

}  // namespace arok
