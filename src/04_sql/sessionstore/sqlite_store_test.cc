/*
 * Checks the session store against a real database file in a temporary directory, with a clock
 * that moves only when a test sets it, so expiry can be tested to the nanosecond. Tests create
 * sessions through the store, then fetch, delete or sweep them, and in places use the shared
 * connection directly to see or plant stored values. Deletion callbacks run on tasks of their own,
 * so tests that read what was announced call WaitCallbacks first.
 */
#include "04_sql/sessionstore/sqlite_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "01_vocab/base/manual_clock.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::sessionstore {
namespace {

using dbutil::testing::TempDir;

// Records deletion announcements.
class Deletions {
 public:
  // The returned callback holds a pointer to this recorder, so the recorder must outlive every
  // task that may still call it.
  DeletionCallback Callback(std::string tag) {
    return [this, tag](const Context&, const LoginSession& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(tag + ":" + s.id);
    };
  }
  // Sorts a copy under the lock: callback tasks finish in no fixed order, so only a sorted list
  // can be compared with an expected one.
  std::vector<std::string> Sorted() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = seen_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Guards seen_.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

const Time kT0 = Time::FromCivil(2024, 6, 1, 12, 0, 0, 0);

// ip and meta stay at their defaults, which the table holds as "<nil>" and NULL; the creation time
// is an hour before kT0 whatever the expiry.
LoginSession Session(std::string id, std::string user, Time expires) {
  LoginSession s;
  s.id = std::move(id);
  s.user_key = std::move(user);
  s.created_at = kT0.Add(-kHour);
  s.expires_at = expires;
  s.agent = {"Linux", "Firefox"};
  return s;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = dbutil::Open({.path = dir_.File("s.db"), .label = "systemdb", .observer = nullptr});
    ASSERT_TRUE(db);
    db_ = *db;
    auto store = SQLiteStore::New(db_, "sessions", &clock_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }

  // Counts the table directly, so expired sessions are included. The -1 start keeps a query that
  // never delivers a row from passing as an empty table.
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(Context(), "SELECT COUNT(*) FROM sessions", {},
                               [&](const dbutil::Row& r) -> Error {
                                 n = r.Int64(0);
                                 return Error();
                               }));
    return n;
  }

  TempDir dir_;
  // Declared before store_ and so destroyed after it: the store keeps a pointer to this clock.
  ManualClock clock_{kT0};
  std::shared_ptr<dbutil::Database> db_;
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(SessionStoreTest, RoundTrip) {
  LoginSession plain = Session("s1", "u1", kT0.Add(kHour));
  LoginSession v4 = Session("s2", "u1", kT0.Add(kHour));
  v4.ip = {192, 168, 1, 20};
  v4.meta.emplace();  // present but empty
  LoginSession v6 = Session("s3", "u1", kT0.Add(kHour));
  v6.ip = ParseIP("2001:db8::1");
  v6.meta = std::map<std::string, std::string>{{"permissions", "65535"}, {"a", "\"b\""}};
  // Local times of another zone are stored as the same instants.
  v6.created_at = v6.created_at.In(Location::Fixed(5 * 3600));
  for (const LoginSession* s : {&plain, &v4, &v6}) ASSERT_FALSE(store_->Create(Context(), *s));

  for (const LoginSession* s : {&plain, &v4, &v6}) {
    auto got = store_->FetchByID(Context(), s->id);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value()) << s->id;
    EXPECT_EQ(**got, *s) << s->id;
  }
  std::vector<std::string> stored;
  ASSERT_FALSE(db_->Query(Context(), "SELECT ip || ' ' || IFNULL(meta, 'NULL') FROM sessions", {},
                          [&](const dbutil::Row& r) -> Error {
                            stored.emplace_back(r.Text(0));
                            return Error();
                          }));
  // IFNULL tells a missing meta (NULL) from an empty one ({}); the keys of the third come out in
  // map order, "a" before "permissions".
  EXPECT_EQ(stored,
            (std::vector<std::string>{"<nil> NULL", "192.168.1.20 {}",
                                      R"(2001:db8::1 {"a":"\"b\"","permissions":"65535"})"}));

  // A second session with the same id fails on the primary key.
  EXPECT_EQ(dbutil::ExtendedCode(store_->Create(Context(), plain)), 1555);
  // Making the store again keeps the table and its rows.
  ASSERT_TRUE(SQLiteStore::New(db_, "sessions"));
  EXPECT_EQ(Rows(), 3);
  // The name becomes part of the statement texts, where it cannot be bound as a value, so New must
  // refuse anything but a plain identifier.
  EXPECT_FALSE(SQLiteStore::New(db_, "sessions; DROP TABLE sessions"));
}

// Every request looks its session up: the lookup reads beside a writer that
// holds its transaction, and sees what was committed (a deletion in that
// transaction only once it commits).
TEST_F(SessionStoreTest, LookupsDoNotWaitForTheWriter) {
  ASSERT_FALSE(store_->Create(Context(), Session("s1", "u1", kT0.Add(kHour))));
  auto tx = db_->Begin(Context(), dbutil::TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->Exec(Context(), "DELETE FROM sessions"));
  // Bounded, so that a lookup that waited fails instead of hanging the test.
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kSecond);
  auto got = store_->FetchByID(ctx, "s1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->has_value());
  ASSERT_FALSE((*tx)->Commit());
  got = store_->FetchByID(ctx, "s1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(SessionStoreTest, ExpiryIsJudgedByInstant) {
  Time expiry = kT0.Add(kMinute);
  ASSERT_FALSE(store_->Create(Context(), Session("a", "u", expiry)));
  // Expiring in another zone whose wall clock reads later.
  ASSERT_FALSE(store_->Create(
      Context(), Session("b", "u", expiry.Add(-kNanosecond).In(Location::Fixed(9 * 3600)))));
  ASSERT_FALSE(store_->Create(Context(), Session("c", "u", kT0.Add(kHour))));
  ASSERT_FALSE(store_->Create(Context(), Session("d", "other", kT0.Add(kHour))));

  // "b" ended at 12:00:59.999999999 UTC, which its own zone shows as 21:00:59.999999999; compared
  // by wall clock it would still seem valid at 12:01:00.
  clock_.Set(expiry);
  EXPECT_TRUE(store_->FetchByID(Context(), "a")->has_value());  // valid at its expiry instant
  EXPECT_FALSE(store_->FetchByID(Context(), "b")->has_value());
  auto mine = store_->FetchByUserKey(Context(), "u");
  ASSERT_TRUE(mine);
  std::vector<std::string> ids;
  for (const LoginSession& s : *mine) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(store_->FetchByUserKey(Context(), "nobody")->empty());
  EXPECT_FALSE(store_->FetchByID(Context(), "zz")->has_value());
  EXPECT_EQ(Rows(), 4);  // fetches never delete

  clock_.Set(expiry.Add(kNanosecond));
  EXPECT_FALSE(store_->FetchByID(Context(), "a")->has_value());
}

TEST_F(SessionStoreTest, DeletionsAnnounceEachSessionToEachCallback) {
  Deletions seen;
  Remover r1 = store_->OnDeletion(seen.Callback("one"));
  Remover r2 = store_->OnDeletion(seen.Callback("two"));
  Remover removed = store_->OnDeletion(seen.Callback("removed"));
  // Removing twice must be harmless, and no "removed:" entry may turn up in the lists below.
  removed();
  removed();
  for (const char* id : {"a", "b", "c", "keep"}) {
    ASSERT_FALSE(store_->Create(Context(), Session(id, "u", kT0.Add(kHour))));
  }
  // Already expired, yet still deleted and announced below: deletion by user does not look at the
  // expiry.
  ASSERT_FALSE(store_->Create(Context(), Session("old", "u", kT0.Add(-kHour))));
  ASSERT_FALSE(store_->Create(Context(), Session("x", "other", kT0.Add(kHour))));

  // An id that matches nothing is no error and announces nothing.
  ASSERT_FALSE(store_->DeleteByID(Context(), "unknown"));
  ASSERT_FALSE(store_->DeleteByID(Context(), "a"));
  store_->WaitCallbacks();
  EXPECT_EQ(seen.Sorted(), (std::vector<std::string>{"one:a", "two:a"}));

  const std::string keep[] = {"keep"};
  ASSERT_FALSE(store_->DeleteByUserKey(Context(), "u", keep));
  store_->WaitCallbacks();
  // The recorder is cumulative: two entries from deleting "a", plus three sessions times two
  // callbacks, make eight.
  EXPECT_EQ(seen.Sorted(), (std::vector<std::string>{"one:a", "one:b", "one:c", "one:old", "two:a",
                                                     "two:b", "two:c", "two:old"}));
  EXPECT_EQ(Rows(), 2);  // "keep" and the other user's

  r1();
  ASSERT_FALSE(store_->DeleteByUserKey(Context(), "nobody", {}));
  ASSERT_FALSE(store_->DeleteByUserKey(Context(), "other", {}));
  store_->WaitCallbacks();
  // With "one" removed, deleting "x" adds a single entry to the eight.
  EXPECT_EQ(seen.Sorted().back(), "two:x");
  EXPECT_EQ(seen.Sorted().size(), 9u);
  r2();
}

TEST_F(SessionStoreTest, CleanupSweepsExpiredSessions) {
  EXPECT_EQ(store_->Cleanup(Context(), Duration::zero()).Text(), "invalid cleanup interval");
  ASSERT_FALSE(store_->Create(Context(), Session("gone", "u", kT0.Add(-kNanosecond))));
  // Expires exactly at the clock's instant: the sweep takes it, although a fetch at that instant
  // would still return it.
  ASSERT_FALSE(store_->Create(Context(), Session("edge", "u", kT0)));
  ASSERT_FALSE(store_->Create(Context(), Session("stays", "u", kT0.Add(kNanosecond))));

  // An ended context returns at once, without sweeping.
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  EXPECT_EQ(store_->Cleanup(done, kHour), ErrCanceled);
  EXPECT_EQ(Rows(), 3);

  // The first sweep ends the loop through the deletion callback.
  auto [ctx, cancel] = WithCancel(Context());
  Deletions seen;
  Remover stop =
      store_->OnDeletion([&, cancel = cancel](const Context&, const LoginSession&) { cancel(); });
  Remover record = store_->OnDeletion(seen.Callback("swept"));
  // The cancel runs on a callback task, so more sweeps may happen before it takes effect; with the
  // clock still at kT0 they find nothing new, and "stays" survives by one nanosecond.
  EXPECT_EQ(store_->Cleanup(ctx, kMicrosecond), ErrCanceled);
  store_->WaitCallbacks();
  EXPECT_EQ(seen.Sorted(), (std::vector<std::string>{"swept:edge", "swept:gone"}));
  EXPECT_EQ(Rows(), 1);

  // A failing sweep ends Cleanup with its error.
  ASSERT_FALSE(db_->Exec(Context(), "DROP TABLE sessions"));
  EXPECT_EQ(store_->Cleanup(Context(), kMicrosecond).Text(), "no such table: sessions");
}

TEST_F(SessionStoreTest, UndecodableMetaFailsTheRead) {
  // Written past the store to plant a meta that is not JSON; $1 appears twice, so one bound time
  // fills both expires_at and created_at.
  ASSERT_FALSE(db_->Exec(Context(),
                         "INSERT INTO sessions VALUES ('m', 'u', $1, $1, '<nil>', '', '', $2)",
                         {dbutil::Value::Time(kT0.Add(kHour)), dbutil::Value::Blob("{oops")}));
  ASSERT_FALSE(store_->Create(Context(), Session("fine", "u", kT0.Add(kHour))));
  EXPECT_FALSE(store_->FetchByID(Context(), "m"));
  // One unreadable row fails the whole list, rather than leaving "m" out and returning "fine".
  EXPECT_FALSE(store_->FetchByUserKey(Context(), "u"));
}

}  // namespace
}  // namespace qv::sessionstore
