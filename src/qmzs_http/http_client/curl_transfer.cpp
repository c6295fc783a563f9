// The only file that includes libcurl. A request read whole runs hop by hop (the
// request, then each redirect it is sent on to), every hop on an easy handle of its
// own, so that each hop's TLS legs get the choice of their own host. The blocking
// flavour performs a hop on the calling thread; the asynchronous one hands it to the
// multi handle of the caller's runtime (CurlRuntime below), whose sockets and timer
// are the runtime's own. A streamed body lets libcurl follow the (https-only)
// redirects itself.
// Checked by our own calls below: the type-checking macros would rename them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
// Plain functions again, so that they can be named and reached through the table below.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/port/socket/socket.h"
#include "libs/port/trust_store/trust_store.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "libs/qmz_common/src/tls/tls_config.h"
#include "src/common/redact_url.h"
#include "src/qmzs_http/http_client/http_client.h"

namespace libvantorel::qmzs_http {
namespace {
// libcurl is loaded on the first request, not linked: its dependency tree (GnuTLS,
// Kerberos, LDAP, SSH, ...) would otherwise sit in the idle daemon's memory. Without
// the library every handle fails to be made ("cannot make a libcurl handle"); nothing
// else is called without a handle. Never unloaded.
namespace lib {

#define VANTOREL_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_getinfo) \
  X(curl_easy_init) \
  X(curl_easy_pause) \
  X(curl_easy_perform) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_free) \
  X(curl_global_init) \
  X(curl_multi_add_handle) \
  X(curl_multi_cleanup) \
  X(curl_multi_info_read) \
  X(curl_multi_init) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_remove_handle) \
  X(curl_multi_setopt) \
  X(curl_multi_socket_action) \
  X(curl_multi_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_get) \
  X(curl_url_set)

struct Functions {
#define X(name) decltype(&::name) name = nullptr;
  VANTOREL_CURL_FUNCTIONS(X)
#undef X
};

const Functions* functions() noexcept {
  static const Functions* const loaded = []() -> const Functions* {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Functions f;
    bool complete = true;
#define X(name) complete = (f.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name))) && complete;
    VANTOREL_CURL_FUNCTIONS(X)
#undef X
    return complete ? &f : nullptr;
  }();
  return loaded;
}

// The functions that make a handle answer null without the library; the others are
// reached only through a handle.
#define X(name)                                                                   \
  template <class... Args>                                                        \
  auto name(Args... args) {                                                       \
    using Made = decltype(::name(args...));                                       \
    const Functions* f = functions();                                             \
    if constexpr (std::is_pointer_v<Made>) {                                      \
      if (!f) return static_cast<Made>(nullptr);                                  \
    } else if constexpr (std::is_same_v<Made, CURLcode>) {                        \
      if (!f) return CURLE_FAILED_INIT;                                           \
    }                                                                             \
    return f->name(args...);                                                      \
  }
VANTOREL_CURL_FUNCTIONS(X)
#undef X

}  // namespace lib
}  // namespace
}  // namespace libvantorel::qmzs_http

namespace libvantorel::qmzs_http {

namespace asio = qmz_common::asio;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { lib::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const noexcept { lib::curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const noexcept { lib::curl_slist_free_all(l); }
};
struct MultiFree {
  void operator()(CURLM* m) const noexcept { lib::curl_multi_cleanup(m); }
};
struct UrlFree {
  void operator()(CURLU* u) const noexcept { lib::curl_url_cleanup(u); }
};

bool is_redirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_https(std::string_view url) noexcept { return url.size() >= 8 && ::strncasecmp(url.data(), "https://", 8) == 0; }

// The TLS legs of one transfer: which of them accepts invalid certificates, and
// whether a verifying one refused a certificate.
struct TlsLegs {
  bool https_proxy = false;
  bool proxy_accept_invalid = false;
  bool origin_accept_invalid = false;
  std::atomic<bool> rejected{false};
};

struct Transfer {
  TlsLegs legs;
  std::string body;
  bool body_too_large = false;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool headers_done = false;  // the final response's header has ended
  long status = 0;
  std::string location;
  bool follow_here = false;  // redirects are ours: a redirect's body is not kept
  bool redirect_cut = false;

  bool redirecting() const noexcept { return follow_here && is_redirect(status) && !location.empty(); }
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxResponseHeader) {
    t->header_too_large = true;
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): "HTTP/1.1 302 Found".
    const auto space = line.find(' ');
    t->status = 0;
    for (size_t i = space == line.npos ? line.size() : space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
         ++i)
      t->status = t->status * 10 + (line[i] - '0');
    t->location.clear();
    t->headers_done = false;
  } else if (trimmed(line).empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (line.size() > 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    t->location = std::string(trimmed(line.substr(9)));
  }
  return n;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->redirecting()) {
    // Nothing of a redirect's body is needed: the hop ends here.
    t->redirect_cut = true;
    return 0;
  }
  if (n > kMaxReplyBody - t->body.size()) {
    t->body_too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Runs for every TLS leg of a transfer. An HTTPS proxy's leg comes first: the
// origin's begins only once the tunnel stands, when the CONNECT answer is known.
CURLcode library_tls_context(CURL* easy, void* ssl_ctx, void* user) {
  auto* legs = static_cast<TlsLegs*>(user);
  long connect_code = 0;
  lib::curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  const bool proxy_leg = legs->https_proxy && connect_code == 0;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (proxy_leg ? legs->proxy_accept_invalid : legs->origin_accept_invalid)
    return qmz_common::tls::apply_library_tls(ctx, true) ? CURLE_OK : CURLE_SSL_CIPHER;
  return qmz_common::tls::install_library_verification(ctx, &legs->rejected) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool is_transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return true;
    default:
      return false;
  }
}

HttpErrorKind kind_of(CURLcode code, CURL* easy) {
  if (is_transport_failure(code)) return HttpErrorKind::Transport;
  if (code == CURLE_TOO_MANY_REDIRECTS) return HttpErrorKind::Redirect;
  long redirects = 0;
  lib::curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) return HttpErrorKind::Redirect;
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::Body;
    default:
      return HttpErrorKind::Request;
  }
}

// Sets the TLS choice on one leg: origin (`proxy` false) or HTTPS proxy.
void set_tls(CURL* easy, TlsType type, bool accept_invalid, const std::string& ca_file, bool proxy) {
  const bool verify = type == TlsType::Plain || !accept_invalid;
  lib::curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_SSL_VERIFYPEER : CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  lib::curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_SSL_VERIFYHOST : CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (type != TlsType::Plain) lib::curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_CAINFO : CURLOPT_CAINFO, ca_file.c_str());
}

// Everything one transfer sets on its handle: settings, TLS legs (as `transfer.legs`
// says), proxy, headers and method. The body goes to `write_body` into `transfer`
// unless the caller sets another.
void prepare(CURL* e, const ClientSettings& s, const HttpRequest& request, Transfer& transfer,
             char* error_buffer, const std::string& ca_file, std::unique_ptr<curl_slist, ListFree>& headers) {
  lib::curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  lib::curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib::curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  lib::curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  lib::curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.https_only || is_https(request.url) ? "https" : "http,https");
  lib::curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, transfer.follow_here ? 0L : 1L);
  lib::curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib::curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
  lib::curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  lib::curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  lib::curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  lib::curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib::curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  lib::curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  lib::curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  lib::curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  lib::curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (request.stall) {
    lib::curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall->connect_timeout.count()));
    lib::curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.stall->min_bytes);
    lib::curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall->window.count()));
  } else if (const auto timeout = request.timeout ? request.timeout : s.timeout) {
    lib::curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  }

  // Only the configured proxy: "" keeps the environment's proxy variables out, and an
  // empty exception list the environment's NO_PROXY.
  lib::curl_easy_setopt(e, CURLOPT_PROXY, s.proxy ? s.proxy->url.c_str() : "");
  lib::curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (s.proxy && !s.proxy->username.empty() && !s.proxy->password.empty()) {
    lib::curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, s.proxy->username.c_str());
    lib::curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, s.proxy->password.c_str());
    lib::curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  set_tls(e, s.tls_type, transfer.legs.origin_accept_invalid, ca_file, false);
  set_tls(e, s.tls_type, transfer.legs.proxy_accept_invalid, ca_file, true);
  if (s.tls_type == TlsType::LibraryTls) {
    lib::curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, library_tls_context);
    lib::curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &transfer.legs);
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* next = lib::curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  if (request.method == "POST") {
    add_header("Expect:");  // no 100-continue round trip
    lib::curl_easy_setopt(e, CURLOPT_POST, 1L);
    lib::curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    lib::curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    lib::curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    lib::curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) lib::curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
}

HttpError failure(std::string_view url, HttpErrorKind kind, std::string short_text) {
  HttpError error;
  error.url = common::redact_url_for_log(url);
  error.kind = kind;
  error.short_text = std::move(short_text);
  return error;
}

std::string curl_text(CURLcode code, const char* error_buffer) {
  if (error_buffer[0]) return error_buffer;
  // Without the library there is no text to ask for.
  const char* text = lib::curl_easy_strerror(code);
  return text ? text : "libcurl is not loaded";
}

HttpError transfer_failure(std::string_view url, CURLcode code, CURL* e, const char* error_buffer,
                           const Transfer& transfer) {
  if (transfer.body_too_large)
    return failure(url, HttpErrorKind::Body, fmt::format("the response body is larger than {} bytes", kMaxReplyBody));
  // libcurl refuses a single header line that is too long as if memory had run out.
  if (transfer.header_too_large || (code == CURLE_OUT_OF_MEMORY && !transfer.headers_done))
    return failure(url, HttpErrorKind::Request,
                   fmt::format("the response header is larger than {} bytes", kMaxResponseHeader));
  HttpError error = failure(url, kind_of(code, e), curl_text(code, error_buffer));
  error.certificate_rejected = code == CURLE_PEER_FAILED_VERIFICATION || transfer.legs.rejected.load();
  return error;
}

// The TLS legs of a transfer to `url`: the choice the client was built with belongs to
// the host it was made for (`choice_key`); any other host's leg goes by that host's
// own cache entry.
void set_legs(TlsLegs& legs, const ClientSettings& s, const std::string& url, std::string_view choice_key) {
  auto accepts_invalid = [&](const std::string& leg_url) {
    if (s.tls_type == TlsType::Plain) return false;
    if (qmz_common::tls::tls_cache_key(leg_url) == choice_key) return s.accept_invalid_certs;
    return qmz_common::tls::cached_accept_invalid_certs(leg_url) == true;
  };
  legs.https_proxy = s.proxy && s.proxy->url.starts_with("https://");
  legs.origin_accept_invalid = is_https(url) && accepts_invalid(url);
  legs.proxy_accept_invalid = legs.https_proxy && accepts_invalid(s.proxy_setting);
}

std::string choice_key_of(const ClientSettings& s, std::string_view url) {
  return std::string(qmz_common::tls::tls_cache_key(tls_cache_url(url, s.proxy_setting)));
}

// A parsed URL of libcurl's own parser.
std::unique_ptr<CURLU, UrlFree> parsed_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(lib::curl_url());
  if (!u || lib::curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (lib::curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  lib::curl_free(text);
  return out;
}

// "scheme://host:port" with the scheme's port when none is written.
std::string origin_of(const std::string& url) {
  auto u = parsed_url(url);
  if (!u) return {};
  return url_part(u.get(), CURLUPART_SCHEME) + "://" + url_part(u.get(), CURLUPART_HOST) + ":" +
         url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// One request read whole, hop by hop.
class Exchange {
 public:
  Exchange(const ClientSettings& settings, const HttpRequest& request)
      : settings_(settings), hop_request_(request), original_url_(request.url),
        choice_key_(choice_key_of(settings, request.url)),
        ca_file_(port::system_trust_store_path()) {
    if (settings_.build_error)
      outcome_ = std::unexpected(failure(original_url_, HttpErrorKind::Builder, *settings_.build_error));
    const auto limit = request.stall ? std::nullopt : request.timeout ? request.timeout : settings_.timeout;
    if (limit) deadline_ = std::chrono::steady_clock::now() + *limit;
  }

  // The handle of the next hop, or null when the outcome is ready.
  CURL* next_hop() {
    if (outcome_) return nullptr;
    hop_ = std::make_unique<Hop>();
    hop_->easy.reset(lib::curl_easy_init());
    if (!hop_->easy) {
      outcome_ = std::unexpected(failure(original_url_, HttpErrorKind::Builder, "cannot make a libcurl handle"));
      return nullptr;
    }
    HttpRequest& hop = hop_->request;
    hop = hop_request_;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        outcome_ = std::unexpected(failure(original_url_, HttpErrorKind::Redirect,
                                           "the request timed out while following its redirects"));
        return nullptr;
      }
      hop.timeout = left;
    }
    Transfer& t = hop_->transfer;
    t.follow_here = true;
    set_legs(t.legs, settings_, hop.url, choice_key_);
    prepare(hop_->easy.get(), settings_, hop, t, hop_->error_buffer, ca_file_, hop_->headers);
    return hop_->easy.get();
  }

  // After the hop's transfer ended with `code`: whether the outcome is ready.
  bool hop_ended(CURLcode code) {
    Transfer& t = hop_->transfer;
    CURL* e = hop_->easy.get();
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.redirect_cut)) {
      if (t.redirecting()) {
        follow(t);
        return outcome_.has_value();
      }
      HttpResponse response;
      lib::curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
      response.body = std::move(t.body);
      outcome_ = std::move(response);
      return true;
    }
    outcome_ = std::unexpected(hop_failure(code));
    return true;
  }

  HttpOutcome take_outcome() { return std::move(*outcome_); }

 private:
  struct Hop {
    // Declared before the handle: its clean-up may still reach them (and the body is
    // read from here while it is sent).
    HttpRequest request;
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListFree> headers;
    std::unique_ptr<CURL, EasyFree> easy;
  };

  HttpError hop_failure(CURLcode code) {
    const Transfer& t = hop_->transfer;
    CURL* e = hop_->easy.get();
    HttpError error = transfer_failure(original_url_, code, e, hop_->error_buffer, t);
    long connect_code = 0;
    lib::curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const bool failed_on_proxy = t.legs.https_proxy && connect_code == 0;
    const bool choice_for_proxy = t.legs.https_proxy && !is_https(original_url_);
    // A refused certificate counts only on the leg of the host the choice is for.
    error.certificate_rejected = error.certificate_rejected && redirects_ == 0 && failed_on_proxy == choice_for_proxy;
    if (redirects_ > 0 && error.kind == HttpErrorKind::Transport) error.kind = HttpErrorKind::Redirect;
    return error;
  }

  void follow(const Transfer& t) {
    auto redirect_error = [&](std::string text) {
      outcome_ = std::unexpected(failure(original_url_, HttpErrorKind::Redirect, std::move(text)));
    };
    if (++redirects_ > kMaxRedirects) return redirect_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    auto base = parsed_url(hop_request_.url);
    if (!base || lib::curl_url_set(base.get(), CURLUPART_URL, t.location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
      return redirect_error("the redirect names no usable URL");
    const std::string target = url_part(base.get(), CURLUPART_URL);
    const std::string scheme = url_part(base.get(), CURLUPART_SCHEME);
    if (scheme != "https" && (scheme != "http" || settings_.https_only))
      return redirect_error(fmt::format("a redirect to the scheme \"{}\" is not followed", scheme));
    if (scheme == "http" && is_https(hop_request_.url)) return redirect_error("a redirect from https to http is not followed");
    if (origin_of(target) != origin_of(hop_request_.url))
      std::erase_if(hop_request_.headers, [](const auto& header) {
        return ::strcasecmp(header.first.c_str(), "Authorization") == 0 || ::strcasecmp(header.first.c_str(), "Cookie") == 0;
      });
    if (hop_request_.method == "POST" && t.status != 307 && t.status != 308) {
      hop_request_.method = "GET";
      hop_request_.body.clear();
    }
    hop_request_.url = target;
  }

  ClientSettings settings_;
  HttpRequest hop_request_;  // what the next hop sends
  std::string original_url_;
  std::string choice_key_;
  std::string ca_file_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  long redirects_ = 0;
  std::optional<HttpOutcome> outcome_;
  std::unique_ptr<Hop> hop_;  // last: the handle goes before the rest
};

// ---- The runtime's multi handle ----------------------------------------------------

// One libcurl multi handle per runtime (an io_context service), run through the
// runtime's own reactor: libcurl's sockets are watched by the runtime, its timer is
// a runtime timer. Every call into libcurl runs on one strand.
class CurlRuntime final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  // One transfer waiting for its end.
  struct Op {
    CURL* easy = nullptr;
    virtual ~Op() = default;
    virtual void complete(CURLcode code) = 0;
  };

  explicit CurlRuntime(asio::io_context& io)
      : asio::execution_context::service(io), io_(io), strand_(asio::make_strand(io)), timer_(io),
        multi_(lib::curl_multi_init()) {
    // Registers the descriptor service before this one, so it outlives this one.
    asio::posix::stream_descriptor registers_its_service(io);
    global_init();
    if (!multi_) return;
    lib::curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlRuntime::on_socket);
    lib::curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    lib::curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlRuntime::on_timer);
    lib::curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  }

  asio::strand<asio::io_context::executor_type>& strand() noexcept { return strand_; }

  // On the strand.
  void start(std::unique_ptr<Op> op) {
    CURL* e = op->easy;
    if (shut_ || !multi_) return op->complete(CURLE_FAILED_INIT);
    lib::curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlRuntime::on_open);
    lib::curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    lib::curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlRuntime::on_close);
    lib::curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    ops_[e] = std::move(op);
    if (!work_) work_.emplace(io_.get_executor());
    if (lib::curl_multi_add_handle(multi_.get(), e) != CURLM_OK) finish(e, CURLE_FAILED_INIT);
  }

  // On the strand: ends the transfer of `easy` if it still runs.
  void abort(CURL* easy) {
    if (ops_.contains(easy)) finish(easy, CURLE_ABORTED_BY_CALLBACK);
  }

 private:
  struct Socket {
    Socket(asio::io_context& io, curl_socket_t fd, bool owned) : descriptor(io), fd(fd), owned(owned) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    bool owned;  // made by on_open, closed by on_close
    int wanted = 0;
    bool reading = false;
    bool writing = false;
  };

  void shutdown() override {
    shut_ = true;
    timer_.cancel();
    // The handlers go without being called, as every pending handler of an ending runtime.
    for (auto& [easy, op] : ops_)
      if (multi_) lib::curl_multi_remove_handle(multi_.get(), easy);
    ops_.clear();
    multi_.reset();
    for (auto& [fd, socket] : sockets_) forget(*socket);
    sockets_.clear();
    work_.reset();
  }

  void forget(Socket& socket) {
    boost::system::error_code ignored;
    socket.descriptor.cancel(ignored);
    if (socket.owned) socket.descriptor.close(ignored);
    else (void)socket.descriptor.release();
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = ops_.find(easy);
    if (it == ops_.end()) return;
    std::unique_ptr<Op> op = std::move(it->second);
    ops_.erase(it);
    lib::curl_multi_remove_handle(multi_.get(), easy);
    if (ops_.empty()) work_.reset();
    op->complete(code);
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    lib::curl_multi_socket_action(multi_.get(), fd, events, &running);
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* msg = lib::curl_multi_info_read(multi_.get(), &queued))
      if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
    for (const auto& [easy, code] : done) finish(easy, code);
  }

  void arm(const std::shared_ptr<Socket>& socket) {
    auto wait = [this, socket](asio::posix::descriptor_base::wait_type type, bool Socket::*busy, int flag, int event) {
      if (!(socket->wanted & flag) || (*socket).*busy) return;
      (*socket).*busy = true;
      socket->descriptor.async_wait(
          type, asio::bind_executor(strand_, [this, socket, busy, flag, event](boost::system::error_code ec) {
            (*socket).*busy = false;
            if (ec || shut_ || !(socket->wanted & flag)) return;
            act(socket->fd, event);
            if (auto it = sockets_.find(socket->fd); it != sockets_.end() && it->second == socket) arm(socket);
          }));
    };
    wait(asio::posix::descriptor_base::wait_read, &Socket::reading, CURL_POLL_IN, CURL_CSELECT_IN);
    wait(asio::posix::descriptor_base::wait_write, &Socket::writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* rt = static_cast<CurlRuntime*>(self);
    auto it = rt->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == rt->sockets_.end()) return 0;
      it->second->wanted = 0;
      // A socket of libcurl's own (its resolver's) is given back to it at once.
      if (!it->second->owned) {
        rt->forget(*it->second);
        rt->sockets_.erase(it);
      }
      return 0;
    }
    if (it == rt->sockets_.end()) {
      auto socket = std::make_shared<Socket>(rt->io_, fd, false);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return -1;
      it = rt->sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->wanted = what;
    rt->arm(it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* rt = static_cast<CurlRuntime*>(self);
    if (timeout_ms < 0) {
      rt->timer_.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // At once: a turn of the runtime, not a round through its timer.
      rt->timer_.cancel();
      asio::post(rt->strand_, [rt] {
        if (!rt->shut_) rt->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    rt->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    rt->timer_.async_wait(asio::bind_executor(rt->strand_, [rt](boost::system::error_code ec) {
      if (!ec && !rt->shut_) rt->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // The connection sockets are made here, close-on-exec, and watched by the runtime
  // for as long as they exist.
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* rt = static_cast<CurlRuntime*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
        (address->family != AF_INET && address->family != AF_INET6))
      return CURL_SOCKET_BAD;
    auto made = port::tcp_stream_socket(address->family);
    if (!made) return CURL_SOCKET_BAD;
    const int fd = made->get();
    auto socket = std::make_shared<Socket>(rt->io_, fd, true);
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) return CURL_SOCKET_BAD;
    (void)made->release();
    rt->sockets_[fd] = std::move(socket);
    return fd;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto* rt = static_cast<CurlRuntime*>(self);
    auto it = rt->sockets_.find(fd);
    if (it == rt->sockets_.end()) return ::close(fd);
    it->second->wanted = 0;
    rt->forget(*it->second);
    rt->sockets_.erase(it);
    return 0;
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::unique_ptr<Op>> ops_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool shut_ = false;
};

template <class Handler>
struct RuntimeOp final : CurlRuntime::Op {
  RuntimeOp(CURL* e, Handler h) : handler(std::move(h)), work(asio::prefer(asio::get_associated_executor(handler),
                                                                             asio::execution::outstanding_work.tracked)) {
    easy = e;
  }
  void complete(CURLcode code) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    asio::post(work, [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
  }
  Handler handler;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work;
};

// One transfer on the multi handle of the awaiting task's runtime; a cancellation of
// the task ends it (CURLE_ABORTED_BY_CALLBACK).
// The io_context behind a task's executor, if it is one.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (auto* plain = executor.target<Plain>()) return &plain->context();
  if (auto* tracked = executor.target<Tracked>()) return &tracked->context();
  if (auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

Task<CURLcode> perform_on_runtime(CURL* easy) {
  auto executor = co_await asio::this_coro::executor;
  asio::io_context* io = io_context_of(executor);
  if (!io) {
    // Not on a runtime of ours: the blocking pool performs it.
    auto done = co_await qmz_common::run_blocking([easy] { return lib::curl_easy_perform(easy); });
    co_return done ? *done : CURLE_ABORTED_BY_CALLBACK;
  }
  CurlRuntime* runtime = &asio::use_service<CurlRuntime>(*io);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      [runtime, easy](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([runtime, easy](asio::cancellation_type) {
            // Posted: the end of the transfer clears this very handler.
            asio::post(runtime->strand(), [runtime, easy] { runtime->abort(easy); });
          });
        std::unique_ptr<CurlRuntime::Op> op = std::make_unique<RuntimeOp<decltype(handler)>>(easy, std::move(handler));
        asio::dispatch(runtime->strand(), [runtime, op = std::move(op)]() mutable { runtime->start(std::move(op)); });
      },
      asio::use_awaitable);
}

}  // namespace

HttpOutcome HttpClient::send(const HttpRequest& request) const {
  global_init();
  Exchange exchange(settings_, request);
  while (CURL* e = exchange.next_hop())
    if (exchange.hop_ended(lib::curl_easy_perform(e))) break;
  return exchange.take_outcome();
}

Task<HttpOutcome> HttpClient::send_async(HttpRequest request) const {
  global_init();
  auto exchange = std::make_unique<Exchange>(settings_, request);
  while (CURL* e = exchange->next_hop()) {
    auto performing = perform_on_runtime(e);
    const CURLcode code = co_await std::move(performing);
    if (exchange->hop_ended(code)) break;
  }
  co_return exchange->take_outcome();
}

// ---- Streamed bodies -------------------------------------------------------------------

namespace {

// Bytes held between reads of the body; past this the transfer pauses until the reader
// has taken them.
constexpr std::size_t kStreamHeld = 1 << 20;

}  // namespace

struct HttpBodyStream::State {
  // Declared before the handles: their clean-up may still reach them.
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string ca_file;
  std::string url;
  std::unique_ptr<curl_slist, ListFree> headers;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<CURLM, MultiFree> multi;
  bool attached = false;

  std::string held;  // body bytes not read yet, from `offset` on
  std::size_t offset = 0;
  std::uint64_t body_bytes = 0;  // taken from the transfer so far
  std::function<std::optional<std::string>(std::uint64_t)> watch;
  std::string watch_text;  // why the watch ended the transfer
  bool body_started = false;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~State() {
    if (attached) lib::curl_multi_remove_handle(multi.get(), easy.get());
  }

  std::size_t available() const noexcept { return held.size() - offset; }

  static size_t take(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<State*>(user);
    const size_t n = size * count;
    if (st->available() >= kStreamHeld) {
      st->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (st->offset == st->held.size()) {
      st->held.clear();
      st->offset = 0;
    }
    st->held.append(data, n);
    st->body_started = true;
    st->body_bytes += n;
    return n;
  }

  // libcurl's progress callback: as bytes arrive and about once a second.
  static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* st = static_cast<State*>(user);
    try {
      if (auto text = st->watch(st->body_bytes)) {
        st->watch_text = std::move(*text);
        return 1;
      }
      return 0;
    } catch (...) {
      st->watch_text = "the transfer's watch failed";
      return 1;
    }
  }

  // Moves the transfer on once, waiting up to a second for its socket when nothing
  // new arrived.
  void step() {
    if (paused && available() == 0) {
      paused = false;
      lib::curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
    const std::size_t before = available();
    int running = 0;
    if (const CURLMcode mc = lib::curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      finish(CURLE_RECV_ERROR, lib::curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = lib::curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
    if (!done && available() == before) lib::curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }

  void finish(CURLcode code, const char* text) {
    done = true;
    result = code;
    if (text && !error_buffer[0]) std::snprintf(error_buffer, sizeof error_buffer, "%s", text);
  }

  HttpError error() {
    if (!watch_text.empty()) return failure(url, HttpErrorKind::Transport, watch_text);
    return transfer_failure(url, result, easy.get(), error_buffer, transfer);
  }
};

HttpBodyStream::HttpBodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;
HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&&) noexcept = default;
HttpBodyStream::~HttpBodyStream() = default;

long HttpBodyStream::status() const noexcept {
  long status = 0;
  lib::curl_easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::expected<std::size_t, HttpError> HttpBodyStream::read(std::span<std::uint8_t> into) {
  State& st = *state_;
  while (st.available() == 0 && !st.done) st.step();
  if (st.available() > 0) {
    const std::size_t n = std::min(into.size(), st.available());
    std::memcpy(into.data(), st.held.data() + st.offset, n);
    st.offset += n;
    return n;
  }
  if (st.result != CURLE_OK) return std::unexpected(st.error());
  return 0;
}

HttpStreamOutcome HttpClient::open(const HttpRequest& request) const {
  const ClientSettings& s = settings_;
  if (s.build_error) return std::unexpected(failure(request.url, HttpErrorKind::Builder, *s.build_error));
  global_init();
  auto st = std::make_unique<HttpBodyStream::State>();
  st->url = request.url;
  st->ca_file = port::system_trust_store_path();
  st->easy.reset(lib::curl_easy_init());
  st->multi.reset(lib::curl_multi_init());
  if (!st->easy || !st->multi)
    return std::unexpected(failure(request.url, HttpErrorKind::Builder, "cannot make a libcurl handle"));
  CURL* e = st->easy.get();
  set_legs(st->transfer.legs, s, request.url, choice_key_of(s, request.url));
  prepare(e, s, request, st->transfer, st->error_buffer, st->ca_file, st->headers);
  // libcurl follows these redirects itself, with the same legs: never where a leg
  // accepts invalid certificates, which would pass that on to the target.
  if (st->transfer.legs.origin_accept_invalid || st->transfer.legs.proxy_accept_invalid)
    lib::curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  lib::curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpBodyStream::State::take);
  lib::curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
  if (request.watch) {
    st->watch = request.watch;
    lib::curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpBodyStream::State::progress);
    lib::curl_easy_setopt(e, CURLOPT_XFERINFODATA, st.get());
    lib::curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (lib::curl_multi_add_handle(st->multi.get(), e) != CURLM_OK)
    return std::unexpected(failure(request.url, HttpErrorKind::Builder, "cannot start a libcurl transfer"));
  st->attached = true;
  while (!st->body_started && !st->done) st->step();
  // A failure after the body began is the body's: its reader meets it after the bytes.
  if (!st->body_started && st->result != CURLE_OK) return std::unexpected(st->error());
  return HttpBodyStream(std::move(st));
}

}  // namespace libvantorel::qmzs_http
