// Loudness of a written output as BS.1770-4 / EBU R128 define it, measured
// on the samples as they go to the file: integrated loudness, loudness range
// and true peak (overall and per channel).
//
// The measurement itself (libebur128) belongs to the command-line program,
// which registers it at start-up: the decoding code here is shared with the
// C library, and a library that a program links statically must not bring
// a dependency that has no static form.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/output_chain.h"

namespace arok {

struct LoudnessFigures {
  double integrated_lufs = 0.0;  // -inf for silence
  double range_lu = 0.0;
  double true_peak_dbtp = 0.0;             // highest of the channels; -inf for silence
  std::vector<double> channel_true_peaks;  // dBTP, in the channel order measured
  std::vector<std::uint32_t> channel_ids;  // speaker id of each measured channel
};

// One measurement: started with the written form of the samples, fed every
// written block, asked for its figures after the last one.
class LoudnessBackend : public WrittenAudioObserver {
 public:
  // After the last frames. False when nothing was measured.
  virtual bool figures(LoudnessFigures& out) const = 0;
};
using LoudnessBackendFactory = std::unique_ptr<LoudnessBackend> (*)();
// Registers the measurement the program provides; until then, and in the
// library, a meter that is started says it cannot measure.
void set_loudness_backend(LoudnessBackendFactory factory);

class LoudnessMeter final : public WrittenAudioObserver {
 public:
  bool start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids, unsigned bytes_per_sample,
             std::string& error) override;
  void add(const std::uint8_t* frames, std::size_t count) override {
    if (backend_) backend_->add(frames, count);
  }
  // After the last frames. False when nothing was measured.
  bool figures(LoudnessFigures& out) const { return backend_ && backend_->figures(out); }

 private:
  std::unique_ptr<LoudnessBackend> backend_;
};

// "integrated -23.0 LUFS, range 4.1 LU, true peak -1.2 dBTP".
std::string loudness_summary(const LoudnessFigures& f);
// One decibel figure with one decimal, or "-inf".
std::string decibel_text(double value);
// ` integratedLoudness="-23.0" loudnessRange="4.1" truePeak="-1.2"` for the
// sidecar's root element.
std::string loudness_xml_attributes(const LoudnessFigures& f);
// Ends a run that measured: "loudness: " and the summary, and with
// `verbose` one "loudness_true_peak_<channel>=<dBTP>" line per channel.
// Shown even with -q, since it was asked for.
void print_loudness(const LoudnessFigures& f, bool verbose);

}  // namespace arok
