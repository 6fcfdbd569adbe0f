// Times two commands in pairs: runs A, then B, RUNS times over, each with its
// output sent to the null device, and prints the median wall time of each,
// the median of the pairs' ratios A/B with their spread (the middle half of
// the ratios) and each one's peak resident memory. Pairing the runs spreads
// the machine's ups and downs over both sides alike.
//
//   bench-measure RUNS A-PROGRAM [ARGS...] --vs B-PROGRAM [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

extern char** environ;

namespace {

struct sample {
  double micros = 0;
  long maxKiB = 0;
  bool ok = false;
};

sample runOnce(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  sample s;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return s;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  s.micros = std::chrono::duration<double, std::micro>(end - start).count();
  s.maxKiB = usage.ru_maxrss;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench-measure RUNS A [ARGS...] --vs B [ARGS...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<char*> a, b;
  bool second = false;
  for (int i = 2; i < argc; i++) {
    if (!second && std::strcmp(argv[i], "--vs") == 0) {
      second = true;
      continue;
    }
    (second ? b : a).push_back(argv[i]);
  }
  if (a.empty() || b.empty() || runs < 1) {
    std::fprintf(stderr, "bench-measure: two commands and a positive count are needed\n");
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  std::vector<double> ta, tb;
  long ma = 0, mb = 0;
  for (int i = 0; i < runs; i++) {
    sample sa = runOnce(a), sb = runOnce(b);
    if (!sa.ok || !sb.ok) {
      std::fprintf(stderr, "bench-measure: %s failed\n", !sa.ok ? a[0] : b[0]);
      return 1;
    }
    ta.push_back(sa.micros);
    tb.push_back(sb.micros);
    ma = std::max(ma, sa.maxKiB);
    mb = std::max(mb, sb.maxKiB);
  }
  using kovra::bench::median;
  std::printf("%10.2f ms %10.2f ms %20s %8.1f MiB %8.1f MiB\n", median(ta) / 1000, median(tb) / 1000,
              kovra::bench::ratioText(kovra::bench::ratios(ta, tb)).c_str(), ma / 1024.0, mb / 1024.0);
  return 0;
}
