#include <string>

#include "app/console.h"
#include "app/roads.h"

namespace arok {

// The codec probe report and the codec decode driver are not part of this
// build yet; until they are, both codec roads end with a status line.

int run_codec_probe_road(const Options&) {
  print_error("ArokCX probe: codec probe is not available in this build");
  return 2;
}

int run_codec_decode_road(const Options&) {
  print_error("ArokCX decode: codec decoder is not available in this build");
  return 2;
}

}  // namespace arok
