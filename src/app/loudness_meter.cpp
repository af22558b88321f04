/*
 * Connects the loudness meter to a measurement backend that the program registers, and turns the
 * measured figures into text, XML attributes and a report on standard error. start creates a new
 * backend from the registered factory. Without a factory, start fails with a message, later add
 * calls do nothing and figures reports that nothing was measured.
 */
#include "app/loudness_meter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "layout/speaker_channel.h"

namespace arok {

namespace {
LoudnessBackendFactory g_backend = nullptr;
}  // namespace

void set_loudness_backend(LoudnessBackendFactory factory) { g_backend = factory; }

bool LoudnessMeter::start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids,
                          unsigned bytes_per_sample, std::string& error) {
  // Each start creates a fresh backend, so a measurement never carries over earlier samples.
  backend_ = g_backend != nullptr ? g_backend() : nullptr;
  if (!backend_) {
    error = "loudness: this build cannot measure loudness";
    return false;
  }
  return backend_->start(sample_rate, channel_ids, bytes_per_sample, error);
}

std::string decibel_text(double value) {
  // Silence is -inf, which is written as text rather than through printf.
  if (!std::isfinite(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  // Small negative values round to "-0.0" (for example -0.04) and are shown as "0.0".
  return std::string(text) == "-0.0" ? "0.0" : text;
}

std::string loudness_xml_attributes(const LoudnessFigures& f) {
  return " integratedLoudness=\"" + decibel_text(f.integrated_lufs) + "\" loudnessRange=\"" + decibel_text(f.range_lu) +
         "\" truePeak=\"" + decibel_text(f.true_peak_dbtp) + "\"";
}

void print_loudness(const LoudnessFigures& f, bool verbose) {
  std::string text = "loudness: " + loudness_summary(f) + "\n";
  if (verbose) {
    for (std::size_t c = 0; c < f.channel_true_peaks.size(); ++c) {
      // channel_ids must be at least as long as channel_true_peaks, since it is indexed by the
      // same position.
      const std::uint32_t id = f.channel_ids[c];
      // Ids outside the speaker table fall back to the channel's position, so the fourth channel
      // with such an id is named ch3.
      const std::string name = id < kSpeakerChannelCount ? std::string(speaker_name(id)) : "ch" + std::to_string(c);
      text += "loudness_true_peak_" + name + "=" + decibel_text(f.channel_true_peaks[c]) + " dBTP\n";
    }
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string loudness_summary(const LoudnessFigures& f) {
  return "integrated " + decibel_text(f.integrated_lufs) + " LUFS, range " + decibel_text(f.range_lu) +
         " LU, true peak " + decibel_text(f.true_peak_dbtp) + " dBTP";
}

}  // namespace arok
