// Fixture of the store tests: a system database in a temporary folder with
// a controllable clock, a cheap password hasher and a typed test scheme.
#ifndef QV_08_STORAGE_SYSTEMDB_STORE_TEST_UTIL_H_
#define QV_08_STORAGE_SYSTEMDB_STORE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/ids.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/errutil/status_error.h"
#include "04_sql/dbutil/test_util.h"
#include "08_storage/systemdb/root_user.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::systemdb::testing {

inline const Error kTestSchemeTypeError = NewError("test scheme: not bytes");

// A typed scheme as a subsystem would plug it in: one member "level".
class TestScheme final : public sqlutil::Document {
 public:
  explicit TestScheme(int level = 0) : level(level) {}
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) override {
    if (kind != sqlutil::Value::Kind::kBlob) return kTestSchemeTypeError;
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return NewError("test scheme: bad json");
    level = j.value("level", 0);
    return Error();
  }
  Result<std::string> Value() const override { return nlohmann::json{{"level", level}}.dump(); }
  int level;
};

inline int LevelOf(const std::shared_ptr<const sqlutil::Document>& doc) {
  auto* s = dynamic_cast<const TestScheme*>(doc.get());
  return s ? s->level : -1;
}

// Base time of the fixture's records; Clock() starts there.
inline Time T0() { return Time::FromUnix(1'700'000'000); }
inline Time At(int seconds) { return T0().Add(seconds * kSecond); }

class StoreTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.LocalFile = dir_.File("quorvane-system.db");
    o.hash_password = [](std::string_view pw) -> Result<std::string> {
      return "hash:" + std::string(pw);
    };
    o.clock = &clock_;
    auto maker = [] { return std::make_unique<TestScheme>(); };
    o.engine_scheme = maker;
    o.exchange_scheme = maker;
    o.cycle_report = maker;
    return o;
  }
  void Open(Options o) {
    db_.reset();
    auto db = New(std::move(o));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void SetUp() override { Open(Opts()); }

  // Runs raw SQL on the file (corrupting rows on purpose).
  void Exec(std::string_view sql) {
    Error err = db_->sql().Exec(Context(), sql);
    ASSERT_FALSE(err) << err.Text();
  }

  dbutil::testing::TempDir dir_;
  ManualClock clock_{Time::FromUnix(2'000'000'000)};
  std::unique_ptr<DB> db_;
};

inline httpserver::Query Q(uint64_t limit = 100, uint64_t page = 1) {
  httpserver::Query q;
  q.Limit = limit;
  q.Page = page;
  return q;
}

#define QV_ASSERT_OK(expr)                   \
  do {                                       \
    ::qv::Error qv_err_ = (expr);            \
    ASSERT_FALSE(qv_err_) << qv_err_.Text(); \
  } while (0)

}  // namespace qv::systemdb::testing

#endif  // QV_08_STORAGE_SYSTEMDB_STORE_TEST_UTIL_H_
