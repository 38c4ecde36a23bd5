// Completed engine cycles as the system database keeps them, and the stores
// the cycle manager and the server reach them through.
//
// A Cycle is its Core (id, session, number within the session from 1, start
// and completion times) and the final report. The report's typed form
// belongs to the cycle manager; the store keeps it through the FinalReport
// document interface: its JSON bytes are written as a BLOB and read back
// through Scan, which refuses any other stored kind with "invalid report
// data type".
//
// Thread safety: Cycle is a value; its report is shared and never changed
// once stored in a Cycle.
#ifndef QV_06_RECORDS_CYCLE_CYCLE_H_
#define QV_06_RECORDS_CYCLE_CYCLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "04_sql/sqlutil/document.h"
#include "05_http/httpserver/query.h"

namespace qv::cycle {

// "invalid report data type".
extern const Error ErrInvalidReportDataType;

using FinalReport = sqlutil::Document;

struct Core {
  std::string ID;         // 20-character sortable id
  std::string SessionID;  // 20-character sortable id
  uint64_t Number = 0;    // from 1 within the session
  Time StartedAt;
  Time CompletedAt;
};

struct Cycle : Core {
  // Null when a list omitted it.
  std::shared_ptr<const FinalReport> Report;
};

// A report kept as its JSON text (no typed form).
std::unique_ptr<FinalReport> NewRawReport();

struct CyclePage {
  std::vector<Cycle> cycles;
  uint64_t page_count = 0;
};

// Where the cycle manager stores completed cycles.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual Error CreateEngineCycle(const Context& ctx, const Cycle& c) = 0;
};

// The cycle store, implemented by the system database.
class DB : public Creator {
 public:
  virtual Result<uint64_t> CountEngineCycles(const Context& ctx) = 0;
  virtual Result<Cycle> FetchEngineCycleByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<CyclePage> FetchManyEngineCycles(const Context& ctx,
                                                  const httpserver::Query& q) = 0;
};

}  // namespace qv::cycle

#endif  // QV_06_RECORDS_CYCLE_CYCLE_H_
