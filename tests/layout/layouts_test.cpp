/*
 * Checks the speaker-layout vocabulary against hand-written expectations: channel names by index,
 * the named-layout table, alias and name lookup with normalization, descriptions of unnamed masks,
 * and the carrier, mix3 and closest fields that derive_layout_info fills in. Each row of
 * kLayoutRows carries its members as channel names, which mask_from_members turns back into a mask
 * through channel_by_name. A row whose hex mask disagrees with its own channel list therefore
 * fails even when the library agrees with the hex. Named layouts missing from kCarrierRows are
 * expected to derive an empty carrier and no closest layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layout/layouts.h"
#include "layout/speaker_channel.h"

namespace arok {
namespace {

// One expected entry of named_layouts(). The test compares these rows by index, so the rows must
// stay in the library's order.
struct LayoutRow {
  const char* name;
  SpeakerMask mask;
  std::uint32_t channels;
  // Members as channel names; "bits a b" adds raw bits, "0..23" a range and
  // "-X" removes a channel again.
  const char* members;
};

// For example, "2.1" is 0xB, which sets bits 0, 1 and 3. The names listed in AllIndicesAndUnknown
// give those bits as FL, FR and LFE, matching its member string.
const LayoutRow kLayoutRows[] = {
    {"2.0", 0x3, 2, "FL FR"},
    {"1.0", 0x4, 1, "C"},
    {"3.0", 0x7, 3, "FL FR C"},
    {"0.1", 0x8, 1, "LFE"},
    {"2.1", 0xB, 3, "FL FR LFE"},
    {"1.1", 0xC, 2, "C LFE"},
    {"3.1", 0xF, 4, "FL FR C LFE"},
    {"4.0", 0x33, 4, "FL FR LS RS"},
    {"5.0", 0x37, 5, "FL FR C LS RS"},
    {"4.1", 0x3B, 5, "FL FR LFE LS RS"},
    {"5.1", 0x3F, 6, "FL FR C LFE LS RS"},
    {"LCRS", 0x47, 4, "FL FR C CS"},
    {"6.0", 0x77, 6, "FL FR C LS RS CS"},
    {"6.1", 0x7F, 7, "FL FR C LFE LS RS CS"},
    {"7.0_no_C", 0x1B3, 6, "FL FR LS RS LB RB"},
    {"7.0", 0x1B7, 7, "FL FR C LS RS LB RB"},
    {"7.1_no_C", 0x1BB, 7, "FL FR LFE LS RS LB RB"},
    {"7.1", 0x1BF, 8, "FL FR C LFE LS RS LB RB"},
    {"2.0_2H", 0x603, 4, "FL FR HL HR"},
    {"3.0_2H", 0x607, 5, "FL FR C HL HR"},
    {"2.1_2H", 0x60B, 5, "FL FR LFE HL HR"},
    {"3.1_2H", 0x60F, 6, "FL FR C LFE HL HR"},
    {"4.0_2H", 0x633, 6, "FL FR LS RS HL HR"},
    {"5.0_2H", 0x637, 7, "FL FR C LS RS HL HR"},
    {"4.1_2H", 0x63B, 7, "FL FR LFE LS RS HL HR"},
    {"5.1_2H", 0x63F, 8, "FL FR C LFE LS RS HL HR"},
    {"7.0_2H_no_C", 0x7B3, 8, "FL FR LS RS LB RB HL HR"},
    {"7.0_2H", 0x7B7, 9, "FL FR C LS RS LB RB HL HR"},
    {"7.1_2H_no_C", 0x7BB, 9, "FL FR LFE LS RS LB RB HL HR"},
    {"7.1_2H", 0x7BF, 10, "FL FR C LFE LS RS LB RB HL HR"},
    {"3.0_3H", 0xE07, 6, "FL FR C HL HR HC"},
    {"3.1_3H", 0xE0F, 7, "FL FR C LFE HL HR HC"},
    {"4.0_4H", 0x6633, 8, "FL FR LS RS HL HR HLS HRS"},
    {"5.0_4H", 0x6637, 9, "FL FR C LS RS HL HR HLS HRS"},
    {"4.1_4H", 0x663B, 9, "FL FR LFE LS RS HL HR HLS HRS"},
    {"5.1_4H", 0x663F, 10, "FL FR C LFE LS RS HL HR HLS HRS"},
    {"7.0_4H_no_C", 0x67B3, 10, "FL FR LS RS LB RB HL HR HLS HRS"},
    {"7.0_4H", 0x67B7, 11, "FL FR C LS RS LB RB HL HR HLS HRS"},
    {"7.1_4H_no_C", 0x67BB, 11, "FL FR LFE LS RS LB RB HL HR HLS HRS"},
    {"7.1_4H", 0x67BF, 12, "FL FR C LFE LS RS LB RB HL HR HLS HRS"},
    {"4.0_5H", 0x6E33, 9, "FL FR LS RS HL HR HC HLS HRS"},
    {"5.0_5H", 0x6E37, 10, "FL FR C LS RS HL HR HC HLS HRS"},
    {"4.1_5H", 0x6E3B, 10, "FL FR LFE LS RS HL HR HC HLS HRS"},
    {"5.1_5H", 0x6E3F, 11, "FL FR C LFE LS RS HL HR HC HLS HRS"},
    {"7.0_5H_no_C", 0x6FB3, 11, "FL FR LS RS LB RB HL HR HC HLS HRS"},
    {"7.0_5H", 0x6FB7, 12, "FL FR C LS RS LB RB HL HR HC HLS HRS"},
    {"7.1_5H_no_C", 0x6FBB, 12, "FL FR LFE LS RS LB RB HL HR HC HLS HRS"},
    {"7.1_5H", 0x6FBF, 13, "FL FR C LFE LS RS LB RB HL HR HC HLS HRS"},
    {"4.0_4H_1T", 0x7633, 9, "FL FR LS RS HL HR T HLS HRS"},
    {"5.0_4H_1T", 0x7637, 10, "FL FR C LS RS HL HR T HLS HRS"},
    {"4.1_4H_1T", 0x763B, 10, "FL FR LFE LS RS HL HR T HLS HRS"},
    {"5.1_4H_1T", 0x763F, 11, "FL FR C LFE LS RS HL HR T HLS HRS"},
    {"7.0_4H_1T_no_C", 0x77B3, 11, "FL FR LS RS LB RB HL HR T HLS HRS"},
    {"7.0_4H_1T", 0x77B7, 12, "FL FR C LS RS LB RB HL HR T HLS HRS"},
    {"7.1_4H_1T_no_C", 0x77BB, 12, "FL FR LFE LS RS LB RB HL HR T HLS HRS"},
    {"7.1_4H_1T", 0x77BF, 13, "FL FR C LFE LS RS LB RB HL HR T HLS HRS"},
    {"4.0_5H_1T", 0x7E33, 10, "FL FR LS RS HL HR HC T HLS HRS"},
    {"5.0_5H_1T", 0x7E37, 11, "FL FR C LS RS HL HR HC T HLS HRS"},
    {"4.1_5H_1T", 0x7E3B, 11, "FL FR LFE LS RS HL HR HC T HLS HRS"},
    {"5.1_5H_1T", 0x7E3F, 12, "FL FR C LFE LS RS HL HR HC T HLS HRS"},
    {"7.0_5H_1T_no_C", 0x7FB3, 12, "FL FR LS RS LB RB HL HR HC T HLS HRS"},
    {"7.0_5H_1T", 0x7FB7, 13, "FL FR C LS RS LB RB HL HR HC T HLS HRS"},
    {"7.1_5H_1T_no_C", 0x7FBB, 13, "FL FR LFE LS RS LB RB HL HR HC T HLS HRS"},
    {"7.1_5H_1T", 0x7FBF, 14, "FL FR C LFE LS RS LB RB HL HR HC T HLS HRS"},
    {"5.1_4H_2T", 0x3000663F, 12, "FL FR C LFE LS RS HL HR HLS HRS bits 28 29"},
    {"7.1_4H_2T", 0x300067BF, 14, "FL FR C LFE LS RS LB RB HL HR HLS HRS bits 28 29"},
    {"5.1_5H_2T", 0x30006E3F, 13, "FL FR C LFE LS RS HL HR HC HLS HRS bits 28 29"},
    {"7.1_5H_2T", 0x30006FBF, 15, "FL FR C LFE LS RS LB RB HL HR HC HLS HRS bits 28 29"},
    {"9.1_4H_2T", 0x3C0067BF, 16, "FL FR C LFE LS RS LB RB HL HR HLS HRS OBJ bits 27 28 29"},
    {"9.1_5H_2T", 0x3C006FBF, 17, "FL FR C LFE LS RS LB RB HL HR HC HLS HRS OBJ bits 27 28 29"},
    {"NHK_22.2", 0xFFFFFF, 24, "0..23"},
    {"NHK_22.0", 0xEFFFF7, 22, "0..23 -LFE -LFE2"},
    {"Cube", 0x3606600, 8, "HL HR HLS HRS BL BR BLS BRS"},
    {"TestMix2.0", 0x804, 2, "C HC"},
    {"TestMix3.0", 0x1804, 3, "C HC T"},
};

// Searches every channel index through speaker_channel_name. An unknown name records a non-fatal
// failure and returns 31, an index past every named channel, so the remaining rows still run.
std::uint32_t channel_by_name(const std::string& name) {
  for (std::uint32_t i = 0; i < kSpeakerChannelCount; ++i) {
    if (speaker_channel_name(i) == name) return i;
  }
  ADD_FAILURE() << "unknown channel name " << name;
  return 31;
}

// Reads whitespace-separated tokens from left to right. After "bits", every later token is taken
// as a decimal bit index, so "bits" has to come last in a row. Removals only clear bits that are
// already set. For example, "0..23 -LFE -LFE2" sets 0xFFFFFF and then clears bits 3 and 20, which
// gives 0xEFFFF7.
SpeakerMask mask_from_members(const std::string& members) {
  std::istringstream in(members);
  std::string token;
  SpeakerMask mask = 0;
  bool raw_bits = false;
  while (in >> token) {
    if (token == "bits") {
      raw_bits = true;
    } else if (raw_bits) {
      // Raw indices reach bits such as 27 to 29, which speaker_channel_name reports as "?".
      // channel_by_name could not resolve those bits by name.
      mask |= speaker_bit(static_cast<std::uint32_t>(std::stoul(token)));
    } else if (token == "0..23") {
      mask |= 0xFFFFFF;
    } else if (token[0] == '-') {
      mask &= ~speaker_bit(channel_by_name(token.substr(1)));
    } else {
      mask |= speaker_bit(channel_by_name(token));
    }
  }
  return mask;
}

// Index 27 is the first index after the last name. 0x3C0067BF counts 16 because bits 26 to 29 add
// four channels to the twelve of 7.1_4H (0x67BF).
TEST(SpeakerChannelNames, AllIndicesAndUnknown) {
  const char* expected[] = {"FL",  "FR",  "C",   "LFE", "LS", "RS", "CS",   "LB", "RB", "HL", "HR",  "HC",  "T",  "HLS",
                            "HRS", "HCS", "HLB", "HRB", "LC", "RC", "LFE2", "BL", "BR", "BC", "BLS", "BRS", "OBJ"};
  for (std::uint32_t i = 0; i < kSpeakerChannelCount; ++i) EXPECT_EQ(speaker_channel_name(i), expected[i]) << i;
  EXPECT_EQ(speaker_channel_name(27), "?");
  EXPECT_EQ(speaker_channel_name(0xFFFFFFFFu), "?");
  EXPECT_EQ(channel_count_of(0x3C0067BF), 16u);
}

// Checks both directions for each row: mask to name through layout_name and describe_layout, and
// name to mask through layout_from_name. The set catches duplicate masks, which would leave the
// mask-to-name direction ambiguous.
TEST(NamedLayouts, TableMatchesNamesMasksCountsAndMembers) {
  const auto table = named_layouts();
  ASSERT_EQ(table.size(), std::size(kLayoutRows));
  std::set<SpeakerMask> masks;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const LayoutRow& row = kLayoutRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(table[i].name, row.name);
    EXPECT_EQ(table[i].mask, row.mask);
    EXPECT_EQ(mask_from_members(row.members), row.mask);
    EXPECT_EQ(channel_count_of(row.mask), row.channels);
    EXPECT_EQ(layout_name(row.mask), row.name);
    EXPECT_TRUE(masks.insert(row.mask).second) << "mask listed twice";

    SpeakerMask found = 0;
    ASSERT_TRUE(layout_from_name(row.name, found));
    EXPECT_EQ(found, row.mask);

    char hex[16];
    // describe_layout is expected to print the mask in lowercase hex with no padding. For example,
    // 0x67BF becomes "7.1_4H (0x67bf, 12 ch)".
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(row.mask));
    EXPECT_EQ(describe_layout(row.mask),
              std::string(row.name) + " (0x" + hex + ", " + std::to_string(row.channels) + " ch)");
  }
}

// Aliases are compared in table order, and several spellings share one mask: "4.0_4h", "8.0" and
// "koro8.0" all give 0x6633. Each spelling must also resolve through layout_from_name.
TEST(NamedLayouts, AliasesResolve) {
  const struct {
    const char* text;
    SpeakerMask mask;
  } kAliases[] = {
      {"2.0", 0x3},          {"stereo", 0x3},       {"1.0", 0x4},          {"mono", 0x4},        {"3.0", 0x7},
      {"0.1", 0x8},          {"2.1", 0xB},          {"1.1", 0xC},          {"3.1", 0xF},         {"4.0", 0x33},
      {"5.0", 0x37},         {"4.1", 0x3B},         {"5.1", 0x3F},         {"lcrs", 0x47},       {"6.0", 0x77},
      {"6.1", 0x7F},         {"7.0", 0x1B7},        {"7.1", 0x1BF},        {"2.0_2h", 0x603},    {"4.0_2h", 0x633},
      {"5.1_2h", 0x63F},     {"7.1_2h", 0x7BF},     {"4.0_4h", 0x6633},    {"8.0", 0x6633},      {"koro8.0", 0x6633},
      {"5.0_4h", 0x6637},    {"5.1_4h", 0x663F},    {"5.1_4", 0x663F},     {"9.1", 0x663F},      {"koro9.1", 0x663F},
      {"7.1_4h", 0x67BF},    {"7.1_4", 0x67BF},     {"11.1", 0x67BF},      {"koro11.1", 0x67BF}, {"5.1_4h_1t", 0x763F},
      {"7.1_4h_1t", 0x77BF}, {"5.1_5h_1t", 0x7E3F}, {"7.1_5h_1t", 0x7FBF}, {"7.1_5", 0x7FBF},    {"13.1", 0x7FBF},
      {"koro13.1", 0x7FBF},
  };
  const auto aliases = layout_aliases();
  ASSERT_EQ(aliases.size(), std::size(kAliases));
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    EXPECT_EQ(aliases[i].alias, kAliases[i].text);
    EXPECT_EQ(aliases[i].mask, kAliases[i].mask) << kAliases[i].text;
    SpeakerMask found = 0;
    ASSERT_TRUE(layout_from_name(kAliases[i].text, found)) << kAliases[i].text;
    EXPECT_EQ(found, kAliases[i].mask) << kAliases[i].text;
  }
}

// The cases show the rules. Letters are lowercased and spaces and '+' are dropped. The first '.'
// is kept and each later '.' becomes '_'. So "7.1.4" becomes "7.1_4", and "5.1+4H" collapses to
// "5.14h".
TEST(NamedLayouts, NormalizeLayoutName) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"Koro 9.1", "koro9.1"},
      {"7.1.4", "7.1_4"},
      {"5.1_4H", "5.1_4h"},
      {"7.1.4H", "7.1_4h"},
      {"5.1+4H", "5.14h"},
      {"7.1.4.1", "7.1_4_1"},
      {"Koro.", "koro."},
      {"5..1", "5._1"},
      {"", ""},
      {" + ", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_layout_name(c.in), c.out) << c.in;
}

// Lookup ignores case and accepts dotted height spellings. It rejects hex masks, unknown names and
// the '+' joiner, because "5.1+4H" normalizes to "5.14h", which is not a name.
TEST(NamedLayouts, LookupAcceptsAndRejects) {
  const struct {
    const char* text;
    bool found;
    SpeakerMask mask;
  } kCases[] = {
      {"Stereo", true, 0x3},
      {"7.1.4", true, 0x67BF},
      {"7.1_4H", true, 0x67BF},
      {"koro11.1", true, 0x67BF},
      {"KORO 13.1", true, 0x7FBF},
      {"NHK_22.2", true, 0xFFFFFF},
      {"testmix3.0", true, 0x1804},
      {"7.0_NO_C", true, 0x1B3},
      {"cube", true, 0x3606600},
      {"9.1.4H.2T", true, 0x3C0067BF},
      {"", false, 0},
      {"5.1+4H", false, 0},
      {"   ", false, 0},
      {"7.2", false, 0},
      {"0x3F", false, 0},
  };
  for (const auto& c : kCases) {
    // The sentinel shows that a failed lookup leaves the output mask untouched.
    SpeakerMask mask = 0xDEAD;
    EXPECT_EQ(layout_from_name(c.text, mask), c.found) << c.text;
    EXPECT_EQ(mask, c.found ? c.mask : 0xDEADu) << c.text;
  }
}

// A mask with no name is described as "custom", with the count of its set bits: 0x1F has 5
// channels, 0 has 0 and all 32 bits have 32.
TEST(NamedLayouts, DescribeUnnamedLayout) {
  EXPECT_EQ(layout_name(0x1F), "");
  EXPECT_EQ(describe_layout(0x1F), "custom (0x1f, 5 ch)");
  EXPECT_EQ(describe_layout(0), "custom (0x0, 0 ch)");
  EXPECT_EQ(describe_layout(0xFFFFFFFF), "custom (0xffffffff, 32 ch)");
  EXPECT_EQ(describe_layout(0x67BF), "7.1_4H (0x67bf, 12 ch)");
}

// Expected derive_layout_info fields for one decoded layout that has a carrier: the carrier mask
// and its name, whether mix3 is used, and the closest layout reachable without mix3.
struct CarrierRow {
  SpeakerMask decoded;
  SpeakerMask carrier;
  const char* carrier_name;
  bool mix3;
  SpeakerMask closest;  // 0: none
  const char* closest_name;
};

const CarrierRow kCarrierRows[] = {
    {0x3, 0x4, "1.0", false, 0, ""},
    {0x4, 0x4, "1.0", false, 0, ""},
    {0x804, 0x4, "1.0", false, 0, ""},
    {0x1804, 0x4, "1.0", true, 0x804, "TestMix2.0"},
    {0x7, 0x3, "2.0", false, 0, ""},
    {0x33, 0x3, "2.0", false, 0, ""},
    {0x37, 0x3, "2.0", true, 0x33, "4.0"},
    {0x47, 0x3, "2.0", true, 0x33, "4.0"},
    {0x633, 0x3, "2.0", true, 0x33, "4.0"},
    {0x3F, 0xB, "2.1", true, 0, ""},
    {0x77, 0x37, "5.0", false, 0, ""},
    {0x1B7, 0x37, "5.0", false, 0, ""},
    {0x6637, 0x37, "5.0", false, 0, ""},
    {0x7637, 0x37, "5.0", true, 0x6637, "5.0_4H"},
    {0x7E37, 0x37, "5.0", true, 0x6637, "5.0_4H"},
    {0x7F, 0x3F, "5.1", false, 0, ""},
    {0x1BF, 0x3F, "5.1", false, 0, ""},
    {0x63F, 0x3F, "5.1", false, 0, ""},
    {0x663F, 0x3F, "5.1", false, 0, ""},
    {0x763F, 0x3F, "5.1", true, 0x663F, "5.1_4H"},
    {0x7E3F, 0x3F, "5.1", true, 0x663F, "5.1_4H"},
    {0x7BF, 0x1BF, "7.1", false, 0, ""},
    {0x67BF, 0x1BF, "7.1", false, 0, ""},
    {0x77BF, 0x1BF, "7.1", true, 0x67BF, "7.1_4H"},
    {0x7FBF, 0x1BF, "7.1", true, 0x67BF, "7.1_4H"},
    {0x6633, 0x33, "4.0", false, 0, ""},
    {0x67B7, 0x1B7, "7.0", false, 0, ""},
    {0x77B7, 0x1B7, "7.0", true, 0x67B7, "7.0_4H"},
    {0x7FB7, 0x1B7, "7.0", true, 0x67B7, "7.0_4H"},
};

// Every field is pre-filled with junk, so any field that derive_layout_info fails to overwrite
// shows up as a mismatch.
TEST(LayoutInfoDerivation, CarrierMix3AndClosestForEveryNamedLayout) {
  for (const NamedLayout& named : named_layouts()) {
    SCOPED_TRACE(std::string(named.name));
    // This is a linear scan in which the last match wins, so each decoded mask should appear only
    // once in kCarrierRows.
    const CarrierRow* row = nullptr;
    for (const CarrierRow& r : kCarrierRows) {
      if (r.decoded == named.mask) row = &r;
    }
    LayoutInfo info;
    // Stale values from an earlier layout must all be replaced.
    info.carrier_layout = "stale";
    info.closest_layout = "stale";
    info.uses_mix3 = true;
    info.has_closest_without_mix3 = true;
    info.koro_closest_without_mix3 = 0x1234;
    info.carrier_layout_id = 0x1234;
    info.carrier_channels = 99;
    derive_layout_info(named.mask, info);
    EXPECT_EQ(info.layout, named.name);
    EXPECT_EQ(info.metadata_channels, channel_count_of(named.mask));
    const SpeakerMask carrier = row ? row->carrier : 0;
    EXPECT_EQ(info.carrier_layout_id, carrier);
    EXPECT_EQ(info.carrier_layout, row ? row->carrier_name : "");
    EXPECT_EQ(info.carrier_channels, channel_count_of(carrier));
    EXPECT_EQ(info.uses_mix3, row && row->mix3);
    EXPECT_EQ(info.has_closest_without_mix3, row && row->closest != 0);
    EXPECT_EQ(info.koro_closest_without_mix3, row ? row->closest : 0);
    EXPECT_EQ(info.closest_layout, row ? row->closest_name : "");
  }
}

// A zero mask leaves the previous result in place. An unnamed nonzero mask clears the name and
// carrier fields but still records its own channel count.
TEST(LayoutInfoDerivation, ZeroKeepsAndUnnamedClears) {
  LayoutInfo info;
  derive_layout_info(0x3F, info);
  EXPECT_EQ(info.layout, "5.1");
  EXPECT_EQ(info.metadata_channels, 6u);
  EXPECT_EQ(info.carrier_layout_id, 0xBu);
  EXPECT_EQ(info.carrier_layout, "2.1");
  EXPECT_EQ(info.carrier_channels, 3u);
  EXPECT_TRUE(info.uses_mix3);
  EXPECT_FALSE(info.has_closest_without_mix3);

  derive_layout_info(0, info);  // no decoded layout: nothing changes
  EXPECT_EQ(info.layout, "5.1");
  EXPECT_EQ(info.carrier_layout_id, 0xBu);

  derive_layout_info(0x1F, info);
  EXPECT_EQ(info.layout, "");
  EXPECT_EQ(info.metadata_channels, 5u);
  EXPECT_EQ(info.carrier_layout_id, 0u);
  EXPECT_EQ(info.carrier_layout, "");
  EXPECT_EQ(info.carrier_channels, 0u);
  EXPECT_FALSE(info.uses_mix3);
}

// Has the fields named as in LayoutInfo plus one extra field. derive_layout_info_into must write
// the fields by those names and leave unrelated at 7.
struct ProbeLike {
  std::string layout;
  std::uint32_t metadata_channels = 0;
  SpeakerMask carrier_layout_id = 0;
  std::string carrier_layout;
  std::uint32_t carrier_channels = 0;
  bool uses_mix3 = false;
  bool has_closest_without_mix3 = false;
  SpeakerMask koro_closest_without_mix3 = 0;
  std::string closest_layout;
  int unrelated = 7;
};

// The trailing call with 0 must keep the earlier values, just as derive_layout_info does for a
// zero mask.
TEST(LayoutInfoDerivation, FillsRecordWithSameFieldNames) {
  ProbeLike probe;
  derive_layout_info_into(0x7FBF, probe);
  EXPECT_EQ(probe.layout, "7.1_5H_1T");
  EXPECT_EQ(probe.metadata_channels, 14u);
  EXPECT_EQ(probe.carrier_layout_id, 0x1BFu);
  EXPECT_EQ(probe.carrier_layout, "7.1");
  EXPECT_EQ(probe.carrier_channels, 8u);
  EXPECT_TRUE(probe.uses_mix3);
  EXPECT_TRUE(probe.has_closest_without_mix3);
  EXPECT_EQ(probe.koro_closest_without_mix3, 0x67BFu);
  EXPECT_EQ(probe.closest_layout, "7.1_4H");
  EXPECT_EQ(probe.unrelated, 7);
  derive_layout_info_into(0, probe);
  EXPECT_EQ(probe.layout, "7.1_5H_1T");
}

}  // namespace
}  // namespace arok
