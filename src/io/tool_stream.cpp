#include "io/tool_stream.h"

#include <new>
#include <optional>
#include <vector>

#include "io/tool_bridge.h"
#include "io/tool_pipe.h"

namespace arok {

namespace {

class ToolStreamSource final : public ByteSource {
 public:
  ToolStreamSource(std::string name, std::string failure) : name_(std::move(name)), failure_(std::move(failure)) {}

  ~ToolStreamSource() override {
    // The child first, so that neither the feeding thread nor anything
    // else can be left waiting on it; then the thread; then the reaping.
    tool_.terminate();
    feeder_.reset();
    tool_.wait();
  }
  ToolStreamSource(const ToolStreamSource&) = delete;
  ToolStreamSource& operator=(const ToolStreamSource&) = delete;

  bool start(const std::vector<std::string>& args, std::unique_ptr<ByteSource>* upstream, std::string& error) {
    if (!tool_.start("ffmpeg", args, upstream != nullptr, true, error)) return false;
    stream_ = open_stream_source([this](std::uint8_t* dst, std::size_t size) { return tool_.read(dst, size); }, name_,
                                 kToolStreamKeep, error);
    if (!stream_) return false;
    if (upstream != nullptr) {
      feeder_ = std::make_unique<SourceFeeder>(**upstream, tool_, UINT64_MAX);
      upstream_ = std::move(*upstream);
    }
    return true;
  }

  // Gives the fed source back (the conversion did not start after all).
  void give_back(std::unique_ptr<ByteSource>& upstream) {
    tool_.terminate();
    feeder_.reset();
    upstream = std::move(upstream_);
  }

  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string& error) override {
    got = 0;
    if (!outcome_.empty()) {
      error = outcome_;
      return false;
    }
    if (!stream_->read_at(offset, dst, size, got, error)) {
      // ffmpeg failing on its own says more than the broken read; a
      // failure of ours (the kept start cannot be written) is ours to tell,
      // and stays the answer from now on.
      if (settle() || !tool_refused_) outcome_ = error;
      else error = outcome_;
      return false;
    }
    if (got < size && stream_->size() && !settle()) {
      got = 0;
      error = outcome_;
      return false;
    }
    return true;
  }

  std::optional<std::uint64_t> size() const override {
    if (!settled_ || !outcome_.empty()) return std::nullopt;
    return stream_->size();
  }
  const std::string& name() const override { return name_; }
  void keep_at_most(std::uint64_t offset) override { stream_->keep_at_most(offset); }
  bool failed_on_input_defect() const override { return tool_refused_; }

 private:
  // At the end of the output (or a failed read of it): waits for the
  // feeding thread and ffmpeg, and keeps why the conversion failed, if it
  // did. True when it succeeded.
  bool settle() {
    if (settled_) return outcome_.empty();
    settled_ = true;
    if (!stream_->size()) tool_.terminate();  // not at the end: we give up on it
    if (feeder_) feeder_->join();
    const int rc = tool_.wait();
    if (feeder_ && !feeder_->read_error().empty()) {
      outcome_ = "cannot read " + upstream_->name() + ": " + feeder_->read_error();
    } else if (rc != 0) {
      const std::string line = tool_.last_error_line();
      outcome_ = failure_ + (line.empty() ? std::string() : ": " + line);
      tool_refused_ = !tool_.terminated();
    }
    return outcome_.empty();
  }

  std::string name_;
  std::string failure_;  // the message of a failed conversion
  ToolPipe tool_;
  std::unique_ptr<ByteSource> upstream_;
  std::unique_ptr<SourceFeeder> feeder_;
  std::unique_ptr<ByteSource> stream_;
  bool settled_ = false;
  bool tool_refused_ = false;  // ffmpeg failed on its own: the input's defect
  std::string outcome_;
};

std::vector<std::string> conversion_head() { return {"-y", "-nostdin", "-v", "error"}; }

std::unique_ptr<ByteSource> start_stream(std::string name, const char* failure, const std::vector<std::string>& args,
                                         std::unique_ptr<ByteSource>* upstream, std::string& error) {
  try {
    auto source = std::make_unique<ToolStreamSource>(std::move(name), failure);
    if (source->start(args, upstream, error)) return source;
    if (upstream != nullptr && !*upstream) source->give_back(*upstream);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::system_error&) {
    error = "cannot start a thread to feed ffmpeg";
  }
  return nullptr;
}

constexpr const char* kDecodeFailure = "ffmpeg failed to decode selected audio stream to PCM24 WAV";

}  // namespace

std::unique_ptr<ByteSource> open_container_pcm24(const std::string& path, std::uint32_t target_rate, std::string& error,
                                                 const ProgressCallback& progress) {
  const std::string_view stage = target_rate != 0 ? "resampling" : "demux";
  report_progress(progress, stage, -1);
  ProbedStream stream;
  if (!select_audio_stream(path, stream, error)) return nullptr;
  std::vector<std::string> args = conversion_head();
  for (const char* a : {"-probesize", "32M", "-analyzeduration", "20M"}) args.push_back(a);
  for (std::string& a : tool_input_arguments(path, false)) args.push_back(std::move(a));
  append_pcm24_pipe_output(args, stream.index, target_rate, stream_output_codec(stream));
  std::unique_ptr<ByteSource> source = start_stream(path, kDecodeFailure, args, nullptr, error);
  if (source) report_progress(progress, stage, 100);
  return source;
}

std::unique_ptr<ByteSource> open_container_pcm24(std::unique_ptr<ByteSource>& input, std::uint32_t target_rate,
                                                 std::string& error, const ProgressCallback& progress) {
  const std::string_view stage = target_rate != 0 ? "resampling" : "demux";
  report_progress(progress, stage, -1);
  ProbedStream stream;
  if (!select_piped_audio_stream(*input, stream, error)) return nullptr;
  std::vector<std::string> args = conversion_head();
  for (std::string& a : pipe_input_arguments()) args.push_back(std::move(a));
  append_pcm24_pipe_output(args, stream.index, target_rate, stream_output_codec(stream));
  const std::string name = input->name();
  std::unique_ptr<ByteSource> source = start_stream(name, kDecodeFailure, args, &input, error);
  if (source) report_progress(progress, stage, 100);
  return source;
}

std::unique_ptr<ByteSource> open_resampled_pcm24(std::unique_ptr<ByteSource>& wav, std::uint32_t target_rate,
                                                 std::string& error, const ProgressCallback& progress) {
  report_progress(progress, "resampling", -1);
  // Our own WAV, whose header leaves its sizes open: only that demuxer, and
  // the data taken to the end of the stream.
  std::vector<std::string> args = conversion_head();
  for (const char* a :
       {"-protocol_whitelist", "pipe", "-format_whitelist", "wav", "-f", "wav", "-ignore_length", "1", "-i", "pipe:0"})
    args.push_back(a);
  append_pcm24_pipe_output(args, 0, target_rate);
  const std::string name = wav->name();
  std::unique_ptr<ByteSource> source = start_stream(name, "ffmpeg failed to resample PCM24 WAV", args, &wav, error);
  if (source) report_progress(progress, "resampling", 100);
  return source;
}

std::unique_ptr<ByteSource> stop_and_take_input(std::unique_ptr<ByteSource> conversion) {
  std::unique_ptr<ByteSource> input;
  if (auto* tool = dynamic_cast<ToolStreamSource*>(conversion.get())) tool->give_back(input);
  return input;
}

}  // namespace arok
