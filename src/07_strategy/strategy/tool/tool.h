// The tool contract: one decision step of a strategy, and the report each
// run of it leaves.
//
// A kind implements Tool and registers its decoders (registry.h). Every
// operation is const: the same record serves every symbol's task at once,
// and all run state lives in the Input, the InputState and the reports. A
// kind's Exec normally runs inside RunFrame, which gives it the common
// frame: every failure, a thrown fault included, becomes the kind's error
// report (stratutil::NewError), and the final report is published into the
// run's context data before the next tool starts.
//
//   ReportPtr Ticker::Exec(Input& in) const {
//     return RunFrame(kind::kTicker, *this, in, [&]() -> Result<ReportPtr> {
//       auto ticker = in.Ticker();
//       if (!ticker) return Fail(ticker.error());
//       ...
//       return std::make_shared<TickerReport>(...);
//     });
//   }
//
// Thread safety: tools are read-only after decoding; reports are immutable
// once made.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOL_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOL_H_

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/report.h"
#include "07_strategy/strategy/stratutil/run_frame.h"
#include "07_strategy/strategy/tool/input.h"

namespace qv::tool {

// The result of one tool run.
class Report : public stratutil::Report {
 public:
  // Whether the tool lets the strategy's outcomes run.
  virtual bool Permits() const = 0;
};

using ReportPtr = std::shared_ptr<const Report>;

class Tool {
 public:
  virtual ~Tool() = default;

  // Once per symbol the strategy is bound to: subscribes the streams the
  // kind reads.
  virtual qv::Error Bind(stratutil::BindInput& in) const = 0;
  // One live run. Never fails: failures are error reports.
  virtual ReportPtr Exec(Input& in) const = 0;
  // One back-test frame.
  virtual ReportPtr ExecHistorical(Input& in) const = 0;
  // The kind's JSON object: "type" with the canonical keyword first, then
  // the common node fields and the kind's own, in declared order.
  virtual qv::Error MarshalJSON(nlohmann::ordered_json& out) const = 0;
  // Before every run: declares the run's candle need.
  virtual void PrepareExec(InputState& state) const = 0;
  // Errors come as a validation error map keyed by JSON field names.
  virtual qv::Error Validate() const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// The report of kinds without other content: JSON {"type", "permit"};
// publishes "permit".
class PlainReport : public Report {
 public:
  PlainReport(std::string type, bool permit) {
    base_.Type = std::move(type);
    permit_ = permit;
  }

  const std::string& Type() const { return base_.Type; }
  bool Permit() const { return permit_; }

  bool IsInterrupted() const override { return base_.IsInterrupted(); }
  bool Permits() const override { return permit_; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override;
  void MarshalJSON(nlohmann::ordered_json& out) const override;

 private:
  stratutil::PlainReport base_;
  bool permit_ = false;
};

// The report decoder of kinds whose report is a PlainReport: reads "type"
// (trimmed, lower-cased) and "permit" (400 "invalid <key>" for a member of
// the wrong kind).
Result<ReportPtr> DecodePlainReport(const nlohmann::json& obj);

// The error report of any kind: never permits; JSON {"type", "error"};
// publishes "error".
class ReportError final : public Report {
 public:
  explicit ReportError(stratutil::Error err) : err_(std::move(err)) {}

  const stratutil::Error& Err() const { return err_; }

  bool IsInterrupted() const override { return err_.IsInterrupted(); }
  bool Permits() const override { return false; }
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

// The common frame of a kind's Exec: runs body (a callable returning
// Result<ReportPtr>); a failure (an error, a null report or a thrown fault)
// becomes NewReportError(kind, ...); the final report is published under
// config's context id through in's SetContextData on every way out, and
// returned.
template <class Body>
ReportPtr RunFrame(std::string_view kind, const stratutil::ContextConfig& config, Input& in,
                   Body&& body) {
  return stratutil::RunFrame<ReportPtr, ReportError>(kind, config, in, std::forward<Body>(body));
}

// The ExecHistorical of kinds that only permit in a back-test ("position",
// "ticker", "order-matcher", "custom", "telegram-matcher"): a plain report
// of kind that permits; nothing is asked or published.
ReportPtr PermitHistorical(std::string_view kind);

// The PrepareExec of kinds that need no candles.
inline void PlainPrepare(InputState&) {}

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOL_H_
