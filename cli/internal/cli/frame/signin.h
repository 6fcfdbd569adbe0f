// The sign-in side of the command layer: the device sign-in that stores a
// profile's tokens, the token of every API call (renewed under the
// credentials lock when it is about to expire), the revocation of a stored
// sign-in, the rows and record that show one, and the browser opener.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/internal/base/context.h"
#include "cli/internal/base/errors.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/config/store.h"

namespace kovra::signin {
struct Tokens;
}

namespace kovra::cli {

// Starts the system's opener of web addresses with the address as its one
// argument (no shell), without waiting for it; a task reaps the child. Only
// absolute http and https addresses are opened.
error openBrowser(const std::string& url);

// The Now hook, else the system clock.
TimePoint now(const App& app);

// An --organization value as "organizations/<id>" (empty stays empty); a bad
// value is the usage error "--organization takes an organization id or
// organizations/<id>, not %q".
error normalizeOrganization(const std::string& value, std::string& out);

// Whether the access token can still be used: not empty, and more than 60 s
// before its expiry (an unknown expiry is never fresh).
bool fresh(const App& app, const config::StoredSignIn& s);

// Stores a token endpoint's answer into a sign-in: the access token, the
// refresh token when the answer has one, and the expiry from "expires_in",
// else from the access token's "exp" claim, else unknown.
void applyTokens(config::StoredSignIn& s, TimePoint now, const signin::Tokens& tokens);

// The access token of a profile's sign-in in the configuration directory dir,
// renewed under the credentials lock when it is not fresh. A process that
// waited for the lock uses the token another one renewed meanwhile.
error signInToken(App& app, const ContextPtr& ctx, const std::string& dir, const std::string& profile,
                  std::string& token);

// Revokes a sign-in's refresh token, then its access token, within 10 s,
// best effort; a failed refresh-token revocation prints a note. True when the
// refresh token was revoked or there was none; false, without any request,
// when the sign-in has no revocation endpoint.
bool revokeSignIn(App& app, const config::StoredSignIn& s);

// Under the credentials lock: reads config.yaml and credentials.yaml again,
// adds the profile to config.yaml when it is missing, lets change set the
// profile's credential, and writes credentials.yaml.
error storeCredential(App& app, const config::Store& store, const std::string& profile,
                      const std::function<void(config::StoredCredential&)>& change);

// The device sign-in of the profile the settings name, for an organization
// given with --organization (may be empty); opens the page unless noBrowser.
error signInWithDevice(App& app, const std::string& organizationFlag, bool noBrowser);

// The record and the rows that show a sign-in; organizationSource "" or
// "unset" shows the organization as unset.
nlohmann::ordered_json signInStatus(const std::string& profile, const config::StoredSignIn& s,
                                    const std::string& source, const std::string& organization,
                                    const std::string& organizationSource);
std::vector<row> signInRows(const std::string& profile, const config::StoredSignIn& s, const std::string& source,
                            const std::string& organization, const std::string& organizationSource);

}  // namespace kovra::cli
