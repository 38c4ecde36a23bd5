// The outcome contract: one action of a strategy, run when every tool of
// the strategy permits, and the report each run of it leaves.
//
// A kind implements Outcome and registers its decoders (registry.h). Every
// operation is const: the same record serves every symbol's task at once,
// and all run state lives in the Input and the reports. The acting kinds
// run inside RunFrame, which gives them the common frame: every failure, a
// thrown fault included, becomes the kind's error report
// (stratutil::NewError: "interrupted" for cancellation and deadlines,
// "internal error" for failures of status 500 and above or without status,
// which go to crash reporting), and the final report is published into the
// run's context data on every way out.
//
//   ReportPtr Notifier::Exec(Input& in) const {
//     return RunFrame(kind::kNotifier, *this, in, [&]() -> Result<ReportPtr> {
//       ...
//       return std::make_shared<NotifierReport>(...);
//     });
//   }
//
// Thread safety: outcomes are read-only after decoding; reports are
// immutable once made.
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOME_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOME_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/outcome/input.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/report.h"
#include "07_strategy/strategy/stratutil/run_frame.h"

namespace qv::outcome {

// The result of one outcome run.
class Report : public stratutil::Report {
 public:
  // True for an error report and for the report of a failed sequence: how
  // an enclosing sequence counts the run.
  virtual bool Failed() const = 0;
};

using ReportPtr = std::shared_ptr<const Report>;

class Outcome {
 public:
  virtual ~Outcome() = default;

  // Once per symbol the strategy is bound to: subscribes the streams the
  // kind reads.
  virtual qv::Error Bind(stratutil::BindInput& in) const = 0;
  // Performs the action once. Never fails: failures are error reports.
  virtual ReportPtr Exec(Input& in) const = 0;
  // The kind's JSON object, members in the kind's fixed order.
  virtual qv::Error MarshalJSON(nlohmann::ordered_json& out) const = 0;
  // Errors come as a validation error map keyed by JSON field names.
  virtual qv::Error Validate() const = 0;
};

using OutcomePtr = std::shared_ptr<const Outcome>;

// The error report of any kind: JSON {"type", "error"}; publishes "error".
class ReportError final : public Report {
 public:
  explicit ReportError(stratutil::Error err) : err_(std::move(err)) {}

  const stratutil::Error& Err() const { return err_; }

  bool Failed() const override { return true; }
  bool IsInterrupted() const override { return err_.IsInterrupted(); }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    err_.UpdateContext(config, setter);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override { err_.MarshalJSON(out); }

 private:
  stratutil::Error err_;
};

// The error report of kind for err, classified by stratutil::NewError.
inline ReportPtr NewReportError(std::string_view kind, const qv::Error& err) {
  return stratutil::NewErrorReport<ReportPtr, ReportError>(kind, err);
}

// The common frame of an acting kind's Exec: runs body (a callable
// returning Result<ReportPtr>); a failure (an error, a null report or a
// thrown fault) becomes NewReportError(kind, ...); the final report is
// published under config's context id through in's SetContextData on every
// way out, and returned.
template <class Body>
ReportPtr RunFrame(std::string_view kind, const stratutil::ContextConfig& config, Input& in,
                   Body&& body) {
  return stratutil::RunFrame<ReportPtr, ReportError>(kind, config, in, std::forward<Body>(body));
}

}  // namespace qv::outcome

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOME_H_
