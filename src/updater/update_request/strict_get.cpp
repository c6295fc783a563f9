#include <memory>

#include <fmt/format.h>

#include "src/qmzs_http/http_client/http_client.h"
#include "src/updater/update_request/update_request.h"

namespace libvantorel::updater {

namespace {

namespace http = qmzs_http;

qmz_common::Error as_error(const http::HttpError& e) { return qmz_common::Error(e.detailed()); }

Result<UpdateResponse> strict_get(std::string_view url, http::HttpRequest request) {
  auto client = http::create_strict_https_client(url);
  if (!client) return std::unexpected(client.error());
  request.url = std::string(url);
  auto opened = client->open(request);
  if (!opened) return std::unexpected(as_error(opened.error()));
  auto stream = std::make_shared<http::HttpBodyStream>(std::move(*opened));
  UpdateResponse response;
  response.status = static_cast<std::uint16_t>(stream->status());
  response.status_text = http_status_text(response.status);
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

Result<UpdateResponse> strict_image_get(std::string_view url) {
  http::HttpRequest request;
  request.stall = http::StallLimit{};
  return strict_get(url, std::move(request));
}

std::string http_status_text(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    default: break;
  }
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace libvantorel::updater
