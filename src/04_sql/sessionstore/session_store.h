// The login-session store contract of the remote access server.
//
// SessionStore is what the server's session manager uses; SQLiteStore
// (sqlite_store.h) implements it.
#ifndef QV_04_SQL_SESSIONSTORE_SESSION_STORE_H_
#define QV_04_SQL_SESSIONSTORE_SESSION_STORE_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "04_sql/sessionstore/login_session.h"

namespace qv::sessionstore {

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

#endif  // QV_04_SQL_SESSIONSTORE_SESSION_STORE_H_
