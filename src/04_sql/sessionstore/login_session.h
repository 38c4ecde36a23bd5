// The login session record of the remote access server.
//
// A LoginSession is one login: its id (the value of the "session" cookie),
// the owning user's key, creation and expiry times, the client address when
// known, the client's operating system and browser, and optional meta data
// (text to text; "permissions" holds the user's permission bits at login).
// A session is valid up to and including its expiry instant. The store keeps
// it and the HTTP layer carries it in the request context, so this target
// depends on the core vocabulary only.
//
// Thread safety: a plain value; the address helpers are pure functions.
#ifndef QV_04_SQL_SESSIONSTORE_LOGIN_SESSION_H_
#define QV_04_SQL_SESSIONSTORE_LOGIN_SESSION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/time.h"

namespace qv::sessionstore {

struct UserAgent {
  std::string os;
  std::string browser;

  friend bool operator==(const UserAgent&, const UserAgent&) = default;
};

struct LoginSession {
  bool current = false;  // not stored: set by the session manager for the request in hand
  Time created_at;
  Time expires_at;
  std::string id;
  std::string user_key;
  std::vector<uint8_t> ip;  // 4 (IPv4) or 16 (IPv6) bytes; empty when unknown
  UserAgent agent;
  std::optional<std::map<std::string, std::string>> meta;

  friend bool operator==(const LoginSession&, const LoginSession&) = default;
};

// The usual text of an address (dotted IPv4, IPv6 text, an IPv4-mapped IPv6
// address as IPv4); "<nil>" for none.
std::string IPText(std::span<const uint8_t> ip);
// The address of a text, empty when the text is no address.
std::vector<uint8_t> ParseIP(std::string_view text);

}  // namespace qv::sessionstore

#endif  // QV_04_SQL_SESSIONSTORE_LOGIN_SESSION_H_
