/*
 * Turns whatever an outcome's run left behind, a report, an error, a null pointer or a fault, into
 * a report that is never null, so callers need no null check.
 */
#include "internal/engine/strategy/outcome/outcome.h"

#include "internal/engine/strategy/stratutil/errors.h"
#include "util/logutil/recover.h"

namespace qv::outcome {

ReportPtr NewReportError(std::string_view kind, const qv::Error& err) {
  return std::make_shared<ReportError>(stratutil::NewError(std::string(kind), err));
}

namespace outcome_internal {

// An error becomes an error report of this kind, a null success becomes "unknown state", and a
// real report passes through untouched.
ReportPtr Settle(std::string_view kind, Result<ReportPtr> got) {
  if (!got) return NewReportError(kind, got.error());
  if (*got == nullptr) return NewReportError(kind, stratutil::ErrUnknownState);
  return *std::move(got);
}

// Building the report allocates and may throw in turn, so it sits inside its own try block; an
// exception that left this noexcept function would end the program.
ReportPtr Fault(std::string_view kind) noexcept {
  try {
    return NewReportError(kind, logutil::CurrentFaultError());
  } catch (...) {
    // Out of memory while reporting: the shared error report still stands.
    static const ReportPtr kFallback =
        std::make_shared<ReportError>(stratutil::Error("", stratutil::ErrInternal));
    return kFallback;
  }
}

}  // namespace outcome_internal

}  // namespace qv::outcome
