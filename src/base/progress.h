// Progress reporting shared by the decoders, the resampler and the savers.
#pragma once

#include <functional>
#include <string_view>

namespace arok {

// (stage label, percent). A percent of -1 means "no percentage": the display
// shows a spinner for that stage.
using ProgressCallback = std::function<void(std::string_view stage, int percent)>;

inline void report_progress(const ProgressCallback& cb, std::string_view stage, int percent) {
  if (cb) cb(stage, percent);
}

}  // namespace arok
