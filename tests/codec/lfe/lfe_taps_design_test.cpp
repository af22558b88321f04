// The committed tap tables are the design script's output: the script is run
// again and every tap it prints must be the decoder's tap, bit for bit, in
// the same stages and order. A table edited by hand, or a script changed
// without regenerating the table, fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "codec/lfe/lfe_taps.h"
#include "support/test_support.h"

namespace arok {
namespace {

struct PrintedStage {
  std::string name;  // w40_s1_87x2, ...
  std::uint32_t factor = 0;
  std::vector<float> taps;
};

// The script's arrays: "// name: N taps, factor M", a declaration line, rows
// of "value f," and "};".
std::vector<PrintedStage> parse_printed(const std::string& text, std::string& error) {
  std::vector<PrintedStage> stages;
  const std::regex header(R"(// (\w+): (\d+) taps, factor (\d+))");
  const std::regex number(R"(([-+0-9.eE]+)f)");
  std::size_t pos = 0;
  PrintedStage* current = nullptr;
  std::size_t declared = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      stages.push_back({m[1].str(), static_cast<std::uint32_t>(std::stoul(m[3].str())), {}});
      current = &stages.back();
      declared = std::stoul(m[2].str());
    } else if (line == "};") {
      if (current == nullptr || current->taps.size() != declared) {
        error = "array ends with a tap count other than declared near: " + line;
        return {};
      }
      current = nullptr;
    } else if (current != nullptr && line.rfind("    ", 0) == 0) {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), number); it != std::sregex_iterator(); ++it) {
        current->taps.push_back(std::strtof((*it)[1].str().c_str(), nullptr));
      }
    }
  }
  return stages;
}

// w40_sK_* is stage K of the longest factor-40 cascade (80), w160_sK_* of
// the longest factor-160 cascade (640).
std::span<const LfeStageDesign> family_of(const std::string& name) {
  std::span<const LfeStageDesign> stages;
  const std::uint32_t factor = name.rfind("w40_", 0) == 0 ? 80 : name.rfind("w160_", 0) == 0 ? 640 : 0;
  if (factor == 0 || !lfe_cascade_design(factor, stages)) return {};
  return stages;
}

TEST(LfeTapsDesign, ScriptReproducesTheCommittedTables) {
  const std::string script = std::string(AROK_SOURCE_DIR) + "/tools/lfe_taps_design.py";
  const test::ProcessResult r = test::run_process({"python3", script});
  ASSERT_TRUE(r.started) << "python3 could not be run (scripts/setup.sh installs it)";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string error;
  const std::vector<PrintedStage> printed = parse_printed(r.out, error);
  ASSERT_TRUE(error.empty()) << error;

  std::size_t w40 = 0, w160 = 0;
  for (const PrintedStage& p : printed) {
    SCOPED_TRACE(p.name);
    const std::span<const LfeStageDesign> family = family_of(p.name);
    ASSERT_FALSE(family.empty()) << "stage of no known family";
    std::size_t& index = p.name.rfind("w40_", 0) == 0 ? w40 : w160;
    ASSERT_LT(index, family.size()) << "more stages printed than the decoder has";
    const LfeStageDesign& stage = family[index++];
    EXPECT_EQ(p.factor, stage.factor);
    ASSERT_EQ(p.taps.size(), stage.taps.size());
    for (std::size_t k = 0; k < p.taps.size(); ++k) {
      // Bit patterns, so that -0.0 and 0.0 or a last-bit change cannot hide.
      std::uint32_t want = 0, got = 0;
      std::memcpy(&want, &p.taps[k], 4);
      std::memcpy(&got, &stage.taps[k], 4);
      EXPECT_EQ(got, want) << "tap " << k << " printed " << p.taps[k] << " table " << stage.taps[k];
    }
  }
  std::span<const LfeStageDesign> s40, s160;
  ASSERT_TRUE(lfe_cascade_design(80, s40));
  ASSERT_TRUE(lfe_cascade_design(640, s160));
  EXPECT_EQ(w40, s40.size()) << "factor-40 stages the script no longer prints";
  EXPECT_EQ(w160, s160.size()) << "factor-160 stages the script no longer prints";
}

}  // namespace
}  // namespace arok
