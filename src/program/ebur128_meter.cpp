/*
 * Wraps libebur128 as a LoudnessBackend. start builds a measuring state for the given channel list
 * and gives each channel its BS.1770 weighting. add turns each block of interleaved 16- or 24-bit
 * integer or 32-bit float frames into floats and feeds them in. figures then reads integrated
 * loudness, loudness range and per-channel true peaks. A failed add sticks until the next start:
 * later adds do nothing and figures returns false.
 */
#include "program/ebur128_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "layout/speaker_channel.h"

namespace arok {

namespace {

class Ebur128Meter final : public LoudnessBackend {
 public:
  Ebur128Meter() = default;
  ~Ebur128Meter() override;
  Ebur128Meter(const Ebur128Meter&) = delete;
  Ebur128Meter& operator=(const Ebur128Meter&) = delete;

  bool start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids, unsigned bytes_per_sample,
             std::string& error) override;
  void add(const std::uint8_t* frames, std::size_t count) override;
  bool figures(LoudnessFigures& out) const override;

 private:
  // Owned library state, destroyed by the destructor and by a later start.
  ebur128_state* state_ = nullptr;
  unsigned bytes_ = 0;
  std::vector<std::uint32_t> ids_;
  std::vector<float> scratch_;
  // Set when the library refuses a block of frames.
  bool failed_ = false;
};

// BS.1770 weights the surround channels (beside and behind the listener)
// by +1.5 dB and leaves the LFE out; every other channel counts once.
int ebur128_channel_of(std::uint32_t id) {
  switch (id) {
    case FL: return EBUR128_LEFT;
    case FR: return EBUR128_RIGHT;
    case C: return EBUR128_CENTER;
    case LFE:
    case LFE2: return EBUR128_UNUSED;
    case LS:
    case LB:
    case BLS: return EBUR128_LEFT_SURROUND;
    case RS:
    case RB:
    case BRS: return EBUR128_RIGHT_SURROUND;
    default: return EBUR128_Mp000;  // weight 1
  }
}

// A zero peak, as on an all-silent channel, gives minus infinity instead of a log of zero.
double to_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

Ebur128Meter::~Ebur128Meter() {
  if (state_ != nullptr) ebur128_destroy(&state_);
}

bool Ebur128Meter::start(std::uint32_t sample_rate, std::span<const std::uint32_t> channel_ids,
                         unsigned bytes_per_sample, std::string& error) {
  // A second start discards everything measured so far.
  if (state_ != nullptr) ebur128_destroy(&state_);
  ids_.assign(channel_ids.begin(), channel_ids.end());
  bytes_ = bytes_per_sample;
  failed_ = false;
  state_ = ebur128_init(static_cast<unsigned>(ids_.size()), sample_rate,
                        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  // Refuses both a state the library could not create and a sample width other than 2, 3 or 4
  // bytes.
  if (state_ == nullptr || (bytes_ != 2 && bytes_ != 3 && bytes_ != 4)) {
    error = "loudness: cannot measure " + std::to_string(ids_.size()) + " channels at " + std::to_string(sample_rate) +
            " Hz";
    return false;
  }
  for (std::size_t c = 0; c < ids_.size(); ++c)
    ebur128_set_channel(state_, static_cast<unsigned>(c), ebur128_channel_of(ids_[c]));
  return true;
}

void Ebur128Meter::add(const std::uint8_t* frames, std::size_t count) {
  if (state_ == nullptr || failed_ || count == 0) return;
  // Interleaved sample count: for example 832 frames of 6 channels give 4992 floats.
  const std::size_t samples = count * ids_.size();
  // Allocated once per block size, not per block.
  if (scratch_.size() < samples) scratch_.resize(samples);
  float* out = scratch_.data();
  if (bytes_ == 4) {
    // 32-bit input is already IEEE float, copied as is, so values past full scale reach the meter
    // unclamped.
    std::memcpy(out, frames, samples * 4);
  } else if (bytes_ == 3) {
    for (std::size_t i = 0; i < samples; ++i, frames += 3) {
      // The three little-endian bytes fill the top 24 bits and the signed shift by 8 sign-extends
      // them: FF FF FF becomes 0xFFFFFF00, then -1, then -1/2^23.
      const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(frames[0]) << 8 |
                                                       static_cast<std::uint32_t>(frames[1]) << 16 |
                                                       static_cast<std::uint32_t>(frames[2]) << 24) >>
                             8;
      out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i, frames += 2) {
      // Little-endian 16-bit: bytes 00 80 give -32768, which scales to -1.0.
      const std::int16_t v = static_cast<std::int16_t>(frames[0] | frames[1] << 8);
      out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
  }
  // The library takes the frame count, not the sample count.
  failed_ = ebur128_add_frames_float(state_, out, count) != EBUR128_SUCCESS;
}

bool Ebur128Meter::figures(LoudnessFigures& f) const {
  if (state_ == nullptr || failed_) return false;
  f = LoudnessFigures{};
  if (ebur128_loudness_global(state_, &f.integrated_lufs) != EBUR128_SUCCESS) return false;
  if (ebur128_loudness_range(state_, &f.range_lu) != EBUR128_SUCCESS) return false;
  // Starting at 0 means all-silent channels report minus infinity dBTP.
  double highest = 0.0;
  for (std::size_t c = 0; c < ids_.size(); ++c) {
    double peak = 0.0;
    if (ebur128_true_peak(state_, static_cast<unsigned>(c), &peak) != EBUR128_SUCCESS) return false;
    // Peaks are stored in the same channel order as channel_ids.
    f.channel_true_peaks.push_back(to_db(peak));
    highest = std::max(highest, peak);
  }
  f.true_peak_dbtp = to_db(highest);
  f.channel_ids = ids_;
  return true;
}

}  // namespace

std::unique_ptr<LoudnessBackend> make_ebur128_meter() { return std::make_unique<Ebur128Meter>(); }

}  // namespace arok
