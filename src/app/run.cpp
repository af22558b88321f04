#include "app/run.h"

#include <cstdio>

namespace arok {

int run_main(int, char**) {
  std::fputs("arok3d-decode: not built yet\n", stderr);
  return 2;
}

}  // namespace arok
