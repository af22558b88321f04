// The native road's export: decodes every block of an open NativeDecoder,
// drops the decoder latency, applies the requested finishing steps in their
// fixed order and writes the audio file, its channel-mapping XML and, on
// request, one mono file per channel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/channel_routing.h"
#include "app/console.h"
#include "app/native_reports.h"
#include "app/options.h"
#include "base/progress.h"
#include "io/channel_map_xml.h"
#include "io/output_chain.h"
#include "layout/wave_order.h"
#include "layout/speaker_channel.h"

namespace arok {

class NativeDecoder;

// The plain mode: wav or w64 at 24 bits with no binaural, restore-LFE or
// mono tracks. Every mode streams; this one alone reports its container in
// the verbose lines and writes an empty decode instead of refusing it.
bool native_export_streams(const Options& options, std::string_view format);

// The output chain settings of a native decode (no progress, no sink) and
// the channel order of what is written: the stereo rendering, the WAVE
// reorder (when `wave_standard` is given) or the decode order.
// The depth the decoder instance is asked for: 16 or 24 as the output, 24
// where the output chain converts last (dither, float through integer
// stages), 32 (float) for a float output without them.
std::uint32_t native_decoder_output_bits(const Options& options);

OutputChainSettings native_chain_settings(const Options& options, std::string_view format,
                                          std::span<const SpeakerChannel> order, std::uint32_t rate,
                                          std::uint32_t channels, std::uint32_t bits, std::uint64_t lead,
                                          std::uint64_t total, const WaveOrder* wave_standard,
                                          std::vector<SpeakerChannel>& final_order);

// What the channel-mapping sidecar describes for a native decode written
// at `rate`, `bits` and `channels` in `order`.
ChannelMapXmlInput native_channel_map_input(const Options& options, std::uint32_t rate, std::uint32_t source_rate,
                                            std::uint32_t bits, std::uint32_t channels, const NativeChannelMasks& masks,
                                            const ChannelRouting& routing, std::span<const SpeakerChannel> order,
                                            bool native_stream, SpeakerMask carrier_layout_id);

// The channel masks, routing and decode order of an open native decode, as
// the reports, the sidecar and the library describe them.
struct NativeChannelPlan {
  NativeChannelMasks masks;
  ChannelRouting routing;
  std::span<const SpeakerChannel> order;  // valid while the decoder is open
};
NativeChannelPlan native_channel_plan(const NativeDecoder& decoder);

// Hands the options to a decoder before it opens its input.
void configure_native_decoder(NativeDecoder& decoder, const Options& options);

// Closes the decoder on every path, prints the final status line and returns
// 0 (success), 3 (decoding failed) or 4 (finishing or writing failed).
int export_native_output(NativeDecoder& decoder, const Options& options, ProgressDisplay& display,
                         const ProgressCallback& progress, std::string_view format,
                         std::span<const SpeakerChannel> output_order, const NativeChannelMasks& masks,
                         const ChannelRouting& routing, bool native_stream, SpeakerMask carrier_layout_id);

}  // namespace arok
