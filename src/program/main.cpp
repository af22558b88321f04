// The command-line program: the run itself lives in app/, shared with
// nothing else; what only the program links (the loudness measurement) is
// registered here.
#include "app/loudness_meter.h"
#include "app/run.h"
#include "program/ebur128_meter.h"

int main(int argc, char** argv) {
  arok::set_loudness_backend(arok::make_ebur128_meter);
  return arok::run_main(argc, argv);
}
