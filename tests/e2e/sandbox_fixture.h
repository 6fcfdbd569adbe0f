// The fixture of the sandbox commands' end-to-end tests: the real binary
// signed in with an API key to project p1 of organization acme, the fake's
// sandbox service, and the requests the fake received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {

class sandboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    service = h.fake().service<fake::FakeSandboxService>();
    ASSERT_NE(service, nullptr);
  }

  // Whether SetUp left the test to run.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  // Every request of the full method name the fake received, in order.
  template <class Request>
  std::vector<Request> sent(const std::string& method) {
    std::vector<Request> out;
    for (const auto& call : h.log().Calls(method)) {
      Request req;
      EXPECT_TRUE(call.ParseRequest(&req));
      out.push_back(req);
    }
    return out;
  }

  // The request of the method at index, in the order the fake received them;
  // fewer requests fail the test and give an empty one.
  template <class Request>
  Request sentAt(const std::string& method, size_t index = 0) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_GT(calls.size(), index) << method;
    if (calls.size() > index) {
      EXPECT_TRUE(calls[index].ParseRequest(&req));
    }
    return req;
  }

  // The last request of the method; none fails the test.
  template <class Request>
  Request lastSent(const std::string& method) {
    size_t count = h.log().Calls(method).size();
    return sentAt<Request>(method, count == 0 ? 0 : count - 1);
  }

  // The one request of the method; another count fails the test.
  template <class Request>
  Request onlySent(const std::string& method) {
    EXPECT_EQ(h.log().Calls(method).size(), 1u) << method;
    return sentAt<Request>(method);
  }

  Harness h;
  RunOptions opts;
  fake::FakeSandboxService* service = nullptr;
};

}  // namespace kovra::e2e
