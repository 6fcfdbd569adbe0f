// Proto JSON: service messages written in the canonical proto3 JSON mapping,
// with members in the order the schema declares its fields and map members
// sorted by key, either indented by two spaces or as one compact line.
#pragma once

#include <string>

#include "cli/internal/base/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kovra::cli {

struct App;

// Encodes m as proto JSON into out: indented by two spaces per level, or,
// with oneLine, with no white space at all. No line break is added. On an
// encoding error (an Any whose type is not known, invalid UTF-8, a time out
// of range …) out is left empty and the error is returned. With
// unknownAnyAsType, an Any of a type this program does not carry is no error:
// it is written as an object that holds only its "@type".
error printProtoJSON(const google::protobuf::Message& m, bool oneLine, std::string& out, bool unknownAnyAsType = false);

// Writes m as indented proto JSON and a line break to the Stdout hook, in
// one piece; an encoding error is returned before anything is written.
error writeMessage(App& app, const google::protobuf::Message& m);

// Writes m as one compact proto JSON line and a line break to the Stdout
// hook.
error writeJSONLine(App& app, const google::protobuf::Message& m);

}  // namespace kovra::cli
