/*
 * Tests the text forms of a sandbox: resourcesText and integrationText summaries, and
 * writeSandbox's labelled rows in text output against proto JSON when app.output is "json". Fields
 * set in the message but shown in only one form, such as the identity's principal, show how the
 * two outputs differ.
 */
#include <gtest/gtest.h>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

TEST(SandboxView, ResourcesAndIntegrationTexts) {
  // A null resources pointer renders as zero CPU and zero memory, not as an error.
  EXPECT_EQ(resourcesText(nullptr), "0 milli-CPUs, 0B memory");
  sv1::SandboxResources r;
  r.set_milli_cpus(2000);
  // 512 << 20 is 536870912 bytes, shown as 512MiB; likewise 20 << 30 is shown as 20GiB below.
  r.set_memory_bytes(int64_t{512} << 20);
  EXPECT_EQ(resourcesText(&r), "2000 milli-CPUs, 512MiB memory");
  // Disk joins the text only once it is set, so the line before has no disk part.
  r.set_disk_bytes(int64_t{20} << 30);
  EXPECT_EQ(resourcesText(&r), "2000 milli-CPUs, 512MiB memory, 20GiB disk");

  struct {
    std::string provider, integration;
    std::vector<std::string> scopes;
    int actsAs;
    std::string text;
  } cases[] = {
      {"github", "", {}, 0, "github"},
      {"github", "ci", {"repo:read", "pr:write"}, 1, "github=ci repo:read pr:write, for each caller"},
      {"slack", "", {"chat"}, 2, "slack chat, as the workload"},
      {"x", "", {}, 7, "x, acts as 7"},
  };
  for (const auto& c : cases) {
    sv1::SandboxIntegration i;
    i.set_provider(c.provider);
    i.set_integration(c.integration);
    for (const auto& s : c.scopes) i.add_scopes(s);
    // The ints are cast straight to the enum, so 7 reaches integrationText as a value no case
    // names and is printed as "acts as 7".
    i.set_acts_as(static_cast<sv1::IntegrationActsAs>(c.actsAs));
    EXPECT_EQ(integrationText(i), c.text);
  }
}

TEST(SandboxView, RowsOfLifecycleVolumesPortsAndTimes) {
  sv1::Sandbox s;
  s.set_name("projects/p/sandboxes/s");
  s.set_state_message("booting");
  s.set_preserved(sv1::PRESERVED_LEVEL_VOLUMES);
  s.set_hostname("h");
  s.mutable_source()->set_image("python:3");
  auto* lc = s.mutable_lifecycle();
  // 900 seconds is printed as 15m0s in the idle-timeout row.
  lc->mutable_idle_timeout()->mutable_duration()->set_seconds(900);
  lc->mutable_idle_timeout()->set_action(sv1::LIFECYCLE_ACTION_STOP);
  lc->mutable_source()->set_idle_timeout(sv1::LIFECYCLE_SOURCE_PROJECT_DEFAULT);
  (*s.mutable_env())["K"] = "v";
  auto* ref = s.add_secrets();
  ref->set_env("DB");
  ref->set_secret("db");
  ref->set_version("projects/p/secrets/db/versions/7");
  // Only creating the empty message marks the gateway present: the text row reads "attached" and
  // JSON shows an empty object.
  s.mutable_model_gateway();
  auto* v = s.add_volumes();
  v->set_volume("data");
  v->set_mount_path("/d");
  s.mutable_network()->set_all_ports(true);
  // The principal gets no text row and appears only in the JSON form checked at the end.
  s.mutable_identity()->set_principal("hidden@example.com");
  s.mutable_stop_time()->set_seconds(1767323045);
  // Exactly 3600 seconds after the stop time, so the deletes row is one hour after the stopped
  // row.
  s.mutable_delete_time()->set_seconds(1767326645);

  App app;
  StringWriter out;
  app.env.Stdout = &out;
  ASSERT_EQ(writeSandbox(app, s), nullptr);
  // The state is never set, so it prints as UNSPECIFIED; the etag row is written even though it is
  // empty.
  EXPECT_EQ(out.text,
            "name           projects/p/sandboxes/s\n"
            "state          UNSPECIFIED\n"
            "message        booting\n"
            "preserved      VOLUMES\n"
            "hostname       h\n"
            "idle-timeout   15m0s, then stop (project default)\n"
            "env            K=v\n"
            "secret         DB=db (version 7)\n"
            "model gateway  attached\n"
            "volume         data at /d\n"
            "all-ports      unspecified\n"
            "stopped        2026-01-02T03:04:05Z\n"
            "deletes        2026-01-02T04:04:05Z\n"
            "etag           \n");

  // The same message with output "json" goes through the JSON path; only substrings are looked
  // for, not the whole text.
  app.output = "json";
  out.text.clear();
  ASSERT_EQ(writeSandbox(app, s), nullptr);
  EXPECT_NE(out.text.find("\"principal\": \"hidden@example.com\""), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\"modelGateway\": {}"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace kovra::cli
