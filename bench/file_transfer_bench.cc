// Measures `kovra file write` and `kovra file read` against a minimal gRPC
// client (bench-file-client, a program of its own) that moves the same bytes
// through the same fake platform, in paired runs: the median throughput of
// each, the median of the runs' time ratios (kovra / minimal, below 1 when
// kovra is faster) with its spread, and each one's peak memory.
//
//   kovra-file-bench [--kovra PATH] [--client PATH] [--runs N] [--direct] [SIZE_MIB...]   (default: 100 1024)
//
// The fake runs in this process on 127.0.0.1; kovra and the minimal client
// are both started from it through the same launcher. For a write both read
// the same local file; for a read both write the content to /dev/null.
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

#include "bench/stats.h"
#include "testing/fake.h"
#include "testing/fake_file_service.h"
#include "testing/fake_sandbox_service.h"

extern char** environ;

namespace {

namespace sv1 = kovra::sandbox::v1;
using Clock = std::chrono::steady_clock;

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

// Runs a program with the bench's environment; stdout goes to /dev/null. It
// is started by a small launcher (this program with --launch), so that its
// peak memory is its own and not this process's, which holds the fake's
// files: a child started straight from here would count this process's
// resident size as its own.
Child RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& resultFile) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> words = {self, "--launch", resultFile, program};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return Launch(argv[2], argv + 3);
  std::string kovra = KOVRA_PROGRAM;
  std::string client = KOVRA_FILE_CLIENT;
  int runs = 5;
  bool direct_mode = false;
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--kovra" && i + 1 < argc) {
      kovra = argv[++i];
    } else if (a == "--client" && i + 1 < argc) {
      client = argv[++i];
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
  // The sandbox the files are in, running, as the platform needs it.
  kovra::sandbox::v1::Sandbox sb;
  sb.set_name(kSandbox);
  sb.set_state(kovra::sandbox::v1::SANDBOX_STATE_RUNNING);
  fake.service<kovra::fake::FakeSandboxService>()->Put(sb);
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
  const std::string key = "ab_benchkey";
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",           "HOME=" + dir + "/home", "KOVRA_CONFIG_DIR=" + dir + "/config",
      "NO_PROXY=127.0.0.1,localhost", "KOVRA_API_KEY=" + key,  "KOVRA_SANDBOX_ENDPOINT=http://" + address};
  const std::string result = dir + "/result";
  auto run = [&](const std::string& program, const std::vector<std::string>& args, const char* what,
                 std::vector<double>& seconds, long& peak) {
    Child c = RunProgram(program, args, env, result);
    if (c.status != 0) fprintf(stderr, "%s exited %d\n", what, c.status);
    seconds.push_back(c.seconds);
    peak = std::max(peak, c.max_rss_kib);
  };

  printf("%d paired runs; ratio: kovra time / minimal time, median (middle half)\n", runs);
  printf("%-9s %-6s %14s %14s %20s %13s %13s\n", "size", "kind", "minimal MiB/s", "kovra MiB/s", "ratio",
         "minimal peak", "kovra peak");
  for (int64_t mib : sizes) {
    int64_t size = mib << 20;
    std::string local = dir + "/source.bin";
    MakeFile(local, size);
    std::vector<double> minW, kovW, minR, kovR;
    long minPeakW = 0, kovPeakW = 0, minPeakR = 0, kovPeakR = 0;
    for (int i = 0; i < runs; i++) {
      run(client, {"write", address, key, kSandbox, kPath, local}, "minimal write", minW, minPeakW);
      run(kovra, {"file", "write", kSandbox, kPath, local, "--overwrite"}, "kovra file write", kovW, kovPeakW);
      run(client, {"read", address, key, kSandbox, kPath}, "minimal read", minR, minPeakR);
      run(kovra, {"file", "read", kSandbox, kPath}, "kovra file read", kovR, kovPeakR);
    }
    auto row = [&](const char* kind, const std::vector<double>& minimal, const std::vector<double>& k, long minPeak,
                   long kPeak) {
      double m = static_cast<double>(mib);
      printf("%-9s %-6s %14.0f %14.0f %20s %9ld MiB %9ld MiB\n", (std::to_string(mib) + " MiB").c_str(), kind,
             m / kovra::bench::median(minimal), m / kovra::bench::median(k),
             kovra::bench::ratioText(kovra::bench::ratios(k, minimal)).c_str(), minPeak / 1024, kPeak / 1024);
    };
    row("write", minW, kovW, minPeakW, kovPeakW);
    row("read", minR, kovR, minPeakR, kovPeakR);
    fflush(stdout);
    unlink(local.c_str());
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
