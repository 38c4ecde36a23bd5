// Stored log records and the stores the log pipeline and the server reach
// them through.
//
// A Log is one structured log event: id, the event's time, level number
// (-1 trace, 0 debug, 1 info, 2 warn, 3 error, 4 fatal, 5 panic), message
// and Metadata, the event's other fields as one JSON object. Metadata is
// stored as its JSON bytes in a BLOB, absent metadata as the JSON literal
// null; reading refuses any other stored kind with "invalid metadata type".
//
// Thread safety: values.
#ifndef QV_06_RECORDS_LOG_LOG_H_
#define QV_06_RECORDS_LOG_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "04_sql/sqlutil/value.h"
#include "05_http/httpserver/query.h"

namespace qv::log {

// "invalid metadata type".
extern const Error ErrInvalidMetadataType;

class Metadata {
 public:
  Metadata() = default;  // absent

  // The metadata of a JSON object's text; null gives absent metadata; any
  // other value, or text that is not JSON, fails with the parser's error.
  static Result<Metadata> FromJSON(std::string_view json);

  // No fields (absent or an empty object).
  bool empty() const { return json_.empty() || json_ == "{}"; }
  // The JSON object text; empty when absent.
  const std::string& json() const { return json_; }

  // The bytes to store: the object text, "null" when absent.
  std::string_view Value() const { return json_.empty() ? std::string_view("null") : json_; }
  // Reads a stored value: a BLOB holding a JSON object or null (NULL reads
  // as absent too); another kind is ErrInvalidMetadataType.
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes);

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::string json_;
};

struct Log {
  std::string ID;  // 20-character sortable id
  Time CreatedAt;
  int Level = 0;
  std::string Message;
  log::Metadata Metadata;
};

struct LogPage {
  std::vector<Log> logs;
  uint64_t page_count = 0;
};

// Where the log pipeline stores records.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual Error CreateLog(const Context& ctx, const Log& l) = 0;
};

// The log store, implemented by the system database.
class DB : public Creator {
 public:
  virtual Result<uint64_t> CountLogs(const Context& ctx) = 0;
  virtual Result<Log> FetchLogByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<LogPage> FetchManyLogs(const Context& ctx, const httpserver::Query& q) = 0;
};

}  // namespace qv::log

#endif  // QV_06_RECORDS_LOG_LOG_H_
