// Login sessions of the remote access server and the store contract.
//
// A LoginSession is one login: its id (the value of the "session" cookie),
// the owning user's key, creation and expiry times, the client address when
// known, the client's operating system and browser, and optional meta data
// (text to text; "permissions" holds the user's permission bits at login).
// A session is valid up to and including its expiry instant.
//
// SessionStore is what the server's session manager uses; SQLiteStore
// (sqlite_store.h) implements it.
#ifndef QV_SESSIONSTORE_LOGIN_SESSION_H_
#define QV_SESSIONSTORE_LOGIN_SESSION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace qv::sessionstore {

struct UserAgent {
  std::string OS;
  std::string Browser;

  friend bool operator==(const UserAgent&, const UserAgent&) = default;
};

struct LoginSession {
  bool Current = false;  // not stored: set by the session manager for the request in hand
  Time CreatedAt;
  Time ExpiresAt;
  std::string ID;
  std::string UserKey;
  std::vector<uint8_t> IP;  // 4 (IPv4) or 16 (IPv6) bytes; empty when unknown
  UserAgent Agent;
  std::optional<std::map<std::string, std::string>> Meta;

  friend bool operator==(const LoginSession&, const LoginSession&) = default;
};

// The usual text of an address (dotted IPv4, IPv6 text, an IPv4-mapped IPv6
// address as IPv4); "<nil>" for none.
std::string IPText(std::span<const uint8_t> ip);
// The address of a text, empty when the text is no address.
std::vector<uint8_t> ParseIP(std::string_view text);

using DeletionCallback = std::function<void(const Context&, const LoginSession&)>;
// Removes a registration; calling it again does nothing.
using Remover = std::function<void()>;

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  virtual Error Create(const Context& ctx, const LoginSession& s) = 0;
  // Deleting an unknown id succeeds and announces nothing.
  virtual Error DeleteByID(const Context& ctx, std::string_view id) = 0;
  // Deletes every session of the user except those in keep, expired ones
  // included.
  virtual Error DeleteByUserKey(const Context& ctx, std::string_view user_key,
                                std::span<const std::string> keep) = 0;
  // The session when it exists and has not expired; nothing otherwise.
  virtual Result<std::optional<LoginSession>> FetchByID(const Context& ctx,
                                                        std::string_view id) = 0;
  // The user's unexpired sessions.
  virtual Result<std::vector<LoginSession>> FetchByUserKey(const Context& ctx,
                                                           std::string_view user_key) = 0;
  // Registers a callback that receives each deleted session, after the
  // deletion committed, on a task of its own.
  virtual Remover OnDeletion(DeletionCallback cb) = 0;
};

}  // namespace qv::sessionstore

#endif  // QV_SESSIONSTORE_LOGIN_SESSION_H_
