// What the client's HTTP calls share: escaping of path segments and query
// values, the credential header of one attempt, the refusal to send a
// credential over plain http off this computer, and the retry loop that
// repeats an attempt only after an UNAVAILABLE APIError.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"

namespace kovra::client {

class Client;

// Query values in the order given; encodeQuery sorts them by key.
using Query = std::vector<std::pair<std::string, std::string>>;

// One URL path segment: letters, digits, "-._~" and "$&+=:@" stay, every
// other byte is written %XX (so "," and ";", which may carry meaning inside
// a segment, are escaped too).
std::string escapePathSegment(std::string_view s);

// A path whose "/"-separated segments are escaped one by one; the "/"
// separators stay.
std::string escapePath(std::string_view path);

// The query in the usual form: key=value pairs sorted by key (stable), joined
// by "&", blanks as "+" and other reserved bytes as %XX.
std::string encodeQuery(Query query);

// The end of an address with every trailing "/" removed.
std::string_view trimTrailingSlashes(std::string_view address);

// The address with path ("/name...") added at the end of its path (trailing
// slashes dropped first), before its query, which is kept; a fragment never
// reaches a server and is dropped.
std::string appendToPath(std::string_view address, std::string_view path);

// The "authorization" value of the client's credential for one attempt, or
// empty when the credential gives none. A failing token source is returned
// as FromError of it.
error authorizationOf(const Client& c, const ContextPtr& ctx, std::string& out);

// Refuses to send a credential (a non-empty value) to a plain http address
// on a host other than this computer. refusal gives the sentence for the
// host.
error checkCredentialTransport(const std::string& url, const std::string& credential,
                               const std::function<std::string(const std::string& host)>& refusal);

// Runs attempt(n) for n = 0, 1, ...: success ends it; a failure that is no
// APIError, an APIError other than UNAVAILABLE, or any failure once the
// client's retries are spent is returned as it is; otherwise the policy's
// delay is waited under ctx (a cut-short wait returns the last failure).
error retryHTTP(const Client& c, const ContextPtr& ctx, const std::function<error(int n)>& attempt);

}  // namespace kovra::client
