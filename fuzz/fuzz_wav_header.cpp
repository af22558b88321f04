// WAV / RF64 / BW64 header walk on arbitrary bytes, plus the container sniffing
// that decides whether ffmpeg has to convert an input first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  (void)has_wave_header(data, size);
  (void)needs_external_decode(data, size, "input.wav");

  // The buffer is the whole file, then a prefix of a much longer file (the
  // scan reads only the start of an input, so an open-ended data chunk runs
  // to the declared file size).
  for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{size} + (std::uint64_t{1} << 33)}) {
    PcmSource src;
    std::string error;
    if (parse_wav_header(data, size, file_size, src, error)) {
      // The payload starts right after a chunk header inside the buffer.
      if (src.data_offset < 20 || src.data_offset > size) std::abort();
    } else if (error.empty()) {
      std::abort();  // every refusal says why
    }
  }
  return 0;
}
