/*
 * Checks how workload resources are rendered as text for people and as JSON for machines. The
 * Views fixture points the app's stdout and stderr at string writers. text and json set
 * app.output, clear both writers, run one writer call and hand back stdout, leaving stderr free
 * for checks such as the pagination hint. Detail views are label and value rows padded to the
 * longest label present. List views are aligned columns that mostly show the last segment of each
 * resource name. JSON follows the protobuf JSON mapping, with the registry credential left out.
 */
#include "cli/internal/cli/workloads/workloads_output.h"

#include <gtest/gtest.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "google/rpc/error_details.pb.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/invocation_service.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "kovra/workloads/v1/rollout_service.pb.h"
#include "kovra/workloads/v1/service_service.pb.h"
#include "kovra/workloads/v1/session_service.pb.h"

namespace kovra::cli {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

constexpr const char* P = "organizations/acme/projects/p1";
constexpr int64_t T0 = 1767323045;  // 2026-01-02T03:04:05Z

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env.Stdout = &out;
    app.env.Stderr = &err;
  }
  // Runs a writer in text mode, then in JSON mode; gives the text output.
  template <class F>
  std::string text(F write) {
    // Both writers are cleared first, so the result, and err.text read afterwards, hold this
    // call's output alone.
    out.text.clear();
    err.text.clear();
    app.output = "text";
    EXPECT_EQ(write(), nullptr);
    return out.text;
  }
  template <class F>
  std::string json(F write) {
    out.text.clear();
    err.text.clear();
    app.output = "json";
    EXPECT_EQ(write(), nullptr);
    return out.text;
  }
  App app;
  StringWriter out, err;
};

TEST_F(Views, SharedTexts) {
  wv1::Creator c;
  // A null creator and a creator with no fields both render as empty text.
  EXPECT_EQ(creatorText(nullptr), "");
  EXPECT_EQ(creatorText(&c), "");
  c.set_subject("u@x");
  c.set_actor("u@x");
  // When actor equals subject, only the subject is shown; a different actor is added in
  // parentheses, and with no subject the leading space stays.
  EXPECT_EQ(creatorText(&c), "u@x");
  c.set_actor("ci@x");
  EXPECT_EQ(creatorText(&c), "u@x (by ci@x)");
  c.clear_subject();
  EXPECT_EQ(creatorText(&c), " (by ci@x)");

  wv1::Service s;
  EXPECT_EQ(trafficText(s.traffic()), "");
  auto* t = s.add_traffic();
  // Traffic entries keep their order and show each revision by its last path segment, so a full
  // name and a bare ID render alike.
  t->set_revision(std::string(P) + "/services/s1/revisions/r2");
  t->set_percent(90);
  t = s.add_traffic();
  t->set_revision("r1");
  t->set_percent(10);
  EXPECT_EQ(trafficText(s.traffic()), "r2 90%, r1 10%");

  // Zero renders as UNSPECIFIED once the prefix is stripped, and a value with no enum name falls
  // back to its number.
  EXPECT_EQ(enumSuffix<wv1::ServiceState>(0, "SERVICE_STATE_"), "UNSPECIFIED");
  EXPECT_EQ(enumSuffix<wv1::ServiceState>(42, "SERVICE_STATE_"), "42");

  sv1::SandboxResources r;
  r.set_milli_cpus(500);
  // 1536 << 20 bytes is 1.5 GiB, and the text gives 1536MiB, while 30 << 30 below gives 30GiB. An
  // unset disk is described as the template's, but a zero memory still prints 0B.
  r.set_memory_bytes(int64_t{1536} << 20);
  EXPECT_EQ(revisionResourcesText(r), "500 milli-CPUs, 1536MiB memory, the template's disk");
  r.set_memory_bytes(0);
  r.set_disk_bytes(int64_t{30} << 30);
  EXPECT_EQ(revisionResourcesText(r), "500 milli-CPUs, 0B memory, 30GiB disk");

  sv1::SandboxPlacement p;
  // An empty placement gives no text; set parts come as provider then region, comma-separated.
  EXPECT_EQ(placementText(p), "");
  p.set_provider("gcp");
  p.set_region("us");
  EXPECT_EQ(placementText(p), "provider gcp, region us");
}

TEST_F(Views, Service) {
  wv1::Service s;
  s.set_name(std::string(P) + "/services/s1");
  s.set_state(wv1::SERVICE_STATE_FAILED);
  s.set_state_reason(wv1::SERVICE_STATE_REASON_HEALTH_CHECK_FAILED);
  s.set_description("web");
  auto* t = s.add_traffic();
  t->set_revision(s.name() + "/revisions/r1");
  t->set_percent(100);
  s.set_latest_revision(s.name() + "/revisions/r1");
  (*s.mutable_labels())["b"] = "2";
  (*s.mutable_labels())["a"] = "1";
  s.set_workload_principal("wp");
  s.mutable_creator()->set_subject("u@x");
  s.mutable_create_time()->set_seconds(T0);
  s.set_etag("e1");
  // The label column is 20 wide: the longest label, workload principal, has 18 characters plus two
  // spaces of gap. Labels come out sorted by key although b was set first, and the uri and access
  // rows appear even when empty.
  EXPECT_EQ(text([&] { return writeService(app, s); }),
            "name                organizations/acme/projects/p1/services/s1\n"
            "state               FAILED\n"
            "reason              HEALTH_CHECK_FAILED\n"
            "description         web\n"
            "uri                 \n"
            "access              unspecified\n"
            "traffic             r1 100%\n"
            "latest revision     organizations/acme/projects/p1/services/s1/revisions/r1\n"
            "labels              a=1,b=2\n"
            "workload principal  wp\n"
            "creator             u@x\n"
            "created             2026-01-02T03:04:05Z\n"
            "etag                e1\n");

  // No traffic, no latest revision: neither row, but uri, access and etag.
  wv1::Service bare;
  bare.set_name("s2");
  bare.mutable_ingress()->set_access(sv1::PORT_ACCESS_PUBLIC);
  // With fewer rows the column narrows to the longest label present: access and state have six
  // characters, plus two.
  EXPECT_EQ(text([&] { return writeService(app, bare); }),
            "name    s2\n"
            "state   UNSPECIFIED\n"
            "uri     \n"
            "access  public\n"
            "etag    \n");
  // JSON carries only set fields, in camelCase, with enums by their full name, so state and
  // traffic are absent here.
  EXPECT_EQ(json([&] { return writeService(app, bare); }),
            "{\n  \"name\": \"s2\",\n  \"ingress\": {\n    \"access\": \"PORT_ACCESS_PUBLIC\"\n  }\n}\n");

  wv1::ListServicesResponse list;
  *list.add_services() = s;
  *list.add_services() = bare;
  list.set_next_page_token("n2");
  // The ID column shows the last segment of each name (s2 has none to strip), and an empty traffic
  // cell is still padded to its column.
  EXPECT_EQ(text([&] { return writeServiceList(app, list); }),
            "ID  STATE        TRAFFIC  URI\n"
            "s1  FAILED       r1 100%  \n"
            "s2  UNSPECIFIED           \n");
  // In text mode the next page token goes to stderr as a hint, keeping the table alone on stdout;
  // in JSON it stays in the body and stderr stays empty.
  EXPECT_EQ(err.text, "More on the next page: --page-token n2 (or --all for every page)\n");
  std::string j = json([&] { return writeServiceList(app, list); });
  EXPECT_NE(j.find("\"nextPageToken\": \"n2\""), std::string::npos);
  EXPECT_EQ(err.text, "");
}

TEST_F(Views, Agent) {
  wv1::Agent a;
  a.set_name(std::string(P) + "/agents/a1");
  a.set_state(wv1::AGENT_STATE_ACTIVE);
  a.set_uri("https://a1.example");
  a.set_session_limit(3);
  a.mutable_creator()->set_subject("u@x");
  a.mutable_creator()->set_actor("ci@x");
  a.mutable_update_time()->set_seconds(T0);
  // The creator row shows the acting account in parentheses when it differs, and an unset etag
  // still gets its row.
  EXPECT_EQ(text([&] { return writeAgent(app, a); }),
            "name           organizations/acme/projects/p1/agents/a1\n"
            "state          ACTIVE\n"
            "uri            https://a1.example\n"
            "session limit  3\n"
            "creator        u@x (by ci@x)\n"
            "updated        2026-01-02T03:04:05Z\n"
            "etag           \n");
  a.set_session_limit(0);
  // A session limit of zero drops the row entirely.
  EXPECT_EQ(text([&] { return writeAgent(app, a); }).find("session limit"), std::string::npos);

  wv1::ListAgentsResponse list;
  // An empty list still prints the header row, with the same columns as the service list.
  EXPECT_EQ(text([&] { return writeAgentList(app, list); }), "ID  STATE  TRAFFIC  URI\n");
}

// Builds a heavily filled revision, including a registry username and password, shared by the text
// test and the JSON test.
wv1::Revision fullRevision() {
  wv1::Revision r;
  r.set_name(std::string(P) + "/services/s1/revisions/r2");
  r.set_state(wv1::REVISION_STATE_FAILED);
  r.set_state_reason(wv1::REVISION_STATE_REASON_SOURCE_NOT_FOUND);
  r.set_description("bump");
  r.mutable_source()->set_image("nginx");
  r.mutable_source()->mutable_image_credential()->set_username("bot");
  r.mutable_source()->mutable_image_credential()->set_password("hunter2");
  r.mutable_resources()->set_milli_cpus(2000);
  r.mutable_resources()->set_memory_bytes(int64_t{4} << 30);
  r.mutable_placement()->set_fleet("f1");
  auto* p = r.add_processes();
  p->set_name("main");
  p->add_argv("python");
  p->add_argv("app.py");
  auto* ps = p->add_secrets();
  ps->set_path("gcp/key.json");
  ps->set_secret("gcp-sa");
  r.set_entrypoint("main");
  r.set_image_command(true);
  r.set_port(8080);
  r.set_protocol(wv1::REVISION_PROTOCOL_HTTP);
  r.mutable_health()->set_path("/healthz");
  r.mutable_health()->mutable_interval()->set_seconds(30);
  r.mutable_scaling()->set_min_instances(1);
  r.mutable_scaling()->set_max_instances(1);
  r.mutable_session()->mutable_idle_timeout()->set_seconds(900);
  // An empty job message is enough for the view to print a retries row, shown as 0.
  r.mutable_job();
  r.mutable_stop_timeout()->set_seconds(90);
  (*r.mutable_env())["B"] = "2";
  (*r.mutable_env())["A"] = "1";
  auto* s = r.add_secrets();
  s->set_env("DB");
  s->set_secret("db");
  auto* v = r.add_volumes();
  v->set_volume("data");
  v->set_mount_path("/d");
  v->set_read_only(true);
  auto* i = r.add_integrations();
  i->set_provider("github");
  i->set_acts_as(sv1::INTEGRATION_ACTS_AS_WORKLOAD);
  r.mutable_model_gateway()->set_policy("gp");
  auto* ns = r.add_workflow_namespaces();
  ns->set_namespace_("orders");
  ns->set_task_queue("q1");
  r.set_base_revision(std::string(P) + "/services/s1/revisions/r1");
  r.mutable_changed_fields()->add_paths("description");
  r.mutable_changed_fields()->add_paths("env");
  r.mutable_creator()->set_subject("u@x");
  r.mutable_create_time()->set_seconds(T0);
  return r;
}

TEST_F(Views, Revision) {
  wv1::Revision r = fullRevision();
  // Worked durations: 900 seconds print as 15m0s and 90 as 1m30s. The process row marks both the
  // entrypoint and the image's command, env pairs are sorted and printed one per row, changed
  // paths are joined with commas, and the credential gets no row.
  EXPECT_EQ(text([&] { return writeRevision(app, r); }),
            "name                      organizations/acme/projects/p1/services/s1/revisions/r2\n"
            "state                     FAILED\n"
            "reason                    SOURCE_NOT_FOUND\n"
            "description               bump\n"
            "image                     nginx\n"
            "resources                 2000 milli-CPUs, 4GiB memory, the template's disk\n"
            "placement                 fleet f1\n"
            "process main              python app.py (entrypoint) (the image's command)\n"
            "port                      8080\n"
            "protocol                  HTTP\n"
            "health check              /healthz every 30s\n"
            "instances                 1 to 1\n"
            "session idle timeout      15m0s\n"
            "retries                   0\n"
            "stop timeout              1m30s\n"
            "env                       A=1\n"
            "env                       B=2\n"
            "secret                    DB=db\n"
            "process main secret file  gcp/key.json=gcp-sa\n"
            "volume                    data at /d, read-only\n"
            "integration               github, as the workload\n"
            "model gateway             attached, policy gp\n"
            "workflow namespace        orders (task queue q1)\n"
            "base                      organizations/acme/projects/p1/services/s1/revisions/r1\n"
            "changed                   description, env\n"
            "creator                   u@x\n"
            "created                   2026-01-02T03:04:05Z\n");

  // A first revision; a derived one without changed fields.
  wv1::Revision first;
  first.set_name("r1");
  // With no base, the base row is empty and the changed row marks the revision as the first.
  EXPECT_EQ(text([&] { return writeRevision(app, first); }),
            "name     r1\n"
            "state    UNSPECIFIED\n"
            "base     \n"
            "changed  (first revision)\n");
  first.set_base_revision("r0");
  // Once a base is set but no fields changed, the changed text is empty instead of the first
  // revision marker.
  EXPECT_EQ(fieldMaskText(first), "");

  wv1::ListRevisionsResponse list;
  *list.add_revisions() = r;
  EXPECT_EQ(text([&] { return writeRevisionList(app, list); }),
            "ID  STATE   CREATED               CREATOR  DESCRIPTION\n"
            "r2  FAILED  2026-01-02T03:04:05Z  u@x      bump\n");
}

TEST_F(Views, ARegistryPasswordIsNeverPrinted) {
  wv1::Revision r = fullRevision();
  // The credential is dropped as a whole, so neither its password nor the imageCredential key
  // appears, while changedFields is written as one comma-joined string.
  std::string j = json([&] { return writeRevision(app, r); });
  EXPECT_EQ(j.find("hunter2"), std::string::npos) << j;
  EXPECT_EQ(j.find("imageCredential"), std::string::npos) << j;
  EXPECT_NE(j.find("\"changedFields\": \"description,env\""), std::string::npos) << j;

  wv1::ListRevisionsResponse list;
  *list.add_revisions() = r;
  // The same holds for a revision inside a list and for one nested as the initial revision of a
  // service or an agent.
  EXPECT_EQ(json([&] { return writeRevisionList(app, list); }).find("hunter2"), std::string::npos);

  wv1::Service s;
  s.set_name("s1");
  *s.mutable_initial_revision() = r;
  EXPECT_EQ(json([&] { return writeService(app, s); }).find("hunter2"), std::string::npos);
  wv1::Agent a;
  *a.mutable_initial_revision() = r;
  EXPECT_EQ(json([&] { return writeAgent(app, a); }).find("hunter2"), std::string::npos);
}

TEST_F(Views, Rollout) {
  wv1::Rollout r;
  r.set_name(std::string(P) + "/services/s1/rollouts/ro1");
  r.set_state(wv1::ROLLOUT_STATE_CANCELLED);
  r.set_state_reason(wv1::ROLLOUT_STATE_REASON_CANCEL_REQUESTED);
  r.mutable_end_time()->set_seconds(T0);
  // The traffic row appears even with no traffic, and end_time is labelled ended.
  EXPECT_EQ(text([&] { return writeRollout(app, r); }),
            "name     organizations/acme/projects/p1/services/s1/rollouts/ro1\n"
            "state    CANCELLED\n"
            "reason   CANCEL_REQUESTED\n"
            "traffic  \n"
            "ended    2026-01-02T03:04:05Z\n");
  auto* t = r.add_traffic();
  t->set_revision("r2");
  t->set_percent(100);
  t = r.add_previous_traffic();
  t->set_revision("r1");
  t->set_percent(100);
  r.set_description("go");
  // Previous traffic brings a longer label that widens every row, so only that row is searched
  // for.
  std::string rows = text([&] { return writeRollout(app, r); });
  EXPECT_NE(rows.find("previous traffic  r1 100%\n"), std::string::npos) << rows;

  wv1::ListRolloutsResponse list;
  *list.add_rollouts() = r;
  // The unset creation time and creator still take padded cells, which puts two blank columns
  // before the description.
  EXPECT_EQ(text([&] { return writeRolloutList(app, list); }),
            "ID   STATE      TRAFFIC  PREVIOUS  CREATED  CREATOR  DESCRIPTION\n"
            "ro1  CANCELLED  r2 100%  r1 100%                     go\n");
}

TEST_F(Views, Session) {
  wv1::Session s;
  s.set_name(std::string(P) + "/agents/a1/sessions/se1");
  s.set_state(wv1::SESSION_STATE_STOPPED);
  s.set_state_reason(wv1::SESSION_STATE_REASON_IDLE_TIMEOUT);
  s.set_revision(std::string(P) + "/agents/a1/revisions/r1");
  s.set_subject("u@x");
  (*s.mutable_labels())["k"] = "v";
  s.mutable_idle_expire_time()->set_seconds(T0);
  s.set_etag("e3");
  // idle_expire_time is labelled idle until, and the one label prints as key=value.
  EXPECT_EQ(text([&] { return writeSession(app, s); }),
            "name        organizations/acme/projects/p1/agents/a1/sessions/se1\n"
            "state       STOPPED\n"
            "reason      IDLE_TIMEOUT\n"
            "revision    organizations/acme/projects/p1/agents/a1/revisions/r1\n"
            "subject     u@x\n"
            "labels      k=v\n"
            "idle until  2026-01-02T03:04:05Z\n"
            "etag        e3\n");
  wv1::ListSessionsResponse list;
  *list.add_sessions() = s;
  // REVISION shortens the revision name to its last segment; with no invocation recorded, the last
  // cell is empty.
  EXPECT_EQ(text([&] { return writeSessionList(app, list); }),
            "ID   STATE    SUBJECT  REVISION  LAST INVOCATION\n"
            "se1  STOPPED  u@x      r1        \n");
}

TEST_F(Views, Invocation) {
  wv1::Invocation inv;
  inv.set_name(std::string(P) + "/agents/a1/sessions/se1/invocations/i1");
  inv.set_state(wv1::INVOCATION_STATE_FAILED);
  inv.set_http_status(504);
  inv.mutable_error()->set_code(4);
  google::rpc::ErrorInfo info;
  info.set_reason("INVOCATION_TIMEOUT");
  inv.mutable_error()->add_details()->PackFrom(info);
  inv.set_request_id("rq");
  inv.set_trace_id("tr");
  inv.set_request_bytes(12);
  // With no error message, the error row is the ErrorInfo reason, then the status code by name
  // (code 4 shows as DEADLINE_EXCEEDED), then the reason again. Unset output retention prints
  // false, and unset response bytes print 0.
  EXPECT_EQ(text([&] { return writeInvocation(app, inv); }),
            "name             organizations/acme/projects/p1/agents/a1/sessions/se1/invocations/i1\n"
            "state            FAILED\n"
            "http status      504\n"
            "error            INVOCATION_TIMEOUT: DEADLINE_EXCEEDED: INVOCATION_TIMEOUT\n"
            "request id       rq\n"
            "trace            tr\n"
            "output retained  false\n"
            "bytes            12 in, 0 out\n");
  inv.mutable_error()->set_message("took too long");
  // Once a message is set, it replaces the code name and the trailing reason.
  EXPECT_NE(
      text([&] { return writeInvocation(app, inv); }).find("error            INVOCATION_TIMEOUT: took too long\n"),
      std::string::npos);
  // In JSON the int64 byte count is a quoted string, as the protobuf JSON mapping writes 64-bit
  // integers.
  EXPECT_NE(json([&] { return writeInvocation(app, inv); }).find("\"requestBytes\": \"12\""), std::string::npos);

  wv1::ListInvocationsResponse list;
  *list.add_invocations() = inv;
  list.add_invocations()->set_name("i2");
  list.add_invocations()->set_name("sessions/i3");
  // Only se1 comes from a name with both a sessions and an invocations part. i2 and sessions/i3
  // leave SESSION blank while ID still shows the last segment, and an HTTP status of 0 is printed
  // as 0.
  EXPECT_EQ(text([&] { return writeInvocationList(app, list); }),
            "SESSION  ID  STATE        HTTP  CREATED\n"
            "se1      i1  FAILED       504   \n"
            "         i2  UNSPECIFIED  0     \n"
            "         i3  UNSPECIFIED  0     \n");
}

}  // namespace
}  // namespace kovra::cli
