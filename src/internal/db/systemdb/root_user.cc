#include "internal/db/systemdb/root_user.h"

#include <crypt.h>

#include <cstdlib>
#include <memory>

#include "internal/buildinfo/settings.h"

namespace qv::systemdb {

std::string InitialRootPassword() {
  const char* v = std::getenv(kInitialRootPasswordEnv);
  if (v && *v) return v;
  return buildinfo::kInitialRootPassword;
}

Result<std::string> BcryptHash(std::string_view password) {
  if (password.size() > 72) return Fail(NewError("password is longer than 72 bytes"));
  if (password.find('\0') != std::string_view::npos) {
    return Fail(NewError("password holds a NUL byte"));
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof(salt))) {
    return Fail(NewError("cannot make a bcrypt salt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* out = crypt_rn(text.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return Fail(NewError("cannot hash the password"));
  return std::string(out);
}

}  // namespace qv::systemdb
