// The model gateway's commands apart from the service: what a run puts into
// a command's record, and the checks a run function makes on its record
// before it loads any settings or opens a connection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/model/model.h"
#include "cli/internal/cli/model/model_catalog.h"
#include "cli/internal/cli/model/model_credentials.h"
#include "cli/internal/cli/model/model_gateway.h"
#include "cli/internal/cli/model/model_shared.h"
#include "cli/internal/command/command.h"

namespace kovra::cli {
namespace {

using Strings = std::vector<std::string>;
using updateOptions = modelGroupUpdateOptions<modelPolicyFlags>;

// The record the last run handed over.
updateOptions lastUpdate;
// Copies the record it is handed into lastUpdate, so the tests can see what parsing filled in.
error keepUpdate(App&, const updateOptions& o) {
  lastUpdate = o;
  return nullptr;
}
// Accepts any record; the list command exists only so argument counting can be checked for a
// record without a name.
error keepList(App&, const modelCredentialsListOptions&) { return nullptr; }

// A root with a policies group (its --organization) holding an update
// command and a list command, made as the model group makes its commands.
struct tree {
  App app;
  StringWriter out;
  command::Command root{"kovra"};
  // The organization string is shared between the group's persistent flag and the update record,
  // so a value parsed for the group reaches the update command's record.
  tree() {
    root.out = &out;
    auto group = std::make_unique<command::Command>("policies");
    auto organization = std::make_shared<std::string>();
    group->persistentFlags().String(organization.get(), "organization", 0, "", "");
    // Only the update command is given the shared organization; the list command gets none.
    recordCommand<updateOptions> update(app, "update <policy>", "", keepUpdate, organization);
    addModelPolicyFlags(*update.cmd, update.bound->flags, false);
    group->add(std::move(update.cmd));
    recordCommand<modelCredentialsListOptions> list(app, "list", "", keepList);
    addListFlags(*list.cmd, list.bound->list, true);
    group->add(std::move(list.cmd));
    root.add(std::move(group));
  }
};

// Each case checks the name from the positional argument, the full command path, the set of flag
// names given, the repeatable --allow-model values and the boolean --require-zdr.
TEST(ModelRecords, ARunFillsTheArgumentPathGivenFlagsAndGroupOrganization) {
  struct Case {
    Strings words;
    std::string organization, name;
    std::set<std::string> given;
    Strings allowModels;
    bool requireZDR;
  };
  const std::vector<Case> cases = {
      // Values that equal the defaults still count as given.
      {{"policies", "update", "p1", "--display-name", "", "--require-zdr=false"},
       "",
       "p1",
       {"display-name", "require-zdr"},
       {},
       false},
      // Each occurrence of a repeatable flag is one value, commas kept.
      {{"policies", "--organization", "org-1", "update", "organizations/org-1/gatewayPolicies/p1", "--allow-model",
        "a, b", "--allow-model", "c", "--require-zdr"},
       "org-1",
       "organizations/org-1/gatewayPolicies/p1",
       {"allow-model", "organization", "require-zdr"},
       {"a, b", "c"},
       true},
      // The group's flag given after the command is the group's still; the
      // flags given count those the command inherits.
      {{"policies", "update", "p2", "--etag", "e1", "--organization", "org-2"},
       "org-2",
       "p2",
       {"etag", "organization"},
       {},
       false},
  };
  // A new tree per case, because flag values are bound into that tree's storage and would
  // otherwise carry over.
  for (const auto& c : cases) {
    tree t;
    // Cleared so that a case whose run never happened cannot pass on the previous case's values.
    lastUpdate = {};
    ASSERT_EQ(t.root.execute(c.words), nullptr) << c.words[2];
    EXPECT_EQ(lastUpdate.organization, c.organization);
    EXPECT_EQ(lastUpdate.name, c.name);
    EXPECT_EQ(lastUpdate.commandPath, "kovra policies update");
    // given lists flag names without dashes and includes the inherited organization flag when it
    // was passed.
    EXPECT_EQ(lastUpdate.flags.given, c.given) << c.words[2];
    EXPECT_EQ(lastUpdate.flags.allowModels, c.allowModels);
    EXPECT_EQ(lastUpdate.flags.requireZDR, c.requireZDR);
  }
}

// The update record has a name and needs exactly one positional argument, with flags not counted;
// the list record takes none and quotes the first extra word.
TEST(ModelRecords, ARecordWithANameTakesOneArgumentAndOtherwiseNone) {
  struct Case {
    Strings words;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"policies", "update"}, "\"kovra policies update\" takes 1 argument(s), got 0"},
           {{"policies", "update", "p1", "p2", "--label", "a=b"},
            "\"kovra policies update\" takes 1 argument(s), got 2"},
           {{"policies", "list", "extra"}, "\"kovra policies list\" takes no argument, got \"extra\""},
       }) {
    tree t;
    error err = t.root.execute(c.words);
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_TRUE(holdsUsageError(err));
    EXPECT_EQ(err->message(), c.message);
  }
}

// An app without settings: a run function that opened the client would fail
// with a settings error, never with the usage error expected.
void withoutSettings(App& app) {
  app.env.Getenv = [](const std::string&) { return std::string(); };
  // Any attempt to locate the user's configuration directory fails.
  app.env.UserConfigDir = [](std::string&) { return newError("no user directory in tests"); };
}

// Each case builds a record directly, skipping parsing, and calls the run function, which must
// reject the record with a usage error.
TEST(ModelRunFunctions, RefuseTheirRecordBeforeAnySettings) {
  struct Case {
    std::string what;
    std::function<error(App&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"policy update with a negative limit",
       [](App& app) {
         updateOptions o;
         o.name = "p1";
         o.flags.maxCostMicros = -1;
         // The flag has to be listed in given, or the run function would treat the bad value as
         // unset.
         o.flags.given = {"display-name", "max-cost-micros"};
         return modelPoliciesUpdate(app, o);
       },
       "--max-cost-micros must be 0 or more"},
      {"guardrail create with a threshold below 0",
       [](App& app) {
         modelGroupCreateOptions<modelGuardrailFlags> o;
         o.flags.displayName = "G";
         o.flags.moderationThreshold = -0.1;
         o.flags.given = {"display-name", "moderation-threshold"};
         return modelGuardrailsCreate(app, o);
       },
       "--moderation-threshold must be between 0.0 and 1.0"},
      {"credential update that gives nothing",
       [](App& app) {
         modelCredentialsUpdateOptions o;
         o.name = "b1";
         o.commandPath = "kovra model credentials update";
         o.flags.etag = "e1";
         // Only etag and request-id are given, and the refusal shows that neither counts as a
         // mutable field to write.
         o.flags.given = {"etag", "request-id"};
         return modelCredentialsUpdate(app, o);
       },
       "\"kovra model credentials update\" writes at least one mutable credential binding field"},
      {"credential slot create without a target kind",
       [](App& app) {
         catalogCredentialSlotFlags f;
         f.slot = "openai-default";
         f.targetRef = "secret://s";
         return modelCatalogCredentialSlotCreate(app, f);
       },
       "--target-kind is required"},
      {"credential slot update that gives nothing",
       [](App& app) {
         // Nothing at all is marked as given.
         catalogUpdateOptions<catalogCredentialSlotFlags> o;
         o.name = "m1";
         o.commandPath = "kovra model catalog credential-slot update";
         return modelCatalogCredentialSlotUpdate(app, o);
       },
       "\"kovra model catalog credential-slot update\" writes at least one mutable credential slot field"},
      {"endpoint update with a blank provider",
       [](App& app) {
         catalogUpdateOptions<catalogEndpointFlags> o;
         o.name = "e1";
         // A provider made only of spaces is refused as if it were missing.
         o.flags.provider = " ";
         o.flags.given = {"provider"};
         return modelCatalogEndpointUpdate(app, o);
       },
       "a providers id or resource name is required"},
      {"model update with an unknown source kind",
       [](App& app) {
         catalogUpdateOptions<catalogModelFlags> o;
         o.name = "m1";
         o.flags.sourceKind = "upstream";
         o.flags.given = {"source-kind"};
         return modelCatalogModelUpdate(app, o);
       },
       "--source-kind takes local-manual, shared-catalog, not \"upstream\""},
      {"endpoint get with a blank name", [](App& app) { return modelCatalogEndpointGet(app, catalogGetOptions{" "}); },
       "a endpoints id or resource name is required"},
      {"spend with a bad grouping after a good one",
       [](App& app) {
         modelSpendOptions o;
         // Each entry is split on commas; model and provider pass, and the error quotes only the
         // unknown piece.
         o.groupBy = {"model", "provider,planet"};
         return modelSpend(app, o);
       },
       "--group-by takes billing-account, model, project, provider, not \"planet\""},
  };
  // A fresh App per case, each stripped of settings.
  for (const auto& c : cases) {
    App app;
    withoutSettings(app);
    error err = c.run(app);
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_TRUE(holdsUsageError(err)) << c.what;
    EXPECT_EQ(err->message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace kovra::cli
