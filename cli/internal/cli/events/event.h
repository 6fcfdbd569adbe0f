// The `event` command group: the project's events, listed with a filter made
// from the flags or read one by one with their data.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/parsers.h"

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

struct eventListOptions {
  listOptions list;
  std::string eventType;
  std::string since;
  std::string until;
};

std::unique_ptr<command::Command> eventCommand(App& app);
std::unique_ptr<command::Command> eventListCommand(App& app);
std::unique_ptr<command::Command> eventGetCommand(App& app);

// The list's filter: the type, the time bounds and the user's own filter as
// written, joined with AND; or the usage error of a bad time.
error eventFilter(const eventListOptions& o, TimePoint now, std::string& out);

error eventList(App& app, const eventListOptions& o);
error eventGet(App& app, const std::string& event);

}  // namespace kovra::cli
