/*
 * Encodes protobuf messages as proto3 JSON text through reflection and writes that text to the
 * app's standard output. printProtoJSON builds a Printer, whose message() sends each message
 * either to wellKnown, for the types with a JSON form of their own, or to fields. fields walks the
 * declared fields and hands each one to map, list or single, and these call back into message for
 * nested messages. Every step appends to the one shared out string, and an Object brackets each
 * JSON object, adding commas and indentation from its depth. The first error stops the walk and
 * records the innermost failing field in where, and printProtoJSON then drops the partial text.
 */
#include "cli/internal/cli/frame/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/app.h"
#include "proto/registry/descriptors.h"

namespace kovra::cli {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// The length of the UTF-8 sequence at s[i], or 0 when it is not a valid one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  // b reads a byte as unsigned so that the range tests below compare 0x80–0xFF correctly; it is
  // only called at indexes that are known to be in range.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // cont also checks the bound, so a sequence cut off by the end of s gives 0 rather than reading
  // past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Lone continuation bytes (0x80–0xBF), the overlong leads 0xC0 and 0xC1, and 0xF5–0xFF all end
  // up here as invalid.
  return 0;
}

// A JSON number for a float or double: the shortest form that reads back
// as the same value, with a negative exponent written without a leading
// zero (1e-7); NaN and the infinities as strings.
template <class T>
std::string floatText(T v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  std::string s = shortestNumber(v);
  size_t e = s.find('e');
  // This only matches an exponent of exactly a minus sign and two digits with a leading zero:
  // "1e-07" has e=1 and size 5, so the '0' at index 3 is erased, giving "1e-7". Forms such as
  // "1e-10" or "1e+07" are left as they are.
  if (e != std::string::npos && s.size() == e + 4 && s[e + 1] == '-' && s[e + 2] == '0') {
    s.erase(e + 2, 1);
  }
  return s;
}

// lower_camel of a snake_case field path segment, as proto JSON names
// field-mask paths; gives false when the name would not read back the same.
bool camelPath(std::string_view path, std::string& out) {
  // Worked example: "update_time" gives "updateTime". "a__b", a trailing "_", "a_1" and any
  // capital letter are refused, because their camel form would not map back to the same snake_case
  // name.
  std::string camel;
  bool underscore = false;
  for (char c : path) {
    if (c >= 'A' && c <= 'Z') return false;
    if (c == '_') {
      if (underscore) return false;
      underscore = true;
      continue;
    }
    if (underscore) {
      if (c < 'a' || c > 'z') return false;
      c = static_cast<char>(c - 'a' + 'A');
      underscore = false;
    }
    camel += c;
  }
  if (underscore) return false;
  out = std::move(camel);
  return true;
}

// The nine wrapper types, which are written as the bare value of their field number 1.
bool isWrapper(std::string_view name) {
  return name == "google.protobuf.DoubleValue" || name == "google.protobuf.FloatValue" ||
         name == "google.protobuf.Int64Value" || name == "google.protobuf.UInt64Value" ||
         name == "google.protobuf.Int32Value" || name == "google.protobuf.UInt32Value" ||
         name == "google.protobuf.BoolValue" || name == "google.protobuf.StringValue" ||
         name == "google.protobuf.BytesValue";
}

// The well-known types with a JSON form of their own; inside an Any they
// are written under "value". Empty has none: it is an ordinary empty object.
bool hasOwnForm(std::string_view name) {
  return isWrapper(name) || name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration" ||
         name == "google.protobuf.FieldMask" || name == "google.protobuf.Struct" || name == "google.protobuf.Value" ||
         name == "google.protobuf.ListValue" || name == "google.protobuf.Any";
}

class Printer {
 public:
  // oneLine drops all white space. unknownAnyAsType makes an Any of an unresolvable type print as
  // {"@type": url} instead of failing.
  Printer(bool oneLine, bool unknownAnyAsType) : oneLine_(oneLine), unknownAnyAsType_(unknownAnyAsType) {}

  // This is the entry point for every message at every nesting level. depth is the indentation
  // level of the line that holds the message's closing bracket.
  error message(const pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const std::string& name = d->full_name();
    if (hasOwnForm(name)) return wellKnown(m, depth);
    // The Object constructor has already written "{", and fields() writes the closing "}" on
    // success.
    Object obj(*this, depth);
    return fields(m, obj);
  }

  // The whole JSON text, built up by appending. On error it holds a partial text, which the caller
  // throws away.
  std::string out;
  // The field whose value could not be written, innermost first found.
  std::string where;

 private:
  // Writes the members of one JSON object: "{", then each member on a line
  // of its own (or without white space), then "}".
  class Object {
   public:
    // Opening the brace in the constructor means every Object must either be closed with end() or
    // left unclosed only on an error path.
    Object(Printer& p, int depth) : p_(p), depth_(depth) { p_.out += '{'; }
    // Writes the separating comma before each member except the first, then a new line indented
    // one level deeper than the object, then the key escaped through string().
    error key(std::string_view k) {
      if (any_) p_.out += ',';
      any_ = true;
      p_.newline(depth_ + 1);
      if (auto err = p_.string(k)) return err;
      p_.out += p_.oneLine_ ? ":" : ": ";
      return nullptr;
    }
    // A key already known to be valid UTF-8 and to need no escaping.
    void plainKey(std::string_view k) {
      if (any_) p_.out += ',';
      any_ = true;
      p_.newline(depth_ + 1);
      p_.out += '"';
      p_.out += k;
      p_.out += p_.oneLine_ ? "\":" : "\": ";
    }
    void end() {
      // An empty object stays "{}" on one line. Otherwise the closing brace goes on a line of its
      // own at the object's depth.
      if (any_) p_.newline(depth_);
      p_.out += '}';
    }
    int depth() const { return depth_; }

   private:
    Printer& p_;
    int depth_;
    bool any_ = false;
  };

  // Two spaces per level, so depth 2 indents by four spaces.
  void newline(int depth) {
    if (oneLine_) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  // A JSON string: only the quote, the backslash, control characters and
  // DEL are escaped; invalid UTF-8 is an error.
  error string(std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        size_t n = utf8Length(s, i);
        if (n == 0) return newError("a text is not valid UTF-8");
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
    }
    out += '"';
    return nullptr;
  }

  error fields(const pb::Message& m, Object& obj) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
      const FD* f = d->field(i);
      // Maps are also repeated fields, so an empty map is skipped here too. A singular field that
      // HasField reports as absent, including a proto3 scalar at its default value, is left out
      // entirely.
      if (f->is_repeated()) {
        if (r->FieldSize(m, f) == 0) continue;
      } else if (!r->HasField(m, f)) {
        continue;
      }
      // json_name is the lowerCamel name from the descriptor, so keys follow proto JSON naming, in
      // the order the fields are declared.
      error err = obj.key(f->json_name());
      if (err) return err;
      // is_map must be tested before is_repeated, because a map field is also repeated and would
      // otherwise be written as a list of entry messages.
      if (f->is_map()) {
        err = map(m, f, obj.depth() + 1);
      } else if (f->is_repeated()) {
        err = list(m, f, obj.depth() + 1);
      } else {
        err = single(m, f, -1, obj.depth() + 1);
      }
      if (err) {
        // Nested calls fail first and fill where first, so the deepest field name is kept. The
        // outer fields return without overwriting it.
        if (where.empty()) where = f->full_name();
        return err;
      }
    }
    obj.end();
    return nullptr;
  }

  error list(const pb::Message& m, const FD* f, int depth) {
    int n = m.GetReflection()->FieldSize(m, f);
    out += '[';
    for (int i = 0; i < n; i++) {
      if (i > 0) out += ',';
      newline(depth + 1);
      if (auto err = single(m, f, i, depth + 1)) return err;
    }
    // Mirrors Object::end: an empty list stays "[]".
    if (n > 0) newline(depth);
    out += ']';
    return nullptr;
  }

  // The value of a singular field (index < 0) or of one element of a
  // repeated field.
  error single(const pb::Message& m, const FD* f, int index, int depth) {
    const pb::Reflection* r = m.GetReflection();
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        return nullptr;
      case FD::CPPTYPE_UINT32:
        out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        return nullptr;
      // 64-bit integers are quoted as strings, as proto3 JSON requires, while 32-bit ones stay
      // bare numbers.
      case FD::CPPTYPE_INT64:
        out += '"' + std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) + '"';
        return nullptr;
      case FD::CPPTYPE_UINT64:
        out += '"' + std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) + '"';
        return nullptr;
      case FD::CPPTYPE_FLOAT:
        out += floatText(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        return nullptr;
      case FD::CPPTYPE_DOUBLE:
        out += floatText(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
        return nullptr;
      case FD::CPPTYPE_BOOL:
        out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        return nullptr;
      case FD::CPPTYPE_ENUM:
        enumValue(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
        return nullptr;
      case FD::CPPTYPE_STRING: {
        // scratch gives the reflection API somewhere to put the string when it cannot return a
        // reference to stored data. s must not outlive this block.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        // bytes share CPPTYPE_STRING with string, so the declared type decides between base64 and
        // UTF-8 text.
        if (f->type() == FD::TYPE_BYTES) {
          out += '"' + base64(s) + '"';
          return nullptr;
        }
        return string(s);
      }
      case FD::CPPTYPE_MESSAGE: return message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth);
    }
    return newError("unknown field type");
  }

  void enumValue(const pb::EnumDescriptor* e, int number) {
    // A NullValue, as held by google.protobuf.Value, is written as JSON null whatever its number.
    if (e->full_name() == "google.protobuf.NullValue") {
      out += "null";
      return;
    }
    if (const pb::EnumValueDescriptor* v = e->FindValueByNumber(number)) {
      out += '"' + v->name() + '"';
    } else {
      // A number that the enum does not declare is written bare, so that the value still reads
      // back.
      out += std::to_string(number);
    }
  }

  // Holds the sort key of one map entry. Signed keys go in sint, unsigned and bool keys in uint
  // (false 0, true 1), and string keys in text. msg points at the entry itself, which is still
  // owned by m.
  struct Entry {
    const pb::Message* msg = nullptr;
    int64_t sint = 0;
    uint64_t uint = 0;
    std::string text;
  };

  // A map as a JSON object, its entries sorted by key: texts bytewise,
  // integers by value, false before true.
  error map(const pb::Message& m, const FD* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    const FD* keyField = f->message_type()->map_key();
    const FD* valueField = f->message_type()->map_value();
    int n = r->FieldSize(m, f);
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, i);
      const pb::Reflection* er = e.GetReflection();
      Entry entry;
      entry.msg = &e;
      switch (keyField->cpp_type()) {
        case FD::CPPTYPE_INT32: entry.sint = er->GetInt32(e, keyField); break;
        case FD::CPPTYPE_INT64: entry.sint = er->GetInt64(e, keyField); break;
        case FD::CPPTYPE_UINT32: entry.uint = er->GetUInt32(e, keyField); break;
        case FD::CPPTYPE_UINT64: entry.uint = er->GetUInt64(e, keyField); break;
        case FD::CPPTYPE_BOOL: entry.uint = er->GetBool(e, keyField) ? 1 : 0; break;
        case FD::CPPTYPE_STRING: entry.text = er->GetString(e, keyField); break;
        default: return newError("unsupported map key type");
      }
      entries.push_back(std::move(entry));
    }
    auto cpp = keyField->cpp_type();
    // stable_sort keeps entries with equal keys in their stored order. bool keys fall to the
    // default branch and compare as 0 and 1.
    std::stable_sort(entries.begin(), entries.end(), [cpp](const Entry& a, const Entry& b) {
      switch (cpp) {
        case FD::CPPTYPE_INT32:
        case FD::CPPTYPE_INT64: return a.sint < b.sint;
        case FD::CPPTYPE_STRING: return a.text < b.text;
        default: return a.uint < b.uint;
      }
    });
    Object obj(*this, depth);
    for (const Entry& e : entries) {
      switch (cpp) {
        case FD::CPPTYPE_INT32:
        case FD::CPPTYPE_INT64: obj.plainKey(std::to_string(e.sint)); break;
        case FD::CPPTYPE_UINT32:
        case FD::CPPTYPE_UINT64: obj.plainKey(std::to_string(e.uint)); break;
        case FD::CPPTYPE_BOOL: obj.plainKey(e.uint ? "true" : "false"); break;
        default: {
          // Checked here so that a bad key gets an error message naming the map key before key()
          // escapes it.
          if (!validUTF8(e.text)) return newError("a map key is not valid UTF-8");
          if (auto err = obj.key(e.text)) return err;
        }
      }
      // Each value is read from the entry message's value field, as a singular field.
      if (auto err = single(*e.msg, valueField, -1, depth + 1)) return err;
    }
    obj.end();
    return nullptr;
  }

  static bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t n = utf8Length(s, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }

  // The well-known types with a JSON form of their own.
  error wellKnown(const pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    const std::string& name = d->full_name();
    // A wrapper becomes its bare value: Int64Value 5 gives "5" and BoolValue gives true.
    if (isWrapper(name)) return single(m, d->FindFieldByNumber(1), -1, depth);
    if (name == "google.protobuf.Timestamp") {
      int64_t seconds = r->GetInt64(m, d->FindFieldByNumber(1));
      int32_t nanos = r->GetInt32(m, d->FindFieldByNumber(2));
      if (std::string fault = timestampFault(seconds, nanos); !fault.empty()) return newError(fault);
      out += '"' + timestampText(seconds, nanos) + '"';
      return nullptr;
    }
    if (name == "google.protobuf.Duration") return duration(m);
    if (name == "google.protobuf.FieldMask") return fieldMask(m);
    // Struct's field 1 is its map of Values, so it is written as a plain JSON object sorted by
    // key.
    if (name == "google.protobuf.Struct") return map(m, d->FindFieldByNumber(1), depth);
    if (name == "google.protobuf.ListValue") return list(m, d->FindFieldByNumber(1), depth);
    if (name == "google.protobuf.Value") return value(m, depth);
    if (name == "google.protobuf.Any") return any(m, depth);
    return newError("no JSON form for " + name);
  }

  error duration(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    int64_t seconds = r->GetInt64(m, d->FindFieldByNumber(1));
    int32_t nanos = r->GetInt32(m, d->FindFieldByNumber(2));
    if (std::string fault = durationFault(seconds, nanos); !fault.empty()) return newError(fault);
    std::string text;
    // The sign is taken from either part, so seconds 0 with nanos -250000000 still prints
    // "-0.250s".
    if (seconds < 0 || nanos < 0) text += '-';
    text += std::to_string(seconds < 0 ? -seconds : seconds);
    int32_t frac = nanos < 0 ? -nanos : nanos;
    if (frac != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%09d", frac);
      std::string digits = buf;
      while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0) digits.resize(digits.size() - 3);
      text += '.' + digits;
    }
    out += '"' + text + "s\"";
    return nullptr;
  }

  error fieldMask(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    const FD* paths = d->FindFieldByNumber(1);
    std::string text;
    for (int i = 0; i < r->FieldSize(m, paths); i++) {
      std::string path = r->GetRepeatedString(m, paths, i);
      std::string camel;
      if (!camelPath(path, camel))
        return newError("a field mask path cannot be written in lower camel case: " + quote(path));
      if (i > 0) text += ',';
      text += camel;
    }
    // The joined paths form one JSON string, for example "displayName,updateTime".
    return string(text);
  }

  error value(const pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    // The kind oneof is the first oneof of Value. When no member is set there is nothing to write,
    // so this is an error rather than null.
    const FD* kind = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
    if (kind == nullptr) return newError("a google.protobuf.Value holds no value");
    if (kind->cpp_type() == FD::CPPTYPE_DOUBLE) {
      double v = r->GetDouble(m, kind);
      // floatText would write NaN or an infinity as a quoted string, which would read back as a
      // string Value, not a number.
      if (!std::isfinite(v)) return newError("a google.protobuf.Value holds a number that JSON cannot write");
    }
    return single(m, kind, -1, depth);
  }

  error any(const pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    std::string url = r->GetString(m, d->FindFieldByNumber(1));
    std::string bytes = r->GetString(m, d->FindFieldByNumber(2));
    if (url.empty()) {
      if (!bytes.empty()) return newError("a google.protobuf.Any holds a value without a type URL");
      // An Any with neither a URL nor a value is written as an empty object.
      out += "{}";
      return nullptr;
    }
    // The type name is whatever follows the last "/". When there is no "/", rfind gives npos, and
    // npos + 1 wraps to 0, so the whole URL is used.
    std::string typeName = url.substr(url.rfind('/') + 1);
    const pb::Descriptor* type =
        typeName.empty() ? nullptr : kovra::proto::generatedPool()->FindMessageTypeByName(typeName);
    const pb::Message* prototype =
        type == nullptr ? nullptr : pb::MessageFactory::generated_factory()->GetPrototype(type);
    if (prototype == nullptr && unknownAnyAsType_) {
      // Read as an empty message: only the type URL is shown.
      Object obj(*this, depth);
      obj.plainKey("@type");
      if (auto err = string(url)) return err;
      obj.end();
      return nullptr;
    }
    if (prototype == nullptr) return newError("a google.protobuf.Any holds the unknown type " + quote(url));
    std::unique_ptr<pb::Message> payload(prototype->New());
    if (!payload->ParseFromString(bytes))
      return newError("a google.protobuf.Any of type " + quote(url) + " holds a value that does not decode");
    Object obj(*this, depth);
    obj.plainKey("@type");
    if (auto err = string(url)) return err;
    // Well-known payloads keep their own form under "value", one level deeper. Other payloads have
    // their fields written directly after "@type" in the same object.
    if (hasOwnForm(type->full_name())) {
      obj.plainKey("value");
      if (auto err = wellKnown(*payload, depth + 1)) return err;
      obj.end();
      return nullptr;
    }
    // fields() closes obj, so it must not be closed here as well.
    return fields(*payload, obj);
  }

  bool oneLine_;
  bool unknownAnyAsType_;
};

Writer& stdoutOf(App& app) {
  // When the app has no Stdout hook, output goes straight to file descriptor 1 through this one
  // shared writer.
  static FdWriter fallback(1);
  return app.env.Stdout != nullptr ? *app.env.Stdout : fallback;
}

}  // namespace

error printProtoJSON(const google::protobuf::Message& m, bool oneLine, std::string& out, bool unknownAnyAsType) {
  Printer p(oneLine, unknownAnyAsType);
  if (auto err = p.message(m, 0)) {
    // A partial text is never handed back: on any failure out is emptied.
    out.clear();
    // The where part adds the innermost failing field, for example " (pkg.Msg.field)", before the
    // inner error's message.
    std::string at = p.where.empty() ? "" : " (" + p.where + ")";
    return wrapError("cannot write a " + m.GetDescriptor()->full_name() + " as JSON" + at + ": " + err->message(), err);
  }
  out = std::move(p.out);
  return nullptr;
}

error writeMessage(App& app, const google::protobuf::Message& m) {
  std::string text;
  // The text is fully encoded before the write, so an encoding error leaves stdout untouched, and
  // the result goes out in one write call.
  if (auto err = printProtoJSON(m, false, text)) return err;
  text += '\n';
  return stdoutOf(app).write(text);
}

error writeJSONLine(App& app, const google::protobuf::Message& m) {
  std::string text;
  if (auto err = printProtoJSON(m, true, text)) return err;
  text += '\n';
  return stdoutOf(app).write(text);
}

}  // namespace kovra::cli
