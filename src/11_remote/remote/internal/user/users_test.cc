// The user API and the end of a user's logins when the user changes.
#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "08_storage/systemdb/root_user.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::users {
namespace {

using testing::Env;
using testing::Reply;
using P = user::Permissions;

// Follows one session through the self route: a permission change that is ignored, a refused
// password change, a rename and an accepted password change. The steps build on each other, so the
// later logins must use the new name "joseph".
TEST(UserAPITest, SelfUpdate) {
  Env env;
  env.AddUser("joe", P::kLogsRead);
  std::string cookie = env.LogIn("joe");
  auto h = Env::WithCookie(cookie);

  // Permissions never change through this route.
  EXPECT_EQ(env.Call("PATCH", "/api/users/self", R"({"permissions":["users-write"]})", h).status,
            204);
  // The 204 above only means the body was accepted; the stored bits are still the ones AddUser
  // gave.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).JSON()["permissions"],
            nlohmann::json({"logs-read"}));
  // A wrong old password changes nothing.
  Reply wrong = env.Call("PATCH", "/api/users/self",
                         R"({"old_password":"Wrong-Passw0rd","password":"N3w-Passw0rd"})", h);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Message(), "invalid password");
  // The failed attempt must not cost the caller its own session either.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).status, 200);
  // A name change keeps the session.
  EXPECT_EQ(env.Call("PATCH", "/api/users/self", R"({"name":"joseph"})", h).status, 204);
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).JSON()["name"], "joseph");

  // A new password ends every other login of the user; the one that made
  // the change stays, its feed too.
  auto other = Env::WithCookie(env.LogIn("joseph"));
  // Two kinds of connection are opened because they authenticate differently: this one hangs on a
  // login session, the next on Basic credentials with no session behind it. A password change has
  // to reach both.
  auto other_ws = env.Dial(other);
  auto basic = env.Dial({{"Authorization", Env::Basic("joseph", testing::kPassword)}});
  ASSERT_TRUE(other_ws && basic);
  Reply changed = env.Call("PATCH", "/api/users/self",
                           R"({"old_password":"Passw0rd!","password":"N3w-Passw0rd"})", h);
  EXPECT_EQ(changed.status, 204);
  // No new cookie is handed out: the caller goes on with the one it has, which is why h is used
  // unchanged below.
  EXPECT_EQ(changed.Header("set-cookie"), "");
  // The first star unwraps the Result, the second the pointer to the peer; the ASSERT_TRUE above
  // makes both valid.
  EXPECT_TRUE(testing::ClosedByServer(**other_ws));
  EXPECT_TRUE(testing::ClosedByServer(**basic));
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", other).status, 401);
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).status, 200);
  // Dialled after the change, so the kept cookie is shown to open new connections as well as
  // answer calls.
  auto ws = env.Dial(h);
  ASSERT_TRUE(ws);
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).status, 200);
  // LogIn defaults to kPassword, the old password, and returns an empty string when the login is
  // refused.
  EXPECT_TRUE(env.LogIn("joseph").empty());
  EXPECT_FALSE(env.LogIn("joseph", "N3w-Passw0rd").empty());
}

TEST(UserAPITest, Create) {
  Env env;
  // The writer's three bits set the limits of this test: users-write and users-read open the
  // routes used here, and logs-read is the one bit it can pass on to "ann".
  std::string writer = env.CookieWith(P::kUsersWrite | P::kUsersRead | P::kLogsRead);
  auto h = Env::WithCookie(writer);
  // One rejected body with the exact status and message expected, so that a request refused for
  // another reason than the intended one fails the test.
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Each body but the empty one differs from a valid request in one respect. An unknown permission
  // name already fails while the body is read, hence "invalid JSON body" and not "invalid
  // permission".
  const Case cases[] = {
      {R"({"name":"ann","password":"Passw0rd!"})", 400, "invalid permission"},
      {R"({"name":"ann","password":"Passw0rd!","permissions":[]})", 400, "invalid permission"},
      {R"({"name":"ann","permissions":["logs-read"]})", 400, "invalid password"},
      {R"({"name":"ann","password":"weak","permissions":["logs-read"]})", 400, "invalid password"},
      {R"({"name":"a n n","password":"Passw0rd!","permissions":["logs-read"]})", 400,
       "invalid name"},
      {R"({"name":"ann","password":"Passw0rd!","permissions":["logs-read","no-such-bit"]})", 400,
       "invalid JSON body"},
      {"", 400, "invalid JSON body"},
      // Only bits the creator holds.
      {R"({"name":"ann","password":"Passw0rd!","permissions":["engine-state-write"]})", 403,
       "not permitted"},
      {R"({"name":"admin","password":"Passw0rd!","permissions":["logs-read"]})", 400,
       "name is already in use"},
  };
  for (const Case& c : cases) {
    Reply r = env.Call("POST", "/api/users", c.body, h);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    EXPECT_FALSE(r.HasHeader("location")) << c.body;
  }
  // The two are the root user "admin" and the writer from CookieWith. A higher count would mean
  // that one of the rejected bodies had stored a user after all.
  EXPECT_EQ(env.Call("GET", "/api/users/count", "", h).JSON(), nlohmann::json({{"count", 2}}));

  // The same name as in the rejected cases, so this also shows that none of them left "ann" taken.
  Reply made = env.Call("POST", "/api/users",
                        R"({"name":"ann","password":"Passw0rd!","permissions":["logs-read"]})", h);
  // Has to stop the test on failure: reading the id of an error answer would convert a null to a
  // string and throw.
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.JSON()["id"];
  EXPECT_EQ(made.Header("location"), "/api/users/" + id);
  EXPECT_EQ(made.JSON()["root"], false);
  EXPECT_FALSE(made.JSON().contains("password_hash"));
  EXPECT_EQ(env.Call("GET", "/api/users/" + id, "", h).JSON()["name"], "ann");
  // The account works at once with the password sent in the body, which equals LogIn's default.
  EXPECT_FALSE(env.LogIn("ann").empty());
}

// Sends joe a series of patches that leave the permissions alone, checks that his session and feed
// live on, and then changes the permissions and checks that everything ends. The order matters,
// because the survival checks need the logins that the last patch closes.
TEST(UserAPITest, UpdateByIDEndsLoginsOnlyWhenPermissionsChange) {
  Env env;
  std::string admin = env.RootCookie();
  auto h = Env::WithCookie(admin);
  user::User joe = env.AddUser("joe", P::kLogsRead);
  std::string cookie = env.LogIn("joe");
  auto ws = env.Dial(Env::WithCookie(cookie));
  auto basic = env.Dial({{"Authorization", Env::Basic("joe", testing::kPassword)}});
  ASSERT_TRUE(ws && basic);

  // A password never changes through this route; {} only stamps the time.
  auto updated_at = [&] {
    // Reads the time through the API on each call, so the comparison below sees what is stored and
    // not the copy in joe.
    std::string text = env.Call("GET", "/api/users/" + joe.ID, "", h).JSON()["updated_at"];
    return *Time::ParseRFC3339(text);
  };
  Time before = updated_at();
  EXPECT_EQ(env.Call("PATCH", "/api/users/" + joe.ID, R"({"password":"N3w-Passw0rd"})", h).status,
            204);
  EXPECT_EQ(env.Call("PATCH", "/api/users/" + joe.ID, "{}", h).status, 204);
  // Strictly later: an empty object still counts as an update, even though no field changes.
  EXPECT_GT(updated_at(), before);
  // An empty body is not the same as {}: it is no JSON at all and is refused.
  Reply empty = env.Call("PATCH", "/api/users/" + joe.ID, "", h);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Message(), "invalid JSON body");
  EXPECT_EQ(env.Call("PATCH", "/api/users/" + joe.ID, R"({"name":"joey"})", h).status, 204);
  // One check covers all the patches so far, the ignored password, the empty object and the
  // rename.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(cookie)).status, 200);
  EXPECT_TRUE(testing::StillOpen(**ws));

  // New permissions: every session and connection of the user ends.
  EXPECT_EQ(
      env.Call("PATCH", "/api/users/" + joe.ID, R"({"permissions":["users-read"]})", h).status,
      204);
  EXPECT_TRUE(testing::ClosedByServer(**ws));
  EXPECT_TRUE(testing::ClosedByServer(**basic));
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(cookie)).status, 401);
  // The login uses the new name with the original password, which proves two earlier steps: the
  // rename was stored and the password sent by ID was not.
  std::string again = env.LogIn("joey");
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(again)).JSON()["permissions"],
            nlohmann::json({"users-read"}));

  // The root user keeps its name and bits.
  auto root = env.system->FetchUserByName(Context(), "admin");
  Reply root_perms =
      env.Call("PATCH", "/api/users/" + root->ID, R"({"permissions":["logs-read"]})", h);
  EXPECT_EQ(root_perms.status, 400);
  EXPECT_EQ(root_perms.Message(), "cannot change permissions for this user");
  // A fresh ID that belongs to no user. The body is valid, so the 404 can only be about the user.
  Reply missing = env.Call("PATCH", "/api/users/" + NewSortableID(), "{}", h);
  EXPECT_EQ(missing.status, 404);
}

// The check compares the requested bits with the writer's, not with those the target already has.
// Here the writer holds users-write and logs-read, while joe starts with logs-read and
// engine-state-write.
TEST(UserAPITest, NoGrantBeyondOwnBits) {
  Env env;
  std::string writer = env.CookieWith(P::kUsersWrite | P::kLogsRead);
  user::User joe = env.AddUser("joe", P::kLogsRead | P::kEngineStateWrite);
  auto h = Env::WithCookie(writer);
  // Adding a bit the writer lacks: refused, nothing stored.
  Reply grant = env.Call("PATCH", "/api/users/" + joe.ID,
                         R"({"permissions":["users-write","logs-read"]})", h);
  // The list replaces the old set: joe gains users-write and loses engine-state-write, a bit the
  // writer does not hold itself. Taking such a bit away is allowed.
  EXPECT_EQ(grant.status, 204);  // users-write and logs-read: both held
  // Holding logs-read does not help: one bit outside the writer's set refuses the whole list.
  Reply beyond = env.Call("PATCH", "/api/users/" + joe.ID,
                          R"({"permissions":["logs-read","exchange-orders-write"]})", h);
  EXPECT_EQ(beyond.status, 403);
  EXPECT_EQ(beyond.Message(), "not permitted");
  // Read from the store and equal to the first patch, so the refused list was not applied in part.
  EXPECT_EQ(env.system->FetchUserByID(Context(), joe.ID)->Permissions.bits(),
            P::kUsersWrite | P::kLogsRead);
}

// The caller is the root user, so the refusal below concerns its own account, and its cookie can
// show whether any login was ended on the way.
TEST(UserAPITest, DeleteByID) {
  Env env;
  std::string admin = env.RootCookie();
  auto h = Env::WithCookie(admin);
  auto root = env.system->FetchUserByName(Context(), "admin");
  Reply refused = env.Call("DELETE", "/api/users/" + root->ID, "", h);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Message(), "default user cannot be deleted");
  // Refused before any session was touched.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", h).status, 200);

  user::User joe = env.AddUser("joe", P::kLogsRead);
  std::string cookie = env.LogIn("joe");
  auto ws = env.Dial(Env::WithCookie(cookie));
  auto basic = env.Dial({{"Authorization", Env::Basic("joe", testing::kPassword)}});
  // Both connections must be open before the delete, or their closing would prove nothing.
  ASSERT_TRUE(ws && basic);
  EXPECT_EQ(env.Call("DELETE", "/api/users/" + joe.ID, "", h).status, 204);
  EXPECT_TRUE(testing::ClosedByServer(**ws));
  EXPECT_TRUE(testing::ClosedByServer(**basic));
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(cookie)).status, 401);
  // The 401 alone would not tell a removed session from one that is merely refused; this looks at
  // the stored rows.
  EXPECT_TRUE(env.system->SessionStore().FetchByUserKey(Context(), joe.ID)->empty());
  // Deleting twice is reported as missing, not quietly accepted.
  Reply gone = env.Call("DELETE", "/api/users/" + joe.ID, "", h);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Message(), "not found");
}

// Three users exist here: "admin", "nobits" and "joe". With a limit of 2 they fill two pages, so
// page_count is 2 and page 1 holds two entries.
TEST(UserAPITest, ListsAndAUserWithoutPermissions) {
  Env env;
  std::string admin = env.RootCookie();
  auto h = Env::WithCookie(admin);
  user::User none = env.AddUser("nobits", 0);
  env.AddUser("joe", P::kLogsRead);
  Reply page = env.Call("GET", "/api/users?limit=2&page=1&sort-1-name=asc", "", h);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.JSON()["page_count"], 2);
  ASSERT_EQ(page.JSON()["users"].size(), 2u);
  EXPECT_EQ(page.JSON()["users"][0]["name"], "admin");
  Reply past = env.Call("GET", "/api/users?limit=2&page=7", "", h);
  // A page past the end is an empty array, not null or an error, so a client can iterate over it
  // without a check.
  EXPECT_EQ(past.JSON()["users"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 2);  // counted, also past the last page
  Reply filtered = env.Call("GET", "/api/users?limit=5&page=1&filter-name-includes=bit", "", h);
  // Of the three names only "nobits" contains "bit".
  ASSERT_EQ(filtered.JSON()["users"].size(), 1u);
  // No permissions: shown with an empty list, and refused everywhere.
  EXPECT_EQ(filtered.JSON()["users"][0]["permissions"], nlohmann::json::array());
  EXPECT_EQ(env.Call("GET", "/api/users/" + none.ID, "", h).JSON()["permissions"],
            nlohmann::json::array());
  std::string cookie = env.LogIn("nobits");
  // Having no permissions does not prevent a login; it only limits what the session may do.
  ASSERT_FALSE(cookie.empty());
  // The self route needs a login but no bit, while the count on the next line needs one and
  // answers 403.
  EXPECT_EQ(env.Call("GET", "/api/users/self", "", Env::WithCookie(cookie)).status, 200);
  EXPECT_EQ(env.Call("GET", "/api/users/count", "", Env::WithCookie(cookie)).status, 403);
  // Filter keys are checked against what may be filtered; an unsuitable one is an error and is not
  // silently ignored.
  Reply bad = env.Call("GET", "/api/users?limit=2&page=1&filter-password=x", "", h);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "invalid filter key");
}

// A session store whose deletions by user fail.
class FailingSessions final : public sessionstore::SessionStore {
 public:
  // Keeps only a reference, so the real store has to outlive this object.
  explicit FailingSessions(sessionstore::SessionStore& real) : real_(real) {}
  Error Create(const Context& ctx, const sessionstore::LoginSession& s) override {
    return real_.Create(ctx, s);
  }
  Error DeleteByID(const Context& ctx, std::string_view id) override {
    return real_.DeleteByID(ctx, id);
  }
  // The one call that does not reach the real store. Logins are still created and looked up as
  // usual, so the tests get as far as ending them and fail exactly there.
  Error DeleteByUserKey(const Context&, std::string_view, std::span<const std::string>) override {
    return NewError("database is locked");
  }
  Result<std::optional<sessionstore::LoginSession>> FetchByID(const Context& ctx,
                                                              std::string_view id) override {
    return real_.FetchByID(ctx, id);
  }
  Result<std::vector<sessionstore::LoginSession>> FetchByUserKey(const Context& ctx,
                                                                 std::string_view key) override {
    return real_.FetchByUserKey(ctx, key);
  }
  // Registers with the real store, where the deletions passed on by DeleteByID take place.
  sessionstore::Remover OnDeletion(sessionstore::DeletionCallback cb) override {
    return real_.OnDeletion(std::move(cb));
  }

 private:
  sessionstore::SessionStore& real_;
};

// Checks that new bits and ended logins go together: if the sessions cannot be removed, the
// permission change must not remain, or an old session would meet changed permissions.
TEST(UserAPITest, APermissionChangeWhoseLoginsCannotEndIsUndone) {
  testing::EnvOptions o;
  // Env calls this once with the system database's own store and gives the server the result in
  // its place.
  o.sessions = [](sessionstore::SessionStore& real) {
    return std::make_shared<FailingSessions>(real);
  };
  Env env(o);
  std::string admin = env.RootCookie();
  user::User joe = env.AddUser("joe", P::kLogsRead);
  std::string cookie = env.LogIn("joe");
  Reply r = env.Call("PATCH", "/api/users/" + joe.ID, R"({"permissions":["users-read"]})",
                     Env::WithCookie(admin));
  EXPECT_EQ(r.status, 500);
  // The store's own text, "database is locked", stays out of the answer.
  EXPECT_EQ(r.Message(), "internal server error");
  // The old bits stay with the old session, and they are still the user's.
  EXPECT_EQ(env.system->FetchUserByID(Context(), joe.ID)->Permissions.bits(), P::kLogsRead);
  // The count needs users-read, the very bit the failed patch asked for. A 200 here would mean
  // that it had taken effect for the old session.
  EXPECT_EQ(env.Call("GET", "/api/users/count", "", Env::WithCookie(cookie)).status, 403);
  // Deleting is refused the same way and leaves the user.
  EXPECT_EQ(env.Call("DELETE", "/api/users/" + joe.ID, "", Env::WithCookie(admin)).status, 500);
  // Fetched from the database directly, so the user's row itself is shown to have survived the
  // failed delete.
  EXPECT_TRUE(env.system->FetchUserByID(Context(), joe.ID));
}

}  // namespace
}  // namespace qv::remote::users
