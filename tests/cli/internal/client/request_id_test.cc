/*
 * Tests RequestID: a given id comes back exactly as passed, blanks included, while an empty one
 * yields a fresh random id.
 */
#include "cli/internal/client/request_id.h"

#include <gtest/gtest.h>

#include <set>

namespace kovra::client {
namespace {

TEST(RequestID, GivenIdIsKeptUntrimmed) {
  EXPECT_EQ(RequestID("abc"), "abc");
  EXPECT_EQ(RequestID(" r 1 "), " r 1 ");
}

// Each new id must be 36 characters of lower-case hex with dashes at 8, 13, 18 and 23. The version
// digit '4' must sit at 14 and one of 8, 9, a or b at 19. All 200 ids must differ.
TEST(RequestID, NewIdIsALowerCaseUUIDv4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = RequestID("");
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t p = 0; p < id.size(); p++) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kovra::client
