// Throughput of kovra port forward against a bare ForwardPort stream: both
// carry the same bytes through the same fake platform, whose ForwardPort
// echoes them. The bare stream is a plain synchronous gRPC client sending
// 64 KiB messages; the forward is the real binary, fed through a loopback
// socket in 64 KiB writes. In paired runs (bare, then forward), reports the
// median MiB/s of each (bytes sent and echoed back, counted once), the median
// of the runs' ratios (forward time / bare time, below 1 when the forward is
// faster) with its spread, and the
// forward process's peak memory.
//
//   forward_bench <kovra binary> [MiB per connection, default 256] [runs, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "kovra/sandbox/v1/port_service.grpc.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "testing/fake.h"
#include "testing/fake_port_service.h"
#include "testing/fake_sandbox_service.h"

namespace sv1 = kovra::sandbox::v1;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = 65536;
const std::string kPort = "projects/p/sandboxes/sb/ports/5432";

// Sends `bytes` over a bare stream and reads the echo; gives the seconds.
double bareStream(const std::shared_ptr<grpc::Channel>& ch, size_t bytes) {
  auto stub = sv1::PortService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer ab_bench");
  auto start = Clock::now();
  auto stream = stub->ForwardPort(&ctx);
  sv1::ForwardPortRequest first;
  first.set_name(kPort);
  stream->Write(first);
  std::thread sender([&] {
    std::string block(kBlock, 'x');
    for (size_t sent = 0; sent < bytes; sent += kBlock) {
      sv1::ForwardPortRequest r;
      r.set_data(block);
      if (!stream->Write(r)) break;
    }
    stream->WritesDone();
  });
  sv1::ForwardPortResponse resp;
  size_t got = 0;
  while (stream->Read(&resp)) got += resp.data().size();
  sender.join();
  stream->Finish();
  if (got != bytes) std::fprintf(stderr, "bare stream: %zu of %zu bytes came back\n", got, bytes);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` through the local port of the forward and reads the echo.
double throughForward(int local, size_t bytes) {
  auto start = Clock::now();
  int fd = dial(local);
  if (fd < 0) return -1;
  std::thread sender([&] {
    std::string block(kBlock, 'x');
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = send(fd, block.data(), std::min(kBlock, bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string buf(kBlock, '\0');
  size_t got = 0;
  ssize_t n;
  while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) got += static_cast<size_t>(n);
  sender.join();
  close(fd);
  if (got != bytes) std::fprintf(stderr, "forward: %zu of %zu bytes came back\n", got, bytes);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs f on n connections at once; gives the seconds until all ended.
template <class F>
double atOnce(int n, F f) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) ts.emplace_back(f);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: forward_bench <kovra binary> [MiB per connection] [runs]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1];
  const size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  const size_t bytes = mib << 20;

  kovra::fake::Platform fake;
  fake.Start();
  sv1::Sandbox sb;
  sb.set_name("projects/p/sandboxes/sb");
  sb.set_state(sv1::SANDBOX_STATE_RUNNING);
  fake.service<kovra::fake::FakeSandboxService>()->Put(sb);
  sv1::Port p;
  p.set_name(kPort);
  p.set_port(5432);
  p.set_protocol(sv1::PORT_PROTOCOL_TCP);
  fake.service<kovra::fake::FakePortService>()->Put(p);

  // The forward, as a user runs it.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",     "HOME=/tmp",       "KOVRA_CONFIG_DIR=/tmp/kovra-bench-config",
      "KOVRA_API_KEY=ab_bench", "KOVRA_PROJECT=p", "KOVRA_SANDBOX_ENDPOINT=" + fake.url("sandbox"),
      "NO_PROXY=127.0.0.1"};
  std::vector<std::string> words = {binary, "port", "forward", "sb", "5432"};
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> av, ev;
  for (auto& w : words) av.push_back(w.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  close(out[1]);
  std::string printed;
  std::smatch m;
  char buf[512];
  ssize_t n;
  while (!std::regex_search(printed, m, std::regex("local-address\\s+\\S+:(\\d+)\\n")) &&
         (n = read(out[0], buf, sizeof buf)) > 0)
    printed.append(buf, static_cast<size_t>(n));
  if (m.empty()) {
    std::fprintf(stderr, "the forward printed no address: %s\n", printed.c_str());
    return 1;
  }
  const int local = std::stoi(m[1]);
  long idleKiB = peakKiB(pid);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto ch = grpc::CreateCustomChannel(fake.address("sandbox"), grpc::InsecureChannelCredentials(), args);

  // Warm both paths up once.
  bareStream(ch, 4 << 20);
  throughForward(local, 4 << 20);

  const int runs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  const double mb = static_cast<double>(bytes) / (1 << 20);
  const size_t each = bytes / 4;
  const double mb10 = 10 * static_cast<double>(each) / (1 << 20);
  std::vector<double> bare1, fwd1, bare10, fwd10;
  long oneKiB = 0;
  for (int i = 0; i < runs; i++) {
    bare1.push_back(bareStream(ch, bytes));
    fwd1.push_back(throughForward(local, bytes));
  }
  oneKiB = peakKiB(pid);
  for (int i = 0; i < runs; i++) {
    bare10.push_back(atOnce(10, [&] { bareStream(ch, each); }));
    fwd10.push_back(atOnce(10, [&] { throughForward(local, each); }));
  }
  long tenKiB = peakKiB(pid);

  using kovra::bench::median;
  using kovra::bench::ratios;
  using kovra::bench::ratioText;
  std::printf("%d paired runs; ratio: forward time / bare time, median (middle half)\n", runs);
  std::printf("one connection, %zu MiB:   bare stream %.0f MiB/s, forward %.0f MiB/s, ratio %s\n", mib,
              mb / median(bare1), mb / median(fwd1), ratioText(ratios(fwd1, bare1)).c_str());
  std::printf("10 connections, %zu MiB each: bare streams %.0f MiB/s, forward %.0f MiB/s, ratio %s\n", each >> 20,
              mb10 / median(bare10), mb10 / median(fwd10), ratioText(ratios(fwd10, bare10)).c_str());
  std::printf("forward peak memory: %ld KiB idle, %ld KiB after one connection, %ld KiB after ten at once\n", idleKiB,
              oneKiB, tenKiB);

  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("forward exit status after SIGINT: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
