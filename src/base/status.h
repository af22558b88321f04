// Failure reporting across interfaces: a function returns false and leaves
// one message in a text its caller owns. This helper makes that one line at
// each failure site.
#pragma once

#include <string>
#include <utility>

namespace arok {

// error = message; returns false.
[[nodiscard]] inline bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

}  // namespace arok
