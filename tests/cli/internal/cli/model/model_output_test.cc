// The model gateway's list views share one writer: each kind keeps its own
// empty line, header and cells, and the next-page note goes to stderr.
#include "cli/internal/cli/model/model_output.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "kovra/models/v1/credential_binding_service.pb.h"
#include "kovra/models/v1/credential_slot_mapping_service.pb.h"
#include "kovra/models/v1/endpoint_service.pb.h"
#include "kovra/models/v1/gateway_policy_service.pb.h"
#include "kovra/models/v1/guardrail_service.pb.h"
#include "kovra/models/v1/model_service.pb.h"
#include "kovra/models/v1/provider_service.pb.h"

namespace kovra::cli {
namespace {

namespace mv1 = kovra::models::v1;

// Writes one list response (empty, or with one item named n1 and the next
// page token t2) in text mode.
using lister = std::function<error(App&, bool withItem)>;

// Adapts one kind's write function and a function that appends a new item, so a single table
// drives every list view; with withItem set, the response holds one item named n1 and the
// next-page token t2.
template <class Response, class Add>
lister listerOf(error (*write)(App&, const Response&), Add add) {
  return [write, add](App& app, bool withItem) {
    Response r;
    if (withItem) {
      add(r)->set_name("n1");
      r.set_next_page_token("t2");
    }
    return write(app, r);
  };
}

// The empty text and header are the parts that differ between kinds; the row's first column and
// the next-page note are checked the same way for all of them.
TEST(ModelListViews, EmptyLineOrHeaderRowAndNextPageNote) {
  struct Case {
    lister list;
    std::string empty, header;
  };
  const std::vector<Case> cases = {
      {listerOf(writeGatewayPolicyList, [](auto& r) { return r.add_gateway_policies(); }), "No gateway policies.\n",
       "NAME  DISPLAY NAME  ZDR    BYOK         UPDATED\n"},
      {listerOf(writeGuardrailList, [](auto& r) { return r.add_guardrails(); }), "No guardrails.\n",
       "NAME  STAGE        ACTION       ENABLED  DETECTOR  UPDATED\n"},
      {listerOf(writeCredentialBindingList, [](auto& r) { return r.add_credential_bindings(); }),
       "No credential bindings.\n", "NAME  PROVIDER     STATE        PRIORITY  UPDATED\n"},
      {listerOf(writeCatalogProviderList, [](auto& r) { return r.add_providers(); }), "No providers.\n",
       "NAME  PROVIDER  DISPLAY NAME  FAMILY       STATE\n"},
      {listerOf(writeCatalogModelList, [](auto& r) { return r.add_models(); }), "No catalog models.\n",
       "NAME  MODEL  DISPLAY NAME  WIRE FORMATS\n"},
      {listerOf(writeCatalogEndpointList, [](auto& r) { return r.add_endpoints(); }), "No endpoints.\n",
       "NAME  MODEL  REGION  STATE        PRIORITY\n"},
      {listerOf(writeCatalogCredentialSlotList, [](auto& r) { return r.add_credential_slot_mappings(); }),
       "No credential slot mappings.\n", "NAME  SLOT  KIND         DISABLED\n"},
  };
  for (const auto& c : cases) {
    StringWriter out, err;
    App app;
    app.env.Stdout = &out;
    app.env.Stderr = &err;
    // An empty response prints only its kind's empty line, and since it carries no next-page
    // token, nothing goes to stderr.
    ASSERT_EQ(c.list(app, false), nullptr);
    EXPECT_EQ(out.text, c.empty);
    EXPECT_EQ(err.text, "");

    out.text.clear();
    ASSERT_EQ(c.list(app, true), nullptr);
    // The first line printed must be the kind's header row.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n') + 1), c.header) << c.empty;
    // The second line opens with the item's name in the first column, followed by padding.
    EXPECT_EQ(out.text.substr(out.text.find('\n') + 1, 4), "n1  ") << c.empty;
    // The note naming the next-page token goes to stderr, so stdout holds only the table.
    EXPECT_NE(err.text.find("--page-token t2"), std::string::npos) << err.text;
  }
}

}  // namespace
}  // namespace kovra::cli
