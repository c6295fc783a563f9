// fingerprint: the device fingerprint over all its fields, as the version check asks.
#include <cstdio>

#include "libs/qmz_common/src/fingerprint/fingerprint.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

int fingerprint(Args args) {
  if (!args.empty()) return usage_error("fingerprint");
  namespace fp = qmz_common::fingerprint;
  for (std::uint8_t b : fp::get_fingerprint(fp::kFieldNames)) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

const Register fingerprint_cmd{"fingerprint", "fingerprint", fingerprint};

}  // namespace

}  // namespace vantorel_dev
