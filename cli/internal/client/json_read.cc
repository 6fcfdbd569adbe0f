#include "cli/internal/client/json_read.h"

#include <fmt/format.h>

#include "cli/internal/base/text.h"

namespace kovra::client::jsonread {
namespace {

error wrongKind(const char* name, const json& v, const char* want) {
  return newError(fmt::format("the member {} is {}, not {}", quote(name), v.type_name(), want));
}

}  // namespace

error parse(std::string_view body, json& out) {
  try {
    out = json::parse(body.begin(), body.end());
  } catch (const json::parse_error& e) {
    return newError(fmt::format("the answer is not JSON (at byte {})", e.byte));
  }
  return nullptr;
}

error object(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return nullptr;
  return newError(fmt::format("{} is {}, not an object", what, v.type_name()));
}

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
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
  out = v->dump();
  return nullptr;
}

}  // namespace kovra::client::jsonread
