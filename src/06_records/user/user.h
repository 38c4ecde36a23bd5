// Users of the dashboard and the API, and what each of them may do.
//
// A User has a sortable id, creation and update times, a unique name, the
// bcrypt hash of its password, a permission set and a root flag (only the
// seeded root user has it: its name and permissions are fixed, its password
// may change). Input is what a create or update request gives; ApplyInput
// applies it in a fixed order and stops at the first error, leaving the
// record to be thrown away by the caller.
//
// Thread safety: a User belongs to the request or command that loaded it.
#ifndef QV_06_RECORDS_USER_USER_H_
#define QV_06_RECORDS_USER_USER_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpserver/query.h"
#include "06_records/user/password.h"
#include "06_records/user/permissions.h"

namespace qv::user {

extern const Error ErrInvalidName;              // 400 "invalid name"
extern const Error ErrIncorrectCredentials;     // 401 "incorrect credentials"
extern const Error ErrCannotChangeName;         // 400 "cannot change name for this user"
extern const Error ErrCannotChangePermissions;  // 400 "cannot change permissions for this user"

// No error when name is one or more ASCII letters, digits, "_", "-" or ".",
// else ErrInvalidName.
Error CheckName(std::string_view name);

struct Input {
  std::string Name;               // "name"
  std::string Password;           // "password"
  std::string OldPassword;        // "old_password"
  user::Permissions Permissions;  // "permissions"; 0 means not given
};

// Reads an input object; fields may be missing. Type errors and unknown
// permission keywords fail.
Result<Input> InputFromJSON(const nlohmann::json& j);
// InputFromJSON for DecodeJSON of the HTTP edge.
Error FromJSON(const nlohmann::json& j, Input& in);
// The non-empty fields of the input.
nlohmann::ordered_json InputToJSON(const Input& in);

struct Summary {
  bool Name = false;
  bool Password = false;
  bool Permissions = false;
};

class User {
 public:
  std::string ID;  // 20-character sortable id
  Time CreatedAt;
  Time UpdatedAt;
  std::string Name;
  std::string PasswordHash;  // never written to JSON
  user::Permissions Permissions;
  bool Root = false;

  // A new user (not stored) made from the input: name and password are
  // required, and so is a non-empty permission set.
  static Result<User> New(const Input& in);

  Result<Summary> ApplyInput(const Input& in);
  Result<bool> SetName(std::string_view name);
  Result<bool> SetPassword(std::string_view password);
  Result<bool> UpdatePassword(std::string_view old_password, std::string_view new_password);
  Result<bool> SetPermissions(user::Permissions perms);
  bool IsPasswordCorrect(std::string_view password) const;

  // {"id","created_at","updated_at","name","permissions","root"}; an empty
  // set is the empty list, a set above 0xffff ErrInvalidPermission.
  Result<nlohmann::ordered_json> ToJSON() const;
};

// The request-context entries of a logged-in user.
Context NewPermContext(const Context& ctx, Permissions perms);
Context NewIDContext(const Context& ctx, std::string id);
// The carried set, or (0, false).
std::pair<Permissions, bool> PermFromContext(const Context& ctx);
// The carried user id, or (empty, false).
std::pair<std::string, bool> IDFromContext(const Context& ctx);

// A topic check for the WebSocket server: true when the context carries a
// set that allows one of the required bits; the topic is not looked at.
using TopicCheck = std::function<bool(const Context&, std::string_view topic)>;
TopicCheck IsContextAllowed(int64_t required);

// One page of a user list.
struct UserPage {
  std::vector<User> users;
  uint64_t page_count = 0;
};

// The user store, implemented by the system database.
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<uint64_t> CountUsers(const Context& ctx) = 0;
  // A name that is already taken gives an error.
  virtual Error CreateUser(const Context& ctx, const User& u) = 0;
  // A missing user gives errutil::ErrNotFound; the root user is refused.
  virtual Error DeleteUserByID(const Context& ctx, std::string_view id) = 0;
  virtual Error DeleteUserByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<UserPage> FetchManyUsers(const Context& ctx, const httpserver::Query& q) = 0;
  // errutil::ErrNotFound when there is no such user.
  virtual Result<User> FetchUserByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<User> FetchUserByName(const Context& ctx, std::string_view name) = 0;
  // Writes the update time, name, password hash and permission set under the id.
  virtual Error UpdateUser(const Context& ctx, const User& u) = 0;
};

}  // namespace qv::user

#endif  // QV_06_RECORDS_USER_USER_H_
