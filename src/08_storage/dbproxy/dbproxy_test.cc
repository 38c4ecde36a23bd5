/*
 * Runs the logging proxy over a real system database in a temporary directory and checks what
 * callers get back and what reaches the log. The fixture hands the proxy a logger that writes to
 * an in-memory sink, and the tests drain that sink after calls to see which lines they produced.
 * Calls on the proxy turn a missing row into a not-found error, while calls inside a transaction
 * keep the raw one.
 */
#include "08_storage/dbproxy/dbproxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"

namespace qv::dbproxy {
namespace {

class SystemDBProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemdb::Options o;
    o.LocalFile = dir_.File("quorvane-system.db");
    // A constant hash keeps setup independent of real password hashing; no test here checks a
    // password.
    o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
    auto db = systemdb::New(o);
    ASSERT_TRUE(db) << db.error().Text();
    proxy_ = std::make_unique<SystemDBProxy>(logutil::Logger(sink_), std::move(*db));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the proxy is still null.
    if (proxy_) {
      EXPECT_FALSE(proxy_->Close());
    }
  }

  // The records written since the last call, as JSON objects.
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> out;
    for (const std::string& r : sink_->Records()) out.push_back(nlohmann::json::parse(r));
    // Clearing here lets each size check count only the calls made since the previous drain.
    sink_->Clear();
    return out;
  }

  // Declared first so it is destroyed last, after the proxy that uses the file inside it.
  dbutil::testing::TempDir dir_;
  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
  std::unique_ptr<SystemDBProxy> proxy_;
};

TEST_F(SystemDBProxyTest, LogsTheCallAndNormalisesItsError) {
  Context ctx;
  const std::string id = NewSortableID();
  auto missing = proxy_->FetchEngineConfigByID(ctx, id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errutil::ErrNotFound)) << missing.error().Text();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["message"], "fetching engine config");
  EXPECT_EQ(lines[0]["id"], id);

  user::User u;
  u.ID = NewSortableID();
  // No test creates "admin", so the clash shows that a new database already holds that user.
  u.Name = "admin";
  u.PasswordHash = "secret-hash";
  u.Permissions = user::Permissions(4);
  Error err = proxy_->CreateUser(ctx, u);
  EXPECT_TRUE(err.Is(systemdb::ErrNameInUse)) << err.Text();
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "creating user");
  EXPECT_FALSE(lines[0].contains("password_hash"));

  EXPECT_TRUE(proxy_->FetchOrderByExternalID(ctx, id, "x-1").error().Is(errutil::ErrNotFound));
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["identity_id"], id);
  EXPECT_EQ(lines[0]["external_id"], "x-1");
}

TEST_F(SystemDBProxyTest, StoringALogWritesNoLine) {
  log::Log l;
  l.ID = NewSortableID();
  l.CreatedAt = Now();
  l.Message = "stored";
  ASSERT_FALSE(proxy_->CreateLog(Context(), l));
  EXPECT_TRUE(Lines().empty());
  // The count proves the log was stored; it comes after the drain, so its own logging cannot
  // affect the check above.
  EXPECT_EQ(proxy_->CountLogs(Context()).value(), 1u);
}

TEST_F(SystemDBProxyTest, ListsLogTheQueryObject) {
  httpserver::Query q;
  q.Limit = 15;
  q.Page = 2;
  q.Filters = {{"name_includes", "main"}};
  ASSERT_TRUE(proxy_->FetchManyExchangeConfigs(Context(), q));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "fetching exchanges configs");
  EXPECT_EQ(lines[0]["query"],
            nlohmann::json::parse(R"({"limit":15,"page":2,"filters":{"name_includes":"main"}})"));
}

TEST_F(SystemDBProxyTest, BelowDebugWritesNothingAndBehavesTheSame) {
  // The same sink stays in use, so an empty result means the debug lines were dropped, not sent
  // elsewhere.
  proxy_->SetLogger(logutil::Logger(sink_, logutil::Level::kInfo));
  EXPECT_TRUE(proxy_->FetchUserByName(Context(), "nobody").error().Is(errutil::ErrNotFound));
  EXPECT_EQ(proxy_->FetchUserByName(Context(), "admin").value().Name, "admin");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SystemDBProxyTest, TransactionsGiveTheRawErrors) {
  auto tx = proxy_->BeginTx(Context());
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_TRUE((*tx)->FetchOrderByID(Context(), NewSortableID()).error().Is(errutil::ErrNoRows));
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace qv::dbproxy
