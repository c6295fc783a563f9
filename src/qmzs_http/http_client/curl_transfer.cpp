// The only file that includes libcurl: one easy handle per request.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "libs/port/trust_store/trust_store.h"
#include "libs/qmz_common/src/tls/tls_config.h"
#include "src/common/redact_url.h"
#include "src/qmzs_http/http_client/http_client.h"

namespace libvantorel::qmzs_http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  std::atomic<bool> certificate_rejected{false};
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Runs for every TLS leg, the HTTPS proxy's included: the built-in library's store and
// the strict names replace what libcurl set up.
CURLcode library_tls_context(CURL*, void* ssl_ctx, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto installed = qmz_common::tls::install_library_verification(static_cast<SSL_CTX*>(ssl_ctx),
                                                                 &transfer->certificate_rejected);
  return installed ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

CURLcode library_tls_permissive(CURL*, void* ssl_ctx, void*) {
  auto applied = qmz_common::tls::apply_library_tls(static_cast<SSL_CTX*>(ssl_ctx), true);
  return applied ? CURLE_OK : CURLE_SSL_CIPHER;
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
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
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
void set_tls(CURL* easy, const ClientSettings& s, const std::string& ca_file, bool proxy) {
  const bool verify = s.tls_type == TlsType::Plain || !s.accept_invalid_certs;
  curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_SSL_VERIFYPEER : CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_SSL_VERIFYHOST : CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (s.tls_type != TlsType::Plain)
    curl_easy_setopt(easy, proxy ? CURLOPT_PROXY_CAINFO : CURLOPT_CAINFO, ca_file.c_str());
}

}  // namespace

namespace {

// Everything one request sets on its handle: settings, TLS legs, proxy, headers and
// method. The body goes to `write_body` into `transfer` unless the caller sets another.
void prepare(CURL* e, const ClientSettings& s, const HttpRequest& request, Transfer& transfer,
             char* error_buffer, const std::string& ca_file, std::unique_ptr<curl_slist, ListFree>& headers) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (request.stall) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall->connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.stall->min_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall->window.count()));
  } else if (const auto timeout = request.timeout ? request.timeout : s.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  }

  // Only the configured proxy: "" keeps the environment's proxy variables out.
  curl_easy_setopt(e, CURLOPT_PROXY, s.proxy ? s.proxy->url.c_str() : "");
  if (s.proxy && !s.proxy->username.empty() && !s.proxy->password.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, s.proxy->username.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, s.proxy->password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  set_tls(e, s, ca_file, false);
  set_tls(e, s, ca_file, true);
  if (s.tls_type == TlsType::LibraryTls) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION,
                     s.accept_invalid_certs ? library_tls_permissive : library_tls_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &transfer);
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  if (request.method == "POST") {
    add_header("Expect:");  // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
}

HttpError failure(std::string_view url, HttpErrorKind kind, std::string short_text) {
  HttpError error;
  error.url = common::redact_url_for_log(url);
  error.kind = kind;
  error.short_text = std::move(short_text);
  return error;
}

HttpError transfer_failure(std::string_view url, CURLcode code, CURL* e, const char* error_buffer,
                           const Transfer& transfer) {
  HttpError error = failure(url, kind_of(code, e),
                            error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
  error.certificate_rejected = code == CURLE_PEER_FAILED_VERIFICATION || transfer.certificate_rejected.load();
  return error;
}

}  // namespace

HttpOutcome HttpClient::send(const HttpRequest& request) const {
  const ClientSettings& s = settings_;
  if (s.build_error) return std::unexpected(failure(request.url, HttpErrorKind::Builder, *s.build_error));
  global_init();
  // Declared before the handle: its clean-up may still reach them.
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string ca_file = port::system_trust_store_path();
  std::unique_ptr<curl_slist, ListFree> headers;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(failure(request.url, HttpErrorKind::Builder, "cannot make a libcurl handle"));
  CURL* e = easy.get();
  prepare(e, s, request, transfer, error_buffer, ca_file, headers);

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) return std::unexpected(transfer_failure(request.url, code, e, error_buffer, transfer));
  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

// ---- Streamed bodies -------------------------------------------------------------------

namespace {

struct MultiFree {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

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
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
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
      curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
    const std::size_t before = available();
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      finish(CURLE_RECV_ERROR, curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
    if (!done && available() == before) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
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
  curl_easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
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
  st->easy.reset(curl_easy_init());
  st->multi.reset(curl_multi_init());
  if (!st->easy || !st->multi)
    return std::unexpected(failure(request.url, HttpErrorKind::Builder, "cannot make a libcurl handle"));
  CURL* e = st->easy.get();
  prepare(e, s, request, st->transfer, st->error_buffer, st->ca_file, st->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpBodyStream::State::take);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
  if (request.watch) {
    st->watch = request.watch;
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpBodyStream::State::progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, st.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (curl_multi_add_handle(st->multi.get(), e) != CURLM_OK)
    return std::unexpected(failure(request.url, HttpErrorKind::Builder, "cannot start a libcurl transfer"));
  st->attached = true;
  while (!st->body_started && !st->done) st->step();
  // A failure after the body began is the body's: its reader meets it after the bytes.
  if (!st->body_started && st->result != CURLE_OK) return std::unexpected(st->error());
  return HttpBodyStream(std::move(st));
}

}  // namespace libvantorel::qmzs_http
