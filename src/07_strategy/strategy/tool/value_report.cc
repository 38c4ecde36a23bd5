/*
 * Publishes a finished report as context keys, writes it as JSON and reads it back. MarshalJSON
 * builds a document tree while AppendJSON writes text straight into a string; both put type,
 * permit, condition and value in the same order, so a change to one has to be made in the other.
 * The decoder at the end returns a shared report, the plain one when there is nothing to compare.
 */
#include "07_strategy/strategy/tool/value_report.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::tool {

namespace jr = stratutil::jsonread;

void ValueReport::UpdateContext(const stratutil::ContextConfig& config,
                                const stratutil::ContextSetter& setter) const {
  config.Add(setter, "permit", permit_);
  condition_.UpdateContext(config, "condition", setter);
  config.Add(setter, "value", value_);
}

void ValueReport::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["type"] = type_;
  out["permit"] = permit_;
  condition_.MarshalJSON(out["condition"]);
  out["value"] = value_.String();
}

namespace {

// Printable ASCII but the quote and the backslash: written as it is.
bool Plain(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. UTF-8 text is turned down either way.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool ValueReport::AppendJSON(std::string& out) const {
  // Checked before the first append, so a false return leaves the caller's string as it was.
  if (!Plain(type_) || !Plain(condition_.Type)) return false;
  const bool values = condition_.target && condition_.target->has_values;
  out += R"({"type":")";
  out += type_;
  out += permit_ ? R"(","permit":true,"condition":{)" : R"(","permit":false,"condition":{)";
  // Each optional member brings its own trailing comma, which is valid because "type" always
  // follows.
  if (!condition_.hide_result)
    out += condition_.Result ? R"("result":true,)" : R"("result":false,)";
  if (values) {
    out += R"("target":")";
    out += condition_.target->Target.String();
    out += R"(",)";
  }
  out += R"("type":")";
  out += condition_.Type;
  if (values) {
    out += R"(","value":")";
    out += condition_.target->Value.String();
  }
  out += R"("},"value":")";
  out += value_.String();
  out += R"("})";
  return true;
}

Result<ReportPtr> DecodeValueReport(const nlohmann::json& obj) {
  Result<std::string> type = jr::ReadKind(obj, "report");
  if (!type) return Fail(type.error());
  bool permit = false;
  if (qv::Error err = jr::ReadBool(obj, "permit", &permit)) return Fail(err);
  // What the kinds that only permit in a back-test leave there.
  if (jr::Find(obj, "condition") == nullptr && jr::Find(obj, "value") == nullptr) {
    return std::make_shared<PlainReport>(*std::move(type), permit);
  }
  // With only "value" present, the condition stays default-constructed.
  ConditionReport condition;
  if (const nlohmann::json* c = jr::Find(obj, "condition")) {
    Result<ConditionReport> got = ConditionReport::FromJSON(*c);
    if (!got) return Fail(got.error());
    condition = *std::move(got);
  }
  Decimal value;
  if (qv::Error err = jr::ReadDecimal(obj, "value", &value)) return Fail(err);
  // The permit read from the object is kept, even where the condition's own result differs.
  return std::make_shared<ValueReport>(*type, permit, std::move(condition), std::move(value));
}

}  // namespace qv::tool
