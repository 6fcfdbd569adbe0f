// Facts of the sandbox API schemas that are easy to get wrong and that reach
// the wire or the JSON output: declaration order, field numbers, JSON names,
// oneofs, enum numbers and the services' methods.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kovra/sandbox/v1/file_service.grpc.pb.h"
#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "kovra/sandbox/v1/process_service.grpc.pb.h"
#include "kovra/sandbox/v1/recording_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_policy_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_service.grpc.pb.h"
#include "kovra/sandbox/v1/secret_version_service.grpc.pb.h"
#include "kovra/sandbox/v1/snapshot_service.grpc.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.grpc.pb.h"
#include "kovra/sandbox/v1/template_service.grpc.pb.h"
#include "kovra/sandbox/v1/volume_service.grpc.pb.h"
#include "proto/registry/descriptors.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

// Looks a message up by its full name in the package kovra.sandbox.v1, so Message("Volume") finds
// kovra.sandbox.v1.Volume. A missing type records a failure through EXPECT but still returns null,
// which is why the loops below follow each call with ASSERT_NE before using the descriptor.
const Descriptor* Message(const std::string& name) {
  const Descriptor* d = kovra::proto::generatedPool()->FindMessageTypeByName("kovra.sandbox.v1." + name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// field(i) walks fields in the order the schema declares them, not sorted by number, so the result
// shows any reordering; for SandboxPolicy it is {1, 2, 3, 6, 7, 4, 5}.
std::vector<int> DeclaredNumbers(const Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  return numbers;
}

// Each case lists a message's field numbers exactly as declared. In Sandbox, 28, 29 and 30 sit
// between 11 and 12, so moving those fields to the end, renumbering any field or adding one
// changes the vector and fails the case.
TEST(SandboxSchema, FieldsKeepTheirDeclarationOrder) {
  struct Case {
    const char* message;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"Sandbox", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 28, 29, 30, 12, 13,
                   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 31, 32}},
      {"SandboxPolicy", {1, 2, 3, 6, 7, 4, 5}},
      {"Volume", {1, 2, 3, 4, 6, 11, 8, 9, 10, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DeclaredNumbers(d), c.numbers) << c.message;
  }
  // Index 11 is the twelfth declared field, whose number the list above gives as 28, so
  // workflow_namespaces carries number 28; likewise Volume's sixth field, index 5, is number 11
  // and must be named region.
  EXPECT_EQ(Message("Sandbox")->field(11)->name(), "workflow_namespaces");
  EXPECT_EQ(Message("Volume")->field(5)->name(), "region");
}

// The Volume list above skips 5 and 7; reserving those numbers and the names access_mode and zone
// makes protoc reject any new field that takes them, so stored data cannot be read back with a new
// meaning.
TEST(SandboxSchema, VolumeReservesItsRetiredFields) {
  const Descriptor* d = Message("Volume");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->IsReservedNumber(5));
  EXPECT_TRUE(d->IsReservedNumber(7));
  EXPECT_TRUE(d->IsReservedName("access_mode"));
  EXPECT_TRUE(d->IsReservedName("zone"));
}

// Each case pins a field's number, wire type and JSON name. The JSON name is the lowerCamelCase
// form protoc derives from the field name unless the schema sets one, so target_uid gives
// targetUid, while a one-word name such as etag stays as it is.
TEST(SandboxSchema, FieldNumbersTypesAndJsonNames) {
  using FD = google::protobuf::FieldDescriptor;
  struct Case {
    const char* message;
    const char* field;
    int number;
    FD::Type type;
    const char* json;
  };
  const Case cases[] = {
      {"OperationMetadata", "target_uid", 4, FD::TYPE_STRING, "targetUid"},
      {"Sandbox", "model_gateway", 29, FD::TYPE_MESSAGE, "modelGateway"},
      {"Sandbox", "env", 31, FD::TYPE_MESSAGE, "env"},
      {"Sandbox", "last_activity_time", 26, FD::TYPE_MESSAGE, "lastActivityTime"},
      {"SandboxResources", "memory_bytes", 2, FD::TYPE_INT64, "memoryBytes"},
      {"SandboxResources", "milli_cpus", 1, FD::TYPE_INT32, "milliCpus"},
      {"SandboxWorkflowNamespace", "namespace", 1, FD::TYPE_STRING, "namespace"},
      {"SandboxFederation", "token_file", 8, FD::TYPE_STRING, "tokenFile"},
      {"SandboxNetwork", "all_ports_access", 2, FD::TYPE_ENUM, "allPortsAccess"},
      {"EgressPolicy", "applied_generation", 4, FD::TYPE_INT64, "appliedGeneration"},
      {"PortHost", "validation_records", 3, FD::TYPE_MESSAGE, "validationRecords"},
      {"Port", "last_request_time", 14, FD::TYPE_MESSAGE, "lastRequestTime"},
      {"ForkSandboxRequest", "fork_mask", 4, FD::TYPE_MESSAGE, "forkMask"},
      {"ForkSandboxRequest", "etag", 8, FD::TYPE_STRING, "etag"},
      {"UpdateSandboxPolicyRequest", "sandbox_policy", 1, FD::TYPE_MESSAGE, "sandboxPolicy"},
      {"NetworkLimits", "allowed_egress_modes", 1, FD::TYPE_ENUM, "allowedEgressModes"},
      {"Volume", "stored_bytes", 13, FD::TYPE_INT64, "storedBytes"},
      {"TemplateVersion", "state_reason", 7, FD::TYPE_ENUM, "stateReason"},
      {"CreateTemplateVersionRequest", "template_version_id", 3, FD::TYPE_STRING, "templateVersionId"},
      {"CreateSecretRequest", "value", 5, FD::TYPE_BYTES, "value"},
      {"AddSecretVersionRequest", "labels", 3, FD::TYPE_MESSAGE, "labels"},
      {"Recording", "frame_count", 9, FD::TYPE_INT64, "frameCount"},
      {"RecordingFrame", "jpeg", 6, FD::TYPE_BYTES, "jpeg"},
      {"GeneratePortSignedUriRequest", "ttl", 2, FD::TYPE_MESSAGE, "ttl"},
      {"ForwardPortRequest", "data", 2, FD::TYPE_BYTES, "data"},
      {"Process", "secrets", 25, FD::TYPE_MESSAGE, "secrets"},
      {"Process", "output_bytes", 22, FD::TYPE_INT64, "outputBytes"},
      {"SignalProcessRequest", "escalate_after", 3, FD::TYPE_MESSAGE, "escalateAfter"},
      {"WriteProcessInputRequest", "offset", 3, FD::TYPE_INT64, "offset"},
      {"FileWriteOptions", "expected_sha256", 6, FD::TYPE_STRING, "expectedSha256"},
      {"WriteFileResponse", "entries_written", 4, FD::TYPE_INT32, "entriesWritten"},
      {"FileCopyResult", "error_message", 4, FD::TYPE_STRING, "errorMessage"},
      {"SshAccess", "public_keys", 3, FD::TYPE_STRING, "publicKeys"},
      {"SshRoute", "fallback_port", 5, FD::TYPE_INT32, "fallbackPort"},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    // The lookup uses the schema's snake_case name; the JSON name is only compared below.
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.message << "." << c.field;
    EXPECT_EQ(f->type(), c.type) << c.message << "." << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.message << "." << c.field;
    // None of these fields may be declared with proto3 optional, so the scalar ones among them get
    // no has_ accessor and a default value is left off the wire.
    EXPECT_FALSE(f->has_optional_keyword()) << c.message << "." << c.field;
  }
  // The one field with explicit presence: follow false is sent.
  EXPECT_TRUE(Message("StreamProcessOutputRequest")->FindFieldByName("follow")->has_optional_keyword());
  // Map fields show as TYPE_MESSAGE in the cases above because protobuf models a map as a repeated
  // field of a generated entry message; is_map tells them apart from a plain message field.
  EXPECT_TRUE(Message("Sandbox")->FindFieldByName("env")->is_map());
  EXPECT_TRUE(Message("AddSecretVersionRequest")->FindFieldByName("labels")->is_map());
  // A repeated enum still reports TYPE_ENUM above, so repetition needs its own check.
  EXPECT_TRUE(Message("NetworkLimits")->FindFieldByName("allowed_egress_modes")->is_repeated());
  // Listing recordings has no order_by; reading frames has no page size.
  EXPECT_EQ(Message("ListRecordingsRequest")->FindFieldByName("order_by"), nullptr);
  EXPECT_EQ(Message("ReadRecordingFramesRequest")->FindFieldByName("page_size"), nullptr);
}

// Members are read in declaration order within the oneof, so each case checks order as well as
// membership; SandboxSource carries two oneofs, source with three members and image_access with
// one.
TEST(SandboxSchema, Oneofs) {
  struct Case {
    const char* message;
    const char* oneof;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"SandboxSource", "source", {"template", "image", "snapshot"}},
      {"SandboxSource", "image_access", {"image_credential"}},
      {"SandboxFederation", "cloud", {"aws", "gcp", "azure", "generic"}},
      {"SecretReference", "target", {"env", "path"}},
      {"TemplateVersion", "image_access", {"image_credential"}},
      {"ProcessOutputEvent", "event", {"chunk", "exit"}},
      {"AttachProcessRequest", "action", {"input", "resize", "signal", "close_input"}},
      {"AttachProcessResponse", "event", {"output", "process", "exit"}},
      {"ReadFileResponse", "payload", {"info", "chunk"}},
      {"WriteFileRequest", "payload", {"target", "chunk"}},
  };
  for (const Case& c : cases) {
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    const auto* o = d->FindOneofByName(c.oneof);
    ASSERT_NE(o, nullptr) << c.message << "." << c.oneof;
    std::vector<std::string> members;
    for (int i = 0; i < o->field_count(); ++i) members.push_back(o->field(i)->name());
    EXPECT_EQ(members, c.members) << c.message << "." << c.oneof;
  }
}

// source and image_access are separate oneofs of one message. Setting image makes source hold
// image; setting snapshot then switches source to snapshot and clears image, while
// image_credential, set in between, stays because its oneof is untouched.
TEST(SandboxSchema, SourceOneofsAreIndependent) {
  kovra::sandbox::v1::SandboxSource source;
  source.set_image("img");
  source.mutable_image_credential()->set_username("u");
  source.set_snapshot("snap");
  EXPECT_FALSE(source.has_image());
  EXPECT_EQ(source.source_case(), kovra::sandbox::v1::SandboxSource::kSnapshot);
  EXPECT_TRUE(source.has_image_credential());
}

// mutable_generic marks the generic member as chosen even though it carries no fields, so
// serialization still writes that member with an empty body and the chosen cloud survives the
// wire.
TEST(SandboxSchema, EmptyGenericFederationIsOnTheWire) {
  kovra::sandbox::v1::SandboxFederation federation;
  federation.mutable_generic();
  // The expected string is built with an explicit length of two because it holds a NUL byte, which
  // would cut short a string taken from a plain C literal.
  EXPECT_EQ(federation.SerializeAsString(), std::string("\x32\x00", 2));
}

// Enum values are encoded on the wire by number, so each case pins one; SIGNAL_STOP and
// SIGNAL_CONT, for example, must stay 8 and 9.
TEST(SandboxSchema, EnumValueNumbers) {
  struct Case {
    const char* enum_name;
    const char* value;
    int number;
  };
  const Case cases[] = {
      {"PortHostState", "PORT_HOST_STATE_ACTIVE", 2},
      {"LifecycleSource", "LIFECYCLE_SOURCE_ORGANIZATION_LIMIT", 5},
      {"EgressMode", "EGRESS_MODE_ALLOW_LIST", 3},
      {"PublicPorts", "PUBLIC_PORTS_DENIED", 2},
      {"ForkVolumes", "FORK_VOLUMES_NONE", 2},
      {"SandboxIdentityMode", "SANDBOX_IDENTITY_MODE_ANONYMOUS", 3},
      {"SandboxState", "SANDBOX_STATE_DELETING", 6},
      {"SandboxState", "SANDBOX_STATE_STARTING", 7},
      {"SandboxStateReason", "SANDBOX_STATE_REASON_START_FAILED", 9},
      {"PreservedLevel", "PRESERVED_LEVEL_VOLUMES", 1},
      {"SnapshotState", "SNAPSHOT_STATE_FAILED", 4},
      {"VolumeKind", "VOLUME_KIND_SHARED", 2},
      {"TemplateVersionState", "TEMPLATE_VERSION_STATE_FAILED", 3},
      {"TemplateVersionStateReason", "TEMPLATE_VERSION_STATE_REASON_BUILD_FAILED", 6},
      {"SecretVersionState", "SECRET_VERSION_STATE_DESTROYED", 3},
      {"RecordingState", "RECORDING_STATE_SUCCEEDED", 2},
      {"Signal", "SIGNAL_STOP", 8},
      {"Signal", "SIGNAL_CONT", 9},
      {"ProcessExitReason", "PROCESS_EXIT_REASON_SANDBOX_STOPPED", 5},
      {"FileCopyState", "FILE_COPY_STATE_FAILED", 2},
      {"SshPasswordMode", "SSH_PASSWORD_MODE_GENERATE_IF_NO_KEYS", 2},
      {"SshAccessState", "SSH_ACCESS_STATE_EXPIRED", 4},
  };
  for (const Case& c : cases) {
    // The prefix is wrapped in std::string because adding two C strings does not compile;
    // concatenation needs one operand to be a string.
    const auto* e = kovra::proto::generatedPool()->FindEnumTypeByName(std::string("kovra.sandbox.v1.") + c.enum_name);
    ASSERT_NE(e, nullptr) << c.enum_name;
    const auto* v = e->FindValueByName(c.value);
    ASSERT_NE(v, nullptr) << c.value;
    EXPECT_EQ(v->number(), c.number) << c.value;
  }
  // No deleting state for template versions.
  EXPECT_EQ(kovra::proto::generatedPool()
                ->FindEnumTypeByName("kovra.sandbox.v1.TemplateVersionState")
                ->FindValueByName("TEMPLATE_VERSION_STATE_DELETING"),
            nullptr);
}

// Each case lists a service's methods in declaration order with the full name of each output type;
// the loop also derives each input type and streaming kind from the method name.
TEST(SandboxSchema, ServicesHaveTheirMethods) {
  struct Case {
    const char* service;
    // Method, then its full output type.
    std::vector<std::pair<std::string, std::string>> methods;
  };
  // Shorthands for the output types that recur: long-running operations, empty replies and the
  // package prefix of this schema's own messages.
  const std::string lro = "google.longrunning.Operation";
  const std::string empty = "google.protobuf.Empty";
  const std::string p = "kovra.sandbox.v1.";
  const Case cases[] = {
      {"SandboxService",
       {{"CreateSandbox", lro},
        {"GetSandbox", p + "Sandbox"},
        {"ListSandboxes", p + "ListSandboxesResponse"},
        {"UpdateSandbox", p + "Sandbox"},
        {"StopSandbox", lro},
        {"StartSandbox", lro},
        {"ForkSandbox", lro},
        {"DeleteSandbox", lro}}},
      {"SandboxPolicyService",
       {{"GetSandboxPolicy", p + "SandboxPolicy"}, {"UpdateSandboxPolicy", p + "SandboxPolicy"}}},
      {"SnapshotService",
       {{"CreateSnapshot", lro},
        {"GetSnapshot", p + "Snapshot"},
        {"ListSnapshots", p + "ListSnapshotsResponse"},
        {"UpdateSnapshot", p + "Snapshot"},
        {"DeleteSnapshot", lro}}},
      {"VolumeService",
       {{"CreateVolume", lro},
        {"GetVolume", p + "Volume"},
        {"ListVolumes", p + "ListVolumesResponse"},
        {"UpdateVolume", p + "Volume"},
        {"DeleteVolume", lro}}},
      {"TemplateService",
       {{"CreateTemplate", p + "Template"},
        {"GetTemplate", p + "Template"},
        {"ListTemplates", p + "ListTemplatesResponse"},
        {"UpdateTemplate", p + "Template"},
        {"DeleteTemplate", empty},
        {"CreateTemplateVersion", lro},
        {"GetTemplateVersion", p + "TemplateVersion"},
        {"ListTemplateVersions", p + "ListTemplateVersionsResponse"},
        {"UpdateTemplateVersion", p + "TemplateVersion"},
        {"DeleteTemplateVersion", empty}}},
      {"SecretService",
       {{"CreateSecret", p + "Secret"},
        {"GetSecret", p + "Secret"},
        {"ListSecrets", p + "ListSecretsResponse"},
        {"UpdateSecret", p + "Secret"},
        {"DeleteSecret", empty}}},
      {"SecretVersionService",
       {{"AddSecretVersion", p + "SecretVersion"},
        {"GetSecretVersion", p + "SecretVersion"},
        {"ListSecretVersions", p + "ListSecretVersionsResponse"},
        {"UpdateSecretVersion", p + "SecretVersion"},
        {"EnableSecretVersion", p + "SecretVersion"},
        {"DisableSecretVersion", p + "SecretVersion"},
        {"DestroySecretVersion", p + "SecretVersion"}}},
      {"RecordingService",
       {{"CreateRecording", p + "Recording"},
        {"GetRecording", p + "Recording"},
        {"ListRecordings", p + "ListRecordingsResponse"},
        {"StopRecording", p + "Recording"},
        {"DeleteRecording", empty},
        {"ReadRecordingFrames", p + "ReadRecordingFramesResponse"}}},
      {"PortService",
       {{"CreatePort", p + "Port"},
        {"GetPort", p + "Port"},
        {"ListPorts", p + "ListPortsResponse"},
        {"UpdatePort", p + "Port"},
        {"DeletePort", empty},
        {"GeneratePortSignedUri", p + "GeneratePortSignedUriResponse"},
        {"ForwardPort", p + "ForwardPortResponse"}}},
      {"ProcessService",
       {{"RunProcess", p + "RunProcessResponse"},
        {"StartProcess", p + "Process"},
        {"GetProcess", p + "Process"},
        {"ListProcesses", p + "ListProcessesResponse"},
        {"WaitProcess", p + "WaitProcessResponse"},
        {"SignalProcess", p + "Process"},
        {"ReadProcessOutput", p + "ReadProcessOutputResponse"},
        {"StreamProcessOutput", p + "ProcessOutputEvent"},
        {"WriteProcessInput", p + "WriteProcessInputResponse"},
        {"CloseProcessInput", p + "Process"},
        {"ResizeProcessTerminal", p + "Process"},
        {"AttachProcess", p + "AttachProcessResponse"},
        {"DeleteProcess", empty}}},
      {"FileService",
       {{"GetFileInfo", p + "FileInfo"},
        {"ListFiles", p + "ListFilesResponse"},
        {"CreateDirectory", p + "FileInfo"},
        {"DeleteFile", empty},
        {"MoveFile", p + "FileInfo"},
        {"CopyFile", p + "FileInfo"},
        {"SetFilePermissions", p + "FileInfo"},
        {"SearchFiles", p + "SearchFilesResponse"},
        {"FindFiles", p + "FindFilesResponse"},
        {"ReplaceInFiles", p + "ReplaceInFilesResponse"},
        {"ReadFile", p + "ReadFileResponse"},
        {"WriteFile", p + "WriteFileResponse"},
        {"CopyFilesFromSandbox", p + "CopyFilesFromSandboxResponse"}}},
      {"SshAccessService",
       {{"GetSshAccess", p + "SshAccess"}, {"UpdateSshAccess", lro}, {"IssueSshCredential", p + "SshCredential"}}},
  };
  // Streaming methods: client streams, server streams. Every other method is unary.
  const std::map<std::string, std::pair<bool, bool>> streams = {
      {"ForwardPort", {true, true}}, {"AttachProcess", {true, true}}, {"StreamProcessOutput", {false, true}},
      {"ReadFile", {false, true}},   {"WriteFile", {true, false}},
  };
  for (const Case& c : cases) {
    const auto* s = kovra::proto::generatedPool()->FindServiceByName(p + c.service);
    ASSERT_NE(s, nullptr) << c.service;
    // The counts are checked with ASSERT so a missing or extra method ends the test before
    // c.methods[i] is indexed out of range.
    ASSERT_EQ(s->method_count(), static_cast<int>(c.methods.size())) << c.service;
    for (int i = 0; i < s->method_count(); ++i) {
      const auto* m = s->method(i);
      // Methods are compared by position, so reordering a service's methods fails here even when
      // the set is unchanged.
      EXPECT_EQ(m->name(), c.methods[i].first) << c.service;
      EXPECT_EQ(m->output_type()->full_name(), c.methods[i].second) << c.service << "." << m->name();
      // Every input type must be named after its method plus Request in the same package;
      // StreamProcessOutput, for example, must take kovra.sandbox.v1.StreamProcessOutputRequest.
      EXPECT_EQ(m->input_type()->full_name(), p + m->name() + "Request") << c.service << "." << m->name();
      // The streams map is keyed by method name alone, so a name listed there is expected to
      // stream in whichever service declares it.
      const auto it = streams.find(m->name());
      // A method not listed in streams is expected unary; WriteFile maps to {true, false}, so its
      // client streams and its server sends one reply.
      const auto kind = it == streams.end() ? std::pair<bool, bool>{false, false} : it->second;
      EXPECT_EQ(m->client_streaming(), kind.first) << m->name();
      EXPECT_EQ(m->server_streaming(), kind.second) << m->name();
    }
  }
}

}  // namespace
