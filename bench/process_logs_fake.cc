// The fake platform with two generated processes whose output a benchmark
// reads: projects/bench/sandboxes/sb/processes/small (100 MiB) and .../large
// (1 GiB). Prints the sandbox endpoint, then serves until its standard input
// ends.
#include <unistd.h>

#include <iostream>

#include "testing/fake.h"
#include "testing/fake_process_service.h"
#include "testing/fake_sandbox_service.h"

int main() {
  kovra::fake::Platform platform;
  platform.Start();
  // The sandbox the processes run in, running, as the platform needs it.
  kovra::sandbox::v1::Sandbox sb;
  sb.set_name("projects/bench/sandboxes/sb");
  sb.set_state(kovra::sandbox::v1::SANDBOX_STATE_RUNNING);
  platform.service<kovra::fake::FakeSandboxService>()->Put(sb);
  auto* procs = platform.service<kovra::fake::FakeProcessService>();
  procs->PutGenerated("projects/bench/sandboxes/sb/processes/small", uint64_t{100} << 20);
  procs->PutGenerated("projects/bench/sandboxes/sb/processes/large", uint64_t{1} << 30);
  std::cout << platform.url("sandbox") << std::endl;
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  platform.Stop();
  return 0;
}
