/*
 * Checks new passwords for length and a mix of character classes, hashes them with bcrypt and
 * compares a password with a stored hash. All three operations apply the same limit on what bcrypt
 * can take in full. The working copies of the password and the crypt state are wiped after use.
 */
#include "internal/remote/user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "base/ids.h"
#include "internal/remote/user/char_class_table.h"
#include "util/errutil/status_error.h"

namespace qv::user {

const Error ErrInvalidPassword = errutil::NewStatus(400, "invalid password");

namespace {

// The class of a code point: 0 none, 1 upper, 2 lower, 3 number, 4
// punctuation or symbol.
int ClassOf(uint32_t cp) {
  using char_class_internal::kRanges;
  const auto* end = std::end(kRanges);
  // Finds the first range that starts beyond cp, so the one before it is the sole candidate; this
  // needs the ranges sorted by lo and not overlapping. A cp past that range's hi lies in a gap and
  // has class 0.
  const auto* it = std::upper_bound(std::begin(kRanges), end, cp,
                                    [](uint32_t v, const auto& r) { return v < r.lo; });
  if (it == std::begin(kRanges)) return 0;
  --it;
  return cp <= it->hi ? it->cls : 0;
}

// Decodes one UTF-8 character at s[i]; an invalid sequence reads as one
// byte of U+FFFD, as text decoders do.
uint32_t DecodeRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // Lead bytes C0 and C1 could only spell ASCII in two bytes, so they are refused. C3 A9 gives (3
  // << 6) | 0x29 = 233, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    uint32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Refuses overlong forms and surrogates; i has not moved yet, so the fallback below consumes
    // just the lead byte.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                  (b(i + 3) & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  i += 1;
  return 0xFFFD;
}

// crypt stops at a NUL and bcrypt reads a limited prefix, so without these tests different
// passwords could share a hash.
bool Hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

Error CheckPassword(std::string_view password) {
  // The minimum counts bytes, not characters.
  if (password.size() < 8 || !Hashable(password)) return ErrInvalidPassword;
  bool seen[5] = {false, false, false, false, false};
  for (std::size_t i = 0; i < password.size();) seen[ClassOf(DecodeRune(password, i))] = true;
  // Class 0 characters are allowed but count for nothing. "Passw0rd!" has all four classes;
  // "password1" lacks an upper-case letter and a symbol.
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
  // Wiped before the result is tested, so the failure path is covered too.
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*') return Fail(NewError("bcrypt: cannot hash the password"));
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!Hashable(password) || !hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting, as it carries its own cost and salt; hashes made at
  // another cost still compare.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // The sizes must match first, because CRYPTO_memcmp reads hash.size() bytes from both sides. Its
  // running time does not depend on where they differ.
  bool ok = out && out[0] != '*' && std::string_view(out).size() == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace qv::user
