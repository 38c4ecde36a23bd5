/*
 * Tests the user methods of the system database against a database that already holds the seeded
 * root user, which is why counts and lists include "admin". Users are made with fixed creation
 * times, so sort orders are predictable. The tests cover protection of the root user, name
 * clashes, the create, update and delete cycle, and filtering, sorting and paging of lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::Q;
using testing::StoreTest;

// Makes a user whose id is derived from the creation time, so that sorting by id and by time
// agree. The hash is a fixed text that is only stored and read back, and Root keeps its default.
user::User User(std::string name, Time created) {
  user::User u;
  u.ID = NewSortableIDAt(created);
  u.Name = std::move(name);
  u.CreatedAt = u.UpdatedAt = created;
  u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";
  u.Permissions = user::Permissions(user::Permissions::kLogsRead | user::Permissions::kUsersRead);
  return u;
}

// Reduces a page to its user names in order. A failed result is recorded as a failure and gives an
// empty list.
std::vector<std::string> Names(const Result<user::UserPage>& page) {
  std::vector<std::string> out;
  EXPECT_TRUE(page) << page.error().Text();
  if (page) {
    for (const auto& u : page->users) out.push_back(u.Name);
  }
  return out;
}

using UserStoreTest = StoreTest;

// The root user can be deleted neither by name nor by id, and an update cannot take its root flag
// away, which would otherwise open a way round the first rule.
TEST_F(UserStoreTest, RootUserCannotBeDeleted) {
  Context ctx;
  auto root = db_->FetchUserByName(ctx, "admin");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_TRUE(root->Root);
  EXPECT_EQ(root->Permissions.bits(), 65535);
  EXPECT_EQ(root->PasswordHash, "hash:" + InitialRootPassword());

  EXPECT_TRUE(db_->DeleteUserByName(ctx, "admin").Is(ErrDefaultUserCannotBeDeleted));
  EXPECT_TRUE(db_->DeleteUserByID(ctx, root->ID).Is(ErrDefaultUserCannotBeDeleted));
  // Shows that the refused deletes left the row in place.
  EXPECT_TRUE(db_->FetchUserByID(ctx, root->ID));

  // An update never clears the root flag.
  user::User changed = *root;
  changed.Root = false;
  changed.PasswordHash = "other";
  QV_ASSERT_OK(db_->UpdateUser(ctx, changed));
  // Read again from the database, since changed only holds what was asked for, not what was
  // stored.
  root = db_->FetchUserByID(ctx, root->ID);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_TRUE(root->Root);
  EXPECT_EQ(root->PasswordHash, "other");
}

// Names are compared exactly: "bob" and "Bob" exist side by side, a second "bob" is refused, and
// "BOB" finds nobody.
TEST_F(UserStoreTest, CreatesRenamesAndDeletes) {
  Context ctx;
  user::User bob = User("bob", At(1));
  QV_ASSERT_OK(db_->CreateUser(ctx, bob));
  QV_ASSERT_OK(db_->CreateUser(ctx, User("Bob", At(2))));
  Error dup = db_->CreateUser(ctx, User("bob", At(3)));
  EXPECT_TRUE(db_->DetectError(dup).Is(ErrNameInUse)) << dup.Text();

  auto got = db_->FetchUserByName(ctx, "bob");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, bob.ID);
  EXPECT_EQ(got->PasswordHash, bob.PasswordHash);
  EXPECT_EQ(got->Permissions, bob.Permissions);
  EXPECT_FALSE(got->Root);
  EXPECT_TRUE(db_->FetchUserByName(ctx, "BOB").error().Is(errutil::ErrNoRows));

  bob.UpdatedAt = At(10);
  QV_ASSERT_OK(db_->UpdateUser(ctx, bob));  // its own name
  bob.Name = "Bob";
  // The row keeps the name "bob" when the rename is refused; only the local copy now says "Bob".
  // The delete further down therefore goes by id.
  EXPECT_TRUE(db_->DetectError(db_->UpdateUser(ctx, bob)).Is(ErrNameInUse));
  // Three users: the root user, "bob" and "Bob". The refused duplicate added none.
  EXPECT_EQ(db_->CountUsers(ctx).value(), 3u);

  QV_ASSERT_OK(db_->DeleteUserByID(ctx, bob.ID));
  // Deleting a user a second time is an error, not a silent success.
  EXPECT_TRUE(db_->DeleteUserByID(ctx, bob.ID).Is(errutil::ErrNoRows));
  EXPECT_TRUE(db_->DeleteUserByName(ctx, "nobody").Is(errutil::ErrNoRows));
  QV_ASSERT_OK(db_->DeleteUserByName(ctx, "Bob"));
  EXPECT_EQ(db_->CountUsers(ctx).value(), 1u);
}

TEST_F(UserStoreTest, Lists) {
  Context ctx;
  QV_ASSERT_OK(db_->CreateUser(ctx, User("carol", At(1))));
  QV_ASSERT_OK(db_->CreateUser(ctx, User("dave", At(2))));

  // The seeded root user sorts before every later user.
  httpserver::Query q = Q();
  // The second value asks for ascending order, oldest first.
  q.SortKeys = {{"created_at", true}};
  EXPECT_EQ(Names(db_->FetchManyUsers(ctx, q)),
            (std::vector<std::string>{"admin", "carol", "dave"}));
  // Without sort keys the newest user comes first.
  EXPECT_EQ(Names(db_->FetchManyUsers(ctx, Q())),
            (std::vector<std::string>{"dave", "carol", "admin"}));
  q = Q();
  // The filter ignores case, unlike the lookup by name: "ADM" finds "admin".
  q.Filters = {{"name_includes", "ADM"}};
  EXPECT_EQ(Names(db_->FetchManyUsers(ctx, q)), (std::vector<std::string>{"admin"}));
  q.Filters = {{"name_includes", ""}};
  EXPECT_TRUE(db_->FetchManyUsers(ctx, q).error().Is(httpserver::ErrInvalidFilterValue));
  q.Filters = {{"root_eq", "1"}};
  EXPECT_TRUE(db_->FetchManyUsers(ctx, q).error().Is(httpserver::ErrInvalidFilterKey));
  q = Q();
  q.SortKeys = {{"permissions", true}};
  EXPECT_TRUE(db_->FetchManyUsers(ctx, q).error().Is(httpserver::ErrInvalidSortKey));
  // Three users at two per page make two pages. Newest first, page 1 holds dave and carol, which
  // leaves admin for page 2.
  auto page = db_->FetchManyUsers(ctx, Q(2, 2));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->page_count, 2u);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"admin"}));
}

}  // namespace
}  // namespace qv::systemdb
