// The identity and user commands: `exchange identity ls` and `user` with
// new, rm and ls.
//
// `user new` asks for the password at the terminal (twice, without echo)
// or generates one when the answer is empty, and refuses a user without
// permissions, as the API does. `user rm` also ends the user's login
// sessions, so a removed user's browser cannot go on using the dashboard.
//
// Failures are printed and end the command with ErrCommandFailed (see
// manage.h).
//
// Thread safety: a command runs on the process's main task.
#ifndef QV_13_CMD_QUORVANE_USER_CLI_H_
#define QV_13_CMD_QUORVANE_USER_CLI_H_

#include <functional>
#include <string>
#include <vector>

#include "01_vocab/base/error.h"
#include "06_records/user/permissions.h"
#include "13_cmd/quorvane/flags.h"
#include "13_cmd/quorvane/output.h"

namespace qv::quorvane {

// Reads one password; the default reads standard input without echo.
using PasswordReader = std::function<Result<std::string>()>;

// The set named by keywords and the shortcuts "all" (all sixteen bits),
// "all-read" and "all-write"; 400 "invalid permission" at the first item
// that is neither.
Result<user::Permissions> ParsePermissions(const std::vector<std::string>& items);

Error ListIdentities(const SharedFlags& shared, const ListFlags& flags, Output& out);
Error CreateUser(const SharedFlags& shared, const UserNewFlags& flags, Output& out,
                 const PasswordReader& read_password);
Error RemoveUser(const SharedFlags& shared, const std::string& name, Output& out);
Error ListUsers(const SharedFlags& shared, const ListFlags& flags, Output& out);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_USER_CLI_H_
