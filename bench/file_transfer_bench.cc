// Measures `kovra file write` and `kovra file read` against a minimal gRPC
// client that moves the same bytes through the same fake platform, and the
// peak memory of kovra for each size.
//
//   kovra-file-bench [--kovra PATH] [--runs N] [SIZE_MIB...]   (default: 100 1024)
//
// The fake runs in this process on 127.0.0.1. The minimal client reads the
// same local file in 256 KiB blocks for a write and writes every received
// chunk to /dev/null for a read, as kovra does with its standard output.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovra/sandbox/v1/file_service.grpc.pb.h"
#include "testing/fake.h"
#include "testing/fake_file_service.h"

extern char** environ;

namespace {

namespace sv1 = kovra::sandbox::v1;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 256 << 10;
const std::string kSandbox = "projects/bench/sandboxes/sb";
const std::string kPath = "/home/user/bench.bin";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void MakeFile(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<unsigned char> buf(1 << 20);
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    RAND_bytes(buf.data(), static_cast<int>(n));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      perror("write");
      exit(1);
    }
    left -= static_cast<int64_t>(n);
  }
  close(fd);
}

struct Child {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs kovra with the bench's environment; stdout goes to /dev/null. kovra
// is started by a small launcher (this program with --launch), so that its
// peak memory is its own and not this process's, which holds the fake's
// files: a child started straight from here would count this process's
// resident size as its own.
Child RunKovra(const std::string& kovra, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& resultFile) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> words = {self, "--launch", resultFile, kovra};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  Child c;
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  c.seconds = Seconds(t0, Clock::now());
  posix_spawn_file_actions_destroy(&fa);
  FILE* f = fopen(resultFile.c_str(), "r");
  if (!f || fscanf(f, "%ld %d", &c.max_rss_kib, &c.status) != 2) c.status = -1;
  if (f) fclose(f);
  return c;
}

// The launcher: runs the program with its arguments (same standard streams
// and environment) and writes its peak resident size in KiB and its exit
// status to the result file.
int Launch(const std::string& resultFile, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execve(argv[0], argv, environ);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  FILE* f = fopen(resultFile.c_str(), "w");
  if (!f) return 1;
  fprintf(f, "%ld %d\n", ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fclose(f);
  return 0;
}

// A stub on a new channel, as a command makes one: each transfer pays for its
// own connection, as kovra's does.
std::unique_ptr<sv1::FileService::Stub> NewStub(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  return sv1::FileService::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

double MinimalWrite(const std::string& address, const std::string& local) {
  auto t0 = Clock::now();
  auto stubp = NewStub(address);
  auto& stub = *stubp;
  int fd = open(local.c_str(), O_RDONLY);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer ab_benchkey");
  sv1::WriteFileResponse resp;
  auto w = stub.WriteFile(&ctx, &resp);
  sv1::WriteFileRequest first;
  first.mutable_target()->set_sandbox(kSandbox);
  first.mutable_target()->set_path(kPath);
  first.mutable_target()->mutable_options()->set_overwrite(true);
  w->Write(first);
  std::vector<char> buf(kBlock);
  sv1::WriteFileRequest msg;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    msg.set_chunk(buf.data(), static_cast<size_t>(n));
    if (!w->Write(msg)) break;
  }
  close(fd);
  w->WritesDone();
  auto st = w->Finish();
  if (!st.ok()) fprintf(stderr, "minimal write: %s\n", st.error_message().c_str());
  return Seconds(t0, Clock::now());
}

double MinimalRead(const std::string& address) {
  auto t0 = Clock::now();
  auto stubp = NewStub(address);
  auto& stub = *stubp;
  int fd = open("/dev/null", O_WRONLY);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer ab_benchkey");
  sv1::ReadFileRequest req;
  req.set_sandbox(kSandbox);
  req.add_paths(kPath);
  auto r = stub.ReadFile(&ctx, req);
  sv1::ReadFileResponse msg;
  while (r->Read(&msg)) {
    if (msg.payload_case() == sv1::ReadFileResponse::kChunk) {
      if (write(fd, msg.chunk().data(), msg.chunk().size()) < 0) break;
    }
  }
  auto st = r->Finish();
  if (!st.ok()) fprintf(stderr, "minimal read: %s\n", st.error_message().c_str());
  close(fd);
  return Seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return Launch(argv[2], argv + 3);
  std::string kovra = KOVRA_PROGRAM;
  int runs = 3;
  bool direct_mode = false;
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--kovra" && i + 1 < argc) {
      kovra = argv[++i];
    } else if (a == "--direct") {
      direct_mode = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoll(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {100, 1024};

  kovra::fake::Platform fake;
  fake.Start();
  std::string address = fake.address("sandbox");
  // --direct: the file service alone, without the fake's logging front.
  std::unique_ptr<grpc::Server> direct;
  kovra::fake::FakeFileService direct_service(fake);
  if (direct_mode) {
    grpc::ServerBuilder b;
    int port = 0;
    b.SetMaxReceiveMessageSize(64 << 20);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&direct_service);
    direct = b.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);
  }
  char dir_template[] = "/tmp/kovra-bench-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  mkdir((dir + "/home").c_str(), 0700);
  mkdir((dir + "/config").c_str(), 0700);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",           "HOME=" + dir + "/home",     "KOVRA_CONFIG_DIR=" + dir + "/config",
      "NO_PROXY=127.0.0.1,localhost", "KOVRA_API_KEY=ab_benchkey", "KOVRA_SANDBOX_ENDPOINT=http://" + address};

  printf("%-9s %-6s %14s %14s %7s %16s\n", "size", "kind", "minimal MiB/s", "kovra MiB/s", "ratio", "kovra peak RSS");
  for (int64_t mib : sizes) {
    int64_t size = mib << 20;
    std::string local = dir + "/source.bin";
    MakeFile(local, size);
    double best_min_w = 1e9, best_kovra_w = 1e9, best_min_r = 1e9, best_kovra_r = 1e9;
    long rss_w = 0, rss_r = 0;
    for (int run = 0; run < runs; run++) {
      best_min_w = std::min(best_min_w, MinimalWrite(address, local));
      Child w = RunKovra(kovra, {"file", "write", kSandbox, kPath, local, "--overwrite"}, env, dir + "/result");
      if (w.status != 0) fprintf(stderr, "kovra file write exited %d\n", w.status);
      best_kovra_w = std::min(best_kovra_w, w.seconds);
      rss_w = std::max(rss_w, w.max_rss_kib);
      best_min_r = std::min(best_min_r, MinimalRead(address));
      Child r = RunKovra(kovra, {"file", "read", kSandbox, kPath}, env, dir + "/result");
      if (r.status != 0) fprintf(stderr, "kovra file read exited %d\n", r.status);
      best_kovra_r = std::min(best_kovra_r, r.seconds);
      rss_r = std::max(rss_r, r.max_rss_kib);
    }
    auto row = [&](const char* kind, double minimal, double k, long rss) {
      double m = static_cast<double>(mib);
      printf("%-9s %-6s %14.0f %14.0f %6.0f%% %13ld MiB\n", (std::to_string(mib) + " MiB").c_str(), kind, m / minimal,
             m / k, 100.0 * minimal / k, rss / 1024);
    };
    row("write", best_min_w, best_kovra_w, rss_w);
    row("read", best_min_r, best_kovra_r, rss_r);
    unlink(local.c_str());
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
