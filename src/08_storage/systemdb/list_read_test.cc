// Lists are read on a read connection: while the writer holds an open
// transaction (a cycle report being saved, a configuration being written),
// every list answers at once with what was committed, never waiting for the
// writer and never seeing its uncommitted rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "08_storage/systemdb/store_test_util.h"

namespace qv::systemdb {
namespace {

using testing::At;
using testing::Q;
using testing::StoreTest;
using testing::TestScheme;

using ListReadTest = StoreTest;

// Seeds one committed row per list, then for each table deletes the rows in an open write
// transaction and reads the list from outside it. The writer deletes rather than inserts so that a
// leak shows plainly: a list that saw the uncommitted change would return 0 rows instead of 1.
TEST_F(ListReadTest, ListsDoNotWaitForTheWriterAndSeeOnlyCommittedRows) {
  Context ctx;
  cycle::Cycle c;
  c.ID = NewSortableID();
  c.SessionID = "s";
  c.Number = 1;
  c.StartedAt = At(0);
  c.CompletedAt = At(1);
  c.Report = std::make_shared<TestScheme>(1);
  QV_ASSERT_OK(db_->CreateEngineCycle(ctx, c));
  log::Log l;
  l.ID = NewSortableID();
  l.CreatedAt = At(1);
  l.Level = 1;
  l.Message = "committed";
  QV_ASSERT_OK(db_->CreateLog(ctx, l));
  config::Config e;
  e.ID = NewSortableIDAt(At(1));
  e.Name = "committed";
  e.CreatedAt = e.UpdatedAt = e.UsedAt = At(1);
  e.Scheme = std::make_shared<TestScheme>(1);
  QV_ASSERT_OK(db_->CreateEngineConfig(ctx, e));
  exchange_scheme::Config x;
  x.ID = NewSortableIDAt(At(1));
  x.Name = "committed";
  x.CreatedAt = x.UpdatedAt = x.UsedAt = At(1);
  x.Scheme = std::make_shared<TestScheme>(1);
  // No identity is created on its own: the exchange_identities case below counts on this config's
  // identity being stored along with the config.
  x.Identity = *exchutil::NewIdentity("binance");
  QV_ASSERT_OK(db_->CreateExchangeConfig(ctx, x));

  struct Case {
    const char* table;
    const char* write;  // what the writer leaves uncommitted
    // Yields the number of rows on the fetched page, or the fetch's own error, so one loop can
    // check lists of different page types.
    std::function<Result<std::size_t>(const Context&)> list;
    std::size_t committed;
  };
  const Case cases[] = {
      {"engine_cycles", "DELETE FROM engine_cycles",
       [&](const Context& c) -> Result<std::size_t> {
         // The parameter c is the bounded context of the loop below and hides the cycle c seeded
         // above.
         auto p = db_->FetchManyEngineCycles(c, Q());
         if (!p) return Fail(p.error());
         return p->cycles.size();
       },
       1},
      {"logs", "DELETE FROM logs",
       [&](const Context& c) -> Result<std::size_t> {
         auto p = db_->FetchManyLogs(c, Q());
         if (!p) return Fail(p.error());
         return p->logs.size();
       },
       1},
      {"engine_configs", "DELETE FROM engine_configs",
       [&](const Context& c) -> Result<std::size_t> {
         auto p = db_->FetchManyEngineConfigs(c, Q());
         if (!p) return Fail(p.error());
         return p->configs.size();
       },
       1},
      {"exchange_configs", "DELETE FROM exchange_configs",
       [&](const Context& c) -> Result<std::size_t> {
         auto p = db_->FetchManyExchangeConfigs(c, Q());
         if (!p) return Fail(p.error());
         return p->configs.size();
       },
       1},
      {"exchange_identities", "DELETE FROM exchange_configs; DELETE FROM exchange_identities",
       [&](const Context& c) -> Result<std::size_t> {
         auto p = db_->FetchManyExchangeIdentities(c, Q());
         if (!p) return Fail(p.error());
         return p->identities.size();
       },
       1},
      {"users", "DELETE FROM users",
       [&](const Context& c) -> Result<std::size_t> {
         // Nothing above creates a user, so this case relies on a row the store already holds.
         auto p = db_->FetchManyUsers(c, Q());
         if (!p) return Fail(p.error());
         return p->users.size();
       },
       1},  // the root user
  };

  // AsDatabase can return null, and every case dereferences the result to begin its transaction.
  dbutil::Database* file = db_->sql().AsDatabase();
  ASSERT_NE(file, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    // In SQLite an immediate transaction takes the write lock at its start, so the writer is
    // already holding it before the delete runs.
    auto tx = file->Begin(ctx, dbutil::TxMode::kImmediate);
    ASSERT_TRUE(tx) << tx.error().Text();
    Error err = (*tx)->ExecScript(ctx, k.write);
    ASSERT_FALSE(err) << err.Text();
    // Bounded, so that a list that waited fails instead of hanging the test.
    auto [bounded, cancel] = WithTimeout(ctx, 20 * kSecond);
    auto n = k.list(bounded);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, k.committed);
    // Brings the deleted rows back and frees the writer for the next case: without it, the
    // exchange_identities case would find its rows changed by the exchange_configs case before it.
    ASSERT_FALSE((*tx)->Rollback());
  }
}

}  // namespace
}  // namespace qv::systemdb
