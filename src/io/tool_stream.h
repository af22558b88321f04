// A container's audio as ffmpeg decodes it, read as it comes: ffmpeg writes
// a 24-bit WAV into a pipe, and that pipe is read like standard input,
// through a stream source that keeps only the start of it (the header and
// the decoder's scan window) in an anonymous temporary file. So a two-hour
// film takes no more temporary disk than a short one, the first output
// comes as soon as the scan is done, and nothing has a name in the temp
// folder at any time.
//
// The source owns its ffmpeg (and, for bytes fed from another source, the
// thread that feeds it and that source): destroying it stops the child,
// joins the feeding thread and reaps the child, in that order. Its end is
// the end of ffmpeg's output, and that end is taken only when ffmpeg exited
// with success: a conversion that failed half way fails the read at its
// end, with ffmpeg's reason, rather than passing for a shorter input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/progress.h"
#include "io/byte_source.h"

namespace arok {

// What the stream keeps for going back: the header region and a 64 MiB
// scan window with a few bytes past it. The reader may lower it
// (ByteSource::keep_at_most) once it knows where the data starts.
inline constexpr std::uint64_t kToolStreamKeep = (std::uint64_t{65} << 20) + 8;

// The chosen audio stream of the container file at `path`, converted to
// 24-bit WAV (resampled to `target_rate` unless 0). Null with `error` set
// when ffprobe finds no usable stream or ffmpeg cannot be started.
[[nodiscard]] std::unique_ptr<ByteSource> open_container_pcm24(const std::string& path, std::uint32_t target_rate,
                                                               std::string& error,
                                                               const ProgressCallback& progress = {});

// As above for container bytes read from `source` from byte 0 and fed to
// ffmpeg through a pipe (ffprobe sees the first 32 MiB first, so the source
// must be able to go back that far once). On success `source` moves into
// the result, which feeds from it while it is read; on failure it stays with
// the caller.
[[nodiscard]] std::unique_ptr<ByteSource> open_container_pcm24(std::unique_ptr<ByteSource>& source,
                                                               std::uint32_t target_rate, std::string& error,
                                                               const ProgressCallback& progress = {});

// A 24-bit WAV of our own making (an earlier conversion, read from byte 0)
// resampled to `target_rate`; `wav` moves into the result as above.
[[nodiscard]] std::unique_ptr<ByteSource> open_resampled_pcm24(std::unique_ptr<ByteSource>& wav,
                                                               std::uint32_t target_rate, std::string& error,
                                                               const ProgressCallback& progress = {});

// Stops a conversion made by one of the above and gives back the source it
// was fed from (null for a conversion of a named file), so that a caller
// can still read its start to explain a refusal.
std::unique_ptr<ByteSource> stop_and_take_input(std::unique_ptr<ByteSource> conversion);

}  // namespace arok
