// The shared carrier layout-id table: lookups find every row and nothing
// else, and every id the engine accepts can be rebuilt from a carrier.
#include <gtest/gtest.h>

#include <set>

#include "layout/carrier_layout_ids.h"

namespace arok {
namespace {

TEST(CarrierLayoutIds, LookupFindsEveryRowAndNothingElse) {
  const auto rows = carrier_layout_ids();
  ASSERT_FALSE(rows.empty());
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].id, rows[i].id) << "ids must ascend for the lookup";
    }
    ids.insert(rows[i].id);
    const CarrierLayoutId* found = find_carrier_layout_id(rows[i].id);
    ASSERT_NE(found, nullptr) << rows[i].id;
    EXPECT_EQ(found, &rows[i]);
  }
  for (std::uint32_t id = 0; id <= 300; ++id) {
    if (ids.count(id) == 0) {
      EXPECT_EQ(find_carrier_layout_id(id), nullptr) << id;
    }
  }
  EXPECT_EQ(find_carrier_layout_id(0xFFFFFFFFu), nullptr);
}

TEST(CarrierLayoutIds, EngineIdsNameACarrierAndFitTheSpeakerSlots) {
  for (const CarrierLayoutId& row : carrier_layout_ids()) {
    SCOPED_TRACE(row.id);
    EXPECT_NE(row.decoded, 0u);
    EXPECT_EQ(row.decoded >> kSpeakerChannelCount, 0u);
    EXPECT_EQ(row.carrier >> kSpeakerChannelCount, 0u);
    // The engine rebuilds from the carrier's own channels; an id naming none
    // gives it nothing to parse.
    if (row.engine) {
      EXPECT_NE(row.carrier, 0u);
    }
  }
}

}  // namespace
}  // namespace arok
