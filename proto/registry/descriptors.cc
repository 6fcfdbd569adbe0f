#include "proto/registry/descriptors.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace kovra::proto {
namespace {

// Zero-initialised before any static initialiser runs, so the generated files
// may note their tables in any order.
constexpr std::size_t kMaxFiles = 1024;
std::array<const google::protobuf::internal::DescriptorTable*, kMaxFiles> noted;
std::size_t notedCount;

// A reader of protobuf's wire format, enough to walk a serialized
// FileDescriptorProto: every field is a varint or a length-delimited run of
// bytes there.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}

  // The next field's number and, for a length-delimited one, its bytes; a
  // varint's value goes to number. False at the end or on malformed input.
  bool next(int& field, std::string_view& bytes, uint64_t& value) {
    if (rest_.empty()) return false;
    uint64_t key;
    if (!varint(key)) return false;
    field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0: return varint(value);
      case 1: return skip(8);
      case 2: {
        uint64_t size;
        if (!varint(size) || size > rest_.size()) return false;
        bytes = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
      }
      case 5: return skip(4);
      default: return false;
    }
  }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > rest_.size()) return false;
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest_;
};

// The name (field 1) of a serialized DescriptorProto or EnumDescriptorProto.
std::string_view nameOf(std::string_view message) {
  WireReader r(message);
  int field;
  std::string_view bytes;
  uint64_t value;
  while (r.next(field, bytes, value))
    if (field == 1) return bytes;
  return {};
}

// Reads an EnumDescriptorProto's values (field 2: name 1, number 2).
bool readValues(std::string_view enumProto, std::vector<std::pair<int, std::string>>& out) {
  WireReader r(enumProto);
  int field;
  std::string_view bytes;
  uint64_t value;
  while (r.next(field, bytes, value)) {
    if (field != 2) continue;
    WireReader v(bytes);
    int vf;
    std::string_view vb, name;
    uint64_t number = 0;
    while (v.next(vf, vb, value)) {
      if (vf == 1) name = vb;
      if (vf == 2) number = value;
    }
    out.emplace_back(static_cast<int32_t>(static_cast<uint32_t>(number)), std::string(name));
  }
  return true;
}

// Finds the enum cppName among the enums (enumField) and messages
// (messageField) of a FileDescriptorProto or DescriptorProto; an enum inside
// a message is reached through "<message>_".
bool findEnum(std::string_view container, int messageField, int enumField, std::string_view cppName,
              std::vector<std::pair<int, std::string>>& out) {
  WireReader r(container);
  int field;
  std::string_view bytes;
  uint64_t value;
  while (r.next(field, bytes, value)) {
    if (field == enumField && nameOf(bytes) == cppName) return readValues(bytes, out);
    if (field == messageField) {
      std::string_view name = nameOf(bytes);
      if (cppName.size() > name.size() + 1 && cppName.compare(0, name.size(), name) == 0 &&
          cppName[name.size()] == '_' && findEnum(bytes, 3, 4, cppName.substr(name.size() + 1), out))
        return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> notedFiles() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < notedCount; i++) names.emplace_back(noted[i]->filename);
  return names;
}

bool enumValues(std::string_view package, std::string_view cppName, std::vector<std::pair<int, std::string>>& out) {
  for (std::size_t i = 0; i < notedCount; i++) {
    std::string_view file(noted[i]->descriptor, static_cast<std::size_t>(noted[i]->size));
    // The package (field 2) comes early in a serialized file: a file of
    // another package is left after its first few fields.
    WireReader r(file);
    int field;
    std::string_view bytes;
    uint64_t value;
    bool samePackage = false;
    while (r.next(field, bytes, value) && field <= 2) {
      if (field == 2) {
        samePackage = bytes == package;
        break;
      }
    }
    if (samePackage && findEnum(file, 4, 5, cppName, out)) return true;
  }
  return false;
}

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
