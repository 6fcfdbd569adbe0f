#include "proto/registry/descriptors.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace kovra::proto {
namespace {

// Zero-initialised before any static initialiser runs, so the generated files
// may note their tables in any order.
constexpr std::size_t kMaxFiles = 1024;
std::array<const google::protobuf::internal::DescriptorTable*, kMaxFiles> noted;
std::size_t notedCount;

}  // namespace

bool deferDescriptors(const google::protobuf::internal::DescriptorTable* table) {
  if (notedCount == kMaxFiles) std::abort();  // a build with more schema files than the table holds
  noted[notedCount++] = table;
  return true;
}

const google::protobuf::DescriptorPool* generatedPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    // What the generated code would have done at start; a file already added
    // through one of its types is skipped.
    for (std::size_t i = 0; i < notedCount; i++) google::protobuf::internal::AddDescriptorsRunner runner(noted[i]);
  });
  return google::protobuf::DescriptorPool::generated_pool();
}

}  // namespace kovra::proto
