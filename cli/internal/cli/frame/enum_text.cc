// Enum value names for the text views.
#include "cli/internal/cli/frame/enum_text.h"

#include <google/protobuf/descriptor.h>

namespace kovra::cli {

std::string enumSuffix(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix) {
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  if (value == nullptr) return std::to_string(number);
  const std::string& name = value->name();
  if (name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  return name;
}

}  // namespace kovra::cli
