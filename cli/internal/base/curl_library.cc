/*
 * Opens libcurl with dlopen on first use and binds the functions the HTTP layer calls into a
 * CurlLibrary table. The result, either the table or the reason it failed, is made once under
 * call_once and kept for the life of the process. A failed load therefore gives the same reason on
 * every later call.
 */
#include "cli/internal/base/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace kovra {
namespace {

// An empty why is the only sign that lib is usable.
struct loaded {
  CurlLibrary lib{};
  std::string why;  // empty when loaded
};

// why gets the name of the first missing symbol, and the && chain in open stops there, leaving
// later pointers unbound.
template <class F>
bool bind(void* handle, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (!out) why = std::string("libcurl has no ") + name;
  return out != nullptr;
}

loaded open() {
  loaded l;
  // The soname of libcurl 7 and 8; the build's own headers match it.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    l.why = std::string("cannot load libcurl: ") + (e ? e : "unknown error");
    return l;
  }
  CurlLibrary& c = l.lib;
  std::string& w = l.why;
  bool ok =
      bind(handle, "curl_global_init", c.global_init, w) && bind(handle, "curl_easy_init", c.easy_init, w) &&
      bind(handle, "curl_easy_setopt", c.easy_setopt, w) && bind(handle, "curl_easy_getinfo", c.easy_getinfo, w) &&
      bind(handle, "curl_easy_pause", c.easy_pause, w) && bind(handle, "curl_easy_cleanup", c.easy_cleanup, w) &&
      bind(handle, "curl_easy_strerror", c.easy_strerror, w) && bind(handle, "curl_multi_init", c.multi_init, w) &&
      bind(handle, "curl_multi_add_handle", c.multi_add_handle, w) &&
      bind(handle, "curl_multi_remove_handle", c.multi_remove_handle, w) &&
      bind(handle, "curl_multi_perform", c.multi_perform, w) &&
      bind(handle, "curl_multi_info_read", c.multi_info_read, w) && bind(handle, "curl_multi_poll", c.multi_poll, w) &&
      bind(handle, "curl_multi_wakeup", c.multi_wakeup, w) && bind(handle, "curl_multi_cleanup", c.multi_cleanup, w) &&
      bind(handle, "curl_multi_strerror", c.multi_strerror, w) &&
      bind(handle, "curl_slist_append", c.slist_append, w) && bind(handle, "curl_slist_free_all", c.slist_free_all, w);
  if (!ok) return l;
  // A failed global_init keeps the bound table but marks the whole load as failed.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) l.why = "cannot initialise libcurl";
  return l;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string& why) {
  static std::once_flag once;
  static loaded* l = nullptr;
  // Never freed, so the returned table stays valid until the process ends.
  std::call_once(once, [] { l = new loaded(open()); });
  if (!l->why.empty()) {
    why = l->why;
    return nullptr;
  }
  return &l->lib;
}

}  // namespace kovra
