// The common frame of a node's run (tools and outcomes): every failure, a
// thrown fault included, becomes the kind's error report, and the final
// report is published into the run's context data on every way out.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_FRAME_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_FRAME_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"
#include "03_log/logutil/recover.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/report.h"
#include "07_strategy/strategy/stratutil/run_input.h"

namespace qv::stratutil {

// The error report (of type ErrorReport, built from a stratutil::Error) of
// kind for err, classified by NewError.
template <class ReportPtr, class ErrorReport>
ReportPtr NewErrorReport(std::string_view kind, const qv::Error& err) {
  return std::make_shared<ErrorReport>(NewError(std::string(kind), err));
}

namespace run_frame_internal {

template <class ReportPtr, class ErrorReport>
ReportPtr Settle(std::string_view kind, Result<ReportPtr> got) {
  if (!got) return NewErrorReport<ReportPtr, ErrorReport>(kind, got.error());
  if (*got == nullptr) return NewErrorReport<ReportPtr, ErrorReport>(kind, ErrUnknownState);
  return *std::move(got);
}

// The error report of the fault in flight. Call only inside a catch block.
template <class ReportPtr, class ErrorReport>
ReportPtr Fault(std::string_view kind) noexcept {
  try {
    return NewErrorReport<ReportPtr, ErrorReport>(kind, logutil::CurrentFaultError());
  } catch (...) {
    // Out of memory while reporting: the shared error report still stands.
    static const ReportPtr kFallback = std::make_shared<ErrorReport>(Error("", ErrInternal));
    return kFallback;
  }
}

}  // namespace run_frame_internal

// Runs body (a callable returning Result<ReportPtr>); a failure (an error, a
// null report or a thrown fault) becomes the error report of kind; the final
// report is published under config's context id through in's SetContextData
// on every way out, and returned.
template <class ReportPtr, class ErrorReport, class Body>
ReportPtr RunFrame(std::string_view kind, const ContextConfig& config, RunInput& in, Body&& body) {
  ReportPtr report;
  try {
    report = run_frame_internal::Settle<ReportPtr, ErrorReport>(kind, body());
  } catch (...) {
    // A fault in one node must not take the symbol's other strategies with
    // it: it is reported like any internal failure ("internal error").
    report = run_frame_internal::Fault<ReportPtr, ErrorReport>(kind);
  }
  report->UpdateContext(config, SetterOf(in));
  return report;
}

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_FRAME_H_
