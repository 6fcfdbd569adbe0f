/*
 * Builds the `event` command group. `list` turns its flags into a filter, sends one ListEvents
 * request per page and hands the gathered answer to writeEventList. `get` resolves one event's
 * name, asks GetEvent and hands the event to writeEvent. The filter is built before any client
 * exists, so a bad --since or --until fails without connecting. The command builders share one
 * options struct between the flags, which fill it while parsing, and the run closure, which reads
 * it afterwards.
 */
#include "cli/internal/cli/events/event.h"

#include <grpcpp/channel.h>

#include <functional>
#include <memory>

#include "cli/internal/cli/events/events_output.h"
#include "cli/internal/cli/events/logs.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/args.h"
#include "cli/internal/cli/frame/client_for.h"
#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/frame/paging.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/cli/frame/proto_json.h"
#include "cli/internal/cli/frame/resource_ops.h"
#include "cli/internal/cli/frame/resource_output.h"
#include "cli/internal/cli/frame/signin.h"
#include "cli/internal/client/call.h"
#include "cli/internal/client/operations.h"
#include "cli/internal/client/request_id.h"
#include "cli/internal/command/command.h"
#include "kovra/events/v1/event_service.grpc.pb.h"

namespace kovra::cli {

namespace ev1 = kovra::events::v1;

// Clauses go in a fixed order: type, lower time bound, upper time bound, then the user's --filter
// as written. For example, --type workloads.run.failed with --since 2h gives `type =
// "workloads.run.failed" AND event_time >= "<now minus 2h>Z"`. With no flags the filter is "". On
// a bad time, out is left as it was.
error eventFilter(const eventListOptions& o, TimePoint now, std::string& out) {
  std::vector<std::string> clauses;
  if (!o.eventType.empty()) clauses.push_back("type = " + filterQuote(o.eventType));
  if (!o.since.empty()) {
    instant t;
    if (error err = pointInTime("since", o.since, now, t)) return err;
    clauses.push_back("event_time >= " + filterQuote(filterTime(t)));
  }
  if (!o.until.empty()) {
    instant t;
    if (error err = pointInTime("until", o.until, now, t)) return err;
    clauses.push_back("event_time <= " + filterQuote(filterTime(t)));
  }
  if (!o.list.filter.empty()) clauses.push_back(o.list.filter);
  out.clear();
  // Only the first clause goes in without " AND ", because out is still empty when it is appended.
  for (const auto& c : clauses) out += (out.empty() ? "" : " AND ") + c;
  return nullptr;
}

error eventList(App& app, const eventListOptions& o) {
  std::string filter;
  // The clock is read once, so --since and --until are both measured from the same moment.
  if (error err = eventFilter(o, now(app), filter)) return err;
  std::unique_ptr<client::Client> c;
  if (error err = eventsClient(app, c)) return err;
  clientCloser closer{c};
  ev1::ListEventsResponse all;
  // pageThrough calls this closure with each page token, starting from --page-token and, with
  // --all, going on to later pages, and fills all from them. Each request repeats the same filter,
  // order and page size, so every page answers the same query. The closure holds c by reference,
  // and c lives until eventList returns.
  std::function<error(const std::string&, ev1::ListEventsResponse&)> fetch = [&](const std::string& token,
                                                                                 ev1::ListEventsResponse& page) {
    ev1::ListEventsRequest req;
    req.set_parent(c->Project);
    req.set_page_size(o.list.pageSize);
    req.set_page_token(token);
    req.set_filter(filter);
    req.set_order_by(o.list.orderBy);
    return client::call(*c, app.ctx, &ev1::EventService::Stub::ListEvents, req, &page);
  };
  if (error err = pageThrough(o.list.pageToken, o.list.all, fetch, all)) return err;
  return writeEventList(app, all);
}

error eventGet(App& app, const std::string& event) {
  std::unique_ptr<client::Client> c;
  if (error err = eventsClient(app, c)) return err;
  clientCloser closer{c};
  ev1::GetEventRequest req;
  // nameUnder resolves the argument, an id or a full name, into the request's name under the
  // "events" collection. Its error ends the command before any call is made.
  if (error err = nameUnder(app, c, "events", event, *req.mutable_name())) return err;
  ev1::Event answer;
  if (error err = client::call(*c, app.ctx, &ev1::EventService::Stub::GetEvent, req, &answer)) return err;
  return writeEvent(app, answer);
}

std::unique_ptr<command::Command> eventListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("list", "List the project's events of the last 30 days, newest first");
  cmd->description =
      "List the project's events of the last 30 days, newest first. --type keeps the\n"
      "events of one type, such as workloads.run.failed; --since and --until take a\n"
      "duration back from now (30m, 2h, 7d) or an RFC 3339 time. --filter is sent as\n"
      "written, joined to those with AND: it takes type, subject and source (= and !=,\n"
      "a quoted value; subject and source are canonical names) and event_time (every\n"
      "comparison, a quoted RFC 3339 time).";
  cmd->example =
      "  kovra event list --type workloads.run.failed --since 24h\n"
      "  kovra event list --filter 'subject = \"tenants/t1/organizations/acme/projects/etl/jobs/nightly\"'";
  // The options live in a shared_ptr because the run closure must keep them alive after this
  // builder returns. The flags registered below write straight into its fields.
  auto o = std::make_shared<eventListOptions>();
  auto& f = cmd->flags();
  addListFlags(*cmd, o->list, false);
  // addListFlags has already registered --filter, so only its help text is replaced here to
  // describe the fields that events take.
  f.lookup("filter")->usage =
      "a filter over type, subject, source and event_time, for example 'type = \"workloads.run.failed\"'";
  f.String(&o->list.orderBy, "order-by", 0, "",
           "event_time (oldest first) or event_time desc (the default, newest first)");
  f.String(&o->eventType, "type", 0, "", "only the events of this type, such as workloads.run.failed");
  f.String(&o->since, "since", 0, "",
           "only the events since then: a duration back from now (30m, 2h, 7d) or an RFC 3339 time");
  f.String(&o->until, "until", 0, "", "only the events until then: a duration back from now or an RFC 3339 time");
  // app is captured by reference, so it must outlive the command.
  cmd->run = [&app, o](command::Command&, const std::vector<std::string>&) { return eventList(app, *o); };
  return cmd;
}

std::unique_ptr<command::Command> eventGetCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("get <event>", "Show an event with its data, by its id or its name");
  cmd->description =
      "Show an event, by its id (evt- and 20 characters) or its name. Its data is the\n"
      "resource the event is about as it was at that moment (a run for\n"
      "workloads.run.*), in proto JSON. An event older than 30 days is not found.";
  // exactArgs(1) is what makes args[0] safe to read in run.
  cmd->args = exactArgs(1);
  cmd->run = [&app](command::Command&, const std::vector<std::string>& args) { return eventGet(app, args[0]); };
  return cmd;
}

std::unique_ptr<command::Command> eventCommand(App& app) {
  auto group = std::make_unique<command::Command>(
      "event", "List and read the project's events: state changes the platform made, kept 30 days");
  group->add(eventListCommand(app));
  group->add(eventGetCommand(app));
  refuseUnknownWords(*group);
  return group;
}

}  // namespace kovra::cli
