/*
 * Builds a raw JSON report that answers wrong stored kinds with this package's error.
 */
#include "06_records/cycle/cycle.h"

namespace qv::cycle {

const Error ErrInvalidReportDataType = NewError("invalid report data type");

std::unique_ptr<FinalReport> NewRawReport() {
  return std::make_unique<sqlutil::RawDocument>(ErrInvalidReportDataType);
}

}  // namespace qv::cycle
