// The C interface over the decoders: the same NativeDecoder and
// CodecStreamDecoder the command line drives, finished by the same
// OutputChain, whose last stage hands blocks to a queue in the handle
// instead of writing files. Reading pulls decoder blocks through the chain
// until the queue holds frames.
#include "arok3d/arok3d.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "app/channel_routing.h"
#include "app/codec_road.h"
#include "app/native_export.h"
#include "app/native_reports.h"
#include "app/options.h"
#include "codec/container/codec_probe.h"
#include "codec/container/mp4_track_reader.h"
#include "codec/decode/codec_channel_map_xml.h"
#include "codec/decode/codec_decoder.h"
#include "io/byte_source.h"
#include "io/channel_map_xml.h"
#include "io/output_chain.h"
#include "layout/layouts.h"
#include "layout/output_request.h"
#include "native/native_decoder.h"

namespace {

// Life of a handle: created until an open call gets past its argument checks, open while reading,
// ended once the chain has finished, failed after fail_for_good. Created and failed handles refuse
// info and channel queries, and a failed one answers reads with its stored status.
enum class Phase { created, open, ended, failed };

}  // namespace

// One handle per input. An open sets either native or codec, and feed drives whichever is set.
// Both feed the same output chain, whose sink fills the byte queue. describe builds the info and
// channel table that the get calls copy out.
struct arok3d_decoder {
  Phase phase = Phase::created;
  // Set together with Phase::failed. read_frames returns it on every later call without touching
  // the message.
  arok3d_status failure = AROK3D_OK;  // what a failed handle answers
  // Text returned by arok3d_last_error. fail() sets it without changing the phase, so a rejected
  // argument leaves the handle usable.
  std::string error;
  std::string name;  // of the input, for messages
  // The caller's read or seek function failed: whatever the readers made of
  // it (a short header, a broken stream), the status is an I/O error.
  // Declared before the decoders, whose sources set it.
  bool input_failed = false;
  // Set by open_native from the probe (native or legacy), or to codec by open_codec before
  // anything can fail.
  arok3d_road road = AROK3D_ROAD_NONE;

  // The queue the chain's last stage fills, possibly from its resampling
  // thread. Declared before the chain so that it outlives the thread.
  std::mutex queue_mutex;
  // Bytes from the sink. Frames already read sit before queue_head and are dropped only when the
  // head reaches the end (in sink or read_frames), so the vector is not shifted on every read.
  std::vector<std::uint8_t> queue;
  std::size_t queue_head = 0;
  // Bytes per interleaved frame: channels times sample_bytes, set by describe. Reads divide by it,
  // and reads are only reached once an open has succeeded.
  std::size_t frame_bytes = 0;
  // 3 for 24-bit output and 2 for 16-bit; describe recomputes it from the bits the chain reports.
  unsigned sample_bytes = 3;

  // Set only by open_native. feed tests it to choose between the two decoders.
  std::unique_ptr<arok::NativeDecoder> native;
  // Reused on every call to process_block before its contents go to the chain, so a block buffer
  // is not allocated per block.
  std::vector<std::uint8_t> native_block;
  std::unique_ptr<arok::CodecStreamDecoder> codec;
  // Declared after the queue and the decoders, so it is destroyed before them.
  arok::OutputChain chain;

  // Built by describe and copied out whole by arok3d_get_info.
  arok3d_stream_info info{};
  // One entry per output channel in output order; an entry's index equals its position.
  std::vector<arok3d_channel_info> channel_table;
};

namespace arok {
namespace {

// A recoverable error: the message is kept for arok3d_last_error but the phase is untouched, so a
// handle still in created can be opened again with corrected arguments.
arok3d_status fail(arok3d_decoder* d, arok3d_status status, const std::string& message) {
  d->error = message;
  return status;
}

// A failure that ends the handle: it reads nothing more.
arok3d_status fail_for_good(arok3d_decoder* d, arok3d_status status, const std::string& message) {
  // Once the caller's I/O callback has failed, any status other than out-of-memory becomes an I/O
  // error. A short read would otherwise surface as invalid input or a decode failure.
  if (d->input_failed && status != AROK3D_ERROR_OUT_OF_MEMORY) status = AROK3D_ERROR_IO;
  // Stops the chain first, so its thread puts no more blocks in the queue once the handle is
  // failed.
  d->chain.abort();
  if (d->native) d->native->close();
  d->phase = Phase::failed;
  d->failure = status;
  d->error = message;
  return status;
}

// The input's name in front of a message, unless the message names it.
std::string about(const arok3d_decoder* d, const std::string& message) {
  if (!d->name.empty() && message.find(d->name) != std::string::npos) return message;
  return d->name + ": " + message;
}

// Copies at most size - 1 bytes and always terminates, so size must be at least 1. Example: size 4
// and "stereo" give "ste".
void copy_text(char* dst, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// The chain's block sink. It takes the mutex because the chain may call it from its resampling
// thread while read_frames drains. If everything has been read, the vector is emptied before
// appending so it does not keep growing. It always returns true, so the chain never sees a refused
// block.
bool sink(arok3d_decoder* d, const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(d->queue_mutex);
  if (d->queue_head == d->queue.size()) {
    d->queue.clear();
    d->queue_head = 0;
  }
  d->queue.insert(d->queue.end(), data, data + size);
  return true;
}

// Turns settings built for a file into settings that deliver to the handle: no output path, no
// split into mono tracks, no LFE restoration, and the queue sink as the block target.
void attach_sink(arok3d_decoder* d, OutputChainSettings& s) {
  s.output_path.clear();
  s.mono_tracks = false;
  s.restore_lfe = false;
  s.block_sink = [d](const std::uint8_t* data, std::size_t size, std::string&) { return sink(d, data, size); };
}

// Fills the info and channel table from what the chain reports it writes
// and from the sidecar document the command line would write beside it.
bool describe(arok3d_decoder* d, const std::string& document, const std::string& source_layout,
              std::uint32_t input_rate, std::uint32_t input_channels, std::uint32_t wave_mask, bool binaural,
              bool frames_known, std::uint64_t frames, std::string& error) {
  const OutputChainReport& r = d->chain.report();
  std::vector<SidecarChannel> channels;
  // The sidecar must list exactly as many channels as the chain writes, between 1 and
  // AROK3D_MAX_CHANNELS. The channel table and the frame size rest on that count.
  if (!parse_sidecar_channels(document, channels, error)) return false;
  if (channels.size() != r.channels || r.channels == 0 || r.channels > AROK3D_MAX_CHANNELS) {
    error = "the output has " + std::to_string(r.channels) + " channels, more than the library gives";
    return false;
  }
  arok3d_stream_info& info = d->info;
  // Starts from zero because layout_mask is built up with |= in the loop below.
  info = arok3d_stream_info{};
  info.struct_size = sizeof info;
  info.road = d->road;
  info.sample_rate = r.sample_rate;
  info.channels = r.channels;
  info.bits = r.bits;
  info.input_sample_rate = input_rate;
  info.input_channels = input_channels;
  info.wave_channel_mask = wave_mask;
  info.frames_known = frames_known ? 1 : 0;
  // frames stays 0 whenever the count is not known; both callers pass false when the chain
  // resamples.
  info.frames = frames_known ? frames : 0;
  d->channel_table.clear();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    arok3d_channel_info c{};
    c.struct_size = sizeof c;
    c.index = static_cast<std::uint32_t>(i);
    c.speaker = channels[i].slot;
    // Only slots 0..63 fit the 64-bit mask, so a channel without a slot (kNoSpeakerSlot) adds
    // nothing. Example: slots 0, 1 and 2 give mask 0x7.
    if (channels[i].slot < 64) info.layout_mask |= std::uint64_t{1} << channels[i].slot;
    copy_text(c.name, sizeof c.name, channels[i].name);
    copy_text(c.origin, sizeof c.origin, channels[i].source);
    d->channel_table.push_back(c);
  }
  // Binaural output is named as such. Otherwise the mask is looked up, and an empty name or a mask
  // with bits above the low 32 is reported as custom.
  std::string layout = binaural ? "binaural" : std::string(layout_name(static_cast<SpeakerMask>(info.layout_mask)));
  if (layout.empty() || info.layout_mask > 0xFFFFFFFFu) layout = "custom";
  copy_text(info.layout_name, sizeof info.layout_name, layout);
  copy_text(info.source_layout, sizeof info.source_layout, source_layout);
  // Example: 6 channels at 24 bits give 3-byte samples and an 18-byte frame.
  d->sample_bytes = r.bits / 8;
  d->frame_bytes = std::size_t{r.channels} * d->sample_bytes;
  return true;
}

// Both layout refusals map to unsupported, and any code not listed counts as a decode failure.
arok3d_status native_status(int status) {
  switch (status) {
    case kNativeIoError: return AROK3D_ERROR_IO;
    case kNativeInvalidInput: return AROK3D_ERROR_INVALID_INPUT;
    case kNativeUnsupportedLayout:
    case kNativeInvalidOutputLayout: return AROK3D_ERROR_UNSUPPORTED;
    default: return AROK3D_ERROR_DECODE;
  }
}

// A failure of the output chain: ffmpeg, memory, or the decode itself.
arok3d_status chain_status(const std::string& message) {
  // Classifies by the message text: a message containing "ffmpeg" is a tool failure, and that test
  // runs before the one for "out of memory".
  if (message.find("ffmpeg") != std::string::npos) return AROK3D_ERROR_TOOL;
  if (message.find("out of memory") != std::string::npos) return AROK3D_ERROR_OUT_OF_MEMORY;
  return AROK3D_ERROR_DECODE;
}

arok3d_status open_native(arok3d_decoder* d, Options& options, std::unique_ptr<ByteSource> source) {
  d->native = std::make_unique<NativeDecoder>();
  NativeDecoder& decoder = *d->native;
  configure_native_decoder(decoder, options);
  // Callback input comes as a source that the decoder reads through; a path is opened by the
  // decoder itself.
  const int status = source ? decoder.open(std::move(source)) : decoder.open(options.input_path);
  if (status != kNativeOk) {
    // Falls back to the generic status text when the decoder left no message.
    const std::string message = decoder.error_message().empty()
                                    ? "open: " + std::string(NativeDecoder::status_text(status))
                                    : decoder.error_message();
    return fail_for_good(d, native_status(status), about(d, message));
  }
  const NativeStreamInfo info = decoder.stream_info();
  const CarrierProbe& probe = decoder.probe();
  // A probe that found the carrier marks the native road; otherwise the same decoder runs the
  // legacy road.
  d->road = probe.found ? AROK3D_ROAD_NATIVE : AROK3D_ROAD_LEGACY;

  const NativeChannelPlan plan = native_channel_plan(decoder);
  const NativeChannelMasks& masks = plan.masks;
  const ChannelRouting& routing = plan.routing;
  const std::span<const SpeakerChannel> order = plan.order;
  // Any output depth other than 24 is delivered as 16-bit.
  const std::uint32_t bits = info.output_bits == 24 ? 24 : 16;

  std::vector<SpeakerChannel> final_order;
  // The total is passed only when the length is known; with kKeepToEnd, feed later tells the chain
  // where the input ends through end_input_at. final_order receives the channel order the chain
  // will write.
  OutputChainSettings s = native_chain_settings(
      options, "wav", order, info.sample_rate, info.output_channels, bits, decoder.latency_frames(),
      decoder.length_known() ? decoder.total_frames() : kKeepToEnd, nullptr, final_order);
  attach_sink(d, s);
  std::string error;
  if (!d->chain.open(s, error)) return fail_for_good(d, chain_status(error), about(d, error));

  // The report gives what the chain actually writes (rate after any resampling, bits, channels).
  // The sidecar and the info are built from it, not from the decoder.
  const OutputChainReport& r = d->chain.report();
  const ChannelMapXmlInput xml = native_channel_map_input(options, r.sample_rate, info.sample_rate, r.bits, r.channels,
                                                          masks, routing, final_order, probe.found,
                                                          decoder.input_list().mask);
  const std::string source_layout =
      channel_map_source_layout(xml.source_layout_mask, xml.requested_mask, xml.native_stream);
  // Frames count as known only when no resampling changes the count and the decoder knows its
  // length.
  if (!describe(d, format_channel_map_xml(xml), source_layout, decoder.sample_rate(), decoder.input_channels(),
                s.wave_mask, options.binaural, !r.resampled && decoder.length_known(), decoder.total_frames(), error))
    return fail_for_good(d, AROK3D_ERROR_UNSUPPORTED, about(d, error));
  return AROK3D_OK;
}

arok3d_status open_codec(arok3d_decoder* d, const Options& options, std::unique_ptr<ByteSource> source) {
  d->road = AROK3D_ROAD_CODEC;
  const OutputLayoutRequest& request = options.output_layout;
  // With an explicit layout, the stream is probed before it is decoded.
  if (request.explicit_request) {
    // The codec gives the layout it carries; any other is refused, as the
    // command line refuses it.
    if (!is_supported_layout(request.mask))
      return fail_for_good(d, AROK3D_ERROR_UNSUPPORTED, about(d, invalid_layout_message(request.mask)));
    CodecProbe probe;
    if (!(source ? probe_codec_input(*source, probe) : probe_codec_input(options.input_path, probe)))
      return fail_for_good(d, AROK3D_ERROR_INVALID_INPUT, about(d, "ArokCX probe: " + probe.error));
    std::vector<std::uint32_t> ids;
    for (const BedChannel& ch : probe.schema.first_bed_channels) ids.push_back(ch.channel_id);
    const SpeakerMask stream_layout =
        codec_stream_layout(probe.has_declared_layout, probe.declared_layout, probe.schema.has_first_bed, ids);
    // A stream layout of 0 is not checked, so any supported request passes. Any other stream
    // layout must equal the request exactly.
    if (stream_layout != 0 && stream_layout != request.mask)
      return fail_for_good(d, AROK3D_ERROR_UNSUPPORTED, about(d, remap_refused_message(stream_layout, request.mask)));
  }
  d->codec = std::make_unique<CodecStreamDecoder>();
  CodecStreamDecoder& decoder = *d->codec;
  std::string error;
  const bool opened = source ? decoder.open(std::move(source), options.dsp_headroom_db, error)
                             : decoder.open(options.input_path, options.dsp_headroom_db, error);
  if (!opened) {
    // Only the exact message "cannot open input" becomes an I/O error; any other open failure is
    // taken as bad input.
    const arok3d_status status = error == "cannot open input" ? AROK3D_ERROR_IO : AROK3D_ERROR_INVALID_INPUT;
    return fail_for_good(d, status, about(d, "ArokCX decode: " + error));
  }
  CodecDecodeSettings settings;
  settings.input_path = options.input_path;
  settings.output_format = "wav";
  settings.headroom_db = options.dsp_headroom_db;
  settings.binaural = options.binaural;
  settings.room_preset = options.room_preset;
  settings.hrtf_preset = options.hrtf_preset;
  settings.output_bits = options.output_bits;
  OutputChainSettings s;
  OutputChannelMap map;
  std::string line;
  int code = 0;
  if (!codec_output_settings(decoder, settings, s, map, line, code, error))
    return fail_for_good(d, AROK3D_ERROR_UNSUPPORTED, about(d, "ArokCX decode: " + error));
  attach_sink(d, s);
  if (!d->chain.open(s, error)) return fail_for_good(d, chain_status(error), about(d, "ArokCX decode: " + error));

  const OutputChainReport& r = d->chain.report();
  CodecChannelMapXmlInput xml;
  xml.input_path = options.input_path;
  xml.sample_rate = r.sample_rate;
  xml.source_sample_rate = decoder.sample_rate();
  xml.bits_per_sample = r.bits;
  xml.audio_coding = decoder.audio_coding();
  xml.binaural = options.binaural;
  xml.source_channel_count = decoder.source_channel_count();
  if (decoder.has_declared_layout())
    xml.source_layout_name = std::string(declared_layout_name(decoder.declared_layout()));
  std::string document;
  if (!format_codec_channel_map_xml(xml, map, document, error))
    return fail_for_good(d, AROK3D_ERROR_INVALID_INPUT, about(d, "ArokCX decode: " + error));
  // For this road the frame count is reported as known unless the chain resamples.
  if (!describe(d, document, codec_source_layout_text(map, xml), decoder.sample_rate(), decoder.source_channel_count(),
                s.wave_mask, options.binaural, !r.resampled, decoder.total_frames(), error))
    return fail_for_good(d, AROK3D_ERROR_UNSUPPORTED, about(d, error));
  return AROK3D_OK;
}

// The request as the command line's options; false with a message when a
// value is out of range.
bool request_options(const arok3d_request* request, Options& o, std::string& error) {
  // Starts from the defaults, so a NULL request means every default.
  arok3d_request r;
  arok3d_request_init(&r);
  if (request != nullptr) {
    // struct_size must match exactly, so a request built for a different struct layout is refused
    // rather than misread.
    if (request->struct_size != sizeof(arok3d_request)) {
      error = "request: struct_size is not sizeof(arok3d_request); start from arok3d_request_init()";
      return false;
    }
    r = *request;
  }
  if (r.bits != 24 && r.bits != 16) {
    error = "request: bits must be 16 or 24, not " + std::to_string(r.bits);
    return false;
  }
  if (r.room_preset > 3 || r.hrtf_preset > 3) {
    error = "request: room_preset and hrtf_preset are 0..3";
    return false;
  }
  if (!std::isfinite(r.headroom_db) || r.headroom_db < 0.0 || r.headroom_db > 24.0) {
    error = "request: headroom_db must be 0..24";
    return false;
  }
  if (r.strength > 15) {
    error = "request: strength is 0..15, not " + std::to_string(r.strength);
    return false;
  }
  // Raw input needs both a rate and a channel count, or neither. Example: rate 48000 with 0
  // channels is refused, as is a count above AROK3D_MAX_CHANNELS.
  if ((r.raw_sample_rate == 0) != (r.raw_channels == 0) || r.raw_channels > AROK3D_MAX_CHANNELS) {
    error = "request: raw input needs both raw_sample_rate and raw_channels (1.." +
            std::to_string(AROK3D_MAX_CHANNELS) + ")";
    return false;
  }
  // Without a layout, o.output_layout stays as Options constructed it.
  if (r.layout != nullptr) {
    if (!parse_output_layout(r.layout, o.output_layout, error)) {
      error = "request: layout: " + error;
      return false;
    }
  }
  o.output_bits = r.bits;
  o.binaural = r.binaural != 0;
  o.room_preset = r.room_preset;
  o.hrtf_preset = r.hrtf_preset;
  o.dsp_headroom_db = static_cast<float>(r.headroom_db);
  o.dsp_strength = r.strength;
  // A nonzero channel count marks raw input; the check above ties it to the rate.
  o.raw_input = r.raw_channels != 0;
  o.raw_sample_rate = r.raw_sample_rate;
  o.raw_channels = r.raw_channels;
  return true;
}

arok3d_status open_path(arok3d_decoder* d, const char* path, const arok3d_request* request) {
  // Only a created handle may open. The refusal leaves an already opened handle as it was.
  if (d->phase != Phase::created)
    return fail(d, AROK3D_ERROR_STATE, "arok3d_open_file: the handle has already opened an input");
  // Argument errors use fail, so the handle stays in created and a corrected call can still open
  // it.
  if (path == nullptr) return fail(d, AROK3D_ERROR_INVALID_ARGUMENT, "arok3d_open_file: path is NULL");
  d->name = path;
  Options options;
  std::string error;
  if (!request_options(request, options, error)) return fail(d, AROK3D_ERROR_INVALID_ARGUMENT, about(d, error));
  options.input_path = path;
  // A pipe or a device would block the scan or be read only once.
  struct stat st {};
  // errno is saved before the message is built, since building strings may change it. From here
  // on, failures end the handle.
  if (::stat(path, &st) != 0) {
    const int e = errno;
    return fail_for_good(d, AROK3D_ERROR_IO,
                         about(d, "cannot open the input: " + std::error_code(e, std::generic_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) return fail_for_good(d, AROK3D_ERROR_IO, about(d, "the input is not a regular file"));
  // Marked open before a decoder is set up. Each open_* then returns OK with the handle still
  // open, or leaves it failed.
  d->phase = Phase::open;
  // Raw input always goes to the native decoder; otherwise a path recognized as codec input takes
  // the codec road.
  const bool codec = !options.raw_input && is_codec_input(path);
  return codec ? open_codec(d, options, nullptr) : open_native(d, options, nullptr);
}

arok3d_status open_callbacks(arok3d_decoder* d, const arok3d_io* io, const char* name, const arok3d_request* request) {
  if (d->phase != Phase::created)
    return fail(d, AROK3D_ERROR_STATE, "arok3d_open_io: the handle has already opened an input");
  // All three functions are required; user is passed through as given, even NULL.
  if (io == nullptr || io->read == nullptr || io->seek == nullptr || io->size == nullptr)
    return fail(d, AROK3D_ERROR_INVALID_ARGUMENT,
                "arok3d_open_io: io and its read, seek and size functions are required");
  // A NULL or empty name becomes "callback input".
  d->name = name != nullptr && name[0] != '\0' ? name : "callback input";
  Options options;
  std::string error;
  if (!request_options(request, options, error)) return fail(d, AROK3D_ERROR_INVALID_ARGUMENT, about(d, error));
  // The name stands for the input in every message; no file of that name is
  // opened.
  options.input_path = d->name;
  ByteSourceCallbacks callbacks{};
  callbacks.read = io->read;
  callbacks.seek = io->seek;
  callbacks.size = io->size;
  callbacks.user = io->user;
  // The source records a failed callback in input_failed, which fail_for_good turns into an I/O
  // status.
  std::unique_ptr<ByteSource> source = make_callback_source(callbacks, d->name, &d->input_failed);
  d->phase = Phase::open;
  // The length must be known before a road is chosen; an input without one ends the handle.
  if (!source->size())
    return fail_for_good(d, AROK3D_ERROR_IO, about(d, "the input's length is not known (size returned -1)"));
  const bool codec = !options.raw_input && is_codec_input(*source);
  return codec ? open_codec(d, options, std::move(source)) : open_native(d, options, std::move(source));
}

// Feeds one decoder block through the chain, or finishes the chain at the
// end of the stream.
arok3d_status feed(arok3d_decoder* d) {
  std::string error;
  if (d->native) {
    NativeDecoder& decoder = *d->native;
    if (!decoder.is_finished()) {
      // Read before the block, because the decoder may learn its length while decoding. The change
      // from unknown to known is what sends the end to the chain, once.
      const bool length_known = decoder.length_known();
      const int status = decoder.process_block(d->native_block);
      if (status != kNativeOk) {
        const std::string& message = decoder.error_message();
        return fail_for_good(
            d, status == kNativeIoError ? AROK3D_ERROR_IO : AROK3D_ERROR_DECODE,
            about(d, message.empty() ? "decode: " + std::string(NativeDecoder::status_text(status)) : message));
      }
      // Tells the chain the total frame count at the first block where it becomes known.
      if (!length_known && decoder.length_known() && !d->chain.end_input_at(decoder.total_frames(), error))
        return fail_for_good(d, chain_status(error), about(d, error));
      if (!d->chain.write(d->native_block, error)) return fail_for_good(d, chain_status(error), about(d, error));
      return AROK3D_OK;
    }
  } else {
    std::span<std::uint8_t> block;
    // For the codec decoder, an empty block marks the end of the stream.
    if (!d->codec->next_block(block, error))
      return fail_for_good(d, AROK3D_ERROR_DECODE, about(d, "ArokCX decode: " + error));
    if (!block.empty()) {
      if (!d->chain.write(block, error))
        return fail_for_good(d, chain_status(error), about(d, "ArokCX decode: " + error));
      return AROK3D_OK;
    }
  }
  // The decoder is exhausted. finish flushes the chain and the handle ends; read_frames still
  // drains whatever the queue holds before it reports the end.
  if (!d->chain.finish(error)) return fail_for_good(d, chain_status(error), about(d, error));
  d->phase = Phase::ended;
  return AROK3D_OK;
}

template <class Sample>
arok3d_status read_frames(arok3d_decoder* d, Sample* buffer, std::size_t max_frames, std::size_t* frames_read) {
  // frames_read is zeroed first, so every return except a successful copy reports 0 frames.
  if (frames_read == nullptr) return fail(d, AROK3D_ERROR_INVALID_ARGUMENT, "arok3d_read: frames_read is NULL");
  *frames_read = 0;
  // A failed handle keeps answering with the status that ended it.
  if (d->phase == Phase::failed) return d->failure;
  if (d->phase == Phase::created) return fail(d, AROK3D_ERROR_STATE, "arok3d_read: no input is open");
  // A NULL buffer is accepted only with max_frames 0, and such a call only returns OK.
  if (buffer == nullptr && max_frames != 0)
    return fail(d, AROK3D_ERROR_INVALID_ARGUMENT, "arok3d_read: buffer is NULL");
  if (max_frames == 0) return AROK3D_OK;
  // Feeds one decoder block at a time until the queue holds a whole frame, the stream has ended,
  // or something fails.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d->queue_mutex);
      // Only whole frames count, and a partial frame waits for the next block. Example: 20 queued
      // bytes with 18-byte frames give 1 frame and leave 2 bytes.
      const std::size_t available = (d->queue.size() - d->queue_head) / d->frame_bytes;
      if (available != 0) {
        const std::size_t n = std::min(available, max_frames);
        const std::uint8_t* p = d->queue.data() + d->queue_head;
        // n frames times channels samples are written, so the buffer must hold that many of the
        // caller's sample type.
        convert_samples(p, n * d->info.channels, d->sample_bytes, buffer);
        d->queue_head += n * d->frame_bytes;
        // Emptying the vector once it is drained keeps it from growing while reads keep up.
        if (d->queue_head == d->queue.size()) {
          d->queue.clear();
          d->queue_head = 0;
        }
        *frames_read = n;
        return AROK3D_OK;
      }
    }
    // Ended with no whole frame left: OK with *frames_read at 0 is the end-of-stream signal.
    if (d->phase == Phase::ended) return AROK3D_OK;
    // Runs after the lock is released, because the chain's sink takes the same mutex, possibly
    // from another thread.
    const arok3d_status status = feed(d);
    if (status != AROK3D_OK) return status;
  }
}

// Runs `body`, turning anything it throws into a status on the handle.
template <class Body>
arok3d_status guarded(arok3d_decoder* d, Body body) {
  // Nothing may be thrown across the C boundary. bad_alloc becomes out-of-memory; other std
  // exceptions become decode failures carrying their text; anything else becomes a decode failure
  // with the message left as it was.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // fail_for_good may throw itself, while building the message or stopping the chain. The
    // fallback sets the state without a message.
    try {
      return fail_for_good(d, AROK3D_ERROR_OUT_OF_MEMORY, about(d, "out of memory"));
    } catch (...) {
      d->phase = Phase::failed;
      d->failure = AROK3D_ERROR_OUT_OF_MEMORY;
      return AROK3D_ERROR_OUT_OF_MEMORY;
    }
  } catch (const std::exception& e) {
    try {
      return fail_for_good(d, AROK3D_ERROR_DECODE, about(d, std::string("internal error: ") + e.what()));
    } catch (...) {
      d->phase = Phase::failed;
      d->failure = AROK3D_ERROR_DECODE;
      return AROK3D_ERROR_DECODE;
    }
  } catch (...) {
    d->phase = Phase::failed;
    d->failure = AROK3D_ERROR_DECODE;
    return AROK3D_ERROR_DECODE;
  }
}

}  // namespace
}  // namespace arok

extern "C" {

const char* arok3d_version(void) { return AROK3D_VERSION_STRING; }

uint32_t arok3d_version_number(void) {
  // Major from bit 16 up, minor in bits 8..15, patch in bits 0..7. Example: 1.2.3 gives 0x010203.
  return (uint32_t{AROK3D_VERSION_MAJOR} << 16) | (uint32_t{AROK3D_VERSION_MINOR} << 8) | AROK3D_VERSION_PATCH;
}

const char* arok3d_status_text(arok3d_status status) {
  switch (status) {
    case AROK3D_OK: return "ok";
    case AROK3D_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case AROK3D_ERROR_STATE: return "call out of order";
    case AROK3D_ERROR_IO: return "input cannot be read";
    case AROK3D_ERROR_INVALID_INPUT: return "invalid input";
    case AROK3D_ERROR_UNSUPPORTED: return "unsupported request";
    case AROK3D_ERROR_DECODE: return "decoding failed";
    case AROK3D_ERROR_TOOL: return "external tool failed";
    case AROK3D_ERROR_OUT_OF_MEMORY: return "out of memory";
  }
  return "unknown status";
}

void arok3d_request_init(arok3d_request* request) {
  if (request == nullptr) return;
  // Zeroing first gives every field not set below an all-zero default; bits 24 and strength 12 are
  // the nonzero defaults.
  std::memset(request, 0, sizeof *request);
  request->struct_size = sizeof *request;
  request->bits = 24;
  request->strength = 12;
}

arok3d_status arok3d_create(arok3d_decoder** out) {
  if (out == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  *out = new (std::nothrow) arok3d_decoder;
  return *out != nullptr ? AROK3D_OK : AROK3D_ERROR_OUT_OF_MEMORY;
}

void arok3d_destroy(arok3d_decoder* decoder) {
  if (decoder == nullptr) return;
  // Anything thrown while stopping is swallowed, because destroy has no status to return and
  // delete must still run.
  try {
    // The chain's reader thread fills the queue: it stops first.
    decoder->chain.abort();
    if (decoder->native) decoder->native->close();
  } catch (...) {
  }
  delete decoder;
}

arok3d_status arok3d_open_file(arok3d_decoder* decoder, const char* path, const arok3d_request* request) {
  if (decoder == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  return arok::guarded(decoder, [&] { return arok::open_path(decoder, path, request); });
}

arok3d_status arok3d_open_io(arok3d_decoder* decoder, const arok3d_io* io, const char* name,
                             const arok3d_request* request) {
  if (decoder == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  return arok::guarded(decoder, [&] { return arok::open_callbacks(decoder, io, name, request); });
}

arok3d_status arok3d_get_info(const arok3d_decoder* decoder, arok3d_stream_info* info) {
  if (decoder == nullptr || info == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  // struct_size must match exactly, so the copy below never writes past a smaller caller struct.
  if (info->struct_size != sizeof(arok3d_stream_info)) return AROK3D_ERROR_INVALID_ARGUMENT;
  // Info exists only after a successful open; ended handles still answer.
  if (decoder->phase == Phase::created || decoder->phase == Phase::failed) return AROK3D_ERROR_STATE;
  *info = decoder->info;
  return AROK3D_OK;
}

arok3d_status arok3d_get_channel(const arok3d_decoder* decoder, uint32_t index, arok3d_channel_info* channel) {
  if (decoder == nullptr || channel == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  if (channel->struct_size != sizeof(arok3d_channel_info)) return AROK3D_ERROR_INVALID_ARGUMENT;
  if (decoder->phase == Phase::created || decoder->phase == Phase::failed) return AROK3D_ERROR_STATE;
  // Valid indices run from 0 to channels - 1.
  if (index >= decoder->channel_table.size()) return AROK3D_ERROR_INVALID_ARGUMENT;
  *channel = decoder->channel_table[index];
  return AROK3D_OK;
}

arok3d_status arok3d_read_int32(arok3d_decoder* decoder, int32_t* buffer, size_t max_frames, size_t* frames_read) {
  if (decoder == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  // Each read is guarded, so a throw in the middle of a decode fails the handle instead of
  // reaching the C caller.
  return arok::guarded(decoder, [&] { return arok::read_frames(decoder, buffer, max_frames, frames_read); });
}

arok3d_status arok3d_read_float(arok3d_decoder* decoder, float* buffer, size_t max_frames, size_t* frames_read) {
  if (decoder == nullptr) return AROK3D_ERROR_INVALID_ARGUMENT;
  return arok::guarded(decoder, [&] { return arok::read_frames(decoder, buffer, max_frames, frames_read); });
}

uint64_t arok3d_clipped_samples(const arok3d_decoder* decoder) {
  if (decoder == nullptr) return 0;
  // Sums the chain's clips with those of whichever decoder is set. It works in any phase,
  // including after a failure.
  std::uint64_t clipped = decoder->chain.report().clips.total();
  if (decoder->native) clipped += decoder->native->clip_counts().total();
  if (decoder->codec) clipped += decoder->codec->gain_clipped();
  return clipped;
}

const char* arok3d_last_error(const arok3d_decoder* decoder) {
  // The pointer stays valid only until the handle's message changes or the handle is destroyed.
  if (decoder == nullptr) return "";
  return decoder->error.c_str();
}

}  // extern "C"
