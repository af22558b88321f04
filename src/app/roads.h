// The two roads a run can take once the options are parsed and the tools
// checked. Each returns the run's exit code and prints its own status lines.
#pragma once

#include <functional>

#include "app/options.h"

namespace arok {

// Codec input with --probe: prints the codec probe report.
int run_codec_probe_road(const Options& options);

// Codec input without --probe: checks the layout request and decodes.
int run_codec_decode_road(const Options& options);

// Everything else: native carrier, legacy PCM, containerised or raw input.
// `tools_ready` finishes the external-tool check (printing its failure
// lines); it is called once the input is open, before anything is printed.
int run_native_road(Options& options, const std::function<bool()>& tools_ready);

}  // namespace arok
