// MP4 box walk and sample-offset computation on an arbitrary file image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "codec/container/mp4_track_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arok;
  const std::span<const std::uint8_t> file(data, size);
  std::optional<CodecTrack> track = find_codec_track(file);
  if (!track) return 0;
  if (!track->is_sound || !track->has_codec_entry) std::abort();
  // Tables are copied from the file and may not outgrow it: stored entries
  // take at least 4 bytes each, and a constant sample size repeats at most
  // once per file byte (a later stsz may still append stored sizes).
  if (track->chunk_offsets.size() > size / 4 || track->sample_to_chunk.size() > size / 12 ||
      track->sample_sizes.size() > 2 * size || track->decoder_config.size() > size)
    std::abort();
  if (track->sample_offsets.size() > track->sample_sizes.size()) std::abort();
  (void)track->declared_layout();
  (void)declared_layout_name(track->declared_layout());
  (void)probe_layout_name(track->declared_layout());
  for (std::size_t i = 0; i < track->access_unit_count() + 1; ++i) {
    if (track->access_unit_in_file(i, size)) {
      if (i >= track->access_unit_count()) std::abort();
      const std::uint64_t end = track->sample_offsets[i] + track->sample_sizes[i];
      if (end > size) std::abort();
    }
  }
  // Recomputing from the same tables gives the same offsets.
  CodecTrack copy = *track;
  compute_sample_offsets(copy);
  if (copy.sample_offsets != track->sample_offsets) std::abort();
  return 0;
}
