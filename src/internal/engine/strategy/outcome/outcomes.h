// The ordered outcome list of a strategy and the list of reports one run of
// it leaves.
//
// Outcomes is what a strategy holds: decoded from a JSON array (each
// element through the registry by its "type"), validated, bound to each
// symbol, and run when every tool permits. Exec runs every outcome in list
// order whatever the earlier ones reported; each publishes its own report
// into the run's context data, so a later outcome can read it.
//
// Both lists are random-access ranges, so the validation library sees them
// as lists; Outcomes' own Validate files each element's errors under its
// index.
//
// Thread safety: an Outcomes list is read-only after decoding and may run
// for several symbols at once; a Reports list belongs to one run.
#ifndef QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMES_H_
#define QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMES_H_

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/engine/strategy/outcome/input.h"
#include "internal/engine/strategy/outcome/outcome.h"
#include "internal/engine/strategy/stratutil/bind_input.h"

namespace qv::outcome {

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

class Outcomes {
 public:
  using value_type = OutcomePtr;
  using const_iterator = std::vector<OutcomePtr>::const_iterator;

  Outcomes() = default;
  explicit Outcomes(std::vector<OutcomePtr> list) : list_(std::move(list)) {}

  // Decodes a JSON array, each element through FromJSON (registry.h). The
  // first failing element's error fails the whole list (400 "invalid
  // outcomes" for anything but an array).
  static Result<Outcomes> FromJSON(const nlohmann::json& j);
  // As FromJSON into this list; on failure the list is left empty.
  qv::Error UnmarshalJSON(const nlohmann::json& j);
  // The JSON array of each outcome's own form; the first outcome that
  // cannot be written fails the whole list (out is then left as it was).
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const;

  // Binds the outcomes in list order; stops at the first error and returns
  // it.
  qv::Error Bind(stratutil::BindInput& in) const;
  // Runs every outcome in list order; one report per outcome.
  Reports Exec(Input& in) const;
  // Every outcome's own validation; failures keyed by index ("is required"
  // for a missing outcome).
  qv::Error Validate() const;

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const OutcomePtr& operator[](std::size_t i) const { return list_[i]; }
  void push_back(OutcomePtr o) { list_.push_back(std::move(o)); }
  const std::vector<OutcomePtr>& list() const { return list_; }

 private:
  std::vector<OutcomePtr> list_;
};

// The report of a missing outcome or of one that returned none: the error
// report "unknown state" without a kind.
ReportPtr UnknownStateReport();

}  // namespace qv::outcome

#endif  // QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMES_H_
