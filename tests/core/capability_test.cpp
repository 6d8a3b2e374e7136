/*
 * Checks that the capability table and its lookups agree, and that kDetected lists what it should.
 * Both tests walk kTable, so a new row is covered without editing them, and it must either appear
 * in kDetected or be Id::kVision.
 */
#include "core/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace gw::capability {
namespace {

TEST(Capability, EveryNameFindsItsRow) {
  std::set<std::string_view> names;
  for (const Info& info : kTable) {
    SCOPED_TRACE(std::string(info.name));
    EXPECT_TRUE(names.insert(info.name).second) << "names are unique";
    const Info* found = Find(info.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, info.id);
    // Compares addresses, not contents: looking up by id and by name must reach the same row.
    EXPECT_EQ(&Of(info.id), found);
    EXPECT_TRUE(Is(info.name, info.id));
  }
  // Ids are matched exactly, as the hub and the settings spell them.
  for (const char* other : {"video", "", "Text", "text ", "bg-removal"}) {
    EXPECT_EQ(Find(other), nullptr) << other;
  }
  EXPECT_FALSE(Is("vision", Id::kText));
}

TEST(Capability, DetectedKindsAreEveryKindButVisionOnce) {
  std::vector<Id> detected(kDetected.begin(), kDetected.end());
  // Sorting puts equal ids side by side, which is what adjacent_find needs to notice a repeat.
  std::sort(detected.begin(), detected.end());
  EXPECT_EQ(std::adjacent_find(detected.begin(), detected.end()), detected.end());
  for (const Info& info : kTable) {
    const bool listed = std::find(kDetected.begin(), kDetected.end(), info.id) != kDetected.end();
    EXPECT_EQ(listed, info.id != Id::kVision) << info.name;
  }
}

}  // namespace
}  // namespace gw::capability
