// Native diagnostic reports: the channel diagram and the channel-mode line,
// over masks and routing made by the run driver's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channel_routing.h"
#include "app/native_reports.h"

namespace arok {
namespace {

// Builds a diagram the way a run would. Channel modes come first; routing is then made from the
// native part of those modes and the carrier; the formatter gets both. Each test therefore states
// only masks, order and count.
std::string diagram(SpeakerMask carrier, SpeakerMask decoded, SpeakerMask requested, bool found,
                    const std::vector<SpeakerChannel>& order, std::uint32_t count) {
  // The argument order here is found, decoded, carrier, requested. This differs from the helper's
  // own parameter order, where carrier comes before decoded, so edit calls with care.
  const ChannelModes modes = compute_channel_modes(found, decoded, carrier, requested);
  const ChannelRouting routing = compute_channel_routing(modes.native, carrier);
  // The count is passed apart from the order. A count larger than the order's size exercises
  // output positions that have no order entry.
  return format_channel_diagram(count, order, carrier, modes.native, modes.koromatic, routing);
}

// The expected text shows each carrier front or surround channel feeding both a dematrixed bed
// channel and a native height. C and LFE pass straight through. The four heights are then listed
// again on their own lines, once per output position, giving ten lines for count 10.
TEST(ChannelDiagram, FiveOneCarrierOfFiveOneFourH) {
  const std::string got = diagram(0x3F, 0x663F, 0x663F, true, {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS}, 10);
  EXPECT_EQ(got,
            "channel_diagram 5.1 -> 5.1_4H:\n"
            "  carrier FL + codec -> FL [dematrix bed], HL [native AROK]\n"
            "  carrier FR + codec -> FR [dematrix bed], HR [native AROK]\n"
            "  carrier C -> C [passthrough]\n"
            "  carrier LFE -> LFE [passthrough]\n"
            "  carrier LS + codec -> LS [dematrix bed], HLS [native AROK]\n"
            "  carrier RS + codec -> RS [dematrix bed], HRS [native AROK]\n"
            "  carrier FL + codec -> HL [native AROK dematrix]\n"
            "  carrier FR + codec -> HR [native AROK dematrix]\n"
            "  carrier LS + codec -> HLS [native AROK dematrix]\n"
            "  carrier RS + codec -> HRS [native AROK dematrix]\n");
}

TEST(ChannelDiagram, OtherSourcesAndCustomNames) {
  // Request beyond the stream: LB/RB from the upmixer. T and HC both pair
  // with C; C's partner ends as T.
  const std::string up = diagram(0x3F, 0x663F, 0x67BF, true, {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS}, 12);
  // A requested mask wider than the decoded one gives a 7.1-style target. The bed channels it adds
  // are not in the carrier, so they come from the upmixer line rather than a carrier line.
  EXPECT_NE(up.find("channel_diagram 5.1 -> 7.1_4H:\n"), std::string::npos);
  EXPECT_NE(up.find("  decoded bed -> LB [Arok-Matic/XinN]\n"), std::string::npos);

  const std::string top = diagram(0x3F, 0x1E3F, 0x1E3F, true, {FL, FR, C, LFE, LS, RS, HL, HR, HC, T}, 11);
  // Masks with no layout name are labelled custom in the header.
  EXPECT_NE(top.find("channel_diagram 5.1 -> custom:\n"), std::string::npos);
  EXPECT_NE(top.find("  carrier C + codec -> C [dematrix bed], T [native AROK]\n"), std::string::npos);
  EXPECT_NE(top.find("  carrier C + codec -> HC [native AROK dematrix]\n"), std::string::npos);
  // Position 10 has no order entry.
  EXPECT_NE(top.find("  generated -> ? [generated]\n"), std::string::npos);

  // A native surround in a carrier without surrounds is rebuilt from the
  // front it folds into.
  const std::string lone = diagram(0x3, 0x663F, 0x663F, true, {FL, FR, LS}, 3);
  // A two-channel carrier still lists an order entry beyond its own channels. That entry is fed
  // from the front channel, as the comment above describes.
  EXPECT_NE(lone.find("channel_diagram 2.0 -> custom:\n"), std::string::npos);
  EXPECT_NE(lone.find("  carrier FL + codec -> LS [native AROK dematrix]\n"), std::string::npos) << lone;
}

// Each output position is classed as carrier passthrough, native or koromatic, using the order and
// the mask fields. A class with no channels prints as "none".
TEST(ChannelModesLine, NativeAndLegacy) {
  const std::vector<SpeakerChannel> order{FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
  CarrierProbe probe;
  probe.found = true;
  NativeChannelMasks masks;
  masks.input = 0x3F;
  masks.requested = masks.effective = 0x663F;
  masks.native = 0x6600;
  // Positions 0 to 5 fall in the input mask and print as passthrough. Positions 6 to 9 fall in the
  // native mask and print as native.
  EXPECT_EQ(format_channel_modes(order, masks, probe),
            "decode_channel_modes input_layout=5.1 requested_layout=5.1_4H effective_layout=5.1_4H "
            "carrier_passthrough=ch0(FL),ch1(FR),ch2(C),ch3(LFE),ch4(LS),ch5(RS) "
            "native=ch6(HL),ch7(HR),ch8(HLS),ch9(HRS) koromatic=none\n");
  // The candidate layout is appended only when the probe flags one. It is printed in lowercase hex
  // after the koromatic field.
  probe.has_closest_without_mix3 = true;
  probe.koro_closest_without_mix3 = 0x603F;
  EXPECT_NE(format_channel_modes(order, masks, probe).find("koromatic=none koromatic_candidate_layout=0x603f\n"),
            std::string::npos);

  // Legacy stereo upmixed to 5.1_4H: no native channels, no candidate.
  probe.found = false;
  masks.input = 0x3;
  masks.native = 0;
  masks.koromatic = 0x663C;
  // This mask has no layout name, so effective_layout prints as unknown while requested_layout is
  // still named.
  masks.effective = 0x12345;
  EXPECT_EQ(format_channel_modes(order, masks, probe),
            "decode_channel_modes input_layout=2.0 requested_layout=5.1_4H effective_layout=unknown "
            "carrier_passthrough=ch0(FL),ch1(FR) native=none "
            "koromatic=ch2(C),ch3(LFE),ch4(LS),ch5(RS),ch6(HL),ch7(HR),ch8(HLS),ch9(HRS)\n");
}

// The tests expect at most six significant digits: 0.891250938 rounds to 0.891251. Whole values
// drop the decimal point, so 24.0 prints as "24".
TEST(ReportFloat, GeneralFormSixDigits) {
  EXPECT_EQ(report_float(0.0), "0");
  EXPECT_EQ(report_float(2.5), "2.5");
  EXPECT_EQ(report_float(static_cast<float>(0.891250938)), "0.891251");
  EXPECT_EQ(report_float(24.0), "24");
}

}  // namespace
}  // namespace arok
