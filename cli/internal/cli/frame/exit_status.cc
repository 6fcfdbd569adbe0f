#include "cli/internal/cli/frame/exit_status.h"

namespace kovra::cli {

const std::map<std::string, int>& signalNumbers() {
  static const std::map<std::string, int> table = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"KILL", 9},  {"USR1", 10},
      {"USR2", 12}, {"TERM", 15}, {"CONT", 18}, {"STOP", 19},
  };
  return table;
}

}  // namespace kovra::cli
