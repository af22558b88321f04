/*
 * Writes a whole PCM buffer to its final file, and names and fills mono tracks. save_pcm_file
 * picks the 24-bit or 16-bit writer by bit depth; wav and w64 go straight to the output path,
 * while any other format is written as a temporary WAV that encode_flac turns into FLAC, with the
 * temporary removed on every exit. mono_track_path and mono_track_name build a track's file name
 * from its channel, and extract_channel pulls one channel's samples out of interleaved frames.
 */
#include "io/file_saver.h"

#include "io/temp_file.h"
#include "io/tool_bridge.h"

namespace arok {

bool save_pcm_file(const std::string& output_path, std::string_view format, unsigned bits_per_sample,
                   std::uint32_t sample_rate, unsigned channels, std::uint32_t channel_mask,
                   std::span<const std::uint8_t> pcm, std::string& error, const ProgressCallback& progress,
                   const OutputMetadata& metadata) {
  // Called with the output path and the w64 choice for wav/w64, or with the temporary path and
  // false, so the FLAC encoder never reads a w64 file.
  auto write = [&](const std::string& path, bool w64) {
    return bits_per_sample == 24
               ? write_pcm24_file(path, sample_rate, channels, pcm, error, channel_mask, metadata, w64)
               : write_pcm16_file(path, sample_rate, channels, pcm, error, channel_mask, metadata, w64);
  };
  if (format == "wav" || format == "w64") {
    const std::string_view stage = format == "wav" ? "save wav" : "save w64";
    report_progress(progress, stage, -1);
    if (!write(output_path, format == "w64")) return false;
    report_progress(progress, stage, 100);
    return true;
  }
  report_progress(progress, "encode flac", -1);
  std::string temp_path;
  if (!create_temp_file(temp_directory(), "arok3d-decode-", ".wav", temp_path, error)) return false;
  TempFile temp(temp_path);  // removed on every path out of here
  if (!write(temp.path(), false)) return false;
  if (!encode_flac(temp.path(), output_path, error, metadata, channels, channel_mask)) return false;
  report_progress(progress, "encode flac", 100);
  return true;
}

std::string mono_track_path(const std::string& output_path, std::string_view channel_name, std::string_view extension) {
  const std::size_t slash = output_path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : output_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? output_path : output_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  // Example: "/out/a.b.wav" with "FL" and ".flac" gives "/out/a.b (FL).flac"; "/out/.hidden" keeps
  // its whole name and gives "/out/.hidden (FL).flac".
  std::string r = dir + name + " (";
  r.append(channel_name);
  r += ")";
  r.append(extension);
  return r;
}

std::string mono_track_name(std::span<const SpeakerChannel> order, std::size_t i) {
  if (i < order.size()) {
    const std::string_view n = speaker_name(order[i]);
    if (n != "?") return std::string(n);
  }
  return "ch" + std::to_string(i);
}

std::vector<std::uint8_t> extract_channel(std::span<const std::uint8_t> pcm, unsigned channels, unsigned channel,
                                          unsigned bytes_per_sample) {
  std::vector<std::uint8_t> out;
  if (channels == 0 || channel >= channels || bytes_per_sample == 0) return out;
  const std::size_t frame = static_cast<std::size_t>(channels) * bytes_per_sample;
  // Integer division drops a trailing partial frame: with 2 channels of 3 bytes, 20 bytes give 3
  // frames, and channel 1 copies bytes 3-5, 9-11 and 15-17.
  const std::size_t frames = pcm.size() / frame;
  out.resize(frames * bytes_per_sample);
  const std::uint8_t* src = pcm.data() + static_cast<std::size_t>(channel) * bytes_per_sample;
  std::uint8_t* dst = out.data();
  for (std::size_t f = 0; f < frames; ++f, src += frame, dst += bytes_per_sample)
    for (unsigned b = 0; b < bytes_per_sample; ++b) dst[b] = src[b];
  return out;
}

}  // namespace arok
