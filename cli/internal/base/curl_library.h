// libcurl, opened when the first HTTP call is made instead of at start-up:
// most commands make no HTTP call, and loading libcurl with the libraries it
// needs (TLS, HTTP/2, IDN, LDAP, Kerberos, ...) is most of the dynamic
// loader's work at start. Only the HTTP layer (http.cc) uses it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kovra {

// The libcurl functions the HTTP layer calls.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_pause)(CURL* curl, int bitmask);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The library, opened and initialised once (thread-safe); null when it
// cannot be opened, with the reason in why.
const CurlLibrary* curlLibrary(std::string& why);

}  // namespace kovra
