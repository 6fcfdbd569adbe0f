// The run functions of the sandbox family given their records directly: a
// record they refuse is refused with its usage error before any setting is
// read or any call made. The app here has no settings and no platform, so a
// refusal that came after either would surface as another error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/sandbox/browser.h"
#include "cli/internal/cli/sandbox/fork.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/cli/sandbox/sandbox_manage.h"
#include "cli/internal/cli/sandbox/template_cmd.h"
#include "cli/internal/command/command.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {
namespace {

using namespace std::chrono_literals;

// The environment stubs make every setting lookup come back empty, make the user config directory
// fail with its own message, and point stdout and stderr at the two writers below. A run that
// reached settings or the platform would therefore return an error other than the usage message
// each case expects.
class CommandRecords : public ::testing::Test {
 protected:
  CommandRecords() {
    app.env.Getenv = [](const std::string&) { return std::string(); };
    app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
    app.env.Stdout = &out;
    app.env.Stderr = &err;
  }

  // Default-constructed, so it carries only the stubs set in the constructor.
  App app;
  // Both writers live for the whole test and are shared by every case; only out is checked, and it
  // is cleared before each case.
  StringWriter out, err;
};

TEST_F(CommandRecords, RefusedBeforeAnySettingOrCall) {
  // The -1s in this text is the wait value each case sets, printed back as a duration.
  const std::string negativeWait = "--wait takes a duration of 0 or more, not -1s";
  struct Case {
    std::string name;
    std::function<error(App&)> run;
    std::string message;
  } cases[] = {
      {"template list of an empty project",
       [](App& a) {
         // The record is filled by position: an empty third member with the last member true draws
         // the empty-project refusal. The next case sets the second member true and gives "p2",
         // which draws the --built-in message instead.
         return templateList(a, {{}, false, "", true});
       },
       "an empty project names nothing; leave it out to list the configured project's templates"},
      {"template list of a project and the built-ins",
       [](App& a) {
         return templateList(a, {{}, true, "p2", true});
       },
       "--built-in lists the built-in templates alone; leave out the project"},
      {"template get of an empty id", [](App& a) { return templateGet(a, {""}); }, "an empty id names no template"},
      {"template version without an image",
       [](App& a) {
         templateVersionCreateOptions o;
         o.template_ = "t1";
         // Only the template is set, so the image is the one input left out; the command is built
         // on the same App and dereferenced.
         return templateVersionCreate(a, *templateVersionCreateCommand(a), o);
       },
       "--image names the OCI image to build, for example python:3.12-slim"},
      {"template version with a negative wait",
       [](App& a) {
         templateVersionCreateOptions o;
         o.template_ = "t1";
         o.image = "python:3.12-slim";
         // The image is set, so the record gets past the image check and only the negative wait is
         // left to refuse.
         o.wait = -1s;
         return templateVersionCreate(a, *templateVersionCreateCommand(a), o);
       },
       negativeWait},
      {"sandbox create from a template and an image",
       [](App& a) {
         sandboxCreateOptions o;
         o.template_ = "default";
         o.image = "python:3.12-slim";
         return sandboxCreate(a, *sandboxCreateCommand(a), o);
       },
       "--template and --image are two sources: give one"},
      {"sandbox create with a negative wait",
       [](App& a) {
         sandboxCreateOptions o;
         o.wait = -1s;
         // Neither a template nor an image is given, yet the expected refusal is the wait one, so
         // the negative wait is caught at the record.
         return sandboxCreate(a, *sandboxCreateCommand(a), o);
       },
       negativeWait},
      {"sandbox stop with a negative wait",
       [](App& a) {
         sandboxStateOptions o;
         o.sandbox = "s1";
         o.wait = -1s;
         // A sandbox is named so that the negative wait is the only thing wrong with the record.
         return sandboxStop(a, o);
       },
       negativeWait},
      {"sandbox start with a negative wait",
       [](App& a) {
         sandboxStateOptions o;
         o.sandbox = "s1";
         o.wait = -1s;
         return sandboxStart(a, o);
       },
       negativeWait},
      {"sandbox delete with a negative wait",
       [](App& a) {
         sandboxStateOptions o;
         o.sandbox = "s1";
         o.wait = -1s;
         return sandboxDelete(a, o);
       },
       negativeWait},
      {"fork with no forks",
       [](App& a) {
         sandboxForkOptions o;
         o.sandbox = "s1";
         // A count of 0 is refused with the count message; the wait keeps its default.
         o.count = 0;
         return sandboxFork(a, *sandboxForkCommand(a), o);
       },
       "--count takes a whole number of 1 or more, not 0"},
      {"fork with a negative wait",
       [](App& a) {
         sandboxForkOptions o;
         o.sandbox = "s1";
         o.wait = -1s;
         return sandboxFork(a, *sandboxForkCommand(a), o);
       },
       negativeWait},
      {"browser create with a negative ttl",
       [](App& a) {
         browserCreateOptions o;
         o.ttl = -1s;
         return browserCreate(a, *browserCreateCommand(a), o);
       },
       "--ttl takes a positive duration, not -1s"},
      {"browser cdp-url with a negative ttl",
       [](App& a) {
         // Filled by position: the browser "b1" and a ttl of -1s.
         return browserCDPURL(a, {"b1", -1s});
       },
       "--ttl takes a positive duration, not -1s"},
  };
  // ASSERT_NE inside this loop ends the whole test at the first case that returns no error, so
  // later cases go unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing out lets the final check see only what this case wrote.
    out.text.clear();
    error e = c.run(app);
    ASSERT_NE(e, nullptr);
    // The usage flag sits on the config::Error that find locates in e. A null result also fails
    // the check, and the message is printed beside it.
    auto* f = find<config::Error>(e);
    EXPECT_TRUE(f != nullptr && f->Usage) << e->message();
    EXPECT_EQ(e->message(), c.message);
    // A refused record writes nothing to stdout.
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace kovra::cli
