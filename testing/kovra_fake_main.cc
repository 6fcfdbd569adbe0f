// kovra-fake: serves the fake platform by hand. Prints where it listens, then
// runs until its time is up, a SIGINT or SIGTERM, or (with --stdin) the end
// of its standard input; with --log it writes the request log as JSON on the
// way out. The agents it creates get the address of an agent endpoint it
// serves too, so that `agent invoke` reaches something.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "testing/fake.h"
#include "testing/fake_agent_endpoint.h"
#include "testing/fake_workloads.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// "90s", "10m", "1h" or a number of seconds.
bool ParseDuration(const std::string& s, std::chrono::seconds* out) {
  if (s.empty()) return false;
  size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) digits++;
  if (digits == 0 || digits > 9) return false;
  long n = std::stol(s.substr(0, digits));
  std::string unit = s.substr(digits);
  if (unit.empty() || unit == "s") {
    *out = std::chrono::seconds(n);
  } else if (unit == "m") {
    *out = std::chrono::minutes(n);
  } else if (unit == "h") {
    *out = std::chrono::hours(n);
  } else {
    return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kUsage =
    "usage: kovra-fake [--timeout DURATION] [--stdin] [--log FILE]\n"
    "  --timeout  stop after this long (default 10m; at most 24h)\n"
    "  --stdin    also stop when standard input ends\n"
    "  --log      write the request log as JSON to FILE when stopping\n";

// --help also says what the program prints, which is how it is used.
constexpr const char* kAbout =
    "\n"
    "Serves a fake platform for kovra on 127.0.0.1, in memory, until it is stopped\n"
    "(SIGINT, SIGTERM or the timeout). Once it listens it prints on standard output:\n"
    "  <name> 127.0.0.1:PORT                        one line per gRPC endpoint\n"
    "  http http://127.0.0.1:PORT                   its HTTP side\n"
    "  KOVRA_<NAME>_ENDPOINT=http://127.0.0.1:PORT  one per endpoint, and\n"
    "  KOVRA_ISSUER=http://127.0.0.1:PORT           the settings to export for kovra\n"
    "Agents it creates get an address on 127.0.0.1 that answers every invocation\n"
    "with status 200 and an empty body.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds timeout = std::chrono::minutes(10);
  bool watch_stdin = false;
  std::string log_path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << kAbout;
      return std::cout.flush() ? 0 : 1;
    }
    if (a == "--timeout" && i + 1 < argc) {
      if (!ParseDuration(argv[++i], &timeout) || timeout > std::chrono::hours(24)) return Usage();
    } else if (a == "--stdin") {
      watch_stdin = true;
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else {
      return Usage();
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kovra::fake::Platform platform;
  std::optional<kovra::fake::FakeAgentEndpoint> agents;
  try {
    platform.Start();
    agents.emplace();
    kovra::fake::Workloads(platform).GiveAgentsAddresses(agents->url());
  } catch (const std::exception& e) {
    std::cerr << "kovra-fake: " << e.what() << "\n";
    return 1;
  }
  for (const auto& ep : platform.endpoints()) std::cout << ep << " " << platform.address(ep) << "\n";
  std::cout << "http " << platform.http().url() << "\n";
  for (const auto& ep : platform.endpoints()) {
    std::cout << "KOVRA_" << Upper(ep) << "_ENDPOINT=" << platform.url(ep) << "\n";
  }
  std::cout << "KOVRA_ISSUER=" << platform.http().url() << "\n";
  std::cout.flush();

  auto end = std::chrono::steady_clock::now() + timeout;
  bool stdin_open = watch_stdin;
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    struct pollfd pfd {};
    pfd.fd = STDIN_FILENO;
    pfd.events = POLLIN;
    int r = poll(&pfd, stdin_open ? 1 : 0, 200);
    if (r > 0) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
    }
  }
  platform.Stop();
  if (!log_path.empty()) {
    std::ofstream out(log_path, std::ios::trunc);
    out << platform.log().ToJson() << "\n";
    if (!out) {
      std::cerr << "kovra-fake: cannot write " << log_path << "\n";
      return 1;
    }
  }
  return 0;
}
