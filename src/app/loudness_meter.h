// Loudness of a written output as BS.1770-4 / EBU R128 define it, measured
// by libebur128 on the samples as they go to the file: integrated loudness,
// loudness range and true peak (overall and per channel).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/output_chain.h"

#include <ebur128.h>

namespace arok {

struct LoudnessFigures {
  double integrated_lufs = 0.0;  // -inf for silence
  double range_lu = 0.0;
  double true_peak_dbtp = 0.0;             // highest of the channels; -inf for silence
  std::vector<double> channel_true_peaks;  // dBTP, in the channel order measured
  std::vector<std::uint32_t> channel_ids;  // speaker id of each measured channel
};

class LoudnessMeter final : public WrittenAudioObserver {
 public:
  LoudnessMeter() = default;
  ~LoudnessMeter() override;
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  bool start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids, unsigned bytes_per_sample,
             std::string& error) override;
  void add(const std::uint8_t* frames, std::size_t count) override;
  // After the last frames. False when nothing was measured.
  bool figures(LoudnessFigures& out) const;

 private:
  ebur128_state* state_ = nullptr;
  unsigned bytes_ = 0;
  std::vector<std::uint32_t> ids_;
  std::vector<float> scratch_;
  bool failed_ = false;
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
