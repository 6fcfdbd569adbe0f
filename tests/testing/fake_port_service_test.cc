// The fake's forwarded connections and SSH access, as a plain gRPC client
// sees them.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "google/longrunning/operations.pb.h"
#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_port_service.h"
#include "testing/fake_sandbox_service.h"
#include "testing/fake_ssh_access_service.h"

namespace kovra::fake {
namespace {

namespace sv1 = kovra::sandbox::v1;

// The sandbox that SetUp registers, and the one forwarded port under it that the tests carry data
// through.
constexpr char kSandbox[] = "projects/p/sandboxes/sb";
constexpr char kPort[] = "projects/p/sandboxes/sb/ports/5432";

// A loopback listener that takes one connection, reads until the peer's end
// of data, then answers what it read followed by "bye" and closes.
class TrailerTarget {
 public:
  // The address stays zeroed apart from family and host, so the port is 0 and the kernel picks a
  // free loopback port. getsockname then reads that port back for ForwardTo.
  TrailerTarget() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // This blocks until the forwarder connects. If no connection ever comes, the destructor's
      // shutdown makes accept fail, and the thread returns here.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      // "bye" is only written after read returns 0. It therefore reaches the client only if the
      // forwarder passes the client's WritesDone on to this socket as a half-close.
      got += "bye";
      (void)!write(c, got.data(), got.size());
      close(c);
    });
  }
  ~TrailerTarget() {
    // This wakes an accept that is still pending, so the join below cannot hang in a test that
    // never connects.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class FakePortTest : public ::testing::Test {
 protected:
  // The platform is started first, and then given a sandbox and port 5432 under it. Every test
  // begins with that port known.
  void SetUp() override {
    fake_.Start();
    sv1::Sandbox sb;
    sb.set_name(kSandbox);
    fake_.service<FakeSandboxService>()->Put(sb);
    sv1::Port p;
    p.set_name(kPort);
    p.set_port(5432);
    ports()->Put(p);
    // One channel to the "sandbox" endpoint reaches both the port and the SSH access services.
    channel_ = grpc::CreateChannel(fake_.address("sandbox"), grpc::InsecureChannelCredentials());
  }
  FakePortService* ports() { return fake_.service<FakePortService>(); }

  // Sends the name, then each chunk, half-closes and reads everything back.
  grpc::Status Carry(const std::string& name, const std::vector<std::string>& chunks, std::string* back) {
    auto stub = sv1::PortService::NewStub(channel_);
    grpc::ClientContext ctx;
    // The deadline makes a hung fake fail the call instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    auto stream = stub->ForwardPort(&ctx);
    sv1::ForwardPortRequest first;
    first.set_name(name);
    stream->Write(first);
    std::thread sender([&] {
      for (const auto& c : chunks) {
        sv1::ForwardPortRequest r;
        r.set_data(c);
        if (!stream->Write(r)) break;
      }
      stream->WritesDone();
    });
    sv1::ForwardPortResponse resp;
    while (stream->Read(&resp)) back->append(resp.data());
    sender.join();
    return stream->Finish();
  }

  Platform fake_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FakePortTest, EchoesAndRecordsTheFirstMessage) {
  std::string back;
  ASSERT_TRUE(Carry(kPort, {"abc", std::string(70000, 'x')}, &back).ok());
  EXPECT_EQ(back, "abc" + std::string(70000, 'x'));
  auto f = ports()->Forwards();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].name, kPort);
  EXPECT_FALSE(f[0].first_had_data);
  // 3 + 70000 = 70003. Only data bytes are counted, not the name in the first message.
  EXPECT_EQ(f[0].bytes_in, 70003);
  // The log keeps the first message alone.
  auto calls = fake_.log().Calls("/kovra.sandbox.v1.PortService/ForwardPort");
  ASSERT_EQ(calls.size(), 1u);
  // Only the opening message is logged. The data messages that followed are absent from
  // stream_messages.
  EXPECT_TRUE(calls[0].stream_messages.empty());
}

TEST_F(FakePortTest, RelaysToATargetAndPassesTheHalfCloseOn) {
  TrailerTarget target;
  // From here on the fake relays the stream to the target instead of echoing it.
  ports()->ForwardTo(target.port());
  std::string back;
  ASSERT_TRUE(Carry(kPort, {"one ", "two"}, &back).ok());
  EXPECT_EQ(back, "one twobye");
}

TEST_F(FakePortTest, RefusesAnUnknownPortAndAClosedTarget) {
  std::string back;
  // Nothing is registered as port 1, so the call fails with only the name sent.
  EXPECT_EQ(Carry(std::string(kSandbox) + "/ports/1", {}, &back).error_code(), grpc::StatusCode::NOT_FOUND);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Connecting to this port is refused, and the fake reports that as UNAVAILABLE.
  close(fd);  // bound once, nothing listens there now
  ports()->ForwardTo(ntohs(a.sin_port));
  EXPECT_EQ(Carry(kPort, {"x"}, &back).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A stopped sandbox carries no connection, and a deleted one takes its ports.
TEST_F(FakePortTest, RefusesASandboxThatIsNotRunningOrGone) {
  sv1::Sandbox sb = *fake_.service<FakeSandboxService>()->Find(kSandbox);
  sb.set_state(sv1::SANDBOX_STATE_STOPPED);
  fake_.service<FakeSandboxService>()->Put(sb);
  std::string back;
  grpc::Status st = Carry(kPort, {"x"}, &back);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The message names the sandbox and its state without the enum prefix.
  EXPECT_EQ(st.error_message(), std::string("sandbox ") + kSandbox + " is not running (STOPPED)");
  EXPECT_EQ(back, "");

  auto stub = sv1::SandboxService::NewStub(channel_);
  grpc::ClientContext ctx;
  sv1::DeleteSandboxRequest req;
  req.set_name(kSandbox);
  google::longrunning::Operation op;
  // Deleting the sandbox through the gRPC service also removes the ports registered under it.
  ASSERT_TRUE(stub->DeleteSandbox(&ctx, req, &op).ok());
  EXPECT_FALSE(ports()->Find(kPort).has_value());
  EXPECT_EQ(Carry(kPort, {"x"}, &back).error_code(), grpc::StatusCode::NOT_FOUND);
  // A sandbox made again under that name has none of them.
  sb.set_state(sv1::SANDBOX_STATE_RUNNING);
  fake_.service<FakeSandboxService>()->Put(sb);
  EXPECT_FALSE(ports()->Find(kPort).has_value());
}

TEST_F(FakePortTest, SshAccessUpdatesThroughAnOperationAndIssuesCredentials) {
  auto stub = sv1::SshAccessService::NewStub(channel_);
  const std::string name = std::string(kSandbox) + "/sshAccess";
  {
    grpc::ClientContext ctx;
    sv1::IssueSshCredentialRequest req;
    req.set_name(name);
    sv1::SshCredential cred;
    // Issuing a credential before SSH access is enabled fails as a precondition.
    EXPECT_EQ(stub->IssueSshCredential(&ctx, req, &cred).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  {
    grpc::ClientContext ctx;
    sv1::UpdateSshAccessRequest req;
    req.mutable_ssh_access()->set_name(name);
    req.mutable_ssh_access()->set_enabled(true);
    req.mutable_ssh_access()->set_password_mode(sv1::SSH_PASSWORD_MODE_PROVIDED);
    req.mutable_ssh_access()->set_password("secret");
    req.mutable_ssh_access()->set_etag("a1");
    // Only these three fields are in the mask. The etag is sent but not listed.
    for (const char* p : {"enabled", "password_mode", "password"}) req.mutable_update_mask()->add_paths(p);
    google::longrunning::Operation op;
    ASSERT_TRUE(stub->UpdateSshAccess(&ctx, req, &op).ok());
    // The update's operation is already done when it returns, so no polling is needed.
    ASSERT_TRUE(op.done());
    sv1::SshAccess a;
    ASSERT_TRUE(op.response().UnpackTo(&a));
    EXPECT_EQ(a.state(), sv1::SSH_ACCESS_STATE_ENABLED);
    // The returned SshAccess leaves the password empty. The provided password only comes back
    // through IssueSshCredential below.
    EXPECT_TRUE(a.password().empty());
  }
  grpc::ClientContext ctx;
  sv1::IssueSshCredentialRequest req;
  req.set_name(name);
  sv1::SshCredential cred;
  ASSERT_TRUE(stub->IssueSshCredential(&ctx, req, &cred).ok());
  EXPECT_EQ(cred.password(), "secret");
  EXPECT_EQ(cred.host(), "127.0.0.1");
}

}  // namespace
}  // namespace kovra::fake
