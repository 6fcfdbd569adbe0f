/*
 * Tests the operation command's get, list and wait subcommands against two fake operation servers,
 * one per API, and calls writeOperation directly to check its text rows. The fixture puts an API
 * key, project p1, organization acme and both endpoints into vars, so a bare id such as op1
 * resolves to organizations/acme/projects/p1/operations/op1. Each fake answers from its queued
 * answers, pages or failures and records every request it gets (method, name, authorization
 * header, list parameters, seconds left before the deadline), and the tests read those records
 * back through seen(). The type of metadata packed into an operation decides its verb, target,
 * created and ended rows and whether the wait hint carries --api workloads.
 */
#include "cli/internal/cli/operation.h"
#include "cli/internal/cli/frame/operation.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/internal/base/io.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/config/error.h"
#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "tests/cli/internal/cli/command_fixture.h"
#include "tests/cli/internal/client/fake_operations.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

namespace lro = google::longrunning;
using client::testing::Server;

lro::Operation operation(const std::string& name, bool done) {
  lro::Operation op;
  op.set_name(name);
  op.set_done(done);
  return op;
}

// A zero created or ended leaves that timestamp unset, so its row or table cell stays blank.
template <class Metadata>
lro::Operation withMetadata(lro::Operation op, const std::string& verb, const std::string& target, int64_t created,
                            int64_t ended = 0) {
  Metadata m;
  m.set_verb(verb);
  m.set_target(target);
  if (created) m.mutable_create_time()->set_seconds(created);
  if (ended) m.mutable_end_time()->set_seconds(ended);
  op.mutable_metadata()->PackFrom(m);
  return op;
}

// run and ok come from commandFixture; vars supplies the environment, out and err capture the
// output, and app keeps what the run resolved.
class OperationCommandTest : public commandFixture {
 protected:
  OperationCommandTest() : commandFixture(operationCommand, "operation") {
    vars["KOVRA_API_KEY"] = "ab_key1";
    vars["KOVRA_PROJECT"] = "p1";
    vars["KOVRA_ORGANIZATION"] = "acme";
    vars["KOVRA_SANDBOX_ENDPOINT"] = sandbox.url();
    vars["KOVRA_WORKLOADS_ENDPOINT"] = workloads.url();
  }

  Server sandbox, workloads;
};

TEST_F(OperationCommandTest, GetShowsTheOperationRows) {
  // Sent to the sandbox server, the default API, but the metadata is the workloads type, so the
  // wait hint adds --api workloads.
  sandbox.service.answers.push_back(withMetadata<kovra::workloads::v1::OperationMetadata>(
      operation("organizations/acme/projects/p1/operations/op1", false), "create",
      "organizations/acme/projects/p1/services/web", 1767323045));
  // Labels are padded to the longest one ("wait with") plus two spaces; the hint appears because
  // the operation is not done.
  EXPECT_EQ(ok({"get", "op1"}),
            "name       organizations/acme/projects/p1/operations/op1\n"
            "done       false\n"
            "verb       create\n"
            "target     organizations/acme/projects/p1/services/web\n"
            "created    2026-01-02T03:04:05Z\n"
            "wait with  kovra operation wait organizations/acme/projects/p1/operations/op1 --api workloads\n");
  auto seen = sandbox.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GetOperation");
  EXPECT_EQ(seen[0].name, "organizations/acme/projects/p1/operations/op1");
  EXPECT_EQ(seen[0].authorization, "Bearer ab_key1");
  // The bare organization acme from the environment is kept in its full form.
  EXPECT_EQ(app.organization, "organizations/acme");

  // --api picks the endpoint; a full name is sent as it is.
  workloads.service.answers.push_back(operation("projects/p2/operations/op9", true));
  // A done operation gets no wait hint, and its labels are padded only to "name" and "done".
  EXPECT_EQ(ok({"get", "projects/p2/operations/op9", "--api", "workloads"}),
            "name  projects/p2/operations/op9\ndone  true\n");
  EXPECT_EQ(workloads.service.seen().at(0).name, "projects/p2/operations/op9");

  // The JSON form is checked only for its opening.
  EXPECT_EQ(ok({"get", "op1"}, "json").rfind("{\n  \"name\": \"organizations/acme/projects/p1/operations/op1\",\n", 0),
            0u);
}

TEST_F(OperationCommandTest, ErrorRowAndFinishedOperations) {
  auto op = withMetadata<kovra::sandbox::v1::OperationMetadata>(operation("operations/op2", true), "delete",
                                                                "projects/p1/sandboxes/s1", 1767323045, 1767323105);
  // The error row shows the status code's name, then the message.
  op.mutable_error()->set_code(client::codes::FAILED_PRECONDITION);
  op.mutable_error()->set_message("The sandbox is busy.");
  ASSERT_EQ(writeOperation(app, op), nullptr);
  EXPECT_EQ(out.text,
            "name     operations/op2\n"
            "done     true\n"
            "verb     delete\n"
            "target   projects/p1/sandboxes/s1\n"
            "created  2026-01-02T03:04:05Z\n"
            "ended    2026-01-02T03:05:05Z\n"
            "error    FAILED_PRECONDITION: The sandbox is busy.\n");

  out.text.clear();
  lro::Operation bare = operation("operations/op3", true);
  bare.mutable_error()->set_code(client::codes::NOT_FOUND);
  google::rpc::ErrorInfo info;
  info.set_reason("SANDBOX_NOT_FOUND");
  bare.mutable_error()->add_details()->PackFrom(info);
  ASSERT_EQ(writeOperation(app, bare), nullptr);
  // Without a message, the row is built from the ErrorInfo reason and the status code name as
  // shown.
  EXPECT_EQ(out.text, "name   operations/op3\ndone   true\nerror  SANDBOX_NOT_FOUND: NOT_FOUND: SANDBOX_NOT_FOUND\n");

  // Metadata of an unknown type counts as the sandbox API's, without rows.
  out.text.clear();
  lro::Operation unknown = operation("operations/op4", false);
  unknown.mutable_metadata()->PackFrom(info);
  ASSERT_EQ(writeOperation(app, unknown), nullptr);
  EXPECT_EQ(out.text, "name       operations/op4\ndone       false\nwait with  kovra operation wait operations/op4\n");
  EXPECT_EQ(operationMetadata(&unknown).api, "sandbox");
  // A null operation yields empty metadata.
  EXPECT_EQ(operationMetadata(nullptr).verb, "");
}

TEST_F(OperationCommandTest, ListPagesAndAll) {
  lro::ListOperationsResponse first, second;
  *first.add_operations() = withMetadata<kovra::sandbox::v1::OperationMetadata>(
      operation("projects/p1/operations/op1", true), "create", "projects/p1/sandboxes/s1", 1767323045);
  *first.add_operations() = operation("op2", false);
  first.set_next_page_token("t2");
  *second.add_operations() = withMetadata<kovra::workloads::v1::OperationMetadata>(
      operation("projects/p1/operations/op3", false), "stop", "projects/p1/workers/w1", 0);
  // The fake serves these pages in order, one per request.
  sandbox.service.pages = {first, second};

  EXPECT_EQ(ok({"list", "--filter", "done = false", "--page-size", "2"}),
            "ID   DONE   VERB    TARGET  CREATED\n"
            "op1  true   create  s1      2026-01-02T03:04:05Z\n"
            "op2  false                  \n");
  // Without --all, only the first page is printed, and the note naming its token goes to stderr.
  EXPECT_EQ(err.text, "More on the next page: --page-token t2 (or --all for every page)\n");
  auto seen = sandbox.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The parent sent is the resolved organization and project.
  EXPECT_EQ(seen[0].list.name(), "organizations/acme/projects/p1");
  EXPECT_EQ(seen[0].list.filter(), "done = false");
  EXPECT_EQ(seen[0].list.page_size(), 2);
  EXPECT_EQ(seen[0].list.page_token(), "");
  // The slow-method limit applies to every attempt.
  EXPECT_GT(seen[0].secondsLeft, 100);

  // The pages are loaded again before each listing.
  sandbox.service.pages = {first, second};
  EXPECT_EQ(ok({"list", "--all"}),
            "ID   DONE   VERB    TARGET  CREATED\n"
            "op1  true   create  s1      2026-01-02T03:04:05Z\n"
            "op2  false                  \n"
            "op3  false  stop    w1      \n");
  EXPECT_EQ(err.text, "");
  seen = sandbox.service.seen();
  // seen() accumulates across runs: one request from the first listing plus two from --all, the
  // third carrying the first page's token.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].list.page_token(), "t2");

  sandbox.service.pages = {first, second};
  std::string json = ok({"list", "--all"}, "json");
  EXPECT_NE(json.find("\"projects/p1/operations/op3\""), std::string::npos);
  // The combined JSON of all pages carries no next-page token.
  EXPECT_EQ(json.find("nextPageToken"), std::string::npos);

  lro::ListOperationsResponse empty;
  sandbox.service.pages = {empty};
  // An empty page still prints the header, with columns narrowed to their titles.
  EXPECT_EQ(ok({"list"}), "ID  DONE  VERB  TARGET  CREATED\n");
}

TEST_F(OperationCommandTest, WaitUntilDone) {
  sandbox.service.answers = {operation("organizations/acme/projects/p1/operations/op1", false),
                             operation("organizations/acme/projects/p1/operations/op1", true)};
  // The first answer is pending and the second done, so two waits are made and only the finished
  // operation is printed.
  EXPECT_EQ(ok({"wait", "op1", "--wait", "1m"}), "name  organizations/acme/projects/p1/operations/op1\ndone  true\n");
  auto seen = sandbox.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "WaitOperation");
  // The server-side wait asked for stays under the 1m given, and the call deadline is checked to
  // lie between 80 and 91 s.
  EXPECT_EQ(seen[0].wait.timeout().seconds(), 59);
  EXPECT_GT(seen[0].secondsLeft, 80);
  EXPECT_LE(seen[0].secondsLeft, 91);
}

TEST_F(OperationCommandTest, WaitZeroReadsOnceAndReportsAPendingOperation) {
  sandbox.service.answers = {operation("organizations/acme/projects/p1/operations/op1", false)};
  // --wait 0 reads the operation once with GetOperation instead of waiting on it.
  error e = run({"wait", "op1", "--wait", "0"});
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(isUsage(e));
  // A pending operation is a plain failure whose message carries the command to keep waiting.
  EXPECT_EQ(e->message(),
            "The operation organizations/acme/projects/p1/operations/op1 did not finish within 0s. Keep waiting with: "
            "kovra operation wait organizations/acme/projects/p1/operations/op1.");
  EXPECT_EQ(out.text, "");
  auto seen = sandbox.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GetOperation");

  // A failed operation is its own error.
  auto failed = operation("organizations/acme/projects/p1/operations/op1", true);
  failed.mutable_error()->set_code(client::codes::INTERNAL);
  failed.mutable_error()->set_message("The image could not be pulled.");
  sandbox.service.answers = {failed};
  e = run({"wait", "op1", "--wait", "0s"});
  // A finished operation that failed returns its own error, an APIError carrying the operation's
  // message, not a ResumeError.
  ASSERT_NE(find<client::APIError>(e), nullptr);
  EXPECT_EQ(find<client::ResumeError>(e), nullptr);
  EXPECT_EQ(e->message(), "The image could not be pulled.");
}

// Bad flags and missing arguments fail as usage errors before either server gets a request.
TEST_F(OperationCommandTest, UsageErrorsComeBeforeAnyCall) {
  error e = run({"get", "op1", "--api", "models"});
  EXPECT_TRUE(isUsage(e));
  EXPECT_EQ(e->message(), "--api takes sandbox or workloads, not \"models\"");
  e = run({"list", "--api", "Sandbox"});
  // --api is case-sensitive.
  EXPECT_EQ(e->message(), "--api takes sandbox or workloads, not \"Sandbox\"");
  e = run({"wait", "op1", "--wait", "-1s", "--api", "models"});
  EXPECT_TRUE(isUsage(e));
  // When both flags are bad, the --wait error is the one reported.
  EXPECT_EQ(e->message(), "--wait takes a duration of 0 or more, not -1s");
  e = run({"wait", "op1", "--api", "models"});
  EXPECT_EQ(e->message(), "--api takes sandbox or workloads, not \"models\"");
  EXPECT_TRUE(isUsage(run({"get"})));
  EXPECT_TRUE(sandbox.service.seen().empty());
  EXPECT_TRUE(workloads.service.seen().empty());
}

TEST_F(OperationCommandTest, NamesThatCannotBeResolvedArePlainFailures) {
  // An empty id and a bare id with no project to resolve it are plain failures, not usage errors,
  // and nothing is sent.
  error e = run({"get", ""});
  EXPECT_FALSE(isUsage(e));
  EXPECT_EQ(e->message(), "An empty id names nothing.");

  vars.erase("KOVRA_PROJECT");
  vars.erase("KOVRA_ORGANIZATION");
  e = run({"get", "op1"});
  EXPECT_FALSE(isUsage(e));
  EXPECT_EQ(e->message(),
            "\"op1\" is a bare id and no project is set to find it in: pass --project (or set KOVRA_PROJECT), or write "
            "the full name, for example projects/{project}/operations/op1.");
  EXPECT_TRUE(sandbox.service.seen().empty());
}

TEST_F(OperationCommandTest, ServiceErrorsAreReturned) {
  // A queued failure is returned as an APIError with the matching code, and nothing is printed.
  sandbox.service.failures = {grpc::Status(grpc::StatusCode::NOT_FOUND, "No operation op1.")};
  error e = run({"get", "op1"});
  auto* a = find<client::APIError>(e);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, client::codes::NOT_FOUND);
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace kovra::cli
