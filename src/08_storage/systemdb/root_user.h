// The root user the system database seeds, and its initial password.
//
// The initial root password is a setting: the environment variable
// QUORVANE_INITIAL_ROOT_PASSWORD when it is set and not empty, otherwise the
// build-time default (buildinfo::kInitialRootPassword). A new system database
// stores the bcrypt hash of it; the root-status check compares the root
// user's hash with the same setting.
//
// Thread safety: the functions may be called from any thread (the variable
// must not be changed concurrently).
#ifndef QV_08_STORAGE_SYSTEMDB_ROOT_USER_H_
#define QV_08_STORAGE_SYSTEMDB_ROOT_USER_H_

#include <string>
#include <string_view>

namespace qv::systemdb {

inline constexpr std::string_view kRootUserID = "8ltgfc00000000000000";
inline constexpr std::string_view kRootUserName = "admin";
inline constexpr char kInitialRootPasswordEnv[] = "QUORVANE_INITIAL_ROOT_PASSWORD";

std::string InitialRootPassword();

}  // namespace qv::systemdb

#endif  // QV_08_STORAGE_SYSTEMDB_ROOT_USER_H_
