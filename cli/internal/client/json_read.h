// Reading the JSON answers of the client's HTTP calls into records by member
// name: members a record does not have are ignored, an absent or null member
// leaves the field as it is, and a member of the wrong kind is an error.
// Only the .cc files of the HTTP calls include this header, and the readers
// of JSON files given by flag, for syntaxProblem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/base/errors.h"

namespace kovra::client::jsonread {

using nlohmann::json;

// The body as JSON; an error names where it stops being JSON. A number
// beyond a double's range (1e999) is not JSON here either.
error parse(std::string_view body, json& out);

// Where text stops being JSON: the count of bytes the parser had read when
// it failed (as its errors count them, so at least 1), or nothing when the
// text is one JSON value. Never throws; builds no document.
std::optional<size_t> syntaxProblem(std::string_view text);

// The value must be an object (or null, which reads as an empty record).
error object(const json& v, std::string_view what);

error text(const json& obj, const char* name, std::string& out);
error text(const json& obj, const char* name, std::optional<std::string>& out);
error integer(const json& obj, const char* name, int64_t& out);
error integer(const json& obj, const char* name, std::optional<int64_t>& out);
error boolean(const json& obj, const char* name, bool& out);
error textList(const json& obj, const char* name, std::vector<std::string>& out);
// Any JSON value, kept as its compact text; absent or null leaves out empty.
error raw(const json& obj, const char* name, std::optional<std::string>& out);

// The member when present and not null, else null.
const json* member(const json& obj, const char* name);

}  // namespace kovra::client::jsonread
