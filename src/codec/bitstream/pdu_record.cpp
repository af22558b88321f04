/*
 * Names and classifies the 3-bit PDU type codes and the SASC element description types for
 * printing and parsing decisions.
 */
#include "codec/bitstream/pdu_record.h"

namespace arok {

std::string_view pdu_type_name(uint32_t type) {
  static constexpr std::string_view names[] = {"AWC", "external", "LFE", "PCC", "POC", "ACC", "SASC", "EXT"};
  return type < 8 ? names[type] : std::string_view("?");
}

// Codes 3, 5 and 6 (PCC, ACC, SASC) take no stream numbers.
bool pdu_type_produces_streams(uint32_t type) { return type == 0 || type == 1 || type == 2 || type == 4 || type == 7; }

// Only SASC (6) and EXT (7) lack a payload.
bool pdu_type_has_payload(uint32_t type) { return type <= 5; }

std::string_view sasc_element_description_name(uint32_t element_description_type) {
  switch (element_description_type) {
    case kSascElementObjectGroup: return "object_group";
    case kSascElementChannelBed: return "channel_bed";
    case kSascElementBed: return "bed";
    default: return "unknown";
  }
}

}  // namespace arok
