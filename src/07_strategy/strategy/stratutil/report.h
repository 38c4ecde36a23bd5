// Node reports: the contract every tool and outcome report fulfils, the
// plain report base and the error report, and NewError, which turns any
// failure of a node run into the error report a user may see.
//
// NewError keeps the kit's own errors ("invalid context id", "unknown
// state", "interrupted", "internal error"), shows a cancelled or timed-out
// run as "interrupted", keeps refusals of status below 500 with their
// message, and replaces anything else by "internal error" after sending it
// to crash reporting: a report never shows the text of an internal failure.
//
// Thread safety: reports are made by one node run and never changed after;
// const use from any thread is safe. NewError may be called from any task.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_REPORT_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_REPORT_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/stratutil/node.h"

namespace qv::stratutil {

// The kit's node report contract (outcome reports implement it; the tool
// report extends it).
class Report {
 public:
  virtual ~Report() = default;
  // True when the run was cut short by cancellation or a time-out.
  virtual bool IsInterrupted() const = 0;
  // Publishes the report's values through setter under the node's context
  // id; a node run calls it with its own config and its input's setter.
  virtual void UpdateContext(const ContextConfig& config, const ContextSetter& setter) const = 0;
  // The report's JSON object.
  virtual void MarshalJSON(nlohmann::ordered_json& out) const = 0;
  // Appends the compact text of MarshalJSON's object without building it
  // and returns true; false, with nothing appended, when only the document
  // can give the text (a kind without its own writer, text to escape).
  virtual bool AppendJSON(std::string& /*out*/) const { return false; }
};

// The base of reports without other content: the node kind keyword (JSON
// "type") and the interruption flag (not written).
struct PlainReport {
  std::string Type{};
  bool Intr = false;

  bool IsInterrupted() const { return Intr; }
  // Publishes nothing.
  void UpdateContext(const ContextConfig&, const ContextSetter&) const {}
};

// The error report: the node kind keyword and the error. JSON
// {"type": keyword, "error": the error's text}.
class Error final : public Report {
 public:
  Error(std::string type, qv::Error err) : type_(std::move(type)), err_(std::move(err)) {}

  const std::string& Type() const { return type_; }
  const qv::Error& Err() const { return err_; }
  // The text of its error.
  std::string ErrorText() const { return err_.Text(); }

  // True exactly when its error is ErrInterrupted.
  bool IsInterrupted() const override;
  // Publishes the error's text under "error".
  void UpdateContext(const ContextConfig& config, const ContextSetter& setter) const override;
  void MarshalJSON(nlohmann::ordered_json& out) const override;

 private:
  std::string type_;
  qv::Error err_;
};

// The error report of kind type for err (see the file comment). Never fails.
Error NewError(std::string type, const qv::Error& err);
// Just the classification: the error the report of err carries.
qv::Error ClassifyError(const qv::Error& err);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_REPORT_H_
