// The model gateway's command group: the gateway's model list, generation
// records and spend analytics here, with their records, constructors and run
// functions; policies and guardrails (model_gateway.h), credential bindings
// (model_credentials.h) and the catalog (model_catalog.h) beside it, each
// built on this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/errors.h"

namespace kovra::command {
class Command;
}  // namespace kovra::command

namespace kovra::cli {

struct App;

std::unique_ptr<command::Command> modelCommand(App& app);

// model list: no flags and no arguments.
struct modelListOptions {};
std::unique_ptr<command::Command> modelListCommand(App& app);
error modelList(App& app, const modelListOptions& o);

// model generations list and get
struct modelGenerationsListOptions {
  std::string organization;
  std::string startTime;
  std::string endTime;
  int64_t limit = 0;
  bool includeBody = false;
};
// name: the generation argument.
struct modelGenerationsGetOptions {
  std::string name;
  bool includeBody = false;
};
std::unique_ptr<command::Command> modelGenerationsCommand(App& app);
std::unique_ptr<command::Command> modelGenerationsListCommand(App& app);
std::unique_ptr<command::Command> modelGenerationsGetCommand(App& app);
error modelGenerationsList(App& app, const modelGenerationsListOptions& o);
error modelGenerationsGet(App& app, const modelGenerationsGetOptions& o);

// model spend
struct modelSpendOptions {
  std::string metric = "spend";
  std::string organization;
  bool allProjects = false;
  std::string billingAccount;
  std::string startTime;
  std::string endTime;
  std::string granularity;
  std::vector<std::string> groupBy;
  int32_t pageSize = 0;
  std::string pageToken;
};
std::unique_ptr<command::Command> modelSpendCommand(App& app);
error modelSpend(App& app, const modelSpendOptions& o);

}  // namespace kovra::cli
