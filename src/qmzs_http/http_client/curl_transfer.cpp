// The only file that includes libcurl: one easy handle per request.
#include <curl/curl.h>

#include <atomic>
#include <cstring>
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

HttpOutcome HttpClient::send(const HttpRequest& request) const {
  const ClientSettings& s = settings_;
  HttpError error;
  if (s.build_error) {
    error.url = common::redact_url_for_log(request.url);
    error.kind = HttpErrorKind::Builder;
    error.short_text = *s.build_error;
    return std::unexpected(std::move(error));
  }
  global_init();
  // Declared before the handle: its clean-up may still reach them.
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string ca_file = port::system_trust_store_path();
  std::unique_ptr<curl_slist, ListFree> headers;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    error.url = common::redact_url_for_log(request.url);
    error.kind = HttpErrorKind::Builder;
    error.short_text = "cannot make a libcurl handle";
    return std::unexpected(std::move(error));
  }
  CURL* e = easy.get();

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
  if (const auto timeout = request.timeout ? request.timeout : s.timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));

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

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    error.url = common::redact_url_for_log(request.url);
    error.kind = kind_of(code, e);
    error.short_text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    error.certificate_rejected = code == CURLE_PEER_FAILED_VERIFICATION || transfer.certificate_rejected.load();
    return std::unexpected(std::move(error));
  }
  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace libvantorel::qmzs_http
