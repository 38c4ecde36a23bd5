/*
 * Checks how cycles and log records are stored, trimmed to a bound, listed, filtered and read back
 * when their stored bytes are bad. Two helpers build records with chosen times, and two others
 * reduce a listed page to its numbers or messages, so a comparison covers both order and content.
 * Tests that need a bound or raw reports change the options and call `Open` before writing. Raw
 * SQL through `Exec` then damages stored columns, which shows the difference between the tables: a
 * bad report fails alone, while bad metadata fails the whole read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "02_util/jsonutil/parse.h"
#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::LevelOf;
using testing::Q;
using testing::StoreTest;
using testing::TestScheme;

// The start is one second before completion, and the report's level repeats the number, so a test
// can tell which report came back. The id does not depend on the completion time, so a cycle can
// be inserted late and still count as old.
cycle::Cycle Cycle(std::string session, uint64_t number, Time completed) {
  cycle::Cycle c;
  c.ID = NewSortableID();
  c.SessionID = std::move(session);
  c.Number = number;
  c.StartedAt = completed.Add(-kSecond);
  c.CompletedAt = completed;
  c.Report = std::make_shared<TestScheme>(static_cast<int>(number));
  return c;
}

// Metadata left out stays at its default, empty. Given metadata must be a valid JSON object, since
// the result is unwrapped unchecked.
log::Log Log(std::string message, int level, Time created, std::string_view metadata = "") {
  log::Log l;
  l.ID = NewSortableID();
  l.CreatedAt = created;
  l.Level = level;
  l.Message = std::move(message);
  if (!metadata.empty()) l.Metadata = log::Metadata::FromJSON(metadata).value();
  return l;
}

// Lists with the default order, the latest completion first. A failed list is recorded as a test
// failure and gives an empty vector, because an ASSERT cannot be used in a function that returns a
// value.
std::vector<uint64_t> Numbers(DB& db) {
  std::vector<uint64_t> out;
  auto page = db.FetchManyEngineCycles(Context(), Q());
  EXPECT_TRUE(page) << page.error().Text();
  if (!page) return out;
  for (const auto& c : page->cycles) out.push_back(c.Number);
  return out;
}

// Takes the result itself rather than a page, so callers can pass a fetch straight in and a
// failure is reported with its error text.
std::vector<std::string> Messages(const Result<log::LogPage>& page) {
  std::vector<std::string> out;
  EXPECT_TRUE(page) << page.error().Text();
  if (page) {
    for (const auto& l : page->logs) out.push_back(l.Message);
  }
  return out;
}

using CycleStoreTest = StoreTest;

// With a bound of 2, age is judged by completion time and not by the order of inserts.
TEST_F(CycleStoreTest, RetentionKeepsTheNewestByCompletion) {
  Options o = Opts();
  o.MaxCycles = 2;
  Open(o);
  Context ctx;
  const std::string s = NewSortableID();
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s, 1, At(10))));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s, 2, At(20))));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s, 3, At(30))));
  EXPECT_EQ(Numbers(*db_), (std::vector<uint64_t>{3, 2}));
  // Completed before the kept ones: deleted by its own insert, which succeeds.
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s, 4, At(5))));
  EXPECT_EQ(Numbers(*db_), (std::vector<uint64_t>{3, 2}));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s, 5, At(40))));
  // The cycle completed at 40 pushes out number 2, completed at 20, the older of the two kept.
  EXPECT_EQ(Numbers(*db_), (std::vector<uint64_t>{5, 3}));
  EXPECT_EQ(db_->CountEngineCycles(ctx).value(), 2u);

  // A repeated number in a session fails and leaves the rows as they were.
  EXPECT_TRUE(db_->CreateEngineCycle(ctx, Cycle(s, 5, At(50))));
  // Room is made before the new row is written, so by the time the insert fails the oldest cycle,
  // number 3, has already been deleted. It is still listed because both steps share one
  // transaction that is rolled back.
  EXPECT_EQ(Numbers(*db_), (std::vector<uint64_t>{5, 3}));
}

// The fixture's own options set no bound on cycles, so nothing is trimmed.
TEST_F(CycleStoreTest, NoBoundKeepsEverything) {
  Context ctx;
  for (uint64_t n = 1; n <= 5; n++) {
    QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle("s", n, At(static_cast<int>(n)))));
  }
  EXPECT_EQ(db_->CountEngineCycles(ctx).value(), 5u);
}

TEST_F(CycleStoreTest, FetchesListsAndFilters) {
  Context ctx;
  // Number 1 is used in both sessions below, which is allowed: numbers are unique within a
  // session, not across the table.
  const std::string s1 = NewSortableID(), s2 = NewSortableID();
  cycle::Cycle first = Cycle(s1, 1, At(10));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, first));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s1, 2, At(20))));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, Cycle(s2, 1, At(30))));

  auto got = db_->FetchEngineCycleByID(ctx, first.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->SessionID, s1);
  EXPECT_EQ(got->StartedAt, At(9));
  EXPECT_EQ(got->CompletedAt, At(10));
  EXPECT_EQ(LevelOf(got->Report), 1);
  EXPECT_TRUE(db_->FetchEngineCycleByID(ctx, NewSortableID()).error().Is(errutil::ErrNoRows));

  httpserver::Query q = Q();
  // Number 1 matches one cycle in each session. They started at 9 and 29, so ascending order puts
  // the one from `s1` first.
  q.Filters = {{"number_eq", "1"}};
  q.SortKeys = {{"started_at", true}};
  q.Omissions = {"report"};
  auto page = db_->FetchManyEngineCycles(ctx, q);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->cycles.size(), 2u);
  EXPECT_EQ(page->cycles[0].SessionID, s1);
  // An omitted report is a null pointer, whereas one that could not be read is a document that
  // answers with an error.
  EXPECT_EQ(page->cycles[0].Report, nullptr);

  // Filters narrow each other: `s1` has two cycles, and one of them is number 2.
  q.Filters = {{"session_id_eq", s1}, {"number_eq", "2"}};
  EXPECT_EQ(db_->FetchManyEngineCycles(ctx, q).value().cycles.size(), 1u);
  // The largest unsigned 64-bit number parses but is beyond what the column can hold. The filter
  // then becomes a condition that no row meets, giving an empty page rather than an error.
  q.Filters = {{"number_eq", "18446744073709551615"}};
  EXPECT_TRUE(db_->FetchManyEngineCycles(ctx, q).value().cycles.empty());

  // Page past the end: nothing on it, the real page count.
  page = db_->FetchManyEngineCycles(ctx, Q(2, 3));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_TRUE(page->cycles.empty());
  EXPECT_EQ(page->page_count, 2u);

  // The value must be an unsigned whole number from end to end: a sign is not accepted, and "1.5"
  // parses as 1 with ".5" left over.
  for (const char* bad : {"abc", "-1", "", "1.5"}) {
    q = Q();
    q.Filters = {{"number_eq", bad}};
    EXPECT_TRUE(db_->FetchManyEngineCycles(ctx, q).error().Is(httpserver::ErrInvalidFilterValue))
        << bad;
  }
  q = Q();
  q.Filters = {{"session_id_eq", ""}};
  EXPECT_TRUE(db_->FetchManyEngineCycles(ctx, q).error().Is(httpserver::ErrInvalidFilterValue));
  q = Q();
  // Number can be filtered by but is not among the sort columns.
  q.SortKeys = {{"number", true}};
  EXPECT_TRUE(db_->FetchManyEngineCycles(ctx, q).error().Is(httpserver::ErrInvalidSortKey));

  // A report that does not read fails alone: the cycle is read, its report
  // answers with the fault.
  Exec("UPDATE engine_cycles SET report = '{}'");
  auto odd = db_->FetchEngineCycleByID(ctx, first.ID);
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_TRUE(odd->Report->Value().error().Is(testing::kTestSchemeTypeError));
}

// Without a report maker the stored bytes come back unchanged, here the JSON the test scheme
// wrote. Text in the column is answered with cycle's own type error, and again by the report, not
// by the fetch.
TEST_F(CycleStoreTest, RawReportRefusesText) {
  Options o = Opts();
  o.cycle_report = nullptr;
  Open(o);
  Context ctx;
  cycle::Cycle c = Cycle("s", 1, At(1));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, c));
  EXPECT_EQ(db_->FetchEngineCycleByID(ctx, c.ID)->Report->Value().value(), R"({"level":1})");
  Exec("UPDATE engine_cycles SET report = '{}'");
  EXPECT_TRUE(db_->FetchEngineCycleByID(ctx, c.ID)->Report->Value().error().Is(
      cycle::ErrInvalidReportDataType));
}

// A stored report past what the reader accepts (written by an older
// program) hides neither its cycle nor the others of the page.
TEST_F(CycleStoreTest, AnUnreadableReportFailsAlone) {
  Options o = Opts();
  o.cycle_report = nullptr;
  Open(o);
  Context ctx;
  cycle::Cycle deep = Cycle("s", 1, At(1));
  cycle::Cycle plain = Cycle("s", 2, At(2));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, deep));
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, plain));
  // The brackets are balanced, so the text is well-formed JSON and the depth is the one thing
  // wrong with it. The cast to a blob below gets it past the type check, so that the depth check
  // is what refuses it.
  const std::string too_deep = std::string(600, '[') + std::string(600, ']');
  Exec("UPDATE engine_cycles SET report = CAST('" + too_deep + "' AS BLOB) WHERE number = 1");
  auto page = db_->FetchManyEngineCycles(ctx, Q());
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->cycles.size(), 2u);
  // Tells the cycles apart by number, so the check does not depend on the order of the page.
  for (const cycle::Cycle& c : page->cycles) {
    auto bytes = c.Report->Value();
    if (c.Number == 1) {
      EXPECT_TRUE(bytes.error().Is(jsonutil::ErrTooDeep)) << c.Number;
    } else {
      EXPECT_EQ(bytes.value(), R"({"level":2})");
    }
  }
  auto one = db_->FetchEngineCycleByID(ctx, deep.ID);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE(one->Report->Value().error().Is(jsonutil::ErrTooDeep));
}

// A report of megabytes is written with a page cache that holds it; the
// writer's cache is its own size again afterwards, also when the write
// failed.
TEST_F(CycleStoreTest, AReportOfMegabytesLeavesTheCacheAsItWas) {
  // Yields a little over 6 MiB. The store reads reports through its own maker, so Scan here has
  // nothing to do.
  struct Big final : sqlutil::Document {
    Error Scan(sqlutil::Value::Kind, std::string_view) override { return Error(); }
    Result<std::string> Value() const override {
      return R"({"text":")" + std::string(6 << 20, 'x') + R"("})";
    }
  };
  // Asks through sql(), as the store does when it reads, widens and restores the cache.
  auto cache = [&] {
    int64_t size = 0;
    Error err = db_->sql().QueryRow(Context(), "PRAGMA cache_size", {}, [&](const dbutil::Row& r) {
      size = r.Int64(0);
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return size;
  };
  // The report comes to 6144 whole KiB, so the store wants 2 * 6144 + 2048 = 14336, rounded up to
  // 16384 KiB. A writer's cache set below that in KiB is widened for the write and must show this
  // same value afterwards.
  const int64_t before = cache();
  Context ctx;
  cycle::Cycle c = Cycle("s", 1, At(1));
  c.Report = std::make_shared<Big>();
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, c));
  EXPECT_EQ(cache(), before);
  EXPECT_TRUE(db_->CreateEngineCycle(ctx, c));  // the same id again
  EXPECT_EQ(cache(), before);
  // Checks that the first write survived the failed second one. The fetch succeeds even if the
  // maker cannot read such a report, so this says nothing about its content.
  auto stored = db_->FetchEngineCycleByID(ctx, c.ID);
  ASSERT_TRUE(stored) << stored.error().Text();
}

using LogStoreTest = StoreTest;

// Five records against a bound of 3 leave m5, m4 and m3. The last one, older than all of these, is
// inserted and then trimmed away in the same transaction, so its create still reports success.
TEST_F(LogStoreTest, RetentionKeepsTheNewestByCreation) {
  Options o = Opts();
  o.MaxLogs = 3;
  Open(o);
  Context ctx;
  for (int i = 1; i <= 5; i++) {
    QV_ASSERT_OK(db_->CreateLog(ctx, Log("m" + std::to_string(i), 1, At(i))));
  }
  QV_ASSERT_OK(db_->CreateLog(ctx, Log("old", 1, At(0))));
  EXPECT_EQ(Messages(db_->FetchManyLogs(ctx, Q())), (std::vector<std::string>{"m5", "m4", "m3"}));
  EXPECT_EQ(db_->CountLogs(ctx).value(), 3u);
}

TEST_F(LogStoreTest, KeepsMetadataAndTheInstant) {
  Context ctx;
  // An event stamped in another zone is the same instant read back in UTC.
  Time local = Time::ParseRFC3339("2024-02-19T12:41:00.25+01:00").value();
  // One record with metadata and one without, since the empty case must also pass through the blob
  // column and read back as empty.
  log::Log with = Log("with", 2, local, R"({"component":"engine","n":1})");
  log::Log without = Log("without", 0, At(1));
  QV_ASSERT_OK(db_->CreateLog(ctx, with));
  QV_ASSERT_OK(db_->CreateLog(ctx, without));

  auto got = db_->FetchLogByID(ctx, with.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->CreatedAt, Time::ParseRFC3339("2024-02-19T11:41:00.25Z").value());
  EXPECT_EQ(got->Level, 2);
  EXPECT_EQ(got->Metadata.json(), R"({"component":"engine","n":1})");
  got = db_->FetchLogByID(ctx, without.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Metadata.empty());
  EXPECT_TRUE(db_->FetchLogByID(ctx, NewSortableID()).error().Is(errutil::ErrNoRows));

  // As with reports, a quoted literal is stored as text and refused. Here the error is returned by
  // the row's reader, so it fails both the single fetch and the whole list.
  Exec("UPDATE logs SET metadata = '{}'");
  EXPECT_TRUE(db_->FetchLogByID(ctx, with.ID).error().Is(log::ErrInvalidMetadataType));
  EXPECT_TRUE(db_->FetchManyLogs(ctx, Q()).error().Is(log::ErrInvalidMetadataType));
  // Metadata has to be a complete JSON object: an array is refused, and so is an unfinished
  // object.
  EXPECT_FALSE(log::Metadata::FromJSON("[1]"));
  EXPECT_FALSE(log::Metadata::FromJSON("{"));
}

TEST_F(LogStoreTest, FiltersAndSorts) {
  Context ctx;
  // Two records share a message and differ in time, which gives the second sort key below
  // something to decide.
  QV_ASSERT_OK(db_->CreateLog(ctx, Log("abc", 2, At(1))));
  QV_ASSERT_OK(db_->CreateLog(ctx, Log("a_c", 3, At(2))));
  QV_ASSERT_OK(db_->CreateLog(ctx, Log("abc", 2, At(3))));
  QV_ASSERT_OK(db_->CreateLog(ctx, Log("x%y", 0, At(3))));

  // `want` lists the messages in the order of the page, newest first.
  struct Case {
    std::string key, value;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"level_eq", "WARN", {"abc", "abc"}},
           {"level_eq", "3", {"a_c"}},
           {"level-eq", "Debug", {"x%y"}},
           // "_" and "%" match themselves only.
           {"message_includes", "a_c", {"a_c"}},
           {"message_includes", "%", {"x%y"}},
           {"message_includes", "ABC", {"abc", "abc"}},
       }) {
    httpserver::Query q = Q();
    q.Filters = {{c.key, c.value}};
    EXPECT_EQ(Messages(db_->FetchManyLogs(ctx, q)), c.want) << c.key << "=" << c.value;
  }
  // Levels are the four names from debug to error or a single digit from 0 to 3; an empty value is
  // an error rather than "no filter".
  for (const char* bad : {"trace", "fatal", "5", "-1", ""}) {
    httpserver::Query q = Q();
    q.Filters = {{"level_eq", bad}};
    EXPECT_TRUE(db_->FetchManyLogs(ctx, q).error().Is(httpserver::ErrInvalidFilterValue)) << bad;
  }

  httpserver::Query q = Q();
  // "_" sorts before "b", so "a_c" comes first. The two "abc" records tie on the message, and the
  // descending time then puts the one from At(3) before the one from At(1).
  q.SortKeys = {{"message", true}, {"created_at", false}};
  auto page = db_->FetchManyLogs(ctx, q);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->logs.size(), 4u);
  EXPECT_EQ(page->logs[0].Message, "a_c");
  EXPECT_EQ(page->logs[1].CreatedAt, At(3));  // newer "abc" first
  EXPECT_EQ(page->logs[2].CreatedAt, At(1));
  // Level is a filter but not a sort column.
  q.SortKeys = {{"level", true}};
  EXPECT_TRUE(db_->FetchManyLogs(ctx, q).error().Is(httpserver::ErrInvalidSortKey));
  q = Q();
  // "component" may occur inside metadata, but metadata cannot be filtered by.
  q.Filters = {{"component_eq", "x"}};
  EXPECT_TRUE(db_->FetchManyLogs(ctx, q).error().Is(httpserver::ErrInvalidFilterKey));
}

}  // namespace
}  // namespace qv::systemdb
