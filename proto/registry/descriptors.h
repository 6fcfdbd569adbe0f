// The descriptors of the schema files this program carries.
//
// Parsing every schema into protobuf's generated pool at start-up was most of
// what a short command such as --version spent. The generated files are
// rewritten at build time so that each only notes its table while the program
// starts; protobuf still adds a file (and what it imports) the first time one
// of its types is used. A lookup by name (an Any's type, a method by its full
// name) goes through generatedPool(), which adds every noted file first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class DescriptorPool;
namespace internal {
struct DescriptorTable;
}
}  // namespace google::protobuf

namespace kovra::proto {

// Notes a generated file's table; called from the generated code's static
// initialisation, so it does no more than store the pointer.
bool deferDescriptors(const google::protobuf::internal::DescriptorTable* table);

// The generated pool with every schema file of the program added to it.
const google::protobuf::DescriptorPool* generatedPool();

// The names of the schema files noted so far ("kovra/sandbox/v1/...").
std::vector<std::string> notedFiles();

// The values of an enum of the program's schema files as (number, name), in
// the order the schema declares them, read straight from the noted files'
// serialized descriptors: nothing is added to or built in the pool, which for
// one enum would mean its file and everything it imports. The enum is named
// by its package ("kovra.sandbox.v1") and its C++ name, where an enum inside
// a message is spelled with underscores ("Sandbox_State"). False when no
// noted file has it.
bool enumValues(std::string_view package, std::string_view cppName, std::vector<std::pair<int, std::string>>& out);

}  // namespace kovra::proto
