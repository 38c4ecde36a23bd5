// The report of the kinds that compare one value with their condition: the
// 13 indicator kinds, "candle", "ticker" and "position".
//
// JSON {"type", "permit", "condition", "value"} (the value as a text of its
// digits); publishes "permit", the condition's keys ("condition.value",
// "condition.target" for a market target, "condition.result") and "value".
//
// Thread safety: immutable once made.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_VALUE_REPORT_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_VALUE_REPORT_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {

class ValueReport final : public Report {
 public:
  // A run's report permits as its condition holds.
  ValueReport(std::string_view type, ConditionReport condition, Decimal value)
      : ValueReport(type, condition.Result, std::move(condition), std::move(value)) {}
  ValueReport(std::string_view type, bool permit, ConditionReport condition, Decimal value)
      : type_(type), permit_(permit), condition_(std::move(condition)), value_(std::move(value)) {}

  const std::string& Type() const { return type_; }
  const ConditionReport& Condition() const { return condition_; }
  const Decimal& Value() const { return value_; }

  bool IsInterrupted() const override { return false; }
  bool Permits() const override { return permit_; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override;
  void MarshalJSON(nlohmann::ordered_json& out) const override;
  // Written for plain ASCII type texts, which is what the kinds have.
  bool AppendJSON(std::string& out) const override;

 private:
  std::string type_;
  bool permit_ = false;
  ConditionReport condition_;
  Decimal value_;
};

// The report decoder of those kinds: "type" (trimmed, lower-cased),
// "permit", "condition" and "value" (400 "invalid <key>" for a member of
// the wrong kind). An object with neither "condition" nor "value" is the
// plain report of a back-test frame that only permits.
Result<ReportPtr> DecodeValueReport(const nlohmann::json& obj);

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_VALUE_REPORT_H_
