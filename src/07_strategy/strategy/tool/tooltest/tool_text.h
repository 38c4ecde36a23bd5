// Text forms of tools and reports for test expectations.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TOOL_TEXT_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TOOL_TEXT_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv::tooltest {

// The tool of doc; a decoding failure fails the test and gives none.
inline tool::ToolPtr MustDecode(const std::string& doc) {
  auto t = tool::FromJSON(nlohmann::json::parse(doc));
  EXPECT_TRUE(t.has_value()) << doc << ": " << t.error().Text();
  return t ? *t : nullptr;
}

// The tool's JSON text, or "error: " and the text of its failure.
inline std::string Written(const tool::Tool& t) {
  nlohmann::ordered_json j;
  qv::Error err = t.MarshalJSON(j);
  return err ? "error: " + err.Text() : j.dump();
}

inline std::string Written(const tool::Report& r) {
  nlohmann::ordered_json j;
  r.MarshalJSON(j);
  return j.dump();
}

inline std::string Written(const tool::Reports& r) {
  nlohmann::ordered_json j;
  r.MarshalJSON(j);
  return j.dump();
}

// The text of the tool's validation failure; "" when valid.
inline std::string Refusal(const tool::Tool& t) {
  qv::Error err = t.Validate();
  return err ? err.Text() : "";
}

}  // namespace qv::tooltest

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TOOL_TEXT_H_
