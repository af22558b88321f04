#include <string>

#include "app/console.h"
#include "app/roads.h"

namespace arok {

// The native decoder instance is not part of this build yet; until it is, the
// native road ends with a status line.
int run_native_road(Options&) {
  print_error("open: native decoder is not available in this build");
  return 2;
}

}  // namespace arok
