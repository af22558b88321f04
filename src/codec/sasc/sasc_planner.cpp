/*
 * Turns the SASC PDUs of a stream schema into per-PDU plans of stream-to-stream Q23 gain entries,
 * and applies those plans to sample buffers. plan_sasc checks each SASC PDU's SCG levels, bed
 * reference and object groups; for a configured channel-bed PDU it runs ChannelBedPlanner. That
 * planner maps the bed's channels by id, starts from the default coefficient table, overlays the
 * channels' downmix metadata, then folds the layout through layers 2, 1 and 0 with
 * plan_downmix_rules and appends one entry per rule. apply_sasc_plan walks a plan backwards, so
 * entries are undone in the reverse of their fold order. Gains are given in 0.1 dB steps: a code c
 * maps to 10^(c/200), which is c/10 dB in amplitude.
 */
#include "codec/sasc/sasc_planner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/status.h"
#include "codec/sasc/sasc_q23.h"

namespace arok {
namespace {

// Channel-id sets used to classify a layout's dimension.
constexpr std::uint32_t kThreeDPresentMask = 0x33E3FE00;  // heights, T, lower layer, 28/29
constexpr std::uint32_t kHeightMask = 0x33E3EE00;         // the same without T
constexpr std::uint32_t kEarLevelMask = 0x0C0C01F4;       // C, LS, RS, CS, LB, RB, LC, RC, 26/27
constexpr std::uint32_t kCentreLfeMask = (1u << 2) | (1u << 3) | (1u << 12) | (1u << 20);
constexpr std::uint32_t kLayer1Mask = 0xFC1011BF;  // ear-level bed without CS, LC/RC, lower layer, heights
constexpr std::uint32_t kMonoMask = 1u << kDownmixMono;
// Size of every per-channel-id array below: ids 0..30 give 31 entries.
constexpr std::uint32_t kChannelIdCount = kDownmixMaxChannelId + 1;

// Ids of 32 and above give an empty mask, so the shift never exceeds the word width.
constexpr std::uint32_t bit(std::uint32_t id) { return id < 32 ? (1u << id) : 0u; }

// 1 for a layout of centre and low-frequency channels only, 3 with any
// height channel, 2 with an ear-level channel, 1 otherwise (a front pair).
int dimension_of(std::uint32_t mask) {
  // Example: bits 0 and 1 only are outside kCentreLfeMask, kHeightMask and kEarLevelMask, so they
  // reach the final return and count as 1. Adding bit 2, which is in kEarLevelMask, makes the
  // layout 2.
  if ((mask & ~kCentreLfeMask) == 0) return 1;
  if ((mask & kHeightMask) != 0) return 3;
  if ((mask & kEarLevelMask) != 0) return 2;
  return 1;
}

// G[c] = round(10^(c / 200) x 2^23) for c = -256..256.
const std::array<std::int64_t, 513>& gain_table() {
  // The table is built once, on the first call, as a function-local static. Index c + 256 holds
  // the gain for code c. For example, c = 0 gives 8388608 (unity), and c = -60 gives about 0.501 x
  // 2^23, which is -6 dB.
  static const std::array<std::int64_t, 513> table = [] {
    std::array<std::int64_t, 513> t{};
    for (int c = -256; c <= 256; ++c)
      t[static_cast<std::size_t>(c + 256)] =
          std::llround(std::pow(10.0L, static_cast<long double>(c) / 200.0L) * 8388608.0L);
    return t;
  }();
  return table;
}

// Precondition: c must lie in -256..256. No bounds check is made here.
std::int64_t table_gain(int c) { return gain_table()[static_cast<std::size_t>(c + 256)]; }

// A nonzero kind means mute and gives 0. Codes outside ±256 are split into whole ±25.6 dB table
// steps multiplied into b, and the remainder is then looked up. Example: v = -600 gives steps =
// 599 / 256 = 2, b = G(-256)², v = -600 + 512 = -88, and the result is b x G(-88).
std::int64_t gain_of(std::uint32_t kind, std::int64_t v) {
  if (kind != 0) return 0;
  std::int64_t b = kQ23One;
  if (v < -256) {
    // Ceiling division, so the remaining v lands in -256..-1.
    const std::int64_t steps = (-256 - v + 255) / 256;
    // Once b reaches 0, more multiplications keep it at 0, so the loop stops early.
    for (std::int64_t k = 0; k < steps && b != 0; ++k) b = q23_mul(b, table_gain(-256));
    v += 256 * steps;
  } else if (v > 256) {
    const std::int64_t steps = (v - 256 + 255) / 256;
    // Once saturated, further steps cannot change b.
    for (std::int64_t k = 0; k < steps && b != std::numeric_limits<std::int64_t>::max(); ++k)
      b = q23_mul(b, table_gain(256));
    v -= 256 * steps;
  }
  // After either adjustment, v lies within -256..256, so the table index is in range.
  return q23_mul(b, table_gain(static_cast<int>(v)));
}

// fail() bound to the planner's error text, for the steps that take it.
struct Fail {
  // Holds a reference to the caller's error string, so that string must outlive every step that is
  // given this Fail.
  std::string& error;
  // The step returns the result unchanged as its own bool outcome.
  bool operator()(std::string message) const { return arok::fail(error, std::move(message)); }
};

// The gains a channel's downmix data lists, in stream order: gain0 when
// flagged, then gain1 when flagged (so gain1 alone is the list's only entry).
struct GainList {
  std::array<PrefixedValue, 2> values{};
  std::size_t size = 0;
  bool empty() const { return size == 0; }
  const PrefixedValue& operator[](std::size_t i) const { return values[i]; }
};

// Example: with only the gain1 flag set, size is 1 and list[0] is gains[1]. A caller that reads
// list[1] therefore needs both flags set.
GainList gain_list(const BedChannelDownmix& d) {
  GainList list;
  if (d.gain_flags & BedChannelDownmix::kGain0Present) list.values[list.size++] = d.gains[0];
  if (d.gain_flags & BedChannelDownmix::kGain1Present) list.values[list.size++] = d.gains[1];
  return list;
}

// Q23 gains of a top entry whose gain count has been checked.
std::array<std::int64_t, 4> top_gains(const DownmixTopEntry& entry) {
  // At most four gains are converted. Extra gains are ignored, and unused entries stay 0.
  std::array<std::int64_t, 4> g{};
  for (std::size_t i = 0; i < entry.gains.size() && i < g.size(); ++i) g[i] = db_to_gain_q23(entry.gains[i]);
  return g;
}

// Mono-top entry e of channel metadata into slots 16 + 8e .. 23 + 8e.
bool apply_mono_top(const DownmixTopEntry& entry, std::uint32_t index, DownmixCoefficients& k, const Fail& fail) {
  if (!entry.present) return true;
  const std::size_t s = 16 + 8 * static_cast<std::size_t>(index);
  const std::size_t count = entry.gains.size();
  const std::array<std::int64_t, 4> g = top_gains(entry);
  switch (entry.kind) {
    case 0: {
      if (count != 4) return fail("SASC mono-top kind0 gain count mismatch");
      const std::int64_t t = q23_add(q23_add(g[0], g[1]), q23_add(g[2], g[3]));
      for (std::size_t j = 0; j < 4; ++j) k[s + 4 + j] = g[j];
      k[s] = q23_mul(t, 4194304);
      for (std::size_t j = 1; j <= 3; ++j) k[s + j] = q23_mul(t, 2421582);
      return true;
    }
    case 1: {
      if (count != 3) return fail("SASC mono-top kind1 gain count mismatch");
      const std::int64_t t = q23_add(q23_add(g[0], g[1]), g[2]);
      for (std::size_t j = 0; j < 3; ++j) k[s + 1 + j] = g[j];
      for (std::size_t j = 4; j <= 7; ++j) k[s + j] = q23_mul(t, 2421582);
      k[s] = q23_mul(t, 4843165);
      return true;
    }
    case 2: {
      if (count != 1) return fail("SASC mono-top kind2 gain count mismatch");
      k[s] = g[0];
      for (std::size_t j = 4; j <= 7; ++j) k[s + j] = q23_mul(g[0], 4194304);
      for (std::size_t j = 1; j <= 3; ++j) k[s + j] = q23_mul(g[0], 4843165);
      return true;
    }
    default: return fail("SASC mono-top kind unsupported");
  }
}

// Stereo-top entries (0 low, 1 high); o = 1 for the right top channel.
bool apply_stereo_top(const DownmixTopEntry& entry, bool high, std::size_t o, DownmixCoefficients& k,
                      const Fail& fail) {
  if (!entry.present) return true;
  const std::size_t count = entry.gains.size();
  const std::array<std::int64_t, 4> g = top_gains(entry);
  auto mismatch = [&] {
    return std::string(high ? "SASC stereo-top high kind" : "SASC stereo-top low kind") + std::to_string(entry.kind) +
           " gain count mismatch";
  };
  constexpr std::int64_t kHalfRoot2 = 5931642;
  if (!high) {
    if (entry.kind == 0) {
      if (count != 2) return fail(mismatch());
      k[o + 2] = g[0];
      k[o + 4] = g[1];
      k[o + 6] = k[o] = q23_mul(q23_add(g[0], g[1]), kHalfRoot2);
      return true;
    }
    if (entry.kind == 2 || entry.kind == 3) {
      if (count != 1) return fail(mismatch());
      k[o] = k[o + 6] = g[0];
      k[o + 2] = k[o + 4] = q23_mul(g[0], kHalfRoot2);
      return true;
    }
    return fail("SASC stereo-top low kind unsupported");
  }
  if (entry.kind == 0) {
    if (count != 2) return fail(mismatch());
    k[o + 8] = g[0];
    k[o + 10] = g[1];
    k[o + 12] = q23_mul(q23_add(g[0], g[1]), kHalfRoot2);
    return true;
  }
  if (entry.kind == 2) {
    if (count != 1) return fail(mismatch());
    k[o + 12] = g[0];
    k[o + 8] = k[o + 10] = q23_mul(g[0], kHalfRoot2);
    return true;
  }
  return fail("SASC stereo-top high kind unsupported");
}

// Layout-independent gains of one channel into their fixed slots.
bool apply_layout_independent(std::uint32_t id, const BedChannelDownmix& d, DownmixCoefficients& k, const Fail& fail) {
  // Only the ids in kTargets accept layout-independent gains. Their count must match exactly, and
  // each gain goes to its fixed slot. Example: id 6 with one gain writes both slot 77 and slot 78.
  // Any other id must list no gains, or planning fails.
  if (!d.layout_independent_present) return true;
  struct Target {
    std::uint32_t id;
    std::size_t count;
    std::array<int, 2> slots;  // per gain; -1 = none
    int second_slot_of_first;  // a single gain written to two slots
  };
  static constexpr Target kTargets[] = {
      {4, 2, {84, 86}, -1},  {5, 2, {85, 87}, -1},  {6, 1, {77, -1}, 78},  {7, 1, {69, -1}, -1},  {8, 1, {70, -1}, -1},
      {15, 1, {41, -1}, 42}, {16, 1, {36, -1}, -1}, {17, 1, {37, -1}, -1}, {26, 2, {65, 67}, -1}, {27, 2, {66, 68}, -1},
  };
  const std::vector<PrefixedValue>& list = d.layout_independent_gains;
  for (const Target& t : kTargets) {
    if (t.id != id) continue;
    if (list.size() != t.count)
      return fail("SASC layout-independent gain count mismatch for channel " + std::to_string(id));
    for (std::size_t j = 0; j < t.count; ++j) k[static_cast<std::size_t>(t.slots[j])] = db_to_gain_q23(list[j]);
    if (t.second_slot_of_first >= 0) k[static_cast<std::size_t>(t.second_slot_of_first)] = db_to_gain_q23(list[0]);
    return true;
  }
  if (!list.empty()) return fail("SASC layout-independent gains unsupported for channel " + std::to_string(id));
  return true;
}

// Series value carried from one slot to the next.
template <class Series>
bool series_usable(const Series& series, std::uint32_t slots) {
  // Values carry forward from the previous slot, so slot 0 must be coded. The series must also
  // have exactly one entry per slot.
  return series.entries.size() == slots && !series.entries.empty() && series.entries[0].coded;
}

// A skipped series yields all-zero gains and still succeeds. A full entry replaces kind and value,
// a small entry adds its delta (clamped to int32) only while the kind is not muted, and an uncoded
// entry repeats the previous gain. Example: full (0, -30), then small +10, then uncoded gives
// G(-30), G(-20), G(-20).
bool expand_gains(const GainSeries& series, std::uint32_t slots, std::vector<std::int64_t>& out) {
  out.assign(slots, 0);
  if (series.skip) return true;
  if (!series_usable(series, slots)) return false;
  std::uint32_t kind = 0;
  std::int64_t value = 0;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const GainSeriesEntry& e = series.entries[i];
    if (e.coded) {
      if (e.small) {
        // A muted gain stays muted under small changes.
        if (kind == 0)
          value = std::clamp<std::int64_t>(value + e.delta, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max());
      } else {
        kind = e.value.kind;
        value = e.value.value;
      }
    }
    out[i] = gain_of(kind, value);
  }
  return true;
}

// Components carry forward like gains: a full entry replaces them and a small entry adds to them,
// with no clamp on the int64 sums. Each output component is divided by scale; for example, 127 at
// scale 127 gives 1.0.
bool expand_positions(const PositionSeries& series, std::uint32_t slots, float scale,
                      std::vector<std::array<float, 3>>& out) {
  out.assign(slots, {0.0f, 0.0f, 0.0f});
  if (series.skip) return true;
  if (!series_usable(series, slots)) return false;
  std::array<std::int64_t, 3> v{};
  for (std::uint32_t i = 0; i < slots; ++i) {
    const PositionSeriesEntry& e = series.entries[i];
    if (e.coded)
      for (std::size_t c = 0; c < 3; ++c) v[c] = e.small ? v[c] + e.values[c] : e.values[c];
    for (std::size_t c = 0; c < 3; ++c) out[i][c] = static_cast<float>(v[c]) / scale;
  }
  return true;
}

// Zones have no deltas. A coded entry replaces the whole triple, and an uncoded entry repeats it.
bool expand_zones(const ZoneSeries& series, std::uint32_t slots, std::vector<std::array<std::uint32_t, 3>>& out) {
  out.assign(slots, {0, 0, 0});
  if (series.skip) return true;
  if (!series_usable(series, slots)) return false;
  std::array<std::uint32_t, 3> v{};
  for (std::uint32_t i = 0; i < slots; ++i) {
    if (series.entries[i].coded) v = series.entries[i].values;
    out[i] = v;
  }
  return true;
}

// Every object in the group must resolve. The resolved metadata is scratch and is discarded. A
// group with no objects passes.
bool validate_object_group(const StreamSchema& schema, std::uint32_t index, const Fail& fail) {
  if (index >= schema.object_groups.size()) return fail("SASC object group index out of range");
  const ObjectGroup& group = schema.object_groups[index];
  ObjectMetadata metadata;
  for (std::size_t o = 0; o < group.objects.size(); ++o)
    if (!resolve_object_metadata(schema, index, static_cast<std::uint32_t>(o), metadata))
      return fail("SASC object metadata resolution failed");
  return true;
}

// Channel gain as the planner sees it: without values in the schema every
// channel counts as 0 dB.
PrefixedValue channel_value(const StreamSchema& schema, const BedChannel& c) {
  return schema.values_present ? c.value : PrefixedValue{};
}

// Uses the same bed-reference search as plan_sasc. The reference channel's gain, or 0 dB when the
// schema has no values, must not be mute.
bool check_linked_groups(const StreamSchema& schema, const PduRecord& pdu, const Fail& fail) {
  BedReferenceLocation location;
  if (!find_bed_reference(schema, pdu.element_bed_index, pdu.element_object_groups, location))
    return fail("SASC channel-bed reference location not found");
  const PrefixedValue reference_gain =
      schema.values_present && location.reference != nullptr ? location.reference->value : PrefixedValue{};
  if (reference_gain.kind != 0) return fail("SASC bed reference gain is mute");
  // All indices are range-checked before any resolution, so a bad index reports a range error even
  // when it comes later in the list.
  for (std::uint32_t g : pdu.element_object_groups)
    if (g >= schema.object_groups.size()) return fail("SASC linked object group index out of range");
  for (std::uint32_t g : pdu.element_object_groups) {
    if (schema.object_groups[g].objects.empty()) continue;
    ObjectMetadata metadata;
    if (!resolve_object_metadata(schema, g, 0, metadata)) return fail("SASC linked object metadata resolution failed");
    return fail("SASC panning gains for linked objects are not implemented");
  }
  return true;
}

// Plans one channel-bed PDU into plan_ and keeps only references to its inputs, so the schema,
// PDU, plan and Fail must outlive it. mask_, the channel lists and the stream gains only grow, so
// run is meant to be called once per instance; a second call would see its own channels as
// duplicates.
class ChannelBedPlanner {
 public:
  ChannelBedPlanner(const StreamSchema& schema, const PduRecord& pdu, SascPlan& plan, const Fail& fail)
      : schema_(schema), pdu_(pdu), plan_(plan), fail_(fail) {}

  // The order matters. Metadata and folding read the map, and each fold copies base_ after the
  // metadata has been written into it.
  bool run() { return build_channel_map() && apply_channel_metadata() && fold_layers(); }

 private:
  // Running gain of one audio stream. It starts at unity and is scaled each time a rule folds a
  // channel into another channel carried by the same stream.
  struct StreamGain {
    std::uint32_t stream;
    std::int64_t gain;
  };

  // Channels above the PDU's source layer are left out. Ids above 30 and duplicate ids are
  // rejected. Each distinct audio stream is registered once. by_id_ and channels_ point into
  // schema_.beds[b].channels.
  bool build_channel_map() {
    const std::uint32_t b = pdu_.element_bed_index;
    if (b >= schema_.beds.size()) return fail_("SASC bed index out of range");
    const SchemaBed& bed = schema_.beds[b];
    if (bed.type == kSceneBed) return fail_("SASC channel-bed cannot reference ambisonics");
    if (bed.channels.empty()) return fail_("SASC channel-bed layout is empty");
    for (const BedChannel& c : bed.channels) {
      if (c.layer > pdu_.element_source_layer) continue;
      if (c.channel_id > kDownmixMaxChannelId || (mask_ & bit(c.channel_id)) != 0)
        return fail_("SASC channel-bed layout is invalid");
      mask_ |= bit(c.channel_id);
      by_id_[c.channel_id] = &c;
      channels_[channel_count_++] = &c;
      if (find_stream(c.audio_stream) == nullptr) stream_gains_[stream_count_++] = {c.audio_stream, kQ23One};
    }
    // This triggers when the layer filter skipped every channel.
    if (mask_ == 0) return fail_("SASC channel-bed layout is empty");
    // Unity defaults keep channels without metadata from scaling any rule coefficient.
    g3d_.fill(kQ23One);
    g2d_.fill(kQ23One);
    base_ = default_downmix_coefficients();
    // Decides whether gain0 feeds g3d_ or g2d_, and which gain the 2d-to-1d fold reads.
    three_d_ = (mask_ & kThreeDPresentMask) != 0;
    return true;
  }

  // Only channels flagged with downmix data are applied, in bed order. Gain0 of lower-layer ids
  // 21..25 lands in a fixed slot; for example, id 23 goes to slot 58. In a 3-D layout, channel 0
  // with gain0 -30 and gain1 -60 gets g3d_[0] = G(-30) and g2d_[0] = G(-60). In a 2-D layout,
  // gain0 of ids 0 and 1 goes to g2d_.
  bool apply_channel_metadata() {
    static constexpr std::uint32_t kLowerLayerSlots[][2] = {{21, 61}, {22, 62}, {23, 58}, {24, 54}, {25, 55}};
    static constexpr std::uint32_t kThreeDGainIds[] = {0, 1, 2, 4, 5, 6, 7, 8, 18, 19, 26, 27};
    for (const BedChannel* c : channels()) {
      if (!c->downmix) continue;
      const BedChannelDownmix& d = c->downmix_data;
      const std::uint32_t id = c->channel_id;
      for (std::uint32_t e = 0; e < 2; ++e)
        if (!apply_mono_top(d.mono_top[e], e, base_, fail_)) return false;
      const std::size_t o = id == kDownmixTopRight ? 1 : 0;
      if (!apply_stereo_top(d.stereo_top[0], false, o, base_, fail_)) return false;
      if (!apply_stereo_top(d.stereo_top[1], true, o, base_, fail_)) return false;
      if (!apply_layout_independent(id, d, base_, fail_)) return false;
      const GainList list = gain_list(d);
      if (d.gain_flags & BedChannelDownmix::kGain0Present) {
        if (list.empty()) return fail_("SASC channel downmix gain0 missing");
        const std::int64_t g0 = db_to_gain_q23(list[0]);
        for (const auto& [lower_id, slot] : kLowerLayerSlots)
          if (id == lower_id) base_[slot] = g0;
        if (three_d_) {
          if (std::find(std::begin(kThreeDGainIds), std::end(kThreeDGainIds), id) != std::end(kThreeDGainIds))
            g3d_[id] = g0;
        } else if (id == 0 || id == 1) {
          g2d_[id] = g0;
        }
      }
      // In a 3-D layout, gain1 is read as the second list entry, so it needs gain0 present as
      // well.
      if (three_d_ && (d.gain_flags & BedChannelDownmix::kGain1Present)) {
        if (list.size < 2) return fail_("SASC channel downmix gain1 missing");
        if (id == 0 || id == 1) g2d_[id] = db_to_gain_q23(list[1]);
      }
    }
    return true;
  }

  // Returns the targets for layers 0, 1 and 2. Linked object groups drop ids 3 and 20 from every
  // target. Example: mask {0,1,2,3} with no linked groups keeps {0,1,2,3} for layers 2 and 1 and
  // gives {0,1} for layer 0. A mask without both 0 and 1 that matches no other case keeps layer 0
  // unfolded.
  std::array<std::uint32_t, 3> fold_targets() const {
    std::uint32_t m = mask_;
    if (!pdu_.element_object_groups.empty()) m &= ~(bit(3) | bit(20));
    std::uint32_t t0 = m;
    if ((m & ~(bit(3) | bit(20) | kMonoMask)) == 0) t0 = kMonoMask;
    else if ((m & ~(bit(2) | bit(3) | bit(20))) == 0) t0 = bit(2);
    else if ((m & bit(0)) && (m & bit(1))) t0 = bit(0) | bit(1);
    return {t0, m & kLayer1Mask, m};
  }

  // Layers run 2, 1, 0. Each fold starts from the previous target, and a layer whose target equals
  // the current mask appends nothing. The linked-group check runs at layer 1 even when that layer
  // does not fold.
  bool fold_layers() {
    const std::array<std::uint32_t, 3> targets = fold_targets();
    std::uint32_t current = mask_;
    for (std::uint32_t layer = 3; layer-- > 0;) {
      if (layer == 1 && !pdu_.element_object_groups.empty() && !check_linked_groups(schema_, pdu_, fail_)) return false;
      const std::uint32_t target = targets[layer];
      if (current == target) continue;
      if (!fold_layer(layer, current, target)) return false;
      current = target;
    }
    return true;
  }

  // Copies base_ so that this layer's slot overrides do not leak into other layers. A 3-D to 1-D
  // fold sets both fold3 and fold2. Example: {0,1,2,3} to {0,1} is dimension 2 to 1, so only fold2
  // applies.
  bool fold_layer(std::uint32_t layer, std::uint32_t current, std::uint32_t target) {
    DownmixCoefficients k = base_;
    const int from = dimension_of(current);
    const int to = dimension_of(target);
    const bool fold3 = from >= 3 && to <= 2;
    const bool fold2 = from >= 2 && to <= 1;
    if (fold3) {
      static constexpr std::uint32_t kSlots[][2] = {{9, 52},  {10, 53}, {11, 51}, {13, 43},
                                                    {14, 44}, {15, 40}, {16, 38}, {17, 39}};
      for (const BedChannel* c : channels()) {
        if (!c->downmix || !(c->downmix_data.gain_flags & BedChannelDownmix::kGain0Present)) continue;
        const GainList list = gain_list(c->downmix_data);
        for (const auto& [id, slot] : kSlots) {
          if (c->channel_id != id) continue;
          if (list.empty()) return fail_("SASC 3d-to-2d source gain missing");
          k[slot] = db_to_gain_q23(list[0]);
        }
      }
    }
    if (fold2) {
      static constexpr std::uint32_t kSlots[][3] = {{2, 96, 97}, {4, 82, 82}, {5, 83, 83},  {6, 79, 80},
                                                    {7, 75, 75}, {8, 76, 76}, {18, 90, 90}, {19, 91, 91}};
      // In 3-D layouts the 2d-to-1d fold reads gain1, otherwise gain0. With gain1 flagged but not
      // gain0, the list holds one entry and the fold fails.
      const std::size_t g = three_d_ ? 1 : 0;
      for (const BedChannel* c : channels()) {
        if (!c->downmix || !((c->downmix_data.gain_flags >> g) & 1u)) continue;
        const GainList list = gain_list(c->downmix_data);
        if (list.size <= g) return fail_("SASC 2d-to-1d source gain missing");
        for (const auto& [id, slot_a, slot_b] : kSlots) {
          if (c->channel_id != id) continue;
          k[slot_a] = k[slot_b] = db_to_gain_q23(list[g]);
        }
      }
    }
    std::vector<DownmixRule> rules;
    std::uint32_t reached = 0;
    // The planner must land exactly on this layer's target, not just succeed.
    if (!plan_downmix_rules(current, target, rules, reached) || reached != target)
      return fail_("SASC Downmixer plan failed layer=" + std::to_string(layer) + " source=" + std::to_string(current) +
                   " target=" + std::to_string(target) + " output=" + std::to_string(reached));
    for (const DownmixRule& rule : rules) {
      // Every rule must name channels present in this bed and a slot below 111.
      if (rule.source >= kChannelIdCount || rule.target >= kChannelIdCount || by_id_[rule.source] == nullptr ||
          by_id_[rule.target] == nullptr || rule.slot >= kDownmixSlotCount)
        return fail_("SASC downmix rule channel is unavailable");
      const BedChannel& s = *by_id_[rule.source];
      const BedChannel& d = *by_id_[rule.target];
      StreamGain* sg = find_stream(s.audio_stream);
      StreamGain* dg = find_stream(d.audio_stream);
      // A destination stream gain of 0 is rejected because it is used as a divisor below.
      if (sg == nullptr || dg == nullptr || dg->gain == 0) return fail_("SASC downmix coefficient is unavailable");
      const PrefixedValue sv = channel_value(schema_, s);
      const PrefixedValue dv = channel_value(schema_, d);
      if (dv.kind != 0) return fail_("SASC destination channel gain is mute");
      // n is the slot coefficient times the target channel's 3-D and/or 2-D gain. r is the source
      // gain relative to the destination's, in 0.1 dB steps. Example: source -30, destination 0
      // and a -3 dB slot give w of about G(-60), roughly 0.5.
      std::int64_t n = k[rule.slot];
      if (fold3) n = q23_mul(n, g3d_[rule.target]);
      if (fold2) n = q23_mul(n, g2d_[rule.target]);
      const std::int64_t r = gain_of(sv.kind, std::int64_t{sv.value} - dv.value);
      const std::int64_t w = q23_mul(r, n);
      const std::int64_t x_scaled = q23_mul(w, sg->gain);  // trunc(w x gain(S) / 2^23)
      std::int64_t entry_gain;
      // When both channels share a stream, that stream's running gain absorbs the fold and the
      // entry keeps w. Otherwise the entry is x_scaled divided by the destination stream's running
      // gain.
      if (s.audio_stream == d.audio_stream) {
        sg->gain = x_scaled;
        entry_gain = w;
      } else {
        entry_gain = q23_div(x_scaled, dg->gain);
      }
      // Entries are appended in rule order and tagged with the layer, and apply_sasc_plan replays
      // them from the end.
      plan_.push_back({s.audio_stream, d.audio_stream, q23_to_i32(entry_gain), layer, false});
    }
    return true;
  }

  StreamGain* find_stream(std::uint32_t stream) {
    for (std::size_t i = 0; i < stream_count_; ++i)
      if (stream_gains_[i].stream == stream) return &stream_gains_[i];
    return nullptr;
  }

  std::span<const BedChannel* const> channels() const { return {channels_.data(), channel_count_}; }

  const StreamSchema& schema_;
  const PduRecord& pdu_;
  SascPlan& plan_;
  const Fail& fail_;
  std::uint32_t mask_ = 0;
  // Indexed by channel id; null marks an id absent from the filtered bed.
  std::array<const BedChannel*, kChannelIdCount> by_id_{};
  // Channel ids are unique and at most 30, so both lists fit 31 entries.
  std::array<const BedChannel*, kChannelIdCount> channels_{};  // in bed order
  std::size_t channel_count_ = 0;
  // Holds at most one entry per distinct stream, which is never more than the number of channels.
  std::array<StreamGain, kChannelIdCount> stream_gains_{};
  std::size_t stream_count_ = 0;
  std::array<std::int64_t, kChannelIdCount> g3d_{};
  std::array<std::int64_t, kChannelIdCount> g2d_{};
  DownmixCoefficients base_{};
  bool three_d_ = false;
};

// Each level needs a stream map (or an empty mask), a mask and a map sized to the element's
// streams, and enabled[k] exactly when stream_map[k] is not -1. Example: enabled {1,0} with map
// {5,-1} passes.
bool check_scg_levels(const PduRecord& pdu, const Fail& fail) {
  const std::size_t n = pdu.element_streams.size();
  for (const ScgLevel& level : pdu.scg_levels) {
    if (!scg_level_has_stream_map(level)) return fail("SASC SCG stream assignment level mismatch");
    if (level.enabled.size() != n) return fail("SASC SCG channel mask size mismatch");
    if (level.stream_map.size() != n) return fail("SASC SCG stream assignment size mismatch");
    for (std::size_t k = 0; k < n; ++k)
      if (level.enabled[k] != (level.stream_map[k] != -1)) return fail("SASC SCG stream assignment mask mismatch");
  }
  return true;
}

}  // namespace

// A level with an empty mask passes even without a map, and the size checks then apply.
bool scg_level_has_stream_map(const ScgLevel& level) { return !level.stream_map.empty() || level.enabled.empty(); }

std::int64_t db_to_gain_q23(PrefixedValue value) { return gain_of(value.kind, value.value); }

// Built once. The listed slots get 0, -3, -4.5 and -6 dB (codes 0, -30, -45 and -60), and every
// unlisted slot stays 0.
const DownmixCoefficients& default_downmix_coefficients() {
  static const DownmixCoefficients table = [] {
    DownmixCoefficients k{};
    static constexpr int kZeroDb[] = {0,  1,  6,  7,  12, 13, 16, 24,  36,  37,  38,  39,  40,  43,  44, 45, 46,
                                      47, 48, 51, 52, 53, 54, 55, 56,  57,  58,  61,  62,  63,  64,  65, 66, 69,
                                      70, 81, 88, 89, 90, 91, 98, 101, 102, 103, 106, 107, 108, 109, 110};
    static constexpr int kMinus3Db[] = {2,  3,  4,  5,  8,  9,  10, 11, 14, 15, 32, 33,  34,  35,
                                        41, 42, 49, 50, 59, 60, 71, 72, 73, 74, 75, 76,  77,  78,
                                        82, 83, 84, 85, 92, 93, 94, 95, 96, 97, 99, 100, 104, 105};
    static constexpr int kMinus45Db[] = {17, 18, 19, 25, 26, 27};
    static constexpr int kMinus6Db[] = {20, 21, 22, 23, 28, 29, 30, 31, 79, 80};
    for (int s : kZeroDb) k[static_cast<std::size_t>(s)] = table_gain(0);
    for (int s : kMinus3Db) k[static_cast<std::size_t>(s)] = table_gain(-30);
    for (int s : kMinus45Db) k[static_cast<std::size_t>(s)] = table_gain(-45);
    for (int s : kMinus6Db) k[static_cast<std::size_t>(s)] = table_gain(-60);
    // Slots 67, 68, 86 and 87 stay 0.
    return k;
  }();
  return table;
}

// Tries program_a first, then every program in index order. Within a program, direct bed
// references come before switch-group elements, and out-of-range switch groups are skipped. With
// no linked groups, all_of is true, so only the bed reference must match. location keeps a pointer
// into the schema.
bool find_bed_reference(const StreamSchema& schema, std::uint32_t bed_index,
                        std::span<const std::uint32_t> linked_groups, BedReferenceLocation& location) {
  auto find_bed = [&](const std::vector<ElementRef>& refs) -> const ElementRef* {
    for (const ElementRef& r : refs)
      if (r.index == bed_index) return &r;
    return nullptr;
  };
  auto has_all_groups = [&](const std::vector<ElementRef>& refs) {
    return std::all_of(linked_groups.begin(), linked_groups.end(), [&](std::uint32_t g) {
      return std::any_of(refs.begin(), refs.end(), [&](const ElementRef& r) { return r.index == g; });
    });
  };
  auto try_program = [&](std::uint32_t p) {
    if (p >= schema.programs.size()) return false;
    const SchemaProgram& program = schema.programs[p];
    if (const ElementRef* ref = find_bed(program.bed_refs); ref != nullptr && has_all_groups(program.group_refs)) {
      location = {p, false, 0, 0, ref};
      return true;
    }
    for (std::uint32_t sg : program.switch_group_refs) {
      if (sg >= schema.switch_groups.size()) continue;
      const std::vector<SwitchGroupElement>& elements = schema.switch_groups[sg].elements;
      for (std::size_t e = 0; e < elements.size(); ++e) {
        const ElementRef* ref = find_bed(elements[e].bed_refs);
        if (ref != nullptr && has_all_groups(elements[e].group_refs)) {
          location = {p, true, sg, static_cast<std::uint32_t>(e), ref};
          return true;
        }
      }
    }
    return false;
  };
  if (try_program(schema.program_a)) return true;
  for (std::size_t p = 0; p < schema.programs.size(); ++p)
    if (try_program(static_cast<std::uint32_t>(p))) return true;
  return false;
}

// Series carried at group level override the object's own. Without values in the schema, gains are
// all zero. Positions use scale 32767 with coordinate precision and 127 otherwise. Zero slots
// fail.
bool resolve_object_metadata(const StreamSchema& schema, std::uint32_t group_index, std::uint32_t object_index,
                             ObjectMetadata& out) {
  if (group_index >= schema.object_groups.size()) return false;
  const ObjectGroup& group = schema.object_groups[group_index];
  if (object_index >= group.objects.size()) return false;
  const SchemaObject& object = group.objects[object_index];
  const std::uint32_t slots = schema.metadata_slots;
  if (slots == 0) return false;
  if (schema.values_present) {
    if (!expand_gains(group.gains.carried ? group.gains : object.gains, slots, out.gains)) return false;
  } else {
    out.gains.assign(slots, 0);
  }
  const float scale = schema.coordinate_precision ? 32767.0f : 127.0f;
  if (!expand_positions(group.positions.carried ? group.positions : object.positions, slots, scale, out.positions))
    return false;
  return expand_zones(group.zones.carried ? group.zones : object.zones, slots, out.zones);
}

// plans gets one entry per PDU, and non-SASC entries are cleared. Every SASC PDU is validated, but
// only those with config_flag are planned. The first failure stops the loop with error set.
bool plan_sasc(const StreamSchema& schema, std::vector<SascPlan>& plans, std::int64_t& highest_stream,
               std::string& error) {
  const Fail fail{error};
  plans.resize(schema.pdus.size());
  highest_stream = -1;
  for (std::size_t p = 0; p < schema.pdus.size(); ++p) {
    const PduRecord& pdu = schema.pdus[p];
    if (pdu.type != static_cast<std::uint32_t>(PduType::sasc)) {
      plans[p].clear();
      continue;
    }
    const std::uint32_t description = pdu.header_value;
    const bool channel_bed = description == kSascElementChannelBed;
    if (channel_bed && !pdu.channel_bed_metadata) return fail("SASC channel_bed metadata missing from schema");
    if (!check_scg_levels(pdu, fail)) return false;
    if (channel_bed && schema.beds.empty() && !schema.has_first_bed)
      return fail("SASC channel_bed requires explicit schema channels");
    if (channel_bed) {
      BedReferenceLocation location;
      if (!find_bed_reference(schema, pdu.element_bed_index, pdu.element_object_groups, location))
        return fail("SASC channel-bed reference location not found");
    }
    if (description == kSascElementObjectGroup) {
      if (!validate_object_group(schema, pdu.object_group_index, fail)) return false;
      for (std::uint32_t g : pdu.element_object_groups)
        if (!validate_object_group(schema, g, fail)) return false;
    }
    if (!pdu.config_flag) continue;
    plans[p].clear();
    if (!channel_bed)
      return fail(
          "SASC configured plan requires a channel-bed PDU (header value 1); "
          "planning for object groups and ambisonics is not available");
    if (!ChannelBedPlanner(schema, pdu, plans[p], fail).run()) return false;
  }
  return true;
}

// Walks the plan backwards. An entry is active when its layer is below the limit; no limit means
// 0, so no entry is active. Inactive self entries rescale their stream, and active cross entries
// accumulate the source slice with the negated gain, adjusted for both streams' bit depths.
// Example: a limit of 2 activates layers 0 and 1.
bool apply_sasc_plan(std::span<std::vector<std::int32_t>> streams, std::span<const std::uint32_t> bit_depths,
                     std::span<const SascPlanEntry> plan, std::uint64_t start, std::uint64_t count,
                     std::optional<std::uint32_t> layer_limit, std::string& error) {
  const Fail fail{error};
  if (plan.empty() || count == 0) return true;
  // Checking start first keeps size - start from wrapping.
  auto slice_ok = [&](const std::vector<std::int32_t>& s) { return start <= s.size() && count <= s.size() - start; };
  const std::uint32_t limit = layer_limit.value_or(0);
  for (std::size_t j = plan.size(); j-- > 0;) {
    const SascPlanEntry& e = plan[j];
    if (e.skip) continue;
    if (e.dst_stream >= streams.size()) return fail("SASC dst stream out of range");
    std::vector<std::int32_t>& dst = streams[e.dst_stream];
    if (!slice_ok(dst)) return fail("SASC dst stream slice out of range");
    const bool active = e.layer < limit;
    std::int32_t* d = dst.data() + start;
    if (e.src_stream == e.dst_stream) {
      if (!active && e.gain != kQ23One) scale_samples_q23(std::span<std::int32_t>(d, count), e.gain);
      continue;
    }
    if (!active) continue;
    if (e.src_stream >= streams.size()) return fail("SASC src stream out of range");
    const std::vector<std::int32_t>& src = streams[e.src_stream];
    if (!slice_ok(src)) return fail("SASC src stream slice out of range");
    if (e.src_stream >= bit_depths.size() || e.dst_stream >= bit_depths.size())
      return fail("SASC stream bitdepth out of range");
    Q23Coefficient c;
    if (!depth_adjusted_coefficient(-std::int64_t{e.gain}, bit_depths[e.src_stream], bit_depths[e.dst_stream], c))
      return fail("SASC stream bitdepth delta out of range");
    accumulate_q23(std::span<std::int32_t>(d, count), std::span<const std::int32_t>(src.data() + start, count), c);
  }
  return true;
}

// Returns every non-negative stream-map entry of all SASC PDUs, sorted and without duplicates.
std::vector<std::uint32_t> sasc_enhancement_streams(const StreamSchema& schema) {
  std::vector<std::uint32_t> streams;
  for (const PduRecord& pdu : schema.pdus) {
    if (pdu.type != static_cast<std::uint32_t>(PduType::sasc)) continue;
    for (const ScgLevel& level : pdu.scg_levels)
      for (std::int32_t s : level.stream_map)
        if (s >= 0) streams.push_back(static_cast<std::uint32_t>(s));
  }
  std::sort(streams.begin(), streams.end());
  streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
  return streams;
}

// Tests the same entries against the half-open range [first, end).
bool sasc_enhancement_stream_in_range(const StreamSchema& schema, std::uint64_t first, std::uint64_t end) {
  for (const PduRecord& pdu : schema.pdus) {
    if (pdu.type != static_cast<std::uint32_t>(PduType::sasc)) continue;
    for (const ScgLevel& level : pdu.scg_levels)
      for (std::int32_t s : level.stream_map)
        if (s >= 0 && static_cast<std::uint64_t>(s) >= first && static_cast<std::uint64_t>(s) < end) return true;
  }
  return false;
}

}  // namespace arok
