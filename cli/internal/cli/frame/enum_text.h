// The names of enum values as the text views show them: the value's name
// without its type prefix, or the number in decimal for a value the schema
// does not name.
#pragma once

#include <string>
#include <typeinfo>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace kovra::cli {

// The name of number in the enum with prefix cut off ("RUNNING" of
// SANDBOX_STATE_RUNNING); the decimal number when the enum has no such value.
std::string enumSuffix(const google::protobuf::EnumDescriptor* type, int number, const std::string& prefix);

// The same for the generated enum type E (enumSuffix<sv1::SandboxState>),
// read from the schema without building E's descriptor, which would build
// its whole file and every file it imports.
std::string enumSuffixOf(const std::type_info& type, int number, const std::string& prefix);
template <typename E>
std::string enumSuffix(int number, const std::string& prefix) {
  return enumSuffixOf(typeid(E), number, prefix);
}

// The whole schema name of number in the generated enum type E
// ("SANDBOX_STATE_RUNNING"), found the same way; empty when E has no such
// value.
std::string enumNameOf(const std::type_info& type, int number);
template <typename E>
std::string enumName(int number) {
  return enumNameOf(typeid(E), number);
}

}  // namespace kovra::cli
