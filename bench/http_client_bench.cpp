// One JSON POST through post_json_with_tls_retry (a client built for the call, its
// transfer on the caller's runtime and its multi handle) against a bare
// libcurl easy handle built per request, both to the same in-process loopback HTTP
// server in the same run. Target: within 1.3x of the bare handle.
#include <curl/curl.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/common/http_post.h"
#include "src/qmzs_http/http_client/loopback_server.h"

namespace {

using libvantorel::qmzs_http::testing::LoopbackServer;
using libvantorel::qmzs_http::testing::Reply;

constexpr const char* kBody = R"({"id":"123456789","uuid":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","ver":1})";

LoopbackServer& server() {
  static auto& s = *[] {
    // No configuration files: the proxy setting is read from memory only.
    ::setenv("HOME", "/nonexistent-vantorel-bench-home", 1);
    auto* srv = new LoopbackServer();
    srv->set_handler([](const auto&) { return Reply{200, R"({"ok":true})"}; });
    return srv;
  }();
  return s;
}

size_t discard(char*, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(size * count, '\0');
  return size * count;
}

void BM_BareCurlEasyHandle(benchmark::State& state) {
  const std::string url = server().url("/api/heartbeat-bench");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(body);
  }
}

void BM_PostJsonWithTlsRetry(benchmark::State& state) {
  const std::string url = server().url("/api/heartbeat-bench");
  qmz_common::asio::io_context runtime(1);
  for (auto _ : state) {
    auto reply = qmz_common::block_on(
        runtime, libvantorel::common::post_json_with_tls_retry(url, kBody, "", url,
                                                               libvantorel::qmzs_http::TlsType::Plain, false,
                                                               false));
    if (!reply) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}

// The same client's request on the calling thread, for comparison.
void BM_ClientSendOnCaller(benchmark::State& state) {
  const std::string url = server().url("/api/heartbeat-bench");
  for (auto _ : state) {
    libvantorel::qmzs_http::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = kBody;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout = std::chrono::milliseconds(12000);
    auto out = libvantorel::qmzs_http::create_http_client(libvantorel::qmzs_http::TlsType::Plain, false).send(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ClientSendOnCaller)->UseRealTime();
BENCHMARK(BM_BareCurlEasyHandle)->UseRealTime();
BENCHMARK(BM_PostJsonWithTlsRetry)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"post_json_with_tls_retry / bare easy handle", "BM_PostJsonWithTlsRetry/real_time",
                                 "BM_BareCurlEasyHandle/real_time", bench::Measure::RealTime, "target <= 1.30"},
                                {"client on the calling thread / bare easy handle", "BM_ClientSendOnCaller/real_time",
                                 "BM_BareCurlEasyHandle/real_time", bench::Measure::RealTime, "no target"}});
}
