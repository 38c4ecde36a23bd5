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
#ifndef QV_INTERNAL_ENGINE_STRATEGY_TOOL_TOOLS_H_
#define QV_INTERNAL_ENGINE_STRATEGY_TOOL_TOOLS_H_

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/engine/strategy/stratutil/bind_input.h"
#include "internal/engine/strategy/tool/input.h"
#include "internal/engine/strategy/tool/tool.h"

namespace qv::tool {

class Reports {
 public:
  using value_type = ReportPtr;
  using const_iterator = std::vector<ReportPtr>::const_iterator;

  Reports() = default;
  explicit Reports(std::vector<ReportPtr> list) : list_(std::move(list)) {}

  // Decodes a JSON array, each element through ReportFromJSON. The first
  // failing element fails the whole list (400 "invalid reports" for
  // anything but an array).
  static Result<Reports> FromJSON(const nlohmann::json& j);
  // The JSON array of each report's own form.
  void MarshalJSON(nlohmann::ordered_json& out) const;

  // True when any report is interrupted.
  bool IsInterrupted() const;

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const ReportPtr& operator[](std::size_t i) const { return list_[i]; }
  void push_back(ReportPtr r) { list_.push_back(std::move(r)); }
  const std::vector<ReportPtr>& list() const { return list_; }

 private:
  std::vector<ReportPtr> list_;
};

class Tools {
 public:
  using value_type = ToolPtr;
  using const_iterator = std::vector<ToolPtr>::const_iterator;

  Tools() = default;
  explicit Tools(std::vector<ToolPtr> list) : list_(std::move(list)) {}

  // Decodes a JSON array, each element through FromJSON (registry.h). The
  // first failing element's error fails the whole list (400 "invalid tools"
  // for anything but an array).
  static Result<Tools> FromJSON(const nlohmann::json& j);
  // As FromJSON into this list; on failure the list is left as it was.
  qv::Error UnmarshalJSON(const nlohmann::json& j);
  // The JSON array of each tool's own form; the first tool that cannot be
  // written fails the whole list (out is then left as it was).
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const;

  // Binds the tools in list order; stops at the first error and returns it.
  qv::Error Bind(stratutil::BindInput& in) const;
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

  // Every tool's own validation; failures keyed by index ("is required" for
  // a missing tool).
  qv::Error Validate() const;

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const ToolPtr& operator[](std::size_t i) const { return list_[i]; }
  void push_back(ToolPtr t) { list_.push_back(std::move(t)); }
  const std::vector<ToolPtr>& list() const { return list_; }

 private:
  std::vector<ToolPtr> list_;
};

}  // namespace qv::tool

#endif  // QV_INTERNAL_ENGINE_STRATEGY_TOOL_TOOLS_H_
