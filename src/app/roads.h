// The two roads a run can take once the options are parsed and the tools
// checked. Each returns the run's exit code and prints its own status lines.
#pragma once

#include <functional>
#include <memory>

#include "app/options.h"
#include "io/byte_source.h"

namespace arok {

// Codec input with --probe: prints the codec probe report. `input`, when
// given, is read instead of options.input_path (standard input, spooled).
int run_codec_probe_road(const Options& options, ByteSource* input = nullptr);

// Codec input without --probe: checks the layout request and decodes.
int run_codec_decode_road(const Options& options, ByteSource* input = nullptr);

// Everything else: native carrier, legacy PCM, containerised or raw input.
// `tools_ready` finishes the external-tool check (printing its failure
// lines); it is called once the input is open, before anything is printed.
// `input`, when given, is read instead of options.input_path.
int run_native_road(Options& options, const std::function<bool()>& tools_ready,
                    std::unique_ptr<ByteSource> input = nullptr);

}  // namespace arok
