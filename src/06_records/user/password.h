// Password rule and bcrypt hashing.
//
// A password meets the rule when it is at least 8 bytes long and holds an
// upper-case letter, a lower-case letter, a character of the Unicode number
// category and a punctuation or symbol character (UTF-8, classified by the
// Unicode categories; other characters are allowed and count for nothing).
// bcrypt reads at most 72 bytes and stops at a NUL byte, so longer passwords
// and passwords with a NUL are refused rather than silently cut short.
//
// Thread safety: all functions may be called from any thread.
#ifndef QV_06_RECORDS_USER_PASSWORD_H_
#define QV_06_RECORDS_USER_PASSWORD_H_

#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::user {

// 400 "invalid password".
extern const Error ErrInvalidPassword;

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// No error when the password meets the rule, else ErrInvalidPassword.
Error CheckPassword(std::string_view password);

// The bcrypt hash ("$2a$10$...") of password at cost 10 with a fresh salt.
// Refuses a password longer than 72 bytes or holding a NUL byte with
// ErrInvalidPassword; other failures of the hashing facility carry no status.
Result<std::string> HashPassword(std::string_view password);

// Whether password matches the bcrypt hash (constant-time comparison).
// False for a malformed hash and for passwords HashPassword refuses.
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace qv::user

#endif  // QV_06_RECORDS_USER_PASSWORD_H_
