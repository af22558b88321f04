/*
 * Formats the native decode's diagnostic text for stderr: the channel-mode line, the verbose
 * report of probe, stream, option and engine state, the per-channel diagram, and the clipping
 * counts and warning. Each format_ function builds a string, and its print_ twin writes that
 * string through write_stderr. format_verbose_report starts with the same channel-mode line that
 * print_channel_modes writes, so both outputs begin alike. The clip lines and the clip warning
 * both walk one stage table, so their stage order is always render, upmix, gain, binaural, output.
 */
#include "app/native_reports.h"

#include <algorithm>
#include <cstdio>

#include "app/console.h"
#include "layout/layouts.h"
#include "native/native_decoder.h"

namespace arok {

namespace {

// Writes the bytes raw and flushes at once, so each report is on stderr before anything printed
// after it.
void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Gives lowercase hex with no prefix or padding, and callers add "0x" themselves; 255 gives "ff".
// The 24-byte buffer holds the 16 digits of any 64-bit value plus the terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string dec(std::uint64_t v) { return std::to_string(v); }
std::string sdec(std::int64_t v) { return std::to_string(v); }
// Booleans print as 1 or 0, so every report field stays key=number.
std::string flag(bool v) { return v ? "1" : "0"; }

// Falls back when layout_name returns an empty view, which is how a mask with no known name shows
// up here.
std::string name_or(SpeakerMask mask, std::string_view fallback) {
  const std::string_view name = layout_name(mask);
  return std::string(name.empty() ? fallback : name);
}

// Writes one indented line per distinct instruction. The fixed fields come first, then each
// optional group only when its has_ flag is set, and the occurrence count comes last. The opcode
// and both values appear in hex and again in decimal.
std::string adol_line(const AdolInstruction& a) {
  std::string s = "  adol first_sync_block=" + dec(a.first_sync_block) + " block=" + dec(a.block) +
                  " tag=" + dec(a.tag) + " opcode=0x" + hex(a.opcode) + " (" + dec(a.opcode) + ")";
  if (a.has_value) {
    s += " value_bits=" + dec(a.value_bits) + " value=0x" + hex(a.value) + " (" + dec(a.value) + ")";
  }
  if (a.has_value2) {
    s += " value2_bits=" + dec(a.value2_bits) + " value2=0x" + hex(a.value2) + " (" + dec(a.value2) + ")";
  }
  if (a.has_decoded_layout) s += " decoded_layout=0x" + hex(a.decoded_layout);
  if (a.has_carrier_layout) s += " carrier_layout=0x" + hex(a.carrier_layout);
  if (a.has_primary_downmix) {
    s += " primary_downmix_ch=" + dec(a.primary_downmix_ch) +
         " primary_downmix_scaler=" + dec(a.primary_downmix_scaler);
  }
  if (a.has_limit_simple_scaler) s += " limit_simple_scaler=" + dec(a.limit_simple_scaler);
  if (a.has_secondary_downmix) s += " secondary_downmix=0x" + hex(a.secondary_downmix);
  if (a.has_koromatic) {
    s += " koromatic_profile=" + dec(a.koromatic_profile) + " koromatic_mode=" + dec(a.koromatic_mode);
  }
  if (a.has_encoder_version) s += " encoder_version=0x" + hex(a.encoder_version);
  if (a.has_loudness) s += " loudness_raw=0x" + hex(a.loudness_raw);
  s += " occurrences=" + dec(a.occurrences) + "\n";
  return s;
}

// Clamps the count to the slot storage, so the span never reaches past the array even when count
// is larger.
std::span<const SpeakerChannel> order_of(const NativeDecoder& decoder) {
  const ChannelList& list = decoder.output_order();
  const std::size_t n = std::min<std::size_t>(list.count, list.slots.size());
  return std::span<const SpeakerChannel>(list.slots.data(), n);
}

}  // namespace

// %g keeps the short form: 6.0 prints as 6 and 0.5 as 0.5. Any double fits the 48-byte buffer in
// this format.
std::string report_float(double value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// Lists only the speakers of `order` that are in `mask`, and indexes each by its position in the
// order, not by its bit. For example, order [FL, FR, C] with a mask holding FL and C gives ch0 and
// ch2 entries. When nothing matches, the result is name=none.
std::string channel_list_text(std::string_view name, std::span<const SpeakerChannel> order, SpeakerMask mask) {
  std::string s(name);
  s += '=';
  bool any = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!mask_has(mask, order[i])) continue;
    if (any) s += ',';
    s += "ch" + dec(i) + "(" + std::string(speaker_name(order[i])) + ")";
    any = true;
  }
  if (!any) s += "none";
  return s;
}

// The carrier_passthrough list uses the input mask, which holds the speakers the carrier already
// carries. The candidate layout appears only when the probe found metadata and also has a closest
// layout without mix3.
std::string format_channel_modes(std::span<const SpeakerChannel> order, const NativeChannelMasks& masks,
                                 const CarrierProbe& probe) {
  std::string s = "decode_channel_modes input_layout=" + name_or(masks.input, "unknown") +
                  " requested_layout=" + name_or(masks.requested, "unknown") +
                  " effective_layout=" + name_or(masks.effective, "unknown");
  s += ' ' + channel_list_text("carrier_passthrough", order, masks.input);
  s += ' ' + channel_list_text("native", order, masks.native);
  s += ' ' + channel_list_text("koromatic", order, masks.koromatic);
  if (probe.found && probe.has_closest_without_mix3) {
    s += " koromatic_candidate_layout=0x" + hex(probe.koro_closest_without_mix3);
  }
  s += '\n';
  return s;
}

void print_channel_modes(std::span<const SpeakerChannel> order, const NativeChannelMasks& masks,
                         const CarrierProbe& probe) {
  write_stderr(format_channel_modes(order, masks, probe));
}

// Builds the report in a fixed order: the channel-mode line, the stream basics, the probe results,
// the DSP options, then the engine's static config, runtime modes, devices, render descriptor and
// dynamic params.
std::string format_verbose_report(const NativeDecoder& decoder, const Options& options,
                                  const NativeChannelMasks& masks) {
  const CarrierProbe& probe = decoder.probe();
  const NativeStreamInfo info = decoder.stream_info();
  std::string s = format_channel_modes(order_of(decoder), masks, probe);

  s += "sample_rate=" + dec(info.sample_rate) + " channels=" + dec(info.output_channels) + " block=" + dec(info.block) +
       "\n";
  // The WAVE channel mask line is left out when the stream info carries a zero mask.
  if (info.wav_channel_mask != 0) s += "wav_channel_mask=0x" + hex(info.wav_channel_mask) + "\n";

  if (probe.found) {
    s += "koro_layout_id=" + dec(probe.koro_layout_id) + " layout=" + probe.layout +
         " metadata_channels=" + dec(probe.metadata_channels) + " carrier_layout_id=" + dec(probe.carrier_layout_id) +
         " carrier_layout=" + probe.carrier_layout + " carrier_channels=" + dec(probe.carrier_channels) +
         " uses_mix3=" + flag(probe.uses_mix3) + " carrier_channel=" + dec(probe.carrier_channel) +
         " sync_sample=" + dec(probe.sync_sample) + " metadata_block=" + dec(probe.metadata_block) +
         " scanned_sync_blocks=" + dec(probe.scanned_sync_blocks) + " adol_blocks=" + dec(probe.adol_blocks) +
         " unique_adol_instructions=" + dec(probe.instructions.size()) + "\n";
    if (probe.has_closest_without_mix3) {
      s += "koro_closest_without_mix3=" + dec(probe.koro_closest_without_mix3) + " layout=" + probe.closest_layout +
           "\n";
    }
    for (const AdolInstruction& a : probe.instructions) s += adol_line(a);
  } else {
    // Without a probe hit the same leading keys still appear, with zero or empty values, followed
    // by a fixed line of legacy-mode flags.
    s += "koro_layout_id=0 layout= metadata_channels=0\n";
    s += "legacy_koromatic=1 discrete_output=1 virtualizer_bypassed=1 hrtf_bypassed=1\n";
  }

  s += "dsp_strength=" + dec(options.dsp_strength) + " gain=" + report_float(dsp_strength_gain(options.dsp_strength)) +
       "\n";
  const OutputLayoutRequest& request = options.output_layout;
  // A layout that was not requested prints as 0. The resolved mask line follows only when the
  // request was both explicit and resolved.
  s += "dsp_output_channels_request=" + (request.explicit_request ? request.text : std::string("0")) + "\n";
  if (request.explicit_request && request.resolved) s += "dsp_output_layout_mask=0x" + hex(request.mask) + "\n";
  s += "dsp_headroom_db=" + report_float(options.dsp_headroom_db) + "\n";

  const NativeEngineReport& engine = decoder.engine_report();
  const EngineStaticConfig& st = engine.static_config;
  s += "native_input_mask=0x" + hex(st.input_mask) + " requested_output_mask=0x" + hex(st.request_mask) +
       " effective_output_mask=0x" + hex(st.output_mask) + "\n";
  s += "native_input_dim=" + dec(st.input_class) + " requested_output_dim=" + dec(st.request_class) +
       " effective_output_dim=" + dec(st.output_class) + "\n";
  s += "native_height input=" + flag(st.input_height) + " requested=" + flag(st.request_height) +
       " effective=" + flag(st.output_height) + "\n";

  const EngineDynamicParams& dyn = engine.dynamic_params;
  s += "runtime_virtualizer_mode=" + dec(engine.runtime_virtualizer_mode) +
       " effective_virtualizer_mode=" + dec(dyn.effective_virtualizer) + " room_preset=" + dec(dyn.room_preset) +
       " hrtf_preset=" + dec(dyn.hrtf_preset) + " target_device=" + dec(engine.target_device) +
       " is_abr=" + flag(engine.is_abr) + " listening_mode=" + dec(dyn.listening_mode) + " output_audio_bits=0x" +
       hex(engine.output_audio_bits) + "\n";
  s += "runtime_devices headphone=" + flag(engine.devices.headphone) +
       " stereo_device=" + flag(engine.devices.stereo_device) + " dynamic_request=" + flag(engine.dynamic_request) +
       " dynamic_headphone=" + flag(engine.devices.dynamic_headphone) + "\n";
  s += "b7eeng_static block=" + dec(st.block) + " output_mode=" + dec(st.output_mode) +
       " hdmi_carrier=" + flag(st.hdmi_carrier != 0) + " hdmi_quality=" + dec(st.hdmi_quality) +
       " instance_created=" + flag(st.instance_created != 0) + "\n";

  const NativeRenderDescriptor& r = engine.render;
  s += "b7eeng_render input_rate=" + dec(r.input_rate) + " input_mask=0x" + hex(r.input_mask) + " output_mask=0x" +
       hex(r.output_mask) + " pruned_output_mask=0x" + hex(r.pruned_output_mask) +
       " input_block=" + dec(r.input_block) + " output_parts=" + dec(r.output_parts) +
       " pruned_output_count=" + dec(r.pruned_output_count) + " pruned_valid=" + flag(r.pruned_valid) +
       " pruned_max_sample=" + dec(r.pruned_max_sample) + " pipeline_block=" + dec(r.pipeline_block) +
       " render_bytes=" + dec(r.render_bytes) + " max_output_bytes=" + dec(r.max_output_bytes) +
       " jni_max_output=" + sdec(r.jni_max_output) + " pop_return=" + sdec(r.pop_return) + " output_info=0x" +
       hex(r.output_info) + " max_output_info=0x" + hex(r.max_output_info) + "\n";
  s += "dynamic_params effective_virtualizer=" + dec(dyn.effective_virtualizer) +
       " listening_mode=" + dec(dyn.listening_mode) + " room_preset=" + dec(dyn.room_preset) +
       " hrtf_preset=" + dec(dyn.hrtf_preset) + "\n";
  return s;
}

void print_verbose_report(const NativeDecoder& decoder, const Options& options, const NativeChannelMasks& masks) {
  write_stderr(format_verbose_report(decoder, options, masks));
}

// The output layout name comes from the first channel_count speakers of the order. Each of the
// channel_count lines then takes the first case that matches: a carrier speaker that is also a
// dematrix source, a plain carrier passthrough, a native speaker, a koromatic speaker, or
// otherwise generated.
std::string format_channel_diagram(std::uint32_t channel_count, std::span<const SpeakerChannel> order,
                                   SpeakerMask input_mask, SpeakerMask native_mask, SpeakerMask koromatic_mask,
                                   const ChannelRouting& routing) {
  SpeakerMask output_layout = 0;
  for (std::size_t i = 0; i < order.size() && i < channel_count; ++i) output_layout |= speaker_bit(order[i]);
  std::string s = "channel_diagram " + name_or(input_mask, "custom") + " -> " + name_or(output_layout, "custom") +
                  ":\n";
  for (std::uint32_t i = 0; i < channel_count; ++i) {
    const bool has_entry = i < order.size();
    // A channel past the end of the order gets kSpeakerChannelCount. That value fails the slot
    // test, so the channel always lands in the generated case.
    const std::uint32_t k = has_entry ? static_cast<std::uint32_t>(order[i]) : kSpeakerChannelCount;
    const bool slot = k < kSpeakerChannelCount;
    const std::string p(speaker_name(k));
    s += "  ";
    if (slot && mask_has(input_mask, k) && mask_has(routing.dematrix_sources, k)) {
      s += "carrier " + p + " + codec -> " + p + " [dematrix bed]";
      const std::int32_t h = routing.bed_to[k];
      // A bed_to entry outside 0 to kSpeakerChannelCount-1 is skipped, which leaves only the
      // dematrix bed text on that line.
      if (h >= 0 && h < static_cast<std::int32_t>(kSpeakerChannelCount)) {
        s += ", " + std::string(speaker_name(static_cast<std::uint32_t>(h))) + " [native AROK]";
      }
    } else if (slot && mask_has(input_mask, k)) {
      s += "carrier " + p + " -> " + p + " [passthrough]";
    } else if (slot && mask_has(native_mask, k)) {
      const std::int32_t b = routing.height_from[k];
      // An in-range height_from entry names the carrier speaker that feeds this native channel;
      // otherwise the line says the channel comes from the codec dematrix alone.
      if (b >= 0 && b < static_cast<std::int32_t>(kSpeakerChannelCount)) {
        s += "carrier " + std::string(speaker_name(static_cast<std::uint32_t>(b))) + " + codec -> " + p +
             " [native AROK dematrix]";
      } else {
        s += "codec dematrix -> " + p + " [native AROK]";
      }
    } else if (slot && mask_has(koromatic_mask, k)) {
      s += "decoded bed -> " + p + " [Arok-Matic/XinN]";
    } else {
      s += "generated -> " + p + " [generated]";
    }
    s += '\n';
  }
  return s;
}

void print_channel_diagram(std::uint32_t channel_count, std::span<const SpeakerChannel> order, SpeakerMask input_mask,
                           SpeakerMask native_mask, SpeakerMask koromatic_mask, const ChannelRouting& routing) {
  write_stderr(format_channel_diagram(channel_count, order, input_mask, native_mask, koromatic_mask, routing));
}

namespace {

// Ties one clip counter to its key for the verbose lines and to its words for the warning. `count`
// is a pointer to member, read as clips.*count.
struct ClipStage {
  const char* key;
  const char* words;
  std::uint64_t ClipCounts::*count;
};

// The order of this table sets the order of both the verbose lines and the warning's list.
constexpr ClipStage kClipStages[] = {
    {"render", "dematrix", &ClipCounts::render},
    {"upmix", "upmixer", &ClipCounts::upmix},
    {"gain", "gain", &ClipCounts::gain},
    {"binaural", "binaural", &ClipCounts::binaural},
    {"output", "bit-depth conversion", &ClipCounts::output},
};

}  // namespace

// Writes one line per stage with zero counts included, for example dsp_clipped_samples_gain=0.
std::string format_clip_lines(const ClipCounts& clips) {
  std::string s;
  for (const ClipStage& stage : kClipStages)
    s += std::string("dsp_clipped_samples_") + stage.key + "=" + dec(clips.*stage.count) + "\n";
  return s;
}

// Returns an empty string when total() is zero, so print_clip_warning prints nothing. Otherwise
// only the nonzero stages are listed: with gain 3, output 2 and total() 5, the text reads "5
// samples clipped (gain 3, bit-depth conversion 2); lower the level …".
std::string clip_warning_text(const ClipCounts& clips) {
  const std::uint64_t total = clips.total();
  if (total == 0) return {};
  std::string where;
  for (const ClipStage& stage : kClipStages) {
    const std::uint64_t n = clips.*stage.count;
    if (n == 0) continue;
    where += where.empty() ? "" : ", ";
    where += std::string(stage.words) + " " + dec(n);
  }
  return dec(total) + (total == 1 ? " sample" : " samples") + " clipped (" + where +
         "); lower the level with --dsp-headroom-db, for example --dsp-headroom-db 6";
}

// The per-stage counts print only in verbose mode, while the warning is printed separately by
// print_clip_warning.
void print_clip_lines(const ClipCounts& clips, bool verbose) {
  if (verbose) write_stderr(format_clip_lines(clips));
}

void print_clip_warning(const ClipCounts& clips) {
  const std::string warning = clip_warning_text(clips);
  if (!warning.empty()) print_warning(warning);
}

}  // namespace arok
