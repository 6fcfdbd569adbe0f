// Enum values read from the serialized schema agree with the descriptors
// protobuf builds, for every enum of every schema file the program carries.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/registry/descriptors.h"

namespace kovra::proto {
namespace {

namespace pb = google::protobuf;

// Looks up every file that notedFiles names in generatedPool and fails if one is missing. It then
// walks the files whose package starts with kovra.: top-level enums directly, and nested enums
// through visit, which recurses into messages. For each enum, check asks enumValues for the values
// by package and generated C++ name, then compares the count, numbers and names position by
// position with the descriptor. More than twenty enums must pass, and enumValues must refuse an
// unknown enum or package and leave its output empty.
TEST(EnumValues, AgreeWithTheBuiltDescriptors) {
  const pb::DescriptorPool* pool = generatedPool();
  std::vector<const pb::FileDescriptor*> files;
  for (const std::string& name : notedFiles()) {
    const pb::FileDescriptor* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    files.push_back(f);
  }
  int checked = 0;
  // checked grows only when an enum's comparison reaches the end, since a failed ASSERT returns
  // from the lambda first.
  auto check = [&](const pb::EnumDescriptor* e, const std::string& cppName) {
    std::vector<std::pair<int, std::string>> values;
    ASSERT_TRUE(enumValues(e->file()->package(), cppName, values)) << e->full_name();
    ASSERT_EQ(values.size(), static_cast<size_t>(e->value_count())) << e->full_name();
    for (int i = 0; i < e->value_count(); i++) {
      EXPECT_EQ(values[i].first, e->value(i)->number()) << e->value(i)->full_name();
      EXPECT_EQ(values[i].second, e->value(i)->name()) << e->value(i)->full_name();
    }
    checked++;
  };
  std::function<void(const pb::Descriptor*, const std::string&)> visit = [&](const pb::Descriptor* m,
                                                                             const std::string& prefix) {
    // Enclosing message names join with underscores as in generated C++, so enum E in Inner inside
    // Outer is looked up as Outer_Inner_E.
    std::string cpp = prefix + m->name() + "_";
    for (int i = 0; i < m->enum_type_count(); i++) check(m->enum_type(i), cpp + m->enum_type(i)->name());
    for (int i = 0; i < m->nested_type_count(); i++) visit(m->nested_type(i), cpp);
  };
  for (const pb::FileDescriptor* f : files) {
    // rfind from position 0 is a prefix test for kovra.; files in other packages are skipped.
    if (f->package().rfind("kovra.", 0) != 0) continue;
    for (int i = 0; i < f->enum_type_count(); i++) check(f->enum_type(i), f->enum_type(i)->name());
    for (int i = 0; i < f->message_type_count(); i++) visit(f->message_type(i), "");
  }
  EXPECT_GT(checked, 20);

  std::vector<std::pair<int, std::string>> none;
  EXPECT_FALSE(enumValues("kovra.sandbox.v1", "NoSuchEnum", none));
  EXPECT_FALSE(enumValues("kovra.nowhere.v1", "SandboxState", none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kovra::proto
