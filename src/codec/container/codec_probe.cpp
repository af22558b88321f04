/*
 * Builds the codec probe report and prints it. probe_codec_input reads the source through a
 * windowed CodecInputFile, finds the codec track and copies its container facts. It then walks the
 * segments of access units 0 and 1 with list_segments. Each coded-audio payload of unit 0 gets a
 * full-mode parse that may fill a SchemaState, and the delta-mode parse of unit 1 reads that same
 * state, so unit 0 must be handled first. format_codec_probe turns the filled CodecProbe into
 * label=value lines, and print_codec_probe writes them out.
 */
#include "codec/container/codec_probe.h"

#include <cstdio>
#include <optional>
#include <set>
#include <span>

#include "codec/container/mp4_track_reader.h"

namespace arok {
namespace {

// The access unit's bytes when they lie inside the file, read through the
// input's window (valid until the next read); empty otherwise.
std::span<const std::uint8_t> access_unit_bytes(const CodecTrack& track, std::size_t i, CodecInputFile& input) {
  std::span<const std::uint8_t> bytes;
  // The in-file check comes before the read, so the window never sees an out-of-range request. A
  // failed read gives an empty span, and list_segments then finds no segments.
  if (!track.access_unit_in_file(i, input.size()) || !input.read(track.sample_offsets[i], track.sample_sizes[i], bytes))
    return {};
  return bytes;
}

// At least four of the access unit's bytes lie inside the file and they are
// the synchronisation word.
bool sync_flag(const CodecTrack& track, std::size_t i, CodecInputFile& input) {
  const std::uint64_t offset = track.sample_offsets[i];
  // The offset may lie exactly at the end, so inside can be zero. The sample size is clamped to
  // the bytes the file holds: with a file size of 100, offset 98 and sample size 10, inside is 2
  // and the flag is false. A truncated unit with four or more bytes present can still report its
  // sync.
  if (offset > input.size()) return false;
  const std::uint64_t inside = std::min<std::uint64_t>(track.sample_sizes[i], input.size() - offset);
  std::span<const std::uint8_t> head;
  // This read goes through the same window and can move it.
  return inside >= 4 && input.read(offset, 4, head) && starts_with_sync(head);
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  // Lowercase, two digits per byte, high nibble first; for example {0x0A, 0xFF} gives "0aff". An
  // empty vector gives an empty string.
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string hex_mask(std::uint32_t v) {
  // Sixteen bytes hold any 32-bit value in hex (at most eight digits plus the terminator). There
  // is no prefix and no zero padding: 0x01BF prints as "1bf".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

template <class T, class F>
std::string join(const std::vector<T>& items, F&& text) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += text(items[i]);
  }
  return s;
}

// Bools passed here promote to 0 or 1, which is how every flag in the report prints.
std::string num(std::uint64_t v) { return std::to_string(v); }

// Output and diagnostics name speaker ids 0..15 only.
std::string channel_id_name(std::uint32_t id) { return id <= 15 ? std::string(speaker_name(id)) : std::string("?"); }

std::string type_names(const std::vector<std::uint32_t>& types) {
  return join(types, [](std::uint32_t t) { return std::string(pdu_type_name(t)); });
}

std::string pdu_line(std::size_t j, const PduRecord& p) {
  std::string s = "pdu index=" + num(j) + " type=" + std::string(pdu_type_name(p.type));
  // The stream range is printed only for PDUs that carry audio streams.
  if (p.audio_stream_count != 0) {
    s += " first_audio_stream=" + num(p.first_audio_stream) + " audio_stream_count=" + num(p.audio_stream_count);
  }
  // Type codes outside the enum fall to default and get only the common fields.
  switch (static_cast<PduType>(p.type)) {
    case PduType::awc:
      s += std::string(" coding=") + (p.lossless ? "lossless" : "transparent_near_lossless");
      s += " lossless=" + num(p.lossless) + " header_flag1=" + num(p.header_flag1) +
           " header_value=" + num(p.header_value);
      break;
    // The lfe line labels the lossless field as header_flag0.
    case PduType::lfe: s += " header_flag0=" + num(p.lossless) + " header_value=" + num(p.header_value); break;
    case PduType::pcc:
    case PduType::poc:
    case PduType::acc:
      s += " bed_index=" + num(p.bed_index) + " source_layer=" + num(p.source_layer) +
           " target_layer=" + num(p.target_layer);
      if (p.type == static_cast<std::uint32_t>(PduType::acc)) s += " resample_factor=" + num(p.resample_factor);
      break;
    case PduType::sasc:
      s += " element_description=" + std::string(sasc_element_description_name(p.header_value)) +
           " element_description_type=" + num(p.header_value) + " resample_factor=" + num(p.element_resample_factor) +
           " scg_levels=" + num(p.scg_levels.size());
      // The object-group index and the bed fields are printed only for the matching element
      // description.
      if (p.header_value == kSascElementObjectGroup) s += " object_group_index=" + num(p.object_group_index);
      if (p.header_value == kSascElementChannelBed) {
        s += " bed_index=" + num(p.element_bed_index) + " source_layer=" + num(p.element_source_layer) +
             " config_flag=" + num(p.config_flag) + " mode_flag=" + num(p.mode_flag);
      }
      for (std::size_t k = 0; k < p.scg_levels.size(); ++k) {
        // Each SCG level is reported as the number of its enabled entries, not the entries
        // themselves.
        std::size_t enabled = 0;
        for (bool e : p.scg_levels[k].enabled) enabled += e ? 1 : 0;
        s += " scg_level" + num(k) + "_enabled=" + num(enabled);
      }
      break;
    default: break;
  }
  if (p.payload_bits != 0) s += " payload_bits=" + num(p.payload_bits) + " payload_data=" + hex_bytes(p.payload_data);
  if (p.has_awc_parameters) {
    s += " awc_common_preamble=" + num(p.awc_common_preamble) +
         " awc_stream_parameters=" + join(p.awc_stream_parameters, [](std::uint32_t v) { return num(v); });
  }
  return s;
}

std::string awc_summary(const StreamSchema& schema) {
  // Only the awc PDUs of the full-mode schema (unit 0) are counted. No awc PDU gives "unknown",
  // and both codings together give "mixed".
  std::size_t count = 0;
  bool lossless = false;
  bool transparent = false;
  for (const PduRecord& p : schema.pdus) {
    if (p.type != static_cast<std::uint32_t>(PduType::awc)) continue;
    ++count;
    (p.lossless ? lossless : transparent) = true;
  }
  const char* kind = count == 0                ? "unknown"
                     : lossless && transparent ? "mixed"
                     : lossless                ? "lossless"
                                               : "transparent_near_lossless";
  return std::string("audio_coding awc=") + kind + " awc_pdus=" + num(count);
}

}  // namespace

bool probe_codec_input(const std::string& input_path, CodecProbe& probe) {
  std::string error;
  // The detailed open error is dropped; the report only says "cannot open input".
  std::unique_ptr<ByteSource> source = open_file_source(input_path, error);
  if (!source) {
    probe.error = "cannot open input";
    return false;
  }
  return probe_codec_input(*source, probe);
}

bool probe_codec_input(ByteSource& source, CodecProbe& probe) {
  // Read through the same window as the decode: a large file costs no more
  // memory than a small one.
  CodecInputFile input;
  std::optional<CodecTrack> found;
  // open fails for a source of unknown length, and find_track fails when a read fails. Both give
  // the same error as an unopenable file.
  if (!input.open(source) || !input.find_track(found)) {
    probe.error = "cannot open input";
    return false;
  }
  if (!found) {
    probe.error = "ArokCX b7es audio track not found";
    return false;
  }
  const CodecTrack& track = *found;
  // A sample-table limit was exceeded; the message is prefixed with the source name.
  if (!track.table_error.empty()) {
    probe.error = source.name() + ": " + track.table_error;
    return false;
  }
  // detected is set only once the track has passed every check. From here on the function returns
  // true whatever the access units hold.
  probe.detected = true;
  probe.sample_entry = "b7es";
  probe.sample_rate = track.sample_rate;
  probe.channels = track.channel_count;
  probe.access_units = track.sample_count;
  probe.samples_per_access_unit = track.samples_per_access_unit;
  probe.decoder_config = track.decoder_config;
  probe.has_declared_layout = track.has_declared_layout();
  probe.declared_layout = track.declared_layout();
  // layout_name stays empty both without a declared layout and for masks that probe_layout_name
  // does not name.
  probe.layout_name = probe.has_declared_layout ? std::string(probe_layout_name(probe.declared_layout)) : "";

  // Indexing a unit needs an entry in both tables, so the smaller count bounds the units reported.
  const std::size_t units = std::min(track.sample_offsets.size(), track.sample_sizes.size());
  // Shared by both callbacks: written by the full parse of unit 0, read by the delta parse of unit
  // 1.
  SchemaState state;
  if (units >= 1) {
    probe.first_offset = track.sample_offsets[0];
    probe.first_bytes = track.sample_sizes[0];
    probe.first_sync = sync_flag(track, 0, input);
    // A unit that runs past the end of the file still reports its offset, size and sync, but no
    // segments.
    if (track.access_unit_in_file(0, input.size())) {
      list_segments(access_unit_bytes(track, 0, input), probe.first_segments,
                    [&](const std::vector<std::uint8_t>& blob) {
                      // Each coded-audio segment resets the schema, so with several segments the
                      // last parse is what gets reported.
                      probe.schema = StreamSchema{};
                      // The probe reports whatever was read: header_decoded
                      // and complete carry the outcome.
                      static_cast<void>(parse_schema(blob, SchemaMode::full, &state, probe.schema));
                    });
    }
  }
  if (units >= 2) {
    probe.second_offset = track.sample_offsets[1];
    probe.second_bytes = track.sample_sizes[1];
    probe.second_sync = sync_flag(track, 1, input);
    if (track.access_unit_in_file(1, input.size())) {
      list_segments(access_unit_bytes(track, 1, input), probe.second_segments,
                    [&](const std::vector<std::uint8_t>& blob) {
                      // If unit 0 had no coded-audio segment, or its parse stopped before the PDU
                      // list, the state is still default-initialised here.
                      StreamSchema delta;
                      static_cast<void>(parse_schema(blob, SchemaMode::delta, &state, delta));
                      probe.second_pdus_declared = delta.pdus_declared;
                      probe.second_complete = delta.complete;
                      probe.second_types = std::move(delta.pdu_types);
                      probe.second_pdus = std::move(delta.pdus);
                      probe.second_schema_bits = delta.schema_bits;
                      probe.second_consumed_bits = delta.consumed_bits;
                      probe.second_audio_bit_offset = delta.audio_bit_offset;
                    });
    }
  }
  return true;
}

std::string format_codec_probe(const CodecProbe& p) {
  std::string out = "koro_cx_detected=" + num(p.detected) + "\n";
  // The only path that reports an error: the error line follows detected=0.
  if (!p.detected) {
    out += "error=" + p.error + "\n";
    return out;
  }
  auto line = [&out](const std::string& s) { out += s + "\n"; };
  const StreamSchema& s = p.schema;

  line("container sample_entry=" + p.sample_entry + " sample_rate=" + num(p.sample_rate) +
       " channels=" + num(p.channels) + " access_units=" + num(p.access_units) +
       " samples_per_access_unit=" + num(p.samples_per_access_unit));
  line(awc_summary(s));
  line("decoder_config box=kcxd bytes=" + num(p.decoder_config.size()) + " data=" + hex_bytes(p.decoder_config));
  line("first_access_unit offset=" + num(p.first_offset) + " bytes=" + num(p.first_bytes) +
       " sync_b7ec0ded=" + num(p.first_sync));
  {
    std::string l = "blob_segments count=" + num(p.first_segments.size());
    for (std::size_t i = 0; i < p.first_segments.size(); ++i) {
      l += " segment" + num(i) + "_id=" + num(p.first_segments[i].id) + " segment" + num(i) +
           "_bytes=" + num(p.first_segments[i].bytes);
    }
    line(l);
  }
  // A second unit of zero bytes, or no second unit, leaves the whole second-unit section out.
  if (p.second_bytes != 0) {
    std::string l = "second_access_unit offset=" + num(p.second_offset) + " bytes=" + num(p.second_bytes) +
                    " sync_b7ec0ded=" + num(p.second_sync) + " blob_segments=" + num(p.second_segments.size()) +
                    " pdus=" + num(p.second_pdus_declared) + " decoded_types=" + num(p.second_types.size()) +
                    " complete=" + num(p.second_complete);
    if (p.second_schema_bits != 0) {
      // post counts the schema bits left after the PDU list, clamped at zero; for example, 800
      // schema bits and 760 consumed give 40. Since consumed_bits is 0 when the list was not
      // reached, post then equals the whole schema.
      const std::uint64_t post =
          p.second_consumed_bits < p.second_schema_bits ? p.second_schema_bits - p.second_consumed_bits : 0;
      l += " schema_bits=" + num(p.second_schema_bits) + " consumed_bits=" + num(p.second_consumed_bits) +
           " audio_bit_offset=" + num(p.second_audio_bit_offset) + " post_schema_bits=" + num(post);
    }
    l += " types=" + type_names(p.second_types);
    line(l);
    for (std::size_t j = 0; j < p.second_pdus.size(); ++j) {
      const PduRecord& pdu = p.second_pdus[j];
      // The second unit's PDU lines give the numeric type and the payload position, not the
      // per-type fields of pdu_line.
      std::string pl = "second_pdu index=" + num(j) + " type=" + num(pdu.type);
      if (pdu.payload_bits != 0) {
        pl += " payload_offset=" + num(pdu.payload_offset) + " payload_bits=" + num(pdu.payload_bits);
      }
      line(pl);
    }
  }
  {
    std::string l = "schema status=";
    if (s.header_decoded) {
      l += "header_decoded codec_version=" + num(s.codec_version) + " codec_profile=" + num(s.codec_profile) +
           " programs=" + num(s.program_count) + " beds=" + num(s.bed_count) +
           " object_groups=" + num(s.object_group_count) + " objects=" + (s.object_group_count ? "?" : "0") +
           " switch_groups=" + num(s.switch_group_count) + " audio_bit_offset=" + num(s.audio_bit_offset);
    } else {
      l += "pending programs=? beds=? object_groups=? objects=? switch_groups=?";
    }
    if (p.has_declared_layout) {
      l += " declared_layout=0x" + hex_mask(p.declared_layout) + " layout=\"" +
           (p.layout_name.empty() ? std::string("unknown") : p.layout_name) + "\"";
    } else {
      l += " declared_layout=?";
    }
    line(l);
  }
  if (s.header_decoded && s.program_count >= 1) line("program index=0 bed_references=" + num(s.bed_references));
  // The schema's own bed 0 takes precedence. The declared-layout fallback applies only to a
  // decoded header with a single bed and no object groups.
  if (s.has_first_bed) {
    const auto& ch = s.first_bed_channels;
    line("bed index=0 type=channels source=schema channels=" + num(ch.size()) +
         " ids=" + join(ch, [](const BedChannel& c) { return channel_id_name(c.channel_id); }));
    line("bed index=0 audio_stream_indices=" + join(ch, [](const BedChannel& c) { return num(c.audio_stream); }));
    line("bed index=0 layers=" + join(ch, [](const BedChannel& c) { return num(c.layer); }) +
         " downmix=" + join(ch, [](const BedChannel& c) { return num(c.downmix); }));
    std::set<std::uint32_t> referenced;
    for (const BedChannel& c : ch) {
      // Distinct stream indices below 32 are counted; duplicates count once and larger indices are
      // ignored. Streams 0, 1, 1, 40 give 2.
      if (c.audio_stream < 32) referenced.insert(c.audio_stream);
    }
    line("audio_streams referenced=" + num(referenced.size()));
  } else if (s.header_decoded && s.bed_count == 1 && s.object_group_count == 0 && p.has_declared_layout) {
    std::vector<std::uint32_t> ids;
    // Only mask bits 0..15 become ids, the range channel_id_name can name.
    for (std::uint32_t i = 0; i < 16; ++i) {
      if (p.declared_layout & (1u << i)) ids.push_back(i);
    }
    line("bed index=0 type=channels source=declared_layout channels=" + num(ids.size()) +
         " ids=" + join(ids, channel_id_name));
  }
  for (std::size_t i = 0; i < s.object_groups.size(); ++i) {
    const auto& objects = s.object_groups[i].objects;
    line("object_group index=" + num(i) + " objects=" + num(objects.size()) +
         " audio_stream_indices=" + join(objects, [](const SchemaObject& o) { return num(o.audio_stream); }));
  }
  for (std::size_t i = 0; i < s.switch_groups.size(); ++i) {
    line("switch_group index=" + num(i) + " elements=" + num(s.switch_groups[i].elements.size()));
  }
  // Nothing about the PDU list is printed when no PDUs were declared.
  if (s.pdus_declared != 0) {
    std::string l = "pdus declared=" + num(s.pdus_declared) + " decoded_types=" + num(s.pdu_types.size()) +
                    " complete=" + num(s.complete);
    if (s.schema_bits != 0) {
      const std::uint64_t post = s.consumed_bits < s.schema_bits ? s.schema_bits - s.consumed_bits : 0;
      l += " schema_bits=" + num(s.schema_bits) + " consumed_bits=" + num(s.consumed_bits) +
           " post_schema_bits=" + num(post);
    }
    l += " types=" + type_names(s.pdu_types);
    line(l);
    for (std::size_t j = 0; j < s.pdus.size(); ++j) line(pdu_line(j, s.pdus[j]));
  }
  return out;
}

void print_codec_probe(const CodecProbe& probe) {
  const std::string text = format_codec_probe(probe);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes the report appear in full before any later output on the process's streams.
  std::fflush(stdout);
}

}  // namespace arok
