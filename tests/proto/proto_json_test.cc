// The proto JSON printer: member order, maps, scalars, well-known types,
// string escaping, the two layouts, encoding errors, and a round trip
// through the library's JSON parser.

#include "cli/internal/cli/frame/proto_json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "kovra/workloads/v1/operation_metadata.pb.h"
#include "kovra/workloads/v1/revision_service.pb.h"

namespace {

namespace pb = google::protobuf;
using kovra::cli::printProtoJSON;

// Tests printProtoJSON and the writeMessage and writeJSONLine helpers built on it. Generated API
// messages, well-known types and a schema built at run time go through print, which fails the test
// on any returned error, and the result is compared with exact text in the indented and one-line
// layouts. Table-driven Case lists cover scalar forms and encoding errors; for an error the output
// string must come back empty. The last test parses the printer's output with the protobuf
// library's JSON parser and requires a message equal to the input.
std::string print(const pb::Message& m, bool oneLine = false) {
  std::string out;
  auto err = printProtoJSON(m, oneLine, out);
  EXPECT_EQ(err, nullptr) << (err ? err->message() : "");
  return out;
}

pb::Timestamp timestamp(int64_t seconds, int32_t nanos) {
  pb::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// Seconds and nanos are stored exactly as given, without normalising, so the error cases can build
// mixed-sign or out-of-range values.
pb::Duration duration(int64_t seconds, int32_t nanos) {
  pb::Duration d;
  d.set_seconds(seconds);
  d.set_nanos(nanos);
  return d;
}

// 2026-01-01T00:00:00Z.
constexpr int64_t kNewYear = 1767225600;

// A sandbox whose fields are declared out of number order, with maps filled
// out of key order, a 64-bit integer, a oneof member at its zero value, an
// empty message in a oneof and HTML characters in a text.
kovra::sandbox::v1::Sandbox richSandbox() {
  kovra::sandbox::v1::Sandbox s;
  s.set_name("projects/p/sandboxes/sb1");
  (*s.mutable_labels())["zeta"] = "1";
  (*s.mutable_labels())["alpha"] = "2";
  (*s.mutable_labels())["Mid"] = "3";
  // The <, > and & characters must come out unescaped in the expected JSON.
  s.set_hostname("a<b>&c");
  // Setting the oneof member to an empty string still selects it, so source prints with
  // "template": "" instead of being dropped.
  s.mutable_source()->set_template_("");
  s.mutable_resources()->set_milli_cpus(2000);
  // A 64-bit field, so the printer writes it as quoted text: "memoryBytes": "4294967296".
  s.mutable_resources()->set_memory_bytes(4294967296);
  s.add_integrations()->set_provider("github");
  // The trailing underscore comes from generated C++ avoiding the keyword; the JSON key is plain
  // namespace.
  s.add_workflow_namespaces()->set_namespace_("ns");
  auto* fed = s.add_federations();
  fed->set_id("f");
  fed->set_audience("a");
  // Selecting an oneof member of message type without setting any of its fields prints as an empty
  // object, "generic": {}.
  fed->mutable_generic();
  s.mutable_placement()->set_region("eu");
  // Enums print as the name of their value, here "SANDBOX_STATE_RUNNING".
  s.set_state(kovra::sandbox::v1::SANDBOX_STATE_RUNNING);
  *s.mutable_create_time() = timestamp(kNewYear, 500000000);
  (*s.mutable_env())["B"] = "2";
  (*s.mutable_env())["A"] = "1";
  return s;
}

TEST(ProtoJSONTest, SandboxInDeclarationOrderWithSortedMaps) {
  // Map keys sort bytewise, so upper-case Mid comes before alpha and zeta; 500000000 nanos shows
  // as .500, with three fraction digits.
  EXPECT_EQ(print(richSandbox()), R"({
  "name": "projects/p/sandboxes/sb1",
  "labels": {
    "Mid": "3",
    "alpha": "2",
    "zeta": "1"
  },
  "hostname": "a<b>&c",
  "source": {
    "template": ""
  },
  "resources": {
    "milliCpus": 2000,
    "memoryBytes": "4294967296"
  },
  "integrations": [
    {
      "provider": "github"
    }
  ],
  "workflowNamespaces": [
    {
      "namespace": "ns"
    }
  ],
  "federations": [
    {
      "id": "f",
      "audience": "a",
      "generic": {}
    }
  ],
  "placement": {
    "region": "eu"
  },
  "state": "SANDBOX_STATE_RUNNING",
  "createTime": "2026-01-01T00:00:00.500Z",
  "env": {
    "A": "1",
    "B": "2"
  }
})");
}

// A revision whose members come out in declaration order, far from the order
// of their numbers: secrets (32) right after env (5), processes (23) and the
// entrypoint (24) before the port (11), placement (31) before image_command
// (30).
kovra::workloads::v1::Revision richRevision() {
  kovra::workloads::v1::Revision r;
  r.set_name("projects/p/services/s1/revisions/r2");
  r.mutable_source()->set_image("ghcr.io/acme/app:1");
  r.mutable_resources()->set_milli_cpus(500);
  (*r.mutable_env())["PORT"] = "8080";
  (*r.mutable_env())["DEBUG"] = "1";
  auto* secret = r.add_secrets();
  secret->set_secret("db");
  secret->set_env("DB_PASSWORD");
  auto* process = r.add_processes();
  process->set_name("main");
  process->add_argv("serve");
  process->add_argv("--port=8080");
  r.set_entrypoint("main");
  r.set_port(8080);
  r.set_protocol(kovra::workloads::v1::REVISION_PROTOCOL_HTTP);
  // 900 seconds with zero nanos prints as "900s", with no fraction.
  r.mutable_session()->mutable_idle_timeout()->set_seconds(900);
  r.set_base_revision("projects/p/services/s1/revisions/r1");
  // Paths are given in snake_case; the printer joins them with commas in lowerCamel,
  // "resources.milliCpus,env".
  r.mutable_changed_fields()->add_paths("resources.milli_cpus");
  r.mutable_changed_fields()->add_paths("env");
  r.set_state(kovra::workloads::v1::REVISION_STATE_READY);
  r.mutable_stop_timeout()->set_seconds(30);
  r.mutable_placement()->set_fleet("gpu");
  r.set_image_command(true);
  return r;
}

TEST(ProtoJSONTest, RevisionInDeclarationOrder) {
  // changedFields is a FieldMask, so it prints as one string rather than as an object with a paths
  // list.
  EXPECT_EQ(print(richRevision()), R"({
  "name": "projects/p/services/s1/revisions/r2",
  "source": {
    "image": "ghcr.io/acme/app:1"
  },
  "resources": {
    "milliCpus": 500
  },
  "env": {
    "DEBUG": "1",
    "PORT": "8080"
  },
  "secrets": [
    {
      "secret": "db",
      "env": "DB_PASSWORD"
    }
  ],
  "processes": [
    {
      "name": "main",
      "argv": [
        "serve",
        "--port=8080"
      ]
    }
  ],
  "entrypoint": "main",
  "port": 8080,
  "protocol": "REVISION_PROTOCOL_HTTP",
  "session": {
    "idleTimeout": "900s"
  },
  "baseRevision": "projects/p/services/s1/revisions/r1",
  "changedFields": "resources.milliCpus,env",
  "state": "REVISION_STATE_READY",
  "stopTimeout": "30s",
  "placement": {
    "fleet": "gpu"
  },
  "imageCommand": true
})");
}

// The metadata is an Any of an ordinary message and the response an Any of a well-known type, so
// one Operation covers both ways an Any prints: fields inline beside @type, or the payload under
// value.
google::longrunning::Operation doneOperation() {
  kovra::workloads::v1::OperationMetadata meta;
  *meta.mutable_create_time() = timestamp(kNewYear, 0);
  meta.set_target("projects/p/services/s1");
  meta.set_verb("create");

  pb::Struct body;
  // operator[] on the fields map creates entry k, and mutable_list_value selects the list kind for
  // it.
  auto* list = (*body.mutable_fields())["k"].mutable_list_value();
  list->add_values()->set_number_value(1);
  list->add_values()->set_string_value("x");
  list->add_values()->set_bool_value(true);
  // A list may mix kinds; the null kind prints as JSON null.
  list->add_values()->set_null_value(pb::NULL_VALUE);
  (*body.mutable_fields())["a"].mutable_struct_value();

  google::longrunning::Operation op;
  op.set_name("operations/op1");
  // PackFrom fills the type URL from the message's full name, which becomes the @type in the
  // output.
  op.mutable_metadata()->PackFrom(meta);
  op.set_done(true);
  op.mutable_response()->PackFrom(body);
  return op;
}

TEST(ProtoJSONTest, OperationWithAnyMetadataAndStructResponse) {
  // Struct keys print sorted, a before k, although k was inserted first; an empty Struct value
  // prints as {}.
  EXPECT_EQ(print(doneOperation()), R"({
  "name": "operations/op1",
  "metadata": {
    "@type": "type.googleapis.com/kovra.workloads.v1.OperationMetadata",
    "createTime": "2026-01-01T00:00:00Z",
    "target": "projects/p/services/s1",
    "verb": "create"
  },
  "done": true,
  "response": {
    "@type": "type.googleapis.com/google.protobuf.Struct",
    "value": {
      "a": {},
      "k": [
        1,
        "x",
        true,
        null
      ]
    }
  }
})");
}

TEST(ProtoJSONTest, OneLineHasNoWhiteSpace) {
  // The one-line layout drops every blank and line break between tokens, in nested Anys too.
  EXPECT_EQ(
      print(doneOperation(), true),
      R"({"name":"operations/op1","metadata":{"@type":"type.googleapis.com/kovra.workloads.v1.OperationMetadata",)"
      R"("createTime":"2026-01-01T00:00:00Z","target":"projects/p/services/s1","verb":"create"},"done":true,)"
      R"("response":{"@type":"type.googleapis.com/google.protobuf.Struct","value":{"a":{},"k":[1,"x",true,null]}}})");
  // Texts keep their blanks.
  pb::StringValue s;
  s.set_value("a b");
  EXPECT_EQ(print(s, true), R"("a b")");
}

TEST(ProtoJSONTest, EmptyMessagesAndAnys) {
  // A message with no set fields prints {} in both layouts, with no line break inside the braces.
  EXPECT_EQ(print(kovra::sandbox::v1::Sandbox()), "{}");
  EXPECT_EQ(print(kovra::sandbox::v1::Sandbox(), true), "{}");
  // An Any with no type URL and no value prints as an empty object rather than an error.
  EXPECT_EQ(print(pb::Any()), "{}");

  // Empty has no JSON form of its own: an Any of it holds only its type.
  google::longrunning::Operation op;
  op.set_done(true);
  op.mutable_response()->PackFrom(pb::Empty());
  EXPECT_EQ(print(op, true), R"({"done":true,"response":{"@type":"type.googleapis.com/google.protobuf.Empty"}})");

  // A well-known payload goes under "value", an Any in an Any included.
  pb::Any inner;
  // One second and 500000000 nanos print as "1.500s".
  inner.PackFrom(duration(1, 500000000));
  pb::Any outer;
  outer.PackFrom(inner);
  EXPECT_EQ(print(outer, true), R"({"@type":"type.googleapis.com/google.protobuf.Any","value":)"
                                R"({"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.500s"}})");
}

// One case of a scalar form: the message and its expected compact JSON.
struct Case {
  std::string name;
  // make builds a fresh message on each call; want is the exact one-line output in
  // ScalarAndWellKnownForms but only a piece of the error message in EncodingErrors.
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string want;
};

// Returns a factory for wrapper type W holding v; v is captured by value, so the factory stays
// usable after the caller's argument is gone.
template <class W, class V>
std::function<std::unique_ptr<pb::Message>()> wrap(V v) {
  return [v] {
    auto m = std::make_unique<W>();
    m->set_value(v);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

template <class M>
std::function<std::unique_ptr<pb::Message>()> of(M m) {
  // The copy m is captured once, and each call returns a new heap copy of it, so cases never share
  // a message.
  return [m] { return std::unique_ptr<pb::Message>(new M(m)); };
}

pb::FieldMask mask(std::vector<std::string> paths) {
  pb::FieldMask m;
  for (auto& p : paths) m.add_paths(p);
  return m;
}

TEST(ProtoJSONTest, ScalarAndWellKnownForms) {
  // Non-finite doubles print as the quoted names "NaN", "Infinity" and "-Infinity". Finite doubles
  // switch to exponent form only at 1e21 and above or below 1e-6: 1e20 prints in full, 1e-6 as
  // 0.000001 and 1e-7 as 1e-7.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"int64 as text", wrap<pb::Int64Value>(int64_t{-5}), R"("-5")"},
      {"uint64 max", wrap<pb::UInt64Value>(std::numeric_limits<uint64_t>::max()), R"("18446744073709551615")"},
      {"int32 as number", wrap<pb::Int32Value>(-5), "-5"},
      {"uint32 as number", wrap<pb::UInt32Value>(4294967295u), "4294967295"},
      {"bool wrapper at zero", wrap<pb::BoolValue>(false), "false"},
      {"double", wrap<pb::DoubleValue>(1.5), "1.5"},
      {"double large", wrap<pb::DoubleValue>(1e21), "1e+21"},
      {"double below 1e21", wrap<pb::DoubleValue>(1e20), "100000000000000000000"},
      {"double small", wrap<pb::DoubleValue>(1e-7), "1e-7"},
      {"double 1e-6", wrap<pb::DoubleValue>(1e-6), "0.000001"},
      {"double negative zero", wrap<pb::DoubleValue>(-0.0), "-0"},
      {"double NaN", wrap<pb::DoubleValue>(std::nan("")), R"("NaN")"},
      {"double infinity", wrap<pb::DoubleValue>(inf), R"("Infinity")"},
      {"double minus infinity", wrap<pb::DoubleValue>(-inf), R"("-Infinity")"},
      {"float at float precision", wrap<pb::FloatValue>(0.1f), "0.1"},
      {"float max", wrap<pb::FloatValue>(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {"bytes empty", wrap<pb::BytesValue>(std::string()), R"("")"},
      {"bytes one", wrap<pb::BytesValue>(std::string("f")), R"("Zg==")"},
      {"bytes two", wrap<pb::BytesValue>(std::string("fo")), R"("Zm8=")"},
      {"bytes three", wrap<pb::BytesValue>(std::string("foo")), R"("Zm9v")"},
      {"bytes high", wrap<pb::BytesValue>(std::string("\xff\xfe\xfd\xfc")), R"("//79/A==")"},
      {"escapes", wrap<pb::StringValue>(std::string("q\"b\\n\n\t\r\b\f\x01\x1b\x7f")),
       R"("q\"b\\n\n\t\r\b\f\u0001\u001b\u007f")"},
      {"html and unicode unescaped",
       wrap<pb::StringValue>(std::string("<a href=\"x\">&amp;</a> \u00e9 \u2028 \U0001F600")),
       "\"<a href=\\\"x\\\">&amp;</a> \u00e9 \u2028 \U0001F600\""},
      {"timestamp epoch", of(timestamp(0, 0)), R"("1970-01-01T00:00:00Z")"},
      {"timestamp millis", of(timestamp(kNewYear, 10000000)), R"("2026-01-01T00:00:00.010Z")"},
      {"timestamp micros", of(timestamp(kNewYear, 1000)), R"("2026-01-01T00:00:00.000001Z")"},
      {"timestamp nanos", of(timestamp(kNewYear, 1)), R"("2026-01-01T00:00:00.000000001Z")"},
      {"timestamp before 1970", of(timestamp(-1, 0)), R"("1969-12-31T23:59:59Z")"},
      {"timestamp first", of(timestamp(-62135596800, 0)), R"("0001-01-01T00:00:00Z")"},
      {"timestamp last", of(timestamp(253402300799, 999999999)), R"("9999-12-31T23:59:59.999999999Z")"},
      {"duration zero", of(duration(0, 0)), R"("0s")"},
      {"duration millis", of(duration(1, 500000000)), R"("1.500s")"},
      {"duration micros", of(duration(0, 1000)), R"("0.000001s")"},
      {"duration nanos", of(duration(3600, 1)), R"("3600.000000001s")"},
      {"duration negative", of(duration(-1, -500000000)), R"("-1.500s")"},
      {"duration negative under a second", of(duration(0, -500000000)), R"("-0.500s")"},
      {"field mask", of(mask({"session.idle_timeout", "resources.milli_cpus", "env"})),
       R"("session.idleTimeout,resources.milliCpus,env")"},
      {"field mask empty", of(pb::FieldMask()), R"("")"},
      {"list value empty", of(pb::ListValue()), "[]"},
      {"struct empty", of(pb::Struct()), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message from make lives until the end of the full expression, so print always sees a
    // live object.
    EXPECT_EQ(print(*c.make(), true), c.want);
  }
}

// A schema built at run time for the shapes the API schemas lack: maps with
// integer and bool keys, a float, packed 64-bit integers, an open enum, a
// proto3 optional field, bytes and a JSON name of its own.
class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    // A map field is a repeated message field whose entry type sets map_entry; the proto3 optional
    // field sits in the synthetic oneof _maybe, referred to by oneof_index 0.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(
        R"pb(
          name: "kinds.proto"
          package: "printertest"
          syntax: "proto3"
          enum_type {
            name: "Color"
            value { name: "COLOR_UNSPECIFIED" number: 0 }
            value { name: "COLOR_RED" number: 1 }
          }
          message_type {
            name: "Kinds"
            field {
              name: "by_number"
              number: 1
              label: LABEL_REPEATED
              type: TYPE_MESSAGE
              type_name: ".printertest.Kinds.ByNumberEntry"
            }
            field {
              name: "by_flag"
              number: 2
              label: LABEL_REPEATED
              type: TYPE_MESSAGE
              type_name: ".printertest.Kinds.ByFlagEntry"
            }
            field {
              name: "by_unsigned"
              number: 3
              label: LABEL_REPEATED
              type: TYPE_MESSAGE
              type_name: ".printertest.Kinds.ByUnsignedEntry"
            }
            field { name: "counts" number: 4 label: LABEL_REPEATED type: TYPE_INT64 }
            field { name: "ratio" number: 5 label: LABEL_OPTIONAL type: TYPE_FLOAT }
            field { name: "color" number: 6 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".printertest.Color" }
            field { name: "colors" number: 7 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".printertest.Color" }
            field {
              name: "maybe"
              number: 8
              label: LABEL_OPTIONAL
              type: TYPE_INT32
              oneof_index: 0
              proto3_optional: true
            }
            field { name: "data" number: 9 label: LABEL_OPTIONAL type: TYPE_BYTES }
            field { name: "renamed" number: 10 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "custom" }
            field { name: "plain" number: 11 label: LABEL_OPTIONAL type: TYPE_INT32 }
            oneof_decl { name: "_maybe" }
            nested_type {
              name: "ByNumberEntry"
              field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_SINT32 }
              field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
              options { map_entry: true }
            }
            nested_type {
              name: "ByFlagEntry"
              field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
              field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
              options { map_entry: true }
            }
            nested_type {
              name: "ByUnsignedEntry"
              field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
              field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
              options { map_entry: true }
            }
          }
        )pb",
        &file));
    // BuildFile returns null if the file cannot be built into pool_; type_ points into pool_ and
    // is only valid while pool_ lives.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    type_ = pool_.FindMessageTypeByName("printertest.Kinds");
    ASSERT_NE(type_, nullptr);
  }

  std::unique_ptr<pb::Message> parse(const std::string& text) {
    // GetPrototype gives the default instance owned by factory_; New makes a separate message that
    // the returned pointer owns. A text parse failure is recorded, but the message is still
    // returned.
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(type_)->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // Members are destroyed in reverse order, so factory_ goes before the pool_ whose descriptors
  // its messages use.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* type_ = nullptr;
};

TEST_F(KindsTest, MapKeysSortByTheirType) {
  // Entries are given out of key order for each of the three key types.
  auto m = parse(R"pb(
    by_number { key: 10 value: "ten" }
    by_number { key: -2 value: "minus two" }
    by_number { key: 9 value: "nine" }
    by_flag { key: true value: "t" }
    by_flag { key: false value: "f" }
    by_unsigned { key: 18446744073709551615 value: 2 }
    by_unsigned { key: 2 value: 1 }
  )pb");
  // Keys sort by the value of their type, not as text: -2, 9, 10 for sint32, where text order
  // would put 10 before 9; false before true; and 2 before 18446744073709551615 for uint64. Every
  // key prints quoted.
  EXPECT_EQ(print(*m, true),
            R"({"byNumber":{"-2":"minus two","9":"nine","10":"ten"},"byFlag":{"false":"f","true":"t"},)"
            R"("byUnsigned":{"2":1,"18446744073709551615":2}})");
}

TEST_F(KindsTest, ScalarsPresenceAndNames) {
  auto m = parse(R"pb(
    counts: [ 1, -2 ]
    ratio: 0.1
    colors: [ COLOR_RED ]
    maybe: 0
    data: "\000\001"
    renamed: "x"
    plain: 0
  )pb");
  // Open enums keep numbers the schema does not name.
  const pb::Reflection* r = m->GetReflection();
  // 7 and 9 name no Color value, so they print as bare numbers, while COLOR_RED prints as its
  // name.
  r->SetEnumValue(m.get(), type_->FindFieldByName("color"), 7);
  r->AddEnumValue(m.get(), type_->FindFieldByName("colors"), 9);
  // An optional field set to zero is written; a plain field at zero is not.
  EXPECT_EQ(print(*m, true),
            R"({"counts":["1","-2"],"ratio":0.1,"color":7,"colors":["COLOR_RED",9],"maybe":0,"data":"AAE=",)"
            R"("custom":"x"})");
  // In the indented layout each repeated element goes on its own line, with two spaces per level
  // and ": " after each key.
  EXPECT_EQ(print(*m), R"({
  "counts": [
    "1",
    "-2"
  ],
  "ratio": 0.1,
  "color": 7,
  "colors": [
    "COLOR_RED",
    9
  ],
  "maybe": 0,
  "data": "AAE=",
  "custom": "x"
})");
}

TEST(ProtoJSONTest, EncodingErrors) {
  // Sets the type URL and value bytes directly instead of using PackFrom, so an Any can name a
  // missing type or carry bytes that do not parse.
  auto anyOf = [](std::string url, std::string value) {
    pb::Any a;
    a.set_type_url(std::move(url));
    a.set_value(std::move(value));
    return a;
  };
  auto text = [](std::string s) {
    pb::StringValue v;
    v.set_value(std::move(s));
    return v;
  };
  // noKind has no kind selected, and nan holds a number that JSON cannot write as a number.
  pb::Value noKind;
  pb::Value nan;
  nan.set_number_value(std::nan(""));
  // This map key is expected to fail the UTF-8 check that map keys go through, like any other
  // text.
  pb::Struct badKey;
  (*badKey.mutable_fields())["\xff"].set_bool_value(true);

  // Timestamps must lie in years 0001 to 9999 with nanos from 0 to 999999999. Durations need
  // seconds and nanos of the same sign and nanos below one billion, and 315576000001 seconds is
  // rejected. FieldMask paths in camel case, with a double underscore or with a digit after an
  // underscore are refused, and the error quotes the path.
  std::vector<Case> cases = {
      {"Any of an unknown type", of(anyOf("type.googleapis.com/no.such.Type", "")), "no.such.Type"},
      {"Any without a type", of(anyOf("", "\x08\x01")), "without a type URL"},
      {"Any that does not decode", of(anyOf("type.googleapis.com/kovra.workloads.v1.OperationMetadata", "\xff")),
       "does not decode"},
      {"invalid UTF-8", of(text("a\xc3\x28")), "UTF-8"},
      {"a lone continuation byte", of(text("\x80")), "UTF-8"},
      {"an overlong form", of(text("\xc0\xaf")), "UTF-8"},
      {"a surrogate", of(text("\xed\xa0\x80")), "UTF-8"},
      {"above U+10FFFF", of(text("\xf4\x90\x80\x80")), "UTF-8"},
      {"a cut sequence", of(text("\xe2\x82")), "UTF-8"},
      {"a map key", of(badKey), "UTF-8"},
      {"a timestamp after 9999", of(timestamp(253402300800, 0)), "out of range"},
      {"a timestamp before year 1", of(timestamp(-62135596801, 0)), "out of range"},
      {"negative timestamp nanos", of(timestamp(0, -1)), "out of range"},
      {"duration signs differ", of(duration(1, -1)), "sign"},
      {"duration too long", of(duration(315576000001, 0)), "out of range"},
      {"duration nanos too large", of(duration(0, 1000000000)), "out of range"},
      {"Value without a kind", of(noKind), "no value"},
      {"Value NaN", of(nan), "number"},
      {"field mask path in camel case", of(mask({"fooBar"})), "fooBar"},
      {"field mask path with a double underscore", of(mask({"foo__bar"})), "foo__bar"},
      {"field mask path with a digit after underscore", of(mask({"foo_1"})), "foo_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts with text so the test can see that a failed print clears it instead of leaving
    // earlier content.
    std::string out = "stale";
    // false selects the indented layout, so the error paths are tested in that layout.
    auto err = printProtoJSON(*c.make(), false, out);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->message().find(c.want), std::string::npos) << err->message();
    EXPECT_EQ(out, "");
  }
}

TEST(ProtoJSONTest, ErrorNamesTheField) {
  kovra::sandbox::v1::Sandbox s;
  s.set_name("ok");
  // The bad text sits inside a repeated nested message, away from the top level.
  s.add_integrations()->set_provider("bad\xff");
  std::string out;
  auto err = printProtoJSON(s, false, out);
  ASSERT_NE(err, nullptr);
  // The error names the top-level message type and also the full name of the failing field.
  EXPECT_NE(err->message().find("kovra.sandbox.v1.Sandbox"), std::string::npos) << err->message();
  EXPECT_NE(err->message().find("kovra.sandbox.v1.SandboxIntegration.provider"), std::string::npos) << err->message();
}

// Points the app's Stdout at an in-memory StringWriter, so each test can read exactly what the
// helpers wrote.
class WriteTest : public ::testing::Test {
 protected:
  WriteTest() { app_.env.Stdout = &stdout_; }
  kovra::cli::App app_;
  kovra::StringWriter stdout_;
};

TEST_F(WriteTest, WriteMessageIndentsAndEndsTheLine) {
  kovra::workloads::v1::OperationMetadata meta;
  meta.set_verb("delete");
  // writeMessage prints in the indented layout and adds one final newline.
  ASSERT_EQ(kovra::cli::writeMessage(app_, meta), nullptr);
  EXPECT_EQ(stdout_.text, "{\n  \"verb\": \"delete\"\n}\n");
}

TEST_F(WriteTest, WriteJSONLineWritesOneLine) {
  ASSERT_EQ(kovra::cli::writeJSONLine(app_, doneOperation()), nullptr);
  ASSERT_FALSE(stdout_.text.empty());
  // The only newline is the last character, and the text has no blank anywhere.
  EXPECT_EQ(stdout_.text.find('\n'), stdout_.text.size() - 1);
  EXPECT_EQ(stdout_.text.find(' '), std::string::npos);
}

TEST_F(WriteTest, UnknownAnyWritesNothing) {
  google::longrunning::Operation op = doneOperation();
  // Only the type URL changes, so the packed bytes are left without any type in the pool to decode
  // them.
  op.mutable_metadata()->set_type_url("type.googleapis.com/kovra.workloads.v1.NoSuchMetadata");
  auto err = kovra::cli::writeMessage(app_, op);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message().find("kovra.workloads.v1.NoSuchMetadata"), std::string::npos) << err->message();
  // Both helpers must fail on the unknown Any and write nothing at all, not even a partial line.
  EXPECT_NE(kovra::cli::writeJSONLine(app_, op), nullptr);
  EXPECT_EQ(stdout_.text, "");
}

// On request, an Any of a type the program does not carry shows its type
// alone, at any depth, while known ones print whole.
TEST(ProtoJSONTest, UnknownAnyAsItsTypeOnRequest) {
  google::longrunning::Operation op;
  op.set_name("operations/o1");
  // The pool holds no type for this URL, and in this mode the value is never shown.
  op.mutable_metadata()->set_type_url("example.com/x/kovra.future.v9.Thing");
  op.mutable_metadata()->set_value("\x0a\x03xyz");
  pb::Duration d;
  d.set_seconds(2);
  op.mutable_response()->PackFrom(d);
  std::string out;
  // The fourth argument makes an unknown Any print as its type alone; known Anys, like the
  // Duration response, still print whole.
  ASSERT_EQ(printProtoJSON(op, true, out, true), nullptr);
  EXPECT_EQ(out, R"({"name":"operations/o1","metadata":{"@type":"example.com/x/kovra.future.v9.Thing"},)"
                 R"("response":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"2s"}})");
  // Without that argument the same message is an error.
  EXPECT_NE(printProtoJSON(op, true, out), nullptr);
}

// What the printer writes, the library's parser reads back as the same
// message.
TEST(ProtoJSONTest, RoundTrip) {
  pb::Struct body;
  (*body.mutable_fields())["n"].set_number_value(0.25);
  (*body.mutable_fields())["s"].set_string_value("tab\there");
  kovra::sandbox::v1::Sandbox bytesAndTimes = richSandbox();
  *bytesAndTimes.mutable_delete_time() = timestamp(kNewYear, 123456000);
  kovra::workloads::v1::Agent agent;
  agent.set_name("projects/p/agents/a1");
  (*agent.mutable_labels())["team"] = "ml";
  agent.set_session_limit(3);
  *agent.mutable_initial_revision() = richRevision();
  agent.add_traffic()->set_revision("projects/p/agents/a1/revisions/r1");
  agent.mutable_traffic(0)->set_percent(100);
  agent.set_state(kovra::workloads::v1::AGENT_STATE_ACTIVE);
  agent.set_workload_principal_uid("9b2f0c1e-8d4a-4c55-9a57-3f1f2f0e6b1d");
  agent.mutable_creator()->set_subject("users/u1");

  // Each entry builds a fresh message, so the loop below can run every case once in each layout.
  std::vector<std::pair<std::string, std::function<std::unique_ptr<pb::Message>()>>> messages = {
      {"sandbox", of(bytesAndTimes)},
      {"agent", of(agent)},
      {"operation", of(doneOperation())},
      {"struct", of(body)},
      {"field mask", of(mask({"session.idle_timeout", "env"}))},
      {"duration", of(duration(-3, -1000))},
  };
  // Both layouts must parse back; MessageDifferencer::Equals compares field by field, so map order
  // in the JSON text does not matter.
  for (bool oneLine : {false, true}) {
    for (const auto& [name, make] : messages) {
      SCOPED_TRACE(name + (oneLine ? " (one line)" : ""));
      auto want = make();
      std::string json = print(*want, oneLine);
      // New on the expected message makes an empty message of the same type for the parser to
      // fill.
      std::unique_ptr<pb::Message> got(want->New());
      auto status = pb::util::JsonStringToMessage(json, got.get());
      ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << json;
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*want, *got)) << json;
    }
  }
}

}  // namespace
