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
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMES_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMES_H_

#include <nlohmann/json_fwd.hpp>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "07_strategy/strategy/outcome/input.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/node_list.h"

namespace qv::outcome {

// Decoded through ReportFromJSON (registry.h).
using Reports = stratutil::ReportList<ReportPtr, &ReportFromJSON>;

// FromJSON decodes each element through FromJSON (registry.h); 400 "invalid
// outcomes" for anything but an array.
class Outcomes : public stratutil::NodeList<Outcomes, OutcomePtr, &outcome::FromJSON> {
 public:
  static constexpr std::string_view kInvalidList = "invalid outcomes";

  using NodeList::NodeList;

  // As FromJSON into this list; on failure the list is left empty.
  qv::Error UnmarshalJSON(const nlohmann::json& j);

  // Runs every outcome in list order; one report per outcome.
  Reports Exec(Input& in) const;
};

// The report of a missing outcome or of one that returned none: the error
// report "unknown state" without a kind.
ReportPtr UnknownStateReport();

}  // namespace qv::outcome

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMES_H_
