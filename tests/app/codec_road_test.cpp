/*
 * Checks two codec-road helpers against fixed inputs. `codec_stream_layout` takes a declared
 * layout first, then a mask built from bed 0, else zero. `codec_verbose_settings` prints one line
 * per option group, and `format_general` gives its short numbers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/codec_road.h"

namespace arok {
namespace {

TEST(CodecStreamLayout, DeclaredLayoutFirstThenBedZeroThenNothing) {
  const std::vector<std::uint32_t> bed = {0, 1, 2, 3, 4, 5, 40, 32, 31};
  // When the first flag is set and the declared value is nonzero, the declared value comes back as
  // given.
  EXPECT_EQ(codec_stream_layout(true, 0x663F, true, bed), 0x663Fu);
  // A zero declared layout falls through to bed 0; ids of 32 and above are ignored.
  EXPECT_EQ(codec_stream_layout(true, 0, true, bed), 0x8000003Fu);
  EXPECT_EQ(codec_stream_layout(false, 0x663F, true, bed), 0x8000003Fu);
  // With neither source usable the result is 0.
  EXPECT_EQ(codec_stream_layout(false, 0, false, bed), 0u);
  // An empty bed also gives 0, even when it is allowed.
  EXPECT_EQ(codec_stream_layout(false, 0, true, {}), 0u);
}

TEST(CodecVerboseSettings, LinesFollowTheOptions) {
  Options o;
  // Default options print only the headroom line and the binaural line.
  EXPECT_EQ(codec_verbose_settings(o), "dsp_headroom_db=0\nbinaural=0 room_preset=0 hrtf_preset=0\n");
  o.dsp_headroom_db = 2.5f;
  o.binaural = true;
  o.room_preset = 3;
  o.hrtf_preset = 1;
  o.output_layout.explicit_request = true;
  o.output_layout.text = "7.1.4";
  o.output_layout.mask = 0x67BF;
  // An explicit layout request adds a line with its mask in lowercase hex, and binaural output
  // adds a renderer line that names the bank chosen by the preset.
  EXPECT_EQ(codec_verbose_settings(o),
            "dsp_headroom_db=2.5\n"
            "dsp_output_layout_request=7.1.4 mask=0x67bf\n"
            "binaural=1 room_preset=3 hrtf_preset=1\n"
            "binaural_renderer=original_koro_ahp_ir room_preset=3 hrtf_bank=Generic2\n");
  o.hrtf_preset = 0;
  EXPECT_NE(codec_verbose_settings(o).find("hrtf_bank=HPv2\n"), std::string::npos);
  EXPECT_EQ(format_general(0.1f), "0.1");
  // Float noise is rounded away: 23.999999f prints as 24.
  EXPECT_EQ(format_general(23.999999f), "24");
}

}  // namespace
}  // namespace arok
