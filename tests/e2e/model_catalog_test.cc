// The credential bindings and the catalog of the model group through the real
// binary against the fake platform: names, masks in order, prices and limits
// with their presence, comma lists, request ids and etags, the views, and the
// usage and service errors.
#include <gtest/gtest.h>

#include <regex>

#include "google/rpc/error_details.pb.h"
#include "kovra/models/v1/credential_binding_service.pb.h"
#include "kovra/models/v1/credential_slot_mapping_service.pb.h"
#include "kovra/models/v1/endpoint_service.pb.h"
#include "kovra/models/v1/model_service.pb.h"
#include "kovra/models/v1/provider_service.pb.h"
#include "testing/fake_models.h"
#include "tests/e2e/harness_support.h"

namespace kovra::e2e {
namespace {

namespace mv1 = kovra::models::v1;

// Matches a lowercase version-4 UUID: the third group must start with 4 and the fourth with 8, 9,
// a or b. It checks the request ids the binary makes up when no --request-id is given.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Each prefix is a full gRPC service path ending in a slash. Adding a method name, as in bindings
// + "CreateCredentialBinding", gives the key that the call log and the fake's scripted answers
// use.
const std::string bindings = "/kovra.models.v1.CredentialBindingService/";
const std::string providers = "/kovra.models.v1.ProviderService/";
// Inside the fixture the plain name models finds the member function models(), so the model
// service prefix needs a different name.
const std::string catalogModels = "/kovra.models.v1.ModelService/";
const std::string endpoints = "/kovra.models.v1.EndpointService/";
const std::string slots = "/kovra.models.v1.CredentialSlotMappingService/";

// Each test gets a new Harness and RunOptions. run() hands the same opts to every invocation, so a
// change a test makes to opts also applies to that test's later runs.
class ModelCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp ends SetUp and skips the test body. Without a built binary the whole
    // suite reports skipped instead of failing.
    if (Harness::Binary().empty()) GTEST_SKIP() << "KOVRA_BINARY does not name a built kovra";
    // The binary reads the API key and the default project from these variables. That is why most
    // resource names below come out under projects/p.
    opts.env["KOVRA_API_KEY"] = "ab_e2ekey";
    opts.env["KOVRA_PROJECT"] = "p";
  }

  // Gives the model-service side of the shared fake. Answers scripted through it are served in the
  // order they were added: in the list tests, successive calls to one method get successive pages.
  fake::FakeModels& models() { return fake::Models(h.fake()); }

  template <class Request>
  Request sent(const std::string& method, size_t index = 0) {
    auto calls = h.log().Calls(method);
    Request req;
    EXPECT_GT(calls.size(), index) << method;
    if (calls.size() > index) {
      EXPECT_TRUE(calls[index].ParseRequest(&req));
    }
    return req;
  }

  template <class Request>
  static std::vector<std::string> mask(const Request& req) {
    return {req.update_mask().paths().begin(), req.update_mask().paths().end()};
  }

  // args is taken by value so callers can pass a braced list; opts goes along unchanged.
  RunResult run(std::vector<std::string> args) { return h.Run(args, opts); }

  // The harness's log collects the calls of every run in one test. The index passed to sent()
  // therefore counts across runs: index 1 is the second run's call to that method.
  Harness h;
  RunOptions opts;
};

using Paths = std::vector<std::string>;

// Every argument error must exit with status 2 and write nothing to stdout. After all the cases,
// the log must hold no call at all, which shows that parsing and checks finish before any
// connection is made.
TEST_F(ModelCatalog, UsageErrorsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    // Only a prefix of stderr. Cases ending at "Error: " pin just the start, because the rest of
    // those messages, from number or flag parsing, is not fixed here.
    std::string err;
  };
  // Each create case leaves out one required flag or gives one bad value. The update cases with
  // only --etag show that an etag alone does not count as a mutable field.
  const std::vector<Case> cases = {
      {{"model", "credentials", "create", "--display-name", "X"}, "Error: --id is required\n"},
      {{"model", "credentials", "create", "--id", "b1", "--provider", "openai", "--secret-ref", "s"},
       "Error: --display-name is required\n"},
      {{"model", "credentials", "create", "--id", "b1", "--display-name", "X", "--secret-ref", "s"},
       "Error: --provider is required\n"},
      {{"model", "credentials", "create", "--id", "b1", "--display-name", "X", "--provider", "openai"},
       "Error: --secret-ref is required\n"},
      {{"model", "credentials", "create", "--id", "b1", "--display-name", "X", "--provider", "foo", "--secret-ref",
        "s"},
       "Error: --provider takes anthropic, azure-openai, bedrock, openai, vertex, not \"foo\"\n"},
      {{"model", "credentials", "create", "--id", "b1", "--display-name", "X", "--provider", "openai", "--secret-ref",
        "s", "--label", "novalue"},
       "Error: --label takes key=value, not \"novalue\"\n"},
      {{"model", "credentials", "update", "b1", "--state", "gone"},
       "Error: --state takes disabled, enabled, invalid, not \"gone\"\n"},
      {{"model", "credentials", "update", "b1", "--etag", "e1"},
       "Error: \"kovra model credentials update\" writes at least one mutable credential binding field\n"},
      {{"model", "credentials", "update", "b1", "--priority", "x"}, "Error: "},
      {{"model", "catalog", "provider", "get", "  "}, "Error: a providers id or resource name is required\n"},
      {{"model", "catalog", "model", "delete", ""}, "Error: a models id or resource name is required\n"},
      {{"model", "catalog", "provider", "create", "--provider", "openai", "--provider-family", "openai"},
       "Error: --display-name is required\n"},
      {{"model", "catalog", "provider", "create", "--provider", "openai", "--display-name", "O"},
       "Error: --provider-family is required\n"},
      {{"model", "catalog", "provider", "create", "--provider", "o", "--display-name", "O", "--provider-family",
        "unspecified"},
       "Error: --provider-family takes anthropic, azure-openai, bedrock, openai, openai-compatible, vertex, not "
       "\"unspecified\"\n"},
      {{"model", "catalog", "provider", "update", "x"},
       "Error: \"kovra model catalog provider update\" writes at least one mutable provider field\n"},
      {{"model", "catalog", "model", "create", "--display-name", "M"}, "Error: --model is required\n"},
      {{"model", "catalog", "model", "update", "m1"},
       "Error: \"kovra model catalog model update\" writes at least one mutable model field\n"},
      {{"model", "catalog", "endpoint", "create", "--provider", "openai"}, "Error: --id is required\n"},
      {{"model", "catalog", "endpoint", "create", "--id", "e1", "--provider", "o", "--model", "m", "--region", "r"},
       "Error: --provider-model is required\n"},
      {{"model", "catalog", "endpoint", "create", "--id", "e1", "--provider", "o", "--model", "m", "--region", "r",
        "--provider-model", "u", "--health-status", "ok"},
       "Error: --health-status takes degraded, disabled, healthy, unknown, not \"ok\"\n"},
      {{"model", "catalog", "endpoint", "update", "e1", "--model", " "},
       "Error: a models id or resource name is required\n"},
      {{"model", "catalog", "endpoint", "update", "e1"},
       "Error: \"kovra model catalog endpoint update\" writes at least one mutable endpoint field\n"},
      {{"model", "catalog", "credential-slot", "create", "--slot", "s", "--target-ref", "r", "--target-kind", "secret"},
       "Error: --target-kind takes ambient-ref, secret-ref, not \"secret\"\n"},
      {{"model", "catalog", "credential-slot", "create", "--slot", "s", "--target-ref", "r"},
       "Error: --target-kind is required\n"},
      {{"model", "catalog", "credential-slot", "update", "m1", "--slot", "x"}, "Error: "},
      {{"model", "catalog", "credential-slot", "update", "m1"},
       "Error: \"kovra model catalog credential-slot update\" writes at least one mutable credential slot field\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // c.args[2] and c.args[3] are read without a bounds check, so every case needs at least four
    // arguments.
    EXPECT_EQ(r.status, 2) << c.args[2] << " " << c.args[3] << " " << r.err;
    // substr takes at most c.err.size() characters; a shorter stderr yields the whole string,
    // which then fails the comparison.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Calls() with no method gives the unfiltered log, across all the cases run above.
  EXPECT_TRUE(h.log().Calls().empty());

  // A catalog argument is checked before the settings are read.
  RunOptions bare;
  // No API key, no project, and the endpoint setting removed. The argument check must still win:
  // if the binary read the settings first, it would fail on them and print a different error.
  bare.unset = {"KOVRA_MODELS_ENDPOINT"};
  auto r = h.Run({"model", "catalog", "endpoint", "get", " "}, bare);
  EXPECT_EQ(r.status, 2);
  // The exact text, including "a endpoints", is compared in full, so any rewording of this message
  // must change here as well.
  EXPECT_EQ(r.err, "Error: a endpoints id or resource name is required\n");
}

TEST_F(ModelCatalog, CredentialCreateSendsReferencesOnly) {
  // Several inputs are normalised here. The upper-case provider AZURE_OPENAI is accepted.
  // --only-model "," and --only-region " " split into no entries. --always-use is a bare boolean
  // meaning true.
  auto r = run({"model",
                "credentials",
                "create",
                "--id",
                "b1",
                "--display-name",
                "X",
                "--provider",
                "AZURE_OPENAI",
                "--secret-ref",
                "secrets/openai-key",
                "--only-model",
                ",",
                "--only-region",
                " ",
                "--priority",
                "3",
                "--state",
                "invalid",
                "--always-use"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateCredentialBindingRequest>(bindings + "CreateCredentialBinding");
  // The parent comes from KOVRA_PROJECT=p, because no --project flag is given.
  EXPECT_EQ(req.parent(), "projects/p");
  EXPECT_EQ(req.credential_binding_id(), "b1");
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid));
  const auto& b = req.credential_binding();
  // AZURE_OPENAI maps to the enum value, and the view later prints it in lower-case dashed form as
  // azure-openai.
  EXPECT_EQ(b.provider(), mv1::CREDENTIAL_PROVIDER_AZURE_OPENAI);
  EXPECT_EQ(b.secret_ref(), "secrets/openai-key");
  // After blank entries are dropped both lists are empty, so the routing message is left unset
  // rather than sent set but empty.
  EXPECT_FALSE(b.has_routing_constraints());
  EXPECT_EQ(b.state(), mv1::CREDENTIAL_BINDING_STATE_INVALID);
  // Keys are padded to the widest key plus two spaces: "fallback-to-platform" has 20 characters,
  // so values start at column 22. No routing line appears, because both lists are empty.
  EXPECT_EQ(r.out,
            "name                  projects/p/credentialBindings/b1\n"
            "display-name          X\n"
            "provider              azure-openai\n"
            "state                 invalid\n"
            "secret-ref            secrets/openai-key\n"
            "always-use            true\n"
            "priority              3\n"
            "fallback-to-platform  false\n");
  EXPECT_EQ(r.err, "");

  // "m1, m2" splits on the comma and is trimmed into two entries. Index 1 is used because this is
  // the second create call in the log.
  r = run({"model", "credentials", "create", "--id", "b2", "--display-name", "X", "--provider", "vertex",
           "--secret-ref", "s", "--only-model", "m1, m2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto routing = sent<mv1::CreateCredentialBindingRequest>(bindings + "CreateCredentialBinding", 1)
                     .credential_binding()
                     .routing_constraints();
  EXPECT_EQ(routing.only_models_size(), 2);
  EXPECT_EQ(routing.only_regions_size(), 0);
  // The list is printed joined with ", ". The same column-22 padding holds because the widest key
  // has not changed.
  EXPECT_NE(r.out.find("only-models           m1, m2\n"), std::string::npos) << r.out;
}

TEST_F(ModelCatalog, CredentialUpdateRebuildsRoutingUnderOnePath) {
  // Flags are given as label, only-model, priority, state, but the mask comes out in the binary's
  // fixed order. Priority 0 is explicit, so it still enters the mask.
  auto r = run({"model", "credentials", "update", "b1", "--label", "t=a", "--only-model", "m1", "--priority", "0",
                "--state", "enabled", "--etag", "e1", "--request-id", "rid"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::UpdateCredentialBindingRequest>(bindings + "UpdateCredentialBinding");
  // One --only-model sets routing_constraints as a whole path. only_regions goes out empty and
  // replaces whatever the binding held before.
  EXPECT_EQ(mask(req), (Paths{"priority", "routing_constraints", "state", "labels"}));
  EXPECT_EQ(req.credential_binding().name(), "projects/p/credentialBindings/b1");
  EXPECT_EQ(req.credential_binding().etag(), "e1");
  EXPECT_EQ(req.credential_binding().priority(), 0);
  EXPECT_EQ(req.credential_binding().routing_constraints().only_models_size(), 1);
  EXPECT_EQ(req.credential_binding().routing_constraints().only_regions_size(), 0);
  // A given request id is passed through as it stands, instead of a generated UUID.
  EXPECT_EQ(req.request_id(), "rid");
}

TEST_F(ModelCatalog, CredentialValidateEvictAndDelete) {
  // The answer is proto JSON: camelCase field names and full enum names, with a fractional .7
  // second in the validation time.
  models().AnswerJson(bindings + "ValidateCredentialBinding",
                      R"({"name":"projects/p/credentialBindings/b1","provider":"CREDENTIAL_PROVIDER_OPENAI",)"
                      R"("secretRef":"s","lastValidatedTime":"2026-01-01T00:00:00.7Z","lastValidationError":"bad key",)"
                      R"("routingConstraints":{},"etag":"e2"})");
  auto r = run({"model", "credentials", "validate", "b1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The key column widens to 23, from "last-validation-error" (21) plus two. An absent display
  // name prints an empty value, and an absent state prints unspecified. The .7 fraction is dropped
  // from the printed time.
  EXPECT_EQ(r.out,
            "name                   projects/p/credentialBindings/b1\n"
            "display-name           \n"
            "provider               openai\n"
            "state                  unspecified\n"
            "secret-ref             s\n"
            "always-use             false\n"
            "priority               0\n"
            "fallback-to-platform   false\n"
            "last-validated         2026-01-01T00:00:00Z\n"
            "last-validation-error  bad key\n"
            "etag                   e2\n");
  auto validate = sent<mv1::ValidateCredentialBindingRequest>(bindings + "ValidateCredentialBinding");
  // Validate also carries a generated request id, like the mutations.
  EXPECT_TRUE(std::regex_match(validate.request_id(), uuid));

  // A full resource name in another project is kept as given, not rebuilt under projects/p.
  r = run({"model", "credentials", "evict-cache", "projects/q/credentialBindings/b9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name  projects/q/credentialBindings/b9\n");
  // Scripted after the first evict run, so it serves only the second evict call.
  models().AnswerJson(bindings + "EvictCredentialCache", R"({"name":"n","evictedTime":"2026-01-01T00:00:00Z"})");
  // The global -o flag goes before the group. JSON output is the response printed as proto JSON
  // with two-space indentation.
  r = run({"-o", "json", "model", "credentials", "evict-cache", "b1", "--request-id", "r-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"n\",\n  \"evictedTime\": \"2026-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(sent<mv1::EvictCredentialCacheRequest>(bindings + "EvictCredentialCache", 1).request_id(), "r-1");

  // Delete prints "deleted" and the full name, and passes the etag on.
  r = run({"model", "credentials", "delete", "b1", "--etag", "e2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted  projects/p/credentialBindings/b1\n");
  EXPECT_EQ(sent<mv1::DeleteCredentialBindingRequest>(bindings + "DeleteCredentialBinding").etag(), "e2");
}

TEST_F(ModelCatalog, CredentialListUnderTheGlobalOrganization) {
  // Two pages are queued. The first carries nextPageToken t2, and the second has none, which ends
  // the --all loop.
  models().AnswerJson(bindings + "ListCredentialBindings",
                      R"({"credentialBindings":[{"name":"b/1","provider":"CREDENTIAL_PROVIDER_BEDROCK",)"
                      R"("state":"CREDENTIAL_BINDING_STATE_ENABLED","priority":2}],"nextPageToken":"t2"})");
  models().AnswerJson(bindings + "ListCredentialBindings", R"({"credentialBindings":[{"name":"b/2"}]})");
  // The global --project and --organization flags override KOVRA_PROJECT, and the organization
  // prefixes the project in the parent.
  auto r = run({"--project", "p2", "--organization", "org-1", "model", "credentials", "list", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Columns are sized to their widest cell plus two. Missing fields print unspecified or 0, and
  // UPDATED stays blank.
  EXPECT_EQ(r.out,
            "NAME  PROVIDER     STATE        PRIORITY  UPDATED\n"
            "b/1   bedrock      enabled      2         \n"
            "b/2   unspecified  unspecified  0         \n");
  // With --all, no next-page hint goes to stderr.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent<mv1::ListCredentialBindingsRequest>(bindings + "ListCredentialBindings").parent(),
            "organizations/org-1/projects/p2");
  // The second request carries the token the first answer gave.
  EXPECT_EQ(sent<mv1::ListCredentialBindingsRequest>(bindings + "ListCredentialBindings", 1).page_token(), "t2");
}

TEST_F(ModelCatalog, ServiceErrorsNeverShowTheCredential) {
  google::rpc::ErrorInfo info;
  info.set_reason("SECRET_REFERENCE_INVALID");
  info.set_domain("models.kovra.test");
  // The fake fails the create with a status code, a message and an ErrorInfo detail that the
  // binary is expected to surface.
  models().Fail(bindings + "CreateCredentialBinding", fake::Scripted::Fail(3, "no such secret").With(info));
  auto r = run({"model", "credentials", "create", "--id", "b1", "--display-name", "X", "--provider", "openai",
                "--secret-ref", "secrets/k"});
  // A service failure exits with 1, which keeps it apart from the usage status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message comes first. The ErrorInfo reason appears later in the text, and no retry hint
  // about --request-id is added.
  EXPECT_EQ(r.err.rfind("Error: no such secret\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("SECRET_REFERENCE_INVALID"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--request-id"), std::string::npos) << r.err;
  // The API key set in SetUp must not reach the error text.
  EXPECT_EQ(r.err.find("ab_e2ekey"), std::string::npos) << r.err;
  // The credential travels in the call's metadata alone.
  auto calls = h.log().Calls(bindings + "CreateCredentialBinding");
  ASSERT_EQ(calls.size(), 1u);
  // calls[0].request is the serialised request message. Checking it for the key shows the key is
  // not copied into any request field.
  EXPECT_EQ(calls[0].request.find("ab_e2ekey"), std::string::npos);
}

TEST_F(ModelCatalog, ProviderNamesAndCreate) {
  // A bare id, the same id padded with spaces, and a full name under a tenant.
  for (const char* arg : {"openai", "  openai ", "tenants/t1/providers/openai"}) {
    auto r = run({"model", "catalog", "provider", "get", arg});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Padding is trimmed, and a bare id becomes providers/<id> with no project prefix.
  EXPECT_EQ(sent<mv1::GetProviderRequest>(providers + "GetProvider", 0).name(), "providers/openai");
  EXPECT_EQ(sent<mv1::GetProviderRequest>(providers + "GetProvider", 1).name(), "providers/openai");
  // A name that already holds a slash is kept verbatim.
  EXPECT_EQ(sent<mv1::GetProviderRequest>(providers + "GetProvider", 2).name(), "tenants/t1/providers/openai");

  // --id is blank, so the provider id comes from --provider. The long form provider-family-openai
  // is accepted. The regions " ,ap-south-1" drop their blank entry, and source kind LOCAL_MANUAL
  // is given in upper case.
  auto r = run({"model", "catalog", "provider", "create", "--provider", "openai", "--display-name", "OpenAI",
                "--provider-family", "provider-family-openai", "--id", "  ", "--default-region", "us-east-1, eu-west-1",
                "--default-region", " ,ap-south-1", "--source-kind", "LOCAL_MANUAL"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateProviderRequest>(providers + "CreateProvider");
  // Providers are created without a parent.
  EXPECT_EQ(req.parent(), "");
  EXPECT_EQ(req.provider_id(), "openai");
  EXPECT_TRUE(std::regex_match(req.request_id(), uuid));
  EXPECT_EQ(req.provider().provider_family(), mv1::PROVIDER_FAMILY_OPENAI);
  // "us-east-1, eu-west-1" gives two regions and " ,ap-south-1" gives one, so there are three in
  // all, with ap-south-1 at index 2.
  EXPECT_EQ(req.provider().default_regions_size(), 3);
  EXPECT_EQ(req.provider().default_regions(2), "ap-south-1");
  EXPECT_EQ(req.provider().etag(), "");
  EXPECT_EQ(r.out,
            "name             providers/openai\n"
            "provider         openai\n"
            "display-name     OpenAI\n"
            "state            unspecified\n"
            "provider-family  openai\n"
            "supports-byok    false\n"
            "default-regions  us-east-1, eu-west-1, ap-south-1\n"
            "source-kind      local-manual\n");

  r = run({"model", "catalog", "provider", "update", "x", "--external-id", "e", "--display-name", "d",
           "--supports-byok=false", "--default-region", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  auto update = sent<mv1::UpdateProviderRequest>(providers + "UpdateProvider");
  EXPECT_EQ(update.provider().name(), "providers/x");
  // The flags came with external-id first, yet the mask follows the binary's order.
  EXPECT_EQ(mask(update), (Paths{"display_name", "supports_byok", "default_regions", "external_id"}));
}

TEST_F(ModelCatalog, ModelLimitsAreSentWithTheirPresence) {
  // --context-length 0 is explicit, so the optional field is present with value zero.
  // --max-output-tokens is absent and stays unset.
  auto r = run({"model", "catalog", "model", "create", "--model", "gpt", "--display-name", "GPT", "--context-length",
                "0", "--wire-format", "chat,responses"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateModelRequest>(catalogModels + "CreateModel");
  EXPECT_EQ(req.model_id(), "gpt");
  EXPECT_TRUE(req.model().has_context_length());
  EXPECT_FALSE(req.model().has_max_output_tokens());
  // The view prints context-length 0 and no max-output-tokens line, so presence, not value,
  // decides which lines appear.
  EXPECT_EQ(r.out,
            "name            models/gpt\n"
            "model           gpt\n"
            "display-name    GPT\n"
            "wire-formats    chat, responses\n"
            "context-length  0\n");
  // Only the exit status of JSON get is checked.
  r = run({"-o", "json", "model", "catalog", "model", "get", "gpt"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = run({"model", "catalog", "model", "update", "m1", "--max-output-tokens", "4096"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto update = sent<mv1::UpdateModelRequest>(catalogModels + "UpdateModel");
  // Only the given limit enters the mask.
  EXPECT_EQ(mask(update), (Paths{"max_output_tokens"}));
  EXPECT_TRUE(update.model().has_max_output_tokens());
  EXPECT_EQ(update.model().max_output_tokens(), 4096);

  r = run({"model", "catalog", "model", "delete", "m1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Models are top-level names, so deleting m1 names models/m1.
  EXPECT_EQ(r.out, "deleted  models/m1\n");
  EXPECT_TRUE(std::regex_match(sent<mv1::DeleteModelRequest>(catalogModels + "DeleteModel").request_id(), uuid));
  // In JSON mode delete prints an object with a single deleted key.
  r = run({"-o", "json", "model", "catalog", "model", "delete", "m1"});
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"models/m1\"\n}\n");
}

TEST_F(ModelCatalog, ListsPageAndPrintTheirTables) {
  // The page holds no providers but does carry a next-page token.
  models().AnswerJson(providers + "ListProviders", R"({"nextPageToken":"t9"})");
  auto r = run({"model", "catalog", "provider", "list", "--parent", "tenants/t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An empty page prints the "No providers." line and no hint, even though a token came back.
  EXPECT_EQ(r.out, "No providers.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent<mv1::ListProvidersRequest>(providers + "ListProviders").parent(), "tenants/t1");

  // Three pages are queued, with tokens "2" and "3", and the last has none.
  for (
      const char* page :
      {R"({"models":[{"name":"models/a","model":"a","displayName":"A","supportedWireFormats":["x","y"]}],"nextPageToken":"2"})",
       R"({"models":[{"name":"models/b","model":"b"}],"nextPageToken":"3"})", R"({"models":[{"name":"models/c"}]})"})
    models().AnswerJson(catalogModels + "ListModels", page);
  r = run({"model", "catalog", "model", "list", "--all", "--order-by", "name"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Absent model and display name print as blanks, and wire formats are joined with ", ".
  EXPECT_EQ(r.out,
            "NAME      MODEL  DISPLAY NAME  WIRE FORMATS\n"
            "models/a  a      A             x, y\n"
            "models/b  b                    \n"
            "models/c                       \n");
  EXPECT_EQ(r.err, "");
  // The third call carries the token from the second answer, and --order-by is sent again on every
  // page.
  EXPECT_EQ(sent<mv1::ListModelsRequest>(catalogModels + "ListModels", 2).page_token(), "3");
  EXPECT_EQ(sent<mv1::ListModelsRequest>(catalogModels + "ListModels", 2).order_by(), "name");

  // A single page with a token, listed without --all.
  models().AnswerJson(endpoints + "ListEndpoints",
                      R"({"endpoints":[{"name":"endpoints/e1","model":"models/gpt","region":"us",)"
                      R"("state":"ENDPOINT_STATE_ACTIVE","priority":5}],"nextPageToken":"n"})");
  r = run({"model", "catalog", "endpoint", "list", "--parent", "providers/openai"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME          MODEL       REGION  STATE   PRIORITY\n"
            "endpoints/e1  models/gpt  us      active  5\n");
  // Without --all the token is offered on stderr, with the --all alternative.
  EXPECT_EQ(r.err, "More on the next page: --page-token n (or --all for every page)\n");

  // The second mapping has only a name, so its kind prints unspecified and disabled prints false.
  models().AnswerJson(slots + "ListCredentialSlotMappings",
                      R"({"credentialSlotMappings":[{"name":"credentialSlotMappings/m1","slot":"s",)"
                      R"("targetKind":"CREDENTIAL_SLOT_TARGET_KIND_AMBIENT_REF","disabled":true},{"name":"m2"}]})");
  r = run({"model", "catalog", "credential-slot", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME                       SLOT  KIND         DISABLED\n"
            "credentialSlotMappings/m1  s     ambient-ref  true\n"
            "m2                               unspecified  false\n");
}

TEST_F(ModelCatalog, EndpointCreateNamesItsProviderAndPrices) {
  // --parent is blank, so the parent comes from the provider. --input-price-micros 0 is explicit.
  // The two --certification flags hold "soc2, iso" and "hipaa".
  auto r = run({"model",
                "catalog",
                "endpoint",
                "create",
                "--id",
                "e1",
                "--provider",
                "openai",
                "--model",
                "gpt",
                "--region",
                "us",
                "--provider-model",
                "gpt-upstream",
                "--input-price-micros",
                "0",
                "--max-input-tokens",
                "2500000",
                "--certification",
                "soc2, iso",
                "--certification",
                "hipaa",
                "--parent",
                "  "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateEndpointRequest>(endpoints + "CreateEndpoint");
  // A bare provider id becomes providers/openai, which serves both as the endpoint's provider and
  // as its parent.
  EXPECT_EQ(req.parent(), "providers/openai");
  EXPECT_EQ(req.endpoint_id(), "e1");
  const auto& e = req.endpoint();
  EXPECT_EQ(e.provider(), "providers/openai");
  // A bare model id becomes models/gpt.
  EXPECT_EQ(e.model(), "models/gpt");
  EXPECT_TRUE(e.has_input_price_micros_per_mtoken());
  // Present with zero, because the flag was given. The output price was not given, so it is
  // absent.
  EXPECT_EQ(e.input_price_micros_per_mtoken(), 0);
  EXPECT_FALSE(e.has_output_price_micros_per_mtoken());
  EXPECT_TRUE(e.has_max_input_tokens());
  EXPECT_FALSE(e.has_max_output_tokens());
  // Two from the comma list plus one from the second flag make three.
  EXPECT_EQ(e.certifications_size(), 3);
  // The name nests the endpoint under its provider, and the view shows no price, token or
  // certification lines.
  EXPECT_EQ(r.out,
            "name            providers/openai/endpoints/e1\n"
            "provider        providers/openai\n"
            "model           models/gpt\n"
            "region          us\n"
            "provider-model  gpt-upstream\n"
            "state           unspecified\n"
            "health          unspecified\n"
            "priority        0\n");
  // The price of zero stays present in proto JSON.
  r = run({"-o",
           "json",
           "model",
           "catalog",
           "endpoint",
           "create",
           "--id",
           "e2",
           "--provider",
           "tenants/t/providers/x",
           "--model",
           "m",
           "--region",
           "eu",
           "--provider-model",
           "u",
           "--input-price-micros",
           "0",
           "--parent",
           "tenants/t"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Proto JSON writes int64 values as strings, so the zero price appears as "0".
  EXPECT_NE(r.out.find("\"inputPriceMicrosPerMtoken\": \"0\""), std::string::npos) << r.out;
  // An explicit, non-blank --parent is used as it stands.
  EXPECT_EQ(sent<mv1::CreateEndpointRequest>(endpoints + "CreateEndpoint", 1).parent(), "tenants/t");

  // --model is given in full form. Priority 0 is explicit, so it enters the mask.
  r = run({"model", "catalog", "endpoint", "update", "e1", "--output-price-micros", "5", "--region", "eu", "--priority",
           "0", "--model", "models/m2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto update = sent<mv1::UpdateEndpointRequest>(endpoints + "UpdateEndpoint");
  // The flags came in the order output price, region, priority, model, yet the mask follows the
  // binary's own order.
  EXPECT_EQ(mask(update), (Paths{"model", "region", "priority", "output_price_micros_per_mtoken"}));
  EXPECT_TRUE(update.endpoint().has_output_price_micros_per_mtoken());
  EXPECT_EQ(update.endpoint().etag(), "");
  // Update names the endpoint as endpoints/e1, not under its provider, and sends no etag when none
  // is given.
  EXPECT_EQ(update.endpoint().name(), "endpoints/e1");
}

TEST_F(ModelCatalog, CredentialSlotCreateAndUpdate) {
  // The long form of the target kind is accepted, and no --id is given.
  auto r = run({"model", "catalog", "credential-slot", "create", "--slot", "s", "--target-ref", "vault://k",
                "--target-kind", "credential-slot-target-kind-secret-ref", "--description", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = sent<mv1::CreateCredentialSlotMappingRequest>(slots + "CreateCredentialSlotMapping");
  // Without --id the request holds an empty id and no parent. The view's name, ending in
  // generated, comes from the answer.
  EXPECT_EQ(req.credential_slot_mapping_id(), "");
  EXPECT_EQ(req.parent(), "");
  EXPECT_EQ(req.credential_slot_mapping().target_kind(), mv1::CREDENTIAL_SLOT_TARGET_KIND_SECRET_REF);
  EXPECT_EQ(r.out,
            "name         credentialSlotMappings/generated\n"
            "slot         s\n"
            "target-kind  secret-ref\n"
            "target-ref   vault://k\n"
            "disabled     false\n"
            "description  d\n");

  // --disabled=false is an explicit value, so disabled enters the mask.
  r = run({"model", "catalog", "credential-slot", "update", "m1", "--disabled=false", "--target-ref", "r2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto update = sent<mv1::UpdateCredentialSlotMappingRequest>(slots + "UpdateCredentialSlotMapping");
  // The mask puts target_ref before disabled, even though the flags came the other way round.
  EXPECT_EQ(mask(update), (Paths{"target_ref", "disabled"}));
  EXPECT_EQ(update.credential_slot_mapping().name(), "credentialSlotMappings/m1");
}

}  // namespace
}  // namespace kovra::e2e
