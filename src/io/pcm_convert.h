// Plain PCM at other sample widths read as 24-bit: 16-bit samples widen
// exactly, 32-bit integer and 32/64-bit float samples are rounded to the
// nearest 24-bit value (halves away from minus infinity) and held at full
// scale. Everything after the reader works on 24-bit samples, so an input of
// another width is converted block by block as it is read, never as a whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/byte_source.h"

namespace arok {

// The width and kind of an input's samples.
struct SampleFormat {
  std::uint16_t bits = 24;
  bool is_float = false;

  bool is_pcm24() const { return bits == 24 && !is_float; }
  std::uint32_t bytes() const { return bits / 8u; }
};

// "16-bit integer", "32-bit float", ...
std::string describe_sample_format(const SampleFormat& format);

// What a conversion did, shared between the converting source and whoever
// reports on it after the decode.
struct ConversionReport {
  SampleFormat from;
  std::atomic<std::uint64_t> clipped{0};  // samples held at full scale
};

// One sample of `format` (little-endian) as 24-bit; `clipped` is set when it
// was held at full scale.
std::int32_t convert_to_s24(const std::uint8_t* p, const SampleFormat& format, bool& clipped);

// The data of a PCM input of `format` whose samples start at `data_offset`
// in `inner`, presented as 24-bit little-endian samples from byte 0. Reads
// go back and forth as on the inner source; a sample is counted in the
// report once however often it is read.
std::unique_ptr<ByteSource> make_pcm24_conversion(std::unique_ptr<ByteSource> inner, std::uint64_t data_offset,
                                                  const SampleFormat& format, std::shared_ptr<ConversionReport> report);

}  // namespace arok
