// proxy-parse: the proxy setting as the connect paths read it.
#include <cstdio>
#include <string>

#include "libs/qmz_common/src/proxy/proxy.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

// Parses a proxy URL with the library, optionally puts a user name and password on it, and prints
// kind, address, the two derived texts and the credentials on one line. A single parsed proxy
// object is carried through, so the credentials must be set before the texts are taken from it.
// Failures print an error line on standard output and give status 1.
constexpr std::string_view kUsage = "proxy-parse URL [USER PASS]";

const char* kind_name(qmz_common::ProxyServer::Kind k) {
  switch (k) {
    case qmz_common::ProxyServer::Kind::Http: return "Http";
    case qmz_common::ProxyServer::Kind::Https: return "Https";
    case qmz_common::ProxyServer::Kind::Socks5: return "Socks5";
  }
  return "?";
}

int proxy_parse(Args args) {
  // USER and PASS come as a pair, so two arguments are refused.
  if (args.size() != 1 && args.size() != 3) return usage_error(kUsage);
  auto proxy = qmz_common::parse_proxy_url(args[0], 0);
  if (!proxy) {
    std::printf("error: %s\n", proxy.error().display().c_str());
    return 1;
  }
  // As every caller does: the setting's pair only when both are given.
  if (args.size() == 3 && !args[1].empty() && !args[2].empty())
    qmz_common::set_proxy_auth(*proxy, std::string(args[1]), std::string(args[2]));
  const auto& server = proxy->server;
  // A Socks5 server keeps its address in socks_addr and needs turning into text; the other kinds
  // are read from address.
  const std::string address = server.kind == qmz_common::ProxyServer::Kind::Socks5
                                  ? qmz_common::endpoint_text(server.socks_addr)
                                  : server.address;
  auto text = qmz_common::proxy_address_text(*proxy);
  auto host = qmz_common::proxy_host_text(*proxy);
  if (!text || !host) {
    // When both texts failed, the address text's error is the one shown.
    std::printf("error: %s\n", (text ? host.error() : text.error()).display().c_str());
    return 1;
  }
  const std::string auth =
      server.auth ? server.auth->username + ":" + server.auth->password : std::string("none");
  std::printf("%s %s address=%s host=%s auth=%s\n", kind_name(server.kind), address.c_str(),
              text->c_str(), host->c_str(), auth.c_str());
  return 0;
}

const Register cmd{"proxy-parse", kUsage, proxy_parse};

}  // namespace

}  // namespace vantorel_dev
