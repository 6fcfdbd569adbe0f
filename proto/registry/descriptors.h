// The descriptors of the schema files this program carries.
//
// Parsing every schema into protobuf's generated pool at start-up was most of
// what a short command such as --version spent. The generated files are
// rewritten at build time so that each only notes its table while the program
// starts; protobuf still adds a file (and what it imports) the first time one
// of its types is used. A lookup by name (an Any's type, a method by its full
// name) goes through generatedPool(), which adds every noted file first.
#pragma once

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

}  // namespace kovra::proto
