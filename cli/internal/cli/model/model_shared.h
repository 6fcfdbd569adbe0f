// What the model gateway's commands share: comma lists, RFC 3339 time flags,
// enum words, the flags a command line gave, the
// parents and names of policies and guardrails, and the deleted record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace kovra::client {
class Client;
}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The values of a repeatable flag cut at every comma, each piece trimmed,
// empty pieces dropped, order and duplicates kept.
std::vector<std::string> splitCSV(const std::vector<std::string>& values);

// A time flag: no time for a blank value; otherwise the value as written must
// be an RFC 3339 date and time with a zone, else the usage error naming the
// flag.
error parseRFC3339Flag(const std::string& flag, const std::string& value, std::optional<TimePoint>& out);

// The flag word of an enum value (prefix cut, lower case, "-" for "_"):
// "unspecified" for 0, the decimal number for a value the schema lacks.
std::string enumFlagWord(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix);

// The names of the flags the command line gave to cmd (its own flags and
// those it inherits).
std::set<std::string> givenFlags(command::Command& cmd);

// A project path as the gateway's parents take it: "projects/" in front of
// one without "/", empty when there is none.
std::string projectParent(const client::Client& c);

// The parent of a policy or guardrail list or create: the organization of
// the group's --organization, else the client's project.
error modelPolicyParent(const client::Client& c, const std::string& organization, std::string& out);

// The name of a policy or guardrail argument in collection, under the
// group's --organization when given, else under the client's project. A
// failure closes the client.
error modelPolicyName(App& app, std::unique_ptr<client::Client>& c, const std::string& organization,
                      const std::string& collection, const std::string& value, std::string& out);

// The record of a delete: {"deleted": name}, or the row "deleted".
error writeModelDeleted(App& app, const std::string& name);

}  // namespace kovra::client

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

// The values of a repeatable flag cut at every comma, each piece trimmed,
// empty pieces dropped, order and duplicates kept.
std::vector<std::string> splitCSV(const std::vector<std::string>& values);

// A time flag: no time for a blank value; otherwise the value as written must
// be an RFC 3339 date and time with a zone, else the usage error naming the
// flag.
error parseRFC3339Flag(const std::string& flag, const std::string& value, std::optional<TimePoint>& out);

// The flag word of an enum value (prefix cut, lower case, "-" for "_"):
// "unspecified" for 0, the decimal number for a value the schema lacks.
std::string enumFlagWord(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix);

// The names of the flags the command line gave to cmd (its own flags and
// those it inherits).
std::set<std::string> givenFlags(command::Command& cmd);

// A project path as the gateway's parents take it: "projects/" in front of
// one without "/", empty when there is none.
std::string projectParent(const client::Client& c);

// The parent of a policy or guardrail list or create: the organization of
// the group's --organization, else the client's project.
error modelPolicyParent(const client::Client& c, const std::string& organization, std::string& out);

// The name of a policy or guardrail argument in collection, under the
// group's --organization when given, else under the client's project. A
// failure closes the client.
error modelPolicyName(App& app, std::unique_ptr<client::Client>& c, const std::string& organization,
                      const std::string& collection, const std::string& value, std::string& out);

// The record of a delete: {"deleted": name}, or the row "deleted".
error writeModelDeleted(App& app, const std::string& name);

}  // namespace kovra::cli
