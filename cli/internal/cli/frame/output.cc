/*
 * Holds the writers that commands print through: aligned text columns, indented JSON and the error
 * report. Text goes into a columnWriter. Its flush escapes control characters, cuts the text at
 * form feeds and lays out each part with aligner. aligner sizes a column over each run of
 * consecutive lines that have a cell after it, counting width in code points. encodeValue builds
 * JSON in a string first, so a value JSON cannot hold fails before any byte is written.
 * renderErrorIn reports an error as a JSON envelope, or as an "Error:" line followed by the API
 * error's detail rows.
 */
#include "cli/internal/cli/frame/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/internal/base/text.h"
#include "cli/internal/base/url.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/client/errors.h"

namespace kovra::cli {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  // The caller must ensure i < s.size(). Each later byte is read only after the length check
  // below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF start no valid sequence and give 0. For example, C3 A9 is a
  // 2-byte sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The bounds limit only the second byte. E0 80 80 is refused because 80 is below A0, and ED A0
    // 80 is refused because A0 is above 9F.
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// Code points in s; each byte of invalid UTF-8 counts as one.
int codePoints(std::string_view s) {
  int n = 0;
  // A valid sequence advances past all its bytes, and an invalid byte advances by one. So "é" (C3
  // A9) counts 1, and a lone C3 also counts 1.
  for (size_t i = 0; i < s.size(); n++) i += std::max<size_t>(1, utf8SequenceAt(s, i));
  return n;
}

// ---- columns ----

struct cell {
  // The text points into the segment string that alignSegment was given, so cells live only as
  // long as that string. The width is in code points.
  std::string_view text;
  int width = 0;
};
using cellLine = std::vector<cell>;

// Pads the cells so that each column lines up within a run of consecutive lines. widths_ holds one
// width per column that the current run shares.
class aligner {
 public:
  aligner(const std::vector<cellLine>& lines, std::string& out) : lines_(lines), out_(out) {}

  void run() { format(0, lines_.size()); }

 private:
  // Cells at an index within widths_ are padded to that width. A line's last cell never is,
  // because a column's width is pushed only for lines that have a cell after it.
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); j++) {
        out_.append(line[j].text);
        if (j < widths_.size()) out_.append(static_cast<size_t>(std::max(0, widths_[j] - line[j].width)), ' ');
      }
      // The last line holds what followed the last line break, if anything.
      if (i + 1 < lines_.size()) out_.push_back('\n');
    }
  }

  // Lays out the lines from line0 to line1, whose columns left of the
  // current one have their widths in widths_.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t at = line0; at < line1; at++) {
      // A line whose cell in this column is its last one ends any run, and is written later with
      // the widths that apply to it.
      if (column + 1 >= lines_[at].size()) continue;
      // A block of consecutive lines with a cell in this column begins here.
      writeLines(line0, at);
      line0 = at;
      int width = 0;
      // A width is the widest cell in the run plus two spaces of gap.
      for (; at < line1 && column + 1 < lines_[at].size(); at++) width = std::max(width, lines_[at][column].width + 2);
      widths_.push_back(width);
      format(line0, at);
      widths_.pop_back();
      line0 = at;
      // Once at stops past the run, the loop's increment skips at. That line failed the test that
      // ended the run, so nothing is lost.
      if (at == line1) break;
    }
    writeLines(line0, line1);
  }

  const std::vector<cellLine>& lines_;
  std::string& out_;
  std::vector<int> widths_;
};

// Aligns one stretch of text that no form feed interrupts.
void alignSegment(std::string_view text, std::string& out) {
  // A tab or vertical tab ends a cell, and a line break ends a cell and the line. Text after the
  // last separator becomes the last cell. The final element of lines holds what follows the last
  // line break, so no newline is added after it.
  std::vector<cellLine> lines(1);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\t' && c != '\v' && c != '\n') continue;
    auto t = text.substr(start, i - start);
    lines.back().push_back({t, codePoints(t)});
    start = i + 1;
    if (c == '\n') lines.emplace_back();
  }
  if (start < text.size()) {
    auto t = text.substr(start);
    lines.back().push_back({t, codePoints(t)});
  }
  aligner(lines, out).run();
}

// ---- JSON ----

void appendEscaped(std::string_view s, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceAt(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes an indented form: two spaces per level, one member per line, and "key": value. An empty
// array or object stays on one line as [] or {}.
template <class J>
error encodeValue(const J& j, int depth, std::string& out) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, from a failed parse, is written as null rather than dropped.
    case nlohmann::json::value_t::discarded: out.append("null"); return nullptr;
    case nlohmann::json::value_t::boolean: out.append(j.template get<bool>() ? "true" : "false"); return nullptr;
    case nlohmann::json::value_t::number_integer: out.append(std::to_string(j.template get<int64_t>())); return nullptr;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(j.template get<uint64_t>()));
      return nullptr;
    case nlohmann::json::value_t::number_float: {
      double v = j.template get<double>();
      // JSON has no NaN or infinity, so such a value is an error rather than text that a reader
      // would refuse.
      if (!std::isfinite(v)) return newError("json: unsupported value: " + plainNumber(v));
      out.append(shortestNumber(v));
      return nullptr;
    }
    case nlohmann::json::value_t::string:
      appendEscaped(j.template get_ref<const typename J::string_t&>(), out);
      return nullptr;
    case nlohmann::json::value_t::binary: return newError("json: unsupported value: binary data");
    case nlohmann::json::value_t::array: {
      if (j.empty()) {
        out.append("[]");
        return nullptr;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : j) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        // The first error stops the encoding. out then holds a partial text, which encodeRecord
        // discards.
        if (auto err = encodeValue(item, depth + 1, out)) return err;
      }
      newline(depth);
      out.push_back(']');
      return nullptr;
    }
    case nlohmann::json::value_t::object: {
      if (j.empty()) {
        out.append("{}");
        return nullptr;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        appendEscaped(it.key(), out);
        out.append(": ");
        if (auto err = encodeValue(it.value(), depth + 1, out)) return err;
      }
      newline(depth);
      out.push_back('}');
      return nullptr;
    }
  }
  return nullptr;
}

// Encodes into a local string. On error, out is cleared rather than left with partial text; on
// success the record ends with a newline.
template <class J>
error encodeRecord(const J& record, std::string& out) {
  std::string text;
  if (auto err = encodeValue(record, 0, text)) {
    out.clear();
    return err;
  }
  text.push_back('\n');
  out = std::move(text);
  return nullptr;
}

// Without a Getenv hook, this reads the real process environment. An unset variable and an empty
// one both give "".
std::string getenvOf(App& app, const std::string& name) {
  if (app.env.Getenv) return app.env.Getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// ---- errors ----

const std::map<std::string, std::string>& reasonHints() {
  // A hint for each API error reason, added as a "hint:" row under the error's details.
  static const std::map<std::string, std::string> hints = {
      {"SECRET_VERSION_NOT_ENABLED",
       "enable the version (kovra secret version enable <secret> <version>), add one (kovra secret version add "
       "<secret>) or reference another"},
      {"SECRET_NOT_ENV_SAFE", "a value with a NUL byte is delivered as a file only: --secret-file path=secret"},
      {"ENV_KEY_DUPLICATE",
       "a variable is a literal (--env) or a secret (--secret), not both; kovra sandbox update and kovra deploy "
       "drop a literal with --unset-env NAME"},
      {"ENV_KEY_RESERVED", "KOVRA_* variables are the platform's: deliver the secret under another NAME"},
      {"SECRET_IN_USE",
       "roll each revision's workload out to a revision that does not pin it (kovra deploy, or kovra rollout "
       "create), then try again"},
      {"SECRET_LIMIT", "a project holds at most 1,000 secrets: delete one with kovra secret delete <secret>"},
      {"SECRET_VERSION_LIMIT",
       "destroy a version that is no longer used: kovra secret version destroy <secret> <version>"},
  };
  return hints;
}

// The organization id the sign-in hint names.
std::string hintOrganization(const client::APIError& e, const std::string& organization) {
  // The id is taken from the error's organization metadata, then from the organization the command
  // used, then the placeholder "<id>". The "organizations/" prefix is then cut, so
  // "organizations/o1" gives "o1".
  std::string id;
  if (auto it = e.Metadata.find("organization"); it != e.Metadata.end()) id = organizationName(it->second);
  if (id.empty()) id = organization;
  if (id.empty()) id = "<id>";
  const std::string prefix = "organizations/";
  if (id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0) id = id.substr(prefix.size());
  return id;
}

std::vector<row> detailRows(const client::APIError& e, const std::string& organization) {
  std::vector<row> rows;
  // Reason and code always come first, and the rest only when present. Every key is indented two
  // spaces under the "Error:" line.
  rows.push_back({"  reason:", e.Reason});
  rows.push_back({"  code:", client::CodeName(e.Code)});
  if (!e.Domain.empty()) rows.push_back({"  domain:", e.Domain});
  if (e.Resource) rows.push_back({"  resource:", std::string(trimSpace(e.Resource->Type + " " + e.Resource->Name))});
  for (const auto& v : e.FieldViolations) rows.push_back({"  field:", v.Field + ": " + v.Description});
  for (const auto& v : e.QuotaViolations) rows.push_back({"  quota:", v.Subject + ": " + v.Description});
  if (e.RetryDelay) rows.push_back({"  retry after:", plainNumber(*e.RetryDelay) + "s"});
  if (!e.SessionID.empty()) rows.push_back({"  session id:", e.SessionID});
  if (!e.ApproveURI.empty()) rows.push_back({"  approve at:", e.ApproveURI});
  for (const auto& link : e.Links) {
    // A link to the approval address is skipped, since the "approve at" row already shows it.
    if (link.URL == e.ApproveURI) continue;
    rows.push_back({"  help:", std::string(trimSpace(link.Description + " " + link.URL))});
  }
  if (e.Reason == "ORGANIZATION_REQUIRED") {
    rows.push_back({"  hint:",
                    "a sign-in acts in no organization of its own: pass --organization, set KOVRA_ORGANIZATION or "
                    "run kovra config set organization <id>"});
  } else if (e.Reason == "ORGANIZATION_SIGN_IN_REQUIRED") {
    rows.push_back({"  hint:",
                    "the organization's sign-in policy asks for a sign-in made for it: run kovra auth login "
                    "--organization " +
                        hintOrganization(e, organization)});
  }
  // This can follow an organization hint, so one error may show two hint rows.
  if (auto it = reasonHints().find(e.Reason); it != reasonHints().end()) rows.push_back({"  hint:", it->second});
  for (const auto& [key, value] : e.Metadata) {
    // The revisions that hold a secret arrive as one comma-separated value and get one row each:
    // "r1,r2" gives two "revision:" rows, and an empty value gives one empty row.
    if (e.Reason == "SECRET_IN_USE" && key == "revisions") {
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        // When no comma is left, the length passed is npos, so substr takes the rest of the value.
        rows.push_back({"  revision:", value.substr(start, comma == std::string::npos ? comma : comma - start)});
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      continue;
    }
    rows.push_back({"  " + key + ":", value});
  }
  return rows;
}

// Field names are in camelCase. ordered_json keeps them in the order they are set here, so the
// output order is fixed.
nlohmann::ordered_json apiErrorJSON(const client::APIError& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = client::CodeName(e.Code);
  j["message"] = e.Message;
  j["reason"] = e.Reason;
  if (!e.Domain.empty()) j["domain"] = e.Domain;
  if (!e.Metadata.empty()) {
    auto& m = j["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : e.Metadata) m[key] = value;
  }
  if (e.RetryDelay) {
    double d = *e.RetryDelay;
    // A whole number of seconds is written without a fraction.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
      j["retryDelay"] = static_cast<int64_t>(d);
    else
      j["retryDelay"] = d;
  }
  if (!e.FieldViolations.empty()) {
    auto& list = j["fieldViolations"] = nlohmann::ordered_json::array();
    for (const auto& v : e.FieldViolations) {
      nlohmann::ordered_json item = {{"field", v.Field}, {"description", v.Description}};
      if (!v.Reason.empty()) item["reason"] = v.Reason;
      list.push_back(std::move(item));
    }
  }
  if (!e.QuotaViolations.empty()) {
    auto& list = j["quotaViolations"] = nlohmann::ordered_json::array();
    for (const auto& v : e.QuotaViolations)
      list.push_back(nlohmann::ordered_json{{"subject", v.Subject}, {"description", v.Description}});
  }
  if (e.Resource) j["resource"] = nlohmann::ordered_json{{"type", e.Resource->Type}, {"name", e.Resource->Name}};
  if (!e.Links.empty()) {
    auto& list = j["links"] = nlohmann::ordered_json::array();
    for (const auto& link : e.Links) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      if (!link.Description.empty()) item["description"] = link.Description;
      item["url"] = link.URL;
      list.push_back(std::move(item));
    }
  }
  if (!e.ApproveURI.empty()) j["approveUri"] = e.ApproveURI;
  if (!e.SessionID.empty()) j["sessionId"] = e.SessionID;
  return j;
}

}  // namespace

// Without a Stdout hook, this writes to file descriptor 1 directly. Every caller shares one static
// writer.
Writer& appStdout(App& app) {
  static FdWriter fallback(1);
  return app.env.Stdout != nullptr ? *app.env.Stdout : fallback;
}

Writer& appStderr(App& app) {
  static FdWriter fallback(2);
  return app.env.Stderr != nullptr ? *app.env.Stderr : fallback;
}

// Each form feed ends its segment with a line break. The segments are aligned one by one, so
// "a\tb\fcc\td" lays out "a b" and "cc d" with unrelated column widths.
std::string alignColumns(std::string_view text) {
  std::string out;
  // Reserves half again the input size for the padding.
  out.reserve(text.size() + text.size() / 2);
  // A form feed ends a line and starts a new, independent layout.
  for (;;) {
    size_t ff = text.find('\f');
    if (ff == std::string_view::npos) break;
    std::string segment(text.substr(0, ff));
    segment.push_back('\n');
    alignSegment(segment, out);
    text.remove_prefix(ff + 1);
  }
  alignSegment(text, out);
  return out;
}

error columnWriter::flush() {
  // Tabs and line breaks are the layout; any other control character is
  // written as an escape, and the widths count the escaped text.
  std::string text = alignColumns(escapeControls(buf_, /*keepLineBreaks=*/true));
  buf_.clear();
  // Flushing an empty buffer writes nothing to the underlying writer.
  if (text.empty()) return nullptr;
  return out_.write(text);
}

// Each row becomes one line of key, tab, value, so every key in the call shares one aligned
// column.
error writeRows(Writer& w, const std::vector<row>& rows) {
  columnWriter cw(w);
  for (const auto& r : rows) {
    cw.write(escapeControls(r.key));
    cw.write("\t");
    cw.write(escapeControls(r.value));
    cw.write("\n");
  }
  return cw.flush();
}

error writeTable(Writer& w, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& items) {
  columnWriter cw(w);
  // The header cells are upper-cased and written without escaping. Only the item cells go through
  // escapeControls.
  auto line = [&](const std::vector<std::string>& cells, bool capitals) {
    for (size_t i = 0; i < cells.size(); i++) {
      if (i > 0) cw.write("\t");
      cw.write(capitals ? upper(cells[i]) : escapeControls(cells[i]));
    }
    cw.write("\n");
  };
  line(header, true);
  for (const auto& item : items) line(item, false);
  return cw.flush();
}

error encodeJSON(const nlohmann::ordered_json& record, std::string& out) { return encodeRecord(record, out); }
error encodeJSON(const nlohmann::json& record, std::string& out) { return encodeRecord(record, out); }

// The whole record is encoded before the write, so a value JSON cannot hold writes nothing at all.
error writeJSON(Writer& w, const nlohmann::ordered_json& record) {
  std::string text;
  if (auto err = encodeJSON(record, text)) return err;
  return w.write(text);
}

error writeJSON(Writer& w, const nlohmann::json& record) {
  std::string text;
  if (auto err = encodeJSON(record, text)) return err;
  return w.write(text);
}

// In JSON mode the record alone is written and the rows are ignored; otherwise the rows alone are
// written.
error write(App& app, const nlohmann::ordered_json& record, const std::vector<row>& rows) {
  if (app.json()) return writeJSON(appStdout(app), record);
  return writeRows(appStdout(app), rows);
}

error writeChunk(App& app, int stream, std::string_view data) {
  if (data.empty()) return nullptr;
  // Stream 2 goes to standard error. Any other number goes to standard output.
  return stream == 2 ? appStderr(app).write(data) : appStdout(app).write(data);
}

error nextPageHint(App& app, const std::string& token) {
  if (token.empty()) return nullptr;
  // The note goes to standard error, so standard output carries only the page itself. The token is
  // escaped because it comes from the service.
  return appStderr(app).write("More on the next page: --page-token " + escapeControls(token) +
                              " (or --all for every page)\n");
}

std::string dim(App& app, const std::string& text) {
  // Dimming needs a StderrIsTerminal hook that says yes, whichever stream the text is for.
  if (!app.env.StderrIsTerminal || !app.env.StderrIsTerminal()) return text;
  // An empty NO_COLOR counts as unset. ESC[2m turns on faint text and ESC[0m resets it.
  if (!getenvOf(app, "NO_COLOR").empty() || getenvOf(app, "TERM") == "dumb") return text;
  return "\x1b[2m" + text + "\x1b[0m";
}

error renderErrorIn(Writer& w, const std::string& mode, const error& err, const std::string& organization) {
  // An address a message quotes (an endpoint, the issuer, a proxy, or one in
  // a library's text) never shows its password.
  std::string message = err ? hidePasswords(err->message()) : "";
  // Null unless err carries a client::APIError. Only an API error gets structured JSON and detail
  // rows.
  const auto* api = find<client::APIError>(err);
  if (mode == "json") {
    const auto* resume = find<client::ResumeError>(err);
    nlohmann::ordered_json body;
    if (api != nullptr) {
      body = apiErrorJSON(*api);
      // Passwords are also hidden in the message that apiErrorJSON copied unchanged.
      body["message"] = hidePasswords(api->Message);
    } else {
      body = nlohmann::ordered_json::object();
      body["message"] = message;
    }
    if (resume != nullptr) {
      if (!resume->Operation.empty()) body["operation"] = resume->Operation;
      if (!resume->RequestID.empty()) body["requestId"] = resume->RequestID;
    }
    // The body is wrapped as {"error": {...}}, so the JSON output has one top-level key.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["error"] = std::move(body);
    return writeJSON(w, envelope);
  }
  // The message may quote what a service answered.
  if (auto werr = w.write("Error: " + escapeControls(message) + "\n")) return werr;
  // Any other error is reported by its message line alone.
  if (api == nullptr) return nullptr;
  // The detail rows are aligned as one block in the same stream as the message.
  return writeRows(w, detailRows(*api, organization));
}

}  // namespace kovra::cli
