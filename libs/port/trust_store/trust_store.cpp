#include "libs/port/trust_store/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "libs/qmz_common/src/error/error.h"

namespace port {

namespace {

constexpr const char* kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

}  // namespace

std::string system_trust_store_path() {
  const char* named = std::getenv("SSL_CERT_FILE");
  return named && *named ? named : kDefaultBundle;
}

SystemRootCertificates load_system_root_certificates() {
  SystemRootCertificates out;
  const std::string path = system_trust_store_path();
  // "re": the descriptor is close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    out.errors.push_back(qmz_common::Error::from_errno(errno, fmt::format("could not open {}", path))
                             .message());
    return out;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fp(file, BIO_CLOSE), &BIO_free);
  if (!bio) {
    std::fclose(file);
    out.errors.push_back(fmt::format("could not read {}: {}", path, openssl_error_text()));
    return out;
  }
  ERR_clear_error();
  for (int block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const long before = BIO_tell(bio.get());
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
    if (!ok) {
      const unsigned long code = ERR_peek_last_error();
      // No further BEGIN line: the end of the bundle.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      out.errors.push_back(fmt::format("{}: PEM block {}: {}", path, block, openssl_error_text()));
      // A block without its END line has consumed the rest of the bundle; a reader
      // that made no progress would fail again.
      if (BIO_eof(bio.get()) || BIO_tell(bio.get()) == before) break;
      continue;
    }
    // Other sections (keys, parameters, OpenSSL's TRUSTED CERTIFICATE) are not roots.
    if (std::strcmp(name, PEM_STRING_X509) == 0 && length > 0)
      out.certificates.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

}  // namespace port
