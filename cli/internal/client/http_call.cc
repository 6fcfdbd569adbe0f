/*
 * Escapes URL paths and query strings with one shared unreserved test and one %XX writer, and
 * composes request addresses. escapePath splits on "/" and escapes each piece with
 * escapePathSegment, while encodeQuery sorts the pairs and escapes keys and values with the query
 * rules. In the calls shown here, authorizationOf runs before checkCredentialTransport, and both
 * run inside the attempt that retryHTTP repeats, so the credential is fetched and checked again on
 * every retry.
 */
#include "cli/internal/client/http_call.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "cli/internal/base/proxy.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/status.h"
#include "cli/internal/base/url.h"

namespace kovra::client {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The byte is taken unsigned so that a high byte such as 0xC3 yields "%C3" and each nibble indexes
// kHex within range, giving upper-case digits.
void appendEscaped(std::string& out, char c) {
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

std::string escapeQueryText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The '\0' test is needed because strchr also matches the string's terminating NUL, which
    // would otherwise let a NUL byte through unescaped.
    if (unreserved(c) || (c != '\0' && std::strchr("$&+=:@", c) != nullptr)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    // Example: "a b/c/" gives the segments "a b" and "c" and a final empty one, so the result is
    // "a%20b/c/"; an empty path gives "".
    size_t slash = path.find('/', start);
    out +=
        escapePathSegment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string encodeQuery(Query query) {
  // Sorting the by-value copy leaves the caller's vector as it was; the stable sort keeps repeated
  // keys in their given order, so b=1, a=2, b=3 encodes as "a=2&b=1&b=3".
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += escapeQueryText(key) + "=" + escapeQueryText(value);
  }
  return out;
}

std::string_view trimTrailingSlashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}

std::string appendToPath(std::string_view address, std::string_view path) {
  address = address.substr(0, address.find('#'));
  std::string_view query;
  if (size_t q = address.find('?'); q != std::string_view::npos) {
    query = address.substr(q);
    address = address.substr(0, q);
  }
  std::string url(trimTrailingSlashes(address));
  url += path;
  url += query;
  return url;
}

error authorizationOf(const Client& c, const ContextPtr& ctx, std::string& out) {
  out.clear();
  std::map<std::string, std::string> metadata;
  if (error err = c.credential().GetRequestMetadata(ctx, metadata)) return FromError(err);
  if (auto it = metadata.find("authorization"); it != metadata.end()) out = it->second;
  return nullptr;
}

error checkCredentialTransport(const std::string& url, const std::string& credential,
                               const std::function<std::string(const std::string& host)>& refusal) {
  if (credential.empty()) return nullptr;
  URL u;
  // An address that does not parse is refused by the request itself.
  if (!parseURL(url, u) || u.scheme != "http") return nullptr;
  if (isLoopbackHost(u.hostname)) return nullptr;
  return newError(refusal(u.hostname));
}

error retryHTTP(const Client& c, const ContextPtr& ctx, const std::function<error(int n)>& attempt) {
  const RetryPolicy& policy = c.retryPolicy();
  for (int n = 0;; n++) {
    error err = attempt(n);
    if (!err) return nullptr;
    auto* a = dynamic_cast<const APIError*>(err.get());
    // With MaxRetries 2 the attempts run for n = 0, 1 and 2, three in all; MaxRetries 0 allows a
    // single attempt.
    if (a == nullptr || a->Code != codes::UNAVAILABLE || n >= policy.MaxRetries) return err;
    if (policy.wait(ctx, policy.delay(n, *a))) return err;
  }
}

}  // namespace kovra::client
