// "test-permit": a tool kind for tests of lists, sequences and latches,
// registered with the default registry by this library.
//
// JSON: {"type": "test-permit", "context_id", "permit" (boolean), and
// optionally "candles" (a count it declares and reads), "refuse" (a 400
// status error it fails with), "fail" (a plain error), "throw" (a fault it
// throws), "bind_err" (binding fails), "dispose_err" (binding collects a
// clean-up that fails with this plain error every time it runs), "invalid"
// (Validate refuses "permit" with "must be blank")}. Its report is a plain
// report published as "permit".
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TEST_KIND_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TEST_KIND_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tooltest {

inline constexpr std::string_view kTestKind = "test-permit";

class TestKind final : public tool::Tool,
                       public stratutil::InternalID,
                       public stratutil::PlainBinder,
                       public stratutil::ContextConfig {
 public:
  bool permit = false;
  int64_t candle_count = 0;
  std::string refuse;
  std::string fail_text;
  std::string throw_text;
  std::string dispose_err;
  bool invalid = false;

  qv::Error Bind(stratutil::BindInput& in) const override;
  tool::ReportPtr Exec(tool::Input& in) const override;
  tool::ReportPtr ExecHistorical(tool::Input& in) const override { return Exec(in); }
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override;
  void PrepareExec(tool::InputState& state) const override { state.SetCandleCount(candle_count); }
  qv::Error Validate() const override;
};

Result<tool::ToolPtr> DecodeTestKind(const nlohmann::json& obj);

// A "test-permit" tool that permits (or not), for building lists in code.
tool::ToolPtr TestTool(bool permit, std::string context_id = "");

}  // namespace qv::tooltest

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_TEST_KIND_H_
