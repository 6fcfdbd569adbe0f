/*
 * Turns the end of a remote process into the command's result and into a short text. A signal's
 * API value gets its name from the Signal enum's schema (SIGNAL_TERM gives TERM) and its Linux
 * number from signalNumbers. exitStatus adds that number to 128, as a shell does. A timeout gives
 * 124, and a lost node or a stopped sandbox gives 1. A plain exit keeps its own code when it fits
 * in 0 to 255.
 */
#include "cli/internal/cli/frame/exit_status.h"

#include "cli/internal/cli/frame/enum_text.h"
#include "kovra/sandbox/v1/process_service.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

namespace {

// The enum value's name with SIGNAL_ cut off, so SIGNAL_TERM gives "TERM". A number the schema
// does not name comes back as its decimal text, which no key of signalNumbers matches.
std::string signalName(int signal) { return enumSuffix<sv1::Signal>(signal, "SIGNAL_"); }

}  // namespace

// Linux signal numbers by name. Only these nine names map to a number; any other signal gets 0
// from signalNumber.
const std::map<std::string, int>& signalNumbers() {
  static const std::map<std::string, int> table = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"KILL", 9},  {"USR1", 10},
      {"USR2", 12}, {"TERM", 15}, {"CONT", 18}, {"STOP", 19},
  };
  return table;
}

// An invalid enum value is refused first. A valid one is looked up by name: SIGNAL_KILL gives
// "KILL", which gives 9. A valid value whose name is not in the table gives 0.
int signalNumber(int signal) {
  if (!sv1::Signal_IsValid(signal)) return 0;
  auto it = signalNumbers().find(signalName(signal));
  return it == signalNumbers().end() ? 0 : it->second;
}

// A null exit is no result at all. Every reason other than the four below falls through to the
// exit code.
error exitStatus(const std::string& name, const sv1::ProcessExit* exit) {
  if (exit == nullptr) return nullptr;
  switch (exit->reason()) {
    case sv1::PROCESS_EXIT_REASON_SIGNALED: {
      // A shell's status for a signal is 128 plus its number, so TERM (15) gives 143. A signal
      // without a Linux number gives 1.
      int n = signalNumber(exit->signal());
      return make<exitError>(n > 0 ? 128 + n : 1,
                             newError("The process " + name + " was ended by " + signalName(exit->signal())));
    }
    case sv1::PROCESS_EXIT_REASON_TIMED_OUT:
      // 124 is the status a command ended by a timeout reports.
      return make<exitError>(124, newError("The process " + name + " reached its timeout and was ended"));
    case sv1::PROCESS_EXIT_REASON_LOST:
      return make<exitError>(1, newError("The process " + name + " was lost with its sandbox's node"));
    case sv1::PROCESS_EXIT_REASON_SANDBOX_STOPPED:
      return make<exitError>(1, newError("The process " + name + " ended when its sandbox stopped"));
    default: break;
  }
  int code = exit->code();
  if (code == 0) return nullptr;
  // An exit status holds 0 to 255: a code beyond that would come out as
  // another status, 256 even as success.
  if (code < 0 || code > 255)
    return make<exitError>(1, newError("The process " + name + " exited with code " + std::to_string(code) +
                                       ", which no exit status holds"));
  // The exitError has no inner error, so the process's own status is passed on and nothing extra
  // is printed.
  return make<exitError>(code, nullptr);
}

// The text view's end of a process. Any reason not listed, including none, is shown as its exit
// code.
std::string exitText(const sv1::ProcessExit& exit) {
  switch (exit.reason()) {
    case sv1::PROCESS_EXIT_REASON_SIGNALED: return "signal " + signalName(exit.signal());
    case sv1::PROCESS_EXIT_REASON_TIMED_OUT: return "timed out";
    case sv1::PROCESS_EXIT_REASON_LOST: return "lost";
    case sv1::PROCESS_EXIT_REASON_SANDBOX_STOPPED: return "sandbox stopped";
    default: return "code " + std::to_string(exit.code());
  }
}

}  // namespace kovra::cli
