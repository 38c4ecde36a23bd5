/*
 * Exercises the user record in memory, without a store: creation, updates, the root user's limits,
 * JSON in both directions and the context entries. Expected failures are mostly compared with the
 * shared error values, so the tests also pin which rule answers first when several are broken.
 * Permission sets are written as raw bits and matched with their keywords where JSON is involved.
 */
#include "06_records/user/user.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "05_http/httpserver/decode.h"

namespace qv::user {
namespace {

// Meets the password rules, unlike "short" and "weakpassword" below, so cases using it fail for
// another reason or not at all.
constexpr char kPassword[] = "Abcdef1!";

TEST(UserTest, CheckName) {
  // An Error converts to true when it holds one, so EXPECT_FALSE here means the name was accepted.
  for (std::string_view ok : {"a", "admin", "john.doe-1_x", "A.B"}) EXPECT_FALSE(CheckName(ok));
  for (std::string_view bad : {"", "john doe", "jöhn", "a/b", "a@b"}) {
    EXPECT_EQ(CheckName(bad), ErrInvalidName) << bad;
  }
}

TEST(UserTest, NewRequiresNamePasswordAndPermissions) {
  struct Case {
    Input in;
    Error want;
  };
  // Input is filled by position: name, password, old password, permissions. The last two rows
  // expect the same error from different places: New itself refuses the zero set, while 0x10000 is
  // refused by the validation in SetPermissions.
  std::vector<Case> cases = {
      {{"bad name", "short", "", Permissions(0x8)}, ErrInvalidName},  // name checked first
      {{"", kPassword, "", Permissions(0x8)}, ErrInvalidName},
      {{"joe", "", "", Permissions(0x8)}, ErrInvalidPassword},
      {{"joe", "weakpassword", "", Permissions(0x8)}, ErrInvalidPassword},
      {{"joe", kPassword, "", Permissions(0)}, ErrInvalidPermission},
      {{"joe", kPassword, "", Permissions(0x10000)}, ErrInvalidPermission},
  };
  for (const Case& c : cases) {
    auto u = User::New(c.in);
    ASSERT_FALSE(u) << c.in.Name;
    EXPECT_EQ(u.error(), c.want) << c.in.Name << " " << u.error().Text();
  }
  // 0x28 is 0x20 | 0x8, which the JSON below lists as "engine-state-read" and "users-read", the
  // lower bit first.
  auto u = User::New({"joe", kPassword, "", Permissions(0x28)});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(IsSortableID(u->ID));
  EXPECT_FALSE(u->Root);
  EXPECT_TRUE(u->IsPasswordCorrect(kPassword));
  EXPECT_FALSE(u->IsPasswordCorrect("Abcdef1?"));
  EXPECT_GE(u->UpdatedAt, u->CreatedAt);
  auto j = u->ToJSON();
  ASSERT_TRUE(j);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(j->dump(), nlohmann::ordered_json({{"id", u->ID},
                                               {"created_at", u->CreatedAt.FormatRFC3339()},
                                               {"updated_at", u->UpdatedAt.FormatRFC3339()},
                                               {"name", "joe"},
                                               {"permissions", {"users-read", "engine-state-read"}},
                                               {"root", false}})
                           .dump());
  // "$2a$" opens a bcrypt hash; finding it would mean the password hash had got into the output.
  EXPECT_EQ(j->dump().find("$2a$"), std::string::npos);

  // No permissions: an empty list; more than sixteen bits: no form.
  u->Permissions = Permissions(0);
  ASSERT_TRUE(u->ToJSON());
  EXPECT_EQ((*u->ToJSON())["permissions"].dump(), "[]");
  u->Permissions = Permissions(0x10000);
  EXPECT_EQ(u->ToJSON().error(), ErrInvalidPermission);
}

TEST(UserTest, UpdatesAndTheRootUser) {
  auto made = User::New({"joe", kPassword, "", Permissions(0x8)});
  ASSERT_TRUE(made);
  User u = *made;
  // Kept to show that the refused updates below leave the stored hash untouched.
  std::string old_hash = u.PasswordHash;

  // Only a new password without the old one: refused.
  auto r = u.ApplyInput({"", "Newpass2@", "", Permissions()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrInvalidPassword);
  r = u.ApplyInput({"", "Newpass2@", "wrong", Permissions()});
  EXPECT_FALSE(r);
  EXPECT_EQ(u.PasswordHash, old_hash);

  // An empty new password with any old one changes nothing, yet stamps.
  Time before = u.UpdatedAt;
  r = u.ApplyInput({"", "", "whatever", Permissions()});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Name || r->Password || r->Permissions);
  EXPECT_GE(u.UpdatedAt, before);

  // Three changes in one call, each reported by its own flag in the summary. The old password is
  // still kPassword because the earlier attempts were refused.
  r = u.ApplyInput({"joe2", "Newpass2@", kPassword, Permissions(0x18)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Name && r->Password && r->Permissions);
  EXPECT_TRUE(u.IsPasswordCorrect("Newpass2@"));
  EXPECT_EQ(u.Permissions.bits(), 0x18);
  // Setting the set it already holds is no change, not an error.
  EXPECT_EQ(*u.SetPermissions(Permissions(0x18)), false);
  EXPECT_EQ(u.SetPermissions(Permissions(0x10000)).error(), ErrInvalidPermission);

  // Copied after the update above, so root's current password is "Newpass2@", which the password
  // change further down gives as the old one.
  User root = u;
  root.Name = "admin";
  root.Root = true;
  root.Permissions = Permissions(0xffff);
  // Sending back the fixed name and set is accepted, since equality is tested before the root
  // flag.
  r = root.ApplyInput({"admin", "", "", Permissions(0xffff)});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Name || r->Permissions);
  EXPECT_EQ(root.ApplyInput({"root2", "", "", Permissions()}).error(), ErrCannotChangeName);
  EXPECT_EQ(root.ApplyInput({"", "", "", Permissions(0x8)}).error(), ErrCannotChangePermissions);
  EXPECT_EQ(root.SetName("bad name").error(), ErrInvalidName);  // the rule comes first
  r = root.ApplyInput({"", "Rootpass3#", "Newpass2@", Permissions()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Password);

  User fresh;  // no hash yet: no old password needed, an empty one refused
  EXPECT_EQ(fresh.UpdatePassword("", "").error(), ErrInvalidPassword);
  EXPECT_EQ(fresh.SetName("").error(), ErrInvalidName);
}

TEST(UserTest, InputJSON) {
  // The unknown key "x" is ignored, and the one-letter password is accepted because reading the
  // input does not apply the password rules.
  auto in = InputFromJSON(nlohmann::json::parse(
      R"({"name":"joe","password":"p","old_password":"o","permissions":["logs-read"],"x":1})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Name, "joe");
  EXPECT_EQ(in->OldPassword, "o");
  EXPECT_EQ(in->Permissions.bits(), 0x4);
  EXPECT_EQ(InputToJSON(*in).dump(),
            R"({"name":"joe","password":"p","old_password":"o","permissions":["logs-read"]})");
  // Empty strings and a zero set are left out, so a blank input writes no keys.
  EXPECT_EQ(InputToJSON(Input{}).dump(), "{}");
  EXPECT_FALSE(InputFromJSON(nlohmann::json::parse(R"({"name":5})")));
  EXPECT_EQ(InputFromJSON(nlohmann::json::parse(R"({"permissions":["x"]})")).error(),
            ErrInvalidPermission);
  EXPECT_FALSE(InputFromJSON(nlohmann::json::parse("[]")));

  // As a request body: any failure is the edge's "invalid JSON body".
  httpserver::Request r;
  // The text after the closing brace does not make the decoding fail.
  r.body = R"({"name":"joe","permissions":["users-read"]} ignored)";
  Input body;
  EXPECT_FALSE(httpserver::DecodeJSON(r, body));
  EXPECT_EQ(body.Permissions.bits(), 0x8);
  r.body = R"({"permissions":["nope"]})";
  // Called directly, InputFromJSON gives ErrInvalidPermission for an unknown keyword; through
  // DecodeJSON that detail is replaced by the general body error.
  EXPECT_EQ(httpserver::DecodeJSON(r, body), httpserver::ErrInvalidJSONBody);
}

TEST(UserTest, ContextEntries) {
  Context ctx;
  EXPECT_FALSE(PermFromContext(ctx).second);
  // Either bit is enough: the context below carries just 0x20 and passes, whereas requiring 0x40
  // alone fails for it.
  auto check = IsContextAllowed(0x40 | 0x20);
  EXPECT_FALSE(check(ctx, "update@engine.state"));
  Context with = NewIDContext(NewPermContext(ctx, Permissions(0x20)), "abc");
  EXPECT_EQ(PermFromContext(with).first.bits(), 0x20);
  EXPECT_EQ(IDFromContext(with).first, "abc");
  EXPECT_TRUE(check(with, "anything"));
  EXPECT_FALSE(IsContextAllowed(0x40)(with, "update@engine.state"));
}

}  // namespace
}  // namespace qv::user
