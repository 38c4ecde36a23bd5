// Row reading and filter parsing shared by the system database's stores.
#ifndef QV_08_STORAGE_SYSTEMDB_STORE_UTIL_H_
#define QV_08_STORAGE_SYSTEMDB_STORE_UTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "04_sql/dbutil/database.h"
#include "04_sql/sqlutil/document.h"
#include "04_sql/sqlutil/value.h"

namespace qv::systemdb::internal {

inline sqlutil::Value::Kind KindOf(dbutil::Row::Type t) {
  switch (t) {
    case dbutil::Row::Type::kInt:
      return sqlutil::Value::Kind::kInt;
    case dbutil::Row::Type::kReal:
      return sqlutil::Value::Kind::kReal;
    case dbutil::Row::Type::kText:
      return sqlutil::Value::Kind::kText;
    case dbutil::Row::Type::kBlob:
      return sqlutil::Value::Kind::kBlob;
    case dbutil::Row::Type::kNull:
      break;
  }
  return sqlutil::Value::Kind::kNull;
}

// A new document of maker scanned from column i.
inline Result<std::shared_ptr<const sqlutil::Document>> DocumentAt(
    const dbutil::Row& r, int i, const sqlutil::DocumentMaker& maker) {
  std::shared_ptr<sqlutil::Document> doc = maker();
  if (!doc) return Fail(NewError("no document type"));
  if (Error err = doc->Scan(KindOf(r.ColumnType(i)), r.Text(i))) return Fail(err);
  return std::shared_ptr<const sqlutil::Document>(std::move(doc));
}

// The bytes of a document to store; a missing one is missing_error.
inline Result<std::string> DocumentBytes(const sqlutil::Document* doc, const Error& missing_error) {
  if (!doc) return Fail(missing_error);
  return doc->Value();
}

inline Error ReadTime(const dbutil::Row& r, int i, Time* out) {
  auto t = r.TimeAt(i);
  if (!t) return t.error();
  *out = *t;
  return Error();
}

inline Error ReadOptionalTime(const dbutil::Row& r, int i, std::optional<Time>* out) {
  auto t = r.OptionalTimeAt(i);
  if (!t) return t.error();
  *out = *t;
  return Error();
}

// A boolean filter value: "1", "t", "T", "TRUE", "true", "True" or "0",
// "f", "F", "FALSE", "false", "False".
inline std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Where a list is read: a read-only transaction on a read connection, so
// that pages never wait behind the writer (cycle reports, order tracking,
// configuration saves) nor hold it while their rows are decoded; inside a
// caller's transaction, through that transaction (tx stays empty).
struct ListReader {
  dbutil::Executor* exec = nullptr;
  std::unique_ptr<dbutil::Tx> tx;
};

inline Result<ListReader> ReaderFor(const Context& ctx, dbutil::Executor& sql) {
  ListReader out{&sql, nullptr};
  if (dbutil::Database* db = sql.AsDatabase()) {
    auto tx = db->BeginRead(ctx);
    if (!tx) return Fail(tx.error());
    out.tx = *std::move(tx);
    out.exec = out.tx.get();
  }
  return out;
}

}  // namespace qv::systemdb::internal

#endif  // QV_08_STORAGE_SYSTEMDB_STORE_UTIL_H_
