// What the fake platform refuses, as the platform refuses it, through the
// real binary: a create of an id that exists (while the same request id again
// answers the first operation), a call on a sandbox that does not exist or
// was deleted, its files, processes and ports included, and a process or file
// call on a sandbox that is not running. Also the ports a create names,
// opened as port create opens them, and operations that belong to one
// project each under names of their own.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>

#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

class FakeRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "demo";
  }

  RunResult run(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) {
    RunOptions o = opts;
    o.stdin_text = std::move(in);
    return h.Run(args, o);
  }
  // Runs a command that must succeed.
  std::string must(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) {
    auto r = run(args, std::move(in));
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    return r.out;
  }

  Harness h;
  RunOptions opts;
};

// The error kovra prints for a refusal of the fake's sandbox API: the
// message, the reason, the code, the domain and the resource.
std::string refusal(const std::string& message, const std::string& reason, const std::string& code,
                    const std::string& type, const std::string& name) {
  return "Error: " + message + "\n  reason:    " + reason + "\n  code:      " + code +
         "\n  domain:    sandbox.test\n  resource:  sandbox.test/" + type + " " + name + "\n";
}

TEST_F(FakeRefusals, RefusesWhatThePlatformRefuses) {
  const std::string p = "projects/demo/";
  // r1 runs, with a file, a process and a port; off1 is stopped; gone1 had
  // all three and was deleted.
  for (const char* id : {"r1", "off1", "gone1"}) {
    must({"sandbox", "create", id, "--label", "team=a"});
    must({"file", "write", id, "/tmp/x.txt"}, "data\n");
    must({"process", "run", id, "--id", "p1", "--", "true"});
    must({"port", "create", id, "8080"});
  }
  must({"sandbox", "stop", "off1"});
  must({"sandbox", "delete", "gone1"});
  must({"volume", "create", "v1", "--kind", "block", "--size", "1GiB"});
  must({"snapshot", "create", "s1", "--sandbox", "r1"});
  must({"template", "create", "t1"});
  must({"template", "version", "create", "t1", "v1", "--image", "python:3.12"});
  must({"model", "policies", "create", "--id", "p1", "--display-name", "P"});

  const std::string gone = p + "sandboxes/gone1";
  const std::string off = p + "sandboxes/off1";
  const std::string goneError =
      refusal("sandbox " + gone + " not found", "RESOURCE_NOT_FOUND", "NOT_FOUND", "Sandbox", gone);
  const std::string stoppedError = refusal("sandbox " + off + " is not running (STOPPED)", "SANDBOX_NOT_RUNNING",
                                           "FAILED_PRECONDITION", "Sandbox", off);
  auto exists = [&](const std::string& type, const std::string& kind, const std::string& name) {
    return refusal(kind + p + name + " already exists", "RESOURCE_EXISTS", "ALREADY_EXISTS", type, p + name);
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A create of an id that exists.
      {{"sandbox", "create", "r1", "--label", "team=b"}, exists("Sandbox", "sandbox ", "sandboxes/r1")},
      {{"sandbox", "fork", "off1", "--id", "r1"}, exists("Sandbox", "sandbox ", "sandboxes/r1")},
      {{"volume", "create", "v1", "--kind", "block", "--size", "2GiB"}, exists("Volume", "volume ", "volumes/v1")},
      {{"snapshot", "create", "s1", "--sandbox", "r1"}, exists("Snapshot", "snapshot ", "snapshots/s1")},
      {{"template", "version", "create", "t1", "v1", "--image", "python:3.13"},
       exists("TemplateVersion", "", "templates/t1/versions/v1")},
      {{"model", "policies", "create", "--id", "p1", "--display-name", "Q"},
       "Error: " + p + "gatewayPolicies/p1 already exists\n  reason:  ALREADY_EXISTS\n  code:    ALREADY_EXISTS\n"},
      {{"port", "create", "r1", "8080"},
       refusal("port " + p + "sandboxes/r1/ports/8080 is already open", "RESOURCE_EXISTS", "ALREADY_EXISTS", "Port",
               p + "sandboxes/r1/ports/8080")},
      // A sandbox that does not exist, or was deleted with what it held.
      {{"file", "write", "nosuch", "/tmp/x.txt"},
       refusal("sandbox " + p + "sandboxes/nosuch not found", "RESOURCE_NOT_FOUND", "NOT_FOUND", "Sandbox",
               p + "sandboxes/nosuch")},
      {{"file", "read", "gone1", "/tmp/x.txt"}, goneError},
      {{"process", "get", "gone1", "p1"}, goneError},
      {{"process", "list", "gone1"}, goneError},
      {{"port", "get", "gone1", "8080"}, goneError},
      {{"snapshot", "create", "s2", "--sandbox", "gone1"}, goneError},
      // A sandbox that is not running.
      {{"process", "run", "off1", "--", "true"}, stoppedError},
      {{"file", "read", "off1", "/tmp/x.txt"}, stoppedError},
      {{"file", "write", "off1", "/tmp/y.txt"}, stoppedError},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    std::optional<std::string> in;
    if (c.args[0] == "file" && c.args[1] == "write") in = "new\n";
    auto r = run(c.args, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // The refused create changed nothing: r1 keeps its labels, v1 its size.
  EXPECT_NE(must({"sandbox", "get", "r1"}).find("labels    team=a\n"), std::string::npos);
  EXPECT_NE(must({"volume", "get", "v1"}).find("size     1GiB\n"), std::string::npos);
  // A sandbox made again under a deleted one's name starts empty.
  must({"sandbox", "create", "gone1"});
  auto r = run({"file", "read", "gone1", "/tmp/x.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: /tmp/x.txt: no such file or directory\n")) << r.err;
  EXPECT_EQ(must({"process", "list", "gone1"}), "ID  STATE  EXIT  CREATED  COMMAND\n");
  // Started again, off1 takes calls again.
  must({"sandbox", "start", "off1"});
  EXPECT_EQ(must({"file", "read", "off1", "/tmp/x.txt"}), "data\n");
}

// A create repeated with its request id is no second create: it answers as
// the first one did (its operation, when it has one), though the id exists
// by then.
TEST_F(FakeRefusals, ARepeatedRequestIdAnswersAsTheFirstCreate) {
  const std::vector<std::vector<std::string>> creates = {
      {"sandbox", "create", "r2", "--request-id", "rq-1"},
      {"sandbox", "fork", "r2", "--id", "r3", "--request-id", "rq-2"},
      {"volume", "create", "v2", "--kind", "block", "--size", "1GiB", "--request-id", "rq-3"},
      {"snapshot", "create", "s2", "--sandbox", "r2", "--request-id", "rq-4"},
      {"template", "create", "t2", "--request-id", "rq-5"},
      {"secret", "create", "k2", "--request-id", "rq-6"},
  };
  for (const auto& args : creates) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::optional<std::string> value;
    if (args[0] == "secret") value = "abc";
    auto first = must(args, value);
    EXPECT_EQ(must(args, value), first);
  }
  EXPECT_EQ(h.log().Count("/google.longrunning.Operations/WaitOperation"), 0u);
}

// The ports a create names are open at once, as port create opens them.
TEST_F(FakeRefusals, APortGivenAtCreateIsOpen) {
  must({"sandbox", "create", "web", "--port", "3000:public", "--port", "5432:tcp"});
  auto out = must({"port", "get", "web", "3000"});
  EXPECT_NE(out.find("access    PUBLIC\n"), std::string::npos) << out;
  EXPECT_NE(out.find("protocol  HTTP\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uri       https://3000-web.example.test\n"), std::string::npos) << out;
  out = must({"port", "get", "web", "5432"});
  EXPECT_NE(out.find("access    PRIVATE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("protocol  TCP\n"), std::string::npos) << out;
  out = must({"port", "list", "web"});
  EXPECT_NE(out.find("\n3000 "), std::string::npos) << out;
  EXPECT_NE(out.find("\n5432 "), std::string::npos) << out;
  // Opened already, so port create refuses it.
  EXPECT_EQ(run({"port", "create", "web", "3000"}).status, 1);
}

// Operations belong to their project, each under a name of its own, across
// the services that make them.
TEST_F(FakeRefusals, OperationsAreListedByProjectUnderNamesOfTheirOwn) {
  must({"sandbox", "create", "box"});
  must({"volume", "create", "v1", "--kind", "block", "--size", "1GiB"});
  must({"ssh", "update", "box", "--enable"});
  opts.env["KOVRA_PROJECT"] = "other";
  must({"sandbox", "create", "elsewhere"});

  auto names = [&](const std::string& project) {
    opts.env["KOVRA_PROJECT"] = project;
    std::istringstream rows(must({"operation", "list", "-o", "json"}));
    std::vector<std::string> found;
    for (std::string line; std::getline(rows, line);) {
      auto at = line.find("\"name\": \"");
      if (at != std::string::npos && line.find("/operations/") != std::string::npos)
        found.push_back(line.substr(at + 9, line.rfind('"') - at - 9));
    }
    return found;
  };
  auto demo = names("demo");
  ASSERT_EQ(demo.size(), 3u);
  EXPECT_EQ(std::set<std::string>(demo.begin(), demo.end()).size(), 3u);
  for (const auto& n : demo) EXPECT_TRUE(n.starts_with("projects/demo/operations/")) << n;
  auto other = names("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(other[0].starts_with("projects/other/operations/")) << other[0];
  // Each name reads its own operation back.
  for (const auto& n : demo) EXPECT_TRUE(must({"operation", "get", n}).starts_with("name     " + n + "\n")) << n;
}

}  // namespace
}  // namespace kovra::e2e
