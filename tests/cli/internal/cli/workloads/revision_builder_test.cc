/*
 * Tests the building of a workloads Revision from command-line words. revisionCommand parses the
 * words into revisionOptions and keeps the words after "--"; build turns those into a Revision
 * plus optional field-mask paths. mergeBase then lays env and secret edits over a base revision
 * served by a test WorkloadsServer. The calls run in that order: parse, build, then mergeBase. The
 * predicates writesRevision, editsEnv and editsBase are checked on the parsed command, and a
 * --spec file replaces the flag-only mask with none at all.
 */
#include "cli/internal/cli/workloads/revision_builder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/workloads/workloads.h"
#include "cli/internal/command/command.h"
#include "kovra/workloads/v1/revision_service.pb.h"
#include "tests/cli/internal/cli/workloads/workloads_server.h"
#include "tests/cli/internal/config/temp_dir.h"

namespace kovra::cli {
namespace {

namespace wv1 = kovra::workloads::v1;

// A command with the revision flags (and, for a derived revision, the
// update switches), parsed from words; after holds the words after "--".
struct revisionCommand {
  // Named "t"; its output goes to out, set in the constructor.
  std::unique_ptr<command::Command> cmd = std::make_unique<command::Command>("t");
  revisionOptions o;
  std::vector<std::string> after;
  StringWriter out;

  // descriptionFlag is the name the description flag is registered under. Passing update as false
  // leaves out the update switches, as a workload create does.
  explicit revisionCommand(const std::string& descriptionFlag = "description", bool update = true) {
    cmd->out = &out;
    addRevisionFlags(*cmd, o, descriptionFlag);
    if (update) addRevisionUpdateFlags(*cmd, o);
    // Run only splits the arguments at "--" and discards the words before it. build is called
    // separately by each test, so parsing fills o and after and nothing else.
    cmd->run = [this](command::Command& c, const std::vector<std::string>& args) -> error {
      std::vector<std::string> before;
      splitDash(c, args, before, after);
      return nullptr;
    };
  }
  // execute parses the flags into o and then calls run; a flag error is returned without run.
  error parse(const std::vector<std::string>& words) { return cmd->execute(words); }
};

// The JSON text is trimmed of trailing newlines so it compares equal to the one-line literals. A
// print failure is recorded by EXPECT_EQ, and whatever text there is is still returned.
std::string compact(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_EQ(printProtoJSON(m, true, out), nullptr);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Joins with commas and no spaces, so an empty vector gives "". It labels traces and compares mask
// paths.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : ",") + p;
  return s;
}

TEST(RevisionBuilder, FromFlagsAlone) {
  struct {
    std::vector<std::string> words;
    std::string revision;
    std::string paths;
  } cases[] = {
      {{}, "{}", ""},
      // The paths follow the builder's order, not the typed one.
      {{"--port", "1", "--fleet", "f", "--env", "A=1"},
       R"({"env":{"A":"1"},"port":1,"placement":{"fleet":"f"}})",
       "placement.fleet,env,port"},
      {{"--env", "A=1,B=2"}, R"({"env":{"A":"1,B=2"}})", "env"},
      {{"--env", "A=1", "--no-env", "--env", "A=2"}, R"({"env":{"A":"2"}})", "env"},
      {{"--port", "0", "--model-gateway=false"}, "{}", "model_gateway,port"},
      {{"--region", ""}, R"({"placement":{}})", "placement.region"},
      {{"--instances", "2"}, R"({"scaling":{"minInstances":2,"maxInstances":2}})", "scaling"},
      {{"--egress-allow", "10.0.0.0/8"},
       R"({"network":{"egress":{"mode":"EGRESS_MODE_ALLOW_LIST","allow":["10.0.0.0/8"]}}})",
       "network"},
      {{"--workdir", "/app", "--user", "u", "--", "python", "--port", "9"},
       R"({"processes":[{"name":"main","argv":["python","--port","9"],"workingDirectory":"/app","user":"u"}],"entrypoint":"main"})",
       "processes,entrypoint"},
      {{"--timeout", "1h", "--stop-timeout", "1.5s"},
       R"({"lifecycle":{"timeout":{"duration":"3600s","action":"LIFECYCLE_ACTION_STOP"}},"stopTimeout":"1.500s"})",
       "lifecycle,stop_timeout"},
      {{"--model-gateway-policy", "p", "--protocol", "MCP", "--workflow-namespace", "ns=q"},
       R"({"workflowNamespaces":[{"namespace":"ns","taskQueue":"q"}],"modelGateway":{"policy":"p"},"protocol":"REVISION_PROTOCOL_MCP"})",
       "model_gateway,workflow_namespaces,protocol"},
      {{"--image", "nginx", "--memory", "1GiB", "--milli-cpus", "-5", "--max-retries", "2", "--health-path", "/h"},
       R"({"source":{"image":"nginx"},"resources":{"milliCpus":-5,"memoryBytes":"1073741824"},"health":{"path":"/h"},"job":{"maxRetries":2}})",
       "source,resources.milli_cpus,resources.memory_bytes,health.path,job.max_retries"},
      {{"--description", "why", "--base-revision", "r0", "--no-command"},
       R"({"description":"why","baseRevision":"r0"})",
       "processes,entrypoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    revisionCommand rc;
    ASSERT_EQ(rc.parse(c.words), nullptr);
    App app;
    wv1::Revision rev;
    // Flag-only builds always set this, even to an empty list when no flag is given; a --spec
    // build leaves it unset.
    std::optional<std::vector<std::string>> paths;
    // A default App is enough here: no case reads stdin or any setting.
    ASSERT_EQ(build(rc.o, app, *rc.cmd, rc.after, rev, paths), nullptr);
    EXPECT_EQ(compact(rev), c.revision);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(joined(*paths), c.paths);
  }
}

TEST(RevisionBuilder, ErrorsOfEachFlagFamily) {
  struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--template", "t", "--snapshot", "s"}, "--template, --image and --snapshot exclude each other"},
      {{"--env", "=1"}, "--env takes KEY=value, not \"=1\""},
      {{"--env", "A"}, "--env takes KEY=value, not \"A\""},
      {{"--timeout", "0"}, "--timeout takes a positive duration, not 0s"},
      {{"--timeout", "-1m"}, "--timeout takes a positive duration, not -1m0s"},
      {{"--no-timeout=false", "--timeout", "1h"}, "--no-timeout and --timeout exclude each other"},
      {{"--no-integrations", "--workload-integration", "github"},
       "--no-integrations and --workload-integration exclude each other"},
      {{"--no-federations=false", "--federation", "id=f"}, "--no-federations and --federation exclude each other"},
      {{"--no-model-gateway", "--model-gateway-policy", "p"},
       "--no-model-gateway and --model-gateway-policy exclude each other"},
      {{"--model-gateway=false", "--model-gateway-policy", "p"},
       "--model-gateway-policy names the policy of an attached model gateway: drop --model-gateway=false"},
      {{"--no-workflow-namespaces", "--workflow-namespace", "n"},
       "--no-workflow-namespaces and --workflow-namespace exclude each other"},
      {{"--workflow-namespace", "=q"}, "--workflow-namespace takes namespace or namespace=task-queue, not \"=q\""},
      {{"--no-command", "--", "x"}, "--no-command drops the command: write none after --"},
      {{"--user", "root"}, "--workdir and --user apply to the command written after --"},
      {{"--instances", "2", "--max-instances", "3"},
       "--instances writes --min-instances and --max-instances; give one or the other"},
      {{"--protocol", "grpc"}, "--protocol takes http, mcp, not \"grpc\""},
      {{"--template", "t", "--image-username", "u", "--image-password-stdin"},
       "--image-username is the login of --image: give an image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    revisionCommand rc;
    ASSERT_EQ(rc.parse(c.words), nullptr);
    App app;
    // Stdin holds a password and is not a terminal, so the --image-password-stdin case finds input
    // and fails only on its missing image.
    StringReader in("pw\n");
    app.env.Stdin = &in;
    app.env.StdinIsTerminal = [] { return false; };
    wv1::Revision rev;
    std::optional<std::vector<std::string>> paths;
    error err = build(rc.o, app, *rc.cmd, rc.after, rev, paths);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message(), c.message);
    // Every refusal here is a usage error, not just an error carrying the message.
    EXPECT_TRUE(holdsUsageError(err));
  }
}

// Without the update switches --no-env is an unknown flag, so parsing fails and leaves the flag
// ungiven, while the description flag keeps the name passed in.
TEST(RevisionBuilder, UpdateSwitchesAreUnknownOnAWorkloadCreate) {
  revisionCommand rc("revision-description", false);
  EXPECT_NE(rc.parse({"--no-env"}), nullptr);
  EXPECT_EQ(flagDescriptionOf(*rc.cmd), "revision-description");
  EXPECT_FALSE(flagGiven(*rc.cmd, "no-env"));
}

// A revision is written by any revision flag, even --port 0, or by words after "--". Only an env
// edit also counts as editing env and the base.
TEST(RevisionBuilder, WritesRevisionAndTheEditPredicates) {
  struct {
    std::vector<std::string> words;
    bool writes, editsEnv, editsBase;
  } cases[] = {
      {{}, false, false, false},
      {{"--port", "0"}, true, false, false},
      {{"--revision-description", "x"}, true, false, false},
      {{"--", "run"}, true, false, false},
      {{"--env", "A=1"}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    revisionCommand rc("revision-description", false);
    ASSERT_EQ(rc.parse(c.words), nullptr);
    EXPECT_EQ(writesRevision(*rc.cmd, rc.after), c.writes);
    EXPECT_EQ(editsEnv(rc.o, *rc.cmd), c.editsEnv);
    EXPECT_EQ(editsBase(rc.o, *rc.cmd), c.editsBase);
  }
  // Built with the update switches, so --unset-secret parses, and it edits the base.
  revisionCommand update;
  ASSERT_EQ(update.parse({"--unset-secret", "X"}), nullptr);
  EXPECT_TRUE(editsBase(update.o, *update.cmd));
  // --no-env alone does not edit the base, and this command's description flag keeps its default
  // name.
  revisionCommand noEnv;
  ASSERT_EQ(noEnv.parse({"--no-env"}), nullptr);
  EXPECT_FALSE(editsBase(noEnv.o, *noEnv.cmd));
  EXPECT_EQ(flagDescriptionOf(*noEnv.cmd), "description");
}

// Each call to file overwrites the same rev.json in the temporary directory. rev and paths are
// members, so a test reads them after buildWith.
class SpecFile : public ::testing::Test {
 protected:
  std::string file(const std::string& content) {
    std::string path = dir.path() + "/rev.json";
    std::ofstream(path) << content;
    return path;
  }
  error buildWith(const std::vector<std::string>& words) {
    revisionCommand rc;
    // A parse error is returned before build is reached.
    if (error err = rc.parse(words)) return err;
    App app;
    return build(rc.o, app, *rc.cmd, rc.after, rev, paths);
  }
  kovra::testing::TempDir dir;
  wv1::Revision rev;
  std::optional<std::vector<std::string>> paths;
};

TEST_F(SpecFile, FlagsBesideItReplaceItsFieldsAndNoMaskIsMade) {
  std::string path = file(R"({"source": {"image": "nginx"}, "port": 80, "env": {"A": "1"},
                              "stop_timeout": "30s", "modelGateway": {"policy": "p"}})");
  // --port replaces the file's 80 with 9000 and --model-gateway=false drops its gateway; the other
  // file fields stay as written.
  ASSERT_EQ(buildWith({"--spec", path, "--port", "9000", "--model-gateway=false"}), nullptr);
  EXPECT_EQ(compact(rev), R"({"source":{"image":"nginx"},"env":{"A":"1"},"port":9000,"stopTimeout":"30s"})");
  // With a spec there is no mask at all, not an empty one.
  EXPECT_FALSE(paths.has_value());
}

TEST_F(SpecFile, AFileThatIsNoRevisionIsNamedByPositionNeverByContent) {
  struct {
    std::string content;
    std::string problem;
  } cases[] = {
      {R"({"bogus": 1})", "no member bogus in a revision"},
      {R"({"port": "hunter2"})", "the member port holds a value of the wrong type"},
      {"{\"source\": {\"imageCredential\": {\"password\": \"hunter2\"}}}\n x", "syntax error at line 2, column 2"},
      {"{\"port\": 80,\n \"env\": {\"A\": \"hunter2\"", "syntax error at line 2, column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = file(c.content);
    error err = buildWith({"--spec", path});
    ASSERT_NE(err, nullptr);
    // The message names the file and a member or a line and column. The following check makes sure
    // the secret-looking value in the content is never echoed.
    EXPECT_EQ(err->message(), "--spec: " + path + " is not a revision in JSON: " + c.problem);
    EXPECT_EQ(err->message().find("hunter2"), std::string::npos);
    EXPECT_TRUE(holdsUsageError(err));
  }
  // A missing file gives the open error behind "--spec:"; whether that is a usage error is not
  // checked.
  error missing = buildWith({"--spec", dir.path() + "/none.json"});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->message(), "--spec: open " + dir.path() + "/none.json: no such file or directory");
}

// Stdin is not a terminal, so the password is read from it. The trailing newline is dropped:
// "s3cret\n" is stored as "s3cret", and the mask names only source.
TEST(RevisionBuilder, TheRegistryLoginNeedsAnImage) {
  revisionCommand rc;
  ASSERT_EQ(rc.parse({"--image", "registry.example.com/app", "--image-username", "u", "--image-password-stdin"}),
            nullptr);
  App app;
  StringReader in("s3cret\n");
  app.env.Stdin = &in;
  app.env.StdinIsTerminal = [] { return false; };
  wv1::Revision rev;
  std::optional<std::vector<std::string>> paths;
  ASSERT_EQ(build(rc.o, app, *rc.cmd, rc.after, rev, paths), nullptr);
  EXPECT_EQ(rev.source().image_credential().password(), "s3cret");
  EXPECT_EQ(joined(*paths), "source");
}

class MergeBase : public ::testing::Test {
 protected:
  // Stores base revision r0, with env A and B and a secret DB, in the test server under its full
  // name, then opens a client to that server.
  void SetUp() override {
    wv1::Revision base;
    base.set_name("organizations/acme/projects/p1/services/s1/revisions/r0");
    (*base.mutable_env())["A"] = "1";
    (*base.mutable_env())["B"] = "2";
    auto* s = base.add_secrets();
    s->set_env("DB");
    s->set_secret("db");
    s->set_version("projects/p1/secrets/db/versions/3");
    server.revisions.byName[base.name()] = base;
    c = server.client();
    ASSERT_NE(c, nullptr);
  }
  testing::WorkloadsServer server;
  std::unique_ptr<client::Client> c;
};

// Expected result: B is removed, C is added and A is kept from the base. The base's DB secret
// precedes the new TOKEN one, and the mask lists env and secrets.
TEST_F(MergeBase, LaysTheFlagsOverTheBaseRevisionsEnvAndSecrets) {
  revisionCommand rc;
  ASSERT_EQ(rc.parse({"--unset-env", "B", "--env", "C=3", "--secret", "TOKEN=tok", "--base-revision",
                      "organizations/acme/projects/p1/services/s1/revisions/r0"}),
            nullptr);
  wv1::Revision rev;
  std::optional<std::vector<std::string>> paths;
  ASSERT_EQ(build(rc.o, server.app, *rc.cmd, rc.after, rev, paths), nullptr);
  // mergeBase runs after build and fetches the base named by --base-revision through the client.
  ASSERT_EQ(mergeBase(rc.o, server.app.ctx, *c, *rc.cmd, rev), nullptr);
  EXPECT_EQ(compact(rev),
            R"({"env":{"A":"1","C":"3"},"secrets":[{"secret":"db","env":"DB"},{"secret":"tok","env":"TOKEN"}],)"
            R"("baseRevision":"organizations/acme/projects/p1/services/s1/revisions/r0"})");
  EXPECT_EQ(joined(*paths), "env,secrets");
}

// Neither a port-only edit nor --no-env with --env merges anything. The empty asked list proves
// that no base revision was even looked up.
TEST_F(MergeBase, MergesNothingWithoutAnEditOrWithNoEnvOrASpec) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"--port", "1"}, std::vector<std::string>{"--no-env", "--env", "X=1"}}) {
    revisionCommand rc;
    words.push_back("--base-revision");
    words.push_back("organizations/acme/projects/p1/services/s1/revisions/r0");
    ASSERT_EQ(rc.parse(words), nullptr);
    wv1::Revision rev;
    std::optional<std::vector<std::string>> paths;
    ASSERT_EQ(build(rc.o, server.app, *rc.cmd, rc.after, rev, paths), nullptr);
    // A copy taken before the merge, so any change mergeBase makes would show in the comparison.
    wv1::Revision before = rev;
    ASSERT_EQ(mergeBase(rc.o, server.app.ctx, *c, *rc.cmd, rev), nullptr);
    EXPECT_EQ(compact(rev), compact(before));
  }
  EXPECT_TRUE(server.revisions.asked.empty());
}

// latestRevision reads the service's latest revision name. For a service the server does not hold,
// it returns an error and leaves latest empty.
TEST_F(MergeBase, LatestRevisionOfAServiceAndAFailedLookup) {
  wv1::Service s;
  s.set_name("organizations/acme/projects/p1/services/s1");
  s.set_latest_revision(s.name() + "/revisions/r7");
  server.services.byName[s.name()] = s;
  workloadFlags sel;
  sel.service = "s1";
  std::string latest;
  ASSERT_EQ(latestRevision(server.app.ctx, *c, s.name(), sel, latest), nullptr);
  EXPECT_EQ(latest, s.name() + "/revisions/r7");
  EXPECT_NE(latestRevision(server.app.ctx, *c, "organizations/acme/projects/p1/services/none", sel, latest), nullptr);
  EXPECT_EQ(latest, "");
}

}  // namespace
}  // namespace kovra::cli
