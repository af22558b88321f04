// Declarations of the coded units (PDUs) that close every stream schema.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace arok {

// 3-bit PDU type codes, in stream order.
enum class PduType : uint32_t {
  awc = 0,
  external = 1,
  lfe = 2,
  pcc = 3,
  poc = 4,
  acc = 5,
  sasc = 6,
  ext = 7,
};

// "AWC", "external", "LFE", "PCC", "POC", "ACC", "SASC", "EXT"; "?" above 7.
std::string_view pdu_type_name(uint32_t type);
// Whether a PDU of this type takes stream numbers (AWC, external, LFE, POC, EXT).
[[nodiscard]] bool pdu_type_produces_streams(uint32_t type);
// Whether a PDU of this type carries a payload header and payload (types 0..5).
[[nodiscard]] bool pdu_type_has_payload(uint32_t type);

// SASC element description types.
inline constexpr uint32_t kSascElementObjectGroup = 0;
inline constexpr uint32_t kSascElementChannelBed = 1;
inline constexpr uint32_t kSascElementBed = 2;
// "object_group", "channel_bed", "bed"; "unknown" otherwise.
std::string_view sasc_element_description_name(uint32_t element_description_type);

// One scalable-coding level of a SASC element: which element entries have
// an enhancement stream at this level, and which stream it is.
struct ScgLevel {
  std::vector<bool> enabled;        // one per entry of element_streams
  std::vector<int32_t> stream_map;  // audio stream of an enabled entry, -1 otherwise
  friend bool operator==(const ScgLevel&, const ScgLevel&) = default;
};

// One declared PDU. Fields a type does not set stay zero / empty.
struct PduRecord {
  uint32_t type = 0;
  uint32_t first_audio_stream = 0;
  uint32_t audio_stream_count = 0;
  // AWC: 1 lossless / 0 transparent; LFE: header_flag0; EXT: ext_stream_bits;
  // ACC: the factor bit (1 for factor 4).
  uint32_t lossless = 0;
  uint32_t header_flag1 = 0;  // AWC
  // AWC: 1 bit; LFE: 0..4; PCC/ACC: source layer; POC: target layer;
  // SASC: element_description_type; EXT: extension_value_a.
  uint32_t header_value = 0;
  uint32_t bed_index = 0;        // PCC, POC, ACC
  uint32_t source_layer = 0;     // PCC, ACC
  uint32_t target_layer = 0;     // PCC, POC, ACC
  uint32_t resample_factor = 0;  // ACC: 1, 2 or 4
  uint64_t payload_bits = 0;     // 0 when the type has no payload
  uint64_t payload_offset = 0;   // bit position of the payload in the blob
  // Payload bits copied out least-significant-bit first (full mode only);
  // the schema writer writes the payload from here.
  std::vector<uint8_t> payload_data;
  bool has_awc_parameters = false;
  uint32_t awc_common_preamble = 0;
  std::vector<uint32_t> awc_stream_parameters;
  // SASC element description.
  uint32_t object_group_index = 0;       // element type 0
  uint32_t element_bed_index = 0;        // element types 1 and 2
  bool channel_bed_metadata = false;     // a type 1 description was read
  bool mode_flag = false;                // type 1
  bool config_flag = false;              // type 1
  uint32_t element_resample_factor = 0;  // 1, 2 or 4
  std::vector<ScgLevel> scg_levels;
  std::vector<uint32_t> element_object_groups;  // type 1
  std::vector<uint32_t> element_streams;
  uint32_t element_source_layer = 0;  // type 1

  friend bool operator==(const PduRecord&, const PduRecord&) = default;
};

}  // namespace arok
