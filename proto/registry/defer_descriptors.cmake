# Rewrites one generated .pb.cc so that its schema is not parsed into the
# generated pool while the program starts: the static runner that adds the
# file's descriptors becomes a note of the file's table, and the file is added
# the first time one of its types is used, or when a lookup by name needs all
# of them (kovra::proto::generatedPool).
#
#   cmake -DFILE=<path to .pb.cc> -P defer_descriptors.cmake
file(READ "${FILE}" text)
string(REGEX REPLACE
  "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner (dynamic_init_dummy_[A-Za-z0-9_]+)\\((&descriptor_table_[A-Za-z0-9_]+)\\);"
  "static const bool \\1 = ::kovra::proto::deferDescriptors(\\2);"
  out "${text}")
if(out STREQUAL text)
  message(FATAL_ERROR "no descriptor runner found in ${FILE}")
endif()
string(REPLACE "#include <google/protobuf/port_def.inc>"
  "#include \"proto/registry/descriptors.h\"\n#include <google/protobuf/port_def.inc>" out "${out}")
file(WRITE "${FILE}" "${out}")
