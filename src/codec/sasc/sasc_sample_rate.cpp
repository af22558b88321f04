/*
 * Rebuilds full-rate channels from a base stream plus enhancement streams by integer lifting
 * synthesis, one two-band stage per doubling of the rate. decode_sasc_sample_rate checks a PDU's
 * factor and SCG levels, then for each base stream finds its enhancement samples through the
 * level's stream map. It moves the base samples to the top of the stream's own buffer and runs one
 * or two synthesise stages that write the output below them. Each stage's Factor2State carries
 * filter rings, delay lines, the held even sample and the remaining start-up mute from one access
 * unit to the next, so calls for a stream must come in frame order. reconstruct_factor2 and
 * reconstruct_factor4 run the same stages on separate buffers.
 */
#include "codec/sasc/sasc_sample_rate.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/sasc/sasc_planner.h"
#include "codec/sasc/sasc_q23.h"

namespace arok {
namespace {

// Start-up mute in output samples: a fresh stage zeroes this many of its first outputs, over as
// many calls as it takes, since synthesise counts mute_left down.
constexpr std::uint32_t kFactor2Mute = 32;
// The second stage of a factor-4 chain, whose output is twice as long as the first stage's, mutes
// this many samples instead.
constexpr std::uint32_t kFactor4SecondStageMute = 96;
// Bound checked before doubling a count: n <= kMaxSize / 2 keeps 2n within the signed 64-bit
// range.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// Zeroes every ring, delay line, position and the carried sample, and arms the mute; callers run
// it only while initialised is false.
void initialise(Factor2State& s, std::uint32_t mute) {
  s = Factor2State{};
  s.mute_left = mute;
  s.initialised = true;
}

// Stores x in the ring and returns trunc(sum of taps[k] x ring[p + 1 + k] /
// 2^23): taps[15] weighs x, taps[0] the input 15 calls earlier.
std::int64_t fir(std::array<std::int32_t, 16>& ring, std::uint32_t& p, const std::array<std::int32_t, 16>& taps,
                 std::int32_t x) {
  ring[p] = x;
  std::int64_t sum = 0;
  // The ring has 16 entries, so & 15 wraps the index; starting at p + 1 walks from the oldest
  // entry to the newest, the one just written at p.
  for (std::uint32_t k = 0; k < 16; ++k) sum += std::int64_t{taps[k]} * ring[(p + 1 + k) & 15u];
  p = (p + 1) & 15u;
  // Truncates toward zero. All taps are below 2^23, so 16 products of 32-bit inputs stay near 2^58
  // and cannot overflow the 64-bit sum.
  return sum / kSascQ23Scale;
}

// Fixed delay of N calls: returns the value stored N calls earlier and stores x in its place. With
// N = 8 the first 8 calls return 0.
template <std::size_t N>
std::int32_t delay(std::array<std::int32_t, N>& line, std::uint32_t& p, std::int32_t x) {
  const std::int32_t out = line[p];
  line[p] = x;
  p = p + 1 == N ? 0 : p + 1;
  return out;
}

// One synthesis stage over n >= 1 base samples into 2n output samples.
// The base is read from `base`, which may be out + n (the upper half of the
// output buffer): sample i is read before anything at or above out + n + i
// is written. `enh` (null: zeros) may equal `base`.
void synthesise(Factor2State& s, const std::int32_t* enh, const std::int32_t* base, std::int32_t* out, std::size_t n) {
  // The even sample held back by the previous call opens this output, so even outputs sit one
  // position after the step that computed them; a fresh state carries 0.
  out[0] = s.carry;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t e_in = enh != nullptr ? enh[i] : 0;
    const std::int32_t b_in = base[i];
    // Prediction step: the base sample plus the predict filter over enhancement inputs, delayed 15
    // samples, gives the even output b. The update step then takes the update filter over past b
    // values out of the enhancement input and delays it 8 samples to give the odd output e.
    const std::int32_t predicted =
        wrap_i32(std::int64_t{b_in} + fir(s.predict_history, s.predict_position, kSascPredictTaps, e_in));
    const std::int32_t b = delay(s.even_delay, s.even_position, predicted);
    const std::int32_t updated =
        wrap_i32(std::int64_t{e_in} - fir(s.update_history, s.update_position, kSascUpdateTaps, b));
    const std::int32_t e = delay(s.odd_delay, s.odd_position, updated);
    // Odd samples go to 2i + 1 and even ones to 2i + 2, so with n = 2 the output is carry, e0, b0,
    // e1, and b1 becomes the next carry.
    out[2 * i + 1] = e;
    if (i + 1 < n) out[2 * i + 2] = b;
    else s.carry = b;
  }
  // The mute spans calls: with mute_left 32 and n = 10, the first call zeroes all 20 outputs and
  // the next zeroes 12.
  const std::size_t z = static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{n}, s.mute_left));
  std::fill(out, out + z, 0);
  s.mute_left -= static_cast<std::uint32_t>(z);
}

// Where an enhancement stream's samples are, without copying them.
struct Enhancement {
  const std::int32_t* samples = nullptr;  // null: the entry has none (zeros)
  std::uint32_t stream = 0;
};

// Resolves entry k of an SCG level to its enhancement stream; level is indexed unchecked, so
// callers check it. A disabled entry is no error and leaves samples null. The stream must hold
// exactly n valid samples, so a base stream of the same PDU already rebuilt in this call (count
// now frame_length) is rejected.
bool locate_enhancement(const SascStreamSet& set, const PduRecord& pdu, std::size_t level, std::size_t k,
                        std::uint64_t n, Enhancement& out, std::string& error) {
  const ScgLevel& l = pdu.scg_levels[level];
  if (k >= l.enabled.size() || k >= l.stream_map.size()) {
    error = "SASC enhancement channel index out of range";
    return false;
  }
  // Cleared first, so a disabled entry reports null samples and stream 0 rather than stale values.
  out = {};
  if (!l.enabled[k]) return true;
  const std::int32_t u = l.stream_map[k];
  if (u < 0 || static_cast<std::uint64_t>(u) >= set.streams.size() ||
      static_cast<std::uint64_t>(u) >= set.counts.size() || set.counts[static_cast<std::size_t>(u)] != n ||
      set.streams[static_cast<std::size_t>(u)].size() < n) {
    error = "SASC enhancement stream geometry mismatch";
    return false;
  }
  out.samples = set.streams[static_cast<std::size_t>(u)].data();
  out.stream = static_cast<std::uint32_t>(u);
  return true;
}

}  // namespace

bool fetch_enhancement(const SascStreamSet& set, const PduRecord& pdu, std::size_t level, std::size_t k,
                       std::uint64_t n, std::vector<std::int32_t>& out, std::string& error) {
  // Checked here because locate_enhancement indexes the level without checking it.
  if (level >= pdu.scg_levels.size()) {
    error = "SASC enhancement channel index out of range";
    return false;
  }
  Enhancement e;
  if (!locate_enhancement(set, pdu, level, k, n, e, error)) return false;
  if (e.samples == nullptr) out.assign(static_cast<std::size_t>(n), 0);
  else out.assign(e.samples, e.samples + n);
  return true;
}

bool reconstruct_factor2(Factor2State& state, std::span<const std::int32_t> e, std::span<const std::int32_t> b,
                         std::vector<std::int32_t>& out, std::string& error) {
  if (e.size() != b.size()) {
    error = "SASC factor2 input size mismatch";
    return false;
  }
  const std::size_t n = b.size();
  if (n > kMaxSize / 2) {
    error = "SASC factor2 output size overflow";
    return false;
  }
  // Initialised before the empty-input return, so even a call with n = 0 arms the mute.
  if (!state.initialised) initialise(state, kFactor2Mute);
  out.resize(2 * n);
  if (n == 0) return true;
  // Base in the upper half and output from the start is the in-place arrangement synthesise
  // allows.
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  synthesise(state, e.data(), out.data() + n, out.data(), n);
  return true;
}

bool reconstruct_factor4(Factor4State& state, std::span<const std::int32_t> e1, std::span<const std::int32_t> e2,
                         std::span<const std::int32_t> b, std::vector<std::int32_t>& out, std::string& error) {
  if (e1.size() != b.size()) {
    error = "SASC factor4 first-stage input size mismatch";
    return false;
  }
  if (e2.size() / 2 != b.size() || e2.size() % 2 != 0) {
    error = "SASC factor4 second-stage input size mismatch";
    return false;
  }
  // Both stages are armed here first; otherwise reconstruct_factor2 would give the second stage
  // the factor-2 mute.
  if (!state.first.initialised) initialise(state.first, kFactor2Mute);
  if (!state.second.initialised) initialise(state.second, kFactor4SecondStageMute);
  // mid holds the 2n first-stage samples, which become the base that the second stage combines
  // with e2.
  std::vector<std::int32_t> mid;
  return reconstruct_factor2(state.first, e1, b, mid, error) && reconstruct_factor2(state.second, e2, mid, out, error);
}

bool decode_sasc_sample_rate(const SascStreamSet& set, const PduRecord& pdu, std::uint64_t frame_length,
                             std::uint64_t access_unit, std::string& error) {
  const std::uint32_t factor = pdu.element_resample_factor;
  if (factor == 1) return true;
  if (factor != 2 && factor != 4) {
    error = "unsupported SASC sample-rate factor";
    return false;
  }
  const std::size_t levels = pdu.scg_levels.size();
  // Factor 2 takes one or two SCG levels and factor 4 exactly two; level 0 feeds the first stage
  // and level 1 the second.
  const bool levels_ok = factor == 2 ? (levels == 1 || levels == 2) : levels == 2;
  if (!levels_ok || !std::all_of(pdu.scg_levels.begin(), pdu.scg_levels.end(), scg_level_has_stream_map)) {
    error = "SASC sample-rate channel-set level mismatch";
    return false;
  }
  // Entry k of element_streams pairs with entry k of each level's enabled flags and stream map.
  for (std::size_t k = 0; k < pdu.element_streams.size(); ++k) {
    const std::uint32_t s = pdu.element_streams[k];
    if (s >= set.streams.size() || s >= set.counts.size() || s >= set.states.size()) {
      error = "SASC base stream index out of range";
      return false;
    }
    std::vector<std::int32_t>& stream = set.streams[s];
    const std::uint64_t n = set.counts[s];
    if (n == 0 || stream.size() < n) {
      error = "SASC base stream is unavailable at AU " + std::to_string(access_unit);
      return false;
    }
    Enhancement e1;
    if (!locate_enhancement(set, pdu, 0, k, n, e1, error)) return false;
    // The base samples are moved to the top of the stream's buffer and the
    // output grows below them, so no per-frame buffer is needed. An
    // enhancement stream that is the base stream itself is read there too.
    if (factor == 2) {
      if (frame_length != 2 * n) {
        error = "SASC reconstructed stream sample count mismatch";
        return false;
      }
      Factor2State& state = set.states[s].factor2;
      // The state persists per stream, so this arms it only on the stream's first rebuilt access
      // unit.
      if (!state.initialised) initialise(state, kFactor2Mute);
      stream.resize(static_cast<std::size_t>(frame_length));
      std::int32_t* buffer = stream.data();
      // With n = 3 the base moves from [0, 3) to [3, 6) and synthesise then writes [0, 6).
      std::memmove(buffer + n, buffer, n * sizeof(std::int32_t));
      // The resize may have moved the buffer, and memmove and the output overwrite the old
      // positions, so an enhancement that is the base stream itself is read from its moved copy.
      const std::int32_t* enh = e1.samples != nullptr && e1.stream == s ? buffer + n : e1.samples;
      synthesise(state, enh, buffer + n, buffer, static_cast<std::size_t>(n));
      // With two levels every rebuilt sample is halved; integer division truncates toward zero, so
      // -3 gives -1.
      if (levels == 2)
        for (std::int32_t& v : stream) v /= 2;
    } else {
      if (n > kMaxSize) {
        error = "SASC factor4 stream size overflow";
        return false;
      }
      Enhancement e2;
      // Level 1 supplies the second-stage enhancement at the intermediate rate: 2n samples.
      if (!locate_enhancement(set, pdu, 1, k, 2 * n, e2, error)) return false;
      if (frame_length != 4 * n) {
        error = "SASC reconstructed stream sample count mismatch";
        return false;
      }
      Factor4State& state = set.states[s].factor4;
      if (!state.first.initialised) initialise(state.first, kFactor2Mute);
      if (!state.second.initialised) initialise(state.second, kFactor4SecondStageMute);
      stream.resize(static_cast<std::size_t>(frame_length));
      std::int32_t* buffer = stream.data();
      // With n = 3 the base sits at [9, 12). The first stage writes 6 samples into [6, 12), and
      // the second reads them as its base and writes 12 samples into [0, 12). In both stages the
      // base lies at out + n, so the in-place read order holds.
      std::memmove(buffer + 3 * n, buffer, n * sizeof(std::int32_t));
      const std::int32_t* enh1 = e1.samples != nullptr && e1.stream == s ? buffer + 3 * n : e1.samples;
      synthesise(state.first, enh1, buffer + 3 * n, buffer + 2 * n, static_cast<std::size_t>(n));
      synthesise(state.second, e2.samples, buffer + 2 * n, buffer, static_cast<std::size_t>(2 * n));
    }
    // The count now reports frame_length valid samples, so a later lookup of this stream as an
    // n-sample enhancement fails.
    set.counts[s] = frame_length;
  }
  return true;
}

}  // namespace arok
