/*
 * Records each next-page token of one --all loop in a set and refuses a repeated one, so that
 * paging cannot cycle.
 */
#include "cli/internal/cli/frame/paging.h"

#include "cli/internal/base/text.h"

namespace kovra::cli {

error pageTokens::next(const std::string& token) {
  if (token.empty()) return nullptr;
  if (!seen_.insert(token).second)
    return newError("the service gave the page token " + quote(token) +
                    " a second time, so the pages would repeat for ever; stopping");
  return nullptr;
}

}  // namespace kovra::cli
