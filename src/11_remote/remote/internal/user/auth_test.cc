// Logging in and out, authentication by cookie or Basic credentials, the
// WebSocket connections a login holds, and the root-status check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "08_storage/systemdb/root_user.h"
#include "11_remote/remote/internal/user/session_manager.h"
#include "11_remote/remote/internal/user/user_agent.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::users {
namespace {

using testing::Env;
using testing::Reply;
using P = user::Permissions;

// Binary mode keeps the bytes as they are on disk, since the database files are searched for an
// exact value. A file that cannot be opened reads as an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes what lies between the first '=' and the first ';' after it: "session=abc; Path=/" gives
// "abc".
std::string CookieValue(const std::string& set_cookie) {
  std::string pair = set_cookie.substr(0, set_cookie.find(';'));
  return pair.substr(pair.find('=') + 1);
}

TEST(SessionIDTest, TheStoredIDIsTheSHA256OfTheCookie) {
  // FIPS 180-2's example.
  EXPECT_EQ(SessionManager::StoredID("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string value = SessionManager::NewCookieValue();
  EXPECT_EQ(value.size(), 40u);
  // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
  for (char c : value) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << value;
  EXPECT_NE(SessionManager::NewCookieValue(), value);
  // One second after the epoch is the date that the logout cookie carries, as checked further
  // down.
  EXPECT_EQ(HTTPDate(Time::FromUnix(1)), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(UserAgentTest, StableNamesPerBrowser) {
  // Many agents name several browsers or systems, so these rows check which name wins. The Edge
  // string also holds Chrome and Safari, the Android one also holds Linux, and the iPhone one says
  // "like Mac OS X" and shows Chrome only as CriOS. An unknown or empty agent leaves the system
  // empty and does not fail.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {testing::kChrome, "Windows", "Chrome"},
      {testing::kFirefox, "Windows", "Firefox"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.2 Safari/605.1.15",
       "macOS", "Safari"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
       "Windows", "Edge"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) CriOS/120.0 Mobile/15E148 Safari/604.1",
       "iOS", "Chrome"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Linux",
       "Firefox"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
       "Mobile Safari/537.36",
       "Android", "Chrome"},
      {"curl/7.88.1", "", "curl"},
      {"", "", ""},
  };
  for (const auto& [ua, os, browser] : cases) {
    auto got = ParseUserAgent(ua);
    EXPECT_EQ(got.os, os) << ua;
    EXPECT_EQ(got.browser, browser) << ua;
  }
}

TEST(AuthTest, LogInStoresOnlyTheHashOfTheCookie) {
  Env env;
  env.AddUser("joe", P::kLogsRead | P::kUsersRead);
  Reply r = env.Call("POST", "/api/auth", R"({"name":"joe","password":"Passw0rd!"})",
                     {{"User-Agent", testing::kChrome}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "joe");
  EXPECT_EQ(r.JSON()["permissions"], nlohmann::json({"logs-read", "users-read"}));
  // bcrypt hashes can start with this prefix, so finding it would mean that the answer carries the
  // password hash.
  EXPECT_EQ(r.body.find("$2a$"), std::string::npos);
  std::string set_cookie = r.Header("set-cookie");
  std::string value = CookieValue(set_cookie);
  // There is no Expires attribute: without long_session the browser keeps the cookie only for its
  // own session, although the stored row has an end of its own.
  EXPECT_EQ(set_cookie, "session=" + value + "; Path=/; HttpOnly; SameSite=Strict");

  auto user = env.system->FetchUserByName(Context(), "joe");
  ASSERT_TRUE(user);
  auto stored = env.system->SessionStore().FetchByUserKey(Context(), user->ID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& s = (*stored)[0];
  EXPECT_EQ(s.id, testing::SHA256Hex(value));
  EXPECT_EQ(s.expires_at.Sub(s.created_at), 24 * kHour);  // a browser session, kept a day
  // The bits are stored as decimal text, the form that SessionContext parses on later requests.
  EXPECT_EQ(s.meta->at("permissions"), std::to_string(P::kLogsRead | P::kUsersRead));
  EXPECT_EQ(s.agent.os, "Windows");
  EXPECT_EQ(s.agent.browser, "Chrome");
  EXPECT_TRUE(s.ip.empty());
  // Nothing a client could present is in the database files.
  for (const char* f : {"quorvane-system.db", "quorvane-system.db-wal"}) {
    // The write-ahead log is searched too, because SQLite can hold fresh rows there before they
    // reach the main file.
    EXPECT_EQ(FileBytes(env.dir.File(f)).find(value), std::string::npos) << f;
  }

  // A long session: the cookie and the row expire in 14 days.
  Reply long_login =
      env.Call("POST", "/api/auth", R"({"name":"joe","password":"Passw0rd!","long_session":true})",
               {{"User-Agent", testing::kChrome}});
  ASSERT_EQ(long_login.status, 200);
  std::string long_cookie = long_login.Header("set-cookie");
  auto expires = long_cookie.find("; Expires=");
  ASSERT_NE(expires, std::string::npos) << long_cookie;
  std::string date = HTTPDate(Now().Add(14 * 24 * kHour)).substr(0, 16);  // "Thu, 01 Jan 1970"
  // "; Expires=" is 10 characters long, so the date starts at expires + 10. Only its first 16
  // characters are compared, the weekday and the day, so the seconds that pass between the login
  // and Now() do not matter.
  EXPECT_EQ(long_cookie.substr(expires + 10, 16), date) << long_cookie;
  stored = env.system->SessionStore().FetchByUserKey(Context(), user->ID);
  ASSERT_EQ(stored->size(), 2u);  // two logins, two sessions
  // The row is found by the hash of its cookie, so the test does not depend on the order in which
  // the store returns the two sessions.
  auto longer = std::find_if(stored->begin(), stored->end(), [&](const auto& x) {
    return x.id == testing::SHA256Hex(CookieValue(long_cookie));
  });
  ASSERT_NE(longer, stored->end());
  EXPECT_EQ(longer->expires_at.Sub(longer->created_at), 14 * 24 * kHour);
}

TEST(AuthTest, WrongNamesAndPasswordsGetOneAnswer) {
  Env env;
  env.AddUser("joe", P::kLogsRead);
  // A wrong password, an unknown name, a name against the naming rule and no name at all must look
  // alike, so that the answer does not tell which names exist. The missing name decodes to an
  // empty string and fails as a credential, not as bad JSON.
  const char* bodies[] = {
      R"({"name":"joe","password":"Wrong-Passw0rd"})",
      R"({"name":"nobody","password":"Passw0rd!"})",
      R"({"name":"not a name!","password":"Passw0rd!"})",
      R"({"password":"Passw0rd!"})",
  };
  for (const char* body : bodies) {
    Reply r = env.Call("POST", "/api/auth", body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(r.body, R"({"message":"incorrect credentials"})") << body;
    EXPECT_FALSE(r.HasHeader("set-cookie")) << body;
  }
  // These bodies fail while they are decoded, before any credentials are checked, so they give 400
  // and not 401: no JSON at all, an array, a number as the name, a string as the flag.
  for (const char* body : {"", "[]", R"({"name":5})", R"({"long_session":"yes"})"}) {
    Reply r = env.Call("POST", "/api/auth", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Message(), "invalid JSON body") << body;
  }
}

TEST(AuthTest, CookiesAndBasicCredentials) {
  Env env;
  env.AddUser("joe", P::kLogsRead);
  std::string cookie = env.LogIn("joe");
  ASSERT_FALSE(cookie.empty());

  // A stored session that has expired, and one without its permissions.
  auto joe = env.system->FetchUserByName(Context(), "joe");
  ASSERT_TRUE(joe);
  sessionstore::LoginSession expired;
  expired.id = testing::SHA256Hex("expired-cookie-value");
  expired.user_key = joe->ID;
  expired.created_at = Now().Add(-2 * kHour);
  expired.expires_at = Now().Add(-kHour);
  // The permissions are present and readable, so the expiry an hour ago is what this row tests.
  expired.meta = std::map<std::string, std::string>{{"permissions", "4"}};
  ASSERT_FALSE(env.system->SessionStore().Create(Context(), expired));
  // Starts from the expired row but ends an hour from now and has empty meta. The session
  // therefore loads, and the 500 below comes from the missing permissions alone.
  sessionstore::LoginSession bare = expired;
  bare.id = testing::SHA256Hex("bare-cookie-value");
  bare.expires_at = Now().Add(kHour);
  bare.meta = std::map<std::string, std::string>{};
  ASSERT_FALSE(env.system->SessionStore().Create(Context(), bare));

  struct Case {
    std::string name;
    testing::Headers headers;
    int status;
    std::string message;
  };
  // The messages tell the failures apart. "unauthorized" means that no session was loaded and no
  // Basic name and password could be read; "incorrect credentials" means that they were read but
  // did not match. A stored session without permissions is a fault of the server's own data, so it
  // gives 500 and a general message.
  const Case cases[] = {
      {"cookie", Env::WithCookie(cookie), 200, ""},
      {"cookie wins over wrong Basic",
       {{"Cookie", cookie},
        {"User-Agent", testing::kChrome},
        {"Authorization", Env::Basic("joe", "wrong")}},
       200,
       ""},
      {"cookie from another browser", Env::WithCookie(cookie, testing::kFirefox), 401,
       "unauthorized"},
      {"cookie value itself as stored id", Env::WithCookie("session=" + testing::SHA256Hex("x")),
       401, "unauthorized"},
      {"expired cookie", Env::WithCookie("session=expired-cookie-value"), 401, "unauthorized"},
      {"Basic", {{"Authorization", Env::Basic("joe", testing::kPassword)}}, 200, ""},
      {"Basic scheme in lower case",
       {{"Authorization", "basic " + Env::Basic("joe", testing::kPassword).substr(6)}},
       200,
       ""},
      {"wrong Basic password",
       {{"Authorization", Env::Basic("joe", "Wrong-Passw0rd")}},
       401,
       "incorrect credentials"},
      {"unknown Basic user",
       {{"Authorization", Env::Basic("nobody", testing::kPassword)}},
       401,
       "incorrect credentials"},
      {"Basic name against the rule",
       {{"Authorization", Env::Basic("a b", testing::kPassword)}},
       401,
       "incorrect credentials"},
      {"unreadable Basic", {{"Authorization", "Basic %%%"}}, 401, "unauthorized"},
      {"Bearer", {{"Authorization", "Bearer abc"}}, 401, "unauthorized"},
      {"nothing", {}, 401, "unauthorized"},
      {"session without permissions", Env::WithCookie("session=bare-cookie-value"), 500,
       "internal server error"},
  };
  for (const Case& c : cases) {
    // This route needs a login and answers with the caller's own record, so the name shows who was
    // authenticated.
    Reply r = env.Call("GET", "/api/users/self", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.JSON()["name"], "joe") << c.name;
    } else {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
  }
}

TEST(AuthTest, OneBitPerRoute) {
  Env env;
  std::string reader = env.CookieWith(P::kUsersRead);
  EXPECT_EQ(env.Call("GET", "/api/users/count", "", Env::WithCookie(reader)).status, 200);
  // The reader holds the read bit only. The answer is 403 and not a complaint about the incomplete
  // user in the body, and there is no Location header that would name a new user.
  Reply refused = env.Call("POST", "/api/users", R"({"name":"x"})", Env::WithCookie(reader));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Message(), "not permitted");
  EXPECT_FALSE(refused.HasHeader("location"));
}

TEST(AuthTest, LogOutEndsThatSessionAndItsConnectionsOnly) {
  Env env;
  env.AddUser("joe", P::kLogsRead);
  std::string a = env.LogIn("joe");
  std::string b = env.LogIn("joe");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Four connections of one user: two from login a, one from login b and one with Basic
  // credentials. Logging out a must close the first two only, which shows that connections are
  // matched by session id and not by user.
  auto a1 = env.Dial(Env::WithCookie(a));
  auto a2 = env.Dial(Env::WithCookie(a));
  auto b1 = env.Dial(Env::WithCookie(b));
  auto basic = env.Dial({{"Authorization", Env::Basic("joe", testing::kPassword)}});
  ASSERT_TRUE(a1 && a2 && b1 && basic);

  Reply out = env.Call("DELETE", "/api/auth", "", Env::WithCookie(a));
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  // An empty value with a past date makes the browser drop the cookie. The name and path equal
  // those set at login, since a browser replaces a cookie only when these agree.
  EXPECT_EQ(out.Header("set-cookie"),
            "session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(testing::ClosedByServer(**a1));
  EXPECT_TRUE(testing::ClosedByServer(**a2));
  EXPECT_TRUE(testing::StillOpen(**b1));
  EXPECT_TRUE(testing::StillOpen(**basic));
  // The old cookie no longer loads a session, while the other login of the same user goes on.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(a)).status, 401);
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(b)).status, 200);

  // With Basic credentials there is no stored session: nothing is deleted.
  auto joe = env.system->FetchUserByName(Context(), "joe");
  Reply basic_out = env.Call("DELETE", "/api/auth", "",
                             {{"Authorization", Env::Basic("joe", testing::kPassword)}});
  EXPECT_EQ(basic_out.status, 204);
  // The one row left is login b's; a's was deleted by the first logout.
  EXPECT_EQ(env.system->SessionStore().FetchByUserKey(Context(), joe->ID)->size(), 1u);
  EXPECT_TRUE(testing::StillOpen(**b1));
}

TEST(AuthTest, RootStatusFollowsTheRootPassword) {
  Env env;
  // The call carries no cookie and no credentials: this status can be read before anyone has
  // logged in.
  EXPECT_EQ(env.Call("GET", "/api/users/root-status").JSON(),
            nlohmann::json({{"default_password", true}}));
  std::string root = env.RootCookie();
  ASSERT_FALSE(root.empty());
  // The change goes through the user's own route, which takes the old password along with the new
  // one. After it the initial password no longer matches the root record, so the status turns to
  // false.
  nlohmann::json change = {{"old_password", systemdb::InitialRootPassword()},
                           {"password", "An0ther-Secret"}};
  EXPECT_EQ(env.Call("PATCH", "/api/users/self", change.dump(), Env::WithCookie(root)).status, 204);
  EXPECT_EQ(env.Call("GET", "/api/users/root-status").JSON(),
            nlohmann::json({{"default_password", false}}));
}

}  // namespace
}  // namespace qv::remote::users
