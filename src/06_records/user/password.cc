/*
 * Checks passwords against the character rule, hashes them with bcrypt and matches them against
 * stored hashes. CheckPassword, HashPassword and ComparePassword share one gate, Hashable, so none
 * accepts input that bcrypt would cut short. Only CheckPassword looks at character classes, so a
 * caller that wants the rule enforced must run it before HashPassword.
 */
#include "06_records/user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "01_vocab/base/ids.h"
#include "01_vocab/base/utf8.h"
#include "02_util/errutil/status_error.h"
#include "06_records/user/char_class_table.h"

namespace qv::user {

const Error ErrInvalidPassword = errutil::NewStatus(400, "invalid password");

namespace {

// The class of a code point: 0 none, 1 upper, 2 lower, 3 number, 4
// punctuation or symbol.
int ClassOf(uint32_t cp) {
  using char_class_internal::kRanges;
  const auto* end = std::end(kRanges);
  // Finds the first range starting above cp, so the one before it is the only candidate. This
  // needs kRanges sorted by lo without overlaps. With ranges 10-20 and 30-40, 25 steps back to
  // 10-20 and fails the hi test.
  const auto* it = std::upper_bound(std::begin(kRanges), end, cp,
                                    [](uint32_t v, const auto& r) { return v < r.lo; });
  if (it == std::begin(kRanges)) return 0;
  --it;
  return cp <= it->hi ? it->cls : 0;
}

bool Hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

Error CheckPassword(std::string_view password) {
  if (password.size() < 8 || !Hashable(password)) return ErrInvalidPassword;
  // Indexed by ClassOf; slot 0 takes the unclassed characters and is not tested below.
  bool seen[5] = {false, false, false, false, false};
  // An invalid byte reads as U+FFFD, a symbol, as text decoders do.
  for (std::size_t i = 0; i < password.size();) seen[ClassOf(DecodeRune(password, &i))] = true;
  if (seen[1] && seen[2] && seen[3] && seen[4]) return Error();
  return ErrInvalidPassword;
}

Result<std::string> HashPassword(std::string_view password) {
  if (!Hashable(password)) return Fail(ErrInvalidPassword);
  unsigned char salt[16];
  SecureRandomBytes(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt,
                        setting, sizeof setting)) {
    return Fail(NewError("bcrypt: cannot make a salt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*') return Fail(NewError("bcrypt: cannot hash the password"));
  // out points into *data, so the hash is copied before the wipe.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!Hashable(password) || !hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  // A bcrypt hash begins with its own cost and salt, so passing it as the setting repeats the
  // original computation.
  std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // Sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  bool ok = out && out[0] != '*' && std::string_view(out).size() == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace qv::user
