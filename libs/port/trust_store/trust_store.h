// The root certificates the operating system trusts for TLS servers. On macOS these
// are the keychains' trust settings; here they are the PEM bundle that SSL_CERT_FILE
// names, else Debian's /etc/ssl/certs/ca-certificates.crt. Certificates are read one
// by one: a block that cannot be decoded, or a bundle that cannot be read, becomes an
// entry of `errors` and the rest is still returned. Nothing here decides trust.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace port {

struct SystemRootCertificates {
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, in the bundle's order
  std::vector<std::string> errors;
};

// The bundle read: SSL_CERT_FILE when it is set and not empty, else the default.
std::string system_trust_store_path();
SystemRootCertificates load_system_root_certificates();

}  // namespace port
