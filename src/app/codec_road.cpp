#include <string>

#include "app/codec_road.h"
#include "app/console.h"
#include "app/roads.h"
#include "layout/output_request.h"

namespace arok {

// The codec probe report and the codec decode driver are wired in below as
// they become part of the build; until then both codec roads end with a
// status line and exit code 2.

int run_codec_probe_road(const Options&) {
  print_error("ArokCX probe: codec probe is not available in this build");
  return 2;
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
  }
  print_error("ArokCX decode: codec decoder is not available in this build");
  return 2;
}

}  // namespace arok
