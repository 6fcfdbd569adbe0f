// Enum value names for the text views.
#include "cli/internal/cli/frame/enum_text.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "proto/registry/descriptors.h"

namespace kovra::cli {
namespace {

// Only a leading match is cut. A name that does not start with prefix, or an empty prefix, comes
// back whole.
std::string cutPrefix(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  return name;
}

// The package and C++ name of a generated enum from its mangled type name:
// "N5kovra7sandbox2v112SandboxStateE" is kovra.sandbox.v1 and SandboxState.
bool schemaName(const char* mangled, std::string& package, std::string& cppName) {
  // A leading N marks a nested name, and then the name must end with E. A top-level name
  // ("12SandboxState") has neither and gives an empty package.
  std::string_view rest(mangled);
  bool nested = !rest.empty() && rest.front() == 'N';
  if (nested) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Each part is a decimal length followed by that many characters. A length running past the end
  // rejects the name.
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    size_t length = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      length = length * 10 + static_cast<size_t>(rest.front() - '0');
      rest.remove_prefix(1);
    }
    if (length > rest.size()) return false;
    parts.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  // Anything left over after the parts, such as template arguments or a wrong ending, makes the
  // name unknown to the schema lookup.
  if (parts.empty() || rest != (nested ? "E" : "")) return false;
  cppName = std::string(parts.back());
  package.clear();
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (i > 0) package += '.';
    package += parts[i];
  }
  return true;
}

using valueList = std::vector<std::pair<int, std::string>>;

// The values of each enum type looked up so far.
const valueList& valuesOf(const std::type_info& type) {
  // Function-local statics, locked together, so concurrent first lookups of one type resolve it
  // once.
  static std::mutex mu;
  static std::map<std::type_index, valueList> known;
  std::lock_guard<std::mutex> lock(mu);
  // The map entry exists from the first call, even if the lookup fails. A type whose lookup leaves
  // the list empty is not looked up again, and every later call sees the empty list.
  auto [it, added] = known.try_emplace(std::type_index(type));
  if (added) {
    std::string package, cppName;
    if (schemaName(type.name(), package, cppName)) (void)proto::enumValues(package, cppName, it->second);
  }
  // The reference stays valid because std::map never moves its elements when others are added.
  return it->second;
}

}  // namespace

std::string enumSuffix(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix) {
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  // A number the enum does not name is shown as its decimal text: 7 gives "7".
  if (value == nullptr) return std::to_string(number);
  return cutPrefix(value->name(), prefix);
}

std::string enumNameOf(const std::type_info& type, int number) {
  // A linear scan where the first pair with the number wins, so with aliased values the first
  // listed name is shown.
  for (const auto& [n, name] : valuesOf(type))
    if (n == number) return name;
  return "";
}

std::string enumSuffixOf(const std::type_info& type, int number, const std::string& prefix) {
  std::string name = enumNameOf(type, number);
  // An empty name means the number was not found, and it is then shown in decimal, like enumSuffix
  // does.
  return name.empty() ? std::to_string(number) : cutPrefix(name, prefix);
}

}  // namespace kovra::cli
