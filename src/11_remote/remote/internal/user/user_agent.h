// The operating system and browser a User-Agent header names.
//
// A login session is bound to the names read at login and every later use
// must read the same ones. The names only have to be stable for one browser:
// "Windows", "macOS", "iOS", "Android", "ChromeOS", "Linux", ... and "Edge",
// "Opera", "Firefox", "Chrome", "Safari", ...; a client that is no browser
// is named by its first product token ("curl", "python-requests"). Either
// name is empty when the header names none.
//
// Thread safety: a pure function.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_USER_USER_AGENT_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_USER_USER_AGENT_H_

#include <string_view>

#include "04_sql/sessionstore/login_session.h"

namespace qv::remote::users {

sessionstore::UserAgent ParseUserAgent(std::string_view header);

}  // namespace qv::remote::users

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_USER_USER_AGENT_H_
