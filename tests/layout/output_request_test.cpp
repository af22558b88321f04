/*
 * Pins down how requested output layouts are parsed and judged. parse_output_layout turns text
 * into an OutputLayoutRequest that is automatic, a named layout, a legacy channel count or a raw
 * mask, and legacy_layout_for_count maps counts 1 to 14 onto masks. The supported-set and
 * closest-layout rules feed the refusal messages. The native-request tests cover the 0x7FFF mask
 * limit, which layouts a stream may expand into, and the exact text of each refusal, compared as
 * whole strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "layout/layouts.h"
#include "layout/output_request.h"

namespace arok {
namespace {

// This suffix is appended to every unrecognized-text error. Out-of-range values get their own
// message without it.
constexpr const char* kHint = " (use layout name, 0x mask, or legacy channel count 1..14)";

// Numbers take C-style prefixes, so a leading 0 means octal: "012" is 10 and "017" is 15. Values
// from 1 to 14 are legacy counts, and 15 or more is a mask. Hex input is always a mask, so "0x1"
// and "1" both give mask 0x1, but only "1" sets legacy_count.
TEST(ParseOutputLayout, AcceptedTexts) {
  const struct {
    const char* text;
    bool explicit_request;
    bool legacy;
    std::int32_t count;
    SpeakerMask mask;
    bool resolved;
  } kCases[] = {
      // automatic
      {"", false, false, 0, 0, false},
      {"0", false, false, 0, 0, false},
      {"auto", false, false, 0, 0, false},
      {"0x0", false, false, 0, 0, false},
      {"00", false, false, 0, 0, false},
      // names
      {"7.1.4", true, false, 12, 0x67BF, true},
      {"Stereo", true, false, 2, 0x3, true},
      {"2.0", true, false, 2, 0x3, true},
      {"NHK_22.2", true, false, 24, 0xFFFFFF, true},
      // legacy channel counts, including octal spelling
      {"1", true, true, 1, 0x1, true},
      {"10", true, true, 10, 0x663F, true},
      {"012", true, true, 10, 0x663F, true},
      {"14", true, true, 14, 0x7FBF, true},
      {"9", true, true, 9, 0x6637, true},
      // masks: hexadecimal always, decimal and octal above 14
      {"0xA", true, false, 2, 0xA, true},
      {"0X3f", true, false, 6, 0x3F, true},
      {"0x1", true, false, 1, 0x1, true},
      {"63", true, false, 6, 0x3F, true},
      {"15", true, false, 4, 0xF, true},
      {"017", true, false, 4, 0xF, true},
      {"0xFFFFFFFF", true, false, 32, 0xFFFFFFFF, true},
      {"4294967295", true, false, 32, 0xFFFFFFFF, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    OutputLayoutRequest request;
    request.mask = 0x1234;  // stale content must be reset
    request.legacy_count = true;
    std::string error;
    ASSERT_TRUE(parse_output_layout(c.text, request, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(request.explicit_request, c.explicit_request);
    EXPECT_EQ(request.legacy_count, c.legacy);
    EXPECT_EQ(request.channel_count, c.count);
    EXPECT_EQ(request.mask, c.mask);
    EXPECT_EQ(request.resolved, c.resolved);
    EXPECT_EQ(request.text, c.text);
  }
}

// "auto" is matched case-sensitively even though layout names are not. "08" fails because 8 is not
// an octal digit. Values above 32 bits get the range message, but the 20-digit decimal, larger
// even than a 64-bit value, is reported as unrecognized.
TEST(ParseOutputLayout, RefusedTexts) {
  const struct {
    const char* text;
    std::string error;
  } kCases[] = {
      {"AUTO", std::string("unrecognized output layout \"AUTO\"") + kHint},
      {"5.1+4H", std::string("unrecognized output layout \"5.1+4H\"") + kHint},
      {"0x", std::string("unrecognized output layout \"0x\"") + kHint},
      {"08", std::string("unrecognized output layout \"08\"") + kHint},
      {"12abc", std::string("unrecognized output layout \"12abc\"") + kHint},
      {"0xG", std::string("unrecognized output layout \"0xG\"") + kHint},
      {"-1", std::string("unrecognized output layout \"-1\"") + kHint},
      {"99999999999999999999", std::string("unrecognized output layout \"99999999999999999999\"") + kHint},
      {"0x100000000", "output layout value out of range (uint32 mask expected)"},
      {"4294967296", "output layout value out of range (uint32 mask expected)"},
      {"0xFFFFFFFFFFFFFFFF", "output layout value out of range (uint32 mask expected)"},
  };
  for (const auto& c : kCases) {
    OutputLayoutRequest request;
    std::string error;
    EXPECT_FALSE(parse_output_layout(c.text, request, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// Count 1 maps to 0x1, not to mono 0x4. Zero, negative counts and anything above 14 give 0.
TEST(LegacyLayoutForCount, TableAndOutOfRange) {
  const SpeakerMask kExpected[] = {0x1,   0x3,    0xB,    0x33,   0x3B,   0x3F,   0x7F,
                                   0x1BF, 0x6637, 0x663F, 0x763F, 0x67BF, 0x77BF, 0x7FBF};
  for (int n = 1; n <= 14; ++n) EXPECT_EQ(legacy_layout_for_count(n), kExpected[n - 1]) << n;
  EXPECT_EQ(legacy_layout_for_count(0), 0u);
  EXPECT_EQ(legacy_layout_for_count(15), 0u);
  EXPECT_EQ(legacy_layout_for_count(-3), 0u);
}

// Each supported mask is its own closest layout. 5.1 (0x3F) is not in the set, and neither is bit
// 30 combined with any other bit.
TEST(SupportedLayouts, ExactlyTheRendererSet) {
  const SpeakerMask kSupported[] = {0x7FBF, 0x67BF, 0x7E3F, 0x763F, 0x663F, 0x6633, 0x633, 0x1BF,     0x7F,
                                    0x37,   0x47,   0x603,  0x33,   0x7,    0x3,    0x4,   0x40000000};
  for (SpeakerMask m : kSupported) {
    EXPECT_TRUE(is_supported_layout(m)) << std::hex << m;
    EXPECT_EQ(closest_supported_layout(m), m);
  }
  int supported_named = 0;
  for (const NamedLayout& named : named_layouts()) {
    if (is_supported_layout(named.mask)) ++supported_named;
  }
  EXPECT_EQ(supported_named, 16);  // every supported mask except bit 30 alone is named
  EXPECT_FALSE(is_supported_layout(0));
  EXPECT_FALSE(is_supported_layout(0x3F));
  EXPECT_FALSE(is_supported_layout(0x40000003));
}

// The expected outputs fix which rule applies first. Inputs carrying bit 30 collapse to
// 0x40000000, while 0, 0x1 and LFE alone have no closest layout and give 0.
TEST(SupportedLayouts, ClosestRulesInOrder) {
  const struct {
    SpeakerMask in;
    SpeakerMask out;
  } kCases[] = {
      {0x3F, 0x37},  // 5.1 -> 5.0
      {0x8, 0},      // LFE alone has none
      {0, 0},
      {0x7FFF, 0x7FBF},  // first rule wins
      {0x77B7, 0x67BF},  // 7.0_4H_1T
      {0x6E3F, 0x663F},  // 5.1_5H
      {0x6637, 0x663F},
      {0x1B3, 0x33},  // 7.0_no_C
      {0x77, 0x7F},
      {0xF, 0x7},
      {0x1, 0},
      {0xC, 0x4},
      {0x40000008, 0x40000000},
      {0x60000001, 0x40000000},
      {0xFFFFFF, 0x7FBF},
  };
  for (const auto& c : kCases) EXPECT_EQ(closest_supported_layout(c.in), c.out) << std::hex << c.in;
}

// The closest tail is appended only when a different supported layout exists. 0.1 (0x8) has none,
// so its message ends after the API reference.
TEST(KoroCxMessages, InvalidAndRemap) {
  EXPECT_EQ(invalid_layout_message(0x3F),
            "KoroCX: invalid output layout 5.1 (0x3f, 6 ch); not in ObjectRenderer API-supported CICP set (see "
            "speaker_layout::get_api_supported_layout_cicp); closest supported is 5.0 (0x37, 5 ch)");
  EXPECT_EQ(invalid_layout_message(0x8),
            "KoroCX: invalid output layout 0.1 (0x8, 1 ch); not in ObjectRenderer API-supported CICP set (see "
            "speaker_layout::get_api_supported_layout_cicp)");
  // A supported mask has itself as closest layout: no "closest" tail.
  EXPECT_EQ(invalid_layout_message(0x3),
            "KoroCX: invalid output layout 2.0 (0x3, 2 ch); not in ObjectRenderer API-supported CICP set (see "
            "speaker_layout::get_api_supported_layout_cicp)");
  EXPECT_EQ(remap_refused_message(0x67BF, 0x3),
            "KoroCX: remapping stream layout 7.1_4H (0x67bf, 12 ch) to 2.0 (0x3, 2 ch) is not supported; omit "
            "--dsp-output-channels/--dsp-output-layout or request the stream layout exactly");
}

// Accepts nonzero masks within the low 15 bits, from 0x1 to 0x7FFF. Any higher bit, as in
// 0x3000663F, is refused.
TEST(NativeRequests, OutputMaskLimit) {
  EXPECT_FALSE(is_native_output_mask(0));
  EXPECT_TRUE(is_native_output_mask(0x1));
  EXPECT_TRUE(is_native_output_mask(0x7FFF));
  EXPECT_FALSE(is_native_output_mask(0x8000));
  EXPECT_FALSE(is_native_output_mask(0x3000663F));
}

// Both masks must be nonzero, named, within the native limit and different from each other. The
// stream must also be a subset of the request. The added channels then have to fit the stream's
// class, so 5.1 may gain heights, HC and T but not LB and RB.
TEST(NativeRequests, CanExpandLayout) {
  const struct {
    SpeakerMask stream;
    SpeakerMask requested;
    bool ok;
  } kCases[] = {
      {0x3F, 0x663F, true},  // 5.1 -> 5.1_4H: class-2 extras
      {0x3F, 0x1BF, false},  // LB, RB are no extras
      {0x3F, 0x7E3F, true},  // 5.1 -> 5.1_5H_1T: HC and T are class-2 extras
      {0x3, 0x663F, true},   // 2.0 -> 5.1_4H: class 1 may add LS, RS and heights
      {0x3, 0x7E3F, false},  // class 1 may not add HC/T
      {0x3, 0x1BF, false},
      {0x4, 0xC, true},  // class 0: C, LFE only
      {0x4, 0x7, false},
      {0x3F, 0x3F, false},                          // same layout
      {0x663F, 0x3F, false},                        // not a subset
      {0x1F, 0x3F, false},                          // unnamed stream layout
      {0x3F, 0x67F, false},                         // unnamed request
      {0x1BF, 0x67BF, true},                        // 7.1 -> 7.1_4H
      {0x3000663F, 0x3000663F | 0x1000000, false},  // above the native limit
      {0, 0x3F, false},
      {0x3F, 0, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(can_expand_layout(c.stream, c.requested), c.ok) << std::hex << c.stream << " -> " << c.requested;
  }
}

// The second argument is the stream's layout and the third is the input channel count. A mask
// beyond the limit is reported first, and a zero mask with count 0 counts as such. Otherwise a
// stream mask leads to the dematrix explanation, and a count alone leads to the legacy upmix hint.
// With neither, only the described mask remains.
TEST(NativeRequests, Messages) {
  EXPECT_EQ(native_layout_message(0x8000, 0x3F, 6),
            "Codec-v3: invalid output layout custom (0x8000, 1 ch); exceeds KCV3 max_allowed_output_layout 0x7fff "
            "(bits above channel 14 are not allowed)");
  EXPECT_EQ(native_layout_message(0, 0, 0),
            "Codec-v3: invalid output layout custom (0x0, 0 ch); exceeds KCV3 max_allowed_output_layout 0x7fff "
            "(bits above channel 14 are not allowed)");
  EXPECT_EQ(native_layout_message(0x1BF, 0x3F, 6),
            "Codec-v3: invalid output layout 7.1 (0x1bf, 8 ch); stream encodes 5.1 (0x3f, 6 ch) \xE2\x80\x94 "
            "dematrix cannot expand to a different bed/height set");
  EXPECT_EQ(native_layout_message(0x1BF, 0, 4),
            "Codec-v3: invalid output layout 7.1 (0x1bf, 8 ch); not supported for this 4-channel input (legacy "
            "upmix: 6=5.1, 10=5.1_4H, 12=7.1_4H)");
  EXPECT_EQ(native_layout_message(0x7FFF, 0, 0), "Codec-v3: invalid output layout custom (0x7fff, 15 ch)");
  // No request for plain PCM: the message names the input's channel count and how to ask for an
  // upmix instead of claiming that a zero mask exceeds the limit.
  EXPECT_EQ(native_layout_message(0, 0, 2),
            "Codec-v3: no output layout requested for this 2-channel input, which holds no native carrier; "
            "plain PCM is upmixed only on request: --dsp-output-channels 5.1 (2 or 3 input channels), "
            "5.1_4H (2 to 6) or 7.1_4H (8); --binaural renders the input's own layout");
}

}  // namespace
}  // namespace arok
