// Cycles and log records, each insert trimming its table to the newest rows.
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <limits>
#include <string>

#include "01_vocab/stringutil/ascii.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/dbutil/retention.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_util.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::systemdb {

namespace {

using dbutil::Row;
using dbutil::Value;
using internal::DocumentAt;
using internal::DocumentBytes;
using internal::ReadTime;

constexpr char kCycleColumns[] = "id, session_id, number, started_at, completed_at";
constexpr char kCycleFetchByID[] =
    "SELECT id, session_id, number, started_at, completed_at, report FROM engine_cycles "
    "WHERE id = $1 LIMIT 1";
constexpr char kCycleInsert[] = "INSERT INTO engine_cycles VALUES ($1, $2, $3, $4, $5, $6)";

constexpr char kLogColumns[] = "id, created_at, level, message, metadata";
constexpr char kLogFetchByID[] =
    "SELECT id, created_at, level, message, metadata FROM logs WHERE id = $1 LIMIT 1";
constexpr char kLogInsert[] = "INSERT INTO logs VALUES ($1, $2, $3, $4, $5)";

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A stored report that does not read back: its cycle is still read, and
// the report answers with the fault, so that one report never hides the
// others.
class UnreadableReport final : public sqlutil::Document {
 public:
  explicit UnreadableReport(Error err) : err_(std::move(err)) {}
  Error Scan(sqlutil::Value::Kind, std::string_view) override { return err_; }
  Result<std::string> Value() const override { return Fail(err_); }

 private:
  Error err_;
};

Error ReadCycle(const Row& r, bool with_report, const sqlutil::DocumentMaker& maker,
                cycle::Cycle* c) {
  c->ID.assign(r.Text(0));
  c->SessionID.assign(r.Text(1));
  c->Number = static_cast<uint64_t>(r.Int64(2));
  if (Error err = ReadTime(r, 3, &c->StartedAt)) return err;
  if (Error err = ReadTime(r, 4, &c->CompletedAt)) return err;
  if (!with_report) return Error();
  auto report = DocumentAt(r, 5, maker);
  if (report) {
    c->Report = std::move(*report);
  } else {
    c->Report = std::make_shared<UnreadableReport>(report.error());
  }
  return Error();
}

Error ReadLog(const Row& r, log::Log* l) {
  l->ID.assign(r.Text(0));
  if (Error err = ReadTime(r, 1, &l->CreatedAt)) return err;
  l->Level = static_cast<int>(r.Int64(2));
  l->Message.assign(r.Text(3));
  return l->Metadata.Scan(internal::KindOf(r.ColumnType(4)), r.Text(4));
}

Error ApplyCycleFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "number_eq") {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return httpserver::ErrInvalidFilterValue;
    }
    // Stored numbers are below 2^63; a larger one matches nothing.
    if (n > kMaxInt64) {
      b.Where("number < 0");
    } else {
      b.Where("number = ?", static_cast<int64_t>(n));
    }
    return Error();
  }
  if (key == "session_id_eq") {
    if (value.empty()) return httpserver::ErrInvalidFilterValue;
    b.Where("session_id = ?", Value::Text(value));
    return Error();
  }
  return httpserver::ErrInvalidFilterKey;
}

Error ApplyCycleSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"started_at", "started_at"},
                                                     {"completed_at", "completed_at"}};
  return sqlutil::ApplySort(b, kColumns, "completed_at", key, asc);
}

// The level number of a filter value: a name from "debug" to "error" in
// any letter case, or its number.
std::optional<int64_t> ParseLevel(std::string_view v) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error"};
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '3') return v[0] - '0';
  for (int64_t i = 0; i < 4; i++) {
    if (stringutil::EqualFoldASCII(v, kNames[i])) return i;
  }
  return std::nullopt;
}

Error ApplyLogFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "level_eq") {
    auto level = ParseLevel(value);
    if (!level) return httpserver::ErrInvalidFilterValue;
    b.Where("level = ?", *level);
    return Error();
  }
  if (key == "message_includes") return sqlutil::WhereContains(b, "message", value);
  return httpserver::ErrInvalidFilterKey;
}

Error ApplyLogSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"created_at", "created_at"},
                                                     {"message", "message"}};
  return sqlutil::ApplySort(b, kColumns, "created_at", key, asc);
}

}  // namespace

// ---- Cycles ----

Result<uint64_t> Agent::CountEngineCycles(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM engine_cycles");
}

Error Agent::CreateEngineCycle(const Context& ctx, const cycle::Cycle& c) const {
  if (c.Number > kMaxInt64) return NewError("cycle number out of range");
  auto report = DocumentBytes(c.Report.get(), NewError("missing cycle report"));
  if (!report) return report.error();
  // A report is megabytes: the oldest cycle goes first, so that the new
  // one is written into the pages it leaves.
  const Value completed_at = Value::Time(c.CompletedAt);
  // The old report's pages and the new one's are more than the writer's
  // page cache holds (SQLite's 2 MB): spilling them to the log in the
  // middle of the transaction made a report of ten times the size cost
  // twenty to fifty times as much. The cache takes the whole write for
  // this transaction and is given back after it. Sizes in powers of two
  // keep the statements' texts few (they are prepared once each).
  const auto needed_kib =
      static_cast<int64_t>(std::bit_ceil(2 * static_cast<uint64_t>(report->size() / 1024) + 2048));
  int64_t cache = 0;
  Error read = sql().QueryRow(ctx, "PRAGMA cache_size", {}, [&](const Row& r) -> Error {
    cache = r.Int64(0);
    return Error();
  });
  // A negative size is in KiB; a size in pages is the owner's own choice.
  const bool widen = !read && cache < 0 && -cache < needed_kib;
  if (widen) {
    if (Error err = sql().Exec(ctx, fmt::format("PRAGMA cache_size = {}", -needed_kib))) {
      return err;
    }
  }
  Error stored = dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    return dbutil::InsertKeepingNewest(
        ctx, tx, "engine_cycles", "completed_at", opts().MaxCycles, completed_at, [&] {
          return tx.Exec(
              ctx, kCycleInsert,
              {Value::TextRef(c.ID), Value::TextRef(c.SessionID), static_cast<int64_t>(c.Number),
               Value::Time(c.StartedAt), completed_at, Value::BlobRef(*report)});
        });
  });
  if (widen) {
    // The context may have ended with the write: the cache goes back anyway.
    if (Error err = sql().Exec(Context(), fmt::format("PRAGMA cache_size = {}", cache))) {
      return stored ? stored : err;
    }
  }
  return stored;
}

Result<cycle::Cycle> Agent::FetchEngineCycleByID(const Context& ctx, std::string_view id) const {
  cycle::Cycle out;
  Error err = sql().QueryRow(ctx, kCycleFetchByID, {Value::TextRef(id)}, [&](const Row& r) {
    return ReadCycle(r, true, opts().cycle_report, &out);
  });
  if (err) return Fail(err);
  return out;
}

Result<cycle::CyclePage> Agent::FetchManyEngineCycles(const Context& ctx,
                                                      const httpserver::Query& q) const {
  auto b = sqlutil::Select(q, ApplyCycleFilter, ApplyCycleSort);
  if (!b) return Fail(b.error());
  bool with_report = !q.Omissions.contains("report");
  b->Column(kCycleColumns);
  if (with_report) b->Column("report");
  b->From("engine_cycles").OrderBy("id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  cycle::CyclePage out;
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadCycle(r, with_report, opts().cycle_report, &out.cycles.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

// ---- Logs ----

Result<uint64_t> Agent::CountLogs(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM logs");
}

Error Agent::CreateLog(const Context& ctx, const log::Log& l) const {
  return dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    if (Error err =
            tx.Exec(ctx, kLogInsert,
                    {Value::TextRef(l.ID), Value::Time(l.CreatedAt), static_cast<int64_t>(l.Level),
                     Value::TextRef(l.Message), Value::BlobRef(l.Metadata.Value())})) {
      return err;
    }
    return dbutil::KeepNewest(ctx, tx, "logs", "created_at", opts().MaxLogs);
  });
}

Result<log::Log> Agent::FetchLogByID(const Context& ctx, std::string_view id) const {
  log::Log out;
  Error err = sql().QueryRow(ctx, kLogFetchByID, {Value::TextRef(id)},
                             [&](const Row& r) { return ReadLog(r, &out); });
  if (err) return Fail(err);
  return out;
}

Result<log::LogPage> Agent::FetchManyLogs(const Context& ctx, const httpserver::Query& q) const {
  auto b = sqlutil::Select(q, ApplyLogFilter, ApplyLogSort);
  if (!b) return Fail(b.error());
  b->Column(kLogColumns).From("logs").OrderBy("id DESC");

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  log::LogPage out;
  auto pages = dbutil::FetchPage(ctx, *reader->exec, *b, [&](const Row& r) -> Error {
    return ReadLog(r, &out.logs.emplace_back());
  });
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

}  // namespace qv::systemdb
