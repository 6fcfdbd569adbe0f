// template and template version commands through the real binary against
// the fake platform: the built-in-first lookup, the joined list and its
// unreadable default project, the mutations, the views and the refusals.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include "kovra/sandbox/v1/template_service.pb.h"
#include "testing/fake_template_service.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace sv1 = kovra::sandbox::v1;
using google::protobuf::util::TimeUtil;

// The full resource name the binary builds from KOVRA_ORGANIZATION and KOVRA_PROJECT as set in
// SetUp; expected parents and names are spelled from it, so changing that environment means
// changing this too.
const std::string project = "organizations/acme/projects/p1";
// Full method prefix: a method name is appended to it to key the call log (Calls, Count) and the
// fake's scripted answers.
const std::string methods = "/kovra.sandbox.v1.TemplateService/";
constexpr int64_t t0 = 1767261600;  // 2026-01-01T10:00:00Z
// 2^30 bytes, so 4 * GiB renders as "4GiB" in the views and tables below.
constexpr int64_t GiB = int64_t{1} << 30;

// A zero field is left out of the rendered size: projectTemplate passes disk 0 and its view reads
// "1000 milli-CPUs, 2GiB memory" with no disk part.
void setResources(sv1::SandboxResources* r, int cpus, int64_t memory, int64_t disk) {
  r->set_milli_cpus(cpus);
  r->set_memory_bytes(memory);
  r->set_disk_bytes(disk);
}

// Built-in templates are named "templates/<id>" with no project prefix and carry no etag; setting
// max_resources is what makes the get view print a "largest size" line.
sv1::Template builtInDefault() {
  sv1::Template t;
  t.set_name("templates/default");
  t.set_display_name("Default");
  t.set_description("General purpose");
  setResources(t.mutable_default_resources(), 2000, 4 * GiB, 20 * GiB);
  setResources(t.mutable_max_resources(), 16000, 64 * GiB, 200 * GiB);
  return t;
}

// The name sits under `project`, so list tables show it as KIND project; the etag "e1" becomes the
// last line of its get view.
sv1::Template projectTemplate(const std::string& id) {
  sv1::Template t;
  t.set_name(project + "/templates/" + id);
  t.set_display_name("Team");
  setResources(t.mutable_default_resources(), 1000, 2 * GiB, 0);
  t.set_etag("e1");
  return t;
}

// Each test gets a fresh Harness, whose fake platform and call log the tests seed and inspect;
// opts holds the environment every run passes to the binary.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing binary skips rather than fails, so the suite can run where the CLI was not built.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_ORGANIZATION"] = "acme";
    opts.env["KOVRA_PROJECT"] = "p1";
    // The fake's template service: tests seed it with Put and PutVersion and read it back with
    // Find and FindVersion.
    service = h.fake().service<fake::FakeTemplateService>();
    ASSERT_NE(service, nullptr);
  }

  // The requests of a method the fake received, in order.
  template <class Request>
  std::vector<Request> sent(const std::string& method) {
    // Collects requests in the order the fake received them, so index 0 is the first call since
    // the last Clear.
    std::vector<Request> out;
    for (const auto& call : h.log().Calls(methods + method)) {
      Request req;
      // A request that fails to parse marks the test failed but is still pushed, so size checks
      // keep counting calls.
      EXPECT_TRUE(call.ParseRequest(&req));
      out.push_back(req);
    }
    return out;
  }

  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  // Without a project (the default one).
  RunResult runWithoutProject(std::vector<std::string> args) {
    // Copying opts keeps KOVRA_PROJECT in the fixture for later runs of the same test.
    RunOptions o = opts;
    // With no project set the binary falls back to the project named "default", as
    // GetWithAnUnreadableDefaultProject checks.
    o.env.erase("KOVRA_PROJECT");
    return h.Run(args, o);
  }

  Harness h;
  RunOptions opts;
  fake::FakeTemplateService* service = nullptr;
};

TEST_F(Templates, GetLooksForTheBuiltInFirst) {
  // The project also holds a template with id "default", yet the first get must show the built-in
  // one.
  service->Put(builtInDefault());
  service->Put(projectTemplate("t1"));
  service->Put(projectTemplate("default"));

  auto r = run({"template", "get", "default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "name          templates/default\n"
            "display name  Default\n"
            "description   General purpose\n"
            "default size  2000 milli-CPUs, 4GiB memory, 20GiB disk\n"
            "largest size  16000 milli-CPUs, 64GiB memory, 200GiB disk\n");
  // One request only: the built-in name was found, so no project lookup follows.
  auto gets = sent<sv1::GetTemplateRequest>("GetTemplate");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].name(), "templates/default");

  // Clearing the log makes the counts below cover only the runs after this point.
  h.log().Clear();
  r = run({"template", "get", "t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "name          " + project +
                "/templates/t1\ndisplay name  Team\ndefault size  1000 milli-CPUs, 2GiB memory\netag          e1\n");
  gets = sent<sv1::GetTemplateRequest>("GetTemplate");
  // Two lookups: "templates/t1" is not built in, so the binary then asks for the project's
  // template.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].name(), "templates/t1");
  EXPECT_EQ(gets[1].name(), project + "/templates/t1");

  // Missing in both places: the built-in lookup's not-found.
  r = run({"template", "get", "t9"});
  // Service errors end with status 1, unlike the usage errors in Refusals, which end with 2.
  EXPECT_EQ(r.status, 1);
  // When both lookups miss, the message is the first, built-in lookup's not-found, not the
  // project's.
  EXPECT_TRUE(r.err.starts_with("Error: templates/t9 not found\n")) << r.err;

  // A name is sent as written, once.
  for (std::string name : {std::string("templates/t1"), project + "/templates/t1"}) {
    // A name containing a slash skips the two-step lookup; both names exist, so each run makes
    // exactly one request.
    h.log().Clear();
    r = run({"template", "get", name});
    gets = sent<sv1::GetTemplateRequest>("GetTemplate");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].name(), name);
  }
  // Only the last loop run's status is checked here.
  EXPECT_EQ(r.status, 0);

  // Another failure of the built-in lookup ends the get.
  h.log().Clear();
  // A scripted failure answers the next GetTemplate; since it is not a not-found, the binary stops
  // after the built-in lookup and never asks the project.
  h.fake().Script(methods + "GetTemplate", fake::Scripted::Fail(7, "not yours"));
  r = run({"template", "get", "t1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not yours\n")) << r.err;
  EXPECT_EQ(sent<sv1::GetTemplateRequest>("GetTemplate").size(), 1u);
}

TEST_F(Templates, GetWithAnUnreadableDefaultProject) {
  // The second lookup is refused: without a project that gives the built-in
  // lookup's not-found, with one the refusal itself.
  for (bool withProject : {false, true}) {
    // Queued answers are used in call order: the first, zero-delay one lets the built-in lookup
    // reach the empty store and miss; the refusal then answers the project lookup.
    h.fake().Script(methods + "GetTemplate", fake::Scripted::Delay(std::chrono::milliseconds(0)));
    h.fake().Script(methods + "GetTemplate", fake::Scripted::Fail(7, "the default project is not yours"));
    // false runs first, so requests 0 and 1 of the four belong to the run without a project.
    auto r = withProject ? run({"template", "get", "t1"}) : runWithoutProject({"template", "get", "t1"});
    EXPECT_EQ(r.status, 1);
    std::string expected =
        withProject ? "Error: the default project is not yours\n" : "Error: templates/t1 not found\n";
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  }
  auto gets = sent<sv1::GetTemplateRequest>("GetTemplate");
  ASSERT_EQ(gets.size(), 4u);
  // The second lookup of the run without a project shows the fallback project "default" joined to
  // the configured organization.
  EXPECT_EQ(gets[1].name(), "organizations/acme/projects/default/templates/t1");
}

TEST_F(Templates, ListJoinsProjectAndBuiltIns) {
  service->Put(builtInDefault());
  service->Put(projectTemplate("t1"));

  auto r = run({"template", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID       KIND      DISPLAY NAME  DEFAULT SIZE\n"
            "t1       project   Team          1000 milli-CPUs, 2GiB memory\n"
            "default  built-in  Default       2000 milli-CPUs, 4GiB memory, 20GiB disk\n");
  EXPECT_EQ(r.err, "");
  // Two list calls in a fixed order: the project's parent first, then an empty parent for the
  // built-ins, matching the row order of the table.
  auto lists = sent<sv1::ListTemplatesRequest>("ListTemplates");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].parent(), project);
  EXPECT_EQ(lists[1].parent(), "");

  // A page token continues the project's templates alone.
  h.log().Clear();
  // A page token belongs to the project's listing, so only that list is sent and no built-in row
  // is printed.
  r = run({"template", "list", "--page-token", "page-0", "--page-size", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  lists = sent<sv1::ListTemplatesRequest>("ListTemplates");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].page_token(), "page-0");
  EXPECT_EQ(lists[0].page_size(), 5);
  // With the token and size given, the single request carries both as written.
  EXPECT_EQ(r.out.find("built-in"), std::string::npos) << r.out;

  // --built-in alone, with the user's paging.
  h.log().Clear();
  // --built-in sends only the empty-parent list and forwards the user's filter to it.
  r = run({"template", "list", "--built-in", "--filter", "labels.a = \"b\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID       KIND      DISPLAY NAME  DEFAULT SIZE\ndefault  built-in  Default       2000 milli-CPUs, 4GiB "
            "memory, 20GiB disk\n");
  lists = sent<sv1::ListTemplatesRequest>("ListTemplates");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].parent(), "");
  EXPECT_EQ(lists[0].filter(), "labels.a = \"b\"");
}

TEST_F(Templates, ListPagesAndParents) {
  service->Put(builtInDefault());
  // A second built-in, a copy of the default renamed, so the built-in listing has two rows.
  sv1::Template browser = builtInDefault();
  browser.set_name("templates/browser");
  service->Put(browser);
  for (const char* id : {"t1", "t2", "t3"}) service->Put(projectTemplate(id));

  // One page of the project's, then every built-in without paging; the hint
  // names the project's next page.
  auto r = run({"template", "list", "--page-size", "2", "--order-by", "name desc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The next-page hint goes to stderr and names the token the fake returned for the project's
  // list.
  EXPECT_EQ(r.err, "More on the next page: --page-token page-2 (or --all for every page)\n");
  auto lists = sent<sv1::ListTemplatesRequest>("ListTemplates");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].page_size(), 0);
  EXPECT_EQ(lists[1].page_token(), "");
  EXPECT_EQ(lists[1].order_by(), "name desc");
  EXPECT_NE(r.out.find("t2       project"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("t3"), std::string::npos) << r.out;

  // --all: every project template, then every built-in, no hint.
  h.log().Clear();
  r = run({"template", "list", "--page-size", "1", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Four calls: three one-template pages for t1 to t3, then one built-in list; --all prints no
  // hint.
  EXPECT_EQ(h.log().Count(methods + "ListTemplates"), 4u);
  // The project rows end with t3 and the built-in rows follow right after it, so --all keeps the
  // project-then-built-in order.
  EXPECT_NE(r.out.find("t3       project   Team          1000 milli-CPUs, 2GiB memory\nbrowser  built-in"),
            std::string::npos)
      << r.out;

  // A project argument, with and without an organization.
  h.log().Clear();
  // A bare project id is placed under the configured organization.
  r = run({"template", "list", "p2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent<sv1::ListTemplatesRequest>("ListTemplates")[0].parent(), "organizations/acme/projects/p2");
  // Without an organization the parent is "projects/<id>"; without a project as well it is
  // "projects/default".
  RunOptions bare = opts;
  bare.env.erase("KOVRA_ORGANIZATION");
  bare.env.erase("KOVRA_PROJECT");
  for (auto [args, parent] :
       {std::pair<std::vector<std::string>, std::string>{{"template", "list", "p1"}, "projects/p1"},
        {{"template", "list"}, "projects/default"}}) {
    h.log().Clear();
    r = h.Run(args, bare);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent<sv1::ListTemplatesRequest>("ListTemplates")[0].parent(), parent);
  }
}

TEST_F(Templates, ListWithAnUnreadableDefaultProject) {
  service->Put(builtInDefault());
  // The project list fails, yet the run succeeds: the built-in list still runs and a note on
  // stderr, naming the code as PERMISSION_DENIED, explains the partial result.
  h.fake().Script(methods + "ListTemplates", fake::Scripted::Fail(7, "the default project is not yours"));
  auto r = runWithoutProject({"template", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "The default project cannot be read (PERMISSION_DENIED), so only the built-in templates are listed: pass "
            "--project or set KOVRA_PROJECT to list a project's templates too.\n");
  EXPECT_EQ(r.out,
            "ID       KIND      DISPLAY NAME  DEFAULT SIZE\ndefault  built-in  Default       2000 milli-CPUs, 4GiB "
            "memory, 20GiB disk\n");

  // JSON mode: the built-ins, no note.
  h.fake().Script(methods + "ListTemplates", fake::Scripted::Fail(5, "no default project"));
  // A different failure code takes the same fallback; in JSON mode stderr stays empty and stdout
  // holds only the built-ins' JSON.
  r = runWithoutProject({"-o", "json", "template", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"templates\": [\n    {\n      \"name\": \"templates/default\",")) << r.out;

  // A set project, a project argument or a page token: the failure stands.
  std::vector<std::vector<std::string>> refused = {{"template", "list", "--page-token", "page-1"},
                                                   {"template", "list", "p9"}};
  // A page token or a project argument makes the failure stand even without KOVRA_PROJECT: status
  // 1 and no built-in rows on stdout.
  for (const auto& args : refused) {
    h.fake().Script(methods + "ListTemplates", fake::Scripted::Fail(7, "the default project is not yours"));
    r = runWithoutProject(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: the default project is not yours\n")) << r.err;
  }
  // The run keeps KOVRA_PROJECT set, so here too the failure is not replaced by the built-ins.
  h.fake().Script(methods + "ListTemplates", fake::Scripted::Fail(7, "the default project is not yours"));
  r = run({"template", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Templates, Refusals) {
  // Each case's args follow "template", and its err is only a prefix of stderr; the
  // --clear-labels=false case matches just the start, since that flag asks for no change.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list", "p2", "--built-in"}, "Error: --built-in lists the built-in templates alone; leave out the project\n"},
      {{"list", ""},
       "Error: an empty project names nothing; leave it out to list the configured project's templates\n"},
      {{"get", ""}, "Error: an empty id names no template\n"},
      {{"update", "t1"},
       "Error: \"kovra template update\" writes at least one of --display-name, --description, --label and "
       "--clear-labels\n"},
      {{"update", "t1", "--label", "a=1", "--clear-labels"}, "Error: --label and --clear-labels exclude each other\n"},
      {{"update", "t1", "--clear-labels=false"}, "Error: \"kovra template update\" writes at least one of "},
      {{"create", "--label", "a"}, "Error: --label takes key=value, not \"a\"\n"},
      {{"version", "create", "t1", "--image-username", "bob", "--image-password-stdin"},
       "Error: --image names the OCI image to build, for example python:3.12-slim\n"},
      {{"version", "create", "t1", "--image", "i", "--wait", "-1s"},
       "Error: --wait takes a duration of 0 or more, not -1s\n"},
      {{"version", "create", "t1", "--image", "i", "--image-username", "bob"},
       "Error: --image-username and --image-password-stdin go together\n"},
      {{"version", "update", "t1", "v1"},
       "Error: \"kovra template version update\" writes --label or --clear-labels\n"},
      {{"version", "create"}, "Error: \"kovra template version create\" takes 1 to 2 argument(s), got 0\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"template"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o = opts;
    // The password is given on stdin, so the --image-password-stdin case is refused for its
    // missing --image and not for lack of input.
    o.stdin_text = "pw\n";
    auto r = h.Run(args, o);
    // Status 2 marks a usage error, apart from the service errors' 1.
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // All refusals happen before any request: the log is still empty.
  EXPECT_EQ(h.log().Calls().size(), 0u);

  // An empty version id is refused once the template is resolved.
  for (const char* sub : {"get", "delete"}) {
    // The empty version id is refused with status 2 after the template id is resolved; resolving
    // needs no request, as the later empty-log check shows.
    auto r = run({"template", "version", sub, "t1", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: an empty id names no version\n");
  }
  // An empty template id is no usage error.
  auto r = run({"template", "delete", ""});
  // An empty template id for delete ends with status 1 and its own capitalized message, still
  // without sending a request.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: An empty id names nothing.\n");
  EXPECT_EQ(h.log().Calls().size(), 0u);
}

TEST_F(Templates, CreateUpdateAndDelete) {
  // The store starts empty, so this create succeeds.
  auto r = run({"template", "create", "t1", "--display-name", "Team", "--description", "Our tools", "--label",
                "team=ml", "--request-id", "c-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto creates = sent<sv1::CreateTemplateRequest>("CreateTemplate");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].parent(), project);
  EXPECT_EQ(creates[0].template_id(), "t1");
  EXPECT_EQ(creates[0].template_().display_name(), "Team");
  EXPECT_EQ(creates[0].template_().description(), "Our tools");
  EXPECT_EQ(creates[0].template_().labels().at("team"), "ml");
  EXPECT_EQ(creates[0].request_id(), "c-1");
  // Only a prefix is compared, since the creation time comes from the fake.
  EXPECT_TRUE(
      r.out.starts_with("name          " + project +
                        "/templates/t1\ndisplay name  Team\ndescription   Our tools\nlabels        team=ml\ncreated "))
      << r.out;

  // A create the service refuses is its error.
  r = run({"template", "create", "t1"});
  // Creating t1 a second time is refused by the fake, and its error is printed as given.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + project + "/templates/t1 already exists\n")) << r.err;

  // An empty display name is a change; the paths keep their fixed order.
  r = run({"template", "update", "t1", "--display-name", ""});
  // An empty display name still counts as a change: the mask holds display_name alone and the
  // value is sent empty.
  ASSERT_EQ(r.status, 0) << r.err;
  // The flags come in the order labels, description, display name, yet the mask below always lists
  // display_name, description, labels.
  r = run({"template", "update", "t1", "--clear-labels", "--description", "d", "--display-name", "X"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto updates = sent<sv1::UpdateTemplateRequest>("UpdateTemplate");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].template_().name(), project + "/templates/t1");
  ASSERT_EQ(updates[0].update_mask().paths_size(), 1);
  EXPECT_EQ(updates[0].update_mask().paths(0), "display_name");
  EXPECT_EQ(updates[0].template_().display_name(), "");
  ASSERT_EQ(updates[1].update_mask().paths_size(), 3);
  EXPECT_EQ(updates[1].update_mask().paths(0), "display_name");
  EXPECT_EQ(updates[1].update_mask().paths(1), "description");
  EXPECT_EQ(updates[1].update_mask().paths(2), "labels");
  // --clear-labels sends the labels path with an empty map.
  EXPECT_TRUE(updates[1].template_().labels().empty());
  EXPECT_NE(r.out.find("display name  X\ndescription   d\n"), std::string::npos) << r.out;

  // A refused update is the service's error, without the request id.
  r = run({"template", "update", "t1", "--display-name", "Y", "--etag", "stale", "--request-id", "u-3"});
  // The stale etag is refused; the error does not mention the request id u-3, unlike the
  // unknown-outcome case in VersionCreate.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("u-3"), std::string::npos) << r.err;

  // The current etag is read from the fake, so the delete matches whatever the updates above left.
  std::string etag = service->Find(project + "/templates/t1")->etag();
  r = run({"template", "delete", "t1", "--etag", etag, "--request-id", "d-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A plain delete prints just the deleted name; JSON mode prints it as a one-line object, as the
  // t2 delete below shows.
  EXPECT_EQ(r.out, project + "/templates/t1\n");
  auto deletes = sent<sv1::DeleteTemplateRequest>("DeleteTemplate");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].etag(), etag);
  EXPECT_EQ(deletes[0].request_id(), "d-1");
  // Find returns nothing once the template is gone.
  EXPECT_FALSE(service->Find(project + "/templates/t1"));

  service->Put(projectTemplate("t2"));
  r = run({"-o", "json", "template", "delete", "t2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"name\":\"" + project + "/templates/t2\"}\n");
}

TEST_F(Templates, VersionCreate) {
  service->Put(projectTemplate("t1"));
  // A pending plan leaves the operation not done; with --wait 0 the binary prints the operation at
  // once, showing done false.
  service->PlanOperations("CreateTemplateVersion", fake::PendingPlan());
  RunOptions o = opts;
  // The password ends in CRLF, and the request checks it arrive with both characters stripped; the
  // output must not contain it.
  o.stdin_text = "s3cret\r\n";
  auto r = h.Run({"template", "version", "create", "t1", "v1", "--image", "python:3.12-slim", "--image-username", "bob",
                  "--image-password-stdin", "--wait", "0"},
                 o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name       " + project + "/operations/op-1\ndone       false\nverb       create\n"))
      << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  auto creates = sent<sv1::CreateTemplateVersionRequest>("CreateTemplateVersion");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].parent(), project + "/templates/t1");
  EXPECT_EQ(creates[0].template_version_id(), "v1");
  EXPECT_EQ(creates[0].template_version().image(), "python:3.12-slim");
  EXPECT_EQ(creates[0].template_version().image_credential().username(), "bob");
  EXPECT_EQ(creates[0].template_version().image_credential().password(), "s3cret");
  // No --request-id was given, so the binary made one up.
  EXPECT_FALSE(creates[0].request_id().empty());

  // Waited for: the version view of a READY version ends with its etag.
  r = run({"template", "version", "create", "t1", "v2", "--image", "alpine:3", "--label", "k=v"});
  // Without --wait the create waits for the operation and then shows the finished version, whose
  // files and smallest-disk values come from the fake.
  ASSERT_EQ(r.status, 0) << r.err;
  auto v2 = service->FindVersion(project + "/templates/t1/versions/v2");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(r.out.starts_with("name           " + project +
                                "/templates/t1/versions/v2\n"
                                "state          READY\n"
                                "image          alpine:3\n"
                                "files          512MiB\n"
                                "smallest disk  2GiB\n"
                                "labels         k=v\n"
                                "creator        user@example.test\n"
                                "created        "))
      << r.out;
  // The READY view ends with the version's etag, which only exists once the fake has made the
  // version.
  EXPECT_TRUE(r.out.ends_with("\netag           " + v2->etag() + "\n")) << r.out;

  // A version deleted while the create waited.
  service->PlanOperations("CreateTemplateVersion", fake::AnsweringPlan(google::protobuf::Empty()));
  r = run({"template", "version", "create", "t1", "v3", "--image", "alpine:3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The operation " + project +
                                "/operations/op-3 completed, but the template version " + project +
                                "/templates/t1/versions/v3 no longer exists: it was deleted.\n"))
      << r.err;
  EXPECT_NE(r.err.find("  resource:  sandbox.kovra.dev/Template version " + project + "/templates/t1/versions/v3\n"),
            std::string::npos)
      << r.err;

  // An unknown outcome names the request id to repeat with.
  h.fake().Script(methods + "CreateTemplateVersion", fake::Scripted::Fail(4, "deadline exceeded"));
  // The call itself fails, so whether the version was made is unknown; the error tells the user to
  // repeat with --request-id v-4.
  r = run({"template", "version", "create", "t1", "v4", "--image", "alpine:3", "--request-id", "v-4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--request-id v-4"), std::string::npos) << r.err;
}

TEST_F(Templates, VersionViewsListUpdateAndDelete) {
  service->Put(projectTemplate("t1"));
  // A FAILED version with a reason and message but no etag; its size is set, yet its view prints
  // no files line.
  sv1::TemplateVersion failed;
  failed.set_name(project + "/templates/t1/versions/v1");
  failed.set_image("private/img:1");
  failed.set_state(sv1::TEMPLATE_VERSION_STATE_FAILED);
  failed.set_state_reason(sv1::TEMPLATE_VERSION_STATE_REASON_IMAGE_NOT_ACCESSIBLE);
  failed.set_state_message("The registry refused the pull.");
  failed.set_size_bytes(5);
  *failed.mutable_create_time() = TimeUtil::SecondsToTimestamp(t0);
  // PutVersion keeps the version under t1 without any operation.
  service->PutVersion(failed);
  sv1::TemplateVersion ready;
  ready.set_name(project + "/templates/t1/versions/v2");
  ready.set_image("alpine:3");
  ready.set_state(sv1::TEMPLATE_VERSION_STATE_READY);
  ready.set_etag("e5");
  service->PutVersion(ready);

  auto r = run({"template", "version", "get", "t1", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A failed view shows reason and message, and prints the etag label with an empty value.
  EXPECT_EQ(r.out, "name     " + project +
                       "/templates/t1/versions/v1\n"
                       "state    FAILED\n"
                       "image    private/img:1\n"
                       "reason   IMAGE_NOT_ACCESSIBLE\n"
                       "message  The registry refused the pull.\n"
                       "created  2026-01-01T10:00:00Z\n"
                       "etag     \n");
  // A version argument holding a slash is used as written.
  r = run({"template", "version", "get", "ignored", project + "/templates/t1/versions/v2"});
  // A slashed version name is used as written, so the template argument "ignored" plays no part.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name           " + project +
                       "/templates/t1/versions/v2\nstate          READY\nimage          alpine:3\nfiles          "
                       "0B\nsmallest disk  0B\netag           e5\n");

  r = run({"template", "version", "list", "t1", "--filter", "state = READY"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The filter is only forwarded: the table still shows v1, and v2 has no creation time, so its
  // CREATED cell is empty.
  EXPECT_EQ(r.out,
            "ID  STATE   IMAGE          CREATED\n"
            "v1  FAILED  private/img:1  2026-01-01T10:00:00Z\n"
            "v2  READY   alpine:3       \n");
  auto lists = sent<sv1::ListTemplateVersionsRequest>("ListTemplateVersions");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].parent(), project + "/templates/t1");
  EXPECT_EQ(lists[0].filter(), "state = READY");

  // The etag goes into the version message, and the mask holds labels alone.
  r = run({"template", "version", "update", "t1", "v2", "--label", "a=1", "--etag", "e5"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto updates = sent<sv1::UpdateTemplateVersionRequest>("UpdateTemplateVersion");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].template_version().name(), project + "/templates/t1/versions/v2");
  EXPECT_EQ(updates[0].template_version().labels().at("a"), "1");
  EXPECT_EQ(updates[0].template_version().etag(), "e5");
  EXPECT_EQ(updates[0].update_mask().paths(0), "labels");
  EXPECT_NE(r.out.find("\nlabels         a=1\n"), std::string::npos) << r.out;

  r = run({"-o", "json", "template", "version", "delete", "t1", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"name\":\"" + project + "/templates/t1/versions/v1\"}\n");
  r = run({"template", "version", "delete", "t1", "v2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, project + "/templates/t1/versions/v2\n");
  // The second delete had no --request-id, yet its request carries a generated one.
  auto deletes = sent<sv1::DeleteTemplateVersionRequest>("DeleteTemplateVersion");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_FALSE(deletes[1].request_id().empty());

  // After the delete the fake's not-found for v2 ends the get with status 1.
  r = run({"template", "version", "get", "t1", "v2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + project + "/templates/t1/versions/v2 not found\n")) << r.err;
}

}  // namespace
}  // namespace kovra::e2e
