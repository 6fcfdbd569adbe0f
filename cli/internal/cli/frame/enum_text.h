// The names of enum values as the text views show them: the value's name
// without its type prefix, or the number in decimal for a value the schema
// does not name.
#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace kovra::cli {

// The name of number in the enum with prefix cut off ("RUNNING" of
// SANDBOX_STATE_RUNNING); the decimal number when the enum has no such value.
std::string enumSuffix(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix);

}  // namespace kovra::cli
