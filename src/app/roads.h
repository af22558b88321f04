// The two roads a run can take once the options are parsed and the tools
// checked. Each returns the run's exit code and prints its own status lines.
#pragma once

#include "app/options.h"

namespace arok {

// Codec input with --probe: prints the codec probe report.
int run_codec_probe_road(const Options& options);

// Codec input without --probe: checks the layout request and decodes.
int run_codec_decode_road(const Options& options);

// Everything else: native carrier, legacy PCM, containerised or raw input.
int run_native_road(Options& options);

}  // namespace arok
