/*
 * Tests for the output layer: aligned columns of tab-separated text, key-value rows and headed
 * tables, JSON records, the App writers that route to stdout or stderr, and error rendering in
 * text and JSON. Each writer here writes into a StringWriter so its exact bytes can be compared,
 * and returns null on success. The text forms tested escape service text so control characters
 * cannot drive the terminal or forge lines. The renderer looks through wrappers and resume records
 * to find the service error it prints.
 */
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/errors.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {
namespace {

using client::APIError;
using client::ResumeError;

// Writes the rows through writeRows, fails the test on an error and returns the text.
std::string rows(const std::vector<row>& rs) {
  StringWriter w;
  EXPECT_EQ(writeRows(w, rs), nullptr);
  return w.text;
}

// alignColumns pads each cell but a line's last to the widest cell of its column plus two,
// counting code points: "a" beside "long" gets 4 + 2 - 1 = 5 spaces. A one-cell line ends the
// block, so widths restart after it.
TEST(Columns, Alignment) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"widest plus two", "a\t1\nlong\t2\n", "a     1\nlong  2\n"},
      {"empty cell padded, last cell not", "  reason:\t\n  code:\tNOT_FOUND\n", "  reason:  \n  code:    NOT_FOUND\n"},
      {"code points not bytes", "größe\tx\nab\ty\n", "größe  x\nab     y\n"},
      {"fewer cells end a column", "a\tb\tc\nlonger\td\n", "a       b  c\nlonger  d\n"},
      {"one-cell line splits blocks", "k\ta\nb\nkey\tv\n", "k  a\nb\nkey  v\n"},
      {"trailing text without line break", "a\tb", "a  b"},
      {"trailing tab pads the cell", "ab\t\nc\t\n", "ab  \nc   \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in), c.want) << c.name;
}

TEST(Columns, RowsAndTables) {
  // "labels" is the widest key at six characters, so every key is padded to eight; an empty value
  // still pads its key, and no rows write nothing.
  EXPECT_EQ(rows({{"name", "s1"}, {"state", ""}, {"labels", "a=1"}}), "name    s1\nstate   \nlabels  a=1\n");
  EXPECT_EQ(rows({}), "");

  StringWriter w;
  // Headers are upper-cased and aligned with the cells; "sandbox-2" sets the first column to 9 +
  // 2.
  ASSERT_EQ(writeTable(w, {"name", "state"}, {{"s1", "RUNNING"}, {"sandbox-2", ""}}), nullptr);
  EXPECT_EQ(w.text, "NAME       STATE\ns1         RUNNING\nsandbox-2  \n");
}

TEST(Columns, ServiceTextCannotDriveTheTerminalOrAddRows) {
  // Keys and values: each row stays one line, and the widths count the
  // escaped text, so the columns stay aligned.
  EXPECT_EQ(rows({{"hostname", "\x1b]0;owned\x07h"}, {"labels", "a=1\r\nstate  DELETED"}, {"k\x1b[2J", "v"}}),
            "hostname  \\x1b]0;owned\\x07h\n"
            "labels    a=1\\r\\nstate  DELETED\n"
            "k\\x1b[2J  v\n");
  StringWriter w;
  // Table cells are escaped the same way, a trailing line break included, so each row stays one
  // line.
  ASSERT_EQ(writeTable(w, {"id", "uri"}, {{"w\x1b[31m", "https://x/\xc2\x9b\n"}, {"w2", "https://y"}}), nullptr);
  EXPECT_EQ(w.text,
            "ID         URI\n"
            "w\\x1b[31m  https://x/\\x9b\\n\n"
            "w2         https://y\n");
  // A column writer fed tab-separated lines keeps their tabs and line breaks
  // and escapes every other control character.
  StringWriter c;
  columnWriter cw(c);
  cw.write("A\tB\n\x1b[2J\tx\r\vy\fz\n");
  // The output is checked only after flush, which returns any write error.
  ASSERT_EQ(cw.flush(), nullptr);
  // The first column is 9 wide because the escaped "\x1b[2J" is seven characters, plus two; \r
  // keeps its short escape while \v and \f are written in hex.
  EXPECT_EQ(c.text, "A        B\n\\x1b[2J  x\\r\\x0by\\x0cz\n");
}

TEST(JSON, OwnRecords) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["zeta"] = "<a & b>";
  record["alpha"] = 1;
  record["empty"] = nlohmann::ordered_json::object();
  record["none"] = nlohmann::ordered_json::array();
  record["list"] = {1.5, 30.0, false, nullptr};
  record["text"] = std::string("tab\t nl\n esc\x1b del\x7f é \xff end\"\\");
  StringWriter w;
  ASSERT_EQ(writeJSON(w, record), nullptr);
  EXPECT_EQ(w.text,
            "{\n"
            "  \"zeta\": \"<a & b>\",\n"
            "  \"alpha\": 1,\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1.5,\n"
            "    30,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"tab\\t nl\\n esc\\u001b del\x7f é \\ufffd end\\\"\\\\\"\n"
            "}\n");

  // A sorted map keeps its key order.
  StringWriter sorted;
  // A plain nlohmann::json object is a sorted map, so keys come out alphabetically whatever the
  // initializer's order.
  ASSERT_EQ(writeJSON(sorted, nlohmann::json{{"profile", "p"}, {"deleted", true}}), nullptr);
  EXPECT_EQ(sorted.text, "{\n  \"deleted\": true,\n  \"profile\": \"p\"\n}\n");
}

// NaN has no JSON form: writeJSON returns an error and nothing partial reaches the writer.
TEST(JSON, UnencodableNumberWritesNothing) {
  StringWriter w;
  nlohmann::ordered_json record = {{"x", std::nan("")}};
  EXPECT_NE(writeJSON(w, record), nullptr);
  EXPECT_EQ(w.text, "");
}

// Wires an App to two captured writers, a variable map and a terminal switch; Getenv uses
// operator[], so an unset name reads as "".
struct Streams {
  StringWriter out, err;
  App app;
  std::map<std::string, std::string> vars;
  bool terminal = true;
  Streams() {
    app.env.Stdout = &out;
    app.env.Stderr = &err;
    app.env.Getenv = [this](const std::string& name) { return vars[name]; };
    app.env.StderrIsTerminal = [this] { return terminal; };
  }
};

// Stream 1 is stdout and 2 is stderr, and bytes pass through as given, NUL included; nextPageHint
// writes nothing for an empty token and one stderr line otherwise.
TEST(AppWriters, WriteChunkHintAndMode) {
  Streams s;
  ASSERT_EQ(writeChunk(s.app, 1, "out\n"), nullptr);
  ASSERT_EQ(writeChunk(s.app, 2, std::string("e\0rr", 4)), nullptr);
  ASSERT_EQ(nextPageHint(s.app, ""), nullptr);
  ASSERT_EQ(nextPageHint(s.app, "t1"), nullptr);
  EXPECT_EQ(s.out.text, "out\n");
  EXPECT_EQ(s.err.text, std::string("e\0rr", 4) + "More on the next page: --page-token t1 (or --all for every page)\n");

  s.out.text.clear();
  ASSERT_EQ(write(s.app, {{"name", "s1"}}, {{"name", "s1"}}), nullptr);
  // With output "json", write prints its second argument as a record instead of aligning the rows.
  s.app.output = "json";
  ASSERT_EQ(write(s.app, {{"name", "s1"}}, {{"name", "s1"}}), nullptr);
  EXPECT_EQ(s.out.text, "name  s1\n{\n  \"name\": \"s1\"\n}\n");
}

// dim adds the faint and reset codes only when stderr is a terminal, TERM is not "dumb" and
// NO_COLOR is empty; NO_COLOR "0" still turns it off, and a null StderrIsTerminal counts as no
// terminal. TERM unset reads "", which still dims.
TEST(AppWriters, Dim) {
  Streams s;
  EXPECT_EQ(dim(s.app, "note"), "\x1b[2mnote\x1b[0m");
  s.vars["TERM"] = "dumb";
  EXPECT_EQ(dim(s.app, "note"), "note");
  s.vars["TERM"] = "xterm";
  s.vars["NO_COLOR"] = "0";
  EXPECT_EQ(dim(s.app, "note"), "note");
  s.vars["NO_COLOR"] = "";
  s.terminal = false;
  EXPECT_EQ(dim(s.app, "note"), "note");
  s.app.env.StderrIsTerminal = nullptr;
  EXPECT_EQ(dim(s.app, "note"), "note");
}

// Renders err as the given mode would, with organization as the run's organization, failing the
// test if rendering itself errors.
std::string render(const std::string& mode, const error& err, const std::string& organization = "") {
  StringWriter w;
  EXPECT_EQ(renderErrorIn(w, mode, err, organization), nullptr);
  return w.text;
}

// A service error with the detail fields the renderers below print; the "approve" link repeats
// ApproveURI.
std::shared_ptr<APIError> richError() {
  auto e = std::make_shared<APIError>(client::codes::FAILED_PRECONDITION, "secret is in use", "SECRET_IN_USE");
  e->Domain = "sandbox.kovra.dev";
  e->Metadata = {{"secret", "s1"}, {"revisions", "r1,r2, r3"}};
  e->RetryDelay = 1.5;
  e->FieldViolations = {{"spec.env", "duplicate key", "X"}};
  e->QuotaViolations = {{"project p", "too many"}};
  e->Resource = client::ErrorResource{"kovra.sandbox.v1/Secret", "projects/p/secrets/s1"};
  e->Links = {{"docs", "https://d/x"}, {"approve", "https://a/y"}, {"", "https://e/z"}};
  e->ApproveURI = "https://a/y";
  e->SessionID = "sess-1";
  return e;
}

// The wrapped message heads the text, and the service error's rows follow in a fixed order,
// aligned. The link equal to ApproveURI is left out of the help rows, and a link without a
// description prints its URL alone. SECRET_IN_USE adds its hint and splits revisions on commas
// without trimming, so " r3" keeps its space; other metadata keys come last.
TEST(RenderError, RichServiceErrorText) {
  EXPECT_EQ(render("text", wrapError("creating the secret: secret is in use", richError())),
            "Error: creating the secret: secret is in use\n"
            "  reason:       SECRET_IN_USE\n"
            "  code:         FAILED_PRECONDITION\n"
            "  domain:       sandbox.kovra.dev\n"
            "  resource:     kovra.sandbox.v1/Secret projects/p/secrets/s1\n"
            "  field:        spec.env: duplicate key\n"
            "  quota:        project p: too many\n"
            "  retry after:  1.5s\n"
            "  session id:   sess-1\n"
            "  approve at:   https://a/y\n"
            "  help:         docs https://d/x\n"
            "  help:         https://e/z\n"
            "  hint:         roll each revision's workload out to a revision that does not pin it (kovra deploy, or "
            "kovra rollout create), then try again\n"
            "  revision:     r1\n"
            "  revision:     r2\n"
            "  revision:      r3\n"
            "  secret:       s1\n");
}

// JSON looks through two wrappers and a resume record to the service error and uses the service's
// own message, not the wrapped text. Metadata keys come out sorted, and the bare link has no
// description key. The resume record adds operation and requestId last.
TEST(RenderError, RichServiceErrorJSONInsideResume) {
  error api = richError();
  error resume = make<ResumeError>("operations/o1", "r1", wrapError("creating: x", api), "sandbox");
  EXPECT_EQ(render("json", wrapError("outer", resume)),
            R"({
  "error": {
    "code": "FAILED_PRECONDITION",
    "message": "secret is in use",
    "reason": "SECRET_IN_USE",
    "domain": "sandbox.kovra.dev",
    "metadata": {
      "revisions": "r1,r2, r3",
      "secret": "s1"
    },
    "retryDelay": 1.5,
    "fieldViolations": [
      {
        "field": "spec.env",
        "description": "duplicate key",
        "reason": "X"
      }
    ],
    "quotaViolations": [
      {
        "subject": "project p",
        "description": "too many"
      }
    ],
    "resource": {
      "type": "kovra.sandbox.v1/Secret",
      "name": "projects/p/secrets/s1"
    },
    "links": [
      {
        "description": "docs",
        "url": "https://d/x"
      },
      {
        "description": "approve",
        "url": "https://a/y"
      },
      {
        "url": "https://e/z"
      }
    ],
    "approveUri": "https://a/y",
    "sessionId": "sess-1",
    "operation": "operations/o1",
    "requestId": "r1"
  }
}
)");
}

// An embedded line break cannot start a fake "Error:" line, and metadata keys are escaped as well
// as values, their width counting the escaped key.
TEST(RenderError, HintsAndErrorsQuoteServiceTextEscaped) {
  Streams s;
  ASSERT_EQ(nextPageHint(s.app, "t\x1b[2J\n"), nullptr);
  EXPECT_EQ(s.err.text, "More on the next page: --page-token t\\x1b[2J\\n (or --all for every page)\n");

  auto e = std::make_shared<APIError>(client::codes::NOT_FOUND, "no \x1b]0;owned\x07sandbox\r\nError: fake",
                                      "NOT\x1b[2JFOUND");
  e->Metadata = {{"host\n", "h\x1b[H"}};
  EXPECT_EQ(render("text", wrapError("getting it: " + e->message(), e)),
            "Error: getting it: no \\x1b]0;owned\\x07sandbox\\r\\nError: fake\n"
            "  reason:  NOT\\x1b[2JFOUND\n"
            "  code:    NOT_FOUND\n"
            "  host\\n:  h\\x1b[H\n");
  // JSON escapes in its own way.
  EXPECT_NE(render("json", e).find(R"("message": "no \u001b]0;owned\u0007sandbox\r\nError: fake")"), std::string::npos);
}

// With empty message and reason, the text heading falls back to the code plus ": " and the reason
// row is kept but empty; JSON keeps both empty strings and leaves out absent details.
TEST(RenderError, BareServiceError) {
  auto e = make<APIError>(client::codes::NOT_FOUND, "", "");
  EXPECT_EQ(render("text", e), "Error: NOT_FOUND: \n  reason:  \n  code:    NOT_FOUND\n");
  EXPECT_EQ(render("json", e),
            "{\n  \"error\": {\n    \"code\": \"NOT_FOUND\",\n    \"message\": \"\",\n    \"reason\": \"\"\n  }\n}\n");

  auto slow = std::make_shared<APIError>(client::codes::UNAVAILABLE, "busy", "UNAVAILABLE");
  slow->RetryDelay = 30;
  // A whole-second delay has no fraction: 30 in JSON, "30s" in text.
  EXPECT_NE(render("json", slow).find("\"retryDelay\": 30\n"), std::string::npos);
  EXPECT_NE(render("text", slow).find("  retry after:  30s\n"), std::string::npos);
}

// A resume with a request id but no operation turns the text heading into advice built around the
// service message. JSON keeps the service message and adds only requestId, since the operation is
// empty.
TEST(RenderError, ResumeAroundServiceErrorText) {
  auto api = make<APIError>(client::codes::UNAVAILABLE, "connection reset", "UNAVAILABLE");
  auto resume = make<ResumeError>("", "r1", api, "sandbox");
  EXPECT_EQ(render("text", resume),
            "Error: The call got no answer: connection reset. The service may have accepted it. Repeat the command "
            "with --request-id r1, which answers from the first result instead of starting another.\n"
            "  reason:  UNAVAILABLE\n"
            "  code:    UNAVAILABLE\n");
  EXPECT_EQ(render("json", resume),
            "{\n  \"error\": {\n    \"code\": \"UNAVAILABLE\",\n    \"message\": \"connection reset\",\n"
            "    \"reason\": \"UNAVAILABLE\",\n    \"requestId\": \"r1\"\n  }\n}\n");
}

// Without a service error only the message is rendered: one text line, or a JSON object with just
// the message, escaped as JSON requires.
TEST(RenderError, LocalErrors) {
  error usage = usageError("\"kovra sandbox get\" takes 1 argument(s), got 0");
  EXPECT_EQ(render("text", usage), "Error: \"kovra sandbox get\" takes 1 argument(s), got 0\n");
  EXPECT_EQ(render("json", usage),
            "{\n  \"error\": {\n    \"message\": \"\\\"kovra sandbox get\\\" takes 1 argument(s), got 0\"\n  }\n}\n");

  error plain = wrapError("reading config.yaml: bad <yaml>", newError("bad <yaml>"));
  EXPECT_EQ(render("text", plain), "Error: reading config.yaml: bad <yaml>\n");
  EXPECT_EQ(render("json", plain), "{\n  \"error\": {\n    \"message\": \"reading config.yaml: bad <yaml>\"\n  }\n}\n");

  // A local failure inside a resume record takes its operation and id.
  auto timeout = make<client::OperationTimeoutError>("operations/o1", Duration(0), "workloads");
  // The message is the timeout's text and operation comes from the resume record; requestId is
  // absent because the resume's id is empty.
  auto resume = make<ResumeError>("operations/o1", "", timeout, "workloads");
  EXPECT_EQ(render("json", resume),
            "{\n  \"error\": {\n    \"message\": \"The operation operations/o1 did not finish within 0s. Keep "
            "waiting with: kovra operation wait operations/o1 --api workloads.\",\n    \"operation\": "
            "\"operations/o1\"\n  }\n}\n");
}

// The hint row of an error with the reason (and metadata), or "" for none.
std::string hintOf(const std::string& reason, std::map<std::string, std::string> metadata = {},
                   const std::string& organization = "") {
  auto e = std::make_shared<APIError>(client::codes::FAILED_PRECONDITION, "m", reason);
  e->Metadata = std::move(metadata);
  std::string text = render("text", e, organization);
  // Skips "  hint:" (seven characters) and the padding after it, returning the rest of that line.
  auto at = text.find("  hint:");
  if (at == std::string::npos) return "";
  auto value = text.find_first_not_of(' ', at + 7);
  return text.substr(value, text.find('\n', value) - value);
}

// Each listed reason has one fixed hint. Matching is exact, so lower-case "secret_limit" gets
// none, and NOT_FOUND prints no hint row.
TEST(RenderError, ReasonHints) {
  struct Case {
    std::string reason, hint;
  } cases[] = {
      {"SECRET_VERSION_NOT_ENABLED",
       "enable the version (kovra secret version enable <secret> <version>), add one (kovra secret version add "
       "<secret>) or reference another"},
      {"SECRET_NOT_ENV_SAFE", "a value with a NUL byte is delivered as a file only: --secret-file path=secret"},
      {"ENV_KEY_DUPLICATE",
       "a variable is a literal (--env) or a secret (--secret), not both; kovra sandbox update and kovra deploy drop "
       "a literal with --unset-env NAME"},
      {"ENV_KEY_RESERVED", "KOVRA_* variables are the platform's: deliver the secret under another NAME"},
      {"SECRET_IN_USE",
       "roll each revision's workload out to a revision that does not pin it (kovra deploy, or kovra rollout "
       "create), then try again"},
      {"SECRET_LIMIT", "a project holds at most 1,000 secrets: delete one with kovra secret delete <secret>"},
      {"SECRET_VERSION_LIMIT",
       "destroy a version that is no longer used: kovra secret version destroy <secret> <version>"},
      {"ORGANIZATION_REQUIRED",
       "a sign-in acts in no organization of its own: pass --organization, set KOVRA_ORGANIZATION or run kovra "
       "config set organization <id>"},
      {"NOT_FOUND", ""},
      {"secret_limit", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hintOf(c.reason), c.hint) << c.reason;
}

// The id comes from the metadata when it is a two- or four-segment organization name. Otherwise it
// comes from the run's organization, taken as is when not a name ("acme"), and "<id>" is used when
// neither gives one.
TEST(RenderError, SignInHintOrganization) {
  const std::string lead =
      "the organization's sign-in policy asks for a sign-in made for it: run kovra auth login --organization ";
  struct Case {
    std::string metadata, organization, id;
  } cases[] = {
      {"tenants/t/organizations/o1", "organizations/run", "o1"},
      {"organizations/o2", "", "o2"},
      {"o3", "organizations/run", "run"},  // not a name: the run's organization
      {"", "organizations/run", "run"},
      {"", "", "<id>"},
      {"", "acme", "acme"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> metadata;
    // Only a non-empty case sets the key, so the empty cases test an absent key, not an empty
    // value.
    if (!c.metadata.empty()) metadata["organization"] = c.metadata;
    EXPECT_EQ(hintOf("ORGANIZATION_SIGN_IN_REQUIRED", metadata, c.organization), lead + c.id) << c.metadata;
  }
}

// Under any reason but SECRET_IN_USE, revisions is one row holding the value unsplit.
TEST(RenderError, RevisionsSplitOnlyForSecretInUse) {
  auto e = std::make_shared<APIError>(client::codes::ABORTED, "m", "ABORTED");
  e->Metadata = {{"revisions", "a,b"}};
  EXPECT_EQ(render("text", e), "Error: m\n  reason:     ABORTED\n  code:       ABORTED\n  revisions:  a,b\n");
}

}  // namespace
}  // namespace kovra::cli
