#include "cli/internal/cli/workloads/agent.h"

#include <gtest/gtest.h>

namespace kovra::cli {
namespace {

// JSON mode holds the answer in memory: the bound is exact, whatever the
// blocks it arrives in.
TEST(AnswerBound, TakesUpToTheLimitAndRefusesOneByteMore) {
  std::string held;
  writerFunc collect = boundedCollector(held, 10);
  EXPECT_EQ(collect.write("12345"), nullptr);
  EXPECT_EQ(collect.write(""), nullptr);
  EXPECT_EQ(collect.write("67890"), nullptr);
  EXPECT_EQ(held, "1234567890");
  error err = collect.write("x");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "The agent's answer is longer than 10 bytes, more than --output json holds: invoke it in text mode to "
            "stream the answer to stdout.");
  EXPECT_EQ(held, "1234567890");

  std::string big;
  writerFunc whole = boundedCollector(big, size_t{3} << 20);
  EXPECT_NE(whole.write(std::string((size_t{3} << 20) + 1, 'a')), nullptr);
  EXPECT_TRUE(big.empty());
}

}  // namespace
}  // namespace kovra::cli
