// sandbox create and get through the real binary against the fake platform:
// the request that reaches the wire, the views, the waits and the failures.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <regex>

#include "google/rpc/error_details.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake_sandbox_service.h"
#include "tests/e2e/harness_support.h"
#include "tests/e2e/sandbox_fixture.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;

// These are the full gRPC paths that the fake logs; the tests look calls up by them.
constexpr const char* createMethod = "/kovra.sandbox.v1.SandboxService/CreateSandbox";
constexpr const char* getMethod = "/kovra.sandbox.v1.SandboxService/GetSandbox";
// Every sandbox and operation name expected below sits under this organization-scoped project.
const std::string project = "organizations/acme/projects/p1";

// A plan whose fields the caller sets.
fake::OperationPlan plan(void (*set)(fake::OperationPlan&)) {
  // The helper takes a plain function pointer, so only captureless lambdas convert to it. The plan
  // starts default and the callback sets only the fields a test needs.
  fake::OperationPlan p;
  set(p);
  return p;
}

// The fixture adds one helper, for fetching the single CreateSandbox request.
class SandboxCreate : public sandboxFixture {
 protected:
  // The one CreateSandbox request the fake received.
  sv1::CreateSandboxRequest sent() {
    // sent() expects exactly one CreateSandbox call. With none it returns an empty request, so
    // later field checks fail instead of indexing past the end.
    auto calls = sandboxFixture::sent<sv1::CreateSandboxRequest>(createMethod);
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? sv1::CreateSandboxRequest() : calls[0];
  }
};

// With a pending plan and --wait 0, the binary must print the operation and a follow-up command,
// send only what the flags ask for, and give each create attempt a two-minute deadline.
TEST_F(SandboxCreate, FromATemplateWithoutWaiting) {
  service->PlanOperations("CreateSandbox", plan([](fake::OperationPlan& p) { p.pending = true; }));
  auto r = h.Run({"sandbox", "create", "web", "--template", "base", "--label", "team=docs", "--port", "3000:public",
                  "--port", "5432:tcp", "--wait", "0"},
                 opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // op-1 is the first operation the fake creates in this test.
  std::string op = project + "/operations/op-1";
  // The operation view lists name, done, verb and target in this order, with the target built from
  // the project and the positional id web.
  EXPECT_NE(r.out.find("name       " + op + "\ndone       false\nverb       create\ntarget     " + project +
                       "/sandboxes/web\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("wait with  kovra operation wait " + op + "\n")) << r.out;

  auto req = sent();
  EXPECT_EQ(req.parent(), project);
  EXPECT_EQ(req.sandbox_id(), "web");
  // With no --request-id, the binary makes a UUID-shaped id: the regex fixes the version nibble to
  // 4 and the variant nibble to 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(req.request_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << req.request_id();
  const auto& s = req.sandbox();
  EXPECT_EQ(s.source().template_(), "base");
  EXPECT_EQ(s.labels().at("team"), "docs");
  ASSERT_EQ(s.ports_size(), 2);
  // "3000:public" sets access and "5432:tcp" sets protocol; ports keep their flag order.
  EXPECT_EQ(s.ports(0).port(), 3000);
  EXPECT_EQ(s.ports(0).access(), sv1::PORT_ACCESS_PUBLIC);
  EXPECT_EQ(s.ports(1).port(), 5432);
  EXPECT_EQ(s.ports(1).protocol(), sv1::PORT_PROTOCOL_TCP);
  // Nothing that no flag asked for.
  EXPECT_FALSE(s.has_lifecycle() || s.has_resources() || s.has_network() || s.has_identity() || s.has_placement());
  // --wait 0 means no WaitOperation call.
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);
  // Each attempt of a create has two minutes.
  auto calls = h.log().Calls(createMethod);
  // deadline_ms is the time left as the fake saw it. The window from 100000 to 121000 ms accepts
  // 120000 ms less transport delay, with a little slack above.
  ASSERT_TRUE(calls[0].deadline_ms.has_value());
  EXPECT_GT(*calls[0].deadline_ms, 100000);
  EXPECT_LE(*calls[0].deadline_ms, 121000);
}

TEST_F(SandboxCreate, FromAnImageWithEverySetting) {
  // The password arrives with a trailing "\r\n", which the request must not contain.
  opts.stdin_text = "s3cret-pw\r\n";
  opts.env["KOVRA_PROJECT"] = "p1";
  auto r = h.Run({"sandbox",
                  "create",
                  "--image",
                  "python:3.12-slim",
                  "--image-username",
                  "robot",
                  "--image-password-stdin",
                  "--hostname",
                  "box",
                  "--milli-cpus",
                  "1500",
                  "--memory",
                  "2GiB",
                  "--disk",
                  "30GiB",
                  "--volume",
                  "data:/mnt/data:ro",
                  "--volume",
                  "cache:/c",
                  "--env",
                  "B=2",
                  "--env",
                  "A=x=y",
                  "--secret",
                  "API_KEY=db@latest",
                  "--secret-file",
                  "gcp/key.json=gcp-sa@3",
                  "--timeout",
                  "8h",
                  "--timeout-action",
                  "delete",
                  "--idle-timeout",
                  "15m",
                  "--stopped-retention",
                  "24h",
                  "--egress-allow",
                  "api.example.com",
                  "--egress-allow",
                  "10.0.0.0/8",
                  "--all-ports",
                  "--all-ports-access",
                  "public",
                  "--identity",
                  "anonymous",
                  "--subject-user",
                  "u@example.com",
                  "--integration",
                  "github=ci repo:read pr:write",
                  "--region",
                  "us",
                  "--request-id",
                  "req-1"},
                 opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The password must never appear on stdout.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

  auto req = sent();
  EXPECT_EQ(req.request_id(), "req-1");
  // There is no positional id, so sandbox_id is empty and the service picks the name, sbx-1 below.
  EXPECT_EQ(req.sandbox_id(), "");
  const auto& s = req.sandbox();
  EXPECT_EQ(s.source().image(), "python:3.12-slim");
  EXPECT_EQ(s.source().image_credential().username(), "robot");
  EXPECT_EQ(s.source().image_credential().password(), "s3cret-pw");
  EXPECT_EQ(s.hostname(), "box");
  EXPECT_EQ(s.resources().milli_cpus(), 1500);
  // Sizes use binary units: 2GiB is 2 << 30 = 2147483648 bytes, and 30GiB is 30 << 30.
  EXPECT_EQ(s.resources().memory_bytes(), int64_t{2} << 30);
  EXPECT_EQ(s.resources().disk_bytes(), int64_t{30} << 30);
  ASSERT_EQ(s.volumes_size(), 2);
  EXPECT_EQ(s.volumes(0).volume(), "data");
  EXPECT_EQ(s.volumes(0).mount_path(), "/mnt/data");
  EXPECT_TRUE(s.volumes(0).read_only());
  // A volume without ":ro" is writable.
  EXPECT_FALSE(s.volumes(1).read_only());
  // "A=x=y" is split at the first '=', so the value keeps its own '='.
  EXPECT_EQ(s.env().at("A"), "x=y");
  ASSERT_EQ(s.secrets_size(), 2);
  EXPECT_EQ(s.secrets(0).env(), "API_KEY");
  // "name@version" becomes "name/versions/version", so db@latest gives db/versions/latest and
  // gcp-sa@3 gives gcp-sa/versions/3. --secret fills env and --secret-file fills path.
  EXPECT_EQ(s.secrets(0).secret(), "db/versions/latest");
  EXPECT_EQ(s.secrets(1).path(), "gcp/key.json");
  EXPECT_EQ(s.secrets(1).secret(), "gcp-sa/versions/3");
  // 8h is 8 * 3600 = 28800 seconds.
  EXPECT_EQ(s.lifecycle().timeout().duration().seconds(), 8 * 3600);
  EXPECT_EQ(s.lifecycle().timeout().action(), sv1::LIFECYCLE_ACTION_DELETE);
  // No action flag was given for the idle timeout, yet its action must be STOP.
  EXPECT_EQ(s.lifecycle().idle_timeout().action(), sv1::LIFECYCLE_ACTION_STOP);
  // 24h is 86400 seconds.
  EXPECT_EQ(s.lifecycle().stopped_retention().seconds(), 86400);
  EXPECT_TRUE(s.network().all_ports());
  EXPECT_EQ(s.network().all_ports_access(), sv1::PORT_ACCESS_PUBLIC);
  // --egress-allow switches egress to allow-list mode and keeps both entries.
  EXPECT_EQ(s.network().egress().mode(), sv1::EGRESS_MODE_ALLOW_LIST);
  EXPECT_EQ(s.network().egress().allow_size(), 2);
  EXPECT_EQ(s.identity().mode(), sv1::SANDBOX_IDENTITY_MODE_ANONYMOUS);
  EXPECT_EQ(s.identity().subject_user(), "u@example.com");
  ASSERT_EQ(s.integrations_size(), 1);
  EXPECT_EQ(s.integrations(0).provider(), "github");
  // In "github=ci repo:read pr:write", the provider comes before '=', the integration id follows,
  // and the space-separated words after it are the scopes.
  EXPECT_EQ(s.integrations(0).integration(), "ci");
  EXPECT_EQ(s.integrations(0).scopes_size(), 2);
  EXPECT_EQ(s.placement().region(), "us");

  // The view of what the service made of it, created and started times aside.
  std::string name = project + "/sandboxes/sbx-1";
  // The stored sandbox supplies the etag the service generated, for the last line of the view.
  auto stored = service->Find(name);
  ASSERT_TRUE(stored);
  // In the text view, env is sorted by key though the flags gave B before A. Durations print as
  // hours, minutes and seconds, and the latest secret shows the version the service resolved.
  std::string expected = "name               " + name +
                         "\n"
                         "state              RUNNING\n"
                         "hostname           box\n"
                         "resources          1500 milli-CPUs, 2GiB memory, 30GiB disk\n"
                         "timeout            8h0m0s, then delete\n"
                         "idle-timeout       15m0s, then stop\n"
                         "stopped-retention  24h0m0s\n"
                         "env                A=x=y\n"
                         "env                B=2\n"
                         "secret             API_KEY=db@latest (version 1)\n"
                         "secret file        gcp/key.json=gcp-sa@3\n"
                         "integration        github=ci repo:read pr:write\n"
                         "volume             data at /mnt/data, read-only\n"
                         "volume             cache at /c\n"
                         "all-ports          public\n"
                         "egress             allow-list api.example.com, 10.0.0.0/8\n";
  // The check uses starts_with, because the created and started times vary; only the created
  // line's presence and the closing etag are checked.
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
  EXPECT_NE(r.out.find("\ncreated            "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("etag               " + stored->etag() + "\n")) << r.out;
}

// Each bad command must exit with status 2, print an "Error:" line and leave stdout empty. The
// timeout case also gives two sources, so the timeout check must run first.
TEST_F(SandboxCreate, UsageErrorsMakeNoCall) {
  struct {
    std::vector<std::string> args;
    std::string err;
    // This is stdin for the case; an empty optional pipes nothing.
    std::optional<std::string> stdinText;
  } cases[] = {
      {{"--template", "t", "--image", "i"}, "Error: --template and --image are two sources: give one\n", {}},
      // The password is read before the login is found to lack an image.
      {{"--template", "t", "--image-username", "u", "--image-password-stdin"},
       "Error: --image-username is the login of --image: give an image\n",
       "pw\n"},
      {{"--image", "i", "--image-password-stdin"},
       "Error: --image-username and --image-password-stdin go together\n",
       {}},
      {{"--identity", "robot"},
       "Error: --identity takes anonymous, dedicated-service-account, inherit-caller, not \"robot\"\n",
       {}},
      {{"--timeout", "0", "--template", "t", "--image", "i"},
       "Error: --timeout takes a positive duration, not 0s\n",
       {}},
      {{"--wait=-90s"}, "Error: --wait takes a duration of 0 or more, not -1m30s\n", {}},
      {{"--memory", "1.5GiB"},
       "Error: --memory takes a positive size in bytes, or with KiB, MiB or GiB, not \"1.5GiB\"\n",
       {}},
      {{"a", "b"}, "Error: \"kovra sandbox create\" takes 0 to 1 argument(s), got 2\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sandbox", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // opts is copied per case, so one case's stdin does not carry into the next.
    RunOptions o = opts;
    o.stdin_text = c.stdinText;
    auto r = h.Run(args, o);
    EXPECT_EQ(r.status, 2) << c.err;
    // The check uses starts_with, since usage text may follow the message. The wait and timeout
    // values come back in normalized form, -1m30s and 0s.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // get without a name is refused the same way.
  auto r = h.Run({"sandbox", "get"}, opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: \"kovra sandbox get\" takes 1 argument(s), got 0\n")) << r.err;
  // No case, nor the get, may reach the fake.
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

// The password is refused from a terminal-like stdin and when it is longer than 16 KiB. Both
// refusals exit with status 1, not the usage status 2, and make no call.
TEST_F(SandboxCreate, RegistryPasswordNeverFromATerminal) {
  // Without stdin text the child's standard input is the null device, a
  // character device like a terminal.
  auto r = h.Run({"sandbox", "create", "--image", "i", "--image-username", "u", "--image-password-stdin"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Pipe the registry password on stdin, so it is not shown: ... --image-password-stdin < "
            "password.txt.\n");
  RunOptions o = opts;
  // 16385 bytes is one byte past 16 KiB (16384).
  o.stdin_text = std::string(16385, 'p');
  r = h.Run({"sandbox", "create", "--image", "i", "--image-username", "u", "--image-password-stdin"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: The registry password on stdin is longer than 16 KiB.\n");
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

// Operations are numbered per create in this test, so the third create here is op-3 and the sixth
// is op-6.
TEST_F(SandboxCreate, OperationOutcomes) {
  // Done at once with --wait 0: unpacked like a finished wait.
  auto r = h.Run({"sandbox", "create", "s1", "--wait", "0"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The default plan finishes at once; this shorter view pads to a narrower column than the full
  // view.
  EXPECT_TRUE(r.out.starts_with("name      " + project + "/sandboxes/s1\nstate     RUNNING\nhostname  s1\n")) << r.out;

  // A pending one is waited for.
  service->PlanOperations("CreateSandbox", plan([](fake::OperationPlan& p) {
                            p.pending = true;
                            // The operation stays pending for one call, so exactly one
                            // WaitOperation finishes it.
                            p.after_calls = 1;
                          }));
  r = h.Run({"sandbox", "create", "s2"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name      " + project + "/sandboxes/s2\n")) << r.out;
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 1u);

  google::protobuf::Any empty;
  empty.PackFrom(google::protobuf::Empty());
  fake::OperationPlan deleted;
  // An Empty response with no target is reported as a deleted sandbox, with the RESOURCE_NOT_FOUND
  // reason in the error.
  deleted.response = empty;
  deleted.no_target = true;
  service->PlanOperations("CreateSandbox", deleted);
  r = h.Run({"sandbox", "create", "s3"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The operation " + project +
                                "/operations/op-3 completed, but the sandbox  no longer exists: it was deleted.\n"))
      << r.err;
  EXPECT_NE(r.err.find("RESOURCE_NOT_FOUND"), std::string::npos) << r.err;

  google::protobuf::Any port;
  port.PackFrom(sv1::Port());
  fake::OperationPlan other;
  other.response = port;
  // A Port response is refused with its type URL named in the message.
  service->PlanOperations("CreateSandbox", other);
  r = h.Run({"sandbox", "create", "s4"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the operation " + project +
                       "/operations/op-4 answered type.googleapis.com/kovra.sandbox.v1.Port, not a sandbox\n");

  // With no result, the type URL is empty, so nothing stands between "answered" and the comma.
  service->PlanOperations("CreateSandbox", plan([](fake::OperationPlan& p) { p.no_result = true; }));
  r = h.Run({"sandbox", "create", "s5"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the operation " + project + "/operations/op-5 answered , not a sandbox\n");

  google::rpc::Status failed;
  // Code 9 is gRPC's FAILED_PRECONDITION; the error prints the message first and the code name
  // after it.
  failed.set_code(9);
  failed.set_message("no capacity");
  fake::OperationPlan ended;
  ended.error = failed;
  service->PlanOperations("CreateSandbox", ended);
  r = h.Run({"sandbox", "create", "s6"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: no capacity\n")) << r.err;
  EXPECT_NE(r.err.find("FAILED_PRECONDITION"), std::string::npos) << r.err;
}

TEST_F(SandboxCreate, ServiceErrors) {
  google::rpc::ErrorInfo info;
  info.set_reason("QUOTA_EXCEEDED");
  info.set_domain("sandbox.test");
  // Code 8 is gRPC's RESOURCE_EXHAUSTED. The ErrorInfo reason is printed, and there is no
  // --request-id hint because this failure is definite.
  h.fake().Script(createMethod, fake::Scripted::Fail(8, "too many sandboxes").With(info));
  auto r = h.Run({"sandbox", "create", "s1"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: too many sandboxes\n")) << r.err;
  EXPECT_NE(r.err.find("QUOTA_EXCEEDED"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // An outcome the client cannot know is reported with the id to repeat with.
  h.fake().Script(createMethod, fake::Scripted::Fail(14, "down", 3));
  r = h.Run({"sandbox", "create", "s1", "--request-id", "r7"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--request-id r7"), std::string::npos) << r.err;
  EXPECT_EQ(h.log().Count(createMethod), 4u);

  // A bare id resolves under the project, and not found gives status 1.
  r = h.Run({"sandbox", "get", "nope"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: sandbox " + project + "/sandboxes/nope not found\n")) << r.err;
  EXPECT_NE(r.err.find("RESOURCE_NOT_FOUND"), std::string::npos) << r.err;
}

// A stored sandbox with many optional fields must print in a fixed order, with sorted, unescaped
// labels and the unset disk as 0B. In JSON it must use lowerCamel field names.
TEST_F(SandboxCreate, GetInTextAndJSON) {
  sv1::Sandbox s;
  s.set_name(project + "/sandboxes/s1");
  s.set_state(sv1::SANDBOX_STATE_STOPPED);
  s.set_state_reason(sv1::SANDBOX_STATE_REASON_IDLE_TIMEOUT);
  s.mutable_source()->set_sandbox(project + "/sandboxes/s0");
  s.mutable_source()->set_template_("base");
  s.mutable_resources()->set_milli_cpus(2000);
  s.mutable_resources()->set_memory_bytes(int64_t{4} << 30);
  (*s.mutable_labels())["b"] = "2";
  (*s.mutable_labels())["a"] = "<1>";
  auto* i = s.add_integrations();
  i->set_provider("github");
  i->set_acts_as(sv1::INTEGRATION_ACTS_AS_CALLER);
  i->set_mcp_host("mcp.example.com");
  auto* f = s.add_federations();
  f->set_id("f1");
  f->set_audience("sts");
  // Calling mutable_generic on an empty message still marks it set, so the federation prints as
  // generic.
  f->mutable_generic();
  s.mutable_model_gateway()->set_policy("p");
  s.mutable_network()->mutable_egress()->set_mode(sv1::EGRESS_MODE_DENY_ALL);
  s.mutable_network()->mutable_egress()->set_generation(3);
  s.mutable_network()->mutable_egress()->set_applied_generation(2);
  s.mutable_placement()->set_zone("z1");
  s.set_owner(project + "/agents/a1");
  s.mutable_create_time()->set_seconds(1767323045);
  s.set_etag("e7");
  service->Put(s);

  auto r = h.Run({"sandbox", "get", "s1"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The output must match exactly: the empty hostname still gets a line, and create_time prints in
  // UTC with a trailing Z.
  EXPECT_EQ(r.out, "name           " + project +
                       "/sandboxes/s1\n"
                       "state          STOPPED\n"
                       "reason         IDLE_TIMEOUT\n"
                       "hostname       \n"
                       "template       base\n"
                       "forked-from    " +
                       project +
                       "/sandboxes/s0\n"
                       "resources      2000 milli-CPUs, 4GiB memory, 0B disk\n"
                       "labels         a=<1>,b=2\n"
                       "integration    github, for each caller, MCP at mcp.example.com\n"
                       "federation f1  generic, audience sts\n"
                       "model gateway  attached, policy p\n"
                       "egress         deny-all (generation 3, applied 2)\n"
                       "zone           z1\n"
                       "owner          " +
                       project +
                       "/agents/a1\n"
                       "created        2026-01-02T03:04:05Z\n"
                       "etag           e7\n");
  auto calls = h.log().Calls(getMethod);
  ASSERT_EQ(calls.size(), 1u);
  sv1::GetSandboxRequest req;
  ASSERT_TRUE(calls[0].ParseRequest(&req));
  EXPECT_EQ(req.name(), project + "/sandboxes/s1");
  // get carries no deadline, unlike create's two minutes.
  EXPECT_FALSE(calls[0].deadline_ms.has_value());

  // -o json given after the name must still apply.
  r = h.Run({"sandbox", "get", project + "/sandboxes/s1", "-o", "json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON keeps "<1>" literal rather than escaping '<', and lists labels sorted by key.
  EXPECT_TRUE(
      r.out.starts_with("{\n  \"name\": \"" + project + "/sandboxes/s1\",\n  \"labels\": {\n    \"a\": \"<1>\",\n"))
      << r.out;
  EXPECT_NE(r.out.find("\"modelGateway\": {\n    \"policy\": \"p\"\n  },\n  \"federations\": ["), std::string::npos)
      << r.out;
  // An empty message prints as {}.
  EXPECT_NE(r.out.find("\"generic\": {}"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  \"etag\": \"e7\"\n}\n")) << r.out;
}

}  // namespace
}  // namespace kovra::e2e
