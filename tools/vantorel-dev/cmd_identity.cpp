// id, encrypt, decrypt, verify-password: the device id, the encrypted-field form and
// the permanent password as the library sees them (configuration under HOME).
#include <cstdio>
#include <string>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/password_security/password_security.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;

int id(Args args) {
  if (!args.empty()) return usage_error("id");
  const std::string id = config::get_id();
  // An empty id is reported as a failure with status 1, so a script never takes a blank line for
  // an id.
  if (id.empty()) {
    std::fputs("vantorel-dev: no device id can be made\n", stderr);
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

int encrypt(Args args) {
  if (args.size() != 1) return usage_error("encrypt TEXT");
  // Prints whatever the call returns and gives status 0 in either case. decrypt passes the same
  // "00", so the two must be changed together.
  std::printf("%s\n", qmz_common::encrypt_str_or_original(args[0], "00").c_str());
  return 0;
}

// The value on standard output; a field that does not open gives status 1.
int decrypt(Args args) {
  if (args.size() != 1) return usage_error("decrypt TEXT");
  const auto field = qmz_common::decrypt_str_or_original(args[0], "00");
  // The value is printed even when the field did not open; the caller has to look at the status to
  // tell the cases apart. The note below goes to standard error, so standard output holds the
  // value alone.
  std::printf("%s\n", field.value.c_str());
  if (field.decrypted) return 0;
  std::fprintf(stderr, "not decrypted (store again: %s)\n", field.store_again ? "yes" : "no");
  return 1;
}

// Builds a verifier from the stored password and salt, hashes the given text with the verifier's
// own salt and compares the two hashes. Prints "ok" with status 0 or "refused" with status 1.
int verify_password(Args args) {
  if (args.size() != 1) return usage_error("verify-password TEXT");
  const auto [storage, salt] = config::get_permanent_password_storage_and_salt();
  const auto verifier = config::permanent_password_verifier(storage, salt, false);
  // The && matters: with no verifier the right side, which dereferences it, is not evaluated, and
  // the answer is "refused".
  const bool ok = verifier && config::permanent_password::same_hash(
                                  config::permanent_password::hash_permanent_password(args[0], verifier->salt),
                                  verifier->verifier);
  std::puts(ok ? "ok" : "refused");
  return ok ? 0 : 1;
}

const Register id_cmd{"id", "id", id};
const Register encrypt_cmd{"encrypt", "encrypt TEXT", encrypt};
const Register decrypt_cmd{"decrypt", "decrypt TEXT", decrypt};
const Register verify_password_cmd{"verify-password", "verify-password TEXT", verify_password};

}  // namespace

}  // namespace vantorel_dev
