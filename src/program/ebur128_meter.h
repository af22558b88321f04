// The loudness measurement of the command-line program: libebur128.
#pragma once

#include <memory>

#include "app/loudness_meter.h"

namespace arok {

std::unique_ptr<LoudnessBackend> make_ebur128_meter();

}  // namespace arok
