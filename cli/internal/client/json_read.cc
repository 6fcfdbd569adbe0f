/*
 * Typed readers over parsed JSON answers that tolerate absence: a missing or null member leaves
 * its output as it was and returns no error, while a present member of the wrong kind gives a
 * message naming it. parse turns a body into a json value without letting exceptions out. On
 * failure it asks syntaxProblem, which runs syntaxChecker over the text, for the byte where
 * parsing stopped.
 */
#include "cli/internal/client/json_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/internal/base/text.h"

namespace kovra::client::jsonread {
namespace {

// Takes every event and keeps only the position of a failure, whatever the
// parser found wrong: bad syntax, or a number it cannot hold.
class syntaxChecker final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failedAt = position;
    return false;
  }

  std::optional<size_t> failedAt;
};

error wrongKind(const char* name, const json& v, const char* want) {
  return newError(fmt::format("the member {} is {}, not {}", quote(name), v.type_name(), want));
}

}  // namespace

std::optional<size_t> syntaxProblem(std::string_view text) {
  syntaxChecker checker;
  if (json::sax_parse(text.begin(), text.end(), &checker)) return std::nullopt;
  // When sax_parse fails without a recorded position, the end of the text is reported; the max
  // with 1 means the reported byte is never 0.
  return std::max<size_t>(checker.failedAt.value_or(text.size()), 1);
}

error parse(std::string_view body, json& out) {
  // Without exceptions: the parser's errors are not all parse errors (a
  // number out of range is another kind), and none of them may escape.
  out = json::parse(body.begin(), body.end(), nullptr, false);
  if (!out.is_discarded()) return nullptr;
  // Reset to null on failure, which object and member then treat as an absent value rather than as
  // a wrong kind.
  out = nullptr;
  return newError(fmt::format("the answer is not JSON (at byte {})", syntaxProblem(body).value_or(body.size())));
}

error object(const json& v, std::string_view what) {
  // Null passes as an empty object, so callers read nothing from it instead of failing.
  if (v.is_object() || v.is_null()) return nullptr;
  return newError(fmt::format("{} is {}, not an object", what, v.type_name()));
}

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  // A null member counts as absent, so {"x": null} reads the same as {}.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

error text(const json& obj, const char* name, std::string& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  if (!v->is_string()) return wrongKind(name, *v, "text");
  out = v->get<std::string>();
  return nullptr;
}

error text(const json& obj, const char* name, std::optional<std::string>& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  if (!v->is_string()) return wrongKind(name, *v, "text");
  out = v->get<std::string>();
  return nullptr;
}

error integer(const json& obj, const char* name, int64_t& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  if (v->is_number_unsigned()) {
    // nlohmann stores a non-negative integer as unsigned, so the range is checked here:
    // 9223372036854775808 is refused, while 9223372036854775807 is taken.
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return wrongKind(name, *v, "a 64-bit integer");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return nullptr;
  }
  if (!v->is_number_integer()) return wrongKind(name, *v, "an integer");
  out = v->get<int64_t>();
  return nullptr;
}

error integer(const json& obj, const char* name, std::optional<int64_t>& out) {
  if (!member(obj, name)) return nullptr;
  int64_t n = 0;
  if (error err = integer(obj, name, n)) return err;
  // out is set only when the member is present and valid; otherwise it keeps its earlier value,
  // whether empty or not.
  out = n;
  return nullptr;
}

error boolean(const json& obj, const char* name, bool& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  if (!v->is_boolean()) return wrongKind(name, *v, "true or false");
  out = v->get<bool>();
  return nullptr;
}

error textList(const json& obj, const char* name, std::vector<std::string>& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  if (!v->is_array()) return wrongKind(name, *v, "a list");
  // The list is cleared only once the member is known to be a list. An item that is not text stops
  // the loop with the items before it already in out.
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_string()) return wrongKind(name, item, "a list of text");
    out.push_back(item.get<std::string>());
  }
  return nullptr;
}

error raw(const json& obj, const char* name, std::optional<std::string>& out) {
  const json* v = member(obj, name);
  if (!v) return nullptr;
  // A member of any non-null kind is accepted and kept as its compact JSON text, as dump gives it.
  out = v->dump();
  return nullptr;
}

}  // namespace kovra::client::jsonread
