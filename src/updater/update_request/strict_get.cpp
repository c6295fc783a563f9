/*
 * Opens the updater's two kinds of GET on a strict HTTPS client and hands back the status with a
 * reader that pulls the body on demand. Both share one helper; the sidecar GET sets a fixed
 * timeout, while the image GET attaches a pace watch and wraps the reader to log why the watch
 * ended a transfer.
 */
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "libs/qmz_common/src/log/log.h"
#include "src/qmzs_http/http_client/http_client.h"
#include "src/updater/update_request/update_request.h"

namespace libvantorel::updater {

namespace {

namespace http = qmzs_http;

// The image's transfer is the download's.
constexpr const char* kDownloadTarget = "libvantorel::updater::download";

qmz_common::Error as_error(const http::HttpError& e) { return qmz_common::Error(e.detailed()); }

Result<UpdateResponse> strict_get(std::string_view url, http::HttpRequest request) {
  auto client = http::create_strict_https_client(url);
  if (!client) return std::unexpected(client.error());
  request.url = std::string(url);
  auto opened = client->open(request);
  if (!opened) return std::unexpected(as_error(opened.error()));
  // std::function needs a copyable callable, so the stream sits behind a shared_ptr: copies of the
  // reader advance the same stream and keep it open.
  auto stream = std::make_shared<http::HttpBodyStream>(std::move(*opened));
  UpdateResponse response;
  response.status = static_cast<std::uint16_t>(stream->status());
  response.status_text = http::http_status_text(response.status);
  response.body = [stream](std::span<std::uint8_t> into) -> Result<std::size_t> {
    auto n = stream->read(into);
    if (!n) return std::unexpected(as_error(n.error()));
    return *n;
  };
  return response;
}

}  // namespace

Result<UpdateResponse> strict_sidecar_get(std::string_view url) {
  http::HttpRequest request;
  request.timeout = http::kBlockingTimeout;
  return strict_get(url, std::move(request));
}

Result<UpdateResponse> strict_image_get(std::string_view url, std::uint64_t size) {
  const ImagePace limits;
  // The clock starts before the client is created, so connecting counts against the time limit
  // too.
  auto pace = std::make_shared<TransferPace>(size, std::chrono::steady_clock::now(), limits);
  // Shared by the watch, which writes the reason, and the reader, which looks at it after a failed
  // read.
  auto ended = std::make_shared<std::optional<std::string>>();
  http::HttpRequest request;
  // The pace decides; libcurl's own stall rule stays behind it for a transfer whose
  // watch is somehow not asked.
  request.stall = http::StallLimit{.window = limits.window * 2};
  request.watch = [pace, ended](std::uint64_t received) {
    *ended = pace->check(received, std::chrono::steady_clock::now());
    return *ended;
  };
  auto response = strict_get(url, std::move(request));
  if (!response) return response;
  // The capture takes the old reader before the assignment replaces it, so the wrapper calls that
  // one and not itself.
  response->body = [body = std::move(response->body), ended](std::span<std::uint8_t> into) -> Result<std::size_t> {
    auto n = body(into);
    if (!n && *ended) LOG_WARN(kDownloadTarget, "Ending the update image download: {}", **ended);
    return n;
  };
  return response;
}

}  // namespace libvantorel::updater
