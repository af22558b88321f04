// Code choices of the LDC entropy code, shared by its decoder and encoder.
#pragma once

#include <cstdint>

namespace arok {

// One code choice. t: 0 fixed width (w bits, w 0..32; 0 = all zeros, no
// bits), 1 small code (0..2), 2 Rice with g low bits, 3 exponential Golomb of
// order g (g 0..15). Fields a type does not use are 0.
struct EntropyParams {
  std::uint32_t t = 0;
  std::uint32_t w = 0;
  std::uint32_t g = 0;
  friend bool operator==(const EntropyParams&, const EntropyParams&) = default;
};

// Code choice of one sub-element.
struct SubelementHeader {
  bool run_length = false;
  bool alternating = false;  // with run_length: alternating, else signaling form
  EntropyParams first;       // values / non-zero magnitudes / values
  EntropyParams second;      // zero-run lengths (run-length forms only)
  friend bool operator==(const SubelementHeader&, const SubelementHeader&) = default;
};

}  // namespace arok
