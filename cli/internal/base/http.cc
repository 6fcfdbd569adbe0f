/*
 * Sends HTTP requests through the lazily opened libcurl, with one easy handle in its own multi
 * handle for each request. send checks the request, then a CurlTransfer sets the handle up and
 * drives it until the status and headers are in, and the transfer then becomes the response body,
 * which read drives further on demand. libcurl's callbacks fill the transfer's header fields and a
 * bounded body buffer. The context is checked between steps and through the progress callback, and
 * a context callback cuts the network wait short.
 */
#include "cli/internal/base/http.h"

#include <fmt/format.h>
#include "cli/internal/base/curl_library.h"
#include "cli/internal/base/url.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

namespace kovra {
namespace {

// At most this much of a body waits in memory for its reader; beyond it the
// transfer pauses until the reader has taken what is there.
constexpr size_t kMaxBuffered = 64 * 1024;

// Longest single wait for the network, so that a context's deadline (which
// fires no callback) is noticed in time.
constexpr int kMaxPollMs = 1000;

// The opened libcurl; only called once a send has opened it.
const CurlLibrary& curl() {
  // The outcome is kept from the first call, so this gives the same table send already got.
  std::string why;
  return *curlLibrary(why);
}

// Header names compare without regard to case, by lowering both sides.
bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminator when c is '\0', hence the extra test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool validToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool validFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Post": the method as the error texts write it.
std::string methodWord(std::string_view method) {
  std::string w = lower(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Waking a transfer's network wait from the context's callback, which may run
// on another thread and after the transfer is gone.
struct Waker {
  // multi is null once the transfer has closed, so a late wake does nothing. The mutex keeps close
  // from freeing the multi handle during a wakeup.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl().multi_wakeup(multi);
  }
};

class CurlTransfer final : public HttpBody {
 public:
  explicit CurlTransfer(ContextPtr ctx) : ctx_(std::move(ctx)), waker_(std::make_shared<Waker>()) {}
  ~CurlTransfer() override { close(); }

  // Sets the request up; an error here means it could not be made.
  error start(const HttpRequest& request, const HttpClientOptions& options, const ProxySettings& proxies);
  // Runs the exchange until the status and headers are in.
  error awaitHeaders(HttpResponse& out);

  size_t read(char* buf, size_t n, error& err) override;
  void close() override;

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Drives the transfer until ready() holds or it has finished.
  error pump(const std::function<bool()>& ready);
  // Why a finished transfer failed.
  error failure();

  ContextPtr ctx_;
  std::shared_ptr<Waker> waker_;
  // 0 means that no context callback is registered.
  int callbackId_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::string requestBody_;
  // libcurl writes its detailed message here, and failure prefers it to the generic text for the
  // code.
  char errorText_[CURL_ERROR_SIZE] = {};
  bool closed_ = false;

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool headersDone_ = false;

  // Body bytes received but not yet read start at pos_.
  std::string buffer_;
  size_t pos_ = 0;
  // Set when onWrite refused a chunk. libcurl holds that chunk until easy_pause resumes the
  // transfer.
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

error CurlTransfer::start(const HttpRequest& request, const HttpClientOptions& options, const ProxySettings& proxies) {
  easy_ = curl().easy_init();
  multi_ = curl().multi_init();
  if (!easy_ || !multi_) return newError("cannot set up an HTTP transfer");

  curl().easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx comes back as the response.
  curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl().easy_setopt(easy_, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // errorText_ is a member freed only with the transfer, so it outlives the handle that writes to
  // it.
  curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);

  // The proxy as the program read it: libcurl gets its address and its
  // credential apart, never the user's text, and reads no variable itself.
  const ProxyServer* proxy = proxies.proxyFor(request.url);
  // An empty proxy turns proxying off, and NOPROXY "*" without a proxy keeps every host direct.
  curl().easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->address.c_str() : "");
  curl().easy_setopt(easy_, CURLOPT_NOPROXY, proxy ? "" : "*");
  if (proxy && proxy->hasCredential) {
    curl().easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl().easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    curl().easy_setopt(easy_, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  // The proxy's CONNECT reply headers never reach onHeader, so they cannot mix with the server's
  // fields.
  curl().easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Rounded up: 1.5 ms becomes 2 ms and 1 ns becomes 1 ms, never 0, which libcurl takes as no
  // timeout.
  if (options.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();
    curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  const std::string& method = request.method;
  if (method == "GET") {
    curl().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl().easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods send their own name on POST's mechanics. POST always gets a body, even an
    // empty one, and other methods get one only when the request has one.
    if (method != "POST") curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      // The body is copied into the transfer because POSTFIELDS keeps a pointer to the data, not a
      // copy.
      requestBody_ = request.body;
      curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
      curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, requestBody_.data());
    }
  }

  // Only the request's own fields: curl's default Accept, its form
  // Content-Type and its Expect are left out unless the request names them.
  auto append = [this](const std::string& line) { headerList_ = curl().slist_append(headerList_, line.c_str()); };
  for (const auto& [name, value] : request.headers.fields()) {
    // A field with an empty value is written "Name;", which libcurl sends as an empty field, since
    // "Name:" would instead remove it.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    // A bare "Name:" tells libcurl to leave out its own field of that name.
    if (!request.headers.has(name)) append(std::string(name) + ":");
  }
  curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
  curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl().easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
  curl().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // libcurl calls onProgress only with NOPROGRESS off, and onProgress is what aborts a running
  // transfer once the context ends.
  curl().easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);

  if (curl().multi_add_handle(multi_, easy_) != CURLM_OK) return newError("cannot start an HTTP transfer");
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    // Published only after the easy handle is in the multi handle, and under the lock that wake
    // takes.
    waker_->multi = multi_;
  }
  std::weak_ptr<Waker> weak = waker_;
  // The callback holds the waker weakly, so a context that outlives the transfer finds nothing to
  // wake. If the context has already ended, the wake runs at once and the id is 0, so close
  // removes nothing.
  callbackId_ = ctx_->onDone([weak] {
    if (auto w = weak.lock()) w->wake();
  });
  return nullptr;
}

// libcurl calls this once for each header line, line ending included. Example: "HTTP/1.1 204 No
// Content" gives status 204, and reading digits stops at the first character that is not a digit.
size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (1xx) is followed by the real one.
    t->fields_.clear();
    t->headersDone_ = false;
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status_ = t->status_ * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    // The blank line after a 1xx section leaves headersDone_ false, so only the real response's
    // blank line ends the wait.
    if (t->status_ >= 200) t->headersDone_ = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field.
    if (!t->fields_.empty()) t->fields_.back().second += " " + std::string(trimSpace(line));
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Lines without a colon are dropped.
      t->fields_.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
  }
  // Returning n accepts the line, because any other count makes libcurl fail the transfer.
  return n;
}

// Once the reader has drained the buffer, it is reset. With kMaxBuffered or more bytes unread, the
// chunk is refused with a pause and delivered again after easy_pause. Below that, the whole chunk
// is taken, so the buffer can exceed the limit by up to one chunk.
size_t CurlTransfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  if (t->pos_ == t->buffer_.size()) {
    t->buffer_.clear();
    t->pos_ = 0;
  }
  if (t->buffer_.size() - t->pos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, n);
  return n;
}

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<CurlTransfer*>(self);
  // A non-zero return aborts the transfer, and failure then reports the context's error rather
  // than libcurl's.
  return t->ctx_->err() ? 1 : 0;
}

// Each turn checks the context, lets libcurl do the work it can without blocking, collects any
// finish message, then waits for network activity, a context wake or the poll limit.
error CurlTransfer::pump(const std::function<bool()>& ready) {
  while (!ready() && !finished_) {
    if (auto e = ctx_->err()) return e;
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi_, &running);
    if (mc != CURLM_OK) return newError(curl().multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || finished_) break;
    int waitMs = kMaxPollMs;
    if (auto deadline = ctx_->deadline()) {
      auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      // Example: a deadline 250 ms away waits 250 ms. A deadline already passed gives 0, a poll
      // that does not wait, and the next turn's err() reports the deadline.
      waitMs = static_cast<int>(std::clamp<long long>(leftMs, 0, kMaxPollMs));
    }
    mc = curl().multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) return newError(curl().multi_strerror(mc));
  }
  return nullptr;
}

error CurlTransfer::failure() {
  // The context's error comes first, since an abort from onProgress leaves only a generic libcurl
  // code.
  if (auto e = ctx_->err()) return e;
  if (errorText_[0] != '\0') return newError(errorText_);
  return newError(curl().easy_strerror(result_));
}

error CurlTransfer::awaitHeaders(HttpResponse& out) {
  if (auto e = pump([this] { return headersDone_; })) return e;
  // The transfer finished before a header section ending with a status of 200 or more arrived.
  if (!headersDone_) {
    if (result_ != CURLE_OK) return failure();
    // An answer without a header section still has a status.
    long code = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
  }
  out.status = status_;
  for (auto& [name, value] : fields_) out.headers.add(name, value);
  return nullptr;
}

// Returns 0 at the end of the body or on error, and sets err only on error. When the buffer is
// drained, it resumes a paused transfer and pumps until bytes arrive or the transfer finishes,
// where a finish with CURLE_OK is a clean end.
size_t CurlTransfer::read(char* buf, size_t n, error& err) {
  if (closed_ || n == 0) return 0;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
    if (paused_) {
      paused_ = false;
      curl().easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (auto e = pump([this] { return pos_ < buffer_.size(); })) {
      err = e;
      return 0;
    }
    if (pos_ == buffer_.size()) {
      if (result_ != CURLE_OK) err = failure();
      return 0;
    }
  }
  // Example: with 100 bytes buffered and n 30, it copies 30 and pos_ becomes 30.
  size_t take = std::min(n, buffer_.size() - pos_);
  std::memcpy(buf, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

// The waker is cleared first under its lock, so a context callback cannot wake a multi handle that
// is being freed. The easy handle leaves the multi handle before either is cleaned up. Repeated
// calls and the destructor do nothing more.
void CurlTransfer::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->multi = nullptr;
  }
  if (callbackId_) ctx_->removeCallback(callbackId_);
  if (multi_ && easy_) curl().multi_remove_handle(multi_, easy_);
  if (easy_) curl().easy_cleanup(easy_);
  if (multi_) curl().multi_cleanup(multi_);
  if (headerList_) curl().slist_free_all(headerList_);
  easy_ = nullptr;
  multi_ = nullptr;
  headerList_ = nullptr;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

// Checks that the request can be sent at all; the cause of a refusal.
error checkRequest(const HttpRequest& request) {
  // This runs before libcurl is loaded, so a malformed request is refused even where libcurl is
  // missing.
  if (!validToken(request.method)) return newError("invalid method " + quote(request.method));
  // Spaces and tabs are refused as well as CR, LF and NUL.
  if (!validFieldValue(request.url) || request.url.find_first_of(" \t") != std::string::npos) {
    return newError("the address holds white space or control characters");
  }
  UrlParts parts;
  if (!splitUrl(request.url, parts)) return newError("the address is not an absolute URL with a host");
  if (parts.scheme != "http" && parts.scheme != "https") {
    return newError("unsupported protocol scheme " + quote(parts.scheme));
  }
  for (const auto& [name, value] : request.headers.fields()) {
    if (!validToken(name)) return newError("invalid header field name " + quote(name));
    if (!validFieldValue(value)) return newError("invalid header field value for " + quote(name));
  }
  return nullptr;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

  // Failures before the exchange starts are marked as bad requests (true), and only a failure
  // while awaiting headers is marked false. out is left untouched on any error. On success, the
  // transfer becomes the response body, and closing or destroying that body frees the handles.
  error send(const ContextPtr& ctx, const HttpRequest& request, HttpResponse& out) override {
    if (auto e = checkRequest(request)) return make<HttpError>(true, request.method, request.url, e);
    std::string why;
    if (!curlLibrary(why)) return make<HttpError>(true, request.method, request.url, newError(why));
    // Proxy settings from the options win over the process-wide ones, and the chosen settings are
    // checked before any transfer is set up.
    const ProxySettings& proxies = options_.proxies ? *options_.proxies : processProxySettings();
    if (auto e = proxies.check()) return make<HttpError>(true, request.method, request.url, e);
    auto transfer = std::make_unique<CurlTransfer>(ctx);
    if (auto e = transfer->start(request, options_, proxies)) {
      return make<HttpError>(true, request.method, request.url, e);
    }
    HttpResponse response;
    if (auto e = transfer->awaitHeaders(response)) {
      return make<HttpError>(false, request.method, request.url, e);
    }
    response.body = std::move(transfer);
    out = std::move(response);
    return nullptr;
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

void HttpHeaders::set(const std::string& name, std::string value) {
  // Every field with the name, in any case, is removed, then one field is appended, so the field
  // moves to the end.
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  fields_.emplace_back(name, std::move(value));
}

// Gives the first match, so an absent field and an empty one both give "".
std::string HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// Appends to out until out holds limit bytes in all. Example: with out at 10 bytes and limit 15,
// at most 5 are read. The body is closed whether the limit, the end or an error stopped the loop,
// so any bytes past the limit are dropped. A response without a body gives success.
error readBody(HttpResponse& response, std::string& out, size_t limit) {
  if (!response.body) return nullptr;
  error err;
  char buf[16384];
  while (out.size() < limit) {
    size_t n = response.body->read(buf, std::min(sizeof buf, limit - out.size()), err);
    if (err || n == 0) break;
    out.append(buf, n);
  }
  response.body->close();
  return err;
}

HttpError::HttpError(bool badRequest, std::string method, std::string url, error cause)
    : badRequest_(badRequest), method_(std::move(method)), url_(std::move(url)), cause_(std::move(cause)) {}

std::string HttpError::message() const {
  std::string shown = url_.substr(0, url_.find_first_of("?#"));
  return fmt::format("{} {}: {}", methodWord(method_), quote(hidePassword(shown)),
                     cause_ ? hidePasswords(cause_->message()) : "failed");
}

error HttpError::causeOf(const error& e) {
  // Looks only at the outermost record, not down the chain, and any other error comes back
  // unchanged.
  if (auto* h = dynamic_cast<const HttpError*>(e.get())) return h->unwrap();
  return e;
}

std::shared_ptr<HttpClient> newHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace kovra
