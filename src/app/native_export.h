// The native road's export: decodes every block of an open NativeDecoder,
// drops the decoder latency, applies the requested finishing steps in their
// fixed order and writes the audio file, its channel-mapping XML and, on
// request, one mono file per channel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/channel_routing.h"
#include "app/console.h"
#include "app/native_reports.h"
#include "app/options.h"
#include "base/progress.h"
#include "layout/speaker_channel.h"

namespace arok {

class NativeDecoder;

// The plain mode: wav or w64 at 24 bits with no binaural, restore-LFE or
// mono tracks. Every mode streams; this one alone reports its container in
// the verbose lines and writes an empty decode instead of refusing it.
bool native_export_streams(const Options& options, std::string_view format);

// Closes the decoder on every path, prints the final status line and returns
// 0 (success), 3 (decoding failed) or 4 (finishing or writing failed).
int export_native_output(NativeDecoder& decoder, const Options& options, ProgressDisplay& display,
                         const ProgressCallback& progress, std::string_view format,
                         std::span<const SpeakerChannel> output_order, const NativeChannelMasks& masks,
                         const ChannelRouting& routing, bool native_stream, SpeakerMask carrier_layout_id);

}  // namespace arok
