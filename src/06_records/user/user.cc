/*
 * Turns a create or update request into changes on a user record and carries a logged-in user's
 * rights through a request context. JSON becomes an Input, which New applies to a blank record and
 * an update applies to a loaded one, both through ApplyInput. The setters behind it answer true
 * for a change, false for nothing to do, or an error. The context helpers at the end store
 * permissions and id for checks made later in the request.
 */
#include "06_records/user/user.h"

#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "01_vocab/stringutil/name.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/member.h"

namespace qv::user {

const Error ErrInvalidName = errutil::NewStatus(400, "invalid name");
const Error ErrIncorrectCredentials = errutil::NewStatus(401, "incorrect credentials");
const Error ErrCannotChangeName = errutil::NewStatus(400, "cannot change name for this user");
const Error ErrCannotChangePermissions =
    errutil::NewStatus(400, "cannot change permissions for this user");

namespace {
const ContextKey<Permissions> kPermKey;
const ContextKey<std::string> kIDKey;
}  // namespace

Error CheckName(std::string_view name) {
  return stringutil::IsName(name) ? Error() : ErrInvalidName;
}

Result<Input> InputFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into a user input", j.type_name()));
  // Fields absent from the JSON keep their empty defaults, which the setters later take as "not
  // given". Name and password rules are not applied here but in ApplyInput.
  Input in;
  if (Error err = jsonutil::ReadString(j, "name", in.Name)) return Fail(err);
  if (Error err = jsonutil::ReadString(j, "password", in.Password)) return Fail(err);
  if (Error err = jsonutil::ReadString(j, "old_password", in.OldPassword)) return Fail(err);
  if (auto it = j.find("permissions"); it != j.end()) {
    if (Error err = in.Permissions.AddFromJSON(*it)) return Fail(err);
  }
  return in;
}

// The target is assigned after the whole object has been read, so a failed read leaves it as it
// was.
Error FromJSON(const nlohmann::json& j, Input& in) {
  auto got = InputFromJSON(j);
  if (!got) return got.error();
  in = *std::move(got);
  return Error();
}

nlohmann::ordered_json InputToJSON(const Input& in) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!in.Name.empty()) j["name"] = in.Name;
  if (!in.Password.empty()) j["password"] = in.Password;
  if (!in.OldPassword.empty()) j["old_password"] = in.OldPassword;
  // A set without a JSON form, the zero set among them, leaves the key out instead of failing.
  if (auto perms = in.Permissions.ToJSON(); perms) j["permissions"] = *perms;
  return j;
}

Result<User> User::New(const Input& in) {
  User u;
  u.ID = NewSortableID();
  u.CreatedAt = Now();
  if (auto s = u.ApplyInput(in); !s) return Fail(s.error());
  // SetPermissions takes zero bits as "not given" and reports no error, so a new user's missing
  // set has to be caught here. A missing name or password already fails in the setters, since the
  // record starts with both empty.
  if (u.Permissions.bits() == 0) return Fail(ErrInvalidPermission);
  return u;
}

Result<Summary> User::ApplyInput(const Input& in) {
  Summary s;
  auto name = SetName(in.Name);
  if (!name) return Fail(name.error());
  s.Name = *name;
  auto pw = UpdatePassword(in.OldPassword, in.Password);
  if (!pw) return Fail(pw.error());
  s.Password = *pw;
  auto perms = SetPermissions(in.Permissions);
  if (!perms) return Fail(perms.error());
  s.Permissions = *perms;
  // Reached even when no setter changed anything, so an empty update still moves the time.
  UpdatedAt = Now();
  return s;
}

Result<bool> User::SetName(std::string_view name) {
  if (name.empty()) {
    if (Name.empty()) return Fail(ErrInvalidName);
    return false;
  }
  // Comparing before the root check lets a form that sends the root user's own name back pass as
  // no change.
  if (name == Name) return false;
  if (Error err = CheckName(name)) return Fail(err);
  if (Root) return Fail(ErrCannotChangeName);
  Name = std::string(name);
  return true;
}

Result<bool> User::SetPassword(std::string_view password) {
  if (password.empty()) {
    if (PasswordHash.empty()) return Fail(ErrInvalidPassword);
    return false;
  }
  if (Error err = CheckPassword(password)) return Fail(err);
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  // Replaced last, so a refused password or failed hashing keeps the old hash.
  PasswordHash = *std::move(hash);
  return true;
}

Result<bool> User::UpdatePassword(std::string_view old_password, std::string_view new_password) {
  if (!PasswordHash.empty()) {
    // Tested before the old password: without a new one, a wrong old one is ignored.
    if (new_password.empty()) return false;
    if (!IsPasswordCorrect(old_password)) return Fail(ErrInvalidPassword);
  }
  return SetPassword(new_password);
}

Result<bool> User::SetPermissions(user::Permissions perms) {
  // Equality comes before the root check here too: root holding 0xffff may be sent 0xffff again,
  // while 0x8 is refused.
  if (perms.bits() == 0 || perms == Permissions) return false;
  if (Error err = perms.Validate()) return Fail(err);
  if (Root) return Fail(ErrCannotChangePermissions);
  Permissions = perms;
  return true;
}

bool User::IsPasswordCorrect(std::string_view password) const {
  return ComparePassword(PasswordHash, password);
}

Result<nlohmann::ordered_json> User::ToJSON() const {
  // A user made without permissions (the command line can) is shown with
  // an empty list; a set above sixteen bits has no form.
  auto perms = Permissions.bits() == 0 ? Result<nlohmann::json>(nlohmann::json::array())
                                       : Permissions.ToJSON();
  if (!perms) return Fail(perms.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["created_at"] = CreatedAt.FormatRFC3339();
  j["updated_at"] = UpdatedAt.FormatRFC3339();
  j["name"] = Name;
  j["permissions"] = *perms;
  j["root"] = Root;
  return j;
}

Context NewPermContext(const Context& ctx, Permissions perms) {
  return WithValue(ctx, kPermKey, perms);
}

Context NewIDContext(const Context& ctx, std::string id) {
  return WithValue(ctx, kIDKey, std::move(id));
}

std::pair<Permissions, bool> PermFromContext(const Context& ctx) {
  const Permissions* p = ctx.Value(kPermKey);
  return p ? std::pair{*p, true} : std::pair{Permissions(), false};
}

std::pair<std::string, bool> IDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kIDKey);
  return id ? std::pair{*id, true} : std::pair{std::string(), false};
}

TopicCheck IsContextAllowed(int64_t required) {
  // The required bits are captured by value, so the check may outlive this call. With 0x60
  // required, a context set of 0x20 passes; a context without a set fails.
  return [required](const Context& ctx, std::string_view) {
    auto [perms, ok] = PermFromContext(ctx);
    return ok && perms.IsAllowed(required);
  };
}

}  // namespace qv::user
