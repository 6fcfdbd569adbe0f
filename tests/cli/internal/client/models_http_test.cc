/*
 * Tests the HTTP calls to the models gateway: how an HTTP failure becomes an APIError, how project
 * names are formed, and what ListModels, ListGenerations and GetGeneration send and decode. The
 * Gateway fixture runs a loopback server that records each request's path, query, Authorization
 * and project headers and whether Accept was sent. It can first fail a set number of requests with
 * 502, and otherwise answers with the JSON in answer. Each test sets answer (and failures) before
 * its call and reads seen afterward.
 */
#include "cli/internal/client/models_http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>

#include "cli/internal/base/http.h"
#include "tests/cli/internal/client/http_calls.h"

namespace kovra::client {
namespace {

using testing::newTestClient;

// Covers the four ways modelsHTTPError fills an APIError. The status picks the code (429 to
// RESOURCE_EXHAUSTED, 504 to DEADLINE_EXCEEDED). The reason header, when present, sets Reason and
// the models domain. The body's error.message and error.code set Message and Metadata.
TEST(ModelsHTTPError, ReasonHeaderCodeAndMessage) {
  HttpHeaders withReason;
  // The spaces on both sides check that the header value is trimmed before it becomes Reason.
  withReason.add("X-Kovra-Error-Reason", "  SPEND_LIMIT_REACHED ");
  auto a = modelsHTTPError(429, withReason, R"({"error":{"message":"Slow down.","code":"rate_limited"}})");
  EXPECT_EQ(a->Code, codes::RESOURCE_EXHAUSTED);
  EXPECT_EQ(a->Reason, "SPEND_LIMIT_REACHED");
  EXPECT_EQ(a->Domain, modelsErrorDomain);
  EXPECT_EQ(a->Message, "Slow down.");
  EXPECT_EQ(a->Metadata, (std::map<std::string, std::string>{{"code", "rate_limited"}}));

  HttpHeaders none;
  a = modelsHTTPError(429, none, R"({"error":{"message":"Slow down.","code":"rate_limited"}})");
  // Without the reason header, Reason falls back to the code's name and Domain stays empty.
  EXPECT_EQ(a->Reason, "RESOURCE_EXHAUSTED");
  EXPECT_EQ(a->Domain, "");

  // A body padded with blanks and lacking error.message gives the trimmed body as Message, while
  // error.code still reaches Metadata.
  a = modelsHTTPError(429, none, R"( {"error":{"code":"rate_limited"}} )");
  EXPECT_EQ(a->Message, R"({"error":{"code":"rate_limited"}})");
  EXPECT_EQ(a->Metadata.at("code"), "rate_limited");

  // An empty body leaves only the status, so the message is "HTTP " followed by the number.
  a = modelsHTTPError(504, none, "");
  EXPECT_EQ(a->Code, codes::DEADLINE_EXCEEDED);
  EXPECT_EQ(a->Message, "HTTP 504");
}

// A bare id gains "projects/", while a name that already holds slashes is kept as given.
TEST(ProjectName, PutsProjectsInFrontOfABareId) {
  EXPECT_EQ(ProjectName("p1"), "projects/p1");
  EXPECT_EQ(ProjectName("organizations/o/projects/p1"), "organizations/o/projects/p1");
}

class Gateway : public ::testing::Test {
 protected:
  // One recorded request, with the query split off the target. accept only notes whether the
  // header was present.
  struct Seen {
    std::string path, query, authorization, project;
    bool accept = false;
  };
  void SetUp() override {
    // The pattern catches every GET under /gw/v1/, so each call's path shows up in seen whatever
    // it is.
    server.server.Get(R"(/gw/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on the server's threads while the test reads seen on its own, so each
        // push is taken under mu.
        std::lock_guard lock(mu);
        std::string target = req.target;
        // With no '?' in the target, npos makes substr keep the whole path and the query stays
        // empty.
        size_t q = target.find('?');
        seen.push_back({target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1),
                        req.get_header_value("Authorization"), req.get_header_value("X-Kovra-Project"),
                        req.has_header("Accept")});
      }
      // failures counts down once per request, so failures = 1 makes only the first request get a
      // 502. It is atomic because the handler thread changes it.
      if (failures > 0) {
        failures--;
        res.status = 502;
        return;
      }
      res.set_content(answer, "application/json");
    });
    server.start();
  }
  ::kovra::testing::LoopbackServer server;
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<int> failures{0};
  std::string answer;
};

// failures = 1 makes the first request fail with 502, so two requests prove that ListModels
// retried it. The base "/gw//" ends in doubled slashes and still yields "/gw/v1/models".
TEST_F(Gateway, ListModelsSendsTheKeyAndProjectAndRetries502) {
  answer = R"({"object":"list","data":[{"id":"m1","object":"model","created":1767323045,"owned_by":"acme","x":1}]})";
  failures = 1;
  auto t = newTestClient("", server.url("/gw//"));
  ModelListResponse r;
  ASSERT_EQ(ListModels(*t.client, Context::background(), r), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/gw/v1/models");
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[1].authorization, "Bearer ab_testkey");
  EXPECT_EQ(seen[1].project, "projects/p1");
  // ListModels sends no Accept header at all.
  EXPECT_FALSE(seen[1].accept);
  ASSERT_EQ(r.Data.size(), 1u);
  EXPECT_EQ(r.Data[0].Created, 1767323045);
  // The unknown field "x" in the answer is dropped on the way back out, so only the known model
  // fields are re-encoded.
  EXPECT_EQ(modelListJSON(r).dump(),
            R"({"object":"list","data":[{"id":"m1","object":"model","created":1767323045,"owned_by":"acme"}]})");
}

// Query parameters go out sorted by name, with their slashes percent-encoded as %2F. The start
// time is written in UTC to whole seconds, so the 900 ms in start is dropped.
TEST_F(Gateway, ListGenerationsSendsTheSortedQueryInUTC) {
  answer = R"({"object":"list","data":[{"id":"g1","usage":{"b":1,"a":2},"reservation":null,"provider_loss_micros":3,
    "workload":{"kind":"agent"},"body":{"status":"stored","request":{"z":[1]}}}]})";
  auto t = newTestClient("", server.url("/gw"));
  GenerationListResponse r;
  TimePoint start{std::chrono::seconds(1767323045) + std::chrono::milliseconds(900)};
  // end is nullopt, so no end time parameter goes out. The limit of 10 and include_body true
  // appear as limit=10 and include_body=true.
  ASSERT_EQ(ListGenerations(*t.client, Context::background(), "organizations/o1", "projects/p1", start, std::nullopt,
                            10, true, r),
            nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/gw/v1/generations");
  EXPECT_EQ(seen[0].query,
            "include_body=true&limit=10&organization=organizations%2Fo1&project=projects%2Fp1&start_time=2026-01-02T03%"
            "3A04%3A05Z");
  ASSERT_EQ(r.Data.size(), 1u);
  // generationJSON writes every known field, using null or empty values for those the answer
  // lacked. usage comes back in key order ("b","a" becomes "a","b"), and body is kept as received.
  EXPECT_EQ(generationJSON(r.Data[0]).dump(),
            R"({"object":"","id":"g1","request_id":"","organization":null,"project":null,"billing_account":null,)"
            R"("model":null,"presentation":null,"served_from_cache":false,"status":"","usage":{"a":2,"b":1},)"
            R"("reservation":null,"provider_reported_cost_micros":null,"catalog_list_cost_micros":null,)"
            R"("internal_cost_micros":null,"customer_effective_cost_micros":null,"prompt_cache_savings_micros":null,)"
            R"("response_cache_savings_micros":null,"billing_mode":null,"provider_loss_micros":3,"create_time":"",)"
            R"("workload":{"principal":null,"kind":"agent","instance":null,"instance_uid":null},)"
            R"("body":{"status":"stored","request":{"z":[1]}}})");
}

// The id " generations/g 1 " is trimmed and loses its prefix, and the space inside is sent as %20.
// include_body false adds no query.
TEST_F(Gateway, GetGenerationCutsThePrefixAndRefusesAnEmptyId) {
  answer = R"({"id":"g 1"})";
  auto t = newTestClient("", server.url("/gw"));
  Generation g;
  ASSERT_EQ(GetGeneration(*t.client, Context::background(), " generations/g 1 ", false, g), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/gw/v1/generations/g%201");
  EXPECT_EQ(seen[0].query, "");
  // A bare prefix, blanks or nothing all leave no id, so each fails with INVALID_ARGUMENT before
  // any request goes out.
  for (const char* empty : {"generations/", "  ", ""}) {
    error err = GetGeneration(*t.client, Context::background(), empty, true, g);
    auto* a = dynamic_cast<const APIError*>(err.get());
    ASSERT_NE(a, nullptr) << empty;
    EXPECT_EQ(a->Code, codes::INVALID_ARGUMENT);
    EXPECT_EQ(a->Message, "generation id is required");
  }
  EXPECT_EQ(seen.size(), 1u) << "no request for an empty id";

  // usage as an array does not fit a generation, so the decode fails with the call's own message
  // prefix.
  answer = R"({"id":"g1","usage":[1]})";
  error err = GetGeneration(*t.client, Context::background(), "g1", true, g);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message().rfind("cannot decode generation response: ", 0), 0u) << err->message();
  // include_body true is the only parameter this call sends.
  EXPECT_EQ(seen.back().query, "include_body=true");
}

// A number past a double's range is bad JSON like any other: each call's
// usual decode error, never an exception. Numbers the reader can hold are
// read or refused by kind as before.
TEST_F(Gateway, NumbersPastADoublesRangeAreBadJSON) {
  auto t = newTestClient("", server.url("/gw"));
  auto listModels = [&] {
    ModelListResponse r;
    return ListModels(*t.client, Context::background(), r);
  };
  auto listGenerations = [&] {
    GenerationListResponse r;
    return ListGenerations(*t.client, Context::background(), "", "projects/p1", std::nullopt, std::nullopt, 0, false,
                           r);
  };
  auto getGeneration = [&] {
    Generation g;
    return GetGeneration(*t.client, Context::background(), "g1", false, g);
  };
  // One call under test: how to run it, the JSON leading up to the bad number, and the message
  // prefix its decode error must have.
  struct Call {
    std::function<error()> run;
    std::string answerPrefix;
    const char* decodeError;
  };
  // Each prefix stops just where a number goes, so the number tested becomes the last value of the
  // answer.
  const std::vector<Call> calls = {
      {listModels, R"({"data":[{"id":"m1","created":)", "cannot decode models response: "},
      {listGenerations, R"({"data":[{"id":"g1","usage":{"tokens":)", "cannot decode generations response: "},
      {getGeneration, R"({"id":"g1","provider_loss_micros":)", "cannot decode generation response: "},
  };
  for (const auto& call : calls) {
    // Four numbers beyond a double's range, among them a 401-digit integer.
    for (const std::string& number :
         std::vector<std::string>{"1e999", "-1e999", "1" + std::string(400, '0'), "-1.5e+400"}) {
      SCOPED_TRACE(call.answerPrefix + number);
      // A prefix holding '[' is inside an array inside the outer object and needs "}]}" to close.
      // The other needs only "}".
      answer = call.answerPrefix + number + (call.answerPrefix.find('[') != std::string::npos ? "}]}" : "}");
      error err;
      EXPECT_NO_THROW(err = call.run());
      ASSERT_NE(err, nullptr);
      // The message must begin with the call's decode prefix followed by the JSON parse report
      // that names a byte offset.
      EXPECT_EQ(err->message().rfind(std::string(call.decodeError) + "the answer is not JSON (at byte ", 0), 0u)
          << err->message();
    }
  }
  // In range: a tiny number reads as zero where any value goes, and a huge
  // integer is refused as not an integer.
  answer = R"({"data":[{"id":"g1","usage":{"tokens":1e-999}}]})";
  EXPECT_EQ(listGenerations(), nullptr);
  // This 23-digit integer fits a double but not an integer field, so the error names
  // provider_loss_micros.
  answer = R"({"id":"g1","provider_loss_micros":99999999999999999999999})";
  error err = getGeneration();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("\"provider_loss_micros\""), std::string::npos) << err->message();
}

// The Gateway tests reach their loopback server over plain http, but here a plain http host
// elsewhere is refused. The message names the host and the two settings that take an https
// address.
TEST(GatewayPlaintext, TheKeyNeverGoesToAPlainHttpHostOffThisComputer) {
  auto t = newTestClient("", "http://127.0.0.1:1");
  t.client->ModelsEndpoint = "http://models.example.com";
  ModelListResponse r;
  error err = ListModels(*t.client, Context::background(), r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(),
            "The models endpoint is plain http on models.example.com, which would send your credential unencrypted: "
            "set endpoints.models (or KOVRA_MODELS_ENDPOINT) to an https address.");
}

}  // namespace
}  // namespace kovra::client
