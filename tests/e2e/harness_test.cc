// The harness itself, the kovra-fake program, and the first run of kovra.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

using std::chrono::milliseconds;

TEST(RunProgram, FeedsStdinAndDrainsBothStreamsConcurrently) {
  // More than a pipe buffer on each stream, written before stdin is read:
  // a harness that read the streams one after the other would deadlock.
  auto r =
      RunProgram("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero; cat; exit 7"},
                 {"PATH=/usr/bin:/bin"}, std::string("typed in\n"), std::chrono::minutes(2));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err.size(), 300000u);
  ASSERT_EQ(r.out.size(), 300000u + 9);
  EXPECT_EQ(r.out.substr(300000), "typed in\n");
}

TEST(RunProgram, KillsAChildThatOverrunsItsTime) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProgram("/bin/sleep", {"30"}, {}, std::nullopt, milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(KovraFake, PrintsItsAddressesAndStopsAtStdinEnd) {
  const char* bin = std::getenv("KOVRA_FAKE_BINARY");
  if (!bin || !*bin) bin = KOVRA_FAKE_PROGRAM;
  if (access(bin, X_OK) != 0) GTEST_SKIP() << bin << " is not built";
  TempDir dir;
  std::string log = dir.path() + "/log.json";
  auto r = RunProgram(bin, {"--stdin", "--timeout", "20s", "--log", log}, {}, std::string(), std::chrono::minutes(2));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> keys;
  while (std::getline(lines, line)) keys.push_back(line.substr(0, line.find_first_of(" =")));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"events", "models", "observability", "sandbox", "workloads", "http",
                                      "KOVRA_EVENTS_ENDPOINT", "KOVRA_MODELS_ENDPOINT", "KOVRA_OBSERVABILITY_ENDPOINT",
                                      "KOVRA_SANDBOX_ENDPOINT", "KOVRA_WORKLOADS_ENDPOINT", "KOVRA_ISSUER"}))
      << r.out;
  EXPECT_NE(r.out.find("\nKOVRA_SANDBOX_ENDPOINT=http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(access(log.c_str(), R_OK), 0);

  auto bad = RunProgram(bin, {"--timeout", "soon"}, {}, std::nullopt, std::chrono::minutes(2));
  EXPECT_EQ(bad.status, 2);
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    h_ = std::make_unique<Harness>();
  }
  std::unique_ptr<Harness> h_;
};

TEST_F(E2E, Version) {
  auto r = h_->Run({"--version"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "kovra version 0.30.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Printing the version talks to no service.
  EXPECT_TRUE(h_->log().Calls().empty());
}

}  // namespace
}  // namespace kovra::e2e
