// The ordered tool list of a strategy and the list of reports one run of
// it leaves.
//
// Tools is what a strategy holds: decoded from a JSON array (each element
// through the registry by its "type"), validated, bound to each symbol, and
// run once per cycle. Exec runs every tool in list order, also after one has
// refused, and permits when all of them permit; an empty list permits.
// Each tool publishes its own report into the run's context data before it
// returns (RunFrame does it for most kinds), so the next tool sees it.
//
// Both lists are random-access ranges, so the validation library sees them
// as lists; their own Validate files each element's errors under its index.
//
// Thread safety: a Tools list is read-only after decoding and may run for
// several symbols at once; a Reports list belongs to one run.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLS_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLS_H_

#include <nlohmann/json_fwd.hpp>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/stratutil/node_list.h"
#include "07_strategy/strategy/tool/input.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {

// Decoded through ReportFromJSON (registry.h).
using Reports = stratutil::ReportList<ReportPtr, &ReportFromJSON>;

// FromJSON decodes each element through FromJSON (registry.h); 400 "invalid
// tools" for anything but an array.
class Tools : public stratutil::NodeList<Tools, ToolPtr, &tool::FromJSON> {
 public:
  static constexpr std::string_view kInvalidList = "invalid tools";

  using NodeList::NodeList;

  // As FromJSON into this list; on failure the list is left as it was.
  qv::Error UnmarshalJSON(const nlohmann::json& j);

  // PrepareExec of every tool in list order.
  void PrepareExec(InputState& state) const;

  struct Verdict {
    bool permit = true;  // every tool permitted
    Reports reports;     // one per tool, in list order
  };
  // Runs every tool's Exec in list order.
  Verdict Exec(Input& in) const;
  // The same with each tool's ExecHistorical.
  Verdict ExecHistorical(Input& in) const;
};

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLS_H_
