// Paging through a list with --all: the loop every list command runs, and the
// guard that ends it when the service gives a page token it gave before in
// the same loop (the pages would repeat for ever).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::cli {

// The page tokens one --all loop has been given.
class pageTokens {
 public:
  // Records the next-page token of the page just read: an error when the
  // service gave it already in this loop. An empty token ends the loop and is
  // never an error.
  error next(const std::string& token);

 private:
  std::set<std::string> seen_;
};

// Reads the page at token and, when all, every page after it, merging them
// into out; out's next-page token is the last page's. fetch(token, page) makes
// one call. Response is a list answer with repeated items and next_page_token.
template <class Response>
error pageThrough(const std::string& token, bool all, const std::function<error(const std::string&, Response&)>& fetch,
                  Response& out) {
  std::string next = token;
  pageTokens tokens;
  if (!token.empty()) (void)tokens.next(token);
  for (;;) {
    Response page;
    if (error err = fetch(next, page)) return err;
    std::string pageToken = page.next_page_token();
    out.MergeFrom(page);
    out.set_next_page_token(pageToken);
    if (!all || pageToken.empty()) return nullptr;
    if (error err = tokens.next(pageToken)) return err;
    next = pageToken;
  }
}

}  // namespace kovra::cli
