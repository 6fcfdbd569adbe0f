// Opening the API client of a command: the settings of the run, the
// credential (API key or sign-in), the endpoint and organization of one API
// family; and the resource names that a command's arguments stand for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/client/client.h"

namespace kovra::cli {

// The client of one API family ("sandbox", "workloads", "models",
// "observability" or "events"), recording its organization in app for error
// hints. The caller closes it.
error clientFor(App& app, const std::string& api, std::unique_ptr<client::Client>& out);
// The same with further channel settings (bulkDialOptions).
error clientFor(App& app, const std::string& api, std::unique_ptr<client::Client>& out,
                const std::vector<client::ChannelArg>& dial);

// The channel settings of a client that moves bulk data (file reads, and
// streams of output: a process's output, an attach, a run's or an
// invocation's output): a fixed 8 MiB window per stream instead of one that
// grows with the measured bandwidth, so that what the connection holds for a
// reader that writes slower than the network stays bounded (the same for
// 100 MiB as for 1 GiB), while a link with 100 ms of round trip still
// carries 80 MiB/s.
std::vector<client::ChannelArg> bulkDialOptions();

// clientFor with "sandbox", "models" and "events".
error sandboxClient(App& app, std::unique_ptr<client::Client>& out);
error modelsClient(App& app, std::unique_ptr<client::Client>& out);
error eventsClient(App& app, std::unique_ptr<client::Client>& out);

// A workloads client that also knows the identity service's address.
error consentClient(App& app, std::unique_ptr<client::Client>& out);

// The name of value in collection under the client's project path. On
// failure the client is closed and released, and the cause becomes a
// sentence (first letter raised, period added) that is no usage error.
error nameUnder(App& app, std::unique_ptr<client::Client>& c, const std::string& collection, const std::string& value,
                std::string& out);

// The sandbox client and the name of value in collection.
error clientAndName(App& app, const std::string& value, const std::string& collection,
                    std::unique_ptr<client::Client>& c, std::string& out);
// The same with further channel settings (bulkDialOptions).
error clientAndName(App& app, const std::string& value, const std::string& collection,
                    std::unique_ptr<client::Client>& c, std::string& out, const std::vector<client::ChannelArg>& dial);

}  // namespace kovra::cli
