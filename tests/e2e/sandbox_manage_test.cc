// sandbox list, update, stop, start and delete through the real binary
// against the fake platform: the requests on the wire, the views and notes,
// and the failures.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include <regex>
#include <sstream>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

// Full gRPC method names as the fake logs them; the tests use them to count and parse requests.
constexpr const char* listMethod = "/kovra.sandbox.v1.SandboxService/ListSandboxes";
constexpr const char* getMethod = "/kovra.sandbox.v1.SandboxService/GetSandbox";
constexpr const char* updateMethod = "/kovra.sandbox.v1.SandboxService/UpdateSandbox";
constexpr const char* stopMethod = "/kovra.sandbox.v1.SandboxService/StopSandbox";
constexpr const char* startMethod = "/kovra.sandbox.v1.SandboxService/StartSandbox";
constexpr const char* deleteMethod = "/kovra.sandbox.v1.SandboxService/DeleteSandbox";
// The number of WaitOperation calls shows whether the binary waited on an operation.
constexpr const char* waitMethod = "/google.longrunning.Operations/WaitOperation";
const std::string project = "organizations/acme/projects/p1";
const std::string sandboxes = project + "/sandboxes/";
// Matches a lowercase version-4 UUID, which is the shape of request ids the binary generates.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Whether a text view has the row key = value (the key padded to its column).
bool hasRow(const std::string& view, const std::string& key, const std::string& value) {
  // A row matches when the key is followed by at least two padding spaces and the rest, after the
  // padding, equals value exactly. For example, key "labels" matches "labels    a=b".
  std::istringstream lines(view);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + "  ")) continue;
    // Padding runs from the end of the key. A row of only spaces after the key yields npos and no
    // match.
    size_t at = line.find_first_not_of(' ', key.size());
    if (at != std::string::npos && line.substr(at) == value) return true;
  }
  return false;
}

// Unlike SandboxFork, this fixture seeds nothing on its own; each test stores the sandboxes it
// needs.
class SandboxManage : public sandboxFixture {
 protected:
  // Seeds a sandbox created at the given second of 2026-01-01.
  void seed(const std::string& id, int second, const std::string& owner = "", const std::string& etag = "e1") {
    // Seeded sandboxes are running, use their id as hostname, and are unowned unless an owner name
    // is given.
    sv1::Sandbox s;
    s.set_name(sandboxes + id);
    s.set_hostname(id);
    s.set_state(sv1::SANDBOX_STATE_RUNNING);
    s.set_owner(owner);
    s.set_etag(etag);
    *s.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767225600 + second);
    service->Put(s);
  }

  // The update mask's paths, in the order sent.
  std::vector<std::string> paths(const sv1::UpdateSandboxRequest& req) {
    return {req.update_mask().paths().begin(), req.update_mask().paths().end()};
  }
};

// --- list ---

TEST_F(SandboxManage, ListHidesOwnedSandboxesAndCountsThem) {
  seed("old", 1);
  seed("new", 2);
  // inst is owned by a service instance, so a plain list hides it.
  seed("inst", 3, project + "/services/web/instances/i1");
  auto r = h.Run({"sandbox", "list"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Newest first, and no OWNER column while owned sandboxes are hidden.
  EXPECT_EQ(r.out,
            "ID   STATE    CREATED\n"
            "new  RUNNING  2026-01-01T00:00:02Z\n"
            "old  RUNNING  2026-01-01T00:00:01Z\n");
  // The hidden count goes to stderr, in the singular for one.
  EXPECT_EQ(r.err, "1 sandbox owned by an agent, a service or a job is hidden; pass --include-owned\n");

  // Two list calls: the listing itself, then the count of the hidden ones.
  auto reqs = sent<sv1::ListSandboxesRequest>(listMethod);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].parent(), project);
  // The listing is limited to unowned sandboxes. A page size of 0 leaves the size to the service.
  EXPECT_EQ(reqs[0].filter(), "owner = \"\"");
  EXPECT_EQ(reqs[0].page_size(), 0);
  // The count of the hidden ones: one page of the largest size, no order.
  EXPECT_EQ(reqs[1].parent(), project);
  EXPECT_EQ(reqs[1].filter(), "owner != \"\"");
  // The count asks for a single page of 200, the largest size.
  EXPECT_EQ(reqs[1].page_size(), 200);
  EXPECT_EQ(reqs[1].page_token(), "");
  EXPECT_EQ(reqs[1].order_by(), "");
}

TEST_F(SandboxManage, ListSendsTheFilterOrderAndPageAndNotesTheNextPageFirst) {
  seed("a", 1);
  seed("b", 2);
  seed("o1", 3, project + "/agents/ag/sessions/s1");
  seed("o2", 4, project + "/jobs/j/runs/r1");
  // Page token "0" and page size 1 are passed through to the service unchanged.
  auto r = h.Run(
      {"sandbox", "list", "--filter", "state = RUNNING", "--order-by", "name", "--page-size", "1", "--page-token", "0"},
      opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The fake answers with one row, b, plus a next-page token "1".
  EXPECT_EQ(r.out, "ID  STATE    CREATED\nb   RUNNING  2026-01-01T00:00:02Z\n");
  // The next-page note comes first, then the hidden count. The count covers o1 and o2, so the note
  // is plural.
  EXPECT_EQ(r.err,
            "More on the next page: --page-token 1 (or --all for every page)\n"
            "2 sandboxes owned by agents, services, workers or jobs are hidden; pass --include-owned\n");
  auto reqs = sent<sv1::ListSandboxesRequest>(listMethod);
  ASSERT_EQ(reqs.size(), 2u);
  // The user's filter is joined after the owner clause with AND.
  EXPECT_EQ(reqs[0].filter(), "owner = \"\" AND state = RUNNING");
  EXPECT_EQ(reqs[0].order_by(), "name");
  EXPECT_EQ(reqs[0].page_size(), 1);
  EXPECT_EQ(reqs[0].page_token(), "0");
  // The count repeats the user's filter with the owner clause inverted, so it counts only what
  // this listing hid.
  EXPECT_EQ(reqs[1].filter(), "owner != \"\" AND state = RUNNING");
}

TEST_F(SandboxManage, ListShowsOwnersWhenAskedOrWhenTheFilterNamesThem) {
  seed("a", 1);
  seed("inst", 2, project + "/services/web/instances/i1");
  // owners means the listing shows an OWNER column, sends the filter unchanged, and makes no count
  // call.
  struct Case {
    std::vector<std::string> flags;
    std::string filterSent;
    bool owners;
  } cases[] = {
      {{"--include-owned"}, "", true},
      {{"--filter", "owner = \"services/web\""}, "owner = \"services/web\"", true},
      {{"--filter", "state = RUNNING AND (owner:x)"}, "state = RUNNING AND (owner:x)", true},
      {{"--include-owned", "--filter", "labels.owner = \"x\""}, "labels.owner = \"x\"", true},
      // A dotted owner or one inside a string names no owner.
      {{"--filter", "labels.owner = \"x\""}, "owner = \"\" AND labels.owner = \"x\"", false},
      {{"--filter", "name = \"owner = 1\""}, "owner = \"\" AND name = \"owner = 1\"", false},
  };
  // The log is cleared per case, so reqs holds only this run's list calls.
  for (const auto& c : cases) {
    h.log().Clear();
    std::vector<std::string> args = {"sandbox", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = h.Run(args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = sent<sv1::ListSandboxesRequest>(listMethod);
    ASSERT_FALSE(reqs.empty());
    // A filter that names a bare owner field, anywhere and with any operator, is sent as given. So
    // is any filter with --include-owned.
    EXPECT_EQ(reqs[0].filter(), c.filterSent);
    if (c.owners) {
      EXPECT_EQ(reqs.size(), 1u) << c.filterSent;  // nothing hidden, nothing to count
      EXPECT_EQ(r.out,
                "ID    STATE    CREATED               OWNER\n"
                "inst  RUNNING  2026-01-01T00:00:02Z  services/web/instances/i1\n"
                "a     RUNNING  2026-01-01T00:00:01Z  \n");
      EXPECT_EQ(r.err, "");
    } else {
      // Otherwise the owner clause is prepended, and a second call counts the hidden ones.
      EXPECT_EQ(reqs.size(), 2u);
      EXPECT_TRUE(r.out.starts_with("ID  STATE    CREATED\n")) << r.out;
    }
  }
}

TEST_F(SandboxManage, ListAllFetchesEveryPage) {
  seed("a", 1);
  seed("b", 2);
  seed("c", 3);
  // With --all and page size 1, three sandboxes take three calls: the page tokens are "", "1" and
  // "2".
  auto r = h.Run({"sandbox", "list", "--all", "--page-size", "1", "--include-owned"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  STATE    CREATED               OWNER\n"
            "c   RUNNING  2026-01-01T00:00:03Z  \n"
            "b   RUNNING  2026-01-01T00:00:02Z  \n"
            "a   RUNNING  2026-01-01T00:00:01Z  \n");
  EXPECT_EQ(r.err, "");
  auto reqs = sent<sv1::ListSandboxesRequest>(listMethod);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].page_token(), "1");
  EXPECT_EQ(reqs[2].page_token(), "2");

  // JSON: one answer with every page, no count of hidden ones, no notes.
  h.log().Clear();
  // inst is owned, so without --include-owned it stays out of the JSON. JSON makes no count call,
  // so three unowned sandboxes at page size 2 take exactly two calls.
  seed("inst", 4, project + "/services/web/instances/i1");
  r = h.Run({"sandbox", "list", "--all", "--page-size", "2", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"sandboxes\": [\n    {\n      \"name\": \"" + sandboxes + "c\",")) << r.out;
  EXPECT_NE(r.out.find("\"name\": \"" + sandboxes + "a\""), std::string::npos);
  EXPECT_EQ(r.out.find("inst"), std::string::npos);
  // The merged answer of every page carries no page token.
  EXPECT_EQ(r.out.find("nextPageToken"), std::string::npos);
  EXPECT_EQ(h.log().Count(listMethod), 2u);

  // One page in JSON keeps its token instead of a note.
  h.log().Clear();
  r = h.Run({"sandbox", "list", "--page-size", "1", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A single JSON page puts the token in the body instead of printing a note on stderr.
  EXPECT_TRUE(r.out.ends_with("  \"nextPageToken\": \"1\"\n}\n")) << r.out;
  EXPECT_EQ(h.log().Count(listMethod), 1u);
}

TEST_F(SandboxManage, ListHiddenCountNotes) {
  sv1::ListSandboxesResponse many;
  // Two hundred owned names and a next token mean the page is full and more exist.
  for (int i = 0; i < 200; i++) many.add_sandboxes()->set_name(sandboxes + "o" + std::to_string(i));
  many.set_next_page_token("200");
  // The fake answers list calls with exactly this filter with the scripted page. The listing
  // itself is empty, so only the header is printed.
  service->ScriptList("owner != \"\"", many);
  auto r = h.Run({"sandbox", "list"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID  STATE  CREATED\n");
  // The next token turns the count into "More than 200".
  EXPECT_EQ(r.err,
            "More than 200 sandboxes owned by agents, services, workers or jobs are hidden; pass --include-owned\n");

  // A count that fails costs only the note.
  service->SetHook([](const std::string& method, const google::protobuf::Message& m) {
    // Every list call except the main listing, which is the count, fails with INTERNAL. The run
    // still exits 0, with no note.
    if (method == "ListSandboxes" && static_cast<const sv1::ListSandboxesRequest&>(m).filter() != "owner = \"\"")
      return grpc::Status(grpc::StatusCode::INTERNAL, "counting broke");
    return grpc::Status::OK;
  });
  r = h.Run({"sandbox", "list"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID  STATE  CREATED\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SandboxManage, ListFailures) {
  // A positional argument is a usage error: exit status 2 and no call.
  auto r = h.Run({"sandbox", "list", "extra"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: \"kovra sandbox list\" takes no argument, got \"extra\"");
  EXPECT_EQ(h.log().Count(listMethod), 0u);

  // Code 7 is PERMISSION_DENIED. The error shows the service's message first, then the code name.
  h.fake().Script(listMethod, fake::Scripted::Fail(7, "not allowed here"));
  r = h.Run({"sandbox", "list"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not allowed here\n")) << r.err;
  EXPECT_NE(r.err.find("PERMISSION_DENIED"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// --- update ---

TEST_F(SandboxManage, UpdateSendsMasksInTheFixedOrderWithoutReading) {
  seed("s1", 1);
  // The flags are given in an order unlike the mask's, to show that the mask order is fixed.
  auto r = h.Run({"sandbox", "update", "s1", "--timeout", "2h", "--egress", "deny-all", "--clear-stopped-retention",
                  "--label", "a=b", "--clear-env", "--all-ports=false", "--request-id", "u1"},
                 opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name ")) << r.out;
  EXPECT_TRUE(hasRow(r.out, "name", sandboxes + "s1")) << r.out;
  EXPECT_TRUE(hasRow(r.out, "labels", "a=b")) << r.out;
  // None of these flags merges with current values, so the sandbox is not read first.
  EXPECT_EQ(h.log().Count(getMethod), 0u);

  auto reqs = sent<sv1::UpdateSandboxRequest>(updateMethod);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  // Flag order does not matter: labels, env, network, lifecycle.
  EXPECT_EQ(paths(req), (std::vector<std::string>{"labels", "env", "network.all_ports", "network.egress",
                                                  "lifecycle.timeout", "lifecycle.stopped_retention"}));
  EXPECT_EQ(req.request_id(), "u1");
  const auto& s = req.sandbox();
  EXPECT_EQ(s.name(), sandboxes + "s1");
  // Nothing was read and no --etag was given, so the update applies unconditionally.
  EXPECT_EQ(s.etag(), "");  // nothing read, no --etag
  EXPECT_EQ(s.labels().size(), 1u);
  // --clear-env sends an empty map under the "env" path, which clears the variables.
  EXPECT_TRUE(s.env().empty());
  // --all-ports=false is an explicit value, so it still adds network.all_ports.
  EXPECT_FALSE(s.network().all_ports());
  EXPECT_EQ(s.network().egress().mode(), sv1::EGRESS_MODE_DENY_ALL);
  EXPECT_EQ(s.lifecycle().timeout().duration().seconds(), 7200);
  // --clear-stopped-retention sends the path with the field unset.
  EXPECT_FALSE(s.lifecycle().has_stopped_retention());

  // Only the flags given put their paths in: --egress alone leaves out
  // network.all_ports although the network message is sent.
  h.log().Clear();
  // The access value is accepted in upper case too.
  r = h.Run({"sandbox", "update", "s1", "--all-ports-access", "PUBLIC", "--integration", "github=ci repo:read"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  reqs = sent<sv1::UpdateSandboxRequest>(updateMethod);
  ASSERT_EQ(reqs.size(), 1u);
  // integrations come before network in the fixed order, and all_ports_access is its own path.
  EXPECT_EQ(paths(reqs[0]), (std::vector<std::string>{"integrations", "network.all_ports_access"}));
  EXPECT_EQ(reqs[0].sandbox().network().all_ports_access(), sv1::PORT_ACCESS_PUBLIC);
  // Without --request-id a UUID is generated for the update as well.
  EXPECT_TRUE(std::regex_match(reqs[0].request_id(), uuid)) << reqs[0].request_id();
}

TEST_F(SandboxManage, UpdateMergesTheEnvironmentAndSecretsItRead) {
  // The stored sandbox has etag e7, three variables and three secrets: two env secrets with
  // resolved versions and one file secret.
  sv1::Sandbox s;
  s.set_name(sandboxes + "s1");
  s.set_etag("e7");
  (*s.mutable_env())["A"] = "1";
  (*s.mutable_env())["B"] = "2";
  (*s.mutable_env())["KEEP"] = "k";
  auto* db = s.add_secrets();
  db->set_env("DB");
  db->set_secret(project + "/secrets/db");
  db->set_version(project + "/secrets/db/versions/4");
  auto* tls = s.add_secrets();
  tls->set_path("tls.pem");
  tls->set_secret(project + "/secrets/cert");
  auto* key = s.add_secrets();
  key->set_env("KEY");
  key->set_secret(project + "/secrets/key");
  key->set_version(project + "/secrets/key/versions/2");
  service->Put(s);

  // A clear switch set to false clears nothing: the update still merges.
  auto r = h.Run({"sandbox", "update", "s1", "--env", "A=9", "--env", "C=3", "--unset-env", "B", "--secret-file",
                  "tls.pem=cert2@3", "--unset-secret", "KEY", "--clear-env=false", "--clear-secrets=false"},
                 opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // --env, --unset-env, --secret-file and --unset-secret merge with current values, so the sandbox
  // is read once first.
  EXPECT_EQ(h.log().Count(getMethod), 1u);
  auto reqs = sent<sv1::UpdateSandboxRequest>(updateMethod);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& sentBox = reqs[0].sandbox();
  EXPECT_EQ(paths(reqs[0]), (std::vector<std::string>{"env", "secrets"}));
  EXPECT_EQ(sentBox.etag(), "e7");  // the etag it was read at
  std::map<std::string, std::string> env(sentBox.env().begin(), sentBox.env().end());
  // A is overwritten, C is added, B is removed, and KEEP is kept.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "9"}, {"C", "3"}, {"KEEP", "k"}}));
  // Kept references lose their resolved version; the replaced one moves last.
  ASSERT_EQ(sentBox.secrets_size(), 2);
  EXPECT_EQ(sentBox.secrets(0).env(), "DB");
  EXPECT_EQ(sentBox.secrets(0).version(), "");
  EXPECT_EQ(sentBox.secrets(1).path(), "tls.pem");
  // "cert2@3" becomes the relative secret "cert2/versions/3". KEY is dropped by --unset-secret,
  // leaving two secrets.
  EXPECT_EQ(sentBox.secrets(1).secret(), "cert2/versions/3");

  // A given --etag is sent instead of the read one; the refusal comes back as
  // the service's error, without a hint to repeat.
  h.log().Clear();
  // e0 does not match the stored e7, so the fake refuses the update with ABORTED and reason
  // ETAG_MISMATCH.
  r = h.Run({"sandbox", "update", "s1", "--env", "A=1", "--etag", "e0", "--request-id", "u9"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the sandbox changed meanwhile\n")) << r.err;
  EXPECT_NE(r.err.find("ETAG_MISMATCH"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ABORTED"), std::string::npos) << r.err;
  // The refusal is definite, so there is nothing to repeat and no hint is given.
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;
  reqs = sent<sv1::UpdateSandboxRequest>(updateMethod);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sandbox().etag(), "e0");
}

TEST_F(SandboxManage, UpdateWithAnUnknownOutcomeIsTheServiceErrorUnchanged) {
  seed("s1", 1);
  // A 50 ms RetryInfo keeps the retries short.
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_nanos(50000000);
  // Code 14 is UNAVAILABLE. The binary retries, making three update calls in all, as counted
  // below.
  h.fake().Script(updateMethod, fake::Scripted::Fail(14, "down", 3).With(retry));
  auto r = h.Run({"sandbox", "update", "s1", "--clear-labels", "--request-id", "u2"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: down\n")) << r.err;
  // Unlike stop, update reports the last error unchanged, with no repeat hint, even when given a
  // --request-id.
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(updateMethod), 3u);
}

TEST_F(SandboxManage, UpdateUsageErrorsMakeNoCall) {
  // Cases: no write flag at all lists every write flag; clear switches set to false count as not
  // given; conflicting flags are named; and malformed values are quoted back.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{},
       "Error: \"kovra sandbox update\" writes at least one of --label, --clear-labels, --env, --unset-env, "
       "--clear-env, --secret, --secret-file, --unset-secret, --clear-secrets, --integration, --clear-integrations, "
       "--all-ports, --all-ports-access, --egress, --egress-allow, --timeout, --clear-timeout, --idle-timeout, "
       "--clear-idle-timeout, --stopped-retention and --clear-stopped-retention\n"},
      {{"--clear-labels=false", "--clear-env=false", "--clear-secrets=false", "--clear-integrations=false"},
       "Error: \"kovra sandbox update\" writes at least one of "},
      {{"--label", "a=1", "--clear-labels"}, "Error: --label and --clear-labels exclude each other\n"},
      {{"--integration", "github", "--clear-integrations"},
       "Error: --integration and --clear-integrations exclude each other\n"},
      {{"--env", "A=1", "--unset-env", "A"}, "Error: --env and --unset-env both name A\n"},
      {{"--unset-secret", "A=x"}, "Error: --unset-secret takes a secret's variable NAME or file path, not \"A=x\"\n"},
      {{"--all-ports-access", "open"}, "Error: --all-ports-access takes private, public, not \"open\"\n"},
      {{"--label", "=x"}, "Error: --label takes key=value, not \"=x\"\n"},
      {{"--timeout-action", "stop"}, "Error: --timeout-action goes with --timeout"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sandbox", "update", "s1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = h.Run(args, opts);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // No case reached the service.
  EXPECT_TRUE(h.log().Calls().empty());
}

// --- stop, start, delete ---

TEST_F(SandboxManage, StopWaitsAndPrintsTheSandbox) {
  seed("s1", 1);
  // The stop's operation starts pending. With after_calls at 1, a single WaitOperation call finds
  // it done, as the count below checks.
  fake::OperationPlan pending;
  pending.pending = true;
  pending.after_calls = 1;
  service->PlanOperations("StopSandbox", pending);
  auto r = h.Run({"sandbox", "stop", "s1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasRow(r.out, "name", sandboxes + "s1")) << r.out;
  // The printed view is the sandbox as the finished operation left it: STOPPED with reason
  // STOP_REQUESTED.
  EXPECT_TRUE(hasRow(r.out, "state", "STOPPED")) << r.out;
  EXPECT_TRUE(hasRow(r.out, "reason", "STOP_REQUESTED")) << r.out;
  EXPECT_EQ(h.log().Count(waitMethod), 1u);
  auto reqs = sent<sv1::StopSandboxRequest>(stopMethod);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].name(), sandboxes + "s1");
  // No --etag, so the stop is unconditional.
  EXPECT_EQ(reqs[0].etag(), "");
  EXPECT_TRUE(std::regex_match(reqs[0].request_id(), uuid)) << reqs[0].request_id();

  // JSON: the sandbox as proto JSON.
  r = h.Run({"sandbox", "stop", sandboxes + "s1", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"name\": \"" + sandboxes + "s1\",\n")) << r.out;
}

TEST_F(SandboxManage, StartWithoutWaitingPrintsTheOperation) {
  seed("s1", 1, "", "e9");
  fake::OperationPlan pending;
  pending.pending = true;
  // Pending with no after_calls, and with --wait 0 the binary prints the operation instead of
  // waiting.
  service->PlanOperations("StartSandbox", pending);
  auto r = h.Run({"sandbox", "start", "s1", "--etag", "e9", "--request-id", "r5", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // This is the fake's first operation in this test.
  std::string op = project + "/operations/op-1";
  EXPECT_TRUE(
      r.out.starts_with("name       " + op + "\ndone       false\nverb       start\ntarget     " + sandboxes + "s1\n"))
      << r.out;
  // The view ends with the command that waits on it.
  EXPECT_TRUE(r.out.ends_with("wait with  kovra operation wait " + op + "\n")) << r.out;
  EXPECT_EQ(h.log().Count(waitMethod), 0u);
  auto reqs = sent<sv1::StartSandboxRequest>(startMethod);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].etag(), "e9");
  EXPECT_EQ(reqs[0].request_id(), "r5");
}

TEST_F(SandboxManage, StopOfASandboxDeletedMeanwhileNamesTheResolvedName) {
  seed("s1", 1);
  fake::OperationPlan gone;
  google::protobuf::Empty empty;
  // The operation completes with an Empty response and no target sandbox, which is the case of a
  // sandbox deleted in the meantime.
  gone.response.emplace();
  gone.response->PackFrom(empty);
  gone.no_target = true;
  service->PlanOperations("StopSandbox", gone);
  auto r = h.Run({"sandbox", "stop", "s1"}, opts);
  EXPECT_EQ(r.status, 1);
  // The error names both the operation and the full name that "s1" resolved to.
  EXPECT_TRUE(r.err.starts_with("Error: The operation " + project + "/operations/op-1 completed, but the sandbox " +
                                sandboxes + "s1 no longer exists: it was deleted.\n"))
      << r.err;
}

TEST_F(SandboxManage, DeletePrintsTheDeletedName) {
  seed("s1", 1);
  seed("s2", 2);
  seed("s3", 3);
  auto r = h.Run({"sandbox", "delete", "s1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The text answer is the full name after a "deleted" key.
  EXPECT_EQ(r.out, "deleted  " + sandboxes + "s1\n");
  // The sandbox is really gone from the fake.
  EXPECT_FALSE(service->Find(sandboxes + "s1").has_value());

  r = h.Run({"sandbox", "delete", "s2", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON answer holds only the name.
  EXPECT_EQ(r.out, "{\n  \"name\": \"" + sandboxes + "s2\"\n}\n");

  // --wait 0: an operation already done is still finished; a pending one is
  // printed.
  r = h.Run({"sandbox", "delete", "s3", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The fake finishes deletes at once, so --wait 0 still prints the deleted name.
  EXPECT_EQ(r.out, "deleted  " + sandboxes + "s3\n");

  seed("s4", 4);
  fake::OperationPlan pending;
  pending.pending = true;
  service->PlanOperations("DeleteSandbox", pending);
  r = h.Run({"sandbox", "delete", "s4", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // op-4 is the fourth delete operation in this test.
  EXPECT_TRUE(r.out.starts_with("name       " + project + "/operations/op-4\ndone       false\nverb       delete\n"))
      << r.out;
  auto reqs = sent<sv1::DeleteSandboxRequest>(deleteMethod);
  // Four delete requests across the four runs, the last for s4.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].name(), sandboxes + "s4");
}

TEST_F(SandboxManage, StateChangeFailures) {
  seed("s1", 1);
  // Usage errors make no call.
  for (const char* verb : {"stop", "start", "delete"}) {
    // The = form keeps -1s from being read as a flag. Each verb rejects the negative wait.
    auto r = h.Run({"sandbox", verb, "s1", "--wait=-1s"}, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: --wait takes a duration of 0 or more, not -1s");
    // A missing sandbox argument is also a usage error.
    r = h.Run({"sandbox", verb}, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(std::string("Error: \"kovra sandbox ") + verb + "\" takes 1 argument(s), got 0\n"))
        << r.err;
  }
  // None of the six runs made a call.
  EXPECT_TRUE(h.log().Calls().empty());

  // No answer after every retry: the outcome is unknown, so the command
  // tells how to repeat it safely.
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_nanos(50000000);
  // Code 14 is UNAVAILABLE for three calls, with a short retry delay, so every retry is used up
  // with no answer.
  h.fake().Script(stopMethod, fake::Scripted::Fail(14, "down", 3).With(retry));
  auto r = h.Run({"sandbox", "stop", "s1", "--request-id", "r7"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: The call got no answer: down. The service may have accepted it. Repeat the "
                        "command with --request-id r7, which answers from the first result instead of "
                        "starting another.\n"))
      << r.err;
  // Three stop calls: the first attempt and its retries.
  EXPECT_EQ(h.log().Count(stopMethod), 3u);

  // A definite refusal is the service's error, in JSON too.
  r = h.Run({"sandbox", "delete", "missing", "-o", "json"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"code\": \"NOT_FOUND\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"reason\": \"RESOURCE_NOT_FOUND\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("requestId"), std::string::npos) << r.err;
}

// --- get ---

TEST_F(SandboxManage, GetEscapesTheControlCharactersOfWhatTheServiceAnswered) {
  sv1::Sandbox s;
  s.set_name(sandboxes + "odd");
  // A hostname that would set the window title and clear the screen, a label
  // that would print a false row, and a C1 control.
  s.set_hostname("\x1b]0;owned\x07h\x1b[2J");
  (*s.mutable_labels())["team"] = "a\r\nstate  DELETED";
  // The message mixes a C1 control in UTF-8, DEL, another control and a tab.
  s.set_state_message("booting\xc2\x9b\x7f\x01\tdone");
  s.set_state(sv1::SANDBOX_STATE_RUNNING);
  s.set_etag("e1");
  *s.mutable_create_time() = TimeUtil::SecondsToTimestamp(1767225600);
  service->Put(s);
  auto r = h.Run({"sandbox", "get", "odd"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each control character is written as a \x escape, CR and LF as \r and \n, so the label cannot
  // start a row of its own.
  EXPECT_EQ(r.out, "name      " + sandboxes +
                       "odd\n"
                       "state     RUNNING\n"
                       // A tab is the one control character left: the rows lay it out.
                       "message   booting\\x9b\\x7f\\x01  done\n"
                       "hostname  \\x1b]0;owned\\x07h\\x1b[2J\n"
                       "labels    team=a\\r\\nstate  DELETED\n"
                       "created   2026-01-01T00:00:00Z\n"
                       "etag      e1\n");

  // The list's cells, and the next-page note's token, the same way.
  sv1::ListSandboxesResponse page;
  *page.add_sandboxes() = s;
  // The list escapes the ID cell the same way, and the column width counts the escaped text.
  page.mutable_sandboxes(0)->set_name(sandboxes + "odd\x1b[31m");
  page.set_next_page_token("t\x1b[2J");
  // --include-owned sends an empty filter, which this scripted page answers.
  service->ScriptList("", page);
  r = h.Run({"sandbox", "list", "--include-owned"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID           STATE    CREATED               OWNER\n"
            "odd\\x1b[31m  RUNNING  2026-01-01T00:00:00Z  \n");
  // The page token in the note is escaped too.
  EXPECT_EQ(r.err, "More on the next page: --page-token t\\x1b[2J (or --all for every page)\n");
}

TEST_F(SandboxManage, GetRefusesTimesAndDurationsTheViewCannotWrite) {
  struct Case {
    std::string name;
    // Captureless lambdas convert to this function pointer, one per case.
    void (*set)(sv1::Sandbox&);
    std::string message;
    bool json;  // whether JSON mode writes the sandbox
  } cases[] = {
      {"a timeout of about 300 years",
       [](sv1::Sandbox& s) {
         // About 300 years fits the JSON duration range but not the text view, so only text fails.
         s.mutable_lifecycle()->mutable_timeout()->mutable_duration()->set_seconds(int64_t{300} * 366 * 86400);
       },
       "cannot write a kovra.sandbox.v1.Sandbox as text (kovra.sandbox.v1.LifecycleTimeout.duration): a duration's "
       "seconds are out of range: 9486720000",
       true},
      {"a retention of 10,000 years and more",
       [](sv1::Sandbox& s) { s.mutable_lifecycle()->mutable_stopped_retention()->set_seconds(315576000001); },
       "cannot write a kovra.sandbox.v1.Sandbox as JSON (kovra.sandbox.v1.SandboxLifecycle.stopped_retention): a "
       "duration's seconds are out of range: 315576000001",
       false},
      {"a create time after 9999", [](sv1::Sandbox& s) { s.mutable_create_time()->set_seconds(253402300800); },
       "cannot write a kovra.sandbox.v1.Sandbox as JSON (kovra.sandbox.v1.Sandbox.create_time): a timestamp's seconds "
       "are out of range: 253402300800",
       false},
      {"a stop time before year 1", [](sv1::Sandbox& s) { s.mutable_stop_time()->set_seconds(-62135596801); },
       "cannot write a kovra.sandbox.v1.Sandbox as JSON (kovra.sandbox.v1.Sandbox.stop_time): a timestamp's seconds "
       "are out of range: -62135596801",
       false},
      {"nanos past a second", [](sv1::Sandbox& s) { s.mutable_expire_time()->set_nanos(1000000000); },
       "cannot write a kovra.sandbox.v1.Sandbox as JSON (kovra.sandbox.v1.Sandbox.expire_time): a timestamp's nanos "
       "are out of range: 1000000000",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sv1::Sandbox s;
    s.set_name(sandboxes + "far");
    s.set_hostname("far");
    // Each case stores a fresh sandbox under the same name, far, carrying only its one
    // out-of-range value.
    c.set(s);
    service->Put(s);
    auto r = h.Run({"sandbox", "get", "far"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The text error names the message type, the field path and the offending value.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    // -o json before the subcommand works as a global flag.
    r = h.Run({"-o", "json", "sandbox", "get", "far"}, opts);
    if (c.json) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      // When JSON cannot write the sandbox either, the same message comes as a JSON error object
      // on stderr.
      EXPECT_EQ(r.err, "{\n  \"error\": {\n    \"message\": \"" + c.message + "\"\n  }\n}\n");
    }
  }
}

}  // namespace
}  // namespace kovra::e2e
